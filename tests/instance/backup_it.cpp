// The `backup` server command against the real daemon over the control
// protocol: parsing, the archive list, the restore refusals, and backups and
// restores with the real zip and unzip, in single-user mode and (as root,
// with the installed user agent program) under a server's own account.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts.h"
#include "support/daemon.h"
#include "support/files.h"
#include "support/multiuser_daemon.h"
#include "support/process.h"
#include "support/protocol_client.h"
#include "support/wait.h"
#include "support/zipcraft.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::Daemon;
using test::DaemonOptions;

using kv::test::writeFile;

void setMtime(const std::string& p, time_t t) {
  utimbuf u{t, t};
  ASSERT_EQ(::utime(p.c_str(), &u), 0) << p;
}

// A daemon with fast backup and unpack timers and `extra` configuration.
DaemonOptions options(const std::string& extra = "") {
  DaemonOptions o;
  o.extraConfig = "[advanced]\nbackupTimerIval = 50\nunpackTimerIval = 50\n" + extra;
  return o;
}

void addServer(Daemon& d, int id, const std::string& dir) {
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `world`) values (" + std::to_string(id) +
        ", '" + dir + "', " + std::to_string(d.id()) + ", 'world')");
  fs::create_directories(d.at("servers/" + dir));
}

// Asks for the status until it is no longer "running".
std::string waitBackup(test::ProtocolClient& c, const std::string& server) {
  std::string row;
  test::waitUntil(
      [&] {
        auto a = c.command("server " + server + ":backup status");
        row = a.data.empty() ? "" : a.data.front();
        return row.find("status :running :") == std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(50));
  return row;
}

TEST(BackupIt, CommandLinesAndTheList) {
  Daemon d(options());
  addServer(d, 1, "s1");
  const std::string sv = d.at("servers/s1");
  writeFile(sv + "/World.ZIP", "a");
  setMtime(sv + "/World.ZIP", 1700000001);
  fs::create_directories(sv + "/x.zip");
  setMtime(sv + "/x.zip", 1700000002);
  fs::create_symlink(sv + "/gone", sv + "/old.zip");
  writeFile(sv + "/my;world.zip", "b");
  writeFile(sv + "/w\xff.zip", "c");
  writeFile(sv + "/notes.txt", "d");
  auto c = d.login();

  struct Case {
    std::string line;
    std::string status;
  };
  const std::vector<Case> lines = {
      {"backup starts", ">OK"},
      {"backup foo", ">OK"},
      {"backup Start", ">ERROR - Unknown command: \"backup Start\""},
      {"backup", ">ERROR - Unknown command: \"backup\""},
      {"backup  start", ">ERROR - Unknown command: \"backup  start\""},
  };
  for (const Case& k : lines) {
    auto a = c->command("server 1:" + k.line);
    EXPECT_EQ(a.status, k.status) << k.line;
    EXPECT_TRUE(a.data.empty()) << k.line;
  }

  auto a = c->command("server 1:backup list");
  EXPECT_EQ(a.status, ">OK");
  std::sort(a.data.begin(), a.data.end());
  EXPECT_EQ(a.data, (std::vector<std::string>{
                        " file :World.ZIP :time :1700000001 :", " file :old.zip :time :0 :",
                        " file :x.zip :time :1700000002 :"}));

  a = c->command("server 1:backup status");
  EXPECT_EQ(a.status, ">OK");
  ASSERT_EQ(a.data.size(), 1u);
  EXPECT_EQ(a.data[0].rfind(" status :none :ftp :", 0), 0u) << a.data[0];
  EXPECT_NE(a.data[0].find(" :message :[World: world]  :file :world.zip :time :0 :"),
            std::string::npos)
      << a.data[0];
}

// The archive a backup writes is no backup until it is complete: the list
// never shows it, and a command that fails after it began leaves none.
TEST(BackupIt, TheTemporaryArchiveIsNeverListedAndACutBackupLeavesNone) {
  Daemon d(options("[backup]\ncommand = /bin/sh -c \"echo part > world-tmp.zip; exit 3\"\n"));
  addServer(d, 1, "s1");
  const std::string sv = d.at("servers/s1");
  writeFile(sv + "/world.zip", "done");
  setMtime(sv + "/world.zip", 1700000001);
  writeFile(sv + "/world-tmp.zip", "left by a backup that was cut");
  auto c = d.login();
  auto a = c->command("server 1:backup list");
  EXPECT_EQ(a.status, ">OK");
  EXPECT_EQ(a.data, (std::vector<std::string>{" file :world.zip :time :1700000001 :"}));

  EXPECT_TRUE(c->command("server 1:backup start").ok());
  const std::string row = waitBackup(*c, "1");
  EXPECT_NE(row.find("status :error :"), std::string::npos) << row;
  EXPECT_FALSE(fs::exists(sv + "/world-tmp.zip")) << "the failed backup left its archive";
  EXPECT_EQ(c->command("server 1:backup list").data,
            (std::vector<std::string>{" file :world.zip :time :1700000001 :"}));
}

TEST(BackupIt, RestoreRefusalsAndRestores) {
  Daemon d(options());
  addServer(d, 1, "s1");
  const std::string sv = d.at("servers/s1");
  const std::string outside = d.at("outside");
  writeFile(sv + "/world/level.dat", "old");
  // unzip -u replaces only files older than the archive's.
  setMtime(sv + "/world/level.dat", 1600000000);
  writeFile(d.at("src/world/level.dat"), "restored");
  ASSERT_EQ(test::runProgram({"zip", "-qr", sv + "/world.zip", "world"}, d.at("src")).status, 0);
  fs::copy_file(sv + "/world.zip", sv + "/w.ZIP");
  writeFile(outside + "/other.zip", "x");
  fs::create_symlink(outside + "/other.zip", sv + "/out.zip");
  writeFile(sv + "/w.tar", "x");
  auto c = d.login();

  struct Case {
    std::string arg;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"", ">ERROR - No file specified"},           {"   ", ">ERROR - No file specified"},
      {"world.zip ", ">ERROR - No file specified"}, {"../w.zip", ">ERROR - No file specified"},
      {"sub/w.zip", ">ERROR - No file specified"},  {"w.tar", ">ERROR - No file specified"},
      {"gone.zip", ">ERROR - File does not exist"}, {"out.zip", ">ERROR - File does not exist"},
  };
  for (const Case& k : cases) {
    auto a = c->command("server 1:backup restore " + k.arg);
    EXPECT_EQ(a.status, k.status) << "[" << k.arg << "]";
  }
  EXPECT_EQ(c->command("server 1:backup restore").status, ">ERROR - No file specified");

  EXPECT_EQ(c->command("server 1:backup restore w.ZIP").status, ">OK");
  ASSERT_TRUE(d.logged(R"(server 1: Unpack done\.)"));
  EXPECT_EQ(c->command("server 1:backup restore  world.zip").status, ">OK");
  ASSERT_TRUE(d.logged(R"(server 1: Unpack done\.)"));
  std::ifstream in(sv + "/world/level.dat");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "restored");
}

