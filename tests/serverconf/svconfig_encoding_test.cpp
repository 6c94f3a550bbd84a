// Console encodings of a server configuration: resolving the three names and
// converting console traffic.

#include <algorithm>

#include "serverconf/svconfig_fixture.h"

namespace kv::test {
namespace {

// Checks how SvConfig settles the encode, decode and fileEncoding names and how it converts text
// with them. The tables build a fresh SvConfig per case through make(), so neither a resolved name
// nor a half-read character carries over to the next case. The split-character test instead feeds
// two reads to one object, because the unfinished bytes are held there. Tests about the stream
// encoding line pass a TestServer, since that line goes to the server's log.
class Encoding : public SvConfigTest {
 protected:
  // With no server given, messages about bad names land in the daemon log, where ResolvingTable
  // looks for them.
  SvConfig make(const std::string& encodingSection) {
    writeFile(jar("game.jar.conf"), encodingSection);
    return SvConfig(nullptr, "game.jar", jarDir());
  }
};

TEST_F(Encoding, ResolvingTable) {
  // Asked for at run time, because the fallback "system" resolves to whatever this machine uses.
  const std::string sys = Global::encodingOut();
  struct Case {
    const char* what;
    const char* file;
    // In the order encode, decode, fileEncoding, whatever the order of the lines in the file.
    std::array<std::string, 3> want;
    std::vector<std::string> lines;  // the INFO lines, in order
  };
  const Case cases[] = {
      {"no section", "", {sys, sys, "latin-1"}, {}},
      {"bogus decode",
       "[encoding]\ndecode = bogus\n",
       {sys, sys, "latin-1"},
       {"INFO Invalid encoding \"bogus\", setting to \"system\""}},
      {"empty encode",
       "[encoding]\nencode =\n",
       {sys, sys, "latin-1"},
       {"INFO Invalid encoding \"\", setting to \"system\""}},
      {"bogus fileEncoding",
       "[encoding]\nfileEncoding = bogus\n",
       {sys, sys, "latin-1"},
       {"INFO Invalid encoding \"bogus\", setting to \"latin-1\""}},
      {"System is no keyword",
       "[encoding]\ndecode = System\n",
       {sys, sys, "latin-1"},
       {"INFO Invalid encoding \"System\", setting to \"system\""}},
      {"system keyword", "[encoding]\nencode = system\n", {sys, sys, "latin-1"}, {}},
      {"names as written",
       "[encoding]\nencode = LATIN1\ndecode = cp1252\nfileEncoding = utf-8\n",
       {"LATIN1", "cp1252", "utf-8"},
       {}},
      {"messages in key order",
       "[encoding]\nfileEncoding = x1\ndecode = x2\nencode = x3\n",
       {sys, sys, "latin-1"},
       {"INFO Invalid encoding \"x3\", setting to \"system\"",
        "INFO Invalid encoding \"x2\", setting to \"system\"",
        "INFO Invalid encoding \"x1\", setting to \"latin-1\""}},
      {"section Encoding is not encoding",
       "[Encoding]\ndecode = bogus\n",
       {sys, sys, "latin-1"},
       {}},
      {"an iconv option suffix is refused",
       "[encoding]\ndecode = ascii//TRANSLIT\n",
       {sys, sys, "latin-1"},
       {"INFO Invalid encoding \"ascii//TRANSLIT\", setting to \"system\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log->take();
    SvConfig cfg = make(c.file);
    EXPECT_EQ(cfg.getEncoding(), c.want);
    std::vector<std::string> info;
    // Read after getEncoding(), so messages logged while resolving are included; other levels are
    // ignored.
    for (const std::string& l : daemonLines())
      if (l.rfind("INFO ", 0) == 0) info.push_back(l);
    EXPECT_EQ(info, c.lines);
  }
}

TEST_F(Encoding, DecodeTable) {
  struct Case {
    const char* decode;
    std::string bytes;
    std::string want;
  };
  // Each undecodable byte gives one U+FFFD, so FF FE gives two, but a cut sequence such as E2 82
  // counts as one. The UTF-16 case passes its length because a plain literal would end at the
  // first NUL.
  const Case cases[] = {
      {"latin-1", "\x80\xe9", "\xC2\x80\xC3\xA9"},
      {"LATIN1", "caf\xe9", "caf\xC3\xA9"},
      {"Latin_1", "\xff", "\xC3\xBF"},
      {"cp1252", "\x80 5", "\xE2\x82\xAC 5"},
      {"windows-1252", "\x81", "\xEF\xBF\xBD"},  // undefined in cp1252
      {"utf-8", "ok \xff\xfe end", "ok \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"utf-8", "\xe2\x82", "\xEF\xBF\xBD"},  // cut short at the end of a whole read
      {"ascii", "a\x80z", "a\xEF\xBF\xBDz"},
      {"utf-16le", std::string("h\0i\0", 4), "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decode);
    SvConfig cfg = make(std::string("[encoding]\ndecode = ") + c.decode + "\n");
    EXPECT_EQ(cfg.decode(c.bytes), c.want);
  }
}

TEST_F(Encoding, EncodeTable) {
  struct Case {
    const char* encode;
    std::string text;
    std::string want;
  };
  // A character the target lacks becomes one "?", however many bytes it had: C3 A9 shrinks to a
  // single "?" in ascii. A stray FF first turns into U+FFFD, which ascii then also writes as "?".
  const Case cases[] = {
      {"ascii", "say h\xC3\xA9llo", "say h?llo"},
      {"latin-1", "say h\xC3\xA9llo \xE2\x82\xAC", "say h\xe9llo ?"},
      {"cp1252", "\xE2\x82\xAC", "\x80"},
      {"utf-8", "say h\xC3\xA9llo", "say h\xC3\xA9llo"},
      {"utf-8", "bad \xff", "bad \xEF\xBF\xBD"},  // bytes that are no text are repaired first
      {"ascii", "bad \xff", "bad ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encode);
    SvConfig cfg = make(std::string("[encoding]\nencode = ") + c.encode + "\n");
    EXPECT_EQ(cfg.encode(c.text), c.want);
  }
}

TEST_F(Encoding, CharacterSplitAcrossReadsCompletesOnTheNext) {
  struct Case {
    const char* decode;
    std::string first, second;
  };
  const Case cases[] = {
      {"utf-8", "a\xE2\x82", "\xAC"},
      {"utf-16le", std::string("a\0\xAC", 3), "\x20"},  // U+20AC is AC 20
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decode);
    SvConfig cfg = make(std::string("[encoding]\ndecode = ") + c.decode + "\n");
    // The false says that more input may follow: E2 82 is held back and only "a" comes out. The
    // next read's AC completes E2 82 AC, the euro sign. With the flag left out, as in DecodeTable,
    // the tail would become U+FFFD.
    EXPECT_EQ(cfg.decode(c.first, false), "a");
    EXPECT_EQ(cfg.decode(c.second, false), "\xE2\x82\xAC");
  }
}

TEST_F(Encoding, SecondCallIsSilentAndTheSame) {
  TestServer server(1, svDir(1), "", "starting");
  writeFile(jar("game.jar.conf"), "[encoding]\ndecode = bogus\n");
  SvConfig cfg(&server, "game.jar");
  const auto& first = cfg.getEncoding();
  const auto lines = server.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG Stream encoding for subprocess: " + Global::encodingOut() + " in, " +
                          Global::encodingOut() + " out, latin-1 file"),
            lines.end());
  server.clear();
  const auto& second = cfg.getEncoding();
  // Compares addresses, not values: the second call must hand back the stored result instead of
  // resolving again, which would also repeat the messages.
  EXPECT_EQ(&first, &second);
  EXPECT_TRUE(server.lines().empty());
}

TEST_F(Encoding, StreamLineOnlyWhileStarting) {
  TestServer server(1, svDir(1), "", "stopped");
  SvConfig cfg(&server, "game.jar");
  for (const std::string& l : server.lines())
    EXPECT_EQ(l.find("Stream encoding"), std::string::npos) << l;
}

}  // namespace
}  // namespace kv::test
