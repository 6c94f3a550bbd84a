// The resource report's cost: one refresh of a server with a 10-process tree
// (one walk of the process table, then the CPU and memory figures of every
// process of the tree) against a bare walk of /proc that reads every
// "/proc/<pid>/stat" once, in the same run; and a cached call.
//
// Goal: a refresh takes at most twice the bare walk; a cached call reads
// nothing of the process (its time is that of the CPU count query alone).

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include "base/logging/logging.h"
#include "base/process.h"
#include "instance/kvinstance.h"
#include "instance_base.h"

namespace {

// A shell with nine sleeping children: ten processes.
struct Tree {
  kv::Process sh;
  Tree() {
    kv::SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "for i in 1 2 3 4 5 6 7 8 9; do sleep 1000 & done; echo up; wait"};
    sh = kv::Process::spawn(o);
    std::string out;
    while (out.find("up") == std::string::npos) {
      if (sh.read(kv::Process::Stream::Out, out) == 0) std::abort();
      ::usleep(1000);
    }
  }
  ~Tree() { sh.kill(); }
};

void BM_BareWalk(benchmark::State& state) {
  char buf[2048];
  for (auto _ : state) {
    DIR* d = ::opendir("/proc");
    std::size_t n = 0;
    while (const dirent* e = ::readdir(d)) {
      if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      const std::string p = std::string("/proc/") + e->d_name + "/stat";
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      if (::read(fd, buf, sizeof buf) > 0) ++n;
      ::close(fd);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(n);
    state.counters["processes"] = static_cast<double>(n);
  }
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

void report(benchmark::State& state, std::int64_t delay) {
  kv::logging::logger().setLevel(kv::logging::CRITICAL);
  Tree tree;
  kvbench::NoHost host;
  auto s = kv::MinecraftInstance::create(kv::Value(1), nullptr, host);
  s->pid = tree.sh.pid();
  s->openProcessInfo();
  if (!s->processInfo) {
    state.SkipWithError("no handle");
    return;
  }
  s->resourceCheckDelay = delay;
  s->getProcessInfo();
  for (auto _ : state) benchmark::DoNotOptimize(s->getProcessInfo());
  state.counters["tree"] = static_cast<double>(s->processInfo->children(true).size() + 1);
  // Sleep children outlive the shell unless signalled one by one.
  for (const auto& k : s->processInfo->children(true)) ::kill(k->pid(), SIGKILL);
}

void BM_Refresh(benchmark::State& state) {
  report(state, 0);
}
BENCHMARK(BM_Refresh)->Unit(benchmark::kMillisecond);

void BM_CachedCall(benchmark::State& state) {
  report(state, 1000000);
}
BENCHMARK(BM_CachedCall)->Unit(benchmark::kMicrosecond);

}  // namespace
