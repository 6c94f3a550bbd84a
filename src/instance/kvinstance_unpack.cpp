// Archive unpack with a member check.
//
// An archive is unpacked by the unpack command (by default unzip) in a child
// of its own session, collected later by unpackTimer; one unpack per server
// at a time. Before the command starts, the archive's central directory is
// read in-process (multi-user: its bytes through the user agent, under the
// server's account) and the archive is refused when it holds more than
// kMaxMembers members or its members add up to more than the free space of
// the target file system less a reserve: an archive can claim a thousand
// times its own size, and unpacking it would fill the disk every server
// shares. These bounds hold for every unpack.
//
// The member check then refuses an archive in which a member would land
// outside the target directory or matches the forbidden-file pattern. The
// first refused member decides. An unpack the caller trusts (skipCheck)
// skips these name checks.
//
// Single-user unpacks run under the daemon's own account, which can write
// far more than the server directory, so they get three checks more, also
// when the name checks are skipped (a trusted archive does not make a
// trusted target directory): no member may be a symbolic link (one that a
// later member or a later archive writes through), no member may lead
// through a link that already exists in the target directory, and the
// target directory itself must resolve inside the server directory.
// Multi-user unpacks run under the server's account, which the system
// confines.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "archive/bounds.h"
#include "archive/ziparchive.h"
#include "base/cmdtemplate.h"
#include "base/diskspace.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/regex.h"
#include "base/serverdir.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

using archivebounds::kMaxMembers;

// Reads a file of the server directory at any offset. The
// central directory is read front to back, so one stream stays open while
// reads go on where the last one ended and is read ahead in chunks; a read
// elsewhere opens the next stream.
class ServerDirReader {
 public:
  ServerDirReader(ServerDir& dir, std::string path) : dir_(dir), path_(std::move(path)) {}
  ~ServerDirReader() { close(); }
  ServerDirReader(const ServerDirReader&) = delete;
  ServerDirReader& operator=(const ServerDirReader&) = delete;

  std::size_t readAt(std::uint64_t offset, char* buf, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const std::uint64_t at = offset + done;
      if ((at < chunkStart_ || at - chunkStart_ >= chunk_.size()) && !fill(at)) break;
      const auto from = static_cast<std::size_t>(at - chunkStart_);
      const std::size_t k = std::min(n - done, chunk_.size() - from);
      std::memcpy(buf + done, chunk_.data() + from, k);
      done += k;
    }
    return done;
  }

 private:
  static constexpr std::int64_t kChunk = 1 << 20;

  // The chunk at `at`; false at the end of the file.
  bool fill(std::uint64_t at) {
    if (!stream_ || at != streamPos_) {
      close();
      stream_ = dir_.openRead(path_, static_cast<std::int64_t>(at));
      streamPos_ = at;
    }
    chunk_ = stream_->read(kChunk);
    chunkStart_ = streamPos_;
    streamPos_ += chunk_.size();
    return !chunk_.empty();
  }

  void close() {
    if (!stream_) return;
    try {
      stream_->closeChecked();
    } catch (const OsError&) {
      // Ending a read early may end the request badly; what was read stands.
    }
    stream_.reset();
  }

  ServerDir& dir_;
  std::string path_;
  std::unique_ptr<UserFile> stream_;
  std::uint64_t streamPos_ = 0;
  std::string chunk_;
  std::uint64_t chunkStart_ = 0;
};

// Walks the directories a member's name passes through, below the unpack
// directory, without following links: true when one of them exists as a
// symbolic link. Prefixes already found harmless are remembered.
class LinkWalker {
 public:
  explicit LinkWalker(const std::string& dir)
      : root_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!root_) throw OsError::fromErrno(errno, dir);
  }

  bool passesLink(const ZipArchive::Member& m) {
    // Both slashes separate: unzip turns backslashes of archives from other
    // systems into directory separators.
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < m.name.size(); ++i)
      if (m.name[i] == '/' || m.name[i] == '\\') ends.push_back(i);
    // A directory member's own last component is entered too (unzip sets
    // its mode and times).
    if (m.isDir) ends.push_back(m.name.size());
    for (std::size_t end : ends) {
      std::string prefix = m.name.substr(0, end);
      for (char& c : prefix)
        if (c == '\\') c = '/';
      if (prefix.empty() || safe_.count(prefix)) continue;
      struct stat st {};
      if (::fstatat(root_.get(), prefix.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return true;
      safe_.insert(std::move(prefix));
    }
    return false;
  }

 private:
  UniqueFd root_;
  std::unordered_set<std::string> safe_;
};

