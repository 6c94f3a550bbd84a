// AgentServerDir: a server's files worked on by the user agent, under the
// server's own account.

#include <cstdio>
#include <map>

#include "base/dirlinks.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/serverdir.h"

namespace kv {

namespace {

class AgentFreshFile : public FreshFile {
 public:
  AgentFreshFile(std::shared_ptr<UserAgent> ua, const UaServer& server, std::string path,
                 std::unique_ptr<UserFile> stream)
      : ua_(std::move(ua)), server_(server), path_(std::move(path)), stream_(std::move(stream)) {}

  UserFile& stream() override { return *stream_; }
  void verify() override {}
  void install(const std::string& to) override {
    ua_->fileMove(server_, path_, to);
    mine_ = false;
  }
  void discard() override {
    if (!mine_) return;
    mine_ = false;
    ua_->fileDelete(server_, path_);
  }
  const std::string& modeError() const override { return none_; }

 private:
  std::shared_ptr<UserAgent> ua_;
  const UaServer& server_;
  std::string path_;
  std::unique_ptr<UserFile> stream_;
  bool mine_ = true;
  std::string none_;
};

}  // namespace

UserAgent& AgentServerDir::ua() const {
  return availableUserAgent(ua_);
}

std::unique_ptr<UserFile> AgentServerDir::openRead(const std::string& path, std::int64_t offset) {
  return ua().fileOpenRead(server_, path, "", offset);
}

std::unique_ptr<UserFile> AgentServerDir::openWrite(const std::string& path) {
  return ua().fileOpenWrite(server_, path);
}

std::unique_ptr<FreshFile> AgentServerDir::createFresh(const std::string& path, mode_t /*mode*/) {
  UserAgent& agent = ua();
  try {
    if (agent.fileExists(server_, path)) agent.fileDelete(server_, path);
  } catch (const OsError&) {
    // The open below reports what is wrong with the name.
  }
  std::unique_ptr<UserFile> stream = agent.fileOpenWrite(server_, path);
  return std::make_unique<AgentFreshFile>(ua_, server_, path, std::move(stream));
}

void AgentServerDir::copyIn(const std::string& source, const std::string& path) {
  ua().fileCopy(server_, source, path);
}

void AgentServerDir::installCopy(const std::string& source, const std::string& path) {
  ua().fileCopy(server_, source, path);
}

void AgentServerDir::copy(const std::string& from, const std::string& to) {
  ua().fileCopy(server_, from, to);
}

void AgentServerDir::rename(const std::string& from, const std::string& to) {
  ua().fileMove(server_, from, to);
}

void AgentServerDir::remove(const std::string& path) {
  ua().fileDelete(server_, path);
}

void AgentServerDir::makeDir(const std::string& path) {
  ua().dirCreate(server_, path);
}

std::vector<std::string> AgentServerDir::list(const std::string& dir, EntryKind kind) {
  return ua().dirList(server_, dir, kind);
}

FileStat AgentServerDir::stat(const std::string& path) {
  return ua().fileStat(server_, path);
}

std::vector<std::optional<FileStat>> AgentServerDir::stat(const std::vector<std::string>& paths) {
  return ua().fileStat(server_, paths);
}

bool AgentServerDir::exists(const std::string& path) {
  return ua_ && ua_->fileExists(server_, path);
}

ServerDir::Access AgentServerDir::access(const std::string& /*path*/) {
  return {true, true};
}

std::string AgentServerDir::resolve(const std::string& path) {
  return ua().resolvePath(server_, path);
}

FileStat AgentServerDir::lstat(const std::string& path) {
  // The program reports a link itself.
  return ua().fileStat(server_, path);
}

std::vector<std::optional<FileStat>> AgentServerDir::lstat(const std::vector<std::string>& names,
                                                           const std::string& dir) {
  return ua().fileStat(server_, names, dir);
}

void AgentServerDir::setMode(const std::string& path, unsigned mode) {
  // chmod follows a link wherever it points: the path is resolved beneath
  // the server directory first, so that one leading out is refused.
  UserAgent& agent = ua();
  const std::string rel = agent.resolvePath(server_, path);
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode & 0777);
  agent.run(server_, {"chmod", octal, "--", rel});
}

// --- Configuration files the daemon edits as text ---

std::optional<std::string> AgentServerDir::readText(const std::string& path,
                                                    const std::string& encoding) {
  UserAgent& agent = ua();
  std::unique_ptr<UserFile> in;
  try {
    in = agent.fileOpenRead(server_, path, encoding);
  } catch (const OsError&) {
  }
  if (!in) return std::nullopt;
  std::string text = fs::readBounded(
      [&](std::size_t max) { return in->read(static_cast<std::int64_t>(max)); }, path);
  // A request that failed after sending part of the file must not be taken
  // for the whole file.
  in->closeChecked();
  return text;
}

