// Logins over real sockets: the login table on both database engines, the
// failed-login pause and its end, the brake per address, the login and idle
// time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/strings.h"
#include "ftpd_fixture.h"
#include "services/ftpd/text.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

// Each test of this fixture runs once per database engine, so both must give the same verdict for
// every login in the table.
class FtpLoginTable : public FtpdTest, public ::testing::WithParamInterface<Engine> {};

TEST_P(FtpLoginTable, RepliesOfEachLogin) {
  // The database is chosen before any row is added and before the service starts, so that both
  // work on the engine under test.
  useDb(std::make_unique<EngineDb>(GetParam()));
  if (!db_->available()) GTEST_SKIP() << "no MariaDB here";
  addServer(2, "srv2", /*daemon=*/2);
  addServer(3, "srv3", 1, /*suspended=*/1);
  addServer(12, "srv12", 2, 1);
  addServer(13, "srv13", 1, 1);
  // An empty server name leaves no directory to serve: the password for bob.14 is right, yet the
  // login ends in the base dir error.
  addServer(14, "", 1);
  addUser(2, "bob.smith", pwHash());
  // The server id comes first, then the user id: this gives user 2 the letters el on server 1.
  grant(1, 2, "el");
  grant(2, 1, "elr");
  grant(3, 1, "elr");
  grant(14, 1, "elr");
  // The number in the name ties this user to server 12. It is granted server 13 as well, yet
  // _kv12_temp_ftp_.13 must fail. Server 12 is suspended and belongs to daemon 2, which would
  // refuse an ordinary user; the move to this daemon is what lets the login through.
  addUser(3, "_kv12_temp_ftp_", pwHash());
  grant(12, 3, "elradfmw");
  grant(13, 3, "elradfmw");
  // The temporary user of a move works on the move's destination only: 12
  // moves here, 13 from here to daemon 2 (this daemon is its source), 15
  // from daemon 2 to daemon 3.
  addServer(15, "srv15", 2, 1);
  addUser(13, "_kv15_temp_ftp_", pwHash());
  grant(15, 13, "elradfmw");
  addUser(14, "_kv13_temp_ftp_", pwHash());
  grant(13, 14, "elradfmw");
  sql("insert into `move_status` (`server_id`, `src_dmn`, `dst_dmn`, `status`, `message`) values "
      "(12, 2, 1, 'uploading', ''), (13, 1, 2, 'uploading', ''), (15, 2, 3, 'uploading', '')");
  addUser(4, "noletters", pwHash());
  grant(1, 4, "");
  addUser(5, "nullletters", pwHash());
  // A default Value stores NULL. NULL and the empty string both mean no rights, and a login with
  // the right password then fails with the same text as a wrong one.
  grant(1, 5, Value());
  addUser(6, "md5", CryptContext::hash("pw", CryptContext::Scheme::Md5));
  addUser(7, "sha256", CryptContext::hash("pw", CryptContext::Scheme::Sha256));
  addUser(8, "sha1", CryptContext::hash("pw", CryptContext::Scheme::Sha1));
  addUser(9, "des", CryptContext::hash("pw", CryptContext::Scheme::Des));
  addUser(10, "md5plus", "$1$ab+cd$Xw0Sd3670EuDVN6BXghyh/");  // "secret"
  // Stored as plain text, which is not taken as a hash: even the equal password "pw" gets the
  // unknown format reply. The bcrypt entry ends the same way.
  addUser(11, "plain", "pw");
  addUser(12, "bcrypt", "$2b$12$abcdefghijklmnopqrstuuQmS8S1kSNE5gPFTxfdMPnWEwI1ZQ2");
  for (int u = 6; u <= 12; ++u) grant(1, u, "elr");

  FtpTuning t = quick();
  t.brake.maxFailedLogins = 1000;
  start(t);
  const std::string ok = "230 Login successful", no = "530 Authentication failed.",
                    unknown = "530 Unknown password hash format: hash could not be identified";
  struct Case {
    // The login name is the user's name, a dot and the server id. The name may hold dots itself
    // (bob.smith.1), leading zeros are accepted (bob.001), and text after the digits is ignored
    // (bob.1x, bob.1.x). No digits, an empty user name or an id beyond 32 bits is an ordinary
    // failure.
    std::string name, pw, want;
  } cases[] = {
      {"bob.1", "pw", ok},
      {"bob.1", "wrong", no},
      {"bob.1", "", no},
      {"bob.smith.1", "pw", ok},
      {"bob.1x", "pw", ok},
      {"bob.1.x", "pw", ok},
      {"bob.001", "pw", ok},
      {"bob", "pw", no},
      {"bob.", "pw", no},
      {".1", "pw", no},
      {"bob.99999999999", "pw", no},
      {"bob.2", "pw", no},  // another daemon's server
      {"bob.3", "pw", no},  // suspended
      {"bob.14", "pw", "530 Invalid base dir \"none\""},
      {"_kv12_temp_ftp_.12", "pw", ok},
      {"_kv12_temp_ftp_.13", "pw", no},
      {"_kv13_temp_ftp_.13", "pw", no},  // this daemon is the move's source
      {"_kv15_temp_ftp_.15", "pw", no},  // another daemon's move
      {"noletters.1", "pw", no},
      {"nullletters.1", "pw", no},
      {"md5.1", "pw", ok},
      {"md5.1", "pW", no},
      {"sha256.1", "pw", ok},
      {"sha256.1", "p", no},
      {"sha1.1", "pw", ok},
      {"sha1.1", "pww", no},
      {"des.1", "pw", ok},
      {"des.1", "px", no},
      {"md5plus.1", "secret", ok},
      {"md5plus.1", "pw", no},
      {"plain.1", "pw", unknown},
      {"bcrypt.1", "pw", unknown},
  };
  for (const auto& c : cases) {
    // A new connection for each case, so that neither the count of failures nor a login carries
    // over to the next one.
    FtpClient cl(port());
    ASSERT_EQ(cl.reply().substr(0, 4), "220 ");
    // USER gets the same answer for every name, known or not; the verdict comes only with PASS.
    ASSERT_EQ(cl.ask("USER " + c.name), "331 Username ok, send password.");
    EXPECT_EQ(cl.ask("PASS " + c.pw), c.want) << c.name << " / " << c.pw;
  }
  // The server's directory is made at its first login (single-user mode).
  EXPECT_TRUE(std::filesystem::is_directory(servers() + "/srv12"));
}

