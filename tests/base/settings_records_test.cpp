/*
 * Checks small value types and helpers: Docker and event script settings, IP networks and who they
 * admit, and the texts that errors carry. Most tests walk a table and print the input with a
 * failure, so that the failing row can be told. The network tests go from parsing to membership
 * and then to IPv4-mapped peers, which contains(), unmapIpv4() and admits() must treat alike.
 * Error texts are compared in full, so a change in wording, quoting or padding fails here.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/advanced.h"
#include "base/errors.h"
#include "base/ipnetwork.h"

namespace kv {
namespace {

TEST(DockerSettings, OverrideSplitsAtCommasWithTheirBlanks) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DockerSettings::parseOverride("command,image"), (V{"command", "image"}));
  EXPECT_EQ(DockerSettings::parseOverride("image, settings"), (V{"image", "settings"}));
  // Empty text gives one empty entry, not an empty list; as shown below, that entry overrides
  // nothing.
  EXPECT_EQ(DockerSettings::parseOverride(""), (V{""}));
  // Blanks on either side of a comma belong to the separator, while those at the outer ends stay
  // in the entries.
  EXPECT_EQ(DockerSettings::parseOverride(" a ,\tb "), (V{" a", "b "}));
  EXPECT_EQ(DockerSettings::parseOverride("a,,b"), (V{"a", "", "b"}));
  DockerSettings d;
  d.override = DockerSettings::parseOverride("");
  EXPECT_FALSE(d.overrides("image"));
  EXPECT_FALSE(d.overrides("settings"));
}

// An item reads source, target, mode. A missing or empty target repeats the source and a missing
// mode becomes ro, but a mode that is present and empty stays empty, as in "/srv/a:/b:". Anything
// after the mode is dropped.
TEST(DockerSettings, MountsAndVolumeArguments) {
  struct Case {
    const char* item;
    const char* want;
  } cases[] = {
      {"/data", "--volume=/data:/data:ro"},   {"/srv/a::rw", "--volume=/srv/a:/srv/a:rw"},
      {"/srv/a:/b", "--volume=/srv/a:/b:ro"}, {"/srv/a:/b:rw:extra", "--volume=/srv/a:/b:rw"},
      {"/srv/a:/b:", "--volume=/srv/a:/b:"},
  };
  DockerSettings d;
  for (const auto& c : cases)
    EXPECT_EQ(d.volumeArg(DockerSettings::parseMount(c.item)), c.want) << c.item;
  EXPECT_EQ(d.envArg("TZ", "UTC"), "--env=TZ=UTC");
}

TEST(DockerSettings, FormatsThatDoNotFitAreErrors) {
  DockerSettings d;
  // A mount supplies three values, so a format with two slots is refused rather than losing the
  // mode.
  d.volumeFormat = "--volume=%s:%s";
  EXPECT_THROW(d.volumeArg(DockerSettings::parseMount("/x")), ValueError);
  d.envFormat = "--env=%s=%s=%s";
  EXPECT_THROW(d.envArg("A", "B"), ValueError);
  d.envFormat = "--env=%d";
  EXPECT_THROW(d.envArg("A", "B"), ValueError);
  // %% stands for one percent sign and uses up no value.
  EXPECT_EQ(fillSlots("100%% %s", {"x"}), "100% x");
}

TEST(AdvancedSettings, EventScriptsByFieldName) {
  AdvancedSettings a;
  a.cbServerChatMsg = "/opt/chat.sh";
  ASSERT_NE(a.eventScript("cbServerChatMsg"), nullptr);
  EXPECT_EQ(*a.eventScript("cbServerChatMsg"), "/opt/chat.sh");
  // A known event without a script gives a pointer to an empty string; nullptr is kept for names
  // that are not event scripts.
  EXPECT_EQ(*a.eventScript("cbServerStart"), "");
  EXPECT_EQ(a.eventScript("varMatch"), nullptr);
}

TEST(IpNetwork, ParsesStrictly) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.5/8", nullptr},
      {"192.168.1.5", "192.168.1.5/32"},
      {"::1", "::1/128"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"2001:db8::1/32", nullptr},
      {"10.0.0.0/255.0.0.0", "10.0.0.0/8"},
      {"10.0.0.0/0.255.255.255", "10.0.0.0/8"},
      {"10.0.0.0/255.0.255.0", nullptr},
      {"10.0.0.0/33", nullptr},
      {"10.0.0.0/", nullptr},
      {"10.0.0.0/-1", nullptr},
      {"256.0.0.0", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4.5", nullptr},
      {"fe80::1%eth0", nullptr},
      {"::/0", "::/0"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"abc", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto n = IpNetwork::parse(c.text);
    if (c.want) {
      ASSERT_TRUE(n.has_value()) << c.text;
      EXPECT_EQ(n->str(), c.want);
    } else {
      EXPECT_FALSE(n.has_value()) << c.text;
    }
  }
}

TEST(IpNetwork, Membership) {
  auto v4 = IpNetwork::parse("192.168.0.0/16").value();
  EXPECT_TRUE(v4.contains("192.168.4.7"));
  EXPECT_FALSE(v4.contains("192.169.0.1"));
  // An address of the other family, or text that is no address, is simply outside; contains() does
  // not throw.
  EXPECT_FALSE(v4.contains("::1"));
  EXPECT_FALSE(v4.contains("garbage"));
  auto v6 = IpNetwork::parse("2001:db8::/32").value();
  // A /32 fixes the first two groups, 2001:db8, and leaves the rest free.
  EXPECT_TRUE(v6.contains("2001:db8:1::5"));
  EXPECT_FALSE(v6.contains("2001:db9::5"));
  EXPECT_FALSE(v6.contains("192.168.4.7"));
  EXPECT_TRUE(IpNetwork::parse("0.0.0.0/0")->contains("8.8.8.8"));
}

// A dual-stack socket reports an IPv4 peer as an IPv4-mapped IPv6 address;
// it is the same peer as far as the allowed networks go.
TEST(IpNetwork, MappedAddressesAreTheirIpv4Address) {
  struct Case {
    const char* network;
    const char* address;
    bool inside;
  } cases[] = {
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::FFFF:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:a01:203", true},
      {"10.0.0.0/8", "0:0:0:0:0:ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::ffff:11.1.2.3", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"0.0.0.0/0", "::ffff:8.8.8.8", true},
      {"10.0.0.0/8", "::10.1.2.3", false},         // compatible form, not mapped
      {"10.0.0.0/8", "64:ff9b::10.1.2.3", false},  // translated, not mapped
      {"10.0.0.0/8", "::ffff:0:10.1.2.3", false},  // another prefix
      {"::ffff:10.0.0.0/104", "10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "::ffff:10.1.2.3", true},
      {"::ffff:10.0.0.0/104", "11.1.2.3", false},
      {"::ffff:0:0/96", "192.0.2.1", true},
      {"::/0", "::ffff:10.1.2.3", false},  // IPv6 networks hold no IPv4 peer
      {"::/0", "10.1.2.3", false},
      {"2001:db8::/32", "2001:db8::1", true},
  };
  for (const auto& c : cases) {
    auto n = IpNetwork::parse(c.network);
    ASSERT_TRUE(n) << c.network;
    EXPECT_EQ(n->contains(c.address), c.inside) << c.network << " " << c.address;
  }
  EXPECT_EQ(unmapIpv4("::ffff:10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(unmapIpv4("::FFFF:a01:203"), "10.1.2.3");
  EXPECT_EQ(unmapIpv4("10.1.2.3"), "10.1.2.3");
  EXPECT_EQ(unmapIpv4("2001:db8::1"), "2001:db8::1");
  EXPECT_EQ(unmapIpv4("::10.1.2.3"), "::10.1.2.3");

  const IpList lan{*IpNetwork::parse("192.168.0.0/16")};
  // No list at all admits everyone, while an empty list admits no one.
  EXPECT_TRUE(admits(std::nullopt, "::ffff:1.2.3.4"));
  EXPECT_FALSE(admits(IpList{}, "::ffff:192.168.1.1"));
  EXPECT_TRUE(admits(lan, "::ffff:192.168.1.1"));
  EXPECT_FALSE(admits(lan, "::ffff:192.169.1.1"));
}

TEST(Errors, QuotedAsciiEscapesEveryCharacterPastAscii) {
  struct Case {
    std::string in;
    std::string plain;  // quoted()
    std::string ascii;  // quotedAscii()
  } cases[] = {
      {"a b", "'a b'", "'a b'"},
      {"it's\\", "'it\\'s\\\\'", "'it\\'s\\\\'"},
      {std::string("\n\r\t\x7f\0", 5), "'\\n\\r\\t\\x7f\\x00'", "'\\n\\r\\t\\x7f\\x00'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'", "'caf\\xe9'"},
      {"\xe2\x82\xac", "'\xe2\x82\xac'", "'\\u20ac'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'", "'\\U0001f600'"},
      {"\xff\xc3", "'\\xff\\xc3'", "'\\xff\\xc3'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quoted(c.in), c.plain) << c.plain;
    EXPECT_EQ(quotedAscii(c.in), c.ascii) << c.ascii;
  }
}

TEST(Errors, NumberTextDropsAWholeNumbersFraction) {
  EXPECT_EQ(numberText(2000.0), "2000");
  EXPECT_EQ(numberText(-3.0), "-3");
  EXPECT_EQ(numberText(0.5), "0.5");
  // Whole numbers this large keep their exponent instead of being written out in digits.
  EXPECT_EQ(numberText(1e20), "1e+20");
  EXPECT_EQ(numberText(std::numeric_limits<double>::infinity()), "inf");
}

TEST(Errors, MessagesAndTraces) {
  OsError e = OsError::fromErrno(ENOENT, "/tmp/x'y");
  EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: '/tmp/x\\'y'");
  EXPECT_EQ(e.code(), ENOENT);
  EXPECT_STREQ(OsError("File not in base directory").what(), "File not in base directory");
  EXPECT_FALSE(e.stackTrace().empty());
  EXPECT_NE(e.stackTrace().str().find("#0"), std::string::npos);

  // The length is passed because the text holds a NUL. The lone ff is escaped, while c3 a9 after
  // it is a valid character and stays.
  EXPECT_EQ(quoted(std::string("a\tb\0\xff\xc3\xa9", 7)), "'a\\tb\\x00\\xff\xc3\xa9'");
  EXPECT_STREQ(NoSectionError("s").what(), "No section: 's'");
  EXPECT_STREQ(NoOptionError("o", "s").what(), "No option 'o' in section: 's'");
  ParsingError p("f.conf");
  // Each append() extends the message, with line numbers padded to two places so that 3 and 12
  // line up.
  p.append(3, "bad");
  p.append(12, "worse");
  EXPECT_STREQ(p.what(),
               "File contains parsing errors: f.conf\n\t[line  3]: 'bad'\n\t[line 12]: 'worse'");
  MissingSectionHeaderError m("f.conf", 1, "x = 1");
  EXPECT_STREQ(m.what(), "File contains no section headers.\nfile: f.conf, line: 1\n'x = 1'");
}

}  // namespace
}  // namespace kv
