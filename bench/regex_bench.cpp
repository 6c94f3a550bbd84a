// Searches per second of typical console-line patterns: one chat line tried
// against ten compiled patterns, the way console parsing classifies a line.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/regex.h"

namespace {

const std::vector<kv::Regex>& consolePatterns() {
  static const std::vector<kv::Regex> patterns = [] {
    const char* sources[] = {
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: Done \((?P<time>[\d.]+)s\)!)",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: (?P<name>\w+)\[/(?P<ip>[\d.]+):\d+\] logged in)",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: (?P<name>\w+) lost connection: (?P<reason>.*))",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: There are (?P<n>\d+) of a max of (?P<max>\d+) players online)",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: Saved the game)",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/WARN\]: Can't keep up!)",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: Stopping (?:the )?server)",
        R"((?i)^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: \[(?P<name>\w+): (?P<what>.*)\]$)",
        R"((?<=INFO\]: )<(?P<name>[^>]+)> !(?P<cmd>\w+)(?: (?P<args>.*))?$)",
        R"(^\[\d\d:\d\d:\d\d\] \[Server thread/INFO\]: <(?P<name>[^>]+)> (?P<msg>.*)$)",
    };
    std::vector<kv::Regex> out;
    for (const char* s : sources) out.emplace_back(s);
    return out;
  }();
  return patterns;
}

const std::string kChatLine =
    "[12:34:56] [Server thread/INFO]: <Steve_01> anyone up for building the castle tonight?";

// Finds the first pattern that matches, as a classifier does.
void BM_ClassifyChatLine(benchmark::State& state) {
  const auto& patterns = consolePatterns();
  for (auto _ : state) {
    std::optional<kv::Match> hit;
    for (const auto& re : patterns) {
      hit = re.search(kChatLine);
      if (hit) break;
    }
    benchmark::DoNotOptimize(hit);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patterns.size()));
}
BENCHMARK(BM_ClassifyChatLine);

// Every pattern tried, without building match objects.
void BM_TestAllPatterns(benchmark::State& state) {
  const auto& patterns = consolePatterns();
  for (auto _ : state) {
    int hits = 0;
    for (const auto& re : patterns) hits += re.test(kChatLine);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(patterns.size()));
}
BENCHMARK(BM_TestAllPatterns);

void BM_SubPlaceholders(benchmark::State& state) {
  const kv::Regex var("{([A-Z_]+)}");
  const std::string cmd = "{JAVA} -Xmx{MAX_MEMORY}M -jar {JAR} --port {PORT} --world {WORLD}";
  for (auto _ : state) {
    auto out = var.sub([](const kv::Match& m) { return m.group(1); }, cmd);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_SubPlaceholders);

}  // namespace
