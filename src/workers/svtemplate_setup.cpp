// The set-up run on its worker thread: the server directory, the stage
// scripts, the deletion and the placing of the template's files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "archive/ziparchive.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "base/useragent_id.h"
#include "console/command_script.h"
#include "workers/svtemplate.h"

namespace kv {

namespace {

// Archive members are copied in blocks of this size: a world file of
// gigabytes never sits in memory.
constexpr std::size_t kBlock = 256 * 1024;

// One stage of a set-up: its command line from the description, or the
// stage script found for it (run as one argument, its path).
struct Stage {
  const char* file;   // the stage script's name
  const char* words;  // the label's words
  std::optional<std::string> command;
  std::optional<std::string> scriptPath;
  bool present() const { return command || scriptPath; }
};

// A command line that is empty counts as none.
std::optional<std::string> commandOf(const std::optional<std::string>& c) {
  if (c && !c->empty()) return c;
  return std::nullopt;
}

std::string varValue(const CmdVars& vars, const std::string& key) {
  const auto it = vars.find(key);
  if (it == vars.end()) return {};
  return it->second.expandable ? Global::expand(it->second.value, vars) : it->second.value;
}

// The stage script `file` of the archive into a new temporary file (owner
// only while it is written, then 0705 so that a server's account may run
// it). The path goes to `tempFiles` as soon as the file exists. False when
// the archive has no such member.
bool extractScript(const ZipArchive& zip, const std::string& file, std::string& path,
                   std::vector<std::string>& tempFiles) {
  auto member = zip.openMember(file);
  if (!member) return false;
  // The daemon's pid in the name: another daemon sharing the directory never
  // takes a live daemon's script for a crashed one's leftover.
  std::string pattern = fs::join(
      setupScriptDir(), std::string(kSetupScriptPrefix) + std::to_string(::getpid()) + "-XXXXXX");
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, pattern);
  path = name.data();
  tempFiles.push_back(path);
  std::vector<char> buf(kBlock);
  for (std::size_t n; (n = member->read(buf.data(), buf.size())) > 0;)
    fs::writeAll(fd.get(), std::string_view(buf.data(), n), path);
  if (::fchmod(fd.get(), 0705) != 0) throw OsError::fromErrno(errno, path);
  if (::close(fd.release()) != 0) throw OsError::fromErrno(errno, path);
  return true;
}

// Where the set-up writes: the server directory and, for the single-user
// work, a descriptor of it reached from the servers directory without
// following any link.
struct Target {
  std::string svDir;
  std::string allSvDir;
  bool multiuser = false;
  UserAgent* ua = nullptr;
  const UaServer* dummy = nullptr;

