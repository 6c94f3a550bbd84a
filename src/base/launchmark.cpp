#include "base/launchmark.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/errors.h"
#include "base/sys.h"
#include "base/unique_fd.h"

namespace kv {

namespace {

// A plain decimal number of 0..2^31-1, as the mark's writer prints it.
std::optional<std::int64_t> number(std::string_view s) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 0x7fffffff)
    return std::nullopt;
  return v;
}

// A whole environment is bounded by the system's argument space; a larger
// file is not read past this.
constexpr std::size_t kMaxEnviron = 8u << 20;

// The random bytes of a launch part.
constexpr std::size_t kLaunchBytes = 8;

}  // namespace

LaunchMark newLaunchMark(std::int64_t daemon, std::int64_t server) {
  unsigned char bytes[kLaunchBytes];
  sys::randomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string launch;
  for (const unsigned char b : bytes) {
    launch += kHex[b >> 4];
    launch += kHex[b & 15];
  }
  return LaunchMark{daemon, server, launch};
}

std::string launchMarkText(const LaunchMark& mark) {
  return std::to_string(mark.daemon) + ":" + std::to_string(mark.server) + ":" + mark.launch;
}

std::optional<LaunchMark> parseLaunchMark(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::size_t second = text.find(':', colon + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto daemon = number(text.substr(0, colon));
  const auto server = number(text.substr(colon + 1, second - colon - 1));
  const std::string_view launch = text.substr(second + 1);
  if (!daemon || !server || launch.size() != 2 * kLaunchBytes ||
      launch.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  return LaunchMark{*daemon, *server, std::string(launch)};
}

std::optional<LaunchMark> readLaunchMark(pid_t pid, const std::string& procRoot) {
  const std::string path = procRoot + "/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw OsError::fromErrno(errno, path);
  std::string env;
  char buf[16384];
  while (env.size() < kMaxEnviron) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OsError::fromErrno(errno, path);
    }
    if (n == 0) break;
    env.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = std::string(kLaunchMarkEnv) + "=";
  for (std::size_t at = 0; at < env.size();) {
    std::size_t end = env.find('\0', at);
    if (end == std::string::npos) end = env.size();
    const std::string_view entry(env.data() + at, end - at);
    if (entry.starts_with(prefix)) return parseLaunchMark(entry.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace kv