TEST(BackupIt, BusySlots) {
  // Both commands take their time; server 1 backs up, server 2 unpacks.
  Daemon d(options("[backup]\ncommand = /bin/sleep 3\n[system]\nunpackCmd = /bin/sleep 3\n"));
  addServer(d, 1, "s1");
  addServer(d, 2, "s2");
  test::writeZip(d.at("servers/s1/world.zip"), {{"world/level.dat", "x"}});
  test::writeZip(d.at("servers/s2/world.zip"), {{"world/level.dat", "x"}});
  auto c = d.login();
  EXPECT_EQ(c->command("server 1:backup start").status, ">OK");
  EXPECT_EQ(c->command("server 1:backup start").status, ">OK");
  EXPECT_EQ(c->command("server 1:backup restore world.zip").status,
            ">ERROR - Another backup operation is currently running");
  EXPECT_EQ(c->command("server 2:backup restore world.zip").status, ">OK");
  EXPECT_EQ(c->command("server 2:backup restore world.zip").status, ">ERROR - inprogress");
  // The sleeping command leaves no temporary archive: an error, and the
  // archive stays.
  const std::string row = waitBackup(*c, "1");
  EXPECT_EQ(row.rfind(" status :error :", 0), 0u) << row;
  EXPECT_NE(row.find("world-tmp.zip"), std::string::npos) << row;
  EXPECT_TRUE(fs::exists(d.at("servers/s1/world.zip")));
}

