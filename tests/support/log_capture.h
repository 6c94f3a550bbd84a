#pragma once
// The tests' one log capture: a handler that keeps every line handed to it,
// a scope that makes it the only handler of the root logger, and a fixture
// that puts the process-wide logging state back after each test.
//
//   auto log = std::make_shared<CaptureHandler>("%(levelname)s %(message)s");
//   logging::logger().addHandler(log);
//   ...
//   EXPECT_TRUE(log->waitFor("WARNING Query timed out"));
//
// Lines are kept as the formatter made them (with their newline) in `lines`,
// next to their levels; texts() gives them without the newline. Reads
// through the methods are safe while other threads log.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging/logging.h"
#include "support/lines.h"

namespace kv::test {

class CaptureHandler : public logging::Handler {
 public:
  // `format` for the formatter; the default keeps only the message.
  explicit CaptureHandler(const std::string& format = "%(message)s") {
    setFormatter(std::make_shared<logging::Formatter>(format));
  }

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

  // The lines so far, and the list of lines emptied (the levels stay).
  std::vector<std::string> take() {
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  }
  // The lines so far without their trailing newline.
  std::vector<std::string> texts() const {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (std::string l : lines) {
      while (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(std::move(l));
    }
    return out;
  }
  // How many lines contain `text`.
  int count(std::string_view text) const {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  bool contains(std::string_view text) const { return count(text) > 0; }
  // Whether a line is exactly `line` (its newline aside).
  bool has(std::string_view line) const {
    for (const auto& l : texts())
      if (l == line) return true;
    return false;
  }
  // Waits (up to a generous limit) until some line contains `text`.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout = kWaitTimeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!contains(text)) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // pacing between polls
    }
    return true;
  }

  mutable std::mutex mu;
  std::vector<std::string> lines;
  std::vector<int> levels;
  bool failNext = false;
  int flushes = 0;
  int closes = 0;
};

// While it lives, a CaptureHandler is the root logger's only handler.
class ScopedCapture {
 public:
  explicit ScopedCapture(const std::string& format = "%(levelname)s %(message)s")
      : h_(std::make_shared<CaptureHandler>(format)) {
    logging::logger().clearHandlers();
    logging::logger().addHandler(h_);
  }
  ~ScopedCapture() { logging::logger().clearHandlers(); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> lines() const { return h_->texts(); }
  bool has(std::string_view line) const { return h_->has(line); }
  CaptureHandler& handler() { return *h_; }

 private:
  std::shared_ptr<CaptureHandler> h_;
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
  std::shared_ptr<CaptureHandler> capture(const std::string& format = "%(message)s") {
    auto h = std::make_shared<CaptureHandler>(format);
    logging::logger().addHandler(h);
    return h;
  }
};

}  // namespace kv::test
