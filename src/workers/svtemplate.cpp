// The set-up request: checkSetup, loading a template, the description file.
#include "workers/svtemplate.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <sstream>

#include "archive/ziparchive.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/unique_fd.h"
#include "instance/kvinstance.h"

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
// directory names no template.
bool acceptableName(const std::string& name) {
  if (name.empty() || fs::isabs(name)) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    if (name.substr(start, slash - start) == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

bool ServerTemplate::checkSetup(MinecraftInstance& server) {
  const std::string value = server.setup.text();
  if (value == "done") return false;
  static const Regex separator(R"(\s*,\s*)");
  std::set<std::string> options;
  for (std::string& o : separator.split(value)) options.insert(std::move(o));
  const bool doDelete = options.count("delete") > 0;
  const bool always = options.count("always") > 0;
  if (!options.count("install")) return false;
  auto setup = std::make_shared<ServerTemplate>(server.shared_from_this(), doDelete, always);
  // Stored before loading: a completion from within load finds it current.
  server.setupProcess = setup;
  setup->load();
  return true;
}

ServerTemplate::ServerTemplate(const std::shared_ptr<MinecraftInstance>& srv, bool del, bool alw)
    : server(srv), doDelete(del), always(alw) {}

std::optional<std::string> ServerTemplate::get(std::string_view sect, std::string_view opt,
                                               std::optional<std::string> def) const {
  try {
    if (auto v = cfg.get(sect, opt)) return v;
  } catch (const Error&) {
    // A value that cannot be read counts as missing.
  }
  return def;
}

void ServerTemplate::load() {
  const auto srv = server.lock();
  if (!srv) return;
  CmdVars vars = srv->getVars(false);
  const std::string templ = vars["TEMPLATE"].value;
  const std::string templateDir = vars["TEMPLATE_DIR"].value;

  bool found = acceptableName(templ);
  if (found && fs::lexists(templateDir)) {
    srv->log(logging::DEBUG, "Using template directory \"" + templateDir + "\"");
  } else if (found) {
    const std::string archive = templateDir + ".zip";
    try {
      zipFile = std::make_shared<ZipArchive>(archive);
      srv->log(logging::DEBUG, "Using template ZIP \"" + archive + "\"");
    } catch (const OsError& e) {
      // Something that is there but is no readable archive is worth a word;
      // a missing one is simply no template.
      if (e.code() != ENOENT && e.code() != ENOTDIR && fs::lexists(archive))
        srv->log(logging::WARNING, "Invalid template archive \"" + archive + "\": " + e.what());
      found = false;
    }
  }
  if (!found) {
    srv->log(logging::DEBUG, "Template \"" + templ + "\" not found!");
    cbSetupDone(nullptr);
    return;
  }

  // A description that is missing or unreadable leaves every key at its
  // default, as one that does not parse does.
  try {
    if (zipFile)
      readTemplateConf(cfg, *zipFile);
    else
      readTemplateConf(cfg, templateDir);
  } catch (const Error& e) {
    debug("Failed to read file %s: %s",
          zipFile ? zipFile->path() + ":template.conf" : fs::join(templateDir, "template.conf"),
          e.what());
  }

  initializeCommand = get("commands", "initialize");
  beforeDeleteCommand = get("commands", "beforeDelete");
  afterDeleteCommand = get("commands", "afterDelete");
  beforeSetupCommand = get("commands", "beforeSetup");
  afterSetupCommand = get("commands", "afterSetup");
  initConfig = get("setup", "startJar");
  name = *get("general", "name", templ);
  world = *get("general", "setWorld", "");
  jarFile = *get("general", "setJarFile", "");
  jarDir = *get("general", "setJarDir", "");
  params = *get("general", "setParams", "");
  if (get("setup", "forceDelete") == "delete") doDelete = true;
  if (KvConfigParser::lowerAscii(*get("setup", "neverDelete", "")) == "true") doDelete = false;
  if (KvConfigParser::lowerAscii(*get("setup", "forceAlways", "")) == "true") always = true;

  srv->log(logging::DEBUG, "Running setup for template \"" + name + "\"");
  srv->log(logging::INFO, "Running setup...");

  TemplateSetupArgs args;
  args.doDelete = doDelete;
  args.id = srv->id();
  args.name = name;
  args.zipFile = zipFile;
  args.vars = std::move(vars);
  args.initializeCommand = initializeCommand;
  args.beforeDeleteCommand = beforeDeleteCommand;
  args.afterDeleteCommand = afterDeleteCommand;
  args.beforeSetupCommand = beforeSetupCommand;
  args.afterSetupCommand = afterSetupCommand;
  args.multiuser = Global::multiuser;
  args.ua = Global::ua;
  args.env = Global::env;

  auto runner = LogThreadRun::create(
      [args = std::move(args)](LogThreadRun& self, ThreadParams&) mutable {
        setupServer(self, args);
      },
      {}, srv);
  auto self = shared_from_this();
  runner->doneCb = [self](LogThreadRun& scr) { self->cbSetupDone(&scr); };
  runner->start();
  script = std::move(runner);
}

}  // namespace kv
