#include "base/serialqueue.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "base/eventloop.h"
#include "base/globals.h"
#include "base/threaded.h"
#include "base/wakepipe.h"

namespace kv {

struct SerialQueue::State {
  struct Item {
    Job job;
    Then then;
  };
  std::mutex lock;  // guards all below
  std::deque<Item> todo;
  bool running = false;
  std::vector<Then> ended;  // the `then`s of ended jobs, in order
  WakePipe wake;            // opened and closed by the main loop

  static void drain(const std::shared_ptr<State>& self) {
    for (;;) {
      Item item;
      {
        std::lock_guard<std::mutex> g(self->lock);
        if (self->todo.empty()) {
          self->running = false;
          return;
        }
        item = std::move(self->todo.front());
        self->todo.pop_front();
      }
      try {
        if (item.job) item.job();
      } catch (...) {
        Global::bug();
      }
      if (item.then) {
        {
          std::lock_guard<std::mutex> g(self->lock);
          self->ended.push_back(std::move(item.then));
        }
        self->wake.notify();
      }
    }
  }
};

SerialQueue::SerialQueue() : state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() {
  if (!watching_) return;
  EventLoop::main().unwatch(state_->wake.readFd());
  state_->wake.close();
}

bool SerialQueue::idle() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->todo.empty() && !state_->running;
}

void SerialQueue::post(Job job, Then then) {
  if (then) {
    ++outstanding_;
    // Open only while a `then` is due (a queue that waits for nothing holds
    // no descriptor), and before the job can end and wake it.
    if (!watching_) {
      state_->wake.open();
      watching_ = true;
      EventLoop::main().watch(state_->wake.readFd(), EventLoop::kIn, [this](int, short) {
        state_->wake.drain();
        collect();
      });
    }
  }
  bool start = false;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    state_->todo.push_back({std::move(job), std::move(then)});
    if (!state_->running) start = state_->running = true;
  }
  if (!start) return;
  std::shared_ptr<State> state = state_;
  try {
    RunInThread::start([state](ThreadParams&) { State::drain(state); });
  } catch (...) {
    // No thread to be had: the next post tries again.
    std::lock_guard<std::mutex> g(state_->lock);
    state_->running = false;
    Global::bug();
  }
}

void SerialQueue::collect() {
  std::vector<Then> ended;
  {
    std::lock_guard<std::mutex> g(state_->lock);
    ended.swap(state_->ended);
  }
  outstanding_ -= static_cast<int>(ended.size());
  if (outstanding_ <= 0 && watching_) {
    EventLoop::main().unwatch(state_->wake.readFd());
    state_->wake.close();
    watching_ = false;
  }
  for (Then& then : ended) {
    try {
      then();
    } catch (...) {
      Global::bug();
    }
  }
}

}  // namespace kv
