// A self-signed certificate and its key, made by openssl for one test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/process.h"
#include "support/tempdir.h"

namespace kv::test {

struct SelfSigned {
  SelfSigned() {
    const RunResult r = runProgram({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                    "-keyout", dir.sub("k.pem"), "-out", dir.sub("c.pem"), "-days",
                                    "1", "-subj", "/CN=localhost"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string cert() const { return dir.sub("c.pem"); }
  std::string key() const { return dir.sub("k.pem"); }
  TempDir dir;
};

}  // namespace kv::test
