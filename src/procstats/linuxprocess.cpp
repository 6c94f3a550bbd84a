/*
 * Reads a process's status, statm and stat files from a /proc tree and turns their text into typed
 * numbers. Members of LinuxProcess get the text through readFile, which maps system errors to the
 * facility's own kinds, and then pass it to parsing helpers that throw on malformed input. Several
 * helpers return views into that text, so the string must outlive their results. processTable and
 * treeOf look at the whole system instead and leave out rows they cannot read. The boot time cache
 * is shared between objects, one entry per root, under a mutex.
 */
#include "procstats/linuxprocess.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "base/fs.h"
#include "base/globals.h"
#include "base/strings.h"
#include "base/unique_fd.h"

namespace kv::procstats {

namespace {

std::string nameSuffix(pid_t pid, const std::optional<std::string>& name) {
  if (name) return "(pid=" + std::to_string(pid) + ", name='" + *name + "')";
  return "(pid=" + std::to_string(pid) + ")";
}

// Splits at runs of white space; no empty fields.
std::vector<std::string_view> splitWs(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && strings::isBlank(s[i])) ++i;
    const std::size_t b = i;
    while (i < s.size() && !strings::isBlank(s[i])) ++i;
    // At trailing blanks the second scan moves nothing, so i equals b and no empty field is added:
    // " a  b " gives "a" and "b".
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// A decimal integer with an optional sign, nothing else.
std::int64_t toInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes a minus sign but no plus, so a plus is removed first. The last test below
  // then refuses "+-5", which would otherwise parse as -5.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() ||
      (s.front() == '+' && !digits.empty() && digits.front() == '-'))
    throw ValueError("invalid literal for int() with base 10: " + quoted(std::string(s)));
  return v;
}

// start_ticks uses this too, because tick counts must not be negative either. Without the check,
// -1 would become a huge unsigned number.
std::uint64_t toPages(std::string_view s) {
  const std::int64_t v = toInt(s);
  if (v < 0) throw ValueError("negative page count: " + quoted(std::string(s)));
  return static_cast<std::uint64_t>(v);
}

double toDouble(std::string_view s) {
  double v = 0;
  // from_chars ignores the locale, so a decimal point is read the same way everywhere. The end
  // pointer must reach the end of the text, which refuses "12x".
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size())
    throw ValueError("could not convert string to float: " + quoted(std::string(s)));
  return v;
}

// The lines of a text, without their line feeds.
template <class F>
void forEachLine(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t e = text.find('\n', i);
    if (e == std::string_view::npos) e = text.size();
    // The callback returns false to stop early. A final line feed yields no extra empty line, and
    // an empty text yields no call at all.
    if (!f(text.substr(i, e - i))) return;
    i = e + 1;
  }
}

bool startsWith(std::string_view line, std::string_view key) {
  // substr clamps to the line's length, so a line shorter than the key compares unequal instead of
  // throwing.
  return line.substr(0, key.size()) == key;
}

// The first line that begins with `key`, split.
std::optional<std::vector<std::string_view>> keyLine(std::string_view text, std::string_view key) {
  std::optional<std::vector<std::string_view>> found;
  forEachLine(text, [&](std::string_view line) {
    if (!startsWith(line, key)) return true;
    // The fields are views into `text`; callers hold the file's content in a local string, or use
    // it within one expression, for that reason.
    found = splitWs(line);
    return false;
  });
  return found;
}

// The result points into the file's text and not into the vector, so it stays valid when `f` is a
// temporary, as in num_ctx_switches.
std::string_view secondField(const std::vector<std::string_view>& f, std::string_view key) {
  if (f.size() < 2) throw ValueError("malformed " + std::string(key) + " line");
  return f[1];
}

template <class Ids>
Ids idsOf(std::string_view text, std::string_view key) {
  const auto f = keyLine(text, key);
  if (!f) throw NotImplementedError("line not found");
  // The key and four ids are expected, and the fourth id is dropped: "Uid: 1000 0 0 0" gives real
  // 1000, effective 0, saved 0.
  if (f->size() != 5)
    throw ValueError("expected 5 fields in the " + std::string(key) + " line, got " +
                     std::to_string(f->size()));
  return Ids{toInt((*f)[1]), toInt((*f)[2]), toInt((*f)[3])};
}

