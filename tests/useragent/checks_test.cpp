/*
 * Pins down the checks that a request, its configuration and its environment must pass, mostly by
 * values on either side of a limit. Validators that return a plain answer are compared directly;
 * the parsers and the account check report refusal by throwing Failure, whose code is compared
 * where it matters. The tests share no state and need no files or real accounts, as every input is
 * built in memory.
 */
#include "useragent/checks.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kv::ua {
namespace {

TEST(UaChecks, AccountNames) {
  // The last name has 32 characters, the longest accepted; its counterpart in the refused list has
  // 33.
  for (const char* ok : {"kv7", "_a", "a.b-c_9", "abcdefghijklmnopqrstuvwxyz012345"})
    EXPECT_TRUE(validAccountName(ok)) << ok;
  for (const char* bad :
       {"", "-x", "7kv", "Kv", "a b", "a/b", "abcdefghijklmnopqrstuvwxyz0123456", "a\nb"})
    EXPECT_FALSE(validAccountName(bad)) << bad;
}

TEST(UaChecks, OnlyShellsThatAllowNoLoginMarkAServerAccount) {
  for (const char* none : {"/bin/false", "/usr/bin/false", "/usr/sbin/nologin", "/sbin/nologin"})
    EXPECT_TRUE(noLoginShell(none)) << none;
  // The whole path has to match: a trailing space, a doubled slash, a bare file name or a listed
  // path with more behind it still counts as a login shell.
  for (const char* login :
       {"", "/bin/sh", "/bin/bash", "/usr/bin/zsh", "/bin/false ", "/tmp/bin/false", "false",
        "/bin//false", "/usr/sbin/nologin/../../bin/bash"})
    EXPECT_FALSE(noLoginShell(login)) << login;
}

TEST(UaChecks, DecimalsAndDirectoryNames) {
  // Both bounds are inclusive, and only the canonical spelling is read: signs, leading zeros and
  // trailing spaces are refused, as is a number too long for 64 bits.
  EXPECT_EQ(parseDecimal("1", 1, 0x7fffffff), 1u);
  EXPECT_EQ(parseDecimal("2147483647", 1, 0x7fffffff), 2147483647u);
  for (const char* bad : {"0", "-1", "+1", "01", "2147483648", "1 ", "", "99999999999999999999999"})
    EXPECT_FALSE(parseDecimal(bad, 1, 0x7fffffff)) << bad;
  EXPECT_TRUE(validDirName("s7"));
  for (const char* bad : {"", ".", "..", "a/b", "/a"}) EXPECT_FALSE(validDirName(bad)) << bad;
}

TEST(UaChecks, ConstantTimeEquals) {
  EXPECT_TRUE(constantTimeEquals("abc", "abc"));
  EXPECT_FALSE(constantTimeEquals("abc", "abd"));
  // Different lengths are unequal even when one string begins with the other.
  EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
  EXPECT_FALSE(constantTimeEquals("", "a"));
}

TEST(UaChecks, RequestBounds) {
  // Gives 0 for an accepted request, else the Failure's code. An exception of another type escapes
  // and fails the test.
  auto code = [](const std::vector<std::string>& argv) {
    try {
      parseRequest(argv);
      return 0;
    } catch (const Failure& f) {
      return f.code;
    }
  };
  const std::vector<std::string> good{"ua", "kv7", "kv7", "7", "s7", "stat_file", "."};
  EXPECT_EQ(code(good), 0);
  // "parse" is accepted with the four identity fields empty; filling in just the user makes it
  // EINVAL.
  EXPECT_EQ(code({"ua", "", "", "", "", "parse"}), 0);
  EXPECT_EQ(code({"ua", "kv7", "", "", "", "parse"}), EINVAL);
  std::vector<std::string> many{"ua", "kv7", "kv7", "7", "s7", "stat_file"};
  // Pads the six arguments with "." up to 257, one over the limit; the resize below drops one to
  // land on it.
  many.resize(257, ".");
  EXPECT_EQ(code(many), EINVAL);
  many.resize(256);
  EXPECT_EQ(code(many), 0);
  auto longArg = good;
  // Index 6 is the path after the command; a single argument may have 4096 characters.
  longArg[6] = std::string(4097, 'a');
  EXPECT_EQ(code(longArg), EINVAL);
  longArg[6] = std::string(4096, 'a');
  EXPECT_EQ(code(longArg), 0);
  // Ends before the command.
  EXPECT_EQ(code({"ua", "kv7", "kv7", "7", "s7"}), EINVAL);
}

TEST(UaChecks, EnvironmentForPrograms) {
  const std::vector<std::string> env{"KV_UAID=secret", "LD_PRELOAD=/x.so", "PATH=/bin",
                                     "GCONV_PATH=/x",  "MALLOC_CHECK_=3",  "KV_UAIDX=1"};
  // KV_UAIDX stays although it begins with the removed name, so names are compared whole. The
  // lookup of KV_UAI below shows the same for envValue.
  EXPECT_EQ(envForProgram(env, "KV_UAID"), (std::vector<std::string>{"PATH=/bin", "KV_UAIDX=1"}));
  EXPECT_EQ(envValue(env, "KV_UAID"), "secret");
  EXPECT_FALSE(envValue(env, "KV_UAI"));
  EXPECT_THROW(checkEnvironment({"A=" + std::string(4097, 'x')}), Failure);
  // The 4096 characters are the value's alone; "A=" comes on top.
  EXPECT_NO_THROW(checkEnvironment({"A=" + std::string(4096, 'x')}));
}

TEST(UaChecks, ConfAndTemplates) {
  const std::string text =
      "[useragent]\nuser = kvd\ngroup = kvd\nminuid = 100\nmingid = 100\nuserformat = kv{ID}\n"
      "groupformat = {USER}g\nserversdir = /srv\n"
      "conf = /etc/k.conf\nadduser = useradd \"{USER}\"\naddgroup = groupadd \"{GROUP}\"\n"
      "deluser = userdel \"{USER}\"\ndelgroup = groupdel \"{GROUP}\"\nallowsymlinks = 1\n"
      "skipintegritycheck = 0\nuaid = 0123456789abcdef0123\n\n";
  const Conf c = parseConf(text);
  EXPECT_EQ(c.user, "kvd");
  EXPECT_EQ(c.adduser, "useradd \"{USER}\"");
  EXPECT_TRUE(c.allowsymlinks);
  EXPECT_FALSE(c.skipintegritycheck);
  EXPECT_EQ(c.userformat, "kv{ID}");
  EXPECT_EQ(c.groupformat, "{USER}g");
  EXPECT_THROW(parseConf("[useragent]\nuser = kvd\n"), Failure);
  // Without the name formats no account could be checked: refused.
  for (const char* key : {"userformat = kv{ID}\n", "groupformat = {USER}g\n"}) {
    std::string without = text;
    // The key text must occur in `text` exactly, or find gives npos and erase throws
    // std::out_of_range.
    without.erase(without.find(key), std::string(key).size());
    EXPECT_THROW(parseConf(without), Failure) << key;
  }
  // Values are read as written: a " ;" stays, a continuation line joins,
  // other sections do not count, key names match in any case.
  std::string more = text;
  // 26 is the length of the replaced assignment without its newline. In the joined value the line
  // break stays and the tab that marks the continuation goes.
  more.replace(more.find("adduser = useradd \"{USER}\""), 26, "ADDUSER = useradd ;x\n\t-m");
  // Put in front, so a lookup that ignored sections and took the first uaid would return this
  // longer one.
  more = "[other]\nuaid = 0123456789abcdef0123456789\n" + more;
  const Conf m = parseConf(more);
  EXPECT_EQ(m.adduser, "useradd ;x\n-m");
  EXPECT_EQ(m.uaid, "0123456789abcdef0123");
  // Placeholders without a value and a lone brace are left as they are.
  EXPECT_EQ(fillTemplate({"{USER}x", "{DIR}/{ID}", "{OTHER}", "{"},
                         {{"USER", "kv7"}, {"DIR", "/s"}, {"ID", "7"}}),
            (std::vector<std::string>{"kv7x", "/s/7", "{OTHER}", "{"}));
}

TEST(UaChecks, AccountNamesFollowTheFormats) {
  struct Case {
    std::string userFormat, groupFormat, user, group;
    std::uint64_t id;
    bool ok;
  };
  // For id 7, "kv{ID}" gives kv7, and "srv{ID}-{USER}" then gives srv7-kv7; both names must equal
  // the results. The kv70 row fails although kv7 is its beginning, so a prefix match would not do.
  const Case cases[] = {
      {"kv{ID}", "{USER}", "kv7", "kv7", 7, true},
      {"kv{ID}", "{USER}", "kv8", "kv8", 7, false},       // another server's account
      {"kv{ID}", "{USER}", "kv7", "kv8", 7, false},       // another server's group
      {"kv{ID}", "{USER}", "kv7", "ssl-cert", 7, false},  // a foreign group
      {"kv{ID}", "{USER}", "postgres", "postgres", 7, false},
      {"kv{ID}", "{USER}", "kv70", "kv70", 7, false},
      {"kv{ID}", "srv{ID}-{USER}", "kv7", "srv7-kv7", 7, true},
      {"kv{ID}", "srv{ID}-{USER}", "kv7", "kv7", 7, false},
      {"fixed", "{USER}", "fixed", "fixed", 3, true},  // no id in the format
  };
  for (const auto& c : cases) {
    Conf conf;
    conf.userformat = c.userFormat;
    conf.groupformat = c.groupFormat;
    Request req;
    req.user = c.user;
    req.group = c.group;
    req.id = c.id;
    bool ok = true;
    try {
      checkAccountNames(req, conf);
    } catch (const Failure& f) {
      ok = false;
      // A refusal must also carry EINVAL, not just be thrown.
      EXPECT_EQ(f.code, EINVAL) << c.user << "/" << c.group;
    }
    EXPECT_EQ(ok, c.ok) << c.userFormat << " " << c.groupFormat << ": " << c.user << "/" << c.group
                        << " for " << c.id;
  }
}

}  // namespace
}  // namespace kv::ua
