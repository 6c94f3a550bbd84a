// Runs the real daemon binary as root in temporary base directories: the
// directory tree and its owners and modes, the user agent files, symbolic
// links that must not be followed, pid files and stop, the start-up warnings.
//
// The daemon account is nobody:nogroup (and the group daemon as the web
// group), which exist on every Debian system, so no account is created here.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/accounts.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// KV_BINARY_DIR has to be a string literal supplied by the build. Install::run starts this path,
// the test of a start without root copies it, and HeldDaemon executes it.
const std::string kBinary = std::string(KV_BINARY_DIR) + "/kestrovane";
// Several tests compare standard output as a whole, so a version change has to be made here and
// also in the log line that FirstStartOnAnEmptyBase searches for, which spells the version out
// again.
const std::string kBanner = "Kestrovane 2.2.1 - Minecraft Server Manager Daemon\n";
// Numeric ids, because ownerOf reports the raw numbers from lstat and no account lookup takes part
// in the comparison.
constexpr int kNobody = 65534;
constexpr int kNogroup = 65534;
constexpr int kDaemonGroup = 1;

// Expected whenever a configuration names neither a password nor an address, as
// Install::configure() without arguments does. Tests that want quiet output set "password = other"
// instead.
const char* const kDefaultPasswordLines =
    "!! You are using the default daemon password.\n"
    "!! Please change the \"password\" setting in the \"kestrovane.conf\" as well as the "
    "\"daemon_password\" setting in the \"protected/config/config.php\" of the panel\n";

using kv::test::readFile;
using kv::test::writeFile;

// Owner and mode are compared as one value, so one failed expectation shows all three parts
// together.
struct Owner {
  long uid, gid;
  unsigned mode;
  bool operator==(const Owner&) const = default;
};
// Lets a failed expectation print {65534, 65534, 0500} as "65534:65534 0500". The stream is set
// back to decimal because std::oct stays in force and would change every number printed after it.
std::ostream& operator<<(std::ostream& o, const Owner& w) {
  return o << w.uid << ":" << w.gid << " 0" << std::oct << w.mode << std::dec;
}

// lstat describes a symbolic link itself and not its target. A path that cannot be examined gives
// -1:-1, which equals no expected row, so a missing entry fails the comparison without a separate
// check.
Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {-1, -1, 0};
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit also counts as a difference.
  return {static_cast<long>(st.st_uid), static_cast<long>(st.st_gid), st.st_mode & 07777u};
}

// One daemon installation: a base directory and a configuration file beside
// it, run with -c so that the binary itself stays where the build put it.
class Install {
 public:
  // The members declared at the end of the class are initialised before this body runs, so base()
  // can already use tmp.
  Install() { fs::create_directories(base()); }
  std::string base() const { return tmp.sub("base"); }
  std::string at(const std::string& rel) const { return base() + "/" + rel; }
  std::string conf() const { return tmp.sub("kestrovane.conf"); }

  // The configuration: [kestrovane] with user, baseDir and a free port, plus
  // `main` lines there and whole further sections in `more`.
  // The built-in FTP server is off unless `more` has an [ftp] section.
  void configure(const std::string& main = "", const std::string& more = "") {
    // The search looks for the literal text "[ftp]" anywhere in `more`. When it is found the
    // default section is left out, so the file never gets two sections of that name.
    const std::string ftp =
        more.find("[ftp]") == std::string::npos ? "[ftp]\nenabled = false\n" : "";
    // The order matters: `main` follows directly on the [kestrovane] keys, and a section header
    // placed before it would move its lines into another section. Both `main` and `more` must
    // bring their own line ends.
    writeFile(conf(), "[kestrovane]\nuser = nobody:nogroup\nbaseDir = " + base() +
                          "\nport = " + std::to_string(port) + "\n" + main + ftp + more);
  }
  // The list is taken by value, so the insertion does not touch the caller's copy. {"-n",
  // "set_permissions"} becomes: binary, -c, configuration path, -n, set_permissions.
  test::RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {kBinary, "-c", conf()});
    return test::runProgram(args, tmp.path());
  }
  // The start of standard output for each action whose whole output is compared here; what the
  // action itself prints follows it.
  std::string loading() const { return kBanner + "Loading configuration from " + conf() + "\n"; }

  // Public because tests put link targets, binary copies and the like beside the base directory,
  // outside the tree that the daemon sets up.
  test::TempDir tmp;
  // Only a number, chosen once per object and not reserved. The warnings test assigns a new one
  // when the daemon cannot listen on it.
  int port = test::freeLoopbackPort();
};

