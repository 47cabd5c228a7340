#pragma once
// The download of one service folder, with everything below it, into a new local folder.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/task/transferee_utility.h"
#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

struct ChildrenInfo;
class DatabaseConnectionGuard;

// One start of a stored folder download. The work is an asynchronous chain; every arrow below
// is a request of the asynchronous client whose answer runs the next step on one of the client's
// short background tasks (the steps of one pass follow one another, never overlap):
//
//   start_task (engine's start task, or a child's completion thread on the restart)
//     record checks; query list from the workflow id
//     -> folder information                    get_folder_info
//        archived folder: blocking archive check on this thread (synchronous client)
//        local folder chosen ("{}({})" numbering on the first start) and created
//        record, display name and size stored (operation lock, one transaction)
//     -> children ids                          get_children_ids
//     -> bulk information, all batches at once get_bulk_synced_info
//        the answer that completes the listing, once it has released the listing's mutex:
//        server tree built; local sub-folders created; child rows reconciled and added
//        (operation lock, one transaction)     creat_sub_task
//        unfinished children queued with the engine, each with a cancellation source linked
//        to the folder's                       run_sub_task
//        (a child already running on a start of its own is not queued again: the end of that
//        run counts for it)
//     -> each child's completion (the child's finishing thread), under the pass's mutex;
//        the last one of the pass decides      conclude_pass
//          a failed child or a partial tree, restart still allowed: "download folder restart",
//            start_task again on this object (once)
//          otherwise finish_task: success, {"type":"partial_failure"}, or, when a child paused
//            on its own is still unfinished, the folder ends paused (nothing stored)
//   A failed request or step ends the pass with finish_task at once. Cancelling the folder's
//   source (pause, cancel, remove of the folder) reaches every request and every child.
//
// A child the user cancelled on its own is no failure: it triggers no restart and is not
// created again. A child paused on its own keeps the folder unfinished; starting the folder
// queues it again.
//
// Locks: a pass's mutex before the engine's operation_lock (the bulk listing hands on after
// releasing its own). No lock of this class is held across a request.
class download_floder_task : public transmission_task {
 public:
  using json_body_callback_fun = std::function<void(nlohmann::json)>;

  // Stores its arguments; starts nothing and never throws.
  download_floder_task(int64_t id, std::shared_ptr<DownloadFolderTask> folder_task,
                       std::shared_ptr<ProgressGuard> progress_guard, pplx::cancellation_token_source source,
                       std::shared_ptr<Transferee> transferee, Transmission_type type);
  ~download_floder_task() override;

  // Stores the finish state (unless the engine stopped the task, or it ends paused), then the
  // base protocol. Runs once per object.
  void finish_task(const std::string& error) override;
  void start_task() override;

 private:
  struct Pass;

  void get_folder_info(json_body_callback_fun callback);
  // Throws PartialFailureError({"type": the service's message}) for an expired archive; what
  // the synchronous client throws passes through.
  void check_archive_expired(int64_t archive_id);
  // Chooses (first start only) and creates the local folder; `name` is trimmed and numbered in
  // place on the first start.
  void create_local_directory(std::string& name);
  void get_children_ids(std::function<void(std::string&, std::vector<int64_t>&, std::vector<int64_t>&)> callback);
  void get_bulk_synced_info(std::string& secure_token, std::vector<int64_t>& folder_ids,
                            std::vector<int64_t>& file_ids, std::function<void(ChildrenInfo)> callback);
  void get_serverTree(nlohmann::json folder_info,
                      std::function<void(transferee_utility::ServerTree&)> callback);
  // Creates the local folders, then, in one transaction under the operation lock, reconciles
  // the stored children, adds the new ones and stores the totals.
  void creat_sub_task(transferee_utility::ServerTree& tree);
  // The byte totals of one creat_sub_task.
  struct Totals {
    int64_t total = 0;
    int64_t transferred = 0;
  };
  // Creates every folder of the tree (an existing one is fine); throws FilesystemError.
  void make_local_folders(const transferee_utility::ServerTree& tree);
  // Keeps, removes or counts each stored child; leaves in tree.files the files that get a child.
  void reconcile_children(transferee_utility::ServerTree& tree, Totals& totals,
                          const std::shared_ptr<DatabaseConnectionGuard>& guard);
  // Adds a child for each of `files` that can be downloaded.
  void add_children(const std::map<std::filesystem::path, nlohmann::json>& files, Totals& totals,
                    const std::shared_ptr<DatabaseConnectionGuard>& guard);
  void run_sub_task();
  // The last completion of a pass: restart, finish, or end paused. The caller holds the pass's
  // mutex.
  void conclude_pass();
  // Finishes with `error` after logging `line` at error level.
  void fail(const std::string& line, const std::string& error);
  // Ends the pass for an exception of the server-tree step or after it: a file-system error
  // with its own text, anything else as an unknown error.
  void fail_tree_step(const std::exception& e);

  // Fixed after construction, except `local_path`, which the folder-information step writes
  // (chain state, below).
  std::shared_ptr<DownloadFolderTask> folder_task;

  // Chain state: written and read only by the step that currently carries the chain (each
  // step starts the next one through a request), and by the pass's last completion under the
  // pass's mutex. No two of them run at once, so no mutex of its own.
  bool can_restart = true;
  // The last server tree left entries out: the pass cannot end as a success.
  bool tree_incomplete_ = false;
  // Children that a pass found paused on their own: the automatic restart does not queue them.
  std::set<int64_t> held_children_;
  // The pass ends with the folder unfinished (a child paused on its own): nothing is stored.
  bool leave_unfinished_ = false;
};

}  // namespace tidewell
