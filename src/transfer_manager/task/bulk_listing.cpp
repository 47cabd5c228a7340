#include "transfer_manager/task/bulk_listing.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <mutex>

#include "api/json_helper.h"
#include "api/logging.h"
#include "error/error.h"
#include "http_client/src/http_client.h"

namespace tidewell {

namespace {

// Reads one id-list member; false when it is neither absent, null nor an array of integers.
bool read_ids(const nlohmann::json& answer, const char* key, std::vector<int64_t>& ids) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  ids.reserve(it->size());
  for (const auto& element : *it) {
    if (!element.is_number_integer()) return false;
    ids.push_back(element.get<int64_t>());
  }
  return true;
}

// Moves an answer's "folders" or "files" to the end of `out`; false when the member is neither
// absent, null nor an array.
bool append_entries(nlohmann::json& answer, const char* key, std::vector<nlohmann::json>& out) {
  const auto it = answer.find(key);
  if (it == answer.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  auto& entries = it->get_ref<nlohmann::json::array_t&>();
  out.insert(out.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
  return true;
}

// What the sending loop and every answer handler of one listing share.
// The handlers decide under `mutex` and hand on (on_complete, on_failure, the cancellation)
// after releasing it: what the owner does next may wait a long time and take its own locks.
struct ListingState {
  ListingState(BulkListing&& l) : listing(std::move(l)) {}

  // Fixed before the first request goes out: the callbacks, ids for the log, the owner.
  BulkListing listing;
  int64_t cycle_times = 0;

  // Set once, under mutex, at the first failed or unreadable answer; the sending loop reads it
  // without the mutex to stop early.
  std::atomic<bool> failed{false};

  std::mutex mutex;
  // State below is protected by mutex.
  ChildrenInfo children;
  int64_t answers = 0;
};

// What one answer leads to, decided under the state's mutex and done after it is released.
enum class Outcome { none, failed, complete };

// Records one answer, its entries moved out of it; the caller holds the state's mutex.
// `error_text` is set for a failure.
Outcome record_answer(ListingState& state, bool ok, nlohmann::json& answer, const CurlError& error,
                      std::string& error_text) {
  ++state.answers;
  if (state.failed) return Outcome::none;
  if (!ok) {
    state.failed = true;
    error_text = error.get_error_msg();
    return Outcome::failed;
  }
  if (state.listing.log_every_twentieth && state.answers % 20 == 0) {
    LOG_INFO("task[{}] get_bulk_synced_info success, cur_cycle_times:{}", state.listing.task_id, state.answers);
  }
  bool readable = answer.is_null() || answer.is_object();
  if (readable && answer.is_object()) {
    readable = append_entries(answer, "folders", *state.children.folders) &&
               append_entries(answer, "files", *state.children.files);
  }
  if (!readable) {
    // An answer that cannot be read would hand on a listing with holes in it.
    state.failed = true;
    error_text = UnknownError("unreadable answer of get_bulk_synced_info").what();
    return Outcome::failed;
  }
  return state.answers == state.cycle_times ? Outcome::complete : Outcome::none;
}

void on_answer(const std::shared_ptr<ListingState>& state, bool ok, nlohmann::json& answer,
               const CurlError& error) {
  auto owner = state->listing.owner.lock();
  if (!owner) return;
  Outcome outcome = Outcome::none;
  std::string error_text;
  ChildrenInfo children;
  {
    std::lock_guard lock(state->mutex);
    outcome = record_answer(*state, ok, answer, error, error_text);
    // Every answer is in: nothing writes the entries any more.
    if (outcome == Outcome::complete) children = state->children;
  }
  const BulkListing& listing = state->listing;
  if (outcome == Outcome::failed) {
    listing.cancellation_source.cancel();
    LOG_ERROR("task[{}] get_bulk_synced_info failed, error msg:{}", listing.task_id, error_text);
    if (listing.on_failure) listing.on_failure(error_text);
  } else if (outcome == Outcome::complete && listing.on_complete) {
    listing.on_complete(children);
  }
}

}  // namespace

int64_t bulk_cycle_times(std::size_t folder_count, std::size_t file_count) {
  const auto batches = [](std::size_t count) { return static_cast<int64_t>((count + kBulkBatchIds - 1) / kBulkBatchIds); };
  return std::max(batches(folder_count), batches(file_count));
}

bool read_children_ids(const nlohmann::json& answer, std::string& secure_token,
                       std::vector<int64_t>& folder_ids, std::vector<int64_t>& file_ids) {
  folder_ids.clear();
  file_ids.clear();
  secure_token = get_json_value<std::string>(answer, "secure_token", "");
  if (!answer.is_object() || !read_ids(answer, "folders", folder_ids) || !read_ids(answer, "files", file_ids)) {
    folder_ids.clear();
    file_ids.clear();
    return false;
  }
  return true;
}

void run_bulk_listing(BulkListing listing) {
  auto state = std::make_shared<ListingState>(std::move(listing));
  BulkListing& l = state->listing;
  state->cycle_times = bulk_cycle_times(l.folder_ids.size(), l.file_ids.size());
  LOG_INFO("task[{}] get_bulk_synced_info folder_ids.size:{}, file_ids.size:{}, cycle_times:{}", l.task_id,
           l.folder_ids.size(), l.file_ids.size(), state->cycle_times);

  if (state->cycle_times == 0) {
    auto owner = l.owner.lock();
    if (owner && l.on_complete) l.on_complete(state->children);
    return;
  }

  // The id lists belong to this loop alone; the handlers never touch them. The client stays
  // with the loop: the shared state travels inside the client's requests and must not hold it.
  const std::shared_ptr<Http_client> client = std::move(l.client);
  const auto token = l.cancellation_source.get_token();
  auto take = [](std::vector<int64_t>& from) {
    std::vector<int64_t> batch;
    batch.reserve(std::min(from.size(), kBulkBatchIds));
    while (!from.empty() && batch.size() < kBulkBatchIds) {
      batch.push_back(from.back());
      from.pop_back();
    }
    return batch;
  };
  while (!state->failed) {
    if (token.is_canceled()) break;
    if (l.folder_ids.empty() && l.file_ids.empty()) break;
    auto folders = take(l.folder_ids);
    auto files = take(l.file_ids);
    client->get_bulk_synced_info(folders, files, l.secure_token, token, l.queries,
                              [state](bool ok, nlohmann::json answer, CurlError& error) {
                                on_answer(state, ok, answer, error);
                              });
  }
}

}  // namespace tidewell
