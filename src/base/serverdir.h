#pragma once
// ServerDir: the files of one server's directory, whichever user mode the
// daemon runs in.
//
// In single-user mode the daemon works on a server's files itself, and
// HostServerDir does so beneath the server directory: every path is opened
// through the directory's descriptor (openBeneath, base/paths.h), so
// neither ".." nor a symbolic link that a server's user planted leads out
// of it. In multi-user mode the daemon touches nothing inside a server's
// directory; AgentServerDir hands each operation to the user agent
// (base/useragent.h), which carries it out under the server's own account.
// The mode is decided once per server: the instance hands out the one of
// its mode (MinecraftInstance::files()), and callers never ask which it is.
// The FTP service's single-user sessions work through a HostServerDir over
// the login's home (services/ftpd/filesystem.h), which is why the host has
// a few operations of its own below.
//
// Paths are relative to the server directory. An absolute path is taken as
// it is: the host accepts it only inside the server directory (compared
// lexically, EXDEV otherwise), the user agent program as it decides.
//
// Errors follow the rule of the user agent (base/useragent.h): OsError
// only, from the host with the system error number and the path as the
// host sees it (the server directory joined with the path given).
//
// Where the two differ, each says so below; everything else answers alike
// (tests/services/serverdir_test.cpp runs one table against both).
//
// Threads: one object may be used from several threads at once.

#include <dirent.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "base/useragent.h"

namespace kv {

// A file made afresh under a passing name, written, then put in place under
// its own name or discarded (see ServerDir::createFresh). One thread uses
// one. Destroying it leaves the file where it is.
class FreshFile {
 public:
  virtual ~FreshFile() = default;
  // The stream that writes the file; close it before install().
  virtual UserFile& stream() = 0;
  // Throws OsError when the name no longer names the file made here (the
  // host checks: another writer may have removed it and made its own; the
  // user agent's account cannot tell and never throws). The file is then no
  // longer this one's to install or discard.
  virtual void verify() = 0;
  // Renames the file to `to`, replacing what is there.
  virtual void install(const std::string& to) = 0;
  // Removes the file, unless verify() found it taken over. Throws OsError.
  virtual void discard() = 0;
  // Why the mode asked for could not be set (empty: it was, or the user
  // agent made the file as its account makes files).
  virtual const std::string& modeError() const = 0;
};

class ServerDir {
 public:
  virtual ~ServerDir() = default;

  // A regular file opened for reading from byte `offset` on.
  virtual std::unique_ptr<UserFile> openRead(const std::string& path, std::int64_t offset = 0) = 0;
  // A regular file opened for writing, made when missing; it holds exactly
  // the bytes written once closed. The host writes into the file itself
  // and fails at once; the user agent replaces the file at a clean close,
  // and its failure may show only at closeChecked().
  virtual std::unique_ptr<UserFile> openWrite(const std::string& path) = 0;
  // Whatever has the name `path` goes first (a link is removed, never
  // followed), then the file is made anew for writing. The host makes it
  // exclusively and never through a link, so two writers never share it,
  // and sets `mode` on its descriptor.
  virtual std::unique_ptr<FreshFile> createFresh(const std::string& path, mode_t mode) = 0;

  // Copies the host's file `source` (which may lie outside the server
  // directory: a plugin repository) to `path`: the content, replacing what
  // is there, then the permission bits and the access and modification
  // times. The user agent copies with the configured copy program, as the
  // server's account (which must be able to read `source`).
  virtual void copyIn(const std::string& source, const std::string& path) = 0;
  // Copies the file `from` of the directory to `to`, which must not be
  // there yet: the content, then the permission bits and the access and
  // modification times. The host makes `to` exclusively, never through a
  // link; the user agent copies with the configured copy program.
  virtual void copy(const std::string& from, const std::string& to) = 0;
  // Renames `from` to `to`, replacing what is there.
  virtual void rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or a link (never its target), or an empty directory.
  virtual void remove(const std::string& path) = 0;
  // Makes the directory `path`. The host makes one level (its parent must
  // exist; EEXIST when it is there); the user agent program makes the
  // missing levels above too and takes a directory that is there.
  virtual void makeDir(const std::string& path) = 0;
  // The names of the entries of `dir` of the given kind (a link's kind is
  // its own, not its target's).
  virtual std::vector<std::string> list(const std::string& dir,
                                        EntryKind kind = EntryKind::Any) = 0;

