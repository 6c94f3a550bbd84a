#pragma once
// The loopback HTTP(S) server of the download tests
// (tests/fixtures/http/serve.py): plain and TLS listeners on 127.0.0.1,
// ports chosen by the server, the TLS certificate signed by a CA made for
// this run. Serves the files of `root`; see the script for its paths.
//
//   kv::test::HttpFixture web(dir.path());
//   fetch(web.http("/files/x.jar"));              // http://127.0.0.1:<port>/files/x.jar
//   use(web.caFile());                            // trusts web.https(...)
//
// The destructor closes the server's input and waits for it to end (it
// removes its certificates then).

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace kv::test {

class HttpFixture {
 public:
  explicit HttpFixture(const std::string& root);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  int httpPort() const { return httpPort_; }
  int httpsPort() const { return httpsPort_; }
  const std::string& caFile() const { return caFile_; }
  std::string http(const std::string& path) const;
  std::string https(const std::string& path) const;
  // The request targets (path and query) the server received so far, in order.
  std::vector<std::string> requests();
  // "<target> <Cookie header>" of every request that sent cookies, in order.
  std::vector<std::string> cookies();
  // Whether the server process still runs (for a failure's text).
  bool running() { return proc_ && proc_->running(); }

 private:
  std::unique_ptr<ChildProcess> proc_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::string caFile_;
};

// `text` percent-encoded for use as one query value.
std::string urlEncode(const std::string& text);

}  // namespace kv::test
