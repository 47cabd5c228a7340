#include "api/runtime.h"

#include <pplx/pplxtasks.h>
#include <pplx/threadpool.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace tidewell::runtime {

std::size_t ensure_thread_pool(std::size_t threads) {
  static std::once_flag once;
  static std::size_t size = 0;
  std::call_once(once, [threads] {
    size = threads;
    if (const char* env = std::getenv("TIDEWELL_POOL_THREADS")) {
      char* end = nullptr;
      const unsigned long value = std::strtoul(env, &end, 10);
      if (end != env && *end == '\0' && value >= 8 && value <= 1024) size = value;
    }
    crossplat::threadpool::initialize_with_threads(size);
    // The task library makes its scheduler lazily; making it here, once, keeps threads that
    // start their first task at the same moment from racing to create it.
    pplx::get_ambient_scheduler();
  });
  return size;
}

}  // namespace tidewell::runtime
