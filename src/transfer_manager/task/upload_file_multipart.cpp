// The multipart route of a file upload: the upload server takes the file as numbered blocks of
// the size the service chose, each with its SHA-1, and a finishing request with the list of
// parts turns them into the file. The upload is stored (MultiUploadTask) so that a later start
// of the task continues it with the blocks the upload server already holds.
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// The blocks of `block_size` bytes (> 0) that make `size` bytes, the last one possibly short.
int64_t block_count(int64_t size, int64_t block_size) {
  return size / block_size + (size % block_size != 0 ? 1 : 0);
}

// Why a pass cannot work with this block size for a file of `size` bytes; empty when it can.
std::string block_size_error(int64_t block_size, int64_t size) {
  if (block_size <= 0 || block_size > upload_file_task::kMaxBlockSize) {
    return UnknownError(fmt::format("invalid block size {}", block_size)).what();
  }
  const int64_t blocks = block_count(size, block_size);
  if (blocks > upload_file_task::kMaxBlockCount) {
    return UnknownError(fmt::format("block size {} makes {} blocks, more than {}", block_size, blocks,
                                    upload_file_task::kMaxBlockCount))
        .what();
  }
  return std::string();
}

}  // namespace

// What one pass over the file shares with the threads that read its blocks and the completion
// handlers of its block uploads.
struct upload_file_task::PassState {
  // Set when the pass begins, read-only after.
  std::shared_ptr<FileStream> file;  // the pass's own handle
  int64_t size = 0;
  int64_t block_size = 0;
  int64_t blocks = 0;
  Http_client::MultiUploadTuple session;
  std::string sha1;
  UploadBloackInfo present;  // blocks the upload server listed
  // The pass's requests run on this token, linked to the task's; the first failure cancels
  // it, so the blocks still in flight stop instead of running through their retries.
  pplx::cancellation_token_source source;

  // State below is protected by `mutex` (the pass lock). No request is sent and no recovery
  // runs while it is held.
  std::mutex mutex;
  std::condition_variable room;  // a block of the window completed, or the pass stopped
  int64_t next_index = 1;    // the next block to read
  int64_t in_flight = 0;     // blocks being read, hashed, ready or sent
  int64_t sending = 0;       // blocks being sent
  std::deque<std::shared_ptr<BlockInfo>> ready;  // read and hashed, waiting for an upload slot
  int64_t completed = 0;     // blocks present on the upload server or uploaded by this pass
  bool tail_checked = false;  // the loop handed out every block and found the file ends there
  bool stopped = false;      // a failure was reported or the pass stopped: nothing more is queued
  bool finish_sent = false;  // the finishing request went out
  int64_t silent_failures = 0;      // failures after the reported one
  std::string last_silent_failure;  // the text of the last of them
  std::map<int64_t, nlohmann::json> parts;  // the part of each block, by block index

