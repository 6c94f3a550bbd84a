// readFile: a file's bytes, and a missing or unreadable file as a result of
// its own, never as an empty text.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/files.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/wait.h"

namespace kv::test {
namespace {

TEST(Harness, ReadFileTellsAMissingFileFromAnEmptyOne) {
  TempDir tmp;
  const std::string empty = tmp.sub("empty"), full = tmp.sub("full"), gone = tmp.sub("gone");
  std::ofstream(empty, std::ios::binary).flush();
  std::ofstream(full, std::ios::binary) << std::string("a\0b\n", 4);

  EXPECT_TRUE(readFile(empty));
  EXPECT_EQ(readFile(empty), "");
  EXPECT_EQ(readFile(full), std::string("a\0b\n", 4));
  EXPECT_EQ(readFile(full).text().size(), 4u);

  for (const std::string& p : {gone, tmp.path()}) {  // missing; a directory
    SCOPED_TRACE(p);
    EXPECT_FALSE(readFile(p));
    EXPECT_FALSE(readFile(p) == "");
    EXPECT_THROW((void)readFile(p).text(), std::runtime_error);
    EXPECT_THROW(
        {
          const std::string s = readFile(p);
          (void)s;
        },
        std::runtime_error);
    EXPECT_EQ(readFile(p), std::optional<std::string>());
    std::ostringstream shown;
    shown << readFile(p);
    EXPECT_EQ(shown.str(), "<cannot read " + p + ">");
  }
  EXPECT_EQ(readFile(empty), std::optional<std::string>(""));
  EXPECT_FALSE(readFile(empty) == std::optional<std::string>());
  EXPECT_EQ(readFile(gone), readFile(gone + "2"));
  EXPECT_FALSE(readFile(gone) == readFile(empty));
}

// A script held at a FIFO says so before it opens the FIFO: the writer
// waits for it. Here the reader stops itself between its announcement and
// its open and is let go only after the writer has begun, so the writer's
// first tries find no reader; the reader still gets the line.
TEST(Harness, AFifoWriterWaitsForTheReaderToOpenIt) {
  TempDir tmp;
  const std::string fifo = tmp.sub("gate"), got = tmp.sub("got");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(writeToFifoReader(fifo, "go\n", std::chrono::milliseconds(50)))
      << "no reader, yet written";

  ChildProcess reader(
      {"/bin/sh", "-c", "kill -STOP $$; read x < \"$0\"; printf %s \"$x\" > \"$1\"", fifo, got});
  // Stopped before its open.
  ASSERT_TRUE(waitUntil([&] {
    const std::string stat =
        readFile("/proc/" + std::to_string(reader.pid()) + "/stat").valueOr("");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "T") == 0;
  }));
  // Let go a moment after the writer begins: its first tries fail.
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(reader.pid(), SIGCONT);
  });
  EXPECT_TRUE(writeToFifoReader(fifo, "go\n"));
  waker.join();
  EXPECT_EQ(reader.waitExit(), 0);
  EXPECT_EQ(readFile(got), "go");
}

}  // namespace
}  // namespace kv::test
