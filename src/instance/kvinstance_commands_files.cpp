// The per-server commands that work on files of the server or of its
// executable's configuration: listing, reading and rewriting text files in
// the server directory ("cfgfile ..."), the start parameters the executable's
// configuration offers ("get_params") and the game's licence file
// ("accept_eula"). Each answers at once; rows go out before the reply.

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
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
  // exists afterwards whatever was asked.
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
    CfgFile::Result r;
    try {
      r = file.set(tp, data);
    } catch (const OsError& e) {
      // The original could not be read to its end: nothing was written.
      r = {false, std::string("Failed to read original file: ") + e.what()};
    }
    log(logging::INFO,
        "Updating config " + pattern + ": " + (r.ok ? "True" : "False") + ", " + r.message);
    respond.dict(Dict{{"message", Value(r.message)}, {"accepted", Value(r.ok)}});
    return CommandResult(CommandReply{true, ""});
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

std::optional<CommandResult> MinecraftInstance::acceptEulaCommand(const std::string& cmd) {
  if (!startsWith(cmd, "accept_eula")) return std::nullopt;
  return CommandResult(CommandReply{acceptMinecraftEula(), ""});
}

}  // namespace kv
