// The command rows over files in multi-user mode, where every file of the
// server is reached through the user agent: how the failures the user agent
// reports become rows and replies. (The successful paths run against the
// real program in tests/core/server_files_it.cpp.)

#include <filesystem>
#include <fstream>

#include "instance/instance_fixture.h"
#include "support/fake_useragent.h"

namespace kv::test {
namespace {

class FilesCommands : public InstanceTest {
 protected:
  void SetUp() override {
    InstanceTest::SetUp();
    ASSERT_TRUE(openDb());
    row = serverRow();
    s = make(&row);
    ASSERT_TRUE(s->valid());
    use = std::make_unique<UseUserAgent>(ua);
    std::filesystem::create_directories(ua->root() + "/s7");
    std::ofstream(ua->root() + "/s7/server.properties") << "a=1\n";
    lines();
  }
  void TearDown() override {
    use.reset();
    s.reset();
    InstanceTest::TearDown();
  }

  // The rows a command sent (as their wire text) and its reply.
  struct Answer {
    std::vector<std::string> rows;
    bool ok = false;
    std::string message;
  };
  Answer run(const std::string& cmd) {
    Answer a;
    const CommandReply r =
        answer(*s, cmd, [&](const Reply& reply) { a.rows.push_back(dictRowText(reply.row)); });
    a.ok = r.ok;
    a.message = r.message;
    return a;
  }

  Row row;
  MinecraftInstance::Ptr s;
  std::shared_ptr<FakeUserAgent> ua = std::make_shared<FakeUserAgent>();
  std::unique_ptr<UseUserAgent> use;
};

TEST_F(FilesCommands, UserAgentFailures) {
  // Listing and reading go through the user agent only.
  Answer a = run("cfgfile getproperties:server\\.properties::");
  EXPECT_EQ(a.rows, std::vector<std::string>{"option :a :value :1 :"});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(ua->callsOf("dirList").size(), 1u);
  EXPECT_EQ(ua->callsOf("fileOpenRead").size(), 1u);

  // A read the user agent refuses: the reply carries its text.
  ua->fail("fileOpenRead", 13, "Permission denied", 1);
  a = run("cfgfile getproperties:server\\.properties::");
  EXPECT_TRUE(a.rows.empty());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, "[Errno 13] Permission denied");

  // A write that ends badly: the row says so, the command still succeeds,
  // and the change is logged with the outcome.
  ua->failClose("fileOpenWrite", 5, "disk full");
  a = run("cfgfile set:server\\.properties::x");
  EXPECT_EQ(a.rows, std::vector<std::string>{
                        "message :Failed to write config: [Errno 5] disk full :accepted :False :"});
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(lines().back(),
            "INFO server 7: Updating config server\\.properties: False, Failed to write config: "
            "[Errno 5] disk full");

  // The licence file the user agent cannot write: a failure without text.
  a = run("accept_eula");
  EXPECT_TRUE(a.rows.empty());
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, "");

  // A listing that fails finds nothing.
  ua->fail("dirList", 2, "No such file or directory");
  a = run("cfgfile check:server\\.properties::");
  EXPECT_TRUE(a.rows.empty());
  EXPECT_TRUE(a.ok);
  a = run("cfgfile get:server\\.properties::");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.message, "Config file not found or not unique");
}

}  // namespace
}  // namespace kv::test
