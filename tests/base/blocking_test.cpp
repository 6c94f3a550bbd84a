#include "base/blocking.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/paths.h"
#include "support/tempdir.h"

namespace {

using kv::blocking::AllowBlocking;
using kv::blocking::LoopThread;

// A file of a few bytes, open for writing.
int writtenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0 && ::write(fd, "data", 4) != 4) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Preparation, not what is tested: allowed on any thread.
void touch(const std::string& path) {
  AllowBlocking allow;
  int fd = writtenFile(path);
  if (fd >= 0) ::close(fd);
}

struct Primitive {
  const char* name;  // as the fault names it
  // Calls the primitive once in `dir`; true when it did what was asked.
  std::function<bool(const std::string& dir)> call;
};

const Primitive kPrimitives[] = {
    {"unlink",
     [](const std::string& d) {
       touch(d + "/f");
       return ::unlink((d + "/f").c_str()) == 0;
     }},
    {"unlinkat",
     [](const std::string& d) {
       touch(d + "/f");
       return ::unlinkat(AT_FDCWD, (d + "/f").c_str(), 0) == 0;
     }},
    {"rmdir",
     [](const std::string& d) {
       ::mkdir((d + "/s").c_str(), 0700);
       return ::rmdir((d + "/s").c_str()) == 0;
     }},
    {"rename",
     [](const std::string& d) {
       touch(d + "/a");
       return ::rename((d + "/a").c_str(), (d + "/b").c_str()) == 0;
     }},
    {"renameat",
     [](const std::string& d) {
       touch(d + "/a");
       return ::renameat(AT_FDCWD, (d + "/a").c_str(), AT_FDCWD, (d + "/b").c_str()) == 0;
     }},
    {"renameat2",
     [](const std::string& d) {
       touch(d + "/a");
       return ::renameat2(AT_FDCWD, (d + "/a").c_str(), AT_FDCWD, (d + "/b").c_str(), 0) == 0;
     }},
    {"ftruncate",
     [](const std::string& d) {
       int fd = writtenFile(d + "/f");
       bool ok = ::ftruncate(fd, 0) == 0;
       kv::blocking::AllowBlocking allow;
       ::close(fd);
       return ok;
     }},
    {"fsync",
     [](const std::string& d) {
       int fd = writtenFile(d + "/f");
       bool ok = ::fsync(fd) == 0;
       kv::blocking::AllowBlocking allow;
       ::close(fd);
       return ok;
     }},
    {"fdatasync",
     [](const std::string& d) {
       int fd = writtenFile(d + "/f");
       bool ok = ::fdatasync(fd) == 0;
       kv::blocking::AllowBlocking allow;
       ::close(fd);
       return ok;
     }},
    {"sync_file_range",
     [](const std::string& d) {
       int fd = writtenFile(d + "/f");
       bool ok = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
       kv::blocking::AllowBlocking allow;
       ::close(fd);
       return ok;
     }},
    {"syncfs",
     [](const std::string& d) {
       int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       bool ok = ::syncfs(fd) == 0;
       ::close(fd);
       return ok;
     }},
    {"close of a file written",
     [](const std::string& d) {
       int fd = writtenFile(d + "/f");
       return fd >= 0 && ::close(fd) == 0;
     }},
    {"pthread_join",
     [](const std::string&) {
       std::thread t([] {});
       t.join();
       return true;
     }},
    {"waitpid",
     [](const std::string&) {
       pid_t pid = ::fork();
       if (pid == 0) ::_exit(0);
       int status = 0;
       return ::waitpid(pid, &status, 0) == pid;
     }},
    {"the removal of a directory tree",
     [](const std::string& d) {
       ::mkdir((d + "/t").c_str(), 0700);
       int dir = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
       kv::removeTreeAt(dir, "t", d + "/t");
       ::close(dir);
       return true;
     }},
};

void PrintTo(const Primitive& p, std::ostream* os) {
  *os << p.name;
}

