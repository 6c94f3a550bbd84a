// The plugin download worker: one GET through the shared session, the body
// streamed into "<dest>._kv_tmp" beside the target (shortened to fit the
// name limit for a long name), then the files of the plugin's earlier
// install removed and the new one put in place under the target's name: a
// download that fails keeps the working plugin. The temporary file is made
// afresh (ServerDir::createFresh: whatever has its name goes first) with
// mode 0775 and goes on every outcome but the installation, which renames
// it over the target, so a server that has the old file open keeps reading
// the old bytes; the download ends with the server's stop, kill or removal
// and with the daemon's shut-down. It reports only through the server's
// plugin download (instance/plugindownload.h): status texts (the main loop
// shows the latest one per check), and finish() as its very last write on
// every path.

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "instance/serverviews.h"
#include "serverconf/svconfig.h"
#include "workers/bgplugin.h"
#include "workers/httpget.h"

namespace kv {

namespace {

// Progress is reported per piece of this many bytes.
constexpr std::uint64_t kPiece = 4096;

// Thrown out of the transfer's callbacks to end it with the failure named.
struct TempFileFailed {
  std::string error;
};
struct WriteFailed {
  std::string error;
};

// The text of a failed request: for an error status the code, its class,
// the reason phrase and the last address asked for.
std::string requestError(const HttpGetResult& r) {
  if (r.status >= 400 && r.status < 600)
    return std::to_string(r.status) + (r.status < 500 ? " Client Error: " : " Server Error: ") +
           r.reason + " for url: " + r.url;
  return r.error;
}

// One run of the worker, step by step; `failed` once a step has failed.
class Download {
 public:
  explicit Download(const PluginDownloadJob& job)
      : job_(job),
        s_(*job.params.server),
        file_(job.params.file),
        // "<dest>._kv_tmp", shortened to fit the name limit when the name is
        // long.
        tempFile_(fs::join(fs::dirname(job.params.dest),
                           downloadTempName("", fs::basename(job.params.dest), "._kv_tmp"))) {}

  void post(const std::string& text) {
    s_.pluginDownloadState().status(text);
    if (job_.posted) job_.posted(text);
  }
  void fail(const std::string& text) {
    post(text);
    failed = true;
  }

  void fetch();
  void close();
  void install();

  bool failed = false;

 private:
  HttpGetOptions options() const;
  HttpGetHandler handler();
  void progress();
  // The temporary file goes, if this run made it and it is still its own.
  void discard();

  const PluginDownloadJob& job_;
  PluginServer& s_;
  const std::string& file_;
  const std::string tempFile_;
  std::unique_ptr<FreshFile> out_;
  std::uint64_t size_ = 0, bytesRead_ = 0, pending_ = 0;
};

HttpGetOptions Download::options() const {
  HttpGetOptions options;
  if (job_.session) {
    options.userAgent = job_.session->userAgent;
    options.caFile = job_.session->caFile;
    if (!options.caFile && job_.session->verify) options.caFile = Global::caBundle();
    options.verify = job_.session->verify;
    options.cookies = job_.session->cookies;
  }
  options.timeoutSec = job_.timeoutSec;
  options.spaceDir = fs::dirname(job_.params.dest);
  // The server's stop, kill or removal ends its download.
  options.cancel = &s_.pluginDownloadState().cancelFlag();
  return options;
}

void Download::progress() {
  if (size_ != 0)
    post("Plugin download " +
         std::to_string(static_cast<std::int64_t>(static_cast<double>(bytesRead_) /
                                                  static_cast<double>(size_) * 100)) +
         "% completed");
}

HttpGetHandler Download::handler() {
  HttpGetHandler handler;
  handler.onStart = [this](std::uint64_t announced) {
    size_ = announced;
    try {
      // Made afresh, so two installs of one file never write into one file.
      out_ = job_.files->createFresh(tempFile_, 0775);
    } catch (const OsError& e) {
      throw TempFileFailed{e.what()};
    }
  };
  handler.onData = [this](std::string_view block) {
    try {
      out_->stream().write(block);
    } catch (const OsError& e) {
      throw WriteFailed{e.what()};
    }
    pending_ += block.size();
    while (pending_ >= kPiece) {
      pending_ -= kPiece;
      bytesRead_ += kPiece;
      progress();
    }
  };
  return handler;
}

void Download::fetch() {
  post("Starting download from " + job_.params.url);
  info("Starting download from %s", job_.params.url);
  std::optional<HttpGetResult> result;
  try {
    result = httpGet(job_.params.url, options(), handler());
  } catch (const TempFileFailed& e) {
    info("Failed to create temporary download file for plugin %s: %s", file_, e.error);
    fail("Failed to create temporary download file for plugin " + file_);
  } catch (const WriteFailed& e) {
    fail("Download failed for plugin " + file_ + ": " + e.error);
  }
  if (result && result->stage == HttpGetResult::Stage::RequestFailed)
    fail("Error downloading plugin " + file_ + ": " + requestError(*result));
  else if (result && result->stage == HttpGetResult::Stage::ReadFailed)
    fail("Download failed for plugin " + file_ + ": " + result->error);
  if (!failed && pending_ > 0) {
    bytesRead_ += pending_;
    progress();
  }
}

void Download::close() {
  // Closed on every path; a close that fails spoils the file.
  if (out_) {
    try {
      if (failed)
        out_->stream().close();
      else
        out_->stream().closeChecked();
    } catch (const OsError& e) {
      fail("Download failed for plugin " + file_ + ": " + e.what());
    }
  }
  if (!failed && bytesRead_ == 0) fail("Received an empty file!");
  if (failed) discard();
}

void Download::discard() {
  if (!out_) return;
  try {
    out_->discard();
  } catch (const OsError& e) {
    info("Failed to remove temporary file: %s", e.what());
  }
}

void Download::install() {
  post("Plugin download done, installing...");
  try {
    // Another install of the same file may have taken the name over since:
    // its file is not this one's to install or remove, and the working
    // plugin stays.
    out_->verify();
    // The new file is whole: only now do the old ones go.
    BgPlugin::removeOldFiles(job_);
    out_->install(job_.params.dest);
  } catch (const OsError& e) {
    post("Failed to install plugin " + file_ + "!");
    info("Failed to install plugin %s: %s", file_, e.what());
    failed = true;
    discard();
    return;
  }
  if (!out_->modeError().empty()) post("Changing permissions failed: " + out_->modeError());
  post("Plugin " + file_ + " successfully installed!");
}

}  // namespace

void BgPlugin::downloadPlugin(const PluginDownloadJob& job) {
  PluginServer& s = *job.params.server;
  bool failed = true;
  try {
    Download d(job);
    try {
      d.fetch();
      d.close();
      if (!d.failed) d.install();
      failed = d.failed;
    } catch (const std::exception& e) {
      d.post("Download failed for plugin " + job.params.file + ": " + e.what());
    }
  } catch (...) {
  }
  s.pluginDownloadState().finish(failed);
}

}  // namespace kv
