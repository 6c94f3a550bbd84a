// Chat routing speed: chat lines offered to a server's 200 top-level chat
// commands, none of which takes them (the common case: players chat, few
// lines are commands), through the routing walk the server uses; beside it,
// in the same run, a plain loop of 200 doesMatch calls per line, the floor
// any routing pays.
//
// Goal: at least 200,000 routed lines/s on one core (BM_RoutePast200).

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/logging/logging.h"
#include "console/chatserver.h"
#include "console/command.h"
#include "console/player.h"
#include "support/quiet_chatserver.h"

namespace {

// 200 commands "!cmd0".."!cmd199" (each two items with placeholders) and
// chat lines that none of them takes: plain chat, and lines that share a
// prefix's first characters ("!cmd12x", "!cmdhelp").
struct Setup {
  std::shared_ptr<kv::test::QuietChatServer> server = std::make_shared<kv::test::QuietChatServer>();
  kv::PlayerPtr player;
  std::vector<std::string> lines;

  Setup() {
    for (int i = 0; i < 200; ++i) {
      const kv::Row row{kv::Value(i + 1),
                        kv::Value("cmd" + std::to_string(i)),
                        kv::Value(1),
                        kv::Value(0),
                        kv::Value("!cmd" + std::to_string(i)),
                        kv::Value("done %n"),
                        kv::Value("say %s;tell %n %1")};
      server->cmds[i + 1] = kv::ChatCommand::load(server, &row);
    }
    player = std::make_shared<kv::Player>(server, "Steve");
    std::mt19937 rng(42);
    const std::vector<std::string> words = {"hello", "anyone", "diamonds", "at", "spawn",
                                            "lol",   "brb",    "where",    "is", "the"};
    for (int i = 0; i < 1000; ++i) {
      std::string line;
      if (i % 4 == 0) line = "!cmd" + std::to_string(rng() % 200) + "x ";
      if (i % 8 == 1) line = "!cmdhelp ";
      const int n = 3 + static_cast<int>(rng() % 8);
      for (int w = 0; w < n; ++w) line += (w ? " " : "") + words[rng() % words.size()];
      lines.push_back(line);
    }
  }
};

void BM_RoutePast200(benchmark::State& state) {
  kv::logging::logger().setLevel(kv::logging::CRITICAL);
  Setup s;
  std::size_t i = 0;
  long taken = 0;
  for (auto _ : state) {
    taken += s.server->handleChat(s.player, s.lines[i], false);
    if (++i == s.lines.size()) i = 0;
  }
  if (taken != 0) state.SkipWithError("a line was taken");
  state.SetItemsProcessed(state.iterations());
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoutePast200);

void BM_PlainDoesMatch200(benchmark::State& state) {
  Setup s;
  std::vector<kv::ChatCommandPtr> list;
  for (const auto& [id, cmd] : s.server->cmds) list.push_back(cmd);
  std::size_t i = 0;
  long matched = 0;
  for (auto _ : state) {
    const std::string& line = s.lines[i];
    for (const kv::ChatCommandPtr& cmd : list) matched += cmd->doesMatch(line);
    if (++i == s.lines.size()) i = 0;
  }
  benchmark::DoNotOptimize(matched);
  state.SetItemsProcessed(state.iterations());
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainDoesMatch200);

}  // namespace
