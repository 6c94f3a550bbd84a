// Database throughput: callback statements per second through execCb with
// one worker (delivered the way the main loop does it: wait on the wake-up
// pipe, drain it, checkCallbacks), and the round trip of a blocking execute.
// Both on an SQLite file in a temporary directory.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/globals.h"
#include "db/kvdb.h"

namespace {

class BenchDb {
 public:
  BenchDb() {
    char tmpl[] = "/tmp/kvdbbench.XXXXXX";
    dir_ = mkdtemp(tmpl);
    kv::Global::dbThreads = 1;
    kv::Global::publish();
    if (!kv::Global::dbReady.isOpen()) kv::Global::dbReady.open();
    db_ = std::make_unique<kv::KestrovaneDb>("sqlite:" + dir_ + "/bench.db", "", "", false);
    db_->execute("create table if not exists `setting` (`key` text primary key, `value` text)");
    db_->execute("replace into `setting` (`key`, `value`) values (?, ?)",
                 {kv::Value("k"), kv::Value("v")});
  }
  ~BenchDb() {
    db_->quit();
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  kv::KestrovaneDb& db() { return *db_; }

 private:
  std::string dir_;
  std::unique_ptr<kv::KestrovaneDb> db_;
};

void BM_ExecCbDelivered(benchmark::State& state) {
  BenchDb b;
  const int batch = static_cast<int>(state.range(0));
  long delivered = 0;
  for (auto _ : state) {
    long target = delivered + batch;
    for (int i = 0; i < batch; ++i)
      b.db().execCb("select `value` from `setting` where `key`=?", {kv::Value("k")},
                    [&](kv::KestrovaneCursor*, kv::DbContext&) { ++delivered; });
    while (delivered < target) {
      pollfd p{kv::Global::dbReady.readFd(), POLLIN, 0};
      ::poll(&p, 1, 1000);
      kv::Global::dbReady.drain();
      b.db().checkCallbacks();
    }
  }
  state.SetItemsProcessed(delivered);
}
BENCHMARK(BM_ExecCbDelivered)->Arg(1)->Arg(100)->UseRealTime();

void BM_BlockingExecuteRoundTrip(benchmark::State& state) {
  BenchDb b;
  for (auto _ : state) {
    auto c = b.db().execute("select `value` from `setting` where `key`=?", {kv::Value("k")});
    benchmark::DoNotOptimize(c.success);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BlockingExecuteRoundTrip)->UseRealTime();

}  // namespace
