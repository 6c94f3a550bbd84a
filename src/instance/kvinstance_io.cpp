// MinecraftInstance: the server process's console. Output is read in chunks
// from a non-blocking pipe (up to kReadBlocksPerTurn of them per readable
// event, so a flooding server is kept up with and the others still get
// their turn), split into lines and handed to the console line driver;
// commands are queued as encoded lines, bounded in number and in bytes (a
// full queue refuses them, with one WARNING while it refuses and one line
// with their count when it takes them again), and written without ever
// blocking the main loop, a full pipe being answered with a writability
// registration.

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/errors.h"
#include "base/fs.h"
#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/serverdir.h"
#include "base/useragent.h"
#include "base/utf8.h"
#include "console/parseblock.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

double monoSeconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// Length of the line boundary at `i`, 0 when there is none. Pipe bytes end
// lines at LF, CR and CR LF; text from a followed log file also at VT, FF,
// FS, GS, RS, NEL, U+2028 and U+2029 (as UTF-8).
std::size_t boundaryAt(const std::string& s, std::size_t i, bool text) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '\n') return 1;
  if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
  if (!text) return 0;
  if (c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    const unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d == 0xA8 || d == 0xA9) return 3;
  }
  return 0;
}

}  // namespace

// --- process handle ---

void MinecraftInstance::attachProcess(Process p) {
  if (process) dropProcess();
  // A watch on an earlier process must not end this one's run.
  unwatchEnd();
  process.emplace(std::move(p));
  pid = process->pid();
  _fileno = process->stdoutFd();
  data.clear();
  endInputRefusals();
  dataOut.clear();  // nothing queued for an earlier process reaches this one
  lineCount = 0;
  nextRateReset = 0;
  register_();
}

void MinecraftInstance::dropProcess() {
  // The input registration goes first: otherwise regOut stays set and the
  // next process's full pipe is never registered, its input stalls.
  if (regOut) {
    regOut = false;
    if (process && process->stdinFd() >= 0) host_.pollUnregister(process->stdinFd());
  }
  if (registered) unregister();
  process.reset();
  _fileno = -1;
  fd = -1;
  // Lines an event held back belong to the process that is gone.
  events.heldLines.clear();
}

// --- output ---

bool MinecraftInstance::readData(std::size_t max) {
  if (!process || process->stdoutFd() < 0) return true;
  if (max == 0) max = static_cast<std::size_t>(std::max(1, readStdoutBytes));
  long n = 0;
  try {
    n = process->read(Process::Stream::Out, data, max);
  } catch (const OsError&) {
    return true;
  }
  if (n == 0) {
    // The process facility closed the pipe at its end: the poller must not
    // go on watching a closed descriptor number, which the next open reuses.
    if (fd >= 0) {
      host_.pollUnregister(fd);
      fd = -1;
    }
    _fileno = -1;
    return checkCrashed();
  }
  return true;
}

std::vector<std::string> MinecraftInstance::getLines() {
  std::vector<std::string> lines;
  lines.resize(getLines(lines));
  return lines;
}

std::size_t MinecraftInstance::getLines(std::vector<std::string>& into) {
  if (!process) return 0;
  // Up to kReadBlocksPerTurn blocks of readStdoutBytes while output waits,
  // in as few reads as the pipe allows: a read that comes back short has
  // emptied it. Should the end of output come within them, the end handles
  // what the earlier reads left in `data` line by line (checkCrashed).
  const std::size_t budget =
      static_cast<std::size_t>(std::max(1, readStdoutBytes)) * kReadBlocksPerTurn;
  std::size_t taken = 0;
  if (followLog) {
    // The pipe is still drained (its end still reaches the crash check), but
    // what it delivers is not console text: the log file's text is.
    std::string keep;
    keep.swap(data);
    while (taken < budget && process && _fileno >= 0) {
      data.clear();
      readData(budget - taken);
      const std::size_t got = data.size();
      taken += got;
      if (got == 0 || taken < budget) break;
    }
    data.swap(keep);
  } else {
    while (taken < budget) {
      const std::size_t before = data.size();
      const std::size_t want = budget - taken;
      if (!readData(want)) return 0;
      if (!process || _fileno < 0) break;
      const std::size_t got = data.size() - before;
      taken += got;
      if (got < want) break;
    }
  }
  return takeLines(into);
}

