/*
 * Turns the raw argument vector, environment and configuration text into checked values and
 * refuses bad ones by throwing a Failure. Nothing here opens a file or keeps state between calls,
 * so each function depends on its arguments alone. The small predicates and parseDecimal at the
 * top serve parseRequest and parseConf below them. Their results, a Request and a Conf, then meet
 * in checkAccountNames, which ties the names in the request to the server id. The environment and
 * template helpers work on lists of strings and build new ones, leaving their input as it was.
 */
#include "useragent/checks.h"

#include <cerrno>
#include <map>

#include "base/accountnames.h"
#include "base/strings.h"

namespace kv::ua {

bool validAccountName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  // Plain ASCII comparisons, so the result doesn't change with the locale as the C library's
  // character classes may.
  auto lowerOr = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  if (!lowerOr(name[0])) return false;
  for (char c : name.substr(1))
    if (!lowerOr(c) && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  return true;
}

std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t min,
                                          std::uint64_t max) {
  // Twenty digits is the length of UINT64_MAX, so nothing longer can fit.
  if (text.empty() || text.size() > 20) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still gives UINT64_MAX exactly, while for 6 the limit
    // drops to 1844674407370955160 and the number is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (v < min || v > max) return std::nullopt;
  return v;
}

bool validDirName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool noLoginShell(std::string_view shell) {
  static constexpr std::string_view kShells[] = {"/bin/false",    "/usr/bin/false",
                                                 "/sbin/nologin", "/usr/sbin/nologin",
                                                 "/bin/nologin",  "/usr/bin/nologin"};
  for (std::string_view s : kShells)
    if (shell == s) return true;
  return false;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() > b.size() ? a.size() : b.size();
  // The length difference has to count by itself: missing bytes are read as 0 below, so "a" and
  // "a" followed by a NUL would otherwise compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are collected with OR and the loop has no early exit, so the position of the
    // first mismatch doesn't show in the running time.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

namespace {

// Refusals of the caller's input carry EINVAL; the configuration functions throw EPERM instead,
// which keeps the two apart in the exit status.
[[noreturn]] void invalid(const std::string& message) {
  throw Failure{EINVAL, message};
}

}  // namespace

Request parseRequest(const std::vector<std::string>& argv) {
  if (argv.size() > kMaxArgs) invalid("Too many arguments");
  for (const auto& a : argv) {
    if (a.size() > kMaxArgBytes) invalid("Argument too long");
  }
  // Must come before argv[1] to argv[5] are read. With exactly six entries the range starting at
  // begin() + 6 is empty and the command simply has no arguments.
  if (argv.size() < 6) invalid("Usage: useragent USER GROUP ID DIR COMMAND [ARGS...]");
  Request r;
  r.command = argv[5];
  r.args.assign(argv.begin() + 6, argv.end());
  // Returns before the name and id checks, which the empty entries would fail; user, group and dir
  // stay empty and id stays 0.
  if (r.command == "parse") {
    for (int i = 1; i <= 4; ++i)
      if (!argv[i].empty()) invalid("parse takes no user, group, id or directory");
    if (!r.args.empty()) invalid("parse takes no arguments");
    r.parseOnly = true;
    return r;
  }
  if (!validAccountName(argv[1])) invalid("Invalid user name");
  if (!validAccountName(argv[2])) invalid("Invalid group name");
  const auto id = parseDecimal(argv[3], 1, 0x7fffffff);
  if (!id) invalid("Invalid server id");
  if (!validDirName(argv[4])) invalid("Invalid server directory name");
  r.user = argv[1];
  r.group = argv[2];
  r.id = *id;
  r.dir = argv[4];
  return r;
}

void checkEnvironment(const std::vector<std::string>& env) {
  if (env.size() > kMaxEnvEntries) invalid("Too many environment variables");
  for (const auto& e : env) {
    const auto eq = e.find('=');
    const std::size_t valueSize = eq == std::string::npos ? 0 : e.size() - eq - 1;
    if (valueSize > kMaxEnvValue || (eq != std::string::npos && eq > kMaxArgBytes))
      invalid("Environment value too long");
  }
}

std::optional<std::string> envValue(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env) {
    // The '=' must follow the name directly, so looking for "A" doesn't match "AB=1". The first
    // match wins, and "A=" gives an empty string rather than nullopt.
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::vector<std::string> envForProgram(const std::vector<std::string>& env,
                                       std::string_view idName) {
  // Variables that make the dynamic loader or the C library load code or read
  // files named by whoever set them.
  static constexpr std::string_view kUnsafe[] = {
      "GCONV_PATH", "GETCONF_DIR", "HOSTALIASES",      "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE",
      "NIS_PATH",   "NLSPATH",     "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR",  "TZDIR"};
  std::vector<std::string> out;
  for (const auto& e : env) {
    // Without a '=' find gives npos and the whole entry counts as the name.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    if (name == idName || name.starts_with("LD_") || name.starts_with("GLIBC_TUNABLES") ||
        name.starts_with("MALLOC_"))
      continue;
    bool unsafe = false;
    for (auto u : kUnsafe) unsafe = unsafe || name == u;
    if (!unsafe) out.push_back(e);
  }
  return out;
}

namespace {

// What a line of the file may carry around its text: blanks, tabs and the
// carriage return of a CRLF line end.
constexpr std::string_view kLineBlanks = " \t\r";

// The keys of section [useragent] of the file the daemon writes: one
// "key = value" a line (key names in any case), a value continued on lines
// that start with a blank or a tab. No references, no comments inside
// values: the program reads exactly what was written.
std::map<std::string, std::string> readSection(const std::string& text) {
  std::map<std::string, std::string> keys;
  bool inSection = false;
  // Points at the value a continuation line extends. Elements of a std::map don't move on
  // insertion, so the pointer stays valid.
  std::string* last = nullptr;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + pos, end - pos);
    // For a last line without a line end this goes one past the size, which ends the loop.
    pos = end + 1;
    if (line.find('\0') != std::string_view::npos) throw Failure{EPERM, "Malformed configuration"};
    // Tested before comments and section headers, so an indented "# x" after a key becomes part of
    // its value.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      const std::string more(strings::trim(line, kLineBlanks));
      if (last && !more.empty()) *last += "\n" + more;
      continue;
    }
    // Any line that isn't indented ends the value before it; indented lines after a comment, a
    // header or a key of another section are dropped.
    last = nullptr;
    const std::string t(strings::trim(line, kLineBlanks));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t[0] == '[') {
      inSection = t == "[useragent]";
      continue;
    }
    // Splits at the first separator only: "a = b=c" gives key "a" and value "b=c".
    const auto eq = t.find_first_of("=:");
    // Comes before the section test, so a line without a separator is refused in other sections
    // too.
    if (eq == std::string::npos) throw Failure{EPERM, "Malformed configuration line"};
    if (!inSection) continue;
    const std::string key =
        strings::lower(strings::trim(std::string_view(t).substr(0, eq), kLineBlanks));
    // A repeated key replaces the earlier value, and continuation lines then extend the new one.
    auto [it, fresh] = keys.insert_or_assign(
        key, std::string(strings::trim(std::string_view(t).substr(eq + 1), kLineBlanks)));
    (void)fresh;
    last = &it->second;
  }
  return keys;
}

}  // namespace

