// Fuzzes the file of held task outcomes as the scheduler reads it back at
// its start (keepWriteBacksIn), one input a whole file. Checks that each
// line taken has every field in range and writes back to the same line,
// that a refused line changes nothing (no row held, no outcome kept), and
// that what the log would show of a line is escaped text on one line.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging/logging.h"
#include "base/utf8.h"
#include "workers/scheduler.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using namespace kv;

class NoServers : public SchedulerHost {
 public:
  void loadServer(std::int64_t, LoadCallback cb) override { cb(nullptr); }
  std::vector<ServerPtr> loadedServers() override { return {}; }
};

// The input as a file of its own that lives in memory only (written fresh
// each run: no disk, nothing left behind).
class MemFile {
 public:
  explicit MemFile(std::string_view data) : fd_(::memfd_create("heldline", MFD_CLOEXEC)) {
    check(fd_ >= 0);
    for (std::size_t at = 0; at < data.size();) {
      const ssize_t n = ::write(fd_, data.data() + at, data.size() - at);
      check(n > 0);
      at += static_cast<std::size_t>(n);
    }
  }
  ~MemFile() { ::close(fd_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  int fd_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    logging::logger().setLevel(logging::CRITICAL);
    return true;
  }();
  (void)quiet;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Line by line as the reader takes them.
  std::set<std::int64_t> ids;
  for (std::size_t from = 0; from < in.size();) {
    std::size_t end = in.find('\n', from);
    if (end == std::string_view::npos) end = in.size();
    const std::string_view line = in.substr(from, end - from);
    from = end + 1;
    if (line.empty()) continue;
    std::string why;
    const auto h = Scheduler::readHeldLine(line, why);
    const std::string shown = utf8::escape(line);
    for (unsigned char c : shown) check(c >= 0x20 && c != 0x7f);
    if (!h) {
      check(!why.empty());
      continue;
    }
    check(line.size() <= Scheduler::kMaxHeldLine);
    check(h->id > 0);
    check(h->status == Task::Rescheduled || h->status == Task::Done || h->status == Task::Expired ||
          h->status == Task::Failed);
    check(h->scheduled_ts >= 0 && (!h->last_run_ts || *h->last_run_ts >= 0));
    // Written back as the scheduler writes it, the line reads the same.
    const Row row{Value(h->id),
                  Value(std::int64_t{0}),
                  Value(std::int64_t{0}),
                  Value(h->name),
                  Value(std::int64_t{0}),
                  Value(std::int64_t{0}),
                  Value(h->status),
                  Value(h->scheduled_ts),
                  h->last_run_ts ? Value(*h->last_run_ts) : Value(),
                  Value(std::string())};
    const Task t(0, row, nullptr);
    const std::string again = Scheduler::heldLine(t);
    check(!again.empty() && again.back() == '\n');
    std::string why2;
    const auto back =
        Scheduler::readHeldLine(std::string_view(again).substr(0, again.size() - 1), why2);
    check(back.has_value());
    check(back->id == h->id && back->status == h->status && back->last_run_ts == h->last_run_ts &&
          back->scheduled_ts == h->scheduled_ts);
    ids.insert(h->id);
  }

  // The whole file through the scheduler (no database: every row taken is
  // held and kept for the next check): exactly the rows of the lines taken,
  // and nothing of a refused line.
  const MemFile file(in);
  Scheduler sched(std::make_shared<NoServers>());
  sched.keepWriteBacksIn(file.path());
  check(sched.claims().size() == ids.size());
  check(sched.unwritten().size() == ids.size());
  for (std::int64_t id : ids) check(sched.claims().held(id));
  return 0;
}
