#pragma once
// BoundedBuffer: a first-in first-out buffer bounded both in entries and in
// bytes, for what a server's output fills (its console buffer, its chat
// buffer). A bound in entries alone is not one in memory: a console line
// may be 64 KiB long, and 120 such lines are 7.5 MiB per server.
//
// push() appends an entry, then drops the oldest ones until at most the
// given number of entries remain and they hold at most maxBytes() bytes
// together (as `Measure` counts an entry's bytes when it is pushed); an
// entry larger than the whole bound does not stay either. Each entry's count
// is kept beside it, so an entry changed in place later is still taken off
// the total with the bytes it was counted with.
//
// Entries with room of their own (strings) leave it behind when they are
// dropped or cleared, for room() to hand to the next entry to be built: a
// flood of lines then allocates nothing per line. That room and the
// entries together stay within the bounds (the room counted by capacity,
// the number of entries by the last push's bound, plus the one entry to be
// built next).

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace kv {

template <class T, class Measure>
class BoundedBuffer {
 public:
  using const_iterator = typename std::deque<T>::const_iterator;

  explicit BoundedBuffer(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Appends `entry`, then drops the oldest entries beyond `maxEntries` and
  // beyond maxBytes().
  void push(T entry, std::size_t maxEntries) {
    maxEntries_ = maxEntries;
    const std::size_t n = Measure{}(entry);
    entries_.push_back(std::move(entry));
    sizes_.push_back(n);
    bytes_ += n;
    while (!entries_.empty() && (entries_.size() > maxEntries || bytes_ > maxBytes_)) pop_front();
  }
  void pop_front() {
    bytes_ -= sizes_.front();
    sizes_.pop_front();
    T dropped = std::move(entries_.front());
    entries_.pop_front();
    keepRoom(std::move(dropped));
  }
  void clear() {
    std::deque<T> dropped;
    dropped.swap(entries_);
    sizes_.clear();
    bytes_ = 0;
    for (T& entry : dropped) keepRoom(std::move(entry));
  }
  // An empty entry to build the next one in, with the room of one dropped
  // before where there is such room.
  T room() {
    if constexpr (kKeepsRoom) {
      if (!spare_.empty()) {
        T entry = std::move(spare_.back());
        spare_.pop_back();
        spareBytes_ -= entry.capacity();
        return entry;
      }
    }
    return T{};
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The bytes the entries hold together, as Measure counts them.
  std::size_t bytes() const { return bytes_; }
  std::size_t maxBytes() const { return maxBytes_; }
  const T& front() const { return entries_.front(); }
  const T& back() const { return entries_.back(); }
  const T& operator[](std::size_t i) const { return entries_[i]; }
  T& operator[](std::size_t i) { return entries_[i]; }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  static constexpr bool kKeepsRoom = requires(T & t) {
    t.clear();
    t.capacity();
  };
  void keepRoom(T&& entry) {
    if constexpr (kKeepsRoom) {
      const std::size_t n = entry.capacity();
      if (spare_.size() + entries_.size() > maxEntries_ || spareBytes_ + bytes_ + n > maxBytes_)
        return;
      entry.clear();
      spare_.push_back(std::move(entry));
      spareBytes_ += n;
    }
  }

  std::deque<T> entries_;
  std::deque<std::size_t> sizes_;  // each entry's bytes when it was pushed
  std::size_t bytes_ = 0;
  std::size_t maxBytes_;
  std::size_t maxEntries_ = 0;  // the last push's bound
  std::vector<T> spare_;        // cleared entries, their room kept
  std::size_t spareBytes_ = 0;  // their capacity
};

}  // namespace kv
