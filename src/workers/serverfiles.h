#pragma once
// Deletion of a deleted server's base directory.
//
// deleteBaseDir runs on a worker thread (RunInThread) once the server has
// left the registry: it confines the directory to the servers directory,
// then removes the tree itself or, in multi-user mode, has the user agent
// (Global::ua->deleteBase, then deleteUser, for a DummyServer named by the
// directory's last component) remove it together with the server's system
// account. It reports only through the daemon log.
//
// Confinement. The directory is taken apart into its parent and its last
// component. The parent is resolved (symbolic links and ".." followed) and
// must lie inside the resolved servers directory, compared component by
// component; the last component is never followed. The removal then works
// only relative to directory descriptors: the parent is opened beneath the
// servers directory (openat2 RESOLVE_BENEATH), every directory below with
// O_NOFOLLOW, and entries are removed with unlinkat. A symbolic link met
// anywhere is removed as a link; a link swapped in while the removal runs
// cannot lead it outside the tree.

#include <string>

#include "base/threaded.h"

namespace kv {

// Everything deleteBaseDir reads besides its request and Global::ua, captured
// on the main thread when the deletion is started.
struct BaseDirEnv {
  std::string serversDir;
  bool multiuser = false;
};

// Deletes request["dir"] for server request["id"] (see the header comment).
// Never throws; every outcome is logged.
void deleteBaseDir(const ThreadParams& request, const BaseDirEnv& env);

}  // namespace kv
