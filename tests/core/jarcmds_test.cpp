// The executable commands in-process (updatejar, downloadjar, deletejar) and
// the start-up server update, with the loopback HTTP fixture for the
// downloads and registered server doubles for "list".

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/threaded.h"
#include "base/timer.h"
#include "core/fakeserver.h"
#include "core/minebridge.h"
#include "support/files.h"
#include "support/http_fixture.h"
#include "support/log_capture.h"
#include "support/tempdir.h"
#include "workers/webupdater.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using test::FakeServer;

using kv::test::readFile;
using kv::test::writeFile;

// Rows as "{k:v,...}", final lines as ">OK - msg" / ">ERROR - msg".
struct Transcript {
  // Each reply goes into lines as text in the order it came; a row is kept in rows as well, so
  // that a test can look at single values without taking the text apart.
  std::vector<std::string> lines;
  std::vector<Dict> rows;
  // The callback holds a pointer to this Transcript, so the object must stay where it is for as
  // long as a command may still answer. run() keeps to that by assigning a new value to the member
  // t instead of making another object.
  Respond respond() {
    return Respond([this](const Reply& r) {
      if (r.kind == Reply::Kind::Row) {
        rows.push_back(r.row);
        std::string s = "{";
        for (const auto& [k, v] : r.row) s += k + ":" + v.str() + ",";
        // Every pair is followed by a comma, the last one too, so {status: done} becomes
        // "{status:done,}". Patterns matched against lines have to end in ",}".
        lines.push_back(s + "}");
      } else {
        // Only a Nack counts as an error here; any other kind that is not a Row is written as ">OK
        // - ".
        lines.push_back((r.kind == Reply::Kind::Nack ? ">ERROR - " : ">OK - ") + r.text);
      }
    });
  }
  // Rows without the key add nothing, so the result can be shorter than rows. Comparing it with a
  // whole vector checks the values, their order and how many rows carry the key.
  std::vector<std::string> rowValues(const std::string& key) const {
    std::vector<std::string> out;
    for (const Dict& d : rows)
      for (const auto& [k, v] : d)
        if (k == key) out.push_back(v.str());
    return out;
  }
};

// An empty result means that the command answers later through its Respond. A success without a
// message reads "OK: " with the blank at the end, which the expected strings must keep.
std::string show(const CommandResult& r) {
  if (!r) return "(later)";
  return std::string(r->ok ? "OK: " : "FAIL: ") + r->message;
}

