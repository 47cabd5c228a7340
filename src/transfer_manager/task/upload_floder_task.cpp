#include "transfer_manager/task/upload_floder_task.h"

#include <condition_variable>
#include <exception>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "api/json_helper.h"
#include "api/logging.h"
#include "api/pplx_task_helper.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "http_client/src/http_client.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"

namespace tidewell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::atomic<int64_t> g_level_wait_limit_ms{30 * 60 * 1000};

// How long a waiting caller lets the pool begin the local scan before it runs the scan itself.
constexpr std::chrono::milliseconds kScanStartGrace{2000};

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Whether a name can go to the service unchanged (it travels in a JSON body).
bool is_valid_utf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Whether a failed request was the service refusing a folder name already taken in the parent.
bool is_name_conflict(const CurlError& error) {
  if (error.error_type != server_error || !error.error.is_object()) return false;
  const auto response = error.error.find("response");
  if (response == error.error.end() || !response->is_object()) return false;
  const auto text = response->find("error");
  return text != response->end() && text->is_string() && text->get<std::string>() == "folder_name_conflict";
}

// The record's path without trailing separators: the key of the root in the trees.
fs::path tree_root_of(const std::string& local_path) {
  std::string text = local_path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

}  // namespace

std::chrono::milliseconds upload_floder_task::level_wait_limit() {
  return std::chrono::milliseconds(g_level_wait_limit_ms.load());
}

void upload_floder_task::set_level_wait_limit(std::chrono::milliseconds limit) {
  g_level_wait_limit_ms = limit.count();
}

upload_floder_task::upload_floder_task(int64_t id, std::shared_ptr<UploadFolderTask> record,
                                       std::shared_ptr<ProgressGuard> guard, pplx::cancellation_token_source source,
                                       std::shared_ptr<Transferee> transferee, Transmission_type type)
    : transmission_task(id, std::move(guard), std::move(source), std::move(transferee), type),
      folder_task(std::move(record)) {}

upload_floder_task::~upload_floder_task() = default;

// ---------------------------------------------------------------------------------------------
// Start, root folder

void upload_floder_task::start_task() {
  try {
    if (!folder_task) {
      error_text = UnknownError("upload folder record missing").what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
      finish_task(error_text);
      return;
    }
    if (progress_guard) progress_guard->clear();
    root_is_new = folder_task->server_id == 0;
    root_requested_earlier = root_is_new && folder_task->root_requested != 0;
    local_root = tree_root_of(folder_task->local_path);
    entries_left_out = false;

    std::error_code status_error;
    const fs::file_status status = fs::status(fs::path(folder_task->local_path), status_error);
    if (status.type() == fs::file_type::not_found || (status_error && status.type() == fs::file_type::none)) {
      const int error_number = status.type() == fs::file_type::not_found ? 0 : status_error.value();
      transferee->storage->remove_task({task_id}, nullptr);
      error_text = UnknownError(fmt::format("local_path = {} is not exist, error code:{}", folder_task->local_path,
                                            error_number))
                       .what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
      finish_task(error_text);
      return;
    }
    if (!fs::is_directory(status)) {
      // A plain file (or anything else) has no tree to upload.
      error_text = UnknownError(fmt::format("local_path = {} is not a folder", folder_task->local_path)).what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
      finish_task(error_text);
      return;
    }
    include_hidden = read_hidden_option();

    get_folder_info([this](json answer) {
      run_guarded([&] {
        if (root_is_new) {
          const int64_t id = get_json_value<int64_t>(answer, "id", -1);
          const int64_t limitation = get_json_value<int64_t>(answer, "limitation", 0);
          if (id < 1) {
            error_text =
                UnknownError(fmt::format("create_folder failed,filed [id] error,resp msg = {}", dump(answer))).what();
            LOG_ERROR("task[{}] {}", task_id, error_text);
            finish_task(error_text);
            return;
          }
          folder_task->server_id = id;
          folder_task->limitation = limitation;
          // Stored at once, so that no later failure makes a new start create the root again.
          store_record();
        }
        get_server_tree(answer, [this] { after_tree(); });
      });
    });
  } catch (const std::exception& e) {
    error_text = UnknownError(std::string("unknown failed, erro_msg:") + e.what()).what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
  }
}

