#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

TEST(Harness, TempDirIsRemovedWithItsContents) {
  std::string path;
  {
    kv::test::TempDir d;
    path = d.path();
    std::filesystem::create_directories(d.sub("a/b"));
    std::ofstream(d.sub("a/b/f")) << "x";
    EXPECT_TRUE(std::filesystem::exists(d.sub("a/b/f")));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}
