// Task store throughput: creating tasks (task and detail rows in one guard) and reading a
// folder of 1000 children. Prints operations per second.
//
//   bench_storage [folder for the database file] [tasks to create]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "transfer_manager/storage/transfer_task_storage.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const fs::path folder =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / ("tidewell-bench-" + std::to_string(::getpid()));
  const int creations = argc > 2 ? std::atoi(argv[2]) : 2000;
  fs::create_directories(folder);
  const std::string db_path = (folder / "bench.db").string();
  fs::remove(db_path);

  {
    const auto open_start = Clock::now();
    tidewell::TransferTaskStorage store(db_path);
    std::printf("open store (30 connections, schema): %.1f ms\n", seconds_since(open_start) * 1000);

    // Creating tasks: the task row, its detail row and its name in one guard each.
    auto start = Clock::now();
    for (int i = 0; i < creations; ++i) {
      auto guard = store.get_connection_guard();
      const int64_t id = store.add_upload_file_task("/bench/file-" + std::to_string(i), 1, 0, 42, 0, 0, 0, "", "{}",
                                                    guard);
      store.update_task_display_name(id, "file-" + std::to_string(i), guard);
    }
    double elapsed = seconds_since(start);
    std::printf("create task (task + detail rows, one guard): %d in %.3f s = %.0f ops/s\n", creations, elapsed,
                creations / elapsed);

    // A folder of 1000 children, written in one guard.
    const int64_t parent = store.add_upload_folder_task("/bench", 1, 42, 0, 0, 0, "{}", nullptr);
    {
      auto guard = store.get_connection_guard();
      for (int i = 0; i < 1000; ++i) {
        store.add_upload_file_task("/bench/child-" + std::to_string(i), 1, 0, 42, 0, parent, 0, "", "{}", guard);
      }
    }

    const int reads = 50;
    start = Clock::now();
    std::size_t loaded = 0;
    for (int i = 0; i < reads; ++i) loaded += store.get_children_task(parent, 0, -1, nullptr).size();
    elapsed = seconds_since(start);
    std::printf("read folder of 1000 children (tasks): %d reads in %.3f s = %.1f reads/s (%.0f tasks/s)\n", reads,
                elapsed, reads / elapsed, loaded / elapsed);

    start = Clock::now();
    loaded = 0;
    for (int i = 0; i < reads; ++i) loaded += store.get_children_task(parent, nullptr).size();
    elapsed = seconds_since(start);
    std::printf("read folder of 1000 children (ids): %d reads in %.3f s = %.1f reads/s\n", reads, elapsed,
                reads / elapsed);
  }

  if (argc <= 1) fs::remove_all(folder);
  return 0;
}
