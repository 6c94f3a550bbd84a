#include "services/ftpd/commands.h"

#include <algorithm>
#include <array>

#include "base/fs.h"
#include "services/ftpd/connection.h"
#include "services/ftpd/text.h"

namespace kv {

namespace {

using A = FtpCommand::Arg;
using C = FtpConnection;

// name, argument, login, path, letter, record, help, handler
const std::array kCommands{
    FtpCommand{"USER", A::Required, false, false, 0, false, "USER <sp> user-name", &C::ftp_USER},
    FtpCommand{"PASS", A::Optional, false, false, 0, false, "PASS [<sp> password]", &C::ftp_PASS},
    FtpCommand{"QUIT", A::None, false, false, 0, false, "QUIT (quit current session)",
               &C::ftp_QUIT},
    FtpCommand{"REIN", A::None, false, false, 0, true, "REIN (flush account)", &C::ftp_REIN},
    FtpCommand{"NOOP", A::None, false, false, 0, false, "NOOP (no operation)", &C::ftp_NOOP},
    FtpCommand{"SYST", A::None, false, false, 0, false, "SYST (get operating system type)",
               &C::ftp_SYST},
    FtpCommand{"FEAT", A::None, false, false, 0, false, "FEAT (list all new features supported)",
               &C::ftp_FEAT},
    FtpCommand{"HELP", A::Optional, false, false, 0, false, "HELP [<sp> cmd] (show help)",
               &C::ftp_HELP},
    FtpCommand{"STAT", A::Optional, false, false, 0, false, "STAT (server status)", &C::ftp_STAT},
    FtpCommand{"ABOR", A::None, false, false, 0, false, "ABOR (abort transfer)", &C::ftp_ABOR},
    FtpCommand{"AUTH", A::Required, false, false, 0, false,
               "AUTH <sp> TLS|SSL (set up secure control channel)", &C::ftp_AUTH},
    FtpCommand{"PBSZ", A::Required, false, false, 0, false, "PBSZ <sp> 0 (negotiate TLS buffer)",
               &C::ftp_PBSZ},
    FtpCommand{"PROT", A::Required, false, false, 0, false,
               "PROT <sp> [C|P] (set up un/secure data channel)", &C::ftp_PROT},
    FtpCommand{"PWD", A::None, true, false, 0, false, "PWD (get current working directory)",
               &C::ftp_PWD},
    FtpCommand{"XPWD", A::None, true, false, 0, false, "XPWD (obsolete) (get current dir)",
               &C::ftp_PWD},
    FtpCommand{"CWD", A::Required, true, true, 'e', true,
               "CWD [<sp> dir-name] (change working directory)", &C::ftp_CWD},
    FtpCommand{"XCWD", A::Required, true, true, 'e', true,
               "XCWD <sp> dir-name (obsolete) (change directory)", &C::ftp_CWD},
    FtpCommand{"CDUP", A::None, true, false, 'e', false, "CDUP (go to parent directory)",
               &C::ftp_CDUP},
    FtpCommand{"XCUP", A::None, true, false, 'e', false, "XCUP (obsolete) (go to parent directory)",
               &C::ftp_CDUP},
    FtpCommand{"OPTS", A::Required, true, false, 0, false,
               "OPTS <SP> cmd [<SP> option] (set option for command).", &C::ftp_OPTS},
    FtpCommand{"MLST", A::Optional, true, true, 'l', false,
               "MLST [<SP> path] (show information about path).", &C::ftp_MLST},
};

// Standard commands whose features this build does not carry (502).
constexpr std::array<std::string_view, 28> kNotBuilt{
    "ACCT", "ALLO", "APPE", "DELE", "EPRT", "EPSV", "LIST", "MDTM", "MFMT", "MKD",
    "MLSD", "MODE", "NLST", "PASV", "PORT", "REST", "RETR", "RMD",  "RNFR", "RNTO",
    "SITE", "SIZE", "SMNT", "STOR", "STOU", "STRU", "TYPE", "XMKD"};

}  // namespace

std::span<const FtpCommand> ftpCommands() {
  return kCommands;
}

const FtpCommand* findFtpCommand(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

bool ftpCommandNotBuilt(std::string_view name) {
  return name == "XRMD" || std::find(kNotBuilt.begin(), kNotBuilt.end(), name) != kNotBuilt.end();
}

std::string ftpPrecheck(std::string_view name, std::string_view arg, bool loggedIn,
                        const FtpCommand** row) {
  const FtpCommand* c = findFtpCommand(name);
  *row = c;
  if (!c) {
    if (ftpCommandNotBuilt(name)) return "502 Command not implemented.";
    return "500 Command \"" + std::string(name) + "\" not understood.";
  }
  if (c->arg == FtpCommand::Arg::Required && arg.empty())
    return "501 Syntax error: command needs an argument.";
  if (c->arg == FtpCommand::Arg::None && !arg.empty())
    return "501 Syntax error: command does not accept arguments.";
  if (c->needsLogin && !loggedIn) return "530 Log in with USER and PASS first.";
  if (c->pathArg && ftptext::badPathBytes(arg))
    return "501 can't decode path (server filesystem encoding is " +
           fs::kv_getfilesystemencoding() + ")";
  return {};
}

}  // namespace kv
