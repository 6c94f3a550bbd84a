#include "base/useragent.h"

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <exception>

#include "base/blocking.h"
#include "base/cmdvars.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/useragent_id.h"

namespace kv {

UserAgent& availableUserAgent(const std::shared_ptr<UserAgent>& ua) {
  if (!ua) throw OsError("The user agent is not available");
  return *ua;
}

UserAgent& availableUserAgent() {
  return availableUserAgent(Global::ua);
}

void DummyServer::log(int level, const std::string& msg) const {
  kv::log(level, "server %s: %s", id_, msg);
}

std::map<std::string, std::string> withUserAgentId(std::map<std::string, std::string> env) {
  env[kUserAgentIdEnv] = Global::snapshot()->uaId;
  return env;
}

CmdVars DummyServer::getVars() const {
  const auto s = Global::snapshot();
  CmdVars v = commonCmdVars(id_);
  const std::string serverDir = fs::join(s->serversDir, dir_);
  v["SERVER_DIR"] = serverDir;
  v["SERVER_DIRNAME"] = dir_;
  v["HOME"] = serverDir;
  v["DAEMON_ID"] = std::to_string(s->id);
  for (const char* name : {"START_MEMORY", "MAX_MEMORY", "PORT", "MAX_PLAYERS", "PID"})
    v[name] = "0";
  for (const char* name : {"TEMPLATE_DIR", "JAR_DIR", "TEMPLATE", "WORLD", "JAR_FILE", "JAR", "IP",
                           "PID_FILE", "WORKING_DIR"})
    v[name] = "";
  if (s->quotaEnabled) {
    v["QUOTA"] = "";
    v["QUOTA_BLOCKS"] = "";
  }
  return v;
}

const char* entryKindLetter(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "f";
    case EntryKind::Dir:
      return "d";
    case EntryKind::Any:
      break;
  }
  return "";
}

FileStat FileStat::fromFields(std::span<const std::int64_t> fields) {
  if (fields.size() < kPositions)
    throw ValueError("a file status needs " + std::to_string(kPositions) + " fields, got " +
                     std::to_string(fields.size()));
  FileStat st;
  for (std::size_t i = 0; i < kPositions; ++i) st.positions[i] = fields[i];
  st.mode = fields[0];
  st.ino = fields[1];
  st.dev = fields[2];
  st.nlink = fields[3];
  st.uid = fields[4];
  st.gid = fields[5];
  st.size = fields[6];
  st.atime = fields[7];
  st.mtime = fields[8];
  st.ctime = fields[9];
  const std::size_t n = fields.size() < kMaxFields ? fields.size() : kMaxFields;
  if (n > 10) st.atime = fields[10];
  if (n > 11) st.mtime = fields[11];
  if (n > 12) st.ctime = fields[12];
  if (n > 13) st.blksize = fields[13];
  if (n > 14) st.blocks = fields[14];
  if (n > 15) st.rdev = fields[15];
  return st;
}

FileStat FileStat::fromStat(const struct stat& s) {
  const std::int64_t fields[] = {
      static_cast<std::int64_t>(s.st_mode),        static_cast<std::int64_t>(s.st_ino),
      static_cast<std::int64_t>(s.st_dev),         static_cast<std::int64_t>(s.st_nlink),
      static_cast<std::int64_t>(s.st_uid),         static_cast<std::int64_t>(s.st_gid),
      static_cast<std::int64_t>(s.st_size),        static_cast<std::int64_t>(s.st_atim.tv_sec),
      static_cast<std::int64_t>(s.st_mtim.tv_sec), static_cast<std::int64_t>(s.st_ctim.tv_sec),
      static_cast<std::int64_t>(s.st_atim.tv_sec), static_cast<std::int64_t>(s.st_mtim.tv_sec),
      static_cast<std::int64_t>(s.st_ctim.tv_sec), static_cast<std::int64_t>(s.st_blksize),
      static_cast<std::int64_t>(s.st_blocks),      static_cast<std::int64_t>(s.st_rdev),
  };
  return fromFields(fields);
}

UserFile::UserFile(std::unique_ptr<UserFileBackend> backend, std::string name, Mode mode,
                   std::string encoding)
    : backend_(std::move(backend)),
      name_(std::move(name)),
      mode_(mode),
      encoding_(std::move(encoding)) {}

UserFile::~UserFile() {
  close();
}

void UserFile::requireOpen(Mode mode) const {
  if (closed_ || mode_ != mode || !backend_) throw OsError::fromErrno(EBADF, name_);
}

