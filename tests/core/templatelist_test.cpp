#include "core/templatelist.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;

using kv::test::writeFile;

void zipDir(const std::string& dir, const std::string& archive) {
  SpawnOptions o;
  o.argv = {"zip", "-qr", archive, "."};
  o.cwd = dir;
  Process p = Process::spawn(o);
  Collected c = collect(p);
  ASSERT_TRUE(c.status && c.status->exited() && c.status->exitCode() == 0) << c.err;
}

class TemplateListTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
    dir = tmp.sub("templates");
    fs::create_directories(dir);
  }
  // "name|template" for each record, sorted (the listing order is the
  // directory's own).
  std::vector<std::string> list() {
    std::vector<std::string> out;
    listTemplates(dir, [&](const TemplateRecord& r) { out.push_back(r.name + "|" + r.templ); });
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> warnings() {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < log->lines.size(); ++i)
      if (log->levels[i] == logging::WARNING) out.push_back(log->lines[i]);
    return out;
  }

  test::TempDir tmp;
  std::string dir;
  std::shared_ptr<test::CaptureHandler> log;
};

TEST_F(TemplateListTest, AnEmptyDirectoryListsNothing) {
  EXPECT_TRUE(list().empty());
}

TEST_F(TemplateListTest, DirectoriesWithAndWithoutADescription) {
  writeFile(dir + "/survival/template.conf", "[general]\nname = Survival Island\n");
  writeFile(dir + "/nokey/template.conf", "[general]\nauthor = me\n");
  writeFile(dir + "/broken/template.conf", "no section header\n");
  fs::create_directories(dir + "/plain");
  fs::create_directories(dir + "/dirlike.zip");
  fs::create_directories(dir + "/.hidden");
  EXPECT_EQ(list(), (std::vector<std::string>{".hidden|.hidden", "Survival Island|survival",
                                              "broken|broken", "dirlike.zip|dirlike.zip",
                                              "nokey|nokey", "plain|plain"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TemplateListTest, ArchivesAreReadInProcess) {
  tmp.write("a/template.conf", "[general]\nname = Skyblock\n");
  tmp.write("a/world/level.dat", "x");
  zipDir(tmp.sub("a"), dir + "/sky.zip");
  tmp.write("b/template.conf", "garbage without a header\n");
  zipDir(tmp.sub("b"), dir + "/unparsable.zip");
  EXPECT_EQ(list(), (std::vector<std::string>{"Skyblock|sky", "unparsable|unparsable"}));
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TemplateListTest, BrokenArchivesAreLeftOutWithAWarning) {
  writeFile(dir + "/fake.zip", "not an archive");
  tmp.write("c/sub/template.conf", "[general]\nname = Deep\n");
  zipDir(tmp.sub("c"), dir + "/nested.zip");
  tmp.write("d/template.conf",
            "[general]\nname = Big\n# " + std::string(kMaxTemplateConfBytes, 'x') + "\n");
  zipDir(tmp.sub("d"), dir + "/big.zip");
  // Not templates at all, and not worth a word.
  tmp.write("e/template.conf", "[general]\nname = Upper\n");
  zipDir(tmp.sub("e"), dir + "/upper.ZIP");
  writeFile(dir + "/readme.txt", "hello");

  EXPECT_TRUE(list().empty());
  auto w = warnings();
  std::sort(w.begin(), w.end());
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0],
            "Failed to get template information for \"big.zip\": Member 'template.conf' is "
            "larger than 1048576 bytes\n");
  EXPECT_EQ(w[1], "Failed to get template information for \"fake.zip\": Not a zip archive\n");
  EXPECT_EQ(w[2],
            "Failed to get template information for \"nested.zip\": There is no item named "
            "'template.conf' in the archive\n");
}

TEST_F(TemplateListTest, AMissingTemplatesDirectoryFailsTheListing) {
  dir = tmp.sub("missing");
  try {
    list();
    FAIL() << "listed a missing directory";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
}

// A FIFO where an archive or a description is expected is a trap: opening it
// for reading waits for a writer, and the daemon would hang with it. The
// listing runs in a thread; if it is still busy after a generous wait, the
// test opens the FIFOs for writing itself so the listing can end, and fails.
TEST_F(TemplateListTest, AFifoIsSkippedWithoutWaitingForAWriter) {
  ASSERT_EQ(::mkfifo((dir + "/x.zip").c_str(), 0600), 0);
  fs::create_directories(dir + "/piped");
  ASSERT_EQ(::mkfifo((dir + "/piped/template.conf").c_str(), 0600), 0);
  tmp.write("a/template.conf", "[general]\nname = Skyblock\n");
  zipDir(tmp.sub("a"), dir + "/sky.zip");

  std::promise<std::vector<std::string>> done;
  auto result = done.get_future();
  std::thread lister([&] { done.set_value(list()); });
  const bool finished = result.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // A waiting open of a FIFO returns once a writer comes; the listing may
  // reach the next FIFO only after that, so keep coming until it is done.
  while (result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const char* fifo : {"/x.zip", "/piped/template.conf"}) {
      const int w = ::open((dir + fifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (w >= 0) ::close(w);
    }
  }
  lister.join();
  ASSERT_TRUE(finished) << "the listing waited in open() for a writer";

  EXPECT_EQ(result.get(), (std::vector<std::string>{"Skyblock|sky", "piped|piped"}));
  const auto w = warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0],
            "Failed to get template information for \"x.zip\": [Errno 22] Not a regular "
            "file: '" +
                dir + "/x.zip'\n");
}

}  // namespace
}  // namespace kv
