// Server templates on real instances, a real SQLite database, real stage
// scripts and real archives: the set-up request, the run with its stages and
// environment, the placing with its confinement, the completion and the
// start check of a running set-up.

#include "workers/svtemplate.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive/ziparchive.h"
#include "instance/instance_fixture.h"
#include "support/files.h"
#include "support/zipcraft.h"

namespace kv::test {
namespace {

namespace sfs = std::filesystem;

using kv::test::readFile;
using kv::test::writeFile;

// Directory-form scripts need the execute bit from the test, whereas scripts taken from an archive
// are extracted with a mode of their own.
constexpr mode_t kExec = 0755;

// A stage script that appends its stage to `order` and may end with `exit`.
std::string stageScript(const std::string& stage, const std::string& order, int exit = 0) {
  // The echo comes before the exit, so a failing stage is still recorded. The file is appended to,
  // which is why tests that run several set-ups remove it in between.
  return "#!/bin/sh\necho " + stage + " >> '" + order + "'\nexit " + std::to_string(exit) + "\n";
}

// Runs set-ups against servers loaded from real database rows, in temporary directories set up
// afresh for each test. server() inserts and loads a row, setUp() plays one request to the end of
// its completion, and the tests then look at the files, the log, the state and the row. The
// sentinel directory lies outside the servers directory and must keep exactly its one file. Tests
// that need to look at the set-up object before its completion call checkSetup themselves and pump
// its runner.
class Template : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    MinecraftInstance::baseDirLock.clear();
    jar = tmp.sub("jar");
    sfs::create_directories(jar);
    writeFile(jar + "/default_server.conf",
              "[commands]\nstop = stop\nsave-all = save-all\n[settings]\nrestartOnCrash = false\n");
    // The command names the stamp server program, so the jar file below has to exist but its
    // content is not run.
    writeFile(jar + "/stamp.jar.conf",
              std::string("[start]\ncommand = \"") + KV_STAMPSERVER + "\"\n[settings]\n");
    writeFile(jar + "/stamp.jar", "not really a jar");
    templates = tmp.sub("templates");
    sfs::create_directories(templates);
    scratch = tmp.sub("scratch");
    sfs::create_directories(scratch);
    sentinel = tmp.sub("sentinel");
    sfs::create_directories(sentinel);
    writeFile(sentinel + "/keep", "keep");
    Global::jarDir = jar;
    Global::configsFile = jar + "/server_configs.conf";
    Global::defaultConfigFile = jar + "/default_server.conf";
    Global::templatesDir = templates;
    Global::env = {{"LANG", "C.UTF-8"}, {"PATH", "/usr/bin:/bin"}};
    // The members above are assigned one by one and then published together; a test that changes
    // one of them later has to publish again.
    Global::publish();
    // The temporary scripts go where the test can count them.
    const char* old = std::getenv("TMPDIR");
    oldTmpdir = old ? std::optional<std::string>(old) : std::nullopt;
    tmpScripts = tmp.sub("tmpscripts");
    sfs::create_directories(tmpScripts);
    ::setenv("TMPDIR", tmpScripts.c_str(), 1);
    // With this hook a start can reach checkSetup by itself, which the tests of the resumed start
    // rely on.
    host.onTemplateSetup = ServerTemplate::checkSetup;
  }

  void TearDown() override {
    // The negative pid signals the whole process group, so children of a server go too. The check
    // for a pid above 0 matters: kill with 0 would hit the test's own group.
    for (auto& s : servers)
      if (s && s->process && s->process->pid() > 0) ::kill(-s->process->pid(), SIGKILL);
    servers.clear();
    MinecraftInstance::baseDirLock.clear();
    if (oldTmpdir)
      ::setenv("TMPDIR", oldTmpdir->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
    InstanceTest::TearDown();
  }

  MinecraftInstance::Ptr server(const std::string& templ, const std::string& setup,
                                const std::string& dir = "s7", int id = 7) {
    // The values are pasted into the statement as they are, so they must not hold a single quote.
    // Each server in a test needs its own id.
    exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`autostart`,"
        "`suspended`,`memory`,`template`,`setup`) values (" +
        std::to_string(id) + ",'n','" + dir + "',1,'stamp.jar','world','0',0,256,'" + templ +
        "','" + setup + "')");
    auto s = MinecraftInstance::loadBlocking(id, host);
    EXPECT_TRUE(s);
    drain();
    host.serve(s);
    s->restartDelay = 100;
    // The fixture keeps a reference so that TearDown can find and kill a process the test left
    // running.
    servers.push_back(s);
    return s;
  }

  // One set-up of a server that waits for nothing (the completion then only
  // says "Setup done"): checkSetup, the worker played to its end, the row
  // update. The runner's result, or nullopt when no worker ran.
  struct Outcome {
    // What checkSetup returned. It is also true for a request that failed at once because its
    // template was not found.
    bool begun = false;
    bool worker = false;
    // Nullopt has two sources: no worker ran, or the worker gave up without a result. The worker
    // member tells them apart.
    std::optional<std::int64_t> ret;
  };
  Outcome setUp(const MinecraftInstance::Ptr& s) {
    Outcome o;
    // Older log lines are dropped, so what a test finds afterwards belongs to this set-up.
    log->take();
    o.begun = ServerTemplate::checkSetup(s);
    auto tpl = std::dynamic_pointer_cast<ServerTemplate>(s->currentSetup());
    // The pointer has to be taken now, since the completion clears the current set-up and with it
    // the way to the runner.
    std::shared_ptr<LogThreadRun> runner = tpl ? tpl->script : nullptr;
    o.worker = runner != nullptr;
    // Without a runner the condition holds at once, so a request that began no worker does not
    // wait.
    EXPECT_TRUE(pump([&] { return !runner || runner->reported(); }))
        << "the set-up worker did not end";
    if (runner) o.ret = runner->ret();
    // The worker has reported by now; the drain lets the completion and its row update run on the
    // main loop.
    drain();
    return o;
  }

