// The resource report, disk quota and CPU affinity of one server: what the
// commands "get resources" and "set_affinity" call.
//
// Delays run on the monotonic clock: a wall-clock step must neither freeze
// the figures nor make every query measure.

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <typeinfo>

#include "base/globals.h"
#include "base/logging/logging.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/useragent_id.h"
#include "instance/kvinstance.h"

namespace kv {

namespace {

using procstats::ProcHandle;

double monoSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The kind of an error, as the messages that name one show it.
std::string kindOf(const std::exception& e) {
  if (const auto* p = dynamic_cast<const procstats::Error*>(&e)) return p->kindName();
  if (dynamic_cast<const procstats::NotImplementedError*>(&e)) return "NotImplementedError";
  if (dynamic_cast<const ValueError*>(&e)) return "ValueError";
  if (dynamic_cast<const OsError*>(&e)) return "OSError";
  return "Error";
}

template <class T>
std::string bracketList(const std::vector<T>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(v[i]);
  }
  return s + "]";
}

// How long the container client may take to name the container's process.
constexpr std::chrono::milliseconds kPidCommandLimit{2000};

}  // namespace

MinecraftInstance::ProcessIdentity MinecraftInstance::serverProcess() const {
  // The handle's pid while the instance holds the process; else the pid
  // adopted from the pid file.
  return ProcessIdentity{process ? static_cast<int>(process->pid()) : pid, std::nullopt};
}

void MinecraftInstance::openProcessInfo() {
  processInfo.reset();
  if (!processStatsAvailable) return;
  const ProcessIdentity p = serverProcess();
  try {
    processInfo = ProcHandle::open(p.pid, std::make_shared<DummyServer>(id_, dir_), p.startTicks);
  } catch (const procstats::Error& e) {
    log(logging::INFO,
        std::string("Failed to obtain process information: ") + e.kindName() + " " + e.what());
  }
  // A container's process is found by the report's container lookup.
  if (dockerEnabled) processInfo.reset();
}

MinecraftInstance::ResourceFigures MinecraftInstance::getProcessInfo() {
  if (!processInfo && dockerEnabled && processStatsAvailable && serverProcess().pid > 0 &&
      Global::ua) {
    // The container client prints the host pid of the container's main
    // process. It runs under the server's account (the prefix), without a
    // shell, reading /dev/null, its error output joined to its output.
    SpawnOptions o;
    o.argv = Global::ua->dockerCmd(*this);
    for (auto& a : Global::buildCmd(dockerPidCommand, getVars())) o.argv.push_back(std::move(a));
    // The prefix runs the user agent program, which wants the daemon's
    // identifier; Global::env itself never carries it.
    o.env = withUserAgentId(Global::env);
    o.in = Stdio::Null;
    o.out = Stdio::Pipe;
    o.err = Stdio::Stdout;
    Process child = Process::spawn(o);
    const Collected c = collect(child, kPidCommandLimit);
    if (!c.status) {
      warn("Docker PID command timed out");
      // Killed, then reaped by the process facility's reaper when `child`
      // goes: no thread waits for a command that may hang for ever. Under
      // another account the kill may be refused; the reaper still collects
      // it once it ends.
      try {
        child.kill();
      } catch (const OsError&) {
      }
    } else if (const std::int64_t found = Global::intVal(Value(c.out), 0);
               found > 0 && found <= INT_MAX) {
      try {
        processInfo =
            ProcHandle::open(static_cast<pid_t>(found), std::make_shared<DummyServer>(id_, dir_));
      } catch (const procstats::NoSuchProcess&) {
      }
    }
  }
  if (!processInfo) return ResourceFigures{};

  ResourceFigures r{Value(processInfo->pid()), Value(cpuUsage),  Value(memoryUsage),
                    Value(sysMemoryUsage),     Value(memoryRss), Value(ProcHandle::cpu_count())};
  const double now = monoSeconds();
  if (lastUsagePoll != 0 && now - lastUsagePoll < static_cast<double>(resourceCheckDelay)) return r;
  // Set before measuring: a failed measurement waits out the delay too.
  lastUsagePoll = now;

  const ProcHandle::Ptr h = processInfo;
  try {
    const std::vector<ProcHandle::Ptr> kids = h->children(true);
    // A descendant that ends meanwhile is left out; only the server's own
    // process ending (below) drops the handle.
    std::vector<ProcHandle::Ptr> counted;
    double cpu = h->cpu_percent();
    for (const auto& k : kids) {
      try {
        cpu += k->cpu_percent();
        counted.push_back(k);
      } catch (const procstats::NoSuchProcess&) {
      }
    }
    cpuUsage = cpu;
    r.cpu = Value(cpuUsage);

    // cpu_percent() has just checked each process's identity; the memory
    // figures are read without checking it again.
    std::uint64_t rss = h->proc().memory_info().rss;
    for (const auto& k : counted) {
      try {
        rss += k->proc().memory_info().rss;
      } catch (const procstats::NoSuchProcess&) {
      }
    }
    const double mib = static_cast<double>(rss) / 1048576.0;
    memoryUsage =
        memory > 0 ? std::clamp(mib / static_cast<double>(memory) * 100.0, 0.0, 100.0) : 0.0;
    r.memory = Value(memoryUsage);
    const double total = static_cast<double>(ProcHandle::totalMemory());
    sysMemoryUsage =
        total > 0 ? std::clamp(static_cast<double>(rss) / total * 100.0, 0.0, 100.0) : 0.0;
    r.sysMemory = Value(sysMemoryUsage);
    memoryRss = mib;
    r.memoryRss = Value(memoryRss);
  } catch (const procstats::NoSuchProcess&) {
    // The server's process is gone (or its pid reused): the figures of the
    // last measurement go out once more, zeros from the next query on.
    processInfo.reset();
  } catch (const Error& e) {
    log(logging::INFO, "Failed to calculate resource usage: " + kindOf(e) + " " + e.what());
  }
  return r;
}

