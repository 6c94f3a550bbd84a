// Template set-ups in multi-user mode with the real user agent program and a
// real server account (root only): the stage scripts run as the account
// without the daemon's user agent id, the placed files are the account's,
// and a set-up that deletes the server directory still places its files.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "instance/instance_fixture.h"
#include "services/useragentclient.h"
#include "support/zipcraft.h"
#include "useragent/ua_fixture.h"
#include "workers/svtemplate.h"

namespace kv::test {
namespace {

// Runs template set-ups as root, with the file work handed to a real account through the user
// agent client. SetUp points the global settings at the install's directories and creates that
// client; setUp then makes the server, starts its set-up, pumps the loop until the worker has
// reported and returns the worker's result. The tests compare file owners with the uid that SetUp
// looked up. Without root the tests are skipped.
class TemplateMultiUser : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    // The skip leaves SetUp here with inst still null, and googletest runs TearDown all the same.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
    ASSERT_TRUE(openDb());
    inst = std::make_unique<UaInstall>();
    templates = inst->base + "/templates";
    ::mkdir(templates.c_str(), 0755);
    // Mode 0711 lets the account reach a script by its name without being able to list the
    // directory.
    scripts = inst->base + "/tmp";
    ::mkdir(scripts.c_str(), 0711);
    // The value is copied before setenv, which may invalidate the pointer from getenv; nullopt
    // keeps "unset" apart from "set but empty".
    const char* old = std::getenv("TMPDIR");
    oldTmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", scripts.c_str(), 1);
    Global::Settings s = Global::current();
    s.multiuser = true;
    s.serversDir = inst->servers;
    s.templatesDir = templates;
    s.userFormat = inst->serverUser();
    s.groupFormat = "{USER}";
    s.uaId = UaInstall::kId;
    s.env = {{"PATH", "/usr/bin:/bin"}};
    Global::apply(s);
    // Ownership is not in cp's preserve list, so a copy belongs to whoever runs cp, and the
    // closing "--" keeps a path that begins with a dash from being read as an option. The pattern
    // skips the size, date and time columns of an unzip listing line and captures the rest, so a
    // name with blanks stays whole.
    Global::ua =
        std::make_shared<UserAgentClient>(inst->program, "/bin/cp", "--preserve=mode,timestamps --",
                                          "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                          "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
    uid = uidOf(inst->serverUser());
  }
  void TearDown() override {
    // The server handle goes before the base fixture comes down; the install goes last, as the
    // settings applied in SetUp name its directories.
    s_.reset();
    if (oldTmpdir)
      ::setenv("TMPDIR", oldTmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    InstanceTest::TearDown();
    inst.reset();
  }

  // Server 1 in s1 with `setup`, set up to the end of its worker.
  std::optional<std::int64_t> setUp(const std::string& templ, const std::string& setup) {
    // The two values go into the row and, below, into the instance's members as well, so the
    // request is there whichever of them is read.
    Row row = serverRow("s1");
    row[17] = Value(templ);
    row[18] = Value(setup);
    s_ = make(&row, Value(1));
    EXPECT_TRUE(s_->valid());
    s_->template_ = Value(templ);
    s_->setup = Value(setup);
    EXPECT_TRUE(ServerTemplate::checkSetup(s_));
    auto tpl = std::dynamic_pointer_cast<ServerTemplate>(s_->currentSetup());
    // The runner is held by its own pointer because the completion, which runs during the drain,
    // ends the current set-up.
    auto runner = tpl ? tpl->script : nullptr;
    EXPECT_TRUE(runner);
    if (!runner) return std::nullopt;
    EXPECT_TRUE(pump([&] { return runner->reported(); }));
    drain();
    return runner->ret();
  }
  uid_t ownerOf(const std::string& rel) {
    // A missing file gives (uid_t)-1, so the comparison with the account's uid fails instead of
    // matching by chance.
    struct stat st;
    if (::stat((inst->svDir + "/" + rel).c_str(), &st) != 0) return static_cast<uid_t>(-1);
    return st.st_uid;
  }

  std::unique_ptr<UaInstall> inst;
  std::string templates, scripts;
  std::optional<std::string> oldTmpdir;
  uid_t uid = 0;
  MinecraftInstance::Ptr s_;
};

TEST_F(TemplateMultiUser, ScriptsRunAsTheAccountAndItOwnsThePlacedFiles) {
  // The script writes to relative names, so finding "who" and "env" in the server directory also
  // shows that it was started there.
  writeZip(templates + "/t.zip", {{"beforeSetup.sh", "#!/bin/sh\nid -un > who\nenv > env\n"},
                                  {"files/", "", ZipEntry::Dir},
                                  {"files/world/", "", ZipEntry::Dir},
                                  {"files/world/level.dat", "lvl"}});
  EXPECT_EQ(setUp("t", "install"), 0) << testing::PrintToString(log->texts());
  EXPECT_EQ(readFile(inst->svDir + "/who"), inst->serverUser() + "\n");
  EXPECT_EQ(ownerOf("who"), uid);
  const std::string env = readFile(inst->svDir + "/env");
  EXPECT_EQ(env.find("KV_UAID"), std::string::npos) << env;
  EXPECT_NE(env.find("DO_DELETE=false"), std::string::npos) << env;
  EXPECT_EQ(readFile(inst->svDir + "/world/level.dat"), "lvl");
  EXPECT_EQ(ownerOf("world"), uid);
  EXPECT_EQ(ownerOf("world/level.dat"), uid);
  // TMPDIR points here, so an extracted script that was not removed would be found.
  EXPECT_TRUE(std::filesystem::is_empty(scripts));
}

TEST_F(TemplateMultiUser, ADeletingSetupFromAnArchiveWithoutDirectoriesPlacesItsFiles) {
  writeFile(inst->svDir + "/old", "o");
  // With no directory members in the archive, nothing in it asks for the server directory that the
  // deletion took away; the set-up has to make it again.
  writeZip(templates + "/flat.zip", {{"files/a", "1"}, {"files/b", "2"}});
  EXPECT_EQ(setUp("flat", "install,delete"), 0) << testing::PrintToString(log->texts());
  EXPECT_FALSE(std::filesystem::exists(inst->svDir + "/old"));
  EXPECT_EQ(readFile(inst->svDir + "/a"), "1");
  EXPECT_EQ(readFile(inst->svDir + "/b"), "2");
  EXPECT_EQ(ownerOf("a"), uid);
}

TEST_F(TemplateMultiUser, TheDirectoryFormIsCopiedAsTheAccount) {
  const std::string t = templates + "/d";
  ::mkdir(t.c_str(), 0755);
  ::mkdir((t + "/files").c_str(), 0755);
  // The sources are written by root, so the account's uid on the placed file can only come from
  // who did the copying.
  writeFile(t + "/files/x", "x", 0644);
  writeFile(t + "/afterSetup.sh", "#!/bin/sh\nid -un > after\n", 0755);
  EXPECT_EQ(setUp("d", "install"), 0) << testing::PrintToString(log->texts());
  EXPECT_EQ(readFile(inst->svDir + "/x"), "x");
  EXPECT_EQ(ownerOf("x"), uid);
  EXPECT_EQ(readFile(inst->svDir + "/after"), inst->serverUser() + "\n");
}

}  // namespace
}  // namespace kv::test
