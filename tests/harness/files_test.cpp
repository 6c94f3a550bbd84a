// readFile: a file's bytes, and a missing or unreadable file as a result of
// its own, never as an empty text.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "support/files.h"
#include "support/tempdir.h"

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

}  // namespace
}  // namespace kv::test
