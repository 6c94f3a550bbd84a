// World backups and archive unpacks of one server instance, with the real
// zip and unzip programs, real children and archives crafted member by
// member; the backup delay on an injected monotonic clock.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "archive/ziparchive.h"
#include "base/blocking.h"
#include "base/fs.h"
#include "instance/backuprecord.h"
#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"
#include "support/files.h"
#include "support/gameserver.h"
#include "support/process.h"
#include "support/wait.h"
#include "support/zipcraft.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// Every entry below `dir`, relative, sorted; links as "name -> target".
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator's constructor throws on a missing directory; callers get an empty list instead.
  if (!sfs::exists(dir)) return out;
  for (auto it = sfs::recursive_directory_iterator(dir); it != sfs::recursive_directory_iterator();
       ++it) {
    std::string rel = sfs::relative(it->path(), dir).string();
    // The recursive iterator does not descend into linked directories by default, so a link shows
    // up as one entry with its target and nothing behind it is listed.
    if (it->is_symlink()) rel += " -> " + sfs::read_symlink(it->path()).string();
    out.push_back(rel);
  }
  // Directory order is unspecified, so the list is sorted before tests compare it whole.
  std::sort(out.begin(), out.end());
  return out;
}

// Sorted, because the order of members in an archive depends on how the archiver walked the
// directory.
std::vector<std::string> zipNames(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& m : ZipArchive(path).members()) out.push_back(m.name);
  std::sort(out.begin(), out.end());
  return out;
}

// Fixture for one instance with a real directory under the test's temporary one. A backup test
// calls start(), which only hands over the work, then finish(), which drives the polling and the
// loop until the result is there. Unpack tests call startUnpack() directly and then
// collectUnpack(). Log text is checked through lines(), which returns what was logged since its
// last call, so a bare call to it discards earlier lines.
class Backup : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    sv = s->svDir();
    sfs::create_directories(sv);
    outside = tmp.sub("outside");
    sfs::create_directories(outside);
    lines();
    s->logLines.clear();
  }
  // The file queue is drained while the instance still exists, since its work reports back on the
  // loop. The instance goes before the base fixture is taken down, and the real clock returns so
  // that no later test runs on an injected one.
  void TearDown() override {
    // What the server's file work still has to report on the loop.
    EXPECT_TRUE(host.until([] { return backupRecordQueue(7).pending() == 0; }));
    if (game) {
      ::kill(-*game, SIGKILL);
    }
    s.reset();
    Timer::setClock({});
    InstanceTest::TearDown();
  }

  // Edits a copy of the settings in force and applies it whole, so successive calls in one test
  // add up instead of resetting each other.
  void settings(const std::function<void(Global::Settings&)>& change) {
    Global::Settings st = Global::current();
    change(st);
    Global::apply(st);
  }

  // Starts a backup on this thread marked as the main loop's, which may not
  // block: what the start does on the disk it hands to a worker.
  void start() {
    blocking::LoopThread serving("main");
    s->startBackup();
  }

  // Polls, as the backup timer does on the main loop, until the backup is
  // no longer running; the loop's turns deliver what the workers did.
  MinecraftInstance::BackupStatus finish() {
    // Leaving "running" is not enough: the file work must have ended as well, or a test could look
    // at the directory while archives are still being moved. The status returned is the one from
    // the last poll, even if the wait timed out.
    blocking::LoopThread serving("main");
    MinecraftInstance::BackupStatus st;
    EXPECT_TRUE(host.until([&] {
      st = s->getBackupStatus();
      return st.status != "running" && !s->backupFilesBusy();
    }));
    return st;
  }

  // Waits until the unpack child has been collected.
  void collectUnpack() {
    // A refused start leaves no child, so this returns at once without calling getUnpackStatus().
    // Loops over cases can therefore call it after accepted and refused starts alike, and it frees
    // the slot for the next start.
    ASSERT_TRUE(waitUntil([&] {
      if (s->unpackProc) s->getUnpackStatus();
      return !s->unpackProc;
    }));
  }

  // The Java test server as the server's process, recording its console
  // input into `recorded()`.
  void attachGame() {
    kv::SpawnOptions o;
    o.argv = gameServerCommand({"--record", tmp.sub("record.txt")});
    o.cwd = sv;
    // A session of its own makes the pid the process group's id as well, which is what lets
    // TearDown kill the whole group through the negative pid.
    o.setsid = true;
    o.in = Stdio::Pipe;
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    Process p = Process::spawn(o);
    // Read before the move below, which hands the process over to the instance.
    game = p.pid();
    s->attachProcess(std::move(p));
    s->setState("running");
  }
  // The game process writes its record on its own time, so the file is read again until it
  // matches. On a timeout the last content is returned, and the caller's comparison then shows
  // what was really recorded.
  std::string recorded(const std::string& want) {
    std::string got;
    waitUntil([&] {
      got = tmp.read("record.txt").valueOr("");
      return got == want;
    });
    return got;
  }

  // make() is given this row's address, so the row is a member declared ahead of the instance and
  // outlives it.
  Row row;
  MinecraftInstance::Ptr s;
  std::string sv;
  std::string outside;
  // Set only by attachGame(); when empty, TearDown has no process group to kill.
  std::optional<pid_t> game;
};

