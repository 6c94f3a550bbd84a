#include "core/cabundle.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <memory>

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

std::optional<std::string> probeCaBundle(const std::vector<std::string>& candidates) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                        &SSL_CTX_free);
  if (!ctx) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> chosen;
  for (const auto& path : candidates) {
    if (SSL_CTX_load_verify_locations(ctx.get(), path.c_str(), nullptr) == 1) {
      chosen = path;
      break;
    }
  }
  ERR_clear_error();  // failed candidates leave errors on this thread's queue
  struct stat st;
  if (chosen && (::stat(chosen->c_str(), &st) != 0 || !S_ISREG(st.st_mode))) chosen.reset();
  return chosen;
}

void installCaBundleProbe() {
  Global::setCaBundleProbe([] { return probeCaBundle(caBundleCandidates()); });
}

}  // namespace kv
