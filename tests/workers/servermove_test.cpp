// The server move's shared pieces and the move request (`migrate`) on the
// source: refusals, what an accepted request writes, one move per server,
// the start refusal, and a move whose callback is dropped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/crypt_context.h"
#include "base/fs.h"
#include "instance/kvinstance.h"
#include "services/ftpd/authorizer.h"
#include "workers/servermove.h"
#include "workers/servermove_support.h"

namespace kv::test {
namespace {

using namespace servermove;

// The pack's digest, taken on the sending thread or beside it, is the
// SHA-256 of exactly the bytes handed over, however they are cut.
TEST(MovePieces, TheDigestIsTheSha256OfTheBytesHandedOver) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t block;  // the bytes handed over per call
  };
  // Zero bytes means no update call at all, so the digest must be that of empty input. The fourth
  // case hands over 9449529 bytes in 145 calls, 144 of 65521 and a last one of 14505, so that
  // calls do not end where pieces do.
  const std::vector<Case> cases = {
      {"nothing", 0, 1},
      {"one byte", 1, 1},
      {"one piece exactly", 1 << 20, 64 * 1024},
      {"odd blocks over several pieces", (9 << 20) + 12345, 65521},
      {"one large call", (3 << 20) + 1, (3 << 20) + 1},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data(c.size, '\0');
    // The product alone repeats every 256 bytes. The shifted term changes every 512, so
    // neighbouring blocks differ and one taken twice or left out changes the digest.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
    const std::string file = tmp.sub("data");
    // The stream is a temporary that is closed at the end of this statement, so sha256sum reads
    // the whole file. Truncating matters because the cases share one file name.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
    const RunResult sum = runProgram({"sha256sum", file});
    ASSERT_EQ(sum.status, 0);
    // sha256sum prints 64 hex digits first and the file name after them.
    const std::string want = sum.out.substr(0, 64);
    PackDigest inline_;
    // Both digests get the same calls in the same order, so a difference between them can only
    // come from how each one works.
    DigestBeside beside;
    for (std::size_t at = 0; at < data.size(); at += c.block) {
      const std::size_t n = std::min(c.block, data.size() - at);
      inline_.update(data.data() + at, n);
      beside.update(data.data() + at, n);
    }
    EXPECT_EQ(inline_.hex(), want);
    EXPECT_EQ(beside.hex(), want);
    EXPECT_TRUE(isPackDigest(want));
  }
}

TEST(MovePieces, CommandVariablesAreTheTenOfAMove) {
  Global::Settings saved = Global::current();
  Global::Settings s = saved;
  s.packFile = "p.zip";
  s.baseDir = "/b";
  s.daemonDir = "/b/d";
  s.dataDir = "/b/data";
  s.templatesDir = "/t";
  s.serversDir = "/b/servers";
  Global::apply(s);
  // Only the id, the directory and its name are passed in. The other seven values come from the
  // settings, which therefore have to be applied before this call.
  const CmdVars v = cmdVars(12, "/b/servers/x", "x");
  // The settings are global, and they are put back before the first assertion, since a failed
  // ASSERT leaves the test at once and would skip a later restore.
  Global::apply(saved);
  const std::map<std::string, std::string> want = {{"FILE", "p.zip"},
                                                   {"KESTROVANE_DIR", "/b"},
                                                   {"BASE_DIR", "/b"},
                                                   {"DAEMON_DIR", "/b/d"},
                                                   {"DATA_DIR", "/b/data"},
                                                   {"TEMPLATES_DIR", "/t"},
                                                   {"SERVERS_DIR", "/b/servers"},
                                                   {"SERVER_ID", "12"},
                                                   {"SERVER_DIR", "/b/servers/x"},
                                                   {"SERVER_DIRNAME", "x"}};
  // Equal sizes together with the lookup of each wanted name rule out an extra variable as well as
  // a missing one.
  ASSERT_EQ(v.size(), want.size());
  for (const auto& [k, val] : want) {
    // Has to stop the test when the name is missing, because at() on the next line would throw.
    ASSERT_TRUE(v.count(k)) << k;
    EXPECT_EQ(v.at(k).value, val) << k;
  }
  // A placeholder outside the ten stays.
  EXPECT_EQ(Global::buildCmd("zip {FILE} {PORT}", v),
            (std::vector<std::string>{"zip", "p.zip", "{PORT}"}));
}

