/*
 * Holds the FTP command table and the checks on a command line that need only its name, its
 * argument and the login state. FtpConnection::dispatch passes each received command to
 * ftpPrecheck, which looks up the row and returns either a refusal or an empty string. Dispatch
 * and serve then work from that row: path resolution, permission letter, handler and command
 * record. ftp_HELP reads the same rows for its name list and syntax lines. The table is constant
 * and lives as long as the program, so a row pointer may be kept while work runs off the loop.
 */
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
    FtpCommand{"PASV", A::None, true, false, 0, false, "PASV (open passive data connection)",
               &C::ftp_PASV},
    FtpCommand{"EPSV", A::Optional, true, false, 0, false,
               "EPSV [<sp> proto/\"ALL\"] (open passive data connection)", &C::ftp_EPSV},
    FtpCommand{"PORT", A::Required, true, false, 0, false,
               "PORT <sp> h,h,h,h,p,p (open active data connection)", &C::ftp_PORT},
    FtpCommand{"EPRT", A::Required, true, false, 0, false,
               "EPRT <sp> |proto|ip|port| (open active data connection)", &C::ftp_EPRT},
    FtpCommand{"TYPE", A::Required, true, false, 0, false, "TYPE <sp> [A | I] (set transfer type)",
               &C::ftp_TYPE},
    FtpCommand{"MODE", A::Required, true, false, 0, false, "MODE <sp> S (set transfer mode)",
               &C::ftp_MODE},
    FtpCommand{"STRU", A::Required, true, false, 0, false, "STRU <sp> F (set file structure)",
               &C::ftp_STRU},
    FtpCommand{"ALLO", A::Required, true, false, 0, false, "ALLO <sp> bytes (allocate storage)",
               &C::ftp_ALLO},
    FtpCommand{"REST", A::Required, true, false, 0, false, "REST <sp> offset (set file offset)",
               &C::ftp_REST},
    FtpCommand{"RETR", A::Required, true, true, 'r', false, "RETR <sp> file-name (retrieve a file)",
               &C::ftp_RETR},
    FtpCommand{"STOR", A::Required, true, true, 'w', true, "STOR <sp> file-name (store a file)",
               &C::ftp_STOR},
    FtpCommand{"APPE", A::Required, true, true, 'a', true,
               "APPE <sp> file-name (append data to file)", &C::ftp_APPE},
    FtpCommand{"STOU", A::Optional, true, false, 'w', true,
               "STOU [<sp> name] (store a file with a unique name)", &C::ftp_STOU},
    FtpCommand{"SIZE", A::Required, true, true, 'l', false, "SIZE <sp> file-name (get file size)",
               &C::ftp_SIZE},
    FtpCommand{"MDTM", A::Required, true, true, 'l', false,
               "MDTM [<sp> path] (file last modification time)", &C::ftp_MDTM},
    FtpCommand{"MFMT", A::Required, true, false, 'T', true,
               "MFMT <sp> timeval <sp> path (file update last modification time)", &C::ftp_MFMT},
    FtpCommand{"MKD", A::Required, true, true, 'm', true, "MKD <sp> path (create directory)",
               &C::ftp_MKD},
    FtpCommand{"XMKD", A::Required, true, true, 'm', true,
               "XMKD <sp> path (obsolete) (create directory)", &C::ftp_MKD},
    FtpCommand{"RMD", A::Required, true, true, 'd', true, "RMD <sp> dir-name (remove directory)",
               &C::ftp_RMD},
    FtpCommand{"XRMD", A::Required, true, true, 'd', true,
               "XRMD <sp> dir-name (obsolete) (remove directory)", &C::ftp_RMD},
    FtpCommand{"DELE", A::Required, true, true, 'd', true, "DELE <sp> file-name (delete file)",
               &C::ftp_DELE},
    FtpCommand{"RNFR", A::Required, true, true, 'f', true,
               "RNFR <sp> file-name (rename (source name))", &C::ftp_RNFR},
    FtpCommand{"RNTO", A::Required, true, true, 'f', true,
               "RNTO <sp> file-name (rename (destination name))", &C::ftp_RNTO},
    FtpCommand{"SITE", A::Required, true, false, 0, true,
               "SITE <sp> site-command (execute SITE command)", &C::ftp_SITE},
    FtpCommand{"OPTS", A::Required, true, false, 0, false,
               "OPTS <SP> cmd [<SP> option] (set option for command).", &C::ftp_OPTS},
    FtpCommand{"MLST", A::Optional, true, true, 'l', false,
               "MLST [<SP> path] (show information about path).", &C::ftp_MLST},
    FtpCommand{"MLSD", A::Optional, true, true, 'l', false, "MLSD [<SP> path] (list directory).",
               &C::ftp_MLSD},
    FtpCommand{"LIST", A::Optional, true, true, 'l', false, "LIST [<sp> path] (list files)",
               &C::ftp_LIST},
    FtpCommand{"NLST", A::Optional, true, true, 'l', false,
               "NLST [<sp> path] (list path in a compact form)", &C::ftp_NLST},
};