  std::string svDir(const std::string& dir = "s7") const { return serversDir() + "/" + dir; }
  std::vector<std::string> tempScripts() const {
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(tmpScripts)) out.push_back(e.path());
    return out;
  }
  bool logged(const std::string& line) { return log->has(line); }

  std::string jar, templates, scratch, sentinel, tmpScripts;
  std::optional<std::string> oldTmpdir;
  std::vector<MinecraftInstance::Ptr> servers;
};

// --- the request ---

TEST_F(Template, TheSetupValueDecidesWhetherASetupBegins) {
  // An empty template directory is enough: it has no description and no scripts, so the cases
  // differ in the request alone.
  sfs::create_directories(templates + "/t");
  struct Case {
    std::string setup;
    bool begins;
    bool doDelete;
    bool always;
  };
  // The words are matched exactly and in lower case. Blanks around a comma are dropped, as
  // "install , delete" shows, but a blank before the first word spoils it. The word install is
  // what begins a set-up: "delete,always" without it does nothing, and "done" beside it does not
  // hold it back.
  const Case cases[] = {
      {"done", false, false, false},           {"", false, false, false},
      {"delete,always", false, false, false},  {"install", true, false, false},
      {"install , delete", true, true, false}, {"install,delete", true, true, false},
      {"Install", false, false, false},        {" install", false, false, false},
      {"done,install", true, false, false},    {"always,install,install", true, false, true},
  };
  int id = 10;
  for (const Case& c : cases) {
    auto s = server("t", c.setup, "d" + std::to_string(id), id);
    ++id;
    const bool begun = ServerTemplate::checkSetup(s);
    EXPECT_EQ(begun, c.begins) << "setup '" << c.setup << "'";
    auto tpl = std::dynamic_pointer_cast<ServerTemplate>(s->currentSetup());
    EXPECT_EQ(tpl != nullptr, c.begins) << "setup '" << c.setup << "'";
    // A case that must not begin has no members to compare and no worker to wait for.
    if (!tpl) continue;
    EXPECT_EQ(tpl->doDelete, c.doDelete) << "setup '" << c.setup << "'";
    EXPECT_EQ(tpl->always, c.always) << "setup '" << c.setup << "'";
    auto runner = tpl->script;
    ASSERT_TRUE(pump([&] { return runner->reported(); }));
    drain();
  }
}

TEST_F(Template, TheDescriptionFileSetsTheMembersAndTheSetupKeysCombine) {
  struct Case {
    std::string conf;
    std::string setup;
    bool doDelete;
    bool always;
  };
  // forceDelete wants the exact word "delete"; neither "Delete" nor "true" counts. neverDelete
  // wins over both forceDelete and the delete in the request. forceAlways = false does not take
  // back an "always" from the request, since the two sources are joined and either one is enough.
  const Case cases[] = {
      {"[setup]\nforceDelete = delete\n", "install", true, false},
      {"[setup]\nforceDelete = Delete\n", "install", false, false},
      {"[setup]\nforceDelete = true\n", "install", false, false},
      {"[setup]\nforceDelete = delete\nneverDelete = TRUE\n", "install", false, false},
      {"[setup]\nneverDelete = True\n", "install,delete", false, false},
      {"[setup]\nforceAlways = true\n", "install", false, true},
      {"[setup]\nforceAlways = false\n", "install,always", false, true},
  };
  int id = 10;
  for (const Case& c : cases) {
    const std::string name = "c" + std::to_string(id);
    writeFile(templates + "/" + name + "/template.conf", c.conf);
    auto s = server(name, c.setup, "d" + std::to_string(id), id);
    ++id;
    ASSERT_TRUE(ServerTemplate::checkSetup(s));
    auto tpl = std::dynamic_pointer_cast<ServerTemplate>(s->currentSetup());
    ASSERT_TRUE(tpl) << c.conf;
    // The members can be compared before the worker ends, because the description of a directory
    // template is read within checkSetup.
    EXPECT_EQ(tpl->doDelete, c.doDelete) << c.conf << " with " << c.setup;
    EXPECT_EQ(tpl->always, c.always) << c.conf << " with " << c.setup;
    auto runner = tpl->script;
    ASSERT_TRUE(pump([&] { return runner->reported(); }));
    drain();
  }

  // Key names without regard to case; section names exactly.
  writeFile(templates + "/keys/template.conf",
            "[general]\nname = Sky\nsetworld = w1\nSETJARFILE = j.jar\nsetJarDir = jd\n"
            "setParams = -Xmx1G\n[commands]\ninitialize = /bin/true\n[setup]\nstartJar = s.jar\n");
  writeFile(templates + "/upper/template.conf", "[General]\nname = Upper\nsetWorld = w2\n");
  auto a = server("keys", "install", "ka", 30);
  ASSERT_TRUE(ServerTemplate::checkSetup(a));
  auto ta = std::dynamic_pointer_cast<ServerTemplate>(a->currentSetup());
  ASSERT_TRUE(ta);
  // The keys are spelled "setworld" and "SETJARFILE" in the file and still reach their members.
  EXPECT_EQ(ta->name, "Sky");
  EXPECT_EQ(ta->world, "w1");
  EXPECT_EQ(ta->jarFile, "j.jar");
  EXPECT_EQ(ta->jarDir, "jd");
  EXPECT_EQ(ta->params, "-Xmx1G");
  EXPECT_EQ(ta->initializeCommand, "/bin/true");
  // A key that is not in the file gives nullopt, which the set-up can tell from a key with an
  // empty value.
  EXPECT_EQ(ta->beforeSetupCommand, std::nullopt);
  EXPECT_EQ(ta->initConfig, "s.jar");
  auto ra = ta->script;
  auto b = server("upper", "install", "kb", 31);
  ASSERT_TRUE(ServerTemplate::checkSetup(b));
  auto tb = std::dynamic_pointer_cast<ServerTemplate>(b->currentSetup());
  ASSERT_TRUE(tb);
  // "[General]" is not "[general]", so both of its keys are ignored: the name falls back to the
  // template's own and the world stays empty.
  EXPECT_EQ(tb->name, "upper");
  EXPECT_EQ(tb->world, "");
  EXPECT_EQ(tb->initConfig, std::nullopt);
  auto rb = tb->script;
  // Both workers are under way at the same time, so the wait covers the two together before the
  // completions are drained.
  ASSERT_TRUE(pump([&] { return ra->reported() && rb->reported(); }));
  drain();
}

