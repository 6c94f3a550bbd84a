// The console path of one server, end to end: a child writes console lines
// into the server's pipe, and a real instance reads them (readData,
// getLines), decodes them and drives every line through its parse blocks
// into the chat buffer and the console buffer, rate limit off.
//
// BM_PipeToBuffers: the generated console log (chat, joins, leaves, noise)
// timed on the main thread's CPU clock (the child's work does not count);
// goal at least 200,000 lines/s (at most 5 us a line). BM_BlocksAlone is the
// driver's share of the same lines without the pipe, in the same run (beside
// bench/parse_bench); BM_PipeWithLogLineScript what a console-line event
// script (/bin/true) costs per shown line.
//
// BM_PipeToConsole: 100-byte lines that every block passes over, wall clock;
// goal at least 500,000 lines per second ("lines_per_s"), beside the pipe's
// own ceiling (BM_PipeCountLineFeeds, a plain reader counting line feeds);
// one console buffer entry for a server line (BM_LogServerLine) at most
// 1.5 us.
//
// BM_FloodAtDefaults: a flooding server at the daemon's default settings
// (2,048-byte reads, up to 16 of them per readable event, the default parse
// blocks; only the rate limit is off, so that every line is parsed): 1 M
// 100-byte lines from the pipe through the parse blocks into the console
// buffer. Goal at least 1,000,000 lines per second ("lines_per_s", wall
// clock), and CPU per line ("cpu_ns_per_line", the main thread's) at most
// twice that of pcre2grep running the same start patterns in the same order
// over the same lines in the same run ("cpu_vs_pcre2grep" <= 2).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "console/parseblock.h"
#include "console_log.h"
#include "instance/kvinstance.h"
#include "instance_base.h"
#include "parse_patterns.h"

namespace {

constexpr int kLines = 400000;

// The shared base directory and database, the server's console kept out of
// the daemon log, and the console lines as files.
struct Base : kvbench::InstanceBase {
  std::string logFile;    // the generated console log
  std::string linesFile;  // kLines 100-byte lines
  std::size_t lines = 0;

  explicit Base(std::size_t n = 0)
      : InstanceBase("console", [](kv::Global::Settings& s) { s.logServerConsole = "never"; }),
        lines(n) {
    logFile = dir + "/console.log";
    std::ofstream out(logFile, std::ios::binary);
    for (const std::string& l : kvbench::generate(n)) out << l << '\n';
    // 100 bytes with the line feed, as the game server writes them.
    linesFile = dir + "/console.txt";
    std::ofstream plain(linesFile, std::ios::binary);
    const std::string head = "[10:00:00] [Server thread/INFO]: ";
    for (int i = 0; i < kLines; ++i) {
      std::string l = head + "Player" + std::to_string(i % 1000) + " moved to ";
      l.resize(99, 'x');
      plain << l << '\n';
    }
  }
  ~Base() { kv::Global::advanced.cbServerLogLine.clear(); }