INSTANTIATE_TEST_SUITE_P(Engines, FtpLoginTable, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_F(FtpdTest, GrantsChangedMidSessionApplyToTheNextCommand) {
  start();
  auto c = login();
  EXPECT_EQ(c->ask("CWD /"), "250 \"/\" is the current directory.");
  // Takes away e, the letter CWD needs. The session stays open and its next CWD is refused, so the
  // rights are not fixed at login.
  sql("update `ftp_user_server` set `perms`='lr' where `user_id`=1");
  EXPECT_EQ(c->ask("CWD /"), "550 Not enough privileges.");
  // The letters are restored first, so that the refusal after the next update can only come from
  // the suspension.
  sql("update `ftp_user_server` set `perms`='elr' where `user_id`=1");
  EXPECT_EQ(c->ask("CWD /"), "250 \"/\" is the current directory.");
  sql("update `server` set `suspended`=1 where `id`=1");
  EXPECT_EQ(c->ask("CWD /"), "550 Not enough privileges.");
  // PWD needs no letter and still answers on a suspended server.
  EXPECT_EQ(c->ask("PWD"), "257 \"/\" is the current directory.");
}

TEST_F(FtpdTest, AFailedLoginIsAnsweredAfterThePauseAndForgetsTheName) {
  FtpTuning t;  // the real 3 s
  start(t);
  FtpClient c(port());
  c.reply();
  c.ask("USER bob.1");
  // Taken before PASS is sent, so the measured time covers the whole pause; the bound of 2900 ms
  // leaves 100 ms of slack below the 3 s.
  const auto t0 = std::chrono::steady_clock::now();
  c.cmd("PASS wrong");
  c.cmd("NOOP");  // waits unread during the pause
  EXPECT_EQ(c.reply(), "530 Authentication failed.");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
  EXPECT_EQ(c.reply(), "200 NOOP command successful.");
  // The failure has cleared the name given by USER, so even the right password is out of sequence
  // now.
  EXPECT_EQ(c.ask("PASS pw"), "503 Login with USER first.");
  EXPECT_TRUE(log->contains("FTP: 127.0.0.1:"));
  EXPECT_TRUE(log->contains("] USER 'bob.1' failed login."));
}

TEST_F(FtpdTest, TheThirdFailureDisconnects) {
  start();
  FtpClient c(port());
  c.reply();
  // Three different names, one of them unknown and one on another daemon's server: failures are
  // counted per connection, not per name.
  for (const char* name : {"bob.1", "x.1", "bob.2"}) {
    c.ask(std::string("USER ") + name);
    const std::string r = c.ask("PASS wrong");
    if (std::string(name) == "bob.2") {
      EXPECT_EQ(r, "530 Authentication failed. Disconnecting.");
    } else {
      EXPECT_EQ(r, "530 Authentication failed.");
    }
  }
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(FtpdTest, PassWithoutUserAndTwice) {
  start();
  FtpClient c(port());
  c.reply();
  EXPECT_EQ(c.ask("PASS pw"), "503 Login with USER first.");
  c.ask("USER bob.1");
  EXPECT_EQ(c.ask("PASS pw"), "230 Login successful");
  EXPECT_EQ(c.ask("PASS pw"), "503 User already authenticated.");
  // USER on a logged-in session ends that login at once, not when the new password arrives, as the
  // refused PWD after it shows.
  EXPECT_EQ(c.ask("USER bob.1"), "331 Previous account information was flushed, send password.");
  EXPECT_EQ(c.ask("PWD"), "530 Log in with USER and PASS first.");
  EXPECT_EQ(c.ask("PASS pw"), "230 Login successful");
  EXPECT_EQ(c.ask("REIN"), "230 Ready for new user.");
  EXPECT_EQ(c.ask("PWD"), "530 Log in with USER and PASS first.");
  EXPECT_EQ(c.ask("QUIT"), "221 Goodbye.");
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(FtpdTest, AConnectionClosedInThePauseLeavesNothingBehind) {
  FtpTuning t;
  // Four times the 5 s allowed below for the connection to go, so the test passes only if the
  // disconnect itself ends the pause.
  t.failedLoginDelayMs = 20'000;
  start(t);
  {
    FtpClient c(port());
    c.reply();
    c.ask("USER bob.1");
    c.cmd("PASS wrong");
    // Waits until the service has read PASS; closing the client sooner could end the session
    // before any pause began.
    ASSERT_TRUE(eventually([&] { return log->contains("<- PASS ******"); }));
  }
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }, 5s))
      << "the connection stayed for the pause";
  EXPECT_TRUE(eventually([&] { return log->contains("FTP session closed (disconnect)."); }));
  server.reset();  // its timers went with it: nothing fires after the end
  // The line belongs to the end of the pause, which this session did not reach.
  EXPECT_FALSE(log->contains("failed login."));
}

