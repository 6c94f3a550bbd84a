#pragma once
// The user agent: how the daemon works inside a server's account in
// multi-user mode.
//
// In multi-user mode every game server runs under a system account of its
// own, and the daemon neither touches files inside a server's directory nor
// starts, signals or pins a server's processes itself. It hands each such
// request to the user agent, which carries it out under the server's account:
// one request per call, no state kept between calls. This header is only the
// interface; the client that starts the privileged user agent program once
// per request lives in the services layer, and tests use a double.
//
// Global::ua holds the one instance: null in single-user mode, where callers
// work on files and processes directly; set once at set-up before any worker
// thread exists and never replaced, so any thread may read it. Callers use it
// only while Global::multiuser is on.
//
// Servers. Every operation but confOpenRead names the server it acts for (a
// UaServer: a loaded server instance, or a DummyServer for one that is not
// loaded). Paths are raw bytes as the caller gives them: a relative path is
// taken relative to the server's directory, an absolute one as it is (a
// process's files under /proc).
//
// Results and errors, the same for every operation:
//   - success: the operation's result (nothing for the commands that only
//     change something);
//   - the request ran and ended with a status other than 0: OsError(status,
//     the request's standard error text, empty when there was none); a
//     request ended by a signal carries the negated signal number;
//   - the request could not be started at all: OsError from errno (the system
//     error number and its text);
//   - no other error type leaves an operation. The only OsError that carries
//     no status is the single-path fileStat's "Failed to stat file %s: %s"
//     for a reply it cannot read. Callers that only ask whether something
//     exists catch OsError as a whole (fileExists does it for them).
//
// Threads. Every operation may be called from any thread, several at once.
// Each blocks its thread until its request has ended (the two prefix builders
// runCmd and dockerCmd start nothing and return at once); on the main loop
// that stalls the daemon for that time.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/launchmark.h"
#include "base/serverlog.h"

namespace kv {

// What the user agent needs of a server: the id (the account is derived from
// it), the directory name below the servers directory, a log for the
// request's output lines, and the command variables that some requests hand
// to the user agent program as its environment.
class UaServer : public ServerLog {
 public:
  // The integer server id.
  virtual int id() const = 0;
  // The server's directory name below the servers directory.
  virtual std::string dir() const = 0;
  // The server's command variables (the set Global::buildCmd expands), built
  // anew on every call.
  virtual CmdVars getVars() const = 0;
};

// The minimal server object: stands for a server that is not loaded wherever
// a request needs a server only for its id and directory. Holds nothing else;
// made for one use, on any thread.
class DummyServer : public UaServer {
 public:
  // Both values are stored unchecked.
  DummyServer(int id, std::string dir) : id_(id), dir_(std::move(dir)) {}

  int id() const override { return id_; }
  std::string dir() const override { return dir_; }
  // One line "server <id>: <msg>" in the daemon log at `level`; no console.
  void log(int level, const std::string& msg) const override;
  // The names a loaded server gives (base/cmdvars.h), reduced to what is
  // known without loading it: the common entries, SERVER_DIR and HOME (the
  // servers directory joined with dir), SERVER_DIRNAME (dir) and DAEMON_ID
  // (this daemon's id); "0" for START_MEMORY, MAX_MEMORY, PORT, MAX_PLAYERS
  // and PID; the empty text for TEMPLATE_DIR, JAR_DIR, TEMPLATE, WORLD,
  // JAR_FILE, JAR, IP, PID_FILE and WORKING_DIR, and for QUOTA and
  // QUOTA_BLOCKS when quotas are on. Never DATE, TIME or the docker entries.
  CmdVars getVars() const override;

