// File commands, the forbidden-file guard and restart offsets, each as one
// table run in every file-system mode (single-user, the user agent double,
// the real user agent program).

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "ftp_modes.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// One exchange on the control connection: the line sent and the reply it must get.
struct Step {
  std::string cmd;
  std::string want;  // the whole reply; a trailing "*" makes it a prefix
};

// Plays the steps in order over one session, so each step sees the state the earlier ones left:
// directory, transfer type, pending rename source or restart offset. A mismatch is recorded but
// does not stop the table, so the first failure printed is the one to look at; later ones may only
// follow from it. `mode` serves the messages alone.
void runSteps(FtpClient& c, const std::vector<Step>& steps, const std::string& mode) {
  for (const auto& s : steps) {
    const std::string r = c.ask(s.cmd);
    // The emptiness test guards back(), which is undefined on an empty string. For "214-*" the
    // star is dropped and the first 4 characters, "214-", are compared; substr() clamps, so a
    // shorter reply fails the comparison instead of throwing.
    if (!s.want.empty() && s.want.back() == '*')
      EXPECT_EQ(r.substr(0, s.want.size() - 1), s.want.substr(0, s.want.size() - 1))
          << mode << ": " << s.cmd;
    else
      EXPECT_EQ(r, s.want) << mode << ": " << s.cmd;
  }
}

