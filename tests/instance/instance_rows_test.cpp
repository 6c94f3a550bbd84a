// Building an instance from a row and applying rows: the conversions and
// defaults of each column, the rows that make an instance unusable, the
// construction steps, and the server directory a row names.

#include <sys/stat.h>

#include <fstream>

#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"

namespace kv::test {
namespace {

// Builds a MinecraftInstance through make() from a row of usable values, changes single columns by
// position, and checks the fields, the log and the disk afterwards. Global settings that matter to
// a test are set before make(), because the constructor already decides ownership, copies settings
// and makes the directory. Tests that call refresh() on an instance built from a good row show
// what a refused row leaves in place. Calling lines() and dropping the result sets aside what was
// logged up to then.
class Rows : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
  }
};

// Holds one variation of the usable row. Several columns can be set at once because some are
// judged together: start_memory is limited by memory, so its cases store both.
struct RowCase {
  const char* what;
  std::vector<std::pair<int, Value>> set;  // column position -> stored value
  std::function<void(const MinecraftInstance&)> check;
};

TEST_F(Rows, ColumnTable) {
  // The daemon_id cases have no field of their own to compare; being accepted is their whole
  // result.
  auto valid = [](const MinecraftInstance& s) { EXPECT_TRUE(s.valid()); };
  // Numbers stored as text are converted (memory "2048" gives 2048) and unusable ones fall back
  // (memory "abc" gives 1024). start_memory is capped: 4096 with memory 2048 gives 2048, while 512
  // stays 512. Only a value equal to 1 suspends a server, so 2 and "true" do not, whereas
  // autostart keeps its text "true" unconverted.
  const RowCase cases[] = {
      {"players 0 gives 8", {{5, Value(0)}}, [](auto& s) { EXPECT_EQ(s.maxPlayers, Value(8)); }},
      {"players 20 stays", {{5, Value(20)}}, [](auto& s) { EXPECT_EQ(s.maxPlayers, Value(20)); }},
      {"memory text abc gives the default",
       {{6, Value("abc")}},
       [](auto& s) { EXPECT_EQ(s.memory, 1024); }},
      {"memory text 2048 is the number",
       {{6, Value("2048")}, {7, Value(0)}},
       [](auto& s) { EXPECT_EQ(s.memory, 2048); }},
      {"start_memory null takes memory",
       {{6, Value(1024)}, {7, Value()}},
       [](auto& s) { EXPECT_EQ(s.startMemory, 1024); }},
      {"start_memory above memory takes memory",
       {{6, Value(2048)}, {7, Value(4096)}},
       [](auto& s) { EXPECT_EQ(s.startMemory, 2048); }},
      {"start_memory below memory stays",
       {{6, Value(2048)}, {7, Value(512)}},
       [](auto& s) { EXPECT_EQ(s.startMemory, 512); }},
      {"world null is the default", {{3, Value()}}, [](auto& s) { EXPECT_EQ(s.world, "world"); }},
      {"world as a path keeps its last part",
       {{3, Value("../maps/w1")}},
       [](auto& s) { EXPECT_EQ(s.world, "w1"); }},
      {"ip empty is the default",
       {{1, Value("")}},
       [](auto& s) { EXPECT_EQ(s.ip, Value("0.0.0.0")); }},
      {"jarfile null is the default",
       {{8, Value()}},
       [](auto& s) { EXPECT_EQ(s.jarfile, "minecraft_server.jar"); }},
      {"jarfile as a path keeps its last part",
       {{8, Value("../../x.jar")}},
       [](auto& s) { EXPECT_EQ(s.jarfile, "x.jar"); }},
      {"suspended 1", {{16, Value(1)}}, [](auto& s) { EXPECT_TRUE(s.suspended()); }},
      {"suspended text 1", {{16, Value("1")}}, [](auto& s) { EXPECT_TRUE(s.suspended()); }},
      {"suspended 2", {{16, Value(2)}}, [](auto& s) { EXPECT_FALSE(s.suspended()); }},
      {"suspended text 0", {{16, Value("0")}}, [](auto& s) { EXPECT_FALSE(s.suspended()); }},
      {"suspended text true", {{16, Value("true")}}, [](auto& s) { EXPECT_FALSE(s.suspended()); }},
      {"suspended null", {{16, Value()}}, [](auto& s) { EXPECT_FALSE(s.suspended()); }},
      {"daemon_id null is daemon 1", {{11, Value()}}, valid},
      {"daemon_id text 1 is this daemon", {{11, Value("1")}}, valid},
      {"disk_quota as stored", {{22, Value(300)}}, [](auto& s) { EXPECT_EQ(s.quota, Value(300)); }},
      {"autostart as stored",
       {{9, Value("true")}},
       [](auto& s) { EXPECT_EQ(s.autostart(), "true"); }},
  };
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.what);
    Row row = serverRow();
    // Each case starts from a fresh serverRow(), so columns changed by one case never reach the
    // next.
    for (const auto& [pos, v] : c.set) row[pos] = v;
    auto s = make(&row);
    ASSERT_TRUE(s->valid());
    // No case changes column 4, so the directory stays s7 even when world or jarfile hold a path
    // with "../" in it.
    EXPECT_EQ(s->svDir(), serversDir() + "/s7");
    c.check(*s);
  }
}

