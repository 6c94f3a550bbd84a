#pragma once
// Directory listings of the FTP service: the long lines of LIST and STAT,
// the fact lines of MLSD and MLST, and the producer that hands either to a
// data connection 20 lines at a time.
//
// Line formats (every line ends in CR LF):
//   long line  "%s %3s %-8s %-8s %8s %s %s": mode string, link count (0 shown
//              as 1), owner and group names (the id when the host has no
//              name), size, date, name (" -> " and the target for a link).
//              Wider values widen the line; nothing is cut. The date is
//              "Mon DD HH:MM", or "Mon DD  YYYY" for a time more than 180
//              days before the listing's reference time; a time before 1900
//              (or one that cannot be broken down) shows the reference time.
//              Times are UTC; month names are English whatever the locale.
//   fact line  the selected facts sorted by name, each "name=value;", a
//              blank and the name. Facts: type (file, dir, cdir for ".",
//              pdir for ".."), perm (the login's letters for a directory or
//              for a file), size, modify (YYYYMMDDHHMMSS, left out for a
//              time before 1900), create, unique (device "g" inode, hex),
//              unix.mode ("0" and the octal permission bits), unix.uid,
//              unix.gid.
//
// Names are bytes as the directory holds them; a listing shows each through
// displayName (bad UTF-8 sequences, CR and LF as U+FFFD), so no name forges
// a line, while the entry is still examined under its own bytes.
//
// The formatters are lazy: an entry is examined when its line is asked for.
// With `ignoreErr` an entry that cannot be examined is left out; without,
// its OsError reaches whoever asks. In multi-user mode format_list takes the
// status of all entries in one batch when its first line is asked for (an
// empty batch entry is left out; a failed batch run is an error of the
// listing). format_mlsx examines each entry with `stat`: a host file
// system follows links, the user agent reports a link itself. Either way a
// link that leads outside the root is left out, as MLST refuses it.
//
// FTP thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/useragent.h"
#include "services/ftpd/filesystem.h"
#include "services/ftpd/producer.h"

namespace kv {

// The wall clock of a listing, in seconds since the epoch.
using ListingClock = std::function<std::int64_t()>;

// Owner and group names by id, looked up once per listing.
class OwnerNames {
 public:
  const std::string& user(std::int64_t uid);
  const std::string& group(std::int64_t gid);

 private:
  std::unordered_map<std::int64_t, std::string> users_, groups_;
};

namespace listing {

// The mode string of a long line ("drwxr-sr-x").
std::string modeString(std::int64_t mode);
// The date column for modification time `mtime` against `now`.
std::string dateColumn(std::int64_t mtime, std::int64_t now);
// A name as a listing shows it.
std::string displayName(std::string_view raw);
// One long line; `target` is the link's target, or none.
std::string longLine(const FileStat& st, std::string_view name,
                     const std::optional<std::string>& target, OwnerNames& names, std::int64_t now);

// The two permission strings of a login's letters.
struct Perms {
  std::string dir, file;
};
Perms mlsxPerms(std::string_view letters);
// One fact line for the facts in `facts` (any order, repeats allowed).
std::string factLine(const FileStat& st, std::string_view name, const Perms& perms,
                     const std::vector<std::string>& facts);

// The facts MLST offers, in their order, and the default selection.
const std::vector<std::string>& availableFacts();
const std::vector<std::string>& defaultFacts();

}  // namespace listing

// The lines of a listing, one at a time; none at the end.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual std::optional<std::string> next() = 0;
};

// The long lines of `names` below `basedir` (a host path), in that order.
// The names are examined a window at a time (FtpFileSystem::batchLimit) in
// `dir`, the directory `basedir` held over the listing (opened at the first
// window when none is given; one that cannot be opened leaves every name
// unexamined); one that cannot be examined is left out, or without
// `ignoreErr` ends the listing with ENOENT.
std::unique_ptr<LineSource> format_list(std::shared_ptr<FtpFileSystem> fs, std::string basedir,
                                        std::vector<std::string> names, ListingClock clock,
                                        bool ignoreErr = true,
                                        std::unique_ptr<FtpFileSystem::ListedDir> dir = nullptr);
// The fact lines of `names` below `basedir`, for the login's `letters`.
std::unique_ptr<LineSource> format_mlsx(std::shared_ptr<FtpFileSystem> fs, std::string basedir,
                                        std::vector<std::string> names, std::string letters,
                                        std::vector<std::string> facts, bool ignoreErr = true,
                                        std::unique_ptr<FtpFileSystem::ListedDir> dir = nullptr);

// A producer over a listing: up to `loops` lines per chunk.
class ListingProducer : public FtpProducer {
 public:
  static constexpr int loops = 20;
  explicit ListingProducer(std::unique_ptr<LineSource> lines) : lines_(std::move(lines)) {}
  std::string more() override;

 private:
  std::unique_ptr<LineSource> lines_;
};

}  // namespace kv
