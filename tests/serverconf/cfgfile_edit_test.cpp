// CfgFile::set on files that stretch it: names as long as the system
// allows (the temporary file beside them must fit too), and files holding
// bytes their encoding cannot decode (an edit of one key keeps the other
// lines exactly).

#include <dirent.h>

#include "serverconf/cfgfile_fixture.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using Result = CfgFile::Result;

const Result kUpdated{true, "Config file updated."};

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : sfs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A name of `n` bytes ending in ".properties".
std::string longName(std::size_t n) {
  const std::string ext = ".properties";
  return std::string(n - ext.size(), 'p') + ext;
}

class CfgEdit : public CfgFileTest {
 protected:
  CfgFile writable(const std::string& name) {
    CfgFile f = make(name);
    f.readonly = false;
    return f;
  }
};

// Both modes of set() on names of 247 to 255 bytes (NAME_MAX): the file is
// replaced and nothing is left beside it.
TEST_F(CfgEdit, NamesUpToTheLongestAllowedAreWritten) {
  for (std::size_t n : {247u, 250u, 254u, 255u}) {
    const std::string name = longName(n);
    SCOPED_TRACE(n);
    put(name, "a=1\nb=2\n");
    EXPECT_EQ(writable(name).set("properties", "a=5"), kUpdated);
    EXPECT_EQ(readFile(sv(name)), "a=5\nb=2\n");
    EXPECT_EQ(writable(name).set("list", "x ;y"), kUpdated);
    EXPECT_EQ(readFile(sv(name)), "x\ny");
    EXPECT_EQ(namesIn(sv()), std::vector<std::string>{name}) << "no file left behind";
    sfs::remove(sv(name));
  }
}

// One key edited in a file whose other lines hold bytes the file encoding
// cannot decode: those lines go back as they were; the edited and the new
// lines are written in the encoding. Local files and the user agent alike.
struct BytesCase {
  const char* what;
  const char* encoding;
  std::string before;
  std::string data;
  std::string after;
};

const std::vector<BytesCase>& bytesCases() {
  static const std::vector<BytesCase> cases = {
      {"latin-1 byte in a UTF-8 file", "utf-8", "motd=Caf\xe9\nlevel-seed=1\n", "level-seed=2",
       "motd=Caf\xe9\nlevel-seed=2\n"},
      {"broken sequences, comments and line ends kept", "utf-8",
       "#\xff\xfe comment\r\nx=\xc3\rmotd=ok\xe2\x82\nlast=\xf0\x9f", "motd=Caf\xc3\xa9",
       "#\xff\xfe comment\r\nx=\xc3\r\nmotd=Caf\xc3\xa9\nlast=\xf0\x9f\n"},
      // get() showed the panel the key "k" on that line first.
      {"a key is the key read without its bad bytes", "utf-8", "k\xff=1\nk=2\n", "k=3 ;j=\xc3\xa9",
       "k=3\nk=2\nj=\xc3\xa9\n"},
      {"a byte cp1252 lacks", "cp1252", "motd=\x81\x80\nb=1\n", "b=\xe2\x82\xac",
       "motd=\x81\x80\nb=\x80\n"},
      {"latin-1 decodes every byte and is written back alike", "latin-1", "motd=Caf\xe9\nb=1\n",
       "b=\xc3\xa9", "motd=Caf\xe9\nb=\xe9\n"},
  };
  return cases;
}

TEST_F(CfgEdit, LinesTheEditLeavesAreWrittenBackByteForByte) {
  const std::string name = "server.properties";
  for (const BytesCase& c : bytesCases()) {
    SCOPED_TRACE(c.what);
    useEncoding(c.encoding);
    put(name, c.before);
    EXPECT_EQ(writable(name).set("properties", c.data), kUpdated);
    EXPECT_EQ(readFile(sv(name)), c.after);
  }
}

// UTF-16 has its line ends in two bytes: such files are still edited
// through their text.
TEST_F(CfgEdit, FilesInUtf16AreEditedThroughTheirText) {
  useEncoding("utf-16le");
  const std::string name = "server.properties";
  put(name, std::string("a\0=\0\x31\0\n\0b\0=\0\x32\0\n\0", 16));
  EXPECT_EQ(writable(name).set("properties", "b=3"), kUpdated);
  EXPECT_EQ(readFile(sv(name)), std::string("a\0=\0\x31\0\n\0b\0=\0\x33\0\n\0", 16));
}

class CfgEditUa : public CfgFileTest {
 protected:
  void SetUp() override {
    CfgFileTest::SetUp();
    ua = std::make_shared<FakeUserAgent>(tmp.sub("ua"));
    use = std::make_unique<UseUserAgent>(ua);
    sfs::create_directories(tmp.sub("ua/7"));
  }
  void TearDown() override {
    use.reset();
    CfgFileTest::TearDown();
  }
  // The server and its configuration anew, with `encoding` as file encoding.
  CfgFile make(const std::string& name, const std::string& encoding) {
    useEncoding(encoding);
    muServer = std::make_unique<CfgServer>(7, tmp.sub("nowhere/7"), "");
    muCfg = std::make_unique<SvConfig>(muServer.get(), "game.jar");
    return CfgFile(*muServer, *muCfg, name, "");
  }

  std::shared_ptr<FakeUserAgent> ua;
  std::unique_ptr<UseUserAgent> use;
  std::unique_ptr<CfgServer> muServer;
  std::unique_ptr<SvConfig> muCfg;
};

// Through the user agent the daemon reads and writes the raw bytes and
// converts them itself, so the same cases keep the same bytes.
TEST_F(CfgEditUa, LinesTheEditLeavesAreWrittenBackByteForByte) {
  const std::string name = "server.properties";
  for (const BytesCase& c : bytesCases()) {
    SCOPED_TRACE(c.what);
    writeFile(tmp.sub("ua/7/" + name), c.before);
    ua->clearCalls();
    EXPECT_EQ(make(name, c.encoding).set("properties", c.data), kUpdated);
    EXPECT_EQ(readFile(tmp.sub("ua/7/" + name)), c.after);
    EXPECT_EQ(ua->callLines(), (std::vector<std::string>{"fileOpenRead 7 7 " + name + "  0",
                                                         "fileOpenWrite 7 7 " + name + "  0"}))
        << "streams opened raw";
  }
  // List mode converts the new text itself as well.
  EXPECT_EQ(make(name, "latin-1").set("list", "Caf\xc3\xa9"), kUpdated);
  EXPECT_EQ(readFile(tmp.sub("ua/7/" + name)), "Caf\xe9");
  EXPECT_FALSE(sfs::exists(tmp.sub("nowhere")));
}

}  // namespace
}  // namespace kv::test