bool upload_floder_task::read_hidden_option() {
  const std::string info = transferee->storage->get_task_additional_info(task_id, nullptr);
  json value;
  if (json_safe_parse(info.c_str(), value) && value.is_object()) {
    const auto it = value.find("enable_upload_hidden_files");
    if (it != value.end() && it->is_boolean()) {
      const bool option = it->get<bool>();
      LOG_INFO("task[{}] enable_upload_hidden_files flag = {}", task_id, option);
      return option;
    }
  }
  LOG_WARN("task[{}] cannot find enable_upload_hidden_files flag", task_id);
  return true;
}

void upload_floder_task::store_record() {
  std::unique_lock lock(transferee->operation_lock);
  transferee->storage->update_upload_folder_task(*folder_task, nullptr);
}

void upload_floder_task::get_folder_info(json_body_callback_fun callback) {
  std::weak_ptr<transmission_task> weak = weak_from_this();
  // The answer to a creation is waited for even by a task stopped meanwhile (the service may
  // create the folder after a pause): its handler holds the task, which stores the new id.
  auto hold = root_is_new ? shared_from_this() : nullptr;
  auto handler = [weak, hold, callback = std::move(callback)](bool ok, json answer, CurlError& error) {
    auto self = std::static_pointer_cast<upload_floder_task>(weak.lock());
    if (!self) return;
    if (!ok) {
      const std::string text = error.get_error_msg();
      LOG_ERROR("task[{}] get_folder_info failed, error msg:{}", self->task_id, text);
      // The root an earlier start asked for may exist with its answer lost (the process ended
      // before the id was stored).
      if (self->root_is_new && self->root_requested_earlier && is_name_conflict(error)) {
        self->run_guarded([&] { self->adopt_root(text, callback); });
        return;
      }
      self->finish_task(text);
      return;
    }
    callback(std::move(answer));
  };
  if (root_is_new) {
    if (folder_task->root_requested == 0) {
      // Committed before the request goes out: should the answer never be stored, a later
      // start knows that a folder of the root's name may be its own.
      folder_task->root_requested = 1;
      store_record();
    }
    const std::string name = fs::path(folder_task->local_path).filename().string();
    transferee->http_client->create_folder(name, folder_task->server_parent_id, folder_task->department_id,
                                           folder_task->archive_id, folder_task->group_id, create_request_stop(),
                                           std::move(handler));
  } else {
    transferee->http_client->get_folder_info(folder_task->server_id, "", cancellation_source.get_token(), {},
                                             std::move(handler));
  }
}

// ---------------------------------------------------------------------------------------------
// A root created by an earlier start whose answer was never stored

void upload_floder_task::adopt_root(const std::string& conflict, json_body_callback_fun callback) {
  const int64_t parent_id = folder_task->server_parent_id;
  LOG_INFO("task[{}] root folder name taken in folder[id:{}], looking for the root an earlier start created", task_id,
           parent_id);
  std::weak_ptr<transmission_task> weak = weak_from_this();
  children_ids_for_adoption(
      parent_id, conflict,
      [weak, conflict, parent_id, callback](const std::shared_ptr<upload_floder_task>& self, std::string& secure_token,
                                            std::vector<int64_t>& folder_ids, std::vector<int64_t>&) {
        self->run_guarded([&] {
          upload_floder_task* task = self.get();
          BulkListing listing;
          listing.task_id = task->task_id;
          listing.client = task->transferee->http_client;
          listing.secure_token = secure_token;
          // Only a folder can be the root: the files below the parent are not read.
          listing.folder_ids = std::move(folder_ids);
          // A source of its own, so that a failed listing stops only itself.
          auto task_token = task->cancellation_source.get_token();
          listing.cancellation_source = pplx::cancellation_token_source::create_linked_source(task_token);
          listing.queries = task->queries;
          listing.owner = weak;
          // The listing holds the task while it calls back.
          listing.on_failure = [task, conflict](const std::string& error) { task->give_up_adoption(conflict, error); };
          listing.on_complete = [task, conflict, parent_id, callback](ChildrenInfo children) {
            task->run_guarded([&] {
              const std::string name = fs::path(task->folder_task->local_path).filename().string();
              std::vector<const json*> found;
              for (const auto& folder : *children.folders) {
                if (!folder.is_object()) continue;
                const auto path_ids = folder.find("path_ids");
                const auto folder_name = folder.find("name");
                if (path_ids == folder.end() || !path_ids->is_array() || path_ids->empty() ||
                    !path_ids->back().is_number_integer() || path_ids->back().get<int64_t>() != parent_id) {
                  continue;
                }
                if (folder_name != folder.end() && folder_name->is_string() &&
                    folder_name->get<std::string>() == name) {
                  found.push_back(&folder);
                }
              }
              const int64_t candidate = found.size() == 1 ? get_json_value<int64_t>(*found.front(), "id", 0) : 0;
              if (candidate < 1) {
                return task->give_up_adoption(
                    conflict, fmt::format("{} folders named {} in folder[id:{}]", found.size(), name, parent_id));
              }
              const int64_t limitation = get_json_value<int64_t>(*found.front(), "limitation", 0);
              task->check_candidate_root(candidate, limitation, conflict, callback);
            });
          };
          run_bulk_listing(std::move(listing));
        });
      });
}

