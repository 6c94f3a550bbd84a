/*
 * Makes a uniquely named directory under TMPDIR, or /tmp when that is unset or empty, and deletes
 * the tree on destruction.
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kv::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = buf.data();
}

std::string TempDir::write(const std::string& rel, const std::string& data, mode_t mode) const {
  const std::string full = sub(rel);
  writeFile(full, data, mode);
  return full;
}

TempDir::~TempDir() {
  // With an error code, remove_all reports failure without throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace kv::test
