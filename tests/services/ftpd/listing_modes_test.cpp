// Listings in every file-system mode over real data connections: LIST,
// NLST and MLSD of a small directory (a file, a directory, a link to it, a
// dangling link, a link that leads outside the root), STAT of a path, the
// owner columns, and in multi-user mode an entry the agent cannot examine.
//
// The user agent examines a link itself where the host file system follows
// it: a link to a directory counts as that directory (in MLSD, and for STAT
// or LIST of the link's path) only in single-user mode. A link that leads
// outside the root is left out of MLSD in every mode, as MLST refuses it.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/sys.h"
#include "ftp_modes.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

namespace fsys = std::filesystem;

constexpr const char* kStarting = "125 Data connection already open. Transfer starting.";
constexpr const char* kDone = "226 Transfer complete.";
constexpr const char* kOutside =
    "550 \"/\" points to a path which is outside the user's root directory.";

std::vector<std::string> replyLines(const std::string& reply) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto nl = reply.find('\n', start);
    out.push_back(reply.substr(start, nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// The columns of a long line, and where its name column starts.
struct LongLine {
  std::string mode, owner, group, name;
  long size = -1;
  long nameAt = -1;
};

LongLine parseLong(const std::string& line) {
  static const std::regex re(
      R"(^([-dlbcp][-rwxsStT]{9}) +\d+ (\S+) +(\S+) +(\d+) [A-Z][a-z]{2} \d\d (?:\d\d:\d\d|  \d{4}) (.*)$)");
  std::smatch m;
  LongLine l;
  if (!std::regex_match(line, m, re)) {
    l.name = "<bad line: " + line + ">";
    return l;
  }
  l.mode = m[1];
  l.owner = m[2];
  l.group = m[3];
  l.size = std::stol(m[4]);
  l.name = m[5];
  l.nameAt = m.position(5);
  return l;
}

// Fact text by name, of MLSD lines.
std::map<std::string, std::string> factsByName(const std::string& data) {
  std::map<std::string, std::string> out;
  for (const auto& l : dataLines(data)) {
    const auto blank = l.find(' ');
    EXPECT_NE(blank, std::string::npos) << l;
    if (blank == std::string::npos) continue;
    EXPECT_TRUE(out.emplace(l.substr(blank + 1), l.substr(0, blank)).second) << "twice: " << l;
  }
  return out;
}

// One fact of a fact text ("" when missing).
std::string fact(const std::string& facts, const std::string& name) {
  const std::regex re("(?:^|;)" + name + "=([^;]*);");
  std::smatch m;
  return std::regex_search(facts, m, re) ? std::string(m[1]) : std::string();
}

class FtpListModes : public FtpModeTest {
 protected:
  void SetUp() override {
    FtpModeTest::SetUp();
    if (IsSkipped()) return;
    put("f.txt", "hello");
    mkdirIn("sub");
    put("sub/in.txt", "0123456789ab");
    outside = tmp.sub("outside");
    fsys::create_directories(outside);
    writeFile(outside + "/secret.txt", "secret");
    link("sub", "to_sub");
    link("missing", "dangling");
    link(outside, "out");
    startIn();
  }
  void link(const std::string& target, const std::string& rel) {
    fsys::create_symlink(target, home() + "/" + rel);
    own(home() + "/" + rel);
  }

  // The names the owner and group columns show: the server's account in
  // real mode; elsewhere the files are the test's own.
  std::string ownerName() const { return real() ? serverUser() : sys::userById(::geteuid())->name; }
  std::string groupName() const {
    return sys::groupById(real() ? gidOf(serverUser()) : ::getegid())->name;
  }

  // A listing command over a passive data connection opened first: its two
  // replies joined by "\n" and the data (only the first reply when it is no
  // 125).
  std::pair<std::string, std::string> viaData(FtpClient& c, const std::string& cmd) {
    DataConn d(pasvPort(c.ask("PASV")));
    EXPECT_TRUE(d.connected());
    EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
    const std::string first = c.ask(cmd);
    if (first != kStarting) return {first, ""};
    const std::string data = d.readAll();
    return {first + "\n" + c.reply(), data};
  }

  // The long lines parsed, each checked against the owner columns and the
  // first line's name column.
  std::vector<LongLine> checkedLines(const std::vector<std::string>& lines) {
    std::vector<LongLine> out;
    for (const auto& l : lines) {
      out.push_back(parseLong(l));
      EXPECT_EQ(out.back().owner, ownerName()) << l;
      EXPECT_EQ(out.back().group, groupName()) << l;
      EXPECT_EQ(out.back().nameAt, out.front().nameAt) << "columns not aligned:\n" << l;
    }
    return out;
  }

  std::string outside;
};

using FtpListUnstatable = FtpListModes;

struct Expected {
  std::string name;
  char type;
  long size;  // -1: not checked
};

void expectLines(const std::vector<LongLine>& lines, const std::vector<Expected>& want,
                 const std::string& data) {
  ASSERT_EQ(lines.size(), want.size()) << data;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(lines[i].name, want[i].name);
    EXPECT_EQ(lines[i].mode.substr(0, 1), std::string(1, want[i].type));
    if (want[i].size >= 0) {
      EXPECT_EQ(lines[i].size, want[i].size);
    }
  }
}

TEST_P(FtpListModes, ListShowsEveryEntryAlignedWithItsOwner) {
  auto c = login();
  auto [r, data] = viaData(*c, "LIST");
  ASSERT_EQ(r, std::string(kStarting) + "\n" + kDone);
  const auto lines = checkedLines(dataLines(data));
  // Every entry is the entry itself, in every mode: links as links.
  const std::vector<Expected> want = {{"dangling -> missing", 'l', 7},
                                      {"f.txt", '-', 5},
                                      {"out -> " + outside, 'l', static_cast<long>(outside.size())},
                                      {"sub", 'd', -1},
                                      {"to_sub -> sub", 'l', 3}};
  expectLines(lines, want, data);
  // LIST of a file: its one line.
  auto [rf, one] = viaData(*c, "LIST sub/in.txt");
  EXPECT_EQ(rf, std::string(kStarting) + "\n" + kDone);
  const auto single = checkedLines(dataLines(one));
  ASSERT_EQ(single.size(), 1u) << one;
  EXPECT_EQ(single[0].name, "in.txt");
  EXPECT_EQ(single[0].size, 12);
  EXPECT_EQ(viaData(*c, "LIST out").first, kOutside);
}

TEST_P(FtpListModes, NlstNamesEveryEntry) {
  auto c = login();
  auto [r, data] = viaData(*c, "NLST");
  EXPECT_EQ(r, std::string(kStarting) + "\n" + kDone);
  EXPECT_EQ(data, "dangling\r\nf.txt\r\nout\r\nsub\r\nto_sub\r\n");
  EXPECT_EQ(viaData(*c, "NLST sub").second, "in.txt\r\n");
  EXPECT_EQ(viaData(*c, "NLST out").first, kOutside);
}

TEST_P(FtpListModes, MlsdGivesTheFactsOfEntriesInside) {
  auto c = login();
  auto [r, data] = viaData(*c, "MLSD");
  EXPECT_EQ(r, std::string(kStarting) + "\n" + kDone);
  const auto facts = factsByName(data);
  // The letters elradfmwMT: files radfwMT, directories eldfmMTcp.
  struct Row {
    std::string name, type, size, perm;  // type "": left out
  };
  const std::vector<Row> rows = multi() ? std::vector<Row>{{"f.txt", "file", "5", "radfwMT"},
                                                           {"sub", "dir", "", "eldfmMTcp"},
                                                           {"to_sub", "file", "3", "radfwMT"},
                                                           {"dangling", "file", "7", "radfwMT"},
                                                           {"out", "", "", ""}}
                                        : std::vector<Row>{{"f.txt", "file", "5", "radfwMT"},
                                                           {"sub", "dir", "", "eldfmMTcp"},
                                                           {"to_sub", "dir", "", "eldfmMTcp"},
                                                           {"dangling", "", "", ""},
                                                           {"out", "", "", ""}};
  std::size_t listed = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto it = facts.find(row.name);
    if (row.type.empty()) {
      EXPECT_EQ(it, facts.end()) << it->second;
      continue;
    }
    ++listed;
    ASSERT_NE(it, facts.end()) << data;
    EXPECT_TRUE(std::regex_match(
        it->second, std::regex(R"(modify=\d{14};perm=\w+;size=\d+;type=\w+;unique=\w+;)")))
        << it->second;
    EXPECT_EQ(fact(it->second, "type"), row.type);
    EXPECT_EQ(fact(it->second, "perm"), row.perm);
    if (!row.size.empty()) {
      EXPECT_EQ(fact(it->second, "size"), row.size);
    }
  }
  EXPECT_EQ(facts.size(), listed) << data;
  if (!multi()) {
    EXPECT_EQ(fact(facts.at("to_sub"), "unique"), fact(facts.at("sub"), "unique"))
        << "the link shows its target";
  }
  EXPECT_EQ(c->ask("MLSD out"), kOutside);
  EXPECT_EQ(c->ask("MLST out"), kOutside);
  EXPECT_EQ(viaData(*c, "MLSD sub").second.substr(0, 7), "modify=");
}

