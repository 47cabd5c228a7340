#pragma once
// A folder download against the fake service on a real task database. The folder task is the
// real class; its children are either the real file downloads or stand-ins that finish as the
// test plans, per service file id and attempt.
#include <gtest/gtest.h>

#include <pplx/pplxtasks.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/fake_cloud.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"

namespace tidewell::test {

using nlohmann::json;

// A child that "holds" runs until it is cancelled, then finishes as cancelled.
inline const std::string kHold = "hold";
inline const std::string kFailed = R"({"type":"network_error"})";
// A child that stores a success (or kFailed), then stays in the engine's running set until
// ChildPlan::let_ends_go().
inline const std::string kEndHeld = "end held";
inline const std::string kFailedEndHeld = "failed end held";

// What the stand-in children do, and what the test sees of them.
struct ChildPlan {
  std::mutex mutex;
  // Results of the successive starts of a service file's child ("" success); a file without
  // a plan (or past its plan) succeeds.
  std::map<int64_t, std::vector<std::string>> results;
  std::map<int64_t, int> attempts;
  std::vector<int64_t> started_files;  // service file ids in start order
  std::vector<int64_t> started_tasks;  // task ids in start order

  std::string next(int64_t file_id, int64_t task_id) {
    std::lock_guard lock(mutex);
    started_files.push_back(file_id);
    started_tasks.push_back(task_id);
    const int attempt = attempts[file_id]++;
    const auto it = results.find(file_id);
    if (it == results.end() || attempt >= static_cast<int>(it->second.size())) return "";
    return it->second[attempt];
  }
  std::size_t started() {
    std::lock_guard lock(mutex);
    return started_files.size();
  }
  std::size_t starts_of_task(int64_t task_id) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count(started_tasks.begin(), started_tasks.end(), task_id));
  }

  // A child whose end is held waits here, with its end stored.
  void hold_end() {
    std::unique_lock lock(mutex);
    ++held_ends;
    ends_cv.notify_all();
    ends_cv.wait(lock, [&] { return ends_let_go; });
  }
  bool wait_held_ends(std::size_t count) {
    std::unique_lock lock(mutex);
    return ends_cv.wait_for(lock, std::chrono::seconds(30), [&] { return held_ends >= count; });
  }
  void let_ends_go() {
    std::lock_guard lock(mutex);
    ends_let_go = true;
    ends_cv.notify_all();
  }
  std::condition_variable ends_cv;
  std::size_t held_ends = 0;  // guarded by mutex
  bool ends_let_go = false;   // guarded by mutex
  std::vector<int64_t> files() {
    std::lock_guard lock(mutex);
    return started_files;
  }
  std::vector<int64_t> tasks() {
    std::lock_guard lock(mutex);
    return started_tasks;
  }
};

class StandInChild : public transmission_task {
 public:
  StandInChild(int64_t id, std::shared_ptr<DownloadFileTask> record, std::shared_ptr<ProgressGuard> guard,
               pplx::cancellation_token_source source, std::shared_ptr<Transferee> engine, Transmission_type type,
               std::shared_ptr<ChildPlan> plan)
      : transmission_task(id, std::move(guard), std::move(source), std::move(engine), type),
        record_(std::move(record)),
        plan_(std::move(plan)) {}

  void start_task() override {
    const std::string result = plan_->next(record_ ? record_->server_id : 0, task_id);
    std::weak_ptr<transmission_task> weak = weak_from_this();
    if (result == kHold) {
      // Finishes on a task of its own: the engine cancels under its operation lock.
      cancellation_source.get_token().register_callback([weak] {
        pplx::create_task([weak] {
          if (auto self = weak.lock()) self->finish_task(R"({"type":"user_canceled"})");
        });
      });
      return;
    }
    if (result == kEndHeld || result == kFailedEndHeld) {
      const std::string error = result == kFailedEndHeld ? kFailed : "";
      pplx::create_task([weak, error] {
        auto self = std::static_pointer_cast<StandInChild>(weak.lock());
        if (!self) return;
        self->store_end(error);
        self->plan_->hold_end();
        self->transmission_task::finish_task(error);
      });
      return;
    }
    pplx::create_task([weak, result] {
      if (auto self = weak.lock()) self->finish_task(result);
    });
  }

