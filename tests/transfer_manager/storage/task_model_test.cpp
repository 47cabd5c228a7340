/*
 * Checks that copying a Task clones the object behind its sub_task pointer, so that changing a
 * copy leaves the original alone, while moving hands over the same object. The clones are made
 * through the SubTask base, so each kind has to report its own type number and clone to that same
 * kind. The clock helper is compared with std::time.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "transfer_manager/storage/task_model.h"

namespace tidewell {
namespace {

Task task_with_download(const std::string& path) {
  Task task;
  task.id = 7;
  task.display_name = "a.txt";
  auto sub = std::make_shared<DownloadFileTask>();
  sub->id = 3;
  sub->local_path = path;
  sub->is_watermark_file = 1;
  task.sub_task = sub;
  return task;
}

TEST(TaskModel, CopiesOwnTheirSubTask) {
  Task original = task_with_download("/a");
  Task copy(original);
  Task assigned;
  assigned = original;
  // Copy construction and copy assignment must behave alike, so both results go through the same
  // checks.
  for (Task* target : {&copy, &assigned}) {
    ASSERT_NE(target->sub_task, nullptr);
    EXPECT_NE(target->sub_task.get(), original.sub_task.get());
    EXPECT_EQ(target->id, 7);
    EXPECT_EQ(target->display_name, "a.txt");
    auto sub = std::dynamic_pointer_cast<DownloadFileTask>(target->sub_task);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->id, 3);
    EXPECT_EQ(sub->is_watermark_file, 1);
    sub->local_path = "/changed";
  }
  EXPECT_EQ(std::static_pointer_cast<DownloadFileTask>(original.sub_task)->local_path, "/a");

  Task empty;
  // The target already owns a sub-task; assigning an empty Task must drop it, not keep the old
  // one.
  Task target = task_with_download("/b");
  target = empty;
  EXPECT_EQ(target.sub_task, nullptr);

  // Kept before the move, since `original` gives its pointer away.
  SubTask* raw = original.sub_task.get();
  Task moved(std::move(original));
  EXPECT_EQ(moved.sub_task.get(), raw);
}

TEST(TaskModel, KindsAndClones) {
  const std::vector<std::pair<std::shared_ptr<SubTask>, int>> cases = {
      {std::make_shared<DownloadFileTask>(), 1},
      {std::make_shared<UploadFileTask>(), 2},
      {std::make_shared<DownloadFolderTask>(), 3},
      {std::make_shared<UploadFolderTask>(), 4},
  };
  for (const auto& [sub, kind] : cases) {
    EXPECT_EQ(sub->type(), kind);
    auto clone = sub->clone();
    EXPECT_EQ(clone->type(), kind);
    EXPECT_NE(clone.get(), sub.get());
  }
}

TEST(TaskModel, SecondsSinceEpoch) {
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = get_second_since_epoch();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tidewell
