#pragma once
// The listing of everything the service holds below one of its folders, shared by the two
// folder tasks: the answer of "get_children_ids" read into id lists, and the bulk listing that
// asks "bulk_synced_info" for the entries of those ids in batches and hands the collected
// entries on once.
//
// Bulk listing, as a chain:
//
//   caller's thread:  run_bulk_listing() --sends batch 1..n without waiting--> Http_client
//                     (the client may hold the sending loop while its request class is full;
//                      the loop stops at the first failure or when the token is cancelled)
//   HTTP callbacks:   each answer, under the listing's mutex, counts and appends its entries;
//                     the first failed (or unreadable) answer cancels the token source and calls
//                     on_failure once; the answer that completes the count without any failure
//                     calls on_complete once, on its own thread. Both run after the mutex is
//                     released, so they may wait and take any lock.
//
// Nothing is handed on after a failure, and nothing at all when the owner is gone.
#include <pplx/pplxtasks.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tidewell {

class Http_client;

// The entries below a service folder, gathered from every batch of one bulk listing, in the
// order the answers were processed. Copies share the two vectors.
struct ChildrenInfo {
  std::shared_ptr<std::vector<nlohmann::json>> folders = std::make_shared<std::vector<nlohmann::json>>();
  std::shared_ptr<std::vector<nlohmann::json>> files = std::make_shared<std::vector<nlohmann::json>>();
};

// The most folder ids, and the most file ids, one bulk request carries.
inline constexpr std::size_t kBulkBatchIds = 500;

// Number of bulk requests for these list sizes: the larger of the two counts divided by 500,
// rounded up (0 when both are empty).
int64_t bulk_cycle_times(std::size_t folder_count, std::size_t file_count);

// The answer of "get_children_ids": "secure_token" (text, "" when absent) and the ids of
// "folders" and "files" in the answer's order (an absent or null member gives none). Returns
// false, with the lists left empty, when a member is neither null nor an array of integers.
bool read_children_ids(const nlohmann::json& answer, std::string& secure_token,
                       std::vector<int64_t>& folder_ids, std::vector<int64_t>& file_ids);

struct BulkListing {
  using Queries = std::vector<std::pair<std::string, std::string>>;

  int64_t task_id = 0;                  // the "task[{}] " prefix of the log lines
  std::shared_ptr<Http_client> client;  // sends the batches
  std::string secure_token;             // from "get_children_ids", the same for every batch
  // Consumed by run_bulk_listing: batches are taken from their ends, last id first.
  std::vector<int64_t> folder_ids;
  std::vector<int64_t> file_ids;
  // Its token goes with every request; the listing cancels it at the first failure so the other
  // requests end early.
  pplx::cancellation_token_source cancellation_source;
  Queries queries;  // a copy goes with every request
  // The task that owns the listing. Once it is gone the handlers do nothing; while a handler
  // calls on_complete or on_failure it holds the owner, so these may use it directly.
  std::weak_ptr<void> owner;
  // The listing is complete: every batch answered and none failed. Runs at most once.
  std::function<void(ChildrenInfo)> on_complete;
  // The first failed batch, with the request's error text, after the Error line
  // "get_bulk_synced_info failed, error msg:{}". Runs at most once; the caller finishes its task.
  std::function<void(const std::string& error_text)> on_failure;
  // Logs "get_bulk_synced_info success, cur_cycle_times:{}" for every successful answer whose
  // count is a multiple of 20.
  bool log_every_twentieth = false;
};

// Runs one bulk listing; returns when every batch has been handed to the client (or the
// sending stopped). With nothing to list, on_complete runs at once on the calling thread.
void run_bulk_listing(BulkListing listing);

}  // namespace tidewell
