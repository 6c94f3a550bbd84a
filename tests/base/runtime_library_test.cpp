/*
 * Runs RuntimeLibrary against a library name that does not exist and against libm.so.6, checking
 * error texts, function look-up and the set-up hook. Failures arrive as LoadError through throwAs,
 * and failureOf() turns them into text to compare. The hook and its test share initCalls and
 * initFails, so the test sets both before it creates the library.
 */
#include "base/runtime_library.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

namespace {

struct LoadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

int initCalls = 0;
bool initFails = false;

void countingInit(void* handle) {
  // Counted before anything can fail, so that a refused set-up counts as well.
  ++initCalls;
  ASSERT_NE(kv::RuntimeLibrary::find(handle, "cos"), nullptr);
  if (initFails) throw LoadError("set-up refused");
}

std::string failureOf(kv::RuntimeLibrary& lib) {
  try {
    lib.handle();
  } catch (const LoadError& e) {
    return e.what();
  }
  return "(loaded)";
}

TEST(RuntimeLibrary, AMissingLibraryFailsWithItsNameAndIsTriedAgain) {
  kv::RuntimeLibrary lib("libkv-no-such-library.so.0", "test library", kv::throwAs<LoadError>);
  const std::string first = failureOf(lib);
  EXPECT_EQ(first.rfind("test library cannot be loaded: ", 0), 0u) << first;
  EXPECT_NE(first.find("libkv-no-such-library.so.0"), std::string::npos) << first;
  EXPECT_EQ(failureOf(lib), first);
}

TEST(RuntimeLibrary, FunctionsAreLookedUpAndAMissingOneIsNamed) {
  kv::RuntimeLibrary lib("libm.so.6", "maths library", kv::throwAs<LoadError>);
  const auto cosine = lib.function<double (*)(double)>("cos");
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(lib.handle(), lib.handle());
  try {
    lib.function<void (*)()>("kv_no_such_function");
    FAIL() << "no error";
  } catch (const LoadError& e) {
    EXPECT_STREQ(e.what(), "maths library has no kv_no_such_function");
  }
}

TEST(RuntimeLibrary, TheSetUpRunsOnceAndAFailedOneIsRunAgain) {
  initCalls = 0;
  initFails = true;
  kv::RuntimeLibrary lib("libm.so.6", "maths library", kv::throwAs<LoadError>, countingInit);
  EXPECT_EQ(failureOf(lib), "set-up refused");
  EXPECT_EQ(initCalls, 1);
  initFails = false;
  EXPECT_EQ(failureOf(lib), "(loaded)");
  lib.function<double (*)(double)>("cos");
  lib.handle();
  // One refused and one successful run; the function() and handle() calls after the success add
  // none.
  EXPECT_EQ(initCalls, 2);
}

}  // namespace
