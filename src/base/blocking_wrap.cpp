// The Debug build's wrappers of the blocking libc functions: each asks the
// loops' rule (blocking.h) first and takes the slow-disk hook's time, then
// calls the function it wraps (the C library's, or a sanitizer's wrapper of
// it), found once with dlsym(RTLD_NEXT). Being defined in the program, they
// take every call of the program's own code and of the shared libraries it
// links (the C++ runtime, SQLite).
#ifdef KV_BLOCKING_CHECKS

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/blocking.h"

namespace kv::blocking {

namespace {

template <class Fn>
Fn next(std::atomic<Fn>& slot, const char* name) {
  Fn fn = slot.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    slot.store(fn, std::memory_order_release);
  }
  return fn;
}

#define KV_NEXT(name) next(name##Next, #name)

using UnlinkFn = int (*)(const char*);
using UnlinkatFn = int (*)(int, const char*, int);
using RenameFn = int (*)(const char*, const char*);
using RenameatFn = int (*)(int, const char*, int, const char*);
using Renameat2Fn = int (*)(int, const char*, int, const char*, unsigned);
using FtruncateFn = int (*)(int, off_t);
using FdFn = int (*)(int);
using SyncRangeFn = int (*)(int, off64_t, off64_t, unsigned);
using JoinFn = int (*)(pthread_t, void**);
using WaitpidFn = pid_t (*)(pid_t, int*, int);
using Wait4Fn = pid_t (*)(pid_t, int*, int, struct rusage*);
using WaitidFn = int (*)(idtype_t, id_t, siginfo_t*, int);

std::atomic<UnlinkFn> unlinkNext{nullptr};
std::atomic<UnlinkatFn> unlinkatNext{nullptr};
std::atomic<UnlinkFn> rmdirNext{nullptr};
std::atomic<RenameFn> renameNext{nullptr};
std::atomic<RenameatFn> renameatNext{nullptr};
std::atomic<Renameat2Fn> renameat2Next{nullptr};
std::atomic<FtruncateFn> ftruncateNext{nullptr};
std::atomic<FdFn> fsyncNext{nullptr};
std::atomic<FdFn> fdatasyncNext{nullptr};
std::atomic<FdFn> syncfsNext{nullptr};
std::atomic<SyncRangeFn> sync_file_rangeNext{nullptr};
std::atomic<FdFn> closeNext{nullptr};
std::atomic<JoinFn> pthread_joinNext{nullptr};
std::atomic<WaitpidFn> waitpidNext{nullptr};
std::atomic<Wait4Fn> wait4Next{nullptr};
std::atomic<WaitidFn> waitidNext{nullptr};

// Found before main(), so that no wrapper calls dlsym later in a child
// between fork and exec, where only async-signal-safe calls may run.
__attribute__((constructor)) void findAll() {
  KV_NEXT(unlink);
  KV_NEXT(unlinkat);
  KV_NEXT(rmdir);
  KV_NEXT(rename);
  KV_NEXT(renameat);
  KV_NEXT(renameat2);
  KV_NEXT(ftruncate);
  KV_NEXT(fsync);
  KV_NEXT(fdatasync);
  KV_NEXT(syncfs);
  KV_NEXT(sync_file_range);
  KV_NEXT(close);
  KV_NEXT(pthread_join);
  KV_NEXT(waitpid);
  KV_NEXT(wait4);
  KV_NEXT(waitid);
  (void)slowDiskMs();
}

// The file-system primitives: the rule, then the hook's time.
void fileCall(const char* name) {
  mayBlock(name);
  slowDisk();
}

// A close that can wait for the disk: a regular file open for writing (its
// last close may flush it, or free it when it was unlinked).
bool closeCanWait(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  int fl = ::fcntl(fd, F_GETFL);
  return fl >= 0 && (fl & O_ACCMODE) != O_RDONLY;
}

}  // namespace

void closeWithoutCheck(int fd) {
  KV_NEXT(close)(fd);
}

}  // namespace kv::blocking

using namespace kv::blocking;

extern "C" {

int unlink(const char* path) noexcept {
  fileCall("unlink");
  return KV_NEXT(unlink)(path);
}

int unlinkat(int dirFd, const char* path, int flags) noexcept {
  fileCall("unlinkat");
  return KV_NEXT(unlinkat)(dirFd, path, flags);
}

int rmdir(const char* path) noexcept {
  fileCall("rmdir");
  return KV_NEXT(rmdir)(path);
}

int rename(const char* from, const char* to) noexcept {
  fileCall("rename");
  return KV_NEXT(rename)(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) noexcept {
  fileCall("renameat");
  return KV_NEXT(renameat)(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) noexcept {
  fileCall("renameat2");
  return KV_NEXT(renameat2)(fromDir, from, toDir, to, flags);
}

int ftruncate(int fd, off_t length) noexcept {
  fileCall("ftruncate");
  return KV_NEXT(ftruncate)(fd, length);
}

int fsync(int fd) {
  fileCall("fsync");
  return KV_NEXT(fsync)(fd);
}

int fdatasync(int fd) {
  fileCall("fdatasync");
  return KV_NEXT(fdatasync)(fd);
}

int syncfs(int fd) noexcept {
  fileCall("syncfs");
  return KV_NEXT(syncfs)(fd);
}

int sync_file_range(int fd, off64_t offset, off64_t count, unsigned flags) {
  fileCall("sync_file_range");
  return KV_NEXT(sync_file_range)(fd, offset, count, flags);
}

int close(int fd) {
  // Only a marked thread or the hook pays for the look at the descriptor.
  if ((loopOfThisThread() != nullptr || slowDiskMs() > 0) && closeCanWait(fd)) {
    int saved = errno;
    fileCall("close of a file written");
    errno = saved;
  }
  return KV_NEXT(close)(fd);
}

int pthread_join(pthread_t thread, void** result) {
  mayBlock("pthread_join", Kind::Thread);
  return KV_NEXT(pthread_join)(thread, result);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  if (!(options & WNOHANG)) mayBlock("waitpid", Kind::Child);
  return KV_NEXT(waitpid)(pid, status, options);
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) noexcept {
  if (!(options & WNOHANG)) mayBlock("wait4", Kind::Child);
  return KV_NEXT(wait4)(pid, status, options, usage);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  if (!(options & WNOHANG)) mayBlock("waitid", Kind::Child);
  return KV_NEXT(waitid)(type, id, info, options);
}

}  // extern "C"

#endif  // KV_BLOCKING_CHECKS
