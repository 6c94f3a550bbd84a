// Cost of a server start in the real daemon binary (the kestrovane of the
// same build tree, foreground, on a temporary base directory and SQLite
// database): from "server 1: start" on the control protocol to the moment the
// stamp server's program runs (it records its CLOCK_MONOTONIC at entry),
// against a bare Process::spawn of the same program in the same run
// (BM_StartToExec), and the round trips of "get status" on a second
// connection while 20 stamp servers start at once (BM_StatusWhileStarting).
//
// BM_MultiUserStartToExec (needs root; skips otherwise): the same start in
// multi-user mode, the user agent program of the same build installed setuid
// into the base directory and the server under an account of its own, so the
// stamp server is exec'd by the program behind the run prefix. In the same
// run it measures the single-user start and one bare run of the program
// (the run prefix with /bin/true): "budget_ms" is the single-user median
// plus five program runs (preparation, two existence tests, the launch and
// slack), "mu_start_to_exec_ms" should stay below it.
//
// BM_StartsAfterCleanStops: 100 starts, each after a clean stop (no pid
// file is left, so a start has nothing to look for), of this build's
// daemon and, when KV_BENCH_OTHER_DAEMON names one, of another daemon
// binary (an earlier build of the same program), alternated start by start
// in the same run: "ratio" is this build's median over the other's.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process.h"
#include "loopback.h"
#include "support/protocol_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double seconds(Clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

