#pragma once
// Line framing of the control protocol: lines end with LF alone. A CR before
// the LF stays part of the line, and nothing else is trimmed, so a peer that
// sends CR LF gets its CR into every comparison. Empty lines are kept here;
// the connection skips them.
//
// The framer bounds memory: an unfinished line longer than `maxLine` bytes,
// or more than `maxQueued` bytes of complete lines waiting to be handled
// plus the unfinished line, is an overflow. The connection closes then.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace kv {

class LineFramer {
 public:
  LineFramer(std::size_t maxLine, std::size_t maxQueued)
      : maxLine_(maxLine), maxQueued_(maxQueued) {}

  // Appends received bytes and moves every completed line (without its LF)
  // to the queue. Returns false on overflow; the framer's contents are then
  // undefined and the connection should be dropped.
  bool feed(std::string_view bytes);

  bool hasLine() const { return !lines_.empty(); }
  // Takes the oldest complete line off the queue. Requires hasLine().
  std::string pop();

  std::size_t queuedLines() const { return lines_.size(); }
  // Bytes held: queued lines (with their LF) plus the unfinished line.
  std::size_t bufferedBytes() const { return queuedBytes_ + partial_.size(); }
  const std::string& partial() const { return partial_; }

  // The limits may be raised after login.
  void setLimits(std::size_t maxLine, std::size_t maxQueued) {
    maxLine_ = maxLine;
    maxQueued_ = maxQueued;
  }
  std::size_t maxLine() const { return maxLine_; }

 private:
  std::size_t maxLine_;
  std::size_t maxQueued_;
  std::string partial_;
  std::deque<std::string> lines_;
  std::size_t queuedBytes_ = 0;
};

}  // namespace kv