void upload_floder_task::children_ids_for_adoption(int64_t folder_id, const std::string& conflict,
                                                   ChildrenIdsHandler next) {
  std::weak_ptr<transmission_task> weak = weak_from_this();
  transferee->http_client->get_children_ids(
      folder_id, "", cancellation_source.get_token(), queries,
      [weak, conflict, next = std::move(next)](bool ok, json answer, CurlError& error) {
        auto self = std::static_pointer_cast<upload_floder_task>(weak.lock());
        if (!self) return;
        if (!ok) return self->give_up_adoption(conflict, error.get_error_msg());
        std::string secure_token;
        std::vector<int64_t> folder_ids, file_ids;
        if (!read_children_ids(answer, secure_token, folder_ids, file_ids)) {
          return self->give_up_adoption(conflict, "unreadable answer of get_children_ids");
        }
        next(self, secure_token, folder_ids, file_ids);
      });
}

void upload_floder_task::check_candidate_root(int64_t candidate, int64_t limitation, const std::string& conflict,
                                              json_body_callback_fun callback) {
  children_ids_for_adoption(
      candidate, conflict,
      [candidate, limitation, conflict, callback](const std::shared_ptr<upload_floder_task>& self, std::string&,
                                                  std::vector<int64_t>& folder_ids, std::vector<int64_t>& file_ids) {
        // Nothing is uploaded into a new root before its id is stored: a folder that holds
        // anything is not the one an earlier start created.
        if (!folder_ids.empty() || !file_ids.empty()) {
          return self->give_up_adoption(conflict, fmt::format("folder[id:{}] is not empty", candidate));
        }
        self->run_guarded([&] {
          LOG_INFO("task[{}] takes the empty folder[id:{}] an earlier start created as its root", self->task_id,
                   candidate);
          self->folder_task->server_id = candidate;
          self->folder_task->limitation = limitation;
          self->store_record();
          // From here on the run goes on as for a root that exists.
          self->root_is_new = false;
          self->get_folder_info(callback);
        });
      });
}

void upload_floder_task::give_up_adoption(const std::string& conflict, const std::string& reason) {
  LOG_ERROR("task[{}] no root of an earlier start to take: {}", task_id, reason);
  finish_task(conflict);
}

// ---------------------------------------------------------------------------------------------
// Server tree

void upload_floder_task::get_server_tree(json& root_folder, std::function<void()> callback) {
  if (root_is_new) {
    server_folders.emplace(local_root, root_folder);
    callback();
    return;
  }
  get_children_ids([this, root_folder, callback](std::string& secure_token, std::vector<int64_t>& folder_ids,
                                                 std::vector<int64_t>& file_ids) {
    get_bulk_synced_info(secure_token, folder_ids, file_ids, [this, root_folder, callback](ChildrenInfo children) {
      run_guarded([&] {
        auto tree = transferee_utility::build_server_tree(local_root, root_folder, *children.folders,
                                                          std::move(*children.files));
        server_files = std::move(tree.files);
        server_folders = std::move(tree.folders);
        server_file_paths = std::move(tree.file_paths);
        callback();
      });
    });
  });
}

