// The destination's share: finishmove, the unpack queue, the take-over and
// the notification of the old daemon; and the recovery of moves an earlier
// run left unfinished.

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/blocking.h"
#include "instance/kvinstance.h"
#include "support/treelisting.h"
#include "workers/servermove.h"
#include "workers/servermove_support.h"

// Scripts name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::test {
namespace {

namespace stdfs = std::filesystem;

class MoveFinish : public MoveTest {
 protected:
  void SetUp() override {
    MoveTest::SetUp();
    move = std::make_unique<ServerMove>([this](int id) -> std::shared_ptr<ManagedServer> {
      auto s = MinecraftInstance::loadBlocking(id, host);
      if (!s || !s->valid()) return nullptr;
      host.serve(s);
      loaded.push_back(s);
      return s;
    });
  }
  void TearDown() override {
    // Whatever the test left queued ends here.
    if (move && move->finishProcess) move->finishProcess->wait();
    move.reset();
    loaded.clear();
    MoveTest::TearDown();
  }
  // A server moving here from daemon 2: its row (still daemon 2's,
  // suspended), its move row, the temporary user, and the pack in `dir`.
  void arriving(int id, const std::string& dirValue, const std::string& packDir) {
    Global::db->execute(
        "insert into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (?,?,2,1)",
        {Value(id), dirValue == "NULL" ? Value() : Value(dirValue)});
    Global::db->execute("insert into `move_status` values (?,2,1,'notifying','')", {Value(id)});
    Global::db->execute("insert into `ftp_user` (`name`,`password`) values (?,'h')",
                        {Value("_kv" + std::to_string(id) + "_temp_ftp_")});
    if (!packDir.empty()) makePack(serversDir() + "/" + packDir);
  }
  void makePack(const std::string& dir) {
    const std::string src = tmp.sub("world-src");
    stdfs::create_directories(src + "/world/region");
    std::ofstream(src + "/world/level.dat") << "level";
    std::ofstream(src + "/world/region/r.0.0.mca") << std::string(5000, 'x');
    std::ofstream(src + "/server.properties") << "motd=moved\n";
    stdfs::create_directories(dir);
    ASSERT_EQ(runProgram({"zip", "-qr", dir + "/_kv_move.zip", "."}, src).status, 0);
  }
  void oldDaemon(int id, int port) {
    Global::db->execute("insert into `daemon` (`id`,`ip`,`port`,`token`) values (?,?,?,?)",
                        {Value(id), Value("127.0.0.1"), Value(port), Value(peerToken())});
  }
  void setting(const std::function<void(Global::Settings&)>& change) {
    Global::Settings s = Global::current();
    change(s);
    Global::apply(s);
  }
  // finishmove without a digest, its answer awaited.
  CommandReply finishReply(int id) {
    std::optional<CommandReply> got;
    const Respond respond([&](const Reply& r) {
      if (r.isFinal()) got = CommandReply{r.kind == Reply::Kind::Ack, r.text};
    });
    respond.result(move->finishMove(id, respond));
    EXPECT_TRUE(pump([&] { return got.has_value(); }));
    return got.value_or(CommandReply{false, "no answer"});
  }
  std::unique_ptr<ServerMove> move;
  std::vector<std::shared_ptr<MinecraftInstance>> loaded;
};

TEST_F(MoveFinish, OnlyAMoveToThisDaemonThatIsUnderWayIsTaken) {
  const std::vector<std::string> rows = {"",
                                         "insert into `move_status` values (7,2,3,'notifying','')",
                                         "update `move_status` set `dst_dmn`=1, `status`='packing'",
                                         "update `move_status` set `status`='done'"};
  exec("insert into `ftp_user` (`name`,`password`) values ('_kv7_temp_ftp_','h')");
  for (const std::string& sql : rows) {
    SCOPED_TRACE(sql);
    if (!sql.empty()) exec(sql);
    const CommandReply r = finishReply(7);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "No server move to this daemon for server 7");
    EXPECT_TRUE(move->finishServers.empty());
    EXPECT_FALSE(move->finishTimer);
    EXPECT_EQ(count("select count(*) from `ftp_user`"), 1);
  }
}

