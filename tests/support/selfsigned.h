// A self-signed certificate and its key, made by openssl for one test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/tempdir.h"

namespace kv::test {

struct SelfSigned {
  // `altName`: a subjectAltName for the certificate ("IP:127.0.0.1"), so
  // that a client that verifies the host name accepts it.
  explicit SelfSigned(const std::string& altName = "") {
    std::vector<std::string> argv = {
        "openssl", "req",     "-x509",          "-newkey",      "rsa:2048",
        "-nodes",  "-keyout", dir.sub("k.pem"), "-out",         dir.sub("c.pem"),
        "-days",   "1",       "-subj",          "/CN=localhost"};
    if (!altName.empty()) {
      argv.push_back("-addext");
      argv.push_back("subjectAltName=" + altName);
    }
    const RunResult r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string cert() const { return dir.sub("c.pem"); }
  std::string key() const { return dir.sub("k.pem"); }
  TempDir dir;
};

}  // namespace kv::test
