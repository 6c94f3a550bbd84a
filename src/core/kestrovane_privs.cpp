#include "core/kestrovane_privs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/logging/logging.h"
#include "base/sanitizers.h"
#include "base/unique_fd.h"
#include "core/startup_exit.h"

extern char** environ;

namespace kv {
namespace {

std::string errText(int errnum) {
  return OsError::fromErrno(errnum).what();
}

// Forking with a second thread alive would leave the child with locks that
// thread held and no thread to release them. Start-up runs before any
// worker exists; a library that quietly starts one must be caught early.
//
// ThreadSanitizer runs a background thread of its own from the first thread
// a program makes on (and again in the child of a fork), and takes its own
// locks around a fork: that one does not count. Any other thread comes with
// it, so under the sanitizer a third is the one to catch.
[[maybe_unused]] constexpr int kOwnThreads = kThreadSanitizer ? 2 : 1;

void requireSingleThread() {
#ifndef NDEBUG
  int n = threadCount();
  if (n > kOwnThreads) {
    std::fprintf(stderr, "internal error: fork with %d threads running\n", n);
    std::abort();
  }
#endif
}

// One fork of the double fork: the parent ends at once, without exit
// handlers; the child returns.
void detach() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  requireSingleThread();
  pid_t pid = ::fork();
  if (pid < 0) {
    std::cerr << "Fork failed! " << errText(errno) << std::endl;
    throw StartupExit{1};
  }
  if (pid > 0) ::_exit(0);
}

}  // namespace

int threadCount() {
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return -1;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  return n;
}

void changeUser(int uid, int gid, const std::map<std::string, std::string>& env) {
  const gid_t groups[1] = {static_cast<gid_t>(gid)};
  if (::setgroups(1, groups) != 0) {
    info("Cannot remove additional groups: %s", errText(errno));
  }
  if (::setgid(static_cast<gid_t>(gid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0) {
    std::string msg = "Cannot change user to " + std::to_string(uid) + ":" + std::to_string(gid) +
                      ": " + errText(errno);
    error("%s", msg);
    std::cerr << msg << std::endl;
    throw StartupExit{1};
  }

  // Everything the starting account's environment carried goes, except the
  // two variables that programs need to run at all and TMPDIR, where the
  // daemon writes its own temporary files (setupScriptDir): two daemons on
  // one machine can keep theirs apart. The children are given their
  // environment from Global::env, which never holds it.
  std::vector<std::string> drop;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (name != "SHELL" && name != "PATH" && name != "TMPDIR") drop.push_back(name);
  }
  for (const auto& name : drop) ::unsetenv(name.c_str());
  for (const auto& [name, value] : env) {
    if (!value.empty()) ::setenv(name.c_str(), value.c_str(), 1);
  }
}

void detachContext() {
  detach();
  if (::setsid() < 0) throw OsError::fromErrno(errno);
  detach();
}

void closeStdStreams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  UniqueFd null(::open("/dev/null", O_RDWR));
  if (!null) throw OsError::fromErrno(errno, "/dev/null");
  for (int fd = 0; fd <= 2; ++fd) {
    if (::dup2(null.get(), fd) < 0) throw OsError::fromErrno(errno);
  }
  // When /dev/null itself landed on 0, 1 or 2, it must stay open there.
  if (null.get() <= 2) null.release();
}

}  // namespace kv
