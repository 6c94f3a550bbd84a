// The executable updater in the real daemon binary (the kestrovane of the same
// build tree, foreground, temporary base directory, SQLite) downloading one
// large file (1 GiB; KV_UPDATER_BENCH_MB changes it) from the loopback HTTP
// fixture (tests/fixtures/http/serve.py), against `curl -o` of the same file
// from the same server in the same run.
//
// Counters of BM_UpdaterDownload (one iteration = the floor's three runs,
// then one daemon download to "done", installation included):
//   curl_MBps, updater_MBps, ratio       throughput; goal ratio >= 0.5
//   md5sum_MBps, dd_fdatasync_MBps       the MD5 of the file and its durable
//                                        write (dd bs=1M conv=fdatasync)
//   floor_MBps, floor_ratio (_min/_max)  the floor: the slowest of curl -o,
//                                        md5sum and dd in the same iteration;
//                                        the updater over it, median of the
//                                        iterations; goal >= 0.9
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
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "daemon_launcher.h"
#include "support/protocol_client.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The status word of the one target ("" without a record).
std::string targetStatus(kv::test::ProtocolClient& c) {
  const auto a = c.command("updatejar status:");
  if (a.data.empty()) return "";
  const std::string& l = a.data[0];
  const std::size_t at = l.find(" status :");
  return at == std::string::npos ? "" : l.substr(at + 9, l.find(" :", at + 9) - at - 9);
}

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
    kvbench::HttpFixture web(served);
    kvbench::DaemonLauncher::Options opt;
    opt.dirs = {"jar"};
    kvbench::DaemonLauncher d(dir, opt);
    if (!web.ok() || !d.ok()) {
      state.SkipWithError("HTTP fixture or daemon binary not usable");
      fs::remove_all(dir);
      return;
    }
    auto& c = d.client();
    // The warm-up: loads the HTTP and TLS libraries into the daemon.
    const long rssBare = kvbench::rssKb(d.pid());
    c.command("downloadjar small.jar :" + web.url("/files/small.jar") + " :");
    for (std::string s = "running"; s == "running" || s == "ready"; s = targetStatus(c))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const long rssIdle = kvbench::rssKb(d.pid());

    std::vector<double> curlMBps, md5MBps, ddMBps, floorMBps, updMBps, floorRatios, rtts;
    long rssOver = 0;
    // One program's run to its end, in MB/s of the file; 0 when it failed.
    const auto rate = [&](std::vector<std::string> argv) {
      kv::SpawnOptions o;
      o.argv = std::move(argv);
      o.out = kv::Stdio::Null;
      o.err = kv::Stdio::Null;
      const auto t0 = Clock::now();
      if (kv::Process::spawn(o).wait().returnCode() != 0) return 0.0;
      return bytes / (1 << 20) / (ms(Clock::now() - t0) / 1000);
    };
    for (auto _ : state) {
      // The floor, in the same iteration: the slowest of the download alone
      // (curl -o of the same file from the same server), the MD5 of the
      // file (md5sum) and its durable write (dd conv=fdatasync) on the
      // disk the daemon writes to.
      const double curlRate =
          rate({"curl", "-s", "-o", (dir / "curl.out").string(), web.url("/files/big.jar")});
      const double md5Rate = rate({"md5sum", (dir / "curl.out").string()});
      const double ddRate = rate({"dd", "if=" + (dir / "curl.out").string(),
                                  "of=" + (dir / "dd.out").string(), "bs=1M", "conv=fdatasync"});
      fs::remove(dir / "curl.out");
      fs::remove(dir / "dd.out");
      if (curlRate == 0 || md5Rate == 0 || ddRate == 0) {
        state.SkipWithError("curl, md5sum or dd failed");
        break;
      }
      curlMBps.push_back(curlRate);
      md5MBps.push_back(md5Rate);
      ddMBps.push_back(ddRate);
      const double floor = std::min({curlRate, md5Rate, ddRate});
      floorMBps.push_back(floor);
      auto t0 = Clock::now();

      // The daemon: from the command to "done", status sampled every 50 ms.
      c.command("deletejar big.jar :file");
      t0 = Clock::now();
      c.command("downloadjar big.jar :" + web.url("/files/big.jar") + " :");
      std::string status = "running";
      // "ready" lasts until the installation that follows at once.
      while (status == "running" || status == "ready") {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto r0 = Clock::now();
        status = targetStatus(c);
        rtts.push_back(ms(Clock::now() - r0));
        rssOver = std::max(rssOver, kvbench::rssKb(d.pid()) - rssIdle);
      }
      const double elapsed = ms(Clock::now() - t0);
      if (status != "done" || fs::file_size(d.at("jar/big.jar")) != bytes) {
        state.SkipWithError(("the download ended " + status).c_str());
        break;
      }
      updMBps.push_back(bytes / (1 << 20) / (elapsed / 1000));
      floorRatios.push_back(updMBps.back() / floor);
      state.SetIterationTime(elapsed / 1000);
    }
    if (!updMBps.empty()) {
      const auto best = [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
      };
      const double curlBest = best(curlMBps);
      const double updBest = best(updMBps);
      state.counters["curl_MBps"] = curlBest;
      state.counters["md5sum_MBps"] = best(md5MBps);
      state.counters["dd_fdatasync_MBps"] = best(ddMBps);
      state.counters["floor_MBps"] = best(floorMBps);
      state.counters["updater_MBps"] = updBest;
      state.counters["ratio"] = updBest / curlBest;
      state.counters["floor_ratio"] = percentile(floorRatios, 0.5);
      state.counters["floor_ratio_min"] = percentile(floorRatios, 0.0);
      state.counters["floor_ratio_max"] = percentile(floorRatios, 1.0);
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