std::string UserFile::read(std::int64_t n) {
  requireOpen(Mode::Read);
  if (n < 0) {
    // The whole rest: a file that a server's user controls, so bounded.
    std::string rest = std::exchange(buf_, {});
    if (eof_) return rest;
    if (rest.size() > fs::kMaxUserFileSize) throw OsError::fromErrno(EFBIG, name_);
    rest += fs::readBounded([this](std::size_t max) { return backend_->read(max); }, name_,
                            fs::kMaxUserFileSize - rest.size());
    eof_ = true;
    return rest;
  }
  const std::size_t want = static_cast<std::size_t>(n);
  while (!eof_ && buf_.size() < want) {
    std::string more = backend_->read(want - buf_.size());
    if (more.empty())
      eof_ = true;
    else if (buf_.empty())
      buf_ = std::move(more);  // the usual case: a block read whole, not copied again
    else
      buf_ += more;
  }
  if (buf_.size() <= want) return std::exchange(buf_, {});
  std::string out = buf_.substr(0, want);
  buf_.erase(0, want);
  return out;
}

std::string UserFile::readLine() {
  requireOpen(Mode::Read);
  constexpr std::size_t chunk = 4096;
  std::size_t scanned = 0;
  for (;;) {
    const auto nl = buf_.find('\n', scanned);
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl + 1);
      buf_.erase(0, nl + 1);
      return line;
    }
    scanned = buf_.size();
    if (eof_) return std::exchange(buf_, {});
    std::string more = backend_->read(chunk);
    if (more.empty())
      eof_ = true;
    else
      buf_ += more;
  }
}

void UserFile::write(std::string_view data) {
  requireOpen(Mode::Write);
  try {
    backend_->write(data);
  } catch (const OsError&) {
    close();
    throw OsError(code_, errMsg_.empty() ? std::string("Error writing to file") : errMsg_);
  }
}

long UserFileBackend::readSome(std::string& buf, std::size_t max) {
  std::string more = read(max);
  buf += more;
  return static_cast<long>(more.size());
}

std::size_t UserFileBackend::writeSome(std::string_view data) {
  write(data);
  return data.size();
}

int UserFile::pollFd() const {
  if (closed_ || !backend_ || !encoding_.empty()) return -1;
  return backend_->pollFd();
}

long UserFile::readSome(std::string& buf, std::size_t max) {
  requireOpen(Mode::Read);
  if (!encoding_.empty()) throw OsError::fromErrno(EINVAL, name_);
  if (!buf_.empty()) {
    const std::size_t n = std::min(max, buf_.size());
    buf.append(buf_, 0, n);
    buf_.erase(0, n);
    return static_cast<long>(n);
  }
  if (eof_) return 0;
  const long n = backend_->readSome(buf, max == 0 ? 1 : max);
  if (n == 0) eof_ = true;
  return n;
}

std::size_t UserFile::writeSome(std::string_view data) {
  requireOpen(Mode::Write);
  if (!encoding_.empty()) throw OsError::fromErrno(EINVAL, name_);
  try {
    return backend_->writeSome(data);
  } catch (const OsError&) {
    // The reason is the program's end, waited for here (on an FTP loop too:
    // a failed upload's close is still to be handed off).
    blocking::KnownWait file(blocking::Kind::File, "a failed write's close");
    blocking::KnownWait child(blocking::Kind::Child, "a failed write's program end");
    blocking::KnownWait agent(blocking::Kind::UserAgent, "a failed write's program end");
    close();
    throw OsError(code_, errMsg_.empty() ? std::string("Error writing to file") : errMsg_);
  }
}

void UserFile::finish() noexcept {
  if (closed_) return;
  closed_ = true;
  buf_.clear();
  if (!backend_) return;
  try {
    const UserFileBackend::End end = backend_->finish();
    code_ = end.code;
    errMsg_ = end.errMsg;
  } catch (const OsError& e) {
    code_ = e.code() != 0 ? e.code() : -1;
    errMsg_ = e.what();
  } catch (const std::exception& e) {
    code_ = -1;
    errMsg_ = e.what();
  }
  backend_.reset();
}

void UserFile::close() noexcept {
  if (closed_) return;
  finish();
  if (!cleanStatus(code_)) {
    try {
      warning("Failed to close file: %s, %s", code_, errMsg_);
    } catch (...) {
      // Logging failed as well; close() must not throw.
    }
  }
}

void UserFile::closeChecked() {
  finish();
  if (!cleanStatus(code_)) throw OsError(code_, errMsg_);
}

}  // namespace kv
