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
#include "base/serverdir.h"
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

// An open failure that comes from a link or an escape: the member is refused
// like an invalid name, without a word.
bool refusedByLink(const OsError& e) {
  return e.code() == ELOOP || e.code() == EXDEV;
}

// Where the set-up writes: the server directory, worked on in the user mode
// decided once per set-up (HostTarget or AgentTarget).
class Target {
 public:
  Target(std::string dir, std::string serversDir)
      : svDir(std::move(dir)), allSvDir(std::move(serversDir)) {}
  virtual ~Target() = default;

  // The server directory as a set-up creates it.
  virtual void create() = 0;
  // The server directory with everything in it.
  virtual void removeAll() = 0;
  // Before the members of an archive are placed. Throws OsError.
  virtual void beginPlacing() {}
  // Writes the archive member `member` as the file `rel` of the server
  // directory; a failure is logged and the set-up goes on.
  virtual void placeFile(ZipArchive::MemberStream& member, const std::string& rel) = 0;
  // Makes the directory `rel` of an archive member; an existing directory,
  // or one that cannot be made, is passed over.
  virtual void placeDir(const std::string& rel) = 0;
  // Copies the template directory's tree `filesDir` into the server
  // directory. Throws Error.
  virtual void copyTree(const std::string& filesDir) = 0;

  std::string svDir;
  std::string allSvDir;
};

// The daemon's own work: every target reached from a descriptor of the
// server directory, which is reached from the servers directory, without
// following any link.
class HostTarget : public Target {
 public:
  using Target::Target;

  void create() override { fs::mkdir(svDir); }
  void removeAll() override {
    HostServerDir(svDir, HostServerDir::Placement{allSvDir, relative(), /*noLinks=*/true})
        .removeWhole();
  }
  void beginPlacing() override {
    svFd_ = openNoLinksAt(openServersDir().get(), relative(), O_PATH | O_DIRECTORY, 0, allSvDir);
  }
  void placeFile(ZipArchive::MemberStream& member, const std::string& rel) override {
    std::vector<char> buf(kBlock);
    // Appended, not joined: "files//etc/x" stays below the server directory.
    const std::string svFilePath = svDir + "/" + rel;
    UniqueFd out;
    try {
      out = openNoLinksAt(svFd_.get(), rel, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666, svDir);
    } catch (const OsError& e) {
      if (!refusedByLink(e)) warning("Failed to extract file: %s", e.what());
      return;
    }
    try {
      for (std::size_t n; (n = member.read(buf.data(), buf.size())) > 0;)
        fs::writeAll(out.get(), std::string_view(buf.data(), n), svFilePath);
    } catch (const OsError&) {
      // The close below reports what it finds.
    }
    if (::close(out.release()) != 0)
      warning("Failed to extract file: %s", OsError::fromErrno(errno, svFilePath).what());
  }
  void placeDir(const std::string& rel) override {
    std::string leaf = rel;
    while (!leaf.empty() && leaf.back() == '/') leaf.pop_back();
    if (leaf.empty()) return;  // the server directory itself, which exists
    const std::string parent = fs::dirname(leaf);
    try {
      UniqueFd p = openNoLinksAt(svFd_.get(), parent.empty() ? "." : parent, O_PATH | O_DIRECTORY);
      ::mkdirat(p.get(), fs::basename(leaf).c_str(), 0777);
    } catch (const OsError&) {
      // As for an existing directory: next member.
    }
  }
  void copyTree(const std::string& filesDir) override {
    Global::copytree(filesDir, svDir, allSvDir);
  }

 private:
  // svDir relative to allSvDir ("7", "a/b").
  std::string relative() const { return svDir.substr(allSvDir == "/" ? 1 : allSvDir.size() + 1); }
  UniqueFd openServersDir() const {
    UniqueFd d(::open(allSvDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!d) throw OsError::fromErrno(errno, allSvDir);
    return d;
  }

  UniqueFd svFd_;
};

// The server's account's work, through the user agent: its files and the
// directory's removal through the server directory's ServerDir, the
// directory's creation and the tree copy through the user agent's own
// requests.
class AgentTarget : public Target {
 public:
  AgentTarget(std::string dir, std::string serversDir, std::shared_ptr<UserAgent> ua, int id,
              std::string dirName)
      : Target(std::move(dir), std::move(serversDir)),
        ua_(std::move(ua)),
        server_(id, std::move(dirName)),
        files_(ua_, server_) {}

  // The server as the user agent knows it (the set-up's scripts run as it).
  const UaServer& server() const { return server_; }

  void create() override { ua_->initialize(server_); }
  void removeAll() override { files_.removeWhole(); }
  void placeFile(ZipArchive::MemberStream& member, const std::string& rel) override {
    std::vector<char> buf(kBlock);
    std::unique_ptr<UserFile> out;
    try {
      // Appended, not joined: "files//etc/x" stays below the server directory.
      out = files_.openWrite(svDir + "/" + rel);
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
  }
  void placeDir(const std::string& rel) override {
    try {
      files_.makeDir(svDir + "/" + rel);
    } catch (const OsError&) {
      // An existing directory, or one that cannot be made: next member.
    }
  }
  void copyTree(const std::string& filesDir) override { ua_->dirCopy(server_, filesDir, svDir); }

 private:
  std::shared_ptr<UserAgent> ua_;
  const DummyServer server_;
  AgentServerDir files_;
};

void placeArchive(Target& t, const ZipArchive& zip) {
  const std::vector<ZipArchive::Member> members = zip.members();
  t.beginPlacing();
  for (std::size_t i = 0; i < members.size(); ++i) {
    const ZipArchive::Member& m = members[i];
    if (!m.name.starts_with("files/")) continue;
    if (m.isLink || ZipArchive::refusedName(m.name)) continue;
    const std::string rel = m.name.substr(6);
    if (m.name.back() == '/') {
      t.placeDir(rel);
      continue;
    }
    ZipArchive::MemberStream member = zip.openMember(i);
    t.placeFile(member, rel);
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

  // The user mode's one decision: where the files go and how the scripts
  // run.
  std::unique_ptr<Target> target;
  std::vector<std::string> preCmd;
  ScriptArgs scriptVars;
  scriptVars.svId = params.id;
  if (params.multiuser) {
    try {
      availableUserAgent(params.ua);
    } catch (const OsError& e) {
      warning("Error during server setup: %s", e.what());
      return;
    }
    auto agent =
        std::make_unique<AgentTarget>(varValue(vars, "SERVER_DIR"), varValue(vars, "SERVERS_DIR"),
                                      params.ua, params.id, varValue(vars, "SERVER_DIRNAME"));
    preCmd = params.ua->runCmd(agent->server());
    // Only runs of the user agent program carry its id; it removes it
    // before the script starts.
    scriptVars.env = withUserAgentId(env);
    scriptVars.svDir = varValue(vars, "SERVER_DIRNAME");
    target = std::move(agent);
  } else {
    target =
        std::make_unique<HostTarget>(varValue(vars, "SERVER_DIR"), varValue(vars, "SERVERS_DIR"));
    scriptVars.env = env;
  }
  Target& t = *target;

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
            t.copyTree(filesDir);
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
