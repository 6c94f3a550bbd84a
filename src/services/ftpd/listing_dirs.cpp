// The directories a listing holds (FtpFileSystem::ListedDir): by default
// listdir() and the batch forms, each batch a request of its own; the
// standard kind's keeps the directory open for the whole listing, so that a
// listing of many entries resolves its path once and reads the names and
// the status of each entry through the one descriptor.

#include <string>
#include <vector>

#include "base/fs.h"
#include "base/serverdir.h"
#include "services/ftpd/filesystem.h"

namespace kv {

namespace {

class RequestedDir : public FtpFileSystem::ListedDir {
 public:
  RequestedDir(FtpFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  std::vector<std::string> names() override { return fs_.listdir(path_); }
  std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names) override {
    return fs_.lstat(names, path_);
  }
  std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& names) override {
    return fs_.stat(names, path_);
  }

 private:
  FtpFileSystem& fs_;
  std::string path_;
};

class HeldDir : public FtpFileSystem::ListedDir {
 public:
  HeldDir(FtpFileSystem& fs, std::string path, HostServerDir::OpenDir dir)
      : fs_(fs), path_(std::move(path)), dir_(std::move(dir)) {}

  std::vector<std::string> names() override { return dir_.names(); }

  std::vector<std::optional<FileStat>> lstat(const std::vector<std::string>& names) override {
    std::vector<std::optional<FileStat>> out(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = entry(names[i], false);
    return out;
  }

  std::vector<std::optional<FileStat>> stat(const std::vector<std::string>& names) override {
    std::vector<std::optional<FileStat>> out(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) out[i] = entry(names[i], true);
    return out;
  }

 private:
  // A plain name is looked at in the open directory; anything else (and,
  // with `follow`, a link: where it leads is the jail's question) through
  // the file system's own path rules.
  std::optional<FileStat> entry(const std::string& name, bool follow) {
    const bool plain =
        !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
    std::optional<FileStat> st;
    if (plain) {
      st = dir_.lstat(name);
      if (!st || !(follow && st->isLink())) return st;
    }
    try {
      const std::string full = fs::join(path_, name);
      return follow ? fs_.stat(full) : fs_.lstat(full);
    } catch (const OsError&) {
      return std::nullopt;
    }
  }

  FtpFileSystem& fs_;
  std::string path_;
  HostServerDir::OpenDir dir_;
};

}  // namespace

std::unique_ptr<FtpFileSystem::ListedDir> FtpFileSystem::openListed(const std::string& path) {
  return std::make_unique<RequestedDir>(*this, path);
}

std::unique_ptr<FtpFileSystem::ListedDir> StandardFileSystem::openListed(const std::string& path) {
  return std::make_unique<HeldDir>(*this, path, dir_.openDir(resolvedRel(path)));
}

}  // namespace kv
