#pragma once
// A scripted stand-in for the user agent program, for the replies the real
// program never gives (statuses 178/182, a signal, short stat lines, a wrong
// ready byte): a bash script that records its argument vector, environment
// and standard streams into a directory and then runs the test's snippet.

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/globals.h"
#include "services/useragentclient.h"
#include "support/fake_useragent.h"
#include "support/log_capture.h"
#include "support/tempdir.h"

namespace kv::test {

inline std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t end = s.find('\0', start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

class PeerTest : public LoggingTest {
 protected:
  static constexpr const char* kId = "peer-id-0123456789abcdef";

  void SetUp() override {
    LoggingTest::SetUp();
    saved_ = Global::current();
    program = dir.sub("useragent");
    std::ofstream(program) << "#!/bin/bash\n"
                              "rec=\"$KVREC\"\n"
                              "printf '%s\\0' \"$0\" \"$@\" > \"$rec/argv\"\n"
                              "cat /proc/$$/environ > \"$rec/env\"\n"
                              "readlink /proc/$$/fd/0 > \"$rec/stdin\"\n"
                              "readlink /proc/$$/fd/1 > \"$rec/stdout\"\n"
                              "[ -f \"$rec/act\" ] && . \"$rec/act\"\n"
                              "exit 0\n";
    chmod(program.c_str(), 0755);
    Global::env = {{"PATH", "/usr/bin:/bin"}, {"KVREC", dir.path()}};
    Global::uaId = kId;
    Global::userFormat = "kv{ID}";
    Global::groupFormat = "{USER}";
    Global::publish();
    client = std::make_shared<UserAgentClient>(program, "/bin/cp", "--preserve=mode,timestamps --",
                                               "-r --preserve=mode,timestamps --", "/usr/bin/unzip",
                                               "-qql", "^(?:\\s+[^\\s]+){3}\\s+(.*)$");
  }
  void TearDown() override {
    Global::apply(saved_);
    LoggingTest::TearDown();
  }

  // What the peer does after recording (a bash snippet).
  void act(const std::string& snippet) { std::ofstream(dir.sub("act")) << snippet << "\n"; }
  std::vector<std::string> argv() const { return splitNul(dir.read("argv")); }
  std::vector<std::string> args() const {
    auto a = argv();
    return a.size() > 5 ? std::vector<std::string>(a.begin() + 5, a.end()) : a;
  }
  std::vector<std::string> env() const { return splitNul(dir.read("env")); }
  std::string stream(const char* name) const {
    std::string s = dir.read(name);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  TempDir dir;
  std::string program;
  std::shared_ptr<UserAgentClient> client;
  FakeUaServer server{5, "s5"};

 private:
  Global::Settings saved_;
};

}  // namespace kv::test
