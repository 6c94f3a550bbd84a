// The plugin repository on the main loop: installing a 100 MiB plugin (the
// copy blocks the loop while it runs) against `cp --preserve=mode,timestamps`
// of the same file in the same run, and a cold listing of a repository of
// 500 plugins with descriptions, half of them installed. The plugin
// installer's download worker: a 200 MiB plugin from the loopback HTTP
// fixture (tests/fixtures/http/serve.py) against `curl -o` of the same URL
// in the same run.
//
// Goals: the install at most 1.5 times the cp ("ratio_to_cp" of
// BM_AddPlugin100MiB); a cold listing at most 50 ms (BM_ListCold500); the
// download at least 0.8 times curl's throughput ("ratio_to_curl" of
// BM_DownloadPlugin200MiB) with a flat peak resident size (streamed:
// "peak_rss_growth_mb" a few MB, not the file's 200).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/globals.h"
#include "base/threaded.h"
#include "daemon_launcher.h"
#include "instance/kvinstance.h"
#include "instance_base.h"
#include "workers/bgplugin.h"

namespace {

namespace sfs = std::filesystem;

// The shared base directory and database, its server, and the server's
// plugin repository and plugin directory.
struct Base : kvbench::InstanceBase {
  kv::MinecraftInstance::Ptr server;
  std::string repo;
  std::string plugins;

  Base() : InstanceBase("plugin") {
    const kv::Row r = kvbench::serverRow();
    server = kv::MinecraftInstance::create(kv::Value(1), &r, host);
    repo = server->cfg->pluginRepoDir();
    plugins = dir + "/servers/s1/plugins";
    sfs::create_directories(repo);
    sfs::create_directories(plugins);
  }
  ~Base() {
    server.reset();
    deliver();
  }
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// cp --preserve=mode,timestamps src dst, waited for; its wall time.
double timeCp(const std::string& src, const std::string& dst) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/cp", "cp", "--preserve=mode,timestamps", src.c_str(), dst.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return seconds(std::chrono::steady_clock::now() - t0);
}

void BM_AddPlugin100MiB(benchmark::State& state) {
  Base base;
  const std::string src = base.repo + "/Big.jar";
  {
    std::ofstream out(src, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (int i = 0; i < 100; ++i)
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  const std::string cpTarget = base.dir + "/servers/s1/cp-copy.jar";
  // Both read a warm page cache.
  timeCp(src, cpTarget);
  // The copy runs off the loop in the daemon; here it runs at once, so that
  // its own time is what is measured.
  kv::setOffLoopInline(true);
  const auto add = [&] {
    bool ok = false;
    base.server->addPlugin("Big.jar", [&ok](bool r) { ok = r; });
    return ok;
  };
  if (!add()) std::abort();
  double addTotal = 0, cpTotal = 0;
  for (auto _ : state) {
    const double cp = timeCp(src, cpTarget);
    const auto t0 = std::chrono::steady_clock::now();
    if (!add()) std::abort();
    const double took = seconds(std::chrono::steady_clock::now() - t0);
    state.SetIterationTime(took);
    addTotal += took;
    cpTotal += cp;
  }
  kv::setOffLoopInline(false);
  state.counters["cp_ms"] = 1000.0 * cpTotal / static_cast<double>(state.iterations());
  state.counters["ratio_to_cp"] = addTotal / cpTotal;
}
BENCHMARK(BM_AddPlugin100MiB)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_ListCold500(benchmark::State& state) {
  Base base;
  for (int i = 0; i < 500; ++i) {
    const std::string name = "Plugin " + std::to_string(i) + ".jar";
    std::ofstream(base.repo + "/" + name) << std::string(1000 + i, 'p');
    std::ofstream(base.repo + "/" + name + ".txt") << "Plugin number " << i << ", does things.";
    if (i % 2 == 0) std::ofstream(base.plugins + "/" + name) << "installed copy";
  }
  std::size_t rows = 0;
  for (auto _ : state) {
    base.server->plugins.clear();
    rows = 0;
    base.server->listPlugins(kv::Respond([&](const kv::Reply&) { ++rows; }));
  }
  if (rows != 500) std::abort();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListCold500)->Unit(benchmark::kMillisecond);

// --- the download worker ---

// A field of /proc/self/status in kB.
long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  return -1;
}

// curl -s -o dst url, waited for; its wall time.
double timeCurl(const std::string& url, const std::string& dst) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-o", dst.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return seconds(std::chrono::steady_clock::now() - t0);
}

void BM_DownloadPlugin200MiB(benchmark::State& state) {
  Base base;
  const std::string www = base.dir + "/www";
  sfs::create_directories(www);
  constexpr std::size_t kSize = 200u << 20;
  {
    std::ofstream out(www + "/Big.jar", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
    for (std::size_t i = 0; i < kSize / chunk.size(); ++i)
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  kvbench::HttpFixture web(www);
  if (!web.ok()) {
    state.SkipWithError("the HTTP fixture did not start");
    return;
  }
  const std::string url = web.url("/files/Big.jar");
  const std::string curlTarget = base.dir + "/curl.jar";

  kv::PluginDownloadJob job;
  job.params = kv::PluginDownloadParams{"Big",     "1", url,        base.plugins + "/Big.jar",
                                        "Big.jar", 1,   base.server};
  auto session = std::make_shared<kv::PluginSession>();
  session->cookies = std::make_shared<kv::HttpCookieJar>();
  session->userAgent = "bench";
  job.session = session;
  job.files = base.server->files();
  const auto download = [&] {
    base.server->pluginDownload->start(job.params);
    std::thread worker([&job] { kv::BgPlugin::downloadPlugin(job); });
    worker.join();
    if (base.server->pluginDownload->failed()) std::abort();
  };
  // Warm: the file in the page cache, the library loaded, the peak reset.
  timeCurl(url, curlTarget);
  download();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long rssBefore = statusKb("VmRSS:");

  std::vector<double> curlMBps, ownMBps;
  const double mib = static_cast<double>(kSize) / (1 << 20);
  for (auto _ : state) {
    curlMBps.push_back(mib / timeCurl(url, curlTarget));
    const auto t0 = std::chrono::steady_clock::now();
    download();
    const double t = seconds(std::chrono::steady_clock::now() - t0);
    state.SetIterationTime(t);
    ownMBps.push_back(mib / t);
  }
  const double curlBest = *std::max_element(curlMBps.begin(), curlMBps.end());
  const double ownBest = *std::max_element(ownMBps.begin(), ownMBps.end());
  state.counters["curl_MBps"] = curlBest;
  state.counters["download_MBps"] = ownBest;
  state.counters["ratio_to_curl"] = ownBest / curlBest;
  state.counters["peak_rss_growth_mb"] =
      static_cast<double>(statusKb("VmHWM:") - rssBefore) / 1024.0;
  if (sfs::file_size(base.plugins + "/Big.jar") != kSize) std::abort();
  sfs::remove(curlTarget);
}
BENCHMARK(BM_DownloadPlugin200MiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