TEST_F(Template, ADirectoryBeatsTheArchiveAndAnArchiveIsReadWhole) {
  writeFile(templates + "/both/template.conf", "[general]\nname = FromDir\n");
  writeZip(templates + "/both.zip", {{"template.conf", "[general]\nname = FromZip\n"}});
  writeZip(templates + "/zonly.zip", {{"template.conf", "[general]\nname = FromZip\n"}});
  // An archive without a description runs with the defaults.
  writeZip(templates + "/bare.zip", {{"files/x", "x"}});
  struct Case {
    std::string templ;
    std::string dir;
    int id;
    std::string name;
    bool zip;         // read from the archive
    std::string use;  // the debug line naming the source
  };
  const Case cases[] = {
      {"both", "a", 10, "FromDir", false, "directory \"" + templates + "/both\""},
      {"zonly", "b", 11, "FromZip", true, "ZIP \"" + templates + "/zonly.zip\""},
      {"bare", "c", 12, "bare", true, "ZIP \"" + templates + "/bare.zip\""},
  };
  // Templates and runners are collected here because each completion clears its server's current
  // set-up.
  std::vector<std::shared_ptr<ServerTemplate>> tpls;
  std::vector<std::shared_ptr<LogThreadRun>> runners;
  for (const Case& c : cases) {
    auto s = server(c.templ, "install", c.dir, c.id);
    ASSERT_TRUE(ServerTemplate::checkSetup(s)) << c.templ;
    auto t = std::dynamic_pointer_cast<ServerTemplate>(s->currentSetup());
    ASSERT_TRUE(t) << c.templ;
    // An archive is opened on the worker: its description is in once the
    // worker has ended.
    if (!c.zip) {
      EXPECT_EQ(t->name, c.name) << c.templ;
    }
    // The source is already logged by checkSetup, so this holds for archives too, although their
    // content is read later.
    EXPECT_TRUE(logged("DEBUG server " + std::to_string(c.id) + ": Using template " + c.use))
        << c.templ;
    tpls.push_back(t);
    runners.push_back(t->script);
  }
  ASSERT_TRUE(pump([&] {
    return std::all_of(runners.begin(), runners.end(), [](const auto& r) { return r->reported(); });
  }));
  drain();
  for (std::size_t i = 0; i < tpls.size(); ++i)
    EXPECT_EQ(tpls[i]->name, cases[i].name) << cases[i].templ;
  // Index 2 is the "bare" case, the one archive here that brings a file to place.
  EXPECT_EQ(runners[2]->ret(), 0);
  EXPECT_EQ(readFile(svDir("c") + "/x"), "x");
  // The completion closed the archives.
  for (const auto& t : tpls) EXPECT_FALSE(t->zipFile) << t->name;
}

TEST_F(Template, ATemplateThatCannotBeFoundFailsAtOnce) {
  // These descriptions lie where the refused names lead, such as "../scratch/other" or "." for the
  // templates directory itself. A plain look at whether the path exists would accept them; of the
  // cases, just "missing" has nothing behind it.
  writeFile(scratch + "/other/template.conf", "[general]\nname = Outside\n");
  writeFile(templates + "/.hidden/template.conf", "[general]\nname = Hidden\n");
  writeFile(templates + "/template.conf", "[general]\nname = TheTemplatesDirectory\n");
  const std::string cases[] = {"../scratch/other", scratch + "/other", "", "missing", ".",
                               "./.hidden",        ".hidden"};
  int id = 10;
  for (const std::string& templ : cases) {
    auto s = server(templ, "install", "d" + std::to_string(id), id);
    // The server is put in the state of a waiting start, so that the test can see the failure
    // bring it back to stopped.
    s->setState("starting");
    log->take();
    // The result is true although nothing runs: the request was recognised and dealt with, and its
    // failure shows in the log and the state.
    EXPECT_TRUE(ServerTemplate::checkSetup(s)) << templ;
    EXPECT_FALSE(s->currentSetup()) << templ;
    EXPECT_EQ(s->state(), "stopped") << templ;
    const std::string sid = std::to_string(id);
    EXPECT_TRUE(logged("DEBUG server " + sid + ": Template \"" + templ + "\" not found!")) << templ;
    EXPECT_TRUE(logged("WARNING server " + sid + ": Setup failed!")) << templ;
    // A name that cannot be found must not be reported as a broken archive, which has its own
    // warning.
    EXPECT_FALSE(log->contains("Invalid template archive")) << templ;
    ++id;
  }
  // The row keeps asking.
  KestrovaneCursor c = Global::db->execute("select `setup` from `server` where `id`=10");
  EXPECT_EQ(c.fetchscalar(), Value("install"));
}

