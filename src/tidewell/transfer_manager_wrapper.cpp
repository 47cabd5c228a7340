/*
 * Exposes the native transfer engine to JavaScript as one class. A script's call is logged, its
 * arguments are checked and copied into plain C++ values, and the core is then called under
 * guarded, which turns C++ failures into JavaScript errors. Reports travel the other way: sinks on
 * engine threads merge them into a shared pending set, a libuv handle wakes the loop, and deliver
 * hands each batch to the registered callbacks. The sinks and the token provider own the state
 * they use, so they may outlive the wrapper. The destructor and the exit release both drop the
 * core and cut off the handle.
 */
#include "tidewell/transfer_manager_wrapper.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "api/logging.h"
#include "tidewell/utils/arguments.h"
#include "tidewell/utils/exit_release.h"
#include "tidewell/utils/log_helper.h"
#include "transfer_manager/storage/task_model.h"

namespace tidewell {
namespace {

using K = ArgKind;

// These texts reach the script as TypeError messages through require. They take no part in the
// checks, which are spelled out as kinds in each method, so text and kinds have to be changed
// together.
constexpr const char* kConstructorUsage = "(string host, string proxy, string db_path, [string scenario]) expected";
constexpr const char* kUploadNewFileUsage =
    "(string local_path, int enterprise_id, int server_parent_id, string remark, [string additional_info]) expected ";
constexpr const char* kUploadNewVersionUsage =
    "(string local_path, int enterprise_id, int server_id, string remark, [string additional_info]) expected";
constexpr const char* kUploadCollectionUsage =
    "(string local_path, int enterprise_id, int collection_id, string remark, [string additional_info]) expected ";
constexpr const char* kDownloadFileUsage =
    "(int enterprise_id, int server_id, int version, string local_parent_path, string name, [string "
    "additional_info]) expected";
constexpr const char* kDownloadHistoryUsage =
    "(int enterprise_id, int server_id, int version, int user_version, string local_parent_path, string name, "
    "[string additional_info]) expected";
constexpr const char* kDownloadReviewUsage =
    "(int enterprise_id, int server_id, int review_id, int review_item_id, string local_parent_path, string name, "
    "[string additional_info]) expected";
constexpr const char* kDownloadShareFileUsage =
    "(int enterprise_id, int server_id, string share_token, string local_parent_path string name, [string "
    "additional_info]) expected";
constexpr const char* kWorkflowUsage =
    "(int enterprise_id, int server_id, int workflow_id,string local_parent_path, string name, [string "
    "additional_info]) expected";
constexpr const char* kUploadFolderUsage =
    "(string local_path, int enterprise_id, int server_parent_id, int department_id,[string additional_info]), "
    "archive_id expected";
constexpr const char* kDownloadFolderUsage =
    "(int enterprise_id, int server_parent_id, string local_path, string name, [string additional_info]) expected";
constexpr const char* kDownloadShareFolderUsage =
    "(int enterprise_id, int server_id, string share_token, string local_path, string name, [string "
    "additional_info]) expected";
constexpr const char* kTaskIdsUsage = "(int[] task_ids) expected";
constexpr const char* kChildrenUsage = "(int task_id,int page_num,int count_per_page ) expected";
constexpr const char* kPageUsage = "(int start_index, int count) expected";
constexpr const char* kScenarioUsage = "(int type, int status, int start_index, int count) expected";
constexpr const char* kMaxTaskCountUsage = "(int max_task_count) expected";

// Ends the method by exception when a check fails, so the code after it can convert the arguments
// without testing them again.
void require(bool ok, const Napi::Env& env, const char* usage) {
  if (!ok) throw Napi::TypeError::New(env, usage);
}

// As<> reinterprets and converts nothing, so the value must already be known to be a string;
// callers test it first.
std::string text(const Napi::Value& value) { return value.As<Napi::String>().Utf8Value(); }
int64_t number(const Napi::Value& value) { return number_to_int64(value); }

// A workflow id may come as a number (its decimal 64-bit text), a string, or anything else ("").
std::string workflow_id_text(const Napi::Value& value) {
  // null, undefined and objects fall through to empty text instead of a TypeError, which is why
  // workflow_download leaves this argument out of its kind checks.
  if (value.IsNumber()) return std::to_string(number_to_int64(value));
  if (value.IsString()) return text(value);
  return {};
}

// Runs one facade call; a C++ failure becomes a JavaScript Error (and an ERROR line).
template <typename Call>
auto guarded(const Napi::Env& env, const char* name, Call&& call) -> decltype(call()) {
  try {
    // The return type follows the call, so the same helper serves queries with a result and
    // commands that return void.
    return call();
  } catch (const Napi::Error&) {
    // Has to stand before the std::exception handler, because Napi::Error derives from it. Errors
    // already meant for JavaScript, such as the one core() throws, pass unchanged and are not
    // logged here.
    throw;
  } catch (const std::exception& e) {
    LOG_ERROR("{} failed: {}", name, e.what());
    // The method name leads the message, as in "start_task failed: ...", so the script can tell
    // which call went wrong.
    throw Napi::Error::New(env, fmt::format("{} failed: {}", name, e.what()));
  } catch (...) {
    LOG_ERROR("{} failed: unknown error", name);
    throw Napi::Error::New(env, fmt::format("{} failed: unknown error", name));
  }
}

std::vector<int64_t> convert_task_ids(const Napi::Array& array) {
  std::vector<int64_t> ids;
  ids.reserve(array.Length());
  // Elements are coerced one by one and none is rejected here. Order and duplicates are kept, and
  // an empty array gives an empty list that is still passed on.
  for (uint32_t i = 0; i < array.Length(); ++i) ids.push_back(coerce_to_int64(array.Get(i)));
  return ids;
}

const char* status_text(TaskStatus status) {
  // There is no default case, so a compiler can point out a newly added status. A value outside
  // the four falls through to null, which task_to_obj turns into an error.
  switch (status) {
    case stopped:
      return "stopped";
    case pending:
      return "pending";
    case running:
      return "running";
    case preparing:
      return "preparing";
  }
  return nullptr;
}

// JavaScript numbers are doubles, exact for whole numbers up to 2^53. Beyond that, neighbours
// merge: 9007199254740993 arrives as 9007199254740992.
Napi::Number num(const Napi::Env& env, int64_t value) { return Napi::Number::New(env, static_cast<double>(value)); }

// Writes the fields common to all tasks, then at most one nested object whose property name tells
// the kind of task: downloadFile, uploadFile, downloadFolder or uploadFolder. Scripts depend on
// these property names.
Napi::Object task_to_obj(const Napi::Env& env, const Task& task) {
  Napi::Object object = Napi::Object::New(env);
  object.Set("id", num(env, task.id));
  object.Set("parentId", num(env, task.parent_id));
  object.Set("displayName", task.display_name);
  const char* status = status_text(task.status);
  // The error leaves convert_tasks as well, so one task with an unknown status fails the whole
  // list.
  if (!status) throw Napi::Error::New(env, fmt::format("unknown task status {}", static_cast<int>(task.status)));
  object.Set("status", status);
  object.Set("finishTime", num(env, task.finish_time));
  object.Set("childrenTaskTotal", num(env, task.children_task_total));
  object.Set("childrenTaskSuccessNum", num(env, task.children_task_success_num));
  object.Set("error", task.error);
  object.Set("size", num(env, task.size));
  object.Set("transferSize", num(env, task.transfer_size));
  object.Set("additionalInfo", task.additional_info);
  // A task without details has only the common fields, so a script must expect all four nested
  // properties to be absent.
  if (!task.sub_task) return object;
  Napi::Object sub = Napi::Object::New(env);
  // The casts below are unchecked: type() must match the real class of the object. A new kind
  // needs its own case with the matching cast.
  switch (task.sub_task->type()) {
    case orm::file_download: {
      // One record serves every sort of file download, so version, share token and review ids are
      // all set, whichever call created the task.
      const auto& d = static_cast<const DownloadFileTask&>(*task.sub_task);
      sub.Set("id", num(env, d.id));
      sub.Set("localPath", d.local_path);
      sub.Set("localParentPath", d.local_parent_path);
      sub.Set("localTempPath", d.local_temp_path);
      sub.Set("enterpriseId", num(env, d.enterprise_id));
      sub.Set("serverId", num(env, d.server_id));
      sub.Set("version", num(env, d.version));
      sub.Set("shareToken", d.share_token);
      sub.Set("reviewId", num(env, d.review_id));
      sub.Set("reviewItemId", num(env, d.review_item_id));
      object.Set("downloadFile", sub);
      break;
    }
    case orm::file_upload: {
      // The three upload methods for files differ in which id they take, but the record carries
      // server, parent and collection ids together.
      const auto& u = static_cast<const UploadFileTask&>(*task.sub_task);
      sub.Set("id", num(env, u.id));
      sub.Set("localPath", u.local_path);
      sub.Set("enterpriseId", num(env, u.enterprise_id));
      sub.Set("serverId", num(env, u.server_id));
      sub.Set("serverParentId", num(env, u.server_parent_id));
      sub.Set("sha1", u.sha1);
      sub.Set("remark", u.remark);
      sub.Set("collectionId", num(env, u.collection_id));
      sub.Set("groupId", num(env, u.group_id));
      object.Set("uploadFile", sub);
      break;
    }
    case orm::folder_download: {
      const auto& d = static_cast<const DownloadFolderTask&>(*task.sub_task);
      sub.Set("id", num(env, d.id));
      sub.Set("localPath", d.local_path);
      sub.Set("localParentPath", d.local_parent_path);
      sub.Set("enterpriseId", num(env, d.enterprise_id));
      sub.Set("serverId", num(env, d.server_id));
      sub.Set("shareToken", d.share_token);
      object.Set("downloadFolder", sub);
      break;
    }
    case orm::folder_upload: {
      const auto& u = static_cast<const UploadFolderTask&>(*task.sub_task);
      sub.Set("id", num(env, u.id));
      sub.Set("localPath", u.local_path);
      sub.Set("enterpriseId", num(env, u.enterprise_id));
      sub.Set("serverId", num(env, u.server_id));
      sub.Set("serverParentId", num(env, u.server_parent_id));
      sub.Set("groupId", num(env, u.group_id));
      sub.Set("departmentId", num(env, u.department_id));
      object.Set("uploadFolder", sub);
      break;
    }
    default:
      // An unknown kind only leaves the nested object out; unlike an unknown status, it is not an
      // error.
      break;
  }
  return object;
}

Napi::Array convert_tasks(const Napi::Env& env, const std::vector<std::shared_ptr<Task>>& tasks) {
  Napi::Array array = Napi::Array::New(env, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // A null entry becomes JavaScript null instead of being skipped, so index i of the array still
    // stands for tasks[i]. The cast gives both branches of the conditional the same type.
    array.Set(static_cast<uint32_t>(i), tasks[i] ? Napi::Value(task_to_obj(env, *tasks[i])) : env.Null());
  }
  return array;
}

// The same for tasks held by value, where no entry can be missing.
Napi::Array convert_tasks(const Napi::Env& env, const std::vector<Task>& tasks) {
  Napi::Array array = Napi::Array::New(env, tasks.size());
  for (std::size_t i = 0; i < tasks.size(); ++i) array.Set(static_cast<uint32_t>(i), task_to_obj(env, tasks[i]));
  return array;
}

// Calls one JavaScript callback with `argument` (`this` undefined); what it throws is logged,
// never passed on.
void call_js(const Napi::FunctionReference& callback, const Napi::Env& env, const Napi::Value& argument,
             const char* what) {
  try {
    // An exception thrown by the script arrives as Napi::Error and stops here, so a failing status
    // callback does not keep deliver from calling the progress callbacks after it.
    callback.Call(env.Undefined(), {argument});
  } catch (const Napi::Error& e) {
    LOG_ERROR("call {} get error: {}", what, e.Message());
  }
}

// Runs once libuv has let go of the handle; freeing it at the uv_close call would leave the loop
// with a dangling pointer.
void close_handle(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }


}  // namespace

// The order of the steps matters: arguments, core, token provider, pending set, loop handle,
// sinks, exit release. Each step uses what the earlier ones made. The token holder is made in the
// initialiser list, before the provider shares it.
TransferManagerWrapper::TransferManagerWrapper(const Napi::CallbackInfo& info)
    : Napi::ObjectWrap<TransferManagerWrapper>(info), token_(std::make_shared<AuthToken>()) {
  Napi::Env env = info.Env();
  log_function_enter(this, "TransferManagerWrapper", info);
  require(check_arguments(info, 3, {K::string, K::string, K::string, K::optional_string}), env, kConstructorUsage);
  TransferScenario scenario = TransferScenario::normal;
  // A missing scenario means normal. An unknown name, such as "fast", is logged and treated as
  // normal too, so it never stops construction.
  if (info[3].IsString()) {
    const std::string name = text(info[3]);
    if (name == "online_edit") {
      scenario = TransferScenario::online_edit;
    } else if (name != "normal") {
      LOG_WARN("unknown scenario: {}, treate as normal scenario", name);
    }
  }
  const std::string host = text(info[0]);
  const std::string proxy = text(info[1]);
  const std::string db_path = text(info[2]);
  // A failure while the core is being built reaches the script as an Error from the constructor
  // call, and no wrapper is made.
  core_ = guarded(env, "TransferManager", [&] {
    return std::make_shared<TransferManager>(host, proxy, db_path, scenario);
  });
  register_token_provider();
  // Has to exist before open_report_handle stores the handle in it and before the sinks take their
  // share of it.
  pending_ = std::make_shared<PendingReports>();
  async_context_ = std::make_unique<Napi::AsyncContext>(env, "TransferManager");
  open_report_handle(env);
  // Comes after the handle is in place, because a sink that finds no handle drops its report.
  register_report_sinks();
  // Last, because the registered function captures this: after a throw in an earlier step no
  // destructor would run to remove it again.
  register_exit_release();
}

void TransferManagerWrapper::register_token_provider() {
  // The engine keeps this provider (it may outlive the wrapper) and never calls it; what it
  // reads lives as long as the provider does.
  std::shared_ptr<AuthToken> token = token_;
  core_->register_auth_token_callback([token]() -> std::string {
    // A shared lock lets several readers in at once; set_auth_token takes the same mutex
    // exclusively when it replaces the value.
    std::shared_lock<std::shared_mutex> lock(token->mutex);
    return token->value;
  });
}

void TransferManagerWrapper::open_report_handle(Napi::Env env) {
  // The loop of this object's JavaScript thread: the default loop on the main thread, the
  // worker's own loop in a worker thread (where the default loop would run the handler on the
  // wrong thread). Without it no report could reach JavaScript: the object is not made.
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) throw Napi::Error::New(env, "no event loop");
  // The unique_ptr frees the memory if initialisation fails. After success the loop refers to the
  // handle, and only the close callback may delete it.
  auto handle = std::make_unique<uv_async_t>();
  if (uv_async_init(loop, handle.get(), &TransferManagerWrapper::on_async) != 0) {
    throw Napi::Error::New(env, "uv_async_init failed");
  }
  async_ = handle.release();
  // Lets the static on_async find this object; set back to null in the destructor.
  async_->data = this;
  std::lock_guard<std::mutex> lock(pending_->mutex);
  // Storing the handle is what opens the way for reports: while it is null the sinks return
  // without keeping anything.
  pending_->handle = async_;
}