void AgentServerDir::replaceText(const std::string& path, const std::string& encoding,
                                 const std::string& text) {
  std::unique_ptr<UserFile> out = ua().fileOpenWrite(server_, path, encoding);
  out->write(text);
  out->closeChecked();
}

namespace {
constexpr std::size_t kTextChunk = 65536;
}  // namespace

void AgentServerDir::readTextPieces(const std::string& path, const std::string& encoding,
                                    const std::function<void(std::string_view)>& piece,
                                    const std::function<void()>& ended) {
  std::unique_ptr<UserFile> fp = ua().fileOpenRead(server_, path, encoding);
  std::size_t total = 0;
  for (;;) {
    const std::size_t room = fs::kMaxUserFileSize - total + 1;
    std::string text = fp->read(static_cast<std::int64_t>(room < kTextChunk ? room : kTextChunk));
    if (text.empty()) break;
    total += text.size();
    if (total > fs::kMaxUserFileSize) throw OsError::fromErrno(EFBIG, path);
    piece(text);
  }
  ended();
  // A request that ended uncleanly may have cut the file short.
  fp->closeChecked();
}

std::unique_ptr<UserFile> AgentServerDir::openOriginal(const std::string& path) {
  try {
    return ua().fileOpenRead(server_, path);
  } catch (const OsError&) {
    // Only a file that is not there counts as missing; anything else would
    // have it rewritten from nothing.
    if (ua_ && !ua_->fileExists(server_, path)) return nullptr;
    throw;
  }
}

std::optional<ServerDir::RewriteFailure> AgentServerDir::rewrite(const std::string& path,
                                                                 const std::string& bytes) {
  std::unique_ptr<UserFile> fp;
  try {
    fp = ua().fileOpenWrite(server_, path);
  } catch (const OsError& e) {
    return RewriteFailure{RewriteFailure::Stage::Open, e.what()};
  }
  std::optional<RewriteFailure> failed;
  try {
    fp->write(bytes);
  } catch (const OsError& e) {
    failed = RewriteFailure{RewriteFailure::Stage::Write, e.what()};
  }
  try {
    // The request's end tells whether the file was written.
    fp->closeChecked();
  } catch (const OsError& e) {
    failed = RewriteFailure{RewriteFailure::Stage::Finish, e.what()};
  }
  return failed;
}

bool AgentServerDir::makeDirsIfMissing(const std::string& path) {
  try {
    ua().fileStat(server_, path);
  } catch (const OsError&) {
    ua().dirCreate(server_, path);
  }
  return false;
}

std::vector<std::string> AgentServerDir::globEntries(const std::string& pattern) {
  try {
    return ua().glob(server_, pattern, EntryKind::Dir);
  } catch (const OsError&) {
    return {};
  }
}

std::vector<std::string> AgentServerDir::listCandidates(const std::string& dir) {
  return ua().dirList(server_, dir, EntryKind::File);
}

void AgentServerDir::touchText(const std::string& path, const std::string& encoding) {
  ua().fileOpenWrite(server_, path, encoding)->close();
}

// A server's removal.
void AgentServerDir::removeWhole() {
  ua().deleteBase(server_);
}

// A server's move: the links it leaves out.

std::vector<std::string> AgentServerDir::linksLeadingOut() {
  UserAgent& agent = ua();
  // Each link as its path and its target, each ended by a NUL (names may
  // hold any other byte); find follows no link on its way.
  const std::string out = agent.run(
      server_, {"/usr/bin/find", ".", "-mindepth", "1", "-type", "l", "-printf", "%P\\0%l\\0"}, {},
      {}, true);
  std::map<std::string, std::string> links;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\0', at);
    if (end == std::string::npos) break;
    const std::size_t end2 = out.find('\0', end + 1);
    if (end2 == std::string::npos) break;
    links[out.substr(at, end - at)] = out.substr(end + 1, end2 - end - 1);
    at = end2 + 1;
  }
  return leavingLinks(links);
}

// An unpack's start: the program confines the working directory itself.
bool AgentServerDir::workingDirLeadsOut(const std::string& /*dir*/) {
  return false;
}

// The start's look for the server's executable.
bool AgentServerDir::executableExists(const std::string& path) {
  // The account's own view: the entry itself, as exists() asks.
  return exists(path);
}

std::unique_ptr<ServerDir> serverDirOf(const UaServer& server, const std::string& svDir,
                                       HostServerDir::Escapes escapes) {
  // Any thread may ask: the mode comes from the settings' snapshot.
  return serverDirOf(server, Global::snapshot()->multiuser,
                     std::make_unique<HostServerDir>(svDir, escapes));
}

std::unique_ptr<ServerDir> serverDirOf(const UaServer& server, bool multiuser,
                                       std::unique_ptr<HostServerDir> host) {
  if (multiuser) return std::make_unique<AgentServerDir>(Global::ua, server);
  return host;
}

}  // namespace kv