  // The status of `path`. A link at its end: the host reports its target,
  // which must lie in the server directory too (EXDEV otherwise); the user
  // agent reports the link itself. The host's status, in every form here and
  // in lstat(), has the nanoseconds of the modification time (mtimeNsec);
  // the user agent's has whole seconds.
  virtual FileStat stat(const std::string& path) = 0;
  // The status of many paths, one entry each in order, empty for one that
  // could not be stated. Throws only when the paths cannot be asked for as
  // a whole (see UserAgent::fileStat).
  virtual std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& paths) = 0;
  // Whether there is an entry of that name (a link counts, whatever it
  // points at); never throws.
  virtual bool exists(const std::string& path) = 0;

  // What the daemon may do with `path`. The host asks the system (access(2),
  // for the daemon's real user) about what the path names beneath the
  // directory, a link at its end followed while it stays inside, and grants
  // nothing for a path it cannot reach. The user agent cannot tell before it
  // tries (the server's account decides then) and grants both, with no user
  // agent too. Never throws.
  struct Access {
    bool read = false;
    bool write = false;
  };
  virtual Access access(const std::string& path) = 0;

  // --- Single entries, for a file service that works on them one by one ---
  // Where `path` leads with every link followed: the path relative to the
  // server directory ("." for the directory itself); from the first missing
  // component on the rest is kept as written. One that leads out fails with
  // EXDEV. The host follows the links as the daemon sees them, the user
  // agent as the server's account does.
  virtual std::string resolve(const std::string& path) = 0;
  // The status of `path` itself: a link at its end is reported, not
  // followed (both alike).
  virtual FileStat lstat(const std::string& path) = 0;
  // The status of each of `names` (entries of the directory `dir`, or paths
  // below it), links at their end not followed; an empty entry for one that
  // could not be stated, every entry empty when `dir` cannot be opened (the
  // host). Throws only when the names cannot be asked for as a whole.
  virtual std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names,
                                                     const std::string& dir) = 0;
  // Sets the permission bits (0 to 0777) of what `path` names, a link at
  // its end followed (the host: while it stays inside). The user agent runs
  // chmod as the server's account.
  virtual void setMode(const std::string& path, unsigned mode) = 0;

  // --- A server's start ---
  // Puts a copy of the host's file `source` (the daemon's store of
  // executables) at `path`, whose name must be one plain component: the
  // content, then the permission bits and the access and modification
  // times. The host writes a new file under a temporary name beside it, in
  // the directory of `path` resolved as the daemon's jail resolves it (one
  // that leads out is refused as Escapes::Jailed refuses it, whatever the
  // object's escapes), never through a link, keeps the set-id bits too, and
  // renames it over whatever had the name (a dangling link is replaced, not
  // written through); the temporary file never stays. The user agent copies
  // as copyIn() does.
  virtual void installCopy(const std::string& source, const std::string& path) = 0;

  // --- Configuration files the daemon edits as text ---
  // Each does what the daemon has always done with such a file in its mode;
  // the names are resolved and checked as the jail does on the host (its
  // warning for one that leads out), whatever Escapes says.

  // The text of `path` in `encoding` (sequences it cannot decode dropped),
  // at most fs::kMaxUserFileSize bytes of it (OsError EFBIG beyond); nullopt
  // when the file cannot be opened (on the host also when the name leads
  // out). The host decodes the file's bytes itself and names the resolved
  // path in its errors; the user agent decodes, and a request that ends
  // uncleanly throws.
  virtual std::optional<std::string> readText(const std::string& path,
                                              const std::string& encoding) = 0;
  // Replaces the content of `path` with `text` in `encoding` (characters it
  // cannot encode dropped); throws OsError. The host writes a new file
  // beside the old one, syncs it and renames it over, the old file's
  // permission bits kept (a directory or any other kind that is not a
  // regular file is refused); the user agent writes the file as its
  // account writes files.
  virtual void replaceText(const std::string& path, const std::string& encoding,
                           const std::string& text) = 0;

  // The panel's configuration files (serverconf/cfgfile.h). The host opens
  // them as Global::jail resolves them (its warning; a name that leads out
  // throws OsError "File not in base directory"), beneath the resolved
  // server directory, and names the server directory joined with `path` in
  // its errors.

  // Reads `path` to its end as text in `encoding` (sequences it cannot
  // decode dropped), handing the text to `piece` as it comes, then calling
  // `ended`; more than fs::kMaxUserFileSize bytes throw OsError(EFBIG) after
  // the text before. The host bounds and decodes the file's bytes itself;
  // the user agent decodes, its text is bounded, and a request that ends
  // uncleanly throws after `ended`.
  virtual void readTextPieces(const std::string& path, const std::string& encoding,
                              const std::function<void(std::string_view)>& piece,
                              const std::function<void()>& ended) = 0;
  // `path` opened to read its bytes as they are, for a file about to be
  // rewritten; null when there is no file of that name, OsError when it
  // cannot be opened. The stream's name() is the one its errors show. The
  // user agent takes a failed open for a missing file when the file is not
  // there (fileExists).
  virtual std::unique_ptr<UserFile> openOriginal(const std::string& path) = 0;
  // Where rewrite() failed: opening the file, writing its bytes, or
  // finishing it (closing; the host's rename), and the error's text.
  struct RewriteFailure {
    enum class Stage { Open, Write, Finish };
    Stage stage;
    std::string what;
  };
  // Makes `bytes` the whole content of `path`; the last failure, or nullopt.
  // The host writes a new file beside the old one, gives it the old one's
  // owner and mode, syncs it (a failure counts as writing) and renames it
  // over, so a failure keeps the old content; where that file cannot be
  // made (a directory the daemon may not write) or could not keep the owner
  // (a file of another account), it rewrites the old file in place. A
  // directory, or any other kind that is not a regular file, cannot be
  // opened. The user agent writes the file through one request, whose end
  // tells whether it was written.
  virtual std::optional<RewriteFailure> rewrite(const std::string& path,
                                                const std::string& bytes) = 0;

  // The panel's search for its files (CfgFile::find).

  // Makes the directory `path` with any missing levels above it when there
  // is nothing of that name; true when the daemon made it itself (the host),
  // so that the caller gives it the server's owner. Throws OsError. The host
  // makes one level at a time, each parent opened as the panel's files are,
  // so a link that leads out stops it there; the user agent makes it when it
  // cannot state it.
  virtual bool makeDirsIfMissing(const std::string& path) = 0;
  // The entries the file-name pattern `pattern` (shell wildcards) names,
  // relative to the server directory; nothing when the search fails. The
  // host globs the server directory itself, in the order the file system
  // lists them, every kind of entry, "." and ".." only where the pattern
  // names them; the user agent's glob names directories only.
  virtual std::vector<std::string> globEntries(const std::string& pattern) = 0;
  // The names in the directory `dir` that a panel's file may have; throws
  // OsError. The host names every entry but "." and ".." (opening `dir` as
  // the panel's files are), the user agent files only.
  virtual std::vector<std::string> listCandidates(const std::string& dir) = 0;
  // Makes the file `path` for text in `encoding` where the caller found
  // none; throws OsError when it cannot be opened. The host opens it to
  // append, made when missing, and leaves what is there; the user agent
  // opens it for writing and closes it, a failure then only warned about.
  virtual void touchText(const std::string& path, const std::string& encoding) = 0;

  // --- A server's removal ---
  // Removes the server directory itself with all it holds; no link is
  // followed (one in the tree goes as a link, what it points at stays). The
  // host removes it as an entry of its parent, opened beneath the servers
  // directory (HostServerDir::Placement), with removeTreeAt (base/paths.h):
  // a link as the directory fails with ELOOP, a mount point in the tree with
  // EXDEV. The user agent has the program delete it (deleteBase), which
  // decides by the server alone.
  virtual void removeWhole() = 0;

  // --- A server's move: the links it leaves out ---
  // The links below the directory, as paths relative to it, whose target
  // leads outside it (linkLeavesDir, base/dirlinks.h); no link is followed on
  // the way. Throws OsError when the directory cannot be read. The host walks
  // the directory itself, in the order the file system lists it; the user
  // agent lists the links and their targets with one run of find as the
  // server's account (UserAgent::run) and names them in their paths' byte
  // order.
  virtual std::vector<std::string> linksLeadingOut() = 0;

  // --- An unpack's start ---
  // Whether a command started in the directory `dir` would work outside the
  // server directory unless the daemon refused it first. The host's command
  // runs as the daemon's own account, which writes wherever the directory
  // leads: true when `dir`, with every link resolved as far as its
  // components exist and the rest taken as written, lies outside the server
  // directory so resolved (".." above it, a link that leads out; a missing
  // directory inside does not). The user agent's program confines the
  // working directory of what it runs as the server's account: false, with
  // no request (with no user agent too).
  virtual bool workingDirLeadsOut(const std::string& dir) = 0;

  // --- The start's look for the server's executable ---
  // Whether the executable at `path` is there for a process this mode
  // starts; never throws. The host's process runs as the daemon: every link
  // is followed and any absolute path is taken (stat(2) of the server
  // directory joined with `path`, whatever Escapes says). The user agent's
  // runs as the server's account, and the program answers (fileExists): the
  // entry itself counts, a link whatever it points at, inside the server
  // directory only; false with no user agent.
  virtual bool executableExists(const std::string& path) = 0;

  // The status of `path`, nullopt when it is missing (ENOENT, ENOTDIR);
  // any other failure throws.
  std::optional<FileStat> find(const std::string& path) {
    try {
      return stat(path);
    } catch (const OsError& e) {
      if (e.code() == ENOENT || e.code() == ENOTDIR) return std::nullopt;
      throw;
    }
  }
  // Removes `path` as remove() does; a missing one is no error.
  void removeIfThere(const std::string& path) {
    try {
      remove(path);
    } catch (const OsError& e) {
      if (e.code() != ENOENT) throw;
    }
  }
};

