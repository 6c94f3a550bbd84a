// The per-server commands over files against the real daemon binary, over
// loopback with the test protocol client: "cfgfile" on real server trees,
// "get_params" on a server configuration file in the executable directory,
// "accept_eula"; and, as root, the same through the real user agent program
// for files that only the server's account may read.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;
using Lines = std::vector<std::string>;

using kv::test::readFile;
using kv::test::writeFile;

// `text` as a regular expression that matches it literally.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// One command line and its whole answer: dict rows (with their leading
// blank) and the status line.
struct Case {
  std::string cmd;
  Lines rows;
  std::string status;
};

void runTable(test::ProtocolClient& c, int id, const std::vector<Case>& cases) {
  for (const Case& k : cases) {
    const auto a = c.command("server " + std::to_string(id) + ": " + k.cmd);
    EXPECT_EQ(a.data, k.rows) << k.cmd;
    EXPECT_EQ(a.status, k.status) << k.cmd;
  }
}

// A daemon (as root) with server 1 in servers/s1, executable game.jar.
class ServerFilesIt : public ::testing::Test {
 protected:
  void SetUp() override {
    d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `jarfile`) values (1, 's1', " +
          std::to_string(d.id()) + ", 'game.jar')");
    fs::create_directories(sv());
  }
  std::string sv(const std::string& rel = "") const {
    return rel.empty() ? d.at("servers/s1") : d.at("servers/s1/" + rel);
  }

  Daemon d;
};

TEST_F(ServerFilesIt, CfgFileTable) {
  writeFile(sv("server.properties"), "motd=Hi\n#c\nmax-players = 20 # x\nlevel=w\n");
  writeFile(sv("a.txt"), "A\n");
  writeFile(sv("b.txt"), "B\n");
  writeFile(sv("list.txt"), "old\n");
  writeFile(sv("x/c.cfg"), "one\n\n#two\n");
  fs::create_directories(sv("plugins/Foo"));
  writeFile(d.at("outside.properties"), "secret=1\n");
  fs::create_symlink(d.at("outside.properties"), sv("out.properties"));

  auto c = d.login();
  const std::string updated = " message :Config file updated. :accepted :True :";
  const std::string notUnique = ">ERROR - Config file not found or not unique";
  runTable(
      *c, 1,
      {
          // Nothing found: no row, success; two found: two rows in name
          // order, and a get on them refused.
          {"cfgfile check:nothing\\.cfg::", {}, ">OK"},
          {"cfgfile check:[ab]\\.txt::",
           {" valid :True :dir :. :ro :False :file :a.txt :",
            " valid :True :dir :. :ro :False :file :b.txt :"},
           ">OK"},
          {"cfgfile get:[ab]\\.txt::", {}, notUnique},
          {"cfgfile listall:[ab]\\.txt::", {}, notUnique},
          // Settings of trimmed lines: the key keeps its inner blank, the
          // value its blanks, the comment goes; comments give no row.
          {"cfgfile getproperties:server\\.properties::",
           {" option :motd :value :Hi :", " option :max-players  :value : 20  :",
            " option :level :value :w :"},
           ">OK"},
          // "get" alone reads lines; a blank before the first colon.
          {"cfgfile get :list\\.txt::", {" line :old :"}, ">OK"},
          // Rewritten keys in place, new ones appended; ";" without a
          // blank before it stays inside the value.
          {"cfgfile setproperties:server\\.properties::motd=Bye ;a=1 ;level=x;y", {updated}, ">OK"},
          // A list: the items are the whole new text, no final line feed.
          {"cfgfile set:list\\.txt::one ;two \\; three ;x\\\\y", {updated}, ">OK"},
          // ".." is dropped from the directory.
          {"cfgfile check:c\\.cfg:../x:",
           {" valid :True :dir :x :ro :False :file :c.cfg :"},
           ">OK"},
          {"cfgfile get:c\\.cfg:../x:", {" line :one :", " line : :", " line :#two :"}, ">OK"},
          // A link that leads out of the server directory is no valid
          // file: it is listed as such and neither read nor written.
          {"cfgfile check:out\\.properties::",
           {" valid :False :dir :. :ro :True :file :out.properties :"},
           ">OK"},
          {"cfgfile getproperties:out\\.properties::", {}, notUnique},
          {"cfgfile setproperties:out\\.properties::secret=2", {}, notUnique},
          // A pattern that does not compile matches nothing.
          {"cfgfile check:[::", {}, ">OK"},
          // A plain YAML name is created where it is missing.
          {"cfgfile check:config.yml:plugins/Foo:",
           {" valid :True :dir :plugins/Foo :ro :False :file :config.yml :"},
           ">OK"},
          // Neither check, get nor set: nothing but the search.
          {"cfgfile listall:a\\.txt::", {}, ">OK"},
          // Not the command at all.
          {"cfgfile  get:a\\.txt::", {}, ">ERROR - Unknown command: \"cfgfile  get:a\\.txt::\""},
          {"cfgfile get:a\\.txt:", {}, ">ERROR - Unknown command: \"cfgfile get:a\\.txt:\""},
      });

  EXPECT_EQ(readFile(sv("server.properties")),
            "motd=Bye\n#c\nmax-players = 20 # x\nlevel=x;y\na=1\n");
  EXPECT_EQ(readFile(sv("list.txt")), "one\ntwo ; three\nx\\y");
  EXPECT_EQ(readFile(d.at("outside.properties")), "secret=1\n");
  EXPECT_TRUE(fs::is_regular_file(sv("plugins/Foo/config.yml")));
  EXPECT_EQ(fs::file_size(sv("plugins/Foo/config.yml")), 0u);
  EXPECT_TRUE(
      d.logged(literal("server 1: Updating config server\\.properties: True, Config file "
                       "updated.")))
      << d.output();
  EXPECT_TRUE(d.logged("WARNING .*server 1: Failed to compile expression filePattern: "))
      << d.output();
  EXPECT_EQ(d.output().find("An Exception occurred"), std::string::npos) << d.output();
}