 private:
  int id_;
  std::string dir_;
};

// The bounds of the user agent program's command line, which it refuses to
// go beyond (its whole argument vector, program path included, and each
// argument in bytes); callers with many paths split them into requests
// that fit.
inline constexpr std::size_t kUaMaxArgs = 256;
inline constexpr std::size_t kUaMaxArgBytes = 4096;
// The status request for many paths ("stat_files") reads them from its
// standard input, each ended by a NUL byte: at most this many paths, of
// kUaMaxArgBytes each, and this many bytes in all. A request beyond that is
// refused as a whole.
inline constexpr std::size_t kUaStatPaths = 4096;
inline constexpr std::size_t kUaStatInputBytes = 1 << 20;

// What a listing asks for: every entry, regular files only or directories
// only.
enum class EntryKind { Any, File, Dir };

// The type letter the user agent program takes for a kind: "", "f" or "d".
const char* entryKindLetter(EntryKind kind);

// The status of one path as the user agent reports it. Readable by member and
// by position; the ten positions follow the POSIX status record:
//   0 mode, 1 ino, 2 dev, 3 nlink, 4 uid, 5 gid, 6 size, 7 atime, 8 mtime,
//   9 ctime (times in whole seconds since the epoch).
// A report may carry up to six further fields, which add members but never
// positions: the access, modification and change times once more, the
// preferred block size, the number of allocated blocks and the device
// number of a special file. When the further times are there, the members
// atime, mtime and ctime give them while positions 7 to 9 keep the first
// ones.
struct FileStat {
  static constexpr std::size_t kPositions = 10;
  static constexpr std::size_t kMaxFields = 16;

  std::int64_t mode = 0;
  std::int64_t ino = 0;
  std::int64_t dev = 0;
  std::int64_t nlink = 0;
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::int64_t size = 0;
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::int64_t ctime = 0;
  std::optional<std::int64_t> blksize;
  std::optional<std::int64_t> blocks;
  std::optional<std::int64_t> rdev;
  // The nanoseconds of the modification time's second, where they are known:
  // the host's own status has them; the user agent program sends whole
  // seconds, so its reports keep 0.
  std::int64_t mtimeNsec = 0;
  // The report's first ten fields.
  std::array<std::int64_t, kPositions> positions{};

  // From the fields of one report in order: at least ten; fields beyond the
  // sixteenth are ignored. Throws ValueError for fewer than ten.
  static FileStat fromFields(std::span<const std::int64_t> fields);
  // From a status record of this system (the ten positions and the three
  // further members, times cut to whole seconds).
  static FileStat fromStat(const struct stat& st);

  // Position `i` (0 to 9); throws std::out_of_range beyond.
  std::int64_t operator[](std::size_t i) const { return positions.at(i); }
  bool isDir() const { return S_ISDIR(static_cast<mode_t>(mode)); }
  bool isFile() const { return S_ISREG(static_cast<mode_t>(mode)); }
  bool isLink() const { return S_ISLNK(static_cast<mode_t>(mode)); }
};

// Where a UserFile's bytes come from or go to: one request in progress (for
// the client, a running user agent child and its pipe). The client and the
// test double each provide one; UserFile holds it and calls it on the
// stream's thread only.
class UserFileBackend {
 public:
  // How the request ended.
  struct End {
    int code = 0;        // exit status, the negated signal number for a signal
    std::string errMsg;  // the request's standard error text
  };

  virtual ~UserFileBackend() = default;
  // Read streams: up to `max` bytes (at least one), fewer only when no more
  // are ready; empty at the end of the data. Throws OsError.
  virtual std::string read(std::size_t max) = 0;
  // Write streams: all of `data`. Throws OsError (EPIPE when the request
  // has ended).
  virtual void write(std::string_view data) = 0;
  // Ends the request, once: closes the data channel (the rest of a read is
  // dropped, a write ends its data), waits until the request has ended and
  // reports how. May throw OsError when waiting fails.
  virtual End finish() = 0;