TEST(MovePieces, TemporaryPasswordsAreLongRandomAndAlphanumeric) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string p = tempPassword();
    ASSERT_EQ(p.size(), kTempPasswordLength);
    // The cast is needed because isalnum is undefined for a negative char.
    for (char c : p) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << p;
    seen.insert(p);
  }
  // The set drops duplicates, so 50 entries mean that no two of the 50 passwords were equal.
  EXPECT_EQ(seen.size(), 50u);
}

// Adds nothing to MoveTest but a suite name of its own; the tests need its database and servers
// directory.
class MoveHash : public MoveTest {};

TEST_F(MoveHash, EachSchemeHashesAndTheFtpLoginAcceptsIt) {
  // Pairs a scheme setting with the start of the hash it must give. An empty prefix stands for
  // DES-crypt, whose hashes carry no $ marker and are identified instead. An unknown or empty
  // scheme falls back to MD5-crypt.
  const std::vector<std::pair<std::string, std::string>> cases = {{"sha1_crypt", "$sha1$"},
                                                                  {"sha256_crypt", "$5$"},
                                                                  {"sha512_crypt", "$6$"},
                                                                  {"md5_crypt", "$1$"},
                                                                  {"des_crypt", ""},
                                                                  {"no_such_scheme", "$1$"},
                                                                  {"", "$1$"}};
  exec("insert into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (7,'s7',2,1)");
  // The row describes a move from daemon 2 to this daemon that is still uploading, the state in
  // which the temporary user has to be able to log in here.
  exec("insert into `move_status` values (7,2," + std::to_string(Global::id) + ",'uploading','')");
  KestrovaneAuthorizer auth(serversDir());
  auth.setDb(Global::db);
  for (const auto& [scheme, prefix] : cases) {
    SCOPED_TRACE(scheme);
    Global::Settings s = Global::current();
    s.ftpTempPassCrypt = scheme;
    // hashTempPassword gets nothing but the password, so the scheme has to be in the settings
    // before it is called.
    Global::apply(s);
    const std::string pw = tempPassword();
    const std::string hash = hashTempPassword(pw);
    if (prefix.empty()) {
      EXPECT_EQ(CryptContext::identify(hash), CryptContext::Scheme::Des) << hash;
    } else {
      EXPECT_EQ(hash.rfind(prefix, 0), 0u) << hash;
    }
    // Each round starts without users and links, so the login can only be checked against the hash
    // made in this round.
    exec("delete from `ftp_user`");
    exec("delete from `ftp_user_server`");
    Global::db->execute("insert into `ftp_user` (`id`,`name`,`password`) values (5,?,?)",
                        {Value(tempFtpUserName(7)), Value(hash)});
    // The login name is the stored user name, a dot and the server id, here _kv7_temp_ftp_.7, and
    // this row is what ties user 5 to server 7.
    exec("insert into `ftp_user_server` values (7,5,'elradfmw')");
    // The login of a suspended server that still belongs to another daemon.
    EXPECT_NO_THROW(auth.validate_authentication("_kv7_temp_ftp_.7", pw));
    // (DES-crypt reads only the first eight characters.)
    EXPECT_THROW(auth.validate_authentication("_kv7_temp_ftp_.7", "x" + pw), LoginRefused);
  }
}

