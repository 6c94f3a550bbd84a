// Server configuration speed: decoding one console line in a server's
// output encoding (next to the plain UTF-8 repair every other text goes
// through), building whole configurations (four layers and the matching
// file) as loading many servers does, and single value look-ups.
//
// Goals: decode of a 100-byte line at most 1 us in UTF-8 and in cp1252; at
// least 2,000 configurations per second, so that 1,000 servers load their
// configurations in under half a second.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "serverconf/configserver.h"
#include "serverconf/svconfig.h"

namespace {

namespace sfs = std::filesystem;

// 100 bytes of console output with a few characters beyond ASCII.
const std::string kUtf8Line =
    "[12:34:56] [Server thread/INFO]: <J\xC3\xBCrgen> gr\xC3\xBC\xC3\x9F"
    " dich, das kostet 5\xE2\x82\xAC pro Block, ok? Bitte!   end\n";
const std::string kCp1252Line =
    "[12:34:56] [Server thread/INFO]: <J\xFCrgen> gr\xFC\xDF dich, das kostet 5\x80"
    " pro Block, ok? Danke sehr!   end\n";

class BenchServer : public kv::ConfigServer {
 public:
  explicit BenchServer(std::string svDir)
      : svDir_(std::move(svDir)), files_(std::make_shared<kv::HostServerDir>(svDir_)) {}
  int id() const override { return 1; }
  std::string dir() const override { return "1"; }
  kv::CmdVars getVars() const override { return {}; }
  void log(int, const std::string&) const override {}
  std::string state() const override { return "stopped"; }
  std::string svDir() const override { return svDir_; }
  std::string jardirSetting() const override { return "server"; }
  std::string paramString() const override { return ""; }
  void chmod(const std::string&) override {}
  // Single-user, decided once, as the instance does.
  std::shared_ptr<kv::ServerDir> files() const override { return files_; }

 private:
  std::string svDir_;
  std::shared_ptr<kv::ServerDir> files_;
};

void writeFile(const std::string& path, const std::string& text) {
  sfs::create_directories(sfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A base directory made from the fixtures: defaults file, matching file, the
// test game server's configuration (found through the matching file), a
// further file it names, and a server's own copy.
struct Base {
  std::string root;
  std::unique_ptr<BenchServer> server;

  Base() {
    char tmpl[] = "/tmp/kvbench.XXXXXX";
    root = ::mkdtemp(tmpl);
    const std::string fixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures/serverconf";
    const std::string jar = root + "/jar";
    sfs::create_directories(jar);
    sfs::copy_file(fixtures + "/default_server.conf", root + "/default_server.conf");
    sfs::copy_file(fixtures + "/server_configs.conf", root + "/server_configs.conf");
    std::ifstream in(fixtures + "/kvgameserver.jar.conf", std::ios::binary);
    std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    writeFile(jar + "/kvgameserver.jar.conf",
              conf + "\n[config]\nfile = extra.conf\n");  // the reader merges the section
    writeFile(jar + "/extra.conf", "[settings]\nlogCheckInterval = 250\n");
    writeFile(root + "/servers/1/jar/kvgameserver.jar.conf",
              "[encoding]\ndecode = cp1252\n[commands]\nsay = tellraw\n");

    kv::Global::Settings s = kv::Global::current();
    s.jarDir = jar;
    s.configsFile = root + "/server_configs.conf";
    s.defaultConfigFile = root + "/default_server.conf";
    kv::Global::apply(s);
    kv::logging::logger().setLevel(kv::logging::WARNING);
    server = std::make_unique<BenchServer>(root + "/servers/1");
  }
  ~Base() { sfs::remove_all(root); }
};

Base& base() {
  static Base b;
  return b;
}

void BM_DecodeUtf8Line(benchmark::State& state) {
  // Without a server: the game server's file sets decode = utf-8.
  base();
  kv::SvConfig cfg(nullptr, "kvgameserver.jar", kv::Global::jarDir);
  if (cfg.getEncoding()[1] != "utf-8") state.SkipWithError("unexpected encoding");
  for (auto _ : state) benchmark::DoNotOptimize(cfg.decode(kUtf8Line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kUtf8Line.size()));
}
BENCHMARK(BM_DecodeUtf8Line);

void BM_DecodeCp1252Line(benchmark::State& state) {
  // The server's copy sets decode = cp1252: the configuration's own decode.
  kv::SvConfig cfg(base().server.get(), "kvgameserver.jar");
  if (cfg.getEncoding()[1] != "cp1252") state.SkipWithError("copy not merged");
  for (auto _ : state) benchmark::DoNotOptimize(cfg.decode(kCp1252Line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCp1252Line.size()));
}
BENCHMARK(BM_DecodeCp1252Line);

void BM_SaveDecodeLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kv::Global::saveDecode(kUtf8Line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kUtf8Line.size()));
}
BENCHMARK(BM_SaveDecodeLine);

void BM_BuildConfiguration(benchmark::State& state) {
  BenchServer* server = base().server.get();
  for (auto _ : state) {
    kv::SvConfig cfg(server, "KVGameServer-1.2.jar");
    benchmark::DoNotOptimize(cfg.sections.size());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildConfiguration)->Unit(benchmark::kMicrosecond);

void BM_ValueLookup(benchmark::State& state) {
  kv::SvConfig cfg(base().server.get(), "kvgameserver.jar");
  for (auto _ : state) benchmark::DoNotOptimize(cfg.value("settings", "pingCommand"));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ValueLookup);

}  // namespace