// A failure while the file is read answers with the error's text; rows read
// before it stay sent.
TEST_F(ServerFilesIt, ReadFailuresAnswerWithTheirText) {
  fs::create_directories(sv("dir.properties"));
  writeFile(sv("big.properties"), "a=1\nb=2\n");
  fs::resize_file(sv("big.properties"), 16 * 1024 * 1024 + 1);
  auto c = d.login();
  auto a = c->command("server 1: cfgfile getproperties:dir\\.properties::");
  EXPECT_TRUE(a.data.empty());
  EXPECT_EQ(a.status.rfind(">ERROR - [Errno 21] Is a directory: '" + sv(), 0), 0u) << a.status;
  a = c->command("server 1: cfgfile getproperties:big\\.properties::");
  EXPECT_EQ(a.data, (Lines{" option :a :value :1 :", " option :b :value :2 :"}));
  EXPECT_EQ(a.status.rfind(">ERROR - [Errno 27] File too large", 0), 0u) << a.status;
  // A set that cannot read the original to its end writes nothing and says
  // why in its row.
  a = c->command("server 1: cfgfile setproperties:big\\.properties::a=2");
  ASSERT_EQ(a.data.size(), 1u);
  EXPECT_EQ(a.data[0].rfind(" message :Failed to read original file: [Errno 27] File too large", 0),
            0u)
      << a.data[0];
  EXPECT_NE(a.data[0].find(" :accepted :False :"), std::string::npos) << a.data[0];
  EXPECT_EQ(a.status, ">OK");
  EXPECT_EQ(fs::file_size(sv("big.properties")), 16u * 1024 * 1024 + 1);
  EXPECT_EQ(c->command("server 1: get_params").status, ">OK");
}

TEST_F(ServerFilesIt, GetParams) {
  writeFile(d.at("jar/game.jar.conf"),
            "[params]\nparam3 = -Xfoo\ninfo3 = Three\nparam5 = nogui\nparam6 =\ninfo6 = unused\n"
            "[params2]\nparam7 = --bar baz\ninfo7 = Seven : more\n");
  writeFile(d.at("jar/bare.jar.conf"), "[settings]\npingCommand = list\n");
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `jarfile`) values (2, 's2', " +
        std::to_string(d.id()) + ", 'bare.jar')");
  auto c = d.login();
  const Lines rows = {" info :Three :id :3 :param :-Xfoo :", " info : :id :5 :param :nogui :",
                      " info :Seven \\: more :id :2_7 :param :--bar baz :"};
  runTable(*c, 1, {{"get_params", rows, ">OK"}, {"get_params x", rows, ">OK"}});
  runTable(*c, 2, {{"get_params", {}, ">OK"}});
}