TEST_F(MoveHash, StatusWritesAndUserRemovalTouchOnlyTheirRows) {
  exec("insert into `move_status` values (7,1,2,'error','old text')");
  // Without a database the call must return quietly and leave the row alone.
  setMoveState(nullptr, 7, "packing");
  EXPECT_EQ(moveRow(7), std::make_pair(std::string("error"), std::string("old text")));
  // A new state also clears the message of the earlier one.
  setMoveState(Global::db.get(), 7, "packing");
  EXPECT_EQ(moveRow(7), std::make_pair(std::string("packing"), std::string("")));
  // Server 8 has no row, and setting a state must not create one; only the row of server 7 is
  // counted below.
  setMoveState(Global::db.get(), 8, "packing");
  EXPECT_EQ(count("select count(*) from `move_status`"), 1);

  exec("insert into `ftp_user` (`id`,`name`,`password`) values (5,'_kv7_temp_ftp_','x')");
  exec("insert into `ftp_user` (`id`,`name`,`password`) values (6,'bob','x')");
  exec("insert into `ftp_user_server` values (7,5,'elradfmw'),(8,5,'elradfmw'),(7,6,'e')");
  // The user is picked by the temporary name of server 7, not by its links, so bob keeps his link
  // to the same server.
  delFtpUser(Global::db.get(), 7);
  EXPECT_EQ(count("select count(*) from `ftp_user` where `id`=5"), 0);
  EXPECT_EQ(count("select count(*) from `ftp_user` where `id`=6"), 1);
  EXPECT_EQ(count("select count(*) from `ftp_user_server`"), 2);  // (8,5) and bob's stay
  delFtpUser(Global::db.get(), 9);                                // no such user: nothing, no error
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 1);

  std::filesystem::create_directories(serversDir() + "/s7");
  std::ofstream(serversDir() + "/s7/_kv_move.zip") << "x";
  delPack(DummyServer(7, "s7"));
  EXPECT_FALSE(std::filesystem::exists(serversDir() + "/s7/_kv_move.zip"));
  delPack(DummyServer(7, "s7"));  // already gone: quiet
}

// The move request through the server's command table.
class MoveRequest : public MoveTest {
 protected:
  // The base fixture comes first because exec and serversDir depend on it. The move hook and the
  // rows have to be in place before the server is made from its row.
  void SetUp() override {
    MoveTest::SetUp();
    host.onMove = &ServerMove::moveServer;
    // Server 7 belongs to daemon 1, which is this daemon. Daemon 2, added next, is the destination
    // that the accepted requests name.
    exec("insert into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (7,'s7',1,0)");
    exec(
        "insert into `daemon` (`id`,`ip`,`port`,`token`,`ftp_ip`,`ftp_port`) values "
        "(2,'127.0.0.1',1,'2_0123456789abcdef0123456789abcdef','',2121)");
    std::filesystem::create_directories(serversDir() + "/s7");
    row = serverRow("s7");
    server = make(&row);
  }
  // Undoes SetUp in reverse: the server goes while the base fixture still stands.
  void TearDown() override {
    server.reset();
    MoveTest::TearDown();
  }
  CommandReply cmd(const std::string& line) {
    // A line that yields no reply becomes a failed one with the text "none", so a test can compare
    // messages without looking at the optional first.
    return server->handleCommand(line, Respond(), false).value_or(CommandReply{false, "none"});
  }
  // Nothing of a move was written.
  void expectNothingWritten() {
    EXPECT_EQ(count("select count(*) from `move_status`"), 0);
    EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
    EXPECT_EQ(count("select count(*) from `ftp_user_server`"), 0);
    // Must also give 0 when the server row is gone, as it is after the last refusal case.
    EXPECT_EQ(count("select `suspended` from `server` where `id`=7"), 0);
  }
  // Drops the move callback the way a stop command does, and waits until
  // the move has been ended.
  void dropMove() {
    cmd("stop");
    ASSERT_TRUE(pump([&] { return moveRow(7).first == "error"; })) << moveRow(7).first;
    // The status and the removal of the user are waited for separately, since seeing the first
    // does not prove that the second is done.
    ASSERT_TRUE(pump([&] { return count("select count(*) from `ftp_user`") == 0; }));
  }
  // Declared before the server made from it, so that it is destroyed after it.
  Row row;
  MinecraftInstance::Ptr server;
};

