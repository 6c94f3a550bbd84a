// The changes the template set-up, the server move and the plugin installer
// make to a server,
// through the views they see of it (instance/serverviews.h): each call
// keeps the state the panel and the start sequence read whole.

#include <memory>
#include <string>

#include "instance/instance_fixture.h"

namespace kv::test {
namespace {

using Views = OneServerTest;

// A set-up ends in one call: only the current one ends, the server then
// waits for none, and a failed one leaves it "stopped".
TEST_F(Views, ASetUpEndsInOneCall) {
  struct Case {
    const char* name;
    bool current;  // the ending set-up is the one the server waits for
    bool failed;
    bool ends;
    const char* stateAfter;
  };
  const Case cases[] = {
      {"current, succeeded", true, false, true, "starting"},
      {"current, failed", true, true, true, "stopped"},
      {"replaced, succeeded", false, false, false, "starting"},
      {"replaced, failed", false, true, false, "starting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateServer& view = *s;
    const auto mine = std::make_shared<SetupProcess>();
    const auto other = std::make_shared<SetupProcess>();
    view.beginSetup(c.current ? mine : other);
    s->setState("starting");
    // A start meanwhile is refused.
    s->start();
    EXPECT_EQ(lines(),
              (std::vector<std::string>{"INFO server 7: Setup in progres, not starting..."}));
    EXPECT_EQ(view.endSetup(*mine, c.failed), c.ends);
    EXPECT_EQ(s->currentSetup(), c.current ? nullptr : other);
    EXPECT_EQ(view.state(), c.stateAfter);
    view.beginSetup(nullptr);
  }
  EXPECT_FALSE(s->setupIsDone());
  static_cast<TemplateServer&>(*s).setupApplied();
  EXPECT_TRUE(s->setupIsDone());
}

// The move's calls: the request suspends the server and marks it in one
// call, the mark's end decides whether it starts again, the arrival on the
// destination lifts the suspension, a recovered hand-over blocks for good.
TEST_F(Views, AMoveMarksAndSuspendsTheServerInOneCall) {
  MovingServer& view = *s;
  EXPECT_FALSE(view.moveBlocksStart());
  EXPECT_FALSE(s->suspended());
  EXPECT_FALSE(s->currentMove());

  const std::shared_ptr<MoveMark> mark = view.beginMove();
  ASSERT_TRUE(mark);
  EXPECT_EQ(s->currentMove(), mark);
  EXPECT_TRUE(s->suspended());
  EXPECT_EQ(mark->phase(), MoveMark::UnderWay);
  EXPECT_TRUE(view.moveBlocksStart());
  s->start();
  EXPECT_EQ(lines(),
            (std::vector<std::string>{"INFO server 7: Server move in progress, not starting..."}));

  // A dropped callback fails an unfinished move only.
  mark->dropped();
  EXPECT_EQ(mark->phase(), MoveMark::Failed);
  EXPECT_FALSE(view.moveBlocksStart());
  const auto second = view.beginMove();
  second->end(true);
  second->dropped();
  EXPECT_EQ(second->phase(), MoveMark::HandedOver);
  EXPECT_TRUE(view.moveBlocksStart());

  view.moveArrived();
  EXPECT_FALSE(s->suspended());

  view.movedAway();
  ASSERT_TRUE(s->currentMove());
  EXPECT_NE(s->currentMove(), second);
  EXPECT_EQ(s->currentMove()->phase(), MoveMark::HandedOver);
  EXPECT_TRUE(view.moveBlocksStart());
}

// A plugin download begins in one call: recorded, and the download check
// that completes it runs.
TEST_F(Views, APluginDownloadBeginsWithItsCheck) {
  PluginServer& view = *s;
  EXPECT_FALSE(view.downloadChecking());
  EXPECT_TRUE(view.pluginDownloadState().params.empty());
  PluginDownloadParams what;
  what.name = "p";
  what.file = "p.jar";
  what.dest = s->svDir() + "/plugins/p.jar";
  what.svId = 7;
  view.beginPluginDownload(what);
  EXPECT_TRUE(view.downloadChecking());
  EXPECT_EQ(view.pluginDownloadState().params.file, "p.jar");
  EXPECT_FALSE(view.pluginDownloadState().finished());
  EXPECT_EQ(&view.pluginDownloadState(), s->pluginDownload.get());
  s->downloadCheckTimer->stop();
}

}  // namespace
}  // namespace kv::test
