// An event script that takes its time holds up its own server only: while
// it runs, the server's console lines wait unparsed and its events queue,
// the other servers' lines are parsed as they come; with the answer the
// server goes on in order. Real instances, real scripts held at a FIFO.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "instance/instance_fixture.h"
#include "support/files.h"

namespace kv::test {
namespace {

class EventWait : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    const std::string dir = tmp.sub("jar");
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/game.jar.conf") << "";
    Global::Settings g = Global::current();
    g.jarDir = dir;
    Global::apply(g);
    Global::logServerConsole = "never";
    rowA = serverRow("s7");
    rowB = serverRow("s8");
    a = make(&rowA, Value(7));
    b = make(&rowB, Value(8));
    ASSERT_TRUE(a->valid() && b->valid());
    for (auto* s : {a.get(), b.get()}) {
      s->cfg = std::make_unique<SvConfig>(nullptr, "game.jar", dir);
      s->prepareRe();
      s->setState("running");
      s->readStdoutBytes = 1 << 16;
      s->rateLimit_ = 0;
      s->maxChatLines = 20;
    }
    gate = tmp.sub("gate");
    ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
    waiting = tmp.sub("waiting");
  }
  void TearDown() override {
    release();
    for (auto* s : {a.get(), b.get()}) {
      if (s && s->process) {
        s->process->kill(Process::Target::Group);
        s->process->wait();
        s->dropProcess();
      }
    }
    Global::advanced.cbServerChatMsg.clear();
    Global::advanced.cbServerStart.clear();
    a.reset();
    b.reset();
    InstanceTest::TearDown();
  }

  // A script that waits at the gate when its argument holds `word`.
  std::string gated(const std::string& word) {
    const std::string path = tmp.sub("gated.sh");
    std::ofstream(path) << "#!/bin/sh\ncase \"$1\" in *'" << word << "'*) : > " << waiting
                        << "; read x < " << gate << ";; esac\nexit 0\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Lets a script waiting at the gate go on.
  void release() {
    if (!std::filesystem::exists(waiting)) return;
    std::filesystem::remove(waiting);
    // The script announces itself before it opens the gate.
    EXPECT_TRUE(writeToFifoReader(gate, "go\n")) << "no script at the gate";
  }

  // A process printing `text` for `s`; the whole text waits in the pipe,
  // then one readable event hands it to the console.
  void feed(MinecraftInstance& s, const std::string& text) {
    SpawnOptions o;
    o.argv = {"/bin/sh", "-c", "printf '%s' \"$1\"; exec sleep 60", "sh", text};
    o.in = Stdio::Pipe;
    o.err = Stdio::Stdout;
    o.setsid = true;
    s.attachProcess(Process::spawn(o));
    const int fd = s.fileno();
    ASSERT_GE(fd, 0);
    // The servers' pipes are left alone until the whole text waits.
    ASSERT_TRUE(pumpCallbacks([&] {
      int n = 0;
      return ::ioctl(fd, FIONREAD, &n) == 0 && n == static_cast<int>(text.size());
    }));
    s.parseLines();
  }

  std::vector<std::string> messages(const MinecraftInstance& s) {
    std::vector<std::string> out;
    for (const auto& e : s.chat) out.push_back(e.message);
    return out;
  }

  bool recorded(const std::string& call) {
    return std::find(host.calls.begin(), host.calls.end(), call) != host.calls.end();
  }

  Row rowA, rowB;
  MinecraftInstance::Ptr a, b;
  std::string gate, waiting;
};

TEST_F(EventWait, TheEventsServerWaitsTheOthersGoOn) {
  Global::advanced.cbServerChatMsg = gated("wait");
  feed(*a,
       "<Ann> wait\n<Bob> two\nCarl[/10.0.0.1:5] logged in with entity id 3 at (0, 0, 0)\n"
       "<Dan> three\n");
  const int fdA = a->fileno();
  // The first line asked the chat script, which waits at the gate.
  ASSERT_TRUE(pump([&] { return std::filesystem::exists(waiting); }));
  EXPECT_TRUE(a->eventPending());
  EXPECT_TRUE(a->chat.empty());
  EXPECT_FALSE(a->hasPlayer("Carl"));
  EXPECT_TRUE(recorded("pollUnregister " + std::to_string(fdA)));
  // More output of the waiting server is not read meanwhile.
  host.calls.clear();
  a->parseLines();
  EXPECT_FALSE(a->hasPlayer("Carl"));

  // The other server is served meanwhile: its lines are parsed, its own
  // chat events answered.
  feed(*b, "<Eve> hi\nFay[/10.0.0.2:5] logged in with entity id 4 at (0, 0, 0)\n");
  ASSERT_TRUE(pump([&] { return !b->eventPending() && b->chat.size() == 2; }));
  EXPECT_EQ(messages(*b), (std::vector<std::string>{"hi", "Player Fay connected"}));
  EXPECT_TRUE(b->hasPlayer("Fay"));
  EXPECT_TRUE(a->eventPending());
  EXPECT_TRUE(a->chat.empty());

  // Answered: the waiting server's lines go on, in order, and its output
  // is watched again.
  release();
  ASSERT_TRUE(pump([&] { return !a->eventPending(); }));
  EXPECT_EQ(messages(*a),
            (std::vector<std::string>{"wait", "two", "Player Carl connected", "three"}));
  EXPECT_TRUE(a->hasPlayer("Carl"));
  EXPECT_TRUE(recorded("pollRegister " + std::to_string(fdA) + " 7"));
}

// The start sequence waits for the start event's answer on the loop; a stop
// meanwhile gives the start up, and a second start is refused.
TEST_F(EventWait, AStartWaitsForItsEventOnTheLoop) {
  exec(
      "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`autostart`,"
      "`suspended`,`memory`) values (7,'n','s7',1,'game.jar','world','0',0,256)");
  Global::advanced.cbServerStart = gated("\"id\":7,");
  a->setState("stopped");
  a->start();
  ASSERT_TRUE(pump([&] { return std::filesystem::exists(waiting); }))
      << testing::PrintToString(lines());
  EXPECT_EQ(a->state(), "starting");
  EXPECT_TRUE(a->eventPending());
  EXPECT_FALSE(a->process);
  lines();
  a->start();
  EXPECT_EQ(lines(), std::vector<std::string>{"INFO server 7: Server currently starting, ignoring "
                                              "start command"});
  // Stopped while the script runs: the answer finds nothing to go on with.
  a->stop();
  EXPECT_EQ(a->state(), "stopped");
  release();
  ASSERT_TRUE(pump([&] { return !a->eventPending(); }));
  EXPECT_EQ(a->state(), "stopped");
  EXPECT_FALSE(a->process);
}

}  // namespace
}  // namespace kv::test
