// main() of every test executable: GoogleTest with one more listener, which
// fails a test that leaves threads, descriptors or child processes behind
// (support/leftovers.h). The next test then starts from the same process
// state as the first.

#include <gtest/gtest.h>

#include <thread>

#include "support/leftovers.h"
#include "support/sanitizers.h"

namespace {

class LeftoverCheck : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { kv::test::recordTestStart(); }
  // Listeners hear of a test's end in reverse order: this one before the
  // result printer, so a failure added here is shown with the test.
  void OnTestEnd(const ::testing::TestInfo&) override {
    const std::string left = kv::test::leftovers();
    if (!left.empty()) ADD_FAILURE() << "the test left behind:\n" << left;
  }
};

}  // namespace

int main(int argc, char** argv) {
#ifdef KV_THREAD_SANITIZER
  // ThreadSanitizer starts a background thread of its own with the first
  // thread the program makes, and keeps it to the end. Made here, before the
  // first test, it belongs to the state every test starts from.
  std::thread([] {}).join();
#endif
  kv::test::recordProgramStart();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverCheck);
  return RUN_ALL_TESTS();
}
