// Scheduled tasks through the real daemon binary: the first check after the
// start (at most 65 s later, on a minute boundary) runs the due rows against
// the Java test game server, which records the console lines it receives,
// and writes the outcomes back.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/daemon.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/wait.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;

// "id|status|scheduled_ts>now" of every row, by id, one per line.
std::string rows(const std::string& file, long long now) {
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const std::string q = "select `id`,`status`,`scheduled_ts`>" + std::to_string(now) +
                          " from `schedule` order by `id`";
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW)
        out += std::to_string(sqlite3_column_int64(st, 0)) + "|" +
               std::to_string(sqlite3_column_int64(st, 1)) + "|" +
               std::to_string(sqlite3_column_int64(st, 2)) + "\n";
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

int countLines(const std::string& text, const std::string& line) {
  int n = 0;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find(line + "\n", from)) != std::string::npos; from = at + 1)
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

TEST(SchedulerIt, TheFirstCheckRunsDueRowsOnTheGameServerAndWritesThemBack) {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    installGameServer(d.at("jar"));
    std::ofstream(d.at("jar/kvgameserver.jar.conf"), std::ios::app)
        << "\n[start]\ncommand = \"{JAVA}\" -Xmx64M -jar \"{JAR}\" nogui --record received.txt\n";
  };
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  Daemon d(o);
  const long long now = static_cast<long long>(std::time(nullptr));
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`players`,`autostart`,`suspended`) values (1,'n','s1'," +
      std::to_string(d.id()) + ",'kvgameserver.jar','world',256,20,'0',0)");
  d.sql(
      "insert into `command` (`id`,`server_id`,`name`,`level`,`prereq`,`chat`,`run`) values "
      "(3,1,'ann',0,0,'','say scheduled')");
  d.sql("replace into `setting` values ('maxTaskAge','300000')");
  const std::string n = std::to_string(now);
  d.sql(
      "insert into `schedule` (`id`,`server_id`,`interval`,`name`,`command`,`run_for`,`status`,"
      "`scheduled_ts`,`args`) values (1,1,0,'t1',3,0,0," +
      n + ",''),(2,1,60,'t2',3,0,1," + std::to_string(now - 130) + ",''),(3,1,0,'t3',3,42,0," + n +
      ",''),(4,1,0,'t4',3,0,3," + n + ",''),(5,1,0,'old',3,0,0," + std::to_string(now - 3600) +
      ",'')");
  auto c = d.login();
  EXPECT_EQ(c->command("server 1: start").status, ">OK - Server starting");

  // The first check comes at most 65 s after the start. Every wait below
  // ends within 100 s from here, well inside the test's time-out, so that a
  // failure shows its reason rather than a time-out.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(100);
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
  };
  const std::string expect = "1|2|0\n2|1|1\n3|5|0\n4|3|0\n5|4|0\n";
  const std::string db = d.at("data/data.db");
  EXPECT_TRUE(
      waitUntil([&] { return rows(db, now) == expect; }, left(), std::chrono::milliseconds(250)))
      << rows(db, now) << d.output();
  const std::string record = d.at("servers/s1/received.txt");
  EXPECT_TRUE(waitUntil(
      [&] { return countLines(readFile(record).valueOr(""), "say scheduled") == 2; }, left()))
      << readFile(record);
  const std::string out = d.output();
  EXPECT_NE(out.find("server 1: Player 42 not online for task t3"), std::string::npos) << out;
  EXPECT_NE(out.find("Running task t1 (1)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Running task old (5)"), std::string::npos) << out;
  EXPECT_EQ(out.find("Running task t4 (4)"), std::string::npos) << out;
}

