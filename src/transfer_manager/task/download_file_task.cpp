#include "transfer_manager/task/download_file_task.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/json_helper.h"
#include "api/logging.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "http_client/src/http_client.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/task/transferee_utility.h"
#include "transfer_manager/uuid_generator.h"

namespace tidewell {

namespace {

namespace fs = std::filesystem;

// Fresh temporary names tried when opening fails for a reason a new name will not cure.
constexpr int kMaxFreshTempNames = 16;
// Longest file name (in bytes) the local file system takes.
constexpr std::size_t kMaxNameBytes = 255;

bool is_valid_utf8(const std::string& text) {
  try {
    (void)nlohmann::json(text).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Usable as the name of one file directly in the target folder.
bool is_usable_file_name(const std::string& name) {
  return transferee_utility::is_safe_path_component(name) && name.size() <= kMaxNameBytes &&
         is_valid_utf8(name);
}

// Whether a path names a symbolic link (which is never opened as a temporary file).
bool is_link_path(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

}  // namespace

download_file_task::download_file_task(int64_t id, std::shared_ptr<DownloadFileTask> record,
                                       std::shared_ptr<ProgressGuard> progress_guard,
                                       pplx::cancellation_token_source source,
                                       std::shared_ptr<Transferee> transferee, Transmission_type type)
    : transmission_task(id, std::move(progress_guard), std::move(source), std::move(transferee), type),
      file_task(std::move(record)) {}

// Takes no lock and never blocks (the engine may drop the task under operation_lock): the
// close-on-cancel callback is let go by finish_task, and one left behind holds only a weak pointer.
download_file_task::~download_file_task() = default;

void download_file_task::run_guarded(const char* step, const std::function<void()>& body) {
  try {
    body();
  } catch (const pplx::task_canceled&) {
    error_text = UserCanceled().what();
    LOG_ERROR("task[{}] {} canceled", task_id, step);
    finish_task(error_text);
  } catch (const std::exception& e) {
    error_text = error_text_of(e);
    LOG_ERROR("task[{}] {} failed: {}", task_id, step, e.what());
    finish_task(error_text);
  } catch (...) {
    error_text = UnknownError(std::string(step) + " failed").what();
    LOG_ERROR("task[{}] {} failed", task_id, step);
    finish_task(error_text);
  }
}

// ---------------------------------------------------------------------------------------------
// Start

void download_file_task::start_task() {
  run_guarded("start", [this] {
    if (!file_task) {
      error_text = UnknownError("get_one_task failed").what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
      finish_task(error_text);
      return;
    }
    if (file_task->local_parent_path.empty()) {
      transferee->storage->remove_task({task_id}, nullptr);
      error_text = UnknownError("local_parent_path is empty").what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
      finish_task(error_text);
      return;
    }
    if (file_task->server_id == 0) {
      transferee->remove_task({task_id});
      error_text = UnknownError("server_id is zero").what();
      LOG_ERROR("task[{}] {}", task_id, error_text);
      finish_task(error_text);
      return;
    }

    // The task's row, read once (by the pass that built this object, for a first start): its
    // additional information here, its place and (for a folder child) its name and size in
    // collect_download_file_info.
    stored_ = take_stored_row();
    if (!stored_) stored_ = transferee->storage->get_one_task(task_id, nullptr);
    // Additional information that is empty or not JSON counts as an empty object.
    nlohmann::json info = nlohmann::json::object();
    const std::string info_text = stored_ ? stored_->additional_info : std::string();
    if (!info_text.empty() && !json_safe_parse(info_text.c_str(), info)) info = nlohmann::json::object();

    QueryList list;
    list.emplace_back("from_web", "1");
    if (file_task->review_id != 0) {
      list.emplace_back("from_review_id", std::to_string(file_task->review_id));
    } else if (!file_task->workflow_id.empty()) {
      const auto scenario = info.is_object() ? info.find("scenario") : info.end();
      if (info.is_object() && !info.empty() && scenario != info.end() && !scenario->is_null()) {
        const std::string name = get_json_value<std::string>(info, "scenario", "");
        if (name == "work_flow") {
          list.emplace_back("scenario", "work_flow");
          list.emplace_back("work_flow_no", file_task->workflow_id);
        } else if (name == "review") {
          list.emplace_back("scenario", "review");
          list.emplace_back("from_review_id", file_task->workflow_id);
        } else if (name == "review_list") {
          list.emplace_back("behavior_review_id", file_task->workflow_id);
        }
      } else {
        list.emplace_back("work_flow_no", file_task->workflow_id);
        list.emplace_back("scenario", "work_flow");
      }
    } else {
      list.emplace_back("version", std::to_string(file_task->version));
    }
    if (transferee->scenario == TransferScenario::online_edit) list.emplace_back("scenario", "cole");
    if (!file_task->share_token.empty()) {
      list.emplace_back("password", get_json_value<std::string>(info, "share_link_pw", ""));
    }
    list.emplace_back("batch_id", get_json_value<std::string>(info, "batch_id", ""));
    queries = std::move(list);

    collect_download_file_info([this] { prepare_and_download(); });
  });
}

// ---------------------------------------------------------------------------------------------
// File information

void download_file_task::collect_download_file_info(std::function<void()> next) {
  const auto stored = std::move(stored_);
  if (!stored) {
    error_text = UnknownError("get_one_task failed").what();
    LOG_ERROR("task[{}] {}", task_id, error_text);
    finish_task(error_text);
    return;
  }
  is_folder_child = stored->parent_id != 0;
  if (is_folder_child) {
    file_name = stored->display_name;
    final_name = file_name;
    file_size = stored->size;
    size_check_disabled = file_task->is_watermark_file != 0;
    next();
    return;
  }
  do_get_file_info([this, next = std::move(next)](const nlohmann::json& file) {
    file_name = file_task->prefix + get_json_value<std::string>(file, "name", "");
    final_name = file_name;
    file_size = get_json_value<int64_t>(file, "size", 0);
    file_task->version = get_json_value<int64_t>(file, "version", 0);
    size_check_disabled = get_json_value<bool>(file, "disable_check_item_size", false);
    next();
  });
}

void download_file_task::do_get_file_info(json_body_callback_fun handler) {
  std::weak_ptr<transmission_task> weak = weak_from_this();
  const bool review = file_task->review_id != 0;
  const int64_t server_id = file_task->server_id;
  auto callback = [weak, review, server_id, handler = std::move(handler)](bool ok, nlohmann::json body,
                                                                          CurlError& error) {
    auto self = std::static_pointer_cast<download_file_task>(weak.lock());
    if (!self) return;
    self->run_guarded("file info", [&] {
      if (!ok) {
        LOG_ERROR("task[{}] get file info failed, error message:{}", self->task_id, error.get_error_msg());
        self->finish_task(error.get_error_msg());
        return;
      }
      if (review) {
        nlohmann::json file;  // null when the listing lacks the file
        const auto items = body.is_object() ? body.find("items") : body.end();
        if (body.is_object() && items != body.end() && items->is_array()) {
          for (const auto& item : *items) {
            if (get_json_value<int64_t>(item, "id", 0) == server_id) {
              file = item;
              break;
            }
          }
        }
        handler(file);
        return;
      }
      if (get_json_value<bool>(body, "in_trash", false)) {
        const ServerError trashed(fmt::format("/file/{}", server_id), R"({"error":"item_is_deleted"})", true);
        LOG_ERROR("task[{}] file is in trash, error message:{}", self->task_id, error.get_error_msg());
        self->error_text = trashed.what();
        self->finish_task(self->error_text);
        return;
      }
      handler(body);
    });
  };
  const auto token = cancellation_source.get_token();
  if (review) {
    transferee->http_client->get_item_archived(file_task->review_id, file_task->review_item_id,
                                               file_task->share_token, token, std::move(callback));
  } else {
    transferee->http_client->get_file_info(file_task->server_id, 0, file_task->version, file_task->share_token,
                                           token, queries, std::move(callback));
  }
}

// ---------------------------------------------------------------------------------------------
// Temporary file and stored data

void download_file_task::prepare_and_download() {
  try {
    if (adopt_final_file()) return;
    // The final path is stored only once the file has its final name (see put_in_place).
    const bool final_path_stored = !file_task->local_path.empty();
    const std::string stored_temp_path = file_task->local_temp_path;
    file_task->local_path.clear();
    prepared_stored_ = false;
    generate_download_tmp_path();
    // A folder child (whose size and name came with its rows) opened the temporary file its
    // record names, which names no final path: nothing to store.
    if (is_folder_child && !final_path_stored && !stored_temp_path.empty() &&
        file_task->local_temp_path == stored_temp_path) {
      prepared_stored_ = true;
    }
    update_download_task();
  } catch (const std::exception& e) {
    error_text = error_text_of(e);
    LOG_ERROR("task[{}] {}", task_id, e.what());
    finish_task(error_text);
    return;
  }
  do_download_file();
}

bool download_file_task::adopt_final_file() {
  if (file_task->local_temp_path.empty()) return false;
  std::string name = transferee_utility::find_other_link(file_task->local_temp_path);
  if (!name.empty()) {
    LOG_INFO("task[{}] the temporary file is already linked as {}", task_id, name);
    linked_ = true;
  } else {
    name = file_put_in_place_before();
    if (name.empty()) return false;
    LOG_INFO("task[{}] the file is already in place as {}", task_id, name);
  }
  final_name = name;
  file_task->local_path =
      FileHelper::get_platform_path(fs::path(FileHelper::get_platform_path(file_task->local_parent_path)) / name);
  put_in_place();
  if (progress_guard) {
    progress_guard->clear();
    progress_guard->update(file_size);
  }
  error_text.clear();
  finish_task(error_text);
  return true;
}

std::string download_file_task::file_put_in_place_before() const {
  // The record names a final path only between put_in_place and the stored result: the file
  // had its final name (never replacing anything) before that path was stored.
  if (file_task->local_path.empty()) return std::string();
  struct stat info {};
  if (::lstat(file_task->local_temp_path.c_str(), &info) == 0 || errno != ENOENT) return std::string();
  const fs::path final_path(file_task->local_path);
  const fs::path folder(FileHelper::get_platform_path(file_task->local_parent_path));
  if (final_path.parent_path().lexically_normal() != folder.lexically_normal()) return std::string();
  if (::lstat(final_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::string();
  return final_path.filename().string();
}

void download_file_task::put_in_place() {
  // A linked file keeps its temporary name until the result, which stores the final path, has
  // committed (remove_linked_temp_name): a process ending before that leaves both names, and
  // its next start finds the final one (find_other_link).
  in_place_ = true;
}

void download_file_task::generate_download_tmp_path() {
  close_stream();
  auto stream = std::make_shared<FileStream>();

  const fs::path folder(FileHelper::get_platform_path(fs::path(file_task->local_parent_path)));
  if (!fs::exists(fs::status(folder))) {
    LOG_INFO("task[{}] try create parent path {}", task_id, file_task->local_parent_path);
    fs::create_directories(folder);
  }

  fs::path candidate;
  std::string mode;
  bool fresh = false;
  if (!file_task->local_temp_path.empty()) {
    candidate = file_task->local_temp_path;
    mode = size_check_disabled ? "wb+" : "ab+";
  } else {
    candidate = folder / transferee->uuid_generator->generate_uuid_str();
    mode = "wb+";
    fresh = true;
  }

  const auto token = cancellation_source.get_token();
  for (int fresh_names = 0;;) {
    if (token.is_canceled()) throw UserCanceled();
    int error = 0;
    bool opened = false;
    if (is_link_path(candidate)) {
      // A link planted where the temporary file goes is never followed.
      error = ELOOP;
    } else if (mode == "wb+") {
      // New contents: the file is created exclusively ("x"), so nothing that already exists at
      // that name (a link included) is opened. A stored path emptied on purpose goes first.
      if (!fresh && !file_task->local_temp_path.empty() && candidate == fs::path(file_task->local_temp_path)) {
        std::error_code ignored;
        fs::remove(candidate, ignored);
      }
      // A fresh name is stored before the file exists: a process that dies right after
      // creating it leaves a stored path the next start resumes (or deletes), never an orphan.
      if (fresh) store_temp_path(candidate);
      // Appending, as a resumed file is: every piece lands at the file's end, so a file cut short
      // by someone else while it is written stays short and fails the size check, instead of
      // growing a hole of zeros up to the expected size.
      opened = stream->open(candidate, "ab+x");
    } else {
      opened = stream->open(candidate, mode);
    }
    if (opened) {
      file_stream = stream;
      LOG_INFO("task[{}] origin_file_name:{}, final temp file is:{}", task_id, file_name, candidate.string());
      file_task->local_temp_path = FileHelper::get_platform_path(candidate);
      return;
    }
    if (error == 0) error = stream->last_error_code();
    LOG_INFO("task[{}] fail to open temp file {}, error code{}", task_id, candidate.string(), error);
    if (mode == "wb+" && (error == EACCES || error == ENOENT)) throw FilesystemError(error);
    if (++fresh_names > kMaxFreshTempNames) throw FilesystemError(error);
    candidate = folder / transferee->uuid_generator->generate_uuid_str();
    mode = "wb+";
    fresh = true;
  }
}

void download_file_task::store_temp_path(const fs::path& candidate) {
  file_task->local_temp_path = FileHelper::get_platform_path(candidate);
  store_prepared();
  prepared_stored_ = true;
}

void download_file_task::store_prepared() {
  // With the other tasks' writes of the moment, in one transaction under operation_lock.
  transferee->group_commit.run([this](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
    if (!is_folder_child) {
      transferee->storage->update_task_size(task_id, file_size, guard);
      transferee->storage->update_task_display_name(task_id, file_name, guard);
    }
    transferee->storage->update_download_task(*file_task, guard);
  });
}

void download_file_task::update_download_task() {
  // A fresh temporary path was stored with everything else just before its file was created, or
  // the stored record is already this start's.
  if (!prepared_stored_) store_prepared();
  prepared_stored_ = false;
  transferee->progress_manager->set_total(task_id, file_size);
  transferee->notify_task_status_updated(task_id);
}

// ---------------------------------------------------------------------------------------------
// Download

void download_file_task::do_download_file() {
  const auto token = cancellation_source.get_token();
  // Pause, cancel and remove close the temporary file at once, so that whatever it buffered is
  // on disk before a new start of this task reopens it to resume.
  if (close_on_cancel_) token.deregister_callback(*close_on_cancel_);
  std::weak_ptr<FileStream> weak_stream = file_stream;
  close_on_cancel_ = token.register_callback([weak_stream] {
    if (auto stream = weak_stream.lock()) stream->close();
  });

  // The counter never runs past the file's size (unless the size is not to be checked).
  const int64_t cap = size_check_disabled ? -1 : file_size;
  auto guard = progress_guard;
  ProgressCallback progress = [guard, cap](bool restart, int64_t bytes) {
    if (!guard) return;
    if (restart) guard->clear();
    if (cap >= 0) {
      const int64_t room = cap - guard->get_total();
      if (bytes > room) bytes = room > 0 ? room : 0;
    }
    if (bytes > 0) guard->update(bytes);
  };

  // The completion holds the task until it has run: a task the engine paused or cancelled (and
  // let go of) still ends here, storing what it received.
  auto self = std::static_pointer_cast<download_file_task>(shared_from_this());
  auto completion = [self](bool ok, CurlError& error, std::string name) {
    self->run_guarded("download", [&] { self->on_download_complete(ok, error, name); });
  };
  transferee->http_client->download_file(file_task->server_id, file_size, file_task->share_token, queries,
                                         file_stream, std::move(progress), token, std::move(completion));
}

void download_file_task::on_download_complete(bool ok, CurlError& error, const std::string& sent_name) {
  if (!ok) {
    LOG_ERROR("task[{}] download file failed, error message:{}", task_id, error.get_error_msg());
    // The temporary file could not take the bytes (disk full, file too large, I/O error): a
    // local failure that no further attempt cures.
    const int write_error = file_stream ? file_stream->last_error_code() : 0;
    if (write_error != 0 && error.error_type != user_canceled) {
      error_text = FilesystemError(write_error).what();
      LOG_ERROR("task[{}] write {} failed: {}", task_id, file_task->local_temp_path, std::strerror(write_error));
      finish_task(error_text);
      return;
    }
    download_error_process(error);
    return;
  }
  if (canceled || cancellation_source.get_token().is_canceled()) {
    error_text = UserCanceled().what();
    finish_task(error_text);
    return;
  }

  int64_t received = -1;
  if (file_stream && file_stream->seek(0, SEEK_END)) received = file_stream->tell();
  if (!size_check_disabled && received != file_size) {
    error_text = UnknownError(fmt::format("transfer size mismatch: {} != {}", received, file_size)).what();
    LOG_ERROR("task[{}] download file failed, error message:{}", task_id, error_text);
    finish_task(error_text);
    return;
  }
  close_stream();

  const std::string wanted = choose_final_name(sent_name);
  std::string used;
  try {
    if (wanted.empty()) throw std::runtime_error("no usable file name");
    used = transferee_utility::link_temp_file_to_target(task_id, file_task->local_temp_path,
                                                        file_task->local_parent_path, wanted,
                                                        cancellation_source.get_token(), linked_);
  } catch (const pplx::task_canceled&) {
    error_text = UserCanceled().what();
  } catch (const std::exception& e) {
    error_text = UnknownError(e.what()).what();
  }
  if (used.empty()) {
    if (error_text.empty()) error_text = UnknownError("rename failed").what();
    LOG_ERROR("task[{}] rename file failed, error message:{}", task_id, error_text);
    finish_task(error_text);
    return;
  }
  final_name = used;
  file_task->local_path =
      FileHelper::get_platform_path(fs::path(FileHelper::get_platform_path(file_task->local_parent_path)) / used);
  put_in_place();
  error_text.clear();
  finish_task(error_text);
}

std::string download_file_task::choose_final_name(const std::string& sent_name) const {
  if (is_usable_file_name(sent_name)) return sent_name;
  if (!sent_name.empty()) {
    LOG_ERROR("task[{}] file name from the download is not usable, using {}", task_id,
              is_valid_utf8(file_name) ? file_name : std::string("the file information's name"));
  }
  if (is_usable_file_name(file_name)) return file_name;
  LOG_ERROR("task[{}] file name from the file information is not usable", task_id);
  return std::string();
}

void download_file_task::download_error_process(CurlError& error) {
  ++error_count;
  const std::string text = error.get_error_msg();
  if (error_count >= 3) {
    LOG_ERROR("task[{}] retry enough", task_id);
    finish_task(text);
    return;
  }
  const auto type = error.error.is_object() ? error.error.find("type") : error.error.end();
  if (error.error.is_object() && type != error.error.end() && type->is_string() &&
      type->get<std::string>() == "network_error") {
    LOG_ERROR("task[{}] restart", task_id);
    close_stream();
    start_task();
    return;
  }
  finish_task(text);
}

// ---------------------------------------------------------------------------------------------
// Finishing

// The engine deletes the temporary file it knows of when it cancels or removes a task; one
// this start opened but had not stored yet would be left behind. A paused task keeps its file.
void download_file_task::remove_temp_file_unless_paused() {
  if (file_task->local_temp_path.empty()) return;
  try {
    const auto stored = transferee->storage->get_one_task(task_id, nullptr);
    const bool removed = !stored;
    bool cancelled = false;
    if (stored && !stored->error.empty()) {
      const auto value = nlohmann::json::parse(stored->error, nullptr, false);
      cancelled = value.is_object() && value.value("type", nlohmann::json()) == "user_canceled";
    }
    if (removed || cancelled) transferee_utility::remove_file(file_task->local_temp_path);
  } catch (const std::exception& e) {
    LOG_ERROR("task[{}] read the stored task failed: {}", task_id, e.what());
  }
}

void download_file_task::remove_linked_temp_name() {
  if (linked_temp_path_.empty()) return;
  const std::string temp = std::move(linked_temp_path_);
  linked_temp_path_.clear();
  // A name that stays is removed with its stored path by the next engine's start-up, or first by a
  // start of the task by id (Transferee::queue_start).
  if (!transferee_utility::remove_file(temp)) return;
  // The stored success names the gone name until a later batch of writes empties it. A process
  // that ends before that leaves a path naming nothing, which its next start empties
  // (Transferee::remove_left_temp_files); a start of the task by id empties it first.
  transferee->group_commit.defer([storage = transferee->storage, record = file_task->id,
                                  temp](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
    storage->clear_download_temp_path(record, temp, guard);
  });
}

void download_file_task::close_stream() {
  if (file_stream) file_stream->close();
}

void download_file_task::finish_task(const std::string& error) {
  const auto prepare = [this] {
    if (close_on_cancel_) {
      cancellation_source.get_token().deregister_callback(*close_on_cancel_);
      close_on_cancel_.reset();
    }
    close_stream();
    return file_task && transferee;
  };
  const auto store = [this, &error](const std::shared_ptr<DatabaseConnectionGuard>& guard) {
    // The engine stopped this object and the task has ended since on a newer object (or its rows
    // went): that stored state stands. After the engine's own pause or cancel, the record, name
    // and bytes received are still stored. (Only a stopped upload can store a success, so a
    // running download need not look.)
    if (!(canceled && stored_end_stands(guard))) store_result(error, guard);
  };
  const auto after = [this] {
    if (!file_task || !transferee) return;
    if (canceled) remove_temp_file_unless_paused();
    if (result_stored_) remove_linked_temp_name();
  };
  finish_once(error, "store the result failed: ", prepare, store, after);
}

void download_file_task::store_result(const std::string& error,
                                      const std::shared_ptr<DatabaseConnectionGuard>& guard) {
  // A linked file's stored success still names its temporary file: a process that ends before
  // that second name goes leaves a record from which its next start removes it. The name goes
  // once the success has committed (remove_linked_temp_name). A renamed file has no second name,
  // and a stopped task keeps the stored path, which together with the final path tells its next
  // start that the file is in place.
  const bool success = in_place_ && !canceled && error.empty();
  if (success) {
    if (linked_) {
      linked_temp_path_ = file_task->local_temp_path;
    } else {
      file_task->local_temp_path.clear();
    }
  }
  transferee->storage->update_download_task(*file_task, guard);
  if (!final_name.empty()) transferee->storage->update_task_display_name(task_id, final_name, guard);
  transferee->storage->update_task_transfer_size(task_id, progress_guard ? progress_guard->get_total() : 0,
                                                 guard);
  if (!canceled) {
    transferee->storage->mark_task_finished(task_id, error, guard);
    if (!error.empty()) {
      if (!file_task->local_temp_path.empty()) transferee_utility::remove_file(file_task->local_temp_path);
      transferee->storage->update_task_transfer_size(task_id, 0, guard);
    }
  }
}

}  // namespace tidewell
