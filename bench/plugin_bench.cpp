// The plugin repository on the main loop: installing a 100 MiB plugin (the
// copy blocks the loop while it runs) against `cp --preserve=mode,timestamps`
// of the same file in the same run, and a cold listing of a repository of
// 500 plugins with descriptions, half of them installed.
//
// Goals: the install at most 1.5 times the cp ("ratio_to_cp" of
// BM_AddPlugin100MiB); a cold listing at most 50 ms (BM_ListCold500).

#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/globals.h"
#include "instance/kvinstance.h"
#include "instance_base.h"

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
  if (!base.server->addPlugin("Big.jar")) std::abort();
  double addTotal = 0, cpTotal = 0;
  for (auto _ : state) {
    const double cp = timeCp(src, cpTarget);
    const auto t0 = std::chrono::steady_clock::now();
    if (!base.server->addPlugin("Big.jar")) std::abort();
    const double add = seconds(std::chrono::steady_clock::now() - t0);
    state.SetIterationTime(add);
    addTotal += add;
    cpTotal += cp;
  }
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

}  // namespace
