// Writes of many callers committed together: each caller's own outcome, the lock held around
// each batch and released before the hook that follows it, and a transaction SQLite ends in the
// middle of a batch.
#include "transfer_manager/storage/group_commit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "storage_test_util.h"
#include "support/wait.h"
#include "transfer_manager/storage/database_connection.h"

namespace tidewell {
namespace {

using test::query_int;
using test::wait_until;
using Guard = GroupCommit::Guard;

void insert(const Guard& guard, int id) {
  sqlite3* handle = guard->connection().handle();
  const std::string sql = "INSERT INTO item (id) VALUES (" + std::to_string(id) + ")";
  ASSERT_EQ(sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(handle);
}

struct GroupCommitTest : ::testing::Test {
  test::TempDir dir;
  std::string path = (dir / "items.db").string();
  std::shared_ptr<DatabaseConnectionPool> pool = std::make_shared<DatabaseConnectionPool>(path, 4);
  std::shared_mutex lock;
  std::atomic<int> batches{0};
  std::atomic<int> batches_ended_locked{0};
  GroupCommit group{lock, [this] { return pool->get_connection_guard(); },
                    [this] {
                      ++batches;
                      if (!lock.try_lock()) {
                        ++batches_ended_locked;
                      } else {
                        lock.unlock();
                      }
                    }};

  void SetUp() override { test::exec_sql(path, "CREATE TABLE item (id INTEGER PRIMARY KEY)"); }

  bool stored(int id) { return query_int(path, "SELECT count(*) FROM item WHERE id = " + std::to_string(id)) == 1; }

  // Runs `first` alone and, while it holds its batch, queues one caller per entry of `rest`, in
  // order; then lets `first` go, so that `rest` commit as one batch. Returns each caller's outcome:
  // empty, or the text of what it threw.
  std::vector<std::string> run_behind(const GroupCommit::Write& first, const std::vector<GroupCommit::Write>& rest) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first_running{false};
    std::vector<std::future<std::string>> outcomes;
    const auto outcome_of = [this](const GroupCommit::Write& write) {
      return [this, write] {
        try {
          group.run(write);
          return std::string();
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
      };
    };
    outcomes.push_back(std::async(std::launch::async, outcome_of([&, first](const Guard& guard) {
      first_running = true;
      released.wait();
      first(guard);
    })));
    EXPECT_TRUE(wait_until([&] { return first_running.load(); }));
    // Queued one after the other, so that the batch runs them in the order given.
    for (const auto& write : rest) {
      outcomes.push_back(std::async(std::launch::async, outcome_of(write)));
      EXPECT_TRUE(wait_until([&] { return group.queued() == outcomes.size() - 1; }));
    }
    release.set_value();
    std::vector<std::string> texts;
    for (auto& outcome : outcomes) texts.push_back(outcome.get());
    return texts;
  }
};

TEST_F(GroupCommitTest, EachCallerReturnsOnceItsWriteIsStoredAndAFailedWriteIsUndoneAlone) {
  std::atomic<int> lock_free_inside{0};
  const auto add = [&](int id) {
    return [&, id](const Guard& guard) {
      if (lock.try_lock_shared()) {
        ++lock_free_inside;
        lock.unlock_shared();
      }
      insert(guard, id);
    };
  };
  const auto outcomes = run_behind(add(1), {add(2), add(3),
                                            [&](const Guard& guard) {
                                              insert(guard, 4);
                                              throw std::runtime_error("fourth failed");
                                            },
                                            add(5)});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "", "", "fourth failed", ""}));
  for (int id : {1, 2, 3, 5}) EXPECT_TRUE(stored(id)) << id;
  EXPECT_FALSE(stored(4));
  EXPECT_EQ(lock_free_inside.load(), 0) << "a write ran without the lock held exclusively";
  // The first write alone, then the four queued behind it; each batch is followed by the hook,
  // with the lock released.
  EXPECT_EQ(batches.load(), 2);
  EXPECT_EQ(batches_ended_locked.load(), 0);
}

TEST_F(GroupCommitTest, ATransactionEndedByTheStoreFailsTheWritesBeforeItAndNotTheOnesAfter) {
  const auto add = [&](int id) { return [this, id](const Guard& guard) { insert(guard, id); }; };
  const auto outcomes = run_behind(add(1), {add(2),
                                            [&](const Guard& guard) {
                                              // What SQLite does on a full disk: the whole
                                              // transaction is rolled back.
                                              sqlite3_exec(guard->connection().handle(), "ROLLBACK", nullptr,
                                                           nullptr, nullptr);
                                              throw std::runtime_error("disk full");
                                            },
                                            add(4)});
  EXPECT_EQ(outcomes, (std::vector<std::string>{"", "disk full", "disk full", ""}));
  EXPECT_TRUE(stored(1));
  EXPECT_FALSE(stored(2));
  EXPECT_TRUE(stored(4));
}

// Deferred writes wait for the next batch (or a flush while nothing holds the lock) and commit
// with it; a failing one undoes the deferred writes of its batch and fails nobody's write.
TEST_F(GroupCommitTest, DeferredWritesRideTheNextBatch) {
  const auto add = [&](int id) { return [this, id](const Guard& guard) { insert(guard, id); }; };
  group.defer(add(1));
  EXPECT_FALSE(stored(1)) << "a deferred write is stored before any batch";
  EXPECT_EQ(group.deferred(), 1u);
  group.run(add(2));
  EXPECT_TRUE(stored(1));
  EXPECT_TRUE(stored(2));
  EXPECT_EQ(group.deferred(), 0u);

  group.defer(add(3));
  group.defer([&](const Guard& guard) {
    insert(guard, 4);
    throw std::runtime_error("deferred write failed");
  });
  group.run(add(5));
  EXPECT_FALSE(stored(3));
  EXPECT_FALSE(stored(4));
  EXPECT_TRUE(stored(5));

  group.defer(add(6));
  {
    std::shared_lock<std::shared_mutex> held(lock);
    group.flush_deferred();  // returns at once: the lock is held
  }
  EXPECT_FALSE(stored(6));
  group.flush_deferred();
  EXPECT_TRUE(stored(6));
  EXPECT_EQ(group.deferred(), 0u);
}

TEST_F(GroupCommitTest, ManyCallersAtOnceAllCommit) {
  constexpr int kCallers = 8;
  constexpr int kWritesEach = 50;
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kWritesEach; ++i) {
        const int id = c * kWritesEach + i + 1;
        group.run([id](const Guard& guard) { insert(guard, id); });
        // Committed when run returns: another connection sees it.
        if (query_int(path, "SELECT count(*) FROM item WHERE id = " + std::to_string(id)) != 1) ++failures;
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(query_int(path, "SELECT count(*) FROM item"), kCallers * kWritesEach);
}

}  // namespace
}  // namespace tidewell
