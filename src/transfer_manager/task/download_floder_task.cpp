#include "transfer_manager/task/download_floder_task.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "api/json_helper.h"
#include "api/logging.h"
#include "api/pplx_task_helper.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "http_client/src/http_client.h"
#include "network/network/api_adaptor.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/bulk_listing.h"
#include "transfer_manager/task/child_cancellations.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/uuid_generator.h"

namespace tidewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A local folder name that cannot be used (empty, ".", "..", a separator or NUL).
class UnusableNameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The query list of a folder with a workflow id, by the scenario of the task's additional info.
// Additional info that names no scenario as text (not JSON, null, empty, without "scenario" or
// with one that is not text) gets the workflow default.
Queries workflow_queries(const std::string& workflow_id, const std::string& additional_info) {
  Queries queries;
  queries.emplace_back("work_flow_no", workflow_id);
  json info;
  const bool parsed = json_safe_parse(additional_info.c_str(), info);
  const json* scenario = nullptr;
  if (parsed && info.is_object()) {
    const auto it = info.find("scenario");
    if (it != info.end() && it->is_string()) scenario = &*it;
  }
  if (scenario == nullptr) {
    queries.emplace_back("work_flow_no", workflow_id);
    queries.emplace_back("scenario", "work_flow");
    return queries;
  }
  const std::string text = scenario->get<std::string>();
  if (text == "work_flow") {
    queries.emplace_back("scenario", "work_flow");
    queries.emplace_back("work_flow_no", workflow_id);
  } else if (text == "review") {
    queries.emplace_back("scenario", "review");
    queries.emplace_back("from_review_id", workflow_id);
  } else if (text == "review_list") {
    queries.emplace_back("behavior_review_id", workflow_id);
  }
  return queries;
}

std::string trimmed_name(const json& entry) {
  std::string name = get_json_value<std::string>(entry, "name", "");
  transferee_utility::trim_space(name);
  return name;
}

// The ids of listed file records, in order.
std::vector<int64_t> file_ids_of(const std::vector<json>& files) {
  std::vector<int64_t> ids;
  ids.reserve(files.size());
  for (const auto& file : files) ids.push_back(get_json_value<int64_t>(file, "id", 0));
  return ids;
}

// Listed entries that the tree could not place: files (`file_ids`, the ids of the listed file
// records) whose id has no path of its own, and folders that were neither placed nor merged into
// a placed folder of the same name and parent chain. Entries listed twice count once.
std::size_t left_out_entries(const transferee_utility::ServerTree& tree, const std::vector<json>& folders,
                             const std::vector<int64_t>& file_ids) {
  std::size_t count = 0;
  std::unordered_set<int64_t> seen;
  for (const int64_t id : file_ids) {
    if (!seen.insert(id).second) continue;
    const auto path = tree.file_paths.find(id);
    const auto placed = path == tree.file_paths.end() ? tree.files.end() : tree.files.find(path->second);
    if (placed == tree.files.end() || get_json_value<int64_t>(placed->second, "id", 0) != id) ++count;
  }
  std::unordered_set<int64_t> placed_ids;
  for (const auto& [path, entry] : tree.folders) placed_ids.insert(get_json_value<int64_t>(entry, "id", 0));
  seen.clear();
  for (const auto& folder : folders) {
    const int64_t id = get_json_value<int64_t>(folder, "id", 0);
    if (!seen.insert(id).second || placed_ids.count(id) != 0) continue;
    const std::string name = trimmed_name(folder);
    const json chain = folder.is_object() ? folder.value("path_ids", json()) : json();
    bool merged = false;
    for (const auto& [path, entry] : tree.folders) {
      if (entry.is_object() && trimmed_name(entry) == name && entry.value("path_ids", json()) == chain) {
        merged = true;
        break;
      }
    }
    if (!merged) ++count;
  }
  return count;
}

}  // namespace

// The state that the completion callbacks of one pass share.
struct download_floder_task::Pass {
  explicit Pass(pplx::cancellation_token folder_token) : links(std::move(folder_token)) {}

  // The children's cancellation sources; a child still linked has not been counted.
  ChildCancellations links;
  std::mutex mutex;
  int64_t completed = 0;  // guarded by mutex
  int64_t total = 0;      // fixed before the first child is queued

