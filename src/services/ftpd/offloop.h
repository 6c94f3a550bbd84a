#pragma once
// Work the FTP service's loop must not wait for (a file's removal, rename,
// emptying or close, a run of the user agent program) runs on a thread of
// its own, and its end comes back on the loop.
//
// runOffLoop(loop, work, done): `work` runs on a new thread that takes no
// signal; everything `work` captured is destroyed on that thread, right
// after it returned, so a file it owns is closed there too. Then the thread
// wakes the loop through a pipe of its own, and `done` runs on the loop's
// thread with the exception `work` threw (null when none). Nothing is ever
// joined: the thread ends on its own, touching only what the job owns. A
// job whose owner went meanwhile still gets its `done` (hold the owner
// weakly, or keep it alive on purpose). When no thread can be made, `work`
// runs on the calling thread.
//
// disposeOffLoop(object): the object's destruction (a file's close) on such
// a thread, with nothing reported.
//
// offLoopJobsRunning(): the jobs whose thread has not ended yet, over all
// loops; at 0 every job's wake-up waits for its loop.

#include <exception>
#include <functional>
#include <memory>

namespace kv {

class EventLoop;

void runOffLoop(EventLoop& loop, std::function<void()> work,
                std::function<void(std::exception_ptr)> done);

template <class T>
void disposeOffLoop(EventLoop& loop, std::unique_ptr<T> object) {
  if (!object) return;
  auto box = std::make_shared<std::unique_ptr<T>>(std::move(object));
  runOffLoop(
      loop, [box] { box->reset(); }, [](std::exception_ptr) {});
}

int offLoopJobsRunning();

}  // namespace kv