TEST(BackupIt, EvilArchiveIsRefusedAfterABackup) {
  Daemon d(options());
  addServer(d, 1, "s1");
  const std::string sv = d.at("servers/s1");
  const std::string outside = d.at("outside");
  fs::create_directories(outside);
  writeFile(sv + "/world/level.dat", "x");
  test::writeZip(sv + "/evil.zip", {{"l", outside, test::ZipEntry::Link}, {"l/x", "x"}});
  auto c = d.login();
  EXPECT_EQ(c->command("server 1:backup start").status, ">OK");
  const std::string row = waitBackup(*c, "1");
  EXPECT_EQ(row.rfind(" status :done :", 0), 0u) << row;
  EXPECT_EQ(c->command("server 1:backup restore evil.zip").status, ">ERROR - invalid");
  EXPECT_FALSE(fs::exists(outside + "/x"));
  EXPECT_FALSE(fs::is_symlink(sv + "/l"));
  const auto listing = test::runProgram({"unzip", "-Z1", sv + "/world.zip"});
  EXPECT_NE(listing.out.find("world/level.dat"), std::string::npos) << listing.out;
}

// How the last backup or restore ended stays what the status says, also
// when the command failed or was cut by the daemon's stop or death, and
// also in the daemon's next run: never the "done" of an older archive.
TEST(BackupIt, TheStatusSaysHowTheLastBackupOrRestoreEnded) {
  enum class End { Fails, Stop, Crash };
  struct Case {
    std::string name, config, command;
    End end;
    std::string message;  // a part of the message once it has ended
  };
  const std::string slow = "/bin/sh -c \"touch started; exec sleep 300\"";
  const std::vector<Case> cases = {
      {"backup fails", "[backup]\ncommand = /bin/sh -c \"exit 3\"\n", "backup start", End::Fails,
       "External command failed: 3"},
      {"restore fails", "[system]\nunpackCmd = /bin/sh -c \"exit 4\"\n", "backup restore world.zip",
       End::Fails, "restore of world.zip failed"},
      {"backup stopped", "[backup]\ncommand = " + slow + "\n", "backup start", End::Stop,
       "backup was interrupted"},
      {"restore stopped", "[system]\nunpackCmd = " + slow + "\n", "backup restore world.zip",
       End::Stop, "restore of world.zip was interrupted"},
      {"backup killed", "[backup]\ncommand = " + slow + "\n", "backup start", End::Crash,
       "backup was interrupted"},
      {"restore killed", "[system]\nunpackCmd = " + slow + "\n", "backup restore world.zip",
       End::Crash, "restore of world.zip was interrupted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Daemon d(options(k.config));
    addServer(d, 1, "s1");
    const std::string sv = d.at("servers/s1");
    test::writeZip(sv + "/world.zip", {{"world/level.dat", "x"}});
    // One connection per run of the daemon (many logins in a row meet the
    // login brake).
    auto c = d.login();
    const auto status = [&] {
      auto a = c->command("server 1:backup status");
      return a.data.empty() ? std::string() : a.data.front();
    };
    const auto endedAsSaid = [&](const std::string& row) {
      return row.rfind(" status :error :", 0) == 0 && row.find(k.message) != std::string::npos;
    };
    ASSERT_EQ(c->command("server 1:" + k.command).status, ">OK") << d.output();
    if (k.end == End::Fails) {
      EXPECT_TRUE(test::waitUntil([&] { return endedAsSaid(status()); })) << status() << "\n"
                                                                          << d.output();
    } else {
      ASSERT_TRUE(test::waitUntil([&] { return fs::exists(sv + "/started"); })) << d.output();
    }
    if (k.end == End::Crash) {
      d.crash();
    } else {
      ::kill(d.pid(), SIGTERM);
      ASSERT_EQ(d.waitExit(), 0) << d.output();
    }
    d.restart();
    c = d.login();
    const std::string row = status();
    EXPECT_TRUE(endedAsSaid(row)) << row << "\n" << d.output();
  }
}

// A backup that fails says why in its own words: the real zip meets a full
// device and its last lines (which of zip's errors comes second depends on
// when the write fails) reach the status, the log, and the record that the
// next run reads.
TEST(BackupIt, AFailedBackupKeepsTheCommandsLastLines) {
  Daemon d(
      options("[backup]\ncommand = /bin/sh -c \"exec /usr/bin/zip -qr - world > /dev/full\"\n"));
  addServer(d, 1, "s1");
  const std::string sv = d.at("servers/s1");
  writeFile(sv + "/world/level.dat", std::string(100000, 'x'));
  const std::string why = "(zip I/O error: No space left on device; zip error: ";
  const auto saysWhy = [&](const std::string& row) {
    return row.find(":message :[World: world] External command failed: ") != std::string::npos &&
           row.find(why) != std::string::npos;
  };
  auto c = d.login();
  ASSERT_TRUE(c->command("server 1:backup start").ok());
  std::string row = waitBackup(*c, "1");
  EXPECT_EQ(row.rfind(" status :error :", 0), 0u) << row;
  EXPECT_TRUE(saysWhy(row)) << row;
  EXPECT_TRUE(test::waitUntil([&] {
    const std::string out = d.output();
    const std::size_t at = out.find("Backup failed: External command failed: ");
    return at != std::string::npos && out.find(why, at) != std::string::npos;
  })) << d.output();
  ::kill(d.pid(), SIGTERM);
  ASSERT_EQ(d.waitExit(), 0) << d.output();
  d.restart();
  c = d.login();
  row = c->command("server 1:backup status").data.at(0);
  EXPECT_TRUE(saysWhy(row)) << row;
}

bool validUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// A damaged record (anyone may write the file) reaches the panel bounded,
// in one line, its control bytes and ill-formed UTF-8 escaped.
TEST(BackupIt, ADamagedRecordIsAnsweredBoundedAndEscaped) {
  Daemon d(options());
  addServer(d, 1, "s1");
  std::string junk;
  for (int i = 0; i < 16384; ++i) junk += "\x1b[2J\x07\xff\xc2\x85\x01 ok\\ :";
  writeFile(d.at("servers/1.backup"), "error\n" + junk + "\nmore\n");
  auto c = d.login();
  const auto a = c->command("server 1:backup status");
  ASSERT_EQ(a.data.size(), 1u);
  const std::string& row = a.data[0];
  EXPECT_EQ(row.rfind(" status :error :", 0), 0u) << row.substr(0, 200);
  EXPECT_LT(row.size(), 8192u);
  EXPECT_TRUE(validUtf8(row));
  for (const char ch : row) {
    const auto b = static_cast<unsigned char>(ch);
    EXPECT_TRUE(b >= 0x20 && b != 0x7F) << "a control byte " << static_cast<int>(b);
    if (b < 0x20 || b == 0x7F) break;
  }
  EXPECT_NE(
      row.find(":message :[World: world] \\\\x1b[2J\\\\x07\\\\xff\\\\u0085\\\\x01 ok\\\\ \\:"),
      std::string::npos)
      << row.substr(0, 200);
  EXPECT_EQ(row.find("more"), std::string::npos);
}

// The record goes with its server: after "delinstance" a server of the same
// id does not show the forgotten one's outcome.
TEST(BackupIt, TheRecordGoesWithItsServer) {
  Daemon d(options());
  addServer(d, 1, "s1");
  const std::string record = d.at("servers/1.backup");
  writeFile(record, "error\nExternal command failed: 12\n");
  auto c = d.login();
  std::string row = c->command("server 1:backup status").data.at(0);
  EXPECT_NE(row.find("External command failed: 12"), std::string::npos) << row;
  EXPECT_EQ(c->command("delinstance 1").status, ">OK - Deleting instance 1");
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(record); })) << d.output();
  row = c->command("server 1:backup status").data.at(0);
  EXPECT_EQ(row.rfind(" status :none :", 0), 0u) << row;
  EXPECT_EQ(row.find("External command failed"), std::string::npos) << row;
}

