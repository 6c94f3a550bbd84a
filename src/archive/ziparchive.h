#pragma once
// ZipArchive: read access to a zip archive in-process (libzip), for the small
// files the daemon reads out of archives without unpacking them and for the
// member listing that is checked before an archive is unpacked.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace kv {

class ZipArchive {
 public:
  // Opens `path` read-only: the last component below its directory, through
  // openBeneath, so a FIFO or device by that name is refused instead of
  // waited for and a link leading out of the directory is not followed.
  // Throws OsError (libzip's description when the file is not a zip archive).
  //
  // Checked also compares every local header with the central directory
  // (one more read per member); CentralDirectory reads the central
  // directory only, which is all a member listing needs: the unpack program
  // takes names from there too.
  enum class Open { Checked, CentralDirectory };
  explicit ZipArchive(const std::string& path, Open how = Open::Checked);
  // Opens `rel` below the directory `dir` the same way (openBeneath).
  ZipArchive(const std::string& dir, const std::string& rel, Open how = Open::Checked);
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

  // The whole content of the member named exactly `name` (a path inside the
  // archive, compared case-sensitively; "a.conf" is only the root member).
  // Throws OsError when there is no such member, when it cannot be read, or
  // when it holds more than `maxBytes` bytes (nothing beyond that is read).
  std::string readMember(const std::string& name, std::size_t maxBytes) const;

  // One entry of the central directory.
  struct Member {
    // The stored name, byte for byte (no conversion from the archive's
    // code page or UTF-8 flag; embedded NULs arrive as blanks).
    std::string name;
    // Stored as a symbolic link: Unix S_IFLNK in the external attributes.
    bool isLink = false;
    // A directory entry: the name ends in "/", or Unix S_IFDIR.
    bool isDir = false;
  };
  // Every member in central-directory order. Reads names and attributes
  // only, never member data. Throws OsError when the directory cannot be
  // read.
  std::vector<Member> members() const;

  // Whether a member name reaches outside the directory it is unpacked
  // into: it begins with "../" or with a slash, or holds "/../" (either
  // slash each time; unzip takes a backslash as a separator too).
  static bool escapingName(std::string_view name);

  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  std::string path_;
  std::unique_ptr<zip, Closer> zip_;
};

}  // namespace kv
