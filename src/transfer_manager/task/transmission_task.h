#pragma once
// The abstract transfer task the engine creates, starts, cancels and drops. The four kinds
// (file download, file upload, folder download, folder upload) derive from it.
#include <pplx/pplxtasks.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http_client/src/request_stop.h"

namespace tidewell {

class DatabaseConnectionGuard;
class ProgressGuard;
struct Task;
class Transferee;

// The kind of a transfer task; one numbering with the stored task kind and SubTask::type().
enum class Transmission_type : int {
  unknown = 0,
  download_file = 1,
  upload_file = 2,
  download_folder = 3,
  upload_folder = 4,
};

// The kind's name in log lines ("unknown task", "download file task", ...); throws
// std::out_of_range for a value outside 0 to 4.
const std::string& transmission_type_name(Transmission_type type);

// Whether a stored error text is a JSON object whose "type" is "user_canceled".
bool is_user_canceled(const std::string& stored_error);

// What the engine keeps of a task object's run once it took the object out of its running set
// before it finished (paused, cancelled or removed): whether the object has ended (finished, or
// gone without finishing), and the source that gives up every request of the object. Shared by
// the object and the engine, so the engine never holds, nor lets go of, the object itself.
struct TaskRun {
  std::atomic<bool> ended{false};
  pplx::cancellation_token_source abort;
};

class transmission_task : public std::enable_shared_from_this<transmission_task> {
 public:
  using CompleteCallback = std::function<void(int64_t, bool)>;
  using QueryList = std::vector<std::pair<std::string, std::string>>;

  // Stores the five values (the source shares its cancellation state with the caller's copy)
  // and writes the task's start line. Starts nothing.
  transmission_task(int64_t id, std::shared_ptr<ProgressGuard> progress_guard,
                    pplx::cancellation_token_source source, std::shared_ptr<Transferee> transferee,
                    Transmission_type type);
  // Its run ends here at the latest. An object that goes without having finished (the engine
  // stopped it and let go of it) calls its completion callback with false, on a task of its own,
  // and ends its progress entry: unless a newer start of the task owns it, the entry has its last
  // report and leaves. May run under the engine's operation lock: it takes only the progress lock.
  virtual ~transmission_task();

  transmission_task(const transmission_task&) = delete;
  transmission_task& operator=(const transmission_task&) = delete;

  // The finish protocol. Each kind does its own finishing and ends with this base version.
  // It runs once per task object; a second call returns at once.
  virtual void finish_task(const std::string& error);
  // Begins the transfer and returns without waiting; called once by the engine.
  virtual void start_task() = 0;
  // The task's row as the scheduling pass that built this object read it: the first start uses
  // it rather than reading the row again. Set by the engine before start_task.
  void set_stored_row(std::shared_ptr<Task> row) { stored_row_ = std::move(row); }

  // The error text a file task ends with for an exception of one of its steps: an error value
  // of this system keeps its own text; any other exception becomes an UnknownError with the
  // exception's text. (The folder tasks name their steps' failures themselves.)
  static std::string error_text_of(const std::exception& e);

  void register_complete_cb(CompleteCallback callback);
  bool is_done() const { return done.load(); }
  // Sets the cancelled flag and cancels the task's source; does not finish the task. A request
  // that makes the service create something and has gone out whole runs on to its answer (see
  // create_request_stop).
  void cancle_task();
  bool is_canceled() const { return canceled.load(); }
  // Gives up every request of the task, those that create something included (cancel, remove).
  // Does not finish the task; any thread, no lock taken.
  void abort_requests() { run_->abort.cancel(); }
  // This object's run, for the engine's record of an object it stopped.
  std::shared_ptr<TaskRun> run() const { return run_; }
  Transmission_type get_transmission_type() const { return type; }
  int64_t get_task_id() const { return task_id; }

 protected:
  // The finishing every kind's finish_task override runs, in this order:
  //  1. the once-only check: every call after the first returns here, before any store write, so
  //     nothing is stored twice and a parent never counts a child twice (the engine may finish a
  //     task whose start threw, beside the task's own finishing);
  //  2. `prepare` outside operation_lock; when it returns true, `store` with the guard of a write
  //     transaction, under operation_lock held exclusively, committed before finish_once goes on
  //     (through the engine's GroupCommit: `store` may run on another task's thread, together
  //     with other tasks' writes, and must neither commit nor take operation_lock). A throw from
  //     either is logged as "task[<id>] <failure_log><text>" and skips what is left of the two;
  //  3. `after` when set, outside the lock; it handles its own failures (result_stored_ tells
  //     whether `store` committed);
  //  4. the base finish_task, a throw from it logged the same way.
  void finish_once(const std::string& error, const char* failure_log, const std::function<bool()>& prepare,
                   const std::function<void(const std::shared_ptr<DatabaseConnectionGuard>&)>& store,
                   const std::function<void()>& after = nullptr);

  // Set by the first finish_once call, before anything else: the task's finishing has begun.
  std::atomic<bool> finishing_{false};
  // Set by finish_once once the kind's `store` has committed (read by its `after`).
  bool result_stored_ = false;
  std::atomic<bool> done{false};
  int64_t task_id;
  CompleteCallback complete_cb;
  QueryList queries;
  // The text of the failure the task ends with. Not locked: it is written and read only by the
  // step of the task's chain that runs at the time. The steps never overlap: each starts from
  // the completion of the request the previous one sent (the client hands the completion over
  // through its queue), or under a mutex its writers hold (a folder download's pass mutex, a
  // folder upload's per-level state mutex, which its waiter takes before it reads the text).
  // The engine never writes it.
  std::string error_text;
  pplx::cancellation_token_source cancellation_source;
  std::shared_ptr<ProgressGuard> progress_guard;
  std::shared_ptr<Transferee> transferee;
  Transmission_type type;
  std::atomic<bool> canceled{false};

  // In a finishing's `store`, with its guard: whether the task's stored state stands and this
  // object's end is to write nothing. It stands when the task's rows are gone, when another
  // object stored a success (an object the engine stopped may still finish the task, before or
  // after the newer start that runs it), and, for an object the engine stopped, when the task
  // ended on a newer object since (any end but the engine's own pause or cancel).
  bool stored_end_stands(const std::shared_ptr<DatabaseConnectionGuard>& guard) const;

  // The stop of a request that makes the service create a file or a folder: the task's stop
  // (a pause) gives it up only until its last byte has gone out, since the service may still
  // store it; abort_requests (cancel, remove) and the engine's close give it up at any time. The
  // completion of such a request holds the task, so that a stopped task stores what it created.
  RequestStop create_request_stop() const;

  // A folder's child whose run on its own start the folder joined (rather than queue the child
  // again) has ended: its bytes went to its own progress entry, and a success counts them for the
  // folder too.
  void count_joined_child(int64_t child_id);

  // The row set by set_stored_row, handed over once (empty after that, and on a second start).
  std::shared_ptr<Task> take_stored_row() { return std::move(stored_row_); }

 private:
  std::shared_ptr<Task> stored_row_;
  // Set by the constructor; its members are thread-safe.
  const std::shared_ptr<TaskRun> run_ = std::make_shared<TaskRun>();
  // Set by the first call of the base finish_task.
  std::atomic<bool> finish_started_{false};
};

}  // namespace tidewell
