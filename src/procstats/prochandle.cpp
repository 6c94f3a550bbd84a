/*
 * Binds a handle to one particular process and not just to a pid, which the kernel may give to
 * another process later. open() records the start ticks, and operations that touch the process
 * compare them again before they act, throwing NoSuchProcess on a difference. children() reuses
 * the handles it made earlier, so the CPU sample that cpu_percent() keeps in each one lasts from
 * one listing to the next.
 */
#include "procstats/prochandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string_view>

#include "base/unique_fd.h"

namespace kv::procstats {

namespace {

using DirPtr = std::unique_ptr<DIR, int (*)(DIR*)>;

std::optional<pid_t> pidName(const char* name) {
  pid_t v = 0;
  const std::string_view s(name);
  if (s.empty()) return std::nullopt;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses "." and "..", names with other characters, numbers too large for pid_t, and zero or
  // negative values.
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return std::nullopt;
  return v;
}

// Parent and start ticks of one process, from its stat file; nullopt when it
// cannot be read (gone meanwhile) or is not understood.
struct ParentEntry {
  pid_t ppid;
  std::uint64_t ticks;
};

std::optional<ParentEntry> readParent(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[2048];
  ssize_t n;
  do n = ::read(fd.get(), buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  std::string_view t(buf, static_cast<std::size_t>(n));
  const std::size_t close = t.rfind(')');
  // The last bracket ends the name, even when the name itself contains one. The bracket and the
  // blank after it are then cut off.
  if (close == std::string_view::npos || close + 2 > t.size()) return std::nullopt;
  t.remove_prefix(close + 2);
  // Index 1 is the parent id, index 19 the start time.
  std::optional<ParentEntry> out;
  ParentEntry e{};
  for (int idx = 0; idx <= 19; ++idx) {
    const std::size_t b = t.find(' ');
    const std::string_view f = t.substr(0, b);
    if (idx == 1) {
      if (std::from_chars(f.data(), f.data() + f.size(), e.ppid).ec != std::errc())
        return std::nullopt;
    } else if (idx == 19) {
      if (std::from_chars(f.data(), f.data() + f.size(), e.ticks).ec != std::errc())
        return std::nullopt;
      out = e;
      break;
    }
    // The text ended before index 19, so there is no start time to identify the process by, and
    // the entry is given up.
    if (b == std::string_view::npos) return std::nullopt;
    t.remove_prefix(b + 1);
  }
  return out;
}

}  // namespace

ProcHandle::Ptr ProcHandle::open(pid_t pid, std::shared_ptr<const UaServer> server,
                                 std::optional<std::uint64_t> startTicks,
                                 const std::string& procRoot) {
  const std::string notFound = "no process found with pid " + std::to_string(pid);
  if (pid <= 0) throw NoSuchProcess(pid, std::nullopt, notFound);
  std::uint64_t ticks = 0;
  try {
    ticks = LinuxProcess(pid, nullptr, procRoot).start_ticks();
  } catch (const NoSuchProcess&) {
    throw NoSuchProcess(pid, std::nullopt, notFound);
  }
  // A caller that remembers a process by pid and start ticks gets the same error when the pid now
  // belongs to another process as when nobody holds it.
  if (startTicks && *startTicks != ticks) throw NoSuchProcess(pid, std::nullopt, notFound);
  return std::make_shared<ProcHandle>(Key(), pid, std::move(server), ticks, procRoot);
}

ProcHandle::ProcHandle(Key, pid_t pid, std::shared_ptr<const UaServer> server,
                       std::uint64_t startTicks, const std::string& procRoot)
    : proc_(pid, nullptr, procRoot), server_(std::move(server)), startTicks_(startTicks) {}

double ProcHandle::createTime() const {
  return static_cast<double>(startTicks_) / static_cast<double>(CLOCK_TICKS()) +
         LinuxProcess::boot_time(proc_.procRoot());
}

void ProcHandle::checkSame() const {
  // A vanished process already throws inside start_ticks(); the comparison catches a pid that has
  // been taken over by a newer process.
  if (proc_.start_ticks() != startTicks_) throw NoSuchProcess(proc_.pid, proc_._name);
}

std::vector<ProcHandle::Ptr> ProcHandle::children(bool recursive) {
  checkSame();
  const std::string& root = proc_.procRoot();
  DirPtr dir(::opendir(root.c_str()), ::closedir);
  if (!dir) throw OsError::fromErrno(errno, root);
  // The whole table in one pass; the tree is then followed over this list.
  struct Entry {
    pid_t ppid, pid;
    std::uint64_t ticks;
  };
  std::vector<Entry> table;
  table.reserve(512);
  std::string path;
  while (const dirent* d = ::readdir(dir.get())) {
    const auto pid = pidName(d->d_name);
    if (!pid) continue;
    path.assign(root).append("/").append(d->d_name).append("/stat");
    if (const auto e = readParent(path)) table.push_back(Entry{e->ppid, *pid, e->ticks});
  }

  std::vector<Ptr> out;
  // Pid and start ticks together form the key, so a reused pid gets a new handle and does not
  // inherit the old one's CPU sample.
  std::map<std::pair<pid_t, std::uint64_t>, Ptr> seen;
  std::vector<pid_t> todo{proc_.pid};
  // The list grows while it is walked, which gives direct children first, then grandchildren. An
  // index is used, and the parent copied, because push_back may move the storage.
  for (std::size_t next = 0; next < todo.size(); ++next) {
    const pid_t parent = todo[next];
    for (const Entry& e : table) {
      // Started before this process: its parent id names an older holder of
      // a reused pid, not one of ours.
      if (e.ppid != parent || e.ticks < startTicks_ || e.pid == proc_.pid) continue;
      const auto key = std::make_pair(e.pid, e.ticks);
      Ptr h;
      if (const auto k = known_.find(key); k != known_.end())
        h = k->second;
      else
        h = std::make_shared<ProcHandle>(Key(), e.pid, server_, e.ticks, root);
      seen.emplace(key, h);
      out.push_back(std::move(h));
      if (recursive) todo.push_back(e.pid);
    }
  }
  // A plain listing sees only part of the tree: keep what it did not see.
  if (recursive)
    known_ = std::move(seen);
  else
    known_.merge(seen);
  return out;
}

double ProcHandle::cpu_percent() {
  // One read of the stat file serves the identity check and the times.
  const auto f = statFields(proc_.readFile("stat"));
  if (f.size() < 20) throw ValueError("stat: expected at least 20 values");
  // Compared as text, so the start field needs no parsing. A mismatch throws before the stored
  // sample is touched.
  if (f[19] != std::to_string(startTicks_)) throw NoSuchProcess(proc_.pid, proc_._name);
  const double ticks = static_cast<double>(CLOCK_TICKS());
  const pcputimes t{statNumber(f[11]) / ticks, statNumber(f[12]) / ticks};
  const auto now = std::chrono::steady_clock::now();
  const double used = t.user + t.system;
  // Stores the new sample and takes out the previous one in a single step. The first call has
  // nothing to compare with and returns 0.0.
  const auto last = std::exchange(lastCpu_, std::make_pair(used, now));
  if (!last) return 0.0;
  const double wall = std::chrono::duration<double>(now - last->second).count();
  if (wall <= 0) return 0.0;
  // Going from 2.0 to 2.5 CPU seconds within 2 seconds gives 25.0. Several busy threads can push
  // the result above 100. It is rounded to one decimal.
  const double pct = (used - last->first) / wall * 100.0;
  return std::round(pct * 10.0) / 10.0;
}

pmem ProcHandle::memory_info() const {
  checkSame();
  return proc_.memory_info();
}

double ProcHandle::memory_percent() const {
  const double total = static_cast<double>(totalMemory());
  // An unknown total gives 0.0 before the process is looked at, which also avoids a division by
  // zero.
  if (total <= 0) return 0.0;
  return static_cast<double>(memory_info().rss) / total * 100.0;
}

void ProcHandle::cpu_affinity(const std::vector<int>& cpus) const {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  for (const int c : cpus) {
    // Every number is checked before any thread is changed. CPU_SET with a number outside the mask
    // would write beyond it.
    if (c < 0 || c >= CPU_SETSIZE)
      throw ValueError("invalid CPU #" + std::to_string(c) + " (choose between 0 and " +
                       std::to_string(CPU_SETSIZE - 1) + ")");
    CPU_SET(c, &mask);
  }
  checkSame();
  const std::string taskDir = proc_.procRoot() + "/" + std::to_string(proc_.pid) + "/task";
  DirPtr dir(::opendir(taskDir.c_str()), ::closedir);
  if (!dir) {
    const int err = errno;
    if (err == ENOENT || err == ESRCH) throw NoSuchProcess(proc_.pid, proc_._name);
    if (err == EPERM || err == EACCES) throw AccessDenied(proc_.pid, proc_._name);
    throw OsError::fromErrno(err, taskDir);
  }
  bool any = false;
  while (const dirent* d = ::readdir(dir.get())) {
    const auto tid = pidName(d->d_name);
    if (!tid) continue;
    // The call affects a single thread, so each entry of the task directory is set in turn. If one
    // is refused, the threads already handled keep the new mask.
    if (::sched_setaffinity(*tid, sizeof mask, &mask) == 0) {
      any = true;
      continue;
    }
    const int err = errno;
    if (err == ESRCH) continue;  // the thread ended meanwhile
    if (err == EPERM || err == EACCES) throw AccessDenied(proc_.pid, proc_._name);
    throw OsError::fromErrno(err);
  }
  // No thread could be set because all had ended, which means that the process is gone.
  if (!any) throw NoSuchProcess(proc_.pid, proc_._name);
}

int ProcHandle::cpu_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

std::uint64_t ProcHandle::totalMemory() {
  static const std::uint64_t total = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    // Widened to 64 bits before multiplying, so the product does not overflow where long has 32
    // bits. A failed query gives 0, which memory_percent() handles.
    return pages > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(PAGESIZE())
                     : 0;
  }();
  return total;
}

}  // namespace kv::procstats
