/*
 * Tests UserFile, a stream over a request whose data and end come from a backend, along with
 * FileStat and small helpers. A Script shared with the backend feeds the reads, collects the
 * writes and holds the end that finish returns, so a test can change the outcome midway and
 * inspect it after the stream is gone. The stream asks for its end once, on the first close, and
 * keeps it; counting the finish calls holds it to that. A plain close logs a bad status, while
 * closeChecked throws it instead.
 */
#include "base/useragent.h"

#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "support/log_capture.h"

namespace kv {
namespace {

// A request in progress whose data and end the test chooses.
struct Script {
  std::deque<std::string> chunks;  // what reads return, in order
  std::string written;
  bool failWrites = false;
  UserFileBackend::End end;
  int finishes = 0;
  std::vector<std::size_t> asked;  // the sizes reads asked for
};

class ScriptedBackend : public UserFileBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::string read(std::size_t max) override {
    s_->asked.push_back(max);
    // An empty result tells the stream that the data has ended.
    if (s_->chunks.empty()) return {};
    std::string c = std::move(s_->chunks.front());
    s_->chunks.pop_front();
    // A piece longer than asked for is cut and its rest goes back to the front, which keeps the
    // order: with max 4, motd=hi gives motd and leaves =hi for the next read.
    if (c.size() > max) {
      s_->chunks.push_front(c.substr(max));
      c.resize(max);
    }
    return c;
  }
  void write(std::string_view data) override {
    if (s_->failWrites) throw OsError(EPIPE, "Broken pipe");
    s_->written += data;
  }
  End finish() override {
    ++s_->finishes;
    return s_->end;
  }

 private:
  std::shared_ptr<Script> s_;
};

class UserFileTest : public test::LoggingTest {
 protected:
  void SetUp() override {
    test::LoggingTest::SetUp();
    log = capture();
    script = std::make_shared<Script>();
  }
  std::unique_ptr<UserFile> open(UserFile::Mode mode = UserFile::Mode::Read) {
    // Streams opened in one test share the Script, so its state carries over from one to the next
    // unless the test sets it again.
    return std::make_unique<UserFile>(std::make_unique<ScriptedBackend>(script),
                                      "server.properties", mode);
  }

  std::shared_ptr<test::CaptureHandler> log;
  std::shared_ptr<Script> script;
};

TEST_F(UserFileTest, ReadsSizesLinesAndTheRest) {
  script->chunks = {"motd=hi\nport=", "25565\n", "last"};
  auto f = open();
  EXPECT_EQ(f->read(4), "motd");
  EXPECT_EQ(f->readLine(), "=hi\n");
  // Joins port=, left over from the first piece, with 25565 and its line feed from the second.
  EXPECT_EQ(f->readLine(), "port=25565\n");
  EXPECT_EQ(f->readLine(), "last");  // the last line may lack its line feed
  // The end gives an empty string; a blank line would still carry its line feed.
  EXPECT_EQ(f->readLine(), "");
  EXPECT_EQ(f->read(), "");

  script->chunks = {"ab", "cd", "ef"};
  auto g = open();
  EXPECT_EQ(g->read(3), "abc");  // pieces until the size is reached
  EXPECT_EQ(g->read(), "def");
  EXPECT_EQ(g->read(5), "");
}

TEST_F(UserFileTest, CloseRecordsTheEndAndWarnsOutsideTheCleanStatuses) {
  struct Case {
    int code;
    std::string err;
    std::vector<std::string> logged;
  };
  // 0, 178 and 182 count as clean: their error text is kept but not logged. For the others the
  // text keeps its own line feed and the log adds one, so disk full ends in two.
  const std::vector<Case> cases = {
      {0, "", {}},
      {178, "ignored", {}},
      {182, "", {}},
      {1, "disk full\n", {"Failed to close file: 1, disk full\n\n"}},
      {-9, "", {"Failed to close file: -9, \n"}},
  };
  for (const auto& c : cases) {
    script->end = {c.code, c.err};
    script->finishes = 0;
    auto f = open();
    f->close();
    EXPECT_TRUE(f->closed());
    EXPECT_EQ(f->code(), c.code);
    EXPECT_EQ(f->errMsg(), c.err);
    EXPECT_EQ(log->take(), c.logged) << c.code;
    if (!c.logged.empty()) {
      EXPECT_EQ(log->levels.back(), logging::WARNING);
    }
    // A second close neither waits again nor warns again.
    f->close();
    f.reset();
    EXPECT_EQ(script->finishes, 1) << c.code;
    EXPECT_TRUE(log->take().empty()) << c.code;
  }
}

TEST_F(UserFileTest, DestroyingAnOpenStreamClosesIt) {
  script->end = {2, "gone"};
  open().reset();
  EXPECT_EQ(script->finishes, 1);
  EXPECT_EQ(log->take(), (std::vector<std::string>{"Failed to close file: 2, gone\n"}));
}

TEST_F(UserFileTest, CloseCheckedThrowsTheStatusInsteadOfWarning) {
  for (int clean : {0, 178, 182}) {
    script->end = {clean, "x"};
    auto f = open();
    EXPECT_NO_THROW(f->closeChecked()) << clean;
  }
  script->end = {3, "parse failed\n"};
  auto f = open();
  try {
    f->closeChecked();
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 3);
    EXPECT_EQ(e.strerror(), "parse failed\n");
  }
  EXPECT_TRUE(f->closed());
  EXPECT_THROW(f->closeChecked(), OsError);  // still reports it, without a second wait
  f.reset();
  // Three clean streams and the failing one make 4; neither the second closeChecked nor the
  // destructors add to it.
  EXPECT_EQ(script->finishes, 4);
  EXPECT_TRUE(log->take().empty());
}