// The row is read and written on the database thread: the command returns
// with no answer, which follows through `respond` from the loop.
TEST_F(MoveFinish, FinishmoveIsAnsweredLaterFromTheLoop) {
  struct Case {
    std::string name;
    bool moving;  // a move to this daemon under way
    bool withDigest;
    bool ok;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no move, no digest", false, false, false, "No server move to this daemon for server 7"},
      {"no move, a digest", false, true, false, "No server move to this daemon for server 7"},
      {"a move, no digest", true, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("delete from `server`");
    exec("delete from `move_status`");
    exec("delete from `ftp_user`");
    if (c.moving) arriving(7, "s7", "s7");
    std::vector<Reply> replies;
    const Respond respond([&](const Reply& r) { replies.push_back(r); });
    const CommandResult r = c.withDigest ? move->finishMove(7, std::string(64, 'a'), respond)
                                         : move->finishMove(7, respond);
    EXPECT_FALSE(r.has_value());
    EXPECT_TRUE(replies.empty());
    respond.result(r);
    ASSERT_TRUE(pump([&] { return !replies.empty(); }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind == Reply::Kind::Ack, c.ok);
    EXPECT_EQ(replies[0].text, c.message);
    if (c.moving) {
      EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
      EXPECT_EQ(move->finishServers, std::vector<int>{7});
      ASSERT_TRUE(pump([&] { return moveRow(7).first == "done" || moveRow(7).first == "error"; }));
    }
  }
}

TEST_F(MoveFinish, AnArrivedServerIsUnpackedTakenOverStartedAndTheOldDaemonTold) {
  arriving(7, "s7", "s7");
  ScriptedPeer peer(peerToken(), "move-secret",
                    PeerScript{.answer = ">OK - Deleting instance 7\n"});
  oldDaemon(2, peer.port());
  const CommandReply r = finishReply(7);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "");
  // The unpack's steps started within the command; the user is gone
  // already.
  // The queue may have gone on already.
  EXPECT_NE(moveRow(7).first, "notifying");
  EXPECT_TRUE(move->finishTimer);
  ASSERT_TRUE(pump([&] { return move->finishProcess || moveRow(7).first == "done"; }));
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
  // A repeat while it waits is answered and not queued again.
  EXPECT_TRUE(finishReply(7).ok);
  EXPECT_EQ(move->finishServers, std::vector<int>{7});

  ASSERT_TRUE(pump([&] { return moveRow(7).first == "done"; })) << moveRow(7).first;
  EXPECT_EQ(moveRow(7).second, "");
  EXPECT_TRUE(stdfs::exists(serversDir() + "/s7/world/region/r.0.0.mca"));
  EXPECT_FALSE(stdfs::exists(serversDir() + "/s7/_kv_move.zip"));
  EXPECT_EQ(count("select `daemon_id`*10+`suspended` from `server` where `id`=7"), 10);
  peer.finish();
  EXPECT_EQ(peer.commands, std::vector<std::string>{"delinstance 7\n"});
  ASSERT_TRUE(pump([&] { return !move->finishTimer; }));
  EXPECT_TRUE(log->contains("All server moves done"));
  EXPECT_TRUE(log->contains("[Servermove 7] Server move done, starting server..."));
}

// The pack of a large world takes long to free: the take-over removes it
// with the placement, off the loop, never on it.
TEST_F(MoveFinish, TheTakeOverRemovesThePackOffTheLoop) {
  arriving(7, "s7", "s7");
  ScriptedPeer peer(peerToken(), "move-secret",
                    PeerScript{.answer = ">OK - Deleting instance 7\n"});
  oldDaemon(2, peer.port());
  {
    // The loop's rule: a removal of the pack on this thread, which serves
    // the loop here, ends the test with the call's name.
    blocking::LoopThread serving("main");
    blocking::KnownWait answers(blocking::Kind::Database, "the test's own look at the row");
    EXPECT_TRUE(finishReply(7).ok);
    ASSERT_TRUE(pump([&] { return moveRow(7).first == "done"; })) << moveRow(7).first;
  }
  EXPECT_FALSE(stdfs::exists(serversDir() + "/s7/_kv_move.zip"));
  peer.finish();
}

// finishmove names the digest of the pack the source sent. Only a pack of
// that digest is unpacked: bytes a neighbour stored under the pack's name
// are refused before any unpack, removed, and the server stays where it
// was. A finish without a digest (a source of an older make) unpacks as
// before, with a warning.
TEST_F(MoveFinish, OnlyThePackTheSourceSentIsUnpacked) {
  struct Case {
    const char* name;
    int id;
    bool replaced;        // a neighbour's bytes in place of the pack
    bool withDigest;      // finishmove names a digest
    std::string status;   // the move's end
    std::string message;  // its message (prefix)
    bool warned;          // the "no digest" warning
  };
  const std::vector<Case> cases = {
      {"the pack sent", 7, false, true, "done", "", false},
      {"a neighbour's bytes", 8, true, true, "error",
       "The pack that arrived is not the one the source sent", false},
      {"no digest", 9, false, false, "done", "", true},
  };
  ScriptedPeer peer(peerToken(), "move-secret", {PeerScript{}, PeerScript{}});
  oldDaemon(2, peer.port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(c.id);
    const std::string dir = serversDir() + "/s" + id;
    arriving(c.id, "s" + id, "s" + id);
    const RunResult sum = runProgram({"sha256sum", dir + "/_kv_move.zip"});
    ASSERT_EQ(sum.status, 0);
    const std::string digest = sum.out.substr(0, 64);
    if (c.replaced) std::ofstream(dir + "/_kv_move.zip", std::ios::trunc) << "THIEF DATA";
    std::vector<Reply> replies;
    const Respond respond([&](const Reply& r) { replies.push_back(r); });
    CommandResult r;
    if (c.withDigest) {
      r = move->finishMove(c.id, digest, respond);
    } else {
      r = move->finishMove(c.id, respond);
    }
    respond.result(r);
    ASSERT_TRUE(pump([&] { return !replies.empty(); }));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].kind == Reply::Kind::Ack, c.status == "done") << replies[0].text;
    const auto ended = [&] {
      return moveRow(c.id).first == "done" || moveRow(c.id).first == "error";
    };
    ASSERT_TRUE(pump(ended)) << moveRow(c.id).first;
    EXPECT_EQ(moveRow(c.id).first, c.status);
    EXPECT_EQ(moveRow(c.id).second.substr(0, c.message.size()), c.message) << moveRow(c.id).second;
    EXPECT_EQ(log->contains("[Servermove " + id +
                            "] finishmove names no digest of the pack: unpacking it unchecked"),
              c.warned);
    if (c.status == "done") {
      EXPECT_TRUE(stdfs::exists(dir + "/world/level.dat"));
      continue;
    }
    // Refused: nothing unpacked, the neighbour's bytes gone with the
    // directory made for them, the server the source's.
    EXPECT_EQ(replies[0].text.rfind(c.message, 0), 0u) << replies[0].text;
    ASSERT_TRUE(pump([&] { return !stdfs::exists(dir); }));
    EXPECT_FALSE(stdfs::exists(serversDir() + "/.s" + id + ".kv_unpack"));
    EXPECT_EQ(count("select `daemon_id`*10+`suspended` from `server` where `id`=" + id), 21);
    EXPECT_TRUE(move->finishServers.empty());
  }
  peer.finish();
}

