#include "core/kestrovane_perms.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/unique_fd.h"
#include "core/startup_exit.h"

namespace kv {
namespace {

[[noreturn]] void refuse(std::ostream& err, const std::string& text) {
  err << text << "\n";
  err.flush();
  throw StartupExit{1};
}

// Every value of a status record, for the refusal of odd entries.
std::string renderStat(const struct stat& st) {
  std::ostringstream s;
  s << "(mode=" << st.st_mode << ", ino=" << st.st_ino << ", dev=" << st.st_dev
    << ", nlink=" << st.st_nlink << ", uid=" << st.st_uid << ", gid=" << st.st_gid
    << ", size=" << st.st_size << ", atime=" << st.st_atim.tv_sec << ", mtime=" << st.st_mtim.tv_sec
    << ", ctime=" << st.st_ctim.tv_sec << ")";
  return s.str();
}

std::string fdPath(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

// The path a descriptor stands for now, for messages.
std::string resolvedName(int fd, const std::string& fallback) {
  char buf[4096];
  ssize_t n = ::readlink(fdPath(fd).c_str(), buf, sizeof buf - 1);
  if (n <= 0) return fallback;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Number of subdirectories of the open directory `dir` plus 2 (its own entry
// and "."), which is what the link count of a directory is on file systems
// that count subdirectory links. Symbolic links to directories do not count.
nlink_t expectedLinks(int dir, const std::string& f) {
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) throw OsError::fromErrno(errno, f);
  DIR* d = ::fdopendir(copy.get());
  if (!d) throw OsError::fromErrno(errno, f);
  copy.release();  // owned by `d` now
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  ::rewinddir(d);
  nlink_t count = 2;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) throw OsError::fromErrno(errno, f);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The entry's type as the listing gives it; only a file system that
    // leaves it out costs a status call per entry (the servers and JAR
    // directories can hold many).
    if (e->d_type != DT_UNKNOWN) {
      if (e->d_type == DT_DIR) ++count;
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw OsError::fromErrno(errno, fs::join(f, e->d_name));
    }
    if (S_ISDIR(st.st_mode)) ++count;
  }
  return count;
}

// Opens `f` for an owner or mode change and runs the entry check on what was
// opened. The descriptor returned is the entry that passed the check.
UniqueFd openChecked(const std::string& f, std::ostream& err) {
  UniqueFd entry(::open(f.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) throw OsError::fromErrno(errno, f);
  struct stat st;
  if (::fstat(entry.get(), &st) != 0) throw OsError::fromErrno(errno, f);

  if (S_ISREG(st.st_mode)) {
    // A second hard link could be a name outside the tree for the same file.
    if (st.st_nlink > 1) refuse(err, "Error changing owner on " + f + " (4)");
    return entry;
  }
  if (S_ISDIR(st.st_mode) || Global::allowSymlinks) {
    // A directory is examined through a readable descriptor of the very
    // entry opened above; only with allowSymlinks may a final link lead
    // somewhere else, and then the directory it names is the one examined.
    UniqueFd dir(S_ISDIR(st.st_mode)
                     ? ::openat(entry.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) throw OsError::fromErrno(errno, f);
    struct stat dst;
    if (::fstat(dir.get(), &dst) != 0) throw OsError::fromErrno(errno, f);
    nlink_t expected = expectedLinks(dir.get(), f);
    if (dst.st_nlink != expected && !Global::skipIntegrityCheck) {
      refuse(err, "Error changing owner on " + f + " (" + resolvedName(dir.get(), f) +
                      ") (Inconsistent directory entry)");
    }
    return dir;
  }
  refuse(err, "Error changing owner on " + f + " " + renderStat(st) + " " +
                  std::to_string(st.st_mode) + " (Not a file or directory)");
}

void warn(std::ostream& out, const char* what, const std::string& reason) {
  out << "Warning: Unable to change " << what << " on file: " << reason << "\n";
  out.flush();
}

}  // namespace

void checkEntry(const std::string& f, std::ostream& err) {
  openChecked(f, err);
}

void chown(const std::string& f, int uid, int gid, std::ostream& out, std::ostream& err) {
  try {
    UniqueFd fd = openChecked(f, err);
    if (::fchownat(fd.get(), "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) !=
        0) {
      throw OsError::fromErrno(errno, f);
    }
  } catch (const OsError& e) {
    warn(out, "owner", e.what());
  }
}

void chownChmod(const std::string& f, int uid, int gid, mode_t mode, std::ostream& out,
                std::ostream& err) {
  UniqueFd fd;
  try {
    fd = openChecked(f, err);
  } catch (const OsError& e) {
    warn(out, "owner", e.what());
    warn(out, "permissions", e.what());
    return;
  }
  // Owner first: changing it clears set-id bits that the mode then sets.
  if (::fchownat(fd.get(), "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) !=
      0)
    warn(out, "owner", OsError::fromErrno(errno, f).what());
  if (::chmod(fdPath(fd.get()).c_str(), mode) != 0)
    warn(out, "permissions", OsError::fromErrno(errno, f).what());
}

void chmod(const std::string& f, mode_t mode, std::ostream& out, std::ostream& err) {
  try {
    UniqueFd fd = openChecked(f, err);
    // A path-only descriptor cannot be fchmod()ed; its /proc name reaches
    // exactly the inode that was checked (it is no symbolic link any more).
    if (::chmod(fdPath(fd.get()).c_str(), mode) != 0) throw OsError::fromErrno(errno, f);
  } catch (const OsError& e) {
    warn(out, "permissions", e.what());
  }
}

}  // namespace kv
