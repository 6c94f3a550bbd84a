#pragma once
// Resolution of the CA bundle setting "auto": the first of the usual system
// bundle files that the TLS library loads as a file of trusted certificates.

#include <optional>
#include <string>
#include <vector>

namespace kv {

// The bundle files tried for "auto", in order.
const std::vector<std::string>& caBundleCandidates();

// Loads each candidate into a throw-away TLS client context as its CA file;
// the first that loads and is a regular file (links followed) is returned.
// A missing, unreadable or certificate-less file is skipped silently.
std::optional<std::string> probeCaBundle(const std::vector<std::string>& candidates);

}  // namespace kv