std::vector<std::string> MinecraftInstance::takeLines() {
  std::vector<std::string> lines;
  lines.resize(takeLines(lines));
  return lines;
}

std::size_t MinecraftInstance::takeLines(std::vector<std::string>& into) {
  if (data.empty()) return 0;
  // The lines go into the strings `into` already holds, in their room.
  std::size_t n = 0;
  auto put = [&](std::size_t from, std::size_t len) {
    if (n < into.size())
      into[n].assign(data, from, len);
    else
      into.emplace_back(data, from, len);
    ++n;
  };
  const bool text = followLog;
  const std::size_t size = data.size();
  const std::size_t lf = data.rfind('\n');
  if (lf == std::string::npos) {
    // No line end yet. An overlong unfinished line goes on as a line of its
    // own so that a process never writing one cannot grow the buffer.
    if (size >= kMaxPendingLine) {
      std::size_t cut = kMaxPendingLine;
      if (text)
        while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) --cut;
      put(0, cut);
      data.erase(0, cut);
    }
    return n;
  }
  std::size_t start = 0;
  std::size_t i = 0;
  std::size_t lastEnd = 0;  // start of the piece after the last boundary
  std::size_t lastBoundary = 0;
  // Pipe bytes end lines only at LF and CR: the next of each is found with
  // memchr and kept until passed (a flood is read as fast as it comes).
  auto nextOf = [&](char c, std::size_t from) {
    const void* at = std::memchr(data.data() + from, c, size - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data.data()) : size;
  };
  std::size_t nextLf = text ? 0 : nextOf('\n', 0);
  std::size_t nextCr = text ? 0 : nextOf('\r', 0);
  while (i < size) {
    if (!text) {
      if (nextLf < i) nextLf = nextOf('\n', i);
      if (nextCr < i) nextCr = nextOf('\r', i);
      i = std::min(nextLf, nextCr);
      if (i == size) break;
    }
    const std::size_t b = boundaryAt(data, i, text);
    if (b == 0) {
      ++i;
      continue;
    }
    put(start, i - start);
    lastBoundary = i;
    i += b;
    start = i;
    lastEnd = i;
  }
  if (lastEnd == size) {
    if (data[size - 1] == '\r') {
      // A CR that ends the read may be the first half of CR LF: the line
      // stays unfinished with its CR, and the next read completes it.
      data.erase(0, lastBoundary - into[n - 1].size());
      --n;
    } else {
      data.clear();
    }
  } else {
    data.erase(0, lastEnd);
  }
  return n;
}

void MinecraftInstance::parseLines() {
  // While an event of this server waits for its script, the server waits
  // too: what its pipe holds stays there until the answer.
  if (eventPending()) {
    holdConsole();
    return;
  }
  if (rateLimit_ != 0) {
    const double now = monoSeconds(Global::fdMonoTime);
    if (nextRateReset <= now) {
      const std::int64_t skipped = lineCount - rateLimit_;
      if (skipped > 0)
        log(logging::INFO,
            "Skipped " + std::to_string(skipped) + " lines due to rate limit (" +
                std::to_string(rateLimit_) + "/s)",
            false);
      lineCount = 0;
      nextRateReset = now + 1;
    }
  }
  const bool text = followLog;
  // The batch's lines go into the strings of the batch before, in their
  // room: a flood allocates nothing per line. Taken out of the member while
  // in use, so that a batch parsed from within a line gets its own.
  std::vector<std::string> lines;
  lines.swap(lineRoom_);
  const std::size_t count = getLines(lines);
  // Held for the batch as parseLine holds them for a line: the instance,
  // and the block set, taken anew when a line has replaced it.
  const Ptr keep = shared_from_this();
  std::shared_ptr<ParseBlockSet> set;
  for (std::size_t i = 0; i < count; ++i) {
    std::string& line = lines[i];
    // A line before asked an event script: the rest of the batch waits for
    // its answer, in order.
    if (eventPending()) {
      for (std::size_t j = i; j < count; ++j)
        events.heldLines.push_back(text ? std::move(lines[j])
                                        : cfg->decodeLine(std::move(lines[j])));
      holdConsole();
      break;
    }
    // One line that fails to parse is a fault to report, not a reason to
    // lose the rest of the batch, which has already left `data`.
    try {
      if (set != parseSet) set = parseSet;
      if (!set) continue;
      // Pipe bytes are checked for UTF-8 once, here. A followed log's text
      // comes from its decoder and is checked on its way to the buffer.
      bool valid = false;
      if (!text) line = cfg->decodeLine(std::move(line), &valid);
      parseLineWith(*set, line, valid);
    } catch (...) {
      Global::bug();
    }
  }
  // The first strings are kept while their room stays within the bound.
  std::size_t kept = 0;
  for (std::size_t room = 0; kept < lines.size(); ++kept) {
    room += sizeof(std::string) + lines[kept].capacity();
    if (room > kKeptLineBytes) break;
  }
  lines.resize(kept);
  if (lineRoom_.empty()) lineRoom_.swap(lines);
  if (pongMode == AllLines && count > 0) pong();
  checkPong();
}