void TransferManagerWrapper::register_report_sinks() {
  // Each sink (engine threads) adds its report to the pending set and wakes the JavaScript
  // thread; once the handle is gone (destructor, process exit) reports are dropped.
  std::shared_ptr<PendingReports> reports = pending_;
  core_->register_task_status_updated_callback([reports](std::vector<int64_t> ids) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    // The mutex is held from this test to the send, so the destructor cannot clear and close the
    // handle in between.
    if (!reports->handle) return;
    // A set: a task reported several times before the next delivery appears once. The script gets
    // ids only and asks for the current state with getTask.
    reports->status_ids.insert(ids.begin(), ids.end());
    uv_async_send(reports->handle);
  });
  core_->register_task_progress_updated_callback([reports](std::vector<TaskProgressInfo> infos) {
    std::lock_guard<std::mutex> lock(reports->mutex);
    if (!reports->handle) return;
    for (const TaskProgressInfo& info : infos) {
      // The latest figures win. If task 7 reports 10 and then 30 bytes before the loop wakes, the
      // script sees only 30.
      reports->progress[info.task_id] = PendingReports::Progress{info.transfer_size, info.total, info.speed};
    }
    // Several sends may end in one wake-up. Nothing is lost by that, since deliver takes all that
    // has gathered.
    uv_async_send(reports->handle);
  });
  core_->register_folders_create_progress_updated_callback(
      [reports](std::unordered_map<int64_t, UploadFoldersCreateProgressInfo> entries) {
        std::lock_guard<std::mutex> lock(reports->mutex);
        if (!reports->handle) return;
        for (const auto& entry : entries) {
          // Counts replace the earlier ones for the same key; they are not added up.
          reports->folder_progress[entry.first] = PendingReports::FolderProgress{
              entry.second.total_folder_count, entry.second.created_folder_count};
        }
        uv_async_send(reports->handle);
      });
}