// A task's outcome that the database refused to take is not lost over a
// stop, nor over a crash (kill -9, no stop at all): the next run writes it
// back before its first check, and the task never runs again.
void heldOverARestart(bool crash) {
  DaemonOptions o;
  o.beforeStart = [](const Daemon& d) {
    installGameServer(d.at("jar"));
    std::ofstream(d.at("jar/kvgameserver.jar.conf"), std::ios::app)
        << "\n[start]\ncommand = \"{JAVA}\" -Xmx64M -jar \"{JAR}\" nogui --record received.txt\n";
  };
  o.extraConfig = "[minecraft]\njava = " + javaPath() + "\n";
  Daemon d(o);
  const long long now = static_cast<long long>(std::time(nullptr));
  d.sql(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
      "`players`,`autostart`,`suspended`) values (1,'n','s1'," +
      std::to_string(d.id()) + ",'kvgameserver.jar','world',256,20,'0',0)");
  d.sql(
      "insert into `command` (`id`,`server_id`,`name`,`level`,`prereq`,`chat`,`run`) values "
      "(3,1,'ann',0,0,'','say scheduled')");
  d.sql("replace into `setting` values ('maxTaskAge','3600000')");
  d.sql(
      "insert into `schedule` (`id`,`server_id`,`interval`,`name`,`command`,`run_for`,`status`,"
      "`scheduled_ts`,`args`) values (1,1,0,'once',3,0,0," +
      std::to_string(now) + ",'')");
  // The database refuses every write-back of the task.
  d.sql(
      "create trigger `refuse` before update on `schedule` begin select raise(abort, "
      "'refused'); end");
  {
    auto c = d.login();
    ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
    ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  }
  // The first check comes at most 65 s after the start.
  const std::string record = d.at("servers/s1/received.txt");
  // Refused, and kept in the daemon's file at once (before any stop).
  ASSERT_TRUE(waitUntil(
      [&] { return d.output().find("Task once (1): its outcome is kept in") != std::string::npos; },
      std::chrono::seconds(150), std::chrono::milliseconds(250)))
      << d.output();
  EXPECT_NE(d.output().find("Failed to update task once (1)"), std::string::npos) << d.output();
  EXPECT_TRUE(waitUntil([&] {
    return countLines(readFile(record).valueOr(""), "say scheduled") == 1;
  })) << readFile(record);

  if (crash) {
    d.crash();
  } else {
    ::kill(d.pid(), SIGTERM);
    ASSERT_EQ(d.waitExit(std::chrono::seconds(120)), 0) << d.output();
  }
  EXPECT_EQ(rows(d.at("data/data.db"), now), "1|0|0\n");
  d.sql("drop trigger `refuse`");
  // The first check after the restart runs a marker due now, queued after
  // the row above (it comes later in the select): once the marker has run,
  // that check is over, and the row was not run again.
  d.sql(
      "insert into `schedule` (`id`,`server_id`,`interval`,`name`,`command`,`run_for`,`status`,"
      "`scheduled_ts`,`args`) values (2,1,0,'marker',0,0,0," +
      std::to_string(now) + ",'')");
  // After a crash the game server runs on and the new run takes it over,
  // without its console: a command due for it is not sent, and says so.
  if (crash)
    d.sql(
        "insert into `schedule` (`id`,`server_id`,`interval`,`name`,`command`,`run_for`,"
        "`status`,`scheduled_ts`,`args`) values (3,1,0,'relay',3,0,0," +
        std::to_string(now) + ",'')");
  d.restart();
  {
    auto c = d.login();
    if (!crash) ASSERT_EQ(c->command("server 1: start").status, ">OK - Server starting");
    ASSERT_TRUE(waitServerStatus(*c, 1, "running")) << d.output();
  }
  const std::string after = crash ? "1|2|0\n2|2|0\n3|5|0\n" : "1|2|0\n2|2|0\n";
  EXPECT_TRUE(waitUntil([&] { return rows(d.at("data/data.db"), now) == after; },
                        std::chrono::seconds(150), std::chrono::milliseconds(250)))
      << rows(d.at("data/data.db"), now) << d.output();
  if (crash) {
    const std::string out = d.output();
    EXPECT_NE(out.find("server 1: Command \"say scheduled\" not sent: the server's process was "
                       "taken over from an earlier run of the daemon and has no console here"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("ran command"), std::string::npos) << out;
  }
  EXPECT_NE(d.output().find("Running task marker (2)"), std::string::npos) << d.output();
  EXPECT_EQ(d.output().find("Running task once (1)"), std::string::npos) << d.output();
  EXPECT_EQ(countLines(readFile(record).valueOr(""), "say scheduled"), 1) << readFile(record);
  EXPECT_NE(d.scalar("select `last_run_ts` from `schedule` where `id`=1"), "");
}

TEST(SchedulerIt, AnOutcomeNotWrittenBackBeforeAStopIsWrittenByTheNextRun) {
  heldOverARestart(false);
}

TEST(SchedulerIt, AnOutcomeNotWrittenBackBeforeACrashIsWrittenByTheNextRun) {
  heldOverARestart(true);
}

}  // namespace
}  // namespace kv::test
