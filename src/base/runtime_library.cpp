/*
 * Loads a library under a mutex on first use and keeps its handle; symbol() goes through that same
 * load.
 */
#include "base/runtime_library.h"

#include <dlfcn.h>

#include <cstdlib>

namespace kv {

void* RuntimeLibrary::handle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (handle_) return handle_;
  void* h = ::dlopen(file_, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    fail_(std::string(what_) + " cannot be loaded: " + (e ? e : file_));
    std::abort();  // a Fail throws
  }
  if (init_) {
    try {
      // mutex_ is still held here, so an Init must look symbols up with find(h, ...); calling
      // handle() would deadlock.
      init_(h);
    } catch (...) {
      ::dlclose(h);
      throw;
    }
  }
  handle_ = h;
  return handle_;
}

void* RuntimeLibrary::symbol(const char* name) {
  void* p = ::dlsym(handle(), name);
  if (!p) {
    fail_(std::string(what_) + " has no " + name);
    std::abort();  // a Fail throws
  }
  return p;
}

void* RuntimeLibrary::find(void* handle, const char* name) {
  // Takes no lock and never triggers a load.
  return ::dlsym(handle, name);
}

}  // namespace kv
