// The console path of one server, end to end: a child writes the generated
// console log (chat, joins, leaves, noise) into the server's pipe, and a
// real instance reads it, splits and decodes it, and drives every line
// through its parse blocks into the chat buffer and the console buffer, at
// rateLimit 0. Timed on the main thread's CPU clock, so the child's own
// work does not count.
//
// Goals: at least 200,000 lines/s (at most 5 us a line) for BM_PipeToBuffers;
// BM_BlocksAlone is the parse blocks' share of the same lines in the same
// run (what bench/parse_bench measures); BM_PipeWithLogLineScript shows what
// a console-line event script (/bin/true) costs per shown line.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/process.h"
#include "console/parseblock.h"
#include "console_log.h"
#include "instance/kvinstance.h"
#include "instance_base.h"

namespace {

// The shared base directory and database, the server's console shown in
// the daemon log never, and the generated log as a file.
struct Base : kvbench::InstanceBase {
  std::string logFile;
  std::size_t lines = 0;

  explicit Base(std::size_t n)
      : InstanceBase("console", [](kv::Global::Settings& s) { s.logServerConsole = "never"; }),
        lines(n) {
    logFile = dir + "/console.log";
    std::ofstream out(logFile, std::ios::binary);
    for (const std::string& l : kvbench::generate(n)) out << l << '\n';
  }
  ~Base() { kv::Global::advanced.cbServerLogLine.clear(); }

  kv::MinecraftInstance::Ptr instance() {
    const kv::Row r = kvbench::serverRow();
    auto s = kv::MinecraftInstance::create(kv::Value(1), &r, host);
    deliver();
    s->rateLimit_ = 0;
    s->state_ = "running";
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
  while (s.fileno() >= 0) {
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

}  // namespace
