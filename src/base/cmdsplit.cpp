// splitCommand apart from the rest of the command templates: the user agent
// program links it without the settings, logging and process layers.
#include <string>
#include <string_view>
#include <vector>

#include "base/cmdtemplate.h"
#include "base/errors.h"

namespace kv {

std::vector<std::string> splitCommand(std::string_view cmd) {
  enum class St { Start, ArgStart, Plain, Quoted, QuoteInQuoted, AfterLineEnd };
  std::vector<std::string> args;
  std::string cur;
  St st = St::Start;
  auto endArg = [&] { args.push_back(std::exchange(cur, {})); };
  // A character outside quotes: a blank ends the argument, a carriage return
  // the line; any other belongs to a plain argument.
  auto unquoted = [&](char c) {
    if (c == ' ') {
      endArg();
      st = St::ArgStart;
    } else if (c == '\r') {
      endArg();
      st = St::AfterLineEnd;
    } else {
      cur += c;
      st = St::Plain;
    }
  };
  for (char c : cmd) {
    if (c == '\0') throw ValueError("line contains NUL");
    switch (st) {
      case St::Start:
        if (c == '\r') {
          st = St::AfterLineEnd;
          break;
        }
        [[fallthrough]];
      case St::ArgStart:
        if (c == '"')
          st = St::Quoted;
        else
          unquoted(c);
        break;
      case St::Plain:
        unquoted(c);
        break;
      case St::Quoted:
        if (c == '"')
          st = St::QuoteInQuoted;
        else
          cur += c;
        break;
      case St::QuoteInQuoted:
        if (c == '"') {
          cur += '"';
          st = St::Quoted;
        } else {
          unquoted(c);
        }
        break;
      case St::AfterLineEnd:
        if (c != '\r') throw ValueError("new-line character seen in unquoted field");
        break;
    }
  }
  switch (st) {
    case St::Start:
    case St::AfterLineEnd:
      break;
    case St::ArgStart:
    case St::Plain:
    case St::Quoted:
    case St::QuoteInQuoted:
      endArg();
      break;
  }
  return args;
}

}  // namespace kv
