// World backups with the real daemon, and the member check of a large
// archive.
//
// BM_Backup: a generated world (KV_BACKUP_BENCH_MB, 1024 MiB unless set;
// half of it random, so incompressible) in the server directory of a real
// daemon, driven over its operator console. First /usr/bin/zip -qr packs the
// same directory on its own; then "backup start", and every 50 ms one
// "get status" (its round trip measured) and one "backup status" until the
// status is "done". Counters:
//   zip_s, backup_s       the two durations;
//   backup_ratio          backup_s / (zip_s + backupTimerIval), goal <= 1.1;
//   rtt_median_ms/max_ms  "get status" round trips meanwhile, goal < 50 ms.
//
// BM_MemberCheck / BM_UnzipListing: the in-process listing with the escape
// test of every name against "unzip -Z1" of the same 10,000-member archive,
// its names read back through a pipe (goal: the check no slower).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "archive/ziparchive.h"
#include "base/process.h"

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string tempDir(const char* what) {
  std::string templ = std::string("/tmp/kv_") + what + "_XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
  return templ;
}

// Runs a program to its end; its exit status.
int run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  kv::SpawnOptions o;
  o.argv = argv;
  o.cwd = cwd;
  o.out = kv::Stdio::Null;
  o.err = kv::Stdio::Inherit;
  kv::Process p = kv::Process::spawn(o);
  return p.wait().returnCode();
}

// `mb` MiB in 8 MiB files below dir/world: the even files random, the odd
// ones text that compresses well.
void makeWorld(const std::string& dir, int mb) {
  sfs::create_directories(dir + "/world/region");
  std::mt19937_64 rng(42);
  std::string chunk(8 << 20, '\0');
  for (int i = 0; i * 8 < mb; ++i) {
    if (i % 2 == 0) {
      for (std::size_t k = 0; k + 8 <= chunk.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&chunk[k], &v, 8);
      }
    } else {
      for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = "chunk data 0123456789\n"[k % 22];
    }
    std::ofstream(dir + "/world/region/r." + std::to_string(i) + ".mca", std::ios::binary) << chunk;
  }
  std::ofstream(dir + "/world/level.dat") << "level";
}

