#pragma once
#include <cstddef>

namespace tidewell::runtime {

// Most threads the pool that runs every background task may run. Many tasks block (queue
// back-pressure, folder-creation waits, scans), so the cap is generous; TIDEWELL_POOL_THREADS
// (8 to 1024) sets it instead.
inline constexpr std::size_t kDefaultPoolThreads = 128;

// Installs the pool as the pplx scheduler once, before its first use. Every entry point that
// starts background work (the transfer engine, the token manager, the HTTP engine) calls this
// first; later calls do nothing. Returns the most threads the pool runs.
//
// The pool starts a thread only when a task is queued and no thread of the pool is free to take
// it, up to the cap: it runs as many tasks at once as a pool of that many threads started up
// front, so a task that waits for another task never waits for want of a thread before the cap,
// and a process that starts little background work starts few threads. A thread that has had no
// task for 5 s ends. At exit, after the handlers registered later have run, the pool stops: the
// threads finish the task they run, queued tasks are dropped, and exit waits for the threads.
std::size_t ensure_thread_pool(std::size_t threads = kDefaultPoolThreads);

}  // namespace tidewell::runtime
