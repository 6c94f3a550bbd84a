#pragma once
// A full disk for one test: a tiny tmpfs mounted on a fresh temporary
// directory, filled to its last block by fill(), unmounted at the end.
// Mounting needs root; ok() is false otherwise (tests skip themselves).
//
//   test::FullDisk disk;
//   if (!disk.ok()) GTEST_SKIP() << disk.why();
//   std::ofstream(disk.sub("old")) << "kept";   // before fill(): still room
//   disk.fill();                                // no block left from here on

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/tempdir.h"

namespace kv::test {

class FullDisk {
 public:
  FullDisk() {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                "size=64k,mode=0755") != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return dir_.path(); }
  std::string sub(const std::string& rel) const { return dir_.sub(rel); }

  // Takes every free block with the file ".fill"; true when the disk is
  // full afterwards (a write ended with ENOSPC).
  bool fill() {
    const int fd = ::open(sub(".fill").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    char block[4096] = {};
    int err = 0;
    for (;;) {
      if (::write(fd, block, sizeof block) < 0) {
        err = errno;
        break;
      }
    }
    // The last partial block too.
    while (err == ENOSPC && ::write(fd, block, 1) == 1) {
    }
    ::close(fd);
    return err == ENOSPC;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace kv::test
