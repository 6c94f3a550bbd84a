/*
 * Checks the file name and file access functions against a real file system. The path tests mostly
 * compare strings, while the FileNamesTree tests work in a temporary directory with names that are
 * not UTF-8, which must pass through each call byte for byte. Errors are expected as exceptions
 * that carry errno and the name as given. The last tests cover reads with a size limit and writes
 * that the kernel accepts only in pieces.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/errors.h"
#include "support/tempdir.h"

namespace kv {
namespace {

TEST(FileNamesPaths, JoinSplitAndFriends) {
  EXPECT_EQ(fs::join("a"), "a");
  EXPECT_EQ(fs::join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(fs::join("a/", "b"), "a/b");
  // An absolute part discards what stands before it.
  EXPECT_EQ(fs::join("a", "/abs", "c"), "/abs/c");
  EXPECT_EQ(fs::join("", "b"), "b");
  // An empty last part leaves a trailing slash, whereas an empty first part adds none.
  EXPECT_EQ(fs::join("a", ""), "a/");
  EXPECT_THROW(fs::join(std::vector<std::string_view>{}), TypeError);

  // The split is at the last slash. The head then loses its trailing slashes, so "a///b" gives
  // "a", unless it consists of slashes only, so "//b" keeps "//".
  struct Case {
    const char* in;
    const char* head;
    const char* tail;
  } cases[] = {
      {"/srv/a/b.txt", "/srv/a", "b.txt"},
      {"b.txt", "", "b.txt"},
      {"/b", "/", "b"},
      {"//b", "//", "b"},
      {"a//b/", "a//b", ""},
      {"a///b", "a", "b"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs::split(c.in), (std::pair<std::string, std::string>{c.head, c.tail})) << c.in;
    EXPECT_EQ(fs::dirname(c.in), c.head);
    EXPECT_EQ(fs::basename(c.in), c.tail);
  }
  EXPECT_TRUE(fs::isabs("/x"));
  EXPECT_FALSE(fs::isabs("x/"));
  EXPECT_EQ(fs::normcase("AbC"), "AbC");
}

// Exactly two leading slashes are kept, as POSIX gives them a meaning of their own, while three or
// more become one. A ".." at the root vanishes, but one that leads out of a relative path stays:
// in "a/../../b" the first cancels "a" and the second remains, giving "../b".
TEST(FileNamesPaths, Normpath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"a//b/./c/", "a/b/c"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"//x", "//x"},
      {"///x/.", "/x"},
      {"a/..", "."},
      {"/", "/"},
      {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(fs::normpath(c.in), c.want) << c.in;
}

// The form for names built from configuration folds "//" as well and is
// otherwise the same.
TEST(FileNamesPaths, NormpathWithOneLeadingSlash) {
  // In "/a/b/../../../c" two of the ".." cancel "b" and "a", and the third has nothing above the
  // root to remove, so "/c" is left.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"//x", "/x"},         {"//a//b//", "/a/b"},
      {"///x/.", "/x"},      {"/a/b/../../../c", "/c"},
      {"a/../../b", "../b"}, {"", "."},
      {"//", "/"},           {"a//b", "a/b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fs::normpath(c.in, fs::LeadingSlashes::One), c.want) << c.in;
}

TEST(FileNamesPaths, AbspathJoinsTheWorkingDirectory) {
  const std::string cwd = fs::getcwd();
  EXPECT_EQ(fs::abspath("a/./b/.."), fs::normpath(cwd + "/a"));
  EXPECT_EQ(fs::abspath("/x/../y"), "/y");
  EXPECT_EQ(fs::abspath("//x"), "//x");
  EXPECT_EQ(fs::abspath("//x", fs::LeadingSlashes::One), "/x");
  EXPECT_EQ(fs::abspath(""), fs::normpath(cwd));
}

TEST(FileNamesPaths, ExpandUser) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  // HOME may be set with a trailing slash. It is cut from the expected value, since the result has
  // a single slash between the home directory and the rest.
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  EXPECT_EQ(fs::expanduser("~/x"), h + "/x");
  EXPECT_EQ(fs::expanduser("~root/x"), "/root/x");
  // An unknown user leaves the name unchanged instead of raising an error, and a tilde counts only
  // at the start of the name.
  EXPECT_EQ(fs::expanduser("~no_such_user_kv/x"), "~no_such_user_kv/x");
  EXPECT_EQ(fs::expanduser("a/~"), "a/~");
}

class FileNamesTree : public ::testing::Test {
 protected:
  test::TempDir dir;
  const std::string utf8Name = "caf\xc3\xa9 \xe2\x82\xac";
  const std::string rawName = "bad\xff\xfename";  // not UTF-8
};

TEST_F(FileNamesTree, NonUtf8NamesStayReachable) {
  const std::string d = dir.path();
  fs::mkdir(fs::join(d, utf8Name));
  fs::File f = fs::kv_open(fs::join(d, rawName), {.mode = "w"});
  ASSERT_TRUE(f);
  std::fputs("data", f.get());
  // Closes the stream, which flushes the buffered text. Without it the size check below could see
  // an empty file.
  f.reset();

  auto names = fs::listdir(d);
  // A directory is listed in no particular order. After sorting, "bad..." comes before "caf...".
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names, (std::vector<std::string>{rawName, utf8Name}));
  // Every listed name works as given.
  for (const auto& n : names) EXPECT_TRUE(fs::exists(fs::join(d, n))) << n;
  EXPECT_TRUE(fs::isdir(fs::join(d, utf8Name)));
  EXPECT_TRUE(fs::isfile(fs::join(d, rawName)));
  EXPECT_EQ(fs::getsize(fs::join(d, rawName)), 4);

  // The added byte starts a two-byte sequence that never ends, so the new name is not UTF-8
  // either, and it lies below a directory whose name is.
  const std::string moved = fs::join(d, utf8Name, rawName + "\xc3");
  fs::rename(fs::join(d, rawName), moved);
  EXPECT_FALSE(fs::exists(fs::join(d, rawName)));
  EXPECT_EQ(fs::listdir(fs::join(d, utf8Name)), std::vector<std::string>{rawName + "\xc3"});
  fs::chmod(moved, 0600);
  EXPECT_EQ(fs::stat(moved).st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::access(moved, R_OK));
  // The order matters: rmdir takes only an empty directory, so the file has to go first.
  fs::remove(moved);
  fs::rmdir(fs::join(d, utf8Name));
  EXPECT_TRUE(fs::listdir(d).empty());
}

TEST_F(FileNamesTree, LinksAndDirectories) {
  const std::string d = dir.path();
  const std::string target = fs::join(d, rawName);
  fs::makedirs(fs::join(target, "x", "y"));
  EXPECT_TRUE(fs::isdir(fs::join(target, "x", "y")));
  // A directory that already exists is an error by default; the third argument of the next call
  // accepts it.
  EXPECT_THROW(fs::makedirs(fs::join(target, "x")), OsError);
  fs::makedirs(fs::join(target, "x"), 0777, true);

  const std::string link = fs::join(d, "link\xfe");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  EXPECT_TRUE(fs::islink(link));
  EXPECT_EQ(fs::readlink(link), target);
  // Both sides go through realpath because the temporary directory may itself lie below a symbolic
  // link.
  EXPECT_EQ(fs::realpath(fs::join(link, "x", "..", "x")), fs::realpath(fs::join(target, "x")));
  EXPECT_FALSE(S_ISLNK(fs::stat(link).st_mode));
  EXPECT_TRUE(S_ISLNK(fs::lstat(link).st_mode));

  const std::string dangling = fs::join(d, "dangling");
  ASSERT_EQ(::symlink("/nonexistent/kv", dangling.c_str()), 0);
  // exists follows the link to a target that is not there, while lexists asks about the link
  // itself. The unlink below likewise acts on the link.
  EXPECT_FALSE(fs::exists(dangling));
  EXPECT_TRUE(fs::lexists(dangling));
  fs::unlink(dangling);
  EXPECT_FALSE(fs::lexists(dangling));
  EXPECT_GT(fs::getmtime(target), 1e9);
}

TEST_F(FileNamesTree, ErrorsCarryErrnoAndName) {
  const std::string missing = fs::join(dir.path(), "missing\xff");
  try {
    fs::stat(missing);
    FAIL();
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.filename(), missing);
  }
  EXPECT_THROW(fs::listdir(missing), OsError);
  EXPECT_THROW(fs::rmdir(dir.path() + "/../" + fs::basename(dir.path()) + "/nope"), OsError);
  EXPECT_THROW(fs::kv_open(missing), OsError);
  // The bad mode is reported although the file does not exist either, so the mode is checked
  // before the file is opened.
  EXPECT_THROW(fs::kv_open(missing, {.mode = "rw"}), ValueError);
  // The explicit length keeps the zero byte in the string. Passed on as a C string, the name would
  // end there and "a" would be looked up instead. stat refuses such a name, and exists answers
  // false.
  EXPECT_THROW(fs::stat(std::string("a\0b", 3)), ValueError);
  EXPECT_FALSE(fs::exists(std::string("a\0b", 3)));
}

TEST_F(FileNamesTree, CwdAndEncoding) {
  const std::string before = fs::getcwd();
  const std::string sub = fs::join(dir.path(), utf8Name);
  fs::mkdir(sub);
  fs::chdir(sub);
  // getcwd returns the path with links resolved, so the expected value has to be resolved too.
  EXPECT_EQ(fs::getcwd(), fs::realpath(sub));
  // The working directory belongs to the whole process. It is put back before the fixture's
  // directory goes away, so later tests do not run from a removed one.
  fs::chdir(before);
  EXPECT_FALSE(fs::kv_getfilesystemencoding().empty());
}

TEST_F(FileNamesTree, OpenedStreamsAreCloseOnExec) {
  fs::File f = fs::kv_open(fs::join(dir.path(), "f"), {.mode = "a", .buffering = 0});
  ASSERT_TRUE(f);
  EXPECT_TRUE(::fcntl(fileno(f.get()), F_GETFD) & FD_CLOEXEC);
}

TEST(FileNamesBoundedRead, StopsBeyondTheLimit) {
  test::TempDir tmp;
  // The limit is 100 in each case: a file of exactly 100 bytes is still read, and 101 is the first
  // size refused.
  const struct {
    std::size_t size;
    bool fits;
  } cases[] = {{0, true}, {10, true}, {100, true}, {101, false}, {100000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string path = tmp.sub("f");
    {
      // The inner block closes the stream and so flushes it before the file is opened again for
      // reading. Mode "w" empties what the previous case left under the same name.
      fs::File f = fs::kv_open(path, {.mode = "w"});
      const std::string data(c.size, 'x');
      std::fwrite(data.data(), 1, data.size(), f.get());
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.fits) {
      EXPECT_EQ(fs::readBounded(fd, path, 100), std::string(c.size, 'x'));
    } else {
      try {
        fs::readBounded(fd, path, 100);
        ADD_FAILURE() << "no error";
      } catch (const OsError& e) {
        EXPECT_EQ(e.code(), EFBIG);
        EXPECT_EQ(e.filename(), path);
      }
    }
    ::close(fd);
  }
}

TEST(FileNamesWriteAll, WritesEverythingThroughAPipeAndNamesTheFileOnError) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // More than a pipe holds at once: the writes come in pieces.
  const std::string data(1 << 20, 'z');
  std::string got;
  // The reader has to run before writeAll starts. With nobody emptying the pipe, the write would
  // block for good once it is full.
  std::thread reader([&] {
    char buf[8192];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  fs::writeAll(p[1], data, "pipe");
  ::close(p[1]);
  // The closed write end lets the reader's loop finish, and only after the join may got be read
  // here.
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, data);

  // The descriptor is open for reading only, so the write fails with EBADF whatever the device
  // would accept.
  const int ro = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  try {
    fs::writeAll(ro, "x", "/dev/null");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EBADF);
    EXPECT_EQ(e.filename(), "/dev/null");
  }
  ::close(ro);
}

TEST(FileNamesBoundedRead, ChunkReaderAsksForNoMoreThanNeeded) {
  // A reader that would hand out 10 bytes per call for ever.
  std::vector<std::size_t> asked;
  auto reader = [&](std::size_t max) {
    asked.push_back(max);
    return std::string(std::min<std::size_t>(max, 10), 'y');
  };
  EXPECT_THROW(fs::readBounded(reader, "stream", 25), OsError);
  ASSERT_FALSE(asked.empty());
  // One byte past the limit of 25 is enough to prove the stream too long, so no single request
  // needs to exceed 26.
  for (std::size_t m : asked) EXPECT_LE(m, 26u);
}

}  // namespace
}  // namespace kv
