#pragma once
// The set-up the server instance benchmarks share: a fresh base directory
// with the fixture configuration files (the test game server's), the server
// directory "servers/s1" and an SQLite database made from the panel's
// schema, which becomes the daemon's database; a server host that does
// nothing; and a server row for "s1". SIGPIPE is ignored, as in the daemon:
// a write into a pipe whose reader is gone (a child that ended early) fails
// with EPIPE, which the writer handles and the benchmark reports, instead of
// ending the program.

#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/signalpipe.h"
#include "db/kvdb.h"
#include "instance/kvinstance.h"

namespace kvbench {

class NoHost : public kv::ServerHost {
 public:
  void pollRegister(int, int) override {}
  void pollRegisterOut(int, int) override {}
  void pollUnregister(int) override {}
  void unregisterServer(const kv::ManagedServer&) override {}
  bool quitting() const override { return false; }
};

struct InstanceBase {
  std::string dir;
  NoHost host;

  // The directory is "/tmp/kv_<name>_bench_XXXXXX"; `tune` may change the
  // settings before they are applied.
  explicit InstanceBase(const std::string& name,
                        const std::function<void(kv::Global::Settings&)>& tune = {}) {
    kv::ignoreSigpipe();
    std::string templ = "/tmp/kv_" + name + "_bench_XXXXXX";
    if (!::mkdtemp(templ.data())) std::abort();
    dir = templ;
    namespace sfs = std::filesystem;
    const std::string fixtures = std::string(KV_SOURCE_DIR) + "/tests/fixtures";
    sfs::copy(fixtures + "/serverconf", dir + "/jar");
    sfs::create_directories(dir + "/servers/s1");
    const std::string db = dir + "/data.db";
    std::ifstream in(fixtures + "/schema/sqlite.sql");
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
    if (tune) tune(s);
    kv::Global::apply(s);
    kv::Global::dbReady.open();
    kv::logging::logger().setLevel(kv::logging::CRITICAL);
    kv::Global::db = std::make_shared<kv::KestrovaneDb>("sqlite:" + db, "", "", false);
  }
  ~InstanceBase() {
    kv::Global::db->quit();
    kv::Global::db.reset();
    kv::Global::dbReady.close();
    std::filesystem::remove_all(dir);
  }
  InstanceBase(const InstanceBase&) = delete;
  InstanceBase& operator=(const InstanceBase&) = delete;

  // The database answers that piled up, delivered as the main loop would.
  void deliver() {
    kv::Global::dbReady.drain();
    kv::Global::db->checkCallbacks();
  }
};

// A server table row for the server "s1".
inline kv::Row serverRow() {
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

}  // namespace kvbench
