// The user agent configuration file: exact content, id carry-over, and the
// root-only write that replaces whatever stood at the name.

#include "core/useragentconf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "base/errors.h"
#include "support/files.h"
#include "support/tempdir.h"

namespace kv {
namespace {

using kv::test::readFile;

// Fields not set here keep the struct's own defaults, which the exact-content test below pins:
// minuid and mingid 100, userformat kv{ID}, groupformat {USER}, allowsymlinks 0 and
// skipintegritycheck 1.
UserAgentConfValues defaults() {
  UserAgentConfValues v;
  v.user = "minecraft";
  v.group = "minecraft";
  v.serversDir = "/home/mc/kestrovane/servers";
  v.conf = "/home/mc/kestrovane/kestrovane.conf";
  v.addUser =
      "useradd -c \"Kestrovane Server {ID}\" -d \"{DIR}\" -g \"{GROUP}\" -s /bin/false \"{USER}\"";
  v.addGroup = "groupadd \"{GROUP}\"";
  v.delUser = "userdel \"{USER}\"";
  v.delGroup = "groupdel \"{GROUP}\"";
  v.uaid = "0123456789abcdef0123";
  return v;
}

// The comparison is byte for byte, so it also fixes the key order and the blank line that ends the
// section. The script, quota and docker keys are unset here and leave no line at all, not even an
// empty one.
TEST(UserAgentConfTest, DefaultContentHasFifteenKeys) {
  EXPECT_EQ(userAgentConfText(defaults()),
            "[useragent]\n"
            "user = minecraft\n"
            "group = minecraft\n"
            "minuid = 100\n"
            "mingid = 100\n"
            "userformat = kv{ID}\n"
            "groupformat = {USER}\n"
            "serversdir = /home/mc/kestrovane/servers\n"
            "conf = /home/mc/kestrovane/kestrovane.conf\n"
            "adduser = useradd -c \"Kestrovane Server {ID}\" -d \"{DIR}\" -g \"{GROUP}\" -s "
            "/bin/false \"{USER}\"\n"
            "addgroup = groupadd \"{GROUP}\"\n"
            "deluser = userdel \"{USER}\"\n"
            "delgroup = groupdel \"{GROUP}\"\n"
            "allowsymlinks = 0\n"
            "skipintegritycheck = 1\n"
            "uaid = 0123456789abcdef0123\n"
            "\n");
}

// Sets each optional value to something other than its default, then checks the order of the keys
// separately from their values, so that a failure shows which of the two went wrong.
TEST(UserAgentConfTest, EveryOptionalKeyInOrder) {
  UserAgentConfValues v = defaults();
  v.minUid = 1000;
  v.minGid = 2000;
  v.userFormat = "srv{ID}";
  v.groupFormat = "{USER}-g{ID}";
  v.allowSymlinks = true;
  v.skipIntegrityCheck = false;
  v.superuserPrepare = "/k/bin/su.sh";
  v.prepare = "/k/prep.sh";
  v.quotaEnabled = true;
  v.setUserQuota = "setquota {USER}";
  v.dockerEnabled = true;
  v.docker = "/usr/bin/docker";
  v.dockerUser = "docker";
  v.dockerGroup = "dockerg";
  v.delGroup = "";  // an empty template still gives its key
  v.conf = "line1\nline2";
  std::string text = userAgentConfText(v);
  std::vector<std::string> keys;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A tab starts a continuation line. Without this check the second line of conf would be taken
    // for a key of its own.
    if (line.empty() || line[0] == '[' || line[0] == '\t') continue;
    // An empty value still has its separator: "delgroup = " is cut at " = " and gives "delgroup".
    keys.push_back(line.substr(0, line.find(" = ")));
  }
  std::string keyList;
  for (const auto& k : keys) keyList += (keyList.empty() ? "" : " ") + k;
  // The optional keys go between skipintegritycheck and uaid, so uaid stays the last key however
  // many of them are present.
  EXPECT_EQ(keyList,
            "user group minuid mingid userformat groupformat serversdir conf adduser addgroup "
            "deluser delgroup allowsymlinks skipintegritycheck superuserprepare prepare "
            "setuserquota docker dockeruser dockergroup uaid");
  EXPECT_NE(text.find("minuid = 1000\nmingid = 2000\nuserformat = srv{ID}\n"
                      "groupformat = {USER}-g{ID}\n"),
            std::string::npos);
  EXPECT_NE(text.find("delgroup = \n"), std::string::npos);
  // A line break inside a value is written as a newline and a tab, which keeps "line2" part of
  // conf instead of letting it start a new entry.
  EXPECT_NE(text.find("conf = line1\n\tline2\n"), std::string::npos);
  EXPECT_NE(text.find("allowsymlinks = 1\nskipintegritycheck = 0\n"), std::string::npos);
}

// The key is matched without regard to case, with either = or : after it, and blanks around the
// value are dropped. A uaid in another section or before the first section header does not count,
// and gives an empty id.
TEST(UserAgentConfTest, ReadsTheIdBackFromItsOwnSectionOnly) {
  test::TempDir dir;
  const std::string p = dir.sub("useragent.conf");
  struct Case {
    std::string text;
    std::string id;
  } cases[] = {
      {userAgentConfText(defaults()), "0123456789abcdef0123"},
      {"[useragent]\nUAID =   spaced-value-of-some-length  \n", "spaced-value-of-some-length"},
      {"[other]\nuaid = nope\n[useragent]\nuser = x\nUaId: colon\n", "colon"},
      {"[other]\nuaid = nope\n", ""},
      {"[useragent]\nuser = x\n", ""},
      {"garbage without sections\nuaid = x\n", ""},
      {"", ""},
  };
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is read back.
  for (const auto& c : cases) {
    std::ofstream(p, std::ios::trunc) << c.text;
    EXPECT_EQ(readUserAgentId(p), c.id) << c.text;
  }
  // A file that does not exist reads as an empty id and does not throw.
  EXPECT_EQ(readUserAgentId(dir.sub("missing")), "");
}

// regex_match must cover the whole string, so an id is exactly 20 lowercase hex digits. The set
// drops duplicates, so a size of 20 after 20 calls means that no id came twice.
TEST(UserAgentConfTest, NewIdsAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string id = newUserAgentId();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{20}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(UserAgentConfTest, WritesARootOnlyFileAndReplacesALink) {
  // The ownership checks below expect uid and gid 0, so the test only makes sense when run as
  // root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  test::TempDir dir;
  const std::string p = dir.sub("useragent.conf");
  const std::string victim = dir.sub("victim");
  std::ofstream(victim) << "keep";
  // The target name starts out as a link to another file. A write that followed it would overwrite
  // the victim.
  ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0);
  writeUserAgentConf(p, "[useragent]\nuaid = x\n\n");
  struct stat st;
  // lstat looks at the name itself; stat would follow a link that was still there and report on
  // the victim.
  ASSERT_EQ(lstat(p.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so none of them may be set beside the
  // owner's read bit.
  EXPECT_EQ(st.st_mode & 07777, 0400u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(readFile(p), "[useragent]\nuaid = x\n\n");
  EXPECT_EQ(readFile(victim), "keep");
  // Written again over the read-only file: replaced whole, nothing left over.
  writeUserAgentConf(p, "[useragent]\n\n");
  EXPECT_EQ(readFile(p), "[useragent]\n\n");
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    names.insert(e.path().filename().string());
  // Only the two expected names may remain, so a helper file left behind by either write would
  // fail here.
  EXPECT_EQ(names, (std::set<std::string>{"useragent.conf", "victim"}));
}

TEST(UserAgentConfTest, MissingDirectoryFails) {
  test::TempDir dir;
  EXPECT_THROW(writeUserAgentConf(dir.sub("nodir/useragent.conf"), "x"), OsError);
}

// Two different ids must travel under the same name, and the value is the id unchanged.
TEST(UserAgentConfTest, IdTravelsUnderAFixedName) {
  auto [name, value] = userAgentIdEnv("abc");
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(value, "abc");
  EXPECT_EQ(userAgentIdEnv("x").first, name);
}

}  // namespace
}  // namespace kv