class JarCommands : public test::LoggingTest {
 protected:
  // The served directory and the HTTP fixture are made once for the whole suite, so a file that a
  // test adds there is seen by the tests after it. The directory comes first because the fixture
  // is given its path.
  static void SetUpTestSuite() {
    served_ = new test::TempDir;
    writeFile(served_->sub("x.jar"), std::string(200000, 'x'));
    writeFile(served_->sub("y.jar"), std::string(3000, 'y'));
    web_ = new test::HttpFixture(served_->path());
  }
  static void TearDownTestSuite() {
    // The fixture goes before the directory it serves.
    delete web_;
    delete served_;
  }

  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
    // The settings are saved before the lines below change them. Saved any later, TearDown would
    // put back a JAR directory that lies in this test's own temporary directory.
    saved_ = Global::current();
    jar = tmp.sub("jar");
    fs::create_directories(jar);
    Global::jarDir = jar;
    Global::advanced.caBundle = std::nullopt;
    Global::advanced.downloadTimeout = 5;
    Global::publish();
    Timer::reset();
    make("");
  }
  void TearDown() override {
    // The updater's thread has to end while the bridge and the JAR directory still exist.
    // Global::daemon and the member bridge share ownership of the bridge, so both are reset.
    waitUpdater();
    Global::daemon.reset();
    bridge.reset();
    Timer::reset();
    Global::apply(saved_);
    test::LoggingTest::TearDown();
  }
  // The start-up mode and the JAR directory are constructor arguments, so trying another one takes
  // a new bridge. The old bridge's updater is waited for first; in SetUp there is no bridge yet
  // and that wait returns at once. An empty jarDir stands for the fixture's own directory.
  void make(const std::string& startupMode, const std::string& jarDir = "") {
    waitUpdater();
    bridge = std::make_shared<MinecraftBridge>(tmp.path(), "bin", "data", tmp.sub("servers"),
                                               jarDir.empty() ? jar : jarDir, UniqueFd(), true, 750,
                                               startupMode);
    Global::daemon = bridge;
  }
  // With no bridge or an empty updater slot there is nothing to wait for. The poll gives up after
  // 30 seconds and the assertion then fails; being fatal only inside this helper, it returns to
  // the caller, which goes on.
  void waitUpdater() {
    if (!bridge || !bridge->updater) return;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (bridge->updater->isAlive() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
    ASSERT_FALSE(bridge->updater->isAlive());
  }
  // The transcript is emptied before each command, so t afterwards holds what this line was
  // answered, and an empty t.lines means that it sent nothing through Respond.
  CommandResult run(const std::string& line) {
    t = Transcript{};
    return bridge->handleCommand(line, t.respond());
  }
  // The slot must hold an updater: callers assert that before they ask. The order of the targets
  // is kept, since several tests depend on the configuration coming before its executable.
  std::vector<std::string> targetFiles() const {
    std::vector<std::string> out;
    for (const auto& tg : bridge->updater->targets()) out.push_back(tg->file);
    return out;
  }
  std::vector<std::string> targetPairs() const {
    std::vector<std::string> out;
    for (const auto& tg : bridge->updater->targets()) out.push_back(tg->file + "=" + tg->url());
    return out;
  }
  // For a failure's text: each target of `u` with its status and message
  // (why a download failed), then the requests the HTTP fixture received and
  // whether it still runs.
  static std::string report(const std::shared_ptr<WebUpdater>& u) {
    // The updater is an argument because the slot may already be empty when a check fails: the
    // last line of DownloadjarTargetsAndRefusals is refused and drops the updater whose downloads
    // are still to be explained.
    std::string s;
    if (!u)
      s += "no updater\n";
    else
      for (const auto& tg : u->targets())
        s += tg->file + " <- " + tg->url() + ": " + tg->status() + " \"" + tg->message() + "\"\n";
    s += "the HTTP fixture received:";
    for (const std::string& r : web_->requests()) s += " " + r;
    s += web_->running() ? "\n" : "\nthe HTTP fixture has ended\n";
    return s;
  }
  std::string report() const { return report(bridge->updater); }
  bool logged(const std::string& line) const { return log->has(line); }
  std::string allLines() const {
    std::string s;
    for (const auto& l : log->texts()) s += l + "\n";
    return s;
  }
  static std::string http(const std::string& p) { return web_->http(p); }
  // The name is the full file name with its ".conf", and an empty dir means the JAR directory.
  void conf(const std::string& name, const std::string& body, const std::string& dir = "") {
    writeFile((dir.empty() ? jar : dir) + "/" + name, body);
  }

  static test::TempDir* served_;
  static test::HttpFixture* web_;
  test::TempDir tmp;
  std::string jar;
  std::shared_ptr<MinecraftBridge> bridge;
  std::shared_ptr<test::CaptureHandler> log;
  Transcript t;
  Global::Settings saved_;
};

test::TempDir* JarCommands::served_ = nullptr;
test::HttpFixture* JarCommands::web_ = nullptr;

