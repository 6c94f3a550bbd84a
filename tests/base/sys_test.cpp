/*
 * Checks a thin layer over Linux calls against the real kernel and account database, so a root
 * account has to exist. Descriptor tests ask the kernel for the resulting state through fcntl or
 * fstat instead of trusting the return value alone. Failure shows in three forms here: an empty
 * optional for lookups and parsing, an OsError carrying the errno, and for openat2 an empty
 * descriptor with errno set.
 */
#include "base/sys.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "support/tempdir.h"

namespace kv {
namespace {

TEST(SysRandom, FillsLongBuffersAndDrawsDiffer) {
  // Longer than one getrandom call promises to fill at once.
  std::vector<unsigned char> a(70000), b(70000);
  sys::randomBytes(a.data(), a.size());
  sys::randomBytes(b.data(), b.size());
  EXPECT_NE(a, b);
  // Not left zero: a run of 64 zero bytes from the kernel is not credible.
  std::size_t zeros = 0;
  for (unsigned char c : a) zeros += c == 0;
  // Uniform bytes give about 70000 / 256 = 273 zeros, and the bound is 70000 / 64 = 1093. A longer
  // unfilled tail would fail here even though the two buffers still differ.
  EXPECT_LT(zeros, a.size() / 64);
  sys::randomBytes(nullptr, 0);  // nothing asked, nothing done
}

TEST(SysTempName, FixedLengthLettersAndDigitsEveryOneDrawn) {
  std::set<std::string> names;
  std::set<char> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string n = sys::tempName();
    ASSERT_EQ(n.size(), 15u) << n;
    ASSERT_EQ(n.compare(0, 3, ".kv"), 0) << n;
    for (char c : n.substr(3)) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << n;
      seen.insert(c);
    }
    names.insert(n);
  }
  EXPECT_EQ(names.size(), 2000u) << "names repeat";
  // 2000 names of 12 characters make 24000 draws, about 387 for each of the 62 characters, so a
  // missing one points to a wrong range and not to chance.
  EXPECT_EQ(seen.size(), 62u) << "some letters or digits never drawn";
}

