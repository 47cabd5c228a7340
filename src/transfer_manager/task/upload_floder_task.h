#pragma once
// The folder upload task: uploads a local folder, with everything below it, into a folder of
// the service, as one child file upload per file.
//
// One run of the task, as an asynchronous chain:
//
//   engine's start task (or, for the restart, a child's completion thread)
//     start_task: local folder check, hidden-files option
//     get_folder_info: create the root folder (new root; the request is first recorded in
//         the store) or read it (existing root) -------------------------------------------+
//                                                                                          |
//   HTTP callback: folder-info continuation (a new root's id is stored at once)  <---------+
//     (the creation met the name taken although an earlier start had asked for the root:
//      adopt_root, below, may take that folder and go on as for an existing root)
//     get_server_tree
//       new root:      the root alone is the server tree; go on on this thread
//       existing root: get_children_ids ----------------------------------------------+
//                                                                                     |
//   HTTP callback: children ids -> run_bulk_listing: every batch sent at once  <------+
//   HTTP callback of the last batch (the listing's mutex already released): server tree built
//     after_tree, still on that thread, holding no lock while it waits:
//       create_folder_one_by_one: per depth level, every missing folder's creation is sent,
//           then this thread waits (creation mutex + condition variable, bounded) for the
//           level's answers, which arrive on other HTTP callbacks
//       get_local_tree: the scan runs on its own pool task; this thread waits for it
//       process_sub_task: one transaction under the operation lock reconciles the children
//       run_sub_task: the children that still have to run are queued with the engine (with
//           none, the pass ends at once, as after the last child below); a child already running
//           on a start of its own is not queued again: the end of that run counts for it
//
//   adopt_root, on the creation's HTTP callback: get_children_ids of the root's parent, then
//     the bulk listing of its folders (HTTP callbacks); the one folder of the root's name
//     directly in the parent is checked empty with get_children_ids, its id is stored, and
//     get_folder_info reads it as an existing root. Any other outcome ends the run with the
//     creation's conflict error.
//
//   child completions (engine threads), under the completion mutex:
//     the last one ends the pass (conclude_pass): it finishes the folder, or restarts it once
//     from start_task on this object.
//
// A pass that left something of the local folder out (a folder that cannot be listed, an entry
// that is neither a regular file nor a folder, a name that is not valid UTF-8, and what lies
// below such a folder) ends as one with a failed child: {"type":"partial_failure"}, after the
// one restart. Each such path is logged.
//
// Every failure ends the run with one finish_task call. Request callbacks hold weak pointers
// and do nothing once the task object is gone, but for the root's creation: a pause lets a
// creation that went out whole run on to its answer (create_request_stop), and that callback
// holds the task so that the new root's id is stored. A level of sub-folder creations is waited
// for by the chain's thread, which holds the task; after a pause no later level goes out.
//
// Lock order: a creation mutex, then the engine's folder-progress mutex; a completion mutex,
// then the operation lock. No lock of this task is held while the chain waits for a creation
// level or for the local scan (those waits release their own mutex).
#include <pplx/pplxtasks.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "transfer_manager/task/bulk_listing.h"
#include "transfer_manager/task/child_cancellations.h"
#include "transfer_manager/task/transferee_utility.h"
#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

class CurlError;
class DatabaseConnectionGuard;
class UploadFolderTask;

class upload_floder_task : public transmission_task {
 public:
  using json_body_callback_fun = std::function<void(nlohmann::json)>;

  // Stores its arguments only; everything that can fail happens in start_task.
  upload_floder_task(int64_t id, std::shared_ptr<UploadFolderTask> record, std::shared_ptr<ProgressGuard> guard,
                     pplx::cancellation_token_source source, std::shared_ptr<Transferee> transferee,
                     Transmission_type type);
  ~upload_floder_task() override;

  // Stores the finish state (unless the engine stopped the task), then the base protocol.
  // Runs once per object.
  void finish_task(const std::string& error) override;
  // One run: local check, hidden-files option, then the root folder request.
  void start_task() override;

  // Creates the root folder (new root) or reads it, and hands the answer to `callback`.
  void get_folder_info(json_body_callback_fun callback);
  // Fills the three server members, then calls `callback`.
  void get_server_tree(nlohmann::json& root_folder, std::function<void()> callback);
  // Asks for the ids of everything below the root.
  void get_children_ids(
      std::function<void(std::string&, std::vector<int64_t>&, std::vector<int64_t>&)> callback);
  // The bulk listing of those ids (the lists are consumed).
  void get_bulk_synced_info(std::string& secure_token, std::vector<int64_t>& folder_ids,
                            std::vector<int64_t>& file_ids, std::function<void(ChildrenInfo)> callback);
  // Scans the local folder; blocks the caller until the scan has ended.
  transferee_utility::LocalTree get_local_tree();

  // Creates the service folders the local tree has and the service lacks, level by level;
  // false when a creation failed (error_text says why). Folders it cannot create (a name that
  // is not valid UTF-8, a parent left out) are left out.
  bool create_folder_one_by_one();
  // Brings the folder's child tasks in line with the local files and the server tree: notes
  // what the scan left out, reconciles the stored children, adds the new ones, stores the totals.
  void process_sub_task(transferee_utility::LocalTree tree);
  // Queues the children that still have to run; with none, ends the pass at once (conclude_pass).
  void run_sub_task();

