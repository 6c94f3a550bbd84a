// Cost of the core's event loop: one idle turn over many watched descriptors
// (what the daemon pays every time it wakes for a timer), and the dispatch of
// ready descriptors to their handlers (what it pays per burst of server
// output).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/pollloop.h"
#include "base/timer.h"

namespace {

struct Pipes {
  std::vector<int> r, w;
  explicit Pipes(int n) {
    for (int i = 0; i < n; ++i) {
      int p[2];
      if (::pipe(p) != 0) throw std::runtime_error("pipe");
      r.push_back(p[0]);
      w.push_back(p[1]);
    }
  }
  ~Pipes() {
    for (int fd : r) ::close(fd);
    for (int fd : w) ::close(fd);
  }
};

void raiseFdLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// One turn with nothing ready: fire the (not yet due) timers, dispatch an
// empty list, wait 0 ms on N descriptors.
void BM_IdleTurn(benchmark::State& state) {
  raiseFdLimit();
  const int n = static_cast<int>(state.range(0));
  Pipes pipes(n);
  kv::PollLoop loop;
  for (int fd : pipes.r) loop.watch(fd, kv::PollLoop::kIn, [](int, short) {});
  kv::Timer check(20000, [] {});
  check.start();
  for (auto _ : state) {
    kv::Timer::check();
    loop.dispatch();
    benchmark::DoNotOptimize(loop.wait(0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTurn)->Arg(8)->Arg(128)->Arg(1024);

// N descriptors ready at once; each handler reads its byte and the loop
// refills them, so every iteration is one full batch.
void BM_DispatchReady(benchmark::State& state) {
  raiseFdLimit();
  const int n = static_cast<int>(state.range(0));
  Pipes pipes(n);
  kv::PollLoop loop;
  for (int fd : pipes.r)
    loop.watch(fd, kv::PollLoop::kIn, [](int f, short) {
      char c;
      benchmark::DoNotOptimize(::read(f, &c, 1));
    });
  for (auto _ : state) {
    state.PauseTiming();
    for (int fd : pipes.w)
      if (::write(fd, "x", 1) != 1) state.SkipWithError("write");
    state.ResumeTiming();
    loop.wait(0);
    loop.dispatch();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DispatchReady)->Arg(8)->Arg(128)->Arg(1024);

// Watching and unwatching (accept and close of a connection).
void BM_WatchUnwatch(benchmark::State& state) {
  raiseFdLimit();
  Pipes background(1000);
  kv::PollLoop loop;
  for (int fd : background.r) loop.watch(fd, kv::PollLoop::kIn, [](int, short) {});
  Pipes one(1);
  for (auto _ : state) {
    loop.watch(one.r[0], kv::PollLoop::kIn, [](int, short) {});
    loop.unwatch(one.r[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WatchUnwatch);

}  // namespace
