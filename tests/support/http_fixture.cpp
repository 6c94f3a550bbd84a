#include "support/http_fixture.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cctype>
#include <regex>
#include <sstream>

namespace kv::test {

HttpFixture::HttpFixture(const std::string& root) {
  proc_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "python3", std::string(KV_FIXTURES_DIR) + "/http/serve.py", "--root", root});
  const auto line = proc_->waitForLine("^ready ", std::chrono::seconds(30));
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(http=(\d+) https=(\d+) ca=(\S+))"))) {
    ADD_FAILURE() << "the HTTP fixture did not start:\n" << proc_->output();
    return;
  }
  httpPort_ = std::stoi(m[1]);
  httpsPort_ = std::stoi(m[2]);
  caFile_ = m[3];
}

HttpFixture::~HttpFixture() {
  proc_->closeStdin();
  if (!proc_->waitExit(std::chrono::seconds(10))) proc_->signal(SIGKILL);
}

std::string HttpFixture::http(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
}

std::string HttpFixture::https(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
}

std::vector<std::string> HttpFixture::requests() {
  std::vector<std::string> out;
  std::istringstream in(proc_->output());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("GET ", 0) == 0) out.push_back(line.substr(4));
  return out;
}

std::vector<std::string> HttpFixture::cookies() {
  std::vector<std::string> out;
  std::istringstream in(proc_->output());
  for (std::string line; std::getline(in, line);)
    if (line.rfind("COOKIE ", 0) == 0) out.push_back(line.substr(7));
  return out;
}

std::string urlEncode(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kv::test
