// Fuzzes the parse blocks: the input's first part (up to two NUL bytes) is a
// server configuration file whose parse_ sections configure a fresh block
// set; the rest are console lines, each offered raw and then decoded as the
// server's output encoding decodes it, the way the line driver offers them
// (clean, log, the open block, the ordered blocks past those the joined
// pattern turns the line away from, hide). Between lines the
// loop time moves by an amount the line chooses, the blocks' time-outs fire,
// and now and then the list command arms the trigger blocks. Nothing may
// crash, leak or run into undefined behaviour, whatever the patterns and
// lines are.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/timer.h"
#include "console/parseblock.h"
#include "console/parsehost.h"
#include "serverconf/svconfig.h"

namespace {

class FuzzHost : public kv::ParseHost {
 public:
  int id() const override { return 1; }
  std::string dir() const override { return "1"; }
  kv::CmdVars getVars() const override { return {}; }
  void log(int, const std::string&) const override {}
  const kv::SvConfig& svConfig() const override { return *config; }
  bool debugParse() const override { return debug; }
  void pong() override {}
  bool pongPending() const override { return waiting; }
  void setWaitPong(bool w) override { waiting = w; }
  std::string state() const override { return state_; }
  void setState(const std::string& s) override { state_ = s; }
  void releaseBaseDirLock() override {}
  bool announcesSave() const override { return true; }
  void command(const std::string&) override {}
  void restart() override {}
  void stop() override {}
  bool hasPlayer(const std::string& name) const override { return players.count(name) > 0; }
  std::vector<std::string> playerNames() const override { return {players.begin(), players.end()}; }
  void connectPlayer(const std::string& name, const std::string&) override { players.insert(name); }
  void disconnectPlayer(const std::string& name, const std::string&) override {
    players.erase(name);
  }
  bool handleChat(const std::string&, const std::string& msg, bool) override {
    return !msg.empty() && msg[0] == '!';
  }
  void saveChat(const std::string&, const std::string&) override {}
  void runSuperuser(const std::string&) override {}

  std::unique_ptr<kv::SvConfig> config;
  bool debug = false;
  bool waiting = false;
  std::string state_ = "starting";
  std::set<std::string> players;
};

double fakeNow = 1000.0;

// A private executable directory for the configuration file, removed when
// the run ends.
struct JarDir {
  std::string path;
  JarDir() {
    char tmpl[] = "/tmp/kvparsefuzz.XXXXXX";
    path = ::mkdtemp(tmpl);
    kv::logging::logger().setLevel(kv::logging::CRITICAL);
    kv::Global::Settings s = kv::Global::current();
    s.jarDir = path;
    s.configsFile = path + "/server_configs.conf";
    s.defaultConfigFile = path + "/default_server.conf";
    kv::Global::apply(s);
    kv::Timer::setClock({[] { return fakeNow; }, [] { return 1e9 + fakeNow; }});
  }
  ~JarDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

const std::string& jarDir() {
  static const JarDir dir;
  return dir.path;
}

std::unique_ptr<kv::SvConfig> load(const std::string& text) {
  {
    std::ofstream out(jarDir() + "/fuzz.jar.conf", std::ios::binary | std::ios::trunc);
    out << text;
  }
  try {
    return std::make_unique<kv::SvConfig>(nullptr, "fuzz.jar", jarDir());
  } catch (...) {
    // A file the reader refuses: the blocks run on their defaults.
    std::ofstream(jarDir() + "/fuzz.jar.conf", std::ios::trunc);
    return std::make_unique<kv::SvConfig>(nullptr, "fuzz.jar", jarDir());
  }
}

struct Driver {
  kv::ParseBlockSet set;
  kv::ParseBlock* open = nullptr;

  void offer(std::string_view msg) {
    if (set.parseClean->search(msg)) msg = set.parseClean->line;
    if (set.parseLog->search(msg)) msg = set.parseLog->line;
    const std::string line(msg);  // the split fields change on the next line
    if (open) {
      const bool took = open->cont(line);
      if (!took || !open->continues()) open = nullptr;
      if (took) return;
    }
    // The joined pattern turns a line away only from blocks that would not
    // have taken it (asked here all the same, as the driver does not).
    const bool passOver = set.passesOver(line);
    for (std::size_t i = 0; i < set.blocks.size(); ++i) {
      kv::ParseBlock* b = set.blocks[i].get();
      if (passOver && set.passOver[i]) {
        if (b->search(line)) __builtin_trap();
        continue;
      }
      if (b->search(line)) {
        if (b->continues()) open = b;
        return;
      }
    }
    const bool hidden = set.parseHide->search(line);
    if (passOver && set.hidePassOver && hidden) __builtin_trap();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find(std::string("\0\0", 2));
  const std::string confText = cut == std::string::npos ? "" : input.substr(0, cut);
  const std::string lines = cut == std::string::npos ? input : input.substr(cut + 2);

  FuzzHost host;
  host.debug = !confText.empty() && confText.back() == '\n';
  host.config = load(confText);
  kv::Timer::reset();
  {
    Driver d{kv::makeParseBlocks(host)};
    std::size_t pos = 0;
    while (pos <= lines.size()) {
      std::size_t end = lines.find('\n', pos);
      if (end == std::string::npos) end = lines.size();
      const std::string_view line(lines.data() + pos, end - pos);
      const unsigned char pick = line.empty() ? 0 : static_cast<unsigned char>(line.back());
      if (pick % 7 == 0)
        for (auto* b : d.set.triggerBlocks) b->checkTrigger("list");
      host.waiting = pick % 3 == 0;
      d.offer(line);
      d.offer(host.config->decode(line));
      // Loop time moves on: up to 2.55 s per line, now and then a long jump.
      const double step = (pick % 11 == 0) ? 5000.0 : pick * 10.0;
      fakeNow += step / 1000.0;
      kv::Global::fdMonoTime += std::chrono::milliseconds(static_cast<long>(step));
      kv::Timer::check();
      pos = end + 1;
    }
  }
  // The set is gone: its time-outs left the queue with it.
  if (kv::Timer::registered() != 0) __builtin_trap();
  return 0;
}