TEST_P(FtpListModes, StatOfAPathListsOnTheControlConnection) {
  auto c = login();
  const auto listed = dataLines(viaData(*c, "LIST").second);
  const std::string r = c->ask("STAT /");
  auto lines = replyLines(r);
  ASSERT_GE(lines.size(), 2u) << r;
  EXPECT_EQ(lines.front(), "213-Status of \"/\":");
  EXPECT_EQ(lines.back(), "213 End of status.");
  lines = std::vector<std::string>(lines.begin() + 1, lines.end() - 1);
  EXPECT_EQ(lines, listed) << "the long lines of LIST";
  checkedLines(lines);

  const auto one = replyLines(c->ask("STAT sub/in.txt"));
  ASSERT_EQ(one.size(), 3u);
  EXPECT_EQ(one[0], "213-Status of \"/sub/in.txt\":");
  EXPECT_EQ(parseLong(one[1]).name, "in.txt");
  // A link to a directory: the directory's entries where the link is
  // followed, else the link's own line.
  const auto viaLink = replyLines(c->ask("STAT to_sub"));
  ASSERT_EQ(viaLink.size(), 3u);
  EXPECT_EQ(parseLong(viaLink[1]).name, multi() ? "to_sub -> sub" : "in.txt");
  EXPECT_EQ(c->ask("STAT out"), kOutside);
  EXPECT_EQ(c->ask("STAT missing").substr(0, 4), "550 ");
  EXPECT_EQ(c->ask("NOOP"), "200 NOOP command successful.");
}