// --- status ---

TEST_F(Backup, FirstStatusReportsTheCurrentArchive) {
  settings([](Global::Settings& st) {
    st.ftpExternalIp = "203.0.113.5";
    st.ftpPort = 2121;
  });
  auto st = s->getBackupStatus();
  EXPECT_EQ(st.status, "none");
  EXPECT_EQ(st.time, Value(0));

  writeFile(sv + "/world.zip", "x");
  // The fields are access time and then modification time. Expecting 1700000123 below shows that
  // the archive's modification time is the one reported.
  utimbuf t{1700000000, 1700000123};
  ASSERT_EQ(::utime((sv + "/world.zip").c_str(), &t), 0);
  const Dict d = s->getBackupStatus().toDict();
  // The entries are compared by index, so their order is part of what is checked, not only their
  // names and values.
  ASSERT_EQ(d.size(), 5u);
  EXPECT_EQ(d[0], (std::pair<std::string, Value>{"status", Value("done")}));
  EXPECT_EQ(d[1], (std::pair<std::string, Value>{"ftp", Value("203.0.113.5:2121")}));
  EXPECT_EQ(d[2], (std::pair<std::string, Value>{"message", Value("[World: world] ")}));
  EXPECT_EQ(d[3], (std::pair<std::string, Value>{"file", Value("world.zip")}));
  EXPECT_EQ(d[4], (std::pair<std::string, Value>{"time", Value(1700000123)}));
}

// --- start ---

TEST_F(Backup, DelayRunsOnTheMonotonicClock) {
  // The clock lambda captures this variable by reference; assigning to it moves the time without
  // any waiting.
  double mono = 5000.0;
  Timer::setClock({[&] { return mono; }, {}});
  settings([](Global::Settings& st) { st.backupCmd = "/bin/true"; });
  start();  // the first start is always accepted
  EXPECT_EQ(s->backup, "running");
  finish();
  struct Case {
    double after;
    std::string message;
    bool accepted;
  };
  // The wait counts from the last accepted start, and a refused one does not renew it. At 10.4
  // seconds 289.6 of 300 remain, reported as 290; at exactly 300.0 the start is still refused with
  // 1 second to go; at 300.5 it is accepted.
  const std::vector<Case> cases = {
      {10.4, "Cannot run backup for another 290 seconds.", false},
      {300.0, "Cannot run backup for another 1 seconds.", false},
      {300.5, "", true},
  };
  for (const Case& c : cases) {
    mono = 5000.0 + c.after;
    // The first backup ends in an error, as /bin/true leaves no archive, and each refusal leaves
    // its own text. Clearing makes sure the message compared comes from this start.
    s->backupMessage.clear();
    start();
    EXPECT_EQ(s->backupMessage, c.message) << c.after;
    EXPECT_EQ(s->backup == "running", c.accepted) << c.after;
  }
  // The last row was accepted, so its backup has to end before the fixture is taken down.
  finish();
}

