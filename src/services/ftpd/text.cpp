#include "services/ftpd/text.h"

#include <cctype>
#include <cstdio>

namespace kv::ftptext {

std::optional<LineFramer::Event> LineFramer::next() {
  const std::size_t end = buf_.find("\r\n");
  if (end != std::string::npos) {
    if (end > kMaxLine) {
      // The bytes before the line end go; the line end itself then closes
      // an empty line.
      buf_.erase(0, end);
      return Event{Event::TooLong, {}};
    }
    Event e{Event::Line, buf_.substr(0, end)};
    buf_.erase(0, end + 2);
    return e;
  }
  // A CR at the end may be the first half of a line end.
  const std::size_t held = !buf_.empty() && buf_.back() == '\r' ? buf_.size() - 1 : buf_.size();
  if (held > kMaxLine) {
    buf_.erase(0, held);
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
    if (i + 1 >= line.size()) break;
    const unsigned char cmd = static_cast<unsigned char>(line[i + 1]);
    if (cmd == IAC) {
      out += line[i];
      ++i;
    } else if (cmd >= WILL && cmd <= DONT) {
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
  c.name = std::string(line.substr(0, sp));
  for (char& ch : c.name)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (sp != std::string_view::npos) c.arg = std::string(line.substr(sp + 1));
  return c;
}

bool badPathBytes(std::string_view arg) {
  return arg.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

std::string escapeForLog(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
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

}  // namespace kv::ftptext