TEST_F(JarCommands, StatusWithAnEmptySlotAndLinesThatAreNotTheCommand) {
  struct Case {
    std::string line;
    std::string result;
  };
  // With an empty slot even an unknown subcommand such as "whatever:" succeeds with the same
  // message. What makes a line unknown is its shape: no colon after the subcommand, two blanks
  // after "updatejar", only one " :" part for downloadjar, no " :" before the mode of deletejar,
  // or a slash in its name.
  const std::vector<Case> cases = {
      {"updatejar status:", "OK: No update in progress"},
      {"updatejar status :anything", "OK: No update in progress"},
      {"updatejar whatever:", "OK: No update in progress"},
      {"updatejar install:", "OK: No update in progress"},
      {"updatejar status", "FAIL: Unknown command \"updatejar status\""},
      {"updatejar  status:", "FAIL: Unknown command \"updatejar  status:\""},
      {"downloadjar x.jar :http://a", "FAIL: Unknown command \"downloadjar x.jar :http://a\""},
      {"deletejar x.jar both", "FAIL: Unknown command \"deletejar x.jar both\""},
      {"deletejar a/b :both", "FAIL: Unknown command \"deletejar a/b :both\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(run(c.line)), c.result) << c.line;
    EXPECT_TRUE(t.lines.empty()) << c.line;
  }
  EXPECT_FALSE(bridge->updater);
}

TEST_F(JarCommands, ScopesSelectTheTargetsConfigurationFirst) {
  // A target needs a location in the configuration. x.jar names both, so "both" gives two targets;
  // only.jar has no configSource, so "both" gives the executable alone and "conf" gives nothing,
  // which is a failure.
  conf("x.jar.conf", "[config]\nname = X\nsource = " + http("/files/x.jar") +
                         "\nconfigSource = " + http("/files/x.jar.conf") + "\n");
  conf("only.jar.conf", "[config]\nname = O\nsource = " + http("/files/y.jar") + "\n");
  conf("s\xc3\xa9rveur.jar.conf", "[config]\nsource = " + http("/files/y.jar") + "\n");
  struct Case {
    std::string arg;
    std::vector<std::string> files;
  };
  // An empty scope means both, and blanks around the scope are ignored. The name ends at the first
  // blank or slash: "x.jar and more" and "x.jar/../etc" both come down to x.jar.
  const std::vector<Case> cases = {
      {"jar:x.jar", {"x.jar"}},
      {"conf:x.jar", {"x.jar.conf"}},
      {"both:x.jar", {"x.jar.conf", "x.jar"}},
      {":x.jar", {"x.jar.conf", "x.jar"}},
      {"jar :x.jar", {"x.jar.conf", "x.jar"}},
      {"  jar:  x.jar and more", {"x.jar"}},
      {"jar:x.jar/../etc", {"x.jar"}},
      {"both:only.jar", {"only.jar"}},
      {"conf:only.jar", {}},
      {"both:s\xc3\xa9rveur.jar", {"s\xc3\xa9rveur.jar"}},
      {"both:missing.jar", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    // A start during a running update only reports that update, so without this wait a case could
    // see the targets of the case before it.
    waitUpdater();
    const auto r = run("updatejar start:" + c.arg);
    if (c.files.empty()) {
      std::string name = c.arg.substr(c.arg.find(':') + 1);
      EXPECT_EQ(show(r), "FAIL: Unable to determine file sources for " + name);
      EXPECT_FALSE(bridge->updater);
      continue;
    }
    EXPECT_EQ(show(r), "OK: ");
    ASSERT_TRUE(bridge->updater);
    EXPECT_EQ(targetFiles(), c.files);
    EXPECT_EQ(t.rowValues("target"), c.files);
    // These files come from "start:", which leaves autoinstall off so that they wait for
    // "install:"; "update:" turns it on. reloadConf is on where the locations come from a
    // configuration and off for downloadjar, whose line gives them itself.
    EXPECT_TRUE(bridge->updater->reloadConf);
    EXPECT_FALSE(bridge->updater->autoinstall);
  }
}

TEST_F(JarCommands, StartWhileRunningReportsAndAfterwardsBadArgumentsEmptyTheSlot) {
  // The download stops halfway until the test makes the flag file.
  const std::string flag = "release-start-while-running";
  // The served directory is shared by the suite. A flag already there would let the download run
  // to its end, and the checks on a running updater would fail.
  fs::remove(served_->sub(flag));
  conf("slow.jar.conf", "[config]\nname = S\nsource = " + http("/held/y.jar?until=" + flag) + "\n");
  ASSERT_EQ(show(run("updatejar update:jar:slow.jar")), "OK: ");
  // This reference keeps the updater alive for the checks after the slot has been emptied, and
  // comparing it with the slot shows that no later command replaced it.
  auto first = bridge->updater;
  ASSERT_TRUE(first && first->isAlive());
  // The thread stamps its time and counts its percentage as it runs, which
  // may be before or after the reply was made: only the rest is fixed.
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      t.lines[0],
      std::regex(
          R"(\{status:running,target:slow\.jar,percent:[^,]*,updater:1,time:[^,]*,message:,\})")))
      << t.lines[0];
  // Running: reported, whatever the argument; nothing else happens.
  EXPECT_EQ(show(run("updatejar start:nonsense")), "OK: ");
  EXPECT_EQ(t.rowValues("target"), std::vector<std::string>{"slow.jar"});
  EXPECT_EQ(bridge->updater, first);
  // Unlike "updatejar start:", which reports the running update as a success, downloadjar is
  // refused while an updater runs and sends no rows.
  EXPECT_EQ(show(run("downloadjar y.jar :" + http("/files/y.jar") + " :")),
            "FAIL: The updater is currently busy");
  EXPECT_TRUE(t.lines.empty());
  EXPECT_EQ(bridge->updater, first);
  // The flag lets the held body finish, so it must be written before the wait, and it is removed
  // only once the thread has ended.
  writeFile(served_->sub(flag), "");
  waitUpdater();
  fs::remove(served_->sub(flag));
  EXPECT_EQ(first->targets()[0]->status(), "done") << report(first);
  EXPECT_EQ(readFile(jar + "/slow.jar"), readFile(served_->sub("y.jar")));
  // Finished: the next start drops it even when its argument is refused.
  EXPECT_EQ(show(run("updatejar start:nonsense")), "FAIL: Invalid arguments");
  EXPECT_FALSE(bridge->updater);
  EXPECT_EQ(show(run("updatejar status:")), "OK: No update in progress");
}