// The reading of one archive, for the check and for the member list of a
// plugin download, in the user mode decided once per reading (archiveSide):
// the daemon reads it beneath the server directory and adds the link checks
// of its own account (HostArchive), or the server's account reads it
// through the user agent (AgentArchive).
class ArchiveSide {
 public:
  virtual ~ArchiveSide() = default;
  // Reads the central directory: the member count, and while it is within
  // kMaxMembers the unpacked size; the free space of the target file system.
  // Throws Error.
  virtual void readBounds() = 0;
  // Readies the member check of `members`: false when this mode makes none.
  // Throws Error.
  virtual bool beginCheck(bool namesToo) = 0;
  // Whether a member leads through a link that exists in the target
  // directory.
  virtual bool passesLink(const ZipArchive::Member&) { return false; }
  // The names of the archive's members in its order, read afresh. Throws
  // Error.
  virtual std::vector<std::string> memberNames() = 0;

  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t space = 0;
  std::vector<ZipArchive::Member> members;
};

class HostArchive : public ArchiveSide {
 public:
  // `path` is the archive's, relative to the server directory `svDir` or
  // absolute inside it, `target` the directory it unpacks into.
  HostArchive(const std::string& svDir, std::string target, std::string path)
      : dir_(svDir), target_(std::move(target)), path_(std::move(path)) {}

  void readBounds() override {
    const ZipArchive z = open(ZipArchive::Open::CentralDirectory);
    count = z.memberCount();
    if (count <= kMaxMembers) {
      members = z.members();
      bytes = ZipArchive::unpackedSize(members);
    }
    space = diskspace::read(target_).free;
  }
  // Every unpack gets the link checks, the trusted one too.
  bool beginCheck(bool) override {
    walker_.emplace(target_);
    return true;
  }
  bool passesLink(const ZipArchive::Member& m) override { return walker_->passesLink(m); }
  // Each local header is compared with the central directory too: one that
  // disagrees fails the listing.
  std::vector<std::string> memberNames() override {
    std::vector<std::string> names;
    for (ZipArchive::Member& m : open(ZipArchive::Open::Checked).members())
      names.push_back(std::move(m.name));
    return names;
  }

 private:
  // One descriptor, read at the offsets the zip reader asks for: a checked
  // open reads every local header, wherever it lies.
  ZipArchive open(ZipArchive::Open how) {
    const std::int64_t size = dir_.stat(path_).size;
    const std::string shown = fs::join(dir_.path(), path_);
    auto fd = std::make_shared<UniqueFd>(dir_.openFile(path_, O_RDONLY));
    return ZipArchive(
        shown, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
        [fd, shown](std::uint64_t offset, char* buf, std::size_t n) {
          std::size_t done = 0;
          while (done < n) {
            const ssize_t r =
                ::pread(fd->get(), buf + done, n - done, static_cast<off_t>(offset + done));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) throw OsError::fromErrno(errno, shown);
            if (r == 0) break;
            done += static_cast<std::size_t>(r);
          }
          return done;
        },
        how);
  }

  HostServerDir dir_;
  std::string target_;
  std::string path_;
  std::optional<LinkWalker> walker_;
};

class AgentArchive : public ArchiveSide {
 public:
  // `path` is the archive's, relative to the server directory `svDir` or
  // absolute inside it, `target` the directory it unpacks into; `files` are
  // the server's.
  AgentArchive(const UaServer& server, std::shared_ptr<ServerDir> files, std::string svDir,
               std::string target, std::string path)
      : server_(server),
        svDir_(std::move(svDir)),
        target_(std::move(target)),
        path_(std::move(path)),
        files_(std::move(files)) {}

  void readBounds() override {
    // The status is the path's own: a link's size is not the archive's.
    const FileStat st = files_->stat(path_);
    if (st.isLink()) throw OsError(ELOOP, "The archive is a symbolic link", path_);
    const std::int64_t size = st.size;
    auto reader = std::make_shared<ServerDirReader>(*files_, path_);
    const ZipArchive z(path_, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                       [reader](std::uint64_t offset, char* buf, std::size_t n) {
                         return reader->readAt(offset, buf, n);
                       });
    count = z.memberCount();
    if (count <= kMaxMembers) bytes = ZipArchive::unpackedSize(z.members());
    // The server's account may keep the target directory from the daemon;
    // its file system is then the server directory's.
    try {
      space = diskspace::read(target_).free;
    } catch (const OsError&) {
      space = diskspace::read(svDir_).free;
    }
  }
  // The account's own rights confine what it writes: only the names are
  // checked, and a trusted unpack is not checked at all.
  bool beginCheck(bool namesToo) override {
    if (!namesToo) return false;
    for (std::string& name : memberNames()) members.push_back({std::move(name), false, false});
    return true;
  }
  std::vector<std::string> memberNames() override {
    return availableUserAgent().zipList(server_, path_);
  }

