#pragma once
// httpget: one HTTP(S) GET through libcurl (loaded on first use, see
// curl_loader.cpp), for the downloads of server executables and plugins.
//
// The request: the caller's User-Agent, "Accept-Encoding: identity" (the
// body arrives as stored, never content-coded), at most 10 redirects,
// http and https only (a file://, ftp:// ... location or redirect fails);
// from an https location only https redirects. `timeoutSec` bounds the
// connect and every stall: less than one byte per second for that long
// fails the transfer (it never bounds a whole download that keeps moving).
//
// TLS: with `caFile` set, exactly that file is the trust store (a file the
// TLS library cannot load fails every https transfer; there is no fallback
// to the system's store); without it the library's own store. `verify`
// switches certificate chain and host name checks together. A plain http
// transfer reads no CA file.
//
// The outcome has two stages. Until the final response's headers are in,
// a failure (bad location, connection, TLS, a status outside 2xx, time-out)
// is a RequestFailed: the body callbacks never ran. Once the headers of a 2xx
// response are in, onStart runs once with the announced size (Content-Length,
// 0 when missing or not a number), then onData once per block as libcurl
// delivers it; a failure after that (a stall, a connection cut, a body
// shorter than its Content-Length) is a ReadFailed. An exception thrown by a
// callback stops the transfer and is rethrown by httpGet.
//
// Cookies: transfers given the same HttpCookieJar share one cookie store
// (what one response sets, the next request sends), also when they run on
// several threads at once. Without a jar a transfer keeps no cookies.
//
// Blocks the calling thread for the whole transfer: worker threads only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// A cookie store in memory, shared by the transfers that name it; locked
// internally, so any thread may use it while others do. Making one loads the
// HTTP library (throws OsError when it cannot). Outlives its transfers.
class HttpCookieJar {
 public:
  HttpCookieJar();
  ~HttpCookieJar();
  HttpCookieJar(const HttpCookieJar&) = delete;
  HttpCookieJar& operator=(const HttpCookieJar&) = delete;

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct HttpGetOptions {
  std::string userAgent;
  int timeoutSec = 15;
  std::optional<std::string> caFile;  // nullopt: the library's own store
  bool verify = true;
  std::shared_ptr<HttpCookieJar> cookies;  // none: no cookies kept
};

struct HttpGetResult {
  enum class Stage { Ok, RequestFailed, ReadFailed };
  Stage stage = Stage::Ok;
  // What failed: libcurl's description (with its detail), or for an HTTP
  // error status "HTTP <code> <reason phrase>".
  std::string error;
  long status = 0;     // the final response's status code, 0 when none came
  std::string reason;  // its reason phrase ("Not Found"), empty when none
  std::string url;     // the address of the last request made (after redirects)
  std::uint64_t received = 0;
  bool ok() const { return stage == Stage::Ok; }
};

struct HttpGetHandler {
  std::function<void(std::uint64_t announced)> onStart;
  std::function<void(std::string_view block)> onData;
};

HttpGetResult httpGet(const std::string& url, const HttpGetOptions& options,
                      const HttpGetHandler& handler);

}  // namespace kv
