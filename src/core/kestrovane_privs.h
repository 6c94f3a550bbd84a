#pragma once
// Giving up the starting account's rights and leaving the terminal: the last
// steps of a start before the pid file is written.
//
//   changeUser       supplementary groups = {gid}, then gid, then uid; the
//                    environment cut down to SHELL, PATH and TMPDIR plus
//                    the non-empty entries of the given map
//   detachContext    fork (the parent ends at once, status 0), setsid, fork
//                    again (the session leader ends): the survivor has no
//                    controlling terminal and can never gain one
//   closeStdStreams  standard input, output and error onto /dev/null
//
// A fork copies only the calling thread, so none of this may run while any
// other thread exists; debug builds check that.

#include <map>
#include <string>

namespace kv {

// Drops to `uid`:`gid` and reduces the environment (see above). A failing
// setgroups is logged at INFO "Cannot remove additional groups: %s" and
// ignored; a failing setgid or setuid logs ERROR "Cannot change user to
// %d:%d: %s", writes the same to standard error and throws StartupExit{1}.
void changeUser(int uid, int gid, const std::map<std::string, std::string>& env);

// The double fork. A failing fork writes "Fork failed! %s" to standard error
// and ends the process that tried with status 1 (StartupExit{1}).
void detachContext();

// Points descriptors 0, 1 and 2 at /dev/null. Throws OsError on failure.
void closeStdStreams();

// The number of threads of this process (from /proc/self/task), or -1 when
// it cannot be told.
int threadCount();

}  // namespace kv
