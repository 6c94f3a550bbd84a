#pragma once
// System accounts for tests: created with the real account tools for one
// test and removed afterwards. Creating accounts needs root; tests skip
// themselves otherwise.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.h"

namespace kv::test {

// Runs an account tool, retrying while another process holds the account
// database locks (tests in parallel create accounts too).
inline RunResult runAccountTool(const std::vector<std::string>& argv) {
  RunResult r;
  for (int attempt = 0; attempt < 50; ++attempt) {
    r = runProgram(argv);
    if (r.status == 0 || r.err.find("lock") == std::string::npos) break;
    usleep(100 * 1000);  // pacing between retries
  }
  return r;
}

// An id that is neither a user id nor a group id on this machine.
inline int freeAccountId(int from = 45000) {
  for (int id = from; id < from + 10000; ++id)
    if (!getpwuid(static_cast<uid_t>(id)) && !getgrgid(static_cast<gid_t>(id))) return id;
  throw std::runtime_error("no free account id");
}

// A system account created for one test and removed afterwards. Creating
// accounts needs root; tests skip themselves otherwise.
class TestAccount {
 public:
  // Creates user `name` with primary group `primaryGroup` (created as a group
  // of the same name when empty), optionally with a fixed uid. The shell
  // allows no login, as for the accounts the daemon makes for its servers
  // (the user agent program takes no other account for a server).
  explicit TestAccount(std::string name, std::string primaryGroup = "", int uid = -1,
                       std::string home = "", std::string shell = "/bin/false")
      : name_(std::move(name)) {
    std::vector<std::string> cmd{"useradd", "-M", "-s", shell};
    if (primaryGroup.empty()) {
      cmd.push_back("-U");
    } else {
      cmd.insert(cmd.end(), {"-N", "-g", primaryGroup});
    }
    if (uid >= 0) cmd.insert(cmd.end(), {"-u", std::to_string(uid)});
    if (!home.empty()) cmd.insert(cmd.end(), {"-d", home});
    cmd.push_back(name_);
    auto r = runAccountTool(cmd);
    if (r.status != 0) throw std::runtime_error("useradd failed: " + r.err);
  }
  ~TestAccount() { runAccountTool({"userdel", name_}); }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

class TestGroup {
 public:
  explicit TestGroup(std::string name, int gid = -1) : name_(std::move(name)) {
    std::vector<std::string> cmd{"groupadd"};
    if (gid >= 0) cmd.insert(cmd.end(), {"-g", std::to_string(gid)});
    cmd.push_back(name_);
    auto r = runAccountTool(cmd);
    if (r.status != 0) throw std::runtime_error("groupadd failed: " + r.err);
  }
  ~TestGroup() { runAccountTool({"groupdel", name_}); }
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace kv::test
