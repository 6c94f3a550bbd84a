// The executable updater in the real daemon binary (the kestrovane of the same
// build tree, foreground, temporary base directory, SQLite) downloading one
// large file (1 GiB; KV_UPDATER_BENCH_MB changes it) from the loopback HTTP
// fixture (tests/fixtures/http/serve.py), against `curl -o` of the same file
// from the same server in the same run.
//
// Counters of BM_UpdaterDownload (one iteration = one curl run, then one
// daemon download to "done", installation included):
//   curl_MBps, updater_MBps, ratio       throughput; goal ratio >= 0.5
//   rss_idle_kb, rss_over_idle_kb        daemon RSS before the download (the
//                                        HTTP library already loaded by a
//                                        small warm-up download) and the most
//                                        above it while downloading; goal
//                                        <= 4096 (the body is streamed)
//   rss_library_load_kb                  what loading the HTTP and TLS
//                                        libraries cost (the warm-up)
//   rtt_max_ms, rtt_p50_ms               "updatejar status:" round trips,
//                                        sampled every 50 ms during the
//                                        download; goal max < 50
//
//   build/release/bench/updater_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <poll.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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

constexpr const char* kPassword = "bench-password";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

long rssKb(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The loopback HTTP fixture serving `root`.
class WebServer {
 public:
  explicit WebServer(const fs::path& root) {
    kv::SpawnOptions o;
    o.argv = {"python3", std::string(KV_SOURCE_DIR) + "/tests/fixtures/http/serve.py", "--root",
              root.string()};
    o.in = kv::Stdio::Pipe;  // it ends when this closes
    o.out = kv::Stdio::Pipe;
    o.err = kv::Stdio::Null;
    proc_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    std::string buf;
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (buf.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd p{proc_->stdoutFd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      char c[256];
      const ssize_t n = ::read(proc_->stdoutFd(), c, sizeof c);
      if (n <= 0) continue;
      buf.append(c, static_cast<std::size_t>(n));
    }
    std::smatch m;
    if (std::regex_search(buf, m, std::regex(R"(ready http=(\d+))"))) port_ = std::stoi(m[1]);
  }
  ~WebServer() {
    proc_->closeStdin();
    if (!proc_->waitFor(std::chrono::seconds(10))) {
      proc_->kill();
      proc_->wait();
    }
  }
  bool ok() const { return port_ > 0; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::unique_ptr<kv::Process> proc_;
  int port_ = 0;
};

class Daemon {
 public:
  explicit Daemon(const fs::path& dir) : base_(dir / "base") {
    const fs::path exe =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
    const fs::path schema = fs::path(KV_SOURCE_DIR) / "tests/fixtures/schema/sqlite.sql";
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "jar");
    sqlite3* db = nullptr;
    sqlite3_open((base_ / "data/data.db").c_str(), &db);
    sqlite3_exec(db, slurp(schema).c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    port_ = kvbench::freePort();
    std::ofstream(dir / "kestrovane.conf")
        << "[kestrovane]\nuser = " << ::getpwuid(::geteuid())->pw_name
        << "\nbaseDir = " << base_.string() << "\nip = 127.0.0.1\nport = " << port_
        << "\npassword = " << kPassword << "\n\n[ftp]\nenabled = false\n";
    kv::SpawnOptions o;
    o.argv = {exe.string(), "-c", (dir / "kestrovane.conf").string(), "-n", "-q", "start"};
    o.in = kv::Stdio::Pipe;
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    proc_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    for (int i = 0; i < 300 && !client_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string token = readToken();
      if (token.empty()) continue;
      try {
        auto c = std::make_unique<kv::test::ProtocolClient>(port_);
        if (c->login(token, kPassword)) client_ = std::move(c);
      } catch (const std::system_error&) {
      }
    }
  }
  ~Daemon() {
    client_.reset();
    if (proc_ && proc_->running()) {
      proc_->terminate();
      if (!proc_->waitFor(std::chrono::seconds(20))) {
        proc_->kill();
        proc_->wait();
      }
    }
  }
  bool ok() const { return client_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }
  kv::test::ProtocolClient& client() { return *client_; }
  fs::path jar(const std::string& name) const { return base_ / "jar" / name; }
  // The status word of the one target ("" without a record).
  std::string status() {
    const auto a = client_->command("updatejar status:");
    if (a.data.empty()) return "";
    const std::string& l = a.data[0];
    const std::size_t at = l.find(" status :");
    return at == std::string::npos ? "" : l.substr(at + 9, l.find(" :", at + 9) - at - 9);
  }

 private:
  std::string readToken() {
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
    return token;
  }

  fs::path base_;
  int port_ = 0;
  std::unique_ptr<kv::Process> proc_;
  std::unique_ptr<kv::test::ProtocolClient> client_;
};

void BM_UpdaterDownload(benchmark::State& state) {
  const char* mbEnv = std::getenv("KV_UPDATER_BENCH_MB");
  const std::size_t mb = mbEnv ? std::strtoul(mbEnv, nullptr, 10) : 1024;
  char tmpl[] = "/tmp/kv_updater_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  const fs::path served = dir / "served";
  fs::create_directories(served);
  {
    std::ofstream out(served / "big.jar", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < mb; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(i + k);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::ofstream(served / "small.jar", std::ios::binary) << std::string(100000, 's');
  }
  const double bytes = static_cast<double>(mb) * (1 << 20);
  {
    WebServer web(served);
    Daemon d(dir);
    if (!web.ok() || !d.ok()) {
      state.SkipWithError("HTTP fixture or daemon binary not usable");
      fs::remove_all(dir);
      return;
    }
    auto& c = d.client();
    // The warm-up: loads the HTTP and TLS libraries into the daemon.
    const long rssBare = rssKb(d.pid());
    c.command("downloadjar small.jar :" + web.url("/files/small.jar") + " :");
    for (std::string s = "running"; s == "running" || s == "ready"; s = d.status())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long rssIdle = rssKb(d.pid());

    std::vector<double> curlMBps, updMBps, rtts;
    long rssOver = 0;
    for (auto _ : state) {
      // curl -o of the same file from the same server.
      kv::SpawnOptions o;
      o.argv = {"curl", "-s", "-o", (dir / "curl.out").string(), web.url("/files/big.jar")};
      o.out = kv::Stdio::Null;
      o.err = kv::Stdio::Null;
      auto t0 = Clock::now();
      if (kv::Process::spawn(o).wait().returnCode() != 0) {
        state.SkipWithError("curl failed");
        break;
      }
      curlMBps.push_back(bytes / (1 << 20) / (ms(Clock::now() - t0) / 1000));
      fs::remove(dir / "curl.out");

      // The daemon: from the command to "done", status sampled every 50 ms.
      c.command("deletejar big.jar :file");
      t0 = Clock::now();
      c.command("downloadjar big.jar :" + web.url("/files/big.jar") + " :");
      std::string status = "running";
      // "ready" lasts until the installation that follows at once.
      while (status == "running" || status == "ready") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto r0 = Clock::now();
        status = d.status();
        rtts.push_back(ms(Clock::now() - r0));
        rssOver = std::max(rssOver, rssKb(d.pid()) - rssIdle);
      }
      const double elapsed = ms(Clock::now() - t0);
      if (status != "done" || fs::file_size(d.jar("big.jar")) != bytes) {
        state.SkipWithError(("the download ended " + status).c_str());
        break;
      }
      updMBps.push_back(bytes / (1 << 20) / (elapsed / 1000));
      state.SetIterationTime(elapsed / 1000);
    }
    if (!curlMBps.empty() && !updMBps.empty()) {
      const double curlBest = *std::max_element(curlMBps.begin(), curlMBps.end());
      const double updBest = *std::max_element(updMBps.begin(), updMBps.end());
      state.counters["curl_MBps"] = curlBest;
      state.counters["updater_MBps"] = updBest;
      state.counters["ratio"] = updBest / curlBest;
      state.counters["rss_idle_kb"] = static_cast<double>(rssIdle);
      state.counters["rss_library_load_kb"] = static_cast<double>(rssIdle - rssBare);
      state.counters["rss_over_idle_kb"] = static_cast<double>(rssOver);
      state.counters["rtt_max_ms"] = percentile(rtts, 1.0);
      state.counters["rtt_p50_ms"] = percentile(rtts, 0.5);
      state.counters["rtt_samples"] = static_cast<double>(rtts.size());
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_UpdaterDownload)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
