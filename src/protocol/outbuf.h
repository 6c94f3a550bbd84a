#pragma once
// Pending output of one connection: bytes appended at the back, consumed from
// the front as the socket takes them. Consuming only moves an offset; the
// buffer compacts itself when the consumed part dominates, so draining a
// large answer in many small sends stays linear. Once drained, a buffer that
// grew for a burst gives its memory back; a small one keeps it for the next
// replies.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

class OutputBuffer {
 public:
  // Capacity a drained buffer may keep.
  static constexpr std::size_t kKeepCapacity = 16 * 1024;

  void append(std::string_view bytes) {
    if (empty()) clear();
    buf_.append(bytes);
  }
  // The bytes not yet consumed.
  std::string_view pending() const { return std::string_view(buf_).substr(off_); }
  std::size_t size() const { return buf_.size() - off_; }
  bool empty() const { return size() == 0; }
  void consume(std::size_t n) {
    off_ += n < size() ? n : size();
    if (off_ == buf_.size()) {
      if (buf_.capacity() > kKeepCapacity)
        release();
      else
        clear();
    } else if (off_ > 64 * 1024 && off_ * 2 > buf_.size()) {
      buf_.erase(0, off_);
      off_ = 0;
    }
  }
  void clear() {
    buf_.clear();
    off_ = 0;
  }
  // Memory held, used or not.
  std::size_t capacity() const { return buf_.capacity(); }
  // Frees the memory too (a closed connection keeps nothing).
  void release() {
    std::string().swap(buf_);
    off_ = 0;
  }

 private:
  std::string buf_;
  std::size_t off_ = 0;
};

}  // namespace kv
