// Cost of the core's event loop: one idle turn over many watched descriptors
// (what the daemon pays every time it wakes for a timer), the dispatch of
// ready descriptors to their handlers (what it pays per burst of server
// output), and the real daemon binary left idle: CPU time per second of wall
// time and resident memory (BM_IdleDaemon; it runs the kestrovane binary of
// the same build tree on a temporary base directory and SQLite database).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::string all = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
  return (std::stod(f.at(11)) + std::stod(f.at(12))) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rssKiB(pid_t pid) {
  std::istringstream st(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The daemon in the foreground on a fresh base directory, left alone for a
// few seconds after start-up: its CPU use per wall second and its RSS.
void BM_IdleDaemon(benchmark::State& state) {
  const fs::path exe =
      fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
  const fs::path schema =
      fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/schema/sqlite.sql";
  if (!fs::exists(exe) || !fs::exists(schema)) {
    state.SkipWithError("daemon binary or schema fixture not found");
    return;
  }
  char tmpl[] = "/tmp/kv_loop_bench_XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  fs::path base = dir / "base";
  fs::create_directories(base / "data");
  sqlite3* db = nullptr;
  sqlite3_open((base / "data/data.db").c_str(), &db);
  sqlite3_exec(db, slurp(schema).c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  passwd* pw = ::getpwuid(::geteuid());
  int port = 26000 + static_cast<int>(::getpid() % 2000);
  std::ofstream(dir / "kestrovane.conf")
      << "[kestrovane]\nuser = " << pw->pw_name << "\nbaseDir = " << base.string()
      << "\nip = 127.0.0.1\nport = " << port << "\npassword = bench-password\n"
      << "\n[ftp]\nenabled = false\n";

  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::string conf = (dir / "kestrovane.conf").string();
      ::execl(exe.c_str(), exe.c_str(), "-c", conf.c_str(), "-n", "start", nullptr);
      ::_exit(127);
    }
    // Start-up (database, daemon row) first; then the idle window.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    double cpu0 = cpuSeconds(pid);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    double cpu = cpuSeconds(pid) - cpu0;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    long rss = rssKiB(pid);
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    state.SetIterationTime(wall);
    state.counters["idle_cpu_ms_per_s"] = 1000.0 * cpu / wall;
    state.counters["rss_KiB"] = static_cast<double>(rss);
    state.counters["exit_status"] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_IdleDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