  // True (once) when every block is in and the finishing request may go out.
  bool take_finish() {
    if (stopped || finish_sent || !tail_checked || completed != blocks || in_flight != 0) return false;
    finish_sent = true;
    return true;
  }
  nlohmann::json parts_list() const {
    // Each block index once, in order.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& entry : parts) list.push_back(entry.second);
    return list;
  }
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
  // A block size the pass cannot work with (or one that makes too many blocks) is refused before
  // anything is stored or sent.
  if (!block_size_error(record->block_size, file_size).empty()) {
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
  const std::string error = block_size_error(record->block_size, file_size);
  if (!error.empty()) {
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
  // This completion, a block's and the finishing request's hold the task until they have run, as
  // the direct upload's does: a task that the engine stopped and let go of still reaches the
  // recovery and its finishing.
  auto self = shared_self();
  transferee->http_client->get_multi_upload_parts(
      session, cancellation_source.get_token(), [self, next](bool ok, nlohmann::json answer, CurlError& error) {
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

std::shared_ptr<upload_file_task::BlockInfo> upload_file_task::generate_one_block_info(
    FileStream& file, std::shared_ptr<BlockInfo> block, int64_t block_size) {
  const int64_t length = static_cast<int64_t>(block->data.size());
  const int64_t from = (block->index - 1) * block_size;
  const int64_t read = file.read_at(from, block->data.data(), block->data.size());
  if (read < 0) {
    LOG_ERROR("file get error {}", file.last_error_code());
    return nullptr;
  }
  if (read == 0) {
    LOG_INFO("read get size zero");
    return nullptr;
  }
  if (read < length) LOG_INFO("file eof");
  block->data.resize(static_cast<std::size_t>(read));
  block->sha1 = sha1_of(block->data);
  LOG_INFO("task[{}] check block [index {}], from {} to {} , block size:{}, sha1:{}", task_id, block->index, from,
           from + read - 1, read, block->sha1);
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
  // restart the task (and change the members) while blocks of this pass are still in flight.
  auto state = std::make_shared<PassState>();
  state->size = file_size;
  state->block_size = record->block_size;
  state->blocks = block_count(state->size, state->block_size);
  state->session = tuple_of(*record);
  state->sha1 = record->sha1;
  state->present = present;
  auto task_token = cancellation_source.get_token();
  state->source = pplx::cancellation_token_source::create_linked_source(task_token);

  // The pass reads the file through a handle of its own.
  state->file = std::make_shared<FileStream>();
  if (!state->file->open_regular(FileHelper::get_platform_path(std::filesystem::path(file_task->local_path)))) {
    stop_pass(state, FilesystemError(state->file->last_error_code()).what());
    return;
  }
  if (state->file->handle_size() != state->size) {
    stop_pass(state, UnknownError("file is changed, please try again").what());
    return;
  }
  pump_blocks(state);
}

void upload_file_task::pump_blocks(const std::shared_ptr<PassState>& state) {
  const auto token = state->source.get_token();
  // A cancelled pass (the task's token, or the pass's own first failure) wakes the loop.
  const auto registration = token.register_callback([state] {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->room.notify_all();
  });
  struct Deregister {
    const pplx::cancellation_token& token;
    const pplx::cancellation_token_registration& registration;
    ~Deregister() { token.deregister_callback(registration); }
  } deregister{token, registration};

  for (;;) {
    int64_t index = 0;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      // Waits for room in the window; the finishing check below is a safety net for a task
      // that ended by another route.
      while (!state->stopped && !finishing_ && !token.is_canceled() &&
             state->in_flight >= kBlocksInFlight + kBlocksReadAhead) {
        state->room.wait_for(lock, std::chrono::seconds(1));
      }
      if (state->stopped || finishing_) return;
      if (!token.is_canceled() && state->next_index > state->blocks) break;
      if (!token.is_canceled()) {
        index = state->next_index++;
        ++state->in_flight;
      }
    }
    if (token.is_canceled()) {
      stop_pass(state, UserCanceled().what());
      return;
    }
    // The block's memory is reserved here, on the loop's thread, so that the blocks of a pass
    // come from one heap: a block freed by its completion is taken again by a later one, instead
    // of every thread that reads a block keeping freed blocks of its own. Filling it is left to
    // the block's task.
    auto block = std::make_shared<BlockInfo>();
    block->index = index;
    try {
      block->data.reserve(static_cast<std::size_t>(
          std::min(state->block_size, state->size - (index - 1) * state->block_size)));
    } catch (const std::exception& e) {
      release_block(state);
      stop_pass(state, error_text_of(e));
      return;
    }
    // The block is read and hashed on a task of its own, so the blocks of the window are hashed
    // side by side; send_block then sends it, or leaves it ready for the next upload that ends.
    auto weak = weak_self();
    pplx::create_task([weak, state, block] {
      auto self = weak.lock();
      if (!self) {
        std::lock_guard<std::mutex> lock(state->mutex);
        --state->in_flight;
        state->stopped = true;
        state->room.notify_all();
        return;
      }
      self->run_step("multipart block", [&] { self->send_block(state, block); });
    });
  }

  // Every block was handed out; the file must end here.
  char extra = 0;
  const int64_t read = state->file->read_at(state->size, &extra, 1);
  if (read != 0) {
    stop_pass(state, read < 0 ? FilesystemError(state->file->last_error_code()).what()
                              : UnknownError("file is changed, please try again").what());
    return;
  }
  nlohmann::json parts;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->tail_checked = true;
    if (!state->take_finish()) return;
    parts = state->parts_list();
  }
  run_step("finish_upload", [&] { send_finish_request(parts, state->session, state->sha1); });
}

void upload_file_task::send_block(const std::shared_ptr<PassState>& state, std::shared_ptr<BlockInfo> block) {
  const auto token = state->source.get_token();
  const int64_t index = block->index;
  // Within the memory the loop reserved.
  const auto expected =
      static_cast<std::size_t>(std::min(state->block_size, state->size - (index - 1) * state->block_size));
  // Nothing more is read or sent once the pass stopped (a failure, a stop) or was cancelled:
  // the block gives back its slot, and a cancellation not yet reported stops the pass.
  const auto halted = [&] {
    bool stopped = false;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      stopped = state->stopped || finishing_;
    }
    if (!stopped && !token.is_canceled()) return false;
    release_block(state);
    if (!stopped) stop_pass(state, UserCanceled().what());
    return true;
  };
  if (halted()) return;
  std::string failure;
  try {
    block->data.resize(expected);
    block = generate_one_block_info(*state->file, std::move(block), state->block_size);
    if (!block || block->data.size() != expected) {
      failure = state->file->last_error_code() != 0 && !block
                    ? FilesystemError(state->file->last_error_code()).what()
                    : UnknownError("file is changed, please try again").what();
    }
  } catch (const std::exception& e) {
    failure = error_text_of(e);
  }
  if (!failure.empty()) {
    release_block(state);
    stop_pass(state, failure);
    return;
  }

  const int64_t bytes = static_cast<int64_t>(block->data.size());
  if (block_compare(state->present, block)) {
    auto sub = progress_guard->create_sub();
    sub->update(bytes);
    sub->mark_as_finished();
    nlohmann::json parts;
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->parts[index] = state->present.at(index);
      ++state->completed;
      --state->in_flight;
      state->room.notify_all();
      if (!state->take_finish()) return;
      parts = state->parts_list();
    }
    run_step("finish_upload", [&] { send_finish_request(parts, state->session, state->sha1); });
    return;
  }

  if (halted()) return;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopped) {
      --state->in_flight;
      return;
    }
    // Every upload slot is taken: the next upload that ends sends this block. One is always
    // in flight then, so the block is sent or given back when it ends.
    if (state->sending >= kBlocksInFlight) {
      state->ready.push_back(std::move(block));
      return;
    }
    ++state->sending;
  }
  upload_block(state, std::move(block));
}

