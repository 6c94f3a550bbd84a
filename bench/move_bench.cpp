// A server move between two real daemons (the kestrovane of the same build
// tree, foreground, temporary base directories, one shared SQLite file) on
// loopback: daemon 1 moves server 1 (a world of KV_MOVE_BENCH_MB megabytes,
// default 300: half incompressible, half compressible, plus 1,000 small
// files) to daemon 2, whose own FTP service takes the upload. Against the
// same work by hand in the same run: `zip -qr`, `curl -T` to the same FTP
// service, `unzip -quo`; and a plain `curl` FTP download of the same pack
// from that service.
//
// Counters of BM_Move (one iteration = the hand-made baseline, then one
// move to "done"):
//   zip_s, curl_up_s, unzip_s, hand_s   the steps by hand and their sum
//   move_s, move_over_hand_s            the move; goal move_over_hand_s <= 4
//   upload_MBps, curl_down_MBps, upload_ratio
//                                       the move's upload stage (from the
//                                       source's "Uploading package" log line
//                                       to its "Upload complete", stamped to
//                                       the millisecond; the status sampling
//                                       when the lines are missing) against
//                                       the download; goal upload_ratio >= 0.8
//   ftp_stor_s, ftp_retr_s, ftp_curl_stor_s
//                                       the FTP service's own time for the
//                                       move's upload, the download and the
//                                       upload by hand, from its log
//   ftp_xfer_ratio                      ftp_retr_s / ftp_stor_s: the data
//                                       transfers alone, without the set-up
//                                       and the curl process's start
//   src_rss_over_idle_kb, dst_rss_over_idle_kb
//                                       the most RSS above idle during the
//                                       move; goal: flat (the pack is
//                                       streamed, never held)
//   pack_MB                             the pack's size
//
//   build/release/bench/move_bench --benchmark_min_time=1x

#include <benchmark/benchmark.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/process.h"
#include "loopback.h"
#include "services/ftpd/crypt_context.h"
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

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long rssKb(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// The millisecond stamp ("YYYY-mm-dd HH:MM:SS,mmm") that starts the last
// line of `log` holding `text`, in seconds of its day; -1 without one.
double stampOf(const std::string& log, const std::string& text) {
  const std::size_t at = log.rfind(text);
  if (at == std::string::npos) return -1;
  const std::size_t bol = log.rfind('\n', at);
  const std::string line = log.substr(bol == std::string::npos ? 0 : bol + 1, 23);
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%*d-%*d-%*d %d:%d:%d,%d", &h, &m, &sec, &ms) != 4) return -1;
  return h * 3600.0 + m * 60.0 + sec + ms / 1000.0;
}

// The "seconds=" of the FTP service's last log line of command `cmd` that
// completed the file `name`; -1 without one.
double ftpSeconds(const std::string& log, const std::string& cmd, const std::string& name) {
  std::istringstream in(log);
  double out = -1;
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(name + " completed=1");
    if (at == std::string::npos || line.find(" " + cmd + " ") == std::string::npos) continue;
    const std::size_t s = line.find("seconds=", at);
    if (s != std::string::npos) out = std::atof(line.c_str() + s + 8);
  }
  return out;
}

// The shared database file, for the bench's own statements.
class Db {
 public:
  explicit Db(const fs::path& file) : file_(file) {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db, slurp(fs::path(KV_SOURCE_DIR) / "tests/fixtures/schema/sqlite.sql").c_str(),
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  void exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string scalar(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 10000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
        out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
  }
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
};

class Daemon {
 public:
  Daemon(const fs::path& dir, int id, const Db& db, const std::string& ftp) : base_(dir / "base") {
    const fs::path exe =
        fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "kestrovane";
    fs::create_directories(base_ / "data");
    fs::create_directories(base_ / "servers");
    port_ = kvbench::freePort();
    std::ofstream(dir / "kestrovane.conf")
        << "[kestrovane]\nid = " << id << "\nuser = " << ::getpwuid(::geteuid())->pw_name
        << "\nbaseDir = " << base_.string() << "\nip = 127.0.0.1\nport = " << port_
        << "\npassword = " << kPassword << "\ndatabase = sqlite:" << db.file().string()
        << "\ndeleteAfterMove = true\n\n[ftp]\n"
        << ftp;
    kv::SpawnOptions o;
    o.argv = {exe.string(), "-c", (dir / "kestrovane.conf").string(), "-n", "start"};
    o.in = kv::Stdio::Pipe;
    o.out = kv::Stdio::Null;
    o.err = kv::Stdio::Null;
    proc_ = std::make_unique<kv::Process>(kv::Process::spawn(o));
    for (int i = 0; i < 300 && !client_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string token =
          db.scalar("select `token` from `daemon` where `id`=" + std::to_string(id));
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
      if (!proc_->waitFor(std::chrono::seconds(30))) {
        proc_->kill();
        proc_->wait();
      }
    }
  }
  bool ok() const { return client_ != nullptr; }
  pid_t pid() const { return proc_->pid(); }
  kv::test::ProtocolClient& client() { return *client_; }
  fs::path at(const std::string& rel) const { return base_ / rel; }

