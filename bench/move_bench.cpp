// A server move between two real daemons (the kestrovane of the same build
// tree, foreground, temporary base directories, one shared SQLite file) on
// loopback: daemon 1 moves server 1 (a world of KV_MOVE_BENCH_MB megabytes,
// default 300: half incompressible, half compressible, plus 1,000 small
// files) to daemon 2, whose own FTP service takes the upload. Against the
// same work by hand in the same run: `zip -qry`, `curl -T` to the same FTP
// service, `unzip -^ -qo` (the move's own commands); and a plain `curl` FTP
// download of the same pack
// from that service.
//
// Counters of BM_Move (one iteration = the hand-made baseline, then one
// move to "done"):
//   zip_s, curl_up_s, unzip_s, hand_s   the steps by hand and their sum
//   move_s, move_over_hand_s            the move; goal move_over_hand_s <= 2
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
// BM_MoveBackRoundTrips: a small server moves back onto daemon 2, whose
// servers directory still holds its earlier stay's tree of
// KV_MOVE_BENCH_FILES small files (default 100,000), which the placement
// replaces. Meanwhile another connection to daemon 2 asks one command after
// another (a server that is not there: a round trip through its main loop).
//   idle_rtt_ms                         the median round trip before the move
//   max_rtt_ms, max_rtt_placing_ms      the longest during the move, and
//                                       while the tree is put in place
//                                       ("unpacking" to "done"); goal <= 50
//
//   build/release/bench/move_bench --benchmark_repetitions=3
// (each repetition one pair, the hand-made baseline and the move, so the
// pairs alternate in one run)

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/crypt_context.h"
#include "base/process.h"
#include "daemon_launcher.h"
#include "loopback.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double secs(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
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
  explicit Db(const fs::path& file) : file_(file) { kvbench::makeSqliteDb(file); }
  void exec(const std::string& sql) const {
    sqlite3* db = nullptr;
    sqlite3_open(file_.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  std::string scalar(const std::string& sql) const { return kvbench::sqliteScalar(file_, sql); }
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
};

// One of the two daemons on the shared database; servers are deleted at
// the source once moved.
kvbench::DaemonLauncher::Options daemonOptions(int id, const Db& db, const std::string& ftp) {
  kvbench::DaemonLauncher::Options o;
  o.id = id;
  o.database = db.file();
  o.extra = "deleteAfterMove = true\n";
  o.ftp = ftp;
  o.dirs = {"servers"};
  // Its log lines time the upload stage (their millisecond stamps).
  o.quiet = false;
  return o;
}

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
    kvbench::DaemonLauncher a(dir / "a", daemonOptions(1, db, "enabled = false\n"));
    kvbench::DaemonLauncher b(dir / "b",
                              daemonOptions(2, db,
                                            "enabled = true\nftpIp = 127.0.0.1\nftpPort = " +
                                                std::to_string(ftpPort) + "\n"));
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
      run({"/usr/bin/zip", "-qry", (dir / "hand.zip").string(), "."}, hand);
      const double zipS = secs(Clock::now() - t0);
      const double packMb = static_cast<double>(fs::file_size(dir / "hand.zip")) / (1 << 20);
      db.exec("insert into `ftp_user` (`id`,`name`,`password`) values (99,'_kv1_temp_ftp_','" +
              kv::CryptContext::hash("handpass", kv::CryptContext::Scheme::Md5) + "')");
      db.exec("insert into `ftp_user_server` values (1,99,'elradfmw')");
      // The temporary login works on the destination of a move only.
      db.exec("replace into `move_status` values (1,1,2,'uploading','')");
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
      run({"/usr/bin/unzip", "-^", "-qo", (dir / "hand.zip").string()}, unz);
      const double unzipS = secs(Clock::now() - t0);
      db.exec("delete from `ftp_user_server`");
      db.exec("delete from `ftp_user`");
      fs::remove_all(hand);
      fs::remove_all(unz);
      fs::remove(dir / "hand.zip");
      fs::remove_all(b.at("servers/demo"));

      // The move, its statuses sampled every 20 ms.
      const long idleA = kvbench::rssKb(a.pid()), idleB = kvbench::rssKb(b.pid());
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
        overA = std::max(overA, kvbench::rssKb(a.pid()) - idleA);
        overB = std::max(overB, kvbench::rssKb(b.pid()) - idleB);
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
      const std::string logA = kvbench::slurp(a.at("kestrovane.log"));
      const double from = stampOf(logA, "[Servermove 1] Uploading package");
      const double to = stampOf(logA, "[Servermove 1] Upload complete");
      const double uploadS = from >= 0 && to >= from ? to - from : secs(upEnd - upStart);
      // The FTP service's lines: in the daemon's log, or a file of their own.
      const std::string ftpLog =
          kvbench::slurp(b.at("kestrovane.log")) + kvbench::slurp(b.at("kestrovane_ftp.log"));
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

void BM_MoveBackRoundTrips(benchmark::State& state) {
  const char* filesEnv = std::getenv("KV_MOVE_BENCH_FILES");
  const int files = filesEnv ? std::atoi(filesEnv) : 100000;
  char tmpl[] = "/tmp/kv_move_bench_XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  {
    Db db(dir / "shared.db");
    const int ftpPort = kvbench::freePort();
    kvbench::DaemonLauncher a(dir / "a", daemonOptions(1, db, "enabled = false\n"));
    kvbench::DaemonLauncher b(dir / "b",
                              daemonOptions(2, db,
                                            "enabled = true\nftpIp = 127.0.0.1\nftpPort = " +
                                                std::to_string(ftpPort) + "\n"));
    if (!a.ok() || !b.ok()) {
      state.SkipWithError("daemon binary not usable");
      return;
    }
    db.exec(
        "insert into `server` (`id`,`name`,`dir`,`daemon_id`,`suspended`) values "
        "(1,'demo','demo',1,0)");
    makeWorld(a.at("servers/demo"), 4);
    const auto roundTrip = [&b] {
      const auto t0 = Clock::now();
      b.client().command("server 99: get status");
      return secs(Clock::now() - t0) * 1000;
    };
    // One iteration (the repetitions start afresh).
    for (auto _ : state) {
      // The earlier stay: many small files in a few hundred directories.
      const fs::path old = b.at("servers/demo");
      fs::remove_all(old);
      for (int i = 0; i < files; ++i) {
        const fs::path d = old / "world" / ("d" + std::to_string(i / 250));
        if (i % 250 == 0) fs::create_directories(d);
        std::ofstream(d / ("f" + std::to_string(i))) << "x";
      }
      std::vector<double> idle;
      for (int i = 0; i < 50; ++i) idle.push_back(roundTrip());
      std::sort(idle.begin(), idle.end());
      double maxAll = 0, maxPlacing = 0;
      std::string status;
      const auto t0 = Clock::now();
      a.client().command("server 1: migrate 2");
      while (status != "done" && status != "error" && secs(Clock::now() - t0) < 600) {
        const double rtt = roundTrip();
        status = db.scalar("select `status` from `move_status` where `server_id`=1");
        maxAll = std::max(maxAll, rtt);
        if (status == "unpacking" || status == "unsuspending" || status == "done")
          maxPlacing = std::max(maxPlacing, rtt);
      }
      state.SetIterationTime(secs(Clock::now() - t0));
      if (status != "done") {
        state.SkipWithError(
            ("the move ended " + status + ": " + db.scalar("select `message` from `move_status`"))
                .c_str());
        break;
      }
      state.counters["idle_rtt_ms"] = idle[idle.size() / 2];
      state.counters["max_rtt_ms"] = maxAll;
      state.counters["max_rtt_placing_ms"] = maxPlacing;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_MoveBackRoundTrips)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
