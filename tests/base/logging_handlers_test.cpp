/*
 * Drives real file and syslog handlers and reads back what reached the disk or a socket. The file
 * tests feed finished lines to a handler from messageOnlyFile and compare file contents with
 * literal ones. The syslog tests bind a datagram socket in a temporary directory, pass its path to
 * the handler and split what arrives with parseDatagram. A socket must be bound before the line
 * that should reach it is logged, and since the syslog connection is shared by the whole process,
 * closing one handler silences the others too.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/logging/handlers.h"
#include "base/logging/logging.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv {
namespace {

namespace fs = std::filesystem;
using logging::FileHandler;
using logging::FileOptions;
using Files = std::map<std::string, std::string>;

using kv::test::readFile;

// Every regular file of a directory with its content.
Files listFiles(const std::string& dir) {
  // Keyed by name, so the order in which the directory is read does not matter. Comparing whole
  // maps also catches a file that should not exist, such as one backup too many.
  Files out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = readFile(e.path().string());
  return out;
}

std::shared_ptr<FileHandler> messageOnlyFile(const std::string& path, FileOptions o) {
  auto h = std::make_shared<FileHandler>(path, o);
  // This formatter matters just for lines that come through the logger. Text handed straight to
  // log() is written as it is.
  h->setFormatter(std::make_shared<logging::Formatter>("%(message)s"));
  return h;
}

// Feeds whole lines ("\n" included) to a handler through the dispatcher.
void feed(const std::shared_ptr<FileHandler>& h, const std::vector<std::string>& lines) {
  // No line break is added on this route, so "x\n" grows the file by exactly two bytes and the
  // sizes in the rotation table can be added up by hand.
  for (const auto& l : lines) h->log(logging::INFO, l);
}

TEST(FileHandler, RotationTable) {
  // The names count the line break: 94 + 1 = 95 bytes and 8 + 1 = 9 bytes. With a limit of 100 the
  // file starts below it, reaches 104 with the first line and is then rotated, so that line still
  // ends up in log.1 and "next" opens a new file.
  const std::string s95(94, 'a'), s9(8, 'b');
  // The check comes after the write: a file rotates as soon as its size is at or above maxBytes.
  // So "123456789\n" with a limit of 10 leaves an empty log behind, and a file that starts with 50
  // bytes still takes one more line before it moves.
  struct Case {
    const char* what;
    long long maxBytes;
    int backupCount;
    Files before;
    std::vector<std::string> lines;
    Files after;
  } cases[] = {
      {"a line crossing the limit shifts every backup",
       100,
       3,
       {{"log", s95 + "\n"}, {"log.1", "one"}, {"log.2", "two"}, {"log.3", "three"}},
       {s9 + "\n", "next\n"},
       {{"log", "next\n"}, {"log.1", s95 + "\n" + s9 + "\n"}, {"log.2", "one"}, {"log.3", "two"}}},
      {"exactly the limit rotates",
       10,
       2,
       {},
       {"123456789\n"},
       {{"log", ""}, {"log.1", "123456789\n"}}},
      {"one byte below the limit does not", 10, 2, {}, {"12345678\n"}, {{"log", "12345678\n"}}},
      {"no backups: the file is emptied",
       10,
       0,
       {{"log.1", "old"}},
       {"123456789\n", "x\n"},
       {{"log", "x\n"}, {"log.1", "old"}}},
      {"one backup is replaced at every rotation",
       5,
       1,
       {},
       {"aaaa\n", "bbbb\n", "c\n"},
       {{"log", "c\n"}, {"log.1", "bbbb\n"}}},
      {"a gap in the backups moves only what exists",
       5,
       3,
       {{"log", "xx"}, {"log.2", "two"}},
       {"yyy\n"},
       {{"log", ""}, {"log.1", "xxyyy\n"}, {"log.3", "two"}}},
      {"no limit: never rotated",
       0,
       3,
       {},
       {std::string(200, 'z') + "\n"},
       {{"log", std::string(200, 'z') + "\n"}}},
      {"an oversized file rotates after its next line",
       10,
       1,
       {{"log", std::string(50, 'o')}},
       {"n\n", "m\n"},
       {{"log", "m\n"}, {"log.1", std::string(50, 'o') + "n\n"}}},
      {"backups above the count are left alone",
       5,
       1,
       {{"log.2", "keep"}},
       {"abcde\n"},
       {{"log", ""}, {"log.1", "abcde\n"}, {"log.2", "keep"}}},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& [name, content] : c.before) dir.write(name, content);
    // The files of the row are already in place here, because the handler has to find them when it
    // opens the log for its first line.
    auto h =
        messageOnlyFile(dir.sub("log"), {.maxBytes = c.maxBytes, .backupCount = c.backupCount});
    feed(h, c.lines);
    h->close();
    EXPECT_EQ(listFiles(dir.path()), c.after) << c.what;
  }
}

TEST(FileHandler, FailedShiftKeepsAppendingInsteadOfEmptying) {
  test::TempDir dir;
  // A non-empty directory where the first backup should go: it can be
  // neither removed nor replaced.
  fs::create_directories(dir.sub("log.1/blocker"));
  // "first\n" has six bytes and passes the limit of 5, so a rollover is tried and fails. Emptying
  // the log after the failed rename would lose that line.
  auto h = messageOnlyFile(dir.sub("log"), {.maxBytes = 5, .backupCount = 1});
  feed(h, {"first\n", "second\n"});
  h->close();
  EXPECT_EQ(dir.read("log"), "first\nsecond\n");
}

TEST(FileHandler, ModeWEmptiesOnlyAtTheFirstOpen) {
  test::TempDir dir;
  dir.write("log", "stale\n");
  auto h = messageOnlyFile(dir.sub("log"), {.mode = "w"});
  feed(h, {"a\n"});
  // Mode "w" has already done its work at the first line, where it removed "stale". If it applied
  // again here, "a" would be lost.
  h->open();  // a reopen appends
  feed(h, {"b\n"});
  h->close();
  EXPECT_EQ(dir.read("log"), "a\nb\n");
}

TEST(FileHandler, ConstructionTouchesNothingAndRelativeNamesSurviveChdir) {
  test::TempDir dir;
  const fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // The name is made absolute and normalised in the constructor, while the working directory is
  // still the temporary one. The directory "sub" does not exist and need not, since ".." cancels
  // it.
  auto h = messageOnlyFile("sub/../app.log", {});
  fs::current_path(old);
  EXPECT_EQ(h->baseFilename(), dir.sub("app.log"));
  EXPECT_FALSE(fs::exists(dir.sub("app.log")));
  feed(h, {"here\n"});
  // Read while the handler is still open, so a line must have left the process's buffers by the
  // time log() returns.
  EXPECT_EQ(dir.read("app.log"), "here\n");
}

TEST(FileHandler, UnopenableFileIsRetriedAtTheNextLineAndCloseIsFinal) {
  test::TempDir dir;
  auto h = messageOnlyFile(dir.sub("later/log"), {.maxBytes = 100});
  // With the parent directory missing the file cannot be opened, and the size check answers "no
  // rollover" instead of throwing.
  EXPECT_EQ(h->shouldRollover(), 0);
  EXPECT_NO_THROW(feed(h, {"lost\n"}));
  fs::create_directory(dir.sub("later"));
  // The line that failed was dropped, not queued: after the directory appears just "found" is
  // written.
  feed(h, {"found\n"});
  h->close();
  // A closed handler must not take this line as a reason to open the file again, as it did after
  // the failed open.
  feed(h, {"after close\n"});
  EXPECT_EQ(dir.read("later/log"), "found\n");
}

// A symbolic link at the log file's name: never followed by root, followed
// by another account only when followSymlinks is on. Each case logs from a
// child process, root or dropped to nobody, and a file that either account
// may write is the link's target.
TEST(FileHandler, SymbolicLinkAtTheNameIsNeverFollowedByRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kNobody = 65534;
  // Of the four combinations just one follows the link: the option is on and the process is not
  // root.
  const struct {
    bool follow;
    bool dropped;
    bool followed;
  } cases[] = {
      {true, false, false},
      {false, false, false},
      {true, true, true},
      {false, true, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    dir.write("target", "");
    ::chmod(dir.sub("target").c_str(), 0666);
    fs::create_symlink(dir.sub("target"), dir.sub("app.log"));
    // Giving up root cannot be undone, so it happens in a child and the test process keeps its
    // rights for the next row.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first, because a process that has given up user 0 may no longer change its
      // group. Setting the real, effective and saved ids together leaves no way back. Status 2
      // reports a failed drop, so it is not mistaken for a refused link.
      if (c.dropped && (::setresgid(kNobody, kNobody, kNobody) != 0 ||
                        ::setresuid(kNobody, kNobody, kNobody) != 0))
        ::_exit(2);
      // A refused open raises nothing, so the child exits with 0 either way; the parent learns the
      // outcome from the target's content.
      feed(messageOnlyFile(dir.sub("app.log"), {.followSymlinks = c.follow}), {"line\n"});
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(dir.read("target"), c.followed ? "line\n" : "")
        << "follow=" << c.follow << " dropped=" << c.dropped;
    // The link itself must survive: a handler that replaced it by a regular file would also leave
    // the target empty.
    EXPECT_TRUE(fs::is_symlink(dir.sub("app.log")));
  }
}

TEST(FileHandler, ShouldRolloverReportsTheRealSize) {
  test::TempDir dir;
  dir.write("log", std::string(20, 'x'));
  // The file holds 20 bytes: a limit of 20 is reached, 21 is not, and the default limit means no
  // rotation at all. No line has been logged, so the size comes from the file on disk.
  EXPECT_EQ(FileHandler(dir.sub("log"), {.maxBytes = 20}).shouldRollover(), 1);
  EXPECT_EQ(FileHandler(dir.sub("log"), {.maxBytes = 21}).shouldRollover(), 0);
  EXPECT_EQ(FileHandler(dir.sub("log"), {}).shouldRollover(), 0);
}

// Many threads log long lines into one rotating file; every line must arrive
// whole, with or without the dispatch lock.
class ConcurrentLogging : public test::LoggingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConcurrentLogging, ThreadsProduceWholeLines) {
  logging::setSync(GetParam());
  test::TempDir dir;
  // A line has at most 163 bytes with its break, so 3200 lines come to about 520 KB, or some eight
  // files of 64 KB. Fifty backups are more than enough, and no line is lost to the deletion of an
  // old backup.
  auto h = messageOnlyFile(dir.sub("log"), {.maxBytes = 64 * 1024, .backupCount = 50});
  logging::logger().addHandler(h);
  constexpr int kThreads = 8, kLines = 400;
  const std::string pad(150, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) info("t%d n%d %s end", t, i, pad);
    });
  for (auto& th : threads) th.join();
  // Closed after the joins, so no thread can still be writing when the files are read.
  h->close();

  const std::regex whole("t(\\d+) n(\\d+) \\.{150} end");
  std::map<int, int> next;  // per thread, the next expected line number
  int total = 0;
  std::vector<std::string> names;
  for (const auto& [name, _] : listFiles(dir.path())) names.push_back(name);
  // Oldest backup first: highest number down to 1, then the file itself.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // Compares the numbers behind "log.", since as text "log.10" would sort before "log.2" and the
    // lines would be read out of order.
    auto num = [](const std::string& n) { return n == "log" ? 0 : std::stoi(n.substr(4)); };
    return num(a) > num(b);
  });
  for (const auto& name : names) {
    std::istringstream in(dir.read(name));
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
      int t = std::stoi(m[1]), n = std::stoi(m[2]);
      // A missing entry starts at 0. Lines of different threads may interleave freely, but within
      // one thread the numbers must run without a gap, repeat or swap, across file borders too.
      EXPECT_EQ(n, next[t]++);
      ++total;
    }
  }
  // Needed besides the sequence check, which cannot notice that a thread's last lines are missing.
  EXPECT_EQ(total, kThreads * kLines);
}

INSTANTIATE_TEST_SUITE_P(SyncOnAndOff, ConcurrentLogging, ::testing::Bool());

// A Unix datagram socket standing in for the system log.
class SyslogCapture {
 public:
  explicit SyslogCapture(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed structure supplies the
    // terminator.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    // A failed bind leaves -1 in fd_, which ok() reports and the destructor skips.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ::close(std::exchange(fd_, -1));
  }
  ~SyslogCapture() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The next datagram, or "" when none arrives within `waitMs`.
  std::string next(int waitMs = 5000) {
    pollfd p{fd_, POLLIN, 0};
    // Covers both a timeout and a failed poll. Tests that expect silence pass a short wait,
    // because they spend all of it.
    if (::poll(&p, 1, waitMs) <= 0) return "";
    char buf[4096];
    // One call returns one datagram, so each line logged is read by one next().
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Splits "<PRI>Mmm dd hh:mm:ss Kestrovane: text" into PRI and text.
std::pair<int, std::string> parseDatagram(const std::string& d) {
  // The day may be padded with a blank, as in "May  1". The text part uses [\s\S] because a dot
  // would not match the line break that ends it.
  static const std::regex form(
      "<(\\d+)>[A-Z][a-z]{2} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d Kestrovane: ([\\s\\S]*)");
  std::smatch m;
  // Text of any other shape comes back whole with -1, so a failing comparison shows what really
  // arrived.
  if (!std::regex_match(d, m, form)) return {-1, d};
  return {std::stoi(m[1]), m[2]};
}

TEST(SyslogHandler, FacilityAndPriorityOfEachLevel) {
  test::TempDir dir;
  SyslogCapture sink(dir.sub("log.sock"));
  ASSERT_TRUE(sink.ok());
  logging::SyslogHandler h("local3", dir.sub("log.sock"));
  // The number sent is facility and priority combined: LOG_LOCAL3 is 19 * 8 = 152 and LOG_ERR is
  // 3, so level 40 arrives as <155>. Levels without a priority of their own, such as 5, 0 and 25,
  // go out as notices, and so does debug.
  struct Case {
    int level, priority;
  } cases[] = {{10, LOG_NOTICE}, {20, LOG_NOTICE}, {30, LOG_WARNING}, {40, LOG_ERR},
               {50, LOG_CRIT},   {5, LOG_NOTICE},  {0, LOG_NOTICE},   {25, LOG_NOTICE}};
  for (const auto& c : cases) {
    h.log(c.level, "line\n");
    auto [pri, text] = parseDatagram(sink.next());
    EXPECT_EQ(pri, LOG_LOCAL3 | c.priority) << c.level;
    EXPECT_EQ(text, "line\n");
  }
  h.close();
  h.log(40, "after close\n");
  EXPECT_EQ(sink.next(100), "");
}

TEST(SyslogHandler, FacilityNames) {
  // Names are matched by exact case: "local3" is known, while "LOCAL3" falls back to the daemon
  // facility like an empty or unknown name.
  struct Case {
    const char* name;
    int facility;
  } cases[] = {
      {"auth", LOG_AUTH},     {"security", LOG_AUTH}, {"cron", LOG_CRON}, {"daemon", LOG_DAEMON},
      {"kern", LOG_KERN},     {"lpr", LOG_LPR},       {"mail", LOG_MAIL}, {"news", LOG_NEWS},
      {"syslog", LOG_SYSLOG}, {"user", LOG_USER},     {"uucp", LOG_UUCP}, {"local0", LOG_LOCAL0},
      {"local7", LOG_LOCAL7}, {"LOCAL3", LOG_DAEMON}, {"", LOG_DAEMON},   {"other", LOG_DAEMON}};
  for (const auto& c : cases)
    EXPECT_EQ(logging::SyslogHandler::facilityCode(c.name), c.facility) << c.name;
}

TEST(SyslogHandler, ConnectionIsPerProcessAndSurvivesAMissingSocket) {
  test::TempDir dir;
  const std::string path = dir.sub("log.sock");
  // No listener yet: lines are dropped without an error.
  logging::SyslogHandler first("mail", path);
  EXPECT_NO_THROW(first.log(20, "nobody listens\n"));

  SyslogCapture sink(path);
  ASSERT_TRUE(sink.ok());
  // The same handler must connect anew for this line. The earlier one was dropped and is not sent
  // late, or it would be the first datagram read below.
  first.log(20, "reconnected\n");
  EXPECT_EQ(parseDatagram(sink.next()),
            std::make_pair(LOG_MAIL | LOG_NOTICE, std::string("reconnected\n")));

  // A second handler reopens the one connection with its own facility.
  logging::SyslogHandler second("user", path);
  // Logged through the first handler, created for mail, yet it arrives with the user facility,
  // since the connection belongs to the process and the latest handler set it up.
  first.log(40, "via first\n");
  EXPECT_EQ(parseDatagram(sink.next()).first, LOG_USER | LOG_ERR);
  second.close();
  // The first handler was never closed itself, but it has no connection of its own to fall back
  // on.
  first.log(40, "closed for all\n");
  EXPECT_EQ(sink.next(100), "");
}

using SyslogDispatch = test::LoggingTest;

TEST_F(SyslogDispatch, LevelNameAndSubstitutionReachTheSystemLog) {
  test::TempDir dir;
  SyslogCapture sink(dir.sub("log.sock"));
  ASSERT_TRUE(sink.ok());
  auto h = std::make_shared<logging::SyslogHandler>("daemon", dir.sub("log.sock"));
  h->setFormatter(std::make_shared<logging::Formatter>("%(levelname)-8s %(message)s"));
  logging::logger().addHandler(h);
  critical("server %d down", 4);
  // CRITICAL fills the eight columns exactly, so one blank follows it. The line break comes from
  // the formatter, as this line went through the logger.
  EXPECT_EQ(parseDatagram(sink.next()),
            std::make_pair(LOG_DAEMON | LOG_CRIT, std::string("CRITICAL server 4 down\n")));
  h->close();
}

}  // namespace
}  // namespace kv
