/*
 * Confines paths to a base directory, copies and removes directory trees and filters file names,
 * with real links, modes and special files as input. JailTest builds one tree full of links and
 * checks both ways of confinement on it: Global::jail, which returns a resolved name, and
 * openBeneath, which returns an open descriptor. Checks that could block or that need an account
 * without root's rights run in a forked child, which reports through its exit status. FileNameTest
 * changes process-wide settings and therefore saves and restores them around each test.
 */
#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/globals.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using kv::Global;

namespace {

using kv::test::readFile;
using kv::test::writeFile;

mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask keeps the set-id and sticky bits along with the permissions, which the copy test
  // needs for 02750. stat follows links, so a link reports the mode of its target.
  return st.st_mode & 07777;
}

// Turns a refusal into nullopt, so that a table can hold results and refusals in one column. The
// message check keeps another file error from passing as a refusal.
std::optional<std::string> jailed(const std::string& base, const std::string& path) {
  try {
    return Global::jail(base, path);
  } catch (const kv::OsError& e) {
    EXPECT_STREQ(e.what(), "File not in base directory");
    return std::nullopt;
  }
}

// A tree with a real (canonical) root:
//   s1/ s1/a/ s1/f  s10/x  s1/out -> <root>/s10  s1/in -> a  s1/dangling -> /nonexistent/deep
//   s1/loop -> loop   s1/l1 -> ../s10/l2, s10/l2 -> ../s1/l1   link1 -> s1
class JailTest : public kv::test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // Results come back with links resolved. If the temporary directory itself lay behind a link,
    // expected strings built from the plain path would not match.
    root = fs::canonical(dir.path()).string();
    fs::create_directories(root + "/s1/a");
    fs::create_directories(root + "/s10");
    writeFile(root + "/s1/f", "f");
    writeFile(root + "/s10/x", "x");
    fs::create_directory_symlink(root + "/s10", root + "/s1/out");
    // A relative target counts from the directory that holds the link, so this one leads to s1/a.
    fs::create_directory_symlink("a", root + "/s1/in");
    fs::create_symlink("/nonexistent/deep", root + "/s1/dangling");
    fs::create_symlink("loop", root + "/s1/loop");
    // Together with the next link this forms a loop of two steps through two directories, beside
    // the link above that names itself.
    fs::create_symlink("../s10/l2", root + "/s1/l1");
    fs::create_symlink("../s1/l1", root + "/s10/l2");
    fs::create_directory_symlink("s1", root + "/link1");
  }
  kv::test::TempDir dir;
  std::string root;
};

}  // namespace

