// The state of a control connection across commands: what a new login on
// the same connection starts with, the pairing of a rename's two commands,
// the transfer parameters that have one value only, and the masking of
// password lines in the log and the replies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include "ftpd_fixture.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class FtpSessionState : public FtpdTest {
 protected:
  void SetUp() override {
    FtpdTest::SetUp();
    sql("update `ftp_user_server` set `perms`='elradfmwMT'");
    home = servers() + "/srv1";
    std::filesystem::create_directories(home);
  }
  std::string home;
};

// USER and REIN on a logged-in connection: the passive listener and an idle
// data connection go, the type is ASCII again.
TEST_F(FtpSessionState, ANewLoginStartsWithAFreshSession) {
  start();
  writeFile(home + "/lines.txt", "a\nb\n");
  struct Case {
    std::string reset;
    bool connectFirst;  // the data connection made before the reset
  } cases[] = {{"USER bob.1", false}, {"USER bob.1", true}, {"REIN", false}, {"REIN", true}};
  for (const auto& k : cases) {
    const std::string what = k.reset + (k.connectFirst ? ", connected" : ", listening");
    auto c = login();
    ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.") << what;
    const int port = epsvPort(c->ask("EPSV"));
    ASSERT_GT(port, 0) << what;
    std::unique_ptr<DataConn> early;
    if (k.connectFirst) {
      early = std::make_unique<DataConn>(port);
      ASSERT_TRUE(early->connected()) << what;
      EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.") << what;
    }
    const std::string r = c->ask(k.reset);
    if (k.reset == "REIN") {
      EXPECT_EQ(r, "230 Ready for new user.") << what;
      EXPECT_EQ(c->ask("USER bob.1"), "331 Username ok, send password.") << what;
    } else {
      EXPECT_EQ(r, "331 Previous account information was flushed, send password.") << what;
    }
    EXPECT_EQ(c->ask("PASS pw"), "230 Login successful") << what;
    if (early) {
      EXPECT_EQ(early->readAll(5s), "") << what << ": the old data connection is closed";
    }
    EXPECT_FALSE(DataConn(port).connected()) << what << ": the old passive port still listens";
    // No data connection is open for the new login: the transfer waits.
    EXPECT_EQ(c->ask("RETR lines.txt"), "150 File status okay. About to open data connection.")
        << what;
    DataConn d(epsvPort(c->ask("EPSV")));
    ASSERT_TRUE(d.connected()) << what;
    EXPECT_EQ(d.readAll(), "a\r\nb\r\n") << what << ": the type is ASCII again";
    EXPECT_EQ(c->reply(), "226 Transfer complete.") << what;
    EXPECT_EQ(c->ask("QUIT"), "221 Goodbye") << what;
    EXPECT_TRUE(c->waitClosed()) << what;
  }
}

// A QUIT that waits for a transfer is dropped by a new login; the transfer
// itself finishes.
TEST_F(FtpSessionState, ANewLoginDropsAPendingQuitAndLetsTheTransferFinish) {
  start();
  const std::string body(8 << 20, 'x');
  writeFile(home + "/big.bin", body);
  auto c = login();
  ASSERT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn d(epsvPort(c->ask("EPSV")));
  ASSERT_TRUE(d.connected());
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
  EXPECT_EQ(c->ask("RETR big.bin"), "125 Data connection already open. Transfer starting.");
  // Nothing is read yet: the transfer is still running.
  c->cmd("QUIT");
  EXPECT_EQ(c->ask("USER bob.1"), "331 Previous account information was flushed, send password.");
  EXPECT_EQ(d.readAll().size(), body.size());
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(c->ask("PASS pw"), "230 Login successful") << "the QUIT was dropped";
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

// A rename's target must come in the very next command after a successful
// RNFR; anything else in between forgets the source.
TEST_F(FtpSessionState, RntoMustDirectlyFollowASuccessfulRnfr) {
  settings([](Global::Settings& s) { s.forbiddenFiles = "\\.exe$"; });
  start();
  const std::string bad = "503 Bad sequence of commands: use RNFR first.";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;  // command, reply prefix
    bool renamed;                                            // a ends up as e
  } cases[] = {
      {"directly", {{"RNFR a", "350 "}, {"RNTO e", "250 "}}, true},
      {"after NOOP", {{"RNFR a", "350 "}, {"NOOP", "200 "}, {"RNTO e", bad}}, false},
      {"after an unknown command", {{"RNFR a", "350 "}, {"BOGUS", "500 "}, {"RNTO e", bad}}, false},
      {"after a refused RNTO",
       {{"RNFR a", "350 "}, {"RNTO no/dir/x", "550 "}, {"RNTO e", bad}},
       false},
      {"after a guarded RNTO",
       {{"RNFR a", "350 "}, {"RNTO x.exe", "550 "}, {"RNTO e", bad}},
       false},
      {"after a failed RNFR",
       {{"RNFR a", "350 "}, {"RNFR missing", "550 "}, {"RNTO e", bad}},
       false},
      {"the issue's sequence",
       {{"RNFR a", "350 "},
        {"RNTO no/dir/x", "550 "},
        {"PWD", "257 "},
        {"CWD /", "250 "},
        {"RNFR missing", "550 "},
        {"RNTO e", bad}},
       false},
      {"a later RNFR counts",
       {{"RNFR a", "350 "}, {"PWD", "257 "}, {"RNFR a", "350 "}, {"RNTO e", "250 "}},
       true},
  };
  for (const auto& k : cases) {
    std::filesystem::remove(home + "/e");
    writeFile(home + "/a", "A");
    auto c = login();
    for (const auto& [cmd, want] : k.steps) {
      const std::string r = c->ask(cmd);
      EXPECT_EQ(r.substr(0, want.size()), want) << k.name << ": " << cmd << " -> " << r;
    }
    EXPECT_EQ(std::filesystem::exists(home + "/e"), k.renamed) << k.name;
    EXPECT_EQ(std::filesystem::exists(home + "/a"), !k.renamed) << k.name;
  }
}