Conf parseConf(const std::string& text) {
  const auto keys = readSection(text);
  auto raw = [&](const char* key) -> std::optional<std::string> {
    auto it = keys.find(key);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  };
  // Only a missing key is refused here; a key with an empty value passes, hence the separate tests
  // for emptiness further down.
  auto required = [&](const char* key) {
    auto v = raw(key);
    if (!v) throw Failure{EPERM, std::string("Configuration lacks ") + key};
    return *v;
  };
  auto number = [&](const char* key) {
    const auto v = parseDecimal(required(key), 0, 0x7fffffff);
    if (!v) throw Failure{EPERM, std::string("Invalid ") + key + " in the configuration"};
    return static_cast<std::int64_t>(*v);
  };
  Conf c;
  c.user = required("user");
  c.group = required("group");
  c.minuid = number("minuid");
  c.mingid = number("mingid");
  c.userformat = required("userformat");
  c.groupformat = required("groupformat");
  if (c.userformat.empty() || c.groupformat.empty())
    throw Failure{EPERM, "The account name formats must not be empty"};
  c.serversdir = required("serversdir");
  c.conf = required("conf");
  c.adduser = required("adduser");
  c.addgroup = required("addgroup");
  c.deluser = required("deluser");
  c.delgroup = required("delgroup");
  // Just the exact text "1" switches a flag on, so "yes" or "true" reads as off. The defaults
  // differ: without their keys, links are not allowed and skipintegritycheck is on.
  c.allowsymlinks = raw("allowsymlinks").value_or("0") == "1";
  c.skipintegritycheck = raw("skipintegritycheck").value_or("1") == "1";
  c.superuserprepare = raw("superuserprepare").value_or("");
  c.prepare = raw("prepare").value_or("");
  c.setuserquota = raw("setuserquota").value_or("");
  c.docker = raw("docker").value_or("");
  c.dockeruser = raw("dockeruser").value_or("");
  c.dockergroup = raw("dockergroup").value_or("");
  c.uaid = required("uaid");
  if (c.uaid.size() < kMinIdLength) throw Failure{EPERM, "The configured id is too short"};
  // Program::openServerDir also relies on this, as it looks at the last character of the path.
  if (c.serversdir.empty() || c.serversdir[0] != '/')
    throw Failure{EPERM, "The servers directory must be an absolute path"};
  return c;
}

void checkAccountNames(const Request& req, const Conf& conf) {
  // parseDecimal refused leading zeros, so to_string gives back the id just as the caller wrote
  // it.
  const auto [user, group] =
      fillAccountFormats(conf.userformat, conf.groupformat, std::to_string(req.id));
  if (req.user != user)
    invalid("User " + req.user + " is not the account of server " + std::to_string(req.id));
  if (req.group != group)
    invalid("Group " + req.group + " is not the group of server " + std::to_string(req.id));
}

std::vector<std::string> fillTemplate(
    const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& vars) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    std::string s;
    std::size_t i = 0;
    while (i < a.size()) {
      bool replaced = false;
      if (a[i] == '{') {
        for (const auto& [name, value] : vars) {
          // The closing brace must follow the name at once, so "{IDX}" isn't taken for "{ID}".
          if (a.compare(i + 1, name.size(), name) == 0 && i + 1 + name.size() < a.size() &&
              a[i + 1 + name.size()] == '}') {
            s += value;
            // Skips the name and both braces, four characters for "{ID}". Only the template is
            // scanned, so braces inside an inserted value are not filled in again, and a value
            // with blanks remains within its one argument.
            i += name.size() + 2;
            replaced = true;
            break;
          }
        }
      }
      // An unknown "{" is copied alone and scanning resumes at the next character, so "{{ID}" with
      // ID 7 becomes "{7".
      if (!replaced) s += a[i++];
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace kv::ua
