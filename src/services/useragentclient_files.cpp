// UserAgentClient: status, listings, changes, copies and archive listings of
// files in a server's account.

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/errors.h"
#include "base/globals.h"
#include "services/useragentclient.h"

namespace kv {

namespace {

std::vector<std::string> splitOn(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The lines of a listing: every name ends with a line feed, so the piece
// after the last one is dropped.
std::vector<std::string> listing(const std::string& out) {
  std::vector<std::string> lines = splitOn(out, '\n');
  lines.pop_back();
  return lines;
}

// `path` below `basedir` as POSIX joining does.
std::string joinBase(const std::string& basedir, const std::string& path) {
  if (basedir.empty() || (!path.empty() && path[0] == '/')) return path;
  if (basedir.back() == '/') return basedir + path;
  return basedir + "/" + path;
}

// A status from one reply line; nullopt for fewer than ten fields.
std::optional<FileStat> parseStatLine(const std::string& line) {
  const std::vector<std::string> fields = splitOn(line, ',');
  if (fields.size() < FileStat::kPositions) return std::nullopt;
  std::vector<std::int64_t> values;
  values.reserve(fields.size());
  for (const auto& f : fields) values.push_back(Global::safeInt(Value(f)));
  return FileStat::fromFields(values);
}

}  // namespace

FileStat UserAgentClient::fileStat(const UaServer& server, const std::string& file,
                                   const std::string& basedir) {
  const std::string path = joinBase(basedir, file);
  Process proc = _proc(server, "stat_file", {path}, false, true);
  const Output o = communicate(proc);
  if (o.code != 0) throw OsError(o.code, o.err);
  const std::string line = splitOn(o.out, '\n').front();
  std::optional<FileStat> st = parseStatLine(line);
  if (!st) throw OsError("Failed to stat file " + Global::saveEncode(path) + ": " + line);
  return *st;
}

std::vector<std::optional<FileStat>> UserAgentClient::fileStat(
    const UaServer& server, const std::vector<std::string>& files, const std::string& basedir) {
  std::vector<std::optional<FileStat>> result(files.size());
  // The paths go on the program's standard input, NUL-ended, in requests
  // within its bounds (it refuses one beyond them as a whole); a path
  // longer than the program takes gets no status without being asked for.
  std::string input;
  std::vector<std::size_t> at;
  auto ask = [&] {
    if (at.empty()) return;
    Process proc = _proc(server, "stat_files", {}, true, true);
    const Output o = communicate(proc, input);
    std::vector<std::string> lines = splitOn(o.out, '\n');
    lines.pop_back();  // the piece after the last line feed
    // A failed path is answered with a short line and the run's status;
    // a run that failed before it answered every path was refused.
    if (o.code != 0 && lines.size() < at.size()) throw OsError(o.code, o.err);
    for (std::size_t i = 0; i < at.size() && i < lines.size(); ++i)
      result[at[i]] = parseStatLine(lines[i]);
    input.clear();
    at.clear();
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = Global::saveEncode(joinBase(basedir, files[i]));
    if (path.size() > kUaMaxArgBytes) continue;
    if (at.size() == kUaStatPaths || input.size() + path.size() + 1 > kUaStatInputBytes) ask();
    input += path;
    input += '\0';
    at.push_back(i);
  }
  ask();
  return result;
}

bool UserAgentClient::fileExists(const UaServer& server, const std::string& file) {
  try {
    fileStat(server, file);
    return true;
  } catch (const OsError&) {
    return false;
  }
}

std::vector<std::string> UserAgentClient::dirList(const UaServer& server, const std::string& dir,
                                                  EntryKind kind) {
  Process proc = _proc(server, "list_dir", {dir, entryKindLetter(kind)}, false, true);
  return listing(_procCheck(proc));
}

std::vector<std::string> UserAgentClient::glob(const UaServer& server, const std::string& pattern,
                                               EntryKind kind) {
  Process proc = _proc(server, "glob", {pattern, entryKindLetter(kind)}, false, true);
  return listing(_procCheck(proc));
}

void UserAgentClient::dirCreate(const UaServer& server, const std::string& dir) {
  Process proc = _proc(server, "create_dir", {dir});
  _procCheck(proc);
}

void UserAgentClient::fileMove(const UaServer& server, const std::string& fromFile,
                               const std::string& toFile) {
  Process proc = _proc(server, "move_file", {fromFile, toFile});
  _procCheck(proc);
}

void UserAgentClient::fileDelete(const UaServer& server, const std::string& file) {
  Process proc = _proc(server, "delete_file", {file});
  _procCheck(proc);
}

void UserAgentClient::dirCreateResolved(const UaServer& server, const std::string& dir) {
  Process proc = _proc(server, "create_dir", {dir, "nolinks"});
  _procCheck(proc);
}

void UserAgentClient::fileMoveResolved(const UaServer& server, const std::string& fromFile,
                                       const std::string& toFile) {
  Process proc = _proc(server, "move_file", {fromFile, toFile, "nolinks"});
  _procCheck(proc);
}

void UserAgentClient::fileDeleteResolved(const UaServer& server, const std::string& file) {
  Process proc = _proc(server, "delete_file", {file, "nolinks"});
  _procCheck(proc);
}

void UserAgentClient::fileChmodResolved(const UaServer& server, const std::string& resolved,
                                        unsigned mode) {
  char octal[8];
  std::snprintf(octal, sizeof octal, "%o", mode & 0777);
  Process proc = _proc(server, "chmod_file", {resolved, octal, "nolinks"});
  _procCheck(proc);
}

std::string UserAgentClient::resolvePath(const UaServer& server, const std::string& file) {
  Process proc = _proc(server, "resolve_path", {file}, false, true);
  return _procCheck(proc);
}

std::string UserAgentClient::fileCopy(const UaServer& server, const std::string& fromFile,
                                      const std::string& toFile, bool needStdout) {
  std::vector<std::string> cmd{cp_};
  cmd.insert(cmd.end(), cpOpts_.begin(), cpOpts_.end());
  cmd.push_back(fromFile);
  cmd.push_back(toFile);
  return run(server, cmd, {}, {}, needStdout);
}

std::string UserAgentClient::dirCopy(const UaServer& server, const std::string& fromDir,
                                     const std::string& toDir, bool needStdout) {
  // "<dir>/." copies the directory's contents, not the directory.
  std::vector<std::string> cmd{cp_};
  cmd.insert(cmd.end(), dirCpOpts_.begin(), dirCpOpts_.end());
  cmd.push_back(fromDir + "/.");
  cmd.push_back(toDir);
  return run(server, cmd, {}, {}, needStdout);
}

std::vector<std::string> UserAgentClient::zipList(const UaServer& server, const std::string& file) {
  // "./" keeps a name that starts with "-" from reading as an option.
  const std::string path = !file.empty() && file[0] == '/' ? file : "./" + file;
  std::vector<std::string> cmd{unzip_};
  cmd.insert(cmd.end(), unzipOpts_.begin(), unzipOpts_.end());
  cmd.push_back(path);
  std::vector<std::string> names;
  for (const auto& line : listing(run(server, cmd, {}, {}, true)))
    if (auto m = unzipRe_.match(line)) names.push_back(m->group(1));
  return names;
}

}  // namespace kv
