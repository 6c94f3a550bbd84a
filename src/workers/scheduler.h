#pragma once
// Scheduled tasks: the rows of table `schedule` that the panel keeps (a chat
// command of one server, or of every server, run once or every `interval`
// seconds, for one online player, every online player or nobody).
//
// Scheduler: once a minute (on the local minute boundary) reads three tuning
// values from table `setting`, selects the rows due for this daemon, turns
// each into a Task and starts the queued tasks one per tick of a short
// periodic run timer, so a backlog never stalls the main loop.
//
// Task: one selected row. It decides whether it comes too late, runs its
// command on its server (loaded through the host) or on every loaded server,
// records the outcome, moves a repeating task to its next grid point and
// writes the row back (status, last_run_ts, scheduled_ts).
//
// A row is never worked on twice at once: while a task for it waits in the
// queue or for its server, or while one of its write-backs is unanswered,
// the row is held and a later check that selects it again (it is still due
// in the database) leaves it alone. A write-back that fails keeps the hold:
// the task stays in memory with its final values and the write is sent
// again at every check until it goes through, so a command never runs twice
// for one due time. A task dropped from the queue for having waited too many
// checks lets go of its row at once, so the same check queues the row anew.
//
// The file of held outcomes: a write-back that fails is kept at once in a
// file of the daemon's, one line per row: id, status, last_run_ts ("-" for
// NULL), scheduled_ts and the task's name, one blank between them. The file
// is rewritten without a row as soon as that row is written (and goes when
// none is left), so a crash at any point neither loses an outcome nor
// writes an old one over a newer one. At the daemon's stop (stop()) no task
// starts any more, the held write-backs are sent once more, and the stop
// waits a bounded time for their answers (settled()); what is still
// unwritten then goes into the file (saveUnwritten()). The next run reads
// it before its first check (keepWriteBacksIn()): each row is held and its
// write-back sent as above, so a task that ran before never runs again.
// A line is taken only whole (see readHeldLine); any other line is refused
// with a WARNING and changes nothing. A file that is there but cannot be
// read may hold the outcome of any task: it is named in a WARNING and left
// as it is, and no check selects a task until it can be read (each check
// tries it again).
//
// Lateness: a row that fell due before this scheduler started (the daemon
// was down) is as late as the time since its due point. A row that fell due
// while it ran is measured from the first check that found it due, so the
// scheduler's own rhythm, a check that ends late, a failed select or a wall
// clock that steps forward never make such a row too late.
//
// Times are whole seconds in 64 bits as the panel stores them; the grid and
// lateness sums are worked out exactly (128 bits), and a repeating row whose
// next due time does not fit ends Failed instead of wrapping around.
//
// Clocks: every wall-clock read goes through the main loop's wall clock
// (Timer::wallNow), which tests replace; calendar steps use the host's local
// time zone (localtime_r / mktime, daylight saving left to mktime).
//
// SchedulerHost: what the scheduler needs of the core and its servers. The
// core implements it over its registry and the server instances; tests use a
// recording double. Everything here runs on the main loop thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/timer.h"
#include "base/value.h"

namespace kv {

class KestrovaneCursor;

class SchedulerHost {
 public:
  // One loaded server as a task sees it.
  class Server {
   public:
    virtual ~Server() = default;
    virtual std::int64_t id() const = 0;
    // A message of the server: the daemon log as "server <id>: <msg>" and,
    // from INFO up, the server's console.
    virtual void log(int level, const std::string& msg) = 0;
    // The record ids of the players online now, in the server's order.
    virtual std::vector<std::int64_t> onlinePlayerIds() const = 0;
    // Runs the server's chat command `command` with `args`: for the first
    // online player whose record id is `player`, for every online player
    // (`all`), or for nobody (no player, `all` false). False when the server
    // has no such command or the run reported failure.
    virtual bool runCommand(std::int64_t command, std::optional<std::int64_t> player, bool all,
                            const std::string& args) = 0;
  };
  using ServerPtr = std::shared_ptr<Server>;
  using LoadCallback = std::function<void(ServerPtr)>;

  virtual ~SchedulerHost() = default;
  // Hands the server with this id to cb, or nullptr when it is unknown, not
  // usable, or failed to load. A registered server is handed over before
  // loadServer returns; otherwise cb runs later on the main loop.
  virtual void loadServer(std::int64_t id, LoadCallback cb) = 0;
  // The loaded servers, in ascending id.
  virtual std::vector<ServerPtr> loadedServers() = 0;
};

// The ids of the rows being worked on (see the header comment). A Claim
// holds one row until the last copy of it is gone; copies travel with the
// task and its write-back callbacks. Releasing is safe from any thread (a
// database object that quits may drop callbacks on a worker).
class RowClaims {
 public:
  using Claim = std::shared_ptr<void>;
  // A claim on row `id`, or nullptr when the row is held already.
  Claim claim(std::int64_t id);
  bool held(std::int64_t id) const;
  std::size_t size() const;

