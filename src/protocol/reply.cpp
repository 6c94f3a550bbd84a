#include "protocol/reply.h"

namespace kv {

std::string oneLine(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

std::string escapeValue(const Value& v) {
  // Line breaks go first: made into spaces after escaping, a "\n:" would
  // turn into an unescaped " :" separator.
  std::string text = oneLine(v.str());
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == ':' && i > 0 && text[i - 1] == ' ') {
      out += "\\:";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string dictRowText(const Dict& row) {
  std::string out;
  for (const auto& [key, value] : row) {
    out += oneLine(key);
    out += " :";
    out += escapeValue(value);
    out += " :";
  }
  return out;
}

std::string statusLine(bool ok, std::string_view msg) {
  std::string out = ok ? ">OK" : ">ERROR";
  if (!msg.empty()) {
    out += " - ";
    out += oneLine(msg);
  }
  out.push_back('\n');
  return out;
}

std::string dataLine(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(' ');
  out += oneLine(text);
  out.push_back('\n');
  return out;
}

std::string dictRow(const Dict& row) {
  std::string out = " ";
  out += dictRowText(row);
  out.push_back('\n');
  return out;
}

std::string Reply::wire() const {
  switch (kind) {
    case Kind::Data:
      return dataLine(text);
    case Kind::Row:
      return dictRow(row);
    case Kind::Ack:
      return statusLine(true, text);
    case Kind::Nack:
      return statusLine(false, text);
  }
  return {};
}

Respond Respond::dataOnly() const {
  Fn inner = fn_;
  return Respond([inner](const Reply& r) {
    if (!r.isFinal() && inner) inner(r);
  });
}

}  // namespace kv
