// The move's upload: one file to the destination's FTP service through
// libcurl (loaded on first use, curl_loader.cpp). Passive mode (EPSV, then
// PASV), binary (TYPE I), the connection closed with QUIT after the
// transfer. TLS when the service offers it ("AUTH TLS", then PBSZ 0 and
// PROT P), plain otherwise, the service's certificate unchecked; with
// requireTlsForMove TLS only, the certificate verified against the CA
// bundle. A failed transfer's file is deleted on the service.
//
// The file is read in blocks of 64 KiB, from the server directory or, in
// multi-user mode, through the user agent under the server's account; it is
// never held whole in memory. Connecting, every reply and every stall of the
// data connection wait at most Global::advanced.tcpTimeout; the transfer
// moves at least 1 KiB/s over Global::advanced.downloadTimeout, as the
// downloads do, and the daemon's shut-down (httpAbortAll) ends it.

#define CURL_DISABLE_TYPECHECK 1

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "workers/httpget.h"
#include "workers/servermove.h"

namespace kv::servermove {

namespace {

// One read of the file, and libcurl's upload buffer (what one send on the
// data connection carries): on loopback, sends of this size kept the
// upload as fast as a curl upload by hand; 8192-byte reads, or sends of
// 256 KiB and more, made it half as fast.
constexpr std::size_t kBlock = 64 * 1024;
constexpr long kUploadBuffer = 64 * 1024;

// Where the blocks come from: the pack opened in the server's directory.
struct Source {
  std::unique_ptr<UserFile> stream;
  std::string error;  // why a read failed
  bool eof = false;
  DigestBeside digest;      // of every byte handed to libcurl, hashed beside the sends
  std::uint64_t bytes = 0;  // how many they were
};

// Fills libcurl's buffer with as many reads of kBlock as it takes (fewer
// only at the end of the file): each block a read of its own, each send a
// full buffer.
std::size_t onRead(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& src = *static_cast<Source*>(user);
  const std::size_t room = size * n;
  std::size_t got = 0;
  try {
    while (got < room && !src.eof) {
      const std::size_t want = std::min(room - got, kBlock);
      const std::string block = src.stream->read(static_cast<std::int64_t>(want));
      std::memcpy(buf + got, block.data(), block.size());
      const std::size_t r = block.size();
      if (r == 0) src.eof = true;
      src.digest.update(buf + got, r);
      src.bytes += r;
      got += r;
    }
  } catch (const std::exception& e) {
    src.error = e.what();
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// What the replies of the service (libcurl hands them to the header
// callback) and the connections tell about one upload.
struct Control {
  std::string lastReply;  // the last reply line, but for the answer to QUIT
  int finalReplies = 0;   // replies ended so far (the greeting is the first)
  bool tls = false;       // AUTH TLS was accepted
  bool authRefused = false;
  bool storStarted = false;  // the service took the STOR (150 or 125)
  int controlFd = -1;        // the first connection's socket, kept open
  std::vector<int> kept;     // sockets this side closes (controlFd among them)
};

std::size_t onReply(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& ctl = *static_cast<Control*>(user);
  std::string line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.size() >= 4 && line[3] == ' ') {
    ++ctl.finalReplies;
    const std::string code = line.substr(0, 3);
    if (code == "234") ctl.tls = true;
    // The second reply answers AUTH TLS.
    if (ctl.finalReplies == 2 && code != "234") ctl.authRefused = true;
    if (code == "150" || code == "125") ctl.storStarted = true;
  }
  if (!line.empty() && line.rfind("221", 0) != 0) ctl.lastReply = std::move(line);
  return size * n;
}

// The first socket libcurl makes is the control connection.
int onSocket(void* user, curl_socket_t fd, curlsocktype) {
  auto& ctl = *static_cast<Control*>(user);
  if (ctl.controlFd < 0) ctl.controlFd = fd;
  return CURL_SOCKOPT_OK;
}

// The control connection outlives libcurl's use of it: after a send error
// the service's reply may wait there unread.
int onClose(void* user, curl_socket_t fd) {
  auto& ctl = *static_cast<Control*>(user);
  if (fd == ctl.controlFd) {
    ctl.kept.push_back(fd);
    return 0;
  }
  return ::close(fd);
}

// How long the DELE of a failed transfer's file may take, all told; the
// destination removes what a failed move left in any case.
constexpr long kCleanUpMs = 5000;

// How long a send error waits for the reply that says why.
constexpr int kPendingReplyMs = 500;

// The last complete reply line that waits on the plain control connection
// `fd` (within kPendingReplyMs), or "".
std::string pendingReply(int fd) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPendingReplyMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
    if (got.size() > 64 * 1024) break;
    // A final reply line has ended: enough.
    if (got.back() == '\n') break;
  }
  std::string last;
  std::size_t start = 0;
  while (start < got.size()) {
    const std::size_t lf = got.find('\n', start);
    if (lf == std::string::npos) break;
    std::string line = got.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 4 && std::isdigit(static_cast<unsigned char>(line[0])) && line[3] == ' ')
      last = std::move(line);
    start = lf + 1;
  }
  return last;
}