  // Counts a child once, whichever of its completion and its own cancellation comes first;
  // the last child of the pass concludes it.
  static void child_ended(const std::weak_ptr<transmission_task>& weak, const std::shared_ptr<Pass>& pass,
                          int64_t child_id) {
    auto base = weak.lock();
    if (!base) return;
    auto* self = static_cast<download_floder_task*>(base.get());
    if (!pass->links.unlink(child_id)) return;
    std::lock_guard lock(pass->mutex);
    ++pass->completed;
    self->transferee->progress_manager->unbind_child(self->task_id, child_id);
    if (pass->completed == pass->total) self->conclude_pass();
  }
};

download_floder_task::download_floder_task(int64_t id, std::shared_ptr<DownloadFolderTask> folder_task,
                                           std::shared_ptr<ProgressGuard> progress_guard,
                                           pplx::cancellation_token_source source,
                                           std::shared_ptr<Transferee> transferee, Transmission_type type)
    : transmission_task(id, std::move(progress_guard), std::move(source), std::move(transferee), type),
      folder_task(std::move(folder_task)) {}

download_floder_task::~download_floder_task() = default;

void download_floder_task::fail(const std::string& line, const std::string& error) {
  LOG_ERROR("task[{}] {}", task_id, line);
  finish_task(error);
}

void download_floder_task::fail_tree_step(const std::exception& e) {
  if (dynamic_cast<const FilesystemError*>(&e) != nullptr) {
    fail(fmt::format("create_directory failed, erro_msg:{}", e.what()), e.what());
    return;
  }
  error_text = UnknownError(std::string("unknown failed, erro_msg:") + e.what()).what();
  fail(fmt::format("unknown failed, erro_msg:{}", e.what()), error_text);
}

// ---------------------------------------------------------------------------------------------
// Start

void download_floder_task::start_task() {
  try {
    if (progress_guard) progress_guard->clear();
    tree_incomplete_ = false;
    if (!folder_task) {
      error_text = UnknownError("download folder record is missing").what();
      fail(error_text, error_text);
      return;
    }
    if (folder_task->local_parent_path.empty()) {
      transferee->storage->remove_task({task_id}, nullptr);
      error_text = UnknownError("local_parent_path is empty").what();
      fail(error_text, error_text);
      return;
    }
    if (folder_task->server_id == 0) {
      transferee->remove_task({task_id});
      error_text = UnknownError("server_id is zero").what();
      fail(error_text, error_text);
      return;
    }

    Queries list;
    if (!folder_task->workflow_id.empty()) {
      list = workflow_queries(folder_task->workflow_id,
                              transferee->storage->get_task_additional_info(task_id, nullptr));
    }
    queries = std::move(list);

    get_folder_info([this](json folder_info) {
      get_serverTree(std::move(folder_info), [this](transferee_utility::ServerTree& tree) {
        creat_sub_task(tree);
        // The children are stored: the tree is not held while they are queued and run.
        tree = transferee_utility::ServerTree();
        run_sub_task();
      });
    });
  } catch (const std::exception& e) {
    fail_tree_step(e);
  }
}

// ---------------------------------------------------------------------------------------------
// Folder information, archive check, local folder

