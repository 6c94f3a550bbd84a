#pragma once
// httpget: one HTTP(S) GET through libcurl (loaded on first use, see
// curl_loader.cpp), for the downloads of server executables and plugins.
//
// The request: the caller's User-Agent, "Accept-Encoding: identity" (the
// body arrives as stored, never content-coded), at most 10 redirects,
// http and https only (a file://, ftp:// ... location or redirect fails);
// from an https location only https redirects; a redirect that leads from a
// host that is not local to a loopback or link-local address fails (a
// location from outside must not reach the daemon's own local services).
// `timeoutSec` bounds the connect and the pace: a transfer that moves less
// than 1 KiB per second over that many seconds fails with a time-out, so a
// peer that drips a byte now and then cannot hold a download for ever.
//
// Every download ends with its owner: a transfer stops within about a
// second once its `cancel` flag is set, and every transfer stops once
// httpAbortAll() has been called (the daemon's shut-down); both are read in
// libcurl's progress callback.
//
// Bounds: a body longer than its Content-Length fails; with `spaceDir` set,
// a transfer fails before its first byte when its Content-Length would
// leave less than 5 % of that directory's file system free, and while it
// writes as soon as the next block would. A chunked body has no length: its
// Content-Length, if one is sent, is ignored (announced as 0).
//
// TLS: with `caFile` set, exactly that file is the trust store (a file the
// TLS library cannot load fails every https transfer; there is no fallback
// to the system's store); without it the library's own store. `verify`
// switches certificate chain and host name checks together. A plain http
// transfer reads no CA file.
//
// The outcome has two stages. Until the final response's headers are in,
// a failure (bad location, connection, TLS, a status outside 2xx, time-out,
// an abort) is a RequestFailed: the body callbacks never ran. Once the
// headers of a 2xx response are in, onStart runs once with the announced
// size (Content-Length, 0 when missing, not a number or chunked), then
// onData once per block as libcurl delivers it; a failure after that (a
// stall, a connection cut, a body shorter or longer than its
// Content-Length, the space bound, an abort) is a ReadFailed. An exception
// thrown by a callback stops the transfer and is rethrown by httpGet.
//
// Cookies: transfers given the same HttpCookieJar share one cookie store
// (what one response sets, the next request sends), also when they run on
// several threads at once. Without a jar a transfer keeps no cookies.
//
// Blocks the calling thread for the whole transfer: worker threads only.

#include <atomic>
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
  // The directory whose file system the body goes to; empty: no space bound.
  std::string spaceDir;
  // Set by the owner (another thread) to end the transfer; may be null.
  const std::atomic<bool>* cancel = nullptr;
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
  // The transfer was ended by its owner or by httpAbortAll().
  bool aborted = false;
  bool ok() const { return stage == Stage::Ok; }
};

struct HttpGetHandler {
  std::function<void(std::uint64_t announced)> onStart;
  std::function<void(std::string_view block)> onData;
};

HttpGetResult httpGet(const std::string& url, const HttpGetOptions& options,
                      const HttpGetHandler& handler);

// Ends every transfer running now or started later, within about a second
// (each then fails as aborted). For the daemon's shut-down; any thread.
void httpAbortAll();
// How often httpAbortAll() has been called so far: a transfer of its own
// (the server move's upload) that took this count at its start ends once it
// has changed.
std::uint64_t httpAbortCount();
// Transfers in httpGet right now, on any thread.
int httpRunning();

// A wait of its own on sockets that the shut-down must end (the server
// move's notifications): its fd() turns readable once httpAbortAll() has
// been called after the count `abortCount` was taken, at once when that was
// before this object was made. Poll it beside the sockets; any thread.
class AbortWake {
 public:
  explicit AbortWake(std::uint64_t abortCount);
  ~AbortWake();
  AbortWake(const AbortWake&) = delete;
  AbortWake& operator=(const AbortWake&) = delete;
  int fd() const { return read_; }
  // Whether httpAbortAll() has been called since the count was taken.
  bool aborted() const { return httpAbortCount() != count_; }

 private:
  std::uint64_t count_;
  int read_ = -1, write_ = -1;
};

// The rules for a download's response headers, one header line at a time
// as libcurl hands them over (status lines of interim and redirect
// responses included). Kept apart from the transfer so that each rule can
// be tried on its own.
struct HttpResponseHeaders {
  enum class Step {
    Next,    // go on reading
    Start,   // the final 2xx response's headers are complete: its body follows
    Refuse,  // stop the transfer; `refused` says why
  };
  // The response being read.
  long code = 0;
  std::string reason;
  bool location = false;
  bool chunked = false;
  std::optional<std::uint64_t> contentLength;  // only from all-digit text
  // Once set, every later line (a chunked body's trailers) is passed over.
  bool started = false;
  std::string refused;

  // One line, its line end included or not. `fromHttps`: the request that
  // this response answers went to an https location.
  Step line(std::string_view line, bool fromHttps);
  // What the body is announced as: Content-Length, or 0 when there is none
  // or the body is chunked.
  std::uint64_t announced() const { return chunked ? 0 : contentLength.value_or(0); }
};

// The scheme of an absolute location ("http" of "http://..."), lower case;
// empty for a relative one, which keeps the scheme of the request.
std::string httpSchemeOf(std::string_view location);

// Whether `ip` (the numeric text libcurl reports) is a loopback, link-local
// or unspecified address, IPv4-mapped forms included.
bool httpLocalAddress(std::string_view ip);

// The addresses one transfer's requests go to, one after the other (the
// first request, then each redirect's): once one went to a host that is not
// local, a local one is refused.
class HttpHops {
 public:
  // Whether the request to `ip` may be made.
  bool allow(std::string_view ip);

 private:
  bool sawRemote_ = false;
};

// A temporary name for `name` in the same directory, made of `prefix`,
// `name` and `suffix`, that fits the file system's limit of 255 bytes per
// name: a name too long is shortened and gets a digest of the whole name
// in place of its tail, so two long names still get two temporary names.
std::string downloadTempName(const std::string& prefix, const std::string& name,
                             const std::string& suffix);

}  // namespace kv