void TransferManagerWrapper::register_exit_release() {
  // At process exit: the facade goes (its unfinished tasks are paused) and the exit waits for
  // the engine to end.
  add_exit_release(this, [this]() -> std::function<bool()> {
    // The handle goes before the core, so reports made while the core shuts down are dropped
    // instead of being sent to a loop that has stopped.
    if (pending_) {
      std::lock_guard<std::mutex> lock(pending_->mutex);
      pending_->handle = nullptr;
    }
    // Taken before the core is released, since the engine is reached through it. A weak pointer
    // watches the engine without keeping it alive.
    std::weak_ptr<Transferee> engine = core_ ? core_->transferee : nullptr;
    core_.reset();
    // True as long as some other owner still holds the engine. It captures only the weak pointer,
    // so it does not depend on this wrapper.
    return [engine] { return !engine.expired(); };
  });
}

TransferManagerWrapper::~TransferManagerWrapper() {
  // First of all, so the exit release, which captures this, cannot run on an object that is being
  // taken apart.
  remove_exit_release(this);
  try {
    // Even the log line is guarded: an exception leaving a destructor would end the process.
    LOG_INFO("{} {}", "~TransferManagerWrapper", fmt::ptr(this));
  } catch (...) {
  }
  try {
    // Released while the pending mutex is free, because a sink on an engine thread may be taking
    // it at this very moment.
    core_.reset();
  } catch (...) {
  }
  if (pending_) {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    // The engine can live on after the core is released. Its sinks share the pending set, find no
    // handle there and drop their reports.
    pending_->handle = nullptr;
  }
  if (async_) {
    // A wake-up already queued then finds null in on_async and returns. The handle's memory stays
    // until close_handle runs on the loop.
    async_->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(async_), close_handle);
    async_ = nullptr;
  }
}

