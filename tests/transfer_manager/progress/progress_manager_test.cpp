#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/log_capture.h"
#include "transfer_manager/progress/progress_manager.h"

namespace {

using tidewell::ProgressGuard;
using tidewell::ProgressManager;
using tidewell::TaskProgressInfo;

// A manager on a hand-driven clock whose reports are collected per task id.
class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = std::make_shared<ProgressManager>([this] { return now_ms.load(); });
    sink();
  }
  void sink() {
    manager->register_progress_updated([this](std::vector<TaskProgressInfo> batch) {
      ++reports;
      last.clear();
      for (const auto& info : batch) last[info.task_id] = info;
    });
  }
  // Advances the clock by `ms` and takes one report.
  std::map<int64_t, TaskProgressInfo> report(int64_t ms = 1000) {
    now_ms += ms;
    manager->notify();
    return last;
  }

  std::atomic<int64_t> now_ms{1'000'000};
  std::shared_ptr<ProgressManager> manager;
  std::map<int64_t, TaskProgressInfo> last;
  int reports = 0;
};

TEST_F(ProgressTest, FolderSumsLiveChildGuardsAndCountsThemForTheChildren) {
  for (int64_t id : {1, 11, 12}) manager->start(id);
  manager->set_total(1, 500);
  auto folder = manager->create_guard(1);
  auto c1 = folder->create_sub(11);
  auto c2 = folder->create_sub(12);
  c1->update(100);
  c2->update(50);
  folder->update(10);
  EXPECT_EQ(folder->get_total(), 160);

  auto r = report(2000);
  EXPECT_EQ(r[11].transfer_size, 100);
  EXPECT_EQ(r[12].transfer_size, 50);
  EXPECT_EQ(r[1].transfer_size, 160);
  EXPECT_EQ(r[1].total, 500);
  EXPECT_EQ(r[1].speed, 80);  // 160 bytes in 2 s
  EXPECT_EQ(r[11].speed, 50);
}

TEST_F(ProgressTest, FinishedChildFoldsIntoItsFolderAndReportsItsFinalBytesOnce) {
  for (int64_t id : {1, 11}) manager->start(id);
  auto folder = manager->create_guard(1);
  auto c1 = folder->create_sub(11);
  c1->update(60);
  report();
  c1->update(40);  // counted after the last report
  c1->mark_as_finished();
  manager->finish(11);
  c1.reset();  // the child task lets go of its guard

  auto r = report();
  ASSERT_EQ(r.count(11), 1u);
  EXPECT_EQ(r[11].transfer_size, 100);  // final count, not the 60 of the previous report
  EXPECT_EQ(r[11].speed, 0);
  EXPECT_EQ(r[1].transfer_size, 100);
  EXPECT_EQ(folder->get_total(), 100);

  r = report();
  EXPECT_EQ(r.count(11), 0u);           // reported once, then gone
  EXPECT_EQ(r[1].transfer_size, 100);   // the folder keeps the child's bytes
}

// Children ending in between live ones: each released child is dropped once, with its bytes
// folded or lost as it ended, and the live ones after it keep counting.
TEST_F(ProgressTest, ChildrenReleasedInBetweenLiveOnesLeaveTheRestCounting) {
  manager->start(1);
  auto folder = manager->create_guard(1);
  std::vector<std::shared_ptr<ProgressGuard>> children;
  for (int64_t i = 0; i < 6; ++i) {
    children.push_back(folder->create_sub(10 + i));
    children.back()->update(1 << i);
  }
  // 10, 13: finished (folded); 12: abandoned (lost); 11, 14, 15: live.
  for (int64_t i : {0, 3}) children[i]->mark_as_finished();
  for (int64_t i : {0, 2, 3}) children[i].reset();
  EXPECT_EQ(report()[1].transfer_size, 1 + 2 + 8 + 16 + 32);

  children[5]->update(64);
  children[4]->mark_as_finished();
  children[4].reset();
  EXPECT_EQ(report()[1].transfer_size, 1 + 2 + 8 + 16 + 32 + 64);
  EXPECT_EQ(folder->get_total(), 1 + 2 + 8 + 16 + 32 + 64);
}

