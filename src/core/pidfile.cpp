#include "core/pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "base/errors.h"
#include "base/unique_fd.h"
#include "core/startup_exit.h"
#include "core/startup_signal.h"

namespace kv {
namespace {

// The target of /proc/<who>/exe without the " (deleted)" mark that an
// executable replaced on disk (an upgrade) gets; errno is kept on failure.
std::optional<std::string> exeLink(const std::string& who) {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(("/proc/" + who + "/exe").c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() &&
      buf.compare(buf.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

// The command name of /proc/<who>/comm.
std::optional<std::string> commOf(const std::string& who) {
  std::ifstream in("/proc/" + who + "/comm");
  std::string name;
  if (!in || !std::getline(in, name)) return std::nullopt;
  return name;
}

[[noreturn]] void exitText(std::ostream& err, const std::string& text) {
  err << text << "\n";
  err.flush();
  throw StartupExit{1};
}

std::string errText(int errnum) {
  return OsError::fromErrno(errnum).what();
}

}  // namespace

ProcessState probeProcess(pid_t pid, int* errnum) {
  if (::kill(pid, 0) != 0) {
    if (errno == ESRCH) return ProcessState::Gone;
    if (errnum) *errnum = errno;
    return ProcessState::Unknown;
  }
  // Alive (or a zombie). Is it this program? Compare the files first (an
  // executable reached by another name is still the same), then the names
  // (an executable replaced by an upgrade is still the same program).
  struct stat mine, theirs;
  const std::string theirExe = "/proc/" + std::to_string(pid) + "/exe";
  if (::stat(theirExe.c_str(), &theirs) != 0) {
    int e = errno;
    if (e == ENOENT || e == ESRCH || e == ENOTDIR) return ProcessState::Gone;
    if (e == EACCES || e == EPERM) {
      // A daemon that gave up root is not dumpable, so its own account may
      // not look at its executable; its command name is public.
      auto self = commOf("self");
      auto other = commOf(std::to_string(pid));
      if (self && other) return *self == *other ? ProcessState::Running : ProcessState::Gone;
    }
    if (errnum) *errnum = e;
    return ProcessState::Unknown;
  }
  if (::stat("/proc/self/exe", &mine) == 0 && mine.st_dev == theirs.st_dev &&
      mine.st_ino == theirs.st_ino) {
    return ProcessState::Running;
  }
  auto self = exeLink("self");
  auto other = exeLink(std::to_string(pid));
  if (!other) {
    int e = errno;
    if (e == ENOENT || e == ESRCH) return ProcessState::Gone;
    if (errnum) *errnum = e;
    return ProcessState::Unknown;
  }
  return self && *self == *other ? ProcessState::Running : ProcessState::Gone;
}

std::optional<pid_t> checkRunningPid(const std::string& path, std::ostream& err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  std::optional<pid_t> pid = readPidFile(path);
  if (!pid || *pid == ::getpid()) return std::nullopt;
  int errnum = 0;
  switch (probeProcess(*pid, &errnum)) {
    case ProcessState::Running:
      return pid;
    case ProcessState::Gone:
      return std::nullopt;
    case ProcessState::Unknown:
      break;
  }
  exitText(err, "Cannot get status of pid " + std::to_string(*pid) + " in pid file " + path + " " +
                    errText(errnum));
}

void stopRunning(const std::string& path, const std::string& name, std::ostream& out,
                 std::ostream& err, StopWait wait) {
  std::optional<pid_t> pid = checkRunningPid(path, err);
  if (!pid) {
    out << name << " not running." << std::endl;
    return;
  }
  out << "Shutting down running " << name << " (pid " << *pid << ")..." << std::endl;
  if (::kill(*pid, SIGTERM) != 0) {
    exitText(err, "Failed to send signal to running " + name + ": " + errText(errno));
  }
  for (int i = 0; i < wait.probes; ++i) {
    int errnum = 0;
    switch (probeProcess(*pid, &errnum)) {
      case ProcessState::Gone:
        out << name << " shut down." << std::endl;
        return;
      case ProcessState::Unknown:
        exitText(err, "Failed to send signal to running " + name + ": " + errText(errnum));
      case ProcessState::Running:
        break;
    }
    startupSleep(wait.interval);
  }
  exitText(err, "The running " + name + " with pid " + std::to_string(*pid) +
                    " did not shut down in time, please re-run this command.");
}

}  // namespace kv
