/*
 * Turns the system clock into whole seconds since the Unix epoch, the resolution of the store's
 * timestamps.
 */
#include "transfer_manager/storage/task_model.h"

#include <chrono>

namespace tidewell {

int64_t get_second_since_epoch() {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return static_cast<int64_t>(micros / 1000000);
}

}  // namespace tidewell
