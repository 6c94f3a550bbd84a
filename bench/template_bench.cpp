// Placing an archive template against "unzip -qo" of the same archive.
//
// The archive (made once with /usr/bin/zip, default compression): 9,999
// files of 10 KiB in 100 directories, half of them random, and one world
// file of 100 MiB, half random: 10,000 file members and about 200 MiB.
//
// BM_PlaceArchiveTemplate: the set-up body of a template with that archive
// and no scripts, on this thread, into a server directory that does not
// exist yet (removed between iterations, outside the timing); it opens the
// archive itself, as a set-up does. BM_UnzipQo: /usr/bin/unzip -qo of the
// same archive into an empty directory. Goal: placing at most 1.5 times
// unzip. Counter rss_growth_MiB: how much the process's peak resident size
// grew during the placing (members are streamed in blocks, so it stays far
// below the 100 MiB member).

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/ziparchive.h"
#include "base/globals.h"
#include "base/process.h"
#include "base/threaded.h"
#include "workers/svtemplate.h"

namespace {

namespace sfs = std::filesystem;

int run(const std::vector<std::string>& argv, const std::string& cwd = "") {
  kv::SpawnOptions o;
  o.argv = argv;
  o.cwd = cwd;
  o.out = kv::Stdio::Null;
  o.err = kv::Stdio::Inherit;
  kv::Process p = kv::Process::spawn(o);
  return p.wait().returnCode();
}

void fill(std::string& buf, std::mt19937_64& rng, bool random) {
  for (std::size_t k = 0; k < buf.size(); ++k)
    buf[k] = random ? static_cast<char>(rng()) : "region data 0123456789\n"[k % 23];
}

struct Fixture {
  std::string base;
  std::string archive;
  Fixture() {
    std::string templ = "/tmp/kv_template_bench_XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp");
    base = templ;
    const std::string src = base + "/src";
    std::mt19937_64 rng(7);
    std::string small(10 << 10, '\0');
    for (int i = 0; i < 9999; ++i) {
      const std::string dir = src + "/files/world/r" + std::to_string(i % 100);
      if (i < 100) sfs::create_directories(dir);
      fill(small, rng, i % 2 == 0);
      std::ofstream(dir + "/c" + std::to_string(i) + ".dat", std::ios::binary) << small;
    }
    std::ofstream big(src + "/files/world/big.mca", std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (int i = 0; i < 100; ++i) {
      fill(chunk, rng, i % 2 == 0);
      big << chunk;
    }
    big.close();
    std::ofstream(src + "/template.conf") << "[general]\nname = Bench\n";
    sfs::create_directories(base + "/templates");
    archive = base + "/templates/t.zip";
    if (run({"/usr/bin/zip", "-qr", archive, "."}, src) != 0)
      throw std::runtime_error("zip failed");
    sfs::remove_all(src);
    sfs::create_directories(base + "/servers");
  }
  ~Fixture() { sfs::remove_all(base); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

long peakRssKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_PlaceArchiveTemplate(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string svDir = f.base + "/servers/s1";
  kv::Global::Settings s = kv::Global::current();
  s.serversDir = f.base + "/servers";
  s.templatesDir = f.base + "/templates";
  kv::Global::apply(s);
  long growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(svDir);
    const long before = peakRssKiB();
    state.ResumeTiming();
    kv::TemplateSetupArgs args;
    args.id = 1;
    args.name = "Bench";
    args.zipFile = std::make_shared<kv::ZipArchive>(f.archive);
    args.vars["SERVER_DIR"] = svDir;
    args.vars["SERVERS_DIR"] = s.serversDir;
    args.vars["SERVER_DIRNAME"] = "s1";
    args.vars["TEMPLATE_DIR"] = s.templatesDir + "/t";
    auto runner = kv::LogThreadRun::create(nullptr, {}, nullptr);
    kv::ServerTemplate::setupServer(*runner, args);
    if (runner->ret() != 0) state.SkipWithError("the set-up failed");
    state.PauseTiming();
    growth = std::max(growth, peakRssKiB() - before);
    state.ResumeTiming();
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
  if (!sfs::exists(svDir + "/world/big.mca")) state.SkipWithError("nothing placed");
}
BENCHMARK(BM_PlaceArchiveTemplate)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnzipQo(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string out = f.base + "/unzipped";
  for (auto _ : state) {
    state.PauseTiming();
    sfs::remove_all(out);
    sfs::create_directories(out);
    state.ResumeTiming();
    if (run({"/usr/bin/unzip", "-qo", f.archive}, out) != 0) state.SkipWithError("unzip failed");
  }
}
BENCHMARK(BM_UnzipQo)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
