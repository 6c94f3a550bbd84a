// Logging throughput: lines per second through a rotating file handler, and
// the cost of a call whose level is disabled.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "base/logging/handlers.h"
#include "base/logging/logging.h"

namespace {

std::string benchDir() {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/kvlogbench.XXXXXX";
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

void BM_FileHandlerLines(benchmark::State& state) {
  const std::string dir = benchDir();
  auto h = std::make_shared<kv::logging::RotatingFileHandler>(
      dir + "/bench.log", kv::logging::FileOptions{.maxBytes = 16 << 20, .backupCount = 2});
  kv::logging::coreLogger().clearHandlers();
  kv::logging::logger().setLevel(kv::logging::DEBUG);
  kv::logging::logger().addHandler(h);
  const std::string id = "12";
  int n = 0;
  for (auto _ : state) kv::info("server %s: player %s joined (%d online)", id, "Steve", ++n);
  state.SetItemsProcessed(state.iterations());
  kv::logging::coreLogger().clearHandlers();
  h->close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FileHandlerLines);

void BM_DisabledTrace(benchmark::State& state) {
  kv::logging::logger().setLevel(kv::logging::DEBUG);
  const std::string id = "12";
  for (auto _ : state) kv::trace("server %s: tick %d", id, 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledTrace);

}  // namespace