// Sets access and modification time alike to the whole second `t`. The flags are 0, so a link
// would be followed to its target.
void setMtime(const std::string& path, time_t t) {
  timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

using FtpFiles = FtpModeTest;

// The table is one story and its order matters: "new" must exist before "new/x" and is removed
// after it, a.txt turns into b.txt halfway, and the steps after that work on b.txt until DELE
// takes it away.
TEST_P(FtpFiles, ReplyTable) {
  startIn();
  put("a.txt", "hello");
  mkdirIn("dir");
  // 1000000000 seconds after the epoch is 2001-09-09 01:46:40 UTC, the 20010909014640 that MDTM
  // must give. The rename to b.txt comes in between, so the step also shows that renaming keeps
  // the time.
  setMtime(home() + "/a.txt", 1000000000);
  auto c = login();
  // Decides the MFMT reply. In multi-user mode the command is answered with 213 but the time in it
  // is still the old one, 20010909014640; otherwise it is the time asked for.
  const bool m = multi();
  // Edge cases in the steps: a quote in a directory name is doubled inside the quoted reply; a
  // finished RNTO uses up the source, so the next one gets 503; MFMT refuses 13 digits, month 13
  // and a missing name; SITE CHMOD takes 751 but refuses the four-digit 4755 and 1777. SIZE stays
  // 5 after TYPE A.
  runSteps(*c,
           {
               {"MKD new", "257 \"/new\" directory created."},
               {"MKD q\"uote", "257 \"/q\"\"uote\" directory created."},
               {"XMKD new/x", "257 \"/new/x\" directory created."},
               // The program makes a directory that is there already.
               {"MKD new", real() ? "257 \"/new\" directory created." : "550 File exists."},
               {"XRMD new/x", "250 Directory removed."},
               {"RMD new", "250 Directory removed."},
               {"RMD /", "550 Can't remove root directory."},
               {"RMD nope", "550 No such file or directory."},
               {"DELE nope", "550 No such file or directory."},
               {"RNTO b.txt", "503 Bad sequence of commands: use RNFR first."},
               {"RNFR nope", "550 No such file or directory."},
               {"RNFR /", "550 Can't rename home directory."},
               {"RNFR a.txt", "350 Ready for destination name."},
               {"RNTO b.txt", "250 Renaming ok."},
               {"RNTO c.txt", "503 Bad sequence of commands: use RNFR first."},
               {"SIZE b.txt", "213 5"},
               {"TYPE A", "200 Type set to: ASCII."},
               {"SIZE b.txt", "213 5"},
               {"SIZE dir", "550 \"/dir\" is not retrievable."},
               {"SIZE nope", "550 \"/nope\" is not retrievable."},
               {"MDTM b.txt", "213 20010909014640"},
               {"MDTM dir", "550 \"/dir\" is not retrievable."},
               {"MFMT 20200102030405 b.txt",
                m ? "213 Modify=20010909014640; /b.txt" : "213 Modify=20200102030405; /b.txt"},
               {"MFMT 2020010203040 b.txt", "501 Invalid time format."},
               {"MFMT 20201302030405 b.txt", "501 Invalid time format."},
               {"MFMT 20200102030405", "501 Invalid time format."},
               {"SITE CHMOD 4755 b.txt", "501 Invalid SITE CHMOD format."},
               {"SITE CHMOD abc b.txt", "501 Invalid SITE CHMOD format."},
               {"SITE CHMOD 1777 b.txt", "501 Invalid SITE CHMOD format."},
               {"SITE CHMOD 755", "501 Invalid SITE CHMOD format."},
               {"SITE CHMOD 751 b.txt", "200 SITE CHMOD successful."},
               {"SITE chmod 640 nope", "550 No such file or directory."},
               {"SITE HELP", "214-*"},
               {"SITE FOO bar", "500 Command \"SITE FOO\" not understood."},
               {"DELE b.txt", "250 File removed."},
           },
           GetParam());
  // Zeroed, so that if the stat below fails, st_mode is 0 and the directory check fails too
  // instead of reading an undefined value.
  struct stat st {};
  // On disk the name has a single quote character; the doubling seen in the MKD reply belongs to
  // the reply text.
  EXPECT_NE(::stat((home() + "/q\"uote").c_str(), &st), -1);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // With the real program the new directory must belong to the server's account, not to the
  // account the test runs under.
  if (real()) {
    EXPECT_EQ(st.st_uid, uidOf(serverUser())) << "made by the server's account";
  }
  EXPECT_FALSE(std::filesystem::exists(home() + "/b.txt"));
  // The mode was set before the file went.
  EXPECT_TRUE(eventually([&] {
    // Two forms of the log line are accepted: one with the command, its argument and the code, and
    // one with only the 200 reply of SITE.
    return logMatches(*log, R"(SITE CHMOD 751 b\.txt 200)") || logMatches(*log, "-> 200 SITE");
  }));
}

// One accepted mode change, then a refused one on the same file, with the mode on disk read after
// each.
TEST_P(FtpFiles, SiteChmodSetsPermissionBitsOnly) {
  startIn();
  put("s.sh", "#!/bin/sh\n");
  auto c = login();
  EXPECT_EQ(c->ask("SITE CHMOD 750 s.sh"), "200 SITE CHMOD successful.");
  struct stat st {};
  ASSERT_EQ(::stat((home() + "/s.sh").c_str(), &st), 0);
  // The mask 07777 takes in the setuid, setgid and sticky bits, so equality with 0750 also proves
  // that none of the three is set.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(c->ask("SITE CHMOD 4755 s.sh"), "501 Invalid SITE CHMOD format.");
  ASSERT_EQ(::stat((home() + "/s.sh").c_str(), &st), 0);
  // 04000 is the setuid bit that 4755 asks for. It must still be clear, so the 501 was given
  // without touching the file.
  EXPECT_EQ(st.st_mode & 07000, 0u);
}

// Tries the guard on commands that read, write, create, remove, rename or change a file, then
// shows that SIZE and MDTM on the same file are still answered.
TEST_P(FtpFiles, ForbiddenFileGuard) {
  // As a regular expression this is \.exe$, a literal dot and "exe" at the end. It is in lower
  // case while the file is Tool.EXE, so the refusals below also prove that the search ignores
  // case.
  settings([](Global::Settings& s) { s.forbiddenFiles = "\\.exe$"; });
  startIn();
  put("Tool.EXE", "MZ");
  put("a.txt", "a");
  auto c = login();
  const std::string no = "550 Permission denied (file type access restricted)";
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  runSteps(*c,
           {
               {"RETR Tool.EXE", no},
               {"STOR x.exe", no},
               {"APPE Tool.EXE", no},
               {"STOU x.exe", no},
               {"MKD d.exe", no},
               {"XMKD d.exe", no},
               {"RMD Tool.EXE", no},
               {"XRMD Tool.EXE", no},
               {"DELE Tool.EXE", no},
               {"RNFR Tool.EXE", no},
               {"SITE CHMOD 600 Tool.EXE", no},
               {"RNFR a.txt", "350 Ready for destination name."},
               {"RNFR Tool.exe", no},
               // A refused RNFR forgets the source, and so does a refused RNTO.
               {"RNTO b.txt", "503 Bad sequence of commands: use RNFR first."},
               {"RNFR a.txt", "350 Ready for destination name."},
               {"RNTO b.exe", no},
               {"RNTO b.txt", "503 Bad sequence of commands: use RNFR first."},
               {"RNFR a.txt", "350 Ready for destination name."},
               {"RNTO b.txt", "250 Renaming ok."},
               {"REST 100", "350 Restarting at position 100."},
               {"REST 0", "350 Restarting at position 0."},
               {"SIZE Tool.EXE", "213 2"},
               {"MDTM Tool.EXE", "213 *"},
               {"NOOP", "200 NOOP command successful."},  // APPE gave one reply only
           },
           GetParam());
  // The disk must agree with the replies: Tool.EXE outlived DELE and RMD, b.txt comes from the one
  // rename that was allowed, and the refused uploads and MKDs left nothing behind.
  EXPECT_TRUE(std::filesystem::exists(home() + "/Tool.EXE"));
  EXPECT_TRUE(std::filesystem::exists(home() + "/b.txt"));
  EXPECT_FALSE(std::filesystem::exists(home() + "/x.exe"));
  EXPECT_FALSE(std::filesystem::exists(home() + "/d.exe"));
}

// The guard follows a link to where it leads: a link with an allowed name
// to a forbidden file is refused like the file itself.
TEST_P(FtpFiles, GuardAppliesToTheTargetOfALink) {
  // Two alternatives: a name ending in .exe, or "plugins" anywhere in the path. The second is what
  // catches a file reached through the link to that directory.
  settings([](Global::Settings& s) { s.forbiddenFiles = "\\.exe$|plugins"; });
  startIn();
  put("Tool.EXE", "MZ");
  put("a.txt", "a");
  mkdirIn("plugins");
  // The targets are relative and resolve from the home, where the links lie. An absolute target
  // would get the reply for a path outside the root in multi-user mode, and the guard's own reply
  // could not be tested there.
  for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
           {"Tool.EXE", "alias.txt"}, {"a.txt", "ok.txt"}, {"plugins", "addons"}}) {
    std::filesystem::create_symlink(target, home() + "/" + name);
    own(home() + "/" + name);
  }
  auto c = login();
  const std::string no = "550 Permission denied (file type access restricted)";
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // alias.txt and addons/x.jar do not match the pattern as typed; they are refused for Tool.EXE
  // and plugins/x.jar, where they lead. ok.txt leads to a.txt, which matches nothing, so its RETR
  // starts. No data connection is ever made for it, and NOOP must be answered all the same.
  runSteps(*c,
           {
               {"RETR alias.txt", no},
               {"STOR alias.txt", no},
               {"APPE alias.txt", no},
               {"DELE alias.txt", no},
               {"RNFR alias.txt", no},
               {"SITE CHMOD 600 alias.txt", no},
               {"STOR addons/x.jar", no},
               {"RETR ok.txt", "150 File status okay. About to open data connection."},
               {"NOOP", "200 NOOP command successful."},
           },
           GetParam());
  // Unchanged contents show that neither STOR, APPE nor DELE worked through alias.txt.
  EXPECT_EQ(readFile(home() + "/Tool.EXE"), "MZ");
  struct stat st {};
  // Looks at the target, because a mode change made through the link would land there.
  ASSERT_EQ(::stat((home() + "/Tool.EXE").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0777, 0600u) << "its mode changed through the link";
  EXPECT_FALSE(std::filesystem::exists(home() + "/plugins/x.jar"));
}

