// Listings on the control connection over raw sockets: STAT with a path,
// MLST, OPTS MLST and the FEAT line it changes; names that are not valid
// UTF-8 or hold a line end; the letter "l".

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/sys.h"
#include "ftpd_fixture.h"
#include "support/fake_useragent.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

namespace fsys = std::filesystem;

std::vector<std::string> splitLines(const std::string& reply) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = reply.find('\n', start);
    out.push_back(reply.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The name column of a long line (after the date).
std::string nameOf(const std::string& line) {
  static const std::regex re(
      R"(^[-dlbcp][-rwxsStT]{9} +\d+ \S+ +\S+ +\d+ [A-Z][a-z]{2} \d\d (?:\d\d:\d\d|  \d{4}) (.*)$)");
  std::smatch m;
  if (!std::regex_match(line, m, re)) return "<bad line: " + line + ">";
  return m[1];
}

class FtpListing : public FtpdTest {
 protected:
  void SetUp() override {
    FtpdTest::SetUp();
    home = servers() + "/srv1";
    fsys::create_directories(home + "/sub");
    for (const char* n : {"b", "A", "a"}) writeFile(home + "/" + n, n);
    writeFile(home + "/sub/file.txt", "0123456789ab");
    fsys::create_symlink("logs/latest", home + "/latest.log");
    writeFile(home + "/caf\xe9", "latin-1 name");
    writeFile(home + "/x\ny", "a line end in the name");
    fsys::create_directories(servers() + "/secret");
    fsys::create_directory_symlink("../secret", home + "/out");
  }
  // A listing command over a passive data connection opened first: its
  // replies and the data.
  std::pair<std::string, std::string> viaData(FtpClient& c, const std::string& cmd) {
    DataConn d(pasvPort(c.ask("PASV")));
    EXPECT_TRUE(d.connected());
    EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
    const std::string first = c.ask(cmd);
    if (!first.starts_with("125 ")) return {first, ""};
    const std::string data = d.readAll();
    return {first + "\n" + c.reply(), data};
  }
  std::string home;
};

constexpr const char* kSent =
    "125 Data connection already open. Transfer starting.\n226 Transfer complete.";

TEST_F(FtpListing, StatWithAPathListsOnTheControlConnection) {
  start();
  auto c = login();
  const std::string r = c->ask("STAT /");
  const auto lines = splitLines(r);
  ASSERT_GE(lines.size(), 2u) << r;
  EXPECT_EQ(lines.front(), "213-Status of \"/\":");
  EXPECT_EQ(lines.back(), "213 End of status.");
  std::vector<std::string> names;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) names.push_back(nameOf(lines[i]));
  // Byte order; the bad name with U+FFFD, the line end too, the link with
  // its target, the link out listed as a link.
  EXPECT_EQ(names,
            (std::vector<std::string>{"A", "a", "b", "caf\xef\xbf\xbd", "latest.log -> logs/latest",
                                      "out -> ../secret", "sub", "x\xef\xbf\xbdy"}))
      << r;
  EXPECT_EQ(lines[1].substr(0, 1), "-");
  const std::string uidName = sys::userById(::geteuid())->name;
  EXPECT_NE(lines[1].find(" " + uidName + " "), std::string::npos) << lines[1];

  // A file path: one line under its own name; the current directory counts.
  EXPECT_EQ(c->ask("CWD sub"), "250 \"/sub\" is the current directory.");
  const auto one = splitLines(c->ask("STAT file.txt"));
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], "213-Status of \"/sub/file.txt\":");
  EXPECT_EQ(nameOf(one[1]), "file.txt");
  EXPECT_NE(one[1].find("       12 "), std::string::npos) << one[1];
  EXPECT_EQ(c->ask("STAT ."), c->ask("STAT /sub"));

  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"STAT *", "550 Globbing not supported."},
      {"STAT /sub/f?le.txt", "550 Globbing not supported."},
      {"STAT [ab]", "550 Globbing not supported."},
      {"STAT missing", "550 No such file or directory."},
      {"STAT /out", "550 \"/\" points to a path which is outside the user's root directory."},
      {"STAT /out/x", "550 \"/\" points to a path which is outside the user's root directory."},
      {std::string("STAT a\0b", 8), "501 can't decode path (server filesystem encoding is UTF-8)"},
  };
  for (const auto& k : cases) EXPECT_EQ(c->ask(k.cmd), k.want) << k.cmd;
  // An empty directory: the frame alone.
  fsys::create_directories(home + "/empty");
  EXPECT_EQ(c->ask("STAT /empty"), "213-Status of \"/empty\":\n213 End of status.");
  // Commands sent behind a STAT wait for its listing.
  c->send("STAT /\r\nNOOP\r\n");
  EXPECT_EQ(splitLines(c->reply()).back(), "213 End of status.");
  EXPECT_EQ(c->reply(), "200 NOOP command successful.");
}

