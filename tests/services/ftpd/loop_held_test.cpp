// The FTP service's loop never waits on the disk. With every file-system
// primitive made 300 ms slow (the test hook of the system layer), another
// session's NOOP still gets its reply within 150 ms (half the slowed call)
// while one session removes, renames onto, uploads, overwrites, appends to
// or cuts the overwrite of a file; and in a Debug build a blocking call on the loop's
// thread would end the test at once. Also: an ABOR during an upload's close
// is answered after the upload's own reply, and a second writer of a file
// is refused until the first one's close has returned.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/blocking.h"
#include "ftpd_fixture.h"
#include "services/ftpd/datachannel.h"
#include "support/files.h"
#include "transfer_support.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kSlowMs = 300;
// Below half the slowed call: a wait for one of them on the loop shows, a
// busy machine's scheduling (two cores, the suite beside it) does not.
constexpr auto kBound = std::chrono::milliseconds(kSlowMs / 2);

// Another session sending NOOP after NOOP on a thread of its own, from its
// start to stop(): the longest round trip.
class NoopWatch {
 public:
  explicit NoopWatch(std::unique_ptr<FtpClient> c) : c_(std::move(c)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const auto t0 = std::chrono::steady_clock::now();
        if (c_->ask("NOOP") != "200 NOOP command successful.") {
          failed_ = true;
          return;
        }
        const auto dt = std::chrono::steady_clock::now() - t0;
        if (dt > max_.load()) max_ = dt;
        ++count_;
      }
    });
    // It runs before the step starts.
    eventually([&] { return count_ >= 3 || failed_; });
  }
  ~NoopWatch() { stop(); }
  std::chrono::steady_clock::duration stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return max_.load();
  }
  bool failed() const { return failed_; }
  int count() const { return count_; }

 private:
  std::unique_ptr<FtpClient> c_;
  std::thread thread_;
  std::atomic<bool> stop_{false}, failed_{false};
  std::atomic<int> count_{0};
  std::atomic<std::chrono::steady_clock::duration> max_{std::chrono::steady_clock::duration{}};
};

class FtpLoopHeldTest : public FtpdTest {
 protected:
  void SetUp() override {
    FtpdTest::SetUp();
    sql("update `ftp_user_server` set `perms`='elradfmwMT'");
    home = servers() + "/srv1";
    std::filesystem::create_directories(home);
  }
  void TearDown() override {
    blocking::setSlowDiskMs(0);
    FtpdTest::TearDown();
  }
  // An upload of `data` by `cmd` over a passive connection, up to its end
  // reply.
  static std::string upload(FtpClient& c, const std::string& cmd, const std::string& data) {
    DataConn d(epsvPort(c.ask("EPSV")));
    const std::string r = c.ask(cmd);
    if (r.empty() || r[0] != '1') return r;
    d.sendAll(data);
    d.close();
    return c.reply();
  }
  std::string home;
};

