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
#include <string_view>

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
    // Each turn's line count starts afresh once the turn's work is done.
    if (!consoleHook_) consoleHook_ = loop_.addBeforeSleep([this] { consoleRan_ = 0; });
  }
}

void MinecraftBridge::onStdin(short /*revents*/) {
  if (quitting) {
    // The shut-down takes no more commands.
    stdinOpen_ = false;
    pollUnregister(STDIN_FILENO);
    return;
  }
  // This turn has run its lines: the input waits (it is reported again).
  if (consoleRan_ >= kConsoleLinesPerTurn) return;
  // Input, and also a hang-up or error alone: the read tells which, and at
  // the end (or on an error) standard input is simply no longer watched.
  handleConsole();
}

// Standard input is read in blocks: what follows a line waits in the core
// until its turn. A turn runs at most kConsoleLinesPerTurn lines and reads
// at most kConsoleBlocksPerTurn blocks, so input that never pauses (a device
// such as /dev/zero, a flood of commands) still lets the loop handle its
// signals, timers and connections between turns; lines left over run in the
// next turns. A line longer than kConsoleMaxLine is cut there and the rest
// of it dropped (one WARNING per line). A line that arrives in pieces is
// kept until its newline comes. At the end of input a last unterminated
// line still runs after the others, then standard input is no longer
// watched (it would report ready forever); the same after a read error
// (standard input that cannot be read).
void MinecraftBridge::handleConsole() {
  consoleRan_ += runConsoleLines(kConsoleLinesPerTurn - consoleRan_);
  for (int blocks = 0; consoleRan_ < kConsoleLinesPerTurn && stdinOpen_ && !quitting &&
                       blocks < kConsoleBlocksPerTurn;) {
    char buf[kConsoleBlock];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n > 0) {
      ++blocks;
      takeConsoleInput(std::string_view(buf, static_cast<std::size_t>(n)));
      consoleRan_ += runConsoleLines(kConsoleLinesPerTurn - consoleRan_);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // keep the partial line
    if (n < 0) debug("Standard input cannot be read, no longer watched: %s", sys::errnoText(errno));
    // End of input, or unreadable.
    stdinOpen_ = false;
    pollUnregister(STDIN_FILENO);
  }
  if (!stdinOpen_ && stdinLines_.empty() && consoleRan_ < kConsoleLinesPerTurn && !quitting &&
      !stdinBuf_.empty()) {
    std::string last;
    last.swap(stdinBuf_);
    stdinCut_ = false;
    ++consoleRan_;
    runConsoleLine(last);
  }
  if (quitting) {
    // The shut-down takes no more commands.
    stdinLines_.clear();
    stdinBuf_.clear();
    return;
  }
  // Lines left for a later turn (standard input may have nothing more to
  // report), or the last line of an input that ended.
  if (!consoleQueued_ && (!stdinLines_.empty() || (!stdinOpen_ && !stdinBuf_.empty()))) {
    consoleQueued_ = true;
    runLater(0, [this] {
      consoleQueued_ = false;
      handleConsole();
    });
  }
}

void MinecraftBridge::takeConsoleInput(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, lf);
    if (!stdinCut_) {
      const std::size_t room = kConsoleMaxLine - stdinBuf_.size();
      stdinBuf_.append(piece.substr(0, room));
      if (piece.size() > room) {
        stdinCut_ = true;
        warning("Console input line longer than %s bytes, the rest of it is dropped",
                kConsoleMaxLine);
      }
    }
    if (lf == std::string_view::npos) return;
    stdinLines_.push_back(std::move(stdinBuf_));
    stdinBuf_.clear();
    stdinCut_ = false;
    bytes.remove_prefix(lf + 1);
  }
}

int MinecraftBridge::runConsoleLines(int max) {
  int ran = 0;
  while (ran < max && !stdinLines_.empty() && !quitting) {
    std::string line = std::move(stdinLines_.front());
    stdinLines_.pop_front();
    ++ran;
    runConsoleLine(line);
  }
  return ran;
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