TEST_F(MoveFinish, TheOldDaemonIsAskedToDeleteTheDirectoryWhenSet) {
  for (const bool del : {false, true}) {
    setting([&](Global::Settings& s) { s.deleteAfterMove = del; });
    ScriptedPeer peer(peerToken(), "move-secret", PeerScript{});
    servermove::doNotifyDaemon(7, "127.0.0.1", peer.port(), peerToken());
    peer.finish();
    EXPECT_EQ(peer.commands,
              std::vector<std::string>{del ? "delinstance 7 deleteDir\n" : "delinstance 7\n"});
  }
  // Failure is logged, nothing written.
  exec("insert into `move_status` values (7,2,1,'done','')");
  servermove::doNotifyDaemon(7, "127.0.0.1", freeLoopbackPort(), peerToken());
  EXPECT_TRUE(log->contains("[Servermove 7] Warning: Failed to remove server from old daemon!"));
  EXPECT_EQ(moveRow(7).first, "done");
}

TEST_F(MoveFinish, AFailedUnpackOrABadDirectoryEndsTheMoveAndLeavesTheRow) {
  struct Case {
    std::string dir;
    std::string unpackCmd;
    std::string message;  // prefix
  };
  const std::vector<Case> cases = {
      {"s7", "sh -c \"exit 3\"", "Unpacking failed! Error code 3"},
      {"s7", "/nonexistent/unpacker {FILE}", "Failed to start unpack: "},
      {"NULL", "", "Invalid server directory for server move: None, None"},
      {"", "", "Invalid server directory for server move: , None"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir + " " + c.unpackCmd);
    exec("delete from `server`");
    exec("delete from `move_status`");
    exec("delete from `ftp_user`");
    setting([&](Global::Settings& s) {
      s.unpackCmd = c.unpackCmd.empty() ? "/usr/bin/unzip -quo \"{FILE}\"" : c.unpackCmd;
    });
    arriving(7, c.dir, c.dir == "s7" ? "s7" : "");
    EXPECT_TRUE(finishReply(7).ok);
    ASSERT_TRUE(pump([&] { return move->finishServers.empty(); }));
    EXPECT_EQ(moveRow(7).first, "error");
    EXPECT_EQ(moveRow(7).second.substr(0, c.message.size()), c.message) << moveRow(7).second;
    EXPECT_EQ(count("select `daemon_id`*10+`suspended` from `server` where `id`=7"), 21);
    // Nothing of the move is left (once the clean-up off the loop is
    // done): neither the pack nor the unpack's directory, nor the server
    // directory that only held the pack.
    EXPECT_TRUE(pump([&] {
      return !stdfs::exists(serversDir() + "/.s7.kv_unpack") &&
             !stdfs::exists(serversDir() + "/s7");
    }));
  }
}