 private:
  const UaServer& server_;
  std::string svDir_;
  std::string target_;
  std::string path_;
  std::shared_ptr<ServerDir> files_;
};

// The reading of the archive `file` (absolute, or relative to `dir`) that
// unpacks into `dir` below the server directory `svDir`, in the daemon's
// user mode: the one place an archive's reading asks for it.
std::unique_ptr<ArchiveSide> archiveSide(const UaServer& server, std::shared_ptr<ServerDir> files,
                                         bool multiuser, const std::string& svDir,
                                         const std::string& file, const std::string& dir) {
  const std::string target = fs::join(svDir, dir);
  if (multiuser)
    return std::make_unique<AgentArchive>(server, std::move(files), svDir, target,
                                          fs::join(dir, file));
  return std::make_unique<HostArchive>(svDir, target, fs::join(dir, file));
}

}  // namespace

// What a reading found, for the checks on the loop (judgeArchive).
struct MinecraftInstance::ArchiveReading {
  std::optional<std::string> boundsFailed;  // the central directory's error
  std::optional<std::string> checkFailed;   // the member list's error
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t space = 0;
  bool checked = false;  // the member check is made
  std::vector<ZipArchive::Member> members;
  // Per member, whether it leads through a link, up to the first that does.
  std::vector<bool> throughLink;
  // The member names (when asked for), or why they could not be read.
  std::optional<std::vector<std::string>> names;
  std::string namesFailed;
};

std::shared_ptr<MinecraftInstance::ArchiveReading> MinecraftInstance::readArchive(
    const UaServer& who, std::shared_ptr<ServerDir> files, bool multiuser, const std::string& svDir,
    const std::string& file, const std::string& dir, bool namesToo, bool wantNames) {
  auto r = std::make_shared<ArchiveReading>();
  const auto side = [&] { return archiveSide(who, files, multiuser, svDir, file, dir); };
  // Whether the checks can still pass (the forbidden names are the loop's
  // to judge): the names are read only then, as the unpack's start does.
  const bool passes = [&] {
    const std::unique_ptr<ArchiveSide> archive = side();
    try {
      archive->readBounds();
    } catch (const Error& e) {
      r->boundsFailed = e.what();
      return false;
    }
    r->count = archive->count;
    r->bytes = archive->bytes;
    r->space = archive->space;
    if (archivebounds::refusal(r->count, r->bytes, r->space)) return false;
    try {
      r->checked = archive->beginCheck(namesToo);
    } catch (const Error& e) {
      r->checkFailed = e.what();
      return false;
    }
    if (!r->checked) return true;
    r->members = std::move(archive->members);
    for (const ZipArchive::Member& m : r->members) {
      const bool through = !m.isLink && archive->passesLink(m);
      r->throughLink.push_back(through);
      if (m.isLink || through || (namesToo && ZipArchive::escapingName(m.name))) return false;
    }
    return true;
  }();
  if (wantNames && passes) {
    try {
      r->names = side()->memberNames();
    } catch (const Error& e) {
      r->namesFailed = e.what();
    }
  }
  return r;
}

std::optional<std::vector<std::string>> MinecraftInstance::readingNames(const ArchiveReading& read,
                                                                        std::string& failed) {
  if (!read.names) failed = read.namesFailed;
  return read.names;
}

std::vector<std::string> MinecraftInstance::archiveMembers(const std::string& file,
                                                           const std::string& dir) {
  return archiveSide(*this, files(), Global::multiuser, svDir_, file, dir)->memberNames();
}

std::optional<std::string> MinecraftInstance::checkArchive(const std::string& file,
                                                           const std::string& dir, bool namesToo) {
  return judgeArchive(
      *readArchive(*this, files(), Global::multiuser, svDir_, file, dir, namesToo, false), file,
      namesToo);
}