TEST_F(Backup, MissingServerDirectory) {
  sfs::remove_all(sv);
  start();
  EXPECT_EQ(s->backup, "error");
  EXPECT_EQ(s->backupMessage, "Server directory does not exist. Nothing to backup.");
  EXPECT_FALSE(s->backupTimer->started());
  // A start that fails this early records no start time. That is why the second start below is
  // accepted straight away instead of being held back by the delay.
  EXPECT_FALSE(s->lastBackup);
  sfs::create_directories(sv + "/world");
  start();
  EXPECT_EQ(s->backup, "running");
  EXPECT_EQ(finish().status, "done");
}

TEST_F(Backup, MissingProgramFailsWith255AndSavingComesBack) {
  attachGame();
  settings([](Global::Settings& st) { st.backupCmd = "/nonexistent/zip -qr x.zip world"; });
  start();
  // The missing program is not noticed yet: the command is launched later, after work handed to a
  // worker, so the error first shows through finish().
  EXPECT_EQ(s->backup, "running");
  EXPECT_TRUE(s->backupTimer->started());
  const auto st = finish();
  EXPECT_EQ(st.status, "error");
  EXPECT_EQ(st.message, "[World: world] External command failed: 255");
  EXPECT_FALSE(s->backupTimer->started());
  // Saving was switched off before the launch failed. The failure has to take the same closing
  // path as a finished command, or the game would go on without saving its world.
  EXPECT_EQ(recorded("save-off\nsave-on\n"), "save-off\nsave-on\n");
  const auto l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "WARNING server 7: Failed to start backup"), l.end());
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Backup done 255"), l.end());
}

// A death by signal is reported as the negated signal number. The shell is the direct child and $$
// is its own pid, so SIGKILL gives -9 and not the 137 that an outer shell would make of it.
TEST_F(Backup, CommandKilledBySignal) {
  settings([](Global::Settings& st) { st.backupCmd = "/bin/sh -c \"kill -9 $$\""; });
  start();
  EXPECT_EQ(finish().message, "[World: world] External command failed: -9");
}

TEST_F(Backup, RealArchiveWithSavingOffAroundIt) {
  attachGame();
  writeFile(sv + "/world/level.dat", "x");
  writeFile(sv + "/world/region/r.0.0.mca", "y");
  start();
  const auto st = finish();
  EXPECT_EQ(st.status, "done");
  EXPECT_TRUE(st.time.isReal());
  EXPECT_EQ(zipNames(sv + "/world.zip"),
            (std::vector<std::string>{"world/", "world/level.dat", "world/region/",
                                      "world/region/r.0.0.mca"}));
  // The archive is built under the temporary name and then moved into place, so nothing of that
  // name may be left after success.
  EXPECT_FALSE(sfs::exists(sv + "/world-tmp.zip"));
  EXPECT_EQ(recorded("save-off\nsave-on\n"), "save-off\nsave-on\n");
}

// The count includes world.zip itself. With 3, world.zip becomes world.1.zip, world.1.zip becomes
// world.2.zip and the old world.2.zip is lost, while world.7.zip lies outside the range and is
// left alone. A gap stops the shifting: without world.1.zip, world.2.zip stays as it is. With 1 or
// 0 the new archive simply replaces world.zip.
TEST_F(Backup, RotationKeepsTheGenerations) {
  struct Case {
    std::string name;
    int keep;
    std::vector<std::string> before;  // generation files present ("" = world.zip)
    std::vector<std::pair<std::string, std::string>> after;  // file -> content
  };
  const std::vector<Case> cases = {
      {"three full",
       3,
       {"world.zip", "world.1.zip", "world.2.zip", "world.7.zip"},
       {{"world.1.zip", "world.zip"},
        {"world.2.zip", "world.1.zip"},
        {"world.7.zip", "world.7.zip"}}},
      {"gap",
       3,
       {"world.zip", "world.2.zip"},
       {{"world.1.zip", "world.zip"}, {"world.2.zip", "world.2.zip"}}},
      {"one", 1, {"world.zip", "world.1.zip"}, {{"world.1.zip", "world.1.zip"}}},
      {"zero", 0, {"world.zip"}, {}},
  };
  writeFile(sv + "/world/level.dat", "x");
  for (const Case& c : cases) {
    // tree() returns a finished list, so removing files while looping over it is no problem.
    for (const auto& f : tree(sv))
      if (f.ends_with(".zip")) sfs::remove(sv + "/" + f);
    // Each file holds its own original name, so its content later tells which generation it was
    // moved from.
    for (const auto& f : c.before) writeFile(sv + "/" + f, f);
    s->keepBackupCount = c.keep;
    // Without this, every case after the first would be refused by the delay between backups.
    s->lastBackup.reset();
    start();
    EXPECT_EQ(finish().status, "done") << c.name;
    std::vector<std::string> want{"world", "world.zip", "world/level.dat"};
    for (const auto& [file, content] : c.after) {
      EXPECT_EQ(readFile(sv + "/" + file), content) << c.name << " " << file;
      want.push_back(file);
    }
    // Sorted again because the kept generations were appended at the end. Comparing the whole tree
    // also catches files that should have gone.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(tree(sv), want) << c.name;
    EXPECT_EQ(zipNames(sv + "/world.zip"), (std::vector<std::string>{"world/", "world/level.dat"}))
        << c.name;
  }
}