  // The non-blocking form, for streams without an encoding, so that an
  // event loop can move the bytes of many streams at once. pollFd() is the
  // descriptor to poll (for input before readSome, for output before
  // writeSome); -1 when neither ever waits (the defaults, over read and
  // write).
  virtual int pollFd() const { return -1; }
  // Appends up to `max` bytes to `buf`: their count, 0 at the end of the
  // data, -1 when none is ready. Throws OsError.
  virtual long readSome(std::string& buf, std::size_t max);
  // The count of bytes of `data` taken, 0 when there is no room now. Throws
  // OsError (EPIPE when the request has ended).
  virtual std::size_t writeSome(std::string_view data);
};

// A file stream through the user agent: what fileOpenRead, fileOpenWrite and
// confOpenRead return once the file is open. One thread uses one stream.
//
// Open until the first close, closed afterwards. Closing ends the request and
// records its exit status (code) and standard error text (errMsg); the
// statuses 0, 178 and 182 count as clean. close() never throws and warns
// "Failed to close file: <code>, <errMsg>" for any other status;
// closeChecked() throws OsError(code, errMsg) for one instead. A second close
// does nothing. Destroying an open stream closes it with close().
//
// With an encoding the backend converts: reads yield UTF-8 text, writes take
// UTF-8 text. Sizes count the bytes the stream yields.
class UserFile {
 public:
  enum class Mode { Read, Write };

  UserFile(std::unique_ptr<UserFileBackend> backend, std::string name, Mode mode,
           std::string encoding = {});
  ~UserFile();
  UserFile(const UserFile&) = delete;
  UserFile& operator=(const UserFile&) = delete;

  // Read streams. The next `n` bytes, fewer only at the end of the data; all
  // the rest when `n` is negative, at most fs::kMaxUserFileSize bytes (a
  // server's user controls the file): OsError(EFBIG) beyond. Throws OsError
  // (EBADF on a write stream or a closed one).
  std::string read(std::int64_t n = -1);
  // The next line with its line feed; the last line may lack it; empty at the
  // end of the data.
  std::string readLine();
  // Write streams: writes all of `data`. When the request fails meanwhile
  // (a broken pipe), the stream is closed and the error is OsError(code,
  // errMsg, or "Error writing to file" when there is none).
  void write(std::string_view data);

  // The non-blocking form (see UserFileBackend), for streams without an
  // encoding (OsError EINVAL otherwise): the descriptor to poll, -1 when
  // the calls never wait or the stream is closed; readSome as the backend's,
  // after any bytes readLine read ahead; writeSome fails as write() does.
  int pollFd() const;
  long readSome(std::string& buf, std::size_t max);
  std::size_t writeSome(std::string_view data);

  // Ends the stream (see the class comment). Never throws.
  void close() noexcept;
  // Ends the stream without the warning; throws OsError(code, errMsg) when
  // the status is not clean (also when the stream was closed before).
  void closeChecked();
  static bool cleanStatus(int code) { return code == 0 || code == 178 || code == 182; }

  bool closed() const { return closed_; }
  // Set at close.
  int code() const { return code_; }
  const std::string& errMsg() const { return errMsg_; }
  // The file name as the caller gave it ("kestrovane.conf" for the main
  // configuration file).
  const std::string& name() const { return name_; }
  Mode mode() const { return mode_; }
  const std::string& encoding() const { return encoding_; }

 private:
  void finish() noexcept;
  void requireOpen(Mode mode) const;

  std::unique_ptr<UserFileBackend> backend_;
  std::string name_;
  Mode mode_;
  std::string encoding_;
  std::string buf_;  // read ahead by readLine
  bool eof_ = false;
  bool closed_ = false;
  int code_ = 0;
  std::string errMsg_;
};

// The user agent's operations. See the header comment for servers, paths,
// errors and threads.
class UserAgent {
 public:
  virtual ~UserAgent() = default;