TEST_F(ServerFilesIt, AcceptEula) {
  auto c = d.login();
  writeFile(sv("eula.txt"), "eula=false\n# more\n");
  runTable(*c, 1, {{"accept_eula now", {}, ">OK"}});
  EXPECT_EQ(readFile(sv("eula.txt")), "eula=true");
  fs::remove(sv("eula.txt"));
  fs::create_directories(sv("eula.txt"));
  runTable(*c, 1, {{"accept_eula", {}, ">ERROR"}});
  EXPECT_TRUE(d.logged("WARNING .*server 1: Failed to update eula\\.txt: \\[Errno 21\\]"))
      << d.output();
}

// A file the daemon may read but not write: the row says why, the answer is
// still a success. The daemon runs as an account of its own (root may write
// anything).
TEST(ServerFilesDroppedIt, ReadOnlyFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another account";
  test::TestAccount account("kvftd" + std::to_string(::getpid() % 100000));
  DaemonOptions o;
  o.user = account.name();
  o.extraConfig = "pidFile = data/kestrovane.pid\n";
  o.beforeStart = [](const Daemon& d) { ::chmod(fs::path(d.conf()).parent_path().c_str(), 0711); };
  Daemon d(o);
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (1, 's1', " +
        std::to_string(d.id()) + ")");
  const std::string sv = d.at("servers/s1");
  writeFile(sv + "/ro.properties", "a=1\n");
  ::chmod(sv.c_str(), 0755);
  ::chmod((sv + "/ro.properties").c_str(), 0644);
  auto c = d.login();
  runTable(*c, 1,
           {{"cfgfile check:ro\\.properties::",
             {" valid :True :dir :. :ro :True :file :ro.properties :"},
             ">OK"},
            {"cfgfile getproperties:ro\\.properties::", {" option :a :value :1 :"}, ">OK"},
            {"cfgfile setproperties:ro\\.properties::a=2",
             {" message :Config file is read-only! :accepted :False :"},
             ">OK"}});
  EXPECT_EQ(readFile(sv + "/ro.properties"), "a=1\n");
  EXPECT_TRUE(d.logged(
      literal("server 1: Updating config ro\\.properties: False, Config file is read-only!")))
      << d.output();
}

// Multi-user: the daemon runs as its own account and reaches the server's
// files only through the user agent program, under the server's account.
// A file of mode 0600 owned by that account is read and rewritten, and the
// licence file is written as that account.
TEST(ServerFilesMultiUserIt, FilesOfTheServerAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  test::MultiUserDaemon mu("kvft", 1000, true);
  Daemon d(mu.options());
  const std::string& dir = mu.dir;
  const int id = mu.id;
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (" + mu.sid + ", '" + dir + "', " +
        std::to_string(d.id()) + ")");
  auto c = d.login();
  const passwd* pw = mu.initialize(*c);
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;
  const gid_t gid = pw->pw_gid;

  const std::string sv = d.at("servers/" + dir);
  const std::string props = sv + "/server.properties";
  writeFile(props, "motd=Hi\nmax-players=20\n");
  ASSERT_EQ(::chown(props.c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(props.c_str(), 0600), 0);

  runTable(*c, id,
           {{"cfgfile check:server\\.properties::",
             {" valid :True :dir :. :ro :False :file :server.properties :"},
             ">OK"},
            {"cfgfile getproperties:server\\.properties::",
             {" option :motd :value :Hi :", " option :max-players :value :20 :"},
             ">OK"},
            {"cfgfile setproperties:server\\.properties::motd=Bye ;a=1",
             {" message :Config file updated. :accepted :True :"},
             ">OK"},
            {"accept_eula", {}, ">OK"}});

  EXPECT_EQ(readFile(props), "motd=Bye\nmax-players=20\na=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(props.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(::stat((sv + "/eula.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(readFile(sv + "/eula.txt"), "eula=true");
}

}  // namespace
}  // namespace kv
