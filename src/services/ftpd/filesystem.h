#pragma once
// FtpFileSystem: the file system of one logged-in FTP connection.
//
// It maps FTP paths to host paths inside one root (the home directory of the
// login), refuses paths that lead out of it, and carries out the file
// operations that commands ask for. Path rules, shared by both kinds:
//   ftpnorm  an FTP path made absolute against the current directory, "."
//            and ".." resolved, separators collapsed, never above "/";
//   ftp2fs   the normalised FTP path below the root (a host path);
//   fs2ftp   a host path back to its FTP form ("/" for one outside the root);
//   validpath the jail test: with every symbolic link resolved, the path lies
//            inside the resolved root (the root itself included).
// The command handler maps and jail-tests every path before it calls an
// operation; operations take the host paths it made.
//
// Two kinds:
//   - StandardFileSystem acts on the host with the daemon's own rights,
//     through the host's confinement of a server directory (HostServerDir,
//     base/serverdir.h) over the root: a jail-tested path is resolved there
//     to a path relative to the root with its links followed, and every
//     operation opens that beneath the root (RESOLVE_BENEATH) with no link
//     followed, acting on the last component with the *at calls. It never
//     leaves the root even when the tree changes under it, nor acts on
//     another name than the one it resolved: a link swapped in after the
//     resolution fails the operation (ELOOP).
//   - KestrovaneFS (multi-user mode) asks the user agent (Global::ua) for
//     every operation, under the server's own account, naming the path as
//     the handler made it; the guarded ones (see setGuard) name the path
//     as the user agent resolved it, for its "nolinks" forms. The server is
//     a DummyServer per call.
//
// Errors: OsError with the error number whose text is the reason of a 550
// reply. One object per login; the FTP thread only.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/serverdir.h"
#include "base/unique_fd.h"
#include "base/useragent.h"

namespace kv {

// An open file of a transfer: bytes in or out, nothing converted.
//
// The blocking calls (read, write) suit a host file; a data channel uses
// the non-blocking form, which a file through the user agent's pipe serves
// without ever waiting: poll pollFd() (when not -1) before readSome and
// writeSome. The kernel fast path names a descriptor the channel may hand
// to sendfile (a host file, positioned) or splice (a pipe).
class FtpFile {
 public:
  enum class Kernel { None, File, Pipe };

  virtual ~FtpFile() = default;
  // Up to `max` bytes; empty at the end.
  virtual std::string read(std::size_t max) = 0;
  virtual void write(std::string_view data) = 0;
  // Ends the file; throws OsError when the last write did not land.
  virtual void close() = 0;
  // The name it was opened under (a host path).
  virtual std::string name() const = 0;
  // Moves the position of a host file; throws OsError (ESPIPE elsewhere).
  virtual void seek(std::int64_t offset);

