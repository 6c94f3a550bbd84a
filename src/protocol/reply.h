#pragma once
// Reply forms of the control protocol and the command result convention.
//
// The answer to one command is zero or more data lines and dict rows followed
// by exactly one status line. Every reply line ends with a single LF:
//   status line  ">OK" or ">ERROR", then " - <message>" when there is one
//   data line    " <text>"
//   dict row     " k1 :v1 :k2 :v2 :"  (values escaped, keys as they are)
// Escaping of a dict value: "\" becomes "\\", then " :" becomes " \:"; a
// reader undoes it left to right.
//
// CR and LF inside any message, text, key or value are replaced by spaces
// before framing, so no reply can end early or pose as another line.
//
// Command handlers (daemon commands, server commands) return a CommandResult:
// a CommandReply (ok, message) that the caller turns into the status line at
// once, or nullopt, in which case the handler, or work it started, ends the
// answer later with exactly one `respond.ack(...)` / `respond.nack(...)`.
// Before that it may send any number of data lines and dict rows through the
// same `respond`. On a control connection each command gets its own respond:
// whatever it is given after its command's final status line is dropped, so
// a late reply can never be read as part of the next command's answer.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/value.h"

namespace kv {

// The items of one dict row, in the order they were added.
using Dict = std::vector<std::pair<std::string, Value>>;

// The immediate answer of a command handler.
struct CommandReply {
  bool ok = true;
  std::string message;
};
// nullopt: the final status line follows later through `respond`.
using CommandResult = std::optional<CommandReply>;

// One reply as a handler hands it over.
struct Reply {
  enum class Kind { Data, Row, Ack, Nack };
  Kind kind = Kind::Data;
  std::string text;  // data line text or status message
  Dict row;          // dict row items (Kind::Row)

  static Reply data(std::string text) { return {Kind::Data, std::move(text), {}}; }
  static Reply dict(Dict row) { return {Kind::Row, {}, std::move(row)}; }
  static Reply ack(std::string msg = {}) { return {Kind::Ack, std::move(msg), {}}; }
  static Reply nack(std::string msg = {}) { return {Kind::Nack, std::move(msg), {}}; }
  static Reply status(bool ok, std::string msg) {
    return ok ? ack(std::move(msg)) : nack(std::move(msg));
  }

  // True for a status line, which ends the answer to a command.
  bool isFinal() const { return kind == Kind::Ack || kind == Kind::Nack; }
  // The bytes on the wire, LF included.
  std::string wire() const;
};

// The reply callable a command handler is given. Cheap to copy; all copies
// reach the same connection (or console). Only call it on the main thread.
class Respond {
 public:
  using Fn = std::function<void(const Reply&)>;

  Respond() = default;  // a respond that drops everything
  explicit Respond(Fn fn) : fn_(std::move(fn)) {}

  void operator()(const Reply& r) const {
    if (fn_) fn_(r);
  }
  void data(std::string text) const { (*this)(Reply::data(std::move(text))); }
  void dict(Dict row) const { (*this)(Reply::dict(std::move(row))); }
  void ack(std::string msg = {}) const { (*this)(Reply::ack(std::move(msg))); }
  void nack(std::string msg = {}) const { (*this)(Reply::nack(std::move(msg))); }
  void status(bool ok, std::string msg) const { (*this)(Reply::status(ok, std::move(msg))); }
  // Answers a handler's immediate result: a status line for a CommandReply,
  // nothing for nullopt.
  void result(const CommandResult& r) const {
    if (r) status(r->ok, r->message);
  }

  explicit operator bool() const { return static_cast<bool>(fn_); }

  // For broadcasts (one command to many servers): forwards data lines and
  // dict rows, drops status lines, so the caller's one final status line
  // stays the only one.
  Respond dataOnly() const;

 private:
  Fn fn_;
};

// Wire forms, each with its LF.
std::string statusLine(bool ok, std::string_view msg);
std::string dataLine(std::string_view text);
std::string dictRow(const Dict& row);
// The text of a dict row (without the leading space and the LF).
std::string dictRowText(const Dict& row);
// The escaping rule for one dict value (CR and LF already made spaces).
std::string escapeValue(const Value& v);
// CR and LF replaced by spaces.
std::string oneLine(std::string_view s);

}  // namespace kv
