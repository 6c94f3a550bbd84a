// The built-in commands: dispatch by name, the guards, every built-in's
// console lines and server calls, time and date at a fixed instant in a
// fixed zone, and the save built-in's delay on an injected clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/timer.h"
#include "chat_fixture.h"
#include "console/command.h"

namespace kv {
namespace {

using test::makeServer;
using test::RecordingChatServer;

// Runs the built-in `name` on a fresh server with Alice (30), Bob (40),
// Carol (20) and Dave (50) online, unless nobody is.
struct Outcome {
  bool result = false;
  std::vector<std::string> console;
  std::vector<std::string> logs;
  std::vector<std::string> calls;
};

Outcome runBuiltin(const std::string& cmd, const std::optional<std::string>& caller,
                   const std::vector<std::string>& args, bool nobodyOnline = false) {
  auto s = makeServer(3);
  PlayerPtr player;
  if (!nobodyOnline) {
    s->online("Alice", 30);
    s->online("Bob", 40);
    s->online("Carol", 20);
    s->online("Dave", 50);
  }
  if (caller) {
    auto it = s->players.find(*caller);
    player = it != s->players.end() ? it->second : test::makePlayer(s, *caller, 30);
  }
  auto command = std::make_shared<ChatCommand>(s->weak(), nullptr, "x");
  std::vector<std::string> all = {"!word"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o;
  o.result = command->_runBuiltin(cmd, *s, player, all);
  o.console = s->console;
  o.logs = s->logs;
  o.calls = s->calls;
  return o;
}

std::string noArgs(const std::string& name) {
  return "INFO Not enough arguments for builtin command \"" + name + "\"";
}
std::string noPlayer(const std::string& name) {
  return "INFO Builtin command \"" + name + "\" requires a player";
}

TEST(BuiltinDispatch, ConsoleLinesGuardsAndCalls) {
  using V = std::vector<std::string>;
  const std::optional<std::string> none;
  const std::string request = "You have received an assistance request";
  struct Case {
    std::string cmd;
    std::optional<std::string> caller;
    V args;
    bool result;
    V console;
    V logs = {};
    V calls = {};
    bool nobodyOnline = false;
  };
  const std::vector<Case> cases = {
      // tp: the caller to the target; without a player the argument guard.
      {"builtin:tp", "Alice", {"Bob"}, true, {"tp Alice Bob"}},
      {"builtin:tp", none, {"Bob"}, false, {}, {noArgs("tp")}},
      {"builtin:tp", "Alice", {}, false, {}, {noArgs("tp")}},
      {"builtin:tp", "Alice", {"Nobody"}, true, {"tp Alice Nobody"}},
      {"builtin:tp", "Alice", {""}, true, {"tp Alice "}},
      // summon: the player guard comes first.
      {"builtin:summon", none, {"Bob"}, false, {}, {noPlayer("summon")}},
      {"builtin:summon", "Alice", {"Bob"}, true, {"tp Bob Alice"}},
      {"builtin:summon", "Alice", {}, false, {}, {noArgs("summon")}},
      {"builtin:tp_other", none, {"Bob"}, false, {}, {noArgs("tp_other")}},
      {"builtin:tp_other", none, {"Bob", "Alice"}, true, {"tp Bob Alice"}},
      {"builtin:kick", none, {}, false, {}, {noArgs("kick")}},
      {"builtin:kick", none, {"Bob"}, true, {"kick Bob"}},
      // Lists in the map's order.
      {"builtin:list", "Alice", {}, true, {"tell Alice Players: Alice, Bob, Carol, Dave"}},
      {"builtin:list", none, {}, false, {}, {noPlayer("list")}},
      {"builtin:saylist", none, {}, true, {"say §7Players: Alice, Bob, Carol, Dave"}},
      {"builtin:saylist", none, {}, true, {"say §7Players: "}, {}, {}, true},
      {"builtin:asay", none, {"hello", "world"}, true, {"say <> hello world"}},
      {"builtin:asay", none, {"a", "", "b"}, true, {"say <> a  b"}},
      {"builtin:asay", none, {}, false, {}, {noArgs("asay")}},
      // Server control.
      {"builtin:backup", none, {}, true, {}, {}, {"startBackup"}},
      {"builtin:restart", none, {}, true, {}, {}, {"restart"}},
      {"builtin:stop", "Alice", {}, true, {}, {}, {"stop"}},
      {"builtin:start", none, {}, true, {}, {}, {"start"}},
      {"builtin:restart_empty", none, {}, true, {}, {}, {}},
      {"builtin:restart_empty", none, {}, true, {}, {}, {"restart"}, true},
      {"builtin:stop_empty", none, {}, true, {}, {}, {}},
      {"builtin:stop_empty", none, {}, true, {}, {}, {"stop"}, true},
      // tell_level: every online player of at least the level, the caller
      // included.
      {"builtin:tell_level",
       "Alice",
       {"mod"},
       true,
       {"tell Alice §fFrom Alice: " + request, "tell Bob §fFrom Alice: " + request,
        "tell Dave §fFrom Alice: " + request}},
      {"builtin:tell_level", none, {"mod"}, false, {}, {noPlayer("tell_level")}},
      {"builtin:tell_level", none, {}, false, {}, {noArgs("tell_level")}},
      {"builtin:tell_level",
       none,
       {"mod", "Server", "restarts", "soon"},
       true,
       {"tell Alice §fServer restarts soon", "tell Bob §fServer restarts soon",
        "tell Dave §fServer restarts soon"}},
      {"builtin:tell_level",
       none,
       {"Admin", "x"},
       true,
       {"tell Alice §fx", "tell Bob §fx", "tell Dave §fx"}},
      {"builtin:tell_level", none, {"admin", "x"}, true, {"tell Bob §fx", "tell Dave §fx"}},
      {"builtin:tell_level", none, {"owner", "x"}, true, {"tell Dave §fx"}},
      {"builtin:tell_level",
       none,
       {"user", "x"},
       true,
       {"tell Alice §fx", "tell Bob §fx", "tell Carol §fx", "tell Dave §fx"}},
      {"builtin:tell_level", none, {"45", "x"}, true, {"tell Dave §fx"}},
      {"builtin:tell_level", none, {" +45 ", "x"}, true, {"tell Dave §fx"}},
      {"builtin:tell_level",
       none,
       {"0", "x"},
       true,
       {"tell Alice §fx", "tell Bob §fx", "tell Carol §fx", "tell Dave §fx"}},
      {"builtin:tell_level",
       none,
       {"-99999999999999999999999", "x"},
       true,
       {"tell Alice §fx", "tell Bob §fx", "tell Carol §fx", "tell Dave §fx"}},
      {"builtin:tell_level", none, {"99999999999999999999999", "x"}, true, {}},
      {"builtin:tell_level", none, {"51", "x"}, true, {}},
      // Two blanks after the prefix: an empty level word (30), the rest is
      // the message.
      {"builtin:tell_level",
       none,
       {"", "mod"},
       true,
       {"tell Alice §fmod", "tell Bob §fmod", "tell Dave §fmod"}},
      // give: the caller receives; without a player argument 1 does.
      {"builtin:give", "Alice", {}, false, {}, {noArgs("give")}},
      {"builtin:give", "Alice", {"5", "3"}, true, {"give Alice planks 3"}},
      {"builtin:give", none, {"Player2"}, false, {}, {noArgs("give")}},
      {"builtin:give", none, {"Player2", "1"}, true, {"give Player2 stone 64"}},
      {"builtin:give", "Alice", {"stone", "0"}, true, {}},
      {"builtin:script", none, {}, false, {}, {noArgs("script")}},
      // Names: trimmed, compared exactly.
      {"builtin: kick ", none, {"Bob"}, true, {"kick Bob"}},
      {"builtin:Time", none, {}, false, {}, {"INFO Unknown builtin command: Time"}},
      {"builtin:", none, {}, false, {}, {"INFO Unknown builtin command: "}},
      {"builtin:nope", "Alice", {"x"}, false, {}, {"INFO Unknown builtin command: nope"}},
  };
  for (const Case& c : cases) {
    std::string label = c.cmd + " by " + c.caller.value_or("(none)") + " with";
    for (const auto& a : c.args) label += " [" + a + "]";
    const Outcome o = runBuiltin(c.cmd, c.caller, c.args, c.nobodyOnline);
    EXPECT_EQ(o.result, c.result) << label;
    EXPECT_EQ(o.console, c.console) << label;
    EXPECT_EQ(o.logs, c.logs) << label;
    EXPECT_EQ(o.calls, c.calls) << label;
  }
}

class BuiltinClock : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    if (tz) savedTz_ = tz;
    ::setenv("TZ", "CET-1", 1);  // one hour east of UTC, no summer time
    ::tzset();
    Timer::setClock({[this] { return mono; }, [this] { return wall; }});
  }
  void TearDown() override {
    Timer::setClock({});
    if (savedTz_)
      ::setenv("TZ", savedTz_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

  double mono = 5000.0;
  double wall = 1551791700.5;  // 2019-03-05 13:15:00.5 UTC
  std::optional<std::string> savedTz_;
};

TEST_F(BuiltinClock, TimeAndDateInLocalTime) {
  EXPECT_EQ(runBuiltin("builtin:time", std::nullopt, {}).console,
            std::vector<std::string>{"say §8The time is: 14:15"});
  EXPECT_EQ(runBuiltin("builtin:date", std::nullopt, {}).console,
            std::vector<std::string>{"say §8Today is the 05. Mar 2019, 14:15"});
  wall = 1546300799;  // 2018-12-31 23:59:59 UTC: already January in the zone
  EXPECT_EQ(runBuiltin("builtin:date", "Alice", {"x"}).console,
            std::vector<std::string>{"say §8Today is the 01. Jan 2019, 00:59"});
}

TEST_F(BuiltinClock, SaveAtMostOncePerDelay) {
  auto s = makeServer(3);
  const PlayerPtr p1 = s->online("Player1");
  auto command = std::make_shared<ChatCommand>(s->weak(), nullptr, "x");
  const auto save = [&](const PlayerPtr& player) {
    s->console.clear();
    s->logs.clear();
    EXPECT_TRUE(command->_runBuiltin("builtin:save", *s, player, {"!save", "ignored"}));
    return s->console;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(save(p1), V{"save-all"});  // the first one always passes
  const double first = mono;
  EXPECT_EQ(s->lastSave, first);

  mono = first + 30.4;
  EXPECT_EQ(save(p1), V{"tell Player1 Please wait another 90 seconds"});
  EXPECT_EQ(s->lastSave, first);
  mono = first + 120.0;
  EXPECT_EQ(save(p1), V{"tell Player1 Please wait another 1 seconds"});
  mono = first + 119.5;
  EXPECT_EQ(save(nullptr), V{});
  EXPECT_EQ(s->logs, V{"INFO World has been saved recently, skipping save."});

  // Setting the wall clock back changes nothing: the delay is monotonic.
  wall -= 86400;
  mono = first + 120.01;
  EXPECT_EQ(save(p1), V{"save-all"});
  EXPECT_EQ(s->lastSave, first + 120.01);

  // The delay is read at every request.
  s->userSaveDelay = 0;
  EXPECT_EQ(save(p1), V{"tell Player1 Please wait another 1 seconds"});
  mono += 0.001;
  EXPECT_EQ(save(nullptr), V{"save-all"});
}

// How the built-ins are reached from chat commands.
TEST(BuiltinReach, ItemsGetTheChatArgumentsRowsTheirResult) {
  auto s = makeServer(3);
  const PlayerPtr alice = s->online("Alice", 30);
  s->add(1, "kick", 0, "!kick", "builtin:kick");
  EXPECT_TRUE(s->handleChat(alice, "!kick Bob", false));
  EXPECT_EQ(s->console, std::vector<std::string>{"kick Bob"});

  // An item with a blank after the colon names the empty built-in; the
  // item still counts as run.
  s->console.clear();
  s->add(2, "blank", 0, "!blank", "builtin: time");
  EXPECT_TRUE(s->handleChat(alice, "!blank", false));
  EXPECT_TRUE(s->console.empty());
  EXPECT_NE(std::find(s->logs.begin(), s->logs.end(), "INFO Unknown builtin command: "),
            s->logs.end());

  // A row named after a built-in runs it with the parsed line; a refusal
  // fails the command.
  s->add(3, "builtin: tp", 0, "!tp", "");
  EXPECT_TRUE(s->handleChat(alice, "!tp Bob", false));
  EXPECT_EQ(s->console.back(), "tp Alice Bob");
  const std::size_t before = s->console.size();
  EXPECT_FALSE(s->handleChat(alice, "!tp", false));
  EXPECT_EQ(s->console.size(), before);

  // A row typed with two blanks: the empty level word, then the message.
  s->online("Bob", 30);
  s->console.clear();
  s->add(4, "builtin:tell_level", 0, "!helpop", "");
  EXPECT_TRUE(s->handleChat(alice, "!helpop  mod", false));
  EXPECT_EQ(s->console, (std::vector<std::string>{"tell Alice §fFrom Alice: mod",
                                                  "tell Bob §fFrom Alice: mod"}));
}

}  // namespace
}  // namespace kv
