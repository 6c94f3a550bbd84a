#pragma once
// FakeUserAgent: the test double of the user agent (base/useragent.h), for
// testing the multi-user branches of every layer without the privileged
// program. Extend this one double rather than writing another.
//
// What it does, under the test's own account:
//   - records every call (op, server id, server dir, arguments) in order;
//   - serves each server's files from its own directory root()/<dir> (or
//     root()/<id> for an empty dir); a relative path is taken relative to it,
//     an absolute path as it is. File streams, status, listings, creation,
//     moves, deletion and copies work on real files there;
//   - refuses a request beyond the program's bounds (kUaMaxArgs,
//     kUaMaxArgBytes; for many paths kUaStatPaths, kUaStatInputBytes) with
//     EINVAL as the program does, and splits the list form of fileStat into
//     requests that fit, one recorded "fileStatList" call each, as the
//     client does;
//   - refuses what the program refuses: a path for a file operation (not the
//     copies, which run a program) that lies outside the server's directory
//     fails with EXDEV, absolute or through ".." or a link, and so does a
//     path through a link with an absolute target (the daemon's view
//     of the directory, Global::serversDir/<dir>, counts as inside; reads and
//     status may also name procDir); a glob outside matches nothing; a run's
//     working directory outside makes its prefix fail;
//   - examines a path for status (fileStat, fileExists) as the program does:
//     the directory it lies in is confined as above, its last component is
//     the entry itself, a link not followed (so a link that leads outside is
//     reported as a link; only a path through it is refused);
//   - writes a whole file as the program does: into a temporary file beside
//     the target, renamed over it only at a clean close, so a close that
//     reports a failure leaves the old content;
//   - runs programs for real: run, checkQuota and zipList start the program
//     in the server's directory; runCmd gives a prefix (a small shell that
//     enters the directory and execs the rest) that runs the appended
//     command for real too; dockerCmd's prefix runs `dockerClient` so;
//   - initialize and prepare create the server's directory (and prepare the
//     working directory in it); deleteBase removes it; deleteUser,
//     setAffinity, terminate and kill only record (terminate and kill signal
//     the pid when `signalProcesses` is set: never with made-up pids);
//   - lets a test act at chosen calls (onEnter: e.g. hold one back);
//   - fails chosen calls: fail("op", code, text) makes the next calls of that
//     op throw OsError(code, text) after they are recorded, as a request that
//     ended with that status would; failClose("op", code, text) lets the
//     stream of that op open and makes its close report that status;
//     failStat(name) gives no status for an entry of that name, as the
//     program's short line for one it could not examine;
//   - converts no encoding: the name is recorded and kept on the stream, the
//     bytes pass unchanged.
//
// Thread-safe: calls may come from worker threads.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/useragent.h"
#include "support/tempdir.h"

namespace kv::test {

class FakeUserAgent : public UserAgent {
 public:
  struct Call {
    std::string op;
    int server = 0;   // 0 for confOpenRead
    std::string dir;  // the server's dir()
    std::vector<std::string> args;
    // "op id dir arg..." separated by blanks ("confOpenRead" alone).
    std::string str() const;
  };

  // Server directories below `root` (a temporary directory of its own when
  // empty).
  explicit FakeUserAgent(std::string root = {});

  const std::string& root() const { return root_; }
  // The directory the fake serves for `server`.
  std::string serverDir(const UaServer& server) const;
  // The file confOpenRead serves (root()/kestrovane.conf unless changed).
  std::string confPath;
  // The container client that dockerCmd's prefix runs in the server's
  // directory (there is no container engine here: tests name a stand-in).
  std::vector<std::string> dockerClient{"docker"};
  // terminate and kill really signal the pid (SIGTERM, SIGKILL).
  bool signalProcesses = false;
  // Runs after each call is recorded and before it acts, outside the fake's
  // lock (it may block, to stand for a run of the program that stalls). Set
  // before the calls it is meant for.
  std::function<void(const Call&)> onEnter;
  // The process directory that reads and status may name outside the
  // server's directory, as the program allows /proc (a test with a crafted
  // process tree names its own).
  std::string procDir = "/proc";

  // Every later call of `op` fails with OsError(code, text); `times` calls
  // only when not negative.
  void fail(const std::string& op, int code, std::string text, int times = -1);
  // Streams opened by `op` report this status at close.
  void failClose(const std::string& op, int code, std::string text);
  // Status requests give none for a path whose last component is `name`
  // (the single form fails with ENOENT, the list form has an empty entry).
  void failStat(const std::string& name);
  void clearFailures();

  std::vector<Call> calls() const;
  // calls() rendered with Call::str.
  std::vector<std::string> callLines() const;
  // The recorded calls of one op.
  std::vector<Call> callsOf(const std::string& op) const;
  void clearCalls();

  std::unique_ptr<UserFile> fileOpenRead(const UaServer& server, const std::string& file,
                                         const std::string& encoding = {},
                                         std::int64_t offset = 0) override;
  std::unique_ptr<UserFile> fileOpenWrite(const UaServer& server, const std::string& file,
                                          const std::string& encoding = {},
                                          std::int64_t offset = 0) override;
  // As the program's "nolinks" opens: refused (ELOOP) when a link lies on
  // the way, the last component included; otherwise recorded and served as
  // fileOpenRead / fileOpenWrite of `resolved`.
  std::unique_ptr<UserFile> fileOpenReadResolved(const UaServer& server,
                                                 const std::string& resolved,
                                                 std::int64_t offset) override;
  std::unique_ptr<UserFile> fileOpenWriteResolved(const UaServer& server,
                                                  const std::string& resolved,
                                                  std::int64_t offset) override;
  std::unique_ptr<UserFile> confOpenRead() override;

