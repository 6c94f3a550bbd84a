// The daemon in multi-user mode with the user agent client: the real
// program installed setuid root into the daemon's base directory (needs
// root; skips otherwise), or a scripted program for the failures the real
// one never gives.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/process.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

// The base's parent is a private temp directory: server accounts must be
// able to pass it to reach their directories.
void openParent(const Daemon& d) {
  ::chmod(fs::path(d.conf()).parent_path().c_str(), 0711);
  fs::create_directories(d.at("bin"));
}

DaemonOptions multiUser(int id, std::function<void(const Daemon&)> install) {
  DaemonOptions o;
  o.extraConfig = "[system]\nmultiuser = true\nuserFormat = kvit{ID}\n";
  o.beforeStart = std::move(install);
  (void)id;
  return o;
}

struct AccountCleanup {
  std::string user;
  ~AccountCleanup() {
    test::runAccountTool({"userdel", user});
    test::runAccountTool({"groupdel", user});
  }
};

// Started as root, the daemon drops to `daemonUser` (root: no drop) after
// set-up: initialize makes the server's account and directory through the
// program, a second initialize finds both and runs nothing, and reloadconf reads the main
// configuration (root's, group-readable) through `parse`.
void initializeAndReload(const std::string& daemonUser, const std::string& group) {
  const int id = 1000 + static_cast<int>(::getpid() % 50000);
  const std::string user = "kvit" + std::to_string(id);
  AccountCleanup cleanup{user};
  DaemonOptions o = multiUser(id, [group](const Daemon& d) {
    openParent(d);
    auto r = test::runProgram(
        {"bash", KV_INSTALL_USERAGENT, d.at("bin/useragent"), group, KV_USERAGENT_BIN});
    ASSERT_EQ(r.status, 0) << r.err;
  });
  o.user = daemonUser;
  // The base directory is root's: the dropped daemon writes its pid file
  // into its data directory.
  o.extraConfig = "pidFile = data/kestrovane.pid\n" + o.extraConfig;
  Daemon d(o);
  const std::string dir = "s" + std::to_string(id);
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (" + std::to_string(id) + ", '" +
        dir + "', " + std::to_string(d.id()) + ")");
  auto c = d.login();
  EXPECT_EQ(c->command("initialize " + std::to_string(id)).status, ">OK - Server initialized");
  const passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  struct stat st;
  ASSERT_EQ(::stat(d.at("servers/" + dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  // Account and directory exist: the second runs nothing (without its
  // program it would fail with errno 2).
  const std::string program = d.at("bin/useragent");
  ASSERT_EQ(::rename(program.c_str(), (program + ".away").c_str()), 0);
  EXPECT_EQ(c->command("initialize " + std::to_string(id)).status, ">OK - Server initialized");
  ASSERT_EQ(::rename((program + ".away").c_str(), program.c_str()), 0);
  EXPECT_EQ(c->command("reloadconf").status, ">OK - Config reloaded");
}

TEST(MultiUserIt, InitializeAndReloadThroughTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  initializeAndReload("root", "root");
}

TEST(MultiUserIt, InitializeAndReloadAfterThePrivilegeDrop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)";
  test::TestAccount daemon("kvitd" + std::to_string(::getpid() % 100000));
  initializeAndReload(daemon.name(), daemon.name());
}

TEST(MultiUserIt, FailingProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Daemon d(multiUser(5, [](const Daemon& d) {
    openParent(d);
    const std::string p = d.at("bin/useragent");
    // parse: the ready byte and part of the file, then a failure status.
    std::ofstream(p) << "#!/bin/sh\n"
                        "if [ \"$5\" = parse ]; then printf '1[kestrovane]\\n'; exit 3; fi\n"
                        "echo refused >&2\nexit 5\n";
    ::chmod(p.c_str(), 0755);
  }));
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (5, 's5', " +
        std::to_string(d.id()) + ")");
  auto c = d.login();
  EXPECT_EQ(c->command("initialize 5").status,
            ">ERROR - Error during server initialization: [Errno 5] refused ");
  const std::string reload = c->command("reloadconf").status;
  EXPECT_NE(reload.find("[Errno 3]"), std::string::npos) << reload;
  EXPECT_EQ(reload.find(">OK"), std::string::npos) << reload;
}

}  // namespace
}  // namespace kv
