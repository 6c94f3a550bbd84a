#pragma once
// Resolution of the CA bundle setting "auto": the first of the usual system
// bundle files that the TLS library loads as a file of trusted certificates.
// The TLS library is loaded and initialises itself (thread-safely, once) on
// the first probe, so a daemon that never asks for the bundle never maps it.

#include <optional>
#include <string>
#include <vector>

namespace kv {

// The bundle files tried for "auto", in order.
const std::vector<std::string>& caBundleCandidates();

// Loads each candidate into a throw-away TLS client context as its CA file;
// the first that loads and is a regular file (links followed) is returned.
// A missing, unreadable or certificate-less file is skipped silently. The TLS
// library is loaded on the first call (nothing is found without it).
std::optional<std::string> probeCaBundle(const std::vector<std::string>& candidates);

// Makes probeCaBundle over caBundleCandidates() the probe behind
// Global::caBundle(). Touches no TLS code itself: the probe runs on the
// first Global::caBundle() call that needs it.
void installCaBundleProbe();

}  // namespace kv