// /bin/true exits with 0 but writes no archive. Success of the command alone must not start the
// rotation, or the current archive would be moved away with nothing to take its place.
TEST_F(Backup, NoTemporaryArchiveKeepsTheArchives) {
  settings([](Global::Settings& st) { st.backupCmd = "/bin/true"; });
  writeFile(sv + "/world.zip", "current");
  writeFile(sv + "/world.1.zip", "older");
  start();
  const auto st = finish();
  EXPECT_EQ(st.status, "error");
  EXPECT_NE(st.message.find("world-tmp.zip"), std::string::npos) << st.message;
  EXPECT_EQ(readFile(sv + "/world.zip"), "current");
  EXPECT_EQ(readFile(sv + "/world.1.zip"), "older");
  EXPECT_FALSE(sfs::exists(sv + "/world.2.zip"));
}

// zip adds to an archive that already exists and keeps members whose files are gone. If the
// leftover were not removed first, world/deleted.txt would turn up in the new backup.
TEST_F(Backup, StaleTemporaryArchiveIsNotUpdated) {
  writeFile(sv + "/world/keep.txt", "k");
  writeFile(sv + "/world/deleted.txt", "d");
  ASSERT_EQ(runProgram({"zip", "-qr", "world-tmp.zip", "world"}, sv).status, 0);
  sfs::remove(sv + "/world/deleted.txt");
  start();
  EXPECT_EQ(finish().status, "done");
  EXPECT_EQ(zipNames(sv + "/world.zip"), (std::vector<std::string>{"world/", "world/keep.txt"}));
}

TEST_F(Backup, StartWhileRunningChangesNothing) {
  settings([](Global::Settings& st) { st.backupCmd = "/bin/sleep 0.3"; });
  start();
  // Copied before the second start, so the comparison shows that a start during a running backup
  // does not push the delay forward either.
  const double first = *s->lastBackup;
  // The command starts once the left temporary archive has gone.
  ASSERT_TRUE(host.until([&] { return s->backupProc.has_value(); }));
  const pid_t child = s->backupProc->pid();
  start();
  EXPECT_EQ(*s->lastBackup, first);
  EXPECT_EQ(s->backupProc->pid(), child);
  finish();
}

// --- unpack ---

class Unpack : public Backup {
 protected:
  // A script that records its arguments, one per line, as the unpack
  // command.
  void recordingCommand() {
    // One argument per line lets a test tell a name with blanks from several arguments. The
    // working directory goes to a second file.
    const std::string script = tmp.sub("args.sh");
    writeFile(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                          tmp.sub("args.txt") + "\npwd > " + tmp.sub("cwd.txt") + "\n");
    ::chmod(script.c_str(), 0755);
    settings([&](Global::Settings& st) { st.unpackCmd = script + " {FILE}"; });
  }
};