// The effective id is what the kernel goes by when it permits a change of owner. Tests skip
// without it, so a run by an ordinary account does not fail.
bool isRoot() {
  return geteuid() == 0;
}

TEST(DaemonSetPermissions, SingleUserTreeOwnersAndModes) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  in.configure();
  // Existing entries with wrong owners and modes are put right; the rest is
  // created or skipped.
  for (const char* d : {"bin", "jar", "templates", "launcher"}) fs::create_directories(in.at(d));
  writeFile(in.at("scripts.conf"), "[x]\n");
  writeFile(in.at("kestrovane.log"), "old line\n");
  // No expected row below has mode 0777, nor 0700 for the base, so a match proves that the daemon
  // changed the entry. The directories data and servers are left out on purpose to be created.
  for (const char* p : {"bin", "jar", "templates", "launcher", "scripts.conf", "kestrovane.log"})
    ::chmod(in.at(p).c_str(), 0777);
  ::chmod(in.base().c_str(), 0700);

  auto r = in.run({"set_permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, in.loading() + "Starting daemon\n" + kDefaultPasswordLines +
                       "Permissions set, exiting.\n");
  EXPECT_EQ(r.err, "");

  // The zero mode is a placeholder. with() receives a copy, sets the real mode and returns it, so
  // `daemon` itself stays unchanged for the next row.
  const Owner daemon{kNobody, kNogroup, 0};
  auto with = [](Owner o, unsigned mode) {
    o.mode = mode;
    return o;
  };
  // The base stays with root at 0751, so the daemon account, which falls under "others", can pass
  // through it but neither list it nor create entries. The configuration is readable through the
  // group and writable through no permission bit.
  struct Row {
    std::string path;
    Owner want;
  } rows[] = {
      {in.base(), {0, 0, 0751}},
      {in.at("bin"), with(daemon, 0500)},
      {in.at("data"), with(daemon, 0770)},  // the daemon writes its database there
      {in.at("servers"), with(daemon, 0711)},
      {in.at("jar"), with(daemon, 0755)},
      {in.at("templates"), with(daemon, 0751)},
      {in.at("launcher"), with(daemon, 0555)},
      {in.at("scripts.conf"), with(daemon, 0400)},
      {in.at("kestrovane.log"), with(daemon, 0660)},
      {in.conf(), {0, kNogroup, 0440}},
  };
  for (const auto& row : rows) EXPECT_EQ(ownerOf(row.path), row.want) << row.path;
  // This action ends without a pid file. The user agent file belongs to multiuser mode, and the
  // database is not created here either.
  EXPECT_FALSE(fs::exists(in.at("kestrovane.pid")));
  EXPECT_FALSE(fs::exists(in.at("bin/useragent.conf")));
  EXPECT_FALSE(fs::exists(in.at("data/data.db")));
  // rfind with position 0 tests for a prefix: it gives 0 only if the text begins with the old
  // line. The existing log is therefore appended to, not truncated.
  EXPECT_EQ(readFile(in.at("kestrovane.log")).text().rfind("old line\n", 0), 0u);
}

