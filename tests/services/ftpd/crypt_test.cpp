// Password hashes of FTP accounts: identification, known answers of each
// scheme (the MD5 and SHA-2 ones made by another implementation), refusal of
// values of no known form.

#include "base/crypt_context.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/eventloop.h"
#include "services/ftpd/password_checks.h"

namespace kv {
namespace {

using S = CryptContext::Scheme;

struct Known {
  const char* hash;
  S scheme;
};

TEST(CryptContext, KnownAnswersMatchOnlyTheirPassword) {
  const Known cases[] = {
      {"$sha1$40000$jtNX3nZ2$xAGfHaqu.pZIve2JiBKjFE7Nhq.4", S::Sha1},
      {"$5$saltsalt$0IyaXrmV7.sGNS6tirgqHLqX/G.FBvgkYA.lpPdS5sA", S::Sha256},
      {"$6$saltsalt$TVLlQcbpFVof5W3Yz4DTP6gRstiNuHwwTt6GLc1E5n0U0aDehy0S5knV8wiOQSpT0Y77vwPZN.Pq."
       "H91p5hVO1",
       S::Sha512},
      {"$1$saltsalt$9xy1btjgzLYfb7hivXtC//", S::Md5},
      {"$1$ab+cd$Xw0Sd3670EuDVN6BXghyh/", S::Md5},  // "+" in the salt
      {"abNANd1rDfiNc", S::Des},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    EXPECT_EQ(CryptContext::identify(c.hash), c.scheme);
    EXPECT_TRUE(CryptContext::verify("secret", c.hash));
    EXPECT_FALSE(CryptContext::verify("Secret", c.hash));
    EXPECT_FALSE(CryptContext::verify("", c.hash));
    EXPECT_FALSE(CryptContext::verify(std::string("secret\0x", 8), c.hash));
  }
}

TEST(CryptContext, ValuesOfNoFormAreRefusedWhateverThePassword) {
  // A plain-text password, a scheme not offered, a DES-length value with a
  // character outside the alphabet, the empty text.
  for (const char* stored : {"secret", "$2b$12$abcdefghijklmnopqrstuuQmS8S1kSNE5gPFTxfdMPnWEwI1ZQ2",
                             "abNANd1rDfiN!", "", "abNANd1rDfiNcX"}) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(CryptContext::identify(stored), std::nullopt);
    try {
      CryptContext::verify(stored, stored);
      ADD_FAILURE() << "accepted";
    } catch (const CryptContext::UnknownHash& e) {
      EXPECT_STREQ(e.what(), "hash could not be identified");
    }
  }
}

TEST(CryptContext, MalformedHashesOfAKnownSchemeAreRefused) {
  for (const char* stored : {"$1$saltsalt$short", "$5$salt", "$6$", "$sha1$x$salt$sum",
                             "$1$a;b$9xy1btjgzLYfb7hivXtC//"}) {
    SCOPED_TRACE(stored);
    EXPECT_THROW(CryptContext::verify("secret", stored), CryptContext::UnknownHash);
  }
}

TEST(CryptContext, HashMakesVerifiableValuesOfEachScheme) {
  for (S s : {S::Sha1, S::Sha256, S::Sha512, S::Md5, S::Des}) {
    SCOPED_TRACE(CryptContext::name(s));
    const std::string h = CryptContext::hash("pa ss", s);
    EXPECT_EQ(CryptContext::identify(h), s);
    EXPECT_TRUE(CryptContext::verify("pa ss", h));
    EXPECT_FALSE(CryptContext::verify("pa  ss", h));
    EXPECT_NE(h, CryptContext::hash("pa ss", s)) << "the salt is fresh";
    EXPECT_EQ(CryptContext::byName(CryptContext::name(s)), s);
  }
  EXPECT_EQ(CryptContext::byName("bcrypt"), std::nullopt);
}

TEST(CryptContext, HashWithRounds) {
  const std::string h = CryptContext::hash("pw", S::Sha512, 12345);
  EXPECT_EQ(h.rfind("$6$rounds=12345$", 0), 0u) << h;
  EXPECT_TRUE(CryptContext::verify("pw", h));
  EXPECT_EQ(CryptContext::hash("pw", S::Sha256, 6000).rfind("$5$rounds=6000$", 0), 0u);
}

// The checks run on the pool's threads and come back, each once, as
// callbacks on the thread that runs the loop.
TEST(PasswordChecks, VerdictsComeBackOnTheLoopThread) {
  EventLoop loop;
  PasswordChecks checks(loop);
  EXPECT_GE(PasswordChecks::threadCount(), 2);
  const std::string right = CryptContext::hash("pw", S::Sha512);
  struct Case {
    std::string password, stored;
    PasswordChecks::Verdict::Kind want;
    std::string message;
  } cases[] = {
      {"pw", right, PasswordChecks::Verdict::Match, ""},
      {"px", right, PasswordChecks::Verdict::Refused, "Authentication failed."},
      {"pw", "plain", PasswordChecks::Verdict::Refused,
       "Unknown password hash format: hash could not be identified"},
  };
  const auto loopThread = std::this_thread::get_id();
  std::vector<int> seen(30, 0);
  int wrong = 0;
  for (int i = 0; i < 30; ++i) {
    const Case& k = cases[i % 3];
    checks.check(k.password, k.stored, [&, i, k](const PasswordChecks::Verdict& v) {
      ++seen[static_cast<std::size_t>(i)];
      if (std::this_thread::get_id() != loopThread || v.kind != k.want || v.message != k.message)
        ++wrong;
    });
  }
  EXPECT_EQ(checks.pending(), 30u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (checks.pending() > 0 && std::chrono::steady_clock::now() < end) loop.runOnce(100);
  EXPECT_EQ(checks.pending(), 0u);
  EXPECT_EQ(checks.delivered(), 30u);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(seen, std::vector<int>(30, 1));
}

// Checks still waiting when the pool ends are dropped without a callback.
TEST(PasswordChecks, TheEndDropsWhatWaits) {
  EventLoop loop;
  int called = 0;
  {
    PasswordChecks checks(loop);
    const std::string slow = CryptContext::hash("pw", S::Sha512, 200'000);
    for (int i = 0; i < 40; ++i)
      checks.check("pw", slow, [&](const PasswordChecks::Verdict&) { ++called; });
  }
  loop.runOnce(0);
  EXPECT_EQ(called, 0);
}

TEST(PasswordChecks, ACancelledCheckStillQueuedNeverRuns) {
  EventLoop loop;
  PasswordChecks checks(loop);
  const std::string slow = CryptContext::hash("pw", S::Sha512, 200'000);
  const int workers = PasswordChecks::threadCount();
  int called = 0;
  // One check per worker runs; the two behind them wait, then their owners go.
  for (int i = 0; i < workers; ++i)
    checks.check("pw", slow, [&](const PasswordChecks::Verdict&) { ++called; });
  const std::uint64_t queued1 =
      checks.check("pw", slow, [&](const PasswordChecks::Verdict&) { ++called; });
  const std::uint64_t queued2 =
      checks.check("pw", slow, [&](const PasswordChecks::Verdict&) { ++called; });
  checks.cancel(queued1);
  checks.cancel(queued2);
  EXPECT_EQ(checks.pending(), static_cast<std::size_t>(workers));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (checks.pending() > 0 && std::chrono::steady_clock::now() < end) loop.runOnce(100);
  EXPECT_EQ(called, workers);
  // Every worker is free again: a new check is the next to run, and the two
  // cancelled ones never reach the loop.
  bool matched = false;
  checks.check("pw", CryptContext::hash("pw", S::Sha512), [&](const PasswordChecks::Verdict& v) {
    matched = v.kind == PasswordChecks::Verdict::Match;
  });
  while (checks.pending() > 0 && std::chrono::steady_clock::now() < end) loop.runOnce(100);
  EXPECT_TRUE(matched);
  EXPECT_EQ(checks.delivered(), static_cast<std::uint64_t>(workers) + 1);
}

// The thread ids of this process.
std::set<pid_t> tasks() {
  std::set<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    out.insert(static_cast<pid_t>(std::stol(e.path().filename())));
  return out;
}

// The pool's workers: the threads that a first check started.
std::vector<pid_t> startedWorkers(EventLoop& loop, PasswordChecks& checks) {
  const std::set<pid_t> before = tasks();
  bool done = false;
  checks.check("pw", CryptContext::hash("pw", S::Sha512),
               [&](const PasswordChecks::Verdict&) { done = true; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done && std::chrono::steady_clock::now() < end) loop.runOnce(100);
  EXPECT_TRUE(done);
  std::vector<pid_t> out;
  for (pid_t t : tasks())
    if (!before.contains(t)) out.push_back(t);
  return out;
}

// The pool has a worker per core the process may run on, not per core of
// the machine.
TEST(PasswordChecks, ThePoolIsSizedFromTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  struct Restore {
    cpu_set_t set;
    ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
  } restore{saved};
  std::vector<int> cores;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &saved)) cores.push_back(cpu);
  // Masks of the cores there are: one (the floor of two workers holds),
  // two, three and all of them, as far as the machine has them.
  std::vector<std::size_t> sizes{1};
  for (std::size_t n : {std::size_t{2}, std::size_t{3}, cores.size()})
    if (n <= cores.size() && n > sizes.back()) sizes.push_back(n);
  for (std::size_t n : sizes) {
    SCOPED_TRACE(std::to_string(n) + " of " + std::to_string(cores.size()) + " cores");
    cpu_set_t mask;
    CPU_ZERO(&mask);
    for (std::size_t k = 0; k < n; ++k) CPU_SET(cores[k], &mask);
    ASSERT_EQ(::sched_setaffinity(0, sizeof mask, &mask), 0);
    const int want = std::max(static_cast<int>(n), 2);
    EXPECT_EQ(PasswordChecks::threadCount(), want);
    EventLoop loop;
    PasswordChecks checks(loop);
    EXPECT_EQ(startedWorkers(loop, checks).size(), static_cast<std::size_t>(want));
  }
}

// Workers wait as ordinary threads: a batch thread's wake-up does not
// preempt what runs, so on a busy machine a lone short check would wait for
// a time slice before it starts. Only a long check runs as a batch thread
// (the loop's thread goes first), and its worker is ordinary again after it.
TEST(PasswordChecks, OnlyALongCheckRunsAsABatchThread) {
  EventLoop loop;
  PasswordChecks checks(loop);
  const std::vector<pid_t> workers = startedWorkers(loop, checks);
  ASSERT_EQ(workers.size(), static_cast<std::size_t>(PasswordChecks::threadCount()));
  auto batchThreads = [&] {
    int n = 0;
    for (pid_t t : workers) n += ::sched_getscheduler(t) == SCHED_BATCH;
    return n;
  };
  EXPECT_EQ(batchThreads(), 0) << "idle workers wait as batch threads";
  bool done = false;
  checks.check("pw", CryptContext::hash("pw", S::Sha512, 200'000),
               [&](const PasswordChecks::Verdict& v) {
                 done = true;
                 EXPECT_EQ(v.kind, PasswordChecks::Verdict::Match);
               });
  int most = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < end) {
    most = std::max(most, batchThreads());
    loop.runOnce(5);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(most, 1) << "the long check's worker as a batch thread";
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (batchThreads() != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // pacing between polls
  EXPECT_EQ(batchThreads(), 0);
}

TEST(CryptContext, ConstantTimeEquality) {
  EXPECT_TRUE(CryptContext::equalConstantTime("abc", "abc"));
  EXPECT_FALSE(CryptContext::equalConstantTime("abc", "abd"));
  EXPECT_FALSE(CryptContext::equalConstantTime("abc", "ab"));
  EXPECT_FALSE(CryptContext::equalConstantTime("", "a"));
  EXPECT_TRUE(CryptContext::equalConstantTime("", ""));
}

}  // namespace
}  // namespace kv