// Each archive or directory here would lead a write into `outside`, by its member names, by a link
// it brings along or by a link already on disk. The refusal must come before any child is started,
// so there is neither a process nor a timer.
TEST_F(Unpack, NothingMayLandOutsideTheServerDirectory) {
  using K = ZipEntry;
  struct Case {
    std::string name;
    std::vector<ZipEntry> members;
    std::string dir = "";
    std::function<void()> prepare = nullptr;
  };
  const std::vector<Case> cases = {
      {"absolute", {{outside + "/abs", "x"}}},
      {"parent", {{"../a", "x"}}},
      {"parent backslash", {{"..\\a", "x"}}},
      {"link member", {{"l", outside, K::Link}}},
      {"link then through it", {{"l", outside, K::Link}, {"l/x", "x"}}},
      {"existing link",
       {{"sub/w", "x"}},
       "",
       [&] { sfs::create_directory_symlink(outside, sv + "/sub"); }},
      {"existing link dir member",
       {{"sub/", "", K::Dir}},
       "",
       [&] { sfs::create_directory_symlink(outside, sv + "/sub"); }},
      {"unpack directory a link",
       {{"w", "x"}},
       "lnk",
       [&] { sfs::create_directory_symlink(outside, sv + "/lnk"); }},
  };
  for (const Case& c : cases) {
    // remove_all deletes a link and not its target, so `outside` survives while the links made by
    // the previous case go.
    sfs::remove_all(sv);
    sfs::create_directories(sv);
    // Runs after the directory was emptied, which would otherwise remove the link again.
    if (c.prepare) c.prepare();
    writeZip(sv + "/a.zip", c.members);
    lines();
    EXPECT_EQ(s->startUnpack("a.zip", c.dir), std::optional<std::string>("invalid")) << c.name;
    EXPECT_FALSE(s->unpackProc) << c.name;
    EXPECT_FALSE(s->unpackTimer->started()) << c.name;
    const auto l = lines();
    ASSERT_FALSE(l.empty()) << c.name;
    EXPECT_NE(l.back().find("WARNING server 7: Refusing to unpack a.zip: Invalid file"),
              std::string::npos)
        << c.name << ": " << l.back();
    EXPECT_TRUE(tree(outside).empty()) << c.name;
  }
}

TEST_F(Unpack, TheCentralDirectoryNamesTheFiles) {
  // unzip takes names from the central directory, as the check does; a
  // local header that says otherwise changes nothing.
  writeZip(sv + "/m.zip", {{"okxyz", "data"}});
  std::string bytes = readFile(sv + "/m.zip");
  // A member's local header precedes the central directory, so the first match is the local name.
  // The replacement is also five bytes long, which keeps the stored lengths and offsets valid.
  bytes.replace(bytes.find("okxyz"), 5, "../ev");
  writeFile(sv + "/m.zip", bytes);
  EXPECT_EQ(s->startUnpack("m.zip"), std::nullopt);
  collectUnpack();
  EXPECT_EQ(readFile(sv + "/okxyz"), "data");
  EXPECT_FALSE(sfs::exists(sfs::path(sv).parent_path() / "ev"));
}

TEST_F(Unpack, NameTable) {
  // The command does nothing, so the result depends on the name check alone and no member is ever
  // written.
  settings([](Global::Settings& st) { st.unpackCmd = "/bin/true {FILE}"; });
  const std::vector<std::pair<std::string, bool>> cases = {
      {"../a", false},   {"..\\a", false},    {"/a", false},   {"\\a", false},
      {"a/../b", false}, {"a\\..\\b", false}, {"..", true},    {"a/..", true},
      {"..a", true},     {"a..b/c", true},    {"a/..b", true},
  };
  // Accepted names start a child. It is collected at the end of each turn, since otherwise the
  // next start would answer "inprogress".
  for (const auto& [name, passes] : cases) {
    writeZip(sv + "/a.zip", {{name, "x"}});
    const auto r = s->startUnpack("a.zip");
    EXPECT_EQ(r, passes ? std::nullopt : std::optional<std::string>("invalid")) << name;
    collectUnpack();
  }
}

