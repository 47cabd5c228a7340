// A direct upload whose answer was lost asks the service whether the file arrived anyway, and
// waits for that answer on a pool thread. A pause of the task does not end that wait (the
// cancelled request is itself such a lost answer): the service's answer decides, and a file it
// holds finishes the task as successful. Only the engine's close (its owner released, the
// process exiting) ends the wait early, leaving the record unfinished for the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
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

  // Waits until the client of a stopped object decided about its request to `path` (a path or
  // its first part), which creates the file on the service: it waits for the answer, since the
  // request went out whole, or it gave the request up.
  bool wait_request_kept_or_given_up(const LogCapture& log, const std::string& path) {
    const std::string url = cloud.host() + path;
    const bool decided = wait_until([&] {
      for (const auto& line : log.lines()) {
        if (line.message.find(url) == std::string::npos) continue;
        if (line.message.find("waiting for its answer") != std::string::npos ||
            line.message.find("http request canceled") != std::string::npos) {
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(decided) << "no decision about " << url;
    return decided;
  }

  // Checks the end of a task `id` that uploads `bytes` as `name`, or of a folder upload of that
  // one file: the service holds one file whose name begins with `prefix`, the one named `name`,
  // created by one request to `create`; the task (the folder's child) finished with that file's
  // id, and a folder counts the child once and every byte in its last report.
  void expect_one_copy(int64_t id, bool folder, const std::string& prefix, const std::string& name,
                       const std::string& bytes, const std::string& create) {
    std::vector<FakeCloud::File> copies;
    for (const auto& file : cloud.files()) {
      if (file.name.rfind(prefix, 0) == 0) copies.push_back(file);
    }
    ASSERT_EQ(copies.size(), 1u) << "the file went up again as " << copies.back().name;
    EXPECT_EQ(copies.front().name, name);
    EXPECT_EQ(copies.front().bytes, bytes);
    EXPECT_EQ(cloud.server().count(create), 1u) << "the file was created again";
    const auto task = TransferFixture::task(id);
    ASSERT_TRUE(task);
    int64_t file_task = id;
    if (folder) {
      EXPECT_EQ(task->children_task_total, 1);
      EXPECT_EQ(task->children_task_success_num, 1);
      const auto children = manager().get_children_task(id, 1, 10);
      ASSERT_EQ(children.size(), 1u);
      file_task = children.front()->id;
      EXPECT_EQ(children.front()->error, "");
      EXPECT_NE(children.front()->finish_time, 0);
      const auto size = static_cast<int64_t>(bytes.size());
      wait_final_progress(id, size);
      EXPECT_EQ(reports().progress(id).back().transfer_size, size);
    }
    const auto file_record = TransferFixture::task(file_task);
    ASSERT_TRUE(file_record);
    EXPECT_EQ(upload_record(*file_record).server_id, copies.front().id);
  }

  int64_t create_folder_upload(const std::filesystem::path& folder, int64_t parent_id) {
    return create([&] { manager().upload_folder(folder.string(), 1, parent_id, 0, 0, 0, "{}"); });
  }

  // Waits until the engine's timer ran `ticks` more ticks (200 ms apart): scheduling passes after
  // a pause, in which a wait that watched the task's own stop would have ended.
  void wait_ticks(uint64_t ticks) {
    const uint64_t until = engine().timer_ticks() + ticks;
    EXPECT_TRUE(wait_until([&] { return engine().timer_ticks() >= until; }));
  }

 private:
  std::shared_ptr<Objects> objects_ = std::make_shared<Objects>();
};

TEST_F(RecoveryTest, PausedTaskIsFinishedByTheExistenceCheckItsLostAnswerSent) {
  struct Case {
    const char* name;
    // The pause cancels the upload request itself before its last byte went out (the service
    // reads nothing of a body larger than the connection's buffers); otherwise the upload's
    // connection closes without an answer and the pause comes while the existence check is held.
    bool pause_during_upload;
    // The upload reached the service: the service holds the file when the check is answered.
    bool on_service;
  };
  const Case cases[] = {
      {"pause while the check is held, file on the service", false, true},
      {"pause while the check is held, file not on the service", false, false},
      {"pause cancels the upload, file on the service", true, true},
  };
  const std::string upload = "/direct_upload/.+";
  const std::string check = "/api/v1/file/is_file_exist";
  constexpr int64_t kUnsentSize = int64_t{64} << 20;
  cloud.set_multi_threshold(2 * kUnsentSize);
  uint32_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.server().clear_requests();
    const std::string name = "recovery" + std::to_string(++seed) + ".bin";
    const std::string bytes = seeded_bytes(c.pause_during_upload ? kUnsentSize : 200000, seed);
    const auto path = dir.write(name, bytes);
    if (c.pause_during_upload) {
      cloud.server().stall_request(upload, FakeServer::kForever);
    } else {
      cloud.server().drop(upload, FakeServer::kForever);
      cloud.server().hold(check);
    }
    LogCapture log;
    const int64_t id = upload_new(path);
    ASSERT_TRUE(wait_until([&] { return cloud.server().count(c.pause_during_upload ? upload : check) >= 1; }));
    std::optional<int64_t> service_id;
    if (c.pause_during_upload && c.on_service) service_id = cloud.add_file(0, name, bytes);

    manager().pause_task({id});
    wait_not_running(id);
    if (!c.pause_during_upload) {
      // The paused object still waits for the held check; nothing is stored meanwhile.
      wait_ticks(3);
      EXPECT_EQ(live_objects(), 1u);
      auto paused = TransferFixture::task(id);
      ASSERT_TRUE(paused);
      EXPECT_EQ(paused->finish_time, 0);
      EXPECT_EQ(upload_record(*paused).server_id, 0);
      if (c.on_service) service_id = cloud.add_file(0, name, bytes);
      cloud.server().release_holds();
    }
    ASSERT_TRUE(wait_until([&] { return live_objects() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(cloud.server().count(check), 1u);
    EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] user_canceled_error", "ERROR")) << log.dump();
    const std::size_t uploads = cloud.server().count(upload);
    cloud.server().clear_faults();
    cloud.server().release_stalls();

    auto task = TransferFixture::task(id);
    ASSERT_TRUE(task);
    if (service_id) {
      // Finished by the check: the service's file is the task's, and nothing was sent again.
      EXPECT_NE(task->finish_time, 0);
      EXPECT_EQ(task->error, "");
      EXPECT_EQ(upload_record(*task).server_id, *service_id);
      EXPECT_EQ(cloud.server().count(upload), uploads);
    } else {
      // Left paused; the next start asks again and sends the file once.
      EXPECT_EQ(task->finish_time, 0);
      EXPECT_EQ(task->error, "");
      EXPECT_EQ(upload_record(*task).server_id, 0);
      cloud.server().clear_requests();
      manager().start_task({id});
      task = wait_finished(id);
      ASSERT_TRUE(task);
      EXPECT_EQ(task->error, "");
      EXPECT_EQ(cloud.server().count(check), 1u);
      EXPECT_EQ(cloud.server().count(upload), 1u);
    }
    std::size_t copies = 0;
    for (const auto& file : cloud.files()) copies += file.name == name ? 1 : 0;
    EXPECT_EQ(copies, 1u);
    const auto stored = cloud.find_file(0, name);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, bytes);
    EXPECT_EQ(upload_record(*task).server_id, stored->id);
    wait_not_running(id);
  }
}

// An upload paused after the service stored the file, while its answer was still on the way, and
// started again before the paused object knew the outcome. The upload went out whole, so the
// paused object waits for its answer; the new start waits for that object, which finishes the
// task: nothing is sent again, and the service holds the file once, as the task's file.
TEST_F(RecoveryTest, AStartBeforeThePausedObjectKnowsWhetherTheFileArrivedLeavesOneCopy) {
  struct Case {
    const char* name;
    bool multipart;
    bool folder;        // a folder upload of this one file, the folder paused and started
    bool once_stopped;  // started once the task shows stopped and the check is out, or at once
  };
  const Case cases[] = {
      {"direct, started at once", false, false, false},
      {"direct, started once stopped", false, false, true},
      {"multipart, started at once", true, false, false},
      {"multipart, started once stopped", true, false, true},
      {"folder, started at once", false, true, false},
      {"folder, started once stopped", false, true, true},
  };
  const std::string check = "/api/v1/file/is_file_exist";
  constexpr int64_t kMultiThreshold = 256 * 1024;
  cloud.set_multi_threshold(kMultiThreshold);
  cloud.set_block_size(64 * 1024);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    cloud.server().clear_faults();
    cloud.server().clear_requests();
    reports().clear();
    const std::string answer = c.multipart ? "/upload_server/finish_upload" : "/direct_upload/.+";
    const std::string answer_url = c.multipart ? "/upload_server/finish_upload" : "/direct_upload/";
    const std::string name = "p" + std::to_string(round) + ".bin";
    const std::string bytes = seeded_bytes(c.multipart ? kMultiThreshold + 70000 : 90000, 900 + round);
    const std::string box = "box" + std::to_string(round);
    const auto path = dir.write(c.folder ? box + "/" + name : name, bytes);
    const int64_t parent = cloud.add_folder(0, "to" + std::to_string(round));
    // The service stores the file, and its answer waits; so does every existence check.
    cloud.server().hold_answer(answer);
    cloud.server().hold(check, FakeServer::kForever);
    LogCapture log;
    const int64_t id = c.folder ? create([&] { manager().upload_folder((dir / box).string(), 1, parent, 0, 0, 0, "{}"); })
                                : upload_new(path, parent);
    ASSERT_TRUE(wait_until([&] {
      for (const auto& file : cloud.files()) {
        if (file.name == name) return true;
      }
      return false;
    }));

    manager().pause_task({id});
    if (c.once_stopped) {
      ASSERT_TRUE(wait_request_kept_or_given_up(log, answer_url));
      ASSERT_TRUE(wait_until([&] {
        const auto paused = TransferFixture::task(id);
        return paused && paused->status == stopped;
      }));
    }
    manager().start_task({id});
    // The paused object waits for the answer; the start waits for it.
    ASSERT_TRUE(wait_request_kept_or_given_up(log, answer_url));
    cloud.server().release_holds();

    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    ASSERT_TRUE(wait_until([&] { return !is_active(id); }));
    // The new start found the task (or the folder's child) finished by the paused object.
    expect_one_copy(id, c.folder, "p" + std::to_string(round), name, bytes, answer);
  }
}

// A pause after a request that creates the file went out whole, where the service reads the request
// and stores the file only later (here: once the test lets it), after the moment a client that gave
// the request up would have left. No later question can tell whether the store will come, so the
// paused object keeps the request and waits for its answer; a start meanwhile waits for that
// object. The service ends with one file, created by one request, and the task (or the folder's
// child) finishes with that file's id.
TEST_F(RecoveryTest, APauseAfterACreatingRequestWentOutWaitsForItsAnswerAndLeavesOneCopy) {
  enum class Kind { direct, fast, multipart, folder_child };
  enum class Start { at_once, once_stopped, all_at_once };  // the last: pause-all, then start-all
  struct Case {
    const char* name;
    Kind kind;
    Start start;
  };
  const Case cases[] = {
      {"direct, started at once", Kind::direct, Start::at_once},
      {"direct, started once stopped", Kind::direct, Start::once_stopped},
      {"direct, pause-all and start-all", Kind::direct, Start::all_at_once},
      {"fast upload, started at once", Kind::fast, Start::at_once},
      {"fast upload, started once stopped", Kind::fast, Start::once_stopped},
      {"fast upload, pause-all and start-all", Kind::fast, Start::all_at_once},
      {"multipart finish, started at once", Kind::multipart, Start::at_once},
      {"multipart finish, started once stopped", Kind::multipart, Start::once_stopped},
      {"multipart finish, pause-all and start-all", Kind::multipart, Start::all_at_once},
      {"folder child, started at once", Kind::folder_child, Start::at_once},
      {"folder child, started once stopped", Kind::folder_child, Start::once_stopped},
      {"folder child, pause-all and start-all", Kind::folder_child, Start::all_at_once},
  };
  constexpr int64_t kMultiThreshold = 256 * 1024;
  constexpr int64_t kFastSize = 5600000;  // offered to the fast upload
  cloud.set_multi_threshold(kMultiThreshold);
  cloud.set_block_size(64 * 1024);
  const int64_t originals = cloud.add_folder(0, "originals");
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    cloud.server().clear_faults();
    cloud.server().clear_requests();
    reports().clear();
    const std::string create = c.kind == Kind::fast        ? "/api/v1/file/try_fast_upload"
                               : c.kind == Kind::multipart ? "/upload_server/finish_upload"
                                                           : "/direct_upload/";
    const int64_t size = c.kind == Kind::fast ? kFastSize : c.kind == Kind::multipart ? kMultiThreshold + 70000 : 51000;
    const std::string prefix = "late" + std::to_string(round);
    const std::string name = prefix + ".bin";
    const std::string bytes = seeded_bytes(static_cast<std::size_t>(size), 1700 + round);
    // The service holds the fast upload's content already, in another folder.
    if (c.kind == Kind::fast) cloud.add_file(originals, "original" + std::to_string(round) + ".bin", bytes);
    const std::string box = "box" + std::to_string(round);
    const bool folder = c.kind == Kind::folder_child;
    const auto path = dir.write(folder ? box + "/" + name : name, bytes);
    const int64_t parent = cloud.add_folder(0, "to" + std::to_string(round));
    // Every creating request is read whole and stored only when the test lets it go.
    cloud.server().hold(create + ".*", FakeServer::kForever);
    LogCapture log;
    const int64_t id = folder ? create_folder_upload(dir / box, parent) : upload_new(path, parent);
    ASSERT_TRUE(wait_until([&] { return cloud.server().count(create + ".*") == 1; }));

    if (c.start == Start::all_at_once) {
      manager().pause_all_running_task_for_upload();
      manager().start_all_unfinished_task_for_upload();
    } else {
      manager().pause_task({id});
      if (c.start == Start::at_once) manager().start_task({id});
    }
    // The store is let go once the paused object waits for the answer, or, had it given the
    // request up, once the service was asked to create the file again.
    const auto kept_or_sent_again = [&] {
      return log.contains("waiting for its answer, url = " + cloud.host() + create) ||
             cloud.server().count(create + ".*") >= 2;
    };
    if (c.start == Start::once_stopped) {
      ASSERT_TRUE(wait_until([&] {
        const auto paused = TransferFixture::task(id);
        return paused && paused->status == stopped && (log.contains("waiting for its answer") ||
                                                       log.contains("http request canceled,url = " + cloud.host() + create));
      }));
      manager().start_task({id});
    }
    ASSERT_TRUE(wait_until(kept_or_sent_again));
    cloud.server().release_holds();

    const auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    ASSERT_TRUE(wait_until([&] { return !is_active(id); }));
    expect_one_copy(id, folder, prefix, name, bytes, create + ".*");
  }
}

// Releasing the facade (as the process exit does) does not wait for the service's answer to the
// existence check: the engine goes while the check is still held, and the task stays unfinished.
TEST_F(RecoveryTest, ReleaseOfTheManagerEndsTheWaitForTheExistenceCheck) {
  const std::string bytes = seeded_bytes(200000, 70);
  const auto path = dir.write("closing.bin", bytes);
  cloud.server().drop("/direct_upload/.+", FakeServer::kForever);
  cloud.server().hold("/api/v1/file/is_file_exist");
  LogCapture log;
  const int64_t id = upload_new(path);
  ASSERT_TRUE(wait_until([&] { return cloud.server().count("/api/v1/file/is_file_exist") == 1; }));
  ASSERT_EQ(live_objects(), 1u);

  // Released on a thread of its own: the release, and the engine's end, come before the check's
  // answer, which is let go only afterwards.
  auto released = std::async(std::launch::async, [this] { close_manager(); });
  const bool returned = wait_until(
      [&] { return released.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
      std::chrono::seconds(30));
  const std::size_t live = live_objects();
  cloud.server().release_holds();
  released.get();
  EXPECT_TRUE(returned) << "the release waited for the held existence check";
  EXPECT_EQ(live, 0u);
  EXPECT_TRUE(log.contains("task[" + std::to_string(id) + "] stopped before the service told", "ERROR"))
      << log.dump();

  cloud.server().clear_faults();
  make_manager();
  const auto task = TransferFixture::task(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->finish_time, 0);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(upload_record(*task).sha1, FakeCloud::sha1_hex(bytes));
  EXPECT_EQ(upload_record(*task).server_id, 0);
}

}  // namespace
}  // namespace tidewell::test