// The main loop never waits for a backup's files. With every file primitive
// of the daemon 300 ms slow, another control connection's round trips stay
// short while the first statuses read the records (one of them cut, so it is
// written again), a backup starts (its left temporary archive removed, the
// record written), ends (the older archives shifted, the new one installed,
// the record removed) or fails (the record written, its archive removed),
// and while an archive is restored. The answers are those of a quick disk.
TEST(BackupIt, TheLoopDoesNotWaitForABackupsFiles) {
  DaemonOptions o = options(
      "[backup]\ncommand = /bin/sh -c \"test -e fail && exit 3; echo new > world-tmp.zip\"\n");
  o.launcher = {"/usr/bin/env", "KV_TEST_SLOW_DISK_MS=300"};
  Daemon d(o);
  addServer(d, 1, "s1");
  addServer(d, 2, "s2");
  const std::string sv1 = d.at("servers/s1");
  const std::string sv2 = d.at("servers/s2");
  test::writeZip(sv1 + "/world.zip", {{"world/level.dat", "old"}});
  writeFile(sv1 + "/world-tmp.zip", "left by a backup that was cut");
  writeFile(d.at("servers/1.backup"), "running\n\n");
  writeFile(sv2 + "/fail", "");
  writeFile(sv2 + "/world-tmp.zip", "left by a backup that was cut");
  auto c = d.login();
  auto other = d.login();

  // The other connection's round trips, from start to stop.
  std::atomic<bool> stop{false};
  std::vector<double> trips;
  std::string otherFailed;
  std::thread watcher([&] {
    while (!stop.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      const auto a = other->command("server 2:backup list");
      trips.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!a.ok()) {
        otherFailed = a.status;
        return;
      }
    }
  });

  std::string row = c->command("server 1:backup status").data.at(0);
  EXPECT_EQ(row.rfind(" status :error :", 0), 0u) << row;
  EXPECT_NE(row.find("The backup was interrupted"), std::string::npos) << row;
  EXPECT_TRUE(c->command("server 1:backup start").ok());
  row = waitBackup(*c, "1");
  EXPECT_EQ(row.rfind(" status :done :", 0), 0u) << row;
  EXPECT_TRUE(c->command("server 2:backup start").ok());
  row = waitBackup(*c, "2");
  EXPECT_NE(row.find("status :error :"), std::string::npos) << row;
  EXPECT_NE(row.find("External command failed: 3"), std::string::npos) << row;
  EXPECT_FALSE(fs::exists(sv2 + "/world-tmp.zip"));
  EXPECT_EQ(c->command("server 1:backup restore world.1.zip").status, ">OK");
  EXPECT_TRUE(d.logged(R"(server 1: Unpack done\.)"));
  // The restore's success removes the record again.
  EXPECT_TRUE(test::waitUntil([&] { return !fs::exists(d.at("servers/1.backup")); }));
  row = c->command("server 1:backup status").data.at(0);
  EXPECT_EQ(row.rfind(" status :done :", 0), 0u) << row;
  stop.store(true);
  watcher.join();

  EXPECT_EQ(otherFailed, "");
  ASSERT_FALSE(trips.empty());
  const double most = *std::max_element(trips.begin(), trips.end());
  // Below half the slowed call: a wait for one of them on the loop shows,
  // a busy machine's scheduling does not.
  EXPECT_LE(most, 150.0) << "the slowest of " << trips.size() << " round trips";
  // What the backups left is what a quick disk leaves.
  EXPECT_TRUE(fs::exists(d.at("servers/2.backup")));
  EXPECT_TRUE(fs::exists(sv1 + "/world.1.zip"));
  EXPECT_FALSE(fs::exists(sv1 + "/world-tmp.zip"));
  std::ifstream in(sv1 + "/world.zip");
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "new");
  std::ifstream restored(sv1 + "/world/level.dat");
  std::getline(restored, content);
  EXPECT_EQ(content, "old");
}

