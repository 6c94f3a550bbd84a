// CfgFile::get and CfgFile::set: reading a file as options or lines, and
// writing options or a whole text back.

#include <fmt/printf.h>

#include <cstdint>
#include <exception>
#include <map>
#include <optional>

#include "base/codec.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "serverconf/cfgfile.h"

namespace kv {

namespace {

constexpr std::size_t kChunk = 65536;

// Cuts text into lines that keep their ends: a line ends after "\n", after
// "\r\n", or at a "\r" that no "\n" follows. Text may come in pieces.
class LineSplitter {
 public:
  template <class F>
  void feed(std::string_view text, F&& emit) {
    pending_.append(text);
    std::size_t start = 0;     // of the line being cut
    std::size_t from = scan_;  // what lies before holds no line end
    for (;;) {
      const std::size_t at = pending_.find_first_of("\r\n", from);
      if (at == std::string::npos) {
        from = pending_.size();
        break;
      }
      std::size_t end = at + 1;
      if (pending_[at] == '\r') {
        if (at + 1 == pending_.size()) {  // "\r\n" may be split here
          from = at;
          break;
        }
        if (pending_[at + 1] == '\n') ++end;
      }
      emit(pending_.substr(start, end - start));
      start = from = end;
    }
    pending_.erase(0, start);
    scan_ = from - start;
  }
  // The rest, once the text has ended: the last line may have no end.
  template <class F>
  void finish(F&& emit) {
    scan_ = 0;
    if (!pending_.empty()) emit(std::exchange(pending_, {}));
  }

 private:
  std::string pending_;
  std::size_t scan_ = 0;
};

// Reads a file as text, chunk by chunk: raw bytes through `read`, decoded by
// `codec` when there is one. More than fs::kMaxUserFileSize bytes throws
// OsError(EFBIG).
template <class Read, class F>
void readText(Read&& read, Codec* codec, const std::string& name, F&& emitLine) {
  LineSplitter lines;
  std::size_t total = 0;
  for (;;) {
    const std::size_t room = fs::kMaxUserFileSize - total + 1;
    std::string raw = read(room < kChunk ? room : kChunk);
    if (raw.empty()) break;
    total += raw.size();
    if (total > fs::kMaxUserFileSize) throw OsError::fromErrno(EFBIG, name);
    lines.feed(codec ? codec->decode(raw, false) : raw, emitLine);
  }
  if (codec) lines.feed(codec->decode({}, true), emitLine);
  lines.finish(emitLine);
}

auto streamReader(UserFile& fp) {
  return [&fp](std::size_t max) { return fp.read(static_cast<std::int64_t>(max)); };
}

// The items of `data`: split at " ;", then " \;" -> " ;" and "\\" -> "\".
std::vector<std::string> splitData(std::string_view data) {
  const auto replaceAll = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t hit = s.find(from, at);
      out.append(s, at, hit == std::string::npos ? std::string::npos : hit - at);
      if (hit == std::string::npos) return out;
      out.append(to);
      at = hit + from.size();
    }
  };
  std::vector<std::string> items;
  for (std::size_t at = 0;;) {
    const std::size_t sep = data.find(" ;", at);
    std::string item(
        data.substr(at, sep == std::string_view::npos ? std::string_view::npos : sep - at));
    items.push_back(replaceAll(replaceAll(std::move(item), " \\;", " ;"), "\\\\", "\\"));
    if (sep == std::string_view::npos) return items;
    at = sep + 2;
  }
}

// Whether lines of files in `codec`'s encoding can be cut out of the raw
// bytes: line ends are the ASCII bytes there (UTF-8, the single-byte and
// the ASCII-based multi-byte encodings), not in UTF-16 or UTF-32.
bool linesAreBytes(Codec& codec) {
  const bool same = codec.encode("\r\n") == "\r\n";
  codec.reset();
  return same;
}

std::string failure(const char* format, const std::exception& e) {
  return fmt::sprintf(format, e.what());
}

// What set() answers for a failure to write the new content.
CfgFile::Result answer(const std::optional<ServerDir::RewriteFailure>& failed) {
  if (!failed) return {true, "Config file updated."};
  using Stage = ServerDir::RewriteFailure::Stage;
  const char* format = failed->stage == Stage::Open    ? "Failed to open config for updating: %s"
                       : failed->stage == Stage::Write ? "Failed to update config: %s"
                                                       : "Failed to write config: %s";
  return {false, fmt::sprintf(format, failed->what)};
}

}  // namespace

