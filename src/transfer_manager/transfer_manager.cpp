/*
 * Turns each call from the binding into one call on the engine, writing a log line first in nearly
 * every method, so a call that fails inside the engine has still left its trace. Queries log at
 * debug level, control and creation calls at info level. The creation methods do the real
 * translation: they fill the argument slots their kind of transfer uses and pass 0 or an empty
 * string in the rest. The forwarding methods use the engine pointer unchecked, which relies on the
 * constructor having set it and on nothing releasing it before the destructor.
 */
#include "transfer_manager/transfer_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <utility>

#include "api/logging.h"
#include "api/runtime.h"
#include "http_client/src/http_client.h"

#ifndef TIDEWELL_COMMIT_ID
// Used when the build passes no revision. A replacement must also expand to a string literal,
// because commit_id() returns it as a const char*.
#define TIDEWELL_COMMIT_ID "unknown"
#endif

namespace tidewell {

namespace {

// Joins with commas and no spaces: 3, 5 and 8 become "3,5,8". An empty list gives an empty string,
// so the log line then ends after the operation's name.
std::string join_ids(const std::vector<int64_t>& ids) { return fmt::format("{}", fmt::join(ids, ",")); }

// The caller's JSON text for an info line: secret members masked; text that is not JSON is
// written as it is.
std::string additional_info_for_log(const std::string& additional_info) {
  // The null argument means no parser callback, and false turns exceptions off: bad input comes
  // back as a discarded value instead of a throw, so logging cannot make a download request fail
  // over malformed JSON.
  const auto parsed = nlohmann::json::parse(additional_info, nullptr, false);
  if (parsed.is_discarded()) return additional_info;
  return json_for_log(parsed);
}

}  // namespace

// The text has static storage duration, so callers may keep the pointer and must not free it.
const char* TransferManager::commit_id() { return TIDEWELL_COMMIT_ID; }

// Static and independent of any engine object, so it can run before the first TransferManager
// exists.
void TransferManager::init() {
  LOG_INFO("init addon, commit_id: {}", commit_id());
  // Written at debug level, so it shows up only where debug output is enabled.
  LOG_DEBUG("success load logging.conf, the log level is set to DEBUG");
  Transferee::init();
}

TransferManager::TransferManager(const std::string& host, const std::string& proxy, const std::string& db_path,
                                 TransferScenario scenario) {
  // Comes before the engine is made, so the pool is in place by the time the engine and its timer
  // can hand out work.
  runtime::ensure_thread_pool();
  transferee = std::make_shared<Transferee>(host, proxy, db_path, scenario);
  // A separate step after make_shared: the engine is fully constructed and held by its shared_ptr
  // before the timer starts. If this call throws, the object never counts as constructed, so the
  // destructor and its pauses do not run; only the member itself is released.
  transferee->start_timer_task();
}

TransferManager::~TransferManager() {
  // The member is public, so it may have been reset from outside; with no engine there is nothing
  // to pause.
  if (!transferee) return;
  // Destructors are noexcept by default, so an exception leaving this one would end the process.
  // Uploads and downloads have a try block each, so a failure while pausing uploads does not keep
  // the downloads from being paused.
  try {
    // Nothing starts any more: a creation still in flight, or a scheduling pass, would otherwise
    // start a task after the pauses below, which then runs with no owner left.
    transferee->close();
    // Goes straight to the engine rather than through the method of the same name on this class,
    // so closing does not write that method's info line.
    transferee->pause_all_running_task_for_upload();
  } catch (const std::exception& e) {
    // A throw from close() lands here too, since both calls share the block.
    LOG_ERROR("pause uploads while closing failed: {}", e.what());
  } catch (...) {
    // Catches what does not derive from std::exception, which has no what() to log.
    LOG_ERROR("pause uploads while closing failed");
  }
  try {
    transferee->pause_all_running_task_for_download();
  } catch (const std::exception& e) {
    LOG_ERROR("pause downloads while closing failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("pause downloads while closing failed");
  }
  // Must stay after both pauses, which need the pointer. It drops this object's reference only.
  transferee.reset();
}

// ---- callbacks and headers

void TransferManager::register_task_status_updated_callback(TaskStatusUpdatedCallback callback) {
  // The constructor has already started the engine's timer, so a report made before this
  // registration cannot reach the callback. That holds for the other registrations too.
  LOG_INFO("register_task_status_updated_callback");
  transferee->register_task_status_updated_callback(std::move(callback));
}

void TransferManager::register_task_progress_updated_callback(TaskProgressUpdatedCallback callback) {
  LOG_INFO("register_task_progress_updated_callback");
  transferee->register_task_progress_updated_callback(std::move(callback));
}

void TransferManager::register_folders_create_progress_updated_callback(UploadCreateFoldersProgressCallback callback) {
  LOG_INFO("register_folders_create_progress_updated_callback");
  transferee->register_folders_create_progress_updated_callback(std::move(callback));
}

void TransferManager::register_auth_token_callback(AuthTokenCallback callback) {
  LOG_INFO("register_auth_token_callback");
  transferee->register_auth_token_callback(std::move(callback));
}

// Writes no log line, so header values, which can carry credentials, do not reach the log from
// here.
void TransferManager::set_headers(std::vector<std::pair<std::string, std::string>> headers) {
  transferee->set_headers(std::move(headers));
}

// ---- queries

std::vector<std::shared_ptr<Task>> TransferManager::get_task(const std::vector<int64_t>& ids) const {
  // Unlike the other queries, this one leaves no log line.
  return transferee->get_task(ids);
}

std::vector<std::shared_ptr<Task>> TransferManager::get_children_task(int64_t task_id, int64_t page_num,
                                                                      int64_t count_per_page) const {
  LOG_DEBUG("get_children_tasks,task_id = {}, page_num = {}, count_per_page = {}", task_id, page_num,
            count_per_page);
  return transferee->get_children_task(task_id, page_num, count_per_page);
}

std::vector<Task> TransferManager::get_unfinished_task(int64_t start_index, int64_t count) const {
  LOG_DEBUG("get_unfinished_task {} {}", start_index, count);
  return transferee->get_unfinished_task(start_index, count);
}

std::vector<Task> TransferManager::get_finished_task(int64_t start_index, int64_t count) const {
  LOG_DEBUG("get_finished_task {} {}", start_index, count);
  return transferee->get_finished_task(start_index, count);
}

std::vector<Task> TransferManager::get_task_by_scenario(int64_t type, int64_t status, int64_t start_index,
                                                        int64_t count) const {
  // The line carries the page bounds only; type and status are passed on as plain integers, with
  // no range check here.
  LOG_DEBUG("get_task_by_scenario {} {}", start_index, count);
  return transferee->get_task_by_scenario(type, status, start_index, count);
}

// ---- control

void TransferManager::start_all_unfinished_task_for_upload() {
  LOG_INFO("start_all_unfinished_task_for_upload");
  transferee->start_all_unfinished_task_for_upload();
}

void TransferManager::start_all_unfinished_task_for_download() {
  LOG_INFO("start_all_unfinished_task_for_download");
  transferee->start_all_unfinished_task_for_download();
}

void TransferManager::pause_all_running_task_for_upload() {
  LOG_INFO("pause_all_running_task_for_upload");
  transferee->pause_all_running_task_for_upload();
}

void TransferManager::pause_all_running_task_for_download() {
  LOG_INFO("pause_all_running_task_for_download");
  transferee->pause_all_running_task_for_download();
}

void TransferManager::cancel_all_unfinished_task_for_upload() {
  LOG_INFO("cancel_all_unfinished_task_for_upload");
  transferee->cancel_all_unfinished_task_for_upload();
}

void TransferManager::cancel_all_unfinished_task_for_download() {
  LOG_INFO("cancel_all_unfinished_task_for_download");
  transferee->cancel_all_unfinished_task_for_download();
}

void TransferManager::remove_all_finished_task_for_upload() {
  LOG_INFO("remove_all_finished_task_for_upload");
  transferee->remove_all_finished_task_for_upload();
}

void TransferManager::remove_all_finished_task_for_download() {
  LOG_INFO("remove_all_finished_task_for_download");
  transferee->remove_all_finished_task_for_download();
}

void TransferManager::set_max_task_count(uint32_t count) {
  LOG_INFO("set_max_task_count {}", count);
  // Passed on as given, zero included; this layer sets no limits of its own.
  transferee->set_max_task_count(count);
}

void TransferManager::start_task(const std::vector<int64_t>& ids) {
  LOG_INFO("start_task {}", join_ids(ids));
  // The only operation on an id list that passes a second argument. An empty list is forwarded
  // like any other.
  transferee->start_task(ids, lookup_task_type);
}

void TransferManager::pause_task(const std::vector<int64_t>& ids) {
  LOG_INFO("pause_task {}", join_ids(ids));
  transferee->pause_task(ids);
}

void TransferManager::cancel_task(const std::vector<int64_t>& ids) {
  LOG_INFO("cancel_task {}", join_ids(ids));
  transferee->cancel_task(ids);
}

void TransferManager::remove_task(const std::vector<int64_t>& ids) {
  LOG_INFO("remove_task {}", join_ids(ids));
  transferee->remove_task(ids);
}

// ---- task creation

void TransferManager::download_file(int64_t enterprise_id, int64_t server_id, int64_t version,
                                    const std::string& local_parent_path, const std::string& name,
                                    const std::string& additional_info) {
  LOG_INFO("download file[enterprise_id:{} server_id:{} version:{}] to local[parent_path: {} name: {}]", enterprise_id,
           server_id, version, local_parent_path, name);
  // The engine's slots by position: enterprise, file, version, share token, review id, review item
  // id, workflow id, version label, parent path, name, additional info. Neighbouring slots often
  // share a type, so swapped arguments would still compile.
  transferee->download_file(enterprise_id, server_id, version, "", 0, 0, "", "", local_parent_path, name,
                            additional_info);
}

void TransferManager::download_history_file(int64_t enterprise_id, int64_t server_id, int64_t version,
                                            int64_t user_version, const std::string& local_parent_path,
                                            const std::string& name, const std::string& additional_info) {
  LOG_INFO(
      "download history file[enterprise_id:{} server_id:{} version:{} user_version:{}] to local[parent_path: {} "
      "name: {}]",
      enterprise_id, server_id, version, user_version, local_parent_path, name);
  // The two versions travel separately: version 120 with user_version 3 passes 120 in the third
  // slot and the label "v(3)" in the eighth.
  transferee->download_file(enterprise_id, server_id, version, "", 0, 0, "", fmt::format("v({})", user_version),
                            local_parent_path, name, additional_info);
}

void TransferManager::download_review_file(int64_t enterprise_id, int64_t server_id, int64_t review_id,
                                           int64_t review_item_id, const std::string& local_parent_path,
                                           const std::string& name, const std::string& additional_info) {
  LOG_INFO(
      "download review file[enterprise_id:{} server_id:{}  review_id:{} review_item_id:{}] to local[parent_path: {} "
      "name:{}]",
      enterprise_id, server_id, review_id, review_item_id, local_parent_path, name);
  // The caller gives no version, so that slot is 0, and the two review ids fill the fifth and
  // sixth slots.
  transferee->download_file(enterprise_id, server_id, 0, "", review_id, review_item_id, "", "", local_parent_path,
                            name, additional_info);
}

void TransferManager::download_share_file(int64_t enterprise_id, int64_t server_id, const std::string& share_token,
                                          const std::string& local_parent_path, const std::string& name,
                                          const std::string& additional_info) {
  // The token is masked for the log only; the engine call below gets it in full.
  LOG_INFO("download_share_file[enterprise_id:{} server_id:{} share_token:{}] to local[parent_path: {} name: {}]",
           enterprise_id, server_id, mask_secret(share_token), local_parent_path, name);
  transferee->download_file(enterprise_id, server_id, 0, share_token, 0, 0, "", "", local_parent_path, name,
                            additional_info);
}

void TransferManager::download_file_workflow(int64_t enterprise_id, int64_t server_id, const std::string& workflow_id,
                                             const std::string& local_parent_path, const std::string& name,
                                             const std::string& additional_info) {
  LOG_INFO("download file[enterprise_id:{} server_id:{} workflow_id:{}] to local[dowload_path: {} name: {}]",
           enterprise_id, server_id, workflow_id, local_parent_path, name);
  // The workflow id goes in the seventh slot, just before the label; version and both review ids
  // are 0.
  transferee->download_file(enterprise_id, server_id, 0, "", 0, 0, workflow_id, "", local_parent_path, name,
                            additional_info);
}

void TransferManager::download_folder(int64_t enterprise_id, int64_t server_id, const std::string& local_parent_path,
                                      const std::string& name, const std::string& additional_info) {
  LOG_INFO("download folder[enterprise_id:{} server_id: {}] to local[parent_path: {} name:{}]", enterprise_id,
           server_id, local_parent_path, name);
  // The folder operation orders its slots differently from download_file: the share token is
  // third, but the workflow id comes last, after the additional info. A plain folder leaves both
  // empty.
  transferee->download_folder(enterprise_id, server_id, "", local_parent_path, name, additional_info, "");
}

void TransferManager::download_share_folder(int64_t enterprise_id, int64_t server_id, const std::string& share_token,
                                            const std::string& local_parent_path, const std::string& name,
                                            const std::string& additional_info) {
  LOG_INFO("download share folder[enterprise_id: {} server_id:{} share_token:{}] to local[parent_path: {} name:{}]",
           enterprise_id, server_id, mask_secret(share_token), local_parent_path, name);
  transferee->download_folder(enterprise_id, server_id, share_token, local_parent_path, name, additional_info, "");
}

void TransferManager::download_folder_workflow(int64_t enterprise_id, int64_t server_id,
                                               const std::string& workflow_id, const std::string& local_parent_path,
                                               const std::string& name, const std::string& additional_info) {
  // The one creation call that logs the additional info, and so the one that needs
  // additional_info_for_log. The engine still receives the caller's unmasked text.
  LOG_INFO(
      "download folder[enterprise_id:{} server_id:{} workflow_id:{}] to local[dowload_path: {} name: {} "
      "additionalInfo:{}]",
      enterprise_id, server_id, workflow_id, local_parent_path, name, additional_info_for_log(additional_info));
  transferee->download_folder(enterprise_id, server_id, "", local_parent_path, name, additional_info, workflow_id);
}

void TransferManager::upload_new_file(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                                      int64_t group_id, const std::string& remark,
                                      const std::string& additional_info) {
  LOG_INFO("upload new file[path: {}] to server [enterprise_id: {} server_parent_id: {} group_id: {} remark: {}]",
           local_path, enterprise_id, server_parent_id, group_id, remark);
  // Slots three to five say where the upload goes: existing file, parent folder, collection. Each
  // of the three upload methods fills one and zeroes the others. For an id of 42, a new file
  // passes 0, 42, 0; a new version passes 42, 0, 0; a collection upload passes 0, 0, 42. All are
  // int64_t, so a misplaced id compiles and changes the kind of upload.
  transferee->upload_file(local_path, enterprise_id, 0, server_parent_id, 0, group_id, remark, additional_info);
}

void TransferManager::upload_file_for_new_version(const std::string& local_path, int64_t enterprise_id,
                                                  int64_t server_id, int64_t group_id, const std::string& remark,
                                                  const std::string& additional_info) {
  LOG_INFO(
      "upload local file for new version [path: {}] to server [enterprise_id: {} file_id: {}  group_id: {} "
      "remark:{}]",
      local_path, enterprise_id, server_id, group_id, remark);
  // The file's own id is the target here, so the parent slot stays 0.
  transferee->upload_file(local_path, enterprise_id, server_id, 0, 0, group_id, remark, additional_info);
}

void TransferManager::upload_file_for_collection(const std::string& local_path, int64_t enterprise_id,
                                                 int64_t collection_id, int64_t group_id, const std::string& remark,
                                                 const std::string& additional_info) {
  LOG_INFO(
      "upload local file for new collection [path: {}] to server [enterprise_id: {} collection_id: {}  group_id: {}  "
      "remark: {}]",
      local_path, enterprise_id, collection_id, group_id, remark);
  transferee->upload_file(local_path, enterprise_id, 0, 0, collection_id, group_id, remark, additional_info);
}

void TransferManager::upload_folder(const std::string& local_path, int64_t enterprise_id, int64_t server_parent_id,
                                    int64_t department_id, int64_t archive_id, int64_t group_id,
                                    const std::string& additional_info) {
  LOG_INFO(
      "upload local folder[path: {}] to server[enterprise_id: {} server_parent_id: {}, department_id: {}, archive_id: "
      "{}  group_id: {}]",
      local_path, enterprise_id, server_parent_id, department_id, archive_id, group_id);
  // Parent, department and archive ids are forwarded together, without a check that they fit each
  // other. Unlike the file uploads, this operation takes no remark.
  transferee->upload_folder(local_path, enterprise_id, server_parent_id, department_id, archive_id, group_id,
                            additional_info);
}

}  // namespace tidewell
