// A server's console output path: a real pipe from a child process read
// through the instance's reader (readData, getLines), each line decoded and
// handed to the console line driver, which splits the log prefix and puts
// the line into the console buffer. 100-byte lines, rate limit off. Beside
// it, in the same run, a plain reader of the same kind of pipe that only
// counts line feeds: the pipe's own ceiling on this machine.
//
// Goals: at least 500,000 lines per second through the console path
// ("lines_per_s" of BM_PipeToConsole); one console buffer entry for a server
// line (BM_LogServerLine) at most 1.5 us.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "instance/kvinstance.h"
#include "instance_base.h"

namespace {

constexpr int kLines = 400000;

// The shared base directory and database, and a file of console lines.
struct Base : kvbench::InstanceBase {
  std::string linesFile;
  Base() : InstanceBase("console_pipe") {
    // 100 bytes with the line feed, as the game server writes them.
    linesFile = dir + "/console.txt";
    std::ofstream out(linesFile, std::ios::binary);
    const std::string head = "[10:00:00] [Server thread/INFO]: ";
    for (int i = 0; i < kLines; ++i) {
      std::string l = head + "Player" + std::to_string(i % 1000) + " moved to ";
      l.resize(99, 'x');
      out << l << '\n';
    }
  }
};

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
    s->state_ = "running";
    s->crashRestartDelay = 0;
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
}
BENCHMARK(BM_PipeToConsole)->Iterations(3)->Unit(benchmark::kMillisecond);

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
