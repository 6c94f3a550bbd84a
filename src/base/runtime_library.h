// A shared library that its first user loads at run time (dlopen) instead of
// the program linking it, and the lookup of its functions. The loaders of the
// optional libraries (zip, TLS, HTTP, MariaDB client) are each one such object
// plus forwarding functions with the library's own names and signatures.
#pragma once

#include <mutex>
#include <string>

namespace kv {

class RuntimeLibrary {
 public:
  // Throws the error type the library's callers expect, with `message`.
  using Fail = void (*)(const std::string& message);
  // Runs once on the fresh handle, before any function is looked up; throws
  // where the library cannot be used (the handle is then closed again, and
  // the next call of handle() tries again).
  using Init = void (*)(void* handle);

  // `file`: the soname to load; `what`: how messages name the library.
  constexpr RuntimeLibrary(const char* file, const char* what, Fail fail, Init init = nullptr)
      : file_(file), what_(what), fail_(fail), init_(init) {}
  RuntimeLibrary(const RuntimeLibrary&) = delete;
  RuntimeLibrary& operator=(const RuntimeLibrary&) = delete;

  // The loaded library (symbols bound now, kept local), loaded on the first
  // call. Thread-safe; where it cannot be loaded, fails with "<what> cannot be
  // loaded: <reason>" and the next call tries again.
  void* handle();

  // The function `name` of the library, as type Fn; fails with "<what> has
  // no <name>" where the library lacks it.
  template <class Fn>
  Fn function(const char* name) {
    return reinterpret_cast<Fn>(symbol(name));
  }

  // The symbol `name` of an open handle, or null (for an Init).
  static void* find(void* handle, const char* name);

 private:
  void* symbol(const char* name);

  const char* file_;
  const char* what_;
  Fail fail_;
  Init init_;
  std::mutex mutex_;
  void* handle_ = nullptr;
};

// A Fail that throws Error(message).
template <class Error>
[[noreturn]] void throwAs(const std::string& message) {
  throw Error(message);
}

}  // namespace kv

// The function `name` of `library`, looked up on the first call and kept.
#define KV_RUNTIME_FUNCTION(library, name)                               \
  ([] {                                                                  \
    static const auto fn = (library).function<decltype(&::name)>(#name); \
    return fn;                                                           \
  }())
