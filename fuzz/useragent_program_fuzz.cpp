// Fuzzes everything the user agent program reads from its caller before it
// acts: the argument vector, the environment and the text of its
// configuration, in the order its run checks them (request, environment,
// configuration, caller id, account names, command templates, the
// environment handed on). Nothing here touches the system; a refusal is a
// Failure with an errno value, anything else thrown or any accepted input
// that breaks the checks' promises is a finding.
//
// One input holds the three parts, separated by the first two 0x01 bytes:
//   argv entries (argv[0] included), NUL-separated
//   0x01 environment entries ("NAME=value"), NUL-separated
//   0x01 the configuration text
// A part that is missing is empty.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/accountnames.h"
#include "base/cmdtemplate.h"
#include "base/errors.h"
#include "base/useragent_id.h"
#include "useragent/checks.h"

namespace {

using namespace kv::ua;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::vector<std::string> entries(std::string_view part) {
  std::vector<std::string> out;
  if (part.empty()) return out;
  std::size_t pos = 0;
  for (;;) {
    const auto end = part.find('\0', pos);
    out.emplace_back(part.substr(pos, end == std::string_view::npos ? part.npos : end - pos));
    if (end == std::string_view::npos) return out;
    pos = end + 1;
  }
}

// A refusal carries an errno value the program can exit with, and the code
// the check promises.
void refused(const Failure& f, int code) {
  check(f.code == code);
  check(!f.message.empty());
}

void checkRequest(const std::vector<std::string>& argv, const Request& r) {
  check(argv.size() >= 6 && argv.size() <= kMaxArgs);
  for (const auto& a : argv) check(a.size() <= kMaxArgBytes);
  check(r.command == argv[5]);
  check(r.args.size() == argv.size() - 6);
  if (r.parseOnly) {
    check(r.command == "parse" && r.args.empty());
    check(r.user.empty() && r.group.empty() && r.dir.empty() && r.id == 0);
    return;
  }
  check(validAccountName(r.user) && validAccountName(r.group));
  check(r.user.size() <= kMaxNameLength && r.group.size() <= kMaxNameLength);
  check(r.id >= 1 && r.id <= 0x7fffffff);
  check(validDirName(r.dir));
  check(r.dir.find('/') == std::string::npos && r.dir != "." && r.dir != "..");
}

void checkConf(const Conf& c) {
  check(c.uaid.size() >= kMinIdLength);
  check(!c.serversdir.empty() && c.serversdir[0] == '/');
  check(!c.userformat.empty() && !c.groupformat.empty());
  check(c.minuid >= 0 && c.mingid >= 0);
  for (const std::string* v :
       {&c.user, &c.group, &c.userformat, &c.groupformat, &c.serversdir, &c.conf, &c.adduser,
        &c.addgroup, &c.deluser, &c.delgroup, &c.superuserprepare, &c.prepare, &c.setuserquota,
        &c.docker, &c.dockeruser, &c.dockergroup, &c.uaid})
    check(v->find('\0') == std::string::npos);
}

// What a command template of the configuration becomes for the request.
void fillTemplates(const Request& r, const Conf& c) {
  const std::vector<std::pair<std::string, std::string>> vars = {
      {"ID", std::to_string(r.id)},
      {"USER", r.user},
      {"GROUP", r.group},
      {"DIR", c.serversdir + "/" + r.dir},
      {"QUOTA_BLOCKS", "1024"}};
  for (const std::string* t : {&c.adduser, &c.addgroup, &c.deluser, &c.delgroup,
                               &c.superuserprepare, &c.prepare, &c.setuserquota, &c.docker}) {
    std::vector<std::string> split;
    try {
      split = kv::splitCommand(*t);
    } catch (const kv::ValueError&) {
      continue;  // the program refuses such a template
    }
    const auto filled = fillTemplate(split, vars);
    check(filled.size() == split.size());
    for (std::size_t i = 0; i < split.size(); ++i)
      if (split[i].find('{') == std::string::npos) check(filled[i] == split[i]);
  }
}

void checkEnvForProgram(const std::vector<std::string>& env) {
  const auto out = envForProgram(env, kv::kUserAgentIdEnv);
  check(out.size() <= env.size());
  for (const auto& e : out) {
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    check(name != kv::kUserAgentIdEnv);
    check(!name.starts_with("LD_") && !name.starts_with("MALLOC_") &&
          !name.starts_with("GLIBC_TUNABLES"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto cut1 = in.find('\x01');
  const auto cut2 = cut1 == in.npos ? in.npos : in.find('\x01', cut1 + 1);
  const std::string_view argvPart = in.substr(0, cut1);
  const std::string_view envPart =
      cut1 == in.npos ? std::string_view()
                      : in.substr(cut1 + 1, cut2 == in.npos ? in.npos : cut2 - cut1 - 1);
  const std::string conf(cut2 == in.npos ? std::string_view() : in.substr(cut2 + 1));
  const std::vector<std::string> argv = entries(argvPart);
  const std::vector<std::string> env = entries(envPart);

  // The environment's own checks do not depend on the request.
  bool envOk = true;
  try {
    checkEnvironment(env);
    check(env.size() <= kMaxEnvEntries);
  } catch (const Failure& f) {
    refused(f, EINVAL);
    envOk = false;
  }
  const auto dieWithParent = envValue(env, kv::kDieWithParentEnv);
  const auto id = envValue(env, kv::kUserAgentIdEnv);
  if (id) check(id->size() < size);
  (void)dieWithParent;
  checkEnvForProgram(env);

  Request req;
  try {
    req = parseRequest(argv);
  } catch (const Failure& f) {
    refused(f, EINVAL);
    return 0;
  }
  checkRequest(argv, req);
  if (!envOk) return 0;

  Conf c;
  try {
    c = parseConf(conf);
  } catch (const Failure& f) {
    refused(f, EPERM);
    return 0;
  }
  checkConf(c);
  // The caller's id, compared as the run does.
  const bool caller = id && constantTimeEquals(*id, c.uaid);
  check(caller == (id && *id == c.uaid));
  if (req.parseOnly) return 0;
  try {
    checkAccountNames(req, c);
    const auto [user, group] =
        kv::fillAccountFormats(c.userformat, c.groupformat, std::to_string(req.id));
    check(req.user == user && req.group == group);
  } catch (const Failure& f) {
    refused(f, EINVAL);
    return 0;
  }
  fillTemplates(req, c);
  return 0;
}
