#include "base/childwatch.h"

#include <csignal>

#include "base/errors.h"
#include "base/eventloop.h"

namespace kv {

std::shared_ptr<ChildWatch> ChildWatch::start(EventLoop& loop, Process child, Options options,
                                              Done done) {
  auto watch = std::make_shared<ChildWatch>(Key{}, loop, std::move(child), std::move(options),
                                            std::move(done));
  watch->arm();
  return watch;
}

ChildWatch::ChildWatch(Key, EventLoop& loop, Process child, Options options, Done done)
    : loop_(loop), child_(std::move(child)), options_(options), done_(std::move(done)) {}

ChildWatch::~ChildWatch() {
  unwatchAll();
  if (!finished_) killChild();
  // The handle hands a child that has not been reaped to the reaper.
}

void ChildWatch::arm() {
  const std::weak_ptr<ChildWatch> weak = weak_from_this();
  if (child_.stdoutFd() >= 0) {
    outFd_ = child_.stdoutFd();
    loop_.watch(outFd_, EventLoop::kIn, [weak](int, short) {
      if (const auto self = weak.lock()) self->onOutput(Process::Stream::Out);
    });
  }
  if (child_.stderrFd() >= 0) {
    errFd_ = child_.stderrFd();
    loop_.watch(errFd_, EventLoop::kIn, [weak](int, short) {
      if (const auto self = weak.lock()) self->onOutput(Process::Stream::Err);
    });
  }
  if (child_.pidFd() >= 0) {
    pidFd_ = child_.pidFd();
    loop_.watch(pidFd_, EventLoop::kIn, [weak](int, short) {
      if (const auto self = weak.lock()) self->onExit();
    });
  } else {
    reapTimer_.emplace(loop_, 50, [this] { onExit(); });
    reapTimer_->start();
  }
  if (options_.timeout) {
    timeoutTimer_.emplace(
        loop_, static_cast<double>(options_.timeout->count()), [this] { onTimeout(); }, true);
    timeoutTimer_->start();
  }
  // A child that ended before the watch began is seen at the first turn:
  // its pidfd is readable and its pipes report their end.
}

void ChildWatch::onOutput(Process::Stream stream) {
  if (finished_) return;
  const bool isOut = stream == Process::Stream::Out;
  std::string& kept = isOut ? result_.out : result_.err;
  std::size_t& dropped = isOut ? result_.outDropped : result_.errDropped;
  std::string scratch;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    const std::size_t room = options_.maxKeep > kept.size() ? options_.maxKeep - kept.size() : 0;
    std::string& into = room > 0 ? kept : scratch;
    scratch.clear();
    long n;
    try {
      n = child_.read(stream, into, room > 0 ? std::min(room, kReadSize) : kReadSize);
    } catch (const OsError&) {
      n = 0;
    }
    if (n < 0) return;  // nothing more for now
    if (n == 0) {
      closeStream(stream);
      settle();
      return;
    }
    if (room == 0) dropped += static_cast<std::size_t>(n);
  }
}

void ChildWatch::closeStream(Process::Stream stream) {
  int& fd = stream == Process::Stream::Out ? outFd_ : errFd_;
  if (fd < 0) return;
  loop_.unwatch(fd);
  fd = -1;
  // The end of the stream closed it already; an error or the grace closes
  // it here.
  if (stream == Process::Stream::Out)
    child_.closeStdout();
  else
    child_.closeStderr();
}

void ChildWatch::onExit() {
  if (finished_ || exited_) return;
  std::optional<ExitStatus> status;
  try {
    status = child_.tryWait();
  } catch (const OsError&) {
    // Not ours to wait for any more (ECHILD): its end can no longer be
    // learnt, and it counts as not answered.
    closeStream(Process::Stream::Out);
    closeStream(Process::Stream::Err);
    finish();
    return;
  }
  if (!status) return;
  exited_ = true;
  // The reap closed the pidfd; its number must leave the poll set at once.
  if (pidFd_ >= 0) {
    loop_.unwatch(pidFd_);
    pidFd_ = -1;
  }
  if (reapTimer_) reapTimer_->stop();
  if (timeoutTimer_) timeoutTimer_->stop();
  // Killed at the time-out: the run has no status.
  if (timedOut_) {
    finish();
    return;
  }
  result_.status = status;
  if (outFd_ >= 0 || errFd_ >= 0) {
    graceTimer_.emplace(
        loop_, static_cast<double>(options_.exitGrace.count()),
        [this] {
          // What is still open belongs to something the child left behind.
          closeStream(Process::Stream::Out);
          closeStream(Process::Stream::Err);
          settle();
        },
        true);
    graceTimer_->start();
  }
  settle();
}

void ChildWatch::onTimeout() {
  if (finished_ || exited_) return;
  killChild();
  timedOut_ = true;
  closeStream(Process::Stream::Out);
  closeStream(Process::Stream::Err);
  // The run ends when the killed child has been reaped here; one that does
  // not die within the grace is left to the reaper.
  graceTimer_.emplace(
      loop_, static_cast<double>(options_.exitGrace.count()), [this] { finish(); }, true);
  graceTimer_->start();
}

void ChildWatch::settle() {
  if (finished_ || !result_.status) return;
  if (outFd_ >= 0 || errFd_ >= 0) return;
  finish();
}

void ChildWatch::finish() {
  if (finished_) return;
  finished_ = true;
  unwatchAll();
  // `done` may drop the owner's reference.
  const std::shared_ptr<ChildWatch> keep = shared_from_this();
  Done done = std::move(done_);
  done_ = nullptr;
  if (done) done(result_);
}

void ChildWatch::unwatchAll() {
  if (outFd_ >= 0) loop_.unwatch(outFd_);
  if (errFd_ >= 0) loop_.unwatch(errFd_);
  if (pidFd_ >= 0) loop_.unwatch(pidFd_);
  outFd_ = errFd_ = pidFd_ = -1;
  timeoutTimer_.reset();
  graceTimer_.reset();
  reapTimer_.reset();
}

void ChildWatch::killChild() {
  if (!child_.valid() || child_.status()) return;
  try {
    child_.kill(child_.groupLeader() ? Process::Target::Group : Process::Target::Process);
  } catch (const std::exception&) {
    // Gone already.
  }
}

}  // namespace kv