 private:
  fs::path base_;
  int port_ = 0;
  std::unique_ptr<kv::Process> proc_;
  std::unique_ptr<kv::test::ProtocolClient> client_;
};

// Runs argv to its end in `cwd`; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& cwd = {}) {
  kv::SpawnOptions o;
  o.argv = argv;
  o.cwd = cwd.string();
  o.out = kv::Stdio::Null;
  o.err = kv::Stdio::Null;
  return kv::Process::spawn(o).wait().returnCode();
}

void makeWorld(const fs::path& dir, std::size_t mb) {
  fs::create_directories(dir / "world/region");
  fs::create_directories(dir / "world/small");
  std::mt19937_64 rng(1);
  std::string block(1 << 20, '\0');
  {
    std::ofstream out(dir / "world/region/random.mca", std::ios::binary);
    for (std::size_t i = 0; i < mb / 2; ++i) {
      for (std::size_t k = 0; k < block.size(); k += 8) {
        const std::uint64_t v = rng();
        std::memcpy(&block[k], &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  {
    std::ofstream out(dir / "world/region/plain.mca", std::ios::binary);
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = "chunk data "[k % 11];
    for (std::size_t i = 0; i < mb - mb / 2; ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  for (int i = 0; i < 1000; ++i)
    std::ofstream(dir / ("world/small/f" + std::to_string(i) + ".dat"))
        << std::string(512, 'a' + i % 26);
}

void BM_Move(benchmark::State& state) {
  const char* mbEnv = std::getenv("KV_MOVE_BENCH_MB");
  const std::size_t mb = mbEnv ? std::strtoul(mbEnv, nullptr, 10) : 300;
  char tmpl[] = "/tmp/kv_move_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    Db db(dir / "shared.db");
    const int ftpPort = kvbench::freePort();
    Daemon a(dir / "a", 1, db, "enabled = false\n");
    Daemon b(dir / "b", 2, db,
             "enabled = true\nftpIp = 127.0.0.1\nftpPort = " + std::to_string(ftpPort) + "\n");
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("daemon binary not usable");
      return;
    }
    db.exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`suspended`) values "
        "(1,'demo','demo',1,0)");
    makeWorld(a.at("servers/demo"), mb);
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/";

    for (auto _ : state) {
      // By hand: pack a copy, upload it as the move's user would, unpack.
      const fs::path hand = dir / "hand";
      fs::create_directories(hand);
      run({"cp", "-a", a.at("servers/demo/world").string(), hand.string()});
      auto t0 = Clock::now();
      run({"/usr/bin/zip", "-qr", (dir / "hand.zip").string(), "."}, hand);
      const double zipS = secs(Clock::now() - t0);
      const double packMb = static_cast<double>(fs::file_size(dir / "hand.zip")) / (1 << 20);
      db.exec("insert into `ftp_user` (`id`,`name`,`password`) values (99,'_kv1_temp_ftp_','" +
              kv::CryptContext::hash("handpass", kv::CryptContext::Scheme::Md5) + "')");
      db.exec("insert into `ftp_user_server` values (1,99,'elradfmw')");
      t0 = Clock::now();
      run({"curl", "-s", "-T", (dir / "hand.zip").string(), "--user", "_kv1_temp_ftp_.1:handpass",
           ftpUrl + "hand.zip"});
      const double upS = secs(Clock::now() - t0);
      t0 = Clock::now();
      run({"curl", "-s", "-o", "/dev/null", "--user", "_kv1_temp_ftp_.1:handpass",
           ftpUrl + "hand.zip"});
      const double downS = secs(Clock::now() - t0);
      const fs::path unz = dir / "unz";
      fs::create_directories(unz);
      t0 = Clock::now();
      run({"/usr/bin/unzip", "-quo", (dir / "hand.zip").string()}, unz);
      const double unzipS = secs(Clock::now() - t0);
      db.exec("delete from `ftp_user_server`");
      db.exec("delete from `ftp_user`");
      fs::remove_all(hand);
      fs::remove_all(unz);
      fs::remove(dir / "hand.zip");
      fs::remove_all(b.at("servers/demo"));

      // The move, its statuses sampled every 20 ms.
      const long idleA = rssKb(a.pid()), idleB = rssKb(b.pid());
      long overA = 0, overB = 0;
      std::string status, last;
      Clock::time_point upStart{}, upEnd{};
      std::vector<std::pair<std::string, Clock::time_point>> stages;
      t0 = Clock::now();
      a.client().command("server 1: migrate 2");
      while (status != "done" && status != "error" && secs(Clock::now() - t0) < 600) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        status = db.scalar("select `status` from `move_status` where `server_id`=1");
        if (status != last) {
          if (status == "uploading") upStart = Clock::now();
          if (last == "uploading") upEnd = Clock::now();
          stages.emplace_back(status, Clock::now());
          last = status;
        }
        overA = std::max(overA, rssKb(a.pid()) - idleA);
        overB = std::max(overB, rssKb(b.pid()) - idleB);
      }
      const double moveS = secs(Clock::now() - t0);
      if (status != "done") {
        state.SkipWithError(
            ("the move ended " + status + ": " + db.scalar("select `message` from `move_status`"))
                .c_str());
        break;
      }
      state.SetIterationTime(moveS);
      const double hand_s = zipS + upS + unzipS;
      // The stage by the source's own clock: a 0.2 s stage is too short for
      // the 20 ms status sampling.
      const std::string logA = slurp(a.at("kestrovane.log"));
      const double from = stampOf(logA, "[Servermove 1] Uploading package");
      const double to = stampOf(logA, "[Servermove 1] Upload complete");
      const double uploadS = from >= 0 && to >= from ? to - from : secs(upEnd - upStart);
      // The FTP service's lines: in the daemon's log, or a file of their own.
      const std::string ftpLog = slurp(b.at("kestrovane.log")) + slurp(b.at("kestrovane_ftp.log"));
      const double storS = ftpSeconds(ftpLog, "STOR", "/_kv_move.zip");
      const double retrS = ftpSeconds(ftpLog, "RETR", "/hand.zip");
      state.counters["ftp_stor_s"] = storS;
      state.counters["ftp_retr_s"] = retrS;
      state.counters["ftp_curl_stor_s"] = ftpSeconds(ftpLog, "STOR", "/hand.zip");
      if (storS > 0 && retrS > 0) state.counters["ftp_xfer_ratio"] = retrS / storS;
      state.counters["pack_MB"] = packMb;
      state.counters["zip_s"] = zipS;
      state.counters["curl_up_s"] = upS;
      state.counters["unzip_s"] = unzipS;
      state.counters["hand_s"] = hand_s;
      state.counters["move_s"] = moveS;
      state.counters["move_over_hand_s"] = moveS - hand_s;
      state.counters["upload_MBps"] = packMb / uploadS;
      state.counters["curl_down_MBps"] = packMb / downS;
      state.counters["upload_ratio"] = (packMb / uploadS) / (packMb / downS);
      // Seconds from the command to each status (a status held for less
      // than the 20 ms sampling may be missed; a later "notifying" is the
      // hand-over's).
      for (const auto& [name, at] : stages) state.counters["at_" + name + "_s"] = secs(at - t0);
      state.counters["src_rss_over_idle_kb"] = static_cast<double>(overA);
      state.counters["dst_rss_over_idle_kb"] = static_cast<double>(overB);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Move)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