// A pack made by the built-in command from a tree with links and
// awkward names.
class MoveUnpack : public MoveFinish {
 protected:
  void packTree(const std::function<void(const std::string&)>& fill) {
    src = tmp.sub("tree");
    stdfs::create_directories(src + "/world/region");
    std::ofstream(src + "/world/level.dat") << "level";
    std::ofstream(src + "/server.properties") << "motd=moved\n";
    fill(src);
    stdfs::create_directories(serversDir() + "/s7");
    ASSERT_EQ(
        runProgram({"/usr/bin/zip", "-qry", serversDir() + "/s7/_kv_move.zip", "."}, src).status,
        0);
  }
  void finish() {
    ScriptedPeer peer(peerToken(), "move-secret", PeerScript{});
    oldDaemon(2, peer.port());
    ASSERT_TRUE(finishReply(7).ok);
    ASSERT_TRUE(pump([&] { return moveRow(7).first == "done" || moveRow(7).first == "error"; }));
    ASSERT_EQ(moveRow(7).first, "done") << moveRow(7).second;
    peer.finish();
  }
  std::string src;
};

TEST_F(MoveUnpack, LinksAndNamesArriveAsPackedAndOutsideLinksAreRefused) {
  arriving(7, "s7", "");
  packTree([](const std::string& d) {
    stdfs::create_symlink("level.dat", d + "/world/file-link");
    stdfs::create_directory_symlink("region", d + "/world/dir-link");
    stdfs::create_symlink("no/such/file", d + "/dangling");
    std::ofstream(d + "/tab\there") << "tab";
    std::ofstream(d + "/new\nline") << "lf";
    // Links a pack made elsewhere may carry: out, absolute, and out through
    // a link to ".".
    stdfs::create_symlink("../../x", d + "/world/out");
    stdfs::create_symlink("/etc/passwd", d + "/abs");
    stdfs::create_directory_symlink(".", d + "/here");
    stdfs::create_symlink("here/../y", d + "/sneaky");
  });
  auto want = treeListing(src);
  for (const char* gone : {"world/out", "abs", "sneaky"}) want.erase(gone);
  finish();
  EXPECT_EQ(treeListing(serversDir() + "/s7"), want);
  for (const char* gone : {"world/out", "abs", "sneaky"})
    EXPECT_TRUE(log->contains(std::string("[Servermove 7] Refusing the link '") + gone +
                              "': it leads outside the server directory"))
        << gone;
}