void download_floder_task::get_folder_info(json_body_callback_fun callback) {
  std::weak_ptr<transmission_task> weak = weak_from_this();
  transferee->http_client->get_folder_info(
      folder_task->server_id, folder_task->share_token, cancellation_source.get_token(), queries,
      [weak, callback = std::move(callback)](bool ok, json body, CurlError& error) {
        auto base = weak.lock();
        if (!base) return;
        auto* self = static_cast<download_floder_task*>(base.get());
        const int64_t task_id = self->task_id;
        if (!ok) {
          const std::string text = error.get_error_msg();
          self->fail(fmt::format("get_folder_info failed, error msg:{}", text), text);
          return;
        }
        try {
          const int64_t archive_id = get_json_value<int64_t>(body, "archive_id", 0);
          std::string name = get_json_value<std::string>(body, "name", "");
          const int64_t size = get_json_value<int64_t>(body, "size", 0);
          if (archive_id != 0) self->check_archive_expired(archive_id);
          self->create_local_directory(name);
          {
            auto& engine = *self->transferee;
            std::unique_lock lock(engine.operation_lock);
            auto guard = engine.storage->get_connection_guard();
            engine.storage->update_download_folder_task(*self->folder_task, guard);
            engine.storage->update_task_display_name(task_id, name, guard);
            engine.storage->update_task_size(task_id, size, guard);
            guard->commit();
          }
        } catch (const PartialFailureError& e) {
          self->fail(fmt::format("check_archive_expired failed, error_msg:{}", e.what()), e.what());
          return;
        } catch (const FilesystemError& e) {
          self->fail(fmt::format("create_directory failed, error_msg:{}", e.what()), e.what());
          return;
        } catch (const std::exception& e) {
          // The synchronous client's errors (its own error values among them), a status error
          // while numbering, a store error, a name that cannot be a local folder's.
          self->error_text = UnknownError(std::string("unkonwn error, error_msg:") + e.what()).what();
          self->fail(fmt::format("unkonwn error, error_msg:{}", e.what()), self->error_text);
          return;
        }
        self->transferee->notify_task_status_updated(task_id);
        try {
          callback(std::move(body));
        } catch (const std::exception& e) {
          self->fail_tree_step(e);
        }
      });
}

void download_floder_task::check_archive_expired(int64_t archive_id) {
  const json answer = transferee->api_adaptor->check_archive_expired(archive_id, "", cancellation_source.get_token());
  if (get_json_value<int64_t>(answer, "status_code", 0) == 400 &&
      get_json_value<std::string>(answer, "error", "") == "action_exception_archive_expired") {
    throw PartialFailureError(get_json_value<std::string>(answer, "message", ""));
  }
}

void download_floder_task::create_local_directory(std::string& name) {
  if (folder_task->local_path.empty()) {
    transferee_utility::trim_space(name);
    // The service's name places the folder: it must be one component inside the chosen folder.
    if (!transferee_utility::is_safe_path_component(name)) {
      throw UnusableNameError(fmt::format("folder name \"{}\" can not be used as a local folder name", name));
    }
    const fs::path parent = FileHelper::get_platform_path(fs::path(folder_task->local_parent_path));
    const std::string base_name = name;
    fs::path candidate = parent / name;
    int64_t counter = 0;
    for (;;) {
      std::error_code status_error;
      const fs::file_status status = fs::symlink_status(candidate, status_error);
      if (!fs::exists(status)) break;
      LOG_WARN("already exists {} in {}", name, folder_task->local_parent_path);
      ++counter;
      name = fmt::format("{}({})", base_name, counter);
      candidate = parent / name;
    }
    folder_task->local_path = candidate.string();
    // Stored before the folder exists: a process killed in between finds its folder again on
    // the next start instead of numbering a second one beside an empty first.
    std::unique_lock lock(transferee->operation_lock);
    transferee->storage->update_download_folder_task(*folder_task, nullptr);
  }
  std::error_code error;
  fs::create_directories(FileHelper::get_platform_path(fs::path(folder_task->local_path)), error);
  if (error && error.value() != EEXIST) throw FilesystemError(error.value());
}

// ---------------------------------------------------------------------------------------------
// Server tree

void download_floder_task::get_children_ids(
    std::function<void(std::string&, std::vector<int64_t>&, std::vector<int64_t>&)> callback) {
  std::weak_ptr<transmission_task> weak = weak_from_this();
  transferee->http_client->get_children_ids(
      folder_task->server_id, folder_task->share_token, cancellation_source.get_token(), queries,
      [weak, callback = std::move(callback)](bool ok, json body, CurlError& error) {
        auto base = weak.lock();
        if (!base) return;
        auto* self = static_cast<download_floder_task*>(base.get());
        if (!ok) {
          const std::string text = error.get_error_msg();
          self->fail(fmt::format("get_children_ids failed, error msg:{}", text), text);
          return;
        }
        std::string secure_token;
        std::vector<int64_t> folder_ids;
        std::vector<int64_t> file_ids;
        // An answer that cannot be read ends the task: listing nothing would report the folder
        // as complete.
        if (!body.is_object() || !read_children_ids(body, secure_token, folder_ids, file_ids)) {
          self->error_text = UnknownError(fmt::format("get_children_ids answer can not be read: {}",
                                                      body.dump(-1, ' ', false, json::error_handler_t::replace)))
                                 .what();
          self->fail(self->error_text, self->error_text);
          return;
        }
        try {
          callback(secure_token, folder_ids, file_ids);
        } catch (const std::exception& e) {
          self->fail_tree_step(e);
        }
      });
}

