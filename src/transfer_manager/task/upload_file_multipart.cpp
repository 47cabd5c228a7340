// The multipart route of a file upload: the upload server takes the file as numbered blocks of
// the size the service chose, each with its SHA-1, and a finishing request with the list of
// parts turns them into the file. The upload is stored (MultiUploadTask) so that a later start
// of the task continues it with the blocks the upload server already holds.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "api/hex.h"
#include "api/json_helper.h"
#include "api/logging.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "transfer_manager/progress/progress_manager.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/task/upload_file_task.h"

namespace tidewell {

namespace {

std::string sha1_of(const std::vector<char>& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  return to_lower_hex(digest, length);
}

Http_client::MultiUploadTuple tuple_of(const MultiUploadTask& record) {
  return Http_client::MultiUploadTuple(record.upload_server, record.upload_id, record.upload_token,
                                       record.checksum);
}

}  // namespace

// What one pass over the file shares with the completion handlers of its blocks.
// State below is protected by `mutex` (the pass lock), except `failed`, which the loop also
// reads without it.
struct upload_file_task::PassState {
  std::mutex mutex;
  int64_t completed = 0;        // blocks present on the upload server or uploaded by this pass
  std::atomic<bool> failed{false};  // a failure of this pass was reported (or the pass stopped)
  bool loop_done = false;       // the loop read and handed out every block
  bool finish_sent = false;     // the finishing request went out
  std::map<int64_t, nlohmann::json> parts;  // the part of each block, by block index
};

void upload_file_task::start_new_multi_upload() {
  auto record = std::make_shared<MultiUploadTask>();
  record->block_size = get_json_value<int64_t>(presign_info, "block_size", 0);
  record->checksum = get_json_value<std::string>(presign_info, "checksum", "");
  record->upload_id = get_json_value<std::string>(presign_info, "upload_id", "");
  record->upload_server = get_json_value<std::string>(presign_info, "upload_server", "");
  record->upload_token = get_json_value<std::string>(presign_info, "upload_token", "");
  record->local_path = file_task->local_path;
  record->sha1 = file_task->sha1;
  record->size = file_size;
  record->task_id = task_id;
  // A block size the pass cannot work with is refused before anything is stored or sent.
  if (record->block_size <= 0 || record->block_size > kMaxBlockSize) {
    multi_upload_file(record, true);
    return;
  }
  upload_id = record->upload_id;
  {
    std::unique_lock<std::shared_mutex> lock(transferee->operation_lock);
    record->id = transferee->storage->add_record(*record, nullptr);
  }
  multi_upload_file(record, true);
}

void upload_file_task::multi_upload_file(std::shared_ptr<MultiUploadTask> record, bool is_new) {
  if (record->block_size <= 0 || record->block_size > kMaxBlockSize) {
    const std::string error = UnknownError(fmt::format("invalid block size {}", record->block_size)).what();
    LOG_ERROR("task[{}] {}", task_id, error);
    finish_task(error);
    return;
  }
  if (is_new) {
    run_pass(record, UploadBloackInfo());
    return;
  }
  auto weak = weak_self();
  get_multi_upload_parts(tuple_of(*record), [weak, record](UploadBloackInfo present) {
    if (auto self = weak.lock()) self->run_step("multipart pass", [&] { self->run_pass(record, present); });
  });
}

void upload_file_task::get_multi_upload_parts(const Http_client::MultiUploadTuple& session,
                                              std::function<void(UploadBloackInfo)> next) {
  auto weak = weak_self();
  transferee->http_client->get_multi_upload_parts(
      session, cancellation_source.get_token(), [weak, next](bool ok, nlohmann::json answer, CurlError& error) {
        auto self = weak.lock();
        if (!self) return;
        self->run_step("get_multi_upload_parts", [&] {
          if (!ok) {
            LOG_ERROR("task[{}] get_multi_upload_parts failed, error msg:{}", self->task_id, error_for_log(error));
            self->upload_error_process(error);
            return;
          }
          UploadBloackInfo parts;
          const auto list = answer.find("upload_parts");
          if (list != answer.end() && list->is_array()) {
            for (const auto& part : *list) {
              parts.emplace(get_json_value<int64_t>(part, "id", 0), part);  // the first one wins
            }
          }
          next(std::move(parts));
        });
      });
}

std::shared_ptr<upload_file_task::BlockInfo> upload_file_task::generate_one_block_info(FileStream& file,
                                                                                       int64_t block_size,
                                                                                       int64_t& counter) {
  if (file.error()) {
    LOG_ERROR("file get error {}", file.last_error_code());
    return nullptr;
  }
  if (file.eof()) {
    LOG_INFO("file eof");
    return nullptr;
  }
  auto block = std::make_shared<BlockInfo>();
  block->index = counter + 1;
  block->data.resize(static_cast<std::size_t>(block_size));
  const std::size_t read = file.read(block->data.data(), 1, block->data.size());
  ++counter;
  if (read == 0) {
    if (file.error()) {
      LOG_ERROR("file get error {}", file.last_error_code());
    } else {
      LOG_INFO("read get size zero");
    }
    return nullptr;
  }
  block->data.resize(read);
  block->sha1 = sha1_of(block->data);
  const int64_t from = (block->index - 1) * block_size;
  LOG_INFO("task[{}] check block [index {}], from {} to {} , block size:{}, sha1:{}", task_id, block->index, from,
           from + static_cast<int64_t>(read) - 1, read, block->sha1);
  return block;
}

bool upload_file_task::block_compare(const UploadBloackInfo& parts, const std::shared_ptr<BlockInfo>& block) {
  const auto it = parts.find(block->index);
  if (it == parts.end()) return false;
  const auto size = get_json_value<uint64_t>(it->second, "size", 0);
  const auto sha1 = get_json_value<std::string>(it->second, "sha1", "");
  if (size != block->data.size()) {
    LOG_INFO("block [index {}] uploaded but size mismatch {} <-> {}", block->index, size, block->data.size());
    return false;
  }
  if (sha1 != block->sha1) {
    LOG_INFO("block [index {}] uploaded but sha1 mismatch {} <-> {}", block->index, sha1, block->sha1);
    return false;
  }
  LOG_INFO("block [index {}] already uploaded", block->index);
  return true;
}

void upload_file_task::run_pass(std::shared_ptr<MultiUploadTask> record, const UploadBloackInfo& present) {
  // Everything the pass needs is copied now: a recovery reached from one of its blocks may
  // restart the task (and change the members) while this loop is still reading.
  const int64_t size = file_size;
  const int64_t block_size = record->block_size;
  const int64_t blocks = block_size != 0 ? (block_size + size - 1) / block_size : 0;
  const auto session = tuple_of(*record);
  const std::string sha1 = record->sha1;
  const auto token = cancellation_source.get_token();
  auto state = std::make_shared<PassState>();
  auto weak = weak_self();

  // The pass reads the file through a handle of its own.
  auto file = std::make_shared<FileStream>();
  std::string stop_error;
  if (!file->open(FileHelper::get_platform_path(std::filesystem::path(file_task->local_path)), "rb")) {
    stop_error = FilesystemError(file->last_error_code()).what();
  } else if (FileHelper::get_stream_size(file) != size) {
    // get_stream_size leaves the stream at its start.
    stop_error = UnknownError("file is changed, please try again").what();
  }

  int64_t counter = 0;
  while (stop_error.empty()) {
    if (state->failed) break;
    if (token.is_canceled()) {
      stop_error = UserCanceled().what();
      break;
    }
    if (counter == blocks) {
      // Every block was handed out; the file must end here.
      char extra = 0;
      if (file->read(&extra, 1, 1) != 0) stop_error = UnknownError("file is changed, please try again").what();
      break;
    }
    auto block = generate_one_block_info(*file, block_size, counter);
    const int64_t expected = block ? std::min(block_size, size - (block->index - 1) * block_size) : 0;
    if (!block || static_cast<int64_t>(block->data.size()) != expected) {
      stop_error = file->error() ? FilesystemError(file->last_error_code()).what()
                                 : UnknownError("file is changed, please try again").what();
      break;
    }
    auto sub = progress_guard->create_sub();
    const int64_t index = block->index;
    const int64_t bytes = static_cast<int64_t>(block->data.size());
    if (block_compare(present, block)) {
      sub->update(bytes);
      sub->mark_as_finished();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->parts[index] = present.at(index);
      ++state->completed;
      continue;
    }

    LOG_INFO("task[{}] upload block [index {}]", task_id, index);
    // Bytes of the block's current attempt, also read by its completion.
    auto sent = std::make_shared<int64_t>(0);
    ProgressCallback progress = capped_progress(sub, bytes, sent);
    std::string block_sha1 = block->sha1;
    transferee->http_client->upload_block(
        session, index, block_sha1, std::move(block->data), std::move(progress), token,
        [state, weak, sub, sent, session, sha1, blocks, index, bytes](bool ok, nlohmann::json answer,
                                                                      CurlError& error) {
          std::lock_guard<std::mutex> lock(state->mutex);
          auto self = weak.lock();
          if (!self) return;
          if (!ok) {
            // The first failure of the pass is reported, still under the pass lock.
            if (!state->failed.exchange(true)) {
              self->run_step("block upload", [&] { self->upload_error_process(error); });
            }
            return;
          }
          // A block sent without progress reports (small bodies go out in one piece) still
          // counts whole once it is in.
          if (*sent < bytes) {
            sub->update(bytes - *sent);
            *sent = bytes;
          }
          sub->mark_as_finished();
          const auto part = answer.find("upload_part");
          state->parts[index] = part == answer.end() ? nlohmann::json() : *part;
          ++state->completed;
          if (state->completed == blocks && state->loop_done && !state->finish_sent && !state->failed) {
            state->finish_sent = true;
            self->run_step("finish_upload", [&] { self->send_finish_request(state, session, sha1); });
          }
        });
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  if (!stop_error.empty()) {
    // A pass that stops early ends the task; the failures of blocks still in flight stay silent.
    if (state->failed.exchange(true)) return;
    lock.unlock();
    LOG_ERROR("task[{}] multipart pass stopped: {}", task_id, stop_error);
    finish_task(stop_error);
    return;
  }
  if (state->failed) return;
  state->loop_done = true;
  if (state->completed == blocks && !state->finish_sent) {
    state->finish_sent = true;
    send_finish_request(state, session, sha1);
  }
}

void upload_file_task::send_finish_request(const std::shared_ptr<PassState>& state,
                                           const Http_client::MultiUploadTuple& session, const std::string& sha1) {
  // Each block index once, in order.
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& [index, part] : state->parts) parts.push_back(part);
  auto weak = weak_self();
  transferee->http_client->finish_multi_upload(
      session, parts, file_info_.file_name, sha1, file_task->server_parent_id, cancellation_source.get_token(),
      [weak](bool ok, nlohmann::json answer, CurlError& error) {
        auto self = weak.lock();
        if (!self) return;
        self->run_step("finish_upload", [&] {
          if (!ok) {
            self->upload_error_process(error);
            return;
          }
          self->file_info_.server_id = get_json_value<int64_t>(answer, "id", 0);
          self->file_info_.file_name = get_json_value<std::string>(answer, "name", "");
          self->finish_task("");
        });
      });
}

}  // namespace tidewell