TEST_F(MoveUnpack, TheArrivalReplacesWhatAnEarlierStayLeft) {
  arriving(7, "s7", "");
  // An earlier stay's copy: a file since deleted, and a link where the
  // pack has a directory, leading outside.
  const std::string outside = tmp.sub("outside");
  stdfs::create_directories(outside);
  stdfs::create_directories(serversDir() + "/s7");
  std::ofstream(serversDir() + "/s7/deleted.txt") << "old";
  stdfs::create_directory_symlink(outside, serversDir() + "/s7/world");
  stdfs::permissions(serversDir() + "/s7", stdfs::perms(0750));
  packTree([](const std::string&) {});
  finish();
  EXPECT_EQ(treeListing(serversDir() + "/s7"), treeListing(src));
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_EQ(stdfs::status(serversDir() + "/s7").permissions(), stdfs::perms(0750));
  EXPECT_FALSE(stdfs::exists(serversDir() + "/.s7.kv_unpack"));
}

TEST_F(MoveUnpack, AFailedUnpackLeavesThePreviousDirectoryAsItWas) {
  arriving(7, "s7", "");
  stdfs::create_directories(serversDir() + "/s7");
  std::ofstream(serversDir() + "/s7/kept.txt") << "old";
  const auto before = treeListing(serversDir() + "/s7");
  packTree([](const std::string&) {});
  // Half an unpack, then a failure.
  setting([](Global::Settings& s) {
    s.unpackCmd = "sh -c \"/usr/bin/unzip -qo {FILE} server.properties; exit 9\"";
  });
  ASSERT_TRUE(finishReply(7).ok);
  ASSERT_TRUE(pump([&] { return move->finishServers.empty(); }));
  EXPECT_EQ(moveRow(7).second, "Unpacking failed! Error code 9");
  EXPECT_TRUE(pump([&] { return !stdfs::exists(serversDir() + "/.s7.kv_unpack"); }));
  EXPECT_EQ(treeListing(serversDir() + "/s7"), before);
}

TEST_F(MoveUnpack, AConfiguredCommandThatNamesTheServerDirectoryUnpacksIntoTheFreshOne) {
  arriving(7, "s7", "");
  stdfs::create_directories(serversDir() + "/s7");
  std::ofstream(serversDir() + "/s7/deleted.txt") << "old";
  packTree([](const std::string&) {});
  setting([](Global::Settings& s) { s.unpackCmd = "/usr/bin/unzip -qo {FILE} -d {SERVER_DIR}"; });
  finish();
  EXPECT_EQ(treeListing(serversDir() + "/s7"), treeListing(src));
  EXPECT_FALSE(stdfs::exists(serversDir() + "/.s7.kv_unpack"));
}

TEST_F(MoveUnpack, AMoveHereThatTheSourceEndsWithAnErrorLeavesNothing) {
  // The pack has arrived (or part of it); then the source gives up.
  arriving(7, "s7", "s7");
  exec("update `move_status` set `status`='uploading'");
  move->watchArrival(7);
  move->checkArrivals();
  EXPECT_TRUE(stdfs::exists(serversDir() + "/s7/_kv_move.zip"));
  EXPECT_TRUE(move->arrivalTimer);
  exec("update `move_status` set `status`='error', `message`='Server move interrupted'");
  ASSERT_TRUE(pump([&] { return !stdfs::exists(serversDir() + "/s7"); }));
  ASSERT_TRUE(pump([&] { return !move->arrivalTimer; }));
  // A move that comes here is the finish queue's; a server without a move
  // row is not watched for long.
  arriving(8, "s8", "s8");
  move->watchArrival(8);
  move->watchArrival(9);
  exec("update `move_status` set `status`='transferred' where `server_id`=8");
  ASSERT_TRUE(pump([&] { return !move->arrivalTimer; }));
  EXPECT_TRUE(stdfs::exists(serversDir() + "/s8/_kv_move.zip"));
}

