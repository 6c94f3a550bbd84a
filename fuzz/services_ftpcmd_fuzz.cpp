// Fuzzes what the FTP service does with bytes from a control connection,
// without sockets: line framing in arbitrary chunks, Telnet sequences, the
// command split, the checks of the command table before and after login,
// the path rules of a login's file system against the working directory
// that the input's CWD/XCWD/CDUP lines make (as a session's chdir sets it),
// the arguments of the data and file commands (PORT, EPRT, REST, SITE CHMOD,
// MFMT), and the text put into replies and log records. Checks the
// properties the service relies on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/globals.h"
#include "base/paths.h"
#include "services/ftpd/commands.h"
#include "services/ftpd/filesystem.h"
#include "services/ftpd/text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

using namespace kv;

// A login's file system whose working directory the input moves without a
// directory on disk (the path rules need none).
class CwdFileSystem : public StandardFileSystem {
 public:
  CwdFileSystem() : StandardFileSystem("/nonexistent-kv-fuzz-root/") {}
  // What chdir records once the directory is found: the FTP form of the
  // host path.
  void enter(const std::string& arg) { setCwd(fs2ftp(ftp2fs(arg))); }
  void reset() { setCwd("/"); }
};

CwdFileSystem& fileSystem() {
  static CwdFileSystem fs;
  return fs;
}

bool normalised(const std::string& p) {
  return !p.empty() && p[0] == '/' && (p == "/" || p.back() != '/') &&
         p.find("//") == std::string::npos && p.find("/../") == std::string::npos &&
         !p.ends_with("/..") && p.find("/./") == std::string::npos && !p.ends_with("/.");
}

void pathRules(const std::string& arg) {
  CwdFileSystem& fs = fileSystem();
  check(normalised(fs.cwd()));
  const std::string norm = fs.ftpnorm(arg);
  check(normalised(norm));
  check(fs.ftpnorm(norm) == norm);
  // A relative path that never climbs stays below the working directory.
  if (!arg.starts_with('/') && ("/" + arg + "/").find("/../") == std::string::npos)
    check(fs.cwd() == "/" || norm == fs.cwd() || norm.starts_with(fs.cwd() + "/"));
  const std::string host = fs.ftp2fs(arg);
  check(pathWithin("/nonexistent-kv-fuzz-root", host));
  check(fs.fs2ftp(host) == norm);
}

void workingDirectory(const ftptext::Command& cmd) {
  const std::string& n = cmd.name;
  if ((n == "CWD" || n == "XCWD") && !ftptext::badPathBytes(cmd.arg)) fileSystem().enter(cmd.arg);
  if (n == "CDUP" || n == "XCUP") fileSystem().enter("..");
}

void arguments(const std::string& arg) {
  if (auto hp = ftptext::parsePort(arg)) {
    check(hp->port >= 0 && hp->port <= 65535);
    check(hp->ip.find_first_not_of("0123456789.") == std::string::npos);
  }
  std::string proto;
  if (auto hp = ftptext::parseEprt(arg, proto)) {
    check(hp->port >= 0 && hp->port <= 65535 && !hp->ip.empty());
    check(!proto.empty());
    // The address is the canonical text: it parses back to itself. An
    // IPv4-mapped IPv6 address is shown as the IPv4 address it maps, which
    // parses back as such a mapped address.
    if (proto == "1" || proto == "2") {
      const bool mapped = proto == "2" && hp->ip.find(':') == std::string::npos;
      if (proto == "1") check(hp->ip.find(':') == std::string::npos);
      const std::string ip = mapped ? "::ffff:" + hp->ip : hp->ip;
      const std::string round = "|" + proto + "|" + ip + "|" + std::to_string(hp->port) + "|";
      std::string again;
      const auto back = ftptext::parseEprt(round, again);
      check(back.has_value() && again == proto && back->ip == hp->ip && back->port == hp->port);
    }
  }
  std::string shown;
  if (auto n = ftptext::parseRestOffset(arg, shown)) {
    check(*n >= 0);
    check(!shown.empty() && shown.find_first_not_of("0123456789") == std::string::npos);
  }
  // Whole, and split as MFMT (stamp, name) and SITE (CHMOD, mode, name) do.
  const std::string first = arg.substr(0, arg.find(' '));
  const std::string rest = first.size() < arg.size() ? arg.substr(first.size() + 1) : "";
  const std::string second = rest.substr(0, rest.find(' '));
  for (const std::string* a : {&arg, &first, &second}) {
    if (auto bits = ftptext::parseChmodBits(*a)) check(*bits <= 0777);
    if (auto t = ftptext::parseTimestamp(*a)) check(ftptext::formatTimestamp(*t) == *a);
  }
}

void line(const std::string& raw) {
  const std::string text = Global::saveDecode(ftptext::stripTelnet(raw));
  const ftptext::Command cmd = ftptext::splitCommand(text);
  check(cmd.name.find(' ') == std::string::npos);
  for (bool loggedIn : {false, true}) {
    const FtpCommand* row = nullptr;
    const std::string refusal = ftpPrecheck(cmd.name, cmd.arg, loggedIn, &row);
    if (!row) check(!refusal.empty());
    if (refusal.empty()) {
      check(row != nullptr);
      if (row->pathArg) check(!ftptext::badPathBytes(cmd.arg));
      if (row->needsLogin) check(loggedIn);
    }
    // A reply never carries a line break of its own.
    const std::string reply = ftptext::replySafe(refusal);
    check(reply.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  // Records and log prefixes stay on one line of printable text.
  const std::string rec = ftptext::recordQuote(text) + ftptext::escapeForLog(cmd.arg);
  for (char c : rec) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  if (!ftptext::badPathBytes(cmd.arg)) pathRules(cmd.arg);
  arguments(cmd.arg);
  workingDirectory(cmd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the chunk size the bytes arrive in.
  const std::size_t chunk = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 64;
  fileSystem().reset();
  ftptext::LineFramer framer;
  std::size_t lines = 0;
  for (std::size_t at = in.empty() ? 0 : 1; at < in.size(); at += chunk) {
    framer.feed(in.substr(at, chunk));
    while (auto ev = framer.next()) {
      if (ev->kind == ftptext::LineFramer::Event::Line) {
        check(ev->line.size() <= ftptext::kMaxLine);
        check(ev->line.find("\r\n") == std::string::npos);
        line(ev->line);
        ++lines;
      }
    }
    // What waits for its line end is bounded.
    check(framer.buffered() <= ftptext::kMaxLine + chunk + 2);
  }
  (void)lines;
  return 0;
}
