#include <gtest/gtest.h>

#include <pplx/pplxtasks.h>

#include <random>
#include <set>
#include <thread>

#include "engine_fixture.h"

namespace tidewell::test {
namespace {

using ConcurrencyTest = EngineTest;

// Creation, start, pause, cancel, remove, finishing tasks and queries from several threads
// while the timer schedules and reports.
TEST_F(ConcurrencyTest, ControlOperationsRaceTheTimer) {
  auto reports = std::make_shared<std::atomic<int>>(0);
  engine->register_task_progress_updated_callback([reports](std::vector<TaskProgressInfo>) { ++*reports; });
  engine->register_task_status_updated_callback([](std::vector<int64_t>) {});
  // Started tasks count some bytes and sometimes finish on a background task, as transfers do.
  registry->on_start = [](TestTask& task) {
    task.guard()->update(10);
    if (task.get_task_id() % 3 == 0) {
      std::weak_ptr<transmission_task> weak = task.shared_from_this();
      pplx::create_task([weak] {
        if (auto t = weak.lock()) t->finish_task(t->get_task_id() % 2 ? "" : R"({"type":"network_error"})");
      });
    }
  };
  engine->start_timer_task();

  std::mutex ids_mutex;
  std::vector<int64_t> ids;
  auto pick = [&](std::mt19937& rng) -> std::vector<int64_t> {
    std::lock_guard lock(ids_mutex);
    if (ids.empty()) return {};
    return {ids[rng() % ids.size()]};
  };

  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      // As a creation task does: rows under the operation lock, then start.
      int64_t id;
      {
        std::unique_lock lock(engine->operation_lock);
        id = i % 2 ? add_download() : add_upload();
      }
      engine->start_task({id}, i % 2 ? download_task_type : upload_task_type);
      std::lock_guard lock(ids_mutex);
      ids.push_back(id);
    }
  });
  threads.emplace_back([&] {
    // The engine's own creation operations, each on its background task.
    for (int i = 0; i < 10; ++i) {
      engine->download_file(1, 100 + i, 1, "", 0, 0, "", "", dir.path().string(), "f.bin", "{}");
      engine->upload_file((dir / "u.bin").string(), 1, 0, 5, 0, 0, "", "{}");
      engine->download_folder(1, 300 + i, "", dir.path().string(), "d", "{}", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  using Op = std::function<void(const std::vector<int64_t>&)>;
  const std::vector<Op> ops = {
      [&](const auto& v) { engine->start_task(v); },
      [&](const auto& v) { engine->pause_task(v); },
      [&](const auto& v) { engine->cancel_task(v); },
      [&](const auto& v) { engine->remove_task(v); },
      [&](const auto& v) {
        engine->get_task(v);
        engine->get_unfinished_task(0, 20);
      },
  };
  for (std::size_t o = 0; o < ops.size(); ++o) {
    threads.emplace_back([&, o] {
      std::mt19937 rng(static_cast<unsigned>(o));
      for (int i = 0; i < kRounds; ++i) {
        const auto v = pick(rng);
        if (!v.empty()) ops[o](v);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 4; ++i) {
      engine->pause_all_running_task_for_download();
      engine->start_all_unfinished_task_for_upload();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  for (auto& t : threads) t.join();

  // Still scheduling and reporting afterwards.
  const int seen = reports->load();
  EXPECT_TRUE(wait_until([&] { return reports->load() > seen; }));
  const int64_t last = add_download();
  engine->start_task({last}, download_task_type);
  EXPECT_TRUE(wait_until([&] { return registry->was_started(last); }));
  // Every task made by the creation operations was stored (30 of them besides the others).
  EXPECT_TRUE(wait_until([&] { return engine->get_unfinished_task(0, 1000).size() + engine->get_finished_task(0, 1000).size() >= 30; }));
}

// The engine outlives its owner while a task holds it, and goes once that task has finished
// and the scheduler let go of it, on whichever thread that happens.
// Tasks that end on background tasks as soon as they start wake the scheduler between ticks: every
// task of both directions runs, and no direction ever has more than 25 running at once.
TEST_F(ConcurrencyTest, FinishingTasksRefillTheirSlotsWithinTheLimit) {
  auto over_limit = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<int>>(0);
  registry->on_start = [over_limit, finished](TestTask& task) {
    for (auto type : {download_task_type, upload_task_type}) {
      if (task.engine().task_manager.running_count(type) > 25) *over_limit = true;
    }
    std::weak_ptr<transmission_task> weak = task.shared_from_this();
    pplx::create_task([weak, finished] {
      if (auto t = weak.lock()) {
        t->finish_task("");
        ++*finished;
      }
    });
  };
  const auto downloads = add_downloads(80);
  const auto uploads = add_uploads(80);
  engine->start_timer_task();
  std::thread other([&] { engine->start_task(uploads, upload_task_type); });
  engine->start_task(downloads, download_task_type);
  other.join();
  ASSERT_TRUE(wait_until([&] { return finished->load() == 160; }, std::chrono::seconds(60)))
      << "finished " << finished->load();
  EXPECT_FALSE(over_limit->load());
  std::lock_guard lock(registry->mutex);
  EXPECT_EQ(std::set<int64_t>(registry->started.begin(), registry->started.end()).size(), 160u);
}

TEST_F(ConcurrencyTest, EngineIsDestroyedAfterTheLastTaskLetsGo) {
  const int64_t id = add_download();
  engine->start_task({id}, download_task_type);
  engine->start_timer_task();
  ASSERT_TRUE(wait_until([&] { return registry->was_started(id); }));

  std::weak_ptr<Transferee> weak = engine;
  engine.reset();  // the facade is gone
  std::this_thread::sleep_for(std::chrono::milliseconds(3 * Transferee::kTimerIntervalMs));
  ASSERT_FALSE(weak.expired());  // the running task keeps it

  std::weak_ptr<TestTask> task = registry->task(id);
  pplx::create_task([task] {
    if (auto t = task.lock()) t->finish_task("");
  }).wait();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); })) << "engine not destroyed";
  EXPECT_TRUE(task.expired());
}

// Destroying the engine while the timer, a start-up task and finishing tasks are all in flight.
TEST_F(ConcurrencyTest, EngineGoesWhileWorkIsInFlight) {
  registry->on_start = [](TestTask& task) {
    std::weak_ptr<transmission_task> weak = task.shared_from_this();
    pplx::create_task([weak] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (auto t = weak.lock()) t->finish_task("");
    });
  };
  engine->start_timer_task();
  engine->start_task(add_downloads(40), download_task_type);
  ASSERT_TRUE(wait_until([&] { return registry->started_count() >= 10; }));
  std::weak_ptr<Transferee> weak = engine;
  engine.reset();
  EXPECT_TRUE(wait_until([&] { return weak.expired(); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace tidewell::test
