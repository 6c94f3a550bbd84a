// Loading chat commands from table `command` on both engines: a server's
// top-level commands, a player's follow-ups, rows the load skips, and text
// that must come back byte-exact.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chat_fixture.h"

namespace kv::test {
namespace {

class ChatLoad : public ChatDbTest {
 protected:
  std::int64_t addRow(int serverId, const std::string& name, int prereq, const std::string& chat,
                      const std::string& run, const std::string& response = "") {
    exec(
        "insert into `command` (`server_id`,`name`,`level`,`prereq`,`chat`,`response`,`run`) "
        "values (?,?,?,?,?,?,?)",
        {Value(serverId), Value(name), Value(0), Value(prereq), Value(chat), Value(response),
         Value(run)});
    return columnInt(query("select max(`id`) from `command`")[0][0]);
  }

  static std::set<std::string> names(const ChatCommandMap& m) {
    std::set<std::string> out;
    for (const auto& [id, cmd] : m) out.insert(cmd->name);
    return out;
  }
};

TEST_P(ChatLoad, TopLevelCommandsOfTheServerAndOfAll) {
  const std::int64_t a = addRow(1, "a", 0, "!a", "say a");
  addRow(0, "shared", 0, "!s", "say s");
  addRow(2, "other", 0, "!o", "say o");
  addRow(1, "follow", static_cast<int>(a), "!f", "say f");
  addRow(1, "builtin:save", 0, "!save", "");
  addRow(1, "Builtin:save", 0, "!Save", "save-all");

  server->add(99, "stale", 0, "!x", "say x");
  ChatCommand::loadAll(server);
  EXPECT_TRUE(server->cmds.empty());  // until the answer arrives
  drain();
  EXPECT_EQ(names(server->cmds),
            (std::set<std::string>{"a", "shared", "builtin:save", "Builtin:save"}));
  for (const auto& [id, cmd] : server->cmds) {
    EXPECT_EQ(id, cmd->id);
    EXPECT_EQ(dynamic_cast<BuiltinCommand*>(cmd.get()) != nullptr, cmd->name == "builtin:save")
        << cmd->name;
  }

  // Server 2 sees its own and the shared one.
  auto two = makeServer(2);
  ChatCommand::loadAll(two);
  drain();
  EXPECT_EQ(names(two->cmds), (std::set<std::string>{"shared", "other"}));
}

TEST_P(ChatLoad, FollowUpsLoadAfterARunForAPlayer) {
  const std::int64_t a = addRow(1, "a", 0, "!a", "say a");
  addRow(1, "yes", static_cast<int>(a), "!yes", "say yes");
  addRow(0, "no", static_cast<int>(a), "!no", "say no");
  addRow(2, "elsewhere", static_cast<int>(a), "!x", "say x");
  ChatCommand::loadAll(server);
  drain();
  ASSERT_EQ(names(server->cmds), (std::set<std::string>{"a"}));

  PlayerPtr p = makePlayer(server, "Steve");
  p->followupCmds[77] = server->cmds.begin()->second;
  ASSERT_TRUE(server->handleChat(p, "!a", false));
  EXPECT_TRUE(p->followupCmds.empty());  // replaced at once
  EXPECT_EQ(p->lastCmd->name, "a");
  drain();
  EXPECT_EQ(names(p->followupCmds), (std::set<std::string>{"yes", "no"}));

  // A follow-up is offered before the top-level commands, and its own run
  // replaces the follow-ups (it has none).
  ASSERT_TRUE(server->handleChat(p, "!yes", false));
  EXPECT_EQ(server->console.back(), "say yes");
  drain();
  EXPECT_TRUE(p->followupCmds.empty());

  // A line nobody takes clears the last command and the follow-ups.
  ASSERT_TRUE(server->handleChat(p, "!a", false));
  drain();
  ASSERT_FALSE(p->followupCmds.empty());
  EXPECT_FALSE(server->handleChat(p, "hello", false));
  EXPECT_EQ(p->lastCmd, nullptr);
  EXPECT_TRUE(p->followupCmds.empty());
}

TEST_P(ChatLoad, ShortRowsAreWarnedAndSkipped) {
  KestrovaneCursor res;
  res.success = true;
  res.rows = {
      Row{Value(1), Value("six"), Value(0), Value(0), Value("!six"), Value("")},
      Row{},
      Row{Value(2), Value("seven"), Value(0), Value(0), Value("!seven"), Value(""), Value("say")},
      Row{Value(0), Value("no id"), Value(0), Value(0), Value("!n"), Value(""), Value("say")},
  };
  ChatCommand::cbCommandsLoaded(&res, server);
  EXPECT_EQ(names(server->cmds), (std::set<std::string>{"seven"}));
  int warnings = 0;
  for (const std::string& l : server->logs)
    warnings += l == "WARNING Failed to load command for server 1";
  EXPECT_EQ(warnings, 2);
}

TEST_P(ChatLoad, FourByteTextRoundTrips) {
  const std::string prefix = "!\xf0\x9f\x8e\x89";                 // !🎉
  const std::string response = "Zo\xc3\xab \xf0\x9f\x98\x80 %n";  // Zoë 😀 %n
  addRow(1, "party", 0, prefix, "say \xf0\x9f\x8e\x88 %1", response);
  ChatCommand::loadAll(server);
  drain();
  ASSERT_EQ(server->cmds.size(), 1u);
  const ChatCommandPtr cmd = server->cmds.begin()->second;
  EXPECT_EQ(cmd->chat, prefix);
  PlayerPtr p = makePlayer(server, "Zo\xc3\xab\xf0\x9f\x98\x80");
  ASSERT_TRUE(server->handleChat(p, prefix + " \xe2\x9c\xa8", false));
  ASSERT_EQ(server->console.size(), 2u);
  EXPECT_EQ(server->console[0], "say \xf0\x9f\x8e\x88 \xe2\x9c\xa8");
  EXPECT_EQ(server->console[1],
            "tell Zo\xc3\xab\xf0\x9f\x98\x80 Zo\xc3\xab \xf0\x9f\x98\x80 Zo"
            "\xc3\xab\xf0\x9f\x98\x80");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChatLoad, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

}  // namespace
}  // namespace kv::test