TEST_F(Template, AnArchiveIsOpenedAndHeldToTheArchiveBoundsOnTheWorker) {
  writeFile(templates + "/notzip.zip", "this is no archive");
  // Opening a fifo for reading blocks until a writer comes, and none does here. A plain open would
  // hang the worker, and the pump below would not see it report.
  ASSERT_EQ(::mkfifo((templates + "/fifo.zip").c_str(), 0666), 0);
  // One member more than the bound of 100000.
  writeZipOfEmptyFiles(templates + "/many.zip", 100'001);
  // The member holds one byte but declares 2^60 bytes, so the refusal has to come from the
  // declared size, before anything is written.
  writeZip(templates + "/huge.zip", {{"template.conf", "[general]\nname = Huge\n"},
                                     {"files/big", "x", ZipEntry::File, std::uint64_t(1) << 60}});
  struct Case {
    std::string templ;
    // An empty string matches any ending, for the cases where the rest of the message is left
    // open.
    std::string why;  // the end of the warning
  };
  const Case cases[] = {{"notzip", ""},
                        {"fifo", ""},
                        {"many", ": 100001 members, more than 100000"},
                        {"huge", " bytes free"}};
  int id = 20;
  for (const Case& c : cases) {
    auto s = server(c.templ, "install", "d" + std::to_string(id), id);
    s->setState("starting");
    log->take();
    // The main loop only looks for the archive; the worker opens it.
    ASSERT_TRUE(ServerTemplate::checkSetup(s)) << c.templ;
    auto t = std::dynamic_pointer_cast<ServerTemplate>(s->currentSetup());
    ASSERT_TRUE(t) << c.templ;
    auto runner = t->script;
    ASSERT_TRUE(runner) << c.templ;
    ASSERT_TRUE(pump([&] { return runner->reported(); })) << c.templ;
    drain();
    EXPECT_FALSE(s->currentSetup()) << c.templ;
    EXPECT_EQ(s->state(), "stopped") << c.templ;
    const std::string sid = std::to_string(id);
    const std::string warning = "WARNING server " + sid + ": Invalid template archive \"" +
                                templates + "/" + c.templ + ".zip\"";
    bool warned = false;
    // The line is matched by its beginning and its end, because the middle may hold a figure that
    // depends on the machine, such as the free space. The size check comes first so that the
    // subtraction cannot wrap around.
    for (const std::string& l : log->texts())
      if (l.rfind(warning, 0) == 0 && l.size() >= c.why.size() &&
          l.compare(l.size() - c.why.size(), c.why.size(), c.why) == 0)
        warned = true;
    EXPECT_TRUE(warned) << c.templ << "\n" << ::testing::PrintToString(log->texts());
    EXPECT_TRUE(logged("WARNING server " + sid + ": Setup failed!")) << c.templ;
    // The huge archive must have left no partly written file behind.
    EXPECT_FALSE(sfs::exists(svDir("d" + sid) + "/big")) << c.templ;
    ++id;
  }
  KestrovaneCursor c = Global::db->execute("select `setup` from `server` where `id`=20");
  EXPECT_EQ(c.fetchscalar(), Value("install"));
}

// --- the run ---

TEST_F(Template, StagesRunInOrderAndACommandLineWinsOverTheScript) {
  const std::string order = scratch + "/order";
  for (const bool zipped : {false, true})
    for (const bool del : {false, true}) {
      SCOPED_TRACE(std::string(zipped ? "archive" : "directory") + (del ? ", delete" : ""));
      // The stage scripts append, so lines from the previous combination would otherwise stay in
      // the file.
      sfs::remove(order);
      const std::string name = std::string(zipped ? "z" : "d") + (del ? "del" : "keep");
      // The afterDelete key has an empty value, which does not count as a command, so that stage
      // still runs its script. beforeSetup has a command line, which writes "command" where its
      // script would write "beforeSetup".
      const std::string conf =
          "[commands]\nafterDelete =\nbeforeSetup = /bin/sh -c \"echo command >> '" + order +
          "'\"\n";
      const char* stages[] = {"initialize", "beforeDelete", "afterDelete", "beforeSetup",
                              "afterSetup"};
      if (zipped) {
        std::vector<ZipEntry> entries{{"template.conf", conf}};
        // Every stage gets a script, including beforeSetup, so that a script run beside or instead
        // of the command would show in the order.
        for (const char* st : stages)
          entries.push_back({std::string(st) + ".sh", stageScript(st, order)});
        writeZip(templates + "/" + name + ".zip", entries);
      } else {
        writeFile(templates + "/" + name + "/template.conf", conf);
        for (const char* st : stages)
          writeFile(templates + "/" + name + "/" + st + ".sh", stageScript(st, order), kExec);
      }
      // Static, so the number goes on through the four combinations, 11 to 14 on a first run, and
      // each has its own row and server directory.
      static int id = 10;
      ++id;
      auto s = server(name, del ? "install,delete" : "install", "o" + std::to_string(id), id);
      const Outcome o = setUp(s);
      EXPECT_EQ(o.ret, 0);
      // Without delete the two deletion stages are left out, although their scripts are there.
      EXPECT_EQ(readFile(order),
                del ? "initialize\nbeforeDelete\nafterDelete\ncommand\nafterSetup\n"
                    : "initialize\ncommand\nafterSetup\n");
      // Archive scripts were extracted for every stage but the one with a
      // command line, and every one of them is gone.
      EXPECT_TRUE(tempScripts().empty());
      if (zipped) {
        // The stage run by a command line counts as well: with delete that is four scripts and one
        // command, without it two scripts and one command.
        EXPECT_EQ(log->count("Started script Setup/"), del ? 5 : 3);
      }
    }
}

TEST_F(Template, ScriptsSeeTheirEnvironmentAndArchiveScriptsAreMode0705) {
  const std::string out = scratch + "/env";
  // The first script records its environment, its working directory, its own mode and how many
  // files lie in the temporary directory while it runs. The second script does nothing; it is
  // there to be counted.
  writeZip(templates + "/t.zip",
           {{"initialize.sh", "#!/bin/sh\nenv > '" + out + "'\npwd > '" + out +
                                  ".cwd'\nstat -c %a \"$0\" > '" + out + ".mode'\nls '" +
                                  tmpScripts + "' | wc -l > '" + out + ".count'\n"},
            {"afterSetup.sh", "#!/bin/sh\nexit 0\n"}});
  auto s = server("t", "install,delete", "e7", 7);
  const Outcome o = setUp(s);
  ASSERT_EQ(o.ret, 0);
  // The added newline lets each wanted entry be looked for as a whole line, the first one
  // included. "SERVER_ID=7" then does not match a line "SERVER_ID=70".
  const std::string env = "\n" + readFile(out).text();
  // TEMPLATE_DIR is the path without the ".zip" ending, although the template here exists only as
  // an archive.
  for (const std::string& want :
       std::vector<std::string>{"LANG=C.UTF-8", "DO_DELETE=true", "SERVER_ID=7", "TEMPLATE=t",
                                "SERVER_DIR=" + svDir("e7"), "SERVERS_DIR=" + serversDir(),
                                "SERVER_DIRNAME=e7", "TEMPLATE_DIR=" + templates + "/t"})
    EXPECT_NE(env.find("\n" + want + "\n"), std::string::npos) << want << " in\n" << env;
  // SetUp put TMPDIR into this process with setenv. A script that inherited the environment would
  // have it; one started with the configured environment does not.
  EXPECT_EQ(env.find("TMPDIR="), std::string::npos) << "the daemon's own environment leaked";
  EXPECT_EQ(env.find("KV_UAID"), std::string::npos);
  // In this mode the script keeps the working directory of the process that started it, so scripts
  // have to use SERVER_DIR to reach the server's files.
  EXPECT_EQ(readFile(out + ".cwd"), sfs::current_path().string() + "\n");
  EXPECT_EQ(readFile(out + ".mode"), "705\n");
  // Two files are there during the first stage, so the script of the last stage was extracted
  // before any stage ran.
  EXPECT_EQ(readFile(out + ".count"), "2\n");
  EXPECT_TRUE(tempScripts().empty());
  EXPECT_TRUE(log->contains("Setup/\"t\" initialize"));
}

TEST_F(Template, AFailingStageStopsTheChainAndTheSetupFails) {
  const std::string order = scratch + "/order";
  // beforeSetup exits 2: nothing placed, afterSetup never runs.
  writeZip(templates + "/b2.zip", {{"initialize.sh", stageScript("initialize", order)},
                                   {"beforeSetup.sh", stageScript("beforeSetup", order, 2)},
                                   {"afterSetup.sh", stageScript("afterSetup", order)},
                                   {"files/placed", "x"}});
  auto b = server("b2", "install", "b", 10);
  Outcome o = setUp(b);
  // The result is the exit status of the stage that failed, not a general error value.
  EXPECT_EQ(o.ret, 2);
  EXPECT_EQ(readFile(order), "initialize\nbeforeSetup\n");
  EXPECT_FALSE(sfs::exists(svDir("b") + "/placed"));
  EXPECT_TRUE(tempScripts().empty());
  EXPECT_TRUE(logged("WARNING \"b2\" before setup command returned: 2"));
  EXPECT_TRUE(logged("WARNING server 10: Setup failed!"));

  // afterSetup exits 1: the files are in place, the set-up failed all the
  // same (the row keeps its request).
  sfs::remove(order);
  writeFile(templates + "/a1/files/placed", "y");
  writeFile(templates + "/a1/afterSetup.sh", stageScript("afterSetup", order, 1), kExec);
  auto a = server("a1", "install", "a", 11);
  o = setUp(a);
  EXPECT_EQ(o.ret, 1);
  // The files are placed before afterSetup runs, and its failure does not take them away again.
  EXPECT_EQ(readFile(svDir("a") + "/placed"), "y");
  EXPECT_TRUE(logged("WARNING server 11: Setup failed!"));
  KestrovaneCursor c = Global::db->execute("select `setup` from `server` where `id`=11");
  EXPECT_EQ(c.fetchscalar(), Value("install"));

  // A script that cannot be started after a good one: failed, nothing placed.
  sfs::remove(order);
  // This description gives a command that does not exist, after an initialize script that works.
  writeFile(templates + "/u/template.conf", "[commands]\nbeforeSetup = /nonexistent/program\n");
  writeFile(templates + "/u/initialize.sh", stageScript("initialize", order), kExec);
  writeFile(templates + "/u/files/placed", "z");
  auto u = server("u", "install", "u", 12);
  o = setUp(u);
  // A program that could not be started gives -1, which no exit status can be.
  EXPECT_EQ(o.ret, -1);
  EXPECT_EQ(readFile(order), "initialize\n");
  EXPECT_FALSE(sfs::exists(svDir("u") + "/placed"));
  EXPECT_TRUE(logged("WARNING server 12: Setup failed!"));
}

TEST_F(Template, TheServerDirectoryMustLieBelowTheServersDirectory) {
  writeFile(templates + "/t/files/placed", "x");
  // This directory lies beside the servers directory under a similar name, so comparing only the
  // beginnings of the path strings could take it for one inside.
  sfs::create_directories(tmp.sub("servers2/7"));
  struct Case {
    std::string svDir;
    std::string warning;
  };
  // The warnings show the resolved paths. A trailing "/." is the servers directory itself, which
  // has a message of its own. "/s9/../.." goes from s9 up to the servers directory and from there
  // to the temporary directory above it.
  const Case cases[] = {
      {tmp.sub("servers2/7"),
       "WARNING Invalid server base dir \"" + tmp.sub("servers2/7") + "\", aborting setup"},
      {serversDir() + "/.",
       "WARNING Not doing setup on servers dir \"" + serversDir() + "\", aborting setup"},
      {serversDir() + "/s9/../..",
       "WARNING Invalid server base dir \"" + tmp.path() + "\", aborting setup"},
  };
  int id = 10;
  for (const Case& c : cases) {
    auto s = server("t", "install", "d" + std::to_string(id), id);
    // The directory s9 has to exist, because the file system cannot resolve ".." through a missing
    // directory.
    sfs::create_directories(svDir("s9"));
    // The path is set on the loaded instance, as the row's own directory name gives one that lies
    // where it should.
    s->svDir_ = c.svDir;
    const Outcome o = setUp(s);
    EXPECT_TRUE(o.worker) << c.svDir;
    // The worker ran but refused before the stages began, so it leaves no result at all rather
    // than -1.
    EXPECT_EQ(o.ret, std::nullopt) << c.svDir;
    EXPECT_TRUE(logged(c.warning)) << c.svDir;
    EXPECT_TRUE(logged("WARNING server " + std::to_string(id) + ": Setup failed!"));
    ++id;
  }
  // One check for each of the three places the files would have gone to.
  EXPECT_FALSE(sfs::exists(tmp.sub("servers2/7/placed")));
  EXPECT_FALSE(sfs::exists(serversDir() + "/placed"));
  EXPECT_FALSE(sfs::exists(tmp.sub("placed")));
}

TEST_F(Template, ATemplatesPathWithABlankRunsItsScripts) {
  // The blanks would break a command that is split at blanks, and the braces would change the path
  // if it went through placeholder replacement. The path has to reach the file system as it
  // stands.
  templates = tmp.sub("my {TEMPLATE} templates");
  Global::templatesDir = templates;
  // SetUp published the earlier directory, so the new one has to be published before the server is
  // loaded.
  Global::publish();
  const std::string order = scratch + "/order";
  writeFile(templates + "/t/beforeSetup.sh", stageScript("beforeSetup", order), kExec);
  writeFile(templates + "/t/files/w/level.dat", "lvl");
  auto s = server("t", "install", "s7", 7);
  const Outcome o = setUp(s);
  EXPECT_EQ(o.ret, 0);
  EXPECT_EQ(readFile(order), "beforeSetup\n");
  EXPECT_EQ(readFile(svDir() + "/w/level.dat"), "lvl");
}

// --- placing ---

TEST_F(Template, ArchiveMembersNeverReachOutsideTheServerDirectory) {
  const std::string out = sentinel;
  sfs::create_directories(svDir());
  // This link is in place before the set-up, so "files/w/x" would be written into the sentinel if
  // the placing followed it.
  sfs::create_symlink(out, svDir() + "/w");
  // The members try different ways out: "..", a leading slash, a link brought by the archive and a
  // link already there. Cutting "files/" from "files//etc/x" leaves the absolute path "/etc/x".
  // The entry after it does the same with the sentinel's own path, whose first slash is dropped
  // because the text before it supplies one.
  writeZip(templates + "/evil.zip", {{"files/", "", ZipEntry::Dir},
                                     {"files/../x", "1"},
                                     {"files/a/", "", ZipEntry::Dir},
                                     {"files/a/./b", "2"},
                                     {"files/a/..", "3"},
                                     {"/files/x", "4"},
                                     {"files//etc/x", "5"},
                                     {"files//" + out.substr(1) + "/abs", "5b"},
                                     {"files/lnk", out, ZipEntry::Link},
                                     {"files/lnk/x", "6"},
                                     {"files/w/x", "7"},
                                     {"files/.hidden", "h"},
                                     {"files/..x", "dx"},
                                     {"files/a/ok", "ok"},
                                     {"outside", "8"}});
  auto s = server("evil", "install", "s7", 7);
  const Outcome o = setUp(s);
  // Refused members are left out and do not fail the set-up; the harmless ones are still placed.
  EXPECT_EQ(o.ret, 0);
  // The sentinel holds what it held.
  std::vector<std::string> left;
  // The iterator does not follow directory links by default, so it lists just what really lies in
  // the sentinel.
  for (const auto& e : sfs::recursive_directory_iterator(out)) left.push_back(e.path());
  EXPECT_EQ(left, std::vector<std::string>{out + "/keep"});
  EXPECT_FALSE(sfs::exists(serversDir() + "/x"));
  EXPECT_FALSE(sfs::exists(svDir() + "/x"));
  EXPECT_FALSE(sfs::exists(svDir() + "/outside"));
  EXPECT_FALSE(sfs::exists(svDir() + "/lnk"));
  EXPECT_FALSE(sfs::exists(svDir() + "/a/b"));
  // Names that merely begin with dots are ordinary file names and must not fall under the rule
  // against "..".
  EXPECT_EQ(readFile(svDir() + "/.hidden"), "h");
  EXPECT_EQ(readFile(svDir() + "/..x"), "dx");
  EXPECT_EQ(readFile(svDir() + "/a/ok"), "ok");
  // Only the member under the refused link member: its directory is missing.
  EXPECT_EQ(log->count("WARNING Failed to extract file: "), 1);
  EXPECT_TRUE(log->contains("lnk/x"));
}

TEST_F(Template, TheDirectoryFormAndTheDeletionFollowNoLink) {
  // The copy: files/w/x under an existing w -> sentinel.
  writeFile(templates + "/d/files/w/x", "7");
  writeFile(templates + "/d/files/top", "t");
  sfs::create_directories(svDir("a"));
  sfs::create_symlink(sentinel, svDir("a") + "/w");
  auto a = server("d", "install", "a", 10);
  Outcome o = setUp(a);
  // The copy differs from an archive here: a link in the way makes the set-up fail.
  EXPECT_EQ(o.ret, -1);
  EXPECT_TRUE(log->contains("WARNING Failed to copy template to server dir: "));
  // The refused file does not keep the other one from being copied, so a failed copy can leave a
  // server directory partly filled.
  EXPECT_EQ(readFile(svDir("a") + "/top"), "t");
  EXPECT_FALSE(sfs::exists(sentinel + "/x"));

  // The deletion: a link to the sentinel in the server directory goes, the
  // sentinel stays; the directory is made again and filled.
  writeFile(templates + "/del/files/new", "n");
  // The link lies one level down, so the deletion meets it while it works through a subdirectory
  // and not just at the top.
  sfs::create_directories(svDir("b") + "/sub");
  writeFile(svDir("b") + "/old", "o");
  sfs::create_symlink(sentinel, svDir("b") + "/sub/l");
  auto b = server("del", "install,delete", "b", 11);
  o = setUp(b);
  EXPECT_EQ(o.ret, 0);
  EXPECT_EQ(readFile(sentinel + "/keep"), "keep");
  EXPECT_FALSE(sfs::exists(svDir("b") + "/old"));
  // is_symlink looks at the link itself; exists would follow it and ask about the sentinel.
  EXPECT_FALSE(sfs::is_symlink(svDir("b") + "/sub/l"));
  EXPECT_EQ(readFile(svDir("b") + "/new"), "n");
  EXPECT_TRUE(logged("INFO Base directory \"" + svDir("b") + "\" successfully deleted"));
}

TEST_F(Template, AnArchiveWithoutFilesAfterADeletionPlacesItsFiles) {
  // No "files/" directory member: the server directory made again after the
  // deletion is where its files go.
  writeZip(templates + "/flat.zip", {{"files/a", "1"}, {"files/b", "2"}});
  sfs::create_directories(svDir());
  // The old file makes the deletion visible: it would still be there if the new files had simply
  // been added.
  writeFile(svDir() + "/old", "o");
  auto s = server("flat", "install,delete", "s7", 7);
  const Outcome o = setUp(s);
  EXPECT_EQ(o.ret, 0);
  EXPECT_EQ(readFile(svDir() + "/a"), "1");
  EXPECT_EQ(readFile(svDir() + "/b"), "2");
  EXPECT_FALSE(sfs::exists(svDir() + "/old"));
}

// --- the start check ---

TEST_F(Template, AStartIsRefusedWhileASetupRunsAndGivesItUpAfterTheTimeout) {
  // The row asks for no set-up, so once the planted one is given up the start finds nothing else
  // to wait for.
  auto s = server("none", "", "s7", 7);
  Global::templateSetupTimeout = 600;
  auto setup = std::make_shared<SetupProcess>();
  // The age is 599 seconds against a limit of 600, so the set-up still counts as running, provided
  // the start below follows within a second.
  setup->started = SetupProcess::Clock::now() - std::chrono::seconds(599);
  // The planted set-up has no worker behind it, so nothing but the start check can end it.
  s->beginSetup(setup);
  log->take();
  s->start();
  EXPECT_TRUE(logged("INFO server 7: Setup in progres, not starting..."));
  EXPECT_FALSE(s->startPending);
  EXPECT_EQ(s->currentSetup(), setup);

  // At exactly 600 seconds the limit is reached, so the bound itself already counts as timed out.
  setup->started = SetupProcess::Clock::now() - std::chrono::seconds(600);
  s->start();
  EXPECT_TRUE(logged("ERROR server 7: Setup timed out..."));
  EXPECT_FALSE(s->currentSetup());
  // The same call that gives the set-up up also goes on with the start. Either state ends this
  // wait, and the next line then asks for a process, which a failed start would not have.
  ASSERT_TRUE(pump([&] { return s->state() == "running" || s->state() == "stopped"; }));
  ASSERT_TRUE(pump([&] { return s->process.has_value(); })) << s->state();
  s->stop(false);
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));
}

