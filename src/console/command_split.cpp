// The record splitter of chat commands, in two dialects: run texts (";",
// backslash escape) and chat lines (blank, no escape). One state machine
// reads the text as a single record: a double quote opens a quoted field
// only as a field's first character, "" inside stands for one quote, the
// characters after the closing quote up to the next separator belong to
// the same field, line breaks inside quotes are ordinary and line breaks at
// the very end outside quotes are dropped. A NUL byte, or a line break
// outside quotes that more text follows, makes the text unsplittable by
// these rules; it is then split plainly at every separator. Fields are
// UTF-8 with ill-formed sequences replaced.

#include <optional>

#include "base/utf8.h"
#include "console/command.h"

namespace kv {

namespace {

struct Dialect {
  char delimiter;
  bool escape;  // a backslash takes the next character as it is
};

constexpr Dialect kRun{';', true};
constexpr Dialect kWords{' ', false};

enum class State {
  StartRecord,
  StartField,
  EscapedChar,
  AfterEscapedCrnl,
  InField,
  InQuotedField,
  EscapeInQuotedField,
  QuoteInQuotedField,
  EatCrnl,
};

bool isCrnl(char c) {
  return c == '\n' || c == '\r';
}

// The rules above; none when the text breaks them.
std::optional<std::vector<std::string>> splitStrict(std::string_view text, Dialect d) {
  std::vector<std::string> fields;
  std::string field;
  bool fieldStarted = false;  // something was added to `field`
  State state = State::StartRecord;
  auto save = [&] {
    fields.push_back(std::move(field));
    field.clear();
    fieldStarted = false;
  };
  auto add = [&](char c) {
    field.push_back(c);
    fieldStarted = true;
  };

  // Characters first, then one end-of-text step (c == nullopt).
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool eol = i == text.size();
    const char c = eol ? '\0' : text[i];
    if (!eol && c == '\0') return std::nullopt;
    switch (state) {
      case State::StartRecord:
        if (eol) break;
        if (isCrnl(c)) {
          state = State::EatCrnl;
          break;
        }
        state = State::StartField;
        [[fallthrough]];
      case State::StartField:
        if (eol || isCrnl(c)) {
          save();
          state = eol ? State::StartRecord : State::EatCrnl;
        } else if (c == '"') {
          state = State::InQuotedField;
          fieldStarted = true;
        } else if (d.escape && c == '\\') {
          state = State::EscapedChar;
        } else if (c == d.delimiter) {
          save();
        } else {
          add(c);
          state = State::InField;
        }
        break;
      case State::EscapedChar:
        if (!eol && isCrnl(c)) {
          add(c);
          state = State::AfterEscapedCrnl;
          break;
        }
        add(eol ? '\n' : c);
        state = State::InField;
        break;
      case State::AfterEscapedCrnl:
        if (eol) break;
        [[fallthrough]];
      case State::InField:
        if (eol || isCrnl(c)) {
          save();
          state = eol ? State::StartRecord : State::EatCrnl;
        } else if (d.escape && c == '\\') {
          state = State::EscapedChar;
        } else if (c == d.delimiter) {
          save();
          state = State::StartField;
        } else {
          add(c);
        }
        break;
      case State::InQuotedField:
        if (eol) break;
        if (d.escape && c == '\\')
          state = State::EscapeInQuotedField;
        else if (c == '"')
          state = State::QuoteInQuotedField;
        else
          add(c);
        break;
      case State::EscapeInQuotedField:
        add(eol ? '\n' : c);
        state = State::InQuotedField;
        break;
      case State::QuoteInQuotedField:
        if (!eol && c == '"') {
          add(c);
          state = State::InQuotedField;
        } else if (!eol && c == d.delimiter) {
          save();
          state = State::StartField;
        } else if (eol || isCrnl(c)) {
          save();
          state = eol ? State::StartRecord : State::EatCrnl;
        } else {
          add(c);
          state = State::InField;
        }
        break;
      case State::EatCrnl:
        if (eol)
          state = State::StartRecord;
        else if (!isCrnl(c))
          return std::nullopt;  // a line break that more text follows
        break;
    }
  }
  // The text ended inside a field (an open quote, or an escape that became
  // a line feed): that field ends the record.
  if (state != State::StartRecord && (fieldStarted || state == State::InQuotedField)) save();
  return fields;
}

std::vector<std::string> splitPlain(std::string_view text, char delimiter) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find(delimiter, start);
    out.push_back(utf8::repair(text.substr(start, pos - start)));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

std::vector<std::string> split(std::string_view text, Dialect d) {
  std::optional<std::vector<std::string>> fields = splitStrict(text, d);
  if (!fields) return splitPlain(text, d.delimiter);
  for (std::string& f : *fields)
    if (!utf8::isValid(f)) f = utf8::repair(f);
  return std::move(*fields);
}

}  // namespace

std::vector<std::string> ChatCommand::parse(std::string_view msg) {
  return split(msg, kWords);
}

std::vector<std::string> ChatCommand::splitRun(std::string_view runStr) {
  return split(runStr, kRun);
}

}  // namespace kv