TEST_F(Unpack, ForbiddenPatternAndTheFirstRefusedMember) {
  settings([](Global::Settings& st) {
    st.unpackCmd = "/bin/true {FILE}";
    st.forbiddenFiles = R"(\.PHP$)";
  });
  struct Case {
    std::vector<std::string> names;
    std::optional<std::string> result;
  };
  // Members are checked in order and the first refused one decides: "a.php" before "../b" gives
  // "forbidden", the reverse gives "invalid". Within one member the path comes first, so
  // "../x.php" is "invalid" although the pattern matches it too. The upper-case pattern matching
  // "index.php" shows that case is ignored.
  const std::vector<Case> cases = {
      {{"web/index.php"}, "forbidden"},
      {{"web/index.txt"}, std::nullopt},
      {{}, std::nullopt},
      {{"../x.php"}, "invalid"},
      {{"a.php", "../b"}, "forbidden"},
      {{"../b", "a.php"}, "invalid"},
  };
  for (const Case& c : cases) {
    std::vector<ZipEntry> members;
    for (const auto& n : c.names) members.push_back({n, "x"});
    writeZip(sv + "/a.zip", members);
    lines();
    EXPECT_EQ(s->startUnpack("a.zip"), c.result) << c.names.size();
    collectUnpack();
  }
  writeZip(sv + "/a.zip", {{"web/index.php", "x"}});
  lines();
  s->startUnpack("a.zip");
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "WARNING server 7: Refusing to unpack a.zip: Forbidden file \"web/index.php\""}));
}

TEST_F(Unpack, BadForbiddenPatternOnlyWarns) {
  settings([](Global::Settings& st) {
    st.unpackCmd = "/bin/true {FILE}";
    st.forbiddenFiles = "(";
  });
  writeZip(sv + "/a.zip", {{"a.php", "x"}});
  // A pattern that does not compile forbids nothing: the archive is accepted, and the log is the
  // only place where the mistake shows.
  EXPECT_EQ(s->startUnpack("a.zip"), std::nullopt);
  collectUnpack();
  const auto l = lines();
  ASSERT_FALSE(l.empty());
  // Only the start of the line is compared, because the rest is the expression library's own
  // wording.
  EXPECT_EQ(l.front().rfind("WARNING server 7: Failed to compile expression forbiddenFiles: ", 0),
            0u)
      << l.front();
}

TEST_F(Unpack, NotAnArchive) {
  writeFile(sv + "/fake.zip", "not a zip archive");
  EXPECT_EQ(s->startUnpack("fake.zip"), std::optional<std::string>("invalid"));
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rfind("DEBUG server 7: Archive listing failed: ", 0), 0u) << l[0];
  EXPECT_EQ(l[1], "WARNING server 7: Cannot check archive: fake.zip");

  // Skipping the member check does not skip the archive's bounds, which
  // need a readable archive.
  EXPECT_EQ(s->startUnpack("fake.zip", "", true), std::optional<std::string>("invalid"));
  EXPECT_EQ(lines().back(), "WARNING server 7: Cannot check archive: fake.zip");

  // A command that fails is reported with its status.
  settings([](Global::Settings& st) { st.unpackCmd = "/bin/sh -c \"exit 9\""; });
  writeZip(sv + "/a.zip", {{"a", "a"}});
  // The start itself succeeds; the command's exit status is known only once the child is
  // collected, so it appears in the log and not in this return value.
  EXPECT_EQ(s->startUnpack("a.zip", "", true), std::nullopt);
  collectUnpack();
  l = lines();
  EXPECT_NE(std::find(l.begin(), l.end(), "INFO server 7: Unpack failed with error 9"), l.end());
}

TEST_F(Unpack, RealUnzipAndTheSlot) {
  tmp.write("src/world/level.dat", "new");
  ASSERT_EQ(runProgram({"zip", "-qr", sv + "/w.zip", "world"}, tmp.sub("src")).status, 0);
  EXPECT_EQ(s->startUnpack("w.zip"), std::nullopt);
  EXPECT_TRUE(s->unpackTimer->started());
  // Registered until collected, even once the child has ended.
  s->unpackProc->wait();
  EXPECT_EQ(s->startUnpack("w.zip"), std::optional<std::string>("inprogress"));
  // Drops what both starts logged, so the comparison after collecting can demand exactly one line.
  lines();
  s->getUnpackStatus();
  EXPECT_EQ(lines(), (std::vector<std::string>{"INFO server 7: Unpack done."}));
  EXPECT_EQ(readFile(sv + "/world/level.dat"), "new");
  // The timer stops at the next firing without a child.
  EXPECT_TRUE(s->unpackTimer->started());
  s->getUnpackStatus();
  EXPECT_FALSE(s->unpackTimer->started());
}