// --- the completion ---

class Completion : public Template {
 protected:
  // Makes a set-up current without running it. The tests fill in the members a description would
  // have set and then call cbSetupDone themselves, so the completion is tested apart from the
  // worker.
  std::shared_ptr<ServerTemplate> current(const MinecraftInstance::Ptr& s, bool always = false) {
    auto t = std::make_shared<ServerTemplate>(s, false, always);
    s->beginSetup(t);
    return t;
  }
  // The runner is not started; it only carries the result the completion reads. The caller has to
  // keep the pointer, since cbSetupDone gets the bare one.
  std::shared_ptr<LogThreadRun> runner(std::optional<std::int64_t> ret) {
    auto r = LogThreadRun::create(nullptr, {}, nullptr);
    r->setRet(ret);
    return r;
  }
  Row row(int id) {
    KestrovaneCursor c = Global::db->execute(
        "select `world`,`jarfile`,`jardir`,`params`,`setup` from `server` where `id`=?",
        {Value(id)});
    const Row* r = c.fetchone();
    // The row is copied because the pointer belongs to the cursor, which ends with this method. A
    // missing row gives an empty Row, which fails the comparison.
    return r ? *r : Row{};
  }
};

TEST_F(Completion, AFailedOrAbandonedSetupChangesNoRow) {
  auto s = server("t", "install", "s7", 7);
  struct Case {
    const char* what;
    bool hasRunner;
    std::optional<std::int64_t> ret;
  };
  // In the first case a null runner is passed, so its 0 is not used. The second is a worker that
  // ended without a result, and the third one that failed.
  const Case cases[] = {{"no run", false, 0}, {"ret none", true, std::nullopt}, {"ret 1", true, 1}};
  for (const Case& c : cases) {
    s->setState("starting");
    auto t = current(s);
    // A world to set gives the completion something to write, so an update made by mistake would
    // show in the row checked at the end.
    t->world = "w";
    auto r = runner(c.ret);
    log->take();
    t->cbSetupDone(c.hasRunner ? r.get() : nullptr);
    drain();
    // The whole log is compared, so any further message, such as one about setting the world,
    // would fail the test.
    EXPECT_EQ(log->texts(), std::vector<std::string>{"WARNING server 7: Setup failed!"}) << c.what;
    EXPECT_EQ(s->state(), "stopped") << c.what;
    EXPECT_FALSE(s->currentSetup()) << c.what;
  }
  // Not current: another set-up, or none.
  for (const bool other : {true, false}) {
    auto t = std::make_shared<ServerTemplate>(s, false, false);
    t->world = "w";
    writeZip(scratch + "/a.zip", {{"x", "x"}});
    // The open archive is there to show that the completion lets go of it even when it ignores the
    // result.
    t->zipFile = std::make_shared<ZipArchive>(scratch + "/a.zip");
    auto newer = std::make_shared<SetupProcess>();
    // With a null pointer no set-up is current, as after one that was given up.
    s->beginSetup(other ? newer : nullptr);
    s->setState("starting");
    auto r = runner(0);
    log->take();
    t->cbSetupDone(r.get());
    drain();
    EXPECT_EQ(log->texts(),
              std::vector<std::string>{"WARNING server 7: This setup process was aborted, "
                                       "ignoring..."});
    EXPECT_FALSE(t->zipFile);
    // The state is left alone, because the waiting start no longer belongs to this set-up; a newer
    // one may be using it.
    EXPECT_EQ(s->state(), "starting");
    EXPECT_EQ(s->currentSetup(), other ? newer : nullptr);
  }
  // The row still holds what server() inserted, after all five completions.
  EXPECT_EQ(row(7), (Row{Value("world"), Value("stamp.jar"), Value(), Value(), Value("install")}));
}