TEST_F(FtpLoopHeldTest, AnotherSessionIsServedWhileTheDiskIsSlow) {
  const std::string data(1 << 20, 'n');
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> prepare;
    std::function<void(FtpClient&)> step;
  };
  const Case cases[] = {
      {"DELE", [](const std::string& h) { writeFile(h + "/gone.bin", std::string(1 << 20, 'g')); },
       [](FtpClient& c) { EXPECT_EQ(c.ask("DELE gone.bin"), "250 File removed."); }},
      {"RMD", [](const std::string& h) { std::filesystem::create_directories(h + "/empty"); },
       [](FtpClient& c) { EXPECT_EQ(c.ask("RMD empty"), "250 Directory removed."); }},
      {"RNTO onto a file",
       [](const std::string& h) {
         writeFile(h + "/from.bin", "from");
         writeFile(h + "/to.bin", std::string(1 << 20, 't'));
       },
       [](FtpClient& c) {
         EXPECT_EQ(c.ask("RNFR from.bin"), "350 Ready for destination name.");
         EXPECT_EQ(c.ask("RNTO to.bin"), "250 Renaming ok.");
       }},
      {"STOR of a new file and its end", [](const std::string&) {},
       [&](FtpClient& c) { EXPECT_EQ(upload(c, "STOR new.bin", data), "226 Transfer complete."); }},
      {"STOR over a file with bytes",
       [](const std::string& h) { writeFile(h + "/over.bin", std::string(1 << 20, 'o')); },
       [&](FtpClient& c) {
         EXPECT_EQ(upload(c, "STOR over.bin", data), "226 Transfer complete.");
       }},
      {"APPE", [](const std::string& h) { writeFile(h + "/app.bin", "start"); },
       [&](FtpClient& c) { EXPECT_EQ(upload(c, "APPE app.bin", data), "226 Transfer complete."); }},
      {"ABOR of an overwrite",
       [](const std::string& h) { writeFile(h + "/cut.bin", std::string(1 << 20, 'c')); },
       [](FtpClient& c) {
         DataConn d(epsvPort(c.ask("EPSV")));
         // By this reply the service has taken the data connection.
         EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
         EXPECT_EQ(c.ask("STOR cut.bin").substr(0, 4), "125 ");
         c.cmd("ABOR");
         EXPECT_EQ(c.reply(), "426 Transfer aborted via ABOR.");
         EXPECT_EQ(c.reply(), "226 ABOR command successful.");
       }},
      {"a new EPSV during an emptying",
       [](const std::string& h) { writeFile(h + "/cut2.bin", std::string(1 << 20, 'c')); },
       [](FtpClient& c) {
         DataConn d(epsvPort(c.ask("EPSV")));
         EXPECT_EQ(c.ask("NOOP"), "200 NOOP command successful.");
         EXPECT_EQ(c.ask("STOR cut2.bin").substr(0, 4), "125 ");
         c.cmd("EPSV");
         EXPECT_EQ(c.reply(), "426 Transfer aborted; 0 bytes transmitted.");
         EXPECT_EQ(c.reply().substr(0, 4), "229 ");
       }},
  };
  start();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    k.prepare(home);
    auto c = login();
    EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
    NoopWatch watch(login());
    blocking::setSlowDiskMs(kSlowMs);
    k.step(*c);
    // The work left behind (the close of a cut file) is over.
    EXPECT_TRUE(eventually([] { return DataChannel::closesRunning() == 0; }));
    const auto longest = watch.stop();
    blocking::setSlowDiskMs(0);
    EXPECT_FALSE(watch.failed());
    EXPECT_LE(longest, kBound) << std::chrono::duration<double, std::milli>(longest).count()
                               << " ms over " << watch.count() << " NOOPs";
  }
  EXPECT_FALSE(std::filesystem::exists(home + "/gone.bin"));
  EXPECT_FALSE(std::filesystem::exists(home + "/empty"));
  EXPECT_EQ(readFile(home + "/to.bin"), "from");
  EXPECT_EQ(std::filesystem::file_size(home + "/new.bin"), data.size());
  EXPECT_TRUE(readFile(home + "/over.bin") == data);
  EXPECT_EQ(std::filesystem::file_size(home + "/app.bin"), data.size() + 5);
  EXPECT_EQ(std::filesystem::file_size(home + "/cut.bin"), 0u);
  EXPECT_EQ(std::filesystem::file_size(home + "/cut2.bin"), 0u);
}

// ABOR while an upload's file is being closed: the upload's own reply comes
// first, then the ABOR's, each in its turn.
TEST_F(FtpLoopHeldTest, AborDuringAnUploadsCloseIsAnsweredAfterTheUpload) {
  start();
  auto c = login();
  EXPECT_EQ(c->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn d(epsvPort(c->ask("EPSV")));
  EXPECT_EQ(c->ask("STOR up.bin").substr(0, 1), "1");
  // The open ran off the loop too: once its work is counted out, the next
  // work off the loop is the upload's close.
  ASSERT_TRUE(eventually([] { return DataChannel::closesRunning() == 0; }));
  d.sendAll(std::string(256 * 1024, 'u'));
  blocking::setSlowDiskMs(kSlowMs);
  d.close();
  ASSERT_TRUE(eventually([] { return DataChannel::closesRunning() > 0; }));
  c->cmd("ABOR");
  c->cmd("NOOP");
  EXPECT_EQ(c->reply(), "226 Transfer complete.");
  EXPECT_EQ(c->reply(), "226 ABOR command successful.");
  EXPECT_EQ(c->reply(), "200 NOOP command successful.");
}

// A second writer of a file is refused until the first writer's close has
// returned, and takes the file after it.
TEST_F(FtpLoopHeldTest, ASecondWriterWaitsForTheFirstOnesClose) {
  start();
  auto a = login();
  auto b = login();
  EXPECT_EQ(a->ask("TYPE I"), "200 Type set to: Binary.");
  EXPECT_EQ(b->ask("TYPE I"), "200 Type set to: Binary.");
  DataConn d(epsvPort(a->ask("EPSV")));
  EXPECT_EQ(a->ask("STOR one.bin").substr(0, 1), "1");
  d.sendAll(std::string(64 * 1024, '1'));
  EXPECT_EQ(b->ask("APPE one.bin"), "450 File busy.");
  blocking::setSlowDiskMs(kSlowMs);
  d.close();
  ASSERT_TRUE(eventually([] { return DataChannel::closesRunning() > 0; }));
  EXPECT_EQ(b->ask("APPE one.bin"), "450 File busy.");
  EXPECT_EQ(a->reply(), "226 Transfer complete.");
  blocking::setSlowDiskMs(0);
  EXPECT_EQ(upload(*b, "APPE one.bin", "2"), "226 Transfer complete.");
  EXPECT_EQ(std::filesystem::file_size(home + "/one.bin"), 64u * 1024 + 1);
}

}  // namespace
}  // namespace kv::test
