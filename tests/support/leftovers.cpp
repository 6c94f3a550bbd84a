/*
 * Takes snapshots of the test process's threads, open descriptors and children from /proc and
 * reports what has been added since a recorded start. recordTestStart() stores one snapshot in a
 * function-local static, and waitThreadsEnded() and leftovers() compare fresh readings with it. A
 * separate static holds the thread count from before the first test. The lists are kept sorted,
 * because the comparison is a set difference.
 */
#include "support/leftovers.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include "support/wait.h"

namespace kv::test {

namespace {

// The numeric entries of a /proc directory.
std::vector<int> numericEntries(const char* path) {
  std::vector<int> out;
  DIR* d = ::opendir(path);
  if (!d) return out;
  const int own = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const int n = std::atoi(e->d_name);
    // Listing /proc/self/fd also shows the descriptor opendir() holds for the listing itself;
    // without this test each snapshot would contain it.
    if (n != own) out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string describeFd(int fd) {
  char target[512];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  // readlink() writes no terminating NUL, so the string is built from the returned length. A
  // descriptor closed in the meantime gives "?".
  return std::to_string(fd) + " -> " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?");
}

std::string describeChild(pid_t pid) {
  std::string cmd = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The program name in stat stands in parentheses and may contain some itself, so the last ")"
  // counts: in "12 (a) b) Z 1" the state is Z. A process already gone leaves the text empty and
  // the state "?".
  const std::size_t paren = stat.rfind(')');
  const std::string state = paren == std::string::npos ? "?" : stat.substr(paren + 2, 1);
  return std::to_string(pid) + " (" + state + ") " + cmd;
}

// Both lists must be in ascending order: now {0,1,2,5} against before {0,1,2} gives {5}.
template <typename T>
std::vector<T> added(const std::vector<T>& now, const std::vector<T>& before) {
  std::vector<T> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(out));
  return out;
}

ProcessState current() {
  return ProcessState{threadCount(), openDescriptors(), childProcesses()};
}

ProcessState& startState() {
  // Filled on first use, so a caller before any recordTestStart() gets the state of that moment.
  static ProcessState s = current();
  return s;
}

}  // namespace

int threadCount() {
  return static_cast<int>(numericEntries("/proc/self/task").size());
}

std::vector<int> openDescriptors() {
  return numericEntries("/proc/self/fd");
}

std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  // The kernel lists children under the thread that has them, so every thread's file has to be
  // read.
  for (int tid : numericEntries("/proc/self/task")) {
    std::istringstream in(slurp("/proc/self/task/" + std::to_string(tid) + "/children"));
    for (pid_t p; in >> p;) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

int& programThreadCount() {
  static int n = 1;
  return n;
}

}  // namespace

int programThreads() {
  return programThreadCount();
}

void recordProgramStart() {
  programThreadCount() = threadCount();
}

const ProcessState& stateAtTestStart() {
  return startState();
}

void recordTestStart() {
  startState() = current();
}

bool waitThreadsEnded(std::chrono::milliseconds timeout) {
  const int allowed = stateAtTestStart().threads;
  // Fewer threads than at the start pass too, as when one from before the test has ended.
  return waitUntil([&] { return threadCount() <= allowed; }, timeout);
}

std::string threadList() {
  std::string out;
  for (int tid : numericEntries("/proc/self/task")) {
    std::string name = slurp("/proc/self/task/" + std::to_string(tid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out += (out.empty() ? "" : ", ") + std::to_string(tid) + " " + name;
  }
  return out;
}

std::string leftovers(std::chrono::milliseconds timeout) {
  const ProcessState& start = stateAtTestStart();
  std::string out;
  if (!waitThreadsEnded(timeout))
    out += "threads: " + std::to_string(threadCount()) + " running, " +
           std::to_string(start.threads) + " at the start (" + threadList() + ")\n";
  std::vector<pid_t> kids;
  waitUntil(
      [&] {
        // Kept outside the lambda so that the children seen by the last check can be reported
        // after a timeout.
        kids = added(childProcesses(), start.children);
        return kids.empty();
      },
      timeout);
  for (pid_t p : kids) out += "child process: " + describeChild(p) + "\n";
  // Descriptors are closed by whoever ended the threads and children above;
  // what is still open now stays open.
  for (int fd : added(openDescriptors(), start.fds)) out += "descriptor: " + describeFd(fd) + "\n";
  return out;
}

}  // namespace kv::test