void upload_floder_task::get_children_ids(
    std::function<void(std::string&, std::vector<int64_t>&, std::vector<int64_t>&)> callback) {
  std::weak_ptr<transmission_task> weak = weak_from_this();
  transferee->http_client->get_children_ids(
      folder_task->server_id, "", cancellation_source.get_token(), queries,
      [weak, callback = std::move(callback)](bool ok, json answer, CurlError& error) {
        auto self = std::static_pointer_cast<upload_floder_task>(weak.lock());
        if (!self) return;
        if (!ok) {
          const std::string text = error.get_error_msg();
          LOG_ERROR("task[{}] get_children_ids failed, error msg:{}", self->task_id, text);
          self->finish_task(text);
          return;
        }
        std::string secure_token;
        std::vector<int64_t> folder_ids, file_ids;
        if (!read_children_ids(answer, secure_token, folder_ids, file_ids)) {
          self->error_text = UnknownError("unreadable answer of get_children_ids").what();
          LOG_ERROR("task[{}] get_children_ids failed, error msg:{}", self->task_id, self->error_text);
          self->finish_task(self->error_text);
          return;
        }
        self->run_guarded([&] { callback(secure_token, folder_ids, file_ids); });
      });
}

void upload_floder_task::get_bulk_synced_info(std::string& secure_token, std::vector<int64_t>& folder_ids,
                                              std::vector<int64_t>& file_ids,
                                              std::function<void(ChildrenInfo)> callback) {
  BulkListing listing;
  listing.task_id = task_id;
  listing.client = transferee->http_client;
  listing.secure_token = secure_token;
  listing.folder_ids = std::move(folder_ids);
  listing.file_ids = std::move(file_ids);
  folder_ids.clear();
  file_ids.clear();
  listing.cancellation_source = cancellation_source;
  listing.queries = queries;
  listing.owner = weak_from_this();
  listing.on_complete = std::move(callback);
  // The listing holds the task while it calls back.
  listing.on_failure = [this](const std::string& error) { finish_task(error); };
  run_bulk_listing(std::move(listing));
}

void upload_floder_task::run_guarded(const std::function<void()>& step) {
  try {
    step();
  } catch (const FilesystemError& e) {
    error_text = e.what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
  } catch (const std::exception& e) {
    error_text = UnknownError(std::string("unknown failed, erro_msg:") + e.what()).what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
  } catch (...) {
    error_text = UnknownError("unknown failed, erro_msg:").what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
  }
}

void upload_floder_task::after_tree() {
  if (!create_folder_one_by_one()) {
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
    return;
  }
  process_sub_task(get_local_tree());
  run_sub_task();
}

// ---------------------------------------------------------------------------------------------
// Local tree