  // A descriptor to poll before readSome/writeSome; -1 when they never wait.
  virtual int pollFd() const { return -1; }
  // Appends up to `max` bytes to `buf`: their count, 0 at the end, -1 when
  // nothing is ready yet.
  virtual long readSome(std::string& buf, std::size_t max) {
    std::string s = read(max);
    buf += s;
    return static_cast<long>(s.size());
  }
  // The count of bytes taken from `data` (0 when there is no room now).
  virtual std::size_t writeSome(std::string_view data) {
    write(data);
    return data.size();
  }
  virtual Kernel kernel() const { return Kernel::None; }
  virtual int kernelFd() const { return -1; }
  // A file opened to be written from its start that still holds its old
  // bytes: emptying a large file takes long, so its writer may do it when
  // it sees fit, before anything else touches the file (a write or close
  // that comes first does it then). Throws OsError.
  virtual bool emptyPending() const { return false; }
  virtual void empty() {}
  // Whether the close (or the destruction) may wait: for the disk (a file
  // written to) or for the user agent program's end. Such a file is closed
  // off the service's loop.
  virtual bool closeMayWait() const { return true; }
};

// Thrown by open for writing when another transfer is writing the file (a
// 450 reply): no byte of it has been changed.
class FileBusy : public OsError {
 public:
  explicit FileBusy(const std::string& path) : OsError(EBUSY, "File busy", path) {}
};

// Thrown by the transfer opens when the file was opened but cannot be used
// from the restart offset (REST) asked for: a 554 reply, where a failed open
// is a 550 one.
class RestartFailed : public OsError {
 public:
  explicit RestartFailed(const OsError& e) : OsError(e) {}
};

// Thrown by the transfer opens when the name they would open, its links
// resolved, is forbidden (see FtpFileSystem::setGuard): nothing was opened.
inline constexpr const char* kForbiddenReply =
    "550 Permission denied (file type access restricted)";
class Forbidden : public OsError {
 public:
  explicit Forbidden(const std::string& path)
      : OsError(EACCES, "Permission denied (file type access restricted)", path) {}
};

// The reason text of a failed file operation (in "550 %s." and "426 %s;
// transfer aborted."): the system's text for its number, or its own message
// when it has none; a file that is not a regular one says so.
std::string ftpReason(const class OsError& e);

class FtpFileSystem {
 public:
  // `root`: the home directory, an absolute host path.
  explicit FtpFileSystem(std::string root);
  virtual ~FtpFileSystem() = default;
  FtpFileSystem(const FtpFileSystem&) = delete;
  FtpFileSystem& operator=(const FtpFileSystem&) = delete;

  const std::string& root() const { return root_; }
  const std::string& cwd() const { return cwd_; }

  // The forbidden-file guard of the transfer opens (RETR, STOR, APPE) and
  // of mkdir, rmdir, remove, rename and chmod: true for a host path (below
  // the root as named) that must not be touched. Each of them resolves its
  // path once (all but the last component for those that act on an entry
  // itself), asks the guard about that name and acts on that very name with
  // no link followed on the way, so that a link swapped in after the check
  // fails the operation (ELOOP) instead of leading elsewhere; a forbidden
  // name is Forbidden, with nothing done. STOU's new names are not asked
  // about.
  void setGuard(std::function<bool(const std::string&)> forbidden) {
    forbidden_ = std::move(forbidden);
  }
  // The guard's question about where `path` (a host path below the root)
  // leads, the link at its end followed too: Forbidden when that name is
  // forbidden. Asked before mkdir, rmdir, remove and rename, whose own
  // check is of the entry (its directory resolved, its name kept), so that
  // a link of an allowed name to a forbidden file is refused as the file
  // is. In multi-user mode a run of the user agent: off the loop.
  void guardTarget(const std::string& path);

  // --- path rules ---
  std::string ftpnorm(std::string_view ftppath) const;
  std::string ftp2fs(std::string_view ftppath) const;
  std::string fs2ftp(std::string_view fspath) const;
  bool validpath(std::string_view fspath) const;