TEST_F(Completion, TheTemplatesValuesGoIntoTheRowInOrder) {
  struct Case {
    const char* what;
    std::string world, jarFile, jarDir, params;
    bool always;
    std::vector<std::string> messages;
    Row want;
  };
  // The params are written behind "jar:" and the server binary. If the template names a binary it
  // is that one, giving "jar:j.jar,-Xmx1G"; otherwise it is the row's, giving
  // "jar:stamp.jar,-a,-b". With always the setup column keeps its request, so there is no "Marking
  // setup as done" and the next start can ask again.
  const Case cases[] = {
      {"all",
       "w1",
       "j.jar",
       "jd",
       "-Xmx1G",
       false,
       {"Setting world to \"w1\"", "Setting server binary to \"j.jar\"",
        "Setting server binary directory to \"jd\"",
        "Setting params setting to \"jar:j.jar,-Xmx1G\"", "Marking setup as done"},
       Row{Value("w1"), Value("j.jar"), Value("jd"), Value("jar:j.jar,-Xmx1G"), Value("done")}},
      {"params without executable",
       "",
       "",
       "",
       "-a,-b",
       true,
       {"Setting params setting to \"jar:stamp.jar,-a,-b\""},
       Row{Value("world"), Value("stamp.jar"), Value(), Value("jar:stamp.jar,-a,-b"),
           Value("install,always")}},
      {"none",
       "",
       "",
       "",
       "",
       false,
       {"Marking setup as done"},
       Row{Value("world"), Value("stamp.jar"), Value(), Value(), Value("done")}},
  };
  int id = 10;
  for (const Case& c : cases) {
    auto s = server("t", c.always ? "install,always" : "install", "d" + std::to_string(id), id);
    // A stopped server has no start waiting, so the last message is the plain "Setup done" and
    // nothing is started.
    s->setState("stopped");
    auto t = current(s, c.always);
    t->world = c.world;
    t->jarFile = c.jarFile;
    t->jarDir = c.jarDir;
    t->params = c.params;
    auto r = runner(0);
    log->take();
    t->cbSetupDone(r.get());
    drain();
    // The messages are compared as a list, so their order counts as well as their wording.
    std::vector<std::string> want;
    for (const std::string& m : c.messages)
      want.push_back("INFO server " + std::to_string(id) + ": " + m);
    want.push_back("INFO server " + std::to_string(id) + ": Setup done");
    EXPECT_EQ(lines(), want) << c.what;
    EXPECT_EQ(row(id), c.want) << c.what;
    EXPECT_FALSE(s->currentSetup());
    ++id;
  }
}

