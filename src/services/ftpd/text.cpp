/*
 * Turns bytes from an FTP control connection into log text and commands, parses the arguments of
 * data and file commands, and cleans text for replies. Bytes pass through feed and come out of
 * next, which is to be called until it returns nothing, since one feed may hold several lines. A
 * framed line goes to receive, which splits it and uses passwordCommand to decide what the log and
 * the command may show. Only the framer keeps state, a buffer and an offset; the other functions
 * work on their arguments alone, and the parsers report bad input as nullopt.
 */
#include "services/ftpd/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <ctime>

#include "base/strings.h"

namespace kv::ftptext {

void LineFramer::feed(std::string_view data) {
  if (at_ > 0) {
    buf_.erase(0, at_);
    at_ = 0;
  }
  buf_.append(data);
}

std::string LineFramer::takeRest() {
  std::string rest = buf_.substr(at_);
  // The copy has to come first: clear also resets the offset it was cut at.
  clear();
  return rest;
}

std::optional<LineFramer::Event> LineFramer::next() {
  const std::size_t end = buf_.find("\r\n", at_);
  if (end != std::string::npos) {
    // Exactly 2048 bytes before the CR LF still make a line; 2049 are too long.
    if (end - at_ > kMaxLine) {
      // The bytes before the line end go; the line end itself then closes
      // an empty line.
      at_ = end;
      return Event{Event::TooLong, {}};
    }
    Event e{Event::Line, buf_.substr(at_, end - at_)};
    at_ = end + 2;
    return e;
  }
  // A CR at the end may be the first half of a line end.
  const std::size_t held =
      !buf_.empty() && buf_.back() == '\r' ? buf_.size() - 1 - at_ : buf_.size() - at_;
  // The held-back CR keeps 2048 bytes plus CR waiting, as an LF may still complete a legal line.
  // The subtraction can't wrap, because the offset never moves past a trailing CR.
  if (held > kMaxLine) {
    // A trailing CR stays in the buffer, so an LF that comes next closes an empty line.
    at_ += held;
    return Event{Event::TooLong, {}};
  }
  return std::nullopt;
}

std::string stripTelnet(std::string_view line) {
  constexpr unsigned char IAC = 255, WILL = 251, DONT = 254;
  std::string out;
  out.reserve(line.size());
  for (std::size_t i = 0; i < line.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if (c != IAC) {
      out += line[i];
      continue;
    }
    // An IAC with nothing after it is dropped; there is no state to carry it over to another line.
    if (i + 1 >= line.size()) break;
    const unsigned char cmd = static_cast<unsigned char>(line[i + 1]);
    if (cmd == IAC) {
      out += line[i];
      ++i;
    } else if (cmd >= WILL && cmd <= DONT) {
      // With the loop's own step this passes three bytes. If the option byte is missing, the index
      // just runs beyond the end and the loop stops.
      i += 2;  // the option byte goes too
    } else {
      ++i;
    }
  }
  return out;
}

Command splitCommand(std::string_view line) {
  const std::size_t sp = line.find(' ');
  Command c;
  // Without a blank, sp is npos and the whole line becomes the name.
  c.name = std::string(line.substr(0, sp));
  for (char& ch : c.name)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  // Just one blank is consumed: "CWD  a" gives the argument " a".
  if (sp != std::string_view::npos) c.arg = std::string(line.substr(sp + 1));
  return c;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// The result is a view into the argument, so it is valid only as long as the caller's bytes are.
std::string_view passwordCommand(std::string_view line) {
  // Whatever a client puts before its first word (control bytes, blanks,
  // bytes outside ASCII such as a no-break space or a byte-order mark) is
  // passed over: some servers and clients take such a line for PASS.
  std::size_t start = 0;
  while (start < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[start]);
    if (c > 0x20 && c < 0x7f) break;
    ++start;
  }
  // The word is the printable ASCII that follows; one that merely starts
  // with PASS (glued to its argument) or ends with it (XPASS) carries a
  // password just the same.
  std::size_t end = start;
  while (end < line.size()) {
    const unsigned char c = static_cast<unsigned char>(line[end]);
    if (c <= 0x20 || c >= 0x7f) break;
    ++end;
  }
  const std::string_view word = line.substr(start, end - start);
  const auto isPass = [](std::string_view four) {
    for (std::size_t i = 0; i < 4; ++i) {
      const char c =
          four[i] >= 'a' && four[i] <= 'z' ? static_cast<char>(four[i] - 'a' + 'A') : four[i];
      if (c != "PASS"[i]) return false;
    }
    return true;
  };
  // Shorter words can't match, and the size - 4 below would wrap for them.
  if (word.size() < 4) return {};
  // "PASSsecret" yields just "PASS", so the glued password is not returned. Testing the start
  // before the end matters: "PASSmypass" would otherwise come back whole.
  if (isPass(word.substr(0, 4))) return word.substr(0, 4);
  if (isPass(word.substr(word.size() - 4))) return word;
  return {};
}

Received receive(const std::string& line) {
  Received r;
  r.cmd = splitCommand(line);
  const std::string_view secret = passwordCommand(line);
  if (secret.empty()) {
    r.logText = escapeForLog(line);
    return r;
  }
  // The mask has a fixed length and so doesn't tell how long the password is.
  r.logText = escapeForLog(secret) + " ******";
  if (r.cmd.name != "PASS") {
    // A password behind another byte, or glued to its word: no PASS
    // command, but its unknown-command reply must not name the password.
    r.cmd.arg.clear();
    // A line that begins with a blank was split into an empty name, which stays empty; "XPASS x"
    // gets the masked name.
    if (!r.cmd.name.empty()) r.cmd.name = "PASS ******";
  }
  return r;
}

bool badPathBytes(std::string_view arg) {
  // The explicit length is needed: the literal starts with NUL, and a view built without it would
  // be empty.
  return arg.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string escapeForLog(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    // Testing quote for zero first keeps a NUL byte from matching "no quote" and going out raw; it
    // reaches the \x00 form instead.
    if (ch == '\\' || (quote && ch == quote)) {
      out += '\\';
      out += ch;
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string recordQuote(std::string_view text) {
  // Text holding both kinds of quote gets double quotes outside and its inner double quotes
  // escaped.
  const char q = text.find('\'') != std::string_view::npos ? '"' : '\'';
  return q + escapeForLog(text, q) + q;
}

std::string replySafe(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return out;
}

std::string doubleQuotes(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

std::string capitalize(std::string_view text) {
  std::string out(text);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    out[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
  }
  return out;
}

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A decimal of at most `max` (6 digits at most), or -1.
long number(std::string_view s, long max) {
  // Leading zeros count towards the six digits, and the limit keeps the sum far from overflow.
  if (!digits(s) || s.size() > 6) return -1;
  long v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v <= max ? v : -1;
}

// The canonical text of a numeric address of `family` (an IPv4 address
// mapped into IPv6 written as IPv4), or empty.
std::string canonicalIp(int family, const std::string& text) {
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(family, text.c_str(), buf) != 1) return {};
  char out[INET6_ADDRSTRLEN];
  if (!::inet_ntop(family, buf, out, sizeof out)) return {};
  std::string ip = out;
  // The dot tells a mapped address from one like "::ffff:1:2:3", which starts the same but is real
  // IPv6.
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) ip = ip.substr(7);
  return ip;
}

}  // namespace

std::optional<HostPort> parsePort(std::string_view arg) {
  long n[6];
  int count = 0;
  for (;;) {
    const auto comma = arg.find(',');
    // Checked before the store, so a seventh field never writes past the array.
    if (count == 6) return std::nullopt;
    n[count] = number(strings::trim(arg.substr(0, comma), " "), 65535);
    if (n[count] < 0 || (count < 4 && n[count] > 255)) return std::nullopt;
    ++count;
    if (comma == std::string_view::npos) break;
    arg.remove_prefix(comma + 1);
  }
  if (count != 6) return std::nullopt;
  // "4,1" gives 4 * 256 + 1 = 1025. Either part may exceed 255, so "0,2121" gives 2121, while
  // "256,0" makes 65536 and is refused below.
  const long port = n[4] * 256 + n[5];
  if (port > 65535) return std::nullopt;
  return HostPort{std::to_string(n[0]) + "." + std::to_string(n[1]) + "." + std::to_string(n[2]) +
                      "." + std::to_string(n[3]),
                  static_cast<int>(port)};
}

std::optional<HostPort> parseEprt(std::string_view arg, std::string& proto) {
  proto.clear();
  if (arg.size() < 2 || (arg[0] >= '0' && arg[0] <= '9')) return std::nullopt;
  const char d = arg[0];
  std::string_view parts[4];
  int count = 0;
  std::string_view rest = arg.substr(1);
  for (;;) {
    const auto at = rest.find(d);
    if (count == 4) return std::nullopt;
    parts[count++] = rest.substr(0, at);
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  if (count != 4 || !parts[3].empty() || !digits(parts[0]) || parts[0].size() > 6)
    return std::nullopt;
  // Set before the address and port are checked, so it is filled even when those fail. A family
  // other than "2" is parsed as IPv4, so the caller must look at proto even on success.
  proto = std::string(parts[0]);
  const int family = proto == "2" ? AF_INET6 : AF_INET;
  const std::string ip = canonicalIp(family, std::string(parts[1]));
  const long port = number(parts[2], 65535);
  if (ip.empty() || port < 0) return std::nullopt;
  return HostPort{ip, static_cast<int>(port)};
}

std::optional<std::int64_t> parseRestOffset(std::string_view arg, std::string& shown) {
  std::string_view t = strings::trim(arg, " ");
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (!digits(t)) return std::nullopt;
  while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
  // "-0" passes as zero, since the zeros were stripped first.
  if (negative && t != "0") return std::nullopt;
  shown = std::string(t);
  // Eighteen digits always fit in 64 bits. Longer numbers all become the maximum, while shown
  // keeps the digits as sent.
  if (t.size() > 18) return INT64_MAX;
  std::int64_t v = 0;
  for (char c : t) v = v * 10 + (c - '0');
  return v;
}

std::optional<unsigned> parseChmodBits(std::string_view mode) {
  if (mode.empty() || mode.size() > 4) return std::nullopt;
  unsigned bits = 0;
  for (char c : mode) {
    if (c < '0' || c > '7') return std::nullopt;
    bits = bits * 8 + static_cast<unsigned>(c - '0');
  }
  // Four digits are allowed for a leading zero: "0755" passes, "1755" does not.
  if (bits > 0777) return std::nullopt;
  return bits;
}

std::optional<std::int64_t> parseTimestamp(std::string_view s) {
  if (s.size() != 14 || !digits(s)) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  // Four-digit years only: the reply writes the time back in this form.
  if (num(0, 4) < 1000) return std::nullopt;
  std::tm tm{};
  tm.tm_year = num(0, 4) - 1900;
  tm.tm_mon = num(4, 2) - 1;
  tm.tm_mday = num(6, 2);
  tm.tm_hour = num(8, 2);
  tm.tm_min = num(10, 2);
  tm.tm_sec = num(12, 2);
  std::tm check = tm;
  // timegm rewrites its argument into a real date: February 30 turns into a day in March, and the
  // comparison below then refuses it. The result itself isn't tested, as -1 is also the valid
  // second before the epoch.
  const time_t t = ::timegm(&check);
  if (check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon || check.tm_mday != tm.tm_mday ||
      check.tm_hour != tm.tm_hour || check.tm_min != tm.tm_min || check.tm_sec != tm.tm_sec)
    return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string formatTimestamp(std::int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  // Fails when the year doesn't fit the tm field; the caller then gets an empty string.
  if (!::gmtime_r(&tt, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

}  // namespace kv::ftptext
