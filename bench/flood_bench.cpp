// The daemon of the same build tree (Release: run from build/release) with
// 20 running servers, each printing 64 KiB console lines as fast as its
// pipe takes them (a shell script: the start-up line, then `yes` with a
// 64 KiB line), on a temporary base directory and SQLite database, default
// settings otherwise.
//
// BM_TwentyFloodingServers: for 10 s of flooding, "get status" round trips
// on a control connection and the daemon's resident memory sampled every
// 50 ms. Goals: resident memory below 40 MB ("rss_max_mb"), "get status"
// p99 below 50 ms ("status_rtt_p99_ms"). "lines_read_per_s" is how many
// 64 KiB lines the daemon took from the pipes per second (its read bytes,
// /proc/<pid>/io "rchar", over the 10 s).

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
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

// Servers are numbered 1 to kServers everywhere: the inserted rows, the start and kill commands
// and the rotation of status requests all count on ids without gaps.
constexpr int kServers = 20;
constexpr const char* kPassword = "bench-password";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down and held to the last element: with 4 samples 0.5 picks index 2, and 1.0 gives 4,
// held to 3, the maximum.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A number field of /proc/<pid>/<file> (0 when it cannot be read).
double procField(pid_t pid, const std::string& file, const std::string& key) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/" + file));
  // The key must start the line and be followed by its colon, so a longer name with the same
  // beginning does not match. std::stod skips the blanks after the colon and stops before a unit
  // such as "kB".
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  return 0;
}

// Resident memory of `pid` in MiB.
double rssMb(pid_t pid) {
  return procField(pid, "status", "VmRSS") / 1024.0;
}

