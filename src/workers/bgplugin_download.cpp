// The plugin download worker: one GET through the shared session, the body
// streamed into "<dest>._kv_tmp" beside the target (shortened to fit the
// name limit for a long name), then the files of the plugin's earlier
// install removed and the new one put in place under the target's name: a
// download that fails keeps the working plugin. The temporary file is made
// afresh (whatever has its name goes first, then it is created
// exclusively) and goes on every outcome but the installation; the
// download ends with the server's stop, kill or removal and with the
// daemon's shut-down. It reports only through the server's download fields:
// status texts through downloadStatus (the main loop shows the latest one
// per check), downloadError on failure, and downloadDone as its very last
// write, with release order, on every path.
//
// Single-user mode: the temporary file is opened in the plugin directory
// (opened beneath the server directory) without following a link at its
// name, gets mode 0775 on its descriptor and is renamed over the target, so
// a server that has the old file open keeps reading the old bytes, and a
// link planted under the temporary name is never written through.
// Multi-user mode: the user agent writes the temporary file and moves it as
// the server's own account.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/useragent.h"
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

void writeAll(int fd, std::string_view data, const std::string& shown) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError::fromErrno(errno, shown);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void BgPlugin::downloadPlugin(const PluginDownloadJob& job) {
  MinecraftInstance& s = *job.params.server;
  const std::string& url = job.params.url;
  const std::string& dest = job.params.dest;
  const std::string& file = job.params.file;
  const std::string destName = fs::basename(dest);
  // "<dest>._kv_tmp", shortened to fit the name limit when the name is long.
  const std::string tempName = downloadTempName("", destName, "._kv_tmp");
  const std::string tempFile = fs::join(fs::dirname(dest), tempName);
  bool failed = false;
  const auto post = [&s, &job](const std::string& text) {
    s.downloadStatus(text);
    if (job.posted) job.posted(text);
  };

  try {
    post("Starting download from " + url);
    info("Starting download from %s", url);

    HttpGetOptions options;
    if (job.session) {
      options.userAgent = job.session->userAgent;
      options.caFile = job.session->caFile;
      options.verify = job.session->verify;
      options.cookies = job.session->cookies;
    }
    options.timeoutSec = job.timeoutSec;
    options.spaceDir = fs::dirname(dest);
    // The server's stop, kill or removal ends its download.
    options.cancel = &s.downloadCancel;

    std::optional<pluginfiles::Dir> dir;
    UniqueFd out;
    std::unique_ptr<UserFile> uaOut;
    std::optional<std::string> chmodError;
    // Whether this run made the temporary file, which then goes on every
    // outcome but the installation.
    bool created = false;
    struct stat mine {};
    const auto removeTemp = [&] {
      if (!created) return;
      created = false;
      try {
        if (job.multiuser) {
          if (!Global::ua) throw OsError("The user agent is not available");
          Global::ua->fileDelete(s, tempFile);
        } else if (dir) {
          dir->unlinkIn(tempName);
        }
      } catch (const OsError& e) {
        info("Failed to remove temporary file: %s", e.what());
      }
    };
    std::uint64_t size = 0, bytesRead = 0, pending = 0;
    const auto progress = [&] {
      if (size != 0)
        post("Plugin download " +
             std::to_string(static_cast<std::int64_t>(static_cast<double>(bytesRead) /
                                                      static_cast<double>(size) * 100)) +
             "% completed");
    };

    HttpGetHandler handler;
    handler.onStart = [&](std::uint64_t announced) {
      size = announced;
      try {
        // Whatever has the name goes first (a stale file, a planted link:
        // removing a link never touches its target); the file is then made
        // afresh, so two installs of one file never write into one file: the
        // one that loses the race cannot create it.
        if (job.multiuser) {
          if (!Global::ua) throw OsError("The user agent is not available");
          try {
            if (Global::ua->fileExists(s, tempFile)) Global::ua->fileDelete(s, tempFile);
          } catch (const OsError&) {
            // The open below reports what is wrong with the name.
          }
          uaOut = Global::ua->fileOpenWrite(s, tempFile);
          created = true;
        } else {
          dir.emplace(job.svDir, fs::dirname(dest));
          try {
            dir->unlinkIn(tempName);
          } catch (const OsError& e) {
            if (e.code() != ENOENT) throw;
          }
          out = dir->openFile(tempName, O_WRONLY | O_CREAT | O_EXCL, 0666);
          created = true;
          if (::fstat(out.get(), &mine) != 0) throw OsError::fromErrno(errno, tempFile);
          if (::fchmod(out.get(), 0775) != 0)
            chmodError = OsError::fromErrno(errno, tempFile).what();
        }
      } catch (const OsError& e) {
        throw TempFileFailed{e.what()};
      }
    };
    handler.onData = [&](std::string_view block) {
      try {
        if (uaOut)
          uaOut->write(block);
        else
          writeAll(out.get(), block, tempFile);
      } catch (const OsError& e) {
        throw WriteFailed{e.what()};
      }
      pending += block.size();
      while (pending >= kPiece) {
        pending -= kPiece;
        bytesRead += kPiece;
        progress();
      }
    };

    std::optional<HttpGetResult> result;
    try {
      result = httpGet(url, options, handler);
    } catch (const TempFileFailed& e) {
      info("Failed to create temporary download file for plugin %s: %s", file, e.error);
      post("Failed to create temporary download file for plugin " + file);
      failed = true;
    } catch (const WriteFailed& e) {
      post("Download failed for plugin " + file + ": " + e.error);
      failed = true;
    }
    if (result && result->stage == HttpGetResult::Stage::RequestFailed) {
      post("Error downloading plugin " + file + ": " + requestError(*result));
      failed = true;
    } else if (result && result->stage == HttpGetResult::Stage::ReadFailed) {
      post("Download failed for plugin " + file + ": " + result->error);
      failed = true;
    }
    if (!failed && pending > 0) {
      bytesRead += pending;
      progress();
    }

    // Closed on every path; a close that fails spoils the file.
    try {
      if (uaOut) {
        if (failed)
          uaOut->close();
        else
          uaOut->closeChecked();
      }
      if (out && ::close(out.release()) != 0 && !failed) throw OsError::fromErrno(errno, tempFile);
    } catch (const OsError& e) {
      post("Download failed for plugin " + file + ": " + e.what());
      failed = true;
    }

    if (!failed && bytesRead == 0) {
      post("Received an empty file!");
      failed = true;
    }
    if (failed) removeTemp();
    if (!failed) {
      post("Plugin download done, installing...");
      bool installed = true;
      try {
        if (!job.multiuser) {
          // Another install of the same file may have taken the name over
          // since: its file is not this one's to install or remove, and the
          // working plugin stays.
          const std::optional<struct stat> named = dir->stat(tempFile);
          if (!named || named->st_dev != mine.st_dev || named->st_ino != mine.st_ino) {
            created = false;
            throw OsError("the temporary file was replaced: " + tempFile);
          }
        }
        // The new file is whole: only now do the old ones go.
        removeOldFiles(job);
        if (job.multiuser) {
          if (!Global::ua) throw OsError("The user agent is not available");
          Global::ua->fileMove(s, tempFile, dest);
        } else {
          dir->renameIn(tempName, destName);
        }
      } catch (const OsError& e) {
        post("Failed to install plugin " + file + "!");
        info("Failed to install plugin %s: %s", file, e.what());
        failed = true;
        installed = false;
        removeTemp();
      }
      if (installed) {
        if (chmodError) post("Changing permissions failed: " + *chmodError);
        post("Plugin " + file + " successfully installed!");
      }
    }
  } catch (const std::exception& e) {
    failed = true;
    try {
      post("Download failed for plugin " + file + ": " + e.what());
    } catch (...) {
    }
  } catch (...) {
    failed = true;
  }
  if (failed) s.downloadError.store(true, std::memory_order_relaxed);
  s.downloadDone.store(true, std::memory_order_release);
}

}  // namespace kv