// MODE S and STRU F are the only mode and structure there are; ALLO needs
// nothing. None of them needs a permission letter.
TEST_F(FtpSessionState, ModeStruAndAllo) {
  sql("update `ftp_user_server` set `perms`='l'");
  start();
  {
    FtpClient c(port());
    c.reply();
    EXPECT_EQ(c.ask("MODE S"), "530 Log in with USER and PASS first.");
  }
  auto c = login();
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"MODE S", "200 Transfer mode set to: S."},
      {"mode s", "200 Transfer mode set to: S."},
      {"MODE B", "504 Unsupported transfer mode."},
      {"MODE C", "504 Unsupported transfer mode."},
      {"MODE SX", "504 Unsupported transfer mode."},
      {"MODE", "501 Syntax error: command needs an argument."},
      {"STRU F", "200 File structure set to: F."},
      {"stru f", "200 File structure set to: F."},
      {"STRU R", "504 Unsupported file structure."},
      {"STRU P", "504 Unsupported file structure."},
      {"STRU", "501 Syntax error: command needs an argument."},
      {"ALLO 1000", "202 No storage allocation necessary."},
      {"ALLO 1000 R 10", "202 No storage allocation necessary."},
      {"ALLO", "501 Syntax error: command needs an argument."},
      {"HELP MODE", "214 Syntax: MODE <sp> S (set transfer mode)"},
  };
  for (const auto& k : cases) EXPECT_EQ(c->ask(k.cmd), k.want) << k.cmd;
}

// A line whose first word is PASS, however it is spelt, never shows its
// argument: not in the log, not in the reply.
TEST_F(FtpSessionState, PasswordLinesAreMaskedHoweverTheyAreSpelt) {
  FtpTuning t = quick();
  t.brake.maxFailedLogins = 1000;
  start(t);
  struct Case {
    std::string line, secret;
  } cases[] = {
      {"PASS s3cretOne", "s3cretOne"},
      {"pass s3cretTwo", "s3cretTwo"},
      {"PaSs s3cretThree", "s3cretThree"},
      {" PASS s3cretFour", "s3cretFour"},
      {"   pass s3cretFive", "s3cretFive"},
      {"PASS\ts3cretSix", "s3cretSix"},
      {"\tPASS s3cretSeven", "s3cretSeven"},
      {"pAsS\t\ts3cretEight", "s3cretEight"},
      {"PASS  s3cretNine", "s3cretNine"},
      {" \tPaSs\ts3cretTen x", "s3cretTen"},
      // Ended by another control byte, or glued to the word.
      {std::string("PASS\0s3cretEleven", 17), "s3cretEleven"},
      {"PASS\vs3cretTwelve", "s3cretTwelve"},
      {"pass\rs3cretThirteen", "s3cretThirteen"},
      {"PASSs3cretFourteen", "s3cretFourteen"},
      {"PaSs\x01s3cretFifteen", "s3cretFifteen"},
  };
  for (const auto& k : cases) {
    FtpClient c(port());
    c.reply();
    ASSERT_EQ(c.ask("USER nobody.1"), "331 Username ok, send password.");
    const std::string r = c.ask(k.line);
    EXPECT_EQ(lower(r).find(lower(k.secret)), std::string::npos) << k.line << " -> " << r;
    EXPECT_EQ(c.ask("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(c.waitClosed());
  }
  // On a logged-in connection too.
  auto c = login();
  for (const auto& k : cases) {
    const std::string r = c->ask(k.line);
    EXPECT_EQ(lower(r).find(lower(k.secret)), std::string::npos) << k.line << " -> " << r;
  }
  EXPECT_EQ(c->ask("QUIT"), "221 Goodbye");
  ASSERT_TRUE(c->waitClosed());
  ASSERT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
  EXPECT_GE(log->count("<- PASS ******") + log->count("<- pass ******"), 2);
  for (const auto& l : log->texts())
    for (const auto& k : cases) EXPECT_EQ(lower(l).find(lower(k.secret)), std::string::npos) << l;
}

}  // namespace
}  // namespace kv::test