// The instance is built from a good row first, so there is a directory that a bad name could
// overwrite. A refused name must make the server invalid and still leave svDir() at the old path.
// The number 5 is refused as well, since it is not text.
TEST_F(Rows, DirectoryNamesThatAreNoNameMakeTheServerUnusable) {
  Row good = serverRow();
  auto s = make(&good);
  ASSERT_TRUE(s->valid());
  // Global::file gives "none" for each of these.
  for (const Value& dir : {Value(), Value(""), Value("   "), Value(5)}) {
    SCOPED_TRACE(dir.str());
    lines();
    Row row = serverRow();
    row[4] = dir;
    s->refresh(&row, false);
    EXPECT_FALSE(s->valid());
    EXPECT_EQ(s->svDir(), serversDir() + "/s7");  // unchanged
    EXPECT_TRUE(log->contains("WARNING server 7: Invalid base directory \"none\""));
  }
}

// Null and empty text stand for daemon 1, so they are accepted on daemon 1 and foreign on daemon
// 2. Spaces around a number are ignored, but 1.5 is not cut down to 1, and text such as "x1"
// matches no daemon.
TEST_F(Rows, DaemonIdIsComparedByValue) {
  const struct {
    Value stored;
    int daemon;
    bool mine;
  } cases[] = {
      {Value(1), 1, true},    {Value("1"), 1, true},   {Value(" 1 "), 1, true},
      {Value(2), 1, false},   {Value("2"), 1, false},  {Value("abc"), 1, false},
      {Value(1.5), 1, false}, {Value(), 1, true},      {Value(), 2, false},
      {Value(""), 2, false},  {Value("x1"), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.str() + " on daemon " + std::to_string(c.daemon));
    // Has to be set before make(), which compares the row with it during construction.
    Global::id = c.daemon;
    lines();
    Row row = serverRow();
    row[11] = c.stored;
    auto s = make(&row);
    EXPECT_EQ(s->valid(), c.mine);
    EXPECT_EQ(s->quitting(), !c.mine);
    if (!c.mine) {
      // The message names the id the row stands for, not always the stored value: null on daemon 2
      // reads "(1 != 2)", while "abc" on daemon 1 reads "(abc != 1)".
      const std::string shown = c.stored.isNull() || c.stored == Value("")
                                    ? "1"
                                    : (c.stored.isText() ? c.stored.asText() : c.stored.str());
      EXPECT_TRUE(log->contains("INFO server 7: Server does not belong to this daemon (" + shown +
                                " != " + std::to_string(c.daemon) + ")"));
      EXPECT_FALSE(log->contains("Server stopped"));  // nothing stopped while constructing
    }
  }
}

