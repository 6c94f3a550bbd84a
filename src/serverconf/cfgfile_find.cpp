// CfgFile::find: the files of a server that the panel may edit, and the two
// things it creates so that the panel can edit them before they exist (the
// permission directory and a plain YAML file).

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/regex.h"
#include "serverconf/cfgfile.h"

namespace kv {

namespace {

// `dir` without any "..", then without its leading ".", "\" and "/".
std::string cleanDir(const std::string& dir) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = dir.find("..", at);
    out.append(dir, at, hit == std::string::npos ? std::string::npos : hit - at);
    if (hit == std::string::npos) break;
    at = hit + 2;
  }
  const std::size_t start = out.find_first_not_of("./\\");
  return start == std::string::npos ? std::string() : out.substr(start);
}

// The components of a relative path, as written ("a//b/" gives a, "", b, "").
std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t slash = path.find('/', at);
    out.push_back(path.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) return out;
    at = slash + 1;
  }
}

// `s` as a glob pattern that matches exactly `s` (GLOB_NOESCAPE: brackets
// instead of backslashes).
std::string globLiteral(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[') {
      out += '[';
      out += c;
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

// The paths that match `pattern`, in the order the file system lists them.
// Failures give what was found (usually nothing).
std::vector<std::string> globPaths(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &g) == 0)
    for (std::size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  ::globfree(&g);
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Every entry name of the open directory `fd` but "." and "..".
std::vector<std::string> listNames(UniqueFd fd, const std::string& name) {
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd.get()));
  if (!d) throw OsError::fromErrno(errno, name);
  fd.release();
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) throw OsError::fromErrno(errno, name);
      return names;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
}

}  // namespace

std::vector<CfgFile> CfgFile::find(ConfigServer& server, SvConfig& cfg,
                                   const std::string& filePattern, const std::string& dir_) {
  const bool multiuser = Global::multiuser;
  const std::string svDir = server.svDir();
  std::string pattern = filePattern;
  if (pattern.empty() || pattern.back() != '$') pattern += '$';
  const std::string dir = cleanDir(dir_);

  // Searched directories: as the user agent names them, or in single-user
  // mode relative to the server directory.
  std::vector<std::string> dirs;
  if (dir.empty()) {
    dirs.emplace_back(".");
  } else {
    static const Regex permissionDir("^plugins.Permissions", Regex::IGNORECASE);
    if (permissionDir.search(dir)) {
      try {
        if (multiuser) {
          try {
            userAgent().fileStat(server, dir);
          } catch (const OsError&) {
            userAgent().dirCreate(server, dir);
          }
        } else if (!fs::exists(fs::join(svDir, dir))) {
          // One level at a time, each parent opened inside the server
          // directory: a link that leads out stops the creation there.
          std::string done;
          for (const std::string& part : components(dir)) {
            if (part.empty() || part == ".") continue;
            UniqueFd parent =
                openInServer(server, done.empty() ? "." : done, O_RDONLY | O_DIRECTORY);
            if (::mkdirat(parent.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
              throw OsError::fromErrno(errno, fs::join(svDir, done, part));
            done = fs::join(done, part);
          }
          server.chmod(fs::join(svDir, dir));
          server.chmod(fs::join(svDir, "plugins", "Permissions"));
        }
      } catch (const OsError&) {
        // The search goes on; the panel sees what there is.
      }
    }

    if (multiuser) {
      try {
        dirs = userAgent().glob(server, dir, EntryKind::Dir);
      } catch (const OsError&) {
        dirs.clear();
      }
    } else {
      const std::string prefix = fs::join(svDir, "");
      const std::vector<std::string> wanted = components(dir);
      for (std::string& path : globPaths(fs::join(globLiteral(svDir), dir))) {
        // Always below the server directory's text; anything else cannot be
        // placed in it.
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        std::string rel = path.substr(prefix.size());
        // glob(3) lets ".*" match "." and ".."; they name no entry.
        const std::vector<std::string> got = components(rel);
        bool entries = true;
        for (std::size_t i = 0; i < got.size() && i < wanted.size(); ++i)
          if ((got[i] == "." || got[i] == "..") && got[i] != wanted[i]) entries = false;
        if (entries) dirs.push_back(std::move(rel));
      }
    }
  }

  static const Regex yamlName(R"(^\w+\.yml\$$)", Regex::IGNORECASE);
  const bool yaml = static_cast<bool>(yamlName.search(pattern));
  const Regex fileRe = Global::safeReCompile(pattern, "filePattern", &server);
  const std::string fileEncoding = cfg.getEncoding()[2];

  std::vector<CfgFile> cfgs;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    try {
      std::vector<std::string> dirFiles;
      if (multiuser)
        dirFiles = userAgent().dirList(server, d, EntryKind::File);
      else
        dirFiles = listNames(openInServer(server, d, O_RDONLY | O_DIRECTORY), fs::join(svDir, d));

      std::set<std::string> files;
      for (std::string& name : dirFiles)
        if (fileRe.match(name)) files.insert(std::move(name));

      if (yaml) {
        const std::string name = pattern.substr(0, pattern.size() - 1);
        if (files.insert(name).second) {
          const std::string flPath = fs::join(d, name);
          try {
            if (multiuser)
              userAgent().fileOpenWrite(server, flPath, fileEncoding)->close();
            else
              openInServer(server, flPath, O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY);
            server.chmod(fs::normpath(fs::join(svDir, flPath), fs::LeadingSlashes::One));
          } catch (const OsError&) {
            // Reported all the same; its status tells the panel.
          }
        }
      }

      for (const std::string& name : files) cfgs.emplace_back(server, cfg, name, d);
    } catch (const OsError&) {
      // This directory ends here; the others are still searched.
    }
  }
  return cfgs;
}

}  // namespace kv