// An entry the user agent gives no status for is left out of LIST, STAT and
// MLSD; every other line keeps its own status, the columns aligned.
TEST_P(FtpListUnstatable, AnEntryWithoutStatusIsLeftOut) {
  auto c = login();
  fake_->failStat("f.txt");
  fake_->clearCalls();
  auto [r, data] = viaData(*c, "LIST");
  EXPECT_EQ(r, std::string(kStarting) + "\n" + kDone);
  EXPECT_EQ(fake_->callsOf("fileStatList").size(), 1u);
  const auto lines = checkedLines(dataLines(data));
  const std::vector<Expected> want = {{"dangling -> missing", 'l', 7},
                                      {"out -> " + outside, 'l', static_cast<long>(outside.size())},
                                      {"sub", 'd', -1},
                                      {"to_sub -> sub", 'l', 3}};
  expectLines(lines, want, data);
  auto stat = replyLines(c->ask("STAT /"));
  ASSERT_GE(stat.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(stat.begin() + 1, stat.end() - 1), dataLines(data));
  const auto facts = factsByName(viaData(*c, "MLSD").second);
  EXPECT_EQ(facts.count("f.txt"), 0u);
  EXPECT_EQ(facts.size(), 3u) << "sub, to_sub, dangling";
  // The name itself is still there.
  EXPECT_EQ(viaData(*c, "NLST").second, "dangling\r\nf.txt\r\nout\r\nsub\r\nto_sub\r\n");
}

INSTANTIATE_TEST_SUITE_P(Modes, FtpListModes, ::testing::Values("standard", "fake", "real"),
                         modeName);
INSTANTIATE_TEST_SUITE_P(Modes, FtpListUnstatable, ::testing::Values("fake"), modeName);

}  // namespace
}  // namespace kv::test