// Percent-encodes what is not safe in a URL path segment.
std::string encodeSegment(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The longest single wait of the transfer loop below.
constexpr long kMaxWaitMs = 5;
// The slowest pace an upload may keep for downloadTimeout seconds.
constexpr long kLowSpeedBytes = 1024;

// Runs the transfer to its end, as curl_easy_perform would, with no wait
// longer than kMaxWaitMs. This libcurl does not watch the passive data
// connection while it is being made: a connect not yet done at its first
// check (on a busy host, one upload in ten) sat until the library's next
// timer, 200 ms later. Waits on the sockets still end as soon as they are
// ready. The connection is closed (QUIT) before this returns. Once
// `abortCount` is no longer httpAbortCount(), the transfer ends at once
// with CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(CURL* c, std::uint64_t abortCount) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_FAILED_INIT;  // until libcurl reports the end
  bool ended = false;
  for (;;) {
    if (httpAbortCount() != abortCount) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc == CURLM_OK && running > 0) {
      long ms = -1;
      curl_multi_timeout(m, &ms);
      if (ms < 0 || ms > kMaxWaitMs) ms = kMaxWaitMs;
      mc = curl_multi_poll(m, nullptr, 0, static_cast<int>(ms), nullptr);
    }
    if (mc != CURLM_OK) {
      rc = mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        rc = msg->data.result;
        ended = true;
      }
    }
    if (ended || running == 0) break;
  }
  curl_multi_remove_handle(m, c);
  return rc;
}

}  // namespace

void loadFtpClient() {
  // The library's first call loads it and runs its global set-up.
  curl_easy_strerror(CURLE_OK);
}

