/*
 * Checks how Codec resolves an encoding name, turns bytes into UTF-8 text and back, and treats
 * what it cannot convert. A codec carries state: a decode call with false as its second argument
 * may hold back the start of a character, and a final call or reset() ends that. The tests
 * therefore make a new codec for each case, or follow one through a fixed order of calls.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "base/globals.h"

namespace kv {
namespace {

// Case does not matter, and blank, underscore and hyphen are interchangeable or may be missing in
// the common names. A name with an iconv suffix after // is refused, as such a suffix would change
// how errors are treated.
TEST(Codec, NamesTable) {
  const struct {
    const char* name;
    const char* charset;  // nullptr: refused
  } cases[] = {
      {"latin-1", "ISO-8859-1"},    {"LATIN1", "ISO-8859-1"},   {"Latin_1", "ISO-8859-1"},
      {"latin 1", "ISO-8859-1"},    {"utf8", "UTF-8"},          {"UTF-8", "UTF-8"},
      {"cp1252", "CP1252"},         {"Windows-1252", "CP1252"}, {"ascii", "ASCII"},
      {"koi8-r", "KOI8-R"},         {"EUC-JP", "EUC-JP"},       {"", nullptr},
      {"ascii//TRANSLIT", nullptr}, {"//IGNORE", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Codec::charsetFor(c.name);
    if (c.charset)
      EXPECT_EQ(got, c.charset);
    else
      EXPECT_EQ(got, std::nullopt);
  }
  EXPECT_EQ(Codec::charsetFor("system"), Codec::charsetFor(Global::encodingOut()));
}

TEST(Codec, UnknownNamesThrow) {
  // "System" is refused although "system" works: that word is matched with its case.
  for (const char* name : {"bogus", "", "System", "utf-8//IGNORE", "latin-99"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(Codec{name}, ValueError);
  }
  // iconv's own names work as written.
  EXPECT_NO_THROW(Codec{"ISO_8859-2"});
  EXPECT_NO_THROW(Codec{"system"});
}

TEST(Codec, ReplaceAndIgnore) {
  // The literals are split after \xff and \x81 because the b that follows would be read as another
  // hex digit. Byte 0x81 has no character in cp1252.
  const struct {
    const char* name;
    Codec::Errors errors;
    std::string in;   // bytes to decode
    std::string out;  // text
  } cases[] = {
      {"utf-8", Codec::Errors::Replace,
       "a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"utf-8", Codec::Errors::Ignore,
       "a\xff"
       "b",
       "ab"},
      {"cp1252", Codec::Errors::Replace,
       "a\x81"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cp1252", Codec::Errors::Ignore,
       "a\x81"
       "b",
       "ab"},
      {"euc-jp", Codec::Errors::Replace, "\xa4\xa2", "\xE3\x81\x82"},  // multi-byte via iconv
      {"euc-jp", Codec::Errors::Replace, "x\xa4", "x\xEF\xBF\xBD"},    // cut short, final
      {"euc-jp", Codec::Errors::Ignore, "x\xa4", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + std::string(c.errors == Codec::Errors::Ignore ? " ignore" : ""));
    Codec codec(c.name, c.errors);
    EXPECT_EQ(codec.decode(c.in), c.out);
  }
  Codec ascii("ascii", Codec::Errors::Ignore);
  EXPECT_EQ(ascii.encode("h\xC3\xA9llo"), "hllo");
  Codec utf16("utf-16le");
  // The euro sign U+20AC becomes AC 20 and the question mark 3F 00, low byte first. The length is
  // given because the last byte is a NUL.
  EXPECT_EQ(utf16.encode("\xE2\x82\xAC?"), std::string("\xAC\x20?\0", 4));
  Codec latin("latin-1");
  // Encoding replaces with a question mark, as latin-1 has no U+FFFD to write.
  EXPECT_EQ(latin.encode("\xE2\x82\xAC"), "?");
}

TEST(Codec, IncrementalDecodingKeepsASplitCharacter) {
  const struct {
    const char* name;
    std::string whole;
  } cases[] = {
      {"utf-8", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80 end"},
      {"euc-jp", "\xa4\xa2\xa4\xa4 x \xa4\xa6"},
      {"utf-16le", std::string("a\0\xAC\x20\x3D\xD8\x00\xDE", 8)},
  };
  for (const auto& c : cases) {
    Codec whole(c.name);
    const std::string want = whole.decode(c.whole);
    // Every split point of the input gives the same text.
    for (std::size_t cut = 0; cut <= c.whole.size(); ++cut) {
      SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(cut));
      Codec codec(c.name);
      std::string got = codec.decode(c.whole.substr(0, cut), false);
      got += codec.decode(c.whole.substr(cut), false);
      // Flushes the codec; a byte still held back would show up here as a replacement character.
      got += codec.decode("", true);
      EXPECT_EQ(got, want);
    }
  }
}

TEST(Codec, FinalDecodeEndsTheStream) {
  Codec codec("utf-8");
  // E2 82 are the first two of three bytes, so they are held back. The final call turns them into
  // one replacement character, and the AC after it stands alone instead of completing a euro sign.
  EXPECT_EQ(codec.decode("a\xE2\x82", false), "a");
  EXPECT_EQ(codec.decode("", true), "\xEF\xBF\xBD");
  EXPECT_EQ(codec.decode("\xAC"), "\xEF\xBF\xBD");  // nothing kept from before
  codec.decode("\xE2", false);
  codec.reset();
  EXPECT_EQ(codec.decode("b"), "b");
}

TEST(Codec, SingleByteTableAgreesWithIconvForEveryByte) {
  for (const char* name : {"latin-1", "cp1252", "koi8-r", "ascii"}) {
    SCOPED_TRACE(name);
    Codec codec(name);
    std::string all;
    // An int counter, since a char cannot reach 256 and the loop would not end.
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    const std::string text = codec.decode(all);
    // Byte by byte, the same characters.
    std::string oneByOne;
    for (char b : all) oneByOne += codec.decode(std::string(1, b));
    EXPECT_EQ(text, oneByOne);
    // And back: every byte that decodes to a character encodes to itself.
    for (int b = 0; b < 256; ++b) {
      const std::string ch = codec.decode(std::string(1, static_cast<char>(b)));
      // A byte without a character decodes to the replacement character, which does not lead back
      // to that byte.
      if (ch == "\xEF\xBF\xBD") continue;
      EXPECT_EQ(codec.encode(ch), std::string(1, static_cast<char>(b))) << b;
    }
  }
}

TEST(Codec, MovedCodecKeepsWorking) {
  Codec a("cp1252");
  // Both directions are used after the move, so the new object must have taken over decoding and
  // encoding alike.
  Codec b(std::move(a));
  EXPECT_EQ(b.decode("\x80"), "\xE2\x82\xAC");
  EXPECT_EQ(b.encode("\xE2\x82\xAC"), "\x80");
}

}  // namespace
}  // namespace kv
