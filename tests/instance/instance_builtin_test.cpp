// The instance as the built-in commands' server: the operator scripts it
// keeps and the script state the core's quit waits for, and the save
// built-in's state starting from "never saved".

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "console/command.h"
#include "instance/instance_fixture.h"
#include "instance/kvinstance.h"

namespace kv::test {
namespace {

class InstanceBuiltin : public InstanceTest {};

TEST_F(InstanceBuiltin, ScriptRunningFollowsTheLastScript) {
  ASSERT_TRUE(openDb());
  const std::string slow = tmp.sub("slow.sh");
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\necho slept\n";
  ::chmod(slow.c_str(), 0755);
  std::ofstream(tmp.sub("scripts.conf")) << "[_started]\ncommand = " << slow << "\n";
  Global::Settings st = Global::current();
  st.scriptsFile = tmp.sub("scripts.conf");
  st.env = {{"PATH", "/usr/bin:/bin"}};
  Global::apply(st);

  const Row row = serverRow();
  auto s = make(&row);
  ASSERT_TRUE(s && s->valid());
  EXPECT_FALSE(s->scriptRunning());
  EXPECT_FALSE(s->lastSave);  // never saved yet

  // The daemon's own run: superuser, no player; silent.
  s->runSuperuser("builtin:script _started");
  ASSERT_TRUE(s->scripts.last());
  EXPECT_TRUE(s->scriptRunning());
  EXPECT_EQ(s->scripts.kept(), 1u);
  ASSERT_TRUE(pumpCallbacks([&] { return s->scripts.kept() == 0; }));
  EXPECT_FALSE(s->scriptRunning());
  EXPECT_TRUE(log->has("INFO [Script _started (Server 7)] [_started] slept"));
  EXPECT_TRUE(log->has("INFO [Script _started (Server 7)] Done, returned Ok"));
}

}  // namespace
}  // namespace kv::test
