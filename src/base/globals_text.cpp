// Global's text conversion, safe regular expressions and error reports.

#include <cxxabi.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/utf8.h"

namespace kv {

namespace {

std::string localeCodeset() {
  // The C library loads and frees a locale's data under a lock of its own,
  // which the thread checker cannot see, in several functions of its own:
  // one lock of ours puts calls from several threads in an order it sees
  // (a call is rare, and it costs nothing beside the load).
  static std::mutex loading;
  const std::lock_guard<std::mutex> lock(loading);
  // A private locale object: setlocale() would change the whole process.
  locale_t loc = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0))
    loc = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) return "ANSI_X3.4-1968";
  const char* cs = ::nl_langinfo_l(CODESET, loc);
  std::string name = cs && *cs ? cs : "ANSI_X3.4-1968";
  ::freelocale(loc);
  return name;
}

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

// Type, message and (for our own errors) the stack where it was made, of
// the exception being handled.
std::string describeCurrentException() {
  const std::exception_ptr ep = std::current_exception();
  if (!ep) return "no exception is being handled\n";
  const std::type_info* type = abi::__cxa_current_exception_type();
  const std::string typeName = type ? demangle(type->name()) : "unknown";
  std::string message, trace;
  try {
    std::rethrow_exception(ep);
  } catch (const Error& e) {
    message = e.what();
    trace = e.stackTrace().str();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  std::string out = "\n";
  out += trace.empty() ? "  (no stack recorded where it was raised)\n" : "Raised at:\n" + trace;
  out += typeName + ": " + message + "\n";
  return out;
}

Regex compileFailed(std::string_view name, const std::string& description, ServerLog* server) {
  std::string label;
  if (!name.empty()) {
    label = " ";
    label.append(name);
  }
  if (server) {
    std::string msg = "Failed to compile expression";
    msg.append(label).append(": ").append(description);
    server->log(logging::WARN, msg);
  } else {
    warn("Failed to compile expression%s: %s", label, description);
  }
  return Regex::never();
}

}  // namespace

std::string Global::saveDecode(std::string_view s) {
  return utf8::repair(s);
}

Value Global::saveDecode(const Value& s) {
  if (!s.isText()) return s;
  return Value(utf8::repair(s.asText()));
}

std::string Global::streamEncoding(std::string_view codeset) {
  // The C and POSIX locales name plain ASCII; a daemon started without
  // locale settings (a service manager's default) would otherwise turn every
  // byte above 127 of a console into a replacement character.
  static constexpr std::string_view kAscii[] = {"ANSI_X3.4-1968", "ANSI_X3.4-1986", "ASCII",
                                                "US-ASCII", "646"};
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
      if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
  };
  for (std::string_view ascii : kAscii)
    if (same(codeset, ascii)) return "UTF-8";
  return std::string(codeset);
}

std::string Global::encodingIn() {
  return streamEncoding(localeCodeset());
}

std::string Global::encodingOut() {
  return streamEncoding(localeCodeset());
}

Regex Global::safeReCompile(std::string_view exp, std::string_view name, ServerLog* server,
                            unsigned flags) {
  try {
    return Regex(exp, flags);
  } catch (const RegexError& e) {
    return compileFailed(name, e.what(), server);
  }
}

Regex Global::safeReCompile(const char* exp, std::string_view name, ServerLog* server,
                            unsigned flags) {
  if (!exp) return compileFailed(name, "expected a text expression, got None", server);
  return safeReCompile(std::string_view(exp), name, server, flags);
}

Regex Global::safeReCompile(const Value& exp, std::string_view name, ServerLog* server,
                            unsigned flags) {
  if (!exp.isText()) {
    static const char* const kinds[] = {"None", "bool", "int", "float", "text"};
    return compileFailed(
        name, std::string("expected a text expression, got ") + kinds[static_cast<int>(exp.type())],
        server);
  }
  return safeReCompile(std::string_view(exp.asText()), name, server, flags);
}

void Global::bug() noexcept {
  try {
    error("An Exception occurred: %s", describeCurrentException());
    std::string stack = "\n";
    stack.append(StackTrace::capture(1).str());
    error("Full call stack: %s", stack);
    error("Please report this error to %s!", snapshot()->bugContact);
  } catch (...) {
    // Reporting must never become a second failure.
  }
}

}  // namespace kv
