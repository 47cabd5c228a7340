#pragma once
// The transfer task that puts one local file into a folder of the service: as a new file, as a
// new version of a server file, or into a collection, as its UploadFileTask record says.
//
// The asynchronous chain of one start (every arrow is a request; its completion runs on one of
// the HTTP client's short background tasks, through a weak reference to the task unless said):
//
//   start_task()                       [engine's starting task, or a recovery restart]
//     |-- generate_file_info: open, size, whole-file SHA-1, batch id; store size and SHA-1
//     |-- a stored multipart upload of this file (task, path, SHA-1, size)?
//     |     yes -> get_uploads -> pass (below)
//     '-- no  -> (resumed task, once per object) is_file_exist by folder, name and SHA-1
//                  |-- held -> finish_task("")
//                  '-- not held -> try_fast_upload (new files of 5242880 bytes or more only)
//                  |-- the service holds the content -> finish_task("")
//                  '-- not held -> start_multi_upload (once per object: presign_info)
//                        |-- failed -> finish_task(error)
//                        |-- "multi" false -> direct upload (one form POST; the completion
//                        |                    holds a strong reference) -> finish_task("")
//                        '-- "multi" true  -> store the multipart record -> pass (below)
//
//   pass (upload_file_multipart.cpp), its loop on the thread that begins it:
//     reads the file through a handle of its own, each block at the block's offset on a
//     background task of its own, where it is also hashed; blocks the upload server already
//     lists with the same size and SHA-1 are counted, the others go to multi_upload. The loop
//     keeps at most kBlocksInFlight + kBlocksReadAhead blocks read, hashed, ready or sent (at
//     most kBlocksInFlight sent at a time) and waits for a completion (or a stop) when its
//     window is full, so the memory of a pass does not grow with the block count. The last of {the loop's end, the last block's completion} sends
//     finish_upload, once per pass, with every block index once and in order -> finish_task("").
//     A pass that stops early (cancelled, read error, file changed size) finishes the task with
//     an error. The first failed block stops the pass (nothing more is queued, the blocks still
//     in flight are cancelled) and goes to upload_error_process outside the pass lock; later
//     failures of that pass are counted and logged once, when its last block is back.
//
//   The completions of the requests whose failure goes to the recovery (the direct upload,
//   get_uploads, each block, finish_upload) and of the fast upload hold a strong reference to the
//   task until they have run: a task the engine paused or cancelled, and let go of, still ends
//   through the recovery and its finishing, which stores what it sent.
//
//   The three requests from which the service creates the file (the fast upload, the direct
//   upload, finish_upload) are not given up by a pause once they have gone out whole: the
//   service may store the file after the client left. The paused task waits for the answer and
//   stores it as it would have (create_request_stop); cancel, remove and the engine's close
//   still give them up.
//
//   Every failed request of the direct or multipart route goes to upload_error_process
//   (upload_error_recovery.cpp), which finishes the task, restarts it on this object
//   (start_task() again, on the failing request's thread) or asks the service one more
//   question first (existence check, new upload token). At most two restarts per object.
//
//   An answer that ends an upload (direct upload, finish_upload, a fast-upload hit, an existence
//   check that finds the file) names the file's id (1 or more); one without keeps the record's
//   earlier id (a new version), and for a new file, which has none, ends the task with an error
//   that quotes the answer.
//
//   finish_task: once per object; stores the record, display name, transferred size and the
//   result under the engine's operation lock (a stopped task that ends with an error stores no
//   result: the engine recorded the pause or cancellation), then runs the base protocol.
//
// Locking: the members below are not locked. One step of the chain touches them at a time: the
// chain is a sequence of requests, each issued after the previous one completed, and a restart
// runs on the thread of the failure that caused it. The one overlap is a multipart pass, whose
// blocks complete on several threads and may run on while a failure restarts the task: a pass
// copies what it needs when it begins and keeps its own state (PassState) under its own lock,
// and its loop and block tasks touch no member but the (internally locked) progress guard. A pass that failed
// sends no finish_upload, so nothing of it reads file_info_ after a restart.
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_client/src/http_client.h"
#include "transfer_manager/task/transmission_task.h"

