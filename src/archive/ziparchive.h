#pragma once
// ZipArchive: read access to a zip archive in-process (libzip), for the small
// files the daemon reads out of archives without unpacking them and for the
// member listing (with the sizes the members unpack to) that is checked
// before an archive is unpacked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct zip;
struct zip_file;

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

  // Reads up to `n` bytes at `offset` of an archive held elsewhere into
  // `buf`: the count read, fewer than `n` only at the end of the file.
  // Throws OsError.
  using ReadAt = std::function<std::size_t(std::uint64_t offset, char* buf, std::size_t n)>;
  // Opens the archive of `size` bytes that `read` reads (for one the daemon
  // may only read through someone else), `how` as for a file opened by its
  // path, the central directory only unless asked. `name` stands for it in
  // path(). Throws OsError as the other constructors do.
  ZipArchive(std::string name, std::uint64_t size, ReadAt read, Open how = Open::CentralDirectory);
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

  // The whole content of the member named exactly `name` (a path inside the
  // archive, compared case-sensitively; "a.conf" is only the root member).
  // Throws OsError when there is no such member, when it cannot be read, or
  // when it holds more than `maxBytes` bytes (nothing beyond that is read).
  std::string readMember(const std::string& name, std::size_t maxBytes) const;

  // One member's content, read block by block (a member may be far larger
  // than anything the daemon should hold in memory). Used by one thread at a
  // time, and only while its archive is open.
  class MemberStream {
   public:
    ~MemberStream();
    MemberStream(MemberStream&&) noexcept;
    MemberStream& operator=(MemberStream&&) noexcept;
    // Up to `n` bytes into `buf`: the count read, 0 at the member's end.
    // Throws OsError (a damaged or unsupported member).
    std::size_t read(char* buf, std::size_t n);
    const std::string& name() const { return name_; }

   private:
    friend class ZipArchive;
    struct Closer {
      void operator()(zip_file* f) const;
    };
    MemberStream(std::unique_ptr<zip_file, Closer> file, std::string name);
    std::unique_ptr<zip_file, Closer> file_;
    std::string name_;
  };
  // Opens the member at `index`, its position in members(). Throws OsError.
  MemberStream openMember(std::uint64_t index) const;
  // Opens the member named exactly `name` (as readMember finds it); nullopt
  // when there is none. Throws OsError when it cannot be opened.
  std::optional<MemberStream> openMember(const std::string& name) const;

  // One entry of the central directory.
  struct Member {
    // The stored name, byte for byte (no conversion from the archive's
    // code page or UTF-8 flag; embedded NULs arrive as blanks).
    std::string name;
    // Stored as a symbolic link: Unix S_IFLNK in the external attributes.
    bool isLink = false;
    // A directory entry: the name ends in "/", or Unix S_IFDIR.
    bool isDir = false;
    // The size the member unpacks to, as the central directory declares it
    // (an archive can claim far more than its own size).
    std::uint64_t size = 0;
  };
  // Every member in central-directory order. Reads names, attributes and
  // sizes only, never member data. Throws OsError when the directory cannot
  // be read.
  std::vector<Member> members() const;
  // How many members the central directory holds, without listing them.
  std::uint64_t memberCount() const;

  // The sum of the members' sizes: what unpacking them all writes, at
  // least. UINT64_MAX when the sum does not fit (sizes are the archive's
  // claims, and claims can add up to more than 64 bits hold).
  static std::uint64_t unpackedSize(const std::vector<Member>& members);

  // Whether a member name reaches outside the directory it is unpacked
  // into: it begins with "../" or with a slash, or holds "/../" (either
  // slash each time; unzip takes a backslash as a separator too).
  static bool escapingName(std::string_view name);

  // Whether a member name may not be placed below a directory by its own
  // path: it begins with "/", has a "." or ".." component ("/" separating),
  // or escapingName holds. What is left is a path that stays below wherever
  // it is joined on, whatever the separators in it.
  static bool refusedName(std::string_view name);

  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  struct Source;
  std::string path_;
  // Declared before zip_: libzip reads through it until the archive is gone.
  std::unique_ptr<Source> source_;
  std::unique_ptr<zip, Closer> zip_;
};

}  // namespace kv
