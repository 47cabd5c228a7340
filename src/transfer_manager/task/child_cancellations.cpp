#include "transfer_manager/task/child_cancellations.h"

#include <utility>

namespace tidewell {

namespace {

// A folder token that cannot be cancelled (none) has nothing to register with: its children's
// registrations stay empty.
bool registered(const pplx::cancellation_token_registration& registration) {
  return registration != pplx::cancellation_token_registration();
}

}  // namespace

ChildCancellations::ChildCancellations(pplx::cancellation_token folder_token)
    : folder_token_(std::move(folder_token)) {}

ChildCancellations::~ChildCancellations() {
  for (auto& [id, registration] : links_) {
    if (registered(registration)) folder_token_.deregister_callback(registration);
  }
}

pplx::cancellation_token_source ChildCancellations::link(int64_t child_id) {
  pplx::cancellation_token_source source;
  // The registration holds the child's source; it lives until the child is unlinked.
  pplx::cancellation_token_registration registration;
  if (folder_token_.is_cancelable()) registration = folder_token_.register_callback([source] { source.cancel(); });
  pplx::cancellation_token_registration replaced;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = links_.try_emplace(child_id, registration);
    if (!added) {
      replaced = std::move(it->second);
      it->second = std::move(registration);
    }
  }
  if (registered(replaced)) folder_token_.deregister_callback(replaced);
  return source;
}

bool ChildCancellations::unlink(int64_t child_id) {
  pplx::cancellation_token_registration registration;
  {
    std::lock_guard lock(mutex_);
    const auto it = links_.find(child_id);
    if (it == links_.end()) return false;
    registration = std::move(it->second);
    links_.erase(it);
  }
  // Deregistered outside the mutex: it may wait for the folder's cancellation to finish with it.
  if (registered(registration)) folder_token_.deregister_callback(registration);
  return true;
}

std::size_t ChildCancellations::linked() const {
  std::lock_guard lock(mutex_);
  return links_.size();
}

}  // namespace tidewell
