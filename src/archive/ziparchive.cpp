#include "archive/ziparchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <memory>

#include "base/errors.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/regex.h"
#include "base/unique_fd.h"

namespace kv {

namespace {

std::string zipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

void ZipArchive::Closer::operator()(zip* z) const {
  zip_discard(z);
}

ZipArchive::ZipArchive(const std::string& path, Open how)
    : ZipArchive(fs::dirname(path).empty() ? "." : fs::dirname(path), fs::basename(path), how) {
  path_ = path;
}

ZipArchive::ZipArchive(const std::string& dir, const std::string& rel, Open how)
    : path_(fs::join(dir, rel)) {
  UniqueFd fd = openBeneath(dir, rel, O_RDONLY);
  int code = 0;
  zip_t* z =
      zip_fdopen(fd.get(), how == Open::Checked ? ZIP_RDONLY | ZIP_CHECKCONS : ZIP_RDONLY, &code);
  if (!z) throw OsError(zipErrorText(code));
  fd.release();  // the archive owns it now
  zip_.reset(z);
}

ZipArchive::~ZipArchive() = default;
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;

std::string ZipArchive::readMember(const std::string& name, std::size_t maxBytes) const {
  const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), 0);
  if (index < 0) throw OsError("There is no item named '" + name + "' in the archive");
  std::unique_ptr<zip_file_t, FileCloser> file(
      zip_fopen_index(zip_.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) throw OsError(zip_strerror(zip_.get()));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const zip_int64_t n = zip_fread(file.get(), buf, sizeof buf);
    if (n < 0) throw OsError(zip_file_strerror(file.get()));
    if (n == 0) break;
    if (data.size() + static_cast<std::size_t>(n) > maxBytes)
      throw OsError("Member '" + name + "' is larger than " + std::to_string(maxBytes) + " bytes");
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

bool ZipArchive::escapingName(std::string_view name) {
  static const Regex leading(R"(^(\.\.[\\/]|[\\/]))");
  static const Regex inner(R"([\\/]\.\.[\\/])");
  return leading.test(name) || inner.test(name);
}

std::vector<ZipArchive::Member> ZipArchive::members() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  if (n < 0) throw OsError(zip_strerror(zip_.get()));
  std::vector<Member> out;
  out.reserve(static_cast<std::size_t>(n));
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(zip_.get(), index, ZIP_FL_ENC_RAW);
    if (!name) throw OsError(zip_strerror(zip_.get()));
    Member m;
    m.name = name;
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(zip_.get(), index, 0, &system, &attributes) < 0)
      throw OsError(zip_strerror(zip_.get()));
    if (system == ZIP_OPSYS_UNIX) {
      const auto mode = static_cast<mode_t>(attributes >> 16);
      m.isLink = S_ISLNK(mode);
      m.isDir = S_ISDIR(mode);
    }
    if (!m.name.empty() && m.name.back() == '/') m.isDir = true;
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace kv