void download_floder_task::get_bulk_synced_info(std::string& secure_token, std::vector<int64_t>& folder_ids,
                                                std::vector<int64_t>& file_ids,
                                                std::function<void(ChildrenInfo)> callback) {
  BulkListing listing;
  listing.task_id = task_id;
  listing.client = transferee->http_client;
  listing.secure_token = std::move(secure_token);
  listing.folder_ids = std::move(folder_ids);
  listing.file_ids = std::move(file_ids);
  listing.cancellation_source = cancellation_source;
  listing.queries = queries;
  listing.owner = weak_from_this();
  listing.on_complete = std::move(callback);
  listing.on_failure = [this](const std::string& error) { finish_task(error); };
  listing.log_every_twentieth = true;
  run_bulk_listing(std::move(listing));
}

void download_floder_task::get_serverTree(json folder_info,
                                          std::function<void(transferee_utility::ServerTree&)> callback) {
  get_children_ids([this, folder_info = std::move(folder_info), callback = std::move(callback)](
                       std::string& secure_token, std::vector<int64_t>& folder_ids, std::vector<int64_t>& file_ids) {
    get_bulk_synced_info(secure_token, folder_ids, file_ids, [this, folder_info, callback](ChildrenInfo info) {
      try {
        const fs::path root = FileHelper::get_platform_path(fs::path(folder_task->local_path));
        static const auto& kNone = *new std::vector<json>;
        const auto& folders = info.folders ? *info.folders : kNone;
        // The file records move into the tree: the listing is not held twice.
        std::vector<json> files = info.files ? std::move(*info.files) : std::vector<json>();
        const auto file_ids = file_ids_of(files);
        auto tree = transferee_utility::build_server_tree(root, folder_info, folders, std::move(files));
        const std::size_t left_out = left_out_entries(tree, folders, file_ids);
        if (left_out != 0) {
          LOG_ERROR("task[{}] {} listed entries can not be placed in the local folder", task_id, left_out);
          tree_incomplete_ = true;
        }
        callback(tree);
      } catch (const std::exception& e) {
        fail_tree_step(e);
      }
    });
  });
}

// ---------------------------------------------------------------------------------------------
// Child tasks

void download_floder_task::creat_sub_task(transferee_utility::ServerTree& tree) {
  make_local_folders(tree);
  const auto file_count = static_cast<int64_t>(tree.files.size());

  // One transaction under the operation lock: the children, the counters and the sizes change
  // together.
  auto& storage = *transferee->storage;
  std::unique_lock lock(transferee->operation_lock);
  auto guard = storage.get_connection_guard();
  Totals totals;
  reconcile_children(tree, totals, guard);
  if (!tree.files.empty()) {
    add_children(tree.files, totals, guard);
    storage.update_children_task_total(task_id, file_count, guard);
  }
  storage.update_task_transfer_size(task_id, totals.transferred, guard);
  guard->commit();
  transferee->progress_manager->set_total(task_id, totals.total);
  if (progress_guard) progress_guard->update(totals.transferred);
  transferee->notify_task_status_updated(task_id);
}

void download_floder_task::make_local_folders(const transferee_utility::ServerTree& tree) {
  for (const auto& [path, entry] : tree.folders) {
    std::error_code error;
    fs::create_directory(path, error);
    if (error && error.value() != EEXIST) {
      LOG_ERROR("task[{}] create_directory {} get error: {}", task_id, path.string(),
                transferee_utility::to_string(error));
      throw FilesystemError(error.value());
    }
  }
}