transferee_utility::LocalTree upload_floder_task::get_local_tree() {
  const fs::path root(folder_task->local_path);
  const bool option = read_hidden_option();
  const auto token = cancellation_source.get_token();

  // The scan runs on a pool task of its own. Should the pool not begin it soon (every thread
  // busy), the waiting caller claims it and scans itself, so the wait never depends on the pool.
  struct Scan {
    std::mutex mutex;
    std::condition_variable cv;
    // State below is protected by mutex.
    bool claimed = false;
    bool done = false;
    transferee_utility::LocalTree tree;
    std::exception_ptr error;
  };
  auto scan = std::make_shared<Scan>();
  auto run = [scan, root, token, skip_hidden = !option] {
    transferee_utility::LocalTree tree;
    std::exception_ptr error;
    try {
      tree = transferee_utility::build_local_tree_ex(root, token, skip_hidden);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(scan->mutex);
    scan->tree = std::move(tree);
    scan->error = error;
    scan->done = true;
    scan->cv.notify_all();
  };
  pplx::create_task([scan, run] {
    {
      std::lock_guard lock(scan->mutex);
      if (scan->claimed) return;
      scan->claimed = true;
      scan->cv.notify_all();
    }
    run();
  }).then([](pplx::task<void> t) { catch_and_log_exception(t); });

  bool scan_here = false;
  {
    std::unique_lock lock(scan->mutex);
    scan->cv.wait_for(lock, kScanStartGrace, [&] { return scan->claimed; });
    if (!scan->claimed) {
      scan->claimed = true;
      scan_here = true;
    }
  }
  if (scan_here) run();
  transferee_utility::LocalTree tree;
  {
    std::unique_lock lock(scan->mutex);
    // The scan is running on a thread of its own by now; it ends, or stops at cancellation.
    scan->cv.wait(lock, [&] { return scan->done; });
    if (scan->error) std::rethrow_exception(scan->error);
    tree = std::move(scan->tree);
  }
  transferee->update_folders_create_progress(task_id, static_cast<int64_t>(tree.folders.size()), 0);
  return tree;
}

// ---------------------------------------------------------------------------------------------
// Missing service folders, level by level

// What the creations of one create_folder_one_by_one call share with their answers.
struct upload_floder_task::FolderCreation {
  std::mutex mutex;
  std::condition_variable cv;
  // State below is protected by mutex, and so is the task's server_folders while the creation
  // runs: the answers insert into it.
  int64_t handled = 0;  // of the current level, counted from 0 again at each level
  bool failed = false;
};

bool upload_floder_task::create_folder_one_by_one() {
  LOG_INFO("task[{}] create folder one by one", task_id);
  std::map<int, std::vector<fs::path>> levels;
  transferee_utility::traverse_folder_by_hierarchy(local_root, levels, include_hidden, 0);

  auto state = std::make_shared<FolderCreation>();
  for (const auto& [depth, folders] : levels) {
    {
      std::lock_guard lock(state->mutex);
      if (state->failed) break;
      state->handled = 0;
    }
    const auto count = static_cast<int64_t>(folders.size());
    LOG_INFO("task[{}] create folder Depth:{}, total_folder_count:{}", task_id, depth, count);
    if (count == 0) break;
    send_level(state, folders);
    wait_level(*state, depth, count);
  }

  bool failed = false;
  {
    std::lock_guard lock(state->mutex);
    failed = state->failed;
  }
  if (!failed) LOG_INFO("task[{}] create folder success", task_id);
  return !failed;
}

void upload_floder_task::send_level(const std::shared_ptr<FolderCreation>& state,
                                    const std::vector<fs::path>& folders) {
  const auto count = static_cast<int64_t>(folders.size());
  // A pause lets a creation that went out whole run on to its answer, which this level waits for
  // (the task is held by the waiting thread); the next level's requests are not sent.
  const auto stop = create_request_stop();
  std::weak_ptr<transmission_task> weak = weak_from_this();
  for (const auto& path : folders) {
    std::unique_lock lock(state->mutex);
    if (state->failed) break;
    if (server_folders.count(path) != 0) {
      ++state->handled;
      continue;
    }
    const auto parent = server_folders.find(path.parent_path());
    if (parent == server_folders.end()) {
      // A folder above it was left out: so is this one, with everything below it.
      LOG_ERROR("task[{}] can not find parent info for path {}", task_id, path.string());
      entries_left_out = true;
      ++state->handled;
      continue;
    }
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name)) {
      // The service would store another name; the folder and everything below it are left out.
      LOG_ERROR("task[{}] folder name is not valid UTF-8, left out: {}", task_id, path.string());
      entries_left_out = true;
      ++state->handled;
      continue;
    }
    const int64_t parent_id = get_json_value<int64_t>(parent->second, "id", 0);
    const int64_t archive_id = get_json_value<int64_t>(parent->second, "archive_id", 0);
    lock.unlock();
    transferee->http_client->create_folder(
        name, parent_id, 0, archive_id, folder_task->group_id, stop,
        [weak, state, path, count](bool ok, json answer, CurlError& error) {
          auto self = std::static_pointer_cast<upload_floder_task>(weak.lock());
          if (self) self->on_folder_created(*state, path, count, ok, std::move(answer), error);
        });
  }
}

void upload_floder_task::on_folder_created(FolderCreation& state, const fs::path& path, int64_t count, bool ok,
                                           json answer, const CurlError& error) {
  std::lock_guard lock(state.mutex);
  ++state.handled;
  std::string failure;
  if (!ok) {
    failure = error.get_error_msg();
  } else if (get_json_value<int64_t>(answer, "id", 0) < 1) {
    // Without an id the folder's files would land in the wrong place.
    failure = UnknownError(fmt::format("create_folder failed,filed [id] error,resp msg = {}", dump(answer))).what();
  }
  if (!failure.empty()) {
    if (!state.failed) {
      state.failed = true;
      error_text = failure;
      state.cv.notify_all();
    }
  } else {
    server_folders.emplace(path, std::move(answer));
  }
  transferee->update_folders_create_progress(task_id, count, state.handled);
  if (state.handled == count) state.cv.notify_all();
}

