#pragma once
// ZipArchive: read access to a zip archive in-process (libzip), for the small
// files the daemon reads out of archives without unpacking them.

#include <cstddef>
#include <memory>
#include <string>

struct zip;

namespace kv {

class ZipArchive {
 public:
  // Opens `path` read-only: the last component below its directory, through
  // openBeneath, so a FIFO or device by that name is refused instead of
  // waited for and a link leading out of the directory is not followed.
  // Throws OsError (libzip's description when the file is not a zip archive).
  explicit ZipArchive(const std::string& path);
  // Opens `rel` below the directory `dir` the same way (openBeneath).
  ZipArchive(const std::string& dir, const std::string& rel);
  ~ZipArchive();
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;

  // The whole content of the member named exactly `name` (a path inside the
  // archive, compared case-sensitively; "a.conf" is only the root member).
  // Throws OsError when there is no such member, when it cannot be read, or
  // when it holds more than `maxBytes` bytes (nothing beyond that is read).
  std::string readMember(const std::string& name, std::size_t maxBytes) const;

  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(zip* z) const;
  };
  std::string path_;
  std::unique_ptr<zip, Closer> zip_;
};

}  // namespace kv
