// The move thread on the source: initialize, pack, upload (to the FTP peer
// of tests/fixtures/ftp), finishmove, against a scripted destination; and
// every way it fails.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>

#include "support/selfsigned.h"
#include "support/treelisting.h"
#include "support/wait.h"
#include "workers/httpget.h"
#include "workers/servermove.h"
#include "workers/servermove_support.h"

// Scripts name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::test {
namespace {

namespace stdfs = std::filesystem;

// path -> "d" for a directory, or "f<mode>:" and the content for a file.
std::map<std::string, std::string> treeOf(const std::string& root,
                                          const std::string& skip = "_kv_move.zip") {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    const std::string rel = stdfs::relative(e.path(), root).string();
    if (rel == skip) continue;
    if (e.is_directory()) {
      out[rel] = "d";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      struct stat st {};
      ::stat(e.path().c_str(), &st);
      out[rel] = "f" + std::to_string(st.st_mode & 0777) + ":" +
                 std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return out;
}

// A server directory with the awkward parts of a world.
void makeWorld(const std::string& dir) {
  stdfs::create_directories(dir + "/world/region/deep er");
  std::ofstream(dir + "/server.properties") << "motd=hi\n";
  std::ofstream(dir + "/world/level.dat", std::ios::binary) << std::string("\0\1\2binary", 9);
  std::ofstream(dir + "/world/region/deep er/r.0.0.mca") << std::string(100000, 'r');
  std::ofstream(dir + "/world/empty");
  std::ofstream(dir + "/world/Grüße and blanks.txt") << "utf8";
  stdfs::permissions(dir + "/server.properties", stdfs::perms(0640));
}

class MoveThread : public MoveTest {
 protected:
  void SetUp() override {
    MoveTest::SetUp();
    svDir = serversDir() + "/s7";
    makeWorld(svDir);
    dest = tmp.sub("dest");
    stdfs::create_directories(dest);
    exec("insert into `move_status` values (7,1,2,'started','')");
    exec("insert into `ftp_user` (`id`,`name`,`password`) values (5,'_kv7_temp_ftp_','h')");
    exec("insert into `ftp_user_server` values (7,5,'elradfmw')");
  }
  MoveParams params(int dmnPort, int ftpPort) {
    MoveParams p;
    p.svId = 7;
    p.dir = "s7";
    p.svDir = svDir;
    p.dmnIp = "127.0.0.1";
    p.dmnPort = dmnPort;
    p.dmnToken = peerToken();
    p.ftpUser = "_kv7_temp_ftp_";
    p.ftpPass = servermove::tempPassword();
    p.ftpIp = "127.0.0.1";
    p.ftpPort = std::to_string(ftpPort);
    return p;
  }
  void setPackCmd(const std::string& cmd) {
    Global::Settings s = Global::current();
    s.packCmd = cmd;
    Global::apply(s);
  }
  std::string svDir, dest;
};

TEST_F(MoveThread, ASuccessfulMovePacksUploadsAndHandsOver) {
  const auto before = treeOf(svDir);
  FtpPeer ftp({dest});
  ScriptedPeer peer(peerToken(), "move-secret",
                    {PeerScript{.answer = ">OK - Server initialized\n"}, PeerScript{}});
  MoveParams p = params(peer.port(), ftp.port());
  p.ftpIp = "";  // an empty FTP address is the destination's own
  ASSERT_TRUE(servermove::doServerMove(p));
  peer.finish();
  // finishmove carries the digest of the bytes that went.
  const RunResult sum = runProgram({"sha256sum", dest + "/_kv_move.zip"});
  ASSERT_EQ(sum.status, 0);
  EXPECT_EQ(peer.commands,
            (std::vector<std::string>{"initialize 7\n",
                                      "finishmove 7 sha256:" + sum.out.substr(0, 64) + "\n"}));
  EXPECT_TRUE(ftp.saw("^CMD USER _kv7_temp_ftp_\\.7$"));
  EXPECT_TRUE(ftp.saw("^CMD TYPE I$"));
  EXPECT_TRUE(ftp.saw("^STORED _kv_move.zip "));
  EXPECT_TRUE(ftp.saw("^CMD QUIT$"));
  EXPECT_TRUE(log->contains(
      "[Servermove 7] The destination's FTP service does not offer TLS: uploaded without TLS"));
  // The pack left the source; unpacked, it is the source's tree.
  EXPECT_FALSE(stdfs::exists(svDir + "/_kv_move.zip"));
  const std::string out = tmp.sub("unpacked");
  stdfs::create_directories(out);
  ASSERT_EQ(runProgram({"unzip", "-q", dest + "/_kv_move.zip"}, out).status, 0);
  EXPECT_EQ(treeOf(out), before);
  // The source wrote "notifying" last; the user stays for the destination.
  EXPECT_EQ(moveRow(7).first, "notifying");
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 1);
  // The password reached the FTP peer and no log line.
  EXPECT_NE(ftp.output().find("CMD PASS " + p.ftpPass + "\n"), std::string::npos);
  for (const std::string& l : log->texts()) EXPECT_EQ(l.find(p.ftpPass), std::string::npos) << l;
  const std::vector<std::string> order = {
      "Packing base directory", "Pack command:",
      "Packing complete",       "Uploading package",
      "Upload complete",        "Move on local daemon complete, continuing on remote"};
  std::size_t at = 0;
  const auto lines = log->texts();
  for (const std::string& want : order) {
    while (at < lines.size() && lines[at].find("[Servermove 7] " + want) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << want;
  }
}

// The destination answers finishmove only once it has read the whole pack
// for its digest, which takes longer than the control time-out for a large
// one: the source waits for that answer by the pack's size too.
TEST_F(MoveThread, TheAnswerToFinishmoveMayTakeTheDigestOfALargePack) {
  {
    // 24 MiB that zip cannot shrink: the wait for the answer grows by 3 s.
    std::mt19937 bits(7);
    std::string noise(24u << 20, '\0');
    for (char& c : noise) c = static_cast<char>(bits());
    std::ofstream(svDir + "/world/noise.bin", std::ios::binary) << noise;
  }
  Global::Settings s = Global::current();
  s.advanced.tcpTimeout = 1;
  Global::apply(s);
  FtpPeer ftp({dest});
  ScriptedPeer peer(peerToken(), "move-secret",
                    {PeerScript{.answer = ">OK - Server initialized\n"},
                     PeerScript{.answerAfter = std::chrono::milliseconds(2000)}});
  const bool moved = servermove::doServerMove(params(peer.port(), ftp.port()));
  peer.finish();
  std::string lines;
  for (const std::string& l : log->texts()) lines += l + "\n";
  ASSERT_TRUE(moved) << lines;
  ASSERT_EQ(peer.commands.size(), 2u);
  EXPECT_EQ(peer.commands[1].rfind("finishmove 7 sha256:", 0), 0u) << peer.commands[1];
  EXPECT_EQ(moveRow(7).first, "notifying");
}

// The daemon's shut-down while the destination holds the answer to
// finishmove (the control time-out and the pack's size allow minutes) ends
// the wait at once; the move stays as a crash would leave it, and the next
// start's recovery ends it.
TEST_F(MoveThread, AShutDownEndsTheWaitForTheAnswerToFinishmoveAndLeavesTheMoveToRecovery) {
  Global::Settings s = Global::current();
  s.advanced.tcpTimeout = 600;
  Global::apply(s);
  exec("replace into `server` (`id`,`dir`,`daemon_id`,`suspended`) values (7,'s7',1,1)");
  FtpPeer ftp({dest});
  ScriptedPeer peer(peerToken(), "move-secret",
                    {PeerScript{}, PeerScript{.answerAfter = std::chrono::minutes(10)}});
  const MoveParams p = params(peer.port(), ftp.port());
  std::future<bool> moved =
      std::async(std::launch::async, [p] { return servermove::doServerMove(p); });
  ASSERT_TRUE(waitUntil([&] { return peer.commandsTaken.load() == 2; }, std::chrono::seconds(60)));
  httpAbortAll();
  // The bound only keeps a failing run from hanging.
  ASSERT_EQ(moved.wait_for(std::chrono::seconds(15)), std::future_status::ready);
  EXPECT_FALSE(moved.get());
  peer.finish();
  EXPECT_TRUE(
      log->contains("[Servermove 7] The daemon is shutting down before the remote daemon "
                    "answered finishmove: the move is left to the next start"));
  // Nothing written or removed since the finishmove went.
  EXPECT_EQ(moveRow(7), (std::pair<std::string, std::string>{"notifying", ""}));
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 1);
  // The next start ends it as it ends one a crash cut short.
  ServerMove recovery([](int) { return nullptr; });
  recovery.recover();
  EXPECT_EQ(moveRow(7), (std::pair<std::string, std::string>{"error", "Server move interrupted"}));
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
}

TEST_F(MoveThread, LinksArePackedAsLinksAndThoseLeadingOutsideAreLeftOut) {
  // Outside the server directory: a file whose content must not leave.
  const std::string secret = tmp.sub("secret.txt");
  std::ofstream(secret) << "not-for-the-pack";
  stdfs::create_symlink("level.dat", svDir + "/world/file-link");
  stdfs::create_directory_symlink("region", svDir + "/world/dir-link");
  stdfs::create_symlink("no/such/file", svDir + "/dangling");
  stdfs::create_symlink("../../secret.txt", svDir + "/world/out");
  stdfs::create_symlink(secret, svDir + "/abs");
  stdfs::create_directory_symlink(".", svDir + "/here");
  stdfs::create_symlink("../here/../secret.txt", svDir + "/world/sneaky");
  stdfs::create_symlink(secret, svDir + "/-dash*");
  stdfs::create_hard_link(svDir + "/server.properties", svDir + "/hard");
  std::ofstream(svDir + "/tab\there") << "tab";
  std::ofstream(svDir + "/new\nline") << "lf";
  auto want = treeListing(svDir);
  const std::vector<std::string> outside = {"abs", "world/out", "world/sneaky", "-dash*"};
  for (const std::string& gone : outside) want.erase(gone);

  FtpPeer ftp({dest});
  ScriptedPeer peer(peerToken(), "move-secret", {PeerScript{}, PeerScript{}});
  ASSERT_TRUE(servermove::doServerMove(params(peer.port(), ftp.port())));
  peer.finish();
  for (const std::string& gone : outside)
    EXPECT_TRUE(log->contains("[Servermove 7] Leaving out the link '" + gone +
                              "': it leads outside the server directory"))
        << gone;
  std::ifstream in(dest + "/_kv_move.zip", std::ios::binary);
  const std::string pack{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(pack.find("not-for-the-pack"), std::string::npos);
  const std::string out = tmp.sub("unpacked");
  stdfs::create_directories(out);
  ASSERT_EQ(runProgram({"unzip", "-^", "-q", dest + "/_kv_move.zip"}, out).status, 0);
  // A hard link arrives as a file of its own.
  want["hard"] = want["server.properties"] =
      std::to_string(S_IFREG | 0640) + want["hard"].substr(want["hard"].find(' '));
  EXPECT_EQ(treeListing(out), want);
  EXPECT_EQ(stdfs::hard_link_count(out + "/hard"), 1u);
}

TEST(MoveLinks, WhetherALinkLeadsOutside) {
  // Links of a tree: "up" -> ".", "deep" -> "a/b", "loop" -> "loop".
  const LinkReader links = [](const std::string& rel) -> std::optional<std::string> {
    if (rel == "up") return ".";
    if (rel == "deep") return "a/b";
    if (rel == "loop") return "loop";
    if (rel == "sub/abs") return "/x";
    return std::nullopt;
  };
  struct Case {
    std::string rel, target;
    bool leaves;
  };
  const std::vector<Case> cases = {
      {"l", "f", false},
      {"l", "./a/../f", false},
      {"sub/l", "../f", false},
      {"sub/l", "../../f", true},
      {"l", "..", true},
      {"l", "/etc/passwd", true},
      {"l", "", true},
      {"l", "up/f", false},
      {"l", "up/../f", true},        // up is ".": its ".." is the parent
      {"l", "deep/../f", false},     // a/b/.. is a
      {"l", "deep/../../f", false},  // a/b/../.. is the top
      {"l", "deep/../../../f", true},
      {"l", "loop", true},
      {"l", "sub/abs", true},
      {"a/b/c/l", "../../../f", false},
      {"a/b/c/l", "../../../../f", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linkLeavesDir(c.rel, c.target, links), c.leaves) << c.rel << " -> " << c.target;
}

struct FailCase {
  const char* name;
  std::string packCmd;               // empty: the default
  std::vector<std::string> ftpArgs;  // faults of the FTP peer
  std::vector<PeerScript> scripts;   // the destination's connections
  bool ftpDown = false;              // the FTP port is closed
  std::string message;               // the move row's message (prefix)
  bool ftpTried;                     // an FTP login was tried
};

TEST_F(MoveThread, EachFailureEndsWithItsMessageNoPackAndNoUser) {
  const std::vector<FailCase> cases = {
      {"pack exit 12",
       "sh -c \"exit 12\"",
       {},
       {PeerScript{}},
       false,
       "Pack command returned 12",
       false},
      {"pack program missing",
       "/nonexistent/packer {FILE}",
       {},
       {PeerScript{}},
       false,
       "Pack command returned -1",
       false},
      {"login refused",
       "",
       {"--refuse-login"},
       {PeerScript{}},
       false,
       "Failed to upload packed server data! (530 Login incorrect)",
       true},
      {"STOR refused",
       "",
       {"--refuse-stor"},
       {PeerScript{}},
       false,
       "Failed to upload packed server data! (553 Could not create file)",
       true},
      {"connection cut",
       "",
       {"--cut-after", "100"},
       {PeerScript{}},
       false,
       "Failed to upload packed server data! (",
       true},
      {"FTP down", "", {}, {PeerScript{}}, true, "Failed to upload packed server data! (", false},
      {"pack exits 0 but wrote nothing",
       "true",
       {},
       {PeerScript{}},
       false,
       "Failed to upload packed server data! (",
       false},
      {"finishmove refused",
       "",
       {},
       {PeerScript{}, PeerScript{.answer = ">ERROR - no\n"}},
       false,
       "Failed to notify remote daemon about server move! (>ERROR - no\n)",
       true},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.name);
    exec("update `move_status` set `status`='started', `message`=''");
    exec("delete from `ftp_user`");
    exec("insert into `ftp_user` (`id`,`name`,`password`) values (5,'_kv7_temp_ftp_','h')");
    setPackCmd(c.packCmd.empty() ? "/usr/bin/zip -qr \"{FILE}\" ." : c.packCmd);
    stdfs::remove(dest + "/_kv_move.zip");
    FtpPeer ftp({dest, c.ftpArgs});
    ScriptedPeer peer(peerToken(), "move-secret", c.scripts);
    const int ftpPort = c.ftpDown ? freeLoopbackPort() : ftp.port();
    EXPECT_FALSE(servermove::doServerMove(params(peer.port(), ftpPort)));
    peer.finish();
    const auto [status, message] = moveRow(7);
    EXPECT_EQ(status, "error");
    EXPECT_EQ(message.substr(0, c.message.size()), c.message) << message;
    EXPECT_EQ(ftp.output().find("CMD USER") != std::string::npos, c.ftpTried) << ftp.output();
    // finishmove only after an upload.
    EXPECT_EQ(peer.commands.size(), c.scripts.size());
    EXPECT_FALSE(stdfs::exists(svDir + "/_kv_move.zip") && c.ftpTried);
    // A transfer that failed left nothing on the service.
    if (c.message.rfind("Failed to upload", 0) == 0) {
      EXPECT_FALSE(stdfs::exists(dest + "/_kv_move.zip"));
    }
    EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
  }
}

TEST_F(MoveThread, AnUnreachableDestinationForInitializeDoesNotStopThePack) {
  FtpPeer ftp({dest, {"--refuse-stor"}});
  const int down = freeLoopbackPort();
  EXPECT_FALSE(servermove::doServerMove(params(down, ftp.port())));
  EXPECT_TRUE(log->contains("[Servermove 7] Failed to connect to remote daemon!"));
  EXPECT_TRUE(log->contains("[Servermove 7] Failed to send initialize command to remote daemon"));
  EXPECT_TRUE(log->contains("[Servermove 7] Packing complete"));
  EXPECT_EQ(moveRow(7).second, "Failed to upload packed server data! (553 Could not create file)");
}

TEST_F(MoveThread, TheUploadTakesTlsWhenTheServiceOffersIt) {
  const std::string key = tmp.sub("key.pem"), cert = tmp.sub("cert.pem");
  ASSERT_EQ(runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                        "-out", cert, "-days", "2", "-subj", "/CN=peer"})
                .status,
            0);
  FtpPeer ftp({dest, {"--auth", "tls", "--cert", cert, "--key", key}});
  ScriptedPeer peer(peerToken(), "move-secret", {PeerScript{}, PeerScript{}});
  ASSERT_TRUE(servermove::doServerMove(params(peer.port(), ftp.port())));
  peer.finish();
  EXPECT_TRUE(ftp.saw("^CMD AUTH TLS$"));
  EXPECT_TRUE(ftp.saw("^TLS on$"));
  EXPECT_TRUE(ftp.saw("^CMD PROT P$"));
  EXPECT_TRUE(ftp.saw("^STORED _kv_move.zip "));
  EXPECT_FALSE(log->contains("without TLS"));
}

