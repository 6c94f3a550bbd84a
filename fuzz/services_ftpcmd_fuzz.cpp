// Fuzzes what the FTP service does with bytes from a control connection,
// without sockets: line framing in arbitrary chunks, Telnet sequences, the
// command split, the checks of the command table before and after login,
// the path rules of a login's file system, the arguments of the data and
// file commands (PORT, EPRT, REST, SITE CHMOD, MFMT), and the text put into
// replies and log records. Checks the properties the service relies on.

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

void pathRules(const std::string& arg) {
  static StandardFileSystem fs("/nonexistent-kv-fuzz-root/");
  const std::string norm = fs.ftpnorm(arg);
  check(!norm.empty() && norm[0] == '/');
  check(norm == "/" || norm.back() != '/');
  check(norm.find("//") == std::string::npos);
  check(norm.find("/../") == std::string::npos && !norm.ends_with("/.."));
  check(norm.find("/./") == std::string::npos && !norm.ends_with("/."));
  const std::string host = fs.ftp2fs(arg);
  check(pathWithin("/nonexistent-kv-fuzz-root", host));
  check(fs.fs2ftp(host) == norm);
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
    // The address is the canonical text: it parses back to itself.
    std::string again;
    const std::string round = "|" + proto + "|" + hp->ip + "|" + std::to_string(hp->port) + "|";
    if (proto == "1" || proto == "2") check(ftptext::parseEprt(round, again).has_value());
  }
  std::string shown;
  if (auto n = ftptext::parseRestOffset(arg, shown)) {
    check(*n >= 0);
    check(!shown.empty() && shown.find_first_not_of("0123456789") == std::string::npos);
  }
  if (auto bits = ftptext::parseChmodBits(arg)) check(*bits <= 0777);
  if (auto t = ftptext::parseTimestamp(arg)) check(ftptext::formatTimestamp(*t) == arg);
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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte picks the chunk size the bytes arrive in.
  const std::size_t chunk = in.empty() ? 1 : 1 + static_cast<unsigned char>(in[0]) % 64;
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
