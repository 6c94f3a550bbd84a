#pragma once
// UserAgentClient: the user agent (base/useragent.h) of a multi-user daemon.
// Every operation starts the privileged user agent program once, without a
// shell, and waits for it; nothing is pooled or cached and no state is kept
// between calls, so the client may be used from any thread, several at once.
//
// One run of the program (_proc):
//   argv  program, user, group, server id, server dir, command word, args...
//         (user and group from Global::getUsrGrp of the id; `parse` has four
//         empty entries instead). `run` takes options before its directory:
//         "--ignore-sigint", and "--" before a directory that starts with
//         "--".
//   env   a copy of the published Global::env, the run's extra variables
//         (command variables), and the user agent id (kUserAgentIdEnv): the
//         program refuses a run without it. Global::env itself never holds
//         the id, so no other child of the daemon inherits it.
//   fds   stdin a pipe when the command takes input, else /dev/null (never
//         the daemon's own standard input, the operator's console); stdout a
//         pipe when the reply is read, else /dev/null; stderr always a pipe.
//         Every other descriptor is closed in the child (base/process), so
//         runs from several threads never hold each other's pipe ends.
//
// The end of a run:
//   _procCheck     status 0: the standard output; else OsError(status,
//                  standard error)
//   _procErr       always OsError(status, standard error): the caller has
//                  already decided that the run failed (no ready byte)
//   _procLogCheck  logs each non-empty line of standard output as
//                  "<prefix><line>" and of standard error as
//                  "<prefix>Error: <line>" (through the server's log when
//                  there is one), then fails as _procCheck does
// A child ended by a signal has the negated signal number as its status.
// A program that cannot be started at all gives the OsError of the start
// (errno and its text); no child or pipe remains then.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/process.h"
#include "base/regex.h"
#include "base/useragent.h"

namespace kv {

class UserAgentClient : public UserAgent {
 public:
  // Type letters of the listings.
  static constexpr const char* FILE = "f";
  static constexpr const char* DIR = "d";

  // `userAgent` is the program; the option texts are split like command
  // templates (Global::buildCmd, no variables); `uzRe` picks the member
  // name (group 1) out of one line of an archive listing and is compiled
  // with Global::safeReCompile (a bad one warns and never matches).
  UserAgentClient(std::string userAgent, std::string cp, const std::string& cpOpts,
                  const std::string& dirCpOpts, std::string uz, const std::string& uzOpts,
                  const std::string& uzRe);

  const std::string& userAgent() const { return userAgent_; }

  // --- File streams (useragentclient_streams.cpp) ---
  std::unique_ptr<UserFile> fileOpenRead(const UaServer& server, const std::string& file,
                                         const std::string& encoding = {},
                                         std::int64_t offset = 0) override;
  std::unique_ptr<UserFile> fileOpenWrite(const UaServer& server, const std::string& file,
                                          const std::string& encoding = {},
                                          std::int64_t offset = 0) override;
  std::unique_ptr<UserFile> fileOpenReadResolved(const UaServer& server,
                                                 const std::string& resolved,
                                                 std::int64_t offset) override;
  std::unique_ptr<UserFile> fileOpenWriteResolved(const UaServer& server,
                                                  const std::string& resolved,
                                                  std::int64_t offset) override;
  std::unique_ptr<UserFile> confOpenRead() override;

  // --- Files and directories (useragentclient_files.cpp) ---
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
  void dirCreateResolved(const UaServer& server, const std::string& dir) override;
  void fileMoveResolved(const UaServer& server, const std::string& fromFile,
                        const std::string& toFile) override;
  void fileDeleteResolved(const UaServer& server, const std::string& file) override;
  void fileChmodResolved(const UaServer& server, const std::string& resolved,
                         unsigned mode) override;
  std::string fileCopy(const UaServer& server, const std::string& fromFile,
                       const std::string& toFile, bool needStdout = false) override;
  std::string dirCopy(const UaServer& server, const std::string& fromDir, const std::string& toDir,
                      bool needStdout = false) override;
  std::vector<std::string> zipList(const UaServer& server, const std::string& file) override;
  std::string resolvePath(const UaServer& server, const std::string& file) override;

  // --- Processes and the server's account (useragentclient_proc.cpp) ---
  std::vector<std::string> runCmd(const UaServer& server, const std::string& dir = {},
                                  bool ignoreSigint = false) override;
  std::vector<std::string> dockerCmd(const UaServer& server) override;
  std::string run(const UaServer& server, const std::vector<std::string>& command,
                  const std::string& data = {}, const std::string& dir = {},
                  bool needStdout = false) override;
  std::string checkQuota(const UaServer& server) override;
  void terminate(const UaServer& server, pid_t pid) override;
  void kill(const UaServer& server, pid_t pid) override;
  void signalGroup(const UaServer& server, pid_t pgid, bool kill) override;
  void setAffinity(const UaServer& server, pid_t pid, const std::vector<int>& cpus) override;
  std::map<pid_t, LaunchMark> launchMarks(const UaServer& server,
                                          const std::vector<pid_t>& pids) override;
  // What launch_marks printed ("<pid> <mark>" lines): the lines whose pid
  // is 2 to 2^31-1 and whose mark is well formed; any other line is
  // passed over. A pid named twice keeps its last mark.
  static std::map<pid_t, LaunchMark> parseLaunchMarks(std::string_view text);
  void initialize(const UaServer& server) override;
  void prepare(const UaServer& server, const std::string& cwd = {}) override;
  void deleteBase(const UaServer& server) override;
  void deleteUser(const UaServer& server) override;

  // --- One run (see the header comment) ---
  // Starts the program for `server` and returns the running child. Throws
  // OsError when it cannot be started.
  Process _proc(const UaServer& server, const std::string& cmd,
                const std::vector<std::string>& args, bool needStdin = false,
                bool needStdout = false, const CmdVars* addEnv = nullptr) const;
  // Ends the run: writes `data` to its stdin pipe (if it has one; a child
  // that stopped reading is no error) and closes it, reads stdout and
  // stderr together to their ends and waits for the child.
  struct Output {
    std::string out;
    std::string err;
    int code = 0;  // exit status, or the negated signal number
  };
  static Output communicate(Process& proc, const std::string& data = {});
  [[noreturn]] static void _procErr(Process& proc);
  static std::string _procCheck(Process& proc, const std::string& data = {});
  static void _procLogCheck(Process& proc, const UaServer* server, int level,
                            const std::string& data, const std::string& prefix);

  // The bit mask of processors 0..31 in `cpus` (others left out).
  static std::uint64_t cpuMask(const std::vector<int>& cpus);

 private:
  std::unique_ptr<UserFile> openStream(const UaServer& server, const std::string& cmd,
                                       const std::string& file, const std::string& encoding,
                                       std::int64_t offset, UserFile::Mode mode,
                                       bool noLinks = false);
  std::vector<std::string> prefix(const UaServer& server, const char* word, const std::string& dir,
                                  bool ignoreSigint = false) const;

  std::string userAgent_;
  std::string cp_;
  std::vector<std::string> cpOpts_;
  std::vector<std::string> dirCpOpts_;
  std::string unzip_;
  std::vector<std::string> unzipOpts_;
  Regex unzipRe_;
};

}  // namespace kv