// The daemon in the foreground with kServers flooding servers (ids 1..N).
class FloodSetup {
 public:
  FloodSetup() {
    exe_ = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
    const fs::path schema =
        fs::path(__FILE__).parent_path().parent_path() / "tests/fixtures/schema/sqlite.sql";
    // Returning here leaves dir_, token_ and daemon_ empty, so ok() is false and the destructor
    // has nothing to stop or remove.
    if (!fs::exists(exe_) || !fs::exists(schema)) return;
    char tmpl[] = "/tmp/kv_flood_bench_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    base_ = dir_ / "base";
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "jar");
    const fs::path script = dir_ / "flood.sh";
    // The line is 65535 x characters plus the newline `yes` adds, 65536 bytes in all, which is the
    // divisor used for lines_read_per_s. The zero bytes go through tr because a shell argument
    // cannot hold them, and exec lets `yes` take over the shell's process.
    std::ofstream(script) << "echo '[00:00:00] [Server thread/INFO]: Done (0.001s)! For help, "
                             "type \"help\"'\n"
                             "exec yes \"$(head -c 65535 /dev/zero | tr '\\0' x)\"\n";
    std::ofstream(base_ / "jar/flood.jar") << "stand-in";
    // The start command runs the script and does not name the jar, so the jar's content plays no
    // part in the flood.
    std::ofstream(base_ / "jar/flood.jar.conf")
        << "[start]\ncommand = /bin/sh \"" << script.string()
        << "\"\n[commands]\nstop = stop\n[force_config]\nconfigFile =\n";
    sqlite3* db = nullptr;
    sqlite3_open((base_ / "data/data.db").c_str(), &db);
    sqlite3_exec(db, slurp(schema).c_str(), nullptr, nullptr, nullptr);
    // Each server gets a directory of its own (s1 to s20) under daemon 1, the row whose token
    // readToken() waits for. Autostart is '0', so the idle memory can be read before the benchmark
    // starts them.
    for (int id = 1; id <= kServers; ++id) {
      const std::string sql =
          "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`jarfile`,`world`,`memory`,"
          "`autostart`,`suspended`) values (" +
          std::to_string(id) + ",'n','s" + std::to_string(id) + "',1,'flood.jar','world',64,'0',0)";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    passwd* pw = ::getpwuid(::geteuid());
    port_ = kvbench::freePort();
    std::ofstream(dir_ / "kestrovane.conf")
        << "[kestrovane]\nuser = " << pw->pw_name << "\nbaseDir = " << base_.string()
        << "\nip = 127.0.0.1\nport = " << port_ << "\npassword = " << kPassword
        << "\n\n[ftp]\nenabled = false\n";
    kv::SpawnOptions o;
    o.argv = {exe_.string(), "-c", (dir_ / "kestrovane.conf").string(), "-n", "-q", "start"};
    o.in = kv::Stdio::Pipe;  // the operator console stays open
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    daemon_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    token_ = readToken();
  }
  // The servers are killed over a fresh control connection while the daemon can still take
  // commands; without a login that step is skipped. The daemon must have ended before its
  // directory is removed.
  ~FloodSetup() {
    if (daemon_ && daemon_->running()) {
      if (auto c = login())
        for (int id = 1; id <= kServers; ++id)
          c->command("server " + std::to_string(id) + ": kill");
      daemon_->terminate();
      if (!daemon_->waitFor(std::chrono::seconds(30))) {
        daemon_->kill();
        daemon_->wait();
      }
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ok() const { return !token_.empty(); }
  pid_t pid() const { return daemon_->pid(); }

  // Opens a new connection on each call. A refused login and a connection error both come back as
  // nullptr, so callers have one case to test.
  std::unique_ptr<kv::test::ProtocolClient> login() {
    try {
      auto c = std::make_unique<kv::test::ProtocolClient>(port_);
      if (!c->login(token_, kPassword)) return nullptr;
      return c;
    } catch (const std::system_error&) {
      return nullptr;
    }
  }

  // The status a server reports ("" without an answer).
  static std::string status(kv::test::ProtocolClient& c, int id) {
    auto a = c.command("server " + std::to_string(id) + ": get status");
    for (const std::string& l : a.data) {
      // The marker is 9 characters long, and the value runs from there to the next " :". From "a
      // status :running :b" this returns "running"; with no later " :" the rest of the line is
      // returned.
      const std::size_t at = l.find(" status :");
      if (at == std::string::npos) continue;
      return l.substr(at + 9, l.find(" :", at + 9) - at - 9);
    }
    return "";
  }

 private:
  std::string readToken() {
    // Up to 300 rounds with 50 ms pauses, so about 15 s of waiting, cut short as soon as the
    // daemon has exited.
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
      // Outside the if because SQLite wants the handle closed even when opening failed.
      sqlite3_close(db);
      if (!token.empty()) {
        try {
          // The token can be in the database before the control port accepts connections, so it is
          // returned only once a client could be made; std::system_error leads to another round.
          kv::test::ProtocolClient probe(port_);
          return token;
        } catch (const std::system_error&) {
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

  fs::path exe_, dir_, base_;
  int port_ = 0;
  std::string token_;
  std::unique_ptr<kv::Process> daemon_;
};

void BM_TwentyFloodingServers(benchmark::State& state) {
  std::vector<double> rtt, rss;
  double idleRss = 0, linesPerSecond = 0;
  for (auto _ : state) {
    FloodSetup setup;
    // Declared after setup and so destroyed before it: this connection is gone when the destructor
    // stops the daemon.
    auto c = setup.ok() ? setup.login() : nullptr;
    if (!c) {
      state.SkipWithError("daemon binary or schema fixture not usable");
      return;
    }
    idleRss = rssMb(setup.pid());
    for (int id = 1; id <= kServers; ++id) c->command("server " + std::to_string(id) + ": start");
    // One deadline shared by all servers, not 30 s for each. Once it has passed, each remaining
    // server is asked at most once more, and the check below ends the run.
    const auto upBy = Clock::now() + std::chrono::seconds(30);
    for (int id = 1; id <= kServers; ++id)
      while (FloodSetup::status(*c, id) != "running" && Clock::now() < upBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (Clock::now() >= upBy) {
      state.SkipWithError("not every server is running");
      return;
    }
    const double read0 = procField(setup.pid(), "io", "rchar");
    const auto t0 = Clock::now();
    auto nextSample = t0;
    while (Clock::now() - t0 < std::chrono::seconds(10)) {
      // Samples are taken between round trips. nextSample moves in fixed 50 ms steps, so after a
      // slow reply the next passes sample at once until they catch up: at 170 ms with a sample due
      // at 50, the due time becomes 100, then 150, then 200.
      if (Clock::now() >= nextSample) {
        rss.push_back(rssMb(setup.pid()));
        nextSample += std::chrono::milliseconds(50);
      }
      const auto s0 = Clock::now();
      // The number of round trips so far picks the server: 0 asks server 1, 19 asks server 20 and
      // 20 asks server 1 again.
      const std::string st = FloodSetup::status(*c, 1 + static_cast<int>(rtt.size() % kServers));
      rtt.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s0).count());
      if (st != "running") {
        state.SkipWithError(("a server left \"running\": " + st).c_str());
        return;
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    // The difference from read0 leaves out what was read during start-up. For example, 6,553,600
    // bytes over 10 s are 100 lines, or 10 per second.
    linesPerSecond = (procField(setup.pid(), "io", "rchar") - read0) / 65536.0 / secs;
    state.SetIterationTime(secs);
  }
  state.counters["rss_idle_mb"] = idleRss;
  state.counters["rss_max_mb"] = percentile(rss, 1.0);
  state.counters["rss_median_mb"] = percentile(rss, 0.5);
  state.counters["status_rtt_p50_ms"] = percentile(rtt, 0.5);
  state.counters["status_rtt_p99_ms"] = percentile(rtt, 0.99);
  state.counters["status_rtt_max_ms"] = percentile(rtt, 1.0);
  state.counters["round_trips"] = static_cast<double>(rtt.size());
  state.counters["lines_read_per_s"] = linesPerSecond;
}
// The reported time is the flooding period handed to SetIterationTime, without set-up and
// shutdown. A single iteration is fixed because each one starts a whole daemon and floods for 10
// s.
BENCHMARK(BM_TwentyFloodingServers)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
