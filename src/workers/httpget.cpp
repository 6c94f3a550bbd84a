#include "workers/httpget.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "base/diskspace.h"
#include "base/errors.h"

namespace kv {

namespace {

// Bytes libcurl hands over per write callback (its receive buffer); also what
// one block costs in memory.
constexpr long kBufferSize = 64 * 1024;
constexpr long kMaxRedirects = 10;

// The slowest pace a transfer may keep for its whole time-out.
constexpr long kLowSpeedBytes = 1024;

// Bumped by httpAbortAll(): a transfer that began under an older value ends.
std::atomic<std::uint64_t> abortGeneration{0};
std::atomic<int> running{0};

struct RunningCount {
  RunningCount() { running.fetch_add(1, std::memory_order_relaxed); }
  ~RunningCount() { running.fetch_sub(1, std::memory_order_relaxed); }
};

struct Transfer {
  CURL* curl = nullptr;
  const HttpGetHandler* handler = nullptr;
  const HttpGetOptions* options = nullptr;
  std::uint64_t generation = 0;
  HttpResponseHeaders headers;
  std::string refused;  // why the transfer was stopped
  bool aborted = false;
  HttpHops hops;
  std::exception_ptr thrown;
  std::uint64_t received = 0;
};

// Whether `bytes` more would leave less than the download's reserve free
// (base/diskspace.h); sets the refusal text when so. A file system that
// cannot be asked sets no bound: the write itself reports a missing
// directory.
bool overSpace(Transfer& t, std::uint64_t bytes) {
  if (t.options->spaceDir.empty()) return false;
  diskspace::Figures fs;
  try {
    fs = diskspace::read(t.options->spaceDir);
  } catch (const OsError&) {
    return false;
  }
  auto why = diskspace::downloadRefusal(bytes, fs);
  if (!why) return false;
  t.refused = std::move(*why);
  return true;
}

bool currentIsHttps(CURL* curl) {
  char* current = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current);
  return current && httpSchemeOf(current) == "https";
}

std::size_t onHeader(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  switch (t.headers.line(std::string_view(buf, len), currentIsHttps(t.curl))) {
    case HttpResponseHeaders::Step::Next:
      return len;
    case HttpResponseHeaders::Step::Refuse:
      t.refused = t.headers.refused;
      return 0;
    case HttpResponseHeaders::Step::Start:
      break;
  }
  // Before the first byte: a body announced too big for the disk is not begun.
  if (overSpace(t, t.headers.announced())) return 0;
  try {
    if (t.handler->onStart) t.handler->onStart(t.headers.announced());
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
  return len;
}

std::size_t onBody(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  if (!t.headers.started) return len;  // the body of a response that is passed over
  const std::uint64_t announced = t.headers.announced();
  if (announced > 0 && t.received + len > announced) {
    t.refused =
        "the body is longer than its Content-Length of " + std::to_string(announced) + " bytes";
    return 0;
  }
  if (overSpace(t, len)) return 0;
  t.received += len;
  try {
    if (t.handler->onData) t.handler->onData(std::string_view(buf, len));
  } catch (...) {
    t.thrown = std::current_exception();
    return 0;
  }
  return len;
}

// Called by libcurl often while data moves and about once a second while
// it waits: the owner's and the daemon's wish to end the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const bool cancelled = t.options->cancel && t.options->cancel->load(std::memory_order_relaxed);
  if (!cancelled && abortGeneration.load(std::memory_order_relaxed) == t.generation) return 0;
  t.aborted = true;
  t.refused = "the download was aborted";
  return 1;
}

// Before each request, on its connection: no redirect from a host outside
// to a local one.
int onConnected(void* user, char* primaryIp, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  const std::string_view ip = primaryIp ? primaryIp : "";
  if (t.hops.allow(ip)) return CURL_PREREQFUNC_OK;
  t.refused = "redirect to the local address " + std::string(ip) + " refused";
  return CURL_PREREQFUNC_ABORT;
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
  const std::string scheme = httpSchemeOf(url);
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
  t.options = &options;
  t.generation = abortGeneration.load(std::memory_order_relaxed);
  const RunningCount count;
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
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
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
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &onConnected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
  if (options.cookies) {
    // The empty file name switches the cookie engine on without reading one.
    curl_easy_setopt(c, CURLOPT_SHARE, options.cookies->impl().share);
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  }

  // An abort asked for before the first callback still ends the transfer.
  if (abortGeneration.load(std::memory_order_relaxed) != t.generation ||
      (options.cancel && options.cancel->load(std::memory_order_relaxed))) {
    result.stage = HttpGetResult::Stage::RequestFailed;
    result.aborted = true;
    result.error = "the download was aborted";
    return result;
  }
  const CURLcode rc = curl_easy_perform(c);
  if (t.thrown) std::rethrow_exception(t.thrown);
  const bool started = t.headers.started;
  result.received = t.received;
  result.status = started ? t.headers.code : 0;
  result.reason = t.headers.reason;
  result.aborted = t.aborted;
  char* last = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last) result.url = last;
  if (rc == CURLE_OK && started && t.refused.empty()) return result;
  result.stage = started ? HttpGetResult::Stage::ReadFailed : HttpGetResult::Stage::RequestFailed;
  if (!t.refused.empty()) {
    if (!started) result.status = t.headers.code;
    result.error = t.refused;
    return result;
  }
  if (rc == CURLE_OK) {
    result.error = "no response";
  } else {
    result.error = curl_easy_strerror(rc);
    if (errbuf[0]) result.error += std::string(" (") + errbuf + ")";
  }
  return result;
}

namespace {

// The write ends of the AbortWakes that exist now.
std::mutex wakesMutex;
std::set<int>& wakes() {
  static std::set<int> fds;
  return fds;
}

void wake(int fd) {
  const char b = 1;
  // A full pipe is awake already.
  [[maybe_unused]] const ssize_t n = ::write(fd, &b, 1);
}

}  // namespace

AbortWake::AbortWake(std::uint64_t abortCount) : count_(abortCount) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw OsError::fromErrno(errno, "pipe");
  read_ = fds[0];
  write_ = fds[1];
  {
    std::lock_guard<std::mutex> lock(wakesMutex);
    wakes().insert(write_);
  }
  // An abort before the registration has written to no pipe of ours.
  if (aborted()) wake(write_);
}

AbortWake::~AbortWake() {
  {
    std::lock_guard<std::mutex> lock(wakesMutex);
    wakes().erase(write_);
  }
  ::close(write_);
  ::close(read_);
}

void httpAbortAll() {
  abortGeneration.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(wakesMutex);
  for (int fd : wakes()) wake(fd);
}

std::uint64_t httpAbortCount() {
  return abortGeneration.load(std::memory_order_relaxed);
}

int httpRunning() {
  return running.load(std::memory_order_relaxed);
}

}  // namespace kv