  // --- File streams ---
  // Opens `file` for reading from byte `offset` on. `encoding` (empty: none)
  // names the file's encoding; the stream then yields UTF-8 text.
  virtual std::unique_ptr<UserFile> fileOpenRead(const UaServer& server, const std::string& file,
                                                 const std::string& encoding = {},
                                                 std::int64_t offset = 0) = 0;
  // Opens `file` for writing from byte `offset` on; a missing file is
  // created, and a stream opened at 0 leaves the file holding exactly the
  // bytes written.
  virtual std::unique_ptr<UserFile> fileOpenWrite(const UaServer& server, const std::string& file,
                                                  const std::string& encoding = {},
                                                  std::int64_t offset = 0) = 0;
  // The forbidden-file guard's opens: `resolved` is a path relative to the
  // server directory with its links resolved (what resolvePath answered and
  // the caller checked), opened as fileOpenRead / fileOpenWrite do with no
  // link followed on the way, the last component's neither (ELOOP): a link
  // swapped in meanwhile fails the open instead of leading elsewhere.
  virtual std::unique_ptr<UserFile> fileOpenReadResolved(const UaServer& server,
                                                         const std::string& resolved,
                                                         std::int64_t offset) = 0;
  virtual std::unique_ptr<UserFile> fileOpenWriteResolved(const UaServer& server,
                                                          const std::string& resolved,
                                                          std::int64_t offset) = 0;
  // The daemon's main configuration file, which the daemon's own account may
  // not be able to read. The stream's name is "kestrovane.conf".
  virtual std::unique_ptr<UserFile> confOpenRead() = 0;

  // --- Files and directories ---
  // The status of one path (`basedir`, when not empty, is put in front of a
  // relative path). Throws as every operation does, and OsError "Failed to
  // stat file <path>: <reply>" when the report is unreadable.
  virtual FileStat fileStat(const UaServer& server, const std::string& file,
                            const std::string& basedir = {}) = 0;
  // The status of many paths: one entry per path, in order, empty for a
  // path that could not be stated. The paths go in as few requests as the
  // program's bounds allow (kUaStatPaths, kUaStatInputBytes each; a path
  // longer than kUaMaxArgBytes gets no status unasked). Never throws for a path;
  // throws when a request cannot be started or fails as a whole (it ended
  // with a failure before it answered for each of its paths: the program
  // refused it), since its entries would then be empty for no path's fault.
  virtual std::vector<std::optional<FileStat>> fileStat(const UaServer& server,
                                                        const std::vector<std::string>& files,
                                                        const std::string& basedir = {}) = 0;
  // Whether the path can be stated (a file or a directory); false on any
  // OsError, the failed start included.
  virtual bool fileExists(const UaServer& server, const std::string& file) = 0;
  // The names of the entries of `dir` of the given kind.
  virtual std::vector<std::string> dirList(const UaServer& server, const std::string& dir,
                                           EntryKind kind = EntryKind::Any) = 0;
  // The paths that match `pattern`, of the given kind.
  virtual std::vector<std::string> glob(const UaServer& server, const std::string& pattern,
                                        EntryKind kind = EntryKind::Any) = 0;
  virtual void dirCreate(const UaServer& server, const std::string& dir) = 0;
  virtual void fileMove(const UaServer& server, const std::string& fromFile,
                        const std::string& toFile) = 0;
  virtual void fileDelete(const UaServer& server, const std::string& file) = 0;
  // The same for names the caller resolved and checked (see
  // fileOpenReadResolved): no link is followed on the way to the entries
  // (ELOOP); the entry itself, a link or not, is what is moved or removed.
  virtual void dirCreateResolved(const UaServer& server, const std::string& dir) = 0;
  virtual void fileMoveResolved(const UaServer& server, const std::string& fromFile,
                                const std::string& toFile) = 0;
  virtual void fileDeleteResolved(const UaServer& server, const std::string& file) = 0;
  // Sets the permission bits (0 to 0777) of the entry `resolved` names, the
  // entry itself reached with no link followed on the way (ELOOP), its last
  // component's neither: a link swapped in meanwhile fails the change.
  virtual void fileChmodResolved(const UaServer& server, const std::string& resolved,
                                 unsigned mode) = 0;
  // Copies with the configured copy program; returns its standard output
  // when `needStdout`, else the empty text.
  virtual std::string fileCopy(const UaServer& server, const std::string& fromFile,
                               const std::string& toFile, bool needStdout = false) = 0;
  // Copies the contents of `fromDir` into `toDir`.
  virtual std::string dirCopy(const UaServer& server, const std::string& fromDir,
                              const std::string& toDir, bool needStdout = false) = 0;
  // The member names of a zip archive, in listing order.
  virtual std::vector<std::string> zipList(const UaServer& server, const std::string& file) = 0;
  // Where `file` leads, every link on the way followed as the server's
  // account resolves it beneath the server's directory: the path relative
  // to that directory ("." for the directory itself). From the first
  // component that cannot be examined on (a missing one) the rest is kept as
  // written. A link with an absolute target, or one that climbs above the
  // directory, fails with EXDEV ("<file>: Outside the server directory"), a
  // loop of links with ELOOP. A tree that changes under the resolution so
  // that the answer would no longer lead, link-free, to what is there fails
  // with EAGAIN ("<file>: Changed while it was resolved").
  virtual std::string resolvePath(const UaServer& server, const std::string& file) = 0;