TEST_F(Unpack, FileReachesTheCommandByteForByte) {
  recordingCommand();
  // A relative name gets "./" in front, so "-x.zip" cannot be read as an option, while an absolute
  // path is passed unchanged. Text such as "{WORLD}" inside a name is not replaced in turn, and
  // bytes that are not valid UTF-8 arrive as they are.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"world.zip", "./world.zip"},     {sv + "/abs.zip", sv + "/abs.zip"},
      {"-x.zip", "./-x.zip"},           {"a b .zip", "./a b .zip"},
      {"{WORLD}.zip", "./{WORLD}.zip"}, {"w\xff\xfe.zip", "./w\xff\xfe.zip"},
  };
  writeZip(tmp.sub("any.zip"), {{"a", "a"}});
  for (const auto& [file, want] : cases) {
    sfs::copy_file(tmp.sub("any.zip"), file.front() == '/' ? file : sv + "/" + file,
                   sfs::copy_options::overwrite_existing);
    ::unlink(tmp.sub("args.txt").c_str());
    EXPECT_EQ(s->startUnpack(file, "", true), std::nullopt) << file;
    collectUnpack();
    EXPECT_EQ(tmp.read("args.txt"), want + "\n") << file;
  }
  // The working directory is the target directory below the server's.
  sfs::create_directories(sv + "/plugins");
  sfs::copy_file(tmp.sub("any.zip"), sv + "/plugins/p.zip");
  EXPECT_EQ(s->startUnpack("p.zip", "plugins", true), std::nullopt);
  collectUnpack();
  // Canonical, so that links in the temporary directory's own path do not matter to the
  // comparison.
  EXPECT_EQ(tmp.read("cwd.txt"), sfs::canonical(sv + "/plugins").string() + "\n");
}

TEST_F(Unpack, MissingProgram) {
  settings([](Global::Settings& st) { st.unpackCmd = "/nonexistent/unzip {FILE}"; });
  writeZip(sv + "/x.zip", {{"a", "a"}});
  lines();
  // Unlike a backup, an unpack launches its command within the call, so a missing program is
  // returned at once as "invalid" and the timer is never started.
  EXPECT_EQ(s->startUnpack("x.zip", "", true), std::optional<std::string>("invalid"));
  const auto l = lines();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[2].rfind("DEBUG server 7: Archive unpack command failed: ", 0), 0u) << l[2];
  EXPECT_EQ(l[3], "WARNING server 7: Cannot unpack archive: x.zip");
  EXPECT_FALSE(s->unpackTimer->started());
}

// --- multi-user, through the user agent double ---

TEST_F(Backup, MultiUserGoesThroughTheUserAgent) {
  auto ua = std::make_shared<FakeUserAgent>(serversDir());
  UseUserAgent use(ua);
  writeFile(sv + "/world/level.dat", "x");
  writeFile(sv + "/world.zip", "old");
  writeFile(sv + "/world-tmp.zip", "stale");
  start();
  EXPECT_EQ(finish().status, "done");
  EXPECT_EQ(readFile(sv + "/world.1.zip"), "old");
  EXPECT_EQ(zipNames(sv + "/world.zip"), (std::vector<std::string>{"world/", "world/level.dat"}));
  std::vector<std::string> ops;
  for (const auto& c : ua->calls()) ops.push_back(c.op);
  // The order matters at both ends. The stale temporary archive is deleted before the command
  // runs, so zip cannot add to it, and world.zip moves to world.1.zip before the new archive takes
  // its name.
  EXPECT_EQ(ops, (std::vector<std::string>{"fileDelete", "runCmd", "fileStat", "fileExists",
                                           "fileExists", "fileMove", "fileMove"}));
}

