// A direct upload whose answer was lost asks the service whether the file arrived anyway, and
// waits for that answer on a pool thread. A stop of the task (pause, cancel, exit) ends that
// wait at once; the record stays unfinished and the next start asks the same question.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "upload_fixture.h"

namespace tidewell::test {
namespace {

// Keeps a weak reference to every task object the engine makes: a stopped object lives on
// while something still runs on its behalf.
class RecoveryTest : public UploadTest {
 protected:
  struct Objects {
    std::mutex mutex;
    std::vector<std::weak_ptr<transmission_task>> made;
  };

  void SetUp() override {
    UploadTest::SetUp();
    auto base = Transferee::default_task_factory();
    engine().set_task_factory([base, objects = objects_](int64_t id, const std::shared_ptr<SubTask>& sub_task,
                                                         std::shared_ptr<ProgressGuard> guard,
                                                         pplx::cancellation_token_source source,
                                                         std::shared_ptr<Transferee> transferee,
                                                         Transmission_type type) {
      auto task = base(id, sub_task, std::move(guard), std::move(source), std::move(transferee), type);
      std::lock_guard<std::mutex> lock(objects->mutex);
      objects->made.push_back(task);
      return task;
    });
  }

  std::size_t live_objects() {
    std::lock_guard<std::mutex> lock(objects_->mutex);
    std::size_t live = 0;
    for (const auto& object : objects_->made) live += object.expired() ? 0 : 1;
    return live;
  }

 private:
  std::shared_ptr<Objects> objects_ = std::make_shared<Objects>();
};

TEST_F(RecoveryTest, PauseEndsTheWaitForTheExistenceCheckAndTheNextStartFinishesOnce) {
  struct Case {
    const char* name;
    bool arrived;  // the upload whose answer was lost reached the service
  };
  const Case cases[] = {{"upload reached the service", true}, {"upload lost", false}};
  uint32_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.server().clear_requests();
    const std::string name = "recovery" + std::to_string(++seed) + ".bin";
    const std::string bytes = seeded_bytes(200000, seed);
    const auto path = dir.write(name, bytes);
    // The upload's connection closes without an answer, and the existence check that follows
    // is held (unreleased, it would keep the task's thread for a minute).
    cloud.server().drop("/direct_upload/.+", FakeServer::kForever);
    cloud.server().hold("/api/v1/file/is_file_exist");
    LogCapture log;
    const int64_t id = upload_new(path);
    ASSERT_TRUE(wait_until([&] { return cloud.server().count("/api/v1/file/is_file_exist") == 1; }));

    ASSERT_EQ(live_objects(), 1u);

    // The pause lets go of the object at once, whatever the held check does.
    manager().pause_task({id});
    EXPECT_TRUE(wait_until([&] { return live_objects() == 0; }, std::chrono::seconds(10)));
    EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] stopped before the service told", "ERROR"))
        << log.dump();
    wait_not_running(id);
    auto task = TransferFixture::task(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->finish_time, 0);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(upload_record(*task).sha1, FakeCloud::sha1_hex(bytes));
    EXPECT_EQ(upload_record(*task).server_id, 0);

    // The held check answers the stopped object now; nothing of it reaches the store.
    cloud.server().release_holds();
    cloud.server().clear_faults();
    const int64_t arrived_id = c.arrived ? cloud.add_file(0, name, bytes) : 0;
    cloud.server().clear_requests();
    manager().start_task({id});
    task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(cloud.server().count("/api/v1/file/is_file_exist"), 1u);
    EXPECT_EQ(cloud.server().count("/direct_upload/.+"), c.arrived ? 0u : 1u);
    std::size_t copies = 0;
    for (const auto& file : cloud.files()) copies += file.name == name ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    const auto stored = cloud.find_file(0, name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(upload_record(*task).server_id, stored->id);
    if (c.arrived) {
      EXPECT_EQ(stored->id, arrived_id);
    }
    wait_not_running(id);
  }
}

}  // namespace
}  // namespace tidewell::test