void upload_file_task::upload_block(const std::shared_ptr<PassState>& state, std::shared_ptr<BlockInfo> block) {
  const auto token = state->source.get_token();
  const int64_t index = block->index;
  const int64_t bytes = static_cast<int64_t>(block->data.size());
  auto sub = progress_guard->create_sub();
  LOG_INFO("task[{}] upload block [index {}]", task_id, index);
  // Bytes of the block's current attempt, also read by its completion.
  auto sent = std::make_shared<int64_t>(0);
  ProgressCallback progress = capped_progress(sub, bytes, sent);
  const std::string block_sha1 = block->sha1;
  auto self = shared_self();
  transferee->http_client->upload_block(
      state->session, index, block_sha1, std::move(block->data), std::move(progress), token,
      [state, self, sub, sent, index, bytes](bool ok, nlohmann::json answer, CurlError& error) {
        if (ok) {
          // A block sent without progress reports (small bodies go out in one piece) still
          // counts whole once it is in.
          if (*sent < bytes) {
            sub->update(bytes - *sent);
            *sent = bytes;
          }
          sub->mark_as_finished();
        }
        self->on_block_done(state, index, ok, answer, error);
      });
}

void upload_file_task::on_block_done(const std::shared_ptr<PassState>& state, int64_t index, bool ok,
                                     const nlohmann::json& answer, CurlError& error) {
  bool report = false;
  nlohmann::json parts;
  bool finish = false;
  int64_t silent = 0;
  std::string silent_text;
  std::shared_ptr<BlockInfo> next;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    --state->in_flight;
    --state->sending;
    state->room.notify_all();
    if (ok) {
      const auto part = answer.find("upload_part");
      state->parts[index] = part == answer.end() ? nlohmann::json() : *part;
      ++state->completed;
      finish = state->take_finish();
      if (finish) parts = state->parts_list();
    } else if (!state->stopped) {
      state->stopped = true;
      report = true;
    } else {
      ++state->silent_failures;
      state->last_silent_failure = error.get_error_msg();
    }
    if (state->stopped) {
      // Blocks that were waiting for an upload slot are never sent.
      state->in_flight -= static_cast<int64_t>(state->ready.size());
      state->ready.clear();
    } else if (!state->ready.empty()) {
      next = std::move(state->ready.front());
      state->ready.pop_front();
      ++state->sending;
    }
    // The failures that followed the reported one are logged once, when the last block is back.
    if (state->stopped && state->in_flight == 0 && state->silent_failures > 0) {
      silent = state->silent_failures;
      silent_text = std::move(state->last_silent_failure);
      state->silent_failures = 0;
    }
  }
  if (silent > 0) {
    LOG_ERROR("task[{}] {} more block uploads of the stopped pass failed, the last: {}", task_id, silent,
              silent_text);
  }
  if (next) upload_block(state, std::move(next));
  if (report) {
    // The first failure of the pass: the blocks still in flight are called back, and the
    // recovery runs without the pass lock (it may hash the file, wait for the service or start
    // a new pass).
    state->source.cancel();
    run_step("block upload", [&] { upload_error_process(error); });
    return;
  }
  if (finish) run_step("finish_upload", [&] { send_finish_request(parts, state->session, state->sha1); });
}

void upload_file_task::release_block(const std::shared_ptr<PassState>& state) {
  std::lock_guard<std::mutex> lock(state->mutex);
  --state->in_flight;
}

void upload_file_task::stop_pass(const std::shared_ptr<PassState>& state, const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->stopped) return;
    state->stopped = true;
    state->room.notify_all();
  }
  // The failures of blocks still in flight stay silent.
  state->source.cancel();
  LOG_ERROR("task[{}] multipart pass stopped: {}", task_id, error);
  finish_task(error);
}

void upload_file_task::send_finish_request(const nlohmann::json& parts, const Http_client::MultiUploadTuple& session,
                                           const std::string& sha1) {
  auto self = shared_self();
  transferee->http_client->finish_multi_upload(
      session, parts, file_info_.file_name, sha1, file_task->server_parent_id, create_request_stop(),
      [self](bool ok, nlohmann::json answer, CurlError& error) {
        self->run_step("finish_upload", [&] {
          if (!ok) {
            self->upload_error_process(error);
            return;
          }
          self->finish_with_answer(answer, "finish_upload");
        });
      });
}

}  // namespace tidewell