// The host's: beneath the directory `svDir`.
class HostServerDir : public ServerDir {
 public:
  // How a path that leads out of the directory is refused.
  enum class Escapes {
    // OsError(EXDEV, "File not in base directory", the path); nothing is
    // logged. A link at the end is refused only where the operation
    // follows it (see stat()).
    Refused,
    // As the daemon's jail refuses it (Global::jail, base/paths.cpp): every
    // path of the operations from openRead() to access() is first resolved
    // whole, each link followed, the one at its end too, and one whose
    // target lies outside is logged as the WARNING
    // 'Attempted file access outside of "<svDir>": "<path>" (target:
    // "<target>")' and refused with OsError "File not in base directory"
    // (no number). exists() and access() answer false for it, and a batch
    // stat() leaves it empty. The operation itself then stays beneath the
    // directory as with Refused. The later operations work as with Refused
    // (the configuration files' group and installCopy() check as the jail
    // does whatever Escapes says). For the callers whose messages are the
    // jail's (the log file, the EULA file).
    Jailed,
  };
  explicit HostServerDir(std::string svDir, Escapes escapes = Escapes::Refused);
  // Where the directory lies, for removeWhole(): at `rel` beneath the
  // servers directory `serversDir`. Its parent is opened beneath
  // `serversDir`, links on the way followed while they stay beneath it, or,
  // with `noLinks`, none at all (ELOOP). Without one, the directory lies in
  // the parent its name says, opened as with noLinks unset.
  struct Placement {
    std::string serversDir;
    std::string rel;
    bool noLinks = false;
  };
  // The directory named `svDir` (its name in errors, and the base of every
  // other operation) lying where `placement` says.
  HostServerDir(std::string svDir, Placement placement, Escapes escapes = Escapes::Refused);

