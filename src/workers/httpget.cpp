#include "workers/httpget.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <memory>
#include <mutex>

#include "base/errors.h"

namespace kv {

namespace {

// Bytes libcurl hands over per write callback (its receive buffer); also what
// one block costs in memory.
constexpr long kBufferSize = 64 * 1024;
constexpr long kMaxRedirects = 10;

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The scheme of an absolute location ("http" of "http://..."), lower case;
// empty for a relative one, which keeps the scheme of the request.
std::string schemeOf(std::string_view location) {
  std::size_t i = 0;
  if (location.empty() || !std::isalpha(static_cast<unsigned char>(location[0]))) return {};
  while (i < location.size() && (std::isalnum(static_cast<unsigned char>(location[i])) ||
                                 location[i] == '+' || location[i] == '-' || location[i] == '.'))
    ++i;
  if (i >= location.size() || location[i] != ':') return {};
  std::string s(location.substr(0, i));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Transfer {
  CURL* curl = nullptr;
  const HttpGetHandler* handler = nullptr;
  // The response whose headers are being read.
  long code = 0;
  std::string reason;
  bool location = false;
  std::optional<std::uint64_t> contentLength;
  // The final 2xx response's headers are in: the body belongs to the caller.
  bool started = false;
  std::string refused;  // why the transfer was stopped before its body
  std::exception_ptr thrown;
  std::uint64_t received = 0;
};

// The end of one response's headers: an interim (1xx) or followed (3xx with
// a location) response is passed over; the final one must be 2xx.
bool headersDone(Transfer& t) {
  if (t.code >= 100 && t.code < 200) return true;
  if (t.code >= 300 && t.code < 400 && t.location) return true;
  if (t.code < 200 || t.code >= 300) {
    t.refused = "HTTP " + std::to_string(t.code) + (t.reason.empty() ? "" : " " + t.reason);
    return false;
  }
  t.started = true;
  try {
    if (t.handler->onStart) t.handler->onStart(t.contentLength.value_or(0));
  } catch (...) {
    t.thrown = std::current_exception();
    return false;
  }
  return true;
}

std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line = trim(std::string_view(buf, len));
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found": a new response begins.
    t.code = 0;
    t.reason.clear();
    t.location = false;
    t.contentLength.reset();
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const std::size_t sp2 = rest.find(' ');
      std::from_chars(rest.data(), rest.data() + std::min(sp2, rest.size()), t.code);
      if (sp2 != std::string_view::npos) t.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (line.empty()) return headersDone(t) ? len : 0;
  if (startsWithNoCase(line, "location:")) {
    t.location = true;
    // From an https location the chain stays on https.
    const std::string target(trim(line.substr(9)));
    char* current = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &current);
    const std::string scheme = schemeOf(target);
    if (current && schemeOf(current) == "https" && !scheme.empty() && scheme != "https") {
      t.refused = "redirect from https to " + scheme + " refused: " + target;
      return 0;
    }
  } else if (startsWithNoCase(line, "content-length:")) {
    const std::string_view v = trim(line.substr(15));
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) t.contentLength = value;
  }
  return len;
}

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t.started) return len;  // the body of a response that is passed over
  t.received += len;
  try {
    if (t.handler->onData) t.handler->onData(std::string_view(buf, len));
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
  return len;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// libcurl calls the lock functions for each kind of data it shares; only
// cookies are shared here, but every kind gets its own lock.
struct HttpCookieJar::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (data >= 0 && data < CURL_LOCK_DATA_LAST) self->locks[data].unlock();
  }
};

HttpCookieJar::HttpCookieJar() : impl_(std::make_unique<Impl>()) {
  impl_->share = curl_share_init();
  if (!impl_->share) throw OsError("cannot create an HTTP cookie store");
  curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock);
  curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
  curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
  if (curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE) != CURLSHE_OK) {
    curl_share_cleanup(impl_->share);
    throw OsError("cannot share HTTP cookies");
  }
}

HttpCookieJar::~HttpCookieJar() {
  curl_share_cleanup(impl_->share);
}

HttpGetResult httpGet(const std::string& url, const HttpGetOptions& options,
                      const HttpGetHandler& handler) {
  HttpGetResult result;
  // libcurl would guess a scheme for a location without one.
  const std::string scheme = schemeOf(url);
  if (scheme != "http" && scheme != "https") {
    result.stage = HttpGetResult::Stage::RequestFailed;
    result.error = "not an http or https location: " + url;
    return result;
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.stage = HttpGetResult::Stage::RequestFailed;
    result.error = "cannot create an HTTP transfer";
    return result;
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Accept-Encoding: identity"));
  Transfer t;
  t.curl = curl.get();
  t.handler = &handler;
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  const bool https = scheme == "https";

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // never signals: this runs on worker threads
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (options.timeoutSec > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.timeoutSec));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.timeoutSec));
  }
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kBufferSize);
  // An empty setting names no file: the TLS library's default store
  // verifies, as with none.
  if (options.caFile && !options.caFile->empty()) {
    // Only this file: no directory of the system's store beside it.
    curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile->c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options.cookies) {
    // The empty file name switches the cookie engine on without reading one.
    curl_easy_setopt(c, CURLOPT_SHARE, options.cookies->impl().share);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  }

  const CURLcode rc = curl_easy_perform(c);
  if (t.thrown) std::rethrow_exception(t.thrown);
  result.received = t.received;
  result.status = t.started ? t.code : 0;
  result.reason = t.reason;
  char* last = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last) result.url = last;
  if (rc == CURLE_OK && t.started) return result;
  if (!t.refused.empty()) {
    result.stage = HttpGetResult::Stage::RequestFailed;
    result.status = t.code;
    result.error = t.refused;
    return result;
  }
  result.stage = t.started ? HttpGetResult::Stage::ReadFailed : HttpGetResult::Stage::RequestFailed;
  if (rc == CURLE_OK) {
    result.error = "no response";
  } else {
    result.error = curl_easy_strerror(rc);
    if (errbuf[0]) result.error += std::string(" (") + errbuf + ")";
  }
  return result;
}

}  // namespace kv
