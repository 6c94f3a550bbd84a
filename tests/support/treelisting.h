// A listing of a directory tree for comparing two trees: per entry (its
// path relative to the root, byte for byte) the type and mode, and the link
// target of a link or the size and a hash of a file's content. Links are
// listed, never followed.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>

namespace kv::test {

inline std::map<std::string, std::string> treeListing(const std::string& root,
                                                      const std::string& skip = "") {
  namespace sfs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    if (!skip.empty() && rel == skip) continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string v = std::to_string(st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      v += " -> " + sfs::read_symlink(e.path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string data{std::istreambuf_iterator<char>(in), {}};
      v += " " + std::to_string(st.st_size) + " " + std::to_string(std::hash<std::string>{}(data));
    }
    out[rel] = v;
  }
  return out;
}

}  // namespace kv::test