TEST_F(JarCommands, StartWaitsForInstallUpdateInstallsAtOnce) {
  conf("x.jar.conf", "[config]\nname = X\nsource = " + http("/files/x.jar") + "\n");
  ASSERT_EQ(show(run("updatejar start:jar:x.jar")), "OK: ");
  // The thread ends without installing anything: the target stays "ready" and x.jar is absent
  // until "install:" is sent. The rows of that command already say "done", and the file is in
  // place when run() returns.
  waitUpdater();
  EXPECT_EQ(show(run("updatejar status:")), "OK: ");
  EXPECT_EQ(t.rowValues("status"), std::vector<std::string>{"ready"}) << report();
  EXPECT_FALSE(fs::exists(jar + "/x.jar"));
  EXPECT_EQ(show(run("updatejar install:")), "OK: ");
  EXPECT_EQ(t.rowValues("status"), std::vector<std::string>{"done"}) << report();
  EXPECT_EQ(readFile(jar + "/x.jar"), readFile(served_->sub("x.jar")));

  // Without this removal the file left by "install:" would satisfy the last check even if
  // "update:" had written nothing.
  fs::remove(jar + "/x.jar");
  ASSERT_EQ(show(run("updatejar update:jar:x.jar")), "OK: ");
  EXPECT_TRUE(bridge->updater->autoinstall);
  waitUpdater();
  EXPECT_EQ(readFile(jar + "/x.jar"), readFile(served_->sub("x.jar"))) << report();
}