void upload_floder_task::wait_level(FolderCreation& state, int depth, int64_t count) {
  std::unique_lock lock(state.mutex);
  const bool answered =
      state.cv.wait_for(lock, level_wait_limit(), [&] { return state.handled >= count || state.failed; });
  if (!answered) {
    state.failed = true;
    error_text = UnknownError(fmt::format("create folder timed out at depth {}", depth)).what();
  }
}

// ---------------------------------------------------------------------------------------------
// Reconciliation of the child tasks

// The byte totals of one reconciliation.
struct upload_floder_task::Totals {
  int64_t total_size = 0;
  int64_t transfer_size = 0;
};

namespace {

// The local file's size; false (with a Warning line) when it cannot be read.
bool read_file_size(int64_t task_id, const fs::path& path, int64_t& size) {
  std::error_code error;
  const auto value = fs::file_size(path, error);
  if (error) {
    LOG_WARN("task[{}] {}", task_id, transferee_utility::to_string(error));
    return false;
  }
  size = static_cast<int64_t>(value);
  return true;
}

}  // namespace

void upload_floder_task::process_sub_task(transferee_utility::LocalTree tree) {
  LOG_INFO("task[{}] upload_floder_task, folders_size:{}, file_size:{}", task_id, tree.folders.size(),
           tree.files.size());
  note_left_out(tree);
  const auto scanned_files = static_cast<int64_t>(tree.files.size());
  auto& storage = *transferee->storage;

  // One transaction under the operation lock: the children, the counters and the sizes change
  // together.
  std::unique_lock lock(transferee->operation_lock);
  auto guard = storage.get_connection_guard();
  Totals totals;
  const auto child_ids = storage.get_children_task(task_id, guard);
  const std::set<fs::path> replaced = reconcile_children(child_ids, tree, totals, guard);
  // A start that finds stored children adds only the ones it replaces; files that appeared since
  // the first start get none.
  const std::set<fs::path>& new_files = child_ids.empty() ? tree.files : replaced;
  add_children(new_files, totals, guard);
  if (!new_files.empty()) storage.update_children_task_total(task_id, scanned_files, guard);
  store_totals(totals, guard);
  guard.reset();  // commits
}

void upload_floder_task::note_left_out(const transferee_utility::LocalTree& tree) {
  for (const auto& [path, reason] : tree.left_out) {
    LOG_ERROR("task[{}] {} {}, left out", task_id, path.string(), reason);
    entries_left_out = true;
  }
  for (const auto& path : tree.files) {
    if (is_valid_utf8(path.filename().string())) continue;
    // The service would store another name.
    LOG_ERROR("task[{}] file name is not valid UTF-8, left out: {}", task_id, path.string());
    entries_left_out = true;
  }
}

