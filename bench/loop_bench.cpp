// Cost of the core's event loop: one idle turn over many watched descriptors
// (what the daemon pays every time it wakes for a timer), the dispatch of
// ready descriptors to their handlers (what it pays per burst of server
// output), and the real daemon binary (the kestrovane of the same build tree
// on a temporary base directory and SQLite database): its start-up until the
// control port accepts, against a fork+exec of /bin/true (BM_DaemonStartup),
// and, left idle for a minute, its CPU time per wall second, wake-ups per
// minute and resident memory (BM_IdleDaemon).
//
// Goals of the Release daemon on SQLite with no servers: start_ratio at most
// 3 (start-up until the port accepts, over a fork+exec of /bin/true) and
// rss_KiB at most 8192; each benchmark reports its goal beside the figure
// (start_ratio_goal, rss_goal_KiB) and whether it was met (goal_met).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/pollloop.h"
#include "base/timer.h"
#include "loopback.h"

namespace {

struct Pipes {
  std::vector<int> r, w;
  explicit Pipes(int n) {
    for (int i = 0; i < n; ++i) {
      int p[2];
      if (::pipe(p) != 0) throw std::runtime_error("pipe");
      r.push_back(p[0]);
      w.push_back(p[1]);
    }
  }
  ~Pipes() {
    for (int fd : r) ::close(fd);
    for (int fd : w) ::close(fd);
  }
};

void raiseFdLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// One turn with nothing ready: fire the (not yet due) timers, dispatch an
// empty list, wait 0 ms on N descriptors.
void BM_IdleTurn(benchmark::State& state) {
  raiseFdLimit();
  const int n = static_cast<int>(state.range(0));
  Pipes pipes(n);
  kv::PollLoop loop;
  for (int fd : pipes.r) loop.watch(fd, kv::PollLoop::kIn, [](int, short) {});
  kv::Timer check(20000, [] {});
  check.start();
  for (auto _ : state) {
    kv::Timer::check();
    loop.dispatch();
    benchmark::DoNotOptimize(loop.wait(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTurn)->Arg(8)->Arg(128)->Arg(1024);

// N descriptors ready at once; each handler reads its byte and the loop
// refills them, so every iteration is one full batch.
void BM_DispatchReady(benchmark::State& state) {
  raiseFdLimit();
  const int n = static_cast<int>(state.range(0));
  Pipes pipes(n);
  kv::PollLoop loop;
  for (int fd : pipes.r)
    loop.watch(fd, kv::PollLoop::kIn, [](int f, short) {
      char c;
      benchmark::DoNotOptimize(::read(f, &c, 1));
    });
  for (auto _ : state) {
    state.PauseTiming();
    for (int fd : pipes.w)
      if (::write(fd, "x", 1) != 1) state.SkipWithError("write");
    state.ResumeTiming();
    loop.wait(0);
    loop.dispatch();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DispatchReady)->Arg(8)->Arg(128)->Arg(1024);

// Watching and unwatching (accept and close of a connection).
void BM_WatchUnwatch(benchmark::State& state) {
  raiseFdLimit();
  Pipes background(1000);
  kv::PollLoop loop;
  for (int fd : background.r) loop.watch(fd, kv::PollLoop::kIn, [](int, short) {});
  Pipes one(1);
  for (auto _ : state) {
    loop.watch(one.r[0], kv::PollLoop::kIn, [](int, short) {});
    loop.unwatch(one.r[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchUnwatch);

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// utime + stime of a process (all its threads), in seconds.
double cpuSeconds(pid_t pid) {
  std::string all = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Run time of all threads alive now, in seconds, to the nanosecond
// (/proc/<pid>/task/<tid>/schedstat): /proc/<pid>/stat counts whole clock
// ticks, too coarse for an idle minute.
double runSeconds(pid_t pid) {
  double sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream st(slurp(task.path() / "schedstat"));
    double ns = 0;
    if (st >> ns) sum += ns / 1e9;
  }
  return sum;
}

// A "Key:   123 kB" field of a /proc status-like file, -1 if absent.
long statusField(const std::string& text, const std::string& key) {
  std::istringstream st(text);
  std::string line;
  while (std::getline(st, line))
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  return -1;
}

long statusField(pid_t pid, const std::string& key) {
  return statusField(slurp("/proc/" + std::to_string(pid) + "/status"), key);
}

// Voluntary context switches summed over the threads alive now: each one is
// a thread going to sleep, so between two readings it counts the wake-ups.
long wakeups(pid_t pid) {
  long sum = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    sum += std::max(0L, statusField(slurp(task.path() / "status"), "voluntary_ctxt_switches"));
  return sum;
}

// Resident KiB of the mappings of one file whose name contains `part`.
long mappedRssKiB(pid_t pid, const std::string& part) {
  std::istringstream st(slurp("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line;
  bool inside = false;
  long sum = 0;
  while (std::getline(st, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') < line.find(':')) {
      inside = line.find(part) != std::string::npos;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      sum += std::stol(line.substr(4));
    }
  }
  return sum;
}

bool portAccepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The daemon binary of this build tree on a temporary base directory with a
// fresh SQLite database, the configuration of the idle figures: foreground,
// no servers, FTP off, the control port on loopback.
class DaemonSetup {
 public:
  DaemonSetup() {
    // KV_DAEMON names another binary to measure (e.g. an older build).
    const char* other = std::getenv("KV_DAEMON");
    exe_ = other ? fs::path(other)
                 : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
    const fs::path schema =
        fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/schema/sqlite.sql";
    if (!fs::exists(exe_) || !fs::exists(schema)) return;
    char tmpl[] = "/tmp/kv_loop_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The directories a prepared base directory holds (as make run makes
    // them): the daemon's set-up warns about missing ones.
    fs::path base = dir_ / "base";
    for (const char* sub : {"bin", "data", "jar", "servers", "templates"})
      fs::create_directories(base / sub);
    sqlite3* db = nullptr;
    sqlite3_open((base / "data/data.db").c_str(), &db);
    sqlite3_exec(db, slurp(schema).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    passwd* pw = ::getpwuid(::geteuid());
    port_ = kvbench::freePort();
    std::ofstream(dir_ / "kestrovane.conf")
        << "[kestrovane]\nuser = " << pw->pw_name << "\nbaseDir = " << base.string()
        << "\nip = 127.0.0.1\nport = " << port_ << "\npassword = bench-password\n"
        << "\n[ftp]\nenabled = false\n";
    ok_ = true;
  }
  ~DaemonSetup() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }

  pid_t spawn() const {
    std::string conf = (dir_ / "kestrovane.conf").string();
    return spawnQuiet({exe_.string(), "-c", conf, "-n", "start"});
  }

  static pid_t spawnQuiet(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  static int stop(pid_t pid) {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  fs::path exe_, dir_;
  int port_ = 0;
  bool ok_ = false;
};

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Start-up: from fork until the control port accepts a connection, against a
// fork+exec of /bin/true until it is reaped, alternately in the same run
// (median of each). start_ratio is the daemon's time over /bin/true's.
void BM_DaemonStartup(benchmark::State& state) {
  DaemonSetup setup;
  if (!setup.ok()) {
    state.SkipWithError("daemon binary or schema fixture not found");
    return;
  }
  std::vector<double> daemonMs, trueMs;
  int status = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    int st = 0;
    ::waitpid(DaemonSetup::spawnQuiet({"/bin/true"}), &st, 0);
    trueMs.push_back(msSince(t0));

    t0 = Clock::now();
    pid_t pid = setup.spawn();
    bool up = false;
    while (!(up = portAccepts(setup.port())) && msSince(t0) < 10000.0) {
      if (::waitpid(pid, &st, WNOHANG) == pid) break;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    double ms = msSince(t0);
    if (!up) {
      state.SkipWithError("the daemon's control port never accepted");
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      return;
    }
    daemonMs.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    status = std::max(status, DaemonSetup::stop(pid));
  }
  constexpr double goal = 3.0;
  const double ratio = median(daemonMs) / median(trueMs);
  state.counters["daemon_ms"] = median(daemonMs);
  state.counters["bin_true_ms"] = median(trueMs);
  state.counters["start_ratio"] = ratio;
  state.counters["start_ratio_goal"] = goal;
  state.counters["goal_met"] = ratio <= goal;
  state.counters["exit_status"] = status;
}
BENCHMARK(BM_DaemonStartup)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// The daemon left alone after start-up for KV_IDLE_SECONDS (default 60; for
// quick checks only): its CPU time per second of wall time (from
// /proc/<pid>/stat, all threads, in whole clock ticks; idle_run_us_per_s is
// the same from the scheduler's nanosecond counters), its wake-ups per minute
// (voluntary context switches of all its threads over the window; a database
// write that waits for the disk counts as well; loop_wakeups_per_min are the
// main loop's alone), its resident memory at the end, and how much of that
// is libcrypto's and libssl's pages.
void BM_IdleDaemon(benchmark::State& state) {
  DaemonSetup setup;
  if (!setup.ok()) {
    state.SkipWithError("daemon binary or schema fixture not found");
    return;
  }
  double seconds = 60.0;
  if (const char* env = std::getenv("KV_IDLE_SECONDS")) seconds = std::max(1.0, std::atof(env));
  for (auto _ : state) {
    pid_t pid = setup.spawn();
    auto t0 = Clock::now();
    while (!portAccepts(setup.port()) && msSince(t0) < 10000.0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Let the start-up's database work settle before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = cpuSeconds(pid);
    double run0 = runSeconds(pid);
    long wake0 = wakeups(pid);
    long main0 = statusField(pid, "voluntary_ctxt_switches");
    t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double cpu = cpuSeconds(pid) - cpu0;
    double run = runSeconds(pid) - run0;
    long wake = wakeups(pid) - wake0;
    long mainWake = statusField(pid, "voluntary_ctxt_switches") - main0;
    double wall = msSince(t0) / 1000.0;
    constexpr long goalKiB = 8192;
    const long rss = statusField(pid, "VmRSS");
    state.counters["rss_KiB"] = static_cast<double>(rss);
    state.counters["rss_goal_KiB"] = static_cast<double>(goalKiB);
    state.counters["goal_met"] = rss >= 0 && rss <= goalKiB;
    state.counters["rss_anon_KiB"] = static_cast<double>(statusField(pid, "RssAnon"));
    state.counters["rss_file_KiB"] = static_cast<double>(statusField(pid, "RssFile"));
    // The daemon binary's own pages, and the C++ runtime's (none when it
    // is linked in).
    state.counters["exe_KiB"] = static_cast<double>(
        mappedRssKiB(pid, fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string()));
    state.counters["libstdcxx_KiB"] = static_cast<double>(mappedRssKiB(pid, "libstdc++"));
    state.counters["libcrypto_KiB"] = static_cast<double>(mappedRssKiB(pid, "libcrypto"));
    state.counters["libssl_KiB"] = static_cast<double>(mappedRssKiB(pid, "libssl"));
    state.counters["threads"] = static_cast<double>(statusField(pid, "Threads"));
    state.counters["exit_status"] = DaemonSetup::stop(pid);
    state.SetIterationTime(wall);
    state.counters["idle_cpu_ms_per_s"] = 1000.0 * cpu / wall;
    state.counters["idle_run_us_per_s"] = 1e6 * run / wall;
    state.counters["wakeups_per_min"] = 60.0 * static_cast<double>(wake) / wall;
    state.counters["loop_wakeups_per_min"] = 60.0 * static_cast<double>(mainWake) / wall;
  }
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