  // The longest one creation level is waited for before the run gives up on it.
  static std::chrono::milliseconds level_wait_limit();
  static void set_level_wait_limit(std::chrono::milliseconds limit);

 private:
  // What the children queued by one run_sub_task call share.
  struct Completion {
    explicit Completion(pplx::cancellation_token folder_token) : links(std::move(folder_token)) {}

    // The children's cancellation sources, each unlinked as its child completes.
    ChildCancellations links;
    std::mutex mutex;
    // State below is protected by mutex.
    int64_t completed = 0;
    int64_t queued = 0;  // fixed before the first child is queued
  };

  void after_tree();
  // The server-tree step and everything after it, with its failure handling.
  void run_guarded(const std::function<void()>& step);
  // The hidden-files option of the task's additional info (true unless it is the boolean false).
  bool read_hidden_option();
  // Stores the record under the operation lock (a new root's id).
  void store_record();
  // The root's creation met its name taken (`conflict`, the request's error text) after an
  // earlier start had asked for it: takes the empty folder of that name in the parent as the
  // root and hands its information to `callback`, else ends the run with `conflict`.
  void adopt_root(const std::string& conflict, json_body_callback_fun callback);
  // The one folder of the root's name found by adopt_root: when it is empty, it becomes the
  // root (its id stored) and is read as an existing root.
  void check_candidate_root(int64_t candidate, int64_t limitation, const std::string& conflict,
                            json_body_callback_fun callback);
  // The adoption's listing of one folder: get_children_ids, then `next` with the task and the
  // answer's secure token, folder ids and file ids; a failed or unreadable answer gives up.
  using ChildrenIdsHandler = std::function<void(const std::shared_ptr<upload_floder_task>&, std::string&,
                                                std::vector<int64_t>&, std::vector<int64_t>&)>;
  void children_ids_for_adoption(int64_t folder_id, const std::string& conflict, ChildrenIdsHandler next);
  // Ends an adoption that found nothing to take: the run ends with the conflict, or with the
  // listing's own error when the task was stopped meanwhile.
  void give_up_adoption(const std::string& conflict, const std::string& reason);
  void on_child_complete(const std::shared_ptr<Completion>& completion, int64_t child_id);
  // The end of one pass: a failed child or an entry left out restarts the folder once, then
  // ends it with {"type":"partial_failure"}; else `unfinished` children (stopped by their own id)
  // leave it stopped; else it finishes successfully.
  void conclude_pass(bool failed_child, const std::vector<int64_t>& unfinished);

  // Creation of the missing service folders (create_folder_one_by_one).
  struct FolderCreation;
  // Sends the creation of every folder of one level that the service lacks.
  void send_level(const std::shared_ptr<FolderCreation>& state, const std::vector<std::filesystem::path>& folders);
  // One creation's answer (an HTTP callback): counts it, and records the folder or the failure.
  void on_folder_created(FolderCreation& state, const std::filesystem::path& path, int64_t count, bool ok,
                         nlohmann::json answer, const CurlError& error);
  // Waits, at most level_wait_limit(), until every creation of the level is answered or one failed.
  void wait_level(FolderCreation& state, int depth, int64_t count);

  // The steps of process_sub_task; all but note_left_out run inside its transaction (`guard`).
  struct Totals;
  // Logs each entry the scan left out and each file whose name is not valid UTF-8.
  void note_left_out(const transferee_utility::LocalTree& tree);
  // Removes, keeps or marks finished each stored child; returns the files whose child was
  // removed to be added anew.
  std::set<std::filesystem::path> reconcile_children(const std::vector<int64_t>& child_ids,
                                                     const transferee_utility::LocalTree& tree, Totals& totals,
                                                     const std::shared_ptr<DatabaseConnectionGuard>& guard);
  // Adds a child for each of `files` that has its service folder.
  void add_children(const std::set<std::filesystem::path>& files, Totals& totals,
                    const std::shared_ptr<DatabaseConnectionGuard>& guard);
  // Stores the folder's sizes and record, and reports its total and progress.
  void store_totals(const Totals& totals, const std::shared_ptr<DatabaseConnectionGuard>& guard);
  // Ends the run without a finish state: some child was stopped by its own id.
  void finish_unfinished();

  // Owned by the chain: written by start_task and read by the steps after it, one step at a
  // time (each step is ordered after the previous one by the client's or the engine's hand-over).
  std::filesystem::path local_root;
  bool include_hidden = true;
  bool root_is_new = false;
  // The record said, as this run began, that an earlier start had asked for the root.
  bool root_requested_earlier = false;
  // This pass left some local entry out (cleared by start_task); read when the pass ends.
  bool entries_left_out = false;
  // Owned by the chain; during create_folder_one_by_one `server_folders` is guarded by that
  // call's creation mutex, which the creation answers take.
  std::map<std::filesystem::path, nlohmann::json> server_files;
  std::map<std::filesystem::path, nlohmann::json> server_folders;
  std::unordered_map<int64_t, std::filesystem::path> server_file_paths;
  // The stored record; its server_id and limitation change in the chain only.
  std::shared_ptr<UploadFolderTask> folder_task;

  // Guarded by the completion mutex of the last run_sub_task call (and the chain before it).
  bool can_restart = true;
  // Children stopped by their own id during this object's runs: the automatic restart leaves
  // them stopped.
  std::unordered_set<int64_t> held_children;
};

}  // namespace tidewell