TEST_F(Rows, NoRowLogsAndChangesNothing) {
  Row row = serverRow();
  auto s = make(&row);
  // Takes away the lines of the construction; the comparison below is with the complete list and
  // would otherwise find them in it.
  lines();
  s->refresh(nullptr, true);
  EXPECT_FALSE(s->valid());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "INFO server 7: Loading server properties",
                         "ERROR server 7: Failed to load server information from the database. "
                         "Please make sure the database is up to date."}));
  EXPECT_EQ(s->name, Value("a"));
  EXPECT_EQ(s->dir(), "s7");
}

// Name and directory differ from the loaded ones in the bad row, so a refresh() that assigned
// columns before checking the length would show up in name or dir().
TEST_F(Rows, RowOfWrongLengthIsRaisedAndChangesNothing) {
  Row good = serverRow();
  auto s = make(&good);
  // One column too few and one too many: the usable row has 23, with disk_quota last at position
  // 22.
  for (std::size_t n : {22u, 24u}) {
    SCOPED_TRACE(n);
    lines();
    Row row = serverRow("other");
    row[0] = Value("changed");
    row.resize(n, Value("extra"));
    EXPECT_THROW(s->refresh(&row, true), ValueError);
    EXPECT_FALSE(s->valid());
    EXPECT_EQ(s->name, Value("a"));
    EXPECT_EQ(s->dir(), "s7");
    bool debugLine = false;
    // A match at position 0 means the line starts with this text; what follows the colon is the
    // error's own wording and is left open.
    for (const std::string& l : lines())
      debugLine |= l.rfind("DEBUG server 7: Cannot load server 7: ", 0) == 0;
    EXPECT_TRUE(debugLine);
  }
}

// Both constructions end early, so timers are never created and the host is never called. The
// foreign row also sets quitting(), yet it must not log a stop, as nothing was running.
TEST_F(Rows, ConstructionWithoutRowOrForeignRowLeavesNothingBehind) {
  auto none = make(nullptr);
  EXPECT_FALSE(none->valid());
  EXPECT_FALSE(none->initialized);
  EXPECT_FALSE(none->pingTimer.has_value());
  EXPECT_FALSE(none->downloadCheckTimer.has_value());

  Row row = serverRow();
  row[11] = Value(2);
  auto foreign = make(&row);
  EXPECT_FALSE(foreign->valid());
  EXPECT_TRUE(foreign->quitting());
  EXPECT_FALSE(foreign->stopTimer.has_value());
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(log->contains("Server stopped"));
}

TEST_F(Rows, ValidConstruction) {
  Row row = serverRow();
  // The id may arrive as text. It also names the pid file, so server 42 in directory s7 gets
  // 42.pid.
  auto s = make(&row, Value("42"));
  ASSERT_TRUE(s->valid());
  EXPECT_EQ(s->id(), 42);
  EXPECT_EQ(s->pidFile, serversDir() + "/42.pid");
  EXPECT_EQ(s->state(), "stopped");
  EXPECT_TRUE(s->initialized);
  EXPECT_FALSE(s->quitting());
  EXPECT_NE(s->cfg, nullptr);
  EXPECT_EQ(s->outputFd(), -1);
  EXPECT_FALSE(s->hasProcess());
  EXPECT_NE(s->_re_stop, nullptr);
  for (auto* t : {&s->pingTimer, &s->saveTimer, &s->backupTimer, &s->unpackTimer, &s->stopTimer,
                  &s->stopCBTimer, &s->logFileWatcher, &s->downloadCheckTimer}) {
    // Ends the test on an empty optional before the next line dereferences it.
    ASSERT_TRUE(t->has_value());
    EXPECT_FALSE((*t)->started());
  }
  EXPECT_EQ(s->stopTimer->interval(), 300);
  EXPECT_TRUE(s->stopTimer->singleShot());
  EXPECT_FALSE(s->logFileWatcher->singleShot());
  EXPECT_TRUE(host.calls.empty());  // the core registers, not the instance
  // Text that is not wholly a number gives id 0, not the leading 4.
  EXPECT_EQ(make(&row, Value("4x2"))->id(), 0);
  // Two instances share the four compiled console-command patterns.
  EXPECT_EQ(make(&row)->_re_cmd, s->_re_cmd);
}