TEST_F(MoveRequest, RefusalsWriteNothing) {
  struct Case {
    std::string sql;  // run first
    std::string line;
    std::string message;
  };
  // The cases share one database and a change stays in force for those that follow, so the two
  // that alter the server row come last. The number is parsed before it is shown: "000" is
  // reported as "0".
  const std::vector<Case> cases = {
      {"", "migrate 0", "Invalid destination daemon \"0\""},
      {"", "migrate 000", "Invalid destination daemon \"0\""},
      {"", "migrate 1", "Server 7 is already running on this daemon (1)"},
      {"", "migrate 9", "Daemon not found \"9\""},
      {"update `server` set `daemon_id`=2", "migrate 1",
       "Server 7 is not running on this daemon anymore (new daemon: 2)"},
      {"delete from `server`", "migrate 2",
       "Server 7 is not running on this daemon anymore (new daemon: None)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " after " + c.sql);
    if (!c.sql.empty()) exec(c.sql);
    const CommandReply r = cmd(c.line);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, c.message);
    expectNothingWritten();
  }
}

TEST_F(MoveRequest, AnAcceptedRequestRecordsSuspendsMakesTheUserAndRefusesRepeatsAndStarts) {
  // Leading zeros are accepted, and 002 is recorded as daemon 2.
  const CommandReply r = cmd("migrate 002");
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "");
  KestrovaneCursor c = Global::db->execute("select * from `move_status`");
  ASSERT_EQ(c.rows.size(), 1u);
  // The columns run together: server 7, source 1, destination 2, status "started", and an empty
  // message would add nothing.
  EXPECT_EQ(c.rows[0][0].str() + c.rows[0][1].str() + c.rows[0][2].str() + c.rows[0][3].str(),
            "712started");
  EXPECT_EQ(count("select `suspended` from `server` where `id`=7"), 1);
  c = Global::db->execute(
      "select u.`name`, u.`password`, s.`perms`, s.`server_id` from `ftp_user` as u join "
      "`ftp_user_server` as s on s.`user_id`=u.`id`");
  // One row from the join means one user with one link, so the request made neither twice.
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0][0].text(), "_kv7_temp_ftp_");
  EXPECT_EQ(c.rows[0][1].text().rfind("$1$", 0), 0u);
  EXPECT_EQ(c.rows[0][2].text(), "elradfmw");
  EXPECT_EQ(c.rows[0][3].str(), "7");

  // One move at a time, and no start meanwhile.
  EXPECT_EQ(cmd("migrate 2").message, "Server 7 is already being moved");
  // Empties the log, so that the check after the start sees only what that start wrote.
  log->take();
  server->start();
  EXPECT_TRUE(log->contains("Server move in progress, not starting..."));
  // The start command answers the refusal, as for a suspended server's
  // broadcast start.
  const CommandReply start = cmd("start");
  EXPECT_FALSE(start.ok);
  EXPECT_EQ(start.message, "Server move in progress, not starting");

  // A stop command drops the move: it ends, its user goes, starts are
  // possible again (the server stays suspended).
  dropMove();
  EXPECT_EQ(moveRow(7).second, "Server move interrupted");
  EXPECT_EQ(count("select count(*) from `ftp_user_server`"), 0);
  EXPECT_EQ(count("select `suspended` from `server` where `id`=7"), 1);
  // The refusal logged earlier has to be out of the log, or the check below would find it again.
  log->take();
  server->start();
  EXPECT_FALSE(log->contains("Server move in progress"));
}