namespace tidewell {

class FileStream;
class UploadFileTask;
struct MultiUploadTask;

class upload_file_task : public transmission_task {
 public:
  struct FileInfo {
    int64_t server_id = 0;  // the file's id on the service; 0 while none is known
    std::string file_name;  // the local name, then the name the service gave
  };

  // One block of a multipart upload, read from the file.
  struct BlockInfo {
    int64_t index = 0;  // 1 for the first block
    std::vector<char> data;
    std::string sha1;  // 40 lower-case hex digits of data
  };

  // Parts the upload server lists, by part number (= block index).
  using UploadBloackInfo = std::unordered_map<int64_t, nlohmann::json>;

  // Files of at least this many bytes are offered to the fast upload.
  static constexpr int64_t kFastUploadMinSize = 5242880;
  // The largest block size accepted from the service.
  static constexpr int64_t kMaxBlockSize = int64_t{1} << 30;
  // The most blocks a multipart upload may have (a pass keeps one part per block until the end).
  static constexpr int64_t kMaxBlockCount = 100000;
  // Block uploads of one multipart pass at a time.
  static constexpr int64_t kBlocksInFlight = 5;
  // Blocks read and hashed ahead of the uploads, so that an upload that ends is followed by the
  // next at once. A pass holds at most kBlocksInFlight + kBlocksReadAhead blocks in memory,
  // whatever the block count.
  static constexpr int64_t kBlocksReadAhead = 2;

  // Stores its arguments; never throws. Always owned by a std::shared_ptr.
  upload_file_task(int64_t id, std::shared_ptr<UploadFileTask> task, std::shared_ptr<ProgressGuard> guard,
                   pplx::cancellation_token_source source, std::shared_ptr<Transferee> transferee,
                   Transmission_type type);
  ~upload_file_task() override;

  void start_task() override;
  // Runs once per object; later calls return at once.
  void finish_task(const std::string& error) override;

  // Opens the file, reads its size and SHA-1 and stores them; false (error_text set) when the
  // file cannot be opened or is no regular file. Throws when hashing is cancelled or fails.
  bool generate_file_info();
  // Hands `next` the service's entry of a file with the same content, or null.
  void try_fast_upload(std::function<void(nlohmann::json)> next);
  // Makes sure presign_info holds the answer to the upload start, then calls `next`.
  void get_presign_info(std::function<void()> next);
  void direct_upload_file(const std::string& url);
  // The multipart route: a new upload (is_new) starts a pass at once; a stored one lists the
  // parts on the upload server first.
  void multi_upload_file(std::shared_ptr<MultiUploadTask> record, bool is_new);
  // Judges a failed request of the upload; see upload_error_recovery.cpp.
  void upload_error_process(CurlError& error);

  void get_multi_upload_parts(const Http_client::MultiUploadTuple& session,
                              std::function<void(UploadBloackInfo)> next);
  // Reads `block` (its index set, its data sized to the bytes expected) from `file` at its
  // offset and hashes it; shorter at the end of the data, empty when nothing could be read.
  std::shared_ptr<BlockInfo> generate_one_block_info(FileStream& file, std::shared_ptr<BlockInfo> block,
                                                     int64_t block_size);
  // True when the upload server already holds this block (same size and SHA-1).
  bool block_compare(const UploadBloackInfo& parts, const std::shared_ptr<BlockInfo>& block);

 private:
  struct PassState;

