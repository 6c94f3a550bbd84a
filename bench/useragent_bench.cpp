// Cost of one user agent request: the setuid program of the same build tree,
// installed into a temporary base directory with the install script and run
// by a daemon account for a server account, answering one stat_file from
// start to exit (BM_UserAgentStatFile), against /bin/true started alike: the
// same fork, the same change to the daemon account, exec and wait
// (BM_TrueAlike). The counter "ratio" of BM_UserAgentStatFile is its time
// per run over that of BM_TrueAlike measured just before.
//
// Through the daemon's client (UserAgentClient, called as root like a
// daemon before its privilege drop): BM_ClientRuns, one stat_file run per
// iteration from 1 and from 4 threads (items_per_second: runs per second;
// nothing in the client serialises runs, so 4 threads on 4 or more cores
// give well over twice the one-thread rate); BM_ClientStatPaths, the status
// of 1 and of 100 paths in one run. Needs root (real accounts, a setuid
// install); skips otherwise.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/useragent.h"
#include "services/useragentclient.h"

namespace {

int sh(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execvp(a[0], a.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Setup {
  std::string daemon, server, base, program;
  uid_t uid = 0;
  gid_t gid = 0;
  bool ok = false;
  Setup() {
    if (geteuid() != 0) return;
    const std::string tag = std::to_string(getpid() % 100000);
    daemon = "kvbd" + tag;
    server = "kvbs" + tag;
    if (sh({"useradd", "-M", "-U", "-s", "/bin/false", daemon}) != 0) return;
    if (sh({"useradd", "-M", "-U", "-s", "/bin/false", server}) != 0) return;
    char tmpl[] = "/tmp/kvuab.XXXXXX";
    base = mkdtemp(tmpl);
    chmod(base.c_str(), 0711);
    const std::string bin = base + "/bin", servers = base + "/servers";
    mkdir(bin.c_str(), 0750);
    chown(bin.c_str(), 0, getgrnam(daemon.c_str())->gr_gid);
    mkdir(servers.c_str(), 0711);
    mkdir((servers + "/s1").c_str(), 0750);
    chown((servers + "/s1").c_str(), getpwnam(server.c_str())->pw_uid,
          getgrnam(server.c_str())->gr_gid);
    program = bin + "/useragent";
    if (sh({"bash", KV_SOURCE_DIR "/scripts/install-useragent.sh", program, daemon,
            KV_BINARY_DIR "/useragent"}) != 0)
      return;
    {
      std::ofstream c(program + ".conf");
      c << "[useragent]\nuser = " << daemon << "\ngroup = " << daemon
        << "\nminuid = 100\nmingid = 100\nuserformat = " << server
        << "\ngroupformat = {USER}\nserversdir = " << servers << "\nconf = /dev/null\n"
        << "adduser = false\naddgroup = false\ndeluser = false\ndelgroup = false\n"
        << "allowsymlinks = 0\nskipintegritycheck = 1\nuaid = 0123456789abcdef0123\n\n";
    }
    chmod((program + ".conf").c_str(), 0400);
    uid = getpwnam(daemon.c_str())->pw_uid;
    gid = getgrnam(daemon.c_str())->gr_gid;
    ok = true;
  }
  ~Setup() {
    if (!base.empty()) sh({"rm", "-rf", base});
    if (!server.empty()) sh({"userdel", server});
    if (!daemon.empty()) sh({"userdel", daemon});
  }
  // One run as the daemon account, start to exit.
  int runAs(const std::vector<std::string>& argv) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      if (setgroups(0, nullptr) || setresgid(gid, gid, gid) || setresuid(uid, uid, uid)) _exit(126);
      std::vector<char*> a;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      char id[] = "KV_UAID=0123456789abcdef0123";
      char path[] = "PATH=/usr/bin:/bin";
      char* env[] = {id, path, nullptr};
      execve(a[0], a.data(), env);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double g_trueSeconds = 0;

void BM_TrueAlike(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("needs root");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (setup().runAs({"/bin/true"}) != 0) state.SkipWithError("/bin/true failed");
  }
  g_trueSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                  static_cast<double>(state.iterations());
}
BENCHMARK(BM_TrueAlike)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_UserAgentStatFile(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("needs root");
  const Setup& s = setup();
  const std::vector<std::string> argv{s.program, s.server, s.server, "1", "s1", "stat_file", "."};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (s.runAs(argv) != 0) state.SkipWithError("stat_file failed");
  }
  const double each =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  if (g_trueSeconds > 0) state.counters["ratio"] = each / g_trueSeconds;
}
BENCHMARK(BM_UserAgentStatFile)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The client for server 1 ("s1" under the server account).
kv::UserAgentClient& client() {
  static kv::UserAgentClient* c = [] {
    const Setup& s = setup();
    kv::Global::env = {{"PATH", "/usr/bin:/bin"}};
    kv::Global::uaId = "0123456789abcdef0123";
    kv::Global::userFormat = s.server;
    kv::Global::groupFormat = "{USER}";
    kv::Global::publish();
    return new kv::UserAgentClient(s.program, "/bin/cp", "", "", "/usr/bin/unzip", "", "(.*)");
  }();
  return *c;
}

void BM_ClientRuns(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("needs root");
  kv::UserAgentClient& c = client();
  const kv::DummyServer server(1, "s1");
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(c.fileStat(server, "."));
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientRuns)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(4);

void BM_ClientStatPaths(benchmark::State& state) {
  if (!setup().ok) return state.SkipWithError("needs root");
  kv::UserAgentClient& c = client();
  const kv::DummyServer server(1, "s1");
  const std::vector<std::string> paths(static_cast<std::size_t>(state.range(0)), ".");
  for (auto _ : state) {
    const auto r = c.fileStat(server, paths);
    if (!r.front()) state.SkipWithError("stat_file failed");
  }
}
BENCHMARK(BM_ClientStatPaths)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->Arg(1)->Arg(100);

}  // namespace