  // --- operations on host paths that passed validpath ---
  // Opens a regular file: mode "r" reads, "r+" writes in place (the file
  // must exist), "w" writes from `offset` (from 0: emptied first, made when
  // missing; the standard kind leaves the emptying of a file with bytes to
  // FtpFile::empty, before the first write), "a" appends, "x" makes a new file (EEXIST when there
  // is one). A directory fails with EISDIR, any other non-regular file with "Not a regular file",
  // without waiting. A file opened for writing is held for this writer alone until its close has
  // returned: a second writer gets FileBusy (the standard kind; the user agent's write replaces the
  // file whole at its end, so two writers there leave one of them whole). Makes `path` the current
  // directory (its FTP form).
  virtual void chdir(const std::string& path) = 0;
  virtual std::unique_ptr<FtpFile> open(const std::string& path, std::string_view mode,
                                        std::int64_t offset = 0) = 0;
  // The opens of the transfers. `restart`: the offset of a REST before it
  // (0: none); one past the file's end is OsError "Invalid REST parameter".
  // Each kind checks it where it can: the standard kind seeks in the file
  // it opened (its failures then are RestartFailed), KestrovaneFS asks for
  // the size first and opens at the offset. RETR reads from `restart`.
  virtual std::unique_ptr<FtpFile> openRetrieve(const std::string& path, std::int64_t restart) = 0;
  // STOR writes from `restart` (the file must exist then) or replaces the
  // file; APPE (`append`, never with a restart) writes at its end, making a
  // missing one.
  virtual std::unique_ptr<FtpFile> openStore(const std::string& path, std::int64_t restart,
                                             bool append) = 0;
  // STOU makes a new file: EEXIST when the name is taken.
  virtual std::unique_ptr<FtpFile> openUnique(const std::string& path) = 0;
  virtual void mkdir(const std::string& path) = 0;
  virtual std::vector<std::string> listdir(const std::string& path) = 0;
  virtual void rmdir(const std::string& path) = 0;
  virtual void remove(const std::string& path) = 0;
  virtual void rename(const std::string& src, const std::string& dst) = 0;
  virtual FileStat stat(const std::string& path) = 0;
  virtual FileStat lstat(const std::string& path) = 0;
  // Several names below `basedir` at once; an empty entry for a name that
  // cannot be stated.
  virtual std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names,
                                                     const std::string& basedir) = 0;
  // The status of several names below `basedir`, links followed; an empty
  // entry for a name that cannot be examined. One stat() per name unless a
  // kind has better.
  virtual std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& names,
                                                    const std::string& basedir);
  // How many names a listing hands to one batch call: a window of lines,
  // or as many as one request takes where each call costs a request.
  virtual std::size_t batchLimit() const { return 20; }
  // A directory held over a listing (listing_dirs.cpp): its names, and the
  // status of names in it by the batch, as listdir() and the batch forms
  // above give them. The standard kind keeps the directory open, so that it
  // is resolved once for the whole listing.
  class ListedDir {
   public:
    virtual ~ListedDir() = default;
    virtual std::vector<std::string> names() = 0;
    virtual std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names) = 0;
    virtual std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& names) = 0;
  };
  // The directory `path`; fails as listdir() fails.
  virtual std::unique_ptr<ListedDir> openListed(const std::string& path);
  virtual bool utime(const std::string& path, std::int64_t mtime) = 0;
  // The target of the link `path`, read by this process (the user agent has
  // no such request).
  virtual std::string readlink(const std::string& path);
  // Sets the permission bits (0 to 0777) of `path`.
  virtual void chmod(const std::string& path, unsigned mode) = 0;
  // Where `path` (a host path below the root) leads, every link followed,
  // shown below the root as named (the root's own links resolved away). The
  // standard kind resolves on the host and never fails (a path that leads
  // out is its host path); KestrovaneFS asks the user agent, which resolves
  // as the server's account, and throws its OsError (EXDEV for a path that
  // leads out).
  virtual std::string resolved(const std::string& path) = 0;
  // The tests answer false when the path cannot be examined.
  bool lexists(const std::string& path);
  bool isfile(const std::string& path);
  bool islink(const std::string& path);
  bool isdir(const std::string& path);
  std::int64_t getsize(const std::string& path) { return stat(path).size; }
  std::int64_t getmtime(const std::string& path) { return stat(path).mtime; }

 protected:
  void setCwd(std::string ftppath) { cwd_ = std::move(ftppath); }
  // The root without a trailing separator ("/" stays "/").
  const std::string& bareRoot() const { return bareRoot_; }
  // A path relative to the root ("." for the root) as a host path below
  // the root as named.
  std::string belowRoot(const std::string& rel) const;
  // Throws Forbidden when the guard refuses `rel` (relative to the root).
  void guard(const std::string& rel) const;

 private:
  std::string root_;
  std::string bareRoot_;
  std::string cwd_ = "/";
  std::function<bool(const std::string&)> forbidden_;
};

class StandardFileSystem : public FtpFileSystem {
 public:
  explicit StandardFileSystem(std::string root);