TEST_F(MoveRequest, WithoutATemporaryUserNothingIsWrittenAndTheServerGoesOn) {
  // Makes the creation of the user fail. The request must then be refused before the server is
  // suspended or a move is recorded.
  exec("drop table `ftp_user`");
  const CommandReply r = cmd("migrate 2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "Failed to create temporary FTP user");
  expectNothingWritten();
  // A mark or a callback left behind would keep a refused move alive on the server.
  EXPECT_FALSE(server->currentMove());
  EXPECT_FALSE(server->stopCallback);
}

TEST_F(MoveRequest, AMoveThatFailsLetsTheServerStartAgain) {
  // Daemon 2 listens nowhere and its FTP service is not there: the move
  // thread runs, fails, and removes the temporary user.
  exec("update `daemon` set `port`=" + std::to_string(freeLoopbackPort()) +
       ", `ftp_port`=" + std::to_string(freeLoopbackPort()));
  // Gives the pack command something to pack, so that the move gets as far as the upload, whose
  // message is checked below.
  std::ofstream(serversDir() + "/s7/server.properties") << "motd=x\n";
  ASSERT_TRUE(cmd("migrate 2").ok);
  const auto mark = server->currentMove();
  ASSERT_TRUE(mark);
  // The row, the user and the pack are checked right after this without further waiting, which
  // holds only if the phase turns to Failed after the clean-up.
  ASSERT_TRUE(pump([&] { return mark->phase() == MoveMark::Failed; }));
  // Only the start is compared, as the text in the brackets depends on how the connection failed.
  EXPECT_EQ(moveRow(7).second.rfind("Failed to upload packed server data! (", 0), 0u)
      << moveRow(7).second;
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
  EXPECT_FALSE(std::filesystem::exists(serversDir() + "/s7/_kv_move.zip"));
  log->take();
  server->start();
  EXPECT_FALSE(log->contains("Server move in progress"));
  // Not a move command: the table's fallback.
  EXPECT_EQ(cmd("migrate x").message, "Unknown command: \"migrate x\"");
  // A second blank before the number is enough to make the line no move command.
  EXPECT_EQ(cmd("migrate  2").message, "Unknown command: \"migrate  2\"");
}

TEST_F(MoveRequest, ALeftOverUserIsReusedWithANewPassword) {
  exec("insert into `ftp_user` (`id`,`name`,`password`) values (5,'_kv7_temp_ftp_','old')");
  // The trace of an earlier failed move from daemon 3 to 4. It must not block a new request, which
  // overwrites it.
  exec("insert into `move_status` values (7,3,4,'error','earlier')");
  ASSERT_TRUE(cmd("migrate 2").ok);
  KestrovaneCursor c = Global::db->execute("select `id`, `password` from `ftp_user`");
  ASSERT_EQ(c.rows.size(), 1u);
  // The id is still 5, so the user was updated in place and not added anew.
  EXPECT_EQ(c.rows[0][0].str(), "5");
  EXPECT_NE(c.rows[0][1].text(), "old");
  // count returns the value selected, so this compares the linked user's id with 5 and not a
  // number of rows.
  EXPECT_EQ(count("select `user_id` from `ftp_user_server` where `server_id`=7"), 5);
  EXPECT_EQ(moveRow(7), std::make_pair(std::string("started"), std::string("")));
  // Source 1 and destination 2 give 1*10+2 = 12; the old row would have given 34.
  EXPECT_EQ(count("select `src_dmn`*10+`dst_dmn` from `move_status`"), 12);
  dropMove();
}

TEST_F(MoveRequest, ATemplateWithoutTheIdSharesOneUserAndTheSchemeIsTheSetting) {
  Global::Settings s = Global::current();
  // Without the server id in the template, servers 7 and 8 get the same user name.
  s.tempFtpUser = "_kvshared_";
  s.ftpTempPassCrypt = "sha512_crypt";
  Global::apply(s);
  exec("insert into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (8,'s8',1,0)");
  Row row8 = serverRow("s8");
  auto other = make(&row8, Value(8));
  ASSERT_TRUE(cmd("migrate 2").ok);
  // The second request finds the user made by the first and reuses it, which leaves one user with
  // two links.
  ASSERT_TRUE(other->handleCommand("migrate 2", Respond(), false).value().ok);
  KestrovaneCursor c = Global::db->execute("select `name`, `password` from `ftp_user`");
  ASSERT_EQ(c.rows.size(), 1u);
  EXPECT_EQ(c.rows[0][0].text(), "_kvshared_");
  EXPECT_EQ(c.rows[0][1].text().rfind("$6$", 0), 0u);
  EXPECT_EQ(count("select count(*) from `ftp_user_server`"), 2);
  // dropMove speaks only to server 7, so the move of server 8 is stopped here and its row is
  // awaited at the end.
  other->handleCommand("stop", Respond(), false);
  dropMove();
  ASSERT_TRUE(pump([&] { return moveRow(8).first == "error"; }));
}

}  // namespace
}  // namespace kv::test