void TransferManagerWrapper::on_async(uv_async_t* handle) {
  auto* self = static_cast<TransferManagerWrapper*>(handle->data);
  // Null once the destructor has run while the handle is still closing.
  if (!self) return;
  try {
    // No exception may pass from here into libuv, which is C code, so every kind is caught and
    // logged.
    self->deliver();
  } catch (const std::exception& e) {
    LOG_ERROR("delivering reports to JavaScript failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("delivering reports to JavaScript failed: unknown error");
  }
}

void TransferManagerWrapper::deliver() {
  Napi::Env env = Env();
  Napi::HandleScope scope(env);
  // Local containers take the whole batch in one short swap. The script then runs without the
  // lock, so engine threads can go on reporting and the callbacks may call back into this object.
  std::unordered_set<int64_t> ids;
  std::unordered_map<int64_t, PendingReports::Progress> progress;
  std::unordered_map<int64_t, PendingReports::FolderProgress> folders;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    // Swapping empties the pending set whether or not a callback is registered, so reports nobody
    // listens to are dropped here rather than piling up.
    ids.swap(pending_->status_ids);
    progress.swap(pending_->progress);
    folders.swap(pending_->folder_progress);
  }
  // Like any callback from the event loop: promise jobs and next-tick callbacks queued by the
  // callbacks run when this scope closes.
  std::unique_ptr<Napi::CallbackScope> callback_scope;
  if (async_context_) callback_scope = std::make_unique<Napi::CallbackScope>(env, *async_context_);
  // The callbacks run in a fixed order, status, progress, then folders, and none is called with an
  // empty array.
  if (!status_callback_.IsEmpty() && !ids.empty()) {
    Napi::Array array = Napi::Array::New(env, ids.size());
    uint32_t i = 0;
    // The ids come in the set's order, which is unspecified; a script must not read a sequence of
    // events from it.
    for (int64_t id : ids) array.Set(i++, num(env, id));
    call_js(status_callback_, env, array, "task_status_updated_callback");
  }
  if (!progress_callback_.IsEmpty() && !progress.empty()) {
    Napi::Array array = Napi::Array::New(env, progress.size());
    uint32_t i = 0;
    for (const auto& entry : progress) {
      // Each row is [task id, transferred size, total size, speed]. Scripts read it by position,
      // so the indexes below must stay as they are.
      Napi::Array row = Napi::Array::New(env, 4);
      row.Set(0u, num(env, entry.first));
      row.Set(1u, num(env, entry.second.transfer_size));
      row.Set(2u, num(env, entry.second.total));
      row.Set(3u, num(env, entry.second.speed));
      array.Set(i++, row);
    }
    call_js(progress_callback_, env, array, "task_progress_updated_callback");
  }
  if (!folders_progress_callback_.IsEmpty() && !folders.empty()) {
    Napi::Array array = Napi::Array::New(env, folders.size());
    uint32_t i = 0;
    for (const auto& entry : folders) {
      // Each row is [id, total folders, created folders], with the total first: 3 of 10 folders
      // made for id 7 gives [7, 10, 3].
      Napi::Array row = Napi::Array::New(env, 3);
      row.Set(0u, num(env, entry.first));
      row.Set(1u, num(env, entry.second.total_folder_count));
      row.Set(2u, num(env, entry.second.created_folder_count));
      array.Set(i++, row);
    }
    call_js(folders_progress_callback_, env, array, "upload_folders_create_progress_callback");
  }
}

TransferManager& TransferManagerWrapper::core(const char* name) const {
  // The exit release clears core_ while the wrapper may still exist. A call made after that gets a
  // JavaScript Error instead of reaching a null pointer.
  if (!core_) throw Napi::Error::New(Env(), fmt::format("{}: the transfer manager is gone", name));
  return *core_;
}

// Common ending for methods without a result: logs the exit and returns undefined.
Napi::Value TransferManagerWrapper::undefined_exit(const Napi::CallbackInfo& info, const char* name) {
  return log_function_exit(this, name, info.Env().Undefined());
}

// ---- task creation

