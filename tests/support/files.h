#pragma once
// Whole files for tests: readFile gives a file's bytes, or says that it
// could not be read. A missing file is never taken for an empty one.
//
//   EXPECT_EQ(readFile(dir + "/a.txt"), "new");   // fails for a missing file
//   EXPECT_FALSE(readFile(dir + "/gone"));         // missing (or unreadable)
//   const std::string text = readFile(p);          // throws when missing
//
// writeFile puts bytes in a file, making what is missing of its directory.
// writeToFifoReader lets a script held at a FIFO go on.

#include <sys/types.h>

#include <chrono>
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
  // Its bytes when it was read, else `fallback`: for a test that polls for a
  // file still to come, or takes a missing file for an empty one on purpose.
  std::string valueOr(std::string_view fallback) const {
    return read_ ? bytes_ : std::string(fallback);
  }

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

// Makes the parent directories of `path` (0755, as far as missing), then
// writes `data` as the whole file `path` (created or truncated, following a
// symbolic link as an open does) and gives it `mode`, also when it existed
// with another one. Throws std::system_error when a step fails.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);

// Writes `data` into the FIFO at `path` once a reader has it open, waiting
// up to `timeout` for one: a script that announced it is about to wait at
// the FIFO may not have opened it yet. False when no reader came.
bool writeToFifoReader(const std::string& path, const std::string& data,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace kv::test