TEST_P(FtpFiles, GuardSearchesTheResolvedPathAndTheTypedArgument) {
  // Each alternative serves other steps: "plugins" appears only in the resolved path once CWD has
  // gone there, "^$" matches only an empty argument, and "100" matches the argument of REST, which
  // is no path at all.
  settings([](Global::Settings& s) { s.forbiddenFiles = "plugins|^$|100"; });
  startIn();
  mkdirIn("plugins");
  put("plugins/x.jar", "jar");
  auto c = login();
  const std::string no = "550 Permission denied (file type access restricted)";
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // RETR x.jar is refused although the typed name matches nothing, since it resolves to
  // /plugins/x.jar. REST 99 passes because "99" matches no alternative. CWD and SIZE are answered
  // even on a matching path, so the guard does not cover them.
  runSteps(*c,
           {
               {"CWD plugins", "250 \"/plugins\" is the current directory."},
               {"RETR x.jar", no},
               {"DELE x.jar", no},
               {"STOU", no},  // the empty prefix matches "^$"
               {"REST 100", no},
               {"REST 99", "350 Restarting at position 99."},
               {"SIZE x.jar", "213 3"},
           },
           GetParam());
}

// A link whose target is an absolute path inside the home: the jail test
// resolves it as inside, while the user agent program, which resolves
// beneath the server directory, refuses it as leading out. That refusal is
// answered as a path outside the root, not with the kernel's words.
TEST_P(FtpFiles, ALinkTheProgramTakesForLeadingOutGetsTheOutsideReply) {
  startIn();
  put("f.txt", "abc");
  mkdirIn("d");
  put("d/in.txt", "in");
  // Absolute targets on purpose: the relative links of the test above are followed in every mode,
  // these are not.
  std::filesystem::create_symlink(home() + "/f.txt", home() + "/abs.txt");
  std::filesystem::create_symlink(home() + "/d", home() + "/absdir");
  own(home() + "/abs.txt");
  own(home() + "/absdir");
  auto c = login();
  // The reply names "/" whatever path was asked for, so one string serves all four commands.
  const std::string out = "550 \"/\" points to a path which is outside the user's root directory.";
  const std::string opened = "150 File status okay. About to open data connection.";
  const bool m = multi();
  runSteps(*c,
           {
               {"RETR abs.txt", m ? out : opened},
               {"DELE absdir/in.txt", m ? out : "250 File removed."},
               {"MKD absdir/new", m ? out : "257 \"/absdir/new\" directory created."},
               {"STOR absdir/up.txt", m ? out : opened},
               {"NOOP", "200 NOOP command successful."},
           },
           GetParam());
  // DELE is refused in multi-user mode and goes through the link otherwise, so in.txt must survive
  // exactly when `m` is true.
  EXPECT_EQ(std::filesystem::exists(home() + "/d/in.txt"), m);
}

