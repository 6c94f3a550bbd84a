#pragma once
// The tests' one daemon fixture: the real daemon binary in the foreground,
// with its own temp base directory, loopback port and SQLite database (the
// panel's schema), reached over the control protocol.
//
//   kv::test::Daemon d({.extraConfig = "logCommands = true\n"});
//   auto c = d.login();
//   EXPECT_EQ(c->command("listtemplates").status, ">OK - ...");
//
// The constructor returns once the daemon listens and has written its row
// (a failed start is a test failure); the destructor ends it with SIGTERM.
// Each daemon has a temporary directory of its own (TMPDIR in its
// environment, tmpDir()), so that no test sees or removes the temporary
// files of another test's daemon. Each daemon also has an id of its own
// (id(), the `daemon_id` of its servers' rows), so that no daemon takes the
// servers of another test's daemon for its own:
//
//   d.sql("insert into `server` (`id`, `dir`, `daemon_id`) values (1, 's1', " +
//         std::to_string(d.id()) + ")");

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/protocol_client.h"
#include "support/tempdir.h"

namespace kv::test {

class Daemon;

// The ids the fixture gives daemons start here; lower ones are for the
// tests that name them.
inline constexpr int kFirstDrawnDaemonId = 100;

struct DaemonOptions {
  // Lines after the main section's own keys (they may open further sections).
  std::string extraConfig{};
  // Words before the binary in the command line (e.g. prlimit and its
  // options, which then runs the daemon in its own place).
  std::vector<std::string> launcher{};
  // Options before the action "start" (-c, -n and -v are always given).
  std::vector<std::string> args{};
  std::string password = "it-daemon-secret";
  // The account the daemon drops to ("user" of the main section).
  std::string user = "root";
  // Runs after the installation is written, before the daemon starts (e.g.
  // installs the user agent program into base/bin).
  std::function<void(const Daemon&)> beforeStart{};
  // The keys of the [ftp] section (the built-in FTP server is off unless a
  // test turns it on).
  std::string ftpConfig = "enabled = false\n";
  // Another database than the daemon's own SQLite file (e.g. one that two
  // daemons share), the daemon's id, and how the fixture reads the daemon's
  // token from that database (empty text while there is none). Without an
  // id the fixture gives the daemon one of its own (Daemon::id()), so that
  // no daemon takes another test's servers for its own. A test that means
  // two daemons to share an id gives the second the first's id(); the ids a
  // test names itself (the daemons of a shared database) lie below
  // kFirstDrawnDaemonId.
  std::string database{};
  int id = 0;
  std::function<std::string(int id)> tokenOf{};
  // More "NAME=value" entries for the daemon's environment (e.g. the
  // slow-disk hook KV_TEST_SLOW_DISK_MS=300).
  std::vector<std::string> env{};
};

class Daemon {
 public:
  explicit Daemon(DaemonOptions options = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // A name below the base directory, and the configuration file.
  std::string at(const std::string& rel) const { return tmp_.sub("base/" + rel); }
  std::string conf() const { return tmp_.sub("kestrovane.conf"); }
  // The daemon's TMPDIR (mode 1777, like /tmp: a daemon under its own
  // account writes there, and the server accounts run what it puts there).
  std::string tmpDir() const { return tmp_.sub("tmp"); }
  // Rewrites the configuration file (for reloads).
  void writeConfig(int port, const std::string& database);

  int port() const { return port_; }
  // The daemon's id (its row in `daemon`, the `daemon_id` of its servers).
  int id() const { return options_.id; }
  pid_t pid() const { return proc_->pid(); }
  bool running() { return proc_->running(); }
  // Waits for the daemon to end (after a signal the test sent): its exit
  // code, 128 + the signal that ended it, or nullopt on time-out.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = kWaitTimeout) {
    return proc_->waitExit(timeout);
  }
  // Ends the daemon with SIGKILL, as a crash would (its servers run on),
  // and starts it again on the same installation and port; returns once it
  // listens again (a failure is a test failure). Output and token are the
  // new run's.
  void crashAndRestart();
  // Its two halves, for a test that acts between them (releases a lock the
  // daemon waited for, ends a child it left behind).
  void crash();
  void restart();
  // Everything the daemon wrote so far.
  std::string output() { return proc_->output(); }
  // Waits for a log line matching `re` (a line logged after the last match).
  bool logged(const std::string& re) { return proc_->waitForLine(re).has_value(); }
  const std::string& token() const { return token_; }
  const std::string& password() const { return options_.password; }

  // A connection from `source` (a loopback address; empty: the system's
  // choice), and one that has logged in.
  std::unique_ptr<ProtocolClient> connect(const std::string& source = {});
  std::unique_ptr<ProtocolClient> login(const std::string& source = {});
  // A login on another port (after a reload moved it).
  std::unique_ptr<ProtocolClient> login(int port);

  // Runs one SQL statement on a database file of the installation.
  void sql(const std::string& stmt, const std::string& file = "data/data.db");
  // The first column of the first row of `query` on the daemon's SQLite
  // database, read only; "" when there is none.
  std::string scalar(const std::string& query) const;

 private:
  // Waits for a token other than `old` in the daemon's row.
  std::string readToken(const std::string& old = "");
  void launch(const std::string& oldToken = "");
  // The connection string the configuration names.
  std::string database() const {
    return options_.database.empty() ? "sqlite:data.db" : options_.database;
  }

  DaemonOptions options_;
  TempDir tmp_;
  int port_;
  std::unique_ptr<ChildProcess> proc_;
  std::string token_;
};

// The value of `key` in the status row of server `id` ("get status": a dict
// row " k1 :v1 :k2 :v2 :"), "" without a row.
std::string serverStatus(ProtocolClient& c, int id, const std::string& key = "status");
// Polls serverStatus until it is `want`; false when it still is not after
// `timeout`.
bool waitServerStatus(ProtocolClient& c, int id, const std::string& want,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kv::test