// Guards the map below. Callers must hold it for as long as they use the returned reference or an
// iterator into it.
std::mutex bootMu;
std::map<std::string, double>& bootTimes() {
  static std::map<std::string, double> m;
  return m;
}

}  // namespace

NoSuchProcess::NoSuchProcess(pid_t pid, const std::optional<std::string>& name)
    : Error("process no longer exists " + nameSuffix(pid, name)), pid_(pid), name_(name) {}

NoSuchProcess::NoSuchProcess(pid_t pid, const std::optional<std::string>& name,
                             const std::string& msg)
    : Error(msg), pid_(pid), name_(name) {}

AccessDenied::AccessDenied(pid_t pid, const std::optional<std::string>& name)
    : Error(nameSuffix(pid, name)), pid_(pid) {}

const std::map<std::string, std::string, std::less<>>& PROC_STATUSES() {
  // The transparent comparator lets status() look up a string_view without building a string. Case
  // matters: "T" is stopped, "t" is tracing-stop.
  static const std::map<std::string, std::string, std::less<>> table{
      {"R", STATUS_RUNNING}, {"S", STATUS_SLEEPING},     {"D", STATUS_DISK_SLEEP},
      {"T", STATUS_STOPPED}, {"t", STATUS_TRACING_STOP}, {"Z", STATUS_ZOMBIE},
      {"X", STATUS_DEAD},    {"x", STATUS_DEAD},         {"K", STATUS_WAKE_KILL},
      {"W", STATUS_WAKING},
  };
  return table;
}

long PAGESIZE() {
  static const long v = ::sysconf(_SC_PAGE_SIZE);
  return v;
}

long CLOCK_TICKS() {
  static const long v = ::sysconf(_SC_CLK_TCK);
  return v;
}

double statNumber(std::string_view s) {
  return toDouble(s);
}

std::vector<std::string> statFields(std::string text) {
  const std::string_view t = strings::trim(text);
  // Past the last ")" and the blank behind it: a name holding ")" or blanks
  // never shifts the values.
  const std::size_t close = t.rfind(')');
  // Skips the bracket and one blank: "42 (a) b) S 7 42" leaves "S 7 42", so index 0 is the state,
  // 1 the parent and 2 the process group.
  const std::size_t from = close == std::string_view::npos ? 1 : close + 2;
  std::vector<std::string> out;
  if (from > t.size()) {
    out.emplace_back();
    return out;
  }
  std::string_view rest = t.substr(from);
  for (;;) {
    const std::size_t b = rest.find(' ');
    // Single blanks separate here, so two in a row give an empty field and later indexes keep
    // counting each separator.
    out.emplace_back(rest.substr(0, b));
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b + 1);
  }
  return out;
}

std::vector<ProcessEntry> processTable(const std::string& procRoot) {
  std::vector<ProcessEntry> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), &::closedir);
  if (!dir) return out;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    // Only names made of digits are processes; this passes over entries such as "self" or "stat".
    // Numbers too large for pid_t fail the conversion below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    pid_t pid = 0;
    const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid < 1) continue;
    UniqueFd fd(
        ::open((procRoot + "/" + std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
    // A process may end between the listing and the open or read, so a failure drops this row and
    // the scan goes on.
    if (!fd) continue;
    char buf[1024];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) continue;
    // One read is enough, since only the first three fields after the name are used. A cut-off
    // tail does no harm.
    const std::vector<std::string> f = statFields(std::string(buf, static_cast<std::size_t>(n)));
    if (f.size() < 3 || f[0].size() != 1) continue;
    try {
      ProcessEntry row;
      row.pid = pid;
      row.state = f[0][0];
      row.ppid = static_cast<pid_t>(toInt(f[1]));
      row.pgrp = static_cast<pid_t>(toInt(f[2]));
      out.push_back(row);
    } catch (const ValueError&) {
    }
  }
  return out;
}

bool endedState(char state) {
  // A zombie keeps its pid and its table row until its parent collects it, so being listed does
  // not mean that it still runs.
  return state == 'Z' || state == 'X' || state == 'x';
}