TEST_F(MoveUnpack, AtStartUpAFailedMoveHereLeavesNothing) {
  // 7 ended "error" on its source (the upload was cut): its pack and the
  // directory made for it go; 8's directory holds more than the pack and
  // stays; 9 was cut while unpacking here and ended as well.
  arriving(7, "s7", "s7");
  arriving(8, "s8", "s8");
  std::ofstream(serversDir() + "/s8/kept.txt") << "old";
  arriving(9, "s9", "");
  stdfs::create_directories(serversDir() + "/.s9.kv_unpack/world");
  exec("update `move_status` set `status`='error', `message`='Server move interrupted'");
  move->recover();
  EXPECT_TRUE(pump([&] {
    return !stdfs::exists(serversDir() + "/s7") &&
           !stdfs::exists(serversDir() + "/s8/_kv_move.zip") &&
           !stdfs::exists(serversDir() + "/.s9.kv_unpack");
  }));
  EXPECT_TRUE(stdfs::exists(serversDir() + "/s8/kept.txt"));
}

TEST_F(MoveFinish, TheDirectoryIsConfinedToTheServersDirectory) {
  arriving(7, "../x", "x");
  ScriptedPeer peer(peerToken(), "move-secret", PeerScript{});
  oldDaemon(2, peer.port());
  ASSERT_TRUE(finishReply(7).ok);
  ASSERT_TRUE(pump([&] { return moveRow(7).first == "done"; })) << moveRow(7).second;
  peer.finish();
  EXPECT_TRUE(stdfs::exists(serversDir() + "/x/world/level.dat"));
  EXPECT_FALSE(stdfs::exists(tmp.sub("x")));
  EXPECT_FALSE(stdfs::exists(tmp.sub("world")));
}

TEST_F(MoveFinish, AtStartUpInterruptedMovesEndOrGoOn) {
  // Source side: 7 was uploading when this daemon died; 8 has been taken
  // over by its destination meanwhile; 9 was done.
  exec("insert into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (7,'s7',1,1)");
  exec("insert into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (8,'s8',2,0)");
  exec(
      "insert into `move_status` values (7,1,2,'uploading',''),(8,1,2,'packing',''),"
      "(9,1,2,'done','')");
  exec("insert into `ftp_user` (`name`,`password`) values ('_kv7_temp_ftp_','h')");
  stdfs::create_directories(serversDir() + "/s7");
  std::ofstream(serversDir() + "/s7/_kv_move.zip") << "partial";
  // Destination side: 10 arrived (pack there), 11 lost its pack, 12 was
  // being taken over from daemon 3.
  arriving(10, "s10", "s10");
  exec("update `move_status` set `status`='transferred' where `server_id`=10");
  // (Its temporary login is still there: the destination died before
  // finishmove removed it.)
  arriving(11, "s11", "");
  exec("update `move_status` set `status`='unpacking' where `server_id`=11");
  arriving(12, "s12", "");
  stdfs::create_directories(serversDir() + "/s12");
  exec("update `move_status` set `status`='unsuspending', `src_dmn`=3 where `server_id`=12");
  exec("update `server` set `daemon_id`=1, `suspended`=0 where `id`=12");
  ScriptedPeer peer(peerToken(), "move-secret", PeerScript{});
  oldDaemon(3, peer.port());
  oldDaemon(2, freeLoopbackPort());

  move->recover();
  EXPECT_EQ(moveRow(7),
            std::make_pair(std::string("error"), std::string("Server move interrupted")));
  EXPECT_EQ(count("select count(*) from `ftp_user` where `name`='_kv7_temp_ftp_'"), 0);
  EXPECT_FALSE(stdfs::exists(serversDir() + "/s7/_kv_move.zip"));
  EXPECT_EQ(moveRow(8).first, "packing");
  EXPECT_EQ(moveRow(9).first, "done");
  EXPECT_EQ(moveRow(11),
            std::make_pair(std::string("error"), std::string("Server move interrupted")));
  EXPECT_TRUE(pump([&] { return moveRow(12).first == "done"; })) << moveRow(12).first;
  peer.finish();
  EXPECT_EQ(peer.commands, std::vector<std::string>{"delinstance 12\n"});
  EXPECT_EQ(moveRow(10).first, "unpacking");
  EXPECT_EQ(count("select count(*) from `ftp_user` where `name`='_kv10_temp_ftp_'"), 0);
  ASSERT_TRUE(pump([&] { return moveRow(10).first == "done"; })) << moveRow(10).second;
  EXPECT_TRUE(stdfs::exists(serversDir() + "/s10/world/level.dat"));
  EXPECT_EQ(count("select `daemon_id`*10+`suspended` from `server` where `id`=10"), 10);
}

}  // namespace
}  // namespace kv::test
