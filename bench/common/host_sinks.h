#pragma once
// The sinks the Node binding registers with every TransferManager, here doing nothing with what
// they are handed: with them the engine prunes its finished progress and hands over its reports
// as it does under its host (without a progress sink it keeps every finished task's progress
// until one is registered).
#include "transfer_manager/transfer_manager.h"

namespace tidewell::bench_support {

inline void register_host_sinks(TransferManager& manager) {
  manager.register_task_status_updated_callback([](std::vector<int64_t>) {});
  manager.register_task_progress_updated_callback([](std::vector<TaskProgressInfo>) {});
  manager.register_folders_create_progress_updated_callback(
      [](std::unordered_map<int64_t, UploadFoldersCreateProgressInfo>) {});
}

}  // namespace tidewell::bench_support