// The daemon in the foreground on a base directory of its own, its
// operator console on pipes.
class Daemon {
 public:
  explicit Daemon(const std::string& base) {
    const std::string src = KV_SOURCE_DIR;
    sfs::create_directories(base + "/data");
    sfs::create_directories(base + "/jar");
    std::ifstream in(src + "/tests/fixtures/schema/sqlite.sql");
    const std::string schema((std::istreambuf_iterator<char>(in)), {});
    sqlite3* h = nullptr;
    if (sqlite3_open((base + "/data/data.db").c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, schema.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(h,
                     "insert into `server` (`id`,`name`,`dir`,`world`,`memory`,`jarfile`,"
                     "`autostart`,`daemon_id`,`suspended`) values (1,'b','b','world',256,"
                     "'kvgameserver.jar','0',1,0)",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error("database");
    sqlite3_close(h);
    std::ofstream(base + "/kestrovane.conf")
        << "[kestrovane]\nuser = root\nbaseDir = " << base
        << "\nip = 127.0.0.1\nport = " << 40000 + ::getpid() % 20000
        << "\ndatabase = sqlite:data.db\npassword = benchbench\n[ftp]\nenabled = false\n";
    kv::SpawnOptions o;
    o.argv = {std::string(KV_BINARY_DIR) + "/kestrovane",
              "-n",
              "-q",
              "-c",
              base + "/kestrovane.conf",
              "start"};
    o.in = kv::Stdio::Pipe;
    o.out = kv::Stdio::Pipe;
    o.err = kv::Stdio::Null;
    proc_ = kv::Process::spawn(o);
    // Past the banner: the first answer with a data row.
    send("server 1:get status");
    while (readLine().rfind(">\t", 0) != 0) {
    }
    readLine();
  }
  ~Daemon() {
    proc_.terminate();
    proc_.waitFor(std::chrono::seconds(10));
  }

  // Sends one console line and returns the lines of its answer: data rows
  // (">\t...") up to the status line that ends it.
  std::vector<std::string> command(const std::string& line) {
    send(line);
    std::vector<std::string> answer;
    for (;;) {
      std::string l = readLine();
      const bool data = l.rfind(">\t", 0) == 0;
      answer.push_back(std::move(l));
      if (!data) return answer;
    }
  }

 private:
  void send(const std::string& line) {
    std::string out = line + "\n";
    while (!out.empty()) {
      const std::size_t n = proc_.write(out);
      out.erase(0, n);
      if (!out.empty()) {
        pollfd p{proc_.stdinFd(), POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }

  std::string readLine() {
    for (;;) {
      const std::size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{proc_.stdoutFd(), POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) throw std::runtime_error("daemon silent");
      if (proc_.read(kv::Process::Stream::Out, buf_) == 0) throw std::runtime_error("daemon ended");
    }
  }

  kv::Process proc_;
  std::string buf_;
};

void BM_Backup(benchmark::State& state) {
  const char* env = std::getenv("KV_BACKUP_BENCH_MB");
  const int mb = env ? std::atoi(env) : 1024;
  const std::string base = tempDir("backup_bench");
  const std::string sv = base + "/servers/b";
  makeWorld(sv, mb);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (run({"/usr/bin/zip", "-qr", "plain.zip", "world"}, sv) != 0)
      state.SkipWithError("zip failed");
    const double zipS = seconds(Clock::now() - t0);
    sfs::remove(sv + "/plain.zip");

    Daemon d(base);
    std::vector<double> rtts;
    t0 = Clock::now();
    d.command("server 1:backup start");
    double backupS = 0;
    for (;;) {
      const auto next = Clock::now() + std::chrono::milliseconds(50);
      const auto r0 = Clock::now();
      d.command("server 1:get status");
      rtts.push_back(seconds(Clock::now() - r0) * 1000.0);
      const auto st = d.command("server 1:backup status");
      if (!st.empty() && st.front().find("'status': 'running'") == std::string::npos) {
        backupS = seconds(Clock::now() - t0);
        if (st.front().find("'status': 'done'") == std::string::npos)
          state.SkipWithError(("backup failed: " + st.front()).c_str());
        break;
      }
      std::this_thread::sleep_until(next);
    }
    std::sort(rtts.begin(), rtts.end());
    state.counters["zip_s"] = zipS;
    state.counters["backup_s"] = backupS;
    state.counters["backup_ratio"] = backupS / (zipS + 1.0);
    state.counters["rtt_median_ms"] = rtts[rtts.size() / 2];
    state.counters["rtt_max_ms"] = rtts.back();
    state.counters["world_mb"] = mb;
  }
  sfs::remove_all(base);
}
BENCHMARK(BM_Backup)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// An archive of 10,000 small members, made once.
const std::string& bigArchive() {
  static const std::string path = [] {
    const std::string dir = tempDir("members_bench");
    for (int i = 0; i < 10000; ++i) {
      const std::string sub = dir + "/src/d" + std::to_string(i / 100);
      sfs::create_directories(sub);
      std::ofstream(sub + "/f" + std::to_string(i) + ".txt") << i;
    }
    if (run({"/usr/bin/zip", "-qr", dir + "/big.zip", "."}, dir + "/src") != 0)
      throw std::runtime_error("zip");
    return dir + "/big.zip";
  }();
  return path;
}

void BM_MemberCheck(benchmark::State& state) {
  const std::string& path = bigArchive();
  std::size_t n = 0;
  for (auto _ : state) {
    kv::ZipArchive z(path, kv::ZipArchive::Open::CentralDirectory);
    n = 0;
    for (const auto& m : z.members()) n += kv::ZipArchive::escapingName(m.name) || m.isLink ? 0 : 1;
    benchmark::DoNotOptimize(n);
  }
  state.counters["members"] = static_cast<double>(n);
}
BENCHMARK(BM_MemberCheck)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipListing(benchmark::State& state) {
  const std::string& path = bigArchive();
  std::size_t lines = 0;
  for (auto _ : state) {
    // The names read back through a pipe, as a listing by the program is.
    kv::SpawnOptions o;
    o.argv = {"/usr/bin/unzip", "-Z1", path};
    o.err = kv::Stdio::Null;
    kv::Process p = kv::Process::spawn(o);
    const kv::Collected c = kv::collect(p);
    if (!c.status || c.status->returnCode() != 0) state.SkipWithError("unzip failed");
    lines = static_cast<std::size_t>(std::count(c.out.begin(), c.out.end(), '\n'));
  }
  state.counters["members"] = static_cast<double>(lines);
}
BENCHMARK(BM_UnzipListing)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
