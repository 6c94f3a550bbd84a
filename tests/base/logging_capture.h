#pragma once
// Helpers for the logging tests: a handler that keeps its lines, and a
// fixture that puts the process-wide logging state back after each test.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/logging/logging.h"

namespace kv::test {

class CaptureHandler : public logging::Handler {
 public:
  // Lines carry only the message unless another formatter is installed.
  CaptureHandler() { setFormatter(std::make_shared<logging::Formatter>("%(message)s")); }

  void log(int level, std::string_view line) override {
    if (failNext) {
      failNext = false;
      throw std::runtime_error("handler failure");
    }
    std::lock_guard g(mu);
    levels.push_back(level);
    lines.emplace_back(line);
  }
  void flush() override { ++flushes; }
  void close() override { ++closes; }

  std::vector<std::string> take() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }

  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int> levels;
  bool failNext = false;
  int flushes = 0;
  int closes = 0;
};

// Restores a clean dispatcher: no handlers, root level DEBUG, lock on.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    logging::coreLogger().clearHandlers();
    logging::logger().setLevel(logging::DEBUG);
    logging::setSync(true);
  }
  std::shared_ptr<CaptureHandler> capture() {
    auto h = std::make_shared<CaptureHandler>();
    logging::logger().addHandler(h);
    return h;
  }
};

}  // namespace kv::test