TEST_F(FtpListing, StatOfALargeDirectoryComesWhole) {
  // More lines than one pull of the producer and more bytes than the
  // output holds at once: every line arrives, in order, once.
  for (int i = 0; i < 2000; ++i) writeFile(home + "/sub/f" + std::to_string(10000 + i), "");
  start();
  auto c = login();
  const auto lines = splitLines(c->ask("STAT /sub"));
  ASSERT_EQ(lines.size(), 2003u);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(nameOf(lines[1 + i]), "f" + std::to_string(10000 + i));
  EXPECT_EQ(nameOf(lines[2001]), "file.txt");
}

TEST_F(FtpListing, MachineListingOfOnePath) {
  start();
  auto c = login();
  const std::string root = c->ask("MLST");
  const auto r = splitLines(root);
  ASSERT_EQ(r.size(), 3u) << root;
  EXPECT_EQ(r[0], "250-Listing \"/\":");
  EXPECT_TRUE(std::regex_match(
      r[1],
      std::regex(R"( modify=\d{14};perm=el;size=\d+;type=dir;unique=[0-9a-f]+g[0-9a-f]+; /)")))
      << r[1];
  EXPECT_EQ(r[2], "250 End MLST.");
  const auto f = splitLines(c->ask("MLST sub/file.txt"));
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "250-Listing \"/sub/file.txt\":");
  EXPECT_TRUE(std::regex_match(
      f[1], std::regex(R"( modify=\d{14};perm=r;size=12;type=file;unique=\w+; /sub/file.txt)")))
      << f[1];
  EXPECT_EQ(c->ask("MLST missing"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("MLST latest.log"), "550 No such file or directory.") << "a dangling link";
  EXPECT_EQ(c->ask("MLST out"),
            "550 \"/\" points to a path which is outside the user's root directory.");
  // No fact chosen: two blanks before the path.
  EXPECT_EQ(c->ask("OPTS MLST"), "200 MLST OPTS ");
  EXPECT_EQ(c->ask("MLST /sub/file.txt"),
            "250-Listing \"/sub/file.txt\":\n  /sub/file.txt\n250 End MLST.");
}

TEST_F(FtpListing, OptsChoosesTheFactsForTheConnection) {
  start();
  auto c = login();
  const std::string defaults =
      " MLST type*;perm*;size*;modify*;unique*;unix.mode;unix.uid;unix.gid;";
  EXPECT_NE(c->ask("FEAT").find("\n" + defaults + "\n"), std::string::npos);
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"OPTS MLST type;size;", "200 MLST OPTS type;size;"},
      {"OPTS MLST TYPE;Bogus;;", "200 MLST OPTS type;"},
      {"OPTS mlst type", "501 Invalid argument."},
      {"OPTS MLST a; b;", "501 Invalid number of arguments."},
      {"OPTS unix.mode;", "501 Unsupported command \"unix.mode;\"."},
      {"OPTS REST x;", "501 Unsupported command \"REST\"."},
      {"OPTS utf8 ON", "200 OK"},
      {"OPTS", "501 Syntax error: command needs an argument."},
      {"OPTS MLST size;type;unix.mode;size;", "200 MLST OPTS size;type;unix.mode;size;"},
  };
  for (const auto& k : cases) EXPECT_EQ(c->ask(k.cmd), k.want) << k.cmd;
  const std::string chosen = " MLST type*;perm;size*;modify;unique;unix.mode*;unix.uid;unix.gid;";
  EXPECT_NE(c->ask("FEAT").find(chosen + "\n"), std::string::npos);
  EXPECT_EQ(splitLines(c->ask("MLST /sub/file.txt"))[1],
            " size=12;type=file;unix.mode=0644; /sub/file.txt");
  // The choice outlives REIN and a new login; another connection has its own.
  EXPECT_EQ(c->ask("REIN"), "230 Ready for new user.");
  EXPECT_EQ(c->ask("OPTS MLST"), "530 Log in with USER and PASS first.");
  EXPECT_EQ(c->ask("USER bob.1"), "331 Username ok, send password.");
  EXPECT_EQ(c->ask("PASS pw"), "230 Login successful");
  EXPECT_NE(c->ask("FEAT").find(chosen + "\n"), std::string::npos);
  auto other = login();
  EXPECT_NE(other->ask("FEAT").find(defaults + "\n"), std::string::npos);
}