  // svDir relative to allSvDir ("7", "a/b").
  std::string relative() const { return svDir.substr(allSvDir == "/" ? 1 : allSvDir.size() + 1); }
  UniqueFd openServersDir() const {
    UniqueFd d(::open(allSvDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!d) throw OsError::fromErrno(errno, allSvDir);
    return d;
  }
  UniqueFd openSvDir() const {
    return openNoLinksAt(openServersDir().get(), relative(), O_PATH | O_DIRECTORY, 0, allSvDir);
  }
  // The server directory as a set-up creates it.
  void create() const {
    if (multiuser)
      ua->initialize(*dummy);
    else
      fs::mkdir(svDir);
  }
  void removeAll() const {
    if (multiuser) {
      ua->deleteBase(*dummy);
      return;
    }
    const std::string rel = relative();
    const std::string parentRel = fs::dirname(rel);
    UniqueFd servers = openServersDir();
    UniqueFd parent = openNoLinksAt(servers.get(), parentRel.empty() ? "." : parentRel,
                                    O_RDONLY | O_DIRECTORY, 0, allSvDir);
    removeTreeAt(parent.get(), fs::basename(rel), svDir);
  }
};

// An open failure that comes from a link or an escape: the member is refused
// like an invalid name, without a word.
bool refusedByLink(const OsError& e) {
  return e.code() == ELOOP || e.code() == EXDEV;
}

void placeFile(const Target& t, int svFd, ZipArchive::MemberStream& member,
               const std::string& rel) {
  std::vector<char> buf(kBlock);
  // Appended, not joined: "files//etc/x" stays below the server directory.
  const std::string svFilePath = t.svDir + "/" + rel;
  if (t.multiuser) {
    std::unique_ptr<UserFile> out;
    try {
      out = t.ua->fileOpenWrite(*t.dummy, svFilePath, {}, 0);
    } catch (const OsError& e) {
      warning("Failed to extract file: %s", e.what());
      return;
    }
    try {
      for (std::size_t n; (n = member.read(buf.data(), buf.size())) > 0;)
        out->write(std::string_view(buf.data(), n));
    } catch (const OsError&) {
      // The file is closed below; only a failing close is reported.
    }
    try {
      out->closeChecked();
    } catch (const OsError& e) {
      warning("Failed to extract file: %s", e.what());
    }
    return;
  }
  UniqueFd out;
  try {
    out = openNoLinksAt(svFd, rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, t.svDir);
  } catch (const OsError& e) {
    if (!refusedByLink(e)) warning("Failed to extract file: %s", e.what());
    return;
  }
  try {
    for (std::size_t n; (n = member.read(buf.data(), buf.size())) > 0;)
      fs::writeAll(out.get(), std::string_view(buf.data(), n), svFilePath);
  } catch (const OsError&) {
    // As above: the close below reports what it finds.
  }
  if (::close(out.release()) != 0)
    warning("Failed to extract file: %s", OsError::fromErrno(errno, svFilePath).what());
}

void placeDir(const Target& t, int svFd, const std::string& rel) {
  if (t.multiuser) {
    try {
      t.ua->dirCreate(*t.dummy, t.svDir + "/" + rel);
    } catch (const OsError&) {
      // An existing directory, or one that cannot be made: next member.
    }
    return;
  }
  std::string leaf = rel;
  while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
  if (leaf.empty()) return;  // the server directory itself, which exists
  const std::string parent = fs::dirname(leaf);
  try {
    UniqueFd p = openNoLinksAt(svFd, parent.empty() ? "." : parent, O_PATH | O_DIRECTORY);
    ::mkdirat(p.get(), fs::basename(leaf).c_str(), 0777);
  } catch (const OsError&) {
    // As for an existing directory: next member.
  }
}

void placeArchive(const Target& t, const ZipArchive& zip) {
  const std::vector<ZipArchive::Member> members = zip.members();
  UniqueFd svFd;
  if (!t.multiuser) svFd = t.openSvDir();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ZipArchive::Member& m = members[i];
    if (!m.name.starts_with("files/")) continue;
    if (m.isLink || ZipArchive::refusedName(m.name)) continue;
    const std::string rel = m.name.substr(6);
    if (m.name.back() == '/') {
      placeDir(t, svFd.get(), rel);
      continue;
    }
    ZipArchive::MemberStream member = zip.openMember(i);
    placeFile(t, svFd.get(), member, rel);
  }
}

}  // namespace

std::string setupScriptDir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

void ServerTemplate::_runScript(LogThreadRun& self, ScriptArgs& scriptVars,
                                const std::vector<std::string>& preCmd,
                                const std::vector<std::string>& argv, const std::string& name) {
  scriptVars.cmd = preCmd;
  scriptVars.cmd.insert(scriptVars.cmd.end(), argv.begin(), argv.end());
  scriptVars.script = "Setup/" + name;
  // A script that cannot be started leaves this: it counts as failed.
  self.setRet(-1);
  waitForScript(self, scriptVars);
  const auto ret = self.ret();
  if (ret != 0)
    warning("%s command returned: %s", name, ret ? std::to_string(*ret) : std::string("None"));
}

