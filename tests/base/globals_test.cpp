/*
 * Checks the value conversions, the text decoding and the process-wide settings of Global, and the
 * WakePipe. The conversions are tables of inputs, mostly the odd ones, with the number or error
 * expected. The settings live in two places: plain globals that are written directly, and a
 * published snapshot for other threads, which changes only on publish or apply. Tests that alter
 * settings use the DefaultSettings fixture, and those that alter the environment put it back
 * themselves.
 */
#include "base/globals.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <unistd.h>

namespace kv {
namespace {

// Restores the built-in settings after a test that changes them.
struct DefaultSettings : ::testing::Test {
  // apply sets the globals and the published snapshot together, so neither carries a changed value
  // into the next test.
  void TearDown() override { Global::apply(Global::Settings{}); }
};

// A number is cut towards zero, so -7.9 gives -7, but text must be a whole number, so "1.5" gives
// 0. Values outside 64 bits give 0 too and are not clamped: one above INT64_MAX is 0.
TEST(GlobalValues, SafeIntNeverFails) {
  struct Case {
    Value in;
    std::int64_t want;
  } cases[] = {
      {Value("12"), 12},
      {Value(" -3 \t"), -3},
      {Value(7.9), 7},
      {Value(-7.9), -7},
      {Value("1.5"), 0},
      {Value("abc"), 0},
      {Value(), 0},
      {Value(true), 1},
      {Value(false), 0},
      {Value("0x10"), 0},
      {Value(""), 0},
      {Value("+42"), 42},
      {Value("- 3"), 0},
      {Value(std::nan("")), 0},
      {Value(1e30), 0},
      {Value("9223372036854775807"), INT64_MAX},
      {Value("-9223372036854775808"), INT64_MIN},
      {Value("9223372036854775808"), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Global::safeInt(c.in), c.want) << c.in.str();
}

// Text that is no whole number is a ValueError, whereas null is a TypeError. A caller that catches
// only one of them lets the other through.
TEST(GlobalValues, ConversionErrorKinds) {
  EXPECT_THROW(Global::toInt(Value("1.5")), ValueError);
  EXPECT_THROW(Global::toInt(Value("")), ValueError);
  EXPECT_THROW(Global::toInt(Value()), TypeError);
  EXPECT_EQ(Global::toInt(Value(-2.99)), -2);
}

// The default of 5 is used for null and for text that is no number. Empty text counts as 0.
TEST(GlobalValues, IntValDistinguishesNullFromEmpty) {
  struct Case {
    Value in;
    std::int64_t want;
  } cases[] = {
      {Value(), 5},    {Value(""), 0},  {Value(0), 0},     {Value("0"), 0}, {Value("12"), 12},
      {Value("x"), 5}, {Value(0.0), 0}, {Value(false), 0}, {Value(3.7), 3}, {Value(true), 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Global::intVal(c.in, 5), c.want) << c.in.str();
}

// The default applies when the key is absent or its text is no number. A stored null gives 0 here,
// although intVal turns null into the default. Both map types are used, as the function accepts
// either.
TEST(GlobalValues, DictIntValTreatsStoredNullAsZero) {
  std::map<std::string, Value> none;
  EXPECT_EQ(Global::dictIntVal(none, "pingInterval", 5), 5);
  EXPECT_EQ(Global::dictIntVal(none, "pingInterval", 0), 0);
  struct Case {
    Value stored;
    std::int64_t want;
  } cases[] = {{Value(""), 0}, {Value(), 0}, {Value("x"), 5}, {Value("3000"), 3000}};
  for (const auto& c : cases) {
    std::unordered_map<std::string, Value> d{{"pingInterval", c.stored}};
    EXPECT_EQ(Global::dictIntVal(d, "pingInterval", 5), c.want) << c.stored.str();
  }
}

// The UTF-8 bytes of U+FFFD, the replacement character. As a macro it joins with the string
// literals next to it.
#define R "\xEF\xBF\xBD"

TEST(GlobalText, SaveDecodeReplacesBadSequences) {
  // Some literals are split because a hex escape takes in all hex digits that follow, so "\x82A"
  // would be read as one escape. As for the counts, E2 82 is the proper start of a character and
  // is replaced as a whole, but ED cannot be followed by A0, so each of those three bytes is
  // replaced on its own.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xe2\x82", "a\xEF\xBF\xBD"},  // truncated: one replacement
      {"\xe2\x82"
       "A",
       "\xEF\xBF\xBD"
       "A"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xf4\x90\x80\x80", R R R R},                             // above U+10FFFF
      {"gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      // Long ASCII runs (taken eight bytes at a time) before, between and
      // after other bytes.
      {"0123456789abcdef\xff"
       "0123456789",
       "0123456789abcdef" R "0123456789"},
      {"1234567\xc3\xbc"
       "12345678\xc3\xbc"
       "12345678",
       "1234567\xc3\xbc"
       "12345678\xc3\xbc"
       "12345678"},
      {"abcdefghijklmnop\xe2\x82", "abcdefghijklmnop" R},
      {"abcdefgh\x80"
       "abcdefgh\xed\xa0\x80"
       "abcdefgh",
       "abcdefgh" R "abcdefgh" R R R "abcdefgh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Global::saveDecode(c.in), c.want) << c.in;
    // Ties the two functions together: a text is valid exactly when decoding leaves it unchanged.
    EXPECT_EQ(utf8::isValid(c.in), c.in == c.want) << c.in;
  }
}

TEST(GlobalText, PassThroughOfOtherForms) {
  // Encoding passes bytes through even if they are not UTF-8; only decoding replaces them. Null
  // and numbers come back as they were.
  EXPECT_EQ(Global::saveEncode(std::string("\xff\xfe")), "\xff\xfe");
  EXPECT_EQ(Global::saveEncode("gr\xc3\xbc\xc3\x9f"), "gr\xc3\xbc\xc3\x9f");
  EXPECT_TRUE(Global::saveDecode(Value()).isNull());
  EXPECT_EQ(Global::saveDecode(Value(42)), Value(42));
  EXPECT_TRUE(Global::saveEncode(Value()).isNull());
  EXPECT_EQ(Global::saveDecode(Value("\xff")), Value("\xEF\xBF\xBD"));
  const std::string text = "caf\xc3\xa9 \xe2\x82\xac";
  EXPECT_EQ(Global::saveDecode(Global::saveEncode(text)), text);
}

TEST(GlobalText, EncodingNamesComeFromTheLocale) {
  EXPECT_FALSE(Global::encodingIn().empty());
  EXPECT_EQ(Global::encodingIn(), Global::encodingOut());
}

// ANSI_X3.4-1968 is the name glibc gives to the ASCII code set of its C locale.
TEST(GlobalText, AsciiLocalesReadAsUtf8OtherCodeSetsAsTheyAre) {
  const struct {
    const char* codeset;
    const char* want;
  } cases[] = {
      {"ANSI_X3.4-1968", "UTF-8"}, {"ascii", "UTF-8"},           {"US-ASCII", "UTF-8"},
      {"UTF-8", "UTF-8"},          {"ISO-8859-1", "ISO-8859-1"}, {"KOI8-R", "KOI8-R"},
      {"EUC-JP", "EUC-JP"},        {"CP1252", "CP1252"},
  };
  for (const auto& c : cases) EXPECT_EQ(Global::streamEncoding(c.codeset), c.want) << c.codeset;
}

// A daemon started without locale settings (the C or POSIX locale) reads and
// writes its streams as UTF-8.
TEST(GlobalText, CAndPosixLocalesGiveUtf8Streams) {
  // Holds nullopt for a variable that was not set, so the end of the test can tell unset from set
  // but empty.
  std::map<std::string, std::optional<std::string>> saved;
  for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* old = ::getenv(v);
    saved[v] = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv(v);
  }
  // The empty entry stands for no setting at all: the loop above removed all three variables, so
  // the locale of the machine has no say.
  for (const char* locale : {"", "C", "POSIX"}) {
    if (*locale) ::setenv("LC_ALL", locale, 1);
    EXPECT_EQ(Global::encodingIn(), "UTF-8") << "LC_ALL=" << locale;
    EXPECT_EQ(Global::encodingOut(), "UTF-8") << "LC_ALL=" << locale;
  }
  for (const auto& [v, old] : saved) {
    if (old)
      ::setenv(v.c_str(), old->c_str(), 1);
    else
      ::unsetenv(v.c_str());
  }
}

// The code set is read afresh at each call, from a locale object of the
// call's own; calls on several threads at once (configurations loaded on
// workers) each get the whole name. A locale with data of its own (not the
// built-in C locale) makes every call load and free it.
TEST(GlobalText, EncodingNamesOnSeveralThreadsAtOnce) {
  const char* old = ::getenv("LC_ALL");
  // A copy, since the pointer from getenv need not stay valid once the variable is changed.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("LC_ALL", "C.UTF-8", 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (Global::encodingOut() != "UTF-8") ++wrong;
    });
  // The environment is changed only before the threads start and after they are joined, because
  // setenv must not run while other threads read it.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  if (saved)
    ::setenv("LC_ALL", saved->c_str(), 1);
  else
    ::unsetenv("LC_ALL");
}

TEST_F(DefaultSettings, BuiltInDefaults) {
  EXPECT_EQ(Global::id, 1);
  EXPECT_EQ(Global::port, 25465);
  EXPECT_EQ(Global::name, "Kestrovane Daemon");
  EXPECT_FALSE(Global::allowedIps.has_value());
  EXPECT_FALSE(Global::launcher.has_value());
  // The list includes the zero character, at index 16, so it cannot be handled as a C string.
  EXPECT_EQ(Global::fileFilter.size(), 18u);
  EXPECT_EQ(Global::fileFilter[16], '\0');
  EXPECT_EQ(Global::backupCmd, "/usr/bin/zip -qr \"{WORLD}-tmp.zip\" \"{WORLD}\"");
  EXPECT_EQ(Global::advanced.varMatch, "{([A-Z_]+)}");
  EXPECT_EQ(Global::advanced.caBundle, std::optional<std::string>("auto"));
  EXPECT_EQ(Global::docker.override, (std::vector<std::string>{"image", "settings"}));
  EXPECT_EQ(Global::ERR_NO_PID, ESRCH);
  EXPECT_FALSE(Global::dbReady.isOpen());
  EXPECT_EQ(Global::db, nullptr);
}

TEST_F(DefaultSettings, WorkersSeePublishedSettingsOnly) {
  // A direct write reaches the global only. Readers of the snapshot still get 25465 until publish
  // is called.
  Global::port = 1111;  // not yet published
  EXPECT_EQ(Global::snapshot()->port, 25465);
  Global::publish();
  auto before = Global::snapshot();
  EXPECT_EQ(before->port, 1111);

  // Starting from the current values means that apply changes only the two fields set below.
  Global::Settings next = Global::current();
  next.port = 2222;
  next.advanced.readStdoutBytes = 4096;
  Global::apply(next);
  EXPECT_EQ(Global::port, 2222);
  EXPECT_EQ(Global::snapshot()->advanced.readStdoutBytes, 4096);
  EXPECT_EQ(before->port, 1111);  // a kept snapshot never changes
}

TEST_F(DefaultSettings, ConcurrentReadersDuringReloads) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Before the first publish the readers see the built-in settings, whose two fields differ.
        // The check therefore lets port 25465 pass, and the reloads use 30001 to 32000, so they
        // never produce that number.
        auto s = Global::snapshot();
        // Each reload writes the same number into both fields.
        if (s->port != s->maxConnections && s->port != 25465) torn.fetch_add(1);
      }
    });
  }
  for (int i = 1; i <= 2000; ++i) {
    Global::port = 30000 + i;
    Global::maxConnections = 30000 + i;
    Global::publish();
  }
  // The readers loop until they see this, so it must come before the join.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(WakePipe, NotifyWakesAndDrainEmpties) {
  WakePipe p;
  p.open();
  ASSERT_TRUE(p.isOpen());
  // This is more than a pipe holds by default on Linux, and nobody reads meanwhile. A blocking
  // write end would hang the test here.
  for (int i = 0; i < 100000; ++i) p.notify();  // a full pipe must not block
  char c;
  EXPECT_EQ(::read(p.readFd(), &c, 1), 1);
  p.drain();
  // The result of -1 shows that the drain took every byte and that the read end does not block, as
  // a blocking read would wait here.
  EXPECT_EQ(::read(p.readFd(), &c, 1), -1);
  // After the move only q may own the descriptors; if p still held them, both destructors would
  // close the same numbers. p is looked at again on purpose.
  WakePipe q = std::move(p);
  EXPECT_FALSE(p.isOpen());
  EXPECT_TRUE(q.isOpen());
}

}  // namespace
}  // namespace kv