void download_floder_task::reconcile_children(transferee_utility::ServerTree& tree, Totals& totals,
                                              const std::shared_ptr<DatabaseConnectionGuard>& guard) {
  auto& storage = *transferee->storage;
  const auto children = storage.get_children_task(task_id, guard);
  std::map<fs::path, json> kept;
  for (const int64_t child_id : children) {
    const auto loaded = storage.get_task({child_id}, guard);
    const auto child = loaded.empty() ? nullptr : loaded.front();
    if (!child || !child->sub_task || child->sub_task->type() != orm::file_download) continue;
    const auto& record = static_cast<const DownloadFileTask&>(*child->sub_task);

    const auto found = tree.file_paths.find(record.server_id);
    if (found == tree.file_paths.end()) {
      LOG_INFO("task[{}] file [id:{}] not exists on server, remove record {}", task_id, record.server_id, child_id);
      storage.remove_task({child_id}, guard);
      continue;
    }
    const fs::path& path = found->second;
    if (path.parent_path() != fs::path(record.local_parent_path)) {
      LOG_INFO("task[{}] parent_path modified, remove record {}", task_id, child_id);
      storage.remove_task({child_id}, guard);
      continue;
    }
    const auto file = tree.files.find(path);
    if (file == tree.files.end()) continue;
    kept.emplace(path, file->second);
    const int64_t size = get_json_value<int64_t>(file->second, "size", 0);
    if (child->finish_time == 0 || child->error.empty()) {
      totals.total += size;
      if (child->finish_time != 0) totals.transferred += size;
      kept.erase(path);
      tree.files.erase(file);
    } else if (is_user_canceled(child->error)) {
      // Cancelled by the user on its own: neither a failure nor a file to fetch again.
      kept.erase(path);
      tree.files.erase(file);
    } else {
      LOG_INFO("task[{}] remove error record {}", task_id, child_id);
      storage.remove_task({child_id}, guard);
    }
  }
  // A start that finds stored children adds only the ones it removed for their error.
  if (!children.empty()) tree.files = std::move(kept);
}

void download_floder_task::add_children(const std::map<fs::path, json>& files, Totals& totals,
                                        const std::shared_ptr<DatabaseConnectionGuard>& guard) {
  auto& storage = *transferee->storage;
  const std::string additional_info = storage.get_task_additional_info(task_id, guard);
  for (const auto& [path, entry] : files) {
    if (get_json_value<bool>(entry, "is_download_unsupported", false)) continue;
    const int64_t size = get_json_value<int64_t>(entry, "size", 0);
    const std::string parent = path.parent_path().string();
    const int64_t child_id = storage.add_download_file_task(
        folder_task->enterprise_id, get_json_value<int64_t>(entry, "id", 0),
        get_json_value<int64_t>(entry, "version", 0), folder_task->share_token, 0, 0, folder_task->workflow_id, "",
        parent, task_id, additional_info, guard, get_json_value<bool>(entry, "disable_check_item_size", false));
    storage.update_task_display_name(child_id, get_json_value<std::string>(entry, "name", ""), guard);
    storage.update_task_size(child_id, size, guard);
    totals.total += size;
  }
}

