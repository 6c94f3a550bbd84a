/*
 * Builds the text of directory listings, one finished line per name, either as long lines with
 * mode, owner and date or as lines of name=value facts. format_list and format_mlsx wrap the names
 * in a line source, and ListingProducer::more pulls lines from it and joins them into encoded
 * chunks. A source runs once, from front to back: its cursor only moves forward, and status is
 * fetched a window of names at a time through the directory it holds. The formatting functions in
 * the listing namespace touch no files, though longLine may look up account names through the
 * OwnerNames cache it is given.
 */
#include "services/ftpd/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/sys.h"
#include "services/ftpd/filesystem.h"

namespace kv {

namespace {

// The type bits are one code, not separate flags, so a mode is masked and compared whole. 0120000
// contains the bit of 0100000, and a bare bit test would take a link for a regular file as well.
constexpr std::int64_t kTypeMask = 0170000;
constexpr std::int64_t kLinkType = 0120000;
constexpr std::int64_t kDirType = 0040000;
// Older than this before the reference time: the year instead of the time.
constexpr std::int64_t kSixMonths = 180 * 24 * 3600;
constexpr std::string_view kReplacement = "\xef\xbf\xbd";

// The UTC breakdown of `t`, or none for a time the platform cannot break
// down or one before 1900. Worked out from the day count (the proleptic
// Gregorian calendar, as gmtime's): the C library's breakdown takes the
// time zone's lock for every entry of a listing.
std::optional<std::tm> utc(std::int64_t t) {
  // The round trip through time_t catches a value that a narrower time_t would cut short.
  const std::time_t tt = static_cast<std::time_t>(t);
  if (static_cast<std::int64_t>(tt) != t) return std::nullopt;
  std::int64_t days = t / 86400, secs = t % 86400;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder and needs
  // one day borrowed. For t = -1 this turns day 0, second -1 into day -1, second 86399, which is
  // 23:59:59 on 31 December 1969.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 0000-03-01, in eras of 400 years.
  const std::int64_t z = days + 719468;
  // Floor division again: z = -1 must fall in era -1, not era 0, so that the day within the era
  // stays in 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // Years are counted from 1 March here, so a leap day is the last day of its year and month
  // lengths follow one formula; January and February then belong to the next calendar year. For t
  // = 0: z = 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, giving month 1, year 1970 and day
  // 1.
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  // The upper bound protects the narrowing to int of tm_year below.
  if (year < 1900 || year - 1900 > std::numeric_limits<int>::max()) return std::nullopt;
  // The weekday and the day of the year stay 0; the formatters here don't read them.
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  return tm;
}

// Year, month, day, hour, minute and second run together with leading zeros, so the start of 1970
// becomes 19700101000000.
std::string compact(const std::tm& tm) {
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string nameOf(std::int64_t id, bool user) {
  // An id outside 32 bits is shown as its number. Where uid_t has 32 bits, the cast would wrap
  // 4294967296 to 0 and print the name of another account.
  if (id >= 0 && id <= 0xffffffffLL) {
    try {
      if (user) {
        if (auto a = sys::userById(static_cast<uid_t>(id))) return a->name;
      } else {
        if (auto g = sys::groupById(static_cast<gid_t>(id))) return g->name;
      }
    } catch (const OsError&) {
      // A database that cannot be read shows the number, as an unknown id.
    }
  }
  return std::to_string(id);
}

// An empty directory leaves the name as it is, and a trailing slash is not doubled: "/" and "etc"
// give "/etc".
std::string joinPath(const std::string& basedir, const std::string& name) {
  if (basedir.empty()) return name;
  if (basedir.back() == '/') return basedir + name;
  return basedir + "/" + name;
}

// The directory of a listing, held from its first batch to its end; a
// directory that cannot be held leaves every entry empty.
class Held {
 public:
  // A directory handed in counts as already tried, so batch uses it and doesn't open its own. The
  // file system is kept by reference and must outlive this object.
  Held(FtpFileSystem& fs, std::string basedir, std::unique_ptr<FtpFileSystem::ListedDir> dir)
      : fs_(fs), basedir_(std::move(basedir)), dir_(std::move(dir)), tried_(dir_ != nullptr) {}

  // The status of names[k, k + n).
  std::vector<std::optional<FileStat>> batch(const std::vector<std::string>& names, std::size_t k,
                                             std::size_t n, bool follow) {
    // The caller keeps k + n within names.size(); nothing here checks it.
    std::vector<std::string> window(names.begin() + static_cast<long>(k),
                                    names.begin() + static_cast<long>(k + n));
    // Without a base directory there is nothing to hold, so the names go straight to the file
    // system.
    if (basedir_.empty()) return follow ? fs_.stat(window, basedir_) : fs_.lstat(window, basedir_);
    if (!tried_) {
      // Set before the attempt, so that a failed open is not repeated for each later window.
      tried_ = true;
      try {
        dir_ = fs_.openListed(basedir_);
      } catch (const OsError&) {
      }
    }
    // The result still has n slots, which keeps it aligned with the names; the caller then skips
    // or reports each one.
    if (!dir_) return std::vector<std::optional<FileStat>>(n);
    return follow ? dir_->stat(window) : dir_->lstat(window);
  }

 private:
  FtpFileSystem& fs_;
  std::string basedir_;
  std::unique_ptr<FtpFileSystem::ListedDir> dir_;
  bool tried_;
};

class ListLines : public LineSource {
 public:
  ListLines(std::shared_ptr<FtpFileSystem> fs, std::string basedir, std::vector<std::string> names,
            ListingClock clock, bool ignoreErr, std::unique_ptr<FtpFileSystem::ListedDir> dir)
      : fs_(std::move(fs)),
        basedir_(std::move(basedir)),
        names_(std::move(names)),
        clock_(std::move(clock)),
        ignoreErr_(ignoreErr),
        held_(*fs_, basedir_, std::move(dir)) {}

  std::optional<std::string> next() override {
    // The reference time is read once, at the first line, so the whole listing chooses between
    // time and year against the same moment. An empty clock means the system time.
    if (!started_) {
      started_ = true;
      now_ = clock_ ? clock_() : static_cast<std::int64_t>(std::time(nullptr));
    }
    while (at_ < names_.size()) {
      const std::size_t k = at_++;
      const std::string full = joinPath(basedir_, names_[k]);
      FileStat st;
      // True at the first name too, since the batch starts out empty. With a limit of 100 and 250
      // names, windows begin at 0, 100 and 200 and hold 100, 100 and 50 names.
      if (k >= batchStart_ + batch_.size()) {
        // A window of entries at a time (one request of the user agent), in
        // the directory held over the listing; no more than a window of
        // status is kept. A request that fails as a whole ends the listing.
        batchStart_ = k;
        const std::size_t n = std::min<std::size_t>(fs_->batchLimit(), names_.size() - k);
        batch_ = held_.batch(names_, k, n, false);
      }
      // The batch keeps its entries aligned with the names; an empty one is
      // a name that could not be examined.
      const std::size_t i = k - batchStart_;
      // An empty slot carries no reason, so the error is reported as ENOENT whatever the cause
      // was.
      if (i >= batch_.size() || !batch_[i]) {
        if (ignoreErr_) continue;
        throw OsError(ENOENT, sys::errnoText(ENOENT), full);
      }
      st = *batch_[i];
      std::optional<std::string> target;
      // The batch was taken without following links, so a link shows up as itself and its target
      // is read separately. If that read fails while errors are ignored, the line is still sent,
      // without the arrow.
      if ((st.mode & kTypeMask) == kLinkType) {
        try {
          target = listing::displayName(fs_->readlink(full));
        } catch (const OsError&) {
          if (!ignoreErr_) throw;
        }
      }
      return listing::longLine(st, listing::displayName(names_[k]), target, owners_, now_);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<FtpFileSystem> fs_;
  std::string basedir_;
  std::vector<std::string> names_;
  ListingClock clock_;
  bool ignoreErr_;
  bool started_ = false;
  std::int64_t now_ = 0;
  std::size_t at_ = 0;
  std::vector<std::optional<FileStat>> batch_;
  std::size_t batchStart_ = 0;
  OwnerNames owners_;
  // Members are initialised in the order they are declared, and this one is built from fs_ and
  // basedir_, so it must stay below them. Being last, it is also destroyed first, while the file
  // system is still there.
  Held held_;
};

// Yields fact lines. Unlike the long listing, it asks for status with links followed, so a link is
// normally described by what it leads to.
class MlsxLines : public LineSource {
 public:
  MlsxLines(std::shared_ptr<FtpFileSystem> fs, std::string basedir, std::vector<std::string> names,
            std::string letters, std::vector<std::string> facts, bool ignoreErr,
            std::unique_ptr<FtpFileSystem::ListedDir> dir)
      : fs_(std::move(fs)),
        basedir_(std::move(basedir)),
        names_(std::move(names)),
        perms_(listing::mlsxPerms(letters)),
        facts_(std::move(facts)),
        ignoreErr_(ignoreErr),
        held_(*fs_, basedir_, std::move(dir)) {}

  std::optional<std::string> next() override {
    while (at_ < names_.size()) {
      const std::size_t k = at_++;
      const std::string& name = names_[k];
      FileStat st;
      // Only a listing that ignores errors works in windows. Otherwise each name gets its own
      // stat, whose exception reaches the caller with its real reason, and held_ stays unused.
      if (ignoreErr_) {
        if (k >= batchStart_ + batch_.size()) {
          batchStart_ = k;
          const std::size_t n = std::min<std::size_t>(fs_->batchLimit(), names_.size() - k);
          batch_ = held_.batch(names_, k, n, true);
        }
        const std::size_t i = k - batchStart_;
        if (i >= batch_.size() || !batch_[i]) continue;
        st = *batch_[i];
        // Only the user agent hands back a link: the jail decides where it
        // leads, as for MLST of the same name.
        if ((st.mode & kTypeMask) == kLinkType && !fs_->validpath(joinPath(basedir_, name)))
          continue;
      } else {
        st = fs_->stat(joinPath(basedir_, name));
      }
      return listing::factLine(st, name == "." || name == ".." ? name : listing::displayName(name),
                               perms_, facts_);
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<FtpFileSystem> fs_;
  std::string basedir_;
  std::vector<std::string> names_;
  listing::Perms perms_;
  std::vector<std::string> facts_;
  bool ignoreErr_;
  std::size_t at_ = 0;
  std::vector<std::optional<FileStat>> batch_;
  std::size_t batchStart_ = 0;
  // Declared after fs_ and basedir_ because it is initialised from them.
  Held held_;
};

}  // namespace

// Each id is looked up once and the answer kept, including the plain number of an id without a
// name, so a listing with few owners costs few lookups.
const std::string& OwnerNames::user(std::int64_t uid) {
  auto it = users_.find(uid);
  if (it == users_.end()) it = users_.emplace(uid, nameOf(uid, true)).first;
  return it->second;
}

const std::string& OwnerNames::group(std::int64_t gid) {
  auto it = groups_.find(gid);
  if (it == groups_.end()) it = groups_.emplace(gid, nameOf(gid, false)).first;
  return it->second;
}

namespace listing {

std::string modeString(std::int64_t mode) {
  // The first type whose bits are all set, in this order (a socket shows
  // "-": its bits hold those of a regular file).
  static constexpr std::pair<std::int64_t, char> kTypes[] = {{0120000, 'l'}, {0100000, '-'},
                                                             {0060000, 'b'}, {0040000, 'd'},
                                                             {0020000, 'c'}, {0010000, 'p'}};
  std::string s(10, '-');
  // Order matters because the codes overlap: 0060000 contains 0040000 and 0020000, so a block
  // device has to be tested before a directory and a character device. A mode that matches nothing
  // keeps the "-".
  for (const auto& [bits, c] : kTypes) {
    if ((mode & bits) == bits) {
      s[0] = c;
      break;
    }
  }
  // A special bit takes the place of the execute letter, and its case tells whether execute is set
  // as well: 04755 gives "rwsr-xr-x", 04644 gives "rwSr--r--".
  auto third = [](bool exec, bool special, char set, char unset) {
    if (special) return exec ? set : unset;
    return exec ? 'x' : '-';
  };
  s[1] = (mode & 0400) ? 'r' : '-';
  s[2] = (mode & 0200) ? 'w' : '-';
  s[3] = third(mode & 0100, mode & 04000, 's', 'S');
  s[4] = (mode & 040) ? 'r' : '-';
  s[5] = (mode & 020) ? 'w' : '-';
  s[6] = third(mode & 010, mode & 02000, 's', 'S');
  s[7] = (mode & 04) ? 'r' : '-';
  s[8] = (mode & 02) ? 'w' : '-';
  s[9] = third(mode & 01, mode & 01000, 't', 'T');
  return s;
}

std::string dateColumn(std::int64_t mtime, std::int64_t now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::optional<std::tm> tm = utc(mtime);
  if (!tm) {
    // A time that cannot be shown: the reference time stands in.
    tm = utc(now);
    if (!tm) return "Jan 01 00:00";
    return fmt::format("{} {:02d} {:02d}:{:02d}", kMonths[tm->tm_mon], tm->tm_mday, tm->tm_hour,
                       tm->tm_min);
  }
  // Exactly 180 days still shows the time, and so does a time in the future, where the difference
  // is negative. The extra space before a four-digit year keeps both forms 12 characters wide.
  if (now - mtime > kSixMonths)
    return fmt::format("{} {:02d}  {:04d}", kMonths[tm->tm_mon], tm->tm_mday, tm->tm_year + 1900);
  return fmt::format("{} {:02d} {:02d}:{:02d}", kMonths[tm->tm_mon], tm->tm_mday, tm->tm_hour,
                     tm->tm_min);
}

// A carriage return or line feed in a name would end the listing line early and make the remainder
// look like another entry, so each one is replaced after decoding.
std::string displayName(std::string_view raw) {
  const std::string text = Global::saveDecode(raw);
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out;
  // A replacement is two bytes longer than the character it stands for, so this leaves room for
  // two of them before the string has to grow.
  out.reserve(text.size() + 4);
  for (char c : text) {
    if (c == '\r' || c == '\n')
      out += kReplacement;
    else
      out += c;
  }
  return out;
}

// The target must already be in display form, since it is appended unchanged. Column widths are
// minimums: a longer owner or size pushes the rest to the right and is not cut. A link count of 0
// is shown as 1.
std::string longLine(const FileStat& st, std::string_view name,
                     const std::optional<std::string>& target, OwnerNames& names,
                     std::int64_t now) {
  std::string shown(name);
  if (target) {
    shown += " -> ";
    shown += *target;
  }
  return fmt::format("{} {:>3} {:<8} {:<8} {:>8} {} {}\r\n", modeString(st.mode),
                     st.nlink == 0 ? 1 : st.nlink, names.user(st.uid), names.group(st.gid), st.size,
                     dateColumn(st.mtime, now), shown);
}

// Splits the login's permission letters into those that apply to directories and those that apply
// to files, then adds letters that follow from others. "elradfmw" gives "eldfmcp" for directories,
// with c from w, a or f and p from d, and "radfw" for files.
Perms mlsxPerms(std::string_view letters) {
  Perms p;
  const auto has = [&](char c) { return letters.find(c) != std::string_view::npos; };
  for (char c : letters) {
    if (c != 'a' && c != 'r' && c != 'w') p.dir += c;
    if (c != 'c' && c != 'e' && c != 'l' && c != 'm' && c != 'p') p.file += c;
  }
  if (has('w') || has('a') || has('f')) p.dir += 'c';
  if (has('d')) p.dir += 'p';
  return p;
}

// Facts come out sorted by name, not in the order requested, and a requested name that is not
// handled here is ignored. For size and type the line reads "size=512;type=file; a.txt".
std::string factLine(const FileStat& st, std::string_view name, const Perms& perms,
                     const std::vector<std::string>& facts) {
  const auto want = [&](std::string_view f) {
    for (const auto& x : facts)
      if (x == f) return true;
    return false;
  };
  const bool dir = (st.mode & kTypeMask) == kDirType;
  std::map<std::string, std::string> out;  // sorted by fact name
  // The names "." and ".." are special only for directories; whatever is not a directory is
  // reported as a file.
  if (want("type"))
    out["type"] = !dir ? "file" : name == "." ? "cdir" : name == ".." ? "pdir" : "dir";
  if (want("perm")) out["perm"] = dir ? perms.dir : perms.file;
  if (want("size")) out["size"] = std::to_string(st.size);
  // A time that cannot be broken down leaves its fact out of the line.
  if (want("modify"))
    if (auto tm = utc(st.mtime)) out["modify"] = compact(*tm);
  if (want("create"))
    if (auto tm = utc(st.ctime)) out["create"] = compact(*tm);
  if (want("unix.mode")) {
    // Set-id and sticky bits are dropped. The zero case is separate because the format would
    // otherwise print "00".
    const std::int64_t bits = st.mode & 0777;
    out["unix.mode"] = bits == 0 ? "0" : fmt::format("0{:o}", bits);
  }
  if (want("unix.uid")) out["unix.uid"] = std::to_string(st.uid);
  if (want("unix.gid")) out["unix.gid"] = std::to_string(st.gid);
  // Device and inode in hexadecimal, joined by "g": device 2049 and inode 255 give "801gff". The
  // unsigned casts keep a minus sign out of the value.
  if (want("unique"))
    out["unique"] = fmt::format("{:x}g{:x}", static_cast<std::uint64_t>(st.dev),
                                static_cast<std::uint64_t>(st.ino));
  std::string line;
  for (const auto& [k, v] : out) {
    line += k;
    line += '=';
    line += v;
    line += ';';
  }
  // This space ends the facts and starts the name, so it is written even when no fact was
  // produced.
  line += ' ';
  line += name;
  line += "\r\n";
  return line;
}

const std::vector<std::string>& availableFacts() {
  static const std::vector<std::string> f{"type",   "perm",      "size",     "modify",
                                          "unique", "unix.mode", "unix.uid", "unix.gid"};
  return f;
}

// Each name here also appears in availableFacts.
const std::vector<std::string>& defaultFacts() {
  static const std::vector<std::string> f{"type", "perm", "size", "modify", "unique"};
  return f;
}

}  // namespace listing

// No status is read yet: that starts with the first next(). A null dir is allowed; the directory
// is then opened with the first window if basedir is not empty.
std::unique_ptr<LineSource> format_list(std::shared_ptr<FtpFileSystem> fs, std::string basedir,
                                        std::vector<std::string> names, ListingClock clock,
                                        bool ignoreErr,
                                        std::unique_ptr<FtpFileSystem::ListedDir> dir) {
  return std::make_unique<ListLines>(std::move(fs), std::move(basedir), std::move(names),
                                     std::move(clock), ignoreErr, std::move(dir));
}

std::unique_ptr<LineSource> format_mlsx(std::shared_ptr<FtpFileSystem> fs, std::string basedir,
                                        std::vector<std::string> names, std::string letters,
                                        std::vector<std::string> facts, bool ignoreErr,
                                        std::unique_ptr<FtpFileSystem::ListedDir> dir) {
  return std::make_unique<MlsxLines>(std::move(fs), std::move(basedir), std::move(names),
                                     std::move(letters), std::move(facts), ignoreErr,
                                     std::move(dir));
}

// Joins up to loops lines into one chunk. Entries the source skips don't count toward that number,
// and a source that has run out leaves the chunk empty. If next() throws, the lines already
// gathered in this chunk are dropped with it.
std::string ListingProducer::more() {
  std::string chunk;
  try {
    for (int i = 0; i < loops; ++i) {
      auto line = lines_->next();
      if (!line) break;
      chunk += *line;
    }
  } catch (const OsError& e) {
    // A listing that fails while it is sent (the batch of the user agent)
    // is an internal error of the transfer, not a file's.
    throw ProducerFailed(std::string("listing failed: ") + e.what());
  }
  return Global::saveEncode(chunk);
}

}  // namespace kv