TEST_F(MoveThread, AFailedTransferIsDeletedOnTheServiceAndItsReasonShown) {
  // Enough that the sends go on after the service has given up.
  std::mt19937 rng(3);
  std::string noise(8 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  std::ofstream(svDir + "/world/noise", std::ios::binary) << noise;
  FtpPeer ftp({dest, {"--abort-after", "200000"}});
  ScriptedPeer peer(peerToken(), "move-secret", {PeerScript{}});
  EXPECT_FALSE(servermove::doServerMove(params(peer.port(), ftp.port())));
  peer.finish();
  EXPECT_EQ(moveRow(7).second,
            "Failed to upload packed server data! (426 No space left on device; transfer "
            "aborted.)");
  EXPECT_TRUE(ftp.saw("^ABORTED _kv_move.zip$"));
  EXPECT_TRUE(ftp.saw("^DELETED _kv_move.zip$")) << ftp.output();
  EXPECT_FALSE(stdfs::exists(dest + "/_kv_move.zip"));
  const std::string out = ftp.output();
  EXPECT_LT(out.find("CMD DELE _kv_move.zip"), out.rfind("CMD QUIT")) << out;
  EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
}

TEST_F(MoveThread, WithTlsRequiredTheServiceMustOfferItAndProveWhoItIs) {
  const SelfSigned trusted("IP:127.0.0.1");
  const SelfSigned other("IP:127.0.0.1");
  struct Case {
    const char* name;
    std::vector<std::string> ftpArgs;
    std::string message;  // prefix; empty: the move succeeds
  };
  const std::vector<Case> cases = {
      {"AUTH refused", {}, "The destination's FTP service refused TLS"},
      {"certificate of no trusted maker",
       {"--auth", "tls", "--cert", other.cert(), "--key", other.key()},
       "Failed to verify the destination's FTP certificate: "},
      {"trusted certificate",
       {"--auth", "tls", "--cert", trusted.cert(), "--key", trusted.key()},
       ""},
  };
  Global::Settings s = Global::current();
  s.requireTlsForMove = true;
  s.advanced.caBundle = trusted.cert();
  Global::apply(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("update `move_status` set `status`='started', `message`=''");
    exec("delete from `ftp_user`");
    exec("insert into `ftp_user` (`id`,`name`,`password`) values (5,'_kv7_temp_ftp_','h')");
    stdfs::remove(dest + "/_kv_move.zip");
    FtpPeer ftp({dest, c.ftpArgs});
    // A refused upload sends no finishmove: the destination sees only the
    // initialize.
    std::vector<PeerScript> scripts{PeerScript{}};
    if (c.message.empty()) scripts.push_back(PeerScript{});
    ScriptedPeer peer(peerToken(), "move-secret", scripts);
    EXPECT_EQ(servermove::doServerMove(params(peer.port(), ftp.port())), c.message.empty());
    peer.finish();
    EXPECT_EQ(peer.commands.size(), scripts.size());
    if (c.message.empty()) {
      EXPECT_TRUE(ftp.saw("^CMD PROT P$"));
      EXPECT_TRUE(ftp.saw("^STORED _kv_move.zip "));
      continue;
    }
    EXPECT_EQ(moveRow(7).first, "error");
    EXPECT_EQ(moveRow(7).second.substr(0, c.message.size()), c.message) << moveRow(7).second;
    // Refused before the login was sent: nothing went, plain or not. The
    // step is over, so the service's output is read as it stands.
    EXPECT_EQ(ftp.output().find("CMD USER"), std::string::npos) << ftp.output();
    EXPECT_FALSE(log->contains("uploaded without TLS"));
    EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
  }
}

// A destination that takes the upload and then reads too slowly or not at
// all: the floor of the downloads (1 KiB/s over downloadTimeout) ends the
// first (also when the whole service hangs), the daemon's shut-down
// (httpAbortAll) the second. Either way the move ends "error"; what a
// service that still answers stored goes.
TEST_F(MoveThread, AnUploadThatCrawlsOrStallsEndsByTheFloorOrTheShutDown) {
  std::mt19937 rng(5);
  std::string noise(8 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(rng());
  std::ofstream(svDir + "/world/noise", std::ios::binary) << noise;
  struct Case {
    const char* name;
    std::vector<std::string> ftpArgs;
    int downloadTimeout;
    bool abort;  // the shut-down's abort once the peer has stopped reading
  };
  const std::vector<Case> cases = {
      {"crawls below the floor", {"--drip-after", "100000"}, 2, false},
      // The whole service hangs: the floor ends the upload, and nothing
      // after it waits for the control time-out (600 s here).
      {"hangs as a whole, below the floor", {"--freeze-after", "100000"}, 2, false},
      {"stops reading, daemon shuts down", {"--stall-after", "100000"}, 600, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("update `move_status` set `status`='started', `message`=''");
    exec("delete from `ftp_user`");
    exec("insert into `ftp_user` (`id`,`name`,`password`) values (5,'_kv7_temp_ftp_','h')");
    stdfs::remove(dest + "/_kv_move.zip");
    Global::Settings s = Global::current();
    s.advanced.tcpTimeout = 600;
    s.advanced.downloadTimeout = c.downloadTimeout;
    Global::apply(s);
    auto ftp = std::make_unique<FtpPeer>(FtpPeerOptions{dest, c.ftpArgs});
    ScriptedPeer peer(peerToken(), "move-secret", {PeerScript{}});
    const MoveParams p = params(peer.port(), ftp->port());
    std::future<bool> moved =
        std::async(std::launch::async, [p] { return servermove::doServerMove(p); });
    const auto ended = [&] {
      return moved.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    if (c.abort) {
      ASSERT_TRUE(ftp->saw("^STALLED _kv_move.zip$")) << ftp->output();
      httpAbortAll();
    }
    const bool endedByItself = waitUntil(ended, std::chrono::seconds(60));
    EXPECT_TRUE(endedByItself);
    // Otherwise the peer's end ends the upload, so that the test ends.
    if (!endedByItself) ftp.reset();
    EXPECT_FALSE(moved.get());
    peer.finish();
    ftp.reset();
    const auto [status, message] = moveRow(7);
    EXPECT_EQ(status, "error");
    EXPECT_EQ(message.rfind("Failed to upload packed server data! (", 0), 0u) << message;
    EXPECT_EQ(count("select count(*) from `ftp_user`"), 0);
    EXPECT_FALSE(stdfs::exists(svDir + "/_kv_move.zip"));
  }
}

}  // namespace
}  // namespace kv::test