TEST_F(FtpdTest, TheBrakeRefusesAnAddressAfterFiveFailures) {
  start();
  // A connection of the address that waits: it is refused with the rest.
  FtpClient waiting(port());
  // Reading the greeting makes sure this connection is already being served when the failures
  // start.
  waiting.reply();
  // Five failures from 127.0.0.1, over two connections.
  for (int conn = 0; conn < 2; ++conn) {
    FtpClient c(port());
    c.reply();
    // Two failures and then three make the five that trip the brake. The fifth is also the third
    // on its connection, so its text can differ and only the code is compared.
    for (int i = 0; i < (conn == 0 ? 2 : 3); ++i) {
      c.ask("USER bob.1");
      EXPECT_EQ(c.ask("PASS wrong").substr(0, 4), "530 ");
    }
  }
  EXPECT_EQ(waiting.reply(), "421 Too many failed logins, try again later.");
  EXPECT_TRUE(waiting.waitClosed());
  // A new connection gets the 421 in place of the 220 greeting.
  FtpClient again(port());
  EXPECT_EQ(again.reply(), "421 Too many failed logins, try again later.");
  EXPECT_TRUE(again.waitClosed());
  EXPECT_EQ(log->count("failed FTP logins from 127.0.0.1"), 1) << "one WARNING per episode";
  // Another address is not affected.
  FtpClient other(port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.connected());
  EXPECT_EQ(other.reply().substr(0, 4), "220 ");
  EXPECT_EQ(other.ask("USER bob.1"), "331 Username ok, send password.");
  EXPECT_EQ(other.ask("PASS pw"), "230 Login successful");
}

TEST_F(FtpdTest, TheSixthTryOnAnOpenConnectionIsRefused) {
  FtpTuning t = quick();
  // Above the five failures allowed per address; otherwise the third failure would close the
  // connection before the brake acts.
  t.maxLoginAttempts = 10;
  start(t);
  FtpClient c(port());
  c.reply();
  for (int i = 0; i < 5; ++i) {
    c.ask("USER bob.1");
    EXPECT_EQ(c.ask("PASS wrong"), "530 Authentication failed.");
  }
  c.ask("USER bob.1");
  // The password is right, so only the brake can be the reason for the refusal.
  EXPECT_EQ(c.ask("PASS pw"), "421 Too many failed logins, try again later.")
      << "no password is tried while the address is refused";
  EXPECT_TRUE(c.waitClosed());
}

