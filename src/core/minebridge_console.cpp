// The operator console: daemon commands typed on standard input, without the
// control protocol's login, answered on standard output.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/errors.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/sys.h"
#include "core/minebridge.h"

namespace kv {

namespace {

void printLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// A dict row as one line: its pairs inside braces, separated by commas, text
// quoted, other values in their usual text form.
std::string dictText(const Dict& row) {
  std::string out = "{";
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out += ", ";
    out += quoted(row[i].first) + ": ";
    const Value& v = row[i].second;
    out += v.isText() ? quoted(v.asText()) : v.str();
  }
  return out + "}";
}

}  // namespace

void MinecraftBridge::printResponse(const Reply& reply) {
  switch (reply.kind) {
    case Reply::Kind::Ack:
    case Reply::Kind::Nack:
      printLine(reply.text);  // "ack" and "nack" look the same
      break;
    case Reply::Kind::Data:
      printLine(">\t" + reply.text);
      break;
    case Reply::Kind::Row:
      printLine(">\t" + dictText(reply.row));
      break;
  }
}

Respond MinecraftBridge::consoleRespond() {
  return Respond([this](const Reply& r) { printResponse(r); });
}

// Standard input becomes non-blocking and is watched unless it is already at
// its end (as after detaching, where it is the null device) or cannot be
// read at all (opened for writing only, as `0>/dev/null` does). The probe
// only looks: a line that is already waiting is not consumed but runs as the
// first command once the loop turns.
void MinecraftBridge::setupConsole() {
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  bool usable = flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
  try {
    if (usable) sys::setNonBlocking(STDIN_FILENO);
  } catch (const OsError&) {
    usable = false;
  }
  if (!usable) {
    stdinOpen_ = false;  // no usable standard input (closed or write-only)
    return;
  }
  bool atEnd = false;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) == 1) {
    int pending = 0;
    if (p.revents & POLLNVAL) {
      atEnd = true;
    } else if (::ioctl(STDIN_FILENO, FIONREAD, &pending) == 0) {
      atEnd = pending == 0;
    } else {
      // A device that cannot say how much is waiting: take one byte.
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n == 0)
        atEnd = true;
      else if (n == 1)
        stdinBuf_ += c;
      else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        atEnd = true;  // unreadable: it would report ready for ever
    }
  }
  stdinOpen_ = !atEnd;
  if (stdinOpen_) {
    watchOwn(STDIN_FILENO, EventLoop::kIn, [this](int, short ev) { onStdin(ev); });
  }
}

void MinecraftBridge::onStdin(short /*revents*/) {
  if (quitting) {
    // The shut-down takes no more commands.
    stdinOpen_ = false;
    pollUnregister(STDIN_FILENO);
    return;
  }
  // Input, and also a hang-up or error alone: the read tells which, and at
  // the end (or on an error) standard input is simply no longer watched.
  handleConsole();
}

// Reads standard input one byte per read up to a newline, so nothing beyond
// the line is taken from it. A line that arrives in pieces is kept until its
// newline comes. At the end of input a last unterminated line still runs,
// then standard input is no longer watched (it would report ready forever);
// the same after a read error (standard input that cannot be read).
void MinecraftBridge::handleConsole() {
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      stdinBuf_ += c;
      if (c == '\n') break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // keep the partial line
    if (n < 0) debug("Standard input cannot be read, no longer watched: %s", sys::errnoText(errno));
    // End of input, or unreadable.
    stdinOpen_ = false;
    pollUnregister(STDIN_FILENO);
    break;
  }
  std::string line;
  line.swap(stdinBuf_);
  runConsoleLine(line);
}

void MinecraftBridge::runConsoleLine(const std::string& raw) {
  std::size_t end = raw.size();
  while (end > 0 && raw[end - 1] == '\n') --end;
  std::string line = Global::saveDecode(std::string_view(raw.data(), end));
  if (line.empty()) return;
  try {
    if (Global::logCommands) debug("Command from stdin: %s", line);
    CommandResult r = handleCommand(line, consoleRespond());
    if (r) printLine(r->message);
  } catch (...) {
    Global::bug();
  }
}

}  // namespace kv