TEST_P(FtpFiles, MissingLetterComesBeforeTheGuard) {
  // These letters include r, so RETR gets as far as the guard, but none that DELE, STOR or SITE
  // CHMOD need. The first three replies therefore speak of privileges and only the last one of the
  // file type.
  sql("update `ftp_user_server` set `perms`='elr'");
  settings([](Global::Settings& s) { s.forbiddenFiles = "\\.exe$"; });
  startIn();
  put("Tool.exe", "MZ");
  auto c = login();
  EXPECT_EQ(c->ask("DELE Tool.exe"), "550 Not enough privileges.");
  EXPECT_EQ(c->ask("STOR Tool.exe"), "550 Not enough privileges.");
  EXPECT_EQ(c->ask("SITE CHMOD 600 Tool.exe"), "550 Not enough privileges.");
  EXPECT_EQ(c->ask("RETR Tool.exe"), "550 Permission denied (file type access restricted)");
}

// One restart-offset case: the file before, the commands with their replies
// (a transfer command gets a passive data connection first; `up` is what
// it uploads), what was downloaded, the file after.
struct RestCase {
  std::string name;
  // nullopt: the case starts without the file.
  std::optional<std::string> before;
  std::vector<Step> steps;  // RETR, STOR, APPE open a data connection first
  // Sent for STOR and APPE steps that expect the 150 reply; a refused step sends nothing.
  std::string up;
  // Compared in every case, so it stays empty where nothing is downloaded.
  std::string down;
  std::optional<std::string> after;  // nullopt: no file
};