// --- multi-user, with the installed program and a real account ---

TEST(BackupIt, MultiUserBackupAndRestoreUnderTheAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid program)";
  test::MultiUserDaemon mu("kvbk", 2000);
  Daemon d(mu.options(options().extraConfig));
  const std::string& dir = mu.dir;
  const std::string& sid = mu.sid;
  d.sql("insert into `server` (`id`, `dir`, `daemon_id`, `world`) values (" + sid + ", '" + dir +
        "', " + std::to_string(d.id()) + ", 'world')");
  auto c = d.login();
  const passwd* pw = mu.initialize(*c);
  ASSERT_NE(pw, nullptr);
  const std::string sv = d.at("servers/" + dir);
  writeFile(sv + "/world/level.dat", "x");

  EXPECT_EQ(c->command("server " + sid + ":backup start").status, ">OK");
  const std::string row = waitBackup(*c, sid);
  EXPECT_EQ(row.rfind(" status :done :", 0), 0u) << row;
  struct stat st;
  ASSERT_EQ(::stat((sv + "/world.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);

  auto list = c->command("server " + sid + ":backup list");
  ASSERT_EQ(list.data.size(), 1u);
  EXPECT_EQ(list.data[0].rfind(" file :world.zip :time :", 0), 0u) << list.data[0];

  fs::remove_all(sv + "/world");
  EXPECT_EQ(c->command("server " + sid + ":backup restore world.zip").status, ">OK");
  ASSERT_TRUE(d.logged("server " + sid + R"(: Unpack done\.)"));
  ASSERT_EQ(::stat((sv + "/world/level.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(c->command("server " + sid + ":backup restore gone.zip").status,
            ">ERROR - File does not exist");
}

}  // namespace
}  // namespace kv