std::set<fs::path> upload_floder_task::reconcile_children(const std::vector<int64_t>& child_ids,
                                                          const transferee_utility::LocalTree& tree, Totals& totals,
                                                          const std::shared_ptr<DatabaseConnectionGuard>& guard) {
  auto& storage = *transferee->storage;
  std::set<fs::path> replaced;
  for (const int64_t child_id : child_ids) {
    const auto loaded = storage.get_task({child_id}, guard);
    const auto child = loaded.empty() ? nullptr : loaded.front();
    if (!child || !child->sub_task || child->sub_task->type() != orm::file_upload) continue;
    const auto& record = static_cast<const UploadFileTask&>(*child->sub_task);
    const fs::path path(FileHelper::get_platform_path(fs::path(record.local_path)));

    if (tree.files.count(path) == 0) {
      LOG_INFO("task[{}] {} not exists at local, remove record {}", task_id, record.local_path, child_id);
      storage.remove_task({child_id}, guard);
      continue;
    }
    // A child the user cancelled stays as it is: it is neither redone nor counted.
    if (!child->error.empty() && is_user_canceled(child->error)) continue;
    // The path stays in the set only for a child that is removed to be added anew.
    replaced.insert(path);
    int64_t size = 0;
    const bool fully_transferred = child->transfer_size != 0 && child->transfer_size == child->size;
    // An end stored with every byte counted. A child without a stored end may have sent every byte
    // and still not be on the service (paused before the answer came, the upload never stored):
    // only the service's listing, below, counts it as uploaded.
    if (fully_transferred && child->finish_time != 0) {
      if (!child->error.empty()) {
        LOG_WARN("task[{}] remove error record {}", task_id, child_id);
        storage.remove_task({child_id}, guard);
        continue;
      }
      if (read_file_size(task_id, path, size)) {
        totals.total_size += size;
        totals.transfer_size += size;
      }
      replaced.erase(path);
      continue;
    }
    const bool sized = read_file_size(task_id, path, size);
    if (sized) totals.total_size += size;
    replaced.erase(path);
    if (child->finish_time == 0) {
      const auto server_file = server_files.find(path);
      const std::string server_sha1 =
          server_file == server_files.end() ? "" : get_json_value<std::string>(server_file->second, "unencrypted_sha1", "");
      // Counted as uploaded only when both hashes are known and equal.
      if (!server_sha1.empty() && !record.sha1.empty() && server_sha1 == record.sha1) {
        LOG_INFO("task[{}] file:{} already upload", task_id, path.string());
        // The child ends as the upload of the service's file, as its own finishing would store it.
        const int64_t server_id = get_json_value<int64_t>(server_file->second, "id", 0);
        if (server_id > 0) {
          UploadFileTask uploaded = record;
          uploaded.server_id = server_id;
          storage.update_upload_task(uploaded, guard);
        }
        storage.mark_task_finished(child_id, "", guard);
        if (sized) totals.transfer_size += size;
      }
    }
  }
  return replaced;
}

void upload_floder_task::add_children(const std::set<fs::path>& files, Totals& totals,
                                      const std::shared_ptr<DatabaseConnectionGuard>& guard) {
  auto& storage = *transferee->storage;
  for (const auto& path : files) {
    const auto parent = server_folders.find(path.parent_path());
    if (parent == server_folders.end()) {
      // Its folder was left out.
      LOG_ERROR("task[{}] can't find parent id for file:{}", task_id, path.string());
      entries_left_out = true;
      continue;
    }
    const std::string name = path.filename().string();
    if (!is_valid_utf8(name)) continue;  // logged by note_left_out
    int64_t size = 0;
    if (!read_file_size(task_id, path, size)) continue;
    const int64_t child_id = storage.add_upload_file_task(
        path.string(), folder_task->enterprise_id, 0, get_json_value<int64_t>(parent->second, "id", 0), 0, task_id,
        folder_task->group_id, "", "", guard);
    storage.update_task_display_name(child_id, name, guard);
    totals.total_size += size;
  }
}

void upload_floder_task::store_totals(const Totals& totals, const std::shared_ptr<DatabaseConnectionGuard>& guard) {
  auto& storage = *transferee->storage;
  storage.update_task_size(task_id, totals.total_size, guard);
  storage.update_task_transfer_size(task_id, totals.transfer_size, guard);
  storage.update_upload_folder_task(*folder_task, guard);
  LOG_INFO("task[{}] process_sub_task total_size:{}, transfer_size:{}", task_id, totals.total_size,
           totals.transfer_size);

  transferee->progress_manager->set_total(task_id, totals.total_size);
  if (progress_guard) progress_guard->update(totals.transfer_size);
  transferee->notify_task_status_updated(task_id);
}

// ---------------------------------------------------------------------------------------------
// Children

