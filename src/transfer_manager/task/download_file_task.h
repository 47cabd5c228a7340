#pragma once
// The file download task: one file of the service into a local folder, through a temporary
// file that is moved to its final name when complete.
//
// The chain of one start (every arrow is a request of the asynchronous client whose completion
// runs on one of the client's short dispatch tasks):
//
//   start_task()                      engine's start batch, or a dispatch task on a restart
//     | checks the record (no target folder / no file id: the task's rows go, it ends)
//     | builds `queries` from the record, the scenario and the additional information
//     v
//   collect_download_file_info()
//     |-- folder child: name, size and size-check flag from the store --------------+
//     |-- otherwise --> get_file_info / get_item_archived  ==> info handler --------+
//     |                    (failure or file in trash: finish with its error)        |
//     v                                                                             v
//   generate_download_tmp_path() + update_download_task()   (same thread as the step before)
//     | opens or reopens the temporary file; size, name and temporary path are stored in one
//     | transaction under operation_lock, before a fresh file is created (failure: finish
//     | with its error)
//     v
//   do_download_file() --> download_file  ==> on_download_complete()
//     |   progress handler (event-loop thread) counts bytes on the progress guard only
//     |-- not ok: a failed write of the temporary file (disk full) ends the task at once;
//     |           download_error_process(): network error and fewer than three errors:
//     |           start_task() again on this dispatch task (resumes from the temporary file);
//     |           otherwise finish with the request's error ("retry enough" on the third)
//     |-- size mismatch: finish with the error
//     |-- put in place: links the temporary file to its final name (never replacing a file;
//     |   renames it where the file system has no hard links); then
//     v
//   finish_task()        stores the record (the final path) and result under operation_lock
//                        (a cancelled task stores no result: the engine stored the pause or
//                        cancel), deletes the temporary file after a failure; once a success
//                        has committed, a linked file's temporary name goes, and the path that
//                        named it is emptied by a later batch of store writes; then the base
//                        protocol.
//
// A process that ends between the link and the stored result leaves the temporary file with
// its final name as a second link: the next start finds that name (find_other_link) and
// finishes instead of downloading the file a second time. One that ends after the stored
// success leaves a success that still names the temporary path: the engine removes that name
// (when it is still a second name of the final file) and empties the path at its next start
// (Transferee::remove_left_temp_files), or at once when the task is started again by its id.
// Records of older builds are taken as they come: an unfinished one naming a final path and a
// temporary path that is gone is taken as in place (file_put_in_place_before).
//
// Threads: the steps of the chain never overlap (each runs after the previous one's answer),
// so the members below are only touched by the thread currently running the chain. The
// engine may call finish_task() itself when start_task() throws; `finishing_` makes the
// finishing run once. cancle_task() (any thread, under operation_lock) only sets flags and
// cancels the source; the source's callback closes the temporary file so that its bytes are on
// disk before a new start of the same task reopens it.
#include <pplx/pplxtasks.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

class DatabaseConnectionGuard;

class CurlError;
class DownloadFileTask;
class FileStream;
struct Task;

class download_file_task : public transmission_task {
 public:
  using json_body_callback_fun = std::function<void(const nlohmann::json&)>;

  // Stores its arguments; never throws beyond the base constructor.
  download_file_task(int64_t id, std::shared_ptr<DownloadFileTask> record,
                     std::shared_ptr<ProgressGuard> progress_guard, pplx::cancellation_token_source source,
                     std::shared_ptr<Transferee> transferee, Transmission_type type);
  ~download_file_task() override;

  void finish_task(const std::string& error) override;
  void start_task() override;

 protected:
  // Steps of the chain (see the class comment).
  void collect_download_file_info(std::function<void()> next);
  void do_get_file_info(json_body_callback_fun handler);
  void generate_download_tmp_path();
  // Stores a freshly chosen temporary path in the task record, with the size and name (before
  // the file is created).
  void store_temp_path(const std::filesystem::path& candidate);
  // One transaction: the size and display name (top-level task) and the record.
  void store_prepared();
  void update_download_task();
  void do_download_file();
  void download_error_process(CurlError& error);

 private:
  void prepare_and_download();
  // True (and the task finished) when an earlier start already gave the stored temporary file
  // its final name and ended before storing the result.
  bool adopt_final_file();
  // The final name of a file an earlier start put in place (temporary name gone, final path
  // stored) before it ended; empty when there is none.
  std::string file_put_in_place_before() const;
  // The file has its final name (a linked one keeps its temporary name until the result is
  // stored).
  void put_in_place();
  // After a committed success: the temporary name of a linked file goes, then (deferred) its
  // stored path. Does nothing for any other end.
  void remove_linked_temp_name();
  void on_download_complete(bool ok, CurlError& error, const std::string& sent_name);
  // The name the file is stored under: the name the service sent with the download when it is
  // usable as one file name in the target folder, else the name from the file information.
  // Empty when neither is usable.
  std::string choose_final_name(const std::string& sent_name) const;
  // Runs one step of the chain; whatever it throws finishes the task with that error.
  void run_guarded(const char* step, const std::function<void()>& body);
  void close_stream();
  void remove_temp_file_unless_paused();
  // Writes the record, name, transfer size and (unless stopped by the engine) the result.
  void store_result(const std::string& error, const std::shared_ptr<DatabaseConnectionGuard>& guard);

  int64_t file_size = 0;
  bool size_check_disabled = false;
  std::string file_name;
  std::string final_name;
  std::shared_ptr<FileStream> file_stream;
  std::shared_ptr<DownloadFileTask> file_task;
  bool is_folder_child = false;
  // The task's row as this start read it, until collect_download_file_info takes it.
  std::shared_ptr<Task> stored_;
  // The final file is a second link of the temporary file, whose name is still there.
  bool linked_ = false;
  // Set by a finishing that stores a success of a linked file: its temporary name (still stored),
  // which goes once that success has committed.
  std::string linked_temp_path_;
  // The file has its final name (a linked one keeps its temporary name until the success is
  // stored).
  bool in_place_ = false;
  // This start's record, size and name were stored with a fresh temporary path.
  bool prepared_stored_ = false;
  int error_count = 0;

  // Closes the temporary file when the task's source is cancelled (only for the current stream).
  std::optional<pplx::cancellation_token_registration> close_on_cancel_;
};

}  // namespace tidewell
