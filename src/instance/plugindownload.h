#pragma once
// The plugin download of one server: what is downloaded, and what the
// download worker and the main loop hand each other. The plugin installer
// (workers/bgplugin.h) starts a worker per download; the worker posts
// status texts and log lines, the server's downloadCheck timer relays them
// on the main loop and completes the install once the worker has finished.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv {

class PluginServer;

// One plugin download in progress, built by the plugin installer. The
// instance's own copy (PluginDownload::params) leaves `server` empty, since
// an instance holding itself would never be freed; the download worker's
// copy sets it, so the instance lives until the worker has ended.
struct PluginDownloadParams {
  std::string name;     // the plugin's name as the panel gives it
  std::string version;  // the plugin's version as the panel gives it
  std::string url;      // where it is downloaded from
  std::string dest;     // absolute: server directory, plugin directory, file
  std::string file;     // the downloaded file's name
  int svId = 0;
  std::shared_ptr<PluginServer> server;
  bool empty() const { return name.empty() && dest.empty() && file.empty(); }
};

class PluginDownload {
 public:
  // --- the hand-over ---
  // Main loop, before the worker starts: records what is downloaded and
  // clears the outcome and any cancel request.
  void start(PluginDownloadParams what);
  // The worker, as its very last write on every path: whether it failed,
  // then that it has finished (release order).
  void finish(bool failed);
  // Main loop: whether the worker has finished (acquire order: afterwards
  // everything the worker wrote before finish() is visible), and, once it
  // has, whether it failed.
  bool finished() const { return done_.load(std::memory_order_acquire); }
  bool failed() const { return error_.load(std::memory_order_relaxed); }

  // The server's stop, kill and removal ask for the end (main loop); the
  // worker's transfer ends once the flag is set.
  void cancel() { cancel_.store(true, std::memory_order_relaxed); }
  const std::atomic<bool>& cancelFlag() const { return cancel_; }

  // Any thread: makes `text` the pending status text (none: takes it) and
  // returns the text pending before.
  std::optional<std::string> status(std::optional<std::string> text = std::nullopt);
  // Any thread: the pending status text, left in place.
  std::optional<std::string> pendingStatus();
  // Any thread: a line for the server's log, written by the next check on
  // the main loop; takeLogLines hands them over in order.
  void logLine(std::string line);
  std::vector<std::string> takeLogLines();

  // What is downloaded (main loop only).
  PluginDownloadParams params;

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> error_{false};
  std::atomic<bool> cancel_{false};
  std::mutex lock_;
  std::optional<std::string> status_ = std::string();  // under lock_
  std::vector<std::string> logLines_;                  // under lock_
};

}  // namespace kv