void CfgFile::get(std::string_view tp, const Visitor& visit) const {
  const bool properties = tp == "properties";
  const auto emit = [&](const std::string& line) {
    if (properties) {
      if (auto kv = parseLine(strip(line)))
        visit(Record{{"option", std::move(kv->first)}, {"value", std::move(kv->second)}});
    } else {
      std::string_view text = line;
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      visit(Record{{"line", std::string(text)}});
    }
  };

  LineSplitter lines;
  server->files()->readTextPieces(
      filePath, encoding, [&](std::string_view text) { lines.feed(text, emit); },
      [&] { lines.finish(emit); });
}

CfgFile::Result CfgFile::set(std::string_view tp, std::string_view data) {
  if (readonly) return {false, "Config file is read-only!"};
  const std::vector<std::string> items = splitData(data);
  // The daemon converts itself and moves raw bytes in both modes, so lines
  // the edit leaves alone go back exactly as they were read.
  Codec codec(encoding, Codec::Errors::Ignore);

  std::string bytes;
  if (tp != "properties") {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) text += '\n';
      text += items[i];
    }
    bytes = codec.encode(Global::saveDecode(text));
  } else {
    // The settings in the order of `data`; a later item replaces the value.
    std::vector<std::pair<std::string, std::string>> opts;
    std::map<std::string, std::size_t, std::less<>> index;
    for (const std::string& item : items) {
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos) continue;
      std::string key = item.substr(0, eq);
      auto [it, fresh] = index.emplace(key, opts.size());
      if (fresh)
        opts.emplace_back(std::move(key), item.substr(eq + 1));
      else
        opts[it->second].second = item.substr(eq + 1);
    }
    std::vector<bool> written(opts.size(), false);

    Result failed;
    const std::optional<std::vector<OriginalLine>> lines = readOriginal(failed);
    if (!lines) return failed;
    const auto put = [&](const std::string& text) { bytes += codec.encode(text); };
    for (const OriginalLine& line : *lines) {
      if (auto kv = parseLine(line.text)) {
        auto it = index.find(kv->first);
        if (it != index.end() && !written[it->second]) {
          written[it->second] = true;
          put(fmt::sprintf("%s=%s\n", it->first, opts[it->second].second));
          continue;
        }
      }
      if (line.bytes.empty())
        put(line.text);
      else
        bytes += line.bytes;
      if (line.text.empty() || line.text.back() != '\n') put("\n");
    }
    for (std::size_t i = 0; i < opts.size(); ++i)
      if (!written[i]) put(fmt::sprintf("%s=%s\n", opts[i].first, opts[i].second));
  }
  return answer(server->files()->rewrite(filePath, bytes));
}

std::optional<std::vector<CfgFile::OriginalLine>> CfgFile::readOriginal(Result& failed) const {
  std::vector<OriginalLine> lines;
  Codec codec(encoding, Codec::Errors::Ignore);
  const bool byBytes = linesAreBytes(codec);
  // Lines cut from the raw bytes are decoded one after the other by one
  // codec, so a shift state carries from line to line as in the file.
  const auto keep = [&](std::string line) {
    if (byBytes) {
      std::string text = codec.decode(line, false);
      lines.push_back({std::move(text), std::move(line)});
    } else {
      lines.push_back({std::move(line), {}});
    }
  };
  const auto readAll = [&](auto&& read, const std::string& name) {
    readText(read, byBytes ? nullptr : &codec, name, keep);
    // What an incomplete character at the very end leaves (nothing, as
    // errors are dropped) belongs to the last line.
    if (byBytes && !lines.empty()) lines.back().text += codec.decode({}, true);
  };

  std::unique_ptr<UserFile> fp;
  try {
    fp = server->files()->openOriginal(filePath);
  } catch (const OsError& e) {
    // Only a file that is not there (null) counts as empty; anything else
    // would rewrite it from the new settings alone.
    failed = {false, failure("Failed to read original file: %s", e)};
    return std::nullopt;
  }
  if (!fp) return lines;
  std::exception_ptr readError;
  try {
    readAll(streamReader(*fp), fp->name());
  } catch (const OsError&) {
    readError = std::current_exception();
  }
  try {
    fp->closeChecked();
  } catch (const OsError& e) {
    failed = {false, failure("Failed to read original file: %s", e)};
    return std::nullopt;
  }
  if (readError) std::rethrow_exception(readError);
  return lines;
}

}  // namespace kv