void ServerTemplate::setupServer(LogThreadRun& self, TemplateSetupArgs& params) {
  const CmdVars& vars = params.vars;
  Target t;
  t.svDir = varValue(vars, "SERVER_DIR");
  t.allSvDir = varValue(vars, "SERVERS_DIR");
  const std::string templateDir = varValue(vars, "TEMPLATE_DIR");
  const std::string& name = params.name;

  // The scripts' whole environment, and the table their command lines are
  // expanded from.
  Environment env = params.env;
  CmdVars table;
  for (const auto& [k, v] : env) table[k] = CmdVar(v);
  for (const auto& [k, v] : vars) {
    env[k] = Global::saveEncode(v.value);
    table[k] = v;
  }
  env["DO_DELETE"] = params.doDelete ? "true" : "false";
  table["DO_DELETE"] = CmdVar(env["DO_DELETE"]);

  std::optional<DummyServer> dummy;
  std::vector<std::string> preCmd;
  t.multiuser = params.multiuser;
  if (t.multiuser) {
    if (!params.ua) {
      warning("Error during server setup: %s", "The user agent is not available");
      return;
    }
    dummy.emplace(params.id, varValue(vars, "SERVER_DIRNAME"));
    t.ua = params.ua.get();
    t.dummy = &*dummy;
    preCmd = params.ua->runCmd(*dummy);
  }
  ScriptArgs scriptVars;
  scriptVars.svId = params.id;
  // Only runs of the user agent program carry its id; it removes it before
  // the script starts.
  scriptVars.env = t.multiuser ? withUserAgentId(env) : env;

  if (!fs::exists(t.svDir)) {
    try {
      t.create();
    } catch (const OsError& e) {
      warning("Failed to create server dir \"%s\" (%s), aborting setup", t.svDir, e.what());
      return;
    }
  }
  t.svDir = fs::abspath(t.svDir, fs::LeadingSlashes::One);
  t.allSvDir = fs::abspath(t.allSvDir, fs::LeadingSlashes::One);
  if (!pathWithin(t.allSvDir, t.svDir)) {
    warning("Invalid server base dir \"%s\", aborting setup", t.svDir);
    return;
  }
  if (t.svDir == t.allSvDir) {
    warning("Not doing setup on servers dir \"%s\", aborting setup", t.svDir);
    return;
  }
  if (!fs::lexists(templateDir) && !params.zipFile) {
    warning("Template \"%s\" not found, aborting setup", templateDir);
    return;
  }

  std::vector<std::string> tempFiles;
  try {
    std::array<Stage, 5> stages{
        {{"initialize.sh", "initialize", params.initializeCommand, {}},
         {"beforeDelete.sh", "before delete", params.beforeDeleteCommand, {}},
         {"afterDelete.sh", "after delete", params.afterDeleteCommand, {}},
         {"beforeSetup.sh", "before setup", params.beforeSetupCommand, {}},
         {"afterSetup.sh", "after setup", params.afterSetupCommand, {}}}};
    for (Stage& s : stages) {
      s.command = commandOf(s.command);
      if (s.command) continue;
      if (params.zipFile) {
        std::string path;
        if (extractScript(*params.zipFile, s.file, path, tempFiles)) s.scriptPath = path;
      } else {
        const std::string path = fs::join(templateDir, s.file);
        if (fs::exists(path)) s.scriptPath = path;
      }
    }
    // Runs a stage when it has something to run; false when it failed.
    const auto run = [&](const Stage& s) {
      // A stop of the server ends the chain before the next step.
      if (self.stopRequested()) return false;
      if (!s.present()) return true;
      const std::vector<std::string> argv =
          s.command ? Global::buildCmd(*s.command, table) : std::vector{*s.scriptPath};
      _runScript(self, scriptVars, preCmd, argv, "\"" + name + "\" " + s.words);
      return self.ret() == 0 && !self.stopRequested();
    };
    auto& [initialize, beforeDelete, afterDelete, beforeSetup, afterSetup] = stages;

    bool goOn = run(initialize);
    if (goOn && params.doDelete) {
      goOn = run(beforeDelete);
      if (goOn && !self.stopRequested()) {
        info("Deleting base dir \"%s\" for clean setup", t.svDir);
        bool deleted = false;
        try {
          t.removeAll();
          deleted = true;
          info("Base directory \"%s\" successfully deleted", t.svDir);
        } catch (const Error& e) {
          warning("Failed to delete server base directory: %s", e.what());
        }
        // The directory is made again: without it neither the user agent
        // nor the placing below could reach it.
        if (deleted) {
          try {
            t.create();
          } catch (const OsError& e) {
            warning("Failed to create server dir \"%s\" (%s)", t.svDir, e.what());
          }
        }
        goOn = run(afterDelete);
      }
    }
    if (goOn) goOn = run(beforeSetup);
    if (goOn && !self.stopRequested()) {
      if (params.zipFile) {
        placeArchive(t, *params.zipFile);
      } else {
        const std::string filesDir = fs::join(templateDir, "files");
        if (fs::exists(filesDir)) {
          try {
            if (t.multiuser)
              t.ua->dirCopy(*dummy, filesDir, t.svDir);
            else
              Global::copytree(filesDir, t.svDir, t.allSvDir);
          } catch (const Error& e) {
            warning("Failed to copy template to server dir: %s", e.what());
            self.setRet(-1);
            goOn = false;
          }
        }
      }
    }
    if (goOn) {
      self.setRet(0);
      run(afterSetup);
    }
  } catch (const std::exception& e) {
    warning("Error during server setup: %s", e.what());
    self.setRet(-1);
  }
  // A stopped set-up is no success, whatever its last script returned.
  if (self.stopRequested() && self.ret() == 0) self.setRet(-1);
  // Every temporary file is tried, whatever happened to the one before.
  for (const std::string& f : tempFiles) {
    if (::unlink(f.c_str()) != 0)
      warning("Failed to remove temporary script \"%s\": %s", f,
              OsError::fromErrno(errno, f).what());
  }
}

}  // namespace kv
