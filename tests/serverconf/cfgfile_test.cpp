// CfgFile objects: the directory they are given, the access check and the
// key=value line format.

#include "serverconf/cfgfile_fixture.h"

namespace kv::test {
namespace {

using Pair = std::optional<std::pair<std::string, std::string>>;

TEST_F(CfgFileTest, DirectoryMadeRelativeToTheServerDirectory) {
  put("server.properties", "");
  struct Case {
    std::string dir, wantDir, wantPath;
  };
  const Case cases[] = {
      {serverDir, "", "server.properties"},
      {serverDir + "/", "", "server.properties"},
      {serverDir + "/plugins/Permissions", "plugins/Permissions",
       "plugins/Permissions/server.properties"},
      {"config", "config", "config/server.properties"},
      {".", ".", "./server.properties"},
      {"", "", "server.properties"},
      {"/plugins", "plugins", "plugins/server.properties"},
      {"//plugins", "/plugins", "/plugins/server.properties"},  // one "/" only
  };
  for (const Case& c : cases) {
    CfgFile f = make("server.properties", c.dir);
    EXPECT_EQ(f.dir, c.wantDir) << c.dir;
    EXPECT_EQ(f.filePath, c.wantPath) << c.dir;
    EXPECT_EQ(f.getStatus().dir, c.wantDir) << c.dir;
  }
}

TEST_F(CfgFileTest, NameCheckInBothModes) {
  for (const char* name : {"../server.properties", "..properties", "server.properties", " x"})
    put(name, "a=1\n");
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {{"../server.properties", false},
                        {"/etc/passwd", false},
                        {"\\x", false},
                        {" ./x", false},
                        {"\t.../x", false},
                        {"\xe2\x80\x83/x", false},  // an em space is white space too
                        {"..properties", true},
                        {"server.properties", true}};
  for (const Case& c : cases) {
    CfgFile f = make(c.name);
    EXPECT_EQ(f.getStatus(), (CfgFile::Status{c.ok, !c.ok, c.name, ""})) << c.name;
  }
  // Multi-user: a name that passes is writable without looking, even when
  // missing; a refused one stays refused.
  auto ua = std::make_shared<FakeUserAgent>(tmp.sub("servers"));
  UseUserAgent use(ua);
  for (const Case& c : cases) {
    CfgFile f = make(c.name);
    EXPECT_EQ(f.getStatus(), (CfgFile::Status{c.ok, !c.ok, c.name, ""})) << c.name;
  }
  EXPECT_EQ(make("missing.yml").getStatus(), (CfgFile::Status{true, false, "missing.yml", ""}));
  EXPECT_TRUE(ua->calls().empty()) << "the check asks the user agent nothing";
}

// Root ignores modes: the checks run as an unprivileged uid.
TEST_F(CfgFileTest, AccessAsUnprivilegedUser) {
  put("ro.properties", "a=1\n");
  put("rw.properties", "a=1\n");
  put("wo.properties", "a=1\n");
  ::chmod(sv("ro.properties").c_str(), 0444);
  ::chmod(sv("rw.properties").c_str(), 0666);
  ::chmod(sv("wo.properties").c_str(), 0222);
  struct Case {
    const char* name;
    bool valid, ro;
  };
  const Case cases[] = {{"missing.properties", false, true},
                        {"ro.properties", true, true},
                        {"rw.properties", true, false},
                        {"wo.properties", false, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const int rc = asNobody([&] {
      const CfgFile::Status s = make(c.name).getStatus();
      return s.valid == c.valid && s.ro == c.ro ? 0 : 1 + s.valid * 2 + s.ro;
    });
    EXPECT_EQ(rc, 0) << c.name << " (1 + 2*valid + ro)";
  }
}

// A file or a directory whose link leads out of the server directory is not
// readable here: get and set refuse it, so the status says so.
TEST_F(CfgFileTest, LinkLeadingOutIsNotValid) {
  writeFile(tmp.sub("outside/secret.properties"), "a=1\n");
  std::filesystem::create_symlink(tmp.sub("outside/secret.properties"), sv("secret.properties"));
  std::filesystem::create_directory_symlink(tmp.sub("outside"), sv("plugins"));
  put("inside.properties", "a=1\n");
  std::filesystem::create_symlink("inside.properties", sv("link.properties"));
  EXPECT_EQ(make("secret.properties").getStatus(),
            (CfgFile::Status{false, true, "secret.properties", ""}));
  EXPECT_EQ(make("secret.properties", "plugins").getStatus(),
            (CfgFile::Status{false, true, "secret.properties", "plugins"}));
  EXPECT_EQ(make("link.properties").getStatus(),
            (CfgFile::Status{true, false, "link.properties", ""}));
}

TEST(CfgFileParseLine, LineFormat) {
  struct Case {
    std::string line;
    Pair want;
  };
  const Case cases[] = {
      {"max-players=20", Pair({"max-players", "20"})},
      {"motd = Hello # greeting", Pair({"motd ", " Hello "})},
      {"a=b=c", Pair({"a", "b=c"})},
      {"key=", Pair({"key", ""})},
      {"color=#ff0000", Pair({"color", ""})},
      {"a#b=c", Pair({"a#b", "c"})},
      {"  # note", std::nullopt},
      {"#x=1", std::nullopt},
      {"\t#x=1", std::nullopt},
      {"\xc2\xa0#x=1", std::nullopt},  // a no-break space before the "#"
      {"key", std::nullopt},
      {"=value", std::nullopt},
      {"", std::nullopt},
      {"a=1\n", Pair({"a", "1\n"})},  // the line end stays in the value
      {"a=1\r\n", Pair({"a", "1\r\n"})},
      {" a = \\n=\"#\"", Pair({" a ", " \\n=\""})},  // no escapes, no quotes
  };
  for (const Case& c : cases) EXPECT_EQ(CfgFile::parseLine(c.line), c.want) << quoted(c.line);
}

TEST(CfgFileParseLine, StripRemovesWhiteSpaceOfBothEnds) {
  EXPECT_EQ(CfgFile::strip("  k = v # c\r\n"), "k = v # c");
  EXPECT_EQ(CfgFile::strip("\xe3\x80\x80x\xc2\x85"), "x");  // ideographic space, NEL
  EXPECT_EQ(CfgFile::strip("\xff \xff"), "\xff \xff");      // bytes that are no text stay
  EXPECT_EQ(CfgFile::strip(" \n\t"), "");
}

}  // namespace
}  // namespace kv::test
