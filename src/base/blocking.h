#pragma once
// The loops' rule: a thread that serves an event loop never waits on the
// disk, on a child process, on another thread or on the database.
//
// The main loop's thread and the FTP service's loop thread carry a mark
// (LoopThread) while they serve. Every blocking primitive asks mayBlock()
// first; in a Debug build a call on a marked thread is a fault: the process
// writes the primitive's name, the loop's name and a stack to standard error
// and aborts, so the test that drove it fails and says where. In a Release
// build the mark and the checks compile to nothing.
//
// The primitives: unlink, unlinkat, rmdir, rename, renameat, renameat2,
// ftruncate, fsync, fdatasync, sync_file_range, syncfs, close of a regular
// file open for writing, pthread_join, waitpid / wait4 / waitid without
// WNOHANG (the libc functions are wrapped in the Debug build, so that no
// caller escapes the check); and, by a call of mayBlock() at their one
// place, a run of the user agent program, a statement waited for on the
// database, a tree walk or removal, the opening of an archive.
//
// What a loop may still do (non-blocking sockets and pipes, /proc, a stat or
// a small read of one named file) is listed in docs/ARCHITECTURE.md.
//
// The slow-disk hook (Debug builds, for tests): with KV_TEST_SLOW_DISK_MS in
// the environment (or setSlowDiskMs()), each of the file-system primitives
// above takes that many milliseconds longer on every thread, so that a test
// shows which waits a loop would share with the disk.
//
// KV_BLOCKING_RULE_LOG=<file> in the environment turns a fault into a report
// appended to that file (with the stack as addresses), and the call goes on:
// a survey of a whole suite in one run.

namespace kv::blocking {

#ifdef KV_BLOCKING_CHECKS
inline constexpr bool kChecked = true;
#else
inline constexpr bool kChecked = false;
#endif

// Marks the calling thread as serving the loop `name` (a literal) for the
// object's life. Marks nest: the inner one's name is reported.
class LoopThread {
 public:
  explicit LoopThread(const char* name);
  ~LoopThread();
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

 private:
  const char* previous_;
};

// Lifts the rule on this thread for the object's life: a loop thread that
// has stopped serving (the process's exit, the end of a loop's shut-down)
// may wait for what it started.
class AllowBlocking {
 public:
  AllowBlocking();
  ~AllowBlocking();
  AllowBlocking(const AllowBlocking&) = delete;
  AllowBlocking& operator=(const AllowBlocking&) = delete;
};

// The kinds of wait the rule knows, for KnownWait.
enum class Kind : unsigned {
  File = 1,       // unlink, rename, truncate, sync, close of a written file
  Thread = 2,     // joins
  Child = 4,      // waits for child processes
  UserAgent = 8,  // a run of the user agent program (its own waits included)
  Database = 16,  // a statement waited for
  Tree = 32,      // a directory tree's walk or removal
  Archive = 64,   // the opening of an archive
};

// A wait of one kind that a loop still makes, named where it happens: the
// rule lets waits of that kind pass for the object's life (waits of other
// kinds still fail), and a survey lists it as known. The uses of this class
// are the list of what is left to move off the loops.
class KnownWait {
 public:
  KnownWait(Kind kind, const char* what);
  ~KnownWait();
  KnownWait(const KnownWait&) = delete;
  KnownWait& operator=(const KnownWait&) = delete;

 private:
  unsigned previous_;
};

// The loop the calling thread serves, or nullptr when it may block.
const char* loopOfThisThread();

// The check every blocking primitive makes first.
#ifdef KV_BLOCKING_CHECKS
void mayBlock(const char* primitive, Kind kind = Kind::File);
#else
inline void mayBlock(const char*, Kind = Kind::File) {}
#endif

// The slow-disk hook: milliseconds each file-system primitive waits (0: none).
void setSlowDiskMs(int ms);
int slowDiskMs();
// Waits the hook's time, if any; the wrapped primitives call it themselves.
void slowDisk();

}  // namespace kv::blocking
