// Server instance construction: instances built per second from rows (the
// row applied, its directory checked, its configuration resolved, the
// settings load queued), and the memory one loaded instance holds.
//
// Goals: at least 1,000 instances per second; at most 100 KB per instance
// (the "rss_per_instance_kb" counter of BM_HoldInstances).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"

namespace {

namespace sfs = std::filesystem;

class NoHost : public kv::ServerHost {
 public:
  void pollRegister(int, int) override {}
  void pollRegisterOut(int, int) override {}
  void pollUnregister(int) override {}
  void unregisterServer(const kv::ManagedServer&) override {}
  bool quitting() const override { return false; }
};

// A base directory with the fixture configuration files, the server
// directories, and an SQLite database made from the panel's schema.
struct Base {
  std::string dir;
  NoHost host;
  Base() {
    char templ[] = "/tmp/kv_instance_bench_XXXXXX";
    dir = ::mkdtemp(templ);
    const std::string fixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures";
    sfs::copy(fixtures + "/serverconf", dir + "/jar");
    sfs::create_directories(dir + "/servers/s1");
    const std::string db = dir + "/data.db";
    const std::string schema = fixtures + "/schema/sqlite.sql";
    std::ifstream in(schema);
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    sqlite3* h = nullptr;
    if (sqlite3_open(db.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_close(h);
    kv::Global::Settings s = kv::Global::current();
    s.serversDir = dir + "/servers";
    s.jarDir = dir + "/jar";
    s.configsFile = dir + "/jar/server_configs.conf";
    s.defaultConfigFile = dir + "/jar/default_server.conf";
    s.dbThreads = 1;
    kv::Global::apply(s);
    kv::Global::dbReady.open();
    kv::logging::logger().setLevel(kv::logging::CRITICAL);
    kv::Global::db = std::make_shared<kv::KestrovaneDb>("sqlite:" + db, "", "", false);
  }
  ~Base() {
    kv::Global::db->quit();
    kv::Global::db.reset();
    kv::Global::dbReady.close();
    sfs::remove_all(dir);
  }
  // The settings answers that piled up, delivered as the main loop would.
  void deliver() {
    kv::Global::dbReady.drain();
    kv::Global::db->checkCallbacks();
  }
};

kv::Row row() {
  using kv::Value;
  return kv::Row{Value("a"),     Value(""),   Value(25565),
                 Value("world"), Value("s1"), Value(20),
                 Value(2048),    Value(512),  Value("kvgameserver.jar"),
                 Value("1"),     Value(0),    Value(1),
                 Value(0),       Value(0),    Value(1),
                 Value(""),      Value(0),    Value(""),
                 Value(""),      Value(""),   Value(""),
                 Value(""),      Value(0)};
}

long rssKb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_BuildInstance(benchmark::State& state) {
  Base base;
  const kv::Row r = row();
  int n = 0;
  for (auto _ : state) {
    auto s = kv::MinecraftInstance::create(kv::Value(1), &r, base.host);
    benchmark::DoNotOptimize(s);
    if (++n % 256 == 0) base.deliver();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildInstance)->Unit(benchmark::kMicrosecond);

void BM_HoldInstances(benchmark::State& state) {
  Base base;
  const kv::Row r = row();
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    base.deliver();
    const long before = rssKb();
    state.ResumeTiming();
    std::vector<kv::MinecraftInstance::Ptr> held;
    held.reserve(count);
    for (int i = 0; i < count; ++i) {
      held.push_back(kv::MinecraftInstance::create(kv::Value(i + 1), &r, base.host));
      if (i % 256 == 0) base.deliver();
    }
    state.PauseTiming();
    base.deliver();
    state.counters["rss_per_instance_kb"] =
        static_cast<double>(rssKb() - before) / static_cast<double>(count);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_HoldInstances)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