UploadResult ftpUpload(const std::string& host, long port, const std::string& user,
                       const std::string& password, const std::string& name, ServerDir& files,
                       std::uint64_t abortCount) {
  UploadResult result;
  Source src;
  try {
    src.stream = files.openRead(name);
  } catch (const OsError& e) {
    result.failure = e.what();
    return result;
  }
  if (port <= 0 || port > 65535) {
    result.failure = "invalid FTP port " + std::to_string(port);
    return result;
  }

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.failure = "cannot create an FTP transfer";
    return result;
  }
  CURL* c = curl.get();
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string base = "ftp://" + h + ":" + std::to_string(port) + "/";
  const std::string url = base + encodeSegment(name);
  const auto settings = Global::snapshot();
  const double timeout = settings->advanced.tcpTimeout;
  const bool strict = settings->requireTlsForMove;
  char errbuf[CURL_ERROR_SIZE] = {0};
  Control ctl;

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
  curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_TRANSFERTEXT, 0L);
  curl_easy_setopt(c, CURLOPT_FTP_USE_EPSV, 1L);
  curl_easy_setopt(c, CURLOPT_FTP_CREATE_MISSING_DIRS, 0L);
  curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
  // The data connection resumes the control connection's TLS session
  // (libcurl's session cache, on by default; a service may insist on it).
  curl_easy_setopt(c, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  std::optional<std::string> bundle;
  if (strict) {
    // TLS or nothing: a refused AUTH ends the upload before USER is sent,
    // and the service proves who it is.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    bundle = Global::caBundle();
    if (bundle) curl_easy_setopt(c, CURLOPT_CAINFO, bundle->c_str());
  } else {
    // Another daemon of the same panel, with a certificate of its own
    // making; the login is a one-time password for one server.
    curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // One connection for one transfer, ended with QUIT.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &src);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onReply);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ctl);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &onSocket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &ctl);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &onClose);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &ctl);
  if (timeout > 0) {
    const long ms = static_cast<long>(std::ceil(timeout * 1000));
    const long sec = std::max(1L, static_cast<long>(std::ceil(timeout)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, sec);
  }
  if (settings->advanced.downloadTimeout > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(settings->advanced.downloadTimeout));
  }

  const CURLcode rc = perform(c, abortCount);
  const bool aborted = rc == CURLE_ABORTED_BY_CALLBACK && httpAbortCount() != abortCount;
  // Plain only when something went: a refusal before the STOR sent nothing.
  result.plain = ctl.authRefused && !ctl.tls && ctl.storStarted;
  std::string& failure = result.failure;
  if (aborted) {
    failure = "the upload was aborted: the daemon is shutting down";
  } else if (rc == CURLE_USE_SSL_FAILED) {
    failure = "The destination's FTP service refused TLS";
    result.tlsFailure = true;
  } else if (strict && (rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                        rc == CURLE_SSL_CONNECT_ERROR)) {
    failure = std::string("Failed to verify the destination's FTP certificate: ") +
              (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    result.tlsFailure = true;
  } else if (rc != CURLE_OK) {
    // After a send error the service has, as a rule, said why on the
    // control connection (a full disk: "426 No space left on device").
    std::string pending;
    if ((rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR) && !ctl.tls && ctl.controlFd >= 0 &&
        std::find(ctl.kept.begin(), ctl.kept.end(), ctl.controlFd) != ctl.kept.end())
      pending = pendingReply(ctl.controlFd);
    if (!src.error.empty()) {
      failure = src.error;
    } else if (!pending.empty() && (pending[0] == '4' || pending[0] == '5')) {
      failure = pending;
    } else if (!ctl.lastReply.empty() && (ctl.lastReply[0] == '4' || ctl.lastReply[0] == '5')) {
      // A refusal: the service's own words.
      failure = ctl.lastReply;
    } else {
      failure = curl_easy_strerror(rc);
      if (errbuf[0]) failure += std::string(" (") + errbuf + ")";
    }
  }
  for (int fd : ctl.kept) ::close(fd);
  ctl.kept.clear();

  // What a failed transfer stored goes while the login still works: DELE,
  // then QUIT, on a connection of its own.
  // A shut-down does not wait for it: the destination removes what a move
  // that ended "error" left.
  if (!failure.empty() && ctl.storStarted && !aborted) {
    struct curl_slist* dele = curl_slist_append(nullptr, ("DELE " + name).c_str());
    if (dele) {
      ctl.controlFd = -1;
      curl_easy_setopt(c, CURLOPT_URL, base.c_str());
      curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
      curl_easy_setopt(c, CURLOPT_QUOTE, dele);
      // A service that stopped reading may answer nothing at all: the
      // clean-up must not add the control time-out to the floor's.
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kCleanUpMs);
      perform(c, abortCount);
      curl_easy_setopt(c, CURLOPT_QUOTE, nullptr);
      curl_slist_free_all(dele);
    }
  }
  curl.reset();
  for (int fd : ctl.kept) ::close(fd);
  try {
    src.stream->closeChecked();
  } catch (const std::exception& e) {
    if (failure.empty()) failure = e.what();
  }
  if (failure.empty()) {
    try {
      result.sha256 = src.digest.hex();
    } catch (const std::exception& e) {
      failure = e.what();
      return result;
    }
    result.bytes = src.bytes;
  }
  return result;
}

}  // namespace kv::servermove