std::set<pid_t> treeOf(const std::vector<ProcessEntry>& table, pid_t root) {
  std::map<pid_t, pid_t> parent;
  // The full parent map is built first because a child's row may come before its parent's.
  for (const ProcessEntry& e : table) parent[e.pid] = e.ppid;
  std::set<pid_t> tree;
  for (const ProcessEntry& e : table) {
    pid_t p = e.pid;
    // Climbs from each process towards the root. With parents 30->20, 20->10 and root 10, pid 30
    // goes 30, 20, 10 and is inserted. The climb ends at pid 1 or below, and the hop limit ends it
    // when parent ids form a loop.
    for (std::size_t hops = 0; p > 1 && hops <= table.size(); ++hops) {
      if (p == root) {
        tree.insert(e.pid);
        break;
      }
      const auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return tree;
}

LinuxProcess::LinuxProcess(pid_t pid_, std::shared_ptr<const UaServer> server_,
                           std::string procRoot)
    : pid(pid_), server(std::move(server_)), root_(std::move(procRoot)) {}

std::string LinuxProcess::path(std::string_view name) const {
  return root_ + "/" + std::to_string(pid) + "/" + std::string(name);
}

void LinuxProcess::rethrowMapped(const OsError& e) const {
  switch (e.code()) {
    case ENOENT:
    case ESRCH:
      throw NoSuchProcess(pid, _name);
    case EPERM:
    case EACCES:
      throw AccessDenied(pid, _name);
    default:
      throw e;
  }
}

std::string LinuxProcess::readRaw(const std::string& p) const {
  // All three conditions are needed for the user agent; without a server, in single-user mode or
  // with no agent set, the daemon opens the file itself.
  if (server && Global::multiuser && Global::ua) {
    auto f = Global::ua->fileOpenRead(*server, p);
    std::string data = f->read();
    f->close();
    return data;
  }
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, p);
  // /proc files of a process are small; a file that keeps growing is no
  // /proc file.
  return fs::readBounded(fd.get(), p, 1u << 20);
}

std::string LinuxProcess::readFile(std::string_view name) const {
  try {
    return readRaw(path(name));
  } catch (const OsError& e) {
    // Never returns, which is why this path has no return value. Errors that are not an OsError
    // pass through readFile unchanged.
    rethrowMapped(e);
  }
}

puids LinuxProcess::uids() const {
  return idsOf<puids>(readFile("status"), "Uid:");
}

pgids LinuxProcess::gids() const {
  return idsOf<pgids>(readFile("status"), "Gid:");
}

std::optional<std::string> LinuxProcess::status() const {
  const std::string text = readFile("status");
  const auto f = keyLine(text, "State:");
  if (!f) return std::nullopt;
  // A line "State: S (sleeping)" gives "S"; the word in brackets is ignored in favour of the
  // table.
  const std::string_view letter = secondField(*f, "State:");
  const auto& table = PROC_STATUSES();
  const auto it = table.find(letter);
  return it == table.end() ? std::string("?") : it->second;
}

pctxsw LinuxProcess::num_ctx_switches() const {
  const std::string text = readFile("status");
  std::optional<std::int64_t> vol, invol;
  forEachLine(text, [&](std::string_view line) {
    // The match is anchored at the line's start, so "nonvoluntary_ctxt_switches" does not land in
    // this branch. The scan stops once both values are found, in whichever order they come.
    if (startsWith(line, "voluntary_ctxt_switches"))
      vol = toInt(secondField(splitWs(line), "voluntary_ctxt_switches"));
    else if (startsWith(line, "nonvoluntary_ctxt_switches"))
      invol = toInt(secondField(splitWs(line), "nonvoluntary_ctxt_switches"));
    return !(vol && invol);
  });
  if (!vol || !invol)
    throw NotImplementedError(
        "'voluntary_ctxt_switches' and 'nonvoluntary_ctxt_switches'fields were not found in "
        "/proc/" +
        std::to_string(pid) + "/status; the kernel is probably older than 2.6.23");
  return pctxsw{*vol, *invol};
}

std::int64_t LinuxProcess::num_threads() const {
  const std::string text = readFile("status");
  const auto f = keyLine(text, "Threads:");
  if (!f) throw NotImplementedError("line not found");
  return toInt(secondField(*f, "Threads:"));
}

std::int64_t LinuxProcess::ppid() const {
  const std::string text = readFile("status");
  const auto f = keyLine(text, "PPid:");
  if (!f) throw NotImplementedError("line not found");
  return toInt(secondField(*f, "PPid:"));
}

namespace {
std::vector<std::string_view> firstLineValues(const std::string& text) {
  const std::size_t e = text.find('\n');
  return splitWs(std::string_view(text).substr(0, e));
}
}  // namespace

pmem LinuxProcess::memory_info() const {
  const std::string text = readFile("statm");
  const auto v = firstLineValues(text);
  if (v.size() < 2) throw ValueError("statm: expected at least 2 values");
  const auto page = static_cast<std::uint64_t>(PAGESIZE());
  // statm counts in pages, total first and resident second, hence the swapped indexes. With
  // 4096-byte pages, "2500 600" gives rss 2457600 and vms 10240000.
  return pmem{toPages(v[1]) * page, toPages(v[0]) * page};
}

pextmem LinuxProcess::memory_info_ex() const {
  const std::string text = readFile("statm");
  const auto v = firstLineValues(text);
  if (v.size() < 7) throw ValueError("statm: expected at least 7 values");
  const auto page = static_cast<std::uint64_t>(PAGESIZE());
  std::uint64_t b[7];
  for (int i = 0; i < 7; ++i) b[i] = toPages(v[static_cast<std::size_t>(i)]) * page;
  // Only the first two values change places; the others follow in file order.
  return pextmem{b[1], b[0], b[2], b[3], b[4], b[5], b[6]};
}

std::vector<std::string> LinuxProcess::statFieldsOf() const {
  return statFields(readFile("stat"));
}

pcputimes LinuxProcess::cpu_times() const {
  const auto f = statFieldsOf();
  if (f.size() < 13) throw ValueError("stat: expected at least 13 values");
  const double ticks = static_cast<double>(CLOCK_TICKS());
  // Indexes 11 and 12 are user and system time in clock ticks. At 100 ticks per second, 250
  // becomes 2.5 seconds.
  return pcputimes{toDouble(f[11]) / ticks, toDouble(f[12]) / ticks};
}

double LinuxProcess::create_time() const {
  const auto f = statFieldsOf();
  const double boot = boot_time(root_);
  if (f.size() < 20) throw ValueError("stat: expected at least 20 values");
  // Index 19 is the start in ticks after boot. At 100 ticks per second, 12345 adds 123.45 seconds
  // to the boot time.
  return toDouble(f[19]) / static_cast<double>(CLOCK_TICKS()) + boot;
}

std::uint64_t LinuxProcess::start_ticks() const {
  const auto f = statFieldsOf();
  if (f.size() < 20) throw ValueError("stat: expected at least 20 values");
  // Kept as a whole number so that ProcHandle can compare start times exactly, with no rounding
  // and no boot time involved.
  return toPages(f[19]);
}

double LinuxProcess::boot_time(const std::string& procRoot) {
  {
    std::lock_guard g(bootMu);
    const auto it = bootTimes().find(procRoot);
    // The lock is released before the file is read, so slow reading holds up no other thread. Two
    // threads may then both read and store the value. A cached zero counts as absent and is read
    // again.
    if (it != bootTimes().end() && it->second != 0) return it->second;
  }
  // Always read by the daemon itself: the boot time is nobody's secret.
  const std::string p = procRoot + "/stat";
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, p);
  const std::string text = fs::readBounded(fd.get(), p);
  std::optional<double> found;
  forEachLine(text, [&](std::string_view line) {
    if (!startsWith(line, "btime")) return true;
    const auto f = splitWs(strings::trim(line));
    if (f.size() < 2) throw ValueError("malformed btime line");
    found = toDouble(f[1]);
    return false;
  });
  if (!found) throw kv::Error("line 'btime' not found");
  std::lock_guard g(bootMu);
  bootTimes()[procRoot] = *found;
  return *found;
}

void LinuxProcess::forgetBootTimes() {
  std::lock_guard g(bootMu);
  bootTimes().clear();
}

}  // namespace kv::procstats