TEST(DaemonSetPermissions, FirstStartOnAnEmptyBase) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  // The nested path makes set-up create the intermediate directories too, and the password keeps
  // the default password lines out of the output compared below.
  in.configure("serversDir = deep/er/servers\npassword = other\n");
  auto r = in.run({"set_permissions"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Each missing directory gives two warnings, owner first and mode second, with jar before
  // templates. Since the whole output is compared, this also shows that a missing launcher or
  // scripts.conf is passed over silently.
  std::string warnings;
  for (const char* d : {"jar", "templates"}) {
    const std::string missing = ": [Errno 2] No such file or directory: '" + in.at(d) + "'\n";
    warnings += "Warning: Unable to change owner on file" + missing;
    warnings += "Warning: Unable to change permissions on file" + missing;
  }
  EXPECT_EQ(r.out, in.loading() + "Starting daemon\n" + warnings + "Permissions set, exiting.\n");
  // Only the last component is handed to the daemon account; the directory above it stays with
  // root.
  EXPECT_EQ(ownerOf(in.at("deep/er/servers")), (Owner{kNobody, kNogroup, 0711}));
  EXPECT_EQ(ownerOf(in.at("deep/er")), (Owner{0, 0, 0770}));
  // The log file was made before its first line, already the daemon's.
  EXPECT_EQ(ownerOf(in.at("kestrovane.log")), (Owner{kNobody, kNogroup, 0660}));
  EXPECT_NE(readFile(in.at("kestrovane.log")).text().find("INFO     Kestrovane 2.2.1 starting"),
            std::string::npos);
}

// Started by an account other than root (as "make run" is), set-up leaves the
// main configuration file's owner and mode alone: the root-owned read-only
// protection means something only for a root start.
TEST(DaemonSetPermissions, StartWithoutRootLeavesTheConfigurationFileAlone) {
  if (!isRoot()) GTEST_SKIP() << "needs root to start the daemon as another account";
  Install in;
  in.configure();
  ::chmod(in.tmp.path().c_str(), 0755);
  // The other account must be able to create entries in the base and read its configuration, and
  // without root the daemon could not arrange either for itself.
  for (const std::string& p : {in.base(), in.conf()})
    ASSERT_EQ(::chown(p.c_str(), kNobody, kNogroup), 0) << p;
  ::chmod(in.conf().c_str(), 0644);
  // A copy the other account can reach wherever the build directory lies.
  const std::string binary = in.tmp.sub("kestrovane");
  fs::copy_file(kBinary, binary);
  // setpriv changes the ids and then executes the copy in the same process. Clearing the groups
  // matters because root's supplementary groups would otherwise stay with the daemon.
  auto r = test::runProgram(
      {"setpriv", "--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNogroup),
       "--clear-groups", binary, "-c", in.conf(), "set_permissions"},
      in.tmp.path());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Permissions set, exiting.\n"), std::string::npos) << r.out;
  // Named once, where it is read: no warning about its owner or mode.
  EXPECT_EQ(r.out.find(in.conf()), r.out.rfind(in.conf())) << r.out;
  // Mode 0644 differs from the 0440 that a root start sets, so an attempt at protection that
  // succeeded would show here. The data directory is still set up as usual.
  EXPECT_EQ(ownerOf(in.conf()), (Owner{kNobody, kNogroup, 0644}));
  EXPECT_EQ(ownerOf(in.at("data")), (Owner{kNobody, kNogroup, 0770}));

  // A root start still protects it.
  auto root = in.run({"set_permissions"});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(ownerOf(in.conf()), (Owner{0, kNogroup, 0440}));
}

TEST(DaemonSetPermissions, UnusableBaseOrRequiredDirectory) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  {
    Install in;
    in.configure("daemonDir = bin\n");
    // Creating a directory under a name that is already taken fails with "File exists" even when
    // the link there leads nowhere, which is why error 17 is expected and not error 2.
    fs::create_symlink(in.tmp.sub("nowhere"), in.at("bin"));  // dangling: counts as missing
    auto r = in.run({"set_permissions"});
    EXPECT_EQ(r.status, 1);
    // Only the beginning of the message is compared; whatever follows the quoted path is left
    // open.
    EXPECT_EQ(r.err.rfind("Unable to create required directory: [Errno 17] File exists: '" +
                              in.at("bin") + "'",
                          0),
              0u)
        << r.err;
  }
  {
    Install in;
    in.configure();
    // The constructor made the base as an empty directory, so a plain remove is enough before a
    // regular file takes its name.
    fs::remove(in.base());
    writeFile(in.base(), "a file, not a directory");
    auto r = in.run({"set_permissions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Cannot change working directory: [Errno 20] Not a directory: '" + in.base() + "'\n");
  }
}

// A symbolic link where the tree has a directory or file is refused, and
// what it points at keeps its owner and mode.
TEST(DaemonSetPermissions, SymbolicLinksInTheTreeAreNotFollowed) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  for (const char* name : {"servers", "scripts.conf", "kestrovane.log"}) {
    SCOPED_TRACE(name);
    Install in;
    in.configure();
    const std::string victim = in.tmp.sub("victim");
    // The target has the type that the tree expects under this name, so the refusal can only come
    // from the link and not from a wrong kind of entry.
    if (std::string(name) == "servers") {
      fs::create_directories(victim);
    } else {
      writeFile(victim, "secret");
    }
    ::chmod(victim.c_str(), 0700);
    fs::create_symlink(victim, in.at(name));
    auto r = in.run({"set_permissions"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error changing owner on " + in.at(name) + " (mode="), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(Not a file or directory)\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Permissions set"), std::string::npos);
    // The target starts as root's with mode 0700, while these entries would get the daemon account
    // and 0711, 0400 or 0660. Following the link would therefore show in owner and mode alike.
    EXPECT_EQ(ownerOf(victim), (Owner{0, 0, 0700}));
  }
}

// Twenty lowercase hexadecimal digits, the form of a newly made id. uaidOf returns the value
// without its key, so tests put "uaid = " back before matching, and a missing id fails the match.
const std::regex kUaLine("^uaid = ([0-9a-f]{20})$");

// Takes the text of the file, not its path. It returns what follows the first "uaid = ", whose
// length is the 7 below, or an empty string if no line has it.
std::string uaidOf(const std::string& conf) {
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("uaid = ", 0) == 0) return line.substr(7);
  }
  return "";
}

