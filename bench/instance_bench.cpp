// Server instance construction: instances built per second from rows (the
// row applied, its directory checked, its configuration resolved, the
// settings load queued), and the memory one loaded instance holds.
//
// Goals: at least 1,000 instances per second; at most 100 KB per instance
// (the "rss_per_instance_kb" counter of BM_HoldInstances).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "instance/kvinstance.h"
#include "instance_base.h"

namespace {

long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_BuildInstance(benchmark::State& state) {
  kvbench::InstanceBase base("instance");
  const kv::Row r = kvbench::serverRow();
  int n = 0;
  for (auto _ : state) {
    auto s = kv::MinecraftInstance::create(kv::Value(1), &r, base.host);
    benchmark::DoNotOptimize(s);
    if (++n % 256 == 0) base.deliver();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildInstance)->Unit(benchmark::kMicrosecond);

void BM_HoldInstances(benchmark::State& state) {
  kvbench::InstanceBase base("instance");
  const kv::Row r = kvbench::serverRow();
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    base.deliver();
    const long before = rssKb();
    state.ResumeTiming();
    std::vector<kv::MinecraftInstance::Ptr> held;
    held.reserve(count);
    for (int i = 0; i < count; ++i) {
      held.push_back(kv::MinecraftInstance::create(kv::Value(i + 1), &r, base.host));
      if (i % 256 == 0) base.deliver();
    }
    state.PauseTiming();
    base.deliver();
    state.counters["rss_per_instance_kb"] =
        static_cast<double>(rssKb() - before) / static_cast<double>(count);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HoldInstances)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
