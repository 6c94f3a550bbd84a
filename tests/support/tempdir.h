#pragma once
// A temporary directory for one test, removed with everything in it when the
// object goes out of scope.
//
//   const std::string conf = dir.write("etc/kv.conf", "port=1\n");  // makes etc/
//   EXPECT_EQ(dir.read("out/log.txt"), "done\n");  // fails for a missing file

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/files.h"

namespace kv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string sub(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes `data` to sub(rel) as writeFile does (parent directories made,
  // the file given `mode`); returns sub(rel).
  std::string write(const std::string& rel, const std::string& data, mode_t mode = 0644) const;
  // readFile(sub(rel)).
  FileContents read(const std::string& rel) const { return readFile(sub(rel)); }

 private:
  std::string path_;
};

}  // namespace kv::test
