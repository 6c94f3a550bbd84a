#include "support/tempdir.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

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

TEST(Harness, TempDirWritesAndReadsFilesBeneathIt) {
  kv::test::TempDir d;
  const std::string p = d.write("a/b/f", std::string("x\0y", 3), 0640);
  EXPECT_EQ(p, d.sub("a/b/f"));
  EXPECT_EQ(d.read("a/b/f"), std::string("x\0y", 3));
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // A rewrite replaces the bytes and sets the mode asked for, also the default.
  d.write("a/b/f", "z");
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(d.read("a/b/f"), "z");
  // A missing file is not read, and is never taken for an empty one.
  EXPECT_FALSE(d.read("a/none"));
  EXPECT_FALSE(d.read("a/none") == "");
  // Writing where a directory stands fails loudly.
  EXPECT_THROW(d.write("a/b", "x"), std::system_error);
}