// googletest builds a new fixture object for each test, so every test has its own Install and none
// sees an id or a database left by another.
class MultiUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests of this fixture need no
    // root check of their own.
    if (!isRoot()) GTEST_SKIP() << "needs root";
    fs::create_directories(in.at("bin"));
    writeFile(in.at("bin/useragent"), "#!/bin/sh\n");
    writeFile(in.at("bin/su.sh"), "#!/bin/sh\n");
    writeFile(in.at("prep.sh"), "#!/bin/sh\n");
    // The group part of webUser is what the data directory and the database are expected to
    // receive, in place of the daemon's own group.
    in.configure("webUser = nobody:daemon\npassword = other\n", "[system]\nmultiuser = true\n");
  }
  std::string uaConf() const { return in.at("bin/useragent.conf"); }
  Install in;
};

TEST_F(MultiUser, TreeAndUserAgentFile) {
  // The panel's database is there before the daemon; set-up hands it over
  // and keeps its contents.
  fs::create_directories(in.at("data"));
  // Deliberately not a real database: the contents must come through byte for byte, as only owner
  // and mode may change.
  writeFile(in.at("data/data.db"), "panel");
  auto r = in.run({"set_permissions"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string conf = readFile(uaConf());
  // The id differs from one installation to the next, so it is read from the file, checked for its
  // form and then inserted into the expected text.
  const std::string uaid = uaidOf(conf);
  EXPECT_TRUE(std::regex_match("uaid = " + uaid, kUaLine)) << conf;
  // Compares the whole file, including the order of the keys and the blank line at the end, so a
  // new or moved key has to be entered here as well.
  EXPECT_EQ(conf,
            "[useragent]\n"
            "user = nobody\n"
            "group = nogroup\n"
            "minuid = 100\n"
            "mingid = 100\n"
            "userformat = kv{ID}\n"
            "groupformat = {USER}\n"
            "serversdir = " +
                in.at("servers") +
                "\n"
                "conf = " +
                in.conf() +
                "\n"
                "adduser = useradd -c \"Kestrovane Server {ID}\" -d \"{DIR}\" -g \"{GROUP}\" -s "
                "/bin/false \"{USER}\"\n"
                "addgroup = groupadd \"{GROUP}\"\n"
                "deluser = userdel \"{USER}\"\n"
                "delgroup = groupdel \"{GROUP}\"\n"
                "allowsymlinks = 0\n"
                "skipintegritycheck = 1\n"
                "uaid = " +
                uaid +
                "\n"
                "\n");
  // Unlike the single user tree, bin belongs to root here: the daemon's group may enter and read
  // it but not replace a program in it. The user agent file is root's alone, and data is open to
  // the web group.
  struct Row {
    std::string path;
    Owner want;
  } rows[] = {
      {in.at("bin"), {0, kNogroup, 0750}},
      {uaConf(), {0, 0, 0400}},
      {in.at("data"), {kNobody, kDaemonGroup, 0770}},
      {in.at("data/data.db"), {kNobody, kDaemonGroup, 0660}},
      {in.at("servers"), {kNobody, kNogroup, 0711}},
      {in.conf(), {0, kNogroup, 0440}},
  };
  for (const auto& row : rows) EXPECT_EQ(ownerOf(row.path), row.want) << row.path;
  EXPECT_EQ(readFile(in.at("data/data.db")), "panel");
  // The id is nobody else's business: not in the log.
  EXPECT_EQ(readFile(in.at("kestrovane.log")).text().find(uaid), std::string::npos);
}

TEST_F(MultiUser, PrepareScriptsQuotaAndContainersAddTheirKeys) {
  // Replaces the configuration written by SetUp; multiuser mode has to be named again because
  // nothing is merged.
  in.configure("webUser = nobody:daemon\npassword = other\n",
               "[system]\nmultiuser = true\nenableQuota = true\n"
               "[useragent]\nuserAgentSuperuserPrepare = su.sh\nuserAgentPrepare = prep.sh\n"
               "[docker]\nenabled = true\n");
  fs::create_directories(in.at("data"));
  writeFile(in.at("data/data.db"), "keep me");
  auto r = in.run({"set_permissions"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string conf = readFile(uaConf());
  std::vector<std::string> keys;
  std::istringstream lines(conf);
  for (std::string line; std::getline(lines, line);) {
    // Cuts at the first " = ", so "prepare = /x/prep.sh" yields "prepare". The section header and
    // the blank line contain no such text and drop out.
    if (line.find(" = ") != std::string::npos) keys.push_back(line.substr(0, line.find(" = ")));
  }
  std::string keyList;
  for (const auto& k : keys) keyList += (keyList.empty() ? "" : " ") + k;
  // The optional keys go in after skipintegritycheck, and uaid remains the last one.
  EXPECT_EQ(keyList,
            "user group minuid mingid userformat groupformat serversdir conf adduser addgroup "
            "deluser delgroup allowsymlinks skipintegritycheck superuserprepare prepare "
            "setuserquota docker dockeruser dockergroup uaid");
  // The two relative names are resolved differently: the superuser script against bin, the
  // ordinary one against the base directory.
  EXPECT_NE(conf.find("superuserprepare = " + in.at("bin/su.sh") + "\n"), std::string::npos);
  EXPECT_NE(conf.find("prepare = " + in.at("prep.sh") + "\n"), std::string::npos);
  EXPECT_EQ(ownerOf(in.at("bin/su.sh")), (Owner{0, 0, 0500}));
  // Mode 0505 lets the owner and others read and run the script but gives the group nothing,
  // whereas the superuser script above is open to root only.
  EXPECT_EQ(ownerOf(in.at("prep.sh")), (Owner{kNobody, kNogroup, 0505}));
  EXPECT_EQ(readFile(in.at("data/data.db")), "keep me");
}

TEST_F(MultiUser, AMissingDatabaseFileIsNotMade) {
  // The panel owns the schema: an empty file made here would only hide the
  // start's "does not exist" behind a missing table.
  auto r = in.run({"set_permissions"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The directory is still created, so only the database file itself is left to the panel.
  EXPECT_TRUE(fs::is_directory(in.at("data")));
  EXPECT_FALSE(fs::exists(in.at("data/data.db")));
}

TEST_F(MultiUser, IdCarriesOverWhenLongEnough) {
  // The first run makes the id and the second has to find it in the existing file and write it
  // back.
  ASSERT_EQ(in.run({"set_permissions"}).status, 0);
  const std::string first = uaidOf(readFile(uaConf()));
  ASSERT_EQ(in.run({"set_permissions"}).status, 0);
  EXPECT_EQ(uaidOf(readFile(uaConf())), first);

  // Length decides, not the form: an earlier id of at least 20 characters is kept although it is
  // not hexadecimal, and a shorter one gives way to a generated one.
  struct Case {
    std::string previous;
    bool kept;
  } cases[] = {
      {"abcdefghijklmnopqrst", true},             // 20 characters, any kind
      {"abcdefghijklmnopqrs", false},             // 19: replaced
      {"x123456789012345678901234567890", true},  // longer: kept whole
  };
  for (const auto& c : cases) {
    // A foreign user and an extra section go in with the id. Both must be gone afterwards, which
    // shows that the file is written anew and only the id is carried over.
    writeFile(uaConf(), "[useragent]\nuser = someone\nuaid = " + c.previous + "\n[extra]\na = b\n");
    ASSERT_EQ(in.run({"set_permissions"}).status, 0);
    const std::string conf = readFile(uaConf());
    const std::string now = uaidOf(conf);
    if (c.kept) {
      EXPECT_EQ(now, c.previous);
    } else {
      EXPECT_TRUE(std::regex_match("uaid = " + now, kUaLine)) << now;
    }
    EXPECT_EQ(conf.find("[extra]"), std::string::npos);
    EXPECT_NE(conf.find("user = nobody\n"), std::string::npos);
  }

  // With the file gone there is nothing to carry over, so a new id has to appear.
  fs::remove(uaConf());
  ASSERT_EQ(in.run({"set_permissions"}).status, 0);
  EXPECT_NE(uaidOf(readFile(uaConf())), first);
}

TEST_F(MultiUser, MissingProgramEndsTheStartAfterTheFileIsWritten) {
  fs::remove(in.at("bin/useragent"));
  auto r = in.run({"set_permissions"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Useragent program not found, this is required to run in multiuser mode\n");
  // Shows the order of the steps: the user agent file is already written when the check for the
  // program ends the start with status 1.
  EXPECT_TRUE(fs::exists(uaConf()));
  EXPECT_NE(readFile(in.at("kestrovane.log"))
                .text()
                .find("ERROR    Unable to locate useragent [Errno 2] No such file or directory: '" +
                      in.at("bin/useragent") + "'"),
            std::string::npos);
}

// The start-up warnings: printed (detached) or shown by the console handler
// (foreground), and logged at WARNING either way.
TEST(DaemonWarnings, AddressPasswordAndForegroundTable) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  const std::string closing =
      "!! Please change the \"password\" setting in the \"kestrovane.conf\" as well as the "
      "\"daemon_password\" setting in the \"protected/config/config.php\" of the panel";
  const std::vector<std::string> local = {"!! You are using the default daemon password.", closing};
  const std::vector<std::string> pub = {
      "!! You are using the default daemon password with a non-localhost IP address.",
      "!! The daemon is potentially publicly accessible!", closing};
  // Expected for the group root as well as the user root, as the nobody:root row shows.
  const std::vector<std::string> root = {
      "!! With your current settings the daemon will be running as root",
      "!! Please change the user setting in your kestrovane.conf to a non-privileged user to "
      "improve security."};
  // An empty password means that the key is left out of the file. The last row fixes the order
  // when both causes apply: the root warnings come before those about the password.
  struct Case {
    std::string ip, password, user;
    std::vector<std::string> texts;
  } cases[] = {
      {"127.0.0.1", "", "nobody:nogroup", local},
      {"localhost", "", "nobody:nogroup", local},
      {"0.0.0.0", "", "nobody:nogroup", pub},
      {"0.0.0.0", "Other", "nobody:nogroup", {}},
      {"127.0.0.1", "other", "root", root},
      {"0.0.0.0", "", "nobody:root", {root[0], root[1], pub[0], pub[1], pub[2]}},
  };
  for (bool foreground : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.ip + " '" + c.password + "' " + c.user + (foreground ? " -n" : ""));
      Install in;
      std::vector<std::string> args{"set_permissions"};
      if (foreground) args.insert(args.begin(), "-n");
      // The port was free when it was chosen; on all addresses another
      // process may hold it, or take it meanwhile: then another port.
      test::RunResult r;
      // Each attempt starts from an empty base, because the log of a failed attempt would
      // otherwise still hold its warnings and they would be counted twice.
      for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt) in.port = test::freeLoopbackPort();
        fs::remove_all(in.base());
        fs::create_directories(in.base());
        // Written directly and not through configure(), which fixes the user and sets no address.
        writeFile(in.conf(), "[kestrovane]\nuser = " + c.user + "\nbaseDir = " + in.base() +
                                 "\nport = " + std::to_string(in.port) + "\nip = " + c.ip + "\n" +
                                 (c.password.empty() ? "" : "password = " + c.password + "\n") +
                                 "[ftp]\nenabled = false\n");
        r = in.run(args);
        // Only the failure to listen is worth another port. Any other error leaves the loop too
        // and is reported by the status check that follows.
        if (r.err.find("Failed to start TCP server") == std::string::npos) break;
      }
      ASSERT_EQ(r.status, 0) << r.err;
      // The same texts in three forms: bare on standard output, after the level and one space on
      // the console, and after the level and two spaces in the log, where the level is padded to
      // eight characters.
      std::string printed, shown, logged;
      for (const auto& t : c.texts) {
        printed += t + "\n";
        shown += " WARNING " + t + "\n";
        logged += " WARNING  " + t + "\n";
      }
      std::string outWarnings, errWarnings, logWarnings;
      // Keeps the warning lines and cuts off what stands before the level. A log line "<time>
      // WARNING  !! text" becomes " WARNING  !! text", a bare line is kept from "!! " on, and
      // lines without that mark are dropped.
      auto pick = [](const std::string& text, std::string& into) {
        std::istringstream s(text);
        for (std::string line; std::getline(s, line);) {
          std::size_t at = line.find("!! ");
          if (at == std::string::npos) continue;
          // Searches backwards from the mark, so it finds the level nearest before the text and
          // never a word within the message itself.
          std::size_t level = line.rfind(" WARNING", at);
          into += (level == std::string::npos ? "" : line.substr(level, at - level)) +
                  line.substr(at) + "\n";
        }
      };
      pick(r.out, outWarnings);
      pick(r.err, errWarnings);
      pick(readFile(in.at("kestrovane.log")), logWarnings);
      EXPECT_EQ(outWarnings, foreground ? "" : printed);
      EXPECT_EQ(errWarnings, foreground ? shown : "");
      EXPECT_EQ(logWarnings, logged);
    }
  }
}

TEST(DaemonFtpProcess, DisabledFtpServerIsRefusedBeforeAnythingElse) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  in.configure("", "[ftp]\nenabled = false\n");
  // The contents are no valid pid, so a start that looked at this file first could behave
  // differently. The listing below shows that it stays and that no log or directory joins it.
  writeFile(in.at("kestrovane_ftp.pid"), "garbage");
  auto r = in.run({"start_ftp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, in.loading());
  EXPECT_EQ(r.err,
            "The built-in FTP server is disabled, please set the \"enabled\" setting in the [ftp] "
            "section of your kestrovane.conf file to True to enable it\n");
  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(in.base()))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"kestrovane_ftp.pid"});
}

// A live copy of the daemon program that never acts on a signal: it is
// traced and held at its first instruction, so SIGTERM stays pending. Its
// executable is the daemon binary, so the running check takes it for a
// running daemon.
class HeldDaemon {
 public:
  // After PTRACE_TRACEME a successful exec stops the child with SIGTRAP before its first
  // instruction, and waitpid reports that stop. The "stop" argument is therefore never acted on.
  HeldDaemon() {
    pid_ = fork();
    if (pid_ == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      execl(kBinary.c_str(), "kestrovane", "stop", static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit keeps the child from running the exit handlers and
      // flushing the buffers it inherited from the test program; the parent then sees an exit in
      // place of a stop and throws.
      _exit(127);
    }
    int st = 0;
    waitpid(pid_, &st, 0);
    if (!WIFSTOPPED(st)) throw std::runtime_error("the traced program did not stop");
  }
  // SIGKILL ends even a process held by its tracer, and the second wait collects it so that no
  // zombie remains.
  ~HeldDaemon() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(DaemonPidFile, StopTable) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  in.configure();
  // A live process with a different executable: its pid in the file must not be enough for it to
  // be taken for the daemon.
  test::ChildProcess unrelated({"sleep", "60"});
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Collecting the child matters, because an ended process that has not been waited for still
  // keeps its pid.
  waitpid(dead, nullptr, 0);
  struct Case {
    std::string name;
    // No value means that there is no pid file at all, which is a different case from an empty
    // one.
    std::optional<std::string> content;
  } cases[] = {
      {"missing", std::nullopt},
      {"empty", ""},
      {"abc", "abc"},
      {"zero", "0"},
      {"dead pid", std::to_string(dead)},
      {"live unrelated process", std::to_string(unrelated.pid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(in.at("kestrovane.pid"));
    if (c.content) writeFile(in.at("kestrovane.pid"), *c.content);
    auto r = in.run({"stop"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, in.loading() + "Daemon not running.\n");
    EXPECT_EQ(r.err, "");
    // A pid file that names no running daemon is left as it was; stop does not clean it up.
    if (c.content) {
      EXPECT_EQ(readFile(in.at("kestrovane.pid")), *c.content);
    }
  }
  // Had stop trusted the number alone, the last row would have sent its signal to this process.
  EXPECT_TRUE(unrelated.running());

  fs::remove(in.at("kestrovane_ftp.pid"));
  // Works although the configuration disables the FTP server, whereas start_ftp is refused in that
  // state.
  auto ftp = in.run({"stop_ftp"});
  EXPECT_EQ(ftp.status, 0);
  EXPECT_EQ(ftp.out, in.loading() + "FTP server not running.\n");
}

TEST(DaemonPidFile, RunningDaemonRefusesASecondStartAndChangesNothing) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  in.configure();
  HeldDaemon held;
  // The trailing line end is part of the case: the pid must be read in spite of it. The stop tests
  // below write the number without one.
  writeFile(in.at("kestrovane.pid"), std::to_string(held.pid()) + "\n");
  for (const char* action : {"set_permissions", "start"}) {
    SCOPED_TRACE(action);
    auto r = in.run({action});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, in.loading() + "Starting daemon\n");
    EXPECT_EQ(r.err, "The daemon seems to be running (pid " + std::to_string(held.pid()) +
                         " from pid file " + in.at("kestrovane.pid") + "\n");
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(in.base()))
      entries.push_back(e.path().filename().string());
    // No log, data or servers directory has appeared, so the running check comes before any set-up
    // of the tree.
    EXPECT_EQ(entries, std::vector<std::string>{"kestrovane.pid"});
  }
}

// Waits the full 20 probes (10 s) for a daemon that does not end.
TEST(DaemonPidFile, StopOfADaemonThatDoesNotEnd) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  in.configure();
  HeldDaemon held;
  writeFile(in.at("kestrovane.pid"), std::to_string(held.pid()));
  // The held process leaves SIGTERM pending, so this call returns only after the whole wait and
  // must then report failure.
  auto r = in.run({"stop"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, in.loading() + "Shutting down running Daemon (pid " +
                       std::to_string(held.pid()) + ")...\n");
  EXPECT_EQ(r.err, "The running Daemon with pid " + std::to_string(held.pid()) +
                       " did not shut down in time, please re-run this command.\n");
  EXPECT_EQ(kill(held.pid(), 0), 0);
}

TEST(DaemonPidFile, InterruptDuringTheStopWait) {
  if (!isRoot()) GTEST_SKIP() << "needs root";
  Install in;
  in.configure();
  HeldDaemon held;
  writeFile(in.at("kestrovane.pid"), std::to_string(held.pid()));
  // Started as a child process because run() gives back a result only after the program has ended,
  // and the signal has to arrive while it is still waiting.
  test::ChildProcess stop({kBinary, "-c", in.conf(), "stop"}, {.cwd = in.tmp.path()});
  // This line marks the beginning of the wait. An earlier signal could hit the program while it is
  // still loading and test something else.
  ASSERT_TRUE(stop.waitForLine("Shutting down running Daemon")) << stop.output();
  stop.signal(SIGINT);
  EXPECT_EQ(stop.waitExit(), 1);
  EXPECT_NE(stop.output().find("Startup interrupted, shutting down...\n"), std::string::npos)
      << stop.output();
  // Without the time-out message the end is known to come from the interrupt and not from the wait
  // running out.
  EXPECT_EQ(stop.output().find("did not shut down"), std::string::npos);
}

}  // namespace
}  // namespace kv