Napi::Value TransferManagerWrapper::upload_new_file(const Napi::CallbackInfo& info) {
  const char* name = "upload_new_file";
  log_function_enter(this, name, info);
  // The kind list describes arguments 0 to 4, of which the first four are required. The group id
  // at index 5 is not part of it.
  require(check_arguments(info, 4, {K::string, K::number, K::number, K::string, K::optional_string}), info.Env(),
          kUploadNewFileUsage);
  const std::string local_path = text(info[0]);
  const int64_t enterprise_id = number(info[1]);
  const int64_t server_parent_id = number(info[2]);
  const std::string remark = text(info[3]);
  // Goes through the coercing conversion, so its type is not checked. The script passes it after
  // the additional info, whereas the core takes it before the remark.
  const int64_t group_id = coerce_to_int64(info[5]);
  const std::string additional_info = get_string_or_empty(info[4]);
  // Everything has been copied out of info by now, so the core sees only C++ values. core(name) is
  // called inside guarded, and its own error passes through unchanged.
  guarded(info.Env(), name, [&] {
    core(name).upload_new_file(local_path, enterprise_id, server_parent_id, group_id, remark, additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::upload_file_for_new_version(const Napi::CallbackInfo& info) {
  const char* name = "upload_file_for_new_version";
  log_function_enter(this, name, info);
  require(check_arguments(info, 4, {K::string, K::number, K::number, K::string, K::optional_string}), info.Env(),
          kUploadNewVersionUsage);
  const std::string local_path = text(info[0]);
  const int64_t enterprise_id = number(info[1]);
  // The third argument is server_id here, where upload_new_file takes the parent's id. Both are
  // numbers, so the kind check cannot tell them apart.
  const int64_t server_id = number(info[2]);
  const std::string remark = text(info[3]);
  // As in upload_new_file, the group id comes from index 5 and additional info from index 4.
  const int64_t group_id = coerce_to_int64(info[5]);
  const std::string additional_info = get_string_or_empty(info[4]);
  guarded(info.Env(), name, [&] {
    core(name).upload_file_for_new_version(local_path, enterprise_id, server_id, group_id, remark, additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::upload_file_for_collection(const Napi::CallbackInfo& info) {
  const char* name = "upload_file_for_collection";
  log_function_enter(this, name, info);
  require(check_arguments(info, 4, {K::string, K::number, K::number, K::string, K::optional_string}), info.Env(),
          kUploadCollectionUsage);
  const std::string local_path = text(info[0]);
  const int64_t enterprise_id = number(info[1]);
  // The third number is the collection id in this variant; the other positions match
  // upload_new_file.
  const int64_t collection_id = number(info[2]);
  const std::string remark = text(info[3]);
  // Read from index 5, outside the kind list, like in the other two file uploads.
  const int64_t group_id = coerce_to_int64(info[5]);
  const std::string additional_info = get_string_or_empty(info[4]);
  guarded(info.Env(), name, [&] {
    core(name).upload_file_for_collection(local_path, enterprise_id, collection_id, group_id, remark,
                                          additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::download_file(const Napi::CallbackInfo& info) {
  const char* name = "download_file";
  log_function_enter(this, name, info);
  // Three numbers, then two strings, then the optional additional info. There is no group id in
  // the downloads.
  require(check_arguments(info, 5, {K::number, K::number, K::number, K::string, K::string, K::optional_string}),
          info.Env(), kDownloadFileUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  const int64_t version = number(info[2]);
  // Folder and file name stay separate values and are handed to the core in this order; both are
  // strings, so a swap would pass the check.
  const std::string parent = text(info[3]);
  const std::string file_name = text(info[4]);
  const std::string additional_info = get_string_or_empty(info[5]);
  guarded(info.Env(), name, [&] {
    core(name).download_file(enterprise_id, server_id, version, parent, file_name, additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::download_history_file(const Napi::CallbackInfo& info) {
  const char* name = "download_history_file";
  log_function_enter(this, name, info);
  // One number more than download_file, which moves the two strings to indexes 4 and 5 and the
  // additional info to 6.
  require(check_arguments(info, 6,
                          {K::number, K::number, K::number, K::number, K::string, K::string, K::optional_string}),
          info.Env(), kDownloadHistoryUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  const int64_t version = number(info[2]);
  // Travels beside version as a separate number; only its position distinguishes the two.
  const int64_t user_version = number(info[3]);
  const std::string parent = text(info[4]);
  const std::string file_name = text(info[5]);
  const std::string additional_info = get_string_or_empty(info[6]);
  guarded(info.Env(), name, [&] {
    core(name).download_history_file(enterprise_id, server_id, version, user_version, parent, file_name,
                                     additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::download_review_file(const Napi::CallbackInfo& info) {
  const char* name = "download_review_file";
  log_function_enter(this, name, info);
  // The same shape as download_history_file: four numbers, two strings and an optional string.
  require(check_arguments(info, 6,
                          {K::number, K::number, K::number, K::number, K::string, K::string, K::optional_string}),
          info.Env(), kDownloadReviewUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  // The review id and the review item id take the places that version and user_version have in
  // download_history_file.
  const int64_t review_id = number(info[2]);
  const int64_t review_item_id = number(info[3]);
  const std::string parent = text(info[4]);
  const std::string file_name = text(info[5]);
  const std::string additional_info = get_string_or_empty(info[6]);
  guarded(info.Env(), name, [&] {
    core(name).download_review_file(enterprise_id, server_id, review_id, review_item_id, parent, file_name,
                                    additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::download_share_file(const Napi::CallbackInfo& info) {
  const char* name = "download_share_file";
  // The list {2} gives the position of the share token among the arguments. It has to change along
  // with the argument order.
  log_function_enter(this, name, info, {2});
  require(check_arguments(info, 5, {K::number, K::number, K::string, K::string, K::string, K::optional_string}),
          info.Env(), kDownloadShareFileUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  // A string stands where download_file has the numeric version, so a call meant for the other
  // method fails the kind check.
  const std::string share_token = text(info[2]);
  const std::string parent = text(info[3]);
  const std::string file_name = text(info[4]);
  const std::string additional_info = get_string_or_empty(info[5]);
  guarded(info.Env(), name, [&] {
    core(name).download_share_file(enterprise_id, server_id, share_token, parent, file_name, additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::workflow_download(const Napi::CallbackInfo& info, const char* name,
                                                      WorkflowCall call) {
  log_function_enter(this, name, info);
  // Index 2, the workflow id, is tested for presence only, because it may be a number or a string.
  // That is why the checks are written out here instead of using a kind list.
  require(info.Length() >= 6 && is_kind(info[0], K::number) && is_kind(info[1], K::number) &&
              is_kind(info[3], K::string) && is_kind(info[4], K::string) && is_kind(info[5], K::string),
          info.Env(), kWorkflowUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  // The core gets the id as text in every case: the number 42 and the string "42" both arrive as
  // "42".
  const std::string workflow_id = workflow_id_text(info[2]);
  const std::string parent = text(info[3]);
  const std::string item_name = text(info[4]);
  const std::string additional_info = text(info[5]);
  // The member pointer decides between file and folder download; everything before this point is
  // the same for both.
  guarded(info.Env(), name, [&] {
    (core(name).*call)(enterprise_id, server_id, workflow_id, parent, item_name, additional_info);
  });
  return undefined_exit(info, name);
}

// Only the logged name and the core method differ from the folder variant; arguments are handled
// in workflow_download.
Napi::Value TransferManagerWrapper::downloadWorkflowFile(const Napi::CallbackInfo& info) {
  return workflow_download(info, "downloadWorkflowFile", &TransferManager::download_file_workflow);
}

Napi::Value TransferManagerWrapper::downloadWorkflowFolder(const Napi::CallbackInfo& info) {
  return workflow_download(info, "downloadWorkflowFolder", &TransferManager::download_folder_workflow);
}

Napi::Value TransferManagerWrapper::upload_folder(const Napi::CallbackInfo& info) {
  const char* name = "upload_folder";
  log_function_enter(this, name, info);
  // Covers indexes 0 to 4. The archive id and group id that follow are read without a kind check.
  require(check_arguments(info, 4, {K::string, K::number, K::number, K::number, K::optional_string}), info.Env(),
          kUploadFolderUsage);
  const std::string local_path = text(info[0]);
  const int64_t enterprise_id = number(info[1]);
  const int64_t server_parent_id = number(info[2]);
  const int64_t department_id = number(info[3]);
  const std::string additional_info = get_string_or_empty(info[4]);
  // The script's order is additional info, archive id, group id (4, 5, 6), while the core takes
  // archive id and group id first and the additional info last.
  const int64_t archive_id = coerce_to_int64(info[5]);
  const int64_t group_id = coerce_to_int64(info[6]);
  guarded(info.Env(), name, [&] {
    core(name).upload_folder(local_path, enterprise_id, server_parent_id, department_id, archive_id, group_id,
                             additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::download_folder(const Napi::CallbackInfo& info) {
  const char* name = "download_folder";
  log_function_enter(this, name, info);
  // Two numbers and two strings are required. No version is taken, unlike download_file.
  require(check_arguments(info, 4, {K::number, K::number, K::string, K::string, K::optional_string}), info.Env(),
          kDownloadFolderUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  const std::string local_path = text(info[2]);
  const std::string folder_name = text(info[3]);
  const std::string additional_info = get_string_or_empty(info[4]);
  guarded(info.Env(), name, [&] {
    core(name).download_folder(enterprise_id, server_id, local_path, folder_name, additional_info);
  });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::download_share_folder(const Napi::CallbackInfo& info) {
  const char* name = "download_share_folder";
  // Index 2 is the share token again, as in download_share_file.
  log_function_enter(this, name, info, {2});
  // The same kinds in the same places as download_share_file; only the core method called differs.
  require(check_arguments(info, 5, {K::number, K::number, K::string, K::string, K::string, K::optional_string}),
          info.Env(), kDownloadShareFolderUsage);
  const int64_t enterprise_id = number(info[0]);
  const int64_t server_id = number(info[1]);
  const std::string share_token = text(info[2]);
  const std::string local_path = text(info[3]);
  const std::string folder_name = text(info[4]);
  const std::string additional_info = get_string_or_empty(info[5]);
  guarded(info.Env(), name, [&] {
    core(name).download_share_folder(enterprise_id, server_id, share_token, local_path, folder_name,
                                     additional_info);
  });
  return undefined_exit(info, name);
}

// ---- control

Napi::Value TransferManagerWrapper::control(const Napi::CallbackInfo& info, const char* name,
                                            void (TransferManager::*call)(const std::vector<int64_t>&)) {
  log_function_enter(this, name, info);
  // A single id has to come in an array as well: [5], not 5.
  require(check_arguments(info, 1, {K::array}), info.Env(), kTaskIdsUsage);
  // Converted before guarded is entered, so a JavaScript error raised by an element reaches the
  // script as it is, without the "failed" prefix.
  const std::vector<int64_t> ids = convert_task_ids(info[0].As<Napi::Array>());
  // call is start, pause, cancel or remove. The list goes to the core in one call, not id by id.
  guarded(info.Env(), name, [&] { (core(name).*call)(ids); });
  return undefined_exit(info, name);
}

// This and the three methods after it only choose the log name and the core member for control.
Napi::Value TransferManagerWrapper::start_task(const Napi::CallbackInfo& info) {
  return control(info, "start_task", &TransferManager::start_task);
}
Napi::Value TransferManagerWrapper::pause_task(const Napi::CallbackInfo& info) {
  return control(info, "pause_task", &TransferManager::pause_task);
}
Napi::Value TransferManagerWrapper::cancel_task(const Napi::CallbackInfo& info) {
  return control(info, "cancel_task", &TransferManager::cancel_task);
}
Napi::Value TransferManagerWrapper::remove_task(const Napi::CallbackInfo& info) {
  return control(info, "remove_task", &TransferManager::remove_task);
}

Napi::Value TransferManagerWrapper::bulk(const Napi::CallbackInfo& info, const char* name,
                                         void (TransferManager::*call)()) {
  // Takes no arguments from the script; any that are passed have no influence on the call.
  log_function_enter(this, name, info);
  guarded(info.Env(), name, [&] { (core(name).*call)(); });
  return undefined_exit(info, name);
}

// The bulk methods come in pairs, one for uploads and one for downloads. The direction lies in the
// core member chosen, so name and member must be kept matching.
Napi::Value TransferManagerWrapper::start_all_unfinished_task_for_upload(const Napi::CallbackInfo& info) {
  return bulk(info, "start_all_unfinished_task_for_upload", &TransferManager::start_all_unfinished_task_for_upload);
}
Napi::Value TransferManagerWrapper::start_all_unfinished_task_for_download(const Napi::CallbackInfo& info) {
  return bulk(info, "start_all_unfinished_task_for_download",
              &TransferManager::start_all_unfinished_task_for_download);
}
Napi::Value TransferManagerWrapper::pause_all_running_task_for_upload(const Napi::CallbackInfo& info) {
  return bulk(info, "pause_all_running_task_for_upload", &TransferManager::pause_all_running_task_for_upload);
}
Napi::Value TransferManagerWrapper::pause_all_running_task_for_download(const Napi::CallbackInfo& info) {
  return bulk(info, "pause_all_running_task_for_download", &TransferManager::pause_all_running_task_for_download);
}
Napi::Value TransferManagerWrapper::cancel_all_unfinished_task_for_upload(const Napi::CallbackInfo& info) {
  return bulk(info, "cancel_all_unfinished_task_for_upload",
              &TransferManager::cancel_all_unfinished_task_for_upload);
}
Napi::Value TransferManagerWrapper::cancel_all_unfinished_task_for_download(const Napi::CallbackInfo& info) {
  return bulk(info, "cancel_all_unfinished_task_for_download",
              &TransferManager::cancel_all_unfinished_task_for_download);
}
Napi::Value TransferManagerWrapper::remove_all_finished_task_for_upload(const Napi::CallbackInfo& info) {
  return bulk(info, "remove_all_finished_task_for_upload", &TransferManager::remove_all_finished_task_for_upload);
}
Napi::Value TransferManagerWrapper::remove_all_finished_task_for_download(const Napi::CallbackInfo& info) {
  return bulk(info, "remove_all_finished_task_for_download",
              &TransferManager::remove_all_finished_task_for_download);
}

Napi::Value TransferManagerWrapper::set_max_task_count(const Napi::CallbackInfo& info) {
  const char* name = "set_max_task_count";
  log_function_enter(this, name, info);
  require(check_arguments(info, 1, {K::number}), info.Env(), kMaxTaskCountUsage);
  // Taken as an unsigned 32-bit whole number, so 2.7 becomes 2. Zero is passed on like any other
  // count.
  const uint32_t count = info[0].As<Napi::Number>().Uint32Value();
  guarded(info.Env(), name, [&] { core(name).set_max_task_count(count); });
  return undefined_exit(info, name);
}

// ---- queries

Napi::Value TransferManagerWrapper::get_task(const Napi::CallbackInfo& info) {
  const char* name = "get_task";
  log_function_enter(this, name, info);
  require(check_arguments(info, 1, {K::array}), info.Env(), kTaskIdsUsage);
  const std::vector<int64_t> ids = convert_task_ids(info[0].As<Napi::Array>());
  // Only the core call is guarded. The conversion afterwards works on JavaScript values and throws
  // Napi errors of its own.
  auto tasks = guarded(info.Env(), name, [&] { return core(name).get_task(ids); });
  return convert_tasks(info.Env(), tasks);
}

Napi::Value TransferManagerWrapper::get_children_task(const Napi::CallbackInfo& info) {
  const char* name = "get_children_task";
  log_function_enter(this, name, info);
  require(check_arguments(info, 3, {K::number, K::number, K::number}), info.Env(), kChildrenUsage);
  const int64_t task_id = number(info[0]);
  // Page number and page size go to the core as given; no range is checked at this level.
  const int64_t page_num = number(info[1]);
  const int64_t count_per_page = number(info[2]);
  auto tasks = guarded(info.Env(), name, [&] { return core(name).get_children_task(task_id, page_num, count_per_page); });
  return convert_tasks(info.Env(), tasks);
}

Napi::Value TransferManagerWrapper::get_unfinished_task(const Napi::CallbackInfo& info) {
  const char* name = "get_unfinished_task";
  log_function_enter(this, name, info);
  // Two numbers, a start position and a count, where get_children_task works with a page number
  // and a page size.
  require(check_arguments(info, 2, {K::number, K::number}), info.Env(), kPageUsage);
  const int64_t start_index = number(info[0]);
  const int64_t count = number(info[1]);
  auto tasks = guarded(info.Env(), name, [&] { return core(name).get_unfinished_task(start_index, count); });
  return convert_tasks(info.Env(), tasks);
}

Napi::Value TransferManagerWrapper::get_finished_task(const Napi::CallbackInfo& info) {
  const char* name = "get_finished_task";
  log_function_enter(this, name, info);
  require(check_arguments(info, 2, {K::number, K::number}), info.Env(), kPageUsage);
  const int64_t start_index = number(info[0]);
  const int64_t count = number(info[1]);
  auto tasks = guarded(info.Env(), name, [&] { return core(name).get_finished_task(start_index, count); });
  // Returned through log_function_exit, whereas the other four queries return their array
  // directly.
  return log_function_exit(this, name, convert_tasks(info.Env(), tasks));
}

Napi::Value TransferManagerWrapper::get_task_by_scenario(const Napi::CallbackInfo& info) {
  const char* name = "get_task_by_scenario";
  log_function_enter(this, name, info);
  require(check_arguments(info, 4, {K::number, K::number, K::number, K::number}), info.Env(), kScenarioUsage);
  // Type and status are plain numbers here, not the words such as "running" that task_to_obj
  // writes into the result.
  const int64_t type = number(info[0]);
  const int64_t status = number(info[1]);
  const int64_t start_index = number(info[2]);
  const int64_t count = number(info[3]);
  auto tasks =
      guarded(info.Env(), name, [&] { return core(name).get_task_by_scenario(type, status, start_index, count); });
  return convert_tasks(info.Env(), tasks);
}

// ---- headers, token, callbacks

Napi::Value TransferManagerWrapper::set_custom_headers(const Napi::CallbackInfo& info) {
  const char* name = "set_custom_headers";
  log_function_enter(this, name, info);
  Napi::Env env = info.Env();
  require(info.Length() >= 1 && is_kind(info[0], K::object), env, "header should be object");
  Napi::Object object = info[0].As<Napi::Object>();
  // An object without keys gives an empty list, which is still handed to the core.
  Napi::Array names = object.GetPropertyNames();
  std::vector<std::pair<std::string, std::string>> headers;
  for (uint32_t i = 0; i < names.Length(); ++i) {
    const std::string key = names.Get(i).ToString().Utf8Value();
    Napi::Value value = object.Get(key);
    // One value of another type rejects the whole call before the core is reached, so the headers
    // set earlier stay in force.
    require(value.IsString(), env, "header should be string");
    headers.emplace_back(key, text(value));
  }
  guarded(env, name, [&] { core(name).set_headers(headers); });
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::set_auth_token(const Napi::CallbackInfo& info) {
  const char* name = "set_auth_token";
  // Position 0 is the token itself, marked in the same way as the share token in the share
  // downloads.
  log_function_enter(this, name, info, {0});
  require(info.Length() >= 1 && info[0].IsString(), info.Env(), "auth token should be string");
  // Copied out before the lock is taken, so readers do not wait for the conversion.
  const std::string token = text(info[0]);
  // Exclusive, against the shared lock in the token provider, and held until the method returns.
  std::unique_lock<std::shared_mutex> lock(token_->mutex);
  token_->value = token;
  return undefined_exit(info, name);
}

Napi::Value TransferManagerWrapper::register_callback(const Napi::CallbackInfo& info, const char* name,
                                                      Napi::FunctionReference* slot) {
  log_function_enter(this, name, info);
  require(info.Length() >= 1 && info[0].IsFunction(), info.Env(), "function expected");
  // Replaces an earlier function. The count of 1 makes the reference strong, so the function is
  // not collected while registered. No lock is needed, since deliver reads the slot on this same
  // JavaScript thread.
  slot->Reset(info[0].As<Napi::Function>(), 1);
  return undefined_exit(info, name);
}

// The three registration methods differ only in log name and slot; deliver decides what each slot
// receives.
Napi::Value TransferManagerWrapper::register_task_progress_updated_callback(const Napi::CallbackInfo& info) {
  return register_callback(info, "register_task_progress_updated_callback", &progress_callback_);
}
Napi::Value TransferManagerWrapper::register_task_status_updated_callback(const Napi::CallbackInfo& info) {
  return register_callback(info, "register_task_status_updated_callback", &status_callback_);
}
Napi::Value TransferManagerWrapper::register_folders_create_progress_updated_callback(
    const Napi::CallbackInfo& info) {
  return register_callback(info, "register_folders_create_progress_updated_callback", &folders_progress_callback_);
}

Napi::Function generate_transfer_manager_class_define(Napi::Env env) {
  using W = TransferManagerWrapper;
  // Binds the names that scripts use to the methods above. A method missing from this list cannot
  // be reached from JavaScript, and renaming an entry breaks the scripts that call it.
  return W::DefineClass(
      env, "TransferManager",
      {
          W::InstanceMethod("uploadNewFile", &W::upload_new_file),
          W::InstanceMethod("uploadFileForNewVersion", &W::upload_file_for_new_version),
          W::InstanceMethod("uploadFileForCollection", &W::upload_file_for_collection),
          W::InstanceMethod("downloadFile", &W::download_file),
          W::InstanceMethod("downloadHistoryFile", &W::download_history_file),
          W::InstanceMethod("downloadReviewFile", &W::download_review_file),
          W::InstanceMethod("downloadShareFile", &W::download_share_file),
          W::InstanceMethod("downloadWorkflowFile", &W::downloadWorkflowFile),
          W::InstanceMethod("downloadWorkflowFolder", &W::downloadWorkflowFolder),
          W::InstanceMethod("uploadFolder", &W::upload_folder),
          W::InstanceMethod("downloadFolder", &W::download_folder),
          W::InstanceMethod("downloadShareFolder", &W::download_share_folder),
          W::InstanceMethod("startTask", &W::start_task),
          W::InstanceMethod("pauseTask", &W::pause_task),
          W::InstanceMethod("cancelTask", &W::cancel_task),
          W::InstanceMethod("removeTask", &W::remove_task),
          W::InstanceMethod("getTask", &W::get_task),
          W::InstanceMethod("getChildrenTask", &W::get_children_task),
          W::InstanceMethod("getUnfinishedTask", &W::get_unfinished_task),
          W::InstanceMethod("getFinishedTask", &W::get_finished_task),
          W::InstanceMethod("getTaskByScenario", &W::get_task_by_scenario),
          W::InstanceMethod("setMaxTaskCount", &W::set_max_task_count),
          W::InstanceMethod("startAllUnfinishedTaskForUpload", &W::start_all_unfinished_task_for_upload),
          W::InstanceMethod("startAllUnfinishedTaskForDownload", &W::start_all_unfinished_task_for_download),
          W::InstanceMethod("pauseAllRunningTaskForUpload", &W::pause_all_running_task_for_upload),
          W::InstanceMethod("pauseAllRunningTaskForDownload", &W::pause_all_running_task_for_download),
          W::InstanceMethod("cancelAllUnfinishedTaskForUpload", &W::cancel_all_unfinished_task_for_upload),
          W::InstanceMethod("cancelAllUnfinishedTaskForDownload", &W::cancel_all_unfinished_task_for_download),
          W::InstanceMethod("removeAllFinishedTaskForUpload", &W::remove_all_finished_task_for_upload),
          W::InstanceMethod("removeAllFinishedTaskForDownload", &W::remove_all_finished_task_for_download),
          W::InstanceMethod("setCustomHeaders", &W::set_custom_headers),
          W::InstanceMethod("setAuthToken", &W::set_auth_token),
          W::InstanceMethod("registerTaskProgressUpdatedCallback", &W::register_task_progress_updated_callback),
          W::InstanceMethod("registerTaskStatusUpdatedCallback", &W::register_task_status_updated_callback),
          W::InstanceMethod("registerFoldersCreateProgressUpdatedCallback",
                            &W::register_folders_create_progress_updated_callback),
      });
}

}  // namespace tidewell