// --- liveness answers ---

void MinecraftInstance::pong() {
  gotPong = true;
  timeoutCount = 0;
}

void MinecraftInstance::checkPong() {
  if (!gotPong || !waitPong) return;
  log(logging::DEBUG, "Received pong from server", false);
  waitPong = false;
  if ((state_ == "starting" || state_ == "running") && pingTimer)
    pingTimer->start(static_cast<double>(pingInterval));
}

// --- input ---

void MinecraftInstance::command(const std::string& cmdIn) {
  std::string text = Global::saveDecode(cmdIn);
  // One command is one line: a line end inside it would slip a second
  // command past the word interception, the triggers and the queue limit.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  if (quitting_) {
    log(logging::DEBUG, "Server shutting down, ignoring command \"" + utf8::clip(text) + "\"",
        false);
    return;
  }
  if (text.empty()) return;
  if (_re_stop->search(text)) {
    setStopCB(nullptr, 0);
    stop(true);
    return;
  }
  if (_re_start->search(text)) {
    start();
    return;
  }
  if (_re_restart->search(text)) {
    restart(true);
    return;
  }
  if (auto m = _re_cmd->search(text)) {
    const std::string cmd = m->group(1);
    const std::string cfgCmd = cfg->get(cmd);
    if (cfgCmd != cmd) {
      std::string replaced;
      try {
        replaced = m->expand(cfgCmd);
      } catch (const RegexError&) {
        log(logging::WARNING,
            "Invalid replacement for command \"" + utf8::clip(cmd) +
                "\" in section commands, sent unmapped",
            false);
        _send(text);
        return;
      }
      text = replaced + text.substr(m->end(0));
    }
  }
  _send(text);
}

std::string MinecraftInstance::consoleRefusal() const {
  if (nonInteractive) return "the server's console takes no input (nonInteractiveConsole)";
  if (process) return {};
  if (state_ == "stopped") return "the server is not running";
  return "the server's process was taken over from an earlier run of the daemon and has no "
         "console here";
}

bool MinecraftInstance::sendCommand(const std::string& cmdIn) {
  std::string text = Global::saveDecode(cmdIn);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  const bool ownCommand =
      _re_stop->search(text) || _re_start->search(text) || _re_restart->search(text);
  if (!quitting_ && !text.empty() && !ownCommand) {
    const std::string why = consoleRefusal();
    if (!why.empty()) {
      log(logging::WARNING, "Command \"" + utf8::clip(text) + "\" not sent: " + why, false);
      return false;
    }
  }
  command(cmdIn);
  // While the server shuts down, command() says it ignored the line.
  return !quitting_;
}

