// The move's upload: one file to the destination's FTP service through
// libcurl (loaded on first use, curl_loader.cpp). Passive mode (EPSV, then
// PASV), binary (TYPE I), the connection closed with QUIT after the
// transfer. TLS when the service offers it ("AUTH TLS", then PBSZ 0 and
// PROT P), plain otherwise; the service's certificate is not checked: the
// peer is another daemon of the same panel, with a certificate of its own
// making, and the login is a one-time password for one server.
//
// The file is read in blocks of 64 KiB, from the server directory or, in
// multi-user mode, through the user agent under the server's account; it is
// never held whole in memory. Connecting, every reply and every stall of the
// data connection wait at most Global::advanced.tcpTimeout.

#define CURL_DISABLE_TYPECHECK 1

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>

#include "base/errors.h"
#include "base/globals.h"
#include "base/unique_fd.h"
#include "workers/servermove.h"

namespace kv::servermove {

namespace {

// One read of the file, and libcurl's upload buffer (what one send on the
// data connection carries): on loopback, sends of this size kept the
// upload as fast as a curl upload by hand; 8192-byte reads, or sends of
// 256 KiB and more, made it half as fast.
constexpr std::size_t kBlock = 64 * 1024;
constexpr long kUploadBuffer = 64 * 1024;

// Where the blocks come from: a local file or a user agent stream.
struct Source {
  UniqueFd fd;
  std::unique_ptr<UserFile> stream;
  std::string error;  // why a read failed
  bool eof = false;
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
      std::size_t r = 0;
      if (src.stream) {
        const std::string block = src.stream->read(static_cast<std::int64_t>(want));
        std::memcpy(buf + got, block.data(), block.size());
        r = block.size();
      } else {
        const ssize_t n = ::read(src.fd.get(), buf + got, want);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw OsError::fromErrno(errno);
        }
        r = static_cast<std::size_t>(n);
      }
      if (r == 0) src.eof = true;
      got += r;
    }
  } catch (const std::exception& e) {
    src.error = e.what();
    return CURL_READFUNC_ABORT;
  }
  return got;
}

// Keeps the service's last reply line (libcurl hands FTP replies to the
// header callback), but for the answer to the QUIT that closes every
// connection, failed or not.
std::size_t onReply(char* buf, std::size_t size, std::size_t n, void* user) {
  auto& last = *static_cast<std::string*>(user);
  std::string line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!line.empty() && line.rfind("221", 0) != 0) last = std::move(line);
  return size * n;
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

// Runs the transfer to its end, as curl_easy_perform would, with no wait
// longer than kMaxWaitMs. This libcurl does not watch the passive data
// connection while it is being made: a connect not yet done at its first
// check (on a busy host, one upload in ten) sat until the library's next
// timer, 200 ms later. Waits on the sockets still end as soon as they are
// ready. The connection is closed (QUIT) before this returns.
CURLcode perform(CURL* c) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* m = multi.get();
  if (curl_multi_add_handle(m, c) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_FAILED_INIT;  // until libcurl reports the end
  bool ended = false;
  for (;;) {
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

std::string ftpUpload(const std::string& host, long port, const std::string& user,
                      const std::string& password, const std::string& name, const UaServer& server,
                      const std::string& localPath) {
  Source src;
  curl_off_t size = -1;
  if (Global::multiuser && Global::ua) {
    src.stream = Global::ua->fileOpenRead(server, name);
  } else {
    src.fd.reset(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!src.fd) return OsError::fromErrno(errno, localPath).what();
    const off_t end = ::lseek(src.fd.get(), 0, SEEK_END);
    if (end >= 0 && ::lseek(src.fd.get(), 0, SEEK_SET) == 0) size = end;
  }
  if (port <= 0 || port > 65535) return "invalid FTP port " + std::to_string(port);

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return "cannot create an FTP transfer";
  CURL* c = curl.get();
  const std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string url = "ftp://" + h + ":" + std::to_string(port) + "/" + encodeSegment(name);
  const double timeout = Global::snapshot()->advanced.tcpTimeout;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::string lastReply;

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
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // One connection for one transfer, ended with QUIT.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &onRead);
  curl_easy_setopt(c, CURLOPT_READDATA, &src);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &onReply);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &lastReply);
  if (size >= 0) curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, size);
  if (timeout > 0) {
    const long ms = static_cast<long>(std::ceil(timeout * 1000));
    const long sec = std::max(1L, static_cast<long>(std::ceil(timeout)));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, sec);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, sec);
  }

  const CURLcode rc = perform(c);
  curl.reset();
  std::string failure;
  if (rc != CURLE_OK) {
    if (!src.error.empty()) {
      failure = src.error;
    } else if (!lastReply.empty() && (lastReply[0] == '4' || lastReply[0] == '5')) {
      // A refusal: the service's own words.
      failure = lastReply;
    } else {
      failure = curl_easy_strerror(rc);
      if (errbuf[0]) failure += std::string(" (") + errbuf + ")";
    }
  }
  if (src.stream) {
    try {
      src.stream->closeChecked();
    } catch (const std::exception& e) {
      if (failure.empty()) failure = e.what();
    }
  }
  return failure;
}

}  // namespace kv::servermove
