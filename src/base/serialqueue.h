#pragma once
// SerialQueue: blocking work that must keep its order, run off the main loop.
//
// post() appends a job; the jobs of one queue run one after another, in the
// order they were posted, on a worker thread (one at a time; the thread ends
// when the queue is empty and a later post starts another). A job's `then`,
// when given, runs on the main loop once the job has returned, in the same
// order: the worker wakes the main loop through the queue's wake pipe
// (open while such a job is outstanding), whose watch runs the ended `then`s.
//
// Used where a later write must never be overtaken by an earlier one (a
// server's backup record: "running", then "error", then its removal), so that
// the loop only hands the work over and never waits for the disk.
//
// A job that throws is reported through Global::bug(); its `then` still
// runs. The workers are not daemon threads: the process's exit waits for
// the jobs posted before it.
//
// Threads: post() without `then` may be called from any thread; post() with
// `then`, pending() and the object's end belong to the main loop. The object
// may go before its jobs have run: they still run, their `then`s are dropped.

#include <functional>
#include <memory>

namespace kv {

class SerialQueue {
 public:
  using Job = std::function<void()>;
  using Then = std::function<void()>;

  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job, Then then = {});
  // Jobs posted with a `then` whose `then` has not run yet.
  int pending() const { return outstanding_; }
  // No job waits or runs (their `then`s may still be due). Any thread.
  bool idle() const;

 private:
  struct State;
  void collect();

  std::shared_ptr<State> state_;
  int outstanding_ = 0;
  bool watching_ = false;
};

}  // namespace kv
