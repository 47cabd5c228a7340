#pragma once
// The last continuation of a background task chain: it observes the chain's outcome so that
// no failure is lost (or ends the process as an unobserved task exception) and logs it.
#include <pplx/pplxtasks.h>

#include <exception>
#include <string>

#include "api/logging.h"

namespace tidewell {

// Waits on the finished task. A std::exception is logged as "get unexcept error: {}"; any
// other exception is logged as "get unexcept error". Nothing ever escapes: this runs on a
// worker thread where an escaping exception would end the process. A cancelled task logs
// nothing.
inline void catch_and_log_exception(pplx::task<void> task) {
  try {
    task.wait();
  } catch (const std::exception& e) {
    LOG_ERROR("get unexcept error: {}", e.what());
  } catch (...) {
    LOG_ERROR("get unexcept error");
  }
}

}  // namespace tidewell