TEST_F(Unpack, MultiUserListsThroughTheUserAgent) {
  auto ua = std::make_shared<FakeUserAgent>(serversDir());
  UseUserAgent use(ua);
  writeZip(sv + "/a.zip", {{"../x", "x"}});
  EXPECT_EQ(s->startUnpack("a.zip"), std::optional<std::string>("invalid"));
  ua->fail("zipList", 9, "broken");
  // A listing that fails is treated like a bad member: what could not be checked is not unpacked.
  EXPECT_EQ(s->startUnpack("a.zip"), std::optional<std::string>("invalid"));
  ua->clearFailures();
  tmp.write("src/world/level.dat", "new");
  ASSERT_EQ(runProgram({"zip", "-qr", sv + "/w.zip", "world"}, tmp.sub("src")).status, 0);
  EXPECT_EQ(s->startUnpack("w.zip"), std::nullopt);
  collectUnpack();
  EXPECT_EQ(readFile(sv + "/world/level.dat"), "new");
  const auto runs = ua->callsOf("runCmd");
  // Only the last start reached the command; the two refused ones ran nothing.
  ASSERT_EQ(runs.size(), 1u);
}

// The command's working directory is the daemon's to refuse only where the
// command runs as the daemon's own account; in multi-user mode the program
// confines it and nothing is asked about it before the archive check.
TEST_F(Unpack, AWorkingDirectoryThatLeadsOutIsRefusedInSingleUserModeOnly) {
  sfs::create_directory_symlink(outside, sv + "/lnk");
  // The archive really exists behind the link, so in single-user mode a missing file cannot be the
  // cause of the refusal.
  writeZip(outside + "/a.zip", {{"w", "x"}});
  sfs::create_directories(sv + "/plugins");
  writeZip(sv + "/plugins/a.zip", {{"w", "x"}});
  const struct {
    std::string dir;
    bool refused;  // by the daemon in single-user mode
  } cases[] = {
      {"lnk", true}, {"..", true}, {"plugins/../lnk", true}, {"missing", false}, {"plugins", false},
  };
  for (const bool multi : {false, true}) {
    std::shared_ptr<FakeUserAgent> ua;
    // Holds the agent double in place for one turn of the outer loop only. Being declared after
    // `ua`, it is destroyed first.
    std::unique_ptr<UseUserAgent> use;
    if (multi) {
      ua = std::make_shared<FakeUserAgent>(serversDir());
      use = std::make_unique<UseUserAgent>(ua);
    }
    for (const auto& c : cases) {
      const std::string what = c.dir + (multi ? " (multi-user)" : "");
      lines();
      // Forgets the calls of the previous case, so that the first call checked below belongs to
      // this start.
      if (ua) ua->clearCalls();
      const std::optional<std::string> r = s->startUnpack("a.zip", c.dir);
      collectUnpack();
      const auto l = lines();
      const std::string refusal =
          "WARNING server 7: Refusing to unpack a.zip: Invalid file \"" + c.dir + "\"";
      if (c.refused && !multi) {
        EXPECT_EQ(r, std::optional<std::string>("invalid")) << what;
        // The refusal must be the only line logged, so the directory is turned down before the
        // archive is looked at.
        EXPECT_EQ(l, std::vector<std::string>{refusal}) << what;
      } else {
        EXPECT_EQ(std::count(l.begin(), l.end(), refusal), 0) << what;
        // Not being refused for the directory does not mean success. "missing", and in multi-user
        // mode the directories that lead out, fail later for another reason, so only "plugins"
        // gives no error.
        EXPECT_EQ(r == std::nullopt, c.dir == "plugins") << what << ": " << r.value_or("");
      }
      if (ua) {
        const auto calls = ua->calls();
        ASSERT_FALSE(calls.empty()) << what;
        EXPECT_EQ(calls.front().op, "fileStat") << what;
        EXPECT_EQ(calls.front().args.at(0), c.dir + "/a.zip") << what;
      }
      // The member "w" must never land next to the archive in `outside`, in either mode.
      EXPECT_EQ(fs::listdir(outside), std::vector<std::string>{"a.zip"}) << what;
    }
  }
  EXPECT_EQ(readFile(sv + "/plugins/w"), "x");
}

}  // namespace
}  // namespace kv::test
