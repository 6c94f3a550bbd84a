// CfgFile::find: the files of a server that the panel may edit, and the two
// things it creates so that the panel can edit them before they exist (the
// permission directory and a plain YAML file).

#include <memory>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/regex.h"
#include "base/serverdir.h"
#include "serverconf/cfgfile.h"

namespace kv {

namespace {

// `dir` without any "..", then without its leading ".", "\" and "/".
std::string cleanDir(const std::string& dir) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = dir.find("..", at);
    out.append(dir, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    at = hit + 2;
  }
  const std::size_t start = out.find_first_not_of("./\\");
  return start == std::string::npos ? std::string() : out.substr(start);
}

}  // namespace

std::vector<CfgFile> CfgFile::find(ConfigServer& server, SvConfig& cfg,
                                   const std::string& filePattern, const std::string& dir_) {
  const std::string svDir = server.svDir();
  const std::shared_ptr<ServerDir> filesOf = server.files();
  ServerDir& serverFiles = *filesOf;
  std::string pattern = filePattern;
  if (pattern.empty() || pattern.back() != '$') pattern += '$';
  const std::string dir = cleanDir(dir_);

  // Searched directories, relative to the server directory.
  std::vector<std::string> dirs;
  if (dir.empty()) {
    dirs.emplace_back(".");
  } else {
    static const Regex permissionDir("^plugins.Permissions", Regex::IGNORECASE);
    if (permissionDir.search(dir)) {
      try {
        if (serverFiles.makeDirsIfMissing(dir)) {
          server.chmod(fs::join(svDir, dir));
          server.chmod(fs::join(svDir, "plugins", "Permissions"));
        }
      } catch (const OsError&) {
        // The search goes on; the panel sees what there is.
      }
    }

    dirs = serverFiles.globEntries(dir);
  }

  static const Regex yamlName(R"(^\w+\.yml\$$)", Regex::IGNORECASE);
  const bool yaml = static_cast<bool>(yamlName.search(pattern));
  const Regex fileRe = Global::safeReCompile(pattern, "filePattern", &server);
  const std::string fileEncoding = cfg.getEncoding()[2];

  std::vector<CfgFile> cfgs;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    try {
      std::vector<std::string> dirFiles = serverFiles.listCandidates(d);

      std::set<std::string> files;
      for (std::string& name : dirFiles)
        if (fileRe.match(name)) files.insert(std::move(name));

      if (yaml) {
        const std::string name = pattern.substr(0, pattern.size() - 1);
        if (files.insert(name).second) {
          const std::string flPath = fs::join(d, name);
          try {
            serverFiles.touchText(flPath, fileEncoding);
            server.chmod(fs::normpath(fs::join(svDir, flPath), fs::LeadingSlashes::One));
          } catch (const OsError&) {
            // Reported all the same; its status tells the panel.
          }
        }
      }

      for (const std::string& name : files) cfgs.emplace_back(server, cfg, name, d);
    } catch (const OsError&) {
      // This directory ends here; the others are still searched.
    }
  }
  return cfgs;
}

}  // namespace kv