TEST_F(FtpListing, WithoutTheListLetter) {
  addUser(2, "eve", pwHash());
  grant(1, 2, "er");
  start();
  auto c = login("eve.1");
  EXPECT_EQ(c->ask("STAT /"), "550 Not enough privileges.");
  EXPECT_EQ(c->ask("STAT *"), "550 Not enough privileges.");
  EXPECT_EQ(c->ask("MLST"), "550 Not enough privileges.");
  EXPECT_EQ(c->ask("OPTS MLST type;"), "200 MLST OPTS type;");
  EXPECT_EQ(c->ask("STAT"),
            "211-FTP server status:\n Connected to: 127.0.0.1:" + std::to_string(port()) +
                "\n Logged in as: eve.1\n211 End of status.");
}

TEST_F(FtpListing, NamesOnTheDataConnection) {
  start();
  auto c = login();
  auto [r, data] = viaData(*c, "NLST");
  EXPECT_EQ(r, kSent);
  EXPECT_EQ(data,
            "A\r\na\r\nb\r\ncaf\xef\xbf\xbd\r\nlatest.log\r\nout\r\nsub\r\nx\xef\xbf\xbdy\r\n");
  EXPECT_EQ(viaData(*c, "NLST sub/file.txt"),
            std::make_pair(std::string(kSent), std::string("file.txt\r\n")));
  fsys::create_directories(home + "/empty");
  EXPECT_EQ(viaData(*c, "NLST /empty"), std::make_pair(std::string(kSent), std::string()));
  // NLST has no options: "-la" is a name.
  EXPECT_EQ(c->ask("NLST -la"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("NLST missing"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("NLST /out"),
            "550 \"/\" points to a path which is outside the user's root directory.");
}

TEST_F(FtpListing, LongLinesOnTheDataConnection) {
  start();
  auto c = login();
  std::vector<std::string> want;
  for (const char* arg : {"", " -la", " -LA", " -a", " /", " ."}) {
    auto [r, data] = viaData(*c, std::string("LIST") + arg);
    EXPECT_EQ(r, kSent) << arg;
    std::vector<std::string> names;
    for (const auto& l : dataLines(data)) names.push_back(nameOf(l));
    if (want.empty()) want = names;
    EXPECT_EQ(names, want) << arg;
  }
  EXPECT_EQ(want,
            (std::vector<std::string>{"A", "a", "b", "caf\xef\xbf\xbd", "latest.log -> logs/latest",
                                      "out -> ../secret", "sub", "x\xef\xbf\xbdy"}));
  auto [r, data] = viaData(*c, "LIST sub/file.txt");
  EXPECT_EQ(r, kSent);
  const auto one = dataLines(data);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(nameOf(one[0]), "file.txt");
  EXPECT_EQ(c->ask("LIST -x"), "550 No such file or directory.");
  // Before the data connection: 150, and the listing goes when it comes.
  EXPECT_EQ(c->ask("LIST /sub"), "150 File status okay. About to open data connection.");
  DataConn d(pasvPort(c->ask("PASV")));
  const std::string late = d.readAll();
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  ASSERT_EQ(dataLines(late).size(), 1u) << late;
  EXPECT_EQ(nameOf(dataLines(late)[0]), "file.txt");
  // An empty directory: no line.
  fsys::create_directories(home + "/empty");
  EXPECT_EQ(viaData(*c, "LIST /empty"), std::make_pair(std::string(kSent), std::string()));
}

TEST_F(FtpListing, MachineListingOfADirectory) {
  sql("update `ftp_user_server` set `perms`='elradfmw'");
  fsys::create_directory_symlink("sub", home + "/in_dir");
  start();
  auto c = login();
  auto [r, data] = viaData(*c, "MLSD");
  EXPECT_EQ(r, kSent);
  std::vector<std::string> lines = dataLines(data);
  std::sort(lines.begin(), lines.end(), [](const std::string& x, const std::string& y) {
    return x.substr(x.find(' ')) < y.substr(y.find(' '));
  });
  // The dangling link and the link out are left out; the link to a
  // directory has its target's facts.
  ASSERT_EQ(lines.size(), 7u) << data;
  const std::regex file(R"(modify=\d{14};perm=radfw;size=1;type=file;unique=\w+; )");
  for (int i : {0, 1, 2}) EXPECT_TRUE(std::regex_search(lines[i], file)) << lines[i];
  EXPECT_TRUE(lines[0].ends_with(" A") && lines[1].ends_with(" a") && lines[2].ends_with(" b"));
  EXPECT_TRUE(lines[3].ends_with(" caf\xef\xbf\xbd")) << lines[3];
  const std::regex dir(R"(^modify=\d{14};perm=eldfmcp;size=\d+;type=dir;unique=(\w+); )");
  std::smatch a, b;
  ASSERT_TRUE(std::regex_search(lines[4], a, dir) && lines[4].ends_with(" in_dir")) << lines[4];
  ASSERT_TRUE(std::regex_search(lines[5], b, dir) && lines[5].ends_with(" sub")) << lines[5];
  EXPECT_EQ(a[1], b[1]) << "the link shows its target";
  EXPECT_TRUE(lines[6].ends_with(" x\xef\xbf\xbdy")) << lines[6];
  EXPECT_EQ(c->ask("MLSD sub/file.txt"), "501 No such directory.");
  EXPECT_EQ(c->ask("MLSD missing"), "501 No such directory.");
  EXPECT_EQ(c->ask("MLSD out"),
            "550 \"/\" points to a path which is outside the user's root directory.");
  fsys::create_directories(home + "/empty");
  EXPECT_EQ(viaData(*c, "MLSD /empty"), std::make_pair(std::string(kSent), std::string()));
  EXPECT_EQ(c->ask("OPTS MLST type;"), "200 MLST OPTS type;");
  EXPECT_EQ(viaData(*c, "MLSD /sub").second, "type=file; file.txt\r\n");
}

// The paths of the jail table over the data listings: nothing of the tree
// beside the home shows, whatever the path.
TEST_F(FtpListing, DataListingsStayInside) {
  const std::string secret = servers() + "/secret";
  fsys::create_directories(secret + "/inner");
  writeFile(secret + "/s.txt", "sentinel");
  fsys::create_directory_symlink(secret, home + "/out_abs");
  fsys::create_symlink("../secret/s.txt", home + "/file_out");
  fsys::create_symlink("/etc", home + "/etc_link");
  start();
  auto c = login();
  const std::string out = "550 \"/\" points to a path which is outside the user's root directory.";
  const std::string paths[] = {
      "..",      "../../..", "/../secret",       "out",          "out/inner",
      "out_abs", "etc_link", "file_out",         secret,         "/etc",
      "//",      "sub/..",   "/../secret/s.txt", "out_abs/s.txt"};
  for (const char* cmd : {"LIST ", "NLST ", "MLSD "}) {
    for (const auto& p : paths) {
      DataConn d(pasvPort(c->ask("PASV")));
      EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
      std::string r = c->ask(cmd + p);
      if (r.starts_with("125 ")) r += "\n" + d.readAll() + c->reply();
      EXPECT_EQ(r.find("inner"), std::string::npos) << cmd << p << ": " << r;
      EXPECT_EQ(r.find("passwd"), std::string::npos) << cmd << p << ": " << r;
      // Long lines show the home's links with their targets; nothing else
      // names the tree beside it.
      if (std::string(cmd) != "LIST ") {
        EXPECT_EQ(r.find("secret"), std::string::npos) << cmd << p << ": " << r;
        EXPECT_EQ(r.find("sentinel"), std::string::npos) << cmd << p << ": " << r;
      }
    }
    for (const char* p : {"out", "out_abs", "etc_link", "file_out", "out/inner"})
      EXPECT_EQ(c->ask(cmd + std::string(p)), out) << cmd << p;
  }
}

TEST_F(FtpListing, DataListingsNeedTheListLetter) {
  addUser(2, "eve", pwHash());
  grant(1, 2, "er");
  start();
  auto c = login("eve.1");
  for (const char* cmd : {"LIST", "NLST", "MLSD", "LIST /sub", "MLSD /"})
    EXPECT_EQ(c->ask(cmd), "550 Not enough privileges.") << cmd;
}

// Multi-user mode: the status of a listing's entries comes in one batch of
// the user agent, taken before the first reply line, so a failed batch is one
// 550 reply; an entry the agent cannot examine is left out.
TEST_F(FtpListing, MultiUserStatTakesOneBatchFirst) {
  auto fake = std::make_shared<FakeUserAgent>(servers());
  UseUserAgent use(fake);
  settings([](Global::Settings& s) { s.multiuser = true; });
  start();
  auto c = login();
  fake->clearCalls();
  fake->failStat("b");
  const auto lines = splitLines(c->ask("STAT /"));
  std::vector<std::string> names;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) names.push_back(nameOf(lines[i]));
  // The agent gives no status for "b"; "out" is examined as the link it is.
  EXPECT_EQ(names,
            (std::vector<std::string>{"A", "a", "caf\xef\xbf\xbd", "latest.log -> logs/latest",
                                      "out -> ../secret", "sub", "x\xef\xbf\xbdy"}));
  EXPECT_EQ(fake->callsOf("fileStatList").size(), 1u);
  fake->fail("fileStatList", 5, "agent failed");
  EXPECT_EQ(c->ask("STAT /"), "550 Input/output error.");
  fake->clearFailures();
  fake->fail("fileStat", 2, "");
  EXPECT_EQ(c->ask("STAT /a"), "550 No such file or directory.");
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

}  // namespace
}  // namespace kv::test
