#pragma once
// Test helpers of the core tests: run a program with an argument vector
// (no shell) and collect its output and exit status; create and remove
// system accounts with the real account tools.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kv::test {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path, or a name looked up in PATH) with the given working
// directory ("" keeps ours) and environment (empty: ours). Standard input is
// the null device.
inline RunResult runProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                            const std::vector<std::string>& env = {}) {
  int outp[2], errp[2];
  if (pipe2(outp, O_CLOEXEC) != 0 || pipe2(errp, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(),
                        env.empty() ? environ : cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  close(outp[1]);
  close(errp[1]);
  RunResult r;
  if (rc != 0) {
    close(outp[0]);
    close(errp[0]);
    r.err = "spawn failed: " + std::to_string(rc);
    return r;
  }
  pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        (k == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
        --open;
      }
    }
  }
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// Runs an account tool, retrying while another process holds the account
// database locks (tests in parallel create accounts too).
inline RunResult runAccountTool(const std::vector<std::string>& argv) {
  RunResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {
    r = runProgram(argv);
    if (r.status == 0 || r.err.find("lock") == std::string::npos) break;
    usleep(100 * 1000);
  }
  return r;
}

// An id that is neither a user id nor a group id on this machine.
inline int freeAccountId(int from = 45000) {
  for (int id = from; id < from + 10000; ++id)
    if (!getpwuid(static_cast<uid_t>(id)) && !getgrgid(static_cast<gid_t>(id))) return id;
  throw std::runtime_error("no free account id");
}

// A system account created for one test and removed afterwards. Creating
// accounts needs root; tests skip themselves otherwise.
class TestAccount {
 public:
  // Creates user `name` with primary group `primaryGroup` (created as a group
  // of the same name when empty), optionally with a fixed uid.
  explicit TestAccount(std::string name, std::string primaryGroup = "", int uid = -1,
                       std::string home = "")
      : name_(std::move(name)) {
    std::vector<std::string> cmd{"useradd", "-M", "-s", "/bin/false"};
    if (primaryGroup.empty()) {
      cmd.push_back("-U");
    } else {
      cmd.insert(cmd.end(), {"-N", "-g", primaryGroup});
    }
    if (uid >= 0) cmd.insert(cmd.end(), {"-u", std::to_string(uid)});
    if (!home.empty()) cmd.insert(cmd.end(), {"-d", home});
    cmd.push_back(name_);
    auto r = runAccountTool(cmd);
    if (r.status != 0) throw std::runtime_error("useradd failed: " + r.err);
  }
  ~TestAccount() { runAccountTool({"userdel", name_}); }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class TestGroup {
 public:
  explicit TestGroup(std::string name, int gid = -1) : name_(std::move(name)) {
    std::vector<std::string> cmd{"groupadd"};
    if (gid >= 0) cmd.insert(cmd.end(), {"-g", std::to_string(gid)});
    cmd.push_back(name_);
    auto r = runAccountTool(cmd);
    if (r.status != 0) throw std::runtime_error("groupadd failed: " + r.err);
  }
  ~TestGroup() { runAccountTool({"groupdel", name_}); }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace kv::test