TEST_F(Completion, TheWaitingStartResumesOnce) {
  // always, nothing to write: no query; the waiting server restarts, and
  // the resumed start looks for no second set-up although the row asks.
  sfs::create_directories(templates + "/t");
  auto s = server("t", "install,always", "s7", 7);
  // This state tells the completion that a start is waiting for it.
  s->setState("starting");
  auto t = current(s, true);
  auto r = runner(0);
  log->take();
  t->cbSetupDone(r.get());
  EXPECT_TRUE(logged("INFO server 7: Setup done, restarting"));
  // This mark is what keeps the resumed start from setting up again. The row still says
  // "install,always", so without it the start would run a set-up, resume and run the next one
  // without end.
  EXPECT_TRUE(s->setupIsDone());
  ASSERT_TRUE(pump([&] { return s->process.has_value(); })) << s->state();
  EXPECT_FALSE(s->currentSetup());
  EXPECT_FALSE(log->contains("Running setup"));
  s->stop(false);
  ASSERT_TRUE(pump([&] { return s->state() == "stopped"; }));

  // A start configuration: the server stops and starts with it.
  writeFile(jar + "/other.jar.conf",
            std::string("[start]\ncommand = \"") + KV_STAMPSERVER + "\"\n");
  writeFile(jar + "/other.jar", "x");
  auto u = server("t", "install", "u", 8);
  u->setState("starting");
  auto tu = current(u);
  // The configuration belongs to this one start; it is handed over in the start context checked
  // below.
  tu->initConfig = "other.jar";
  auto ru = runner(0);
  log->take();
  tu->cbSetupDone(ru.get());
  drain();
  EXPECT_TRUE(logged("INFO server 8: Setup done, starting with config \"other.jar\""));
  ASSERT_TRUE(pump([&] { return u->process.has_value(); })) << u->state();
  ASSERT_TRUE(u->startContext);
  // The context names other.jar, while the row was inserted with stamp.jar.
  EXPECT_EQ(u->startContext->jarfile, "other.jar");
  EXPECT_TRUE(u->setupIsDone());
  EXPECT_FALSE(log->contains("Running setup"));
  u->stop(false);
  ASSERT_TRUE(pump([&] { return u->state() == "stopped"; }));
}

TEST_F(Completion, AFailedUpdateGivesTheWaitingStartUp) {
  auto s = server("t", "install", "s7", 7);
  // With the table renamed the update fails in the database itself, so the real error path of the
  // query is taken.
  exec("alter table `server` rename to `server_gone`");
  s->setState("starting");
  auto t = current(s);
  t->world = "w";
  auto r = runner(0);
  log->take();
  t->cbSetupDone(r.get());
  drain();
  EXPECT_TRUE(logged("INFO server 7: Setup done but failed to update server entry"));
  // The waiting start is not resumed, since the row may not hold the values the template wanted.
  EXPECT_EQ(s->state(), "stopped");
  // The mark stays unset, so a later start looks at the request in the row again.
  EXPECT_FALSE(s->setupIsDone());
  // The table gets its name back before the fixture is torn down.
  exec("alter table `server_gone` rename to `server`");
}

}  // namespace
}  // namespace kv::test
