// The template list of a real daemon whose templates directory holds one
// archive of 300,000 members: opening it to read its description reads the
// whole member directory. While one control connection waits for
// `listtemplates`, another sends `autostop` after `autostop` (answered at
// once by the main loop) and times each round trip.
//
// BM_RoundTripsDuringTemplateListing: the manual time is the listing's, from
// the command to its final status. Counters: max_round_trip_ms, the slowest
// round trip of the other connection during the listing (goal: at most
// 50 ms); idle_round_trip_ms, the slowest of 20 round trips without a
// listing, for comparison; round_trips, how many went through meanwhile.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/process.h"
#include "daemon_launcher.h"

namespace {

namespace sfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A stored archive of `count` empty members, written whole (with the ZIP64
// records that more than 65,535 members need).
const char* kManyMembers = R"(
import struct, sys
path, count = sys.argv[1], int(sys.argv[2])
local, central, offset = [], [], 0
for i in range(count):
    n = ('m/%06d' % i).encode()
    h = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, 0, 0, 0, 0x21, 0, 0, 0, len(n), 0) + n
    central.append(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, 0, 0, 0, 0x21, 0, 0,
                               0, len(n), 0, 0, 0, 0, 0, offset) + n)
    local.append(h); offset += len(h)
cd = b''.join(central); entries = len(central)
tail = struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, entries, entries, len(cd), offset)
tail += struct.pack('<IIQI', 0x07064b50, 0, offset + len(cd), 1)
tail += struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xffff, 0xffff, len(cd), offset, 0)
with open(path, 'wb') as f: f.write(b''.join(local) + cd + tail)
)";

struct Fixture {
  std::string dir;
  std::unique_ptr<kvbench::DaemonLauncher> daemon;
  std::unique_ptr<kv::test::ProtocolClient> other;

  Fixture() {
    std::string templ = "/tmp/kv_templatelist_bench_XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    dir = templ;
    kvbench::DaemonLauncher::Options o;
    o.dirs = {"templates"};
    daemon = std::make_unique<kvbench::DaemonLauncher>(dir, o);
    if (!daemon->ok()) throw std::runtime_error("the daemon did not start");
    kv::SpawnOptions s;
    s.argv = {"python3", "-c", kManyMembers, daemon->at("templates/big.zip").string(), "300000"};
    if (kv::Process::spawn(s).wait().returnCode() != 0)
      throw std::runtime_error("the archive was not written");
    const std::string token =
        kvbench::sqliteScalar(daemon->at("data/data.db"), "select `token` from `daemon`");
    other = std::make_unique<kv::test::ProtocolClient>(daemon->port());
    if (!other->login(token, kvbench::DaemonLauncher::kPassword))
      throw std::runtime_error("no second login");
  }
  ~Fixture() {
    other.reset();
    daemon.reset();
    std::error_code ec;
    sfs::remove_all(dir, ec);
  }
};

double roundTripMs(kv::test::ProtocolClient& c) {
  const auto t0 = Clock::now();
  if (c.command("autostop").status != ">OK - Interrupting autostart")
    throw std::runtime_error("autostop was not answered");
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void BM_RoundTripsDuringTemplateListing(benchmark::State& state) {
  Fixture f;
  double idle = 0;
  for (int i = 0; i < 20; ++i) idle = std::max(idle, roundTripMs(*f.other));
  double worst = 0;
  long trips = 0;
  for (auto _ : state) {
    kv::test::ProtocolClient& lister = f.daemon->client();
    const auto t0 = Clock::now();
    if (!lister.write("listtemplates\n")) throw std::runtime_error("write");
    while (!readable(lister.fd())) {
      worst = std::max(worst, roundTripMs(*f.other));
      ++trips;
    }
    const auto answer = lister.readAnswer();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    if (answer.status != ">OK - List sent") throw std::runtime_error(answer.status);
  }
  state.counters["max_round_trip_ms"] = worst;
  state.counters["idle_round_trip_ms"] = idle;
  state.counters["round_trips"] = static_cast<double>(trips);
}
BENCHMARK(BM_RoundTripsDuringTemplateListing)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