  std::unique_ptr<UserFile> openRead(const std::string& path, std::int64_t offset = 0) override;
  std::unique_ptr<UserFile> openWrite(const std::string& path) override;
  std::unique_ptr<FreshFile> createFresh(const std::string& path, mode_t mode) override;
  void copyIn(const std::string& source, const std::string& path) override;
  void copy(const std::string& from, const std::string& to) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  void makeDir(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir, EntryKind kind = EntryKind::Any) override;
  FileStat stat(const std::string& path) override;
  std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& paths) override;
  bool exists(const std::string& path) override;
  Access access(const std::string& path) override;
  std::string resolve(const std::string& path) override;
  FileStat lstat(const std::string& path) override;
  std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names,
                                             const std::string& dir) override;
  void setMode(const std::string& path, unsigned mode) override;
  void installCopy(const std::string& source, const std::string& path) override;
  // Configuration files the daemon edits as text.
  std::optional<std::string> readText(const std::string& path,
                                      const std::string& encoding) override;
  void replaceText(const std::string& path, const std::string& encoding,
                   const std::string& text) override;
  void readTextPieces(const std::string& path, const std::string& encoding,
                      const std::function<void(std::string_view)>& piece,
                      const std::function<void()>& ended) override;
  std::unique_ptr<UserFile> openOriginal(const std::string& path) override;
  std::optional<RewriteFailure> rewrite(const std::string& path, const std::string& bytes) override;
  bool makeDirsIfMissing(const std::string& path) override;
  std::vector<std::string> globEntries(const std::string& pattern) override;
  std::vector<std::string> listCandidates(const std::string& dir) override;
  void touchText(const std::string& path, const std::string& encoding) override;
  // A server's removal. A last component of "." or ".." (none, or one that
  // would name the parent) fails with EINVAL before anything is touched.
  void removeWhole() override;
  // A server's move: the links it leaves out.
  std::vector<std::string> linksLeadingOut() override;
  // An unpack's start.
  bool workingDirLeadsOut(const std::string& dir) override;
  // The start's look for the server's executable.
  bool executableExists(const std::string& path) override;

  // --- The host's alone ---
  // The user agent has no request for these: it hands out streams, not
  // descriptors, its delete takes a file and a directory alike, and it can
  // neither set a time nor read a link. Each works on the entry at the end
  // of `path` without following a link there, unless it says otherwise;
  // "." is the directory itself.

  // `path` opened with open(2)'s `flags` and `mode` (O_CLOEXEC added). Its
  // type is looked at before it is opened, so that a FIFO, socket or device
  // is never opened (the open would wait or act): a directory fails with
  // EISDIR, an entry that is there under O_CREAT | O_EXCL with EEXIST, any
  // other kind that is not a regular file with EINVAL "Not a regular file".
  // A link at the end is followed while it stays inside. The descriptor
  // blocks unless `flags` had O_NONBLOCK.
  UniqueFd openFile(const std::string& path, int flags, mode_t mode = 0666);
  // Removes a file or a link; a directory fails with EISDIR.
  void removeFile(const std::string& path);
  // Removes an empty directory; anything else fails (ENOTDIR).
  void removeDir(const std::string& path);
  // Sets the modification time (seconds since the epoch), the access time
  // left as it is.
  void setModTime(const std::string& path, std::int64_t mtime);
  // The target of the link `path` (at most 4096 bytes of it).
  std::string readLink(const std::string& path);

  // A directory held open over a listing: its names read in one walk of the
  // open directory and its entries examined by name in it, so that the path
  // is resolved once whatever the number of entries.
  class OpenDir {
   public:
    OpenDir(UniqueFd fd, std::string shown);
    // The entries but "." and "..", in the directory's order (one walk: a
    // second call reads from where the first ended).
    std::vector<std::string> names();
    // The status of the entry `name` (a plain name) in the directory, a link
    // itself; none when it cannot be examined.
    std::optional<FileStat> lstat(const std::string& name) const;

   private:
    struct Closer {
      void operator()(DIR* d) const;
    };
    std::unique_ptr<DIR, Closer> dir_;
    std::string shown_;
  };
  // The directory `dir`, a link at its end followed while it stays beneath
  // the directory; ENOTDIR when it is not one.
  OpenDir openDir(const std::string& dir);

  const std::string& path() const { return svDir_; }

 private:
  // With Escapes::Jailed, refuses `path` as the jail does.
  void jail(const std::string& path) const;
  // The directory with its own links resolved, as at the first call that
  // found it there (a file service resolves a path per operation).
  std::string realBase();

  std::string svDir_;
  Escapes escapes_;
  Placement placement_;
  std::mutex realMutex_;
  std::string realBase_;
};

