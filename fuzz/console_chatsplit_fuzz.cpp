// Fuzzes the chat command splitter in both dialects (run texts and chat
// lines) and the execution of a command built from the input: the input up
// to the first NUL byte pair is the run text, the rest the chat line. Every
// field must be valid UTF-8; a text without quotes, escapes or line breaks
// must split exactly as a plain split at the separator; and running the
// command (which may call a second command, itself or chat lines) against a
// server that records nothing must not crash. The second command calls
// nothing back: the input's items could otherwise fan out by the thousand
// on every nesting level.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging/logging.h"
#include "base/utf8.h"
#include "console/chatserver.h"
#include "console/command.h"
#include "console/player.h"

namespace {

class FuzzServer : public kv::ChatServer {
 public:
  int id() const override { return 1; }
  std::string dir() const override { return "1"; }
  kv::CmdVars getVars() const override { return {}; }
  int rateLimit() const override { return 0; }
  void log(int, const std::string&) const override {}
  void command(const std::string&) override { ++sent; }
  bool handleChat(const kv::PlayerPtr& player, const std::string& msg, bool) override {
    return kv::ChatCommand::offerTo(cmds, *this, player, msg);
  }
  kv::ChatCommandPtr cmdByName(const std::string& name, const kv::PlayerPtr&) override {
    for (const auto& [id, cmd] : cmds)
      if (cmd->name == name) return cmd;
    return nullptr;
  }
  void saveChat(const std::string&, const std::string&) override {}
  kv::ChatCommandMap& commandMap() override { return cmds; }
  std::int64_t defaultPlayerLevel() const override { return 1; }
  std::int64_t kickDelayMs() const override { return 0; }
  std::int64_t playerSaveMode() const override { return 0; }
  void playerEvent(const std::string&, const kv::PlayerEventVars& vars,
                   std::function<void(const kv::PlayerEventVars&)> answered) override {
    answered(vars);
  }
  const std::map<std::string, kv::PlayerPtr>& onlinePlayers() const override { return online; }
  void start() override {}
  void stop() override {}
  void restart() override {}
  void startBackup() override {}
  kv::CmdVars getVars(bool) const override { return {}; }
  std::optional<double>& lastSaveTime() override { return lastSave; }
  std::int64_t saveDelaySeconds() const override { return 0; }
  kv::ScriptRunners& scriptRunners() override { return runners; }

  kv::ChatCommandMap cmds;
  long sent = 0;
  std::map<std::string, kv::PlayerPtr> online;
  std::optional<double> lastSave;
  kv::ScriptRunners runners;
};

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string> plainSplit(std::string_view text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(sep, start);
    out.push_back(kv::utf8::repair(text.substr(start, pos - start)));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

void checkSplit(std::string_view text, const std::vector<std::string>& fields, char sep,
                bool escape) {
  for (const std::string& f : fields) check(kv::utf8::isValid(f));
  if (text.find_first_of(escape ? std::string_view("\"\\\r\n\0", 5)
                                : std::string_view("\"\r\n\0", 4)) == std::string_view::npos)
    check(fields == plainSplit(text, sep));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    kv::logging::logger().setLevel(kv::logging::CRITICAL);
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find(std::string_view("\0\0", 2));
  const std::string_view runText = input.substr(0, cut);
  const std::string_view line =
      cut == std::string_view::npos ? std::string_view() : input.substr(cut + 2);

  checkSplit(runText, kv::ChatCommand::splitRun(runText), ';', true);
  checkSplit(line, kv::ChatCommand::parse(line), ' ', false);

  auto server = std::make_shared<FuzzServer>();
  const kv::Row row{kv::Value(1),
                    kv::Value("a"),
                    kv::Value(0),
                    kv::Value(0),
                    kv::Value("!a"),
                    kv::Value("%n %1"),
                    kv::Value(std::string(runText))};
  const kv::Row other{kv::Value(2),
                      kv::Value("b"),
                      kv::Value(0),
                      kv::Value(0),
                      kv::Value("!b"),
                      kv::Value(""),
                      kv::Value("say %1;builtin:x %s;kestrovane:!c %2")};
  for (const kv::Row* r : {&row, &other}) {
    kv::ChatCommandPtr cmd = kv::ChatCommand::load(server, r);
    check(cmd && cmd->valid);
    server->cmds[cmd->id] = cmd;
  }
  auto player = std::make_shared<kv::Player>(server, "Steve");
  server->handleChat(player, "!a " + std::string(line), false);
  server->handleChat(nullptr, "!b " + std::string(line), false);
  return 0;
}