void upload_floder_task::run_sub_task() {
  auto& storage = *transferee->storage;
  std::vector<int64_t> ids;
  std::vector<int64_t> held;
  // The children are read and queued under the operation lock, so a pause, cancel or removal of
  // a child by its own id comes either before the read or after the child is queued.
  std::unique_lock lock(transferee->operation_lock);
  if (cancellation_source.get_token().is_canceled()) {
    // Stopped since the tree step: nothing is queued.
    lock.unlock();
    finish_task(UserCanceled().what());
    return;
  }
  for (const int64_t id : transferee->take_paused_unqueued_children(task_id)) held_children.insert(id);
  for (const auto& child : storage.get_task(storage.get_unfinished_sub_task(task_id, nullptr), nullptr)) {
    if (!child) continue;
    // Children the user cancelled, or stopped by their own id (during this object's runs or before
    // it queued them), stay so.
    if (!child->error.empty() && is_user_canceled(child->error)) continue;
    if (held_children.count(child->id) != 0) {
      held.push_back(child->id);
      continue;
    }
    ids.push_back(child->id);
  }

  auto completion = std::make_shared<Completion>(cancellation_source.get_token());
  completion->queued = static_cast<int64_t>(ids.size());
  LOG_INFO("task[{}] upload folder sub task start,  sub_task_size:{}", task_id, ids.size());

  std::weak_ptr<transmission_task> weak = weak_from_this();
  for (const int64_t child_id : ids) {
    transferee->progress_manager->bind_child(task_id, child_id);
    transferee->notify_task_status_updated(task_id);
    // A child running on its own start (by its id, before this run) is not queued again: the run
    // counts the end of that one. Pausing or cancelling the folder stops it as it stops the
    // folder's other children (they are stopped by id).
    const bool joined =
        transferee->task_manager.await_run_end(upload_task_type, child_id, [weak, completion, child_id] {
          auto self = std::static_pointer_cast<upload_floder_task>(weak.lock());
          if (!self) return;
          self->count_joined_child(child_id);
          self->on_child_complete(completion, child_id);
        });
    if (joined) continue;
    // A start of its own still queued gives way to the folder's.
    transferee->take_own_start(upload_task_type, child_id);
    auto sub_guard = progress_guard ? progress_guard->create_sub(child_id) : nullptr;
    auto child_source = completion->links.link(child_id);
    auto entry = std::make_shared<PendingTask>(
        child_id, task_id, child_source, sub_guard,
        [weak, completion](int64_t id, bool) {
          auto self = std::static_pointer_cast<upload_floder_task>(weak.lock());
          if (self) self->on_child_complete(completion, id);
        },
        false);
    transferee->task_manager.add_pending_task(upload_task_type, entry);
  }
  lock.unlock();
  // Nothing to wait for: the pass ends here, the held children counting as unfinished.
  if (ids.empty()) conclude_pass(false, held);
}

void upload_floder_task::on_child_complete(const std::shared_ptr<Completion>& completion, int64_t child_id) {
  completion->links.unlink(child_id);
  std::lock_guard lock(completion->mutex);
  try {
    transferee->progress_manager->unbind_child(task_id, child_id);
    if (++completion->completed != completion->queued) return;

    // Every queued child has ended: sort the ones not finished without an error.
    bool failed_child = false;
    std::vector<int64_t> unfinished;
    const auto ids = transferee->storage->get_unfinished_sub_task(task_id, nullptr);
    for (const auto& child : transferee->storage->get_task(ids, nullptr)) {
      if (!child) continue;
      if (child->finish_time == 0 && child->error.empty()) {
        unfinished.push_back(child->id);
      } else if (!is_user_canceled(child->error)) {
        failed_child = true;
      }
    }
    conclude_pass(failed_child, unfinished);
  } catch (const std::exception& e) {
    error_text = UnknownError(std::string("unknown failed, erro_msg:") + e.what()).what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
  }
}

void upload_floder_task::conclude_pass(bool failed_child, const std::vector<int64_t>& unfinished) {
  if (failed_child || entries_left_out) {
    error_text = PartialFailureError().what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
  }
  const bool stopped = cancellation_source.get_token().is_canceled();
  if (!error_text.empty() && can_restart && !stopped) {
    LOG_ERROR("task[{}] upload folder restart", task_id);
    can_restart = false;
    error_text.clear();
    held_children.insert(unfinished.begin(), unfinished.end());
    start_task();
    return;
  }
  if (error_text.empty() && !unfinished.empty()) {
    // Stopped children keep the folder from succeeding: it ends stopped, and a start resumes them.
    finish_unfinished();
    return;
  }
  finish_task(error_text);
}

// ---------------------------------------------------------------------------------------------
// Finishing

constexpr const char* kFinishFailed = "upload_floder_task finish_task filed, get exception:";

void upload_floder_task::finish_task(const std::string& error) {
  finish_once(
      error, kFinishFailed, [this] { return !canceled; },
      [this, &error](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
        transferee->storage->mark_task_finished(task_id, error, guard);
      });
}

void upload_floder_task::finish_unfinished() {
  finish_once("", kFinishFailed, [] { return false; }, nullptr);
}

}  // namespace tidewell