  void finish_task(const std::string& error) override {
    store_end(error);
    transmission_task::finish_task(error);
  }

 private:
  void store_end(const std::string& error) {
    if (is_canceled()) return;
    std::unique_lock lock(transferee->operation_lock);
    transferee->storage->mark_task_finished(task_id, error, nullptr);
  }

  std::shared_ptr<DownloadFileTask> record_;
  std::shared_ptr<ChildPlan> plan_;
};

// The folder task objects the engine built, by task id, latest last.
struct FolderObjects {
  std::mutex mutex;
  std::map<int64_t, std::vector<std::weak_ptr<transmission_task>>> by_id;

  std::size_t count(int64_t id) {
    std::lock_guard lock(mutex);
    return by_id[id].size();
  }
  std::shared_ptr<transmission_task> latest(int64_t id) {
    std::lock_guard lock(mutex);
    auto& list = by_id[id];
    return list.empty() ? nullptr : list.back().lock();
  }
};

class FolderDownloadTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::create_directories(chosen);
    cloud.server().on("POST", "/api/v1/folder/bulk_synced_info",
                      [this](const httplib::Request& req, httplib::Response& res) { answer_bulk(req, res); });
    engine = std::make_shared<Transferee>(cloud.host(), "", (dir / "tasks.db").string(), TransferScenario::normal);
    use_stand_in_children();
    engine->start_timer_task();
  }

  void TearDown() override {
    plan->let_ends_go();
    std::weak_ptr<Transferee> weak = engine;
    engine->timer_source.cancel();
    for (auto type : {download_task_type, upload_task_type}) {
      auto ids = engine->task_manager.running_ids(type);
      std::unordered_set<int64_t> set(ids.begin(), ids.end());
      engine->task_manager.remove_and_get_running_task(set, type);
    }
    engine.reset();
    EXPECT_TRUE(wait_until([&] { return weak.expired(); })) << "engine still alive after the test";
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }));
  }

  // Children are stand-ins following `plan`; the folder is the real class.
  void use_stand_in_children() {
    auto base = Transferee::default_task_factory();
    engine->set_task_factory([base, plan = plan, objects = objects](
                                 int64_t id, const std::shared_ptr<SubTask>& sub_task,
                                 std::shared_ptr<ProgressGuard> guard, pplx::cancellation_token_source source,
                                 std::shared_ptr<Transferee> transferee,
                                 Transmission_type type) -> std::shared_ptr<transmission_task> {
      if (type == Transmission_type::download_file) {
        return std::make_shared<StandInChild>(id, std::dynamic_pointer_cast<DownloadFileTask>(sub_task),
                                              std::move(guard), std::move(source), std::move(transferee), type,
                                              plan);
      }
      auto task = base(id, sub_task, std::move(guard), std::move(source), std::move(transferee), type);
      std::lock_guard lock(objects->mutex);
      objects->by_id[id].push_back(task);
      return task;
    });
  }

  // Every task is the engine's own class.
  void use_real_children() {
    auto base = Transferee::default_task_factory();
    engine->set_task_factory([base, objects = objects](int64_t id, const std::shared_ptr<SubTask>& sub_task,
                                                       std::shared_ptr<ProgressGuard> guard,
                                                       pplx::cancellation_token_source source,
                                                       std::shared_ptr<Transferee> transferee,
                                                       Transmission_type type) -> std::shared_ptr<transmission_task> {
      auto task = base(id, sub_task, std::move(guard), std::move(source), std::move(transferee), type);
      if (type == Transmission_type::download_folder) {
        std::lock_guard lock(objects->mutex);
        objects->by_id[id].push_back(task);
      }
      return task;
    });
  }

  TransferTaskStorage& store() { return *engine->storage; }

  int64_t add_folder_task(int64_t server_id, const std::string& workflow_id = "",
                          const std::string& additional_info = "{}", const std::string& parent = "") {
    return store().add_download_folder_task(1, server_id, workflow_id, "",
                                            parent.empty() ? chosen.string() : parent, additional_info, nullptr);
  }

  // Starts the task and waits until the object of this start has ended and left the running
  // set. Returns the stored task.
  std::shared_ptr<Task> run(int64_t id) {
    // An ended object leaves the running set at the next scheduling pass; until then a start
    // of the same task is ignored.
    EXPECT_TRUE(wait_until([&] { return !engine->task_manager.is_running_task(download_task_type, id); }));
    const std::size_t before = objects->count(id);
    engine->start_task({id});
    EXPECT_TRUE(wait_until(
        [&] {
          if (objects->count(id) <= before) return false;
          auto task = objects->latest(id);
          return !task || task->is_done();
        },
        std::chrono::seconds(60)))
        << "folder task did not end\n"
        << log.dump();
    EXPECT_TRUE(wait_until([&] {
      return !engine->task_manager.is_running_task(download_task_type, id) &&
             !engine->task_manager.is_pending_task(download_task_type, id);
    }));
    return store().get_one_task(id, nullptr);
  }

  std::vector<std::shared_ptr<Task>> children(int64_t id) {
    return store().get_task(store().get_children_task(id, nullptr), nullptr);
  }

  // ---- the listing's answer, with the keys the tree is built from
  void answer_bulk(const httplib::Request& req, httplib::Response& res) {
    const json body = json::parse(req.body, nullptr, false);
    json folders = json::array();
    json files = json::array();
    if (body.is_object()) {
      for (const auto& id : body.value("folder_ids", json::array())) {
        if (auto folder = cloud.folder(id.get<int64_t>())) folders.push_back(folder_entry(*folder));
      }
      for (const auto& id : body.value("file_ids", json::array())) {
        if (auto file = cloud.file(id.get<int64_t>())) files.push_back(file_entry(*file));
      }
    }
    {
      std::lock_guard lock(listing_mutex);
      if (edit_listing) edit_listing(folders, files);
    }
    res.status = 200;
    res.set_content(json{{"folders", folders}, {"files", files}}.dump(), "application/json");
  }

  json folder_entry(const FakeCloud::Folder& folder) {
    std::vector<int64_t> chain;
    for (auto parent = cloud.folder(folder.parent_id); parent && parent->id != 0; parent = cloud.folder(parent->parent_id)) {
      chain.insert(chain.begin(), parent->id);
    }
    return json{{"id", folder.id}, {"name", folder.name}, {"path_ids", chain}, {"archive_id", folder.archive_id}};
  }

  json file_entry(const FakeCloud::File& file) {
    std::lock_guard lock(listing_mutex);
    return json{{"id", file.id},
                {"name", file.name},
                {"folder_id", file.parent_id},
                {"size", static_cast<int64_t>(file.bytes.size())},
                {"version", file.version},
                {"disable_check_item_size", false},
                {"is_download_unsupported", unsupported.count(file.id) != 0}};
  }

  LogCapture log;
  TempDir dir;
  // The folder the user chose; its parent holds nothing else.
  std::filesystem::path chosen = dir / "box" / "chosen";
  FakeCloud cloud;
  std::shared_ptr<Transferee> engine;
  std::shared_ptr<ChildPlan> plan = std::make_shared<ChildPlan>();
  std::shared_ptr<FolderObjects> objects = std::make_shared<FolderObjects>();

  std::mutex listing_mutex;
  std::set<int64_t> unsupported;                                  // guarded by listing_mutex
  std::function<void(json& folders, json& files)> edit_listing;  // guarded by listing_mutex
};

}  // namespace tidewell::test