TEST(SysDecimal, StrictAndLenientForms) {
  // The strict form takes an optional minus and digits; the lenient one adds surrounding
  // whitespace and a plus. Both need at least one digit. INT64_MIN has a magnitude one above
  // INT64_MAX, so a parser that builds the positive value first and then negates it would
  // overflow.
  struct Case {
    const char* text;
    bool lenient;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", false, 0},
      {"007", false, 7},
      {"-12", false, -12},
      {"9223372036854775807", false, INT64_MAX},
      {"-9223372036854775808", false, INT64_MIN},
      {"9223372036854775808", false, std::nullopt},
      {"-9223372036854775809", false, std::nullopt},
      {"", false, std::nullopt},
      {"-", false, std::nullopt},
      {"+5", false, std::nullopt},
      {" 5", false, std::nullopt},
      {"1.5", false, std::nullopt},
      {"12a", false, std::nullopt},
      {"0x10", false, std::nullopt},
      {" +5\t", true, 5},
      {"\n-3 ", true, -3},
      {"  ", true, std::nullopt},
      {"+", true, std::nullopt},
      {"+-1", true, std::nullopt},
      {"1 2", true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sys::parseDecimal(c.text, c.lenient), c.want)
        << "'" << c.text << "' lenient=" << c.lenient;
}

TEST(SysAccounts, LooksUpNamesAndIds) {
  const auto root = sys::userByName("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->home.empty());
  const auto byId = sys::userById(0);
  ASSERT_TRUE(byId);
  EXPECT_EQ(byId->name, "root");
  EXPECT_EQ(byId->home, root->home);

  const auto group = sys::groupById(root->gid);
  ASSERT_TRUE(group);
  const auto byName = sys::groupByName(group->name);
  ASSERT_TRUE(byName);
  EXPECT_EQ(byName->gid, root->gid);

  EXPECT_FALSE(sys::userByName("kv_no_such_account_zz"));
  EXPECT_FALSE(sys::groupByName("kv_no_such_group_zz"));
  // The explicit length 6 keeps the bytes after the NUL; handed on as a C string, the name would
  // shorten to root and match.
  EXPECT_FALSE(sys::userByName(std::string("root\0x", 6)));  // NUL: no entry
  EXPECT_FALSE(sys::userById(4000000000u));
  EXPECT_FALSE(sys::groupById(4000000000u));
}

TEST(SysNonBlocking, TurnsTheFlagOnAndOff) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // The write end stays open in w: with no writer left, read would return 0 for end of file
  // instead of failing with EAGAIN.
  UniqueFd r(p[0]), w(p[1]);
  sys::setNonBlocking(r.get());
  EXPECT_TRUE(::fcntl(r.get(), F_GETFL) & O_NONBLOCK);
  char c;
  EXPECT_EQ(::read(r.get(), &c, 1), -1);  // would block: fails instead
  EXPECT_EQ(errno, EAGAIN);
  sys::setNonBlocking(r.get(), false);
  EXPECT_FALSE(::fcntl(r.get(), F_GETFL) & O_NONBLOCK);

  // Ownership is given up first, so r does not close the same number again at the end of the test.
  const int closed = r.release();
  ::close(closed);
  try {
    sys::setNonBlocking(closed);
    FAIL() << "no error for a closed descriptor";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
}

TEST(SysErrnoText, IsTheSystemsText) {
  EXPECT_EQ(sys::errnoText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(OsError::fromErrno(ENOENT, "f").what(),
            "[Errno 2] " + sys::errnoText(ENOENT) + ": 'f'");
}

TEST(SysThread, RunsTheFunction) {
  std::atomic<int> ran{0};
  std::thread t = sys::startThread([&] { ran = 1; });
  t.join();
  EXPECT_EQ(ran.load(), 1);
}

// The open's own rules: close-on-exec always, the mode only where a file is
// made (given elsewhere it would be refused), the resolve bits as asked,
// and a failure as an empty descriptor with the call's errno.
TEST(SysOpenat2, FillsTheRequestAndReportsErrno) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.sub("d").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc", dir.sub("d/out").c_str()), 0);
  const UniqueFd base(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(base);
  // The mask is cleared so that the new file gets exactly 0640; a mask of 077 would leave 0600. It
  // belongs to the whole process, so it is put back right after the call.
  const mode_t oldMask = ::umask(0);
  UniqueFd made =
      sys::openat2(base.get(), "d/new", O_WRONLY | O_CREAT | O_EXCL, 0640, RESOLVE_BENEATH);
  ::umask(oldMask);
  ASSERT_TRUE(made) << sys::errnoText(errno);
  EXPECT_TRUE(::fcntl(made.get(), F_GETFD) & FD_CLOEXEC);
  struct stat st {};
  ASSERT_EQ(::fstat(made.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // A mode without O_CREAT is left out of the request.
  EXPECT_TRUE(sys::openat2(base.get(), "d/new", O_RDONLY, 0640, RESOLVE_BENEATH));
  EXPECT_TRUE(sys::openat2(base.get(), "d/../d/new", O_RDONLY, 0, RESOLVE_BENEATH));

  // d/out points to /etc, so RESOLVE_BENEATH refuses it as an escape with EXDEV, while
  // RESOLVE_NO_SYMLINKS refuses the link itself with ELOOP, wherever it leads.
  struct Case {
    const char* path;
    std::uint64_t resolve;
    int err;
  } cases[] = {
      {"missing", RESOLVE_BENEATH, ENOENT},         {"../x", RESOLVE_BENEATH, EXDEV},
      {"/etc/passwd", RESOLVE_BENEATH, EXDEV},      {"d/out/passwd", RESOLVE_BENEATH, EXDEV},
      {"d/out/passwd", RESOLVE_NO_SYMLINKS, ELOOP},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_FALSE(sys::openat2(base.get(), c.path, O_RDONLY, 0, c.resolve)) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

}  // namespace
}  // namespace kv