TEST_F(FtpdTest, FailedLoginLinesAreThinnedPerAddress) {
  FtpTuning t = quick();
  t.maxLoginAttempts = 10;
  // Neither this limit nor the one per connection is reached by three failures, so the connection
  // stays open and only the thinning of log lines is at work.
  t.brake.maxFailedLogins = 100;
  // Far longer than the test runs: the first failure writes its line and the other two fall into
  // the same interval.
  t.brake.logIntervalMs = 60'000;
  start(t);
  FtpClient c(port());
  c.reply();
  for (int i = 0; i < 3; ++i) {
    c.ask("USER bob.1");
    c.ask("PASS wrong");
  }
  EXPECT_EQ(log->count("failed login."), 1);
}

TEST_F(FtpdTest, NoLoginInTimeClosesTheConnection) {
  FtpTuning t = quick();
  t.brake.loginTimeoutMs = 200;
  start(t);
  FtpClient c(port());
  c.reply();
  // USER alone does not stop the login timer; only a completed login does.
  c.ask("USER bob.1");
  EXPECT_EQ(c.reply(), "421 Login timeout.");
  EXPECT_TRUE(c.waitClosed());
  // A logged-in connection is not affected.
  auto d = login();
  // Twice the login time-out passes with nothing sent to the logged-in session.
  EXPECT_EQ(d->pending(400ms), "");
  EXPECT_EQ(d->ask("NOOP"), "200 NOOP command successful.");
}

TEST_F(FtpdTest, AnIdleConnectionIsClosed) {
  FtpTuning t = quick();
  t.idleTimeoutMs = 300;
  start(t);
  auto c = login();
  EXPECT_EQ(c->reply(), "421 Control connection timed out.");
  EXPECT_TRUE(c->waitClosed());
  EXPECT_TRUE(eventually([&] { return server->connectionCount() == 0; }));
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// A password line with any byte before PASS, or a word ending in PASS:
// neither a log line nor a reply carries the password, in any case.
TEST_F(FtpdTest, APasswordBehindAnyLeadingByteReachesNoLogLineAndNoReply) {
  // The zero byte is built with a count, because a literal "\0" would convert to an empty string.
  // The empty lead is the plain PASS command.
  const std::vector<std::string> leads = {
      "\v",       std::string(1, '\0'), "\f",   "\r", "\x7f", "\x1b",     "\x01 \t",
      "\xc2\xa0", "\xef\xbb\xbf",       "\xfe", "X",  "x",    "\x1b[1mX", "",
      " ",
  };
  const std::vector<std::string> seps = {" ", "\v", "\t", std::string(1, '\0'), "\x7f"};
  start();
  FtpClient c(port());
  c.reply();
  EXPECT_EQ(c.ask("USER bob.1"), "331 Username ok, send password.");
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < leads.size(); ++i) {
    for (std::size_t j = 0; j < seps.size(); ++j) {
      // Each pair of lead and separator gets its own password, from sekritaa to sekritoe, so a
      // leak names the line it came from. All letters are lower case, so lowering the reply or log
      // text finds a copy in any case.
      const std::string secret = "sekrit" + std::string(1, static_cast<char>('a' + i)) +
                                 std::string(1, static_cast<char>('a' + j));
      secrets.push_back(secret);
      const std::string line = leads[i] + "PASS" + seps[j] + secret;
      c.send(line + "\r\n");
      const std::string r = c.reply();
      EXPECT_EQ(strings::lower(r).find(secret), std::string::npos)
          << ftptext::escapeForLog(line) << " -> " << r;
      // Not logged in by any of them: the account stays as it was.
      if (r.rfind("230", 0) == 0) c.ask("USER bob.1");
    }
  }
  // Shows that each line got exactly one reply, the one with a leading bare CR included: an extra
  // reply would be read here instead.
  EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
  for (const auto& l : log->texts())
    for (const std::string& secret : secrets)
      EXPECT_EQ(strings::lower(l).find(secret), std::string::npos) << l;
}