// The cases share one session and one file name, "f". An offset or a reply left over from one case
// would spoil the next, which is why each step's replies are read to the end.
TEST_P(FtpFiles, RestartOffsetTable) {
  startIn();
  const bool m = multi();
  const std::string f100(100, '.');
  const std::string f50(50, '-');
  const std::string okStart = "150 File status okay. About to open data connection.";
  std::string replaced = f100;
  // Bytes 10 to 14 are overwritten and bytes 15 to 99 stay, so the length is still 100. This is
  // the result outside multi-user mode; with the user agent the file ends after byte 14.
  replaced.replace(10, 5, "ABCDE");
  // An offset may equal the size but not pass it: with 10 bytes, REST 10 downloads nothing and
  // REST 11 is refused. REST 3 yields the 7 bytes from "3" on. REST itself knows no file and
  // accepts 11; the refusal comes with the transfer. APPE's 450 leaves the offset pending, so the
  // STOR after it writes "ab" at byte 2: "01ab", followed by "456789" outside multi-user mode.
  const std::vector<RestCase> cases = {
      {"offset beyond the end of an upload",
       f50,
       {{"REST 100", "350 Restarting at position 100."},
        {"STOR f", m ? "550 Invalid REST parameter." : "554 Invalid REST parameter"}},
       "",
       "",
       f50},
      {"offset beyond the end of a download",
       "0123456789",
       {{"REST 11", "350 Restarting at position 11."},
        {"RETR f", m ? "550 Invalid REST parameter." : "554 Invalid REST parameter"}},
       "",
       "",
       "0123456789"},
      {"offset at the end of a download",
       "0123456789",
       {{"REST 10", "350 Restarting at position 10."}, {"RETR f", okStart}},
       "",
       "",
       "0123456789"},
      {"offset inside a download",
       "0123456789",
       {{"REST 3", "350 Restarting at position 3."}, {"RETR f", okStart}},
       "",
       "3456789",
       "0123456789"},
      {"offset inside an upload",
       f100,
       {{"REST 10", "350 Restarting at position 10."}, {"STOR f", okStart}},
       "ABCDE",
       "",
       // The user agent program keeps nothing after the data it wrote.
       m ? std::string(10, '.') + "ABCDE" : replaced},
      {"REST 0 is no restart",
       f100,
       {{"REST 0", "350 Restarting at position 0."}, {"STOR f", okStart}},
       "xy",
       "",
       "xy"},
      {"a failed RETR spends the offset",
       "0123456789",
       {{"REST 4", "350 Restarting at position 4."},
        {"RETR missing", "550 No such file or directory."},
        {"RETR f", okStart}},
       "",
       "0123456789",
       "0123456789"},
      {"APPE waits while an offset is pending, STOR takes it",
       "0123456789",
       {{"REST 2", "350 Restarting at position 2."},
        {"APPE f", "450 Can't APPE while REST request is pending."},
        {"STOR f", okStart}},
       "ab",
       "",
       m ? "01ab" : "01ab456789"},
      {"APPE makes a missing file", std::nullopt, {{"APPE f", okStart}}, "new", "", "new"},
      {"APPE adds after the last byte", "old", {{"APPE f", okStart}}, "+new", "", "old+new"},
      {"STOR with an offset on a missing file",
       std::nullopt,
       {{"REST 5", "350 Restarting at position 5."}, {"STOR f", "550 No such file or directory."}},
       "",
       "",
       std::nullopt},
      {"bad offsets",
       "x",
       {{"REST -1", "501 Invalid parameter."},
        {"REST x", "501 Invalid parameter."},
        {"REST +7", "350 Restarting at position 7."},
        {"REST 0", "350 Restarting at position 0."}},
       "",
       "",
       "x"},
  };
  auto c = login();
  // Must come before TYPE I: a new session is in ASCII mode, where REST is refused.
  EXPECT_EQ(c->ask("REST 5"), "501 Resuming transfers not allowed in ASCII mode.");
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  for (const auto& k : cases) {
    SCOPED_TRACE(GetParam() + ": " + k.name);
    // Does nothing when the file is missing, as before a case that follows one without a file.
    std::filesystem::remove(home() + "/f");
    if (k.before) put("f", *k.before);
    // Forgets the calls of earlier cases, so that the check at the end of the loop counts this
    // case alone.
    if (fake_) fake_->clearCalls();
    std::string down;
    for (const auto& s : k.steps) {
      const bool transfer =
          s.cmd.starts_with("RETR") || s.cmd.starts_with("STOR") || s.cmd.starts_with("APPE");
      // A transfer that is expected to fail is handled like a plain command: its error is its only
      // reply, and waiting for a 226 after it would never end.
      if (!transfer || s.want != okStart) {
        EXPECT_EQ(c->ask(s.cmd), s.want) << s.cmd;
        continue;
      }
      EXPECT_EQ(c->ask(s.cmd), s.want) << s.cmd;
      // The data connection is made after the 150 reply: the server accepts the command first and
      // the transfer waits until PASV has been asked and the client has connected.
      DataConn d(pasvPort(c->ask("PASV")));
      if (s.cmd.starts_with("RETR")) {
        down = d.readAll();
      } else {
        d.sendAll(k.up);
        // Closing marks the end of the upload; the server cannot report 226 before it sees that.
        d.close();
      }
      EXPECT_EQ(c->reply(), "226 Transfer complete.") << s.cmd;
    }
    EXPECT_EQ(down, k.down);
    if (k.after)
      EXPECT_EQ(readFile(home() + "/f"), *k.after);
    else
      EXPECT_FALSE(std::filesystem::exists(home() + "/f"));
    // Here the refusal must come before the file is opened for writing, since opening it could
    // already empty it.
    if (fake_ && k.name == "offset beyond the end of an upload") {
      EXPECT_TRUE(fake_->callsOf("fileOpenWrite").empty()) << "the user agent wrote nothing";
    }
  }
}

