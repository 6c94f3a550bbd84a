// The set-up request: checkSetup, loading a template, the description file.
#include "workers/svtemplate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

#include "archive/bounds.h"
#include "archive/ziparchive.h"
#include "base/diskspace.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/unique_fd.h"

namespace kv {

void readTemplateConf(KvConfigParser& conf, const std::string& templateDir) {
  UniqueFd fd = openBeneath(templateDir, "template.conf", O_RDONLY);
  std::istringstream text(
      fs::readBounded(fd.get(), fs::join(templateDir, "template.conf"), kMaxTemplateConfBytes));
  conf.readfp(text, "template.conf");
}

void readTemplateConf(KvConfigParser& conf, const ZipArchive& archive) {
  std::istringstream text(archive.readMember("template.conf", kMaxTemplateConfBytes));
  conf.readfp(text, "template.conf");
}

namespace {

// A template name that could name something outside the templates
// directory, the directory itself ("."), or a hidden entry names no
// template.
bool acceptableName(const std::string& name) {
  if (name.empty() || name.front() == '.' || fs::isabs(name)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (name.substr(start, slash - start) == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::optional<std::string> valueOf(const KvConfigParser& cfg, std::string_view sect,
                                   std::string_view opt, std::optional<std::string> def) {
  try {
    if (auto v = cfg.get(sect, opt)) return v;
  } catch (const Error&) {
    // A value that cannot be read counts as missing.
  }
  return def;
}

// What a description file says, as the set-up uses it.
struct Description {
  std::optional<std::string> initialize, beforeDelete, afterDelete, beforeSetup, afterSetup;
  std::optional<std::string> startJar;
  std::string name, world, jarFile, jarDir, params;
  bool doDelete = false;
  bool always = false;
};

Description describe(const KvConfigParser& cfg, const std::string& templ, bool doDelete,
                     bool always) {
  const auto get = [&cfg](std::string_view sect, std::string_view opt,
                          std::optional<std::string> def = std::nullopt) {
    return valueOf(cfg, sect, opt, std::move(def));
  };
  Description d;
  d.initialize = get("commands", "initialize");
  d.beforeDelete = get("commands", "beforeDelete");
  d.afterDelete = get("commands", "afterDelete");
  d.beforeSetup = get("commands", "beforeSetup");
  d.afterSetup = get("commands", "afterSetup");
  d.startJar = get("setup", "startJar");
  d.name = *get("general", "name", templ);
  d.world = *get("general", "setWorld", "");
  d.jarFile = *get("general", "setJarFile", "");
  d.jarDir = *get("general", "setJarDir", "");
  d.params = *get("general", "setParams", "");
  d.doDelete = doDelete;
  d.always = always;
  if (get("setup", "forceDelete") == "delete") d.doDelete = true;
  if (KvConfigParser::lowerAscii(*get("setup", "neverDelete", "")) == "true") d.doDelete = false;
  if (KvConfigParser::lowerAscii(*get("setup", "forceAlways", "")) == "true") d.always = true;
  return d;
}

void adopt(ServerTemplate& t, const Description& d) {
  t.initializeCommand = d.initialize;
  t.beforeDeleteCommand = d.beforeDelete;
  t.afterDeleteCommand = d.afterDelete;
  t.beforeSetupCommand = d.beforeSetup;
  t.afterSetupCommand = d.afterSetup;
  t.initConfig = d.startJar;
  t.name = d.name;
  t.world = d.world;
  t.jarFile = d.jarFile;
  t.jarDir = d.jarDir;
  t.params = d.params;
  t.doDelete = d.doDelete;
  t.always = d.always;
}

void intoArgs(TemplateSetupArgs& args, const Description& d) {
  args.doDelete = d.doDelete;
  args.name = d.name;
  args.initializeCommand = d.initialize;
  args.beforeDeleteCommand = d.beforeDelete;
  args.afterDeleteCommand = d.afterDelete;
  args.beforeSetupCommand = d.beforeSetup;
  args.afterSetupCommand = d.afterSetup;
}

// What the set-up worker of an archive template found, for the completion.
struct ArchiveOutcome {
  std::optional<Description> description;  // none: the archive was refused
  std::shared_ptr<KvConfigParser> cfg;
  std::string error;
};

// The free space of the file system the server directory will be on: its
// own, or (before the set-up has made it) that of its nearest parent.
std::uint64_t freeSpaceFor(std::string dir) {
  for (;;) {
    try {
      return diskspace::read(dir).free;
    } catch (const OsError& e) {
      const std::string parent = fs::dirname(dir);
      if ((e.code() != ENOENT && e.code() != ENOTDIR) || parent.empty() || parent == dir) throw;
      dir = parent;
    }
  }
}

// The worker's part before the set-up proper: the archive opened, held to
// the archive bounds and its description read, all off the main loop (an
// archive of a few hundred thousand members takes seconds and a hundred
// megabytes to open).
bool openArchive(TemplateSetupArgs& args, const std::string& path, const std::string& svDir,
                 const std::string& templ, bool always, ArchiveOutcome& out) {
  try {
    {
      // The bounds first, from the central directory alone; only an archive
      // within them is opened with every member's header checked.
      const ZipArchive listed(path, ZipArchive::Open::CentralDirectory);
      const std::uint64_t count = listed.memberCount();
      std::uint64_t bytes = 0;
      if (count <= archivebounds::kMaxMembers) bytes = ZipArchive::unpackedSize(listed.members());
      if (auto why = archivebounds::refusal(count, bytes, freeSpaceFor(svDir))) {
        out.error = *why;
        return false;
      }
    }
    auto zip = std::make_shared<ZipArchive>(path);
    auto cfg = std::make_shared<KvConfigParser>();
    // A description that is missing or unreadable leaves every key at its
    // default, as one that does not parse does.
    try {
      readTemplateConf(*cfg, *zip);
    } catch (const Error& e) {
      debug("Failed to read file %s: %s", path + ":template.conf", e.what());
    }
    out.description = describe(*cfg, templ, args.doDelete, always);
    out.cfg = std::move(cfg);
    intoArgs(args, *out.description);
    args.zipFile = std::move(zip);
    return true;
  } catch (const Error& e) {
    out.error = e.what();
    return false;
  }
}

}  // namespace

bool ServerTemplate::checkSetup(const std::shared_ptr<TemplateServer>& server) {
  const std::string value = server->setupOptions();
  if (value == "done") return false;
  static const Regex separator(R"(\s*,\s*)");
  std::set<std::string> options;
  for (std::string& o : separator.split(value)) options.insert(std::move(o));
  const bool doDelete = options.count("delete") > 0;
  const bool always = options.count("always") > 0;
  if (!options.count("install")) return false;
  auto setup = std::make_shared<ServerTemplate>(server, doDelete, always);
  // Current before loading: a completion from within load finds it so.
  server->beginSetup(setup);
  setup->load();
  return true;
}

ServerTemplate::ServerTemplate(const std::shared_ptr<TemplateServer>& srv, bool del, bool alw)
    : server(srv), doDelete(del), always(alw) {}

std::optional<std::string> ServerTemplate::get(std::string_view sect, std::string_view opt,
                                               std::optional<std::string> def) const {
  return valueOf(cfg, sect, opt, std::move(def));
}

void ServerTemplate::load() {
  const auto srv = server.lock();
  if (!srv) return;
  CmdVars vars = srv->getVars();
  const std::string templ = vars["TEMPLATE"].value;
  const std::string templateDir = vars["TEMPLATE_DIR"].value;
  const std::string archive = templateDir + ".zip";

  // An entry at the template's path is the template; an archive is only
  // looked for here, and opened and checked on the worker.
  const bool acceptable = acceptableName(templ);
  const bool directory = acceptable && fs::lexists(templateDir);
  if (!directory && !(acceptable && fs::lexists(archive))) {
    srv->log(logging::DEBUG, "Template \"" + templ + "\" not found!");
    cbSetupDone(nullptr);
    return;
  }

  TemplateSetupArgs args;
  args.doDelete = doDelete;
  args.id = srv->id();
  args.name = templ;
  args.vars = std::move(vars);
  args.multiuser = Global::multiuser;
  args.ua = Global::ua;
  args.env = Global::env;

  auto self = shared_from_this();
  std::shared_ptr<LogThreadRun> runner;
  if (directory) {
    srv->log(logging::DEBUG, "Using template directory \"" + templateDir + "\"");
    // A description that is missing or unreadable leaves every key at its
    // default, as one that does not parse does.
    try {
      readTemplateConf(cfg, templateDir);
    } catch (const Error& e) {
      debug("Failed to read file %s: %s", fs::join(templateDir, "template.conf"), e.what());
    }
    const Description d = describe(cfg, templ, doDelete, always);
    adopt(*this, d);
    intoArgs(args, d);
    srv->log(logging::DEBUG, "Running setup for template \"" + name + "\"");
    srv->log(logging::INFO, "Running setup...");
    runner = LogThreadRun::create(
        [args = std::move(args)](LogThreadRun& self, ThreadParams&) mutable {
          setupServer(self, args);
        },
        {}, srv);
    runner->doneCb = [self](LogThreadRun& scr) { self->cbSetupDone(&scr); };
  } else {
    srv->log(logging::DEBUG, "Using template ZIP \"" + archive + "\"");
    srv->log(logging::DEBUG, "Running setup for template \"" + templ + "\"");
    srv->log(logging::INFO, "Running setup...");
    auto outcome = std::make_shared<ArchiveOutcome>();
    runner = LogThreadRun::create(
        [args = std::move(args), archive, svDir = srv->svDir(), templ, always = always, outcome](
            LogThreadRun& self, ThreadParams&) mutable {
          if (!openArchive(args, archive, svDir, templ, always, *outcome)) {
            self.setRet(1);
            return;
          }
          setupServer(self, args);
          // The completion closes the archive.
          args.zipFile.reset();
        },
        {}, srv);
    runner->doneCb = [self, outcome, archive](LogThreadRun& scr) {
      if (outcome->description) {
        self->cfg = std::move(*outcome->cfg);
        adopt(*self, *outcome->description);
      } else if (const auto srv = self->server.lock()) {
        srv->log(logging::WARNING,
                 "Invalid template archive \"" + archive + "\": " + outcome->error);
      }
      self->cbSetupDone(&scr);
    };
  }
  runner->start();
  script = std::move(runner);
}

}  // namespace kv
