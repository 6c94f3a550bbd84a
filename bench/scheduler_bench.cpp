// Scheduled tasks with a backlog of 10,000 due rows:
//   - BM_CheckBuildsQueue: the main loop's part of a check, building the run
//     queue from the delivered select answer (the select itself runs on a
//     database worker); goal at most 20 ms per check and 1 KB per queued
//     task (counter "bytes_per_task", from the allocator's in-use bytes);
//   - BM_DueSelectSqlite: the select's own time on an SQLite file with the
//     panel's schema, on the worker, for comparison.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/globals.h"
#include "base/timer.h"
#include "db/kvdb.h"
#include "workers/scheduler.h"

namespace {

constexpr int kRows = 10000;
constexpr std::int64_t kNow = 1700000000;

// A host that is never asked: no task runs here.
class IdleHost : public kv::SchedulerHost {
 public:
  void loadServer(std::int64_t, LoadCallback cb) override { cb(nullptr); }
  std::vector<ServerPtr> loadedServers() override { return {}; }
};

kv::Row dueRow(int id) {
  return {kv::Value(id),
          kv::Value(id % 2),
          kv::Value(id % 3 ? 0 : 60),
          kv::Value("task " + std::to_string(id)),
          kv::Value(3),
          kv::Value(0),
          kv::Value(0),
          kv::Value(kNow - 30),
          kv::Value(),
          kv::Value("some args")};
}

void BM_CheckBuildsQueue(benchmark::State& state) {
  kv::Timer::setClock({[] { return 1000.0; }, [] { return static_cast<double>(kNow); }});
  auto host = std::make_shared<IdleHost>();
  double bytesPerTask = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto sched = std::make_unique<kv::Scheduler>(host);
    kv::KestrovaneCursor answer;
    answer.success = true;
    answer.rows.reserve(kRows);
    for (int i = 1; i <= kRows; ++i) answer.rows.push_back(dueRow(i));
    const std::size_t before = mallinfo2().uordblks;
    state.ResumeTiming();

    sched->cbTasksLoaded(&answer);

    state.PauseTiming();
    const std::size_t after = mallinfo2().uordblks;
    if (sched->tasks.size() != static_cast<std::size_t>(kRows)) {
      state.SkipWithError("not every row was queued");
      break;
    }
    bytesPerTask = static_cast<double>(after - before) / kRows;
    sched.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_per_task"] = bytesPerTask;
  state.SetItemsProcessed(state.iterations() * kRows);
  kv::Timer::setClock({});
}
BENCHMARK(BM_CheckBuildsQueue)->Unit(benchmark::kMillisecond);

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_DueSelectSqlite(benchmark::State& state) {
  char tmpl[] = "/tmp/kvschedbench.XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/data.db";
  {
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    std::string sql = slurp(std::string(KV_SOURCE_DIR) + "/tests/fixtures/schema/sqlite.sql");
    sql += "insert into `server` (`id`,`daemon_id`,`suspended`) values (1,1,0);";
    sql += "begin;";
    for (int i = 1; i <= kRows; ++i)
      sql +=
          "insert into `schedule` (`id`,`server_id`,`interval`,`name`,`command`,`run_for`,"
          "`status`,`scheduled_ts`,`args`) values (" +
          std::to_string(i) + "," + std::to_string(i % 2) + ",0,'task " + std::to_string(i) +
          "',3,0,0," + std::to_string(kNow - 30) + ",'some args');";
    sql += "commit;";
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      state.SkipWithError(err ? err : "schema");
      sqlite3_free(err);
    }
    sqlite3_close(db);
  }
  kv::Global::dbThreads = 1;
  kv::Global::publish();
  if (!kv::Global::dbReady.isOpen()) kv::Global::dbReady.open();
  {
    kv::KestrovaneDb db("sqlite:" + file, "", "", false);
    for (auto _ : state) {
      auto c = db.execute(kv::Scheduler::selectSql(), {kv::Value(1), kv::Value(kNow)});
      if (c.rows.size() != static_cast<std::size_t>(kRows)) {
        state.SkipWithError("the select did not return every row");
        break;
      }
      benchmark::DoNotOptimize(c.rows.data());
    }
    db.quit();
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DueSelectSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
