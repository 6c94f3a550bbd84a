#pragma once
// The daemon's exception hierarchy.
//
//   Error                 base; remembers the call stack where it was made, so
//                         that Global::bug can show where an error came from
//   ├─ ValueError         a value of the right kind but unusable ("1.5" as int)
//   ├─ TypeError          a value of the wrong kind (null where a number is due)
//   ├─ RegexError         a regular expression that does not compile
//   ├─ OsError            the file error family: errno + text (+ file name);
//   │                     path refusals and copy errors derive from it
//   └─ ConfigError        the INI reader's family (see kvconfigparser.h)
//      ├─ NoSectionError, NoOptionError
//      ├─ InterpolationError
//      │  ├─ InterpolationMissingOptionError
//      │  └─ InterpolationDepthError
//      └─ ParsingError
//         └─ MissingSectionHeaderError
//
// Catch by the family a caller can handle (OsError for "the file operation
// failed", ConfigError for "the configuration is unusable"); everything else
// goes to Global::bug at the dispatch boundary.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// A captured call stack: raw return addresses, symbolised only when shown.
class StackTrace {
 public:
  StackTrace() = default;
  // Captures the caller's stack, leaving out `skip` innermost frames besides
  // capture() itself.
  static StackTrace capture(int skip = 0);

  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  // One line per frame, outermost call first, each "  #N <symbol>\n".
  std::string str() const;

 private:
  std::vector<void*> frames_;
};

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  // Where the error was made (usually the throw site).
  const StackTrace& stackTrace() const { return trace_; }

 private:
  StackTrace trace_;
};

class ValueError : public Error {
 public:
  using Error::Error;
};

class TypeError : public Error {
 public:
  using Error::Error;
};

// A pattern that the regular-expression engine refused; offset is the byte
// position in the pattern where the engine stopped.
class RegexError : public Error {
 public:
  RegexError(const std::string& message, std::size_t offset = 0)
      : Error(message), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// The file error family. what() is "[Errno N] text" or "[Errno N] text: 'name'",
// or only the message when the daemon raised it itself (code() == 0 and no
// text from the system).
class OsError : public Error {
 public:
  // An error the daemon raises itself: only a message.
  explicit OsError(const std::string& message);
  // A system error: errno, its text and optionally the file name concerned.
  OsError(int code, const std::string& strerror, const std::string& filename = {});
  // The current value of errno, with the system's text for it.
  static OsError fromErrno(int code, const std::string& filename = {});

  int code() const { return code_; }
  const std::string& strerror() const { return strerror_; }
  const std::string& filename() const { return filename_; }

 private:
  int code_ = 0;
  std::string strerror_;
  std::string filename_;
};

// Renders a value as a quoted literal for messages: single quotes, with
// backslash, quote, control characters and bytes that are not valid UTF-8
// escaped ('\n', '\x00', '\xff').
std::string quoted(const std::string& s);
// The same with every character past ASCII escaped as well, by its code
// point ('\xe9', '\u20ac', '\U0001f600'): for text that must stay ASCII.
std::string quotedAscii(std::string_view s);

// A number for a message: a whole number without a fraction ("2000"), any
// other as printf's %g does it ("0.5", "1e+20", "inf").
std::string numberText(double v);

class ConfigError : public Error {
 public:
  using Error::Error;
};

// "No section: 'name'"
class NoSectionError : public ConfigError {
 public:
  explicit NoSectionError(const std::string& section);
  const std::string& section() const { return section_; }

 private:
  std::string section_;
};

// "No option 'opt' in section: 'sec'"
class NoOptionError : public ConfigError {
 public:
  NoOptionError(const std::string& option, const std::string& section);
  const std::string& option() const { return option_; }
  const std::string& section() const { return section_; }

 private:
  std::string option_;
  std::string section_;
};

class InterpolationError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

// A "%(name)s" reference whose name is not defined.
class InterpolationMissingOptionError : public InterpolationError {
 public:
  InterpolationMissingOptionError(const std::string& option, const std::string& section,
                                  const std::string& rawval, const std::string& reference);
};

// References still unresolved after the pass limit (chains too long, loops).
class InterpolationDepthError : public InterpolationError {
 public:
  InterpolationDepthError(const std::string& option, const std::string& section,
                          const std::string& rawval);
};

// Lines that are neither comments, headers, options nor continuations. The
// message grows with every append().
class ParsingError : public ConfigError {
 public:
  explicit ParsingError(const std::string& filename);
  void append(int lineno, const std::string& line);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& filename() const { return filename_; }
  const std::vector<std::pair<int, std::string>>& errors() const { return errors_; }

 protected:
  ParsingError(const std::string& filename, const std::string& message);
  std::string message_;

 private:
  std::string filename_;
  std::vector<std::pair<int, std::string>> errors_;
};

// Content before the first section header of a file.
class MissingSectionHeaderError : public ParsingError {
 public:
  MissingSectionHeaderError(const std::string& filename, int lineno, const std::string& line);
  int lineno() const { return lineno_; }
  const std::string& line() const { return line_; }

 private:
  int lineno_;
  std::string line_;
};

}  // namespace kv