TEST_F(JailTest, ResolvesAndConfines) {
  const std::string s1 = root + "/s1";
  struct Case {
    std::string base, path;
    std::optional<std::string> result;  // nullopt: refused
  };
  // Links are resolved before ".." is applied. "out/../s1/f" goes to <root>/s10, up to <root> and
  // down to s1/f, which is inside; cancelling the text first would give s1/s1/f. "dangling/../x"
  // becomes /nonexistent/x and is refused although nothing exists there. "missing/../../s10"
  // climbs from s1 to <root> and ends in s10, so it is refused as well. With "/" as the base there
  // is no outside.
  const Case cases[] = {
      {s1, s1, s1},
      {s1 + "/", s1 + "/.", s1},
      {s1, s1 + "/f", s1 + "/f"},
      {s1, root + "/s10/x", std::nullopt},  // prefix of the text, not of the components
      {s1, s1 + "/../s10/x", std::nullopt},
      {s1, s1 + "/./a/../b", s1 + "/b"},
      {s1, s1 + "//a///b/", s1 + "/a/b"},
      {s1, s1 + "/new/deeper/file", s1 + "/new/deeper/file"},  // not there yet
      {s1, s1 + "/missing/../f", s1 + "/f"},                   // ".." after a missing component
      {s1, s1 + "/missing/../../s10", std::nullopt},
      {s1, s1 + "/out/x", std::nullopt},     // link inside pointing outside
      {s1, s1 + "/out/../s1/f", s1 + "/f"},  // ".." applies to the link's target
      {s1, s1 + "/in/g", s1 + "/a/g"},       // link inside pointing inside
      {s1, s1 + "/dangling/../x", std::nullopt},
      {s1, s1 + "/loop/x", s1 + "/loop/x"},  // loops end resolution, rest as written
      {s1, s1 + "/l1/x", s1 + "/l1/x"},
      {root + "/link1", root + "/link1/f", s1 + "/f"},  // base through a link
      {root + "/link1", s1 + "/f", s1 + "/f"},
      {"/", "/etc/../usr", "/usr"},
      {"/", s1 + "/out/x", root + "/s10/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jailed(c.base, c.path), c.result) << c.base << " | " << c.path;
  }
}

TEST_F(JailTest, RefusalLogsOneWarning) {
  auto cap = capture();
  const std::string s1 = root + "/s1";
  EXPECT_THROW(Global::jail(s1, s1 + "/../s10/x"), kv::OsError);
  // The warning names the path as written and also the place it resolves to, since the first alone
  // may not show why it was refused.
  EXPECT_EQ(cap->take(),
            std::vector<std::string>{"Attempted file access outside of \"" + s1 + "\": \"" + s1 +
                                     "/../s10/x\" (target: \"" + root + "/s10/x\")\n"});
  EXPECT_EQ(cap->levels, std::vector<int>{kv::logging::WARNING});
  Global::jail(s1, s1 + "/f");
  // The earlier take() has emptied the capture, so this sees just what the permitted call logged.
  EXPECT_TRUE(cap->take().empty());
}

TEST_F(JailTest, RelativeNamesAreTakenFromTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back at the end for later
  // tests.
  const auto old = fs::current_path();
  fs::current_path(root + "/s1");
  EXPECT_EQ(kv::fs::realpath(""), root + "/s1");
  EXPECT_EQ(kv::fs::realpath("in/../f"), root + "/s1/f");
  EXPECT_EQ(Global::jail(".", "f"), root + "/s1/f");
  // An empty base means the working directory, here s1, and "out" is a link that leads to s10.
  EXPECT_EQ(jailed("", "out"), std::nullopt);
  fs::current_path(old);
}

TEST_F(JailTest, OpenBeneathStaysInside) {
  const std::string s1 = root + "/s1";
  // The returned descriptor converts to true when open and is closed at the end of the statement.
  EXPECT_TRUE(kv::openBeneath(s1, "f", O_RDONLY));
  EXPECT_TRUE(kv::openBeneath(s1, "in/../f", O_RDONLY));
  // O_EXCL makes the call fail if the file exists already, so success proves that it was created
  // here.
  kv::UniqueFd created = kv::openBeneath(s1, "a/new", O_WRONLY | O_CREAT | O_EXCL, 0640);
  EXPECT_TRUE(created);
  EXPECT_TRUE(fs::is_regular_file(s1 + "/a/new"));
  // A directory opened for reading (O_DIRECTORY shares a bit with O_TMPFILE).
  EXPECT_TRUE(kv::openBeneath(s1, "a", O_RDONLY | O_DIRECTORY));
  EXPECT_TRUE(kv::openBeneath(s1, ".", O_RDONLY | O_DIRECTORY));
  try {
    kv::openBeneath(s1, "missing", O_RDONLY);
    ADD_FAILURE() << "missing opened";
  } catch (const kv::OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
    // The error carries the base and the name joined, not just the relative name the caller
    // passed.
    EXPECT_EQ(e.filename(), s1 + "/missing");
  }
  // Leaving the base has its own code, EXDEV, whichever way it is tried: by "..", through a link,
  // or with an absolute name. "dangling" points to nothing, yet it reports the escape and not
  // ENOENT.
  for (const char* escape : {"../s10/x", "out/x", "/etc/passwd", "dangling"}) {
    try {
      kv::openBeneath(s1, escape, O_RDONLY);
      ADD_FAILURE() << escape << " opened";
    } catch (const kv::OsError& e) {
      EXPECT_EQ(e.code(), EXDEV) << escape;
    }
  }
}

// The kernel refuses a ".." step beneath a directory with EAGAIN when any
// rename on the system races the lookup (it cannot tell whether the step
// left the directory). Such a refusal is retried, not passed on: with a
// thread renaming an unrelated file all the time, every open succeeds.
TEST_F(JailTest, DotDotBeneathADirectorySurvivesRenamesElsewhere) {
  const std::string s1 = root + "/s1";
  std::atomic<bool> stop{false};
  std::thread renamer([&] {
    // These names lie outside s1 and are no part of the paths opened below; that any rename is
    // going on is what matters. Each round ends with the file under its first name again.
    const std::string a = root + "/s10/x", b = root + "/s10/y";
    while (!stop.load()) {
      ::rename(a.c_str(), b.c_str());
      ::rename(b.c_str(), a.c_str());
    }
  });
  // O_PATH gives a descriptor that serves as a starting point for lookups but cannot read the
  // directory.
  const kv::UniqueFd s1Fd(::open(s1.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(s1Fd);
  struct Open {
    const char* what;
    std::function<kv::UniqueFd()> open;
  } opens[] = {
      {"openBeneath", [&] { return kv::openBeneath(s1, "a/../f", O_RDONLY); }},
      {"openNoLinksAt", [&] { return kv::openNoLinksAt(s1Fd.get(), "a/../f", O_RDONLY, 0, s1); }},
  };
  // The race is a matter of chance, so one open proves little; many attempts make a lost retry
  // show up.
  constexpr int kTries = 20000;
  for (const Open& o : opens) {
    int failed = 0;
    std::string firstError;
    for (int i = 0; i < kTries; ++i) {
      try {
        if (!o.open()) ++failed;
      } catch (const kv::OsError& e) {
        // Keeps the first message alone, as thousands of failures would most likely repeat it.
        if (failed++ == 0) firstError = e.what();
      }
    }
    EXPECT_EQ(failed, 0) << o.what << ": " << failed << " of " << kTries
                         << " opens failed, first: " << firstError;
  }
  stop = true;
  renamer.join();
}

// Without O_DIRECTORY only a regular file opens, and no refusal waits: a
// FIFO without a writer (for reading and for writing), a directory, a
// device. The opens run in a child with an alarm as guard, so a regression
// that waits in open() fails the test instead of hanging the suite.
TEST_F(JailTest, OpenBeneathOpensRegularFilesOnlyAndNeverWaits) {
  const std::string s1 = root + "/s1";
  ASSERT_EQ(::mkfifo((s1 + "/fifo").c_str(), 0600), 0);
  // Creating a device node needs privileges. Where that fails, its row is left out and the others
  // still run.
  const bool device = ::mknod((s1 + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  struct Case {
    const char* name;
    int flags;
    int code;
  };
  // A FIFO opened for reading, or for both directions, can be opened without a partner, so it is
  // the check of the file type that refuses it. Writing without a reader already fails in the
  // kernel when the open does not wait, hence the different code.
  std::vector<Case> cases = {{"fifo", O_RDONLY, EINVAL},
                             {"fifo", O_RDWR, EINVAL},
                             {"fifo", O_WRONLY, ENXIO},  // no reader: refused at once
                             {"a", O_RDONLY, EISDIR}};
  if (device) cases.push_back({"null", O_RDONLY, EINVAL});
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(30);
    // The exit status says which case failed and how: 10 + i means that case i opened, 40 + i that
    // it failed with another error. A status of 42 is thus case 2, the FIFO for writing, with the
    // wrong code.
    for (std::size_t i = 0; i < cases.size(); ++i) {
      try {
        kv::openBeneath(s1, cases[i].name, cases[i].flags);
        ::_exit(10 + static_cast<int>(i));
      } catch (const kv::OsError& e) {
        if (e.code() != cases[i].code) ::_exit(40 + static_cast<int>(i));
      }
    }
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // The alarm ends the child by a signal, and then it has not exited in the sense of this macro.
  ASSERT_TRUE(WIFEXITED(st)) << "the child waited in open() until its alarm";
  // The remainder by 10 gives the index back, which holds while the table has at most ten rows.
  EXPECT_EQ(WEXITSTATUS(st), 0) << "case " << WEXITSTATUS(st) % 10
                                << (WEXITSTATUS(st) >= 40 ? ": wrong error" : ": opened");
  // Repeated in the parent for the sake of the message, which an exit status cannot carry. It
  // comes after the child has shown that this open returns.
  try {
    kv::openBeneath(s1, "fifo", O_RDONLY);
    ADD_FAILURE() << "a FIFO opened";
  } catch (const kv::OsError& e) {
    EXPECT_STREQ(e.what(), ("[Errno 22] Not a regular file: '" + s1 + "/fifo'").c_str());
  }

  // A regular file's descriptor blocks as asked.
  kv::UniqueFd blocking = kv::openBeneath(s1, "f", O_RDONLY);
  // A nonblocking flag used just to keep the open from waiting must not stay on the descriptor
  // handed to the caller.
  EXPECT_EQ(::fcntl(blocking.get(), F_GETFL) & O_NONBLOCK, 0);
  kv::UniqueFd nonBlocking = kv::openBeneath(s1, "f", O_RDONLY | O_NONBLOCK);
  // When the caller asks for the flag itself, it must not be cleared along with an internal one.
  EXPECT_NE(::fcntl(nonBlocking.get(), F_GETFL) & O_NONBLOCK, 0);
}

// ---------------------------------------------------------------------------

namespace {

// An empty result means that the whole tree was copied. Just CopyError is turned into a list;
// another error, such as a missing source, passes through to the test.
std::vector<kv::CopyFailure> copyFailures(const std::string& src, const std::string& dst) {
  try {
    Global::copytree(src, dst);
  } catch (const kv::CopyError& e) {
    return e.failures();
  }
  return {};
}

// Runs `f` in a child process without root's power to ignore permissions.
// Returns the child's exit status.
template <class F>
int asNobody(F f) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group is dropped before the user, because afterwards the right to change it is gone.
    // Without root the child keeps the current account. Status 99 marks a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(f());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  // 100 stands for a child ended by a signal. It lies outside the codes the callback uses, so the
  // cause can be told apart.
  return WIFEXITED(st) ? WEXITSTATUS(st) : 100;
}

}  // namespace

TEST(CopyTree, CopiesContentModesAndTimesFollowingLinks) {
  kv::test::TempDir d;
  const std::string src = d.sub("src"), dst = d.sub("dst");
  fs::create_directories(src + "/sub/deeper");
  fs::create_directories(d.sub("elsewhere"));
  writeFile(src + "/.hidden", "h");
  writeFile(src + "/ro", "read only");
  ::chmod((src + "/ro").c_str(), 0444);
  writeFile(src + "/sub/deeper/x", "x");
  ::chmod((src + "/sub").c_str(), 02750);
  d.write("elsewhere/target", "via link");
  fs::create_symlink(d.sub("elsewhere/target"), src + "/filelink");
  fs::create_directory_symlink(d.sub("elsewhere"), src + "/dirlink");
  // Access and modification time are set far in the past, so a copy that just received the current
  // time cannot match by accident.
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ::utimensat(AT_FDCWD, (src + "/sub/deeper/x").c_str(), old, 0);

  Global::copytree(src, dst);

  EXPECT_EQ(readFile(dst + "/.hidden"), "h");
  EXPECT_EQ(readFile(dst + "/ro"), "read only");
  // The copy ends up read-only although its content had to be written first, so the mode cannot
  // simply get in the way of the data.
  EXPECT_EQ(modeOf(dst + "/ro"), 0444u);
  EXPECT_EQ(modeOf(dst + "/sub"), 02750u);
  EXPECT_EQ(readFile(dst + "/sub/deeper/x"), "x");
  EXPECT_EQ(fs::last_write_time(dst + "/sub/deeper/x"), fs::last_write_time(src + "/sub/deeper/x"));
  // Links are replaced by what they point to: the copy holds a real file and, below, a real
  // directory with its content.
  EXPECT_FALSE(fs::is_symlink(dst + "/filelink"));
  EXPECT_EQ(readFile(dst + "/filelink"), "via link");
  EXPECT_FALSE(fs::is_symlink(dst + "/dirlink"));
  EXPECT_TRUE(fs::is_directory(dst + "/dirlink"));
  EXPECT_EQ(readFile(dst + "/dirlink/target"), "via link");
}

TEST(CopyTree, MergesIntoAnExistingDirectory) {
  kv::test::TempDir d;
  const std::string src = d.sub("src"), dst = d.sub("dst");
  fs::create_directories(src);
  fs::create_directories(dst + "/into");
  writeFile(src + "/same", "new");
  // The target already has a directory of this name, so the file lands inside it as into/into and
  // does not replace it.
  writeFile(src + "/into", "a file whose target name is a directory");
  writeFile(dst + "/same", "old content that is longer");
  writeFile(dst + "/keep", "keep");
  Global::copytree(src, dst);
  // The old content is longer on purpose: written over without truncation, the file would read
  // "new content that is longer".
  EXPECT_EQ(readFile(dst + "/same"), "new");
  EXPECT_EQ(readFile(dst + "/keep"), "keep");
  EXPECT_EQ(readFile(dst + "/into/into"), "a file whose target name is a directory");
}

TEST(CopyTree, OntoItselfRefusesEveryFileWithoutTruncating) {
  kv::test::TempDir d;
  const std::string src = d.sub("src");
  fs::create_directories(src + "/sub");
  writeFile(src + "/a", "aaa");
  writeFile(src + "/sub/b", "bbb");
  auto failures = copyFailures(src, src);
  // Two files, two entries: the directory "sub" is walked, and its being its own target is not
  // counted as a failure.
  ASSERT_EQ(failures.size(), 2u);
  for (const auto& f : failures)
    EXPECT_EQ(f.message, "`" + f.src + "` and `" + f.dst + "` are the same file");
  // Opening a target with truncation before noticing that it is the source would have emptied it,
  // so the content is checked as well as the message.
  EXPECT_EQ(readFile(src + "/a"), "aaa");
  EXPECT_EQ(readFile(src + "/sub/b"), "bbb");
}

TEST(CopyTree, EntryFailuresAreCollectedAndTheRestIsCopied) {
  kv::test::TempDir d;
  const std::string src = d.sub("src"), dst = d.sub("dst");
  fs::create_directories(src + "/d1/d2");
  writeFile(src + "/d1/d2/f", "f");
  writeFile(src + "/good", "good");
  ::mkfifo((src + "/pipe").c_str(), 0644);
  fs::create_symlink(d.sub("nowhere"), src + "/dangling");
  // Two levels down the target is a file where the source has a directory.
  fs::create_directories(dst + "/d1");
  // d1 can be merged, but below it "d2" is a file, so nothing can be created at d1/d2/f. The
  // failure is reported for that file, with both of its paths.
  writeFile(dst + "/d1/d2", "in the way");

  std::vector<kv::CopyFailure> failures;
  try {
    Global::copytree(src, dst);
    FAIL() << "no error";
  } catch (const kv::OsError& e) {  // a copy error is a file error
    // Caught as the base class first, to show that callers who handle OsError also get copy
    // errors; the cast then reaches the list.
    auto* ce = dynamic_cast<const kv::CopyError*>(&e);
    ASSERT_NE(ce, nullptr);
    failures = ce->failures();
  }
  EXPECT_EQ(readFile(dst + "/good"), "good");
  ASSERT_EQ(failures.size(), 3u);
  std::map<std::string, kv::CopyFailure> bySrc;
  // Indexed by source, since the order in which a directory is read is not fixed. A source missing
  // from the list would give an empty entry below and fail the comparison.
  for (const auto& f : failures) bySrc[f.src] = f;
  EXPECT_EQ(bySrc[src + "/pipe"].message, "`" + src + "/pipe` is a named pipe");
  EXPECT_EQ(bySrc[src + "/pipe"].dst, dst + "/pipe");
  EXPECT_EQ(bySrc[src + "/d1/d2/f"].dst, dst + "/d1/d2/f");
  EXPECT_NE(bySrc[src + "/d1/d2/f"].message.find("Not a directory"), std::string::npos);
  EXPECT_NE(bySrc[src + "/dangling"].message.find("No such file or directory"), std::string::npos);
}

TEST(CopyTree, AnUnreadableDirectoryIsOneEntry) {
  kv::test::TempDir d;
  const std::string src = d.sub("src"), dst = d.sub("dst");
  fs::create_directories(src + "/closed");
  fs::create_directories(src + "/open");
  writeFile(src + "/closed/secret", "s");
  writeFile(src + "/open/f", "f");
  ::chmod(d.path().c_str(), 0777);
  // Hands the tree to the account the child will use, which must be able to create dst next to
  // src. The closed directory loses its mode after this walk, not before.
  for (auto& p : fs::recursive_directory_iterator(d.path()))
    ::chown(p.path().c_str(), 65534, 65534);
  ::chown(d.path().c_str(), 65534, 65534);
  ::chmod((src + "/closed").c_str(), 0);
  // Root reads a directory whatever its mode, so the copy runs under another account. The codes 1
  // to 4 name the check that failed: count, paths, message, or the readable sibling that should
  // still be copied.
  int rc = asNobody([&] {
    auto failures = copyFailures(src, dst);
    if (failures.size() != 1) return 1;
    if (failures[0].src != src + "/closed" || failures[0].dst != dst + "/closed") return 2;
    if (failures[0].message.find("Permission denied") == std::string::npos) return 3;
    return readFile(dst + "/open/f") == "f" ? 0 : 4;
  });
  ::chmod((src + "/closed").c_str(), 0755);
  // Compared after the mode is restored, so the temporary directory can be cleaned up even if the
  // check fails.
  EXPECT_EQ(rc, 0);
}

TEST(CopyTree, AMissingSourceFailsAndCreatesNothing) {
  kv::test::TempDir d;
  try {
    // A source that does not exist is a plain file error for the call as a whole, not an entry in
    // a list. CopyError derives from OsError and so has to be caught first below, or the second
    // handler would take both.
    Global::copytree(d.sub("missing"), d.sub("dst"));
    FAIL() << "no error";
  } catch (const kv::CopyError&) {
    FAIL() << "a copy error";
  } catch (const kv::OsError& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_FALSE(fs::exists(d.sub("dst")));
}

namespace {

class FileNameTest : public kv::test::LoggingTest {
 protected:
  void SetUp() override {
    LoggingTest::SetUp();
    // Taken before a test changes fileFilter, so TearDown can apply the settings as they were.
    saved_ = Global::current();
    // Cleared here and again in TearDown, so that a pointer stored under one filter does not carry
    // over to a test with another.
    Global::_reFile.store(nullptr);
  }
  void TearDown() override {
    Global::apply(saved_);
    Global::_reFile.store(nullptr);
    LoggingTest::TearDown();
  }

 private:
  kv::GlobalSettings saved_;
};

}  // namespace

TEST_F(FileNameTest, DefaultFilter) {
  // The last path component counts: "a/b/.." leaves ".." and becomes "__", while "dir/" leaves
  // nothing and becomes "none". A name made of blanks alone is "none" too, yet blanks around other
  // text stay, and "..." is an ordinary name. The string with a NUL needs its explicit length,
  // since the literal would otherwise end after "a". Bytes that are not valid UTF-8 pass through
  // unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "none"},
      {".", "_"},
      {"..", "__"},
      {"...", "..."},
      {"a/b/..", "__"},
      {"dir/", "none"},
      {"/", "none"},
      {"   ", "none"},
      {" a ", " a "},
      {"a:b", "a_b"},
      {"***", "___"},
      {"~user", "_user"},
      {"100%", "100_"},
      {"a\\b", "a\\b"},
      {"x/y/report.txt", "report.txt"},
      {"<>|?\"'&;$", "_________"},
      {std::string("a\0b", 3), "a_b"},
      {"\xc2\xa0\xe3\x80\x80", "none"},  // Unicode blanks only
      {"w\xc3\xb6rld", "w\xc3\xb6rld"},
      {"bad\xff", "bad\xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Global::file(in), out) << in;
  // A value that is not a string, and a null pointer below, give the same fallback as an empty
  // name.
  EXPECT_EQ(Global::file(kv::Value()), "none");
  EXPECT_EQ(Global::file(kv::Value(42)), "none");
  EXPECT_EQ(Global::file(kv::Value("a:b")), "a_b");
  EXPECT_EQ(Global::file(static_cast<const char*>(nullptr)), "none");
}

TEST_F(FileNameTest, ABadFilterWarnsOnceAndReplacesNothing) {
  auto cap = capture();
  // The bracket is never closed, so the expression cannot compile. The new setting is published
  // before file() is called.
  Global::fileFilter = "[abc";
  Global::publish();
  // Without a filter the directory part is still cut off and ".." is still made harmless; just the
  // replacement of characters is skipped.
  EXPECT_EQ(Global::file("x/a:b*"), "a:b*");
  EXPECT_EQ(Global::file(".."), "__");
  auto lines = cap->take();
  // Two calls, one line: the failed compilation is not tried and reported again for each name.
  ASSERT_EQ(lines.size(), 1u);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // rest of the line is left open.
  EXPECT_EQ(lines[0].rfind("Failed to compile expression fileFilter: ", 0), 0u) << lines[0];
}

namespace {

TEST(RemoveTree, RemovesEverythingBelowWithoutFollowingLinks) {
  kv::test::TempDir tmp;
  const std::string root = tmp.path();
  fs::create_directories(root + "/t/a/b");
  writeFile(root + "/t/a/b/f", "x");
  fs::create_directories(root + "/outside");
  writeFile(root + "/outside/keep", "keep");
  fs::create_directory_symlink(root + "/outside", root + "/t/link");
  kv::UniqueFd parent(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  kv::removeTreeAt(parent.get(), "t", root + "/t");
  // The link inside the tree goes with it, while the directory it points to keeps its file.
  EXPECT_FALSE(fs::exists(root + "/t"));
  EXPECT_EQ(readFile(root + "/outside/keep"), "keep");
  // A link is refused as a tree and left alone.
  fs::create_directory_symlink(root + "/outside", root + "/l2");
  try {
    kv::removeTreeAt(parent.get(), "l2", root + "/l2");
    ADD_FAILURE() << "a link was removed as a tree";
  } catch (const kv::OsError& e) {
    // When the top itself is a link the call fails before anything is removed. The depth limit
    // below reports the same code.
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_TRUE(fs::exists(root + "/outside/keep"));
}

TEST(RemoveTree, StopsBeyondTheDepthLimit) {
  kv::test::TempDir tmp;
  const std::string root = tmp.path();
  fs::create_directory(root + "/t");
  // 4097 levels below the tree's top, built by descriptor (the path would be
  // too long for one call).
  kv::UniqueFd dir(::open((root + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Each round creates a directory inside the last one and moves the descriptor into it; the
  // assignment closes the previous one, so the open files do not add up.
  for (int i = 0; i < 4097; ++i) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0);
    dir = kv::UniqueFd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
  }
  dir.reset();
  kv::UniqueFd parent(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  try {
    kv::removeTreeAt(parent.get(), "t", root + "/t");
    ADD_FAILURE() << "a tree deeper than the limit was removed";
  } catch (const kv::OsError& e) {
    EXPECT_EQ(e.code(), ELOOP);
  }
  EXPECT_TRUE(fs::exists(root + "/t"));
  // 4096 levels below the top go: take the deepest one away and remove again.
  std::string deepest = "t";
  kv::UniqueFd d(::open((root + "/t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // After 4096 steps from "t" the descriptor stands at level 4096, whose child is the last
  // directory. That this walk succeeds also shows that the refused removal left the chain intact.
  for (int i = 0; i < 4096; ++i)
    d = kv::UniqueFd(::openat(d.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The deepest directory is empty, so it can be removed alone. That leaves exactly 4096 levels,
  // the largest depth that must still be accepted.
  ASSERT_EQ(::unlinkat(d.get(), "d", AT_REMOVEDIR), 0);
  d.reset();
  kv::removeTreeAt(parent.get(), "t", root + "/t");
  EXPECT_FALSE(fs::exists(root + "/t"));
}

}  // namespace