// The user agent's, for `server`, which must outlive it. With no user agent
// (null) every operation throws OsError "The user agent is not available".
class AgentServerDir : public ServerDir {
 public:
  AgentServerDir(std::shared_ptr<UserAgent> ua, const UaServer& server)
      : ua_(std::move(ua)), server_(server) {}

  std::unique_ptr<UserFile> openRead(const std::string& path, std::int64_t offset = 0) override;
  std::unique_ptr<UserFile> openWrite(const std::string& path) override;
  std::unique_ptr<FreshFile> createFresh(const std::string& path, mode_t mode) override;
  void copyIn(const std::string& source, const std::string& path) override;
  void copy(const std::string& from, const std::string& to) override;
  void rename(const std::string& from, const std::string& to) override;
  void remove(const std::string& path) override;
  void makeDir(const std::string& path) override;
  std::vector<std::string> list(const std::string& dir, EntryKind kind = EntryKind::Any) override;
  FileStat stat(const std::string& path) override;
  std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& paths) override;
  bool exists(const std::string& path) override;
  Access access(const std::string& path) override;
  std::string resolve(const std::string& path) override;
  FileStat lstat(const std::string& path) override;
  std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names,
                                             const std::string& dir) override;
  void setMode(const std::string& path, unsigned mode) override;
  void installCopy(const std::string& source, const std::string& path) override;
  // Configuration files the daemon edits as text.
  std::optional<std::string> readText(const std::string& path,
                                      const std::string& encoding) override;
  void replaceText(const std::string& path, const std::string& encoding,
                   const std::string& text) override;
  void readTextPieces(const std::string& path, const std::string& encoding,
                      const std::function<void(std::string_view)>& piece,
                      const std::function<void()>& ended) override;
  std::unique_ptr<UserFile> openOriginal(const std::string& path) override;
  std::optional<RewriteFailure> rewrite(const std::string& path, const std::string& bytes) override;
  bool makeDirsIfMissing(const std::string& path) override;
  std::vector<std::string> globEntries(const std::string& pattern) override;
  std::vector<std::string> listCandidates(const std::string& dir) override;
  void touchText(const std::string& path, const std::string& encoding) override;
  // A server's removal.
  void removeWhole() override;
  // A server's move: the links it leaves out.
  std::vector<std::string> linksLeadingOut() override;
  // An unpack's start.
  bool workingDirLeadsOut(const std::string& dir) override;
  // The start's look for the server's executable.
  bool executableExists(const std::string& path) override;

 private:
  UserAgent& ua() const;

  std::shared_ptr<UserAgent> ua_;
  const UaServer& server_;
};

// The directory of `server` in the daemon's user mode, decided here once:
// over Global::ua as the server's account in multi-user mode, else the
// host's beneath `svDir`, refusing escapes as `escapes` says. `server` must
// outlive it. Any thread may call it (the mode is read from the settings'
// snapshot). For work that cannot hold the server instance (a worker thread
// with a DummyServer); the instance hands out its own (files()).
std::unique_ptr<ServerDir> serverDirOf(const UaServer& server, const std::string& svDir,
                                       HostServerDir::Escapes escapes);
// The same in the mode `multiuser` that the caller took when its work was
// started: over Global::ua as the server's account, else `host` (for one
// built with a Placement).
std::unique_ptr<ServerDir> serverDirOf(const UaServer& server, bool multiuser,
                                       std::unique_ptr<HostServerDir> host);

}  // namespace kv
