// The bound on callback work of a database object, on both engines: a full
// queue refuses new callback statements at once (their error callbacks run
// later on the loop, never inside the call), warns once per episode, and
// accepts again once the work has drained.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/dbthread.h"
#include "db/kvdb.h"
#include "dbtest.h"
#include "engines.h"

namespace kv::test {
namespace {

class DbQueue : public DbTestBase, public ::testing::WithParamInterface<Engine> {
 protected:
  void SetUp() override {
    DbTestBase::SetUp();
    edb_ = std::make_unique<EngineDb>(GetParam());
    if (!edb_->available()) GTEST_SKIP() << "mysqld is not installed";
    db_ = std::make_shared<KestrovaneDb>(edb_->dbString(), edb_->user(), edb_->password(), false);
  }
  void TearDown() override {
    if (db_) db_->quit();
    db_.reset();
    DbTestBase::TearDown();
  }

  int count(const std::string& prefix) {
    int n = 0;
    for (const std::string& l : log_->texts()) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  // Queues `n` statements numbered from `first`, each recording its outcome
  // in `got` ("3 ok", "4 refused"); returns what execCb returned.
  std::vector<bool> queue(int first, int n) {
    std::vector<bool> accepted;
    for (int i = first; i < first + n; ++i) {
      inside_ = true;
      accepted.push_back(db_->execCb(
          "select ?", {Value(i)},
          [this, i](KestrovaneCursor* c, DbContext&) {
            got.push_back(std::to_string(i) + (c && c->success ? " ok" : " ?"));
          },
          [this, i](KestrovaneCursor* c, DbContext&) {
            got.push_back(std::to_string(i) + (c ? " failed" : " refused") +
                          (inside_ ? " inside the call" : ""));
          }));
      inside_ = false;
    }
    return accepted;
  }

  std::unique_ptr<EngineDb> edb_;
  std::shared_ptr<KestrovaneDb> db_;
  std::vector<std::string> got;
  bool inside_ = false;
};

INSTANTIATE_TEST_SUITE_P(Engines, DbQueue, ::testing::Values(Engine::Sqlite, Engine::MariaDb),
                         engineName);

TEST_P(DbQueue, AFullQueueRefusesAtOnceAndWarnsOncePerEpisode) {
  db_->dbThreads().maxCallbacks = 4;
  // Nothing is delivered without the loop, so the count is exact however
  // fast the worker is.
  EXPECT_EQ(queue(0, 10),
            (std::vector<bool>{true, true, true, true, false, false, false, false, false, false}));
  EXPECT_EQ(db_->queuedCallbacks(), 4u);
  EXPECT_EQ(count("WARNING Database queue full (4 statements outstanding), refusing new queries"),
            1)
      << ::testing::PrintToString(log_->texts());
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 10; })) << ::testing::PrintToString(got);
  // A refusal is delivered at the next turn, possibly before earlier
  // statements have run.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"0 ok", "1 ok", "2 ok", "3 ok", "4 refused", "5 refused",
                                           "6 refused", "7 refused", "8 refused", "9 refused"}));
  EXPECT_EQ(db_->queuedCallbacks(), 0u);

  // Drained: accepted again, and a new episode warns again.
  got.clear();
  EXPECT_EQ(queue(10, 5), (std::vector<bool>{true, true, true, true, false}));
  EXPECT_EQ(count("INFO Database queue down to 0 statements, accepting queries again"), 1);
  EXPECT_EQ(count("WARNING Database queue full"), 2);
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 5; }));
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"10 ok", "11 ok", "12 ok", "13 ok", "14 refused"}));
}

TEST_P(DbQueue, TheEpisodeEndsOnlyWhenHalfTheBoundIsFree) {
  db_->dbThreads().maxCallbacks = 4;
  // Three held until the loop delivers them, one that the worker drops
  // (no callback for its outcome), which frees its place by itself.
  EXPECT_EQ(queue(0, 3), (std::vector<bool>{true, true, true}));
  EXPECT_TRUE(db_->execCb("select 99"));
  EXPECT_EQ(queue(3, 1), std::vector<bool>{false});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (db_->queuedCallbacks() != 3 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
  ASSERT_EQ(db_->queuedCallbacks(), 3u);
  // Room for one, but the episode goes on: no second warning, no notice.
  EXPECT_EQ(queue(4, 2), (std::vector<bool>{true, false}));
  EXPECT_EQ(count("WARNING Database queue full"), 1) << ::testing::PrintToString(log_->texts());
  EXPECT_EQ(count("INFO Database queue down to"), 0);
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 6; }));
  EXPECT_EQ(queue(6, 1), std::vector<bool>{true});
  EXPECT_EQ(count("INFO Database queue down to 0 statements, accepting queries again"), 1);
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 7; }));
}

TEST_P(DbQueue, AFloodStaysAtTheBound) {
  db_->dbThreads().maxCallbacks = 100;
  int accepted = 0;
  for (bool a : queue(0, 5000)) accepted += a;
  EXPECT_EQ(accepted, 100);
  EXPECT_EQ(db_->queuedCallbacks(), 100u);
  EXPECT_EQ(count("WARNING Database queue full"), 1);
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 5000; }));
  EXPECT_EQ(db_->queuedCallbacks(), 0u);
}

// A statement with no callback for its outcome is dropped by the worker;
// its place in the bound is given back all the same.
TEST_P(DbQueue, DroppedStatementsFreeTheirPlace) {
  db_->dbThreads().maxCallbacks = 3;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db_->execCb("select ?", {Value(i)}));
  ASSERT_TRUE(pump(*db_, [&] { return db_->queuedCallbacks() == 0; }))
      << db_->queuedCallbacks() << " still counted";
  EXPECT_EQ(queue(3, 1), std::vector<bool>{true});
  ASSERT_TRUE(pump(*db_, [&] { return got.size() == 1; }));
  EXPECT_EQ(got, std::vector<std::string>{"3 ok"});
}

}  // namespace
}  // namespace kv::test
