#pragma once
// Pending output of one connection: bytes appended at the back, consumed from
// the front as the socket takes them. Consuming only moves an offset; the
// buffer compacts itself when the consumed part dominates, so draining a
// large answer in many small sends stays linear.

#include <cstddef>
#include <string>
#include <string_view>

namespace kv {

class OutputBuffer {
 public:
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
