// A server printing join lines with no rate limit, faster than the database
// answers (nothing is delivered while the lines come): the player
// statements it leaves outstanding and the memory it holds, during the
// flood and after the answers have been delivered.
//
// Goals (BM_JoinFlood, 1,000,000 lines over 1 and over 10 player names):
// "outstanding" at most the number of names; "rss_growth_kb" (after the
// flood) and "rss_held_kb" (after the answers) under 8,192.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <string>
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

void BM_JoinFlood(benchmark::State& state) {
  kvbench::InstanceBase base("playerflood");
  const kv::Row r = kvbench::serverRow();
  auto s = kv::MinecraftInstance::create(kv::Value(1), &r, base.host);
  s->rateLimit_ = 0;
  const int names = static_cast<int>(state.range(0));
  const int lines = 1000000;
  std::vector<std::string> text;
  for (int i = 0; i < 1000; ++i)
    text.push_back("[10:00:00] [Server thread/INFO]: p" + std::to_string(i % names) + "[/10.0.0." +
                   std::to_string(i % 250) + ":40100] logged in with entity id " +
                   std::to_string(i) + " at (0.5, 64.0, 0.5)");
  auto drain = [&] {
    while (kv::Global::db->queuedCallbacks() > 0) {
      base.deliver();
      ::usleep(1000);
    }
  };
  for (auto _ : state) {
    state.PauseTiming();
    drain();
    const long before = rssKb();
    state.ResumeTiming();
    for (int i = 0; i < lines; ++i) s->parseLine(text[static_cast<std::size_t>(i % 1000)]);
    state.PauseTiming();
    state.counters["outstanding"] = static_cast<double>(kv::Global::db->queuedCallbacks());
    state.counters["rss_growth_kb"] = static_cast<double>(rssKb() - before);
    drain();
    state.counters["rss_held_kb"] = static_cast<double>(rssKb() - before);
    s->disconnectPlayers();
    drain();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_JoinFlood)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
