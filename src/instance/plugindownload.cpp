/*
 * Hands a download's outcome over through atomics and its texts under one mutex.
 */
#include "instance/plugindownload.h"

#include <utility>

namespace kv {

void PluginDownload::start(PluginDownloadParams what) {
  done_.store(false, std::memory_order_relaxed);
  error_.store(false, std::memory_order_relaxed);
  cancel_.store(false, std::memory_order_relaxed);
  what.server = nullptr;
  params = std::move(what);
}

void PluginDownload::finish(bool failed) {
  // Stored before the release below, so whoever sees finished() true also reads the right
  // failed().
  if (failed) error_.store(true, std::memory_order_relaxed);
  done_.store(true, std::memory_order_release);
}

std::optional<std::string> PluginDownload::status(std::optional<std::string> text) {
  std::lock_guard<std::mutex> g(lock_);
  std::optional<std::string> previous = std::move(status_);
  // A moved-from optional still holds a value, so this assignment is what empties it when `text`
  // is none.
  status_ = std::move(text);
  return previous;
}

std::optional<std::string> PluginDownload::pendingStatus() {
  std::lock_guard<std::mutex> g(lock_);
  return status_;
}

void PluginDownload::logLine(std::string line) {
  std::lock_guard<std::mutex> g(lock_);
  logLines_.push_back(std::move(line));
}

std::vector<std::string> PluginDownload::takeLogLines() {
  std::lock_guard<std::mutex> g(lock_);
  // Leaves an empty list, so no line is handed over twice.
  return std::exchange(logLines_, {});
}

}  // namespace kv
