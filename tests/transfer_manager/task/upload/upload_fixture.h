#pragma once
// The upload suites' view of the shared transfer fixture (the facade on a real task database
// against the fake service): short names for the fake and the temp folder, the creation of an
// upload through the facade, and the checks every upload test makes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/transfer_fixture.h"

namespace tidewell::test {

// Bytes that differ from file to file (seeded), for byte-exact comparisons.
class UploadTest : public TransferFixture {
 protected:
  // Runs `create_call` (a facade creation call) and returns the id of the task it made.
  template <typename Create>
  int64_t create(const Create& create_call) {
    create_call();
    return wait_new_task();
  }

  int64_t upload_new(const std::filesystem::path& path, int64_t parent_id = 0, const std::string& info = "") {
    return create([&] { manager().upload_new_file(path.string(), 1, parent_id, 0, "", info); });
  }

  static const UploadFileTask& upload_record(const Task& task) {
    return dynamic_cast<const UploadFileTask&>(*task.sub_task);
  }

  // Waits until the engine has let go of the task.
  void wait_not_running(int64_t id) { wait_stopped(id); }

  std::vector<TaskProgressInfo> progress_of(int64_t id) { return reports().progress(id); }

  // Waits for the final progress entry (speed 0, the full size) and checks that no entry ran
  // past the size.
  void expect_final_progress(int64_t id, int64_t size) {
    wait_final_progress(id, size);
    for (const auto& entry : progress_of(id)) {
      EXPECT_LE(entry.transfer_size, size);
      EXPECT_GE(entry.transfer_size, 0);
    }
  }

  FakeCloud& cloud = TransferFixture::cloud();
  const TempDir& dir = TransferFixture::dir();
};

}  // namespace tidewell::test