TEST_F(UserFileTest, AFailedWriteClosesTheStreamAndCarriesItsEnd) {
  auto f = open(UserFile::Mode::Write);
  f->write("eula=");
  f->write("true\n");
  EXPECT_EQ(script->written, "eula=true\n");

  script->failWrites = true;
  script->end = {1, "No space left on device\n"};
  try {
    f->write("more");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    // The caller gets the code and text of the request's end, not the EPIPE that the backend
    // threw, because the end tells why the write failed.
    EXPECT_EQ(e.code(), 1);
    EXPECT_EQ(e.strerror(), "No space left on device\n");
  }
  EXPECT_TRUE(f->closed());
  // Drops whatever the close logged; this test makes no claim about it.
  log->take();

  // Nothing on standard error: a message of its own.
  script->end = {0, ""};
  auto g = open(UserFile::Mode::Write);
  try {
    g->write("x");
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), 0);
    EXPECT_EQ(e.strerror(), "Error writing to file");
  }
}

TEST_F(UserFileTest, WrongDirectionAndClosedStreamsRefuse) {
  auto r = open(UserFile::Mode::Read);
  EXPECT_THROW(r->write("x"), OsError);
  auto w = open(UserFile::Mode::Write);
  EXPECT_THROW(w->read(), OsError);
  EXPECT_THROW(w->readLine(), OsError);
  r->close();
  try {
    r->read();
    ADD_FAILURE() << "no error";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
  EXPECT_FALSE(w->closed());  // a refused operation leaves the stream open
}

TEST(FileStat, FieldsByMemberAndByPosition) {
  // 33188 is octal 0100644, a regular file with mode 0644.
  const std::int64_t ten[] = {33188, 1, 2, 1, 1000, 1000, 42, 100, 200, 300};
  FileStat st = FileStat::fromFields(ten);
  EXPECT_EQ(st.mode, 33188);
  EXPECT_TRUE(st.isFile());
  EXPECT_FALSE(st.isDir());
  EXPECT_EQ(st.size, 42);
  EXPECT_EQ(st.mtime, 200);
  EXPECT_EQ(st[8], 200);
  EXPECT_EQ(st[6], 42);
  EXPECT_FALSE(st.blksize);
  EXPECT_THROW(st[10], std::out_of_range);

  // Further fields add members, never positions.
  const std::int64_t thirteen[] = {16877, 1, 2, 3, 0, 0, 4096, 100, 200, 300, 400, 500, 600};
  st = FileStat::fromFields(thirteen);
  EXPECT_TRUE(st.isDir());
  EXPECT_EQ(st.atime, 400);
  EXPECT_EQ(st.mtime, 500);
  EXPECT_EQ(st.ctime, 600);
  EXPECT_EQ(st[7], 100);
  EXPECT_EQ(st[8], 200);
  EXPECT_EQ(st[9], 300);
  EXPECT_FALSE(st.blksize);

  // Positions 13 to 15 fill blksize, blocks and rdev, which is why blksize was still empty with 10
  // and with 13 fields.
  const std::int64_t seventeen[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4096, 8, 77, 99};
  st = FileStat::fromFields(seventeen);
  EXPECT_EQ(st.blksize, 4096);
  EXPECT_EQ(st.blocks, 8);
  EXPECT_EQ(st.rdev, 77);

  // The ten positions are the minimum, so a record one field short is refused and not padded.
  const std::int64_t nine[] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_THROW(FileStat::fromFields(nine), ValueError);
}

TEST(FileStat, FromASystemRecord) {
  struct stat s;
  ASSERT_EQ(::lstat("/", &s), 0);
  const FileStat st = FileStat::fromStat(s);
  EXPECT_TRUE(st.isDir());
  EXPECT_EQ(st.ino, static_cast<std::int64_t>(s.st_ino));
  EXPECT_EQ(st.mtime, static_cast<std::int64_t>(s.st_mtim.tv_sec));
  // Built from a stat record, the member and the position hold the same whole seconds, unlike the
  // 13 field case above.
  EXPECT_EQ(st[8], st.mtime);
  EXPECT_EQ(st.blocks, static_cast<std::int64_t>(s.st_blocks));
}

TEST(EntryKind, Letters) {
  EXPECT_STREQ(entryKindLetter(EntryKind::Any), "");
  EXPECT_STREQ(entryKindLetter(EntryKind::File), "f");
  EXPECT_STREQ(entryKindLetter(EntryKind::Dir), "d");
}

class DummyServerTest : public test::LoggingTest {};

TEST_F(DummyServerTest, HoldsIdAndDirAndLogsToTheDaemonLog) {
  auto log = capture();
  const DummyServer s(7, "survival");
  EXPECT_EQ(s.id(), 7);
  EXPECT_EQ(s.dir(), "survival");
  s.log(logging::WARNING, "disk almost full");
  EXPECT_EQ(log->take(), (std::vector<std::string>{"server 7: disk almost full\n"}));
  EXPECT_EQ(log->levels, (std::vector<int>{logging::WARNING}));
}

}  // namespace
}  // namespace kv