TEST_F(ProgressTest, FinishedTopLevelTaskCarriesFinalBytesWithSpeedZero) {
  manager->start(5);
  auto guard = manager->create_guard(5);
  guard->update(10);
  report();
  guard->update(990);
  guard->mark_as_finished();
  manager->finish(5);
  guard.reset();

  auto r = report();
  ASSERT_EQ(r.count(5), 1u);
  EXPECT_EQ(r[5].transfer_size, 1000);
  EXPECT_EQ(r[5].speed, 0);
  EXPECT_EQ(report().count(5), 0u);
}

TEST_F(ProgressTest, PartReleasedUnfinishedLosesItsBytes) {
  manager->start(3);
  auto guard = manager->create_guard(3);
  auto part_ok = guard->create_sub();
  auto part_lost = guard->create_sub();
  part_ok->update(30);
  part_lost->update(20);
  EXPECT_EQ(report()[3].transfer_size, 50);

  part_ok->mark_as_finished();
  part_ok.reset();
  part_lost.reset();
  auto r = report();
  EXPECT_EQ(r[3].transfer_size, 30);
  EXPECT_EQ(r[3].speed, 0);  // fewer bytes than before: no negative speed
  EXPECT_EQ(guard->get_total(), 30);
}

TEST_F(ProgressTest, AbandonedUnfinishedGuardIsPrunedAndItsEntryShowsZeroUntilFinished) {
  manager->start(6);
  auto guard = manager->create_guard(6);
  guard->update(500);
  EXPECT_EQ(report()[6].transfer_size, 500);
  std::weak_ptr<ProgressGuard> weak = guard;
  guard.reset();  // a paused transfer lets go of its guard
  for (int i = 0; i < 2; ++i) {
    auto r = report();
    EXPECT_EQ(r[6].transfer_size, 0);
    EXPECT_EQ(r[6].speed, 0);
  }
  EXPECT_TRUE(weak.expired());  // the report dropped it from the manager's list
  EXPECT_EQ(manager->get_transfer_size(6), 0);
  manager->finish(6);
  EXPECT_EQ(report().count(6), 1u);
  EXPECT_EQ(report().count(6), 0u);
}

TEST_F(ProgressTest, ClearDropsPartsAndStartsOver) {
  manager->start(3);
  auto guard = manager->create_guard(3);
  auto part = guard->create_sub();
  part->update(70);
  guard->update(5);
  guard->clear();
  EXPECT_EQ(guard->get_total(), 0);
  part->update(1);  // a part of the dropped attempt counts nowhere
  EXPECT_EQ(report()[3].transfer_size, 0);
}

TEST_F(ProgressTest, SpeedCases) {
  struct Case {
    const char* name;
    int64_t bytes_before, bytes_added, elapsed_ms, speed;
  };
  const Case cases[] = {
      {"one second", 0, 4096, 1000, 4096},
      {"integer truncation", 0, 10, 3, 3333},
      {"no new bytes", 500, 0, 1000, 0},
      {"same millisecond", 0, 100, 0, 0},
  };
  int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager->start(++id);
    auto guard = manager->create_guard(id);
    guard->update(c.bytes_before);
    report();
    guard->update(c.bytes_added);
    auto r = report(c.elapsed_ms);
    EXPECT_EQ(r[id].transfer_size, c.bytes_before + c.bytes_added);
    EXPECT_EQ(r[id].speed, c.speed);
  }
}

TEST_F(ProgressTest, WithoutASinkNothingIsPrunedUntilOneIsRegistered) {
  manager->register_progress_updated({});
  manager->start(9);
  auto guard = manager->create_guard(9);
  guard->update(42);
  guard->mark_as_finished();
  manager->finish(9);
  guard.reset();
  manager->notify();
  EXPECT_EQ(reports, 0);

  sink();
  auto r = report();
  ASSERT_EQ(r.count(9), 1u);
  EXPECT_EQ(r[9].transfer_size, 42);
}

TEST_F(ProgressTest, EmptyBatchStillReachesTheSink) {
  report();
  report();
  EXPECT_EQ(reports, 2);
  EXPECT_TRUE(last.empty());
}

