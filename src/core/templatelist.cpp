#include "core/templatelist.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sstream>

#include "archive/ziparchive.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/kvconfigparser.h"
#include "base/logging/logging.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace kv {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The description file of a template directory: "template.conf" opened below
// the directory (never a FIFO or device, which would hold the daemon up), at
// most kMaxTemplateConfBytes of it. Throws OsError.
std::string readDescription(const std::string& templateDir) {
  UniqueFd fd = openBeneath(templateDir, "template.conf", O_RDONLY);
  std::string text;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError::fromErrno(errno, fs::join(templateDir, "template.conf"));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > kMaxTemplateConfBytes)
      throw OsError("template.conf is larger than " + std::to_string(kMaxTemplateConfBytes) +
                    " bytes");
  }
  return text;
}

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
          std::istringstream text(readDescription(path));
          conf.readfp(text, "template.conf");
        } catch (const OsError& err) {
          debug("Failed to read file %s: %s", fs::join(path, "template.conf"), err.what());
        }
      } else if (entry.size() >= 4 && entry.ends_with(".zip")) {
        templ = entry.substr(0, entry.size() - 4);
        std::istringstream text(
            ZipArchive(templatesDir, entry).readMember("template.conf", kMaxTemplateConfBytes));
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