  void chdir(const std::string& path) override;
  std::unique_ptr<FtpFile> open(const std::string& path, std::string_view mode,
                                std::int64_t offset = 0) override;
  void mkdir(const std::string& path) override;
  std::vector<std::string> listdir(const std::string& path) override;
  void rmdir(const std::string& path) override;
  void remove(const std::string& path) override;
  void rename(const std::string& src, const std::string& dst) override;
  FileStat stat(const std::string& path) override;
  FileStat lstat(const std::string& path) override;
  // The batch forms open `basedir` once and examine each plain name in it
  // (a link is followed through the jail as stat() does).
  std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names,
                                             const std::string& basedir) override;
  std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& names,
                                            const std::string& basedir) override;
  std::unique_ptr<ListedDir> openListed(const std::string& path) override;
  bool utime(const std::string& path, std::int64_t mtime) override;
  std::string readlink(const std::string& path) override;
  void chmod(const std::string& path, unsigned mode) override;
  std::string resolved(const std::string& path) override;
  std::unique_ptr<FtpFile> openRetrieve(const std::string& path, std::int64_t restart) override;
  std::unique_ptr<FtpFile> openStore(const std::string& path, std::int64_t restart,
                                     bool append) override;
  std::unique_ptr<FtpFile> openUnique(const std::string& path) override;

 private:
  // `path` relative to the root with every link followed ("." for the
  // root); OsError(EXDEV) when it leads out.
  std::string resolvedRel(const std::string& path);
  // The same for all but the last component, which is kept as it is (the
  // operations that act on a link itself).
  std::string entryRel(const std::string& path);
  // Both batch forms; `follow`: links followed.
  std::vector<std::optional<FileStat>> statIn(const std::vector<std::string>& names,
                                              const std::string& basedir, bool follow);
  std::unique_ptr<FtpFile> openRel(const std::string& path, const std::string& rel,
                                   std::string_view mode, std::int64_t offset);
  // Puts a file just opened at `offset`, which must not lie past its end;
  // throws RestartFailed.
  void seekOpened(FtpFile& file, const std::string& path, std::int64_t offset);

  HostServerDir dir_;
};

class KestrovaneFS : public FtpFileSystem {
 public:
  // `svId` and `dir` name the server for the user agent.
  KestrovaneFS(std::string root, int svId, std::string dir);

  // Only existence is tested; any failure is "No such file or directory",
  // and so is a path that is not a directory.
  void chdir(const std::string& path) override;
  std::unique_ptr<FtpFile> open(const std::string& path, std::string_view mode,
                                std::int64_t offset = 0) override;
  void mkdir(const std::string& path) override;
  std::vector<std::string> listdir(const std::string& path) override;
  void rmdir(const std::string& path) override;
  void remove(const std::string& path) override;
  void rename(const std::string& src, const std::string& dst) override;
  FileStat stat(const std::string& path) override;
  FileStat lstat(const std::string& path) override;
  std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names,
                                             const std::string& basedir) override;
  // The batch as lstat's: the user agent reports a link itself.
  std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& names,
                                            const std::string& basedir) override;
  std::size_t batchLimit() const override { return kUaStatPaths; }
  // Does nothing: the user agent has no such request.
  bool utime(const std::string& path, std::int64_t mtime) override;
  // The user agent sets the mode as the server's account, on the resolved
  // name the guard passed, with no link followed.
  void chmod(const std::string& path, unsigned mode) override;
  std::string resolved(const std::string& path) override;
  std::unique_ptr<FtpFile> openRetrieve(const std::string& path, std::int64_t restart) override;
  std::unique_ptr<FtpFile> openStore(const std::string& path, std::int64_t restart,
                                     bool append) override;
  std::unique_ptr<FtpFile> openUnique(const std::string& path) override;

  // A new descriptor of the login's server for each request.
  DummyServer server() const { return DummyServer(svId_, dir_); }

 private:
  UserAgent& ua() const;
  // `path` resolved by the user agent and passed by the guard: a path
  // relative to the server directory for the "nolinks" opens.
  std::string checkedRel(const std::string& path);
  std::unique_ptr<FtpFile> openChecked(const std::string& path, const std::string& rel, bool write,
                                       std::int64_t offset);
  std::string entryChecked(const std::string& path);

  int svId_;
  std::string dir_;
};

}  // namespace kv