std::int64_t MinecraftInstance::getQuotaUsage() {
  if (!Global::multiuser || !Global::quotaEnabled) return -1;
  const double now = monoSeconds();
  if (lastQuotaPoll != 0 && now - lastQuotaPoll < static_cast<double>(Global::quotaCheckDelay))
    return quotaUsage;
  // Set before the check: a failed or empty check waits out the delay too.
  lastQuotaPoll = now;
  try {
    const std::string out = availableUserAgent().checkQuota(*this);
    const std::string_view figure = strings::trim(out);
    if (figure.empty()) return -1;
    const std::int64_t blocks = Global::toInt(Value(std::string(figure)));
    // blocks x block size / 1 MiB, remainder dropped, split so that the
    // product cannot overflow for any real block count.
    const std::int64_t mib = 1048576, size = Global::quotaBlockSize;
    quotaUsage = blocks / mib * size + blocks % mib * size / mib;
    return quotaUsage;
  } catch (const Error& e) {
    log(logging::DEBUG, std::string("Failed to get quota usage: ") + e.what());
    return -1;
  }
}

CommandReply MinecraftInstance::setAffinity(const std::vector<int>& cpus) {
  const auto noInfo = [&] {
    warn("CPU affinity: No process information for server %s", id_);
    return CommandReply{false, "No process information"};
  };
  if (!processInfo) return noInfo();
  std::vector<ProcHandle::Ptr> procs;
  try {
    procs = processInfo->children(true);
  } catch (const procstats::NoSuchProcess&) {
    // The process ended or its pid now names another process: nothing is
    // bound on the strength of a stale pid.
    return noInfo();
  } catch (const Error& e) {
    warn("Failed to set CPU affinity for server %s: %s", id_, e.what());
    return CommandReply{true, ""};
  }
  procs.push_back(processInfo);

  std::vector<pid_t> pids;
  for (const auto& p : procs) pids.push_back(p->pid());
  log(logging::DEBUG, "Setting affinity to " + bracketList(cpus) + " for " + bracketList(pids));
  for (const auto& p : procs) {
    try {
      if (Global::multiuser) {
        availableUserAgent().setAffinity(*this, p->pid(), cpus);
      } else {
        p->cpu_affinity(cpus);
      }
    } catch (const Error& e) {
      warn("Failed to set CPU affinity for server %s: %s", id_, e.what());
    }
  }
  return CommandReply{true, ""};
}

std::vector<int> MinecraftInstance::cpuList(const std::string& text) {
  std::vector<int> out;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t e = text.find(',', i);
    if (e == std::string::npos) e = text.size();
    const std::string piece = text.substr(i, e - i);
    if (!piece.empty()) {
      // A piece beyond the integer range names no CPU: dropping it beats
      // making it 0 and pinning the server to the first CPU.
      try {
        const std::int64_t v = Global::toInt(Value(piece));
        if (v >= 0 && v <= INT_MAX) out.push_back(static_cast<int>(v));
      } catch (const ValueError&) {
      }
    }
    i = e + 1;
  }
  return out;
}

CommandResult MinecraftInstance::getResourcesCommand(const Respond& respond) {
  const ResourceFigures f = getProcessInfo();
  const std::int64_t quota = getQuotaUsage();
  respond.dict(Dict{{"sys_memory", f.sysMemory},
                    {"memory_rss", f.memoryRss},
                    {"pid", f.pid},
                    {"quota", Value(quota)},
                    {"memory", f.memory},
                    {"cores", f.cores},
                    {"cpu", f.cpu}});
  return CommandReply{true, ""};
}

std::optional<CommandResult> MinecraftInstance::setAffinityCommand(const std::string& cmd) {
  static constexpr std::string_view word = "set_affinity ";
  if (cmd.compare(0, word.size(), word) != 0) return std::nullopt;
  std::size_t e = word.size();
  while (e < cmd.size() && ((cmd[e] >= '0' && cmd[e] <= '9') || cmd[e] == ',')) ++e;
  if (e == word.size()) return std::nullopt;
  return CommandResult(setAffinity(cpuList(cmd.substr(word.size(), e - word.size()))));
}

}  // namespace kv