  // --- Processes and the server's account ---
  // The argument-vector prefix that runs a program under the server's
  // account in `dir` (empty: the server's directory). The caller appends its
  // own argument vector and starts the child itself, without a shell. Starts
  // nothing. With `ignoreSigint` the program runs with SIGINT ignored (a game
  // server, started as a single-user daemon starts it).
  virtual std::vector<std::string> runCmd(const UaServer& server, const std::string& dir = {},
                                          bool ignoreSigint = false) = 0;
  // The same for a container client command line.
  virtual std::vector<std::string> dockerCmd(const UaServer& server) = 0;
  // Runs `command` (program and arguments) to its end in `dir` (empty: the
  // server's directory); non-empty `data` becomes its standard input.
  // Returns its standard output when `needStdout`, else the empty text.
  virtual std::string run(const UaServer& server, const std::vector<std::string>& command,
                          const std::string& data = {}, const std::string& dir = {},
                          bool needStdout = false) = 0;
  // The standard output of the quota check script (Global::quotaCheckScript).
  virtual std::string checkQuota(const UaServer& server) = 0;
  // Asks process `pid` to end (stands in for SIGTERM).
  virtual void terminate(const UaServer& server, pid_t pid) = 0;
  // Ends process `pid` at once (stands in for SIGKILL).
  virtual void kill(const UaServer& server, pid_t pid) = 0;
  // SIGTERM (SIGKILL when `kill`) to every process of group `pgid` that
  // runs as the server's account, sent as that account: the group is
  // reached whether its leader still lives or not, and only what the
  // account owns of it. Fails when the account has nothing in the group.
  virtual void signalGroup(const UaServer& server, pid_t pgid, bool kill) = 0;
  // Lets process `pid` run only on the processors `cpus` (numbers outside
  // 0..31 are left out; none left still makes the request, with no
  // processor).
  virtual void setAffinity(const UaServer& server, pid_t pid, const std::vector<int>& cpus) = 0;
  // The launch marks (base/launchmark.h) of those of `pids` that carry one,
  // read as the server's account: a process that has ended, or that the
  // account may not read, is left out.
  virtual std::map<pid_t, LaunchMark> launchMarks(const UaServer& server,
                                                  const std::vector<pid_t>& pids) = 0;
  // Afterwards the server's account and directory exist and are usable.
  virtual void initialize(const UaServer& server) = 0;
  // Readies the server's directory and working directory `cwd` (empty:
  // none) for a start.
  virtual void prepare(const UaServer& server, const std::string& cwd = {}) = 0;
  // Deletes the server's directory with everything in it.
  virtual void deleteBase(const UaServer& server) = 0;
  // Deletes the server's system user and group.
  virtual void deleteUser(const UaServer& server) = 0;
};

// The user agent a multi-user request goes to: `ua`, or, when there is none
// (its set-up failed), OsError "The user agent is not available", the one
// text every caller reports for that.
UserAgent& availableUserAgent(const std::shared_ptr<UserAgent>& ua);
// The same for Global::ua.
UserAgent& availableUserAgent();

}  // namespace kv