bool MinecraftInstance::_send(const std::string& cmd) {
  if (!process || cmd.empty() || nonInteractive) return false;
  // Every block with a trigger sees every command sent, to open its window.
  if (const std::shared_ptr<ParseBlockSet> set = parseSet)
    for (ParseBlock* block : set->triggerBlocks) block->checkTrigger(cmd);
  std::string line = cfg->encode(cmd) + "\n";
  // A server that does not read its input must not make the queue grow
  // without bound: beside the number of commands their bytes count.
  std::size_t queued = line.size();
  for (const std::string& waiting : dataOut) queued += waiting.size();
  std::string full;
  if (dataOut.size() >= static_cast<std::size_t>(std::max(0, cmdQueueLimit)))
    full = "Command queue limit reached (" + std::to_string(cmdQueueLimit) + ")";
  else if (queued > kMaxInputBytes)
    full = "Command queue limit reached (" + std::to_string(kMaxInputBytes) + " bytes)";
  if (!full.empty()) {
    // One WARNING while the queue refuses, not one per command: a server
    // that does not read would otherwise fill the log with what it is sent.
    if (refusedInputs++ == 0)
      log(logging::WARNING, full + ", not sending: " + utf8::clip(cmd), false);
    inputRefusal = full;
    handleSendQueue();
    return false;
  }
  endInputRefusals();
  log(logging::DEBUG, "Sending command to server: " + utf8::clip(cmd), false);
  dataOut.push_back(std::move(line));
  return handleSendQueue();
}

void MinecraftInstance::endInputRefusals() {
  if (refusedInputs == 0) return;
  log(logging::INFO,
      "Command queue takes commands again; " + std::to_string(refusedInputs) +
          " refused while it was full",
      false);
  refusedInputs = 0;
}

bool MinecraftInstance::handleSendQueue() {
  const std::size_t maxChunk = static_cast<std::size_t>(std::max(1, writeStdinBytes));
  std::size_t bufSz = maxChunk;
  bool postpone = false;
  bool wouldBlock = false;
  int errCode = 0;
  std::string errText;
  const int inFd = process ? process->stdinFd() : -1;
  while (!dataOut.empty()) {
    if (!process || inFd < 0) {
      errCode = EPIPE;
      errText = "No process input";
      break;
    }
    std::string& head = dataOut.front();
    bufSz = std::min(bufSz, head.size());
    std::size_t sent = 0;
    try {
      sent = process->write(std::string_view(head).substr(0, bufSz));
    } catch (const OsError& e) {
      if (e.code() == ENOSPC && bufSz > 1) {
        bufSz /= 2;
        postpone = true;
        continue;
      }
      if (e.code() == EAGAIN || e.code() == EWOULDBLOCK || e.code() == ENOSPC) {
        wouldBlock = true;
      } else {
        errCode = e.code();
        errText = e.what();
      }
      ++sendFailures;
      break;
    }
    if (sent == 0) {  // the pipe is full
      ++sendFailures;
      wouldBlock = true;
      break;
    }
    sendFailures = 0;
    head.erase(0, sent);
    if (sent != bufSz || postpone) {
      ++sendFailures;
      wouldBlock = true;
      if (head.empty()) dataOut.pop_front();
      break;
    }
    if (head.empty()) {
      dataOut.pop_front();
      bufSz = maxChunk;
    }
  }
  if (wouldBlock && errCode == 0) {
    if (!regOut && inFd >= 0) {
      host_.pollRegisterOut(inFd, id_);
      regOut = true;
    }
    return true;
  }
  if (regOut) {
    regOut = false;
    if (inFd >= 0) host_.pollUnregister(inFd);
  }
  if (errCode == 0) return true;
  if (errCode == EPIPE || errCode == EINVAL) {
    if (state_ == "running" || state_ == "starting") {
      log(logging::INFO, "Server has closed unexpectedly", false);
      checkCrashed();
    }
    return false;
  }
  log(logging::WARNING,
      "Error writing to server: " + errText + " (Failures: " + std::to_string(sendFailures) + ")",
      false);
  std::string queue;
  for (const auto& e : dataOut) queue += (queue.empty() ? "" : ", ") + quoted(utf8::clip(e));
  try {
    kv::log(logging::DEBUG, "Failed to send: \"%s\"", "[" + queue + "]");
  } catch (...) {
  }
  dataOut.clear();
  return false;
}

// --- end of output ---

