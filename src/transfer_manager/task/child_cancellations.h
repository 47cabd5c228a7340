#pragma once
// The cancellation sources of a folder task's children.
#include <pplx/pplxcancellation_token.h>

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace tidewell {

// Each child of a folder gets a cancellation source of its own that the folder's token cancels:
// stopping the folder reaches every child, stopping a child stops only that child. A child's link
// to the folder's token goes when the child has ended (unlink). pplx's create_linked_source would
// leave each child's source registered with the folder's token for as long as that token lives,
// so that a running folder held on to every child it ever ran.
class ChildCancellations {
 public:
  explicit ChildCancellations(pplx::cancellation_token folder_token);
  // Unlinks the children still linked; like unlink, it may wait for a cancellation of the folder
  // running on another thread.
  ~ChildCancellations();
  ChildCancellations(const ChildCancellations&) = delete;
  ChildCancellations& operator=(const ChildCancellations&) = delete;

  // A new source for `child_id`, cancelled with the folder's token (at once if that is cancelled
  // already). A child linked again gets a new source, and its earlier one is unlinked.
  pplx::cancellation_token_source link(int64_t child_id);
  // Unlinks `child_id`; false when it is not linked (never was, or was unlinked already). It may
  // wait for a cancellation of the folder that is running on another thread to finish calling the
  // child's callbacks, so the caller holds no lock those callbacks take.
  bool unlink(int64_t child_id);
  // Number of children linked.
  std::size_t linked() const;

 private:
  const pplx::cancellation_token folder_token_;
  mutable std::mutex mutex_;  // a leaf: nothing else is taken under it
  std::unordered_map<int64_t, pplx::cancellation_token_registration> links_;  // guarded by mutex_
};

}  // namespace tidewell