  std::shared_ptr<upload_file_task> shared_self();
  std::weak_ptr<upload_file_task> weak_self();
  // Runs one step of the chain; an exception it throws finishes the task with its text.
  void run_step(const char* step, const std::function<void()>& body);
  // The route choice once presign_info holds the answer to the upload start.
  void choose_route();
  // Asks the service whether it holds the file (same folder, name and SHA-1): held, the task
  // finishes as uploaded; not held, `absent` runs (while the task is held alive); a failed check
  // ends the task with its error. `after_error`: the upload failed first, and a file found is
  // logged as an error.
  void finish_if_on_service(std::function<void()> absent, bool after_error);
  // The fast upload, then the upload start and the route.
  void fast_or_new_upload();
  void start_new_multi_upload();
  void run_pass(std::shared_ptr<MultiUploadTask> record, const UploadBloackInfo& present);
  // The pass's loop: hands out its blocks, each to a task of its own (send_block), waiting
  // while its window is full; sends the finishing request when every block is in.
  void pump_blocks(const std::shared_ptr<PassState>& state);
  // Reads `block` (index set, its memory reserved) at its offset, hashes it, and counts it
  // (present on the upload server), sends it or, when every upload slot is taken, leaves it
  // ready for the next upload that ends; it holds a slot of the pass's window until counted
  // or back.
  void send_block(const std::shared_ptr<PassState>& state, std::shared_ptr<BlockInfo> block);
  // Uploads a read and hashed block; the caller took its upload slot.
  void upload_block(const std::shared_ptr<PassState>& state, std::shared_ptr<BlockInfo> block);
  // A block upload of the pass completed.
  void on_block_done(const std::shared_ptr<PassState>& state, int64_t index, bool ok, const nlohmann::json& answer,
                     CurlError& error);
  // Gives back the window slot of a block the pass took and will not send.
  static void release_block(const std::shared_ptr<PassState>& state);
  // Stops the pass for a local reason (cancelled, read error, file changed) and finishes the
  // task with `error`, unless a failure already stopped it.
  void stop_pass(const std::shared_ptr<PassState>& state, const std::string& error);
  void send_finish_request(const nlohmann::json& parts, const Http_client::MultiUploadTuple& session,
                           const std::string& sha1);
  // The end of an upload, direct or multipart: the answer names the service's file, and the
  // task finishes as its upload. An answer without a usable id keeps the record's earlier id;
  // where there is none (a new file) it ends the task with an error.
  void finish_with_answer(const nlohmann::json& answer, const char* request);
  // The record names a file of the service already (an upload of a new version).
  bool has_earlier_id() const;
  // Ends the task with an error quoting `answer` of `request`, which says the file is on the
  // service but gives no file id above 0.
  void finish_without_file_id(const nlohmann::json& answer, const char* request);
  // The no-answer branch of the recovery: asks the service whether the file arrived anyway and
  // waits for the answer on the calling thread. A stop of the task does not end that wait; the
  // engine's close and a bound of its own do.
  void recover_without_answer(const std::string& text);
  // Counts one request body's bytes on `guard` and in `sent`, never more than `size`; a body
  // sent again (rewound) starts its count over.
  static ProgressCallback capped_progress(std::shared_ptr<ProgressGuard> guard, int64_t size,
                                          std::shared_ptr<int64_t> sent);
  // The SHA-1 of the file as it is on disk now ("" when it cannot be read).
  std::string current_sha1();
  // True when the file that was sent (the open handle, wherever its path now leads) no longer
  // has the size read at the start.
  bool sent_file_changed() const;
  // Finishes without error as the upload of the service's file `server_id` named `name`.
  void finish_as_uploaded(int64_t server_id, const std::string& name);
  void full_restart();
  void light_restart();
  void finish_file_changed();
  // The local file's name (last component of the normalised path).
  std::string local_file_name() const;
  // A request's error text for the log, secrets masked.
  static std::string error_for_log(const CurlError& error);

  int64_t file_size = 0;
  FileInfo file_info_;
  std::string batch_id;
  std::shared_ptr<FileStream> file_stream;
  std::string upload_id;
  nlohmann::json presign_info;
  std::shared_ptr<UploadFileTask> file_task;
  int error_count = 0;
  // The task's record already held a SHA-1 when this object was made: an earlier start got as
  // far as hashing the file, and may have sent it.
  const bool resumed_;
  bool resume_checked_ = false;
};

}  // namespace tidewell