bool MinecraftInstance::checkCrashed() {
  if (!data.empty()) {
    // What the last reads left: its complete lines one by one, then the
    // unfinished rest.
    const bool text = followLog;
    const std::vector<std::string> lines = takeLines();
    std::string last;
    last.swap(data);
    for (const std::string& line : lines) parseLine(text ? line : cfg->decode(line));
    if (!last.empty()) parseLine(text ? last : cfg->decode(last));
  }
  // The pipe's end can come before the process is reapable: the stop
  // below would still see it running and wait out a whole stage.
  watchLaunched();
  if (registered) log(logging::INFO, "Server shut down (" + state_ + ")", false);
  if (state_ != "starting" && state_ != "running") {
    // A later stage's signal has been sent and its wait runs: the process
    // watch ends the stop once the process has ended, the stage's timer
    // moves on if it never does. Stepping here would send that signal again.
    if ((state_ == "terminating" || state_ == "killing") && _pidRunning()) return false;
    if (state_ == "stopping")
      stoppingPolls = std::min(Global::advanced.serverStopRetries - 1, stoppingPolls);
    stopStep(false);
    return false;
  }
  if (!cfg->settingBool("restartOnCrash", true)) {
    log(logging::INFO, "Not restarting server due to server file settings.", false);
  } else if (crashRestartDelay != 0) {
    const std::int64_t delay = std::max<std::int64_t>(500, crashRestartDelay);
    log(logging::INFO, "Restarting crashed server in " + std::to_string(delay / 1000) + " seconds",
        false);
    auto weak = weak_from_this();
    setStopCB(
        [weak] {
          if (auto self = weak.lock()) self->startAgain();
        },
        delay);
  } else {
    log(logging::INFO, "Not restarting crashed server.", false);
  }
  stop();
  return true;
}

// --- start requests ---

void MinecraftInstance::setStopCB(std::function<void()> callback, std::int64_t delay) {
  const bool none = !callback;
  stopCallback = std::move(callback);
  if (stopCBTimer) stopCBTimer->setInterval(static_cast<double>(std::max<std::int64_t>(0, delay)));
  if (none) setupDone = false;
}

void MinecraftInstance::restart(bool cancelable) {
  auto weak = weak_from_this();
  setStopCB(
      [weak] {
        if (auto self = weak.lock()) self->startAgain();
      },
      restartDelay);
  stop(cancelable);
}

// --- executable and EULA ---

namespace {

// True when `path` lies below the daemon's own JAR directory (names compared
// after normalisation, whole components).
bool inDaemonJarDir(const std::string& path) {
  const std::string jarDir = Global::snapshot()->jarDir;
  if (jarDir.empty()) return false;
  const std::string dir = fs::abspath(jarDir);
  const std::string p = fs::abspath(path);
  if (dir == "/") return p.size() > 1;
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

}  // namespace

bool MinecraftInstance::jarExists() const {
  return jarExistsIn(*files(), fs::join(cfg->jardir, cfg->jarfile));
}

bool MinecraftInstance::jarExistsIn(ServerDir& files, const std::string& path) {
  // The daemon's own JAR directory is the daemon's to read; anything else
  // is looked for as the process of the server's user mode finds it.
  if (inDaemonJarDir(path)) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  return files.executableExists(path);
}

bool MinecraftInstance::acceptMinecraftEula() {
  return writeMinecraftEula(*this, svDir_, Global::advanced.minecraftEulaFile,
                            Global::advanced.minecraftEulaContent);
}

bool MinecraftInstance::writeMinecraftEula(const UaServer& who, const std::string& svDir,
                                           const std::string& name, const std::string& content) {
  who.log(logging::INFO, "Updating " + name + " file");
  const std::string path = fs::join(svDir, name);
  try {
    // On the host the jail refuses a name or link that leads out of the
    // server directory, and the open then stays beneath it.
    std::unique_ptr<UserFile> f =
        serverDirOf(who, svDir, HostServerDir::Escapes::Jailed)->openWrite(path);
    try {
      f->write(content);
    } catch (...) {
      f->close();
      throw;
    }
    f->closeChecked();
    return true;
  } catch (const OsError& e) {
    who.log(logging::WARNING, "Failed to update " + name + ": " + e.what());
    return false;
  }
}

}  // namespace kv
