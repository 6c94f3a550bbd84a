#include "core/templatelist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "archive/ziparchive.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "workers/svtemplate.h"

namespace kv {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

void listTemplates(const std::string& templatesDir,
                   const std::function<void(const TemplateRecord&)>& emit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(templatesDir.c_str()));
  if (!dir) throw OsError::fromErrno(errno, templatesDir);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir.get());
    if (!e) {
      if (errno != 0) throw OsError::fromErrno(errno, templatesDir);
      break;
    }
    const std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    const std::string path = fs::join(templatesDir, entry);
    KvConfigParser conf;
    std::string templ;
    try {
      if (fs::isdir(path)) {
        templ = entry;
        // A description that is missing or unreadable only leaves the
        // display name at its default, as an unparsable one does.
        try {
          readTemplateConf(conf, path);
        } catch (const OsError& err) {
          debug("Failed to read file %s: %s", fs::join(path, "template.conf"), err.what());
        }
      } else if (entry.size() >= 4 && entry.ends_with(".zip")) {
        templ = entry.substr(0, entry.size() - 4);
        readTemplateConf(conf, ZipArchive(templatesDir, entry));
      } else {
        continue;
      }
    } catch (const OsError& err) {
      warning("Failed to get template information for \"%s\": %s", entry, err.what());
      continue;
    }
    emit(TemplateRecord{conf.get("general", "name", templ), templ});
  }
}

}  // namespace kv
