#pragma once
// A user agent installation for one test: a temporary base directory under
// the system temp directory (the checkout may lie where other accounts
// cannot enter), the program installed setuid root by the install script,
// its configuration, a daemon account and a server account with its server
// directory. Needs root; tests skip themselves otherwise.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/accounts.h"
#include "support/files.h"
#include "support/process.h"

namespace kv::test {

struct UaResult {
  int status = -1;  // exit status, or 128 + signal
  pid_t pid = -1;   // the process started
  std::string out;
  std::string err;
};

inline uid_t uidOf(const std::string& user) {
  return getpwnam(user.c_str())->pw_uid;
}
inline gid_t gidOf(const std::string& group) {
  return getgrnam(group.c_str())->gr_gid;
}

// Runs `argv` as `user` (empty: as root) with exactly `env`, feeding `input`;
// `inChild` runs in the child as that user just before the program starts
// (to set limits or close descriptors).
inline UaResult runAs(const std::string& user, const std::vector<std::string>& argv,
                      const std::vector<std::string>& env, const std::string& input = "",
                      const std::function<void()>& inChild = nullptr) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return {};
  uid_t uid = 0;
  gid_t gid = 0;
  if (!user.empty()) {
    const passwd* pw = getpwnam(user.c_str());
    if (!pw) return {};
    uid = pw->pw_uid;
    gid = pw->pw_gid;
  }
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> ap, ep;
  for (auto& s : a) ap.push_back(s.data());
  ap.push_back(nullptr);
  for (auto& s : e) ep.push_back(s.data());
  ep.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    if (!user.empty()) {
      if (initgroups(user.c_str(), gid) || setresgid(gid, gid, gid) || setresuid(uid, uid, uid))
        _exit(126);
    }
    if (inChild) inChild();
    execve(ap[0], ap.data(), ep.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (!input.empty()) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  UaResult r;
  r.pid = pid;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 20000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

class UaInstall {
 public:
  static constexpr const char* kId = "0123456789abcdef0123456789";

  UaInstall() {
    const std::string tag = std::to_string(getpid() % 100000);
    daemon_ = std::make_unique<TestAccount>("kvuad" + tag);
    server_ = std::make_unique<TestAccount>("kvuas" + tag);
    char tmpl[] = "/tmp/kvua.XXXXXX";
    base = mkdtemp(tmpl);
    chmod(base.c_str(), 0711);
    bin = base + "/bin";
    servers = base + "/servers";
    mkdir(bin.c_str(), 0750);
    chown(bin.c_str(), 0, gidOf(daemonGroup()));
    mkdir(servers.c_str(), 0711);
    chown(servers.c_str(), uidOf(daemonUser()), gidOf(daemonGroup()));
    program = bin + "/useragent";
    auto r = runProgram({"bash", KV_INSTALL_USERAGENT, program, daemonGroup(), KV_USERAGENT_BIN});
    if (r.status != 0) throw std::runtime_error("install failed: " + r.err);
    mainConf = base + "/kestrovane.conf";
    writeFile(mainConf, "[kestrovane]\nbase = " + base + "\n", 0640);
    chown(mainConf.c_str(), 0, gidOf(daemonGroup()));
    writeConf();
    svDir = servers + "/s1";
    mkdir(svDir.c_str(), 0750);
    chown(svDir.c_str(), uidOf(serverUser()), gidOf(serverUser()));
  }
  ~UaInstall() {
    if (!base.empty()) runProgram({"rm", "-rf", "--one-file-system", base});
  }

  std::string daemonUser() const { return daemon_->name(); }
  std::string daemonGroup() const { return daemon_->name(); }
  std::string serverUser() const { return server_->name(); }

  // Writes the configuration with these keys changed (root 0400).
  void writeConf(const std::map<std::string, std::string>& changes = {}) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"user", daemonUser()},
        {"group", daemonGroup()},
        {"minuid", "100"},
        {"mingid", "100"},
        {"userformat", userFormat.empty() ? serverUser() : userFormat},
        {"groupformat", groupFormat},
        {"serversdir", servers},
        {"conf", mainConf},
        {"adduser",
         "useradd -M -c \"Kestrovane Server {ID}\" -d \"{DIR}\" -g \"{GROUP}\" -s /bin/false "
         "\"{USER}\""},
        {"addgroup", "groupadd \"{GROUP}\""},
        {"deluser", "userdel \"{USER}\""},
        {"delgroup", "groupdel \"{GROUP}\""},
        {"allowsymlinks", "0"},
        {"skipintegritycheck", "1"},
        {"uaid", kId}};
    for (const auto& [k, v] : changes) {
      bool found = false;
      for (auto& kv : keys)
        if (kv.first == k) kv.second = v, found = true;
      if (!found) keys.insert(keys.end() - 1, {k, v});
    }
    std::string text = "[useragent]\n";
    for (const auto& [k, v] : keys) text += k + " = " + v + "\n";
    const std::string conf = program + ".conf";
    unlink(conf.c_str());
    writeFile(conf, text + "\n", 0400);
    chown(conf.c_str(), 0, 0);
  }

  std::vector<std::string> env(const std::string& id = kId) const {
    std::vector<std::string> e{"PATH=/usr/bin:/bin"};
    if (!id.empty()) e.push_back("KV_UAID=" + id);
    return e;
  }

  // The program as the daemon account for server s1, with the identifier.
  UaResult ua(const std::vector<std::string>& cmd, const std::string& input = "") const {
    std::vector<std::string> argv{program, serverUser(), serverUser(), "1", "s1"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return runAs(daemonUser(), argv, env(), input);
  }

  std::string base, bin, servers, program, mainConf, svDir;
  // The account name formats writeConf writes (empty user format: the
  // server account's name, whatever the id).
  std::string userFormat;
  std::string groupFormat = "{USER}";

 private:
  std::unique_ptr<TestAccount> daemon_;
  std::unique_ptr<TestAccount> server_;
};

#define KV_REQUIRE_ROOT()                                                     \
  do {                                                                        \
    if (geteuid() != 0) GTEST_SKIP() << "needs root (real accounts, setuid)"; \
  } while (0)

}  // namespace kv::test