TEST_F(JarCommands, ListFollowsTheServersAndDaemonsRules) {
  // Server 5 is shut out of a.jar by "!5" and is the only one to get b.jar; e.jar has no servers
  // rule and goes to everyone. c.jar has no name, d.jar is for another daemon and notes.txt is not
  // a ".conf" file, so none of these is ever listed.
  conf("a.jar.conf", "[config]\nname = A\nservers = *, !5\n");
  conf("b.jar.conf", "[config]\nname = B\nservers = 5\n");
  conf("c.jar.conf", "[config]\ncategory = no name\n");
  conf("d.jar.conf", "[config]\nname = D\ndaemons = 2\n");
  conf("e.jar.conf",
       "[config]\nname = E\ncategory = Cat\ndaemons = *\n[settings]\nsuggestTemplate = tmpl\n");
  conf("notes.txt", "[config]\nname = N\n");
  struct Case {
    std::string arg;
    std::set<std::string> jars;
  };
  // The argument has to be exactly "5" to count as server 5: " 5" with a leading blank gets a.jar
  // and e.jar, just as 7 and "abc" do.
  const std::vector<Case> cases = {
      {"5", {"b.jar", "e.jar"}},
      {"7", {"a.jar", "e.jar"}},
      {"abc", {"a.jar", "e.jar"}},
      {" 5", {"a.jar", "e.jar"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(run("updatejar list:" + c.arg)), "OK: List sent") << c.arg;
    const auto jars = t.rowValues("jar");
    EXPECT_EQ(std::set<std::string>(jars.begin(), jars.end()), c.jars) << c.arg;
    // The set above hides duplicates; the count shows that no executable is listed twice.
    EXPECT_EQ(jars.size(), c.jars.size()) << c.arg;
  }
  run("updatejar list:7");
  for (const Dict& d : t.rows) {
    // The second pair of a row is its "jar". The loop would check nothing if e.jar were absent,
    // but the case for 7 above has already required it.
    if (d[1].second.str() != "e.jar") continue;
    EXPECT_EQ(d, (Dict{{"name", Value("E")},
                       {"jar", Value("e.jar")},
                       {"template", Value("tmpl")},
                       {"category", Value("Cat")}}));
  }

  // A loaded server with a configuration directory of its own: the names of
  // both directories count once each. (A configuration is still the
  // daemon's: the server's copy only adds its safe sections, so a name that
  // only the server's directory has finds no [config] name.)
  const std::string own = tmp.sub("own");
  fs::create_directories(own);
  conf("own.jar.conf", "[config]\nname = Own\n", own);
  conf("a.jar.conf", "[config]\nname = A mine\n", own);
  auto s = std::make_shared<FakeServer>(9);
  s->configDirValue = own;
  bridge->registerServer(s);
  EXPECT_EQ(show(run("updatejar list:9")), "OK: List sent");
  // a.jar.conf lies in both directories. The multiset would show a second "A", and the name stays
  // "A" and not "A mine" because the daemon's file decides it.
  const auto names = t.rowValues("name");
  EXPECT_EQ(std::multiset<std::string>(names.begin(), names.end()),
            (std::multiset<std::string>{"A", "E"}));

  // A server directory that cannot be listed is passed over.
  s->configDirValue = tmp.sub("nowhere");
  EXPECT_EQ(show(run("updatejar list:9")), "OK: List sent");

  // A JAR directory that cannot be listed fails the whole command, whereas a server's own
  // directory is merely passed over.
  fs::remove_all(jar);
  EXPECT_EQ(show(run("updatejar list:7")),
            "FAIL: Failed to get JAR list: [Errno 2] No such file or directory: '" + jar + "'");
}

TEST_F(JarCommands, DownloadjarTargetsAndRefusals) {
  struct Case {
    std::string line;
    std::string result;
    std::vector<std::string> targets;
  };
  const std::string x = http("/files/x.jar");
  std::shared_ptr<WebUpdater> last;  // the last one started, for a failure's text
  // The first " :" ends the name and the last one starts the configuration's location; what lies
  // between is the executable's. So "x.jar :a :b :" followed by a location gives "a :b" for x.jar.
  // An empty part makes no target, two empty parts are refused, and the name ".." becomes "__".
  const std::vector<Case> cases = {
      {"downloadjar x.jar :" + x + " :", "OK: ", {"x.jar=" + x}},
      {"downloadjar x.jar : :" + x, "OK: ", {"x.jar.conf=" + x}},
      {"downloadjar x.jar :" + x + " :" + x, "OK: ", {"x.jar=" + x, "x.jar.conf=" + x}},
      {"downloadjar x.jar :a :b :" + x, "OK: ", {"x.jar=a :b", "x.jar.conf=" + x}},
      {"downloadjar .. :" + x + " :", "OK: ", {"__=" + x}},
      {"downloadjar x.jar : :", "FAIL: Unable to determine file sources for x.jar", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // downloadjar is refused as busy while the previous case's updater still runs.
    waitUpdater();
    EXPECT_EQ(show(run(c.line)), c.result);
    if (c.targets.empty()) {
      EXPECT_FALSE(bridge->updater);  // the finished one was dropped
      continue;
    }
    ASSERT_TRUE(bridge->updater);
    last = bridge->updater;
    EXPECT_EQ(targetPairs(), c.targets);
    EXPECT_EQ(t.rows.size(), c.targets.size());
    EXPECT_TRUE(bridge->updater->autoinstall);
    EXPECT_FALSE(bridge->updater->reloadConf);
  }
  waitUpdater();
  EXPECT_TRUE(fs::exists(jar + "/__")) << report(last);  // the sanitised name, inside the directory
  EXPECT_FALSE(fs::exists(tmp.path() + "/x.jar"));
}

TEST_F(JarCommands, DeletejarModesFilesAndDirectories) {
  struct Case {
    std::string line;
    std::vector<std::string> before;  // files made in the JAR directory
    std::vector<std::string> after;   // what is left
    std::vector<std::string> logs;    // prefixes of the lines logged
  };
  // The mode is case-sensitive and ends at the first blank: "BOTH" is logged but deletes nothing,
  // while "both trailing text" works as both. The two files are handled one by one, executable
  // first, so in the second case the missing x.jar is logged and x.jar.conf is still deleted. A
  // directory is refused and stays, and ".." is turned into "__".
  const std::vector<Case> cases = {
      {"deletejar x.jar :both",
       {"x.jar", "x.jar.conf", "y.jar"},
       {"y.jar"},
       {"Deleting file x.jar (both)"}},
      {"deletejar x.jar :both",
       {"x.jar.conf"},
       {},
       {"Deleting file x.jar (both)",
        "Failed to delete file: [Errno 2] No such file or directory: '"}},
      {"deletejar x.jar :file",
       {"x.jar", "x.jar.conf"},
       {"x.jar.conf"},
       {"Deleting file x.jar (file)"}},
      {"deletejar x.jar :conf", {"x.jar", "x.jar.conf"}, {"x.jar"}, {"Deleting file x.jar (conf)"}},
      {"deletejar x.jar :conf",
       {"x.jar"},
       {"x.jar"},
       {"Deleting file x.jar (conf)", "Failed to delete config: [Errno 2] "}},
      {"deletejar x.jar :BOTH",
       {"x.jar", "x.jar.conf"},
       {"x.jar", "x.jar.conf"},
       {"Deleting file x.jar (BOTH)"}},
      {"deletejar x.jar :both trailing text",
       {"x.jar"},
       {},
       {"Deleting file x.jar (both)", "Failed to delete config: [Errno 2] "}},
      {"deletejar sub :file",
       {"sub/inner"},
       {"sub", "sub/inner"},
       {"Deleting file sub (file)", "Failed to delete file: [Errno 21] Is a directory: '"}},
      {"deletejar .. :both",
       {"x.jar"},
       {"x.jar"},
       {"Deleting file __ (both)", "Failed to delete file: [Errno 2] ",
        "Failed to delete config: [Errno 2] "}},
  };
  // This file lies beside the JAR directory, not in it, and must still be there after all the
  // cases.
  tmp.write("keep.conf", "outside");
  // The removal runs off the loop and the command answers once it is done;
  // here the work and its end run at once.
  setOffLoopInline(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(jar);
    fs::create_directories(jar);
    for (const std::string& f : c.before) {
      fs::create_directories(fs::path(jar + "/" + f).parent_path());
      writeFile(jar + "/" + f, "x");
    }
    // Emptying the log here makes the count of lines below cover this case alone.
    log->take();
    // The command's own result stays empty even when the work runs inline. The answer comes
    // through Respond, and it is an OK without text even where a deletion failed; the failure is
    // told only in the log.
    EXPECT_EQ(show(run(c.line)), "(later)");
    EXPECT_EQ(t.lines, std::vector<std::string>{">OK - "});
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(jar))
      left.push_back(fs::relative(e.path(), jar).string());
    // A directory iterator gives its entries in no fixed order, so they are sorted, and the
    // expected names have to be written in sorted order too.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.after);
    const auto lines = log->texts();
    // This has to be fatal, because the loop below uses the same index for both vectors.
    ASSERT_EQ(lines.size(), c.logs.size()) << allLines();
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(lines[i].substr(0, c.logs[i].size()), c.logs[i]);
  }
  setOffLoopInline(false);
  EXPECT_TRUE(fs::exists(tmp.sub("keep.conf")));
  EXPECT_TRUE(fs::is_directory(jar));
}

TEST_F(JarCommands, StartupUpdateModes) {
  // Locations that refuse at once: only the choice of targets matters here.
  const std::string none = "http://127.0.0.1:1/";
  conf("spigot.jar.conf",
       "[config]\nsource = " + none + "spigot\nconfigSource = " + none + "spigot.conf\n");
  conf("custom.jar.conf",
       "[config]\nsource = " + none + "custom\nconfigSource = " + none + "custom.conf\n");
  conf("a.jar.conf", "[config]\nsource = " + none + "a\nconfigSource = " + none + "a.conf\n");
  writeFile(jar + "/a.jar", "present");
  conf("notes.conf", "[config]\nsource = " + none + "notes\n");
  conf("x.CONF", "[config]\nsource = " + none + "x\n");
  conf("b.jar.conf", "[config]\nsource = " + none + "b\n");
  // The link exists but its target does not, and the mode "initial" still counts the executable as
  // missing and fetches it.
  fs::create_symlink(tmp.sub("nothing"), jar + "/b.jar");  // dangling
  struct Case {
    std::string mode;
    std::set<std::string> targets;
  };
  // "base" takes spigot.jar alone. "initial" takes whatever has no executable yet, so a.jar is
  // left out. "binary" takes the executables only, and "conf" only the configurations with a
  // configSource, which notes and b.jar lack. The modes are case-sensitive, as "Both" shows, and
  // so is the suffix: x.CONF is never used.
  const std::vector<Case> cases = {
      {"", {}},
      {"Both", {}},
      {"base", {"spigot.jar.conf", "spigot.jar"}},
      {"initial",
       {"spigot.jar.conf", "spigot.jar", "custom.jar.conf", "custom.jar", "notes", "b.jar"}},
      {"binary", {"spigot.jar", "custom.jar", "a.jar", "notes", "b.jar"}},
      {"conf", {"spigot.jar.conf", "custom.jar.conf", "a.jar.conf"}},
      {"both",
       {"spigot.jar.conf", "spigot.jar", "custom.jar.conf", "custom.jar", "a.jar.conf", "a.jar",
        "notes", "b.jar"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    make(c.mode);
    bridge->startupUpdate();
    if (c.targets.empty()) {
      EXPECT_FALSE(bridge->updater);
      continue;
    }
    ASSERT_TRUE(bridge->updater);
    const auto files = targetFiles();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()), c.targets);
    EXPECT_EQ(files.size(), c.targets.size());
    // Each configuration file comes right before its executable.
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Only a configuration whose executable is expected too is checked: "spigot.jar.conf"
      // without its last five characters is "spigot.jar". In the mode "conf" no executable is
      // expected, so the order is not looked at.
      if (files[i].size() > 5 && files[i].substr(files[i].size() - 5) == ".conf" &&
          c.targets.count(files[i].substr(0, files[i].size() - 5))) {
        ASSERT_LT(i + 1, files.size());
        EXPECT_EQ(files[i + 1] + ".conf", files[i]);
      }
    }
    EXPECT_TRUE(bridge->updater->autoinstall);
    EXPECT_TRUE(bridge->updater->reloadConf);
    // With position 0, rfind can match only at the very start, so this asks whether the location
    // begins with the refusing address.
    for (const auto& tg : bridge->updater->targets())
      EXPECT_EQ(tg->url().rfind(none, 0), 0u) << tg->file;
  }

  // startupUpdate() has no one to answer, so a JAR directory that cannot be listed shows up as a
  // single log line and leaves the slot empty.
  make("both", tmp.sub("missing"));
  log->take();
  bridge->startupUpdate();
  EXPECT_FALSE(bridge->updater);
  EXPECT_EQ(log->texts(), std::vector<std::string>{
                              "Failed to get JAR list: [Errno 2] No such file or directory: '" +
                              tmp.sub("missing") + "'"});
}

}  // namespace
}  // namespace kv