TEST_P(FtpFiles, OnlyRegularFilesAreOpened) {
  startIn();
  mkdirIn("dir");
  // Opening a FIFO normally blocks until the other end is opened too, so a server that opened it
  // without care would hang on the first RETR.
  ASSERT_EQ(::mkfifo((home() + "/fifo").c_str(), 0666), 0);
  own(home() + "/fifo");
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // Answered at once: nothing waits for a writer of the FIFO.
  EXPECT_EQ(c->ask("RETR fifo"), "550 Not a regular file.");
  EXPECT_EQ(c->ask("STOR fifo"), "550 Not a regular file.");
  EXPECT_EQ(c->ask("APPE fifo"), "550 Not a regular file.");
  EXPECT_EQ(c->ask("RETR dir"), "550 Is a directory.");
  EXPECT_EQ(c->ask("STOR dir"), "550 Is a directory.");
  // Shows that the refusals left no second reply behind and the session is still in step.
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

// Covers both orders: the first STOU is sent before its data connection and gets 150, the second
// finds one open already and gets 125.
TEST_P(FtpFiles, StouMakesANewFile) {
  startIn();
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  const std::string r = c->ask("STOU");
  std::smatch mm;
  // `mm` holds iterators into `r`, so the reply must stay a named string for as long as mm[1] is
  // read. ASSERT stops the test if there is no file name to go on with.
  ASSERT_TRUE(std::regex_match(r, mm, std::regex(R"(150 FILE: (stou\.[a-z0-9]+))"))) << r;
  DataConn d(pasvPort(c->ask("PASV")));
  d.sendAll("unique");
  d.close();
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(readFile(home() + "/" + mm[1].str()), "unique");
  // Connected before STOU is sent; the NOOP adds a round trip in between, so the server has had
  // time to take the connection.
  DataConn e(epsvPort(c->ask("EPSV")));
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
  // The argument is a prefix: the server adds characters of its own after "up.", just as it does
  // after "stou." when no argument is given.
  const std::string r2 = c->ask("STOU up.");
  ASSERT_TRUE(std::regex_match(r2, mm, std::regex(R"(125 FILE: (up\.[a-z0-9]+))"))) << r2;
  e.sendAll("second");
  e.close();
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(readFile(home() + "/" + mm[1].str()), "second");
  EXPECT_TRUE(eventually([&] { return logMatches(*log, R"(STOU .*up\.[a-z0-9]+ completed=1)"); }));
}

TEST_P(FtpFiles, Utf8NamesLieOnDiskAsUtf8) {
  startIn();
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // The bytes c3 a4 and c3 bc are "ä" and "ü" in UTF-8. A hex escape runs on over any hex digit
  // that follows, so a name with a letter from a to f right after the escape would need the
  // literal split.
  const std::string name = "K\xc3\xa4se-\xc3\xbc.txt";
  EXPECT_EQ(c->ask("STOR " + name), "150 File status okay. About to open data connection.");
  {
    // The inner block ends the connection, and with it the upload, before the final reply is read.
    DataConn d(pasvPort(c->ask("PASV")));
    d.sendAll("umlaut");
  }
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(readFile(home() + "/" + name), "umlaut");
  EXPECT_EQ(c->ask("RETR " + name), "150 File status okay. About to open data connection.");
  DataConn d(pasvPort(c->ask("PASV")));
  EXPECT_EQ(d.readAll(), "umlaut");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
}

// The user agent's statuses become the reasons of the replies; an upload
// whose program did not end cleanly is no success.
TEST_P(FtpFiles, AgentStatusesBecomeReasons) {
  if (!fake_) GTEST_SKIP() << "the double chooses the failure";
  startIn();
  put("f", "data");
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  // 13 is EACCES. The reply uses the system's words for the number, not the agent's message "f:
  // denied".
  fake_->fail("fileOpenRead", 13, "f: denied", 1);
  EXPECT_EQ(c->ask("RETR f"), "550 Permission denied.");
  // An append whose file size cannot be learnt is refused: written from
  // offset 0 it would replace the file.
  fake_->fail("fileStat", 13, "f: denied", 1);
  EXPECT_EQ(c->ask("APPE f"), "550 Permission denied.");
  EXPECT_EQ(readFile(home() + "/f"), "data");
  // 28 is ENOSPC. The failure comes at the close, after the 150 reply and the data, so it can only
  // be reported as a 426 in the final reply.
  fake_->failClose("fileOpenWrite", 28, "f: No space left on device");
  EXPECT_EQ(c->ask("STOR f"), "150 File status okay. About to open data connection.");
  {
    DataConn d(pasvPort(c->ask("PASV")));
    d.sendAll("new data");
  }
  EXPECT_EQ(c->reply(), "426 No space left on device; transfer aborted.");
  EXPECT_EQ(readFile(home() + "/f"), "data");
  // bytes=8 is the length of "new data": all of it was received, yet the transfer is logged as not
  // completed.
  EXPECT_TRUE(eventually([&] { return logMatches(*log, R"(STOR .*/f completed=0 bytes=8)"); }));
}

// Each TEST_P above runs once per string, and GetParam() returns that string; modeName forms the
// end of the test's name.
INSTANTIATE_TEST_SUITE_P(Modes, FtpFiles, ::testing::Values("standard", "fake", "real"), modeName);

}  // namespace
}  // namespace kv::test
