#include "protocol/framing.h"

namespace kv {

bool LineFramer::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      if (partial_.size() + bytes.size() > maxLine_) return false;
      partial_.append(bytes);
      break;
    }
    if (partial_.size() + lf > maxLine_) return false;
    partial_.append(bytes.substr(0, lf));
    // Each line counts its LF too, so a flood of empty lines is bounded.
    queuedBytes_ += partial_.size() + 1;
    lines_.push_back(std::move(partial_));
    partial_.clear();
    bytes.remove_prefix(lf + 1);
  }
  return bufferedBytes() <= maxQueued_;
}

std::string LineFramer::pop() {
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  queuedBytes_ -= line.size() + 1;
  return line;
}

}  // namespace kv
