#pragma once
// What the parts of the user agent program's run share: the run itself
// (`Program`, one request), the account it may take on, the failure helpers
// and the confined open. Private to src/useragent/; the order of the checks
// and the table of commands are in program.cpp.

#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"
#include "useragent/checks.h"

extern char** environ;

namespace kv::ua {

// A refusal: ends the run with `code` as exit status and `message` on
// standard error (userAgentMain catches it).
[[noreturn]] inline void fail(int code, std::string message) {
  throw Failure{code, std::move(message)};
}

// A failed call: its errno as the status, its text after `what`.
[[noreturn]] inline void failErrno(int err, const std::string& what) {
  throw Failure{err, what + ": " + std::strerror(err)};
}

// Writes all of `data` to `fd` (a failure is a Failure).
void writeAll(int fd, const char* data, std::size_t size);

inline void writeOut(const std::string& s) {
  writeAll(STDOUT_FILENO, s.data(), s.size());
}

// The target of a symbolic link (here only /proc's own links).
std::string readLink(const std::string& path);

// The daemon that started this program, and whether what it runs must die
// with it (running.cpp).
extern pid_t gParent;
extern bool gDieWithParent;
void dieWith(pid_t parent);

// An account this program may become: the server's (checked by
// serverAccount), the daemon's or the container account of the
// configuration.
struct Account {
  std::string user;
  std::string group;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The server account of the request, checked (accounts.cpp).
Account serverAccount(const Request& req, const Conf& conf);

// Becomes `a` for good; root cannot be regained afterwards.
void takeOn(const Account& a);

// Opens `rel` beneath `dirFd` (RESOLVE_BENEATH, no magic links); a step
// that leads out is EXDEV "Outside the server directory".
UniqueFd openHow(int dirFd, const std::string& rel, int flags, mode_t mode = 0);

// As openHow, with no link followed anywhere, the last component's neither
// (ELOOP): the name a caller resolved and checked is the one opened.
UniqueFd openNoLinks(int dirFd, const std::string& rel, int flags, mode_t mode = 0);

// The names in a directory, "." and ".." left out.
std::vector<std::string> readNames(int dirFd);

// Where `rel` leads beneath the directory `baseFd`, every link on the way
// followed, relative to it ("." for the directory itself); `shown` names the
// path in errors. See resolve_path (files.cpp). `beforeStep`, when set, runs
// before each component is examined, with the count of those examined so
// far: the tests change the tree there.
std::string resolveBeneath(int baseFd, const std::string& rel, const std::string& shown,
                           const std::function<void(int)>& beforeStep = {});

class Program {
 public:
  Program(Request req, Conf conf, std::vector<std::string> env)
      : req_(std::move(req)), conf_(std::move(conf)), env_(std::move(env)) {}

  // Checks the account names, looks up the account and dispatches the
  // request by the table of commands.
  void run();

  // The commands, one member each, reached only through the table of
  // commands in program.cpp, which says what each needs before it runs
  // (files.cpp, running.cpp, accounts.cpp hold them).
  void getFile();
  void setFile();
  void statFile();
  void statFiles();
  void listDir();
  void glob();
  void createDir();
  void moveFile();
  void deleteFile();
  void chmodFile();
  void resolvePath();
  [[noreturn]] void runProgram();
  [[noreturn]] void docker();
  void terminateProcess();
  void killProcess();
  void signalProcess(int sig);
  void terminateGroup();
  void killGroup();
  void signalGroup(int sig);
  void setAffinity();
  void launchMarks();
  void initialize();
  void prepare();
  void deleteBase();
  void deleteUser();
  void parse();

 private:
  // Where a path leads: a directory descriptor and a name relative to it
  // that must be resolved beneath it.
  struct Base {
    int fd;
    std::string rel;
  };
  struct Entry {
    UniqueFd parent;
    std::string name;  // empty: the entry is `parent` itself
  };

  // The server directory, opened as root before any account is taken on:
  // every path of a file command is resolved beneath it.
  void openServerDir();
  Base locate(const std::string& path, bool allowProc);
  Entry locateEntry(const std::string& path, bool allowProc, bool noLinks = false);
  Entry locateChange(const std::string& path, bool noLinks = false);
  Entry locateFile(const std::string& path);
  Entry locateNoLinks(const std::string& path);
  bool noLinksArg(std::size_t at) const;
  void makeDirs(const std::string& path, bool noLinks = false);
  void statPaths(const std::vector<std::string>& paths);
  std::string svReal();

  void expectArgs(std::size_t min, std::size_t max) const {
    if (req_.args.size() < min || req_.args.size() > max)
      fail(EINVAL, "Wrong number of arguments for " + req_.command);
  }
  uid_t daemonUid() const;
  std::vector<std::string> commandEnv(const Account* a) const;
  std::vector<std::string> rootEnv(const Account* a) const;
  std::vector<std::string> accountEnv(const Account& a) const;
  void runAsChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  int cwdFd, const std::string& what) const;
  std::vector<std::string> templateArgs(const std::string& tmpl, const std::string& quota) const;
  bool serverDirStep(const Account& a);
  [[noreturn]] void execHere(const std::string& prog, const std::vector<std::string>& argv,
                             bool ignoreSigint = false);
  void guardCommand(const std::string& prog, const std::vector<std::string>& argv,
                    bool ignoreSigint);

  Request req_;
  Conf conf_;
  std::vector<std::string> env_;
  UniqueFd serversFd_;
  UniqueFd svFd_;
  UniqueFd procFd_;
  std::string svPath_;
  std::string svReal_;
  Account account_;
};

}  // namespace kv::ua
