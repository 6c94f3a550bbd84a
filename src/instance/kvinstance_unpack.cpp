// Archive unpack with a member check.
//
// An archive is unpacked by the unpack command (by default unzip) in a child
// of its own session, collected later by unpackTimer; one unpack per server
// at a time. Before the command starts, the member names are read in-process
// (multi-user: through the user agent, under the server's account) and the
// archive is refused when a member would land outside the target directory
// or matches the forbidden-file pattern. The first refused member decides.
//
// Single-user unpacks run under the daemon's own account, which can write
// far more than the server directory, so they get three checks more: no
// member may be a symbolic link (one that a later member or a later archive
// writes through), no member may lead through a link that already exists in
// the target directory, and the target directory itself must resolve inside
// the server directory. Multi-user unpacks run under the server's account,
// which the system confines.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "archive/ziparchive.h"
#include "base/cmdtemplate.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// Walks the directories a member's name passes through, below the unpack
// directory, without following links: true when one of them exists as a
// symbolic link. Prefixes already found harmless are remembered.
class LinkWalker {
 public:
  explicit LinkWalker(const std::string& dir)
      : root_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_) throw OsError::fromErrno(errno, dir);
  }

  bool passesLink(const ZipArchive::Member& m) {
    // Both slashes separate: unzip turns backslashes of archives from other
    // systems into directory separators.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < m.name.size(); ++i)
      if (m.name[i] == '/' || m.name[i] == '\\') ends.push_back(i);
    // A directory member's own last component is entered too (unzip sets
    // its mode and times).
    if (m.isDir) ends.push_back(m.name.size());
    for (std::size_t end : ends) {
      std::string prefix = m.name.substr(0, end);
      for (char& c : prefix)
        if (c == '\\') c = '/';
      if (prefix.empty() || safe_.count(prefix)) continue;
      struct stat st {};
      if (::fstatat(root_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return true;
      safe_.insert(std::move(prefix));
    }
    return false;
  }

 private:
  UniqueFd root_;
  std::unordered_set<std::string> safe_;
};

}  // namespace

std::optional<std::string> MinecraftInstance::checkArchive(const std::string& file,
                                                           const std::string& dir) {
  const std::string shown = fs::basename(file);
  const auto listingFailed = [&](const std::string& why) {
    log(logging::DEBUG, "Archive listing failed: " + why);
    log(logging::WARNING, "Cannot check archive: " + file);
    return std::optional<std::string>("invalid");
  };

  std::vector<ZipArchive::Member> members;
  std::optional<LinkWalker> walker;
  if (Global::multiuser) {
    try {
      if (!Global::ua) throw OsError("The user agent is not available");
      for (std::string& name : Global::ua->zipList(*this, fs::join(dir, file)))
        members.push_back({std::move(name), false, false});
    } catch (const Error& e) {
      return listingFailed(e.what());
    }
  } else {
    const std::string target = fs::join(svDir_, dir);
    try {
      members = ZipArchive(fs::join(target, file), ZipArchive::Open::CentralDirectory).members();
    } catch (const Error& e) {
      return listingFailed(e.what());
    }
    try {
      walker.emplace(target);
    } catch (const OsError& e) {
      return listingFailed(e.what());
    }
  }

  std::optional<Regex> forbidden;
  if (!Global::forbiddenFiles.empty())
    forbidden =
        Global::safeReCompile(Global::forbiddenFiles, "forbiddenFiles", this, Regex::IGNORECASE);

  for (const ZipArchive::Member& m : members) {
    const bool invalid =
        ZipArchive::escapingName(m.name) || m.isLink || (walker && walker->passesLink(m));
    if (invalid) {
      log(logging::WARNING, "Refusing to unpack " + shown + ": Invalid file \"" + m.name + "\"");
      return "invalid";
    }
    if (forbidden && forbidden->test(m.name)) {
      log(logging::WARNING, "Refusing to unpack " + shown + ": Forbidden file \"" + m.name + "\"");
      return "forbidden";
    }
  }
  return std::nullopt;
}

std::optional<std::string> MinecraftInstance::startUnpack(const std::string& file,
                                                          const std::string& dir, bool skipCheck) {
  if (unpackProc) return "inprogress";

  const auto cannotStart = [&](const std::string& why) {
    log(logging::DEBUG, "Archive unpack command failed: " + why);
    log(logging::WARNING, "Cannot unpack archive: " + file);
    return std::optional<std::string>("invalid");
  };

  CmdVars vars = getVars(true);
  // Taken literally: a name that looks like a placeholder stays that name,
  // so the command unpacks the archive that was checked.
  vars["FILE"] = CmdVar(!file.empty() && file.front() == '/' ? file : "./" + file);
  std::vector<std::string> argv;
  try {
    argv = Global::buildCmd(Global::unpackCmd, vars);
    if (argv.empty()) throw OsError("The unpack command is empty");
  } catch (const Error& e) {
    return cannotStart(e.what());
  }

  const std::string cwd = fs::join(svDir_, dir);
  if (!Global::multiuser) {
    // The daemon's own account would write wherever the directory leads.
    if (!pathWithin(fs::realpath(svDir_), fs::realpath(cwd))) {
      log(logging::WARNING,
          "Refusing to unpack " + fs::basename(file) + ": Invalid file \"" + dir + "\"");
      return "invalid";
    }
  }
  if (!skipCheck) {
    if (auto refused = checkArchive(file, dir)) return refused;
  }

  log(logging::DEBUG, "Starting unpack: " + showArgv(argv));
  log(logging::INFO, "Starting unpack of " + fs::basename(file));
  try {
    if (Global::multiuser) {
      if (!Global::ua) throw OsError("The user agent is not available");
      std::vector<std::string> full = Global::ua->runCmd(*this, dir);
      full.insert(full.end(), argv.begin(), argv.end());
      argv = std::move(full);
    }
    unpackProc.emplace(Process::spawn(childOptions(std::move(argv), Global::multiuser ? "" : cwd)));
  } catch (const Error& e) {
    return cannotStart(e.what());
  }
  if (unpackTimer) unpackTimer->start();
  return std::nullopt;
}

void MinecraftInstance::getUnpackStatus() {
  if (!unpackProc) {
    if (unpackTimer) unpackTimer->stop();
    return;
  }
  const auto status = unpackProc->tryWait();
  if (!status) return;
  const int code = status->returnCode();
  log(logging::INFO,
      code == 0 ? "Unpack done." : "Unpack failed with error " + std::to_string(code));
  unpackProc.reset();
}

}  // namespace kv