void download_floder_task::run_sub_task() {
  std::vector<int64_t> ids;
  // The children are read and queued under the operation lock, so a pause, cancel or removal of
  // a child by its own id comes either before the read or after the child is queued.
  std::unique_lock lock(transferee->operation_lock);
  if (cancellation_source.get_token().is_canceled()) {
    // Stopped since the tree step: nothing is queued.
    lock.unlock();
    finish_task(UserCanceled().what());
    return;
  }
  for (const int64_t id : transferee->take_paused_unqueued_children(task_id)) held_children_.insert(id);
  for (const auto& child : transferee->storage->get_task(transferee->storage->get_unfinished_sub_task(task_id, nullptr),
                                                          nullptr)) {
    if (!child) continue;
    // Cancelled on its own by the user, or paused on its own during this object's earlier pass
    // or before this pass queued it.
    if (is_user_canceled(child->error) || held_children_.count(child->id) != 0) continue;
    ids.push_back(child->id);
  }
  LOG_INFO("task[{}] download folder sub task start,  sub_task_size:{}", task_id, ids.size());

  auto pass = std::make_shared<Pass>(cancellation_source.get_token());
  pass->total = static_cast<int64_t>(ids.size());
  if (ids.empty()) {
    lock.unlock();
    std::lock_guard pass_lock(pass->mutex);
    conclude_pass();
    return;
  }

  std::weak_ptr<transmission_task> weak = weak_from_this();
  for (const int64_t child_id : ids) {
    transferee->progress_manager->bind_child(task_id, child_id);
    auto child_source = pass->links.link(child_id);
    // A child running on its own start (by its id, before this pass) is not queued again: the
    // pass counts the end of that run. Pausing or cancelling the folder stops it as it stops the
    // folder's other children (they are stopped by id).
    const bool joined = transferee->task_manager.await_run_end(download_task_type, child_id, [weak, pass, child_id] {
      if (auto base = weak.lock()) static_cast<download_floder_task*>(base.get())->count_joined_child(child_id);
      Pass::child_ended(weak, pass, child_id);
    });
    if (joined) continue;
    // A start of its own still queued gives way to the folder's.
    transferee->take_own_start(download_task_type, child_id);
    auto sub_guard = progress_guard ? progress_guard->create_sub(child_id) : nullptr;
    // Paused or cancelled on its own, a running child is dropped by the engine and may never
    // report back: its own cancellation counts it. That runs under the engine's operation lock,
    // so the count is taken on a task of its own. The callback holds the pass weakly (the pass
    // holds the child's source through its link); whatever cancels the child holds its queue
    // entry or its task, and with them the pass.
    child_source.get_token().register_callback([weak, weak_pass = std::weak_ptr<Pass>(pass), child_id] {
      auto base = weak.lock();
      auto pass = weak_pass.lock();
      if (!base || !pass ||
          static_cast<download_floder_task*>(base.get())->cancellation_source.get_token().is_canceled()) {
        return;
      }
      pplx::create_task([weak, pass, child_id] { Pass::child_ended(weak, pass, child_id); })
          .then([](pplx::task<void> t) { catch_and_log_exception(t); });
    });
    auto complete = [weak, pass](int64_t id, bool) { Pass::child_ended(weak, pass, id); };
    auto entry = std::make_shared<PendingTask>(child_id, task_id, child_source, sub_guard, std::move(complete), false);
    transferee->task_manager.add_pending_task(download_task_type, entry);
    transferee->notify_task_status_updated(task_id);
  }
}

void download_floder_task::conclude_pass() {
  try {
    // Under the shared operation lock: a child (or the folder) that the engine is cancelling or
    // pausing right now has its final state stored before we look.
    bool failed = false;
    std::set<int64_t> unfinished;
    {
      std::shared_lock lock(transferee->operation_lock);
      if (canceled || cancellation_source.get_token().is_canceled()) {
        lock.unlock();
        finish_task(UserCanceled().what());
        return;
      }
      auto& storage = *transferee->storage;
      for (const auto& child : storage.get_task(storage.get_children_task(task_id, nullptr), nullptr)) {
        if (!child) continue;
        if (child->finish_time == 0) {
          unfinished.insert(child->id);
        } else if (!child->error.empty() && !is_user_canceled(child->error)) {
          failed = true;
        }
      }
    }
    if (failed || tree_incomplete_) {
      error_text = PartialFailureError().what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
    }
    if (!error_text.empty() && can_restart) {
      LOG_ERROR("task[{}] download folder restart", task_id);
      can_restart = false;
      error_text.clear();
      held_children_ = std::move(unfinished);
      start_task();
      return;
    }
    if (error_text.empty() && !unfinished.empty()) {
      // A child paused on its own: the folder is not complete and stays unfinished (paused).
      LOG_INFO("task[{}] {} children paused, the folder stays unfinished", task_id, unfinished.size());
      leave_unfinished_ = true;
    }
    finish_task(error_text);
  } catch (const std::exception& e) {
    fail_tree_step(e);
  }
}

// ---------------------------------------------------------------------------------------------
// Finishing

void download_floder_task::finish_task(const std::string& error) {
  finish_once(
      error, "download_floder_task finish_task filed, get exception:",
      [this] { return !canceled && !leave_unfinished_; },
      [this, &error](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
        transferee->storage->mark_task_finished(task_id, error, guard);
      });
}

}  // namespace tidewell
