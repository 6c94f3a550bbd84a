// Restores of a world backup with the built-in unpack command and the real
// zip and unzip programs, and backups refused while an unpack runs.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "base/blocking.h"
#include "instance/backuprecord.h"
#include "instance/instance_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/zipcraft.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

void setMtime(const std::string& p, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

class Restore : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    sv = s->svDir();
    sfs::create_directories(sv);
  }
  void TearDown() override {
    if (s && s->unpackProc && s->unpackProc->pid() > 0) {
      ::kill(s->unpackProc->pid(), SIGKILL);
      s->unpackProc->wait();
    }
    if (s && s->backupProc && s->backupProc->pid() > 0) {
      ::kill(s->backupProc->pid(), SIGKILL);
      s->backupProc->wait();
    }
    // What the server's file work still has to report on the loop.
    EXPECT_TRUE(host.until([] { return backupRecordQueue(7).pending() == 0; }));
    s.reset();
    InstanceTest::TearDown();
  }

  void settings(const std::function<void(Global::Settings&)>& change) {
    Global::Settings st = Global::current();
    change(st);
    Global::apply(st);
  }

  // The final reply of a `backup` command as "OK message" or "ERROR message",
  // run on this thread marked as the main loop's, which may not block.
  std::string run(const std::string& cmd) {
    blocking::LoopThread serving("main");
    const std::optional<CommandResult> r = s->backupCommand(cmd, Respond());
    if (!r || !*r) return "no reply";
    return std::string((*r)->ok ? "OK" : "ERROR") + " " + (*r)->message;
  }

  // Waits until the unpack child has been collected, polling as the unpack
  // timer does on the main loop.
  void collectUnpack() {
    blocking::LoopThread serving("main");
    EXPECT_TRUE(host.until([&] {
      if (s->unpackProc) s->getUnpackStatus();
      // A restore's command starts once its record is written.
      return !s->unpackProc && !s->unpackStarting_;
    })) << "the unpack never ended";
  }

  // Polls, as the backup timer does on the main loop, until the backup is
  // no longer running.
  std::string finishBackup() {
    blocking::LoopThread serving("main");
    std::string st;
    EXPECT_TRUE(host.until([&] {
      st = s->getBackupStatus().status;
      return st != "running" && !s->backupFilesBusy();
    }));
    return st;
  }

  void startBackup() {
    blocking::LoopThread serving("main");
    s->startBackup();
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::string sv;
};

// The world changed after the backup (so its files are newer than the
// archive's): the restore with the built-in command brings back the
// archived content of every file, whatever the times say.
TEST_F(Restore, BuiltInCommandReplacesNewerFiles) {
  settings([](Global::Settings& st) { st.unpackCmd = Global::Settings().unpackCmd; });
  writeFile(sv + "/world/level.dat", "saved level");
  writeFile(sv + "/world/region/r.0.0.mca", "saved region");
  setMtime(sv + "/world/level.dat", 946684800);  // 2000-01-01
  setMtime(sv + "/world/region/r.0.0.mca", 946684800);
  ASSERT_EQ(runProgram({"zip", "-qr", "world.zip", "world"}, sv).status, 0);
  writeFile(sv + "/world/level.dat", "changed level");
  writeFile(sv + "/world/region/r.0.0.mca", "changed region");

  EXPECT_EQ(run("backup restore world.zip"), "OK ");
  collectUnpack();
  EXPECT_TRUE(log->contains("INFO server 7: Unpack done."));
  EXPECT_EQ(readFile(sv + "/world/level.dat"), "saved level");
  EXPECT_EQ(readFile(sv + "/world/region/r.0.0.mca"), "saved region");
}

// A backup asked for while an unpack runs (by the command or the chat
// built-in, both through startBackup) starts nothing and records nothing;
// once the unpack has ended a backup runs.
TEST_F(Restore, NoBackupWhileAnUnpackRuns) {
  const std::string gate = tmp.sub("gate");
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const std::string script = tmp.sub("slow-unpack.sh");
  // Blocks until the test opens the gate for writing.
  writeFile(script, "#!/bin/sh\nread line < '" + gate + "'\n");
  ::chmod(script.c_str(), 0755);
  settings([&](Global::Settings& st) {
    st.unpackCmd = script + " {FILE}";
    st.backupCmd = "/usr/bin/zip -qr \"{WORLD}-tmp.zip\" \"{WORLD}\"";
  });
  writeFile(sv + "/world/level.dat", "level");
  test::writeZip(sv + "/any.zip", {{"world/level.dat", "level"}});
  ASSERT_EQ(s->startUnpack("any.zip", "", true), std::nullopt);
  ASSERT_TRUE(s->unpackProc);

  const std::optional<std::string> before = s->backup;
  startBackup();
  EXPECT_EQ(run("backup start"), "OK ");
  EXPECT_FALSE(s->backupProc) << "a backup started during the unpack";
  EXPECT_FALSE(s->lastBackup) << "the refused backup counted for the delay";
  EXPECT_EQ(s->backup, before);
  EXPECT_FALSE(sfs::exists(sv + "/world-tmp.zip"));
  EXPECT_TRUE(s->unpackProc) << "the unpack is still running";

  // Open the gate: the unpack ends and the next backup runs.
  { std::ofstream(gate) << "go\n"; }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (s->unpackProc->pid() > 0 && !s->unpackProc->tryWait() &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
  startBackup();                                                 // collects the ended unpack first
  EXPECT_FALSE(s->unpackProc);
  EXPECT_EQ(finishBackup(), "done");
  EXPECT_TRUE(sfs::exists(sv + "/world.zip"));
}

}  // namespace
}  // namespace kv::test
