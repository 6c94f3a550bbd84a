// The per-server commands that work on files of the server or of its
// executable's configuration: listing, reading and rewriting text files in
// the server directory ("cfgfile ..."), the start parameters the executable's
// configuration offers ("get_params") and the game's licence file
// ("accept_eula"). Each answers at once, rows before the reply, but for the
// writes (a file set, the licence file), which answer once done off the loop.

#include "base/blocking.h"
#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/threaded.h"
#include "instance/kvinstance.h"
#include "serverconf/cfgfile.h"
#include "serverconf/svconfig.h"

namespace kv {

namespace {

// "cfgfile", one blank, the action, optional blanks, then pattern, directory
// and arguments separated by colons; nothing is trimmed.
const Regex& cfgFileRe() {
  static const Regex re(R"(^cfgfile ([\w]+)\s*:([^:]*):([^:]*):(.*))");
  return re;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

Dict recordRow(const CfgFile::Record& record) {
  Dict row;
  row.reserve(record.size());
  for (const auto& [key, value] : record) row.emplace_back(key, Value(value));
  return row;
}

}  // namespace

std::optional<CommandResult> MinecraftInstance::cfgFileCommand(const std::string& cmd,
                                                               const Respond& respond) {
  const auto m = cfgFileRe().match(cmd);
  if (!m) return std::nullopt;
  const std::string action = m->group(1);
  const std::string pattern = m->group(2);
  const std::string dir = m->group(3);
  const std::string data = m->group(4);
  const std::string tp = endsWith(action, "properties") ? "properties" : "list";

  // Every action searches, so the directory or YAML file a search creates
  // exists afterwards whatever was asked. The search, a listing and a get
  // still run here (set runs off the loop, below).
  blocking::KnownWait knownAgent(blocking::Kind::UserAgent,
                                 "the search and reading of a server's configuration files");
  blocking::KnownWait knownFile(blocking::Kind::File, "the YAML file a cfgfile search creates");
  std::vector<CfgFile> files = CfgFile::find(*this, *cfg, pattern, dir);

  if (action == "check") {
    for (const CfgFile& f : files) {
      const CfgFile::Status st = f.getStatus();
      // File names are bytes; the panel gets them as text.
      respond.dict(Dict{{"valid", Value(st.valid)},
                        {"dir", Value(Global::saveDecode(st.dir))},
                        {"ro", Value(st.ro)},
                        {"file", Value(Global::saveDecode(st.file))}});
    }
    return CommandResult(CommandReply{true, ""});
  }

  if (files.size() != 1 || !files.front().valid)
    return CommandResult(CommandReply{false, "Config file not found or not unique"});
  CfgFile& file = files.front();

  if (startsWith(action, "get")) {
    try {
      file.get(tp, [&](const CfgFile::Record& r) { respond.dict(recordRow(r)); });
    } catch (const OsError& e) {
      return CommandResult(CommandReply{false, e.what()});
    }
    return CommandResult(CommandReply{true, ""});
  }

  if (startsWith(action, "set")) {
    // The write waits on the disk (or the user agent): it runs off the loop
    // as a stand-in of this server, and the answer comes once it is done.
    auto who = standIn();
    auto r = std::make_shared<CfgFile::Result>();
    CfgFile work = file;
    work.server = who.get();
    offLoop(
        [work = std::move(work), who, r, tp, data]() mutable {
          try {
            *r = work.set(tp, data);
          } catch (const OsError& e) {
            // The original could not be read to its end: nothing was written.
            *r = {false, std::string("Failed to read original file: ") + e.what()};
          }
        },
        [weak = weak_from_this(), who, r, pattern, respond] {
          if (auto self = weak.lock()) {
            who->replay(*self);
            self->log(logging::INFO, "Updating config " + pattern + ": " +
                                         (r->ok ? "True" : "False") + ", " + r->message);
          }
          respond.dict(Dict{{"message", Value(r->message)}, {"accepted", Value(r->ok)}});
          respond.ack("");
        });
    return std::optional<CommandResult>(std::in_place, std::nullopt);
  }

  return CommandResult(CommandReply{true, ""});
}

std::optional<CommandResult> MinecraftInstance::getParamsCommand(const std::string& cmd,
                                                                 const Respond& respond) {
  if (!startsWith(cmd, "get_params")) return std::nullopt;
  for (const SvConfig::ParamInfo& p : SvConfig::getParams(jarfile))
    respond.dict(Dict{{"info", Value(p.info)}, {"id", Value(p.id)}, {"param", Value(p.param)}});
  return CommandResult(CommandReply{true, ""});
}

std::optional<CommandResult> MinecraftInstance::acceptEulaCommand(const std::string& cmd,
                                                                  const Respond& respond) {
  if (!startsWith(cmd, "accept_eula")) return std::nullopt;
  // The write waits on the disk (or the user agent): off the loop, and the
  // answer once it is done.
  auto who = standIn();
  auto ok = std::make_shared<bool>(false);
  offLoop(
      [who, ok, svDir = svDir_, name = Global::advanced.minecraftEulaFile,
       content = Global::advanced.minecraftEulaContent] {
        *ok = writeMinecraftEula(*who, svDir, name, content);
      },
      [weak = weak_from_this(), who, ok, respond] {
        if (auto self = weak.lock()) who->replay(*self);
        respond.status(*ok, "");
      });
  return std::optional<CommandResult>(std::in_place, std::nullopt);
}

}  // namespace kv
