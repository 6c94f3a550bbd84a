// The user agent's resolution of a path while the tree changes under it: a
// change between two of its steps is staged at a fixed step, and the answer
// is either a name that leads, with no link on the way, to what is there at
// the end, or a refusal.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/tempdir.h"
#include "useragent/agent.h"

namespace kv::test {
namespace {

// Swaps two names at once, whatever their kinds.
void exchange(const std::string& a, const std::string& b) {
  ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0)
      << a << " " << b << ": " << std::strerror(errno);
}

struct Resolved {
  int code = 0;  // 0: resolved
  std::string rel;
};

Resolved resolveIn(const std::string& dir, const std::string& path,
                   const std::function<void(int)>& beforeStep) {
  UniqueFd base(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(base);
  try {
    return {0, ua::resolveBeneath(base.get(), path, path, beforeStep)};
  } catch (const ua::Failure& f) {
    return {f.code, {}};
  }
}

TEST(UaResolve, AChangeWhileResolvingFailsClosed) {
  struct Case {
    const char* name;
    std::string path;
    int atStep;  // the step before which the tree changes; -1: never
    std::function<void(const TempDir&)> change;
    int code;         // 0: resolved to `rel`
    std::string rel;  // when resolved
  };
  const std::vector<Case> cases{
      {"nothing changes", "dA/f.txt", -1, nullptr, 0, "dA/f.txt"},
      {"nothing changes, a missing rest as written", "dA/no/x", -1, nullptr, 0, "dA/no/x"},
      {"nothing changes, through links", "alias/f.txt", -1, nullptr, 0, "Tool.jar"},
      // dA was a directory when it was examined and is a link to the one
      // holding the forbidden file's alias when the next step reads in it.
      {"a resolved directory becomes a link", "dA/f.txt", 1,
       [](const TempDir& t) { exchange(t.sub("dA"), t.sub("linkToJars")); }, EAGAIN, ""},
      // The same directory under another name, and a link to it in its place.
      {"a directory becomes a link to itself", "dA/f.txt", 1,
       [](const TempDir& t) {
         ASSERT_EQ(::rename(t.sub("dA").c_str(), t.sub("dA.real").c_str()), 0);
         ASSERT_EQ(::symlink("dA.real", t.sub("dA").c_str()), 0);
       },
       EAGAIN, ""},
      // The last component, examined as a file, is a link once the walk is
      // over.
      {"the last component becomes a link", "dA/f.txt", 2,
       [](const TempDir& t) { exchange(t.sub("dA/f.txt"), t.sub("dA/toJar")); }, EAGAIN, ""},
      // A name missing when examined (kept as written) is there when the
      // walk ends, as a link to the forbidden file.
      {"a missing name appears", "dA/new.txt", 2,
       [](const TempDir& t) {
         ASSERT_EQ(::symlink("../Tool.jar", t.sub("dA/new.txt").c_str()), 0);
       },
       EAGAIN, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    t.write("Tool.jar", "MZ");
    t.write("dA/f.txt", "hello");
    ASSERT_EQ(::mkdir(t.sub("jars").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("../Tool.jar", t.sub("jars/f.txt").c_str()), 0);
    ASSERT_EQ(::symlink("jars", t.sub("linkToJars").c_str()), 0);
    ASSERT_EQ(::symlink("jars", t.sub("alias").c_str()), 0);
    ASSERT_EQ(::symlink("../Tool.jar", t.sub("dA/toJar").c_str()), 0);
    bool changed = false;
    const Resolved r = resolveIn(t.path(), c.path, [&](int step) {
      if (step == c.atStep && !changed) {
        changed = true;
        c.change(t);
      }
    });
    EXPECT_EQ(changed, c.atStep >= 0);
    EXPECT_EQ(r.code, c.code) << r.rel;
    if (c.code == 0) EXPECT_EQ(r.rel, c.rel);
  }
}

}  // namespace
}  // namespace kv::test