// A later change of the global settings must not reach an instance that already exists.
TEST_F(Rows, CopiesOfDaemonSettingsAreTakenOnce) {
  Global::advanced.readStdoutBytes = 777;
  Global::docker.image = "img:1";
  Row row = serverRow();
  auto s = make(&row);
  Global::advanced.readStdoutBytes = 1;
  Global::docker.image = "img:2";
  EXPECT_EQ(s->readStdoutBytes, 777);
  EXPECT_EQ(s->dockerImage, "img:1");
}

TEST_F(Rows, RandomDelayLiesWithinItsBound) {
  Row row = serverRow();
  std::set<double> seen;
  for (int id = 1; id <= 20; ++id) {
    auto s = make(&row, Value(id));
    EXPECT_GE(s->randomDelay, 0);
    EXPECT_LE(s->randomDelay, 10000);
    seen.insert(s->randomDelay);
  }
  // The set drops repeated values, so at least 16 of the 20 delays must differ; a few chance
  // matches are allowed.
  EXPECT_GT(seen.size(), 15u);  // different ids, different seeds
  // With nothing to add, the only delay left is 0.
  Global::advanced.randomDelayAdd = 0;
  EXPECT_EQ(make(&row)->randomDelay, 0);
}

// --- the server directory ---

TEST_F(Rows, MissingDirectoryIsMadeWithTheFileCreationMask) {
  // Mask 027 takes write from the group and everything from others, which leaves 0750. The mask
  // belongs to the whole process, so it is put back right after make().
  const mode_t old = ::umask(027);
  Row row = serverRow();
  auto s = make(&row);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((serversDir() + "/s7").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(Rows, ExistingDirectoryIsNotTouched) {
  const std::string dir = serversDir() + "/s7";
  // Mode 0700 and the file inside would both reveal a directory that was made anew or had its mode
  // changed.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  std::ofstream(dir + "/keep.txt") << "x";
  Row row = serverRow();
  auto s = make(&row);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir + "/keep.txt"));
}

TEST_F(Rows, NoServersDirectoryIsLoggedAndTheServerStaysUsable) {
  // With the parent gone, creating s7 fails; that costs a DEBUG line but not the server's
  // validity.
  std::filesystem::remove_all(serversDir());
  Row row = serverRow();
  auto s = make(&row);
  EXPECT_TRUE(s->valid());
  bool line = false;
  for (const std::string& l : lines())
    line |= l.rfind("DEBUG server 7: Failed to create server directory for 7: ", 0) == 0;
  EXPECT_TRUE(line);
}

TEST_F(Rows, MultiUserDirectoryIsSetUpByTheUserAgent) {
  auto ua = std::make_shared<FakeUserAgent>();
  Global::ua = ua;
  Global::multiuser = true;
  Row row = serverRow();
  auto s = make(&row);
  EXPECT_TRUE(s->valid());
  ASSERT_EQ(ua->callsOf("initialize").size(), 1u);
  EXPECT_EQ(ua->callsOf("initialize")[0].server, 7);
  EXPECT_EQ(ua->callsOf("initialize")[0].dir, "s7");
  EXPECT_FALSE(std::filesystem::exists(serversDir() + "/s7"));  // the daemon made nothing

  // A failing agent is treated like a failed directory creation: logged, with the server still
  // valid. Using id 8 keeps its line apart from server 7's.
  auto failing = std::make_shared<FakeUserAgent>();
  failing->fail("initialize", 3, "no account");
  Global::ua = failing;
  lines();
  auto t = make(&row, Value(8));
  EXPECT_TRUE(t->valid());
  EXPECT_TRUE(log->contains("DEBUG server 8: Failed to create server directory for 8: "));
}

}  // namespace
}  // namespace kv::test