 public:
  struct State;

 private:
  std::shared_ptr<State> state_ = makeState();
  static std::shared_ptr<State> makeState();
};

class Task : public std::enable_shared_from_this<Task> {
 public:
  // Status codes of column `status`.
  static constexpr std::int64_t Scheduled = 0;
  static constexpr std::int64_t Rescheduled = 1;
  static constexpr std::int64_t Done = 2;
  static constexpr std::int64_t Paused = 3;
  static constexpr std::int64_t Expired = 4;
  static constexpr std::int64_t Failed = 5;
  static constexpr std::int64_t Suspended = 6;

  // A task made at the check with time stamp curTs from one row of the
  // select: id, server_id, interval, name, command, run_for, status,
  // scheduled_ts, last_run_ts, args. Throws std::invalid_argument for a row
  // of another width. NULL reads as 0 in the integer columns and as empty in
  // name and args; a NULL last_run_ts stays NULL.
  Task(std::int64_t curTs, const Row& row, std::shared_ptr<SchedulerHost> host,
       RowClaims::Claim claim = nullptr);

  // Adds one to the age (checks found the task still waiting); the new age.
  int incAge() { return ++age; }
  // The latest time at or before ts at which the row fell due: scheduled_ts,
  // or for a repeating row the last point of its grid; none when it does not
  // fit in 64 bits.
  std::optional<std::int64_t> duePoint() const;
  // Runs the task once: too late -> expired; else its server (or every
  // loaded server) is handed to serverLoaded.
  void run();
  // Runs the task on one server; nullptr: not found.
  void serverLoaded(const SchedulerHost::ServerPtr& server);
  // Outcomes; each ends in finalize.
  void success();
  void error();
  void expired();
  // schedule, then update.
  void finalize();
  // A repeating task goes back to Rescheduled, due at the first point of its
  // grid after ts (a task for every server keeps scheduled_ts).
  void schedule();
  // Writes status, last_run_ts and scheduled_ts of row id.
  void update();
  void cbUpdateError();

  // Where the write-back stands: none sent yet, sent and unanswered, refused
  // (kept for the next try), or taken.
  enum class Write { None, Sending, Failed, Written };
  Write write = Write::None;
  // The outcome is in the file of held outcomes (until it is written).
  bool kept = false;
  // The name as a log line or a console may show it (it may come from a
  // file: control bytes and ill-formed UTF-8 escaped, bounded).
  std::string shownName() const;

  std::int64_t ts;
  std::int64_t id = 0;
  std::int64_t server_id = 0;
  std::int64_t interval = 0;
  std::string name;
  std::int64_t command = 0;
  std::int64_t run_for = 0;
  std::int64_t status = 0;
  std::int64_t scheduled_ts = 0;
  std::optional<std::int64_t> last_run_ts;
  std::string args;
  int age = 0;
  // Where lateness counts from when the row fell due while the scheduler ran
  // (the time stamp of the first check that found it due); unset: from its
  // due point.
  std::optional<std::int64_t> lateFrom;
  // Told when a write-back failed (the scheduler keeps the task and sends
  // the write again at its next check).
  std::function<void(const std::shared_ptr<Task>&)> writeFailed;
  // Told when a write-back was taken.
  std::function<void(const std::shared_ptr<Task>&)> writeDone;

 private:
  std::shared_ptr<SchedulerHost> host_;
  RowClaims::Claim claim_;
};

class Scheduler {
 public:
  // Tuning values, one set for the process (read from table `setting` at
  // every check): how late (s) a task may still start, how many checks a
  // task may wait in the queue, and the run timer's interval (ms).
  static inline std::int64_t maxTaskAge = 50;
  static inline std::int64_t keepTaskRuns = 2;
  static inline std::int64_t taskRunDelay = 20;
  // The three back to their built-in values (for tests).
  static void resetTuning();

  // Both timers made, neither armed.
  explicit Scheduler(std::shared_ptr<SchedulerHost> host);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Arms the check timer for the first local minute boundary at least 5 s
  // ahead (5 s ahead when the calendar gives none, at a daylight-saving
  // change).
  void schedule();
  // The check timer's callback: reads the settings.
  void getTasks();
  // Settings answered (or failed, cursor without rows / null): applies them,
  // sets curTs and sends the select.
  void cbSettingsLoaded(KestrovaneCursor* res);
  // The select answered: ages the waiting tasks, rebuilds the queue, starts
  // the run timer, sends the write-backs that failed again, schedules the
  // next check.
  void cbTasksLoaded(KestrovaneCursor* c);
  // The run timer's callback: starts one task, or stops the timer.
  void runTask();

