#include "base/errors.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/sys.h"
#include "base/utf8.h"

namespace kv {

namespace {

constexpr int kMaxFrames = 64;

// "binary(_ZN2kv3fooEv+0x12) [0x5555]" -> "binary(kv::foo()+0x12) [0x5555]"
std::string demangleLine(const char* raw) {
  std::string line(raw);
  const auto open = line.find('(');
  const auto plus = line.find('+', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || plus == std::string::npos || plus <= open + 1) return line;
  const std::string mangled = line.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return line;
  return line.substr(0, open + 1) + name.get() + line.substr(plus);
}

}  // namespace

StackTrace StackTrace::capture(int skip) {
  void* buf[kMaxFrames];
  const int n = ::backtrace(buf, kMaxFrames);
  StackTrace t;
  const int first = 1 + (skip > 0 ? skip : 0);  // leave out capture() itself
  for (int i = first; i < n; ++i) t.frames_.push_back(buf[i]);
  return t;
}

std::string StackTrace::str() const {
  std::string out;
  if (frames_.empty()) return out;
  std::unique_ptr<char*, void (*)(void*)> syms(
      ::backtrace_symbols(frames_.data(), static_cast<int>(frames_.size())), std::free);
  const std::size_t n = frames_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = n - 1 - k;  // outermost first
    out += "  #" + std::to_string(k) + " ";
    if (syms) {
      out += demangleLine(syms.get()[i]);
    } else {
      char addr[32];
      std::snprintf(addr, sizeof addr, "[%p]", frames_[i]);
      out += addr;
    }
    out += '\n';
  }
  return out;
}

Error::Error(const std::string& message)
    : std::runtime_error(message), trace_(StackTrace::capture(1)) {}

namespace {

std::string osErrorText(int code, const std::string& text, const std::string& filename) {
  std::string s = "[Errno " + std::to_string(code) + "] " + text;
  if (!filename.empty()) s += ": " + quoted(filename);
  return s;
}

}  // namespace

OsError::OsError(const std::string& message) : Error(message) {}

OsError::OsError(int code, const std::string& strerror, const std::string& filename)
    : Error(osErrorText(code, strerror, filename)),
      code_(code),
      strerror_(strerror),
      filename_(filename) {}

OsError OsError::fromErrno(int code, const std::string& filename) {
  return OsError(code, sys::errnoText(code), filename);
}

namespace {

std::string quote(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  char buf[16];
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8::sequenceLength(s, i);
      if (n != 0 && !asciiOnly) {
        out.append(s, i, n);
        i += n;
        continue;
      }
      if (n != 0) {
        std::uint32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < n; ++k)
          cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        if (cp <= 0xFF)
          std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
        else if (cp <= 0xFFFF)
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        else
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
        out += buf;
        i += n;
        continue;
      }
    }
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out += '\'';
  return out;
}

}  // namespace

std::string quoted(const std::string& s) {
  return quote(s, false);
}

std::string quotedAscii(std::string_view s) {
  return quote(s, true);
}

std::string numberText(double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<std::int64_t>(v));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

NoSectionError::NoSectionError(const std::string& section)
    : ConfigError("No section: " + quoted(section)), section_(section) {}

NoOptionError::NoOptionError(const std::string& option, const std::string& section)
    : ConfigError("No option " + quoted(option) + " in section: " + quoted(section)),
      option_(option),
      section_(section) {}

InterpolationMissingOptionError::InterpolationMissingOptionError(const std::string& option,
                                                                 const std::string& section,
                                                                 const std::string& rawval,
                                                                 const std::string& reference)
    : InterpolationError("Bad value substitution:\n\tsection: [" + section + "]\n\toption : " +
                         option + "\n\tkey    : " + reference + "\n\trawval : " + rawval + "\n") {}

InterpolationDepthError::InterpolationDepthError(const std::string& option,
                                                 const std::string& section,
                                                 const std::string& rawval)
    : InterpolationError("Value interpolation too deeply recursive:\n\tsection: [" + section +
                         "]\n\toption : " + option + "\n\trawval : " + rawval + "\n") {}

ParsingError::ParsingError(const std::string& filename)
    : ConfigError("File contains parsing errors"),
      message_("File contains parsing errors: " + filename),
      filename_(filename) {}

ParsingError::ParsingError(const std::string& filename, const std::string& message)
    : ConfigError(message), message_(message), filename_(filename) {}

void ParsingError::append(int lineno, const std::string& line) {
  errors_.emplace_back(lineno, line);
  char num[16];
  std::snprintf(num, sizeof num, "%2d", lineno);
  message_ += "\n\t[line " + std::string(num) + "]: " + quoted(line);
}

MissingSectionHeaderError::MissingSectionHeaderError(const std::string& filename, int lineno,
                                                     const std::string& line)
    : ParsingError(filename, "File contains no section headers.\nfile: " + filename +
                                 ", line: " + std::to_string(lineno) + "\n" + quoted(line)),
      lineno_(lineno),
      line_(line) {}

}  // namespace kv