TEST_F(FtpdTest, LineBreaksInALoginNameForgeNoLogLine) {
  start();
  FtpClient c(port());
  c.reply();
  // Only CR LF ends a command, so the single LF and CR are part of the login name. The log must
  // show them as a backslash and a letter, which keeps the entry on one line.
  c.send("USER x.1\nINFO FAKE\rline\r\n");
  EXPECT_EQ(c.reply(), "331 Username ok, send password.");
  EXPECT_EQ(c.ask("PASS wrong"), "530 Authentication failed.");
  ASSERT_TRUE(eventually([&] { return log->contains("failed login."); }));
  EXPECT_TRUE(log->contains("-[x.1\\nINFO FAKE\\rline] <- PASS ******"));
  EXPECT_TRUE(log->contains("USER 'x.1\\nINFO FAKE\\rline' failed login."));
  for (const auto& l : log->texts()) {
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
    EXPECT_EQ(l.find('\r'), std::string::npos) << l;
  }
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// Password checks run off the service's loop: a slow hash (a high rounds
// count) holds up its own PASS only.
class FtpSlowHash : public FtpdTest {
 protected:
  // The base set-up comes first because addUser and grant work on what it prepares. The 3,000,000
  // rounds make one check last long enough for the tests below to act while it runs.
  void SetUp() override {
    FtpdTest::SetUp();
    addUser(2, "slow", CryptContext::hash("pw", CryptContext::Scheme::Sha512, 3'000'000));
    grant(1, 2, "elr");
  }
};

TEST_F(FtpSlowHash, AnotherSessionIsServedWhileAHashIsChecked) {
  start();
  // Logged in before the slow check starts, so that its own password check can't end up waiting
  // behind it.
  auto other = login();
  FtpClient c(port());
  c.reply();
  ASSERT_EQ(c.ask("USER slow.1"), "331 Username ok, send password.");
  c.cmd("PASS pw");
  // Once this line is logged the service has taken the PASS, so the NOOP sent next really comes
  // after it.
  ASSERT_TRUE(log->waitFor("[slow.1] <- PASS ******"));
  EXPECT_EQ(other->ask("NOOP"), "200 NOOP command successful.");
  // Silence for 200 ms after the NOOP reply shows that the check was still running when the other
  // session was served.
  EXPECT_EQ(c.pending(200ms), "") << "the slow PASS was answered before the other session's NOOP";
  EXPECT_EQ(c.reply(), "230 Login successful");
}

TEST_F(FtpSlowHash, CommandsSentDuringTheCheckAreHandledAfterItInOrder) {
  start();
  FtpClient c(port());
  c.reply();
  // All six commands go out in one write. If USER bob.1 were handled during the check, it would
  // replace the login being checked, and the replies would no longer match this order.
  c.send("USER slow.1\r\nPASS pw\r\nPWD\r\nUSER bob.1\r\nPASS pw\r\nNOOP\r\n");
  EXPECT_EQ(c.reply(), "331 Username ok, send password.");
  EXPECT_EQ(c.reply(), "230 Login successful");
  EXPECT_EQ(c.reply(), "257 \"/\" is the current directory.");
  EXPECT_EQ(c.reply(), "331 Previous account information was flushed, send password.");
  EXPECT_EQ(c.reply(), "230 Login successful");
  EXPECT_EQ(c.reply(), "200 NOOP command successful.");
  // A wrong password: the verdict, then the pause, then the rest.
  c.send("USER slow.1\r\nPASS wrong\r\nNOOP\r\n");
  EXPECT_EQ(c.reply(), "331 Previous account information was flushed, send password.");
  EXPECT_EQ(c.reply(), "530 Authentication failed.");
  EXPECT_EQ(c.reply(), "200 NOOP command successful.");
}

TEST_F(FtpSlowHash, AVerdictForAClosedSessionIsDropped) {
  start();
  {
    FtpClient c(port());
    c.reply();
    ASSERT_EQ(c.ask("USER slow.1"), "331 Username ok, send password.");
    c.cmd("PASS pw");
    // The stored hash is read first, then the check is queued.
    ASSERT_TRUE(eventually([&] { return server->passwordChecks().queued() == 1; }));
  }
  EXPECT_TRUE(log->waitFor("[slow.1] FTP session closed (disconnect)."));
  // Taken out of the queue unrun, or run and its verdict dropped: either
  // way the check is over.
  auto& checks = server->passwordChecks();
  ASSERT_TRUE(eventually([&] { return checks.delivered() + checks.dropped() == 1; }));
  EXPECT_FALSE(log->contains("logged in."));
  EXPECT_FALSE(log->contains("failed login."));
  // A fresh login needs a password check of its own, so it also shows that checks still work after
  // the dropped one.
  auto c = login();
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

TEST_F(FtpSlowHash, TheServiceEndsWhileAHashIsChecked) {
  start();
  FtpClient c(port());
  c.reply();
  ASSERT_EQ(c.ask("USER slow.1"), "331 Username ok, send password.");
  c.cmd("PASS pw");
  ASSERT_TRUE(log->waitFor("[slow.1] <- PASS ******"));
  // Destroys the service with the check still under way: this must return, close the client's
  // connection and leave no login in the log.
  server.reset();
  EXPECT_TRUE(c.waitClosed());
  EXPECT_FALSE(log->contains("logged in."));
}

}  // namespace
}  // namespace kv::test