bool accepts(int port) {
  try {
    kv::test::ProtocolClient probe(port);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// Waits for a stamp file and gives the CLOCK_MONOTONIC seconds it holds
// (0 after 10 s without one).
double waitStamp(const fs::path& file) {
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < end) {
    if (fs::exists(file)) return std::stod(slurp(file));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

// The daemon with `servers` stamp servers (ids 1..servers, each writing its
// stamp to <server directory>/stamp).
class StartSetup {
 public:
  // With `multiUserId` > 0: one server of that id, in multi-user mode.
  // `exe`: the daemon binary (empty: the one of this build tree).
  explicit StartSetup(int servers, int multiUserId = 0, fs::path exe = {}) {
    exe_ = !exe.empty()
               ? std::move(exe)
               : fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
    const fs::path schema =
        fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/schema/sqlite.sql";
    if (!fs::exists(exe_) || !fs::exists(schema) || !fs::exists(KV_STAMPSERVER)) return;
    char tmpl[] = "/tmp/kv_start_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Server accounts pass it to reach their directories.
    ::chmod(dir_.c_str(), 0711);
    base_ = dir_ / "base";
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "jar");
    std::ofstream(base_ / "jar/stamp.jar") << "stand-in";
    std::ofstream(base_ / "jar/stamp.jar.conf")
        << "[start]\ncommand = \"" << KV_STAMPSERVER
        << "\" \"{SERVER_DIR}/stamp\"\n[commands]\nstop = stop\n[force_config]\nconfigFile =\n";
    sqlite3* db = nullptr;
    sqlite3_open((base_ / "data/data.db").c_str(), &db);
    sqlite3_exec(db, slurp(schema).c_str(), nullptr, nullptr, nullptr);
    std::vector<int> ids;
    for (int id = 1; id <= servers; ++id) ids.push_back(id);
    if (multiUserId > 0) ids = {multiUserId};
    for (int id : ids) {
      const std::string sql =
          "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
          "`autostart`,`suspended`) values (" +
          std::to_string(id) + ",'n','s" + std::to_string(id) + "',1,'stamp.jar','world',64,'0',0)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    passwd* pw = ::getpwuid(::geteuid());
    port_ = kvbench::freePort();
    std::ofstream(dir_ / "kestrovane.conf")
        << "[kestrovane]\nuser = " << pw->pw_name << "\nbaseDir = " << base_.string()
        << "\nip = 127.0.0.1\nport = " << port_ << "\npassword = " << kPassword
        << "\n\n[ftp]\nenabled = false\n";
    if (multiUserId > 0) {
      std::ofstream(dir_ / "kestrovane.conf", std::ios::app)
          << "[system]\nmultiuser = true\nuserFormat = kvb{ID}\n";
      fs::create_directories(base_ / "bin");
      kv::SpawnOptions inst;
      inst.argv = {"bash", std::string(KV_SOURCE_DIR) + "/scripts/install-useragent.sh",
                   (base_ / "bin/useragent").string(), "root",
                   std::string(KV_BINARY_DIR) + "/useragent"};
      inst.out = kv::Stdio::Null;
      inst.err = kv::Stdio::Null;
      kv::Process ip = kv::Process::spawn(inst);
      if (ip.wait().returnCode() != 0) return;
    }

    kv::SpawnOptions o;
    o.argv = {exe_.string(), "-c", (dir_ / "kestrovane.conf").string(), "-n", "-q", "start"};
    o.in = kv::Stdio::Pipe;  // the operator console stays open
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    daemon_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    const std::string token = readToken();
    if (token.empty()) return;
    ok_ = true;
    token_ = token;
    if (multiUserId > 0) {
      account_ = "kvb" + std::to_string(multiUserId);
      auto c = login();
      ok_ = c && c->command("initialize " + std::to_string(multiUserId)).ok();
    }
  }
  ~StartSetup() {
    if (daemon_ && daemon_->running()) {
      daemon_->terminate();
      if (!daemon_->waitFor(std::chrono::seconds(20))) {
        daemon_->kill();
        daemon_->wait();
      }
    }
    if (!dir_.empty()) fs::remove_all(dir_);
    if (!account_.empty()) {
      for (const char* tool : {"userdel", "groupdel"}) {
        kv::SpawnOptions o;
        o.argv = {tool, account_};
        o.out = kv::Stdio::Null;
        o.err = kv::Stdio::Null;
        try {
          kv::Process::spawn(o).wait();
        } catch (const std::exception&) {
        }
      }
    }
  }
  // One bare run of the installed program for the server: the run prefix
  // with /bin/true, as the daemon would start it. Milliseconds.
  double programRunMs(int id) const {
    std::string uaid;
    std::istringstream conf(slurp(base_ / "bin/useragent.conf"));
    for (std::string line; std::getline(conf, line);)
      if (line.rfind("uaid", 0) == 0) uaid = line.substr(line.find('=') + 1);
    uaid.erase(0, uaid.find_first_not_of(' '));
    kv::SpawnOptions o;
    o.argv = {(base_ / "bin/useragent").string(), account_, account_, std::to_string(id),
              "s" + std::to_string(id),           "run",    "",       "/bin/true"};
    o.env = kv::Environment{{"KV_UAID", uaid}};
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    const auto t0 = Clock::now();
    kv::Process p = kv::Process::spawn(o);
    if (p.wait().returnCode() != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }
  bool ok() const { return ok_; }

  std::unique_ptr<kv::test::ProtocolClient> login() {
    try {
      auto c = std::make_unique<kv::test::ProtocolClient>(port_);
      if (!c->login(token_, kPassword)) return nullptr;
      return c;
    } catch (const std::system_error&) {
      return nullptr;
    }
  }
  fs::path stamp(int id) const { return base_ / "servers" / ("s" + std::to_string(id)) / "stamp"; }

  // The status a server reports ("" without an answer).
  static std::string status(kv::test::ProtocolClient& c, int id) {
    auto a = c.command("server " + std::to_string(id) + ": get status");
    for (const std::string& l : a.data) {
      const std::size_t at = l.find(" status :");
      if (at == std::string::npos) continue;
      return l.substr(at + 9, l.find(" :", at + 9) - at - 9);
    }
    return "";
  }
  static bool waitStatus(kv::test::ProtocolClient& c, int id, const std::string& want) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < end) {
      if (status(c, id) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static constexpr const char* kPassword = "bench-password";

  std::string readToken() {
    for (int i = 0; i < 300; ++i) {
      if (!daemon_->running()) return "";
      sqlite3* db = nullptr;
      std::string token;
      if (sqlite3_open_v2((base_ / "data/data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
          SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select `token` from `daemon` where `id`=1", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
          token = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
      }
      sqlite3_close(db);
      if (!token.empty() && accepts(port_)) return token;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  fs::path exe_, dir_, base_;
  int port_ = 0;
  bool ok_ = false;
  std::string token_;
  std::string account_;
  std::unique_ptr<kv::Process> daemon_;
};

// One start of server `id` to its exec, in milliseconds (-1: it failed),
// then its stop.
double startOnce(StartSetup& setup, kv::test::ProtocolClient& c, int id) {
  fs::remove(setup.stamp(id));
  const auto t0 = Clock::now();
  const auto answer = c.command("server " + std::to_string(id) + ": start");
  const double exec = waitStamp(setup.stamp(id));
  if (!answer.ok() || exec == 0) return -1;
  const double ms = (exec - seconds(t0)) * 1000.0;
  c.command("server " + std::to_string(id) + ": stop");
  if (!StartSetup::waitStatus(c, id, "stopped")) return -1;
  return ms;
}

// Start to exec: the daemon path (request, settings and row loads, the start
// sequence, the spawn) against a bare spawn of the same program, alternately.
void BM_StartToExec(benchmark::State& state) {
  StartSetup setup(1);
  auto c = setup.ok() ? setup.login() : nullptr;
  if (!c) {
    state.SkipWithError("daemon binary, stamp server or schema fixture not usable");
    return;
  }
  const fs::path bareStamp =
      fs::temp_directory_path() / ("kv_bare_stamp_" + std::to_string(::getpid()));
  std::vector<double> daemonMs, spawnMs;
  for (auto _ : state) {
    // Bare spawn.
    fs::remove(bareStamp);
    kv::SpawnOptions o;
    o.argv = {KV_STAMPSERVER, bareStamp.string()};
    o.in = kv::Stdio::Pipe;
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    auto t0 = Clock::now();
    kv::Process p = kv::Process::spawn(o);
    const double bare = waitStamp(bareStamp);
    spawnMs.push_back((bare - seconds(t0)) * 1000.0);
    p.write("stop\n");
    p.wait();

    // Through the daemon.
    fs::remove(setup.stamp(1));
    t0 = Clock::now();
    const auto answer = c->command("server 1: start");
    const double exec = waitStamp(setup.stamp(1));
    if (!answer.ok() || exec == 0) {
      state.SkipWithError(("the server did not start: " + answer.status).c_str());
      return;
    }
    const double ms = (exec - seconds(t0)) * 1000.0;
    daemonMs.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
    c->command("server 1: stop");
    if (!StartSetup::waitStatus(*c, 1, "stopped")) {
      state.SkipWithError("the server did not stop");
      return;
    }
  }
  fs::remove(bareStamp);
  state.counters["start_to_exec_ms"] = median(daemonMs);
  state.counters["bare_spawn_ms"] = median(spawnMs);
  state.counters["added_ms"] = median(daemonMs) - median(spawnMs);
}
BENCHMARK(BM_StartToExec)->Iterations(21)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StartsAfterCleanStops(benchmark::State& state) {
  constexpr int kStarts = 100;
  const char* other = std::getenv("KV_BENCH_OTHER_DAEMON");
  StartSetup mine(1);
  std::unique_ptr<StartSetup> theirs;
  if (other && *other) theirs = std::make_unique<StartSetup>(1, 0, fs::path(other));
  auto mc = mine.ok() ? mine.login() : nullptr;
  auto tc = theirs && theirs->ok() ? theirs->login() : nullptr;
  if (!mc || (theirs && !tc)) {
    state.SkipWithError("daemon binaries, stamp server or schema fixture not usable");
    return;
  }
  std::vector<double> mineMs, theirsMs;
  for (auto _ : state) {
    for (int i = 0; i < kStarts; ++i) {
      // Which daemon goes first alternates too.
      for (int turn = 0; turn < 2; ++turn) {
        const bool mineNow = (turn == 0) == (i % 2 == 0);
        if (!mineNow && !tc) continue;
        const double ms = mineNow ? startOnce(mine, *mc, 1) : startOnce(*theirs, *tc, 1);
        if (ms < 0) {
          state.SkipWithError(mineNow ? "a start failed" : "a start of the other daemon failed");
          return;
        }
        (mineNow ? mineMs : theirsMs).push_back(ms);
      }
    }
    state.SetIterationTime(median(mineMs) / 1000.0);
  }
  state.counters["start_to_exec_ms"] = median(mineMs);
  state.counters["start_to_exec_p90_ms"] = percentile(mineMs, 0.9);
  if (!theirsMs.empty()) {
    state.counters["other_start_to_exec_ms"] = median(theirsMs);
    state.counters["other_start_to_exec_p90_ms"] = percentile(theirsMs, 0.9);
    state.counters["ratio"] = median(mineMs) / median(theirsMs);
  }
}
BENCHMARK(BM_StartsAfterCleanStops)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// "get status" round trips on one connection while another starts 20 stamp
// servers back to back.
void BM_StatusWhileStarting(benchmark::State& state) {
  constexpr int kServers = 20;
  std::vector<double> rtt;
  for (auto _ : state) {
    StartSetup setup(kServers);
    auto starter = setup.ok() ? setup.login() : nullptr;
    auto asker = setup.ok() ? setup.login() : nullptr;
    if (!starter || !asker) {
      state.SkipWithError("daemon binary, stamp server or schema fixture not usable");
      return;
    }
    std::atomic<bool> sent{false};
    std::thread t([&] {
      for (int id = 1; id <= kServers; ++id)
        starter->command("server " + std::to_string(id) + ": start");
      sent = true;
    });
    const auto end = Clock::now() + std::chrono::seconds(30);
    auto allUp = [&] {
      for (int id = 1; id <= kServers; ++id)
        if (!fs::exists(setup.stamp(id))) return false;
      return true;
    };
    while (Clock::now() < end && !(sent && allUp())) {
      const auto t0 = Clock::now();
      StartSetup::status(*asker, 1);
      rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    t.join();
    if (!allUp()) {
      state.SkipWithError("not every server started");
      return;
    }
    state.SetIterationTime(percentile(rtt, 0.99) / 1000.0);
  }
  state.counters["status_rtt_p50_ms"] = percentile(rtt, 0.5);
  state.counters["status_rtt_p99_ms"] = percentile(rtt, 0.99);
  state.counters["status_rtt_max_ms"] = percentile(rtt, 1.0);
  state.counters["round_trips"] = static_cast<double>(rtt.size());
}
BENCHMARK(BM_StatusWhileStarting)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

void BM_MultiUserStartToExec(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root (real accounts, setuid program)");
    return;
  }
  const int id = 40000 + static_cast<int>(::getpid() % 10000);
  StartSetup single(1);
  StartSetup multi(0, id);
  auto sc = single.ok() ? single.login() : nullptr;
  auto mc = multi.ok() ? multi.login() : nullptr;
  if (!sc || !mc) {
    state.SkipWithError("daemon binary, program, stamp server or schema fixture not usable");
    return;
  }
  std::vector<double> suMs, muMs, runMs;
  for (auto _ : state) {
    const double su = startOnce(single, *sc, 1);
    const double mu = startOnce(multi, *mc, id);
    const double run = multi.programRunMs(id);
    if (su < 0 || mu < 0 || run < 0) {
      state.SkipWithError("a start or the program run failed");
      return;
    }
    suMs.push_back(su);
    muMs.push_back(mu);
    runMs.push_back(run);
    state.SetIterationTime(mu / 1000.0);
  }
  state.counters["su_start_to_exec_ms"] = median(suMs);
  state.counters["mu_start_to_exec_ms"] = median(muMs);
  state.counters["program_run_ms"] = median(runMs);
  state.counters["budget_ms"] = median(suMs) + 5 * median(runMs);
}
BENCHMARK(BM_MultiUserStartToExec)->Iterations(11)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
