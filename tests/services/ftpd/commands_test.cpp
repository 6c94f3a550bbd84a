// The command table's contents: its order (HELP lists it) and every row's
// flags, each flag as the set of commands that carry it, so that a changed
// flag of any row shows here.

#include "services/ftpd/commands.h"

#include <gtest/gtest.h>

#include <string>

#include "services/ftpd/connection.h"

namespace kv {
namespace {

// The names of the rows for which `has` holds, in table order, blank-separated.
template <class Pred>
std::string namesWhere(Pred has) {
  std::string out;
  for (const auto& row : ftpCommands())
    if (has(row)) {
      if (!out.empty()) out += ' ';
      out += row.name;
    }
  return out;
}

TEST(FtpCommandTable, OrderOfTheRows) {
  EXPECT_EQ(namesWhere([](const FtpCommand&) { return true; }),
            "USER PASS QUIT REIN NOOP SYST FEAT HELP STAT ABOR AUTH PBSZ PROT PWD XPWD CWD XCWD "
            "CDUP XCUP PASV EPSV PORT EPRT TYPE MODE STRU ALLO REST RETR STOR APPE STOU SIZE MDTM "
            "MFMT MKD XMKD RMD XRMD DELE RNFR RNTO SITE OPTS MLST MLSD LIST NLST");
}

TEST(FtpCommandTable, FlagsOfEveryRow) {
  using A = FtpCommand::Arg;
  EXPECT_EQ(namesWhere([](const FtpCommand& c) { return c.arg == A::None; }),
            "QUIT REIN NOOP SYST FEAT ABOR PWD XPWD CDUP XCUP PASV");
  EXPECT_EQ(namesWhere([](const FtpCommand& c) { return c.arg == A::Optional; }),
            "PASS HELP STAT EPSV STOU MLST MLSD LIST NLST");
  EXPECT_EQ(namesWhere([](const FtpCommand& c) { return !c.needsLogin; }),
            "USER PASS QUIT REIN NOOP SYST FEAT HELP STAT ABOR AUTH PBSZ PROT");
  EXPECT_EQ(namesWhere([](const FtpCommand& c) { return c.pathArg; }),
            "CWD XCWD RETR STOR APPE SIZE MDTM MKD XMKD RMD XRMD DELE RNFR RNTO MLST MLSD LIST "
            "NLST");
  EXPECT_EQ(namesWhere([](const FtpCommand& c) { return c.record; }),
            "REIN CWD XCWD STOR APPE STOU MFMT MKD XMKD RMD XRMD DELE RNFR RNTO SITE");
  std::string letters;
  for (const auto& c : ftpCommands())
    if (c.letter) letters += std::string(c.name) + ':' + c.letter + ' ';
  EXPECT_EQ(letters,
            "CWD:e XCWD:e CDUP:e XCUP:e RETR:r STOR:w APPE:a STOU:w SIZE:l MDTM:l MFMT:T MKD:m "
            "XMKD:m RMD:d XRMD:d DELE:d RNFR:f RNTO:f MLST:l MLSD:l LIST:l NLST:l ");
}

TEST(FtpCommandTable, HandlersAndHelpLines) {
  // The obsolete X spellings are the same commands.
  struct Alias {
    const char* name;
    const char* same;
  } aliases[] = {
      {"XPWD", "PWD"}, {"XCWD", "CWD"}, {"XCUP", "CDUP"}, {"XMKD", "MKD"}, {"XRMD", "RMD"}};
  for (const auto& a : aliases) {
    const FtpCommand* row = findFtpCommand(a.name);
    const FtpCommand* same = findFtpCommand(a.same);
    ASSERT_TRUE(row && same) << a.name;
    EXPECT_EQ(row->handler, same->handler) << a.name;
  }
  EXPECT_EQ(findFtpCommand("RETR")->handler, &FtpConnection::ftp_RETR);
  EXPECT_EQ(findFtpCommand("RNTO")->handler, &FtpConnection::ftp_RNTO);
  EXPECT_EQ(findFtpCommand("MLSD")->handler, &FtpConnection::ftp_MLSD);
  // Every help line starts with its command's name.
  for (const auto& c : ftpCommands())
    EXPECT_TRUE(c.help.starts_with(std::string(c.name) + ' ')) << c.name;
  EXPECT_EQ(findFtpCommand("SITE")->help, "SITE <sp> site-command (execute SITE command)");
  EXPECT_EQ(findFtpCommand("retr"), nullptr);
}

}  // namespace
}  // namespace kv