  FileStat fileStat(const UaServer& server, const std::string& file,
                    const std::string& basedir = {}) override;
  std::vector<std::optional<FileStat>> fileStat(const UaServer& server,
                                                const std::vector<std::string>& files,
                                                const std::string& basedir = {}) override;
  bool fileExists(const UaServer& server, const std::string& file) override;
  std::vector<std::string> dirList(const UaServer& server, const std::string& dir,
                                   EntryKind kind = EntryKind::Any) override;
  std::vector<std::string> glob(const UaServer& server, const std::string& pattern,
                                EntryKind kind = EntryKind::Any) override;
  void dirCreate(const UaServer& server, const std::string& dir) override;
  void fileMove(const UaServer& server, const std::string& fromFile,
                const std::string& toFile) override;
  void fileDelete(const UaServer& server, const std::string& file) override;
  // As the program's "nolinks" forms: refused (ELOOP) when a link lies on
  // the way to the entry, otherwise recorded and done as the plain forms.
  void dirCreateResolved(const UaServer& server, const std::string& dir) override;
  void fileMoveResolved(const UaServer& server, const std::string& fromFile,
                        const std::string& toFile) override;
  void fileDeleteResolved(const UaServer& server, const std::string& file) override;
  // As the program's chmod_file with "nolinks": refused (ELOOP) when a link
  // lies on the way, the last component included, and for more than
  // permission bits; otherwise recorded and done.
  void fileChmodResolved(const UaServer& server, const std::string& resolved,
                         unsigned mode) override;
  std::string fileCopy(const UaServer& server, const std::string& fromFile,
                       const std::string& toFile, bool needStdout = false) override;
  std::string dirCopy(const UaServer& server, const std::string& fromDir, const std::string& toDir,
                      bool needStdout = false) override;
  std::vector<std::string> zipList(const UaServer& server, const std::string& file) override;
  // Resolves on the host, confined as the program confines.
  std::string resolvePath(const UaServer& server, const std::string& file) override;

  // The call records `dir`, then "ignoreSigint" when asked.
  std::vector<std::string> runCmd(const UaServer& server, const std::string& dir = {},
                                  bool ignoreSigint = false) override;
  std::vector<std::string> dockerCmd(const UaServer& server) override;
  std::string run(const UaServer& server, const std::vector<std::string>& command,
                  const std::string& data = {}, const std::string& dir = {},
                  bool needStdout = false) override;
  std::string checkQuota(const UaServer& server) override;
  void terminate(const UaServer& server, pid_t pid) override;
  void kill(const UaServer& server, pid_t pid) override;
  // Recorded as "terminateGroup" or "killGroup"; signals the group when
  // `signalProcesses` is set.
  void signalGroup(const UaServer& server, pid_t pgid, bool kill) override;
  void setAffinity(const UaServer& server, pid_t pid, const std::vector<int>& cpus) override;
  // Read from procDir as the test runs, not as an account.
  std::map<pid_t, LaunchMark> launchMarks(const UaServer& server,
                                          const std::vector<pid_t>& pids) override;
  void initialize(const UaServer& server) override;
  void prepare(const UaServer& server, const std::string& cwd = {}) override;
  void deleteBase(const UaServer& server) override;
  void deleteUser(const UaServer& server) override;

 private:
  struct Failure {
    int code;
    std::string text;
    int times;
  };
  // Records the call, then throws a chosen failure of `op`.
  void enter(const std::string& op, const UaServer* server, std::vector<std::string> args);
  std::optional<UserFileBackend::End> closeFailure(const std::string& op) const;
  std::string resolve(const UaServer& server, const std::string& path) const;
  // resolve(), refused with OsError(EXDEV) outside the server's directory;
  // `followLast` false for the requests that act on the last component
  // itself (made, moved or deleted), whose link the program does not follow.
  std::string confine(const UaServer& server, const std::string& path, bool allowProc = false,
                      bool followLast = true) const;
  bool inside(const UaServer& server, const std::string& path, bool allowProc,
              bool followLast = true) const;
  // The status of the entry `path` names, as described above; OsError when
  // there is none.
  struct stat entryStat(const UaServer& server, const std::string& path) const;
  std::string runIn(const std::string& cwd, const std::vector<std::string>& command,
                    const std::string& data);

  std::unique_ptr<TempDir> ownRoot_;
  std::string root_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, UserFileBackend::End> closeFailures_;
  std::set<std::string> noStatus_;
};

// Puts a user agent into Global::ua and switches multi-user mode on
// (published), for the life of the object; then puts back what was there.
class UseUserAgent {
 public:
  explicit UseUserAgent(std::shared_ptr<UserAgent> ua, bool multiuser = true);
  ~UseUserAgent();
  UseUserAgent(const UseUserAgent&) = delete;
  UseUserAgent& operator=(const UseUserAgent&) = delete;

 private:
  std::shared_ptr<UserAgent> saved_;
  bool savedMultiuser_;
};

// A server for the user agent: records what it is asked to log and hands out
// a fixed set of command variables.
class FakeUaServer : public UaServer {
 public:
  FakeUaServer(int id, std::string dir) : id_(id), dir_(std::move(dir)) {}
  int id() const override { return id_; }
  std::string dir() const override { return dir_; }
  CmdVars getVars() const override { return vars; }
  void log(int level, const std::string& msg) const override;

  CmdVars vars;
  struct Line {
    int level;
    std::string msg;
  };
  std::vector<Line> logged() const;

 private:
  int id_;
  std::string dir_;
  mutable std::mutex mu_;
  mutable std::vector<Line> lines_;
};

}  // namespace kv::test
