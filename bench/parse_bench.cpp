// Console parsing speed: console lines through a server's default block set
// (clean, log, the open block, the ten ordered blocks, hide), the way the
// line driver offers them, on a generated log of chat, join, leave and noise
// lines (fixed seed).
//
// Goals: at least 1,000,000 lines/s on one core, and within 3x of pcre2grep
// running the same start patterns in the same order over the same file
// (BM_VersusPcre2grep times both in one run and reports the ratio).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "console/parseblock.h"
#include "console/parsehost.h"
#include "console_log.h"
#include "parse_patterns.h"
#include "serverconf/svconfig.h"

namespace {

namespace sfs = std::filesystem;

// The server: players kept by name, everything else counted or dropped.
class BenchHost : public kv::ParseHost {
 public:
  explicit BenchHost(const std::string& jarDir)
      : config_(std::make_unique<kv::SvConfig>(nullptr, "bench.jar", jarDir)) {}
  int id() const override { return 1; }
  std::string dir() const override { return "1"; }
  kv::CmdVars getVars() const override { return {}; }
  void log(int, const std::string&) const override {}
  const kv::SvConfig& svConfig() const override { return *config_; }
  bool debugParse() const override { return false; }
  void pong() override {}
  bool pongPending() const override { return false; }
  void setWaitPong(bool) override {}
  std::string state() const override { return "running"; }
  void setState(const std::string&) override {}
  void releaseBaseDirLock() override {}
  bool announcesSave() const override { return true; }
  void command(const std::string&) override {}
  void restart() override {}
  void stop() override {}
  bool hasPlayer(const std::string& name) const override { return players_.count(name) > 0; }
  std::vector<std::string> playerNames() const override {
    return {players_.begin(), players_.end()};
  }
  void connectPlayer(const std::string& name, const std::string&) override {
    players_.insert(name);
  }
  void disconnectPlayer(const std::string& name, const std::string&) override {
    players_.erase(name);
  }
  bool handleChat(const std::string&, const std::string&, bool) override { return false; }
  void saveChat(const std::string&, const std::string&) override { ++chats; }
  void runSuperuser(const std::string&) override {}

  long chats = 0;

 private:
  std::unique_ptr<kv::SvConfig> config_;
  std::set<std::string> players_;
};

// A temporary executable directory without configuration: every block keeps
// its defaults.
struct Env {
  std::string root;
  Env() {
    char tmpl[] = "/tmp/kvparsebench.XXXXXX";
    root = ::mkdtemp(tmpl);
    kv::logging::logger().setLevel(kv::logging::ERROR);
    kv::Global::Settings s = kv::Global::current();
    s.jarDir = root;
    s.configsFile = root + "/server_configs.conf";
    s.defaultConfigFile = root + "/default_server.conf";
    kv::Global::apply(s);
  }
  ~Env() { sfs::remove_all(root); }
};

Env& env() {
  static Env e;
  return e;
}

// One line through the set as the line driver offers it; true when a block
// took it or the hide block keeps it from view.
struct Driver {
  kv::ParseBlockSet set;
  kv::ParseBlock* open = nullptr;

  bool offer(const std::string& raw) {
    std::string_view msg = raw;
    if (set.parseClean->search(msg)) msg = set.parseClean->line;
    if (set.parseLog->search(msg)) msg = set.parseLog->line;
    if (open) {
      const bool took = open->cont(msg);
      if (!took || !open->continues()) open = nullptr;
      if (took) return true;
    }
    const bool passOver = set.passesOver(msg);
    for (std::size_t i = 0; i < set.blocks.size(); ++i) {
      if (passOver && set.passOver[i]) continue;
      kv::ParseBlock* b = set.blocks[i].get();
      if (b->search(msg)) {
        if (b->continues()) open = b;
        return true;
      }
    }
    if (passOver && set.hidePassOver) return false;
    return set.parseHide->search(msg);
  }
};

void BM_DefaultSet(benchmark::State& state) {
  env();
  BenchHost host(env().root);
  Driver d{kv::makeParseBlocks(host)};
  const auto lines = kvbench::generate(100000);
  std::size_t i = 0;
  long taken = 0;
  for (auto _ : state) {
    taken += d.offer(lines[i]);
    if (++i == lines.size()) i = 0;
  }
  benchmark::DoNotOptimize(taken);
  state.SetItemsProcessed(state.iterations());
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DefaultSet);

void BM_VersusPcre2grep(benchmark::State& state) {
  env();
  const std::size_t n = 1000000;
  const auto lines = kvbench::generate(n);
  const std::string logFile = env().root + "/console.log";
  const std::string patFile = env().root + "/patterns";
  {
    std::ofstream out(logFile, std::ios::binary);
    for (const auto& l : lines) out << l << '\n';
  }
  for (auto _ : state) {
    BenchHost host(env().root);
    Driver d{kv::makeParseBlocks(host)};
    {
      std::ofstream out(patFile, std::ios::binary);
      for (const auto& p : kvbench::chainPatterns(d.set)) out << p << '\n';
    }
    const auto t0 = std::chrono::steady_clock::now();
    long taken = 0;
    for (const auto& l : lines) taken += d.offer(l);
    const auto t1 = std::chrono::steady_clock::now();
    kv::SpawnOptions opts;
    opts.argv = {"pcre2grep", "-u", "-c", "-f", patFile, logFile};
    opts.err = kv::Stdio::Null;
    auto proc = kv::Process::spawn(opts);
    const auto status = proc.wait();
    const auto t2 = std::chrono::steady_clock::now();
    std::string count;
    while (proc.read(kv::Process::Stream::Out, count) > 0) {
    }
    // pcre2grep exits 0 when a line matched, 1 when none did, 2 on errors.
    if (!status.exited() || status.exitCode() > 1) {
      state.SkipWithError("pcre2grep failed");
      break;
    }
    state.counters["pcre2grep_count"] = std::stod(count);
    state.counters["ours_taken"] = static_cast<double>(taken);
    const double ours = std::chrono::duration<double>(t1 - t0).count();
    const double grep = std::chrono::duration<double>(t2 - t1).count();
    benchmark::DoNotOptimize(taken);
    state.SetIterationTime(ours);
    state.counters["ours_lines/s"] = n / ours;
    state.counters["pcre2grep_lines/s"] = n / grep;
    state.counters["ours/pcre2grep"] = ours / grep;
  }
}
BENCHMARK(BM_VersusPcre2grep)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
