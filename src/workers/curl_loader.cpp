// libcurl is loaded by its first user (a download), not at program start: it
// brings the TLS libraries with it, which a daemon that downloads nothing
// should never map (megabytes of resident pages and milliseconds of every
// start). The functions below carry libcurl's own names and signatures
// (the compiler checks them against <curl/curl.h>), so the HTTP client code
// calls the library as usual; each forwards to libcurl's function, looked up
// once. kv_workers therefore takes only libcurl's headers at build time.
//
// The first load also runs curl_global_init, once, before any handle exists:
// libcurl's global set-up is not safe against concurrent first calls, and
// the library's load (base/runtime_library.h) serialises it. A library that cannot be
// loaded makes the call throw OsError, and the next call tries again.
//
// A function the HTTP client starts to use needs its line below (the link
// fails until it has one). curl_global_init has none on purpose: it belongs
// to the load.

// The type-checking macros of <curl/typecheck-gcc.h> would rename the
// definitions below; the callers keep them.
#define CURL_DISABLE_TYPECHECK 1

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#include "base/errors.h"
#include "base/runtime_library.h"

namespace kv {
namespace {

void globalInit(void* handle) {
  auto init = reinterpret_cast<decltype(&::curl_global_init)>(
      RuntimeLibrary::find(handle, "curl_global_init"));
  const CURLcode rc = init ? init(CURL_GLOBAL_DEFAULT) : CURLE_FAILED_INIT;
  if (rc != CURLE_OK)
    throw OsError("HTTP library cannot be initialised (curl_global_init: " +
                  std::to_string(static_cast<int>(rc)) + ")");
}

// The library of the package the build uses (libcurl4, on OpenSSL).
constinit RuntimeLibrary libcurl("libcurl.so.4", "HTTP library", throwAs<OsError>, globalInit);

// The argument types curl_easy_setopt takes, by the option's number range
// (CURLOPTTYPE_*): a long, a data pointer, a function pointer, a curl_off_t,
// or a blob pointer.
using AnyFunction = void (*)();

}  // namespace
}  // namespace kv

// libcurl's function `name`, looked up on the first call.
#define KV_CURL(name) KV_RUNTIME_FUNCTION(kv::libcurl, name)

extern "C" {

CURL* curl_easy_init(void) {
  return KV_CURL(curl_easy_init)();
}

void curl_easy_cleanup(CURL* curl) {
  KV_CURL(curl_easy_cleanup)(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  return KV_CURL(curl_easy_perform)(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  return KV_CURL(curl_easy_strerror)(code);
}

// The variadic pair: the one argument after the option is read with the type
// that libcurl itself reads for that option and passed on unchanged.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const auto fn = KV_CURL(curl_easy_setopt);
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = fn(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = fn(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = fn(curl, option, va_arg(ap, kv::AnyFunction));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = fn(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = fn(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every CURLINFO_* takes one pointer to where the answer goes.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const auto fn = KV_CURL(curl_easy_getinfo);
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return fn(curl, info, out);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  return KV_CURL(curl_slist_append)(list, data);
}

void curl_slist_free_all(struct curl_slist* list) {
  KV_CURL(curl_slist_free_all)(list);
}

// Multi handles (the move's upload drives its transfer with its own waits).
CURLM* curl_multi_init(void) {
  return KV_CURL(curl_multi_init)();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return KV_CURL(curl_multi_cleanup)(multi);
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  return KV_CURL(curl_multi_add_handle)(multi, curl);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  return KV_CURL(curl_multi_remove_handle)(multi, curl);
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return KV_CURL(curl_multi_perform)(multi, running);
}

CURLMcode curl_multi_timeout(CURLM* multi, long* ms) {
  return KV_CURL(curl_multi_timeout)(multi, ms);
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned extraCount,
                          int timeoutMs, int* ready) {
  return KV_CURL(curl_multi_poll)(multi, extra, extraCount, timeoutMs, ready);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  return KV_CURL(curl_multi_info_read)(multi, left);
}

// Share handles (the plugin downloads' common cookie store).
CURLSH* curl_share_init(void) {
  return KV_CURL(curl_share_init)();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  return KV_CURL(curl_share_cleanup)(share);
}

// The one argument after the option, read as libcurl reads it: an int for
// the kinds of data, a function pointer for the lock pair, else a pointer.
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto fn = KV_CURL(curl_share_setopt);
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = fn(share, option, va_arg(ap, int));
  } else if (option == CURLSHOPT_LOCKFUNC || option == CURLSHOPT_UNLOCKFUNC) {
    rc = fn(share, option, va_arg(ap, kv::AnyFunction));
  } else {
    rc = fn(share, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

}  // extern "C"
