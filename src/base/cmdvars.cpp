#include "base/cmdvars.h"

#include <string>

namespace kv {

CmdVars commonCmdVars(int serverId) {
  const auto s = Global::snapshot();
  const Global::ServerAccount account = Global::getUidGid(Value(serverId));
  CmdVars v;
  v["KESTROVANE_DIR"] = CmdVar::fromConfig(s->baseDir);
  v["BASE_DIR"] = CmdVar::fromConfig(s->baseDir);
  v["DAEMON_DIR"] = CmdVar::fromConfig(s->daemonDir);
  v["DATA_DIR"] = CmdVar::fromConfig(s->dataDir);
  v["TEMPLATES_DIR"] = CmdVar::fromConfig(s->templatesDir);
  v["DAEMON_JAR_DIR"] = CmdVar::fromConfig(s->jarDir);
  v["SERVERS_DIR"] = CmdVar::fromConfig(s->serversDir);
  v["JAVA"] = CmdVar::fromConfig(s->advanced.defaultJava);
  v["SERVER_ID"] = std::to_string(serverId);
  v["USER"] = account.user;
  v["GROUP"] = account.group;
  v["UID"] = std::to_string(account.uid);
  v["GID"] = std::to_string(account.gid);
  return v;
}

StringMap cmdVarsEnv(const CmdVars& vars) {
  StringMap env = Global::snapshot()->env;
  for (const auto& [name, var] : vars) env[name] = var.value;
  return env;
}

}  // namespace kv
