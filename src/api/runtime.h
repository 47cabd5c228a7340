#pragma once
#include <cstddef>

namespace tidewell::runtime {

// Number of threads of the pplx pool that runs every background task. Many tasks block
// (queue back-pressure, folder-creation waits, scans), so the pool is sized generously.
inline constexpr std::size_t kDefaultPoolThreads = 128;

// Sizes the pplx pool once, before its first use. Every entry point that starts background
// work (the transfer engine, the token manager, the HTTP engine) calls this first; later calls
// do nothing. Returns the number of threads the pool runs with.
std::size_t ensure_thread_pool(std::size_t threads = kDefaultPoolThreads);

}  // namespace tidewell::runtime
