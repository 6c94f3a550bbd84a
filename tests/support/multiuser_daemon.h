#pragma once
// The daemon fixture in multi-user mode with the real user agent program,
// for tests as root: the options of a daemon whose server runs under an
// account of its own, made by the daemon's "initialize".
//
//   if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
//   test::MultiUserDaemon mu("kvbk", 2000);          // server accounts kvbk<id>
//   test::Daemon d(mu.options("[advanced]\nbackupTimerIval = 50\n"));
//   d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (" + mu.sid + ", '" +
//         mu.dir + "', " + std::to_string(d.id()) + ")");
//   auto c = d.login();
//   const passwd* pw = mu.initialize(*c);             // the server's account
//
// The server id, and with it the account's name, is unique per test process
// (parallel test processes make accounts too). The daemon runs as root, or
// as an account of its own made for the test; then its pid file lies in
// data/, which that account may write (the base directory is root's). The
// server's account and group are removed when the object ends: declare it
// before the Daemon, which then ends first.
//
// Header-only: it installs the program built beside the daemon, whose paths
// the test executables that use it are given (KV_USERAGENT_BIN,
// KV_INSTALL_USERAGENT).

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"

namespace kv::test {

class MultiUserDaemon {
 public:
  // Server accounts are named `prefix` followed by the server id, an id
  // from `idBase` on; `ownDaemonAccount`: the daemon drops to an account
  // made for the test instead of staying root.
  MultiUserDaemon(const std::string& prefix, int idBase, bool ownDaemonAccount = false)
      : id(idBase + static_cast<int>(::getpid() % 50000)),
        sid(std::to_string(id)),
        dir("s" + sid),
        user(prefix + sid),
        prefix_(prefix) {
    if (ownDaemonAccount) daemonAccount.emplace(prefix + "d" + std::to_string(::getpid() % 100000));
  }
  ~MultiUserDaemon() {
    runAccountTool({"userdel", user});
    runAccountTool({"groupdel", user});
  }
  MultiUserDaemon(const MultiUserDaemon&) = delete;
  MultiUserDaemon& operator=(const MultiUserDaemon&) = delete;

  // The daemon's options: multi-user mode, the account format, the program
  // installed into base/bin for the daemon's group before the start, and
  // `sections` (whole sections, each with its header) after them.
  DaemonOptions options(const std::string& sections = "") const {
    DaemonOptions o;
    o.user = daemonUser();
    o.extraConfig = std::string(daemonAccount ? "pidFile = data/kestrovane.pid\n" : "") +
                    "[system]\nmultiuser = true\nuserFormat = " + prefix_ + "{ID}\n" + sections;
    const std::string group = daemonUser();
    o.beforeStart = [group](const Daemon& d) {
      // Server accounts must be able to pass through the base's parent.
      ::chmod(std::filesystem::path(d.conf()).parent_path().c_str(), 0711);
      std::filesystem::create_directories(d.at("bin"));
      const RunResult r = runProgram(
          {"bash", KV_INSTALL_USERAGENT, d.at("bin/useragent"), group, KV_USERAGENT_BIN});
      ASSERT_EQ(r.status, 0) << r.err;
    };
    return o;
  }

  // "initialize <id>" through the daemon: the server's account, or null
  // (with a test failure) when it was not made.
  const passwd* initialize(ProtocolClient& c) const {
    EXPECT_EQ(c.command("initialize " + sid).status, ">OK - Server initialized");
    const passwd* pw = ::getpwnam(user.c_str());
    EXPECT_NE(pw, nullptr) << "no account " << user;
    return pw;
  }

  std::string daemonUser() const { return daemonAccount ? daemonAccount->name() : "root"; }

  const int id;            // the server's id
  const std::string sid;   // the id as text
  const std::string dir;   // its directory below servers/: "s<id>"
  const std::string user;  // its account, once initialized
  std::optional<TestAccount> daemonAccount;

 private:
  std::string prefix_;
};

}  // namespace kv::test
