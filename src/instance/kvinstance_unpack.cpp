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
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <unordered_set>

#include "archive/ziparchive.h"
#include "base/cmdtemplate.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/unique_fd.h"
#include "base/useragent.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

// An archive with more members is refused whatever its size: each member is
// a file to create, and the check holds every name in memory.
constexpr std::uint64_t kMaxMembers = 100'000;

// What an unpack may fill of the free space: all but a twentieth, which
// stays for the servers and the daemon's own files.
std::uint64_t usable(std::uint64_t free) {
  return free - free / 20;
}

// The bytes an unprivileged account may still write on the file system that
// holds `dir`.
std::uint64_t freeSpace(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw OsError::fromErrno(errno, dir);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t blocks = st.f_bavail;
  const std::uint64_t size = st.f_frsize;
  return size != 0 && blocks > kMax / size ? kMax : blocks * size;
}

// Reads a file of the server's through the user agent at any offset. The
// central directory is read front to back, so one stream stays open while
// reads go on where the last one ended and is read ahead in chunks; a read
// elsewhere opens the next stream.
class UserAgentReader {
 public:
  UserAgentReader(UserAgent& ua, const UaServer& server, std::string path)
      : ua_(ua), server_(server), path_(std::move(path)) {}
  ~UserAgentReader() { close(); }
  UserAgentReader(const UserAgentReader&) = delete;
  UserAgentReader& operator=(const UserAgentReader&) = delete;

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
      stream_ = ua_.fileOpenRead(server_, path_, "", static_cast<std::int64_t>(at));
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

  UserAgent& ua_;
  const UaServer& server_;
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

}  // namespace

std::optional<std::string> MinecraftInstance::checkArchive(const std::string& file,
                                                           const std::string& dir, bool namesToo) {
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
  const std::string target = fs::join(svDir_, dir);
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t space = 0;
  std::vector<ZipArchive::Member> members;
  try {
    if (Global::multiuser) {
      if (!Global::ua) throw OsError("The user agent is not available");
      const std::string path = fs::join(dir, file);
      // The status is the path's own: a link's size is not the archive's.
      const FileStat st = Global::ua->fileStat(*this, path);
      if (st.isLink()) throw OsError(ELOOP, "The archive is a symbolic link", path);
      const std::int64_t size = st.size;
      auto reader = std::make_shared<UserAgentReader>(*Global::ua, *this, path);
      const ZipArchive z(path, static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0)),
                         [reader](std::uint64_t offset, char* buf, std::size_t n) {
                           return reader->readAt(offset, buf, n);
                         });
      count = z.memberCount();
      if (count <= kMaxMembers) bytes = ZipArchive::unpackedSize(z.members());
      // The server's account may keep the target directory from the
      // daemon; its file system is then the server directory's.
      try {
        space = freeSpace(target);
      } catch (const OsError&) {
        space = freeSpace(svDir_);
      }
    } else {
      const ZipArchive z(fs::join(target, file), ZipArchive::Open::CentralDirectory);
      count = z.memberCount();
      if (count <= kMaxMembers) {
        members = z.members();
        bytes = ZipArchive::unpackedSize(members);
      }
      space = freeSpace(target);
    }
  } catch (const Error& e) {
    return listingFailed(e.what());
  }
  if (count > kMaxMembers)
    return refuse(std::to_string(count) + " members, more than " + std::to_string(kMaxMembers));
  if (bytes > usable(space))
    return refuse(std::to_string(bytes) + " bytes unpacked, more than 95 % of the " +
                  std::to_string(space) + " bytes free");

  std::optional<LinkWalker> walker;
  if (Global::multiuser) {
    if (!namesToo) return std::nullopt;
    try {
      for (std::string& name : Global::ua->zipList(*this, fs::join(dir, file)))
        members.push_back({std::move(name), false, false});
    } catch (const Error& e) {
      return listingFailed(e.what());
    }
  } else {
    try {
      walker.emplace(target);
    } catch (const OsError& e) {
      return listingFailed(e.what());
    }
  }

  std::optional<Regex> forbidden;
  if (namesToo && !Global::forbiddenFiles.empty())
    forbidden =
        Global::safeReCompile(Global::forbiddenFiles, "forbiddenFiles", this, Regex::IGNORECASE);

  for (const ZipArchive::Member& m : members) {
    const bool invalid = (namesToo && ZipArchive::escapingName(m.name)) || m.isLink ||
                         (walker && walker->passesLink(m));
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
                                                          const std::string& dir, bool skipCheck) {
  if (unpackProc) return "inprogress";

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
  if (!Global::multiuser) {
    // The daemon's own account would write wherever the directory leads.
    if (!pathWithin(fs::realpath(svDir_), fs::realpath(cwd))) {
      log(logging::WARNING,
          "Refusing to unpack " + fs::basename(file) + ": Invalid file \"" + dir + "\"");
      return "invalid";
    }
  }
  if (auto refused = checkArchive(file, dir, !skipCheck)) return refused;

  log(logging::DEBUG, "Starting unpack: " + showArgv(argv));
  log(logging::INFO, "Starting unpack of " + fs::basename(file));
  try {
    if (Global::multiuser) {
      if (!Global::ua) throw OsError("The user agent is not available");
      std::vector<std::string> full = Global::ua->runCmd(*this, dir);
      full.insert(full.end(), argv.begin(), argv.end());
      argv = std::move(full);
    }
    unpackProc.emplace(
        ChildGroup::start(childOptions(std::move(argv), Global::multiuser ? "" : cwd), this));
  } catch (const Error& e) {
    return cannotStart(e.what());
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
}

}  // namespace kv
