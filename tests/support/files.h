#pragma once
// Whole files for tests: readFile gives a file's bytes, or says that it
// could not be read. A missing file is never taken for an empty one.
//
//   EXPECT_EQ(readFile(dir + "/a.txt"), "new");   // fails for a missing file
//   EXPECT_FALSE(readFile(dir + "/gone"));         // missing (or unreadable)
//   const std::string text = readFile(p);          // throws when missing

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kv::test {

// What readFile found.
class FileContents {
 public:
  FileContents(std::string path, bool read, std::string bytes)
      : path_(std::move(path)), read_(read), bytes_(std::move(bytes)) {}

  // The file was read.
  explicit operator bool() const { return read_; }
  // Its bytes; throws std::runtime_error ("cannot read <path>") when it was
  // not read. The conversion does the same, so a test that needs the text
  // fails at once, naming the file.
  const std::string& text() const;
  operator const std::string&() const { return text(); }

  // Equal to a text only when read and byte for byte the same; to an
  // expectation that may be "no file" (nullopt) also when neither exists;
  // two results are equal when both were read with the same bytes, or
  // neither was read. (One overload per argument type, so none needs a
  // conversion.)
  friend bool operator==(const FileContents& a, std::string_view b) {
    return a.read_ && a.bytes_ == b;
  }
  friend bool operator==(const FileContents& a, const std::string& b) {
    return a == std::string_view(b);
  }
  friend bool operator==(const FileContents& a, const char* b) { return a == std::string_view(b); }
  friend bool operator==(const FileContents& a, const std::optional<std::string>& b) {
    return b ? a == std::string_view(*b) : !a.read_;
  }
  friend bool operator==(const FileContents& a, const FileContents& b) {
    return a.read_ == b.read_ && a.bytes_ == b.bytes_;
  }
  // The bytes in quotes, or "<cannot read PATH>".
  friend std::ostream& operator<<(std::ostream& os, const FileContents& f);

 private:
  std::string path_;
  bool read_;
  std::string bytes_;
};

// The whole contents of the file at `path`: not read when it is missing, a
// directory, or cannot be opened or read.
FileContents readFile(const std::string& path);

}  // namespace kv::test