std::optional<std::string> MinecraftInstance::judgeArchive(const ArchiveReading& archive,
                                                           const std::string& file, bool namesToo) {
  const std::string shown = fs::basename(file);
  const auto listingFailed = [&](const std::string& why) {
    log(logging::DEBUG, "Archive listing failed: " + why);
    log(logging::WARNING, "Cannot check archive: " + file);
    return std::optional<std::string>("invalid");
  };
  const auto refuse = [&](const std::string& why) {
    log(logging::WARNING, "Refusing to unpack " + shown + ": " + why);
    return std::optional<std::string>("invalid");
  };

  // The bounds, from the central directory.
  if (archive.boundsFailed) return listingFailed(*archive.boundsFailed);
  if (auto why = archivebounds::refusal(archive.count, archive.bytes, archive.space))
    return refuse(*why);
  if (archive.checkFailed) return listingFailed(*archive.checkFailed);
  if (!archive.checked) return std::nullopt;

  std::optional<Regex> forbidden;
  if (namesToo && !Global::forbiddenFiles.empty())
    forbidden =
        Global::safeReCompile(Global::forbiddenFiles, "forbiddenFiles", this, Regex::IGNORECASE);

  for (std::size_t i = 0; i < archive.members.size(); ++i) {
    const ZipArchive::Member& m = archive.members[i];
    const bool through = i < archive.throughLink.size() && archive.throughLink[i];
    const bool invalid = (namesToo && ZipArchive::escapingName(m.name)) || m.isLink || through;
    if (invalid) {
      log(logging::WARNING, "Refusing to unpack " + shown + ": Invalid file \"" + m.name + "\"");
      return "invalid";
    }
    if (forbidden && forbidden->test(m.name)) {
      log(logging::WARNING, "Refusing to unpack " + shown + ": Forbidden file \"" + m.name + "\"");
      return "forbidden";
    }
  }
  return std::nullopt;
}

std::optional<std::string> MinecraftInstance::startUnpack(const std::string& file,
                                                          const std::string& dir, bool skipCheck,
                                                          const ArchiveReading* read,
                                                          UnpackLaunch* later) {
  if (unpackProc || unpackStarting_) return "inprogress";

  const auto cannotStart = [&](const std::string& why) {
    log(logging::DEBUG, "Archive unpack command failed: " + why);
    log(logging::WARNING, "Cannot unpack archive: " + file);
    return std::optional<std::string>("invalid");
  };

  CmdVars vars = getVars(true);
  // Taken literally: a name that looks like a placeholder stays that name,
  // so the command unpacks the archive that was checked.
  vars["FILE"] = CmdVar(!file.empty() && file.front() == '/' ? file : "./" + file);
  std::vector<std::string> argv;
  try {
    argv = Global::buildCmd(Global::unpackCmd, vars);
    if (argv.empty()) throw OsError("The unpack command is empty");
  } catch (const Error& e) {
    return cannotStart(e.what());
  }

  const std::string cwd = fs::join(svDir_, dir);
  if (files()->workingDirLeadsOut(dir)) {
    log(logging::WARNING,
        "Refusing to unpack " + fs::basename(file) + ": Invalid file \"" + dir + "\"");
    return "invalid";
  }
  if (auto refused =
          read ? judgeArchive(*read, file, !skipCheck) : checkArchive(file, dir, !skipCheck))
    return refused;

  log(logging::DEBUG, "Starting unpack: " + showArgv(argv));
  log(logging::INFO, "Starting unpack of " + fs::basename(file));
  try {
    if (Global::multiuser) {
      std::vector<std::string> full = availableUserAgent().runCmd(*this, dir);
      full.insert(full.end(), argv.begin(), argv.end());
      argv = std::move(full);
    }
  } catch (const Error& e) {
    return cannotStart(e.what());
  }
  UnpackLaunch launch{file, std::move(argv), Global::multiuser ? "" : cwd};
  if (later) {
    unpackStarting_ = true;
    *later = std::move(launch);
    return std::nullopt;
  }
  return launchUnpack(std::move(launch));
}

std::optional<std::string> MinecraftInstance::launchUnpack(UnpackLaunch launch) {
  unpackStarting_ = false;
  try {
    unpackProc.emplace(ChildGroup::start(childOptions(std::move(launch.argv), launch.cwd), this));
  } catch (const Error& e) {
    log(logging::DEBUG, std::string("Archive unpack command failed: ") + e.what());
    log(logging::WARNING, "Cannot unpack archive: " + launch.file);
    return std::optional<std::string>("invalid");
  }
  if (unpackTimer) unpackTimer->start();
  return std::nullopt;
}

void MinecraftInstance::getUnpackStatus() {
  if (!unpackProc) {
    if (unpackTimer) unpackTimer->stop();
    return;
  }
  const auto status = unpackProc->tryWait();
  if (!status) return;
  const int code = status->returnCode();
  log(logging::INFO,
      code == 0 ? "Unpack done." : "Unpack failed with error " + std::to_string(code));
  unpackProc.reset();
  if (restoring_) endRestore(code);
}

}  // namespace kv