  kv::MinecraftInstance::Ptr instance() {
    const kv::Row r = kvbench::serverRow();
    auto s = kv::MinecraftInstance::create(kv::Value(1), &r, host);
    deliver();
    s->rateLimit_ = 0;
    s->setState("running");
    s->readStdoutBytes = 65536;
    return s;
  }
};

double threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Feeds the file through a `cat` child into the instance's pipe until the
// output ends; the main thread's CPU seconds spent.
double feed(kv::MinecraftInstance& s, const std::string& file) {
  kv::SpawnOptions o;
  o.argv = {"cat", file};
  o.in = kv::Stdio::Pipe;
  o.out = kv::Stdio::Pipe;
  o.err = kv::Stdio::Stdout;
  o.setsid = true;
  s.attachProcess(kv::Process::spawn(o));
  const double t0 = threadCpu();
  while (s.fileno() >= 0 || s.eventPending()) {
    // An event script asked by a line holds the console until it answers;
    // its end comes through the main loop.
    if (s.eventPending()) {
      kv::EventLoop& loop = kv::EventLoop::main();
      loop.wait(100);
      loop.dispatch();
      continue;
    }
    pollfd p{s.fileno(), POLLIN, 0};
    ::poll(&p, 1, 100);
    if (p.revents & POLLIN)
      s.parseLines();
    else if (p.revents)
      s.checkCrash();
  }
  const double spent = threadCpu() - t0;
  s.dropProcess();
  return spent;
}

void report(benchmark::State& state, std::size_t lines, double cpu, long chats) {
  state.SetIterationTime(cpu);
  state.counters["lines/s"] = static_cast<double>(lines) / cpu;
  state.counters["us/line"] = cpu * 1e6 / static_cast<double>(lines);
  state.counters["chat_entries"] = static_cast<double>(chats);
}

void BM_PipeToBuffers(benchmark::State& state) {
  const std::size_t n = 200000;
  Base base(n);
  auto s = base.instance();
  long chats = 0;
  for (auto _ : state) {
    s->chat.clear();
    s->maxChatLines = 1000000;
    const double cpu = feed(*s, base.logFile);
    chats = static_cast<long>(s->chat.size());
    report(state, n, cpu, chats);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<long>(n));
}
BENCHMARK(BM_PipeToBuffers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BlocksAlone(benchmark::State& state) {
  Base base(0);
  auto s = base.instance();
  const auto lines = kvbench::generate(200000);
  for (auto _ : state) {
    s->chat.clear();
    const double t0 = threadCpu();
    for (const std::string& l : lines) s->parseLine(l);
    const double cpu = threadCpu() - t0;
    report(state, lines.size(), cpu, static_cast<long>(s->chat.size()));
  }
}
BENCHMARK(BM_BlocksAlone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PipeWithLogLineScript(benchmark::State& state) {
  const std::size_t n = 2000;
  Base base(n);
  auto s = base.instance();
  kv::Global::advanced.cbServerLogLine = "/bin/true";
  for (auto _ : state) {
    // The script's wall time is what holds the loop: measure the wall clock.
    const auto t0 = std::chrono::steady_clock::now();
    feed(*s, base.logFile);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    report(state, n, wall, static_cast<long>(s->chat.size()));
  }
}
BENCHMARK(BM_PipeWithLogLineScript)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

kv::Process catFile(const std::string& file) {
  kv::SpawnOptions o;
  o.argv = {"cat", file};
  kv::MinecraftInstance::prepareProcess(o);
  o.in = kv::Stdio::Pipe;
  o.out = kv::Stdio::Pipe;
  o.err = kv::Stdio::Stdout;
  return kv::Process::spawn(o);
}

void waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  ::poll(&p, 1, 1000);
}

void BM_PipeToConsole(benchmark::State& state) {
  Base base;
  const kv::Row r = kvbench::serverRow();
  std::int64_t shown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = kv::MinecraftInstance::create(kv::Value(1), &r, base.host);
    s->rateLimit_ = 0;
    s->setState("running");
    s->crashRestartDelay = 0;
    // One readable event takes up to 16 blocks, more lines than the default
    // buffer keeps: every line must stay until it is counted.
    s->maxLogLines = 100000;
    kv::Global::logServerConsole = "never";
    std::int64_t seen = 0;
    s->attachProcess(catFile(base.linesFile));
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    while (s->hasProcess() && s->fileno() >= 0) {
      waitReadable(s->fileno());
      kv::Global::fdMonoTime = std::chrono::steady_clock::now();
      s->parseLines();
      seen += static_cast<std::int64_t>(s->logLines.size());
      s->logLines.clear();
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    state.counters["lines_per_s"] = kLines / secs;
    shown = seen;
    s.reset();
    state.ResumeTiming();
  }
  // Every line reached the buffer (plus the daemon's own end messages).
  state.counters["lines_shown"] = static_cast<double>(shown);
  if (shown < kLines)
    state.SkipWithError(("the pipe ended before every line reached the buffer: " +
                         std::to_string(shown) + " of " + std::to_string(kLines))
                            .c_str());
}
BENCHMARK(BM_PipeToConsole)->Iterations(3)->Unit(benchmark::kMillisecond);

// CPU seconds (user and system) of a program run to its end, and whether it
// exited with 0 or 1 (pcre2grep: lines matched, or none).
double runCpuSeconds(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return -1;
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void BM_FloodAtDefaults(benchmark::State& state) {
  constexpr int kFlood = 1000000;
  Base base;
  const std::string file = base.dir + "/flood.txt";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string head = "[10:00:00] [Server thread/INFO]: ";
    for (int i = 0; i < kFlood; ++i) {
      std::string l = head + "Player" + std::to_string(i % 1000) + " moved to ";
      l.resize(99, 'x');
      out << l << '\n';
    }
  }
  const kv::Row r = kvbench::serverRow();
  // Per iteration, ours and pcre2grep's back to back (a shared machine's
  // load changes from minute to minute); the medians are reported.
  std::vector<double> rate, cpuPerLine, grepPerLine, ratio;
  std::int64_t shown = 0;
  for (auto _ : state) {
    auto s = kv::MinecraftInstance::create(kv::Value(1), &r, base.host);
    base.deliver();
    s->rateLimit_ = 0;
    s->setState("running");
    s->crashRestartDelay = 0;
    // Room for one event's lines (16 reads), so that every line can be
    // counted; the buffer's work per line is the same at any size.
    s->maxLogLines = 1000;
    kv::Global::logServerConsole = kv::Global::Settings{}.logServerConsole;
    {
      const std::string patterns = base.dir + "/patterns";
      std::ofstream out(patterns, std::ios::binary);
      for (const std::string& p : kvbench::chainPatterns(*s->parseSet)) out << p << '\n';
    }
    std::int64_t seen = 0;
    s->attachProcess(catFile(file));
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = threadCpu();
    while (s->hasProcess() && s->fileno() >= 0) {
      waitReadable(s->fileno());
      kv::Global::fdMonoTime = std::chrono::steady_clock::now();
      s->parseLines();
      // What a panel's "get log" would have taken from the buffer.
      seen += static_cast<std::int64_t>(s->logLines.size());
      s->logLines.clear();
    }
    const double cpu = threadCpu() - c0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    shown = seen;
    s.reset();
    const double grepCpu =
        runCpuSeconds({"pcre2grep", "-u", "-c", "-f", base.dir + "/patterns", file});
    if (grepCpu <= 0) {
      state.SkipWithError("pcre2grep failed");
      return;
    }
    state.SetIterationTime(wall);
    rate.push_back(kFlood / wall);
    cpuPerLine.push_back(cpu * 1e9 / kFlood);
    grepPerLine.push_back(grepCpu * 1e9 / kFlood);
    ratio.push_back(cpu / grepCpu);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["lines_per_s"] = median(rate);
  state.counters["cpu_ns_per_line"] = median(cpuPerLine);
  state.counters["pcre2grep_cpu_ns_per_line"] = median(grepPerLine);
  state.counters["cpu_vs_pcre2grep"] = median(ratio);
  // Every line reached the buffer (plus the daemon's own end messages).
  state.counters["lines_shown"] = static_cast<double>(shown);
}
BENCHMARK(BM_FloodAtDefaults)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PipeCountLineFeeds(benchmark::State& state) {
  Base base;
  const std::size_t chunk = static_cast<std::size_t>(kv::Global::advanced.readStdoutBytes);
  for (auto _ : state) {
    state.PauseTiming();
    kv::Process p = catFile(base.linesFile);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    std::int64_t lf = 0;
    std::string buf;
    for (;;) {
      waitReadable(p.stdoutFd());
      buf.clear();
      const long n = p.read(kv::Process::Stream::Out, buf, chunk);
      if (n == 0) break;
      if (n < 0) continue;
      const char* at = buf.data();
      const char* end = at + buf.size();
      while ((at = static_cast<const char*>(std::memchr(at, '\n', end - at)))) {
        ++lf;
        ++at;
      }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    if (lf != kLines) state.SkipWithError("line feeds lost");
    state.counters["lines_per_s"] = kLines / secs;
    p.wait();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PipeCountLineFeeds)->Iterations(3)->Unit(benchmark::kMillisecond);

// One server line into the console buffer (masking, time stamp, prefix,
// trim), as the console line driver logs it; the daemon log is off
// (logServerConsole's default keeps a running server's lines out of it).
void BM_LogServerLine(benchmark::State& state) {
  Base base;
  const kv::Row r = kvbench::serverRow();
  auto s = kv::MinecraftInstance::create(kv::Value(1), &r, base.host);
  const std::string line =
      "[Server] Server thread/INFO Player123 moved to xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  for (auto _ : state) s->log(kv::logging::INFO, line, true);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogServerLine)->Unit(benchmark::kNanosecond);

}  // namespace