class Rule : public ::testing::TestWithParam<Primitive> {
 protected:
  kv::test::TempDir tmp_;
};

TEST_P(Rule, FailsOnAMarkedThreadAndNamesThePrimitive) {
  const Primitive& p = GetParam();
  const std::string dir = tmp_.path();
  EXPECT_DEATH(
      {
        LoopThread mark("test");
        p.call(dir);
      },
      std::string("blocking call ") + p.name + " on the test loop's thread");
}

TEST_P(Rule, RunsOnAThreadThatIsNotMarked) {
  const Primitive& p = GetParam();
  EXPECT_TRUE(p.call(tmp_.path())) << p.name;
}

TEST_P(Rule, RunsOnAMarkedThreadWhereTheRuleIsLifted) {
  const Primitive& p = GetParam();
  LoopThread mark("test");
  AllowBlocking allow;
  EXPECT_TRUE(p.call(tmp_.path())) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Primitives, Rule, ::testing::ValuesIn(kPrimitives),
                         [](const ::testing::TestParamInfo<Primitive>& info) {
                           std::string n;
                           for (const char* c = info.param.name; *c; ++c)
                             n += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           return n;
                         });

TEST(RuleEdges, WhatALoopMayDoStaysAllowed) {
  kv::test::TempDir tmp;
  const std::string f = tmp.sub("f");
  touch(f);
  LoopThread mark("test");
  // A file only read, a pipe, a wait that does not wait.
  int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::close(fd), 0);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(::close(p[0]), 0);
  EXPECT_EQ(::close(p[1]), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  struct stat st;
  EXPECT_EQ(::stat(f.c_str(), &st), 0);
  {
    AllowBlocking allow;
    ::unlink(f.c_str());
  }
}

TEST(RuleEdges, TheMarkEndsWithItsScopeAndAnotherThreadIsFree) {
  {
    LoopThread mark("test");
    EXPECT_STREQ(kv::blocking::loopOfThisThread(), "test");
    const char* other = "unset";
    std::thread t([&] { other = kv::blocking::loopOfThisThread(); });
    AllowBlocking allow;  // the join itself
    t.join();
    EXPECT_EQ(other, nullptr);
  }
  EXPECT_EQ(kv::blocking::loopOfThisThread(), nullptr);
}

TEST(SlowDisk, TheHookDelaysTheFilePrimitivesOnEveryThread) {
  kv::test::TempDir tmp;
  touch(tmp.sub("f"));
  kv::blocking::setSlowDiskMs(300);
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] { ::unlink(tmp.sub("f").c_str()); });
  t.join();
  const auto took = std::chrono::steady_clock::now() - start;
  kv::blocking::setSlowDiskMs(0);
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("f")));
}

}  // namespace

namespace {

TEST(KnownWaits, LetTheirKindPassAndNoOther) {
  kv::test::TempDir tmp;
  const std::string dir = tmp.path();
  EXPECT_DEATH(
      {
        LoopThread mark("test");
        kv::blocking::KnownWait known(kv::blocking::Kind::Thread, "a join still on the loop");
        std::thread t([] {});
        t.join();  // passes
        touch(dir + "/f");
        ::unlink((dir + "/f").c_str());  // fails: another kind
      },
      "blocking call unlink on the test loop's thread");
  {
    LoopThread mark("test");
    kv::blocking::KnownWait known(kv::blocking::Kind::File, "a removal still on the loop");
    touch(dir + "/g");
    EXPECT_EQ(::unlink((dir + "/g").c_str()), 0);
  }
  // The scope's end takes the kind back.
  EXPECT_DEATH(
      {
        LoopThread mark("test");
        { kv::blocking::KnownWait known(kv::blocking::Kind::File, "a removal still on the loop"); }
        ::unlink((dir + "/h").c_str());
      },
      "blocking call unlink");
}

}  // namespace
