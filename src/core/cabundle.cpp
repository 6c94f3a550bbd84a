#include "core/cabundle.h"

#include <dlfcn.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <memory>
#include <type_traits>

#include "base/globals.h"

namespace kv {

const std::vector<std::string>& caBundleCandidates() {
  static const std::vector<std::string> kCandidates = {
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/ssl/ca-bundle.pem",
      "/usr/local/share/certs/ca-root-nss.crt",
      "/usr/ssl/certs/ca-bundle.crt",
      "/opt/local/share/curl/curl-ca-bundle.crt",
      "/usr/local/share/curl/curl-ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt",
      "/etc/ssl/cert.pem",
      "/usr/local/etc/ssl/cert.pem",
      "/usr/local/etc/openssl/cert.pem",
  };
  return kCandidates;
}

namespace {

// The TLS library is loaded for the probe instead of being linked: the
// daemon has no other use for it at start, and linking it alone maps about
// 1.7 MB (its crypto part with it) into every idle daemon. The headers still
// check each function's type. nullptr when the library cannot be loaded.
struct TlsFunctions {
  decltype(&::TLS_client_method) clientMethod;
  decltype(&::SSL_CTX_new) ctxNew;
  decltype(&::SSL_CTX_free) ctxFree;
  decltype(&::SSL_CTX_load_verify_locations) loadVerifyLocations;
  decltype(&::ERR_clear_error) clearError;
};

const TlsFunctions* tlsFunctions() {
  static const std::optional<TlsFunctions> fns = []() -> std::optional<TlsFunctions> {
    // The library of the package the build uses (libssl3); never closed.
    void* lib = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return std::nullopt;
    TlsFunctions f{};
    const auto get = [lib](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    if (!get(f.clientMethod, "TLS_client_method") || !get(f.ctxNew, "SSL_CTX_new") ||
        !get(f.ctxFree, "SSL_CTX_free") ||
        !get(f.loadVerifyLocations, "SSL_CTX_load_verify_locations") ||
        !get(f.clearError, "ERR_clear_error"))
      return std::nullopt;
    return f;
  }();
  return fns ? &*fns : nullptr;
}

}  // namespace

std::optional<std::string> probeCaBundle(const std::vector<std::string>& candidates) {
  const TlsFunctions* tls = tlsFunctions();
  if (!tls) return std::nullopt;
  std::unique_ptr<SSL_CTX, decltype(&::SSL_CTX_free)> ctx(tls->ctxNew(tls->clientMethod()),
                                                          tls->ctxFree);
  if (!ctx) {
    tls->clearError();
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  for (const auto& path : candidates) {
    if (tls->loadVerifyLocations(ctx.get(), path.c_str(), nullptr) == 1) {
      chosen = path;
      break;
    }
  }
  tls->clearError();  // failed candidates leave errors on this thread's queue
  struct stat st;
  if (chosen && (::stat(chosen->c_str(), &st) != 0 || !S_ISREG(st.st_mode))) chosen.reset();
  return chosen;
}

void installCaBundleProbe() {
  Global::setCaBundleProbe([] { return probeCaBundle(caBundleCandidates()); });
}

}  // namespace kv
