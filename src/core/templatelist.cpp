#include "core/templatelist.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "base/errors.h"
#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "workers/ziparchive.h"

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
    const std::string path = templatesDir + "/" + entry;
    KvConfigParser conf;
    std::string templ;
    struct stat st;
    try {
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        templ = entry;
        conf.read(path + "/template.conf");
      } else if (entry.size() >= 4 && entry.ends_with(".zip")) {
        templ = entry.substr(0, entry.size() - 4);
        std::istringstream text(
            ZipArchive(path).readMember("template.conf", kMaxTemplateConfBytes));
        conf.readfp(text, "template.conf");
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