  // How long the stop waits for the write-backs it sent, seconds.
  static constexpr double kStopWait = 5;
  // The file of the write-backs an earlier run could not make: read now,
  // each of its rows held and written back (before the first check when
  // this comes before schedule()); kept up to date from now on (see the
  // header comment). A missing file is none; a refused line a WARNING; a
  // file that cannot be read a WARNING, and no task runs until it can.
  void keepWriteBacksIn(const std::string& file);
  // The daemon stops: no check and no task from now on; the held
  // write-backs are sent once more.
  void stop();
  // After stop(): whether no write-back is unanswered any more, or the
  // bounded wait is over.
  bool settled() const;
  // Writes the write-backs that are not known to have been taken into the
  // file of keepWriteBacksIn() (removes it when there are none). Failures
  // are logged.
  void saveUnwritten();

  // The select of due rows; ? are Global::id and curTs.
  static const std::string& selectSql();

  // One line of the file of held outcomes. readHeldLine takes a line only
  // whole: at most kMaxHeldLine bytes; id, status, last_run_ts ("-" or a
  // time) and scheduled_ts as decimal digits alone (no sign, blank or other
  // byte), each separated by one blank, and after a blank the name (may be
  // empty, or left out with its blank); the id above 0, the status one that
  // a task writes back (Rescheduled, Done, Expired, Failed), the times from
  // 0 to the end of the year 9999. Otherwise nullopt and `why` says what is
  // wrong. heldLine writes one (with its LF), the name's line ends made
  // blanks and the name clipped so that the line stays readable.
  struct HeldLine {
    std::int64_t id = 0;
    std::int64_t status = 0;
    std::optional<std::int64_t> last_run_ts;
    std::int64_t scheduled_ts = 0;
    std::string name;
  };
  static constexpr std::size_t kMaxHeldLine = 2048;
  static std::optional<HeldLine> readHeldLine(std::string_view line, std::string& why);
  static std::string heldLine(const Task& t);

  std::deque<std::shared_ptr<Task>> tasks;  // the run queue, first in first out
  Timer timer;                              // the check timer
  Timer runTimer;                           // the run timer
  double nextTs = 0;                        // what schedule() last armed the check for
  std::int64_t curTs = 0;                   // time stamp of the current check
  const double lifeStart;                   // wall clock when the scheduler was made
  const RowClaims& claims() const { return claims_; }
  // Tasks whose write-back failed, waiting for the next check to send it
  // again (they hold their rows).
  const std::vector<std::shared_ptr<Task>>& unwritten() const { return unwritten_; }

 private:
  // The lateness origin of a new task (see the header comment).
  void setLateFrom(Task& t) const;
  void keepUnwritten(const std::shared_ptr<Task>& t);
  // Hooks a new task's write-back ends to this scheduler.
  void track(const std::shared_ptr<Task>& t);
  // The tasks whose write-back was sent and is not known to be taken.
  std::vector<std::shared_ptr<Task>> unsettled() const;
  // Reads the file of held outcomes (none when it is missing): each row
  // held and its write-back sent. False when it is there but cannot be
  // read (unreadable_ then says why).
  bool readKeepFile();
  // The write-back of `t` failed: kept for the next check, and in the file.
  void writeFailed(const std::shared_ptr<Task>& t);
  // The write-back of `t` was taken: out of the file.
  void written(const std::shared_ptr<Task>& t);
  // Rewrites the file with the kept outcomes not yet written (removes it
  // when there is none); nothing while it cannot be read. False when it
  // was not written.
  bool writeKeepFile();

  std::shared_ptr<SchedulerHost> host_;
  RowClaims claims_;
  std::vector<std::shared_ptr<Task>> unwritten_;
  // Every task made, while it lives (a task ends once its write is taken).
  std::vector<std::weak_ptr<Task>> tracked_;
  std::string keepFile_;
  // Why the file of held outcomes cannot be read, while it cannot.
  std::optional<std::string> unreadable_;
  std::optional<double> stoppedAt_;  // monotonic seconds of stop()
  // The time stamps bound into this scheduler's earlier selects that were
  // answered, oldest first, and the newest one let go of (older than any
  // lateness that could still run).
  std::deque<std::int64_t> checks_;
  std::optional<std::int64_t> forgotten_;
  std::int64_t selectTs_ = 0;  // the time stamp bound into the select in flight
  // Database callbacks hold it weakly and do nothing once the scheduler is
  // gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

}  // namespace kv
