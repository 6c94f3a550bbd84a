#pragma once
// The control channel's text: how bytes from a client become command lines
// and how lines are written to replies and log records. Pure functions and a
// small framer, with no sockets, so that the fuzz target and the tests reach
// them directly.
//
// Framing: a line ends at CR LF (a bare LF does not end it). Whenever the
// bytes of the current line, not counting the line end, exceed kMaxLine,
// the framer reports TooLong and throws them away; collecting starts afresh
// with what follows, so the rest of an overlong line becomes a line of its
// own. Telnet IAC sequences are dropped from a line before it is decoded
// (IAC IAC stands for the byte 255).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kv::ftptext {

constexpr std::size_t kMaxLine = 2048;

class LineFramer {
 public:
  struct Event {
    enum Kind { Line, TooLong } kind;
    std::string line;  // Line: the bytes without the line end
  };
  void feed(std::string_view data);
  // The next event of what was fed, or none until more bytes come.
  std::optional<Event> next();
  std::size_t buffered() const { return buf_.size() - at_; }
  void clear() {
    buf_.clear();
    at_ = 0;
  }
  // The bytes fed and not yet framed, taken out (the start of a TLS
  // handshake that followed an AUTH line).
  std::string takeRest();

 private:
  // Framed lines are passed over, not erased one by one: a client that
  // sends many short commands at once costs a move of the rest per feed,
  // not per line.
  std::string buf_;
  std::size_t at_ = 0;  // start of the bytes not yet framed
};

// The line without Telnet IAC sequences.
std::string stripTelnet(std::string_view line);

struct Command {
  std::string name;  // up to the first blank, in upper case (ASCII letters)
  std::string arg;   // the rest after that blank, as sent
};
Command splitCommand(std::string_view line);
// The text with its ASCII letters in upper case (command words and their
// options); other bytes stay.
std::string upper(std::string text);

// Whether a line carries a password: its first word (the printable ASCII
// after any control bytes, blanks and bytes outside ASCII at the start)
// starts with PASS in any case (glued to what follows or not), or ends with
// it (XPASS). Those four letters as typed, or the word that ends with them;
// empty for any other line. Such a line is logged and answered without the
// rest, also when it is no well-formed PASS command.
std::string_view passwordCommand(std::string_view line);

// A received line (Telnet sequences gone, decoded) as the service logs and
// dispatches it: the log text escaped, and a password line's password in
// neither. A PASS command keeps its argument for the login; any other
// password line becomes the unknown command "PASS ******" without one.
struct Received {
  std::string logText;
  Command cmd;
};
Received receive(const std::string& line);

// True when a path argument holds a byte that no file name may: NUL, which C
// calls cut at, or CR / LF, which would forge listing and log lines.
bool badPathBytes(std::string_view arg);

// Text for a log line: backslash doubled, CR, LF and tab as \r, \n, \t,
// other control characters and DEL as \xNN; `quote`, when given, escaped too.
std::string escapeForLog(std::string_view text, char quote = 0);
// A reply text in quotes for a command record: single quotes, or double
// quotes when the text holds a single quote, escaped as escapeForLog.
std::string recordQuote(std::string_view text);
// A reply line as it may go on the wire: CR, LF and NUL become blanks.
std::string replySafe(std::string_view text);
// "a"b" -> "a""b": a path inside a quoted reply.
std::string doubleQuotes(std::string_view text);
// The refusal text of a 530 reply: the first character in upper case, every
// other one in lower case (ASCII letters).
std::string capitalize(std::string_view text);

// --- Arguments of the data and file commands ---

// A host and port of PORT ("h1,h2,h3,h4,p1,p2") or EPRT ("|1|ip|port|",
// any delimiter but a digit); the address in its canonical text.
struct HostPort {
  std::string ip;
  int port = 0;
};
std::optional<HostPort> parsePort(std::string_view arg);
// EPRT: the address family's number is returned in `proto` even when it is
// not 1 or 2 (the caller refuses it); nullopt for a malformed argument.
std::optional<HostPort> parseEprt(std::string_view arg, std::string& proto);
// A REST offset: blanks around, a sign allowed, any size (beyond the range
// of a file it is the largest offset). The digits without leading zeros in
// `shown`; nullopt for a negative or non-numeric one.
std::optional<std::int64_t> parseRestOffset(std::string_view arg, std::string& shown);
// SITE CHMOD's permission bits: octal 0 to 777 only.
std::optional<unsigned> parseChmodBits(std::string_view mode);
// YYYYMMDDHHMMSS (UTC, years 1000 to 9999) as seconds since the epoch;
// nullopt for another text or a date that does not exist.
std::optional<std::int64_t> parseTimestamp(std::string_view text);
// The same form of a time (UTC).
std::string formatTimestamp(std::int64_t t);

}  // namespace kv::ftptext
