#pragma once
// Folder uploads on the shared transfer fixture: created through the facade (a new root) or
// straight in the store (a root that already exists on the service), run with the real file
// upload task for the children.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/transfer_fixture.h"

namespace tidewell::test {

// The service's folder-creation request.
inline constexpr const char* kCreate = "/api/v1/folder/create";

class FolderUploadTest : public TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    server().track_concurrency("/");
  }
  // The fake's model goes with the fixture: no request may still be in a handler by then (a
  // cancelled or held-back request still runs its handler on the service side).
  void TearDown() override {
    TransferFixture::TearDown();
    EXPECT_TRUE(wait_until([&] { return server().in_flight("/") == 0; }, std::chrono::seconds(30)));
  }

  // A folder upload of `path` into service folder `parent` through the facade (a new root).
  int64_t upload_folder(const std::filesystem::path& path, int64_t parent, const std::string& info = "{}") {
    manager().upload_folder(path.string(), 1, parent, 0, 0, 0, info);
    return wait_new_task();
  }

  // A stored folder upload whose root already exists on the service (`root_id`); not started.
  int64_t stored_folder(const std::filesystem::path& path, int64_t parent, int64_t root_id,
                        const std::string& info = "{}") {
    const int64_t id = store().add_upload_folder_task(path.string(), 1, parent, 0, 0, 0, info, nullptr);
    auto record = std::dynamic_pointer_cast<UploadFolderTask>(store().get_one_task(id, nullptr)->sub_task);
    record->server_id = root_id;
    store().update_upload_folder_task(*record, nullptr);
    EXPECT_EQ(wait_new_task(), id);
    return id;
  }

  std::shared_ptr<Task> load(int64_t id) { return task(id); }

  // As wait_finished, with a deadline of its own for the long runs.
  std::shared_ptr<Task> wait_finished_within(int64_t id, std::chrono::milliseconds timeout) {
    std::shared_ptr<Task> t;
    const bool ok = wait_until(
        [&] {
          t = task(id);
          return t && t->finish_time != 0;
        },
        timeout);
    EXPECT_TRUE(ok) << "task " << id << " did not finish";
    return ok ? t : nullptr;
  }

  // Bytes of the file `name` in service folder `parent` ("" when there is none).
  std::string server_bytes(int64_t parent, const std::string& name) {
    auto file = cloud().find_file(parent, name);
    return file ? file->bytes : std::string();
  }
  int64_t server_folder(int64_t parent, const std::string& name) {
    auto folder = cloud().find_folder(parent, name);
    return folder ? folder->id : 0;
  }
};

}  // namespace tidewell::test
