// The start-up removal of what an earlier run left. Set-up scripts: only a
// crashed daemon's scripts go, never those of another live daemon sharing
// the directory (tests and hosts run several daemons of one account). A name
// without a daemon's pid goes only when it is older than this run. A server
// directory: the same entries go in both user modes, through the user agent
// in multi-user mode.

#include "core/childleftovers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "support/fake_useragent.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

// A pid that belonged to a process which has ended (and has been reaped).
pid_t endedPid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

void makeScript(const std::string& path, time_t mtime) {
  std::ofstream(path) << "#!/bin/sh\n";
  const timeval times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

TEST(SetupScriptLeftovers, OnlyScriptsOfDaemonsThatHaveEndedGo) {
  test::TempDir dir;
  const time_t start = ::time(nullptr);
  const std::string live = std::to_string(::getppid());  // alive as long as this test
  const std::string ended = std::to_string(endedPid());
  struct Case {
    std::string name;
    time_t mtime;
    bool removed;
  } cases[] = {
      {"kv-setup-" + ended + "-a1b2c3", start - 60, true},  // a crashed daemon's
      {"kv-setup-" + live + "-a1b2c3", start - 60, false},  // another live daemon's
      {"kv-setup-" + std::to_string(::getpid()) + "-d4e5f6", start - 60, false},  // its own
      // A crashed daemon's, whatever its time: the start time of this run is
      // known in whole seconds only, so a script of the run before it may
      // carry the same second, or a later one.
      {"kv-setup-" + ended + "-g7h8i9", start, true},
      {"kv-setup-" + ended + "-j1k2l3", start + 60, true},
      {"kv-setup-Ab3dE9", start - 60, true},   // a name without a daemon
      {"kv-setup-Mn4oP5", start, false},       // without a daemon, not older than the start
      {"kv-setup-Qr6sT7", start + 60, false},  // without a daemon, made after the start
      {"other-" + ended + "-a1b2c3", start - 60, false},  // not a set-up script
  };
  for (const Case& c : cases) makeScript(dir.sub(c.name), c.mtime);

  removeSetupScriptLeftovers(static_cast<double>(start), dir.path());

  for (const Case& c : cases) EXPECT_EQ(!fs::exists(dir.sub(c.name)), c.removed) << c.name;
}

// Puts the settings back after a test.
struct KeepSettings {
  Global::Settings saved = Global::current();
  ~KeepSettings() { Global::apply(saved); }
};

void setTimes(const std::string& path, time_t sec, long nsec) {
  const timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

const std::string kZipHead("PK\x03\x04", 4);

// Each row is a server directory of its own with one entry; `start` is the
// time the clean-up compares with (the start's second plus a fraction). The
// host compares a temporary's modification time to the nanosecond; the user
// agent reports whole seconds, so its temporary counts as older than the
// start when it was made in the start's second, before or after the
// fraction.
struct LeftoverRow {
  const char* what;
  std::string name;
  enum Kind { File, Link, Dir } kind;
  std::string content;  // a file's bytes, a link's target
  double mtime;         // seconds after the base time
  double start;         // seconds after the base time
  bool removedOnHost;
  bool removedByAgent;
  bool agentReads;  // the user agent is asked for the file's first bytes
};

class ServerDirLeftovers : public ::testing::TestWithParam<std::string> {};

TEST_P(ServerDirLeftovers, TheModesRemoveWhatAnEarlierRunLeft) {
  const bool agent = GetParam() == "agent";
  KeepSettings keep;
  auto ua = std::make_shared<test::FakeUserAgent>();
  Global::serversDir = ua->root();
  Global::packFile = "_kv_move.zip";
  test::UseUserAgent use(agent ? ua : nullptr, agent);
  const time_t base = ::time(nullptr) - 3600;
  const LeftoverRow rows[] = {
      {"the move's pack, whatever its time", "_kv_move.zip", LeftoverRow::File, "pack", 5, 0.5,
       true, true, false},
      {"a cut backup", "world-tmp.zip", LeftoverRow::File, "PK", 5, 0.5, true, true, false},
      {"a cut backup's name on a link", "world-tmp.zip", LeftoverRow::Link, "elsewhere.zip", -60,
       0.5, true, true, false},
      {"an old temporary", "ziOld001", LeftoverRow::File, kZipHead + "cut", -60, 0.5, true, true,
       true},
      {"a temporary of the start's second, before the start", "ziEarly1", LeftoverRow::File,
       kZipHead, 0.3, 0.5, true, true, true},
      {"a temporary of the start's second, after the start", "ziLater1", LeftoverRow::File,
       kZipHead, 0.7, 0.5, false, true, true},
      {"a temporary made in the run's first second", "ziFirst1", LeftoverRow::File, kZipHead, 0.5,
       0, false, false, false},
      {"a temporary of the second after the start", "ziNext01", LeftoverRow::File, kZipHead, 1.2,
       0.5, false, false, false},
      {"a user's file named so", "zinotes1", LeftoverRow::File, "notes\n", -60, 0.5, false, false,
       true},
      {"a user's empty marker", "zipready", LeftoverRow::File, "", -60, 0.5, false, false, true},
      {"a link named so", "ziLink99", LeftoverRow::Link, "ziOld001", -60, 0.5, false, false, false},
      {"a directory named so", "ziDir001", LeftoverRow::Dir, "", -60, 0.5, false, false, false},
      {"any other name", "other.zip", LeftoverRow::File, kZipHead, -60, 0.5, false, false, false},
  };
  int id = 0;
  for (const LeftoverRow& r : rows) {
    ++id;
    const std::string dir = "s" + std::to_string(id);
    const std::string path = ua->root() + "/" + dir + "/" + r.name;
    fs::create_directories(ua->root() + "/" + dir);
    const double mtime = static_cast<double>(base) + r.mtime;
    const time_t sec = static_cast<time_t>(std::floor(mtime));
    const long nsec = std::lround((mtime - static_cast<double>(sec)) * 1e9);
    if (r.kind == LeftoverRow::Link)
      fs::create_symlink(r.content, path);
    else if (r.kind == LeftoverRow::Dir)
      fs::create_directory(path);
    else
      std::ofstream(path, std::ios::binary) << r.content;
    setTimes(path, sec, nsec);
    ua->clearCalls();
    test::ScopedCapture log;

    // A command of the earlier run was writing there from long before.
    cleanServerDir(id, dir, "world", static_cast<double>(base) + r.start,
                   static_cast<double>(base) - 600);

    const bool removed = agent ? r.removedByAgent : r.removedOnHost;
    const std::string shown = "[Server " + std::to_string(id) + "] ";
    EXPECT_EQ(!fs::exists(fs::symlink_status(path)), removed) << r.what;
    EXPECT_EQ(log.lines(), removed
                               ? std::vector<std::string>{"INFO " + shown + "Removed " + r.name +
                                                          ", left by a command of an "
                                                          "earlier run"}
                               : std::vector<std::string>{})
        << r.what;
    std::vector<std::string> asked;
    if (agent) {
      const std::string who = std::to_string(id) + " " + dir + " ";
      asked.push_back("dirList " + who + ". ");
      if (r.name != "other.zip") asked.push_back("fileStat " + who + r.name);
      if (r.agentReads) asked.push_back("fileOpenRead " + who + r.name + "  0");
      if (removed) asked.push_back("fileDelete " + who + r.name);
    }
    EXPECT_EQ(ua->callLines(), asked) << r.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ServerDirLeftovers, ::testing::Values("host", "agent"),
                         [](const auto& info) { return info.param; });

// A name and zip's first bytes are no proof: a temporary goes only where a
// record says that a command of the earlier run was writing in the
// directory, and only when it is not older than that command. The backup
// record's state and time say so; "error" says that nothing ran.
struct RecordRow {
  const char* what;
  const char* record;  // the backup record's text; nullptr: none
  double recordMtime;  // seconds after the base time
  bool moving, settingUp;
  bool removed;
};

TEST(ServerDirLeftoversRecords, OnlyWhereACommandOfTheEarlierRunWroteAndNotBeforeIt) {
  KeepSettings keep;
  test::TempDir root;
  Global::serversDir = root.path();
  Global::packFile = "_kv_move.zip";
  test::UseUserAgent use(nullptr, false);
  const time_t base = ::time(nullptr) - 3600;
  const RecordRow rows[] = {
      {"no record", nullptr, 0, false, false, false},
      {"a backup was running before", "running\n\n", -60, false, false, true},
      {"a restore was running before", "restoring\nworld.1.zip\n", -60, false, false, true},
      {"a backup began after the file", "running\n\n", 60, false, false, false},
      {"the last backup failed, none ran", "error\nExternal command failed: 12\n", -60, false,
       false, false},
      {"a damaged record", "\x1b[2Jrunning\n", -60, false, false, false},
      {"a move away was packing", nullptr, 0, true, false, true},
      {"a set-up was asked for", nullptr, 0, false, true, true},
  };
  int id = 0;
  for (const RecordRow& r : rows) {
    ++id;
    SCOPED_TRACE(r.what);
    const std::string dir = "s" + std::to_string(id);
    fs::create_directories(root.sub(dir));
    const std::string path = root.sub(dir + "/zipfile1");
    std::ofstream(path, std::ios::binary) << kZipHead << "a user's archive or a cut temporary";
    setTimes(path, base, 0);
    if (r.record) {
      const std::string record = root.sub(std::to_string(id) + ".backup");
      std::ofstream(record, std::ios::binary) << r.record;
      setTimes(record, static_cast<time_t>(static_cast<double>(base) + r.recordMtime), 0);
    }
    EarlierWriters writers;
    if (r.moving) writers.moves.insert(id);
    if (r.settingUp) writers.setups.insert(id);
    test::ScopedCapture log;

    cleanServerDir(id, dir, "world", static_cast<double>(base) + 600,
                   writers.since(id, root.path()));

    EXPECT_EQ(!fs::exists(path), r.removed);
    EXPECT_EQ(log.lines(), r.removed
                               ? std::vector<std::string>{"INFO [Server " + std::to_string(id) +
                                                          "] Removed zipfile1, left by a "
                                                          "command of an earlier run"}
                               : std::vector<std::string>{});
  }
}

// Multi-user: nothing is done without a user agent, and a failed request
// is passed over with a warning, for the listing as for one entry.
TEST(ServerDirLeftoversMultiUser, NoAgentOrAFailingOneRemovesNothing) {
  KeepSettings keep;
  auto ua = std::make_shared<test::FakeUserAgent>();
  Global::serversDir = ua->root();
  const time_t base = ::time(nullptr) - 3600;
  fs::create_directories(ua->root() + "/s1");
  const std::string path = ua->root() + "/s1/ziOld001";
  std::ofstream(path, std::ios::binary) << kZipHead;
  setTimes(path, base, 0);
  {
    test::UseUserAgent use(nullptr, true);
    test::ScopedCapture log;
    cleanServerDir(1, "s1", "world", static_cast<double>(base) + 60, 0.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING [Server 1] Cannot look for what an "
                                                    "earlier run left: The user agent is not "
                                                    "available"});
  }
  test::UseUserAgent use(ua, true);
  {
    ua->fail("dirList", 13, "Permission denied", 1);
    test::ScopedCapture log;
    cleanServerDir(1, "s1", "world", static_cast<double>(base) + 60, 0.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING [Server 1] Cannot look for what an "
                                                    "earlier run left: [Errno 13] Permission "
                                                    "denied"});
  }
  for (const std::string op : {"fileStat", "fileDelete"}) {
    ua->clearCalls();
    ua->fail(op, 13, "Permission denied", 1);
    test::ScopedCapture log;
    cleanServerDir(1, "s1", "world", static_cast<double>(base) + 60, 0.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"WARNING [Server 1] Cannot remove ziOld001: "
                                                    "[Errno 13] Permission denied"})
        << op;
    EXPECT_EQ(ua->callsOf(op).size(), 1u) << op;
  }
  EXPECT_TRUE(fs::exists(path));
  // A file whose first bytes cannot be read is not known to be zip's.
  ua->fail("fileOpenRead", 13, "Permission denied", 1);
  cleanServerDir(1, "s1", "world", static_cast<double>(base) + 60, 0.0);
  EXPECT_TRUE(fs::exists(path));
  cleanServerDir(1, "s1", "world", static_cast<double>(base) + 60, 0.0);
  EXPECT_FALSE(fs::exists(path));
}
}  // namespace
}  // namespace kv
