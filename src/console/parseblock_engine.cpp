// ParseBlock: the matching engine (search, cont, completion, trigger window,
// block variables, list splitting).

#include <chrono>
#include <cmath>
#include <limits>

#include "base/globals.h"
#include "base/strings.h"
#include "console/parseblock.h"

namespace kv {

namespace {

// Decimal digits with an optional sign and blanks around them; beyond 64
// bits the value saturates.
std::optional<long long> parseVarInt(std::string_view s) {
  s = strings::trim(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr long long kMax = std::numeric_limits<long long>::max();
  unsigned long long v = 0;
  bool saturated = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (!saturated) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      if (v > static_cast<unsigned long long>(kMax)) saturated = true;
    }
  }
  if (saturated) return negative ? std::numeric_limits<long long>::min() : kMax;
  const auto signedV = static_cast<long long>(v);
  return negative ? -signedV : signedV;
}

double monoSeconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

bool ParseBlock::checkTrigger(std::string_view command) {
  if (!trigger_ || !trigger_->test(command)) return false;
  active_ = true;
  lastTrigger_ = Global::fdMonoTime;
  triggerCount_ = 0;
  return true;
}

bool ParseBlock::checkActive() {
  if (!active_) return false;
  if (triggerCount_ >= num(conf_.triggerLines) ||
      monoSeconds(Global::fdMonoTime) - monoSeconds(lastTrigger_) >= num(conf_.triggerTime))
    active_ = false;
  triggerCount_ += 1;
  return active_;
}

bool ParseBlock::reSrch(const Regex& re, std::string_view line) {
  // Only a find builds a map: a line no pattern takes allocates nothing.
  if (re.groupindex().empty()) {
    if (!re.test(line)) return false;
    openingFound();
    if (!conf_.isList) handleLine({});
    return true;
  }
  auto found = re.searchGroupdict(line);
  if (!found) return false;
  openingFound();
  GroupMap& groups = *found;
  filterVars(groups);
  if (!conf_.isList) handleLine(std::move(groups));
  return true;
}

ParseBlock::GroupMap& ParseBlock::filterVars(GroupMap& groups) {
  bool carriedData = false;
  for (auto it = groups.begin(); it != groups.end();) {
    // Every variable name starts with "v_": other names skip the pattern.
    if (it->first.compare(0, 2, "v_") != 0 || !parseVarRe_.test(it->first)) {
      ++it;
      continue;
    }
    const std::string& name = it->first;
    const std::optional<std::string>& value = it->second;
    if (name == "v_maxDataLines" || name == "v_maxLines") {
      if (value) {
        if (auto n = parseVarInt(*value))
          (name == "v_maxLines" ? conf_.maxLines : conf_.maxDataLines) = Value(*n);
      }
    } else if (name == "v_listStr") {
      if (value) {
        listStr_.assign(1, *value);
        carriedData = true;
      }
    } else if (name == "v_listStr_append") {
      if (value) {
        listStr_.push_back(*value);
        carriedData = true;
      }
    }
    it = groups.erase(it);
  }
  if (carriedData) ++dataLineCount_;
  return groups;
}

void ParseBlock::handleLine(GroupMap groups) {
  if (!groups.empty()) ++dataLineCount_;
  data_.push_back(std::move(groups));
}

void ParseBlock::handleList() {
  std::string text;
  for (const auto& piece : listStr_) text += piece;
  // The separator's own split: a separator match of zero length does not
  // split, and each group of the separator gives an item of its own (no
  // value for a group that took no part).
  std::vector<std::optional<std::string>> items;
  if (listSplitRe_) {
    std::size_t last = 0;
    for (const Match& m : listSplitRe_->finditer(text)) {
      if (m.end() == m.start()) continue;
      items.emplace_back(text.substr(last, m.start() - last));
      for (int g = 1; g <= m.groupCount(); ++g) items.push_back(m.groupOpt(g));
      last = m.end();
    }
    items.emplace_back(text.substr(last));
  } else {
    items.emplace_back(std::move(text));
  }
  for (auto& item : items) {
    if (listLineRe_) {
      if (!item) continue;
      if (auto m = listLineRe_->search(*item)) data_.push_back(m->groupdict());
    } else {
      data_.push_back(GroupMap{{"data", std::move(item)}});
    }
  }
}

void ParseBlock::startTimeout() {
  // A block the line driver dropped while open and that opens again keeps
  // the time-out of its first opening: what it holds goes out once, at most
  // maxTime after that opening.
  if (!timer_.started()) timer_.start();
}

void ParseBlock::resetLimits() {
  conf_.maxLines = configuredMaxLines_;
  conf_.maxDataLines = configuredMaxDataLines_;
}

void ParseBlock::openingFound() {
  if (!opening_) return;
  opening_ = false;
  resetLimits();
}

bool ParseBlock::addPassOverPatterns(std::vector<Regex>& into) const {
  // Without a trigger, a line the short start pattern finds nothing in
  // leaves search() at once, and one none of the start and skip patterns
  // finds anything in after the last skip pattern, having changed nothing.
  if (trigger_) return false;
  if (shortStartRe_) {
    into.push_back(*shortStartRe_);
    return true;
  }
  into.insert(into.end(), startRe_.begin(), startRe_.end());
  into.insert(into.end(), skipRe_.begin(), skipRe_.end());
  return true;
}

bool ParseBlock::search(std::string_view line) {
  if (trigger_ && !checkActive()) return false;
  if (shortStartRe_ && !shortStartRe_->test(line)) return false;

  // A start line's own variables apply to the opening it makes, over the
  // configured limits (put back in force once a start pattern has found the
  // line, before its variables); a line that opens nothing leaves the
  // limits alone.
  bool found = false;
  opening_ = true;
  for (const Regex& re : startRe_) {
    if (reSrch(re, line)) {
      found = true;
      break;
    }
  }
  opening_ = false;

  if (!found) {
    if (trigger_ && startRe_.empty() && !shortStartRe_) {
      resetLimits();
      curPos_ = 0;
      continues_ = true;
      startTimeout();
      return cont(line);
    }
    // A skip line while the block is idle with nothing pending is taken,
    // but what it carries is not kept: no completion would deliver it
    // with the lines it belongs to.
    const bool idle = !continues_ && !timer_.started();
    const std::size_t dataSize = data_.size();
    const auto lineCount = dataLineCount_;
    const auto listBefore = idle && !skipRe_.empty() ? listStr_ : std::vector<std::string>{};
    for (const Regex& re : skipRe_) {
      if (reSrch(re, line)) {
        continues_ = false;
        if (idle) {
          data_.resize(dataSize);
          listStr_ = listBefore;
          dataLineCount_ = lineCount;
        }
        return true;
      }
    }
    return false;
  }

  continues_ =
      ((!dataRe_.empty() || endRe_) && num(conf_.maxDataLines) != 0 && num(conf_.maxLines) > 1) ||
      !skipRe_.empty();
  curPos_ = 0;
  all_.emplace_back(line);
  if (continues_)
    startTimeout();
  else
    complete();
  return true;
}

bool ParseBlock::cont(std::string_view line) {
  if (!continues_) return false;
  if (endRe_ && reSrch(*endRe_, line)) {
    all_.emplace_back(line);
    complete();
    return true;
  }
  bool found = false;
  if (curPos_ < dataRe_.size() && reSrch(dataRe_[curPos_], line)) {
    all_.emplace_back(line);
    curPos_ = std::min(curPos_ + 1, dataRe_.size() - 1);
    found = true;
  }
  if (!found && !skipRe_.empty()) {
    for (const Regex& re : skipRe_)
      if (reSrch(re, line)) return true;
    complete();
    return false;
  }
  const double maxLines = num(conf_.maxLines);
  if (maxLines >= 0 && static_cast<double>(all_.size()) >= maxLines) {
    complete();
    return true;
  }
  const double maxDataLines = num(conf_.maxDataLines);
  if (maxDataLines >= 0 && static_cast<double>(dataLineCount_) >= maxDataLines) {
    complete();
    return true;
  }
  return found;
}

bool ParseBlock::complete() {
  continues_ = false;
  if (trigger_) active_ = false;
  timer_.stop();
  if (conf_.isList) {
    // Built once per completion attempt; a failed hook leaves the list
    // text for the next one, so the items are rebuilt from it then.
    const std::size_t before = data_.size();
    handleList();
    try {
      handleData(all_, data_);
    } catch (...) {
      data_.resize(before);
      throw;
    }
  } else {
    handleData(all_, data_);
  }
  // Emptied, not released: the next line the block takes reuses the room.
  all_.clear();
  data_.clear();
  dataLineCount_ = 0;
  listStr_.clear();
  return true;
}

bool ParseBlock::expire() {
  complete();
  return true;
}

std::string ParseBlock::get(const GroupMap& data, const std::string& key, const std::string& def) {
  auto it = data.find(key);
  if (it == data.end() || !it->second) return def;
  return *it->second;
}

}  // namespace kv