TEST_F(ProgressTest, EntriesNeedStart) {
  tidewell::test::LogCapture capture;
  manager->set_total(77, 10);
  EXPECT_TRUE(capture.contains("try set_total for task[id:77] before start", "WARNING"));
  EXPECT_EQ(manager->get_transfer_size(77), 0);
  manager->bind_child(77, 78);
  EXPECT_FALSE(manager->has_child(77));
  EXPECT_TRUE(report().empty());

  manager->start(77);
  manager->set_total(77, 10);
  manager->bind_child(77, 78);
  EXPECT_TRUE(manager->has_child(77));
  manager->unbind_child(77, 78);
  EXPECT_FALSE(manager->has_child(77));
  manager->bind_child(77, 79);
  manager->finish(77);
  EXPECT_FALSE(manager->has_child(77));
  EXPECT_EQ(report()[77].total, 10);
}

TEST_F(ProgressTest, StartResetsAnEntryAndItsSpeedBase) {
  manager->start(4);
  auto guard = manager->create_guard(4);
  guard->update(300);
  report();
  EXPECT_EQ(manager->get_transfer_size(4), 300);
  manager->start(4);
  EXPECT_EQ(manager->get_transfer_size(4), 0);
  EXPECT_EQ(report()[4].speed, 300);  // measured from zero again
}

// A task paused and started again: the object of the first start ends after the second start
// began. Its guard neither adds to the new entry nor ends it; the new start's end does.
TEST_F(ProgressTest, LateEndOfAnEarlierStartLeavesTheNewStartsEntry) {
  auto first = manager->create_guard(8);
  manager->start(8, first);
  first->update(400);
  EXPECT_EQ(report()[8].transfer_size, 400);

  auto second = manager->create_guard(8);
  manager->start(8, second);
  second->update(100);
  first->update(50);
  first->mark_as_finished();
  manager->finish(8, first.get());
  first.reset();
  auto r = report();
  ASSERT_EQ(r.count(8), 1u);
  EXPECT_EQ(r[8].transfer_size, 100);
  EXPECT_NE(r[8].speed, 0);  // still running

  second->update(900);
  second->mark_as_finished();
  manager->finish(8, second.get());
  r = report();
  EXPECT_EQ(r[8].transfer_size, 1000);
  EXPECT_EQ(r[8].speed, 0);
  EXPECT_EQ(report().count(8), 0u);
}

// A folder's child paused and started again on its own: the folder's piece of the first start
// still counts for the folder, never again for the child, whose entry is its new start's.
TEST_F(ProgressTest, FolderPieceOfAnEarlierStartOfAChildLeavesTheChildsNewEntry) {
  auto folder = manager->create_guard(1);
  manager->start(1, folder);
  auto piece = folder->create_sub(11);
  manager->start(11, piece);
  manager->set_total(11, 1000);
  piece->update(1000);
  auto r = report();
  EXPECT_EQ(r[11].transfer_size, 1000);
  EXPECT_EQ(r[1].transfer_size, 1000);

  auto own = manager->create_guard(11);
  manager->start(11, own);
  manager->set_total(11, 1000);
  own->update(400);
  r = report();
  EXPECT_EQ(r[11].transfer_size, 400);
  EXPECT_EQ(r[11].total, 1000);
  EXPECT_EQ(r[1].transfer_size, 1000);

  // The new start ends first, the earlier start's object after it.
  own->update(600);
  own->mark_as_finished();
  manager->finish(11, own.get());
  r = report();
  EXPECT_EQ(r[11].transfer_size, 1000);
  EXPECT_EQ(r[11].speed, 0);
  piece->mark_as_finished();
  manager->finish(11, piece.get());
  piece.reset();
  r = report();
  EXPECT_EQ(r.count(11), 0u);
  EXPECT_EQ(r[1].transfer_size, 1000);
}

TEST_F(ProgressTest, ConcurrentUpdatesAndReports) {
  manager->start(1);
  auto guard = manager->create_guard(1);
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop) {
      now_ms += 1;
      manager->notify();
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      auto sub = guard->create_sub(10 + t);
      for (int i = 0; i < 1000; ++i) sub->update(1);
      sub->mark_as_finished();
    });
  }
  for (auto& w : writers) w.join();
  stop = true;
  reporter.join();
  EXPECT_EQ(guard->get_total(), 4000);
  EXPECT_EQ(report()[1].transfer_size, 4000);
}

}  // namespace
