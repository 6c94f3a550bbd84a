// The listing formatters on synthetic status records: mode strings, the
// date column around its boundaries, long lines, fact lines and permission
// strings, names that are not valid UTF-8 or hold a line end, and the
// producer's chunks.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/sys.h"
#include "services/ftpd/listing.h"

namespace kv::test {
namespace {

using namespace listing;

// Owner, device and inode stay at the defaults of FileStat, which the expectations below see as 0:
// the file "b" in LongLines is listed as root, and "old" in FactLines gets unique=0g0.
FileStat record(std::int64_t mode, std::int64_t size = 0, std::int64_t mtime = 0) {
  FileStat st;
  st.mode = mode;
  st.size = size;
  st.mtime = mtime;
  st.nlink = 1;
  return st;
}

// An id that names no account or group on this host.
std::int64_t unknownId() {
  // The search starts above the signed 32-bit range, and its ten digits are wider than the
  // eight-character owner columns, which LongLines relies on. The id must be free both as a user
  // and as a group, because the link there uses it for both.
  for (std::int64_t id = 3900000000LL;; ++id)
    if (!sys::userById(static_cast<uid_t>(id)) && !sys::groupById(static_cast<gid_t>(id)))
      return id;
}

// The type is a number within the mode, not a set of flags: S_IFLNK (0120000) contains the bit of
// S_IFREG (0100000), and S_IFBLK (0060000) those of S_IFDIR and S_IFCHR. The setuid, setgid and
// sticky bits take the place of an execute letter, in lower case if that execute bit is set and in
// upper case if not: 04755 gives rws, 04644 gives rwS.
TEST(ListingFormat, ModeStrings) {
  struct Case {
    std::int64_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFLNK | 0777, "lrwxrwxrwx"},
      {S_IFSOCK | 0755, "-rwxr-xr-x"},  // its bits hold those of a regular file
      {S_IFBLK | 0660, "brw-rw----"},
      {S_IFCHR | 0666, "crw-rw-rw-"},
      {S_IFIFO | 0600, "prw-------"},
      {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 04644, "-rwSr--r--"},
      {S_IFDIR | 02755, "drwxr-sr-x"},
      {S_IFDIR | 02745, "drwxr-Sr-x"},
      {S_IFDIR | 01777, "drwxrwxrwt"},
      {S_IFDIR | 01776, "drwxrwxrwT"},
      {S_IFREG | 0, "----------"},
      {0, "----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(modeString(c.mode), c.want) << std::oct << c.mode;
}

TEST(ListingFormat, DateColumn) {
  const std::int64_t now = 1765987200;  // 2025-12-17 16:00:00 UTC
  // 180 days of 86400 seconds. An mtime exactly this old still shows its time, and one second more
  // switches to the year, which gets an extra space so that both forms are 12 characters wide.
  const std::int64_t half = 15552000;
  struct Case {
    std::int64_t mtime;
    const char* want;
    const char* why;
  } cases[] = {
      {now, "Dec 17 16:00", "now"},
      {now - half, "Jun 20 16:00", "exactly 180 days: day and time"},
      {now - half - 1, "Jun 20  2025", "one second more: day and year"},
      {now + 86400 * 400, "Jan 21 16:00", "future: day and time"},
      {0, "Jan 01  1970", "the epoch"},
      {-2208988800LL, "Jan 01  1900", "the first second of 1900"},
      {-2208988801LL, "Dec 17 16:00", "before 1900: the reference time"},
      {std::int64_t(1) << 62, "Dec 17 16:00", "beyond what breaks down"},
  };
  for (const auto& c : cases) EXPECT_EQ(dateColumn(c.mtime, now), c.want) << c.why;
}

// The breakdown agrees with the C library's, second for second, around the
// days a calendar gets wrong (leap days, century years, year ends) and far
// out, in both columns' forms and in MLSD's modify fact.
TEST(ListingFormat, DatesAgreeWithTheCLibrary) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::int64_t> times;
  // Days since 1970-01-01. Among them, -25567 is 1900-01-01 and -25508 is 1900-03-01, 59 days
  // later because 1900 has no leap day; 11016 is 2000-02-29; 47540 and 47541 are February 28 and
  // March 1 of 2100, again with no leap day between; 2932896 is 9999-12-31. The last one gives a
  // year of more than four digits.
  for (const std::int64_t day : {-25567LL, -25508LL, -1LL, 0LL, 10956LL, 11016LL, 11017LL, 11322LL,
                                 47540LL, 47541LL, 51133LL, 2932896LL, 1000000000LL}) {
    for (const std::int64_t sec : {0LL, 1LL, 59LL, 3599LL, 43200LL, 86399LL})
      times.push_back(day * 86400 + sec);
  }
  for (const std::int64_t t : times) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    // Without this check a time that gmtime_r can't represent would leave tm zeroed and compare
    // against a wrong date.
    ASSERT_NE(::gmtime_r(&tt, &tm), nullptr) << t;
    char hm[32], ymd[32];
    std::snprintf(hm, sizeof hm, "%s %02d %02d:%02d", kMonths[tm.tm_mon], tm.tm_mday, tm.tm_hour,
                  tm.tm_min);
    std::snprintf(ymd, sizeof ymd, "%s %02d  %04d", kMonths[tm.tm_mon], tm.tm_mday,
                  tm.tm_year + 1900);
    // An age of zero picks the day-and-time form. The next check puts the reference time 200 days
    // later, past the 180-day limit, to get the year form of the same moment.
    EXPECT_EQ(dateColumn(t, t), hm) << t;
    EXPECT_EQ(dateColumn(t, t + 200LL * 86400), ymd) << t;
    char modify[48];
    std::snprintf(modify, sizeof modify, "modify=%04d%02d%02d%02d%02d%02d; f\r\n",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    FileStat st;
    st.mode = S_IFREG | 0644;
    st.mtime = t;
    EXPECT_EQ(factLine(st, "f", mlsxPerms("r"), {"modify"}), modify) << t;
  }
}

TEST(ListingFormat, LongLines) {
  const std::int64_t now = 1765987200;
  const std::int64_t nobody = unknownId();
  const std::string id = std::to_string(nobody);
  OwnerNames names;
  FileStat f = record(S_IFREG | 0644, 1841, now - 3600);
  f.uid = 0;
  f.gid = 0;
  // The columns are the mode, a link count three wide, owner and group padded right to eight, and
  // a size padded left to eight. The mtime is an hour before now, hence 15:00.
  EXPECT_EQ(longLine(f, "server.properties", std::nullopt, names, now),
            "-rw-r--r--   1 root     root         1841 Dec 17 15:00 server.properties\r\n");
  // Unknown ids show as numbers and widen the line; a link count of 0 is 1.
  FileStat l = record(S_IFLNK | 0777, 11, 1475193600);
  l.uid = nobody;
  l.gid = nobody;
  l.nlink = 0;
  EXPECT_EQ(
      longLine(l, "latest.log", std::string("logs/latest"), names, now),
      "lrwxrwxrwx   1 " + id + " " + id + "       11 Sep 30  2016 latest.log -> logs/latest\r\n");
  FileStat d = record(S_IFDIR | 0755, 4096, now);
  // Four digits in the three-wide link column: the line grows by one character and nothing is cut.
  d.nlink = 1234;
  d.uid = 0;
  d.gid = nobody;
  EXPECT_EQ(longLine(d, "world", std::nullopt, names, now),
            "drwxr-xr-x 1234 root     " + id + "     4096 Dec 17 16:00 world\r\n");
  // A size wider than its column widens the line.
  FileStat big = record(S_IFREG | 0600, 123456789012LL, now);
  EXPECT_EQ(longLine(big, "b", std::nullopt, names, now),
            "-rw-------   1 root     root     123456789012 Dec 17 16:00 b\r\n");
}

TEST(ListingFormat, DisplayNames) {
  EXPECT_EQ(displayName("plain"), "plain");
  EXPECT_EQ(displayName("caf\xc3\xa9"), "caf\xc3\xa9");
  // A lone 0xE9 is not valid UTF-8, so it becomes U+FFFD, the bytes EF BF BD.
  EXPECT_EQ(displayName("caf\xe9"), "caf\xef\xbf\xbd");
  // The expected text is split into pieces because a hex escape takes every hex digit that
  // follows: written in one literal, the b after \xbd would be read as part of the escape.
  EXPECT_EQ(displayName("a\nb\rc"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c");
  // CR and LF are replaced one by one, giving two U+FFFD, so a file name can't end its listing
  // line and start one that looks like a reply.
  EXPECT_EQ(displayName("x\r\n226 forged"),
            "x\xef\xbf\xbd\xef\xbf\xbd"
            "226 forged");
}

// One set of letters yields two strings. The directory string leaves out r, a and w and can gain c
// and p at its end; the file string leaves out e, l and m. The letter a alone shows the
// difference: it is c for a directory and stays a for a file.
TEST(ListingFormat, PermissionStrings) {
  struct Case {
    const char* letters;
    const char* dir;
    const char* file;
  } cases[] = {
      {"elradfmwMT", "eldfmMTcp", "radfwMT"},
      {"elradfmw", "eldfmcp", "radfw"},
      {"elr", "el", "r"},
      {"", "", ""},
      {"a", "c", "a"},
  };
  for (const auto& c : cases) {
    const Perms p = mlsxPerms(c.letters);
    EXPECT_EQ(p.dir, c.dir) << c.letters;
    EXPECT_EQ(p.file, c.file) << c.letters;
  }
}

TEST(ListingFormat, FactLines) {
  const Perms perms = mlsxPerms("elradfmw");
  // The setuid bit is set on purpose: unix.mode must come out as 0755, with the special bits left
  // out.
  FileStat f = record(S_IFREG | 04755, 12, 1765987200);
  // The unique fact joins device and inode in hexadecimal with a g between them, here 803g1234ab.
  f.dev = 0x803;
  f.ino = 0x1234ab;
  f.uid = 1005;
  f.gid = 1006;
  // The create fact is taken from ctime, so 0 must show as 19700101000000.
  f.ctime = 0;
  struct Case {
    FileStat st;
    std::string name;
    // The facts asked for, in any order and with repeats. The line has its own fixed order and
    // names each fact once: size, type, size gives size=12;type=file. With no facts the space
    // before the name remains. A modify time before 1900 is left out, whereas dateColumn falls
    // back to the reference time.
    std::vector<std::string> facts;
    std::string want;
  } cases[] = {
      {f, "a.txt", defaultFacts(),
       "modify=20251217160000;perm=radfw;size=12;type=file;unique=803g1234ab; a.txt\r\n"},
      {f, "a.txt", availableFacts(),
       "modify=20251217160000;perm=radfw;size=12;type=file;unique=803g1234ab;unix.gid=1006;"
       "unix.mode=0755;unix.uid=1005; a.txt\r\n"},
      {f, "a.txt", {"size", "type", "size"}, "size=12;type=file; a.txt\r\n"},
      {f, "a.txt", {}, " a.txt\r\n"},
      {f, "a.txt", {"create"}, "create=19700101000000; a.txt\r\n"},
      {record(S_IFDIR | 0, 4096),
       "sub",
       {"type", "perm", "unix.mode"},
       "perm=eldfmcp;type=dir;unix.mode=0; sub\r\n"},
      {record(S_IFDIR | 0750), ".", {"type"}, "type=cdir; .\r\n"},
      {record(S_IFDIR | 0750), "..", {"type"}, "type=pdir; ..\r\n"},
      {record(S_IFREG | 0644, 1, -2208988801LL), "old", defaultFacts(),
       "perm=radfw;size=1;type=file;unique=0g0; old\r\n"},
      {record(S_IFREG | 07, 1), "m", {"unix.mode"}, "unix.mode=07; m\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(factLine(c.st, c.name, perms, c.facts), c.want) << c.want;
}

// A source of `n` numbered lines.
class Numbered : public LineSource {
 public:
  explicit Numbered(int n) : n_(n) {}
  std::optional<std::string> next() override {
    // The counter stays at n_ once it gets there, so calls after the end keep returning nullopt.
    if (i_ >= n_) return std::nullopt;
    return "line " + std::to_string(i_++) + "\r\n";
  }

 private:
  int n_, i_ = 0;
};

TEST(ListingFormat, ProducerChunks) {
  // A chunk holds up to 20 lines, and an empty string means the end. Exactly 20 lines must give
  // one chunk with no empty one counted after it, and 45 lines give 20, 20 and 5.
  struct Case {
    int lines;
    std::vector<int> chunks;
  } cases[] = {{0, {}}, {1, {1}}, {20, {20}}, {21, {20, 1}}, {45, {20, 20, 5}}};
  for (const auto& c : cases) {
    ListingProducer p(std::make_unique<Numbered>(c.lines));
    std::vector<int> got;
    std::string all;
    for (std::string chunk = p.more(); !chunk.empty(); chunk = p.more()) {
      int n = 0;
      // Counts line ends; the step of 2 moves past the CR LF just found, otherwise the search
      // would find the same one again.
      for (std::size_t at = 0; (at = chunk.find("\r\n", at)) != std::string::npos; at += 2) ++n;
      got.push_back(n);
      all += chunk;
    }
    EXPECT_EQ(got, c.chunks) << c.lines << " lines";
    EXPECT_EQ(p.more(), "") << "an ended producer stays ended";
    if (c.lines > 0) {
      EXPECT_TRUE(all.ends_with("line " + std::to_string(c.lines - 1) + "\r\n"));
    }
  }
}

}  // namespace
}  // namespace kv::test
