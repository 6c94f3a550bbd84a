// removeTreeAt (declared in paths.h) on its own: the user agent program
// links it without the settings and logging layers.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/blocking.h"
#include "base/errors.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace kv {

namespace {

// Names of a directory's entries, "." and ".." left out.
std::vector<std::string> listEntries(int dirFd, const std::string& shownPath) {
  UniqueFd copy(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!copy) throw OsError::fromErrno(errno, shownPath);
  DIR* d = ::fdopendir(copy.get());
  if (!d) throw OsError::fromErrno(errno, shownPath);
  copy.release();
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) throw OsError::fromErrno(err, shownPath);
  return names;
}

constexpr int kMaxTreeDepth = 4096;

// The mount a directory entry belongs to, and whether it is the root of one.
struct MountOf {
  std::uint64_t id = 0;
  bool root = false;
};

MountOf mountOf(int dirFd, const char* name, const std::string& shownPath) {
  struct statx sx {};
  if (::statx(dirFd, name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0)
    throw OsError::fromErrno(errno, shownPath);
  MountOf m;
  if (sx.stx_mask & STATX_MNT_ID) m.id = sx.stx_mnt_id;
  if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
    m.root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  return m;
}

// Opens the subdirectory `name` of `dirFd` for removal: never through a link,
// never onto another mount.
UniqueFd openSubdirForRemoval(int dirFd, const std::string& name, const MountOf& parentMount,
                              const std::string& path) {
  UniqueFd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) return sub;
  const MountOf m = mountOf(sub.get(), "", path);
  if (m.root || m.id != parentMount.id)
    throw OsError(EXDEV, "Refusing to remove a mount point", path);
  return sub;
}

void removeContents(int dirFd, const std::string& shownPath, const MountOf& mount, int depth) {
  if (depth > kMaxTreeDepth) throw OsError(ELOOP, "Directory tree too deep", shownPath);
  for (const auto& name : listEntries(dirFd, shownPath)) {
    const std::string path = shownPath + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      throw OsError::fromErrno(errno, path);
    }
    if (S_ISDIR(st.st_mode)) {
      UniqueFd sub = openSubdirForRemoval(dirFd, name, mount, path);
      if (sub) {
        removeContents(sub.get(), path, mount, depth + 1);
        sub.reset();
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0)
          throw OsError::fromErrno(errno, path);
        continue;
      }
      // Replaced by something that is no directory since the look: remove
      // whatever is there now as an entry, never following it.
      if (errno != ELOOP && errno != ENOTDIR) throw OsError::fromErrno(errno, path);
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT)
      throw OsError::fromErrno(errno, path);
  }
}

}  // namespace

void removeTreeAt(int parentFd, const std::string& name, const std::string& shownPath) {
  blocking::mayBlock("the removal of a directory tree", blocking::Kind::Tree);
  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    throw OsError::fromErrno(errno, shownPath);
  if (S_ISLNK(st.st_mode))
    throw OsError(ELOOP, "Cannot delete a symbolic link as a directory tree", shownPath);
  const MountOf parentMount = mountOf(parentFd, "", shownPath);
  UniqueFd dir = openSubdirForRemoval(parentFd, name, parentMount, shownPath);
  if (!dir) throw OsError::fromErrno(errno, shownPath);
  removeContents(dir.get(), shownPath, parentMount, 0);
  dir.reset();
  if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) != 0)
    throw OsError::fromErrno(errno, shownPath);
}

}  // namespace kv