// Standard commands whose features this build does not carry (502).
constexpr std::array<std::string_view, 2> kNotBuilt{"ACCT", "SMNT"};

}  // namespace

// The order of the rows shows to clients: ftp_HELP prints the names in this order, eight to a
// line, so the 48 rows fill six lines and the first one ends with HELP.
std::span<const FtpCommand> ftpCommands() {
  return kCommands;
}

// The comparison is exact, so "USER" finds its row and "user" does not. Were a name listed twice,
// the earlier row would win and the later one would never be reached by name.
const FtpCommand* findFtpCommand(std::string_view name) {
  // Iterating by reference matters: the address returned is that of the table's own element, while
  // a by-value loop variable would leave the caller with a dangling pointer.
  for (const auto& c : kCommands)
    if (c.name == name) return &c;
  return nullptr;
}

// ftpPrecheck asks this only after the table lookup has failed, so a name present in both lists is
// served from its row.
bool ftpCommandNotBuilt(std::string_view name) {
  return std::find(kNotBuilt.begin(), kNotBuilt.end(), name) != kNotBuilt.end();
}

// Writes the row through the pointer before any refusal, so `row` must not be null. Dispatch
// relies on this: with no row it sends the reply and stops, while a refusal with a row is also
// recorded if the row asks for it. The order of the checks decides the reply: CWD without an
// argument before login gets 501, not 530.
std::string ftpPrecheck(std::string_view name, std::string_view arg, bool loggedIn,
                        const FtpCommand** row) {
  const FtpCommand* c = findFtpCommand(name);
  *row = c;
  // Both replies here are non-empty, as dispatch sends the text as it stands when there is no row.
  // ACCT gets 502, an unknown name such as XYZ gets 500.
  if (!c) {
    if (ftpCommandNotBuilt(name)) return "502 Command not implemented.";
    return "500 Command \"" + std::string(name) + "\" not understood.";
  }
  // Optional rows pass this test and the next, so PASS with an empty argument reaches its handler.
  if (c->arg == FtpCommand::Arg::Required && arg.empty())
    return "501 Syntax error: command needs an argument.";
  if (c->arg == FtpCommand::Arg::None && !arg.empty())
    return "501 Syntax error: command does not accept arguments.";
  // Rows with a path argument or a permission letter must also need a login: dispatch resolves the
  // path through fs_, which exists only after loggedIn, and reads the letters only for an
  // authenticated session.
  if (c->needsLogin && !loggedIn) return "530 Log in with USER and PASS first.";
  // Tests the bytes only; whether the path lies inside the home is checked in dispatch, which has
  // the file system. MFMT has pathArg false, since its argument begins with a time, so it skips
  // this test and its handler receives an empty path.
  if (c->pathArg && ftptext::badPathBytes(arg))
    return "501 can't decode path (server filesystem encoding is " +
           fs::kv_getfilesystemencoding() + ")";
  // Empty means no refusal so far, not that the command will run: USER passes here, yet dispatch
  // still answers 550 when TLS is forced and the control channel is not secure.
  return {};
}

}  // namespace kv
