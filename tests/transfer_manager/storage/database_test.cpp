// The connection pool, the transaction guard and the database file itself.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "error/error.h"
#include "storage_test_util.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tidewell {
namespace {

using test::LogCapture;
using test::StoreOnFile;
using test::wait_until;

int64_t add_upload(TransferTaskStorage& store, const std::string& path,
                   std::shared_ptr<DatabaseConnectionGuard> guard = nullptr) {
  return store.add_upload_file_task(path, 1, 2, 3, 4, 0, 5, "remark", "{}", std::move(guard));
}

TEST(Database, FileAndJournalArePrivateAndWal) {
  StoreOnFile s;
  add_upload(*s.store, "/a");
  auto guard = s.store->get_connection_guard();
  add_upload(*s.store, "/b", guard);  // keeps the -wal and -shm files in use
  for (const std::string suffix : {"", "-wal", "-shm"}) {
    struct stat info {};
    ASSERT_EQ(::stat((s.path + suffix).c_str(), &info), 0) << suffix;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
  }
  SQLite::Statement mode(guard->connection().database(), "PRAGMA journal_mode");
  ASSERT_TRUE(mode.executeStep());
  EXPECT_EQ(mode.getColumn(0).getString(), "wal");
  // Commits wait for no disk sync under WAL (1: NORMAL).
  SQLite::Statement synchronous(guard->connection().database(), "PRAGMA synchronous");
  ASSERT_TRUE(synchronous.executeStep());
  EXPECT_EQ(synchronous.getColumn(0).getInt(), 1);
}

TEST(Database, ExistingFilesReadableByOthersAreNarrowedWithOneWarning) {
  test::TempDir dir;
  const std::string path = (dir / "tasks.db").string();
  {
    TransferTaskStorage store(path, test::small_pool(1));
    add_upload(store, "/a");
  }
  const auto chmod_all = [&path](mode_t mode) {
    for (const std::string suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), mode);
  };
  // A leftover -wal/-shm pair may or may not be there after a clean close: make both exist.
  for (const std::string suffix : {"-wal", "-shm"}) {
    std::FILE* f = std::fopen((path + suffix).c_str(), "ab");
    ASSERT_NE(f, nullptr) << suffix;
    std::fclose(f);
  }
  chmod_all(0644);
  LogCapture capture;
  {
    TransferTaskStorage store(path, test::small_pool(1));
    EXPECT_EQ(store.get_unfinished_task(0, 10, nullptr).size(), 1u);
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      struct stat info {};
      ASSERT_EQ(::stat((path + suffix).c_str(), &info), 0) << suffix;
      EXPECT_EQ(info.st_mode & 0777, 0600u) << suffix;
    }
  }
  EXPECT_EQ(capture.count("readable by others"), 1u) << capture.dump();
  capture.clear();
  { TransferTaskStorage again(path, test::small_pool(1)); }
  EXPECT_EQ(capture.count("readable by others"), 0u) << capture.dump();
}

TEST(Database, OpenFailureIsASystemError) {
  test::TempDir dir;
  try {
    TransferTaskStorage store((dir / "missing-folder/tasks.db").string(), test::small_pool(1));
    FAIL() << "opened a file in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), sqlite_error_category());
    EXPECT_EQ(e.code().value(), SQLITE_CANTOPEN);
  }
}

TEST(Database, ThirtyFirstGuardWaitsForARelease) {
  StoreOnFile s(DatabaseOptions{});
  std::vector<std::shared_ptr<DatabaseConnectionGuard>> held;
  for (int i = 0; i < 30; ++i) held.push_back(s.store->get_connection_guard());

  LogCapture capture;
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto guard = s.store->get_connection_guard();
    add_upload(*s.store, "/late", guard);
    got = true;
  });
  ASSERT_TRUE(wait_until([&] { return capture.count("no connection is available right now.") >= 2; }))
      << capture.dump();
  EXPECT_FALSE(got.load());
  EXPECT_TRUE(capture.contains("no connection is available right now.", "WARNING"));

  held.pop_back();
  EXPECT_TRUE(wait_until([&] { return got.load(); }));
  waiter.join();
  held.clear();
  EXPECT_EQ(s.store->get_unfinished_task(0, 10, nullptr).size(), 1u);
}

TEST(Database, ConnectionsAreHandedOutLastInFirstOut) {
  test::TempDir dir;
  auto pool = std::make_shared<DatabaseConnectionPool>((dir / "pool.db").string(), 3);
  // Read guards: two write transactions of one thread would wait on each other.
  auto first = pool->get_read_guard();
  auto second = pool->get_read_guard();
  DatabaseConnection* first_connection = &first->connection();
  DatabaseConnection* second_connection = &second->connection();
  first.reset();
  EXPECT_EQ(&pool->get_read_guard()->connection(), first_connection);
  second.reset();
  EXPECT_EQ(&pool->get_read_guard()->connection(), second_connection);
  EXPECT_EQ(pool->available(), 3u);
}

// Connections are opened as guards need them, up to the count; an open that fails gives its
// place back.
TEST(Database, ConnectionsOpenOnDemandUpToTheCount) {
  test::TempDir dir;
  auto pool = std::make_shared<DatabaseConnectionPool>((dir / "pool.db").string(), 3);
  EXPECT_EQ(pool->opened(), 0u);
  EXPECT_EQ(pool->available(), 3u);
  auto first = pool->get_read_guard();
  auto second = pool->get_read_guard();
  EXPECT_EQ(pool->opened(), 2u);
  EXPECT_EQ(pool->available(), 1u);
  first.reset();
  auto again = pool->get_read_guard();  // the idle one, not a third
  EXPECT_EQ(pool->opened(), 2u);
  again.reset();
  second.reset();

  auto broken = std::make_shared<DatabaseConnectionPool>((dir / "missing-folder/pool.db").string(), 2);
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      broken->get_connection_guard();
      FAIL() << "opened a file in a missing folder";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().category(), sqlite_error_category());
      EXPECT_EQ(e.code().value(), SQLITE_CANTOPEN);
    }
  }
  EXPECT_EQ(broken->opened(), 0u);
  EXPECT_EQ(broken->available(), 2u);
}

// Commits never wait for the disk: they leave the write-ahead log's checkpoint to the store's
// owner (checkpoint_due, then checkpoint on a thread of its own), unless the log grows far past
// that point, when the commit that grows it checkpoints.
TEST(Database, CommitsLeaveTheCheckpointToTheOwnerUpToABound) {
  DatabaseOptions options = test::small_pool(2);
  options.checkpoint_pages = 20;
  options.inline_checkpoint_pages = 200;
  StoreOnFile s(options);
  const std::string wal = s.path + "-wal";
  constexpr std::uintmax_t kFrame = 24 + 4096;
  auto wal_frames = [&] { return (std::filesystem::file_size(wal) - 32) / kFrame; };

  int n = 0;
  while (!s.store->checkpoint_due()) add_upload(*s.store, "/f" + std::to_string(++n));
  EXPECT_GE(wal_frames(), 20u);
  for (int i = 0; i < 20; ++i) add_upload(*s.store, "/g" + std::to_string(i));
  const auto grown = wal_frames();
  EXPECT_GE(grown, 40u) << "a commit checkpointed the log";

  s.store->checkpoint();
  EXPECT_FALSE(s.store->checkpoint_due());
  // The log starts anew at its beginning: the file does not grow with the next commit.
  add_upload(*s.store, "/h");
  EXPECT_EQ(wal_frames(), grown);
  EXPECT_FALSE(s.store->checkpoint_due());
  EXPECT_EQ(test::query_int(s.path, "SELECT count(*) FROM task_record"), n + 21);

  // Nobody checkpoints: the commits do, once the log holds the bound.
  for (int i = 0; i < 400; ++i) add_upload(*s.store, "/i" + std::to_string(i));
  EXPECT_LT(wal_frames(), 260u);
  EXPECT_EQ(test::query_int(s.path, "SELECT count(*) FROM task_record"), n + 421);
}

TEST(Database, OneGuardIsOneTransaction) {
  StoreOnFile s;
  auto guard = s.store->get_connection_guard();
  const int64_t id = add_upload(*s.store, "/a", guard);
  s.store->update_task_display_name(id, "shared", guard);

  auto inside = s.store->get_one_task(id, guard);
  ASSERT_NE(inside, nullptr);
  EXPECT_EQ(inside->display_name, "shared");
  EXPECT_EQ(s.store->get_one_task(id, nullptr), nullptr);  // not committed yet
  EXPECT_EQ(test::query_int(s.path, "SELECT count(*) FROM task_record"), 0);

  auto second_holder = guard;
  guard.reset();  // another holder keeps the transaction open
  EXPECT_EQ(s.store->get_one_task(id, nullptr), nullptr);
  second_holder.reset();
  auto committed = s.store->get_one_task(id, nullptr);
  ASSERT_NE(committed, nullptr);
  EXPECT_EQ(committed->display_name, "shared");
}

TEST(Database, ReleaseByExceptionRollsBackOtherwiseCommits) {
  StoreOnFile s;
  LogCapture capture;
  int64_t dropped = 0;
  EXPECT_THROW(
      {
        auto guard = s.store->get_connection_guard();
        dropped = add_upload(*s.store, "/dropped", guard);
        throw std::runtime_error("stop");
      },
      std::runtime_error);
  EXPECT_TRUE(capture.contains("rollback", "WARNING"));
  EXPECT_EQ(s.store->get_one_task(dropped, nullptr), nullptr);

  // Caught before the guard goes: the work so far commits.
  int64_t kept = 0;
  {
    auto guard = s.store->get_connection_guard();
    kept = add_upload(*s.store, "/kept", guard);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_NE(s.store->get_one_task(kept, nullptr), nullptr);

  // A guard made and released inside a destructor that runs during unwinding is not
  // "released by an exception": it commits.
  struct WritesWhileUnwinding {
    TransferTaskStorage* store;
    int64_t* id;
    ~WritesWhileUnwinding() {
      auto guard = store->get_connection_guard();
      *id = add_upload(*store, "/unwinding", guard);
    }
  };
  int64_t unwinding = 0;
  try {
    WritesWhileUnwinding writer{s.store.get(), &unwinding};
    throw std::runtime_error("unwind");
  } catch (const std::runtime_error&) {
  }
  ASSERT_NE(unwinding, 0);
  EXPECT_NE(s.store->get_one_task(unwinding, nullptr), nullptr);
}

TEST(Database, FailingOperationWithItsOwnGuardLeavesNothing) {
  StoreOnFile s;
  test::exec_sql(s.path, "DROP TABLE upload_file_record");
  try {
    add_upload(*s.store, "/a");
    FAIL() << "insert into a dropped table succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), sqlite_error_category());
    EXPECT_EQ(e.code().value(), SQLITE_ERROR);
  }
  // The task row written before the failing detail row was rolled back.
  EXPECT_EQ(test::query_int(s.path, "SELECT count(*) FROM task_record"), 0);
}

TEST(Database, BusyDatabaseIsWaitedOnUpToTheBound) {
  DatabaseOptions options = test::small_pool(3);
  options.busy_retry_limit = 2;
  options.busy_retry_interval = std::chrono::milliseconds(20);
  StoreOnFile s(options);
  const int64_t id = add_upload(*s.store, "/a");

  auto writer = s.store->get_connection_guard();
  s.store->update_task_size(id, 10, writer);  // holds the write lock

  LogCapture capture;
  // Every other connection meets the lock, retries twice and gives up.
  for (int i = 0; i < 2; ++i) {
    try {
      s.store->update_task_size(id, 20, nullptr);
      FAIL() << "write went through a held write lock";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().category(), sqlite_error_category());
      EXPECT_EQ(e.code().value(), SQLITE_BUSY);
    }
  }
  EXPECT_EQ(capture.count("db is busy"), 4u) << capture.dump();
  // Readers are not blocked by the writer and see the committed state.
  auto read = s.store->get_one_task(id, nullptr);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->size, 0);

  writer.reset();
  s.store->update_task_size(id, 30, nullptr);
  EXPECT_EQ(s.store->get_one_task(id, nullptr)->size, 30);
}

// A deferred foreign key makes COMMIT itself fail.
void prepare_failing_commit(DatabaseConnectionGuard& guard) {
  auto& db = guard.connection().database();
  db.exec("CREATE TABLE IF NOT EXISTS fk_parent (id INTEGER PRIMARY KEY)");
  db.exec(
      "CREATE TABLE IF NOT EXISTS fk_child (pid INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY DEFERRED)");
  guard.commit();
  db.exec("PRAGMA foreign_keys = ON");
  guard.connection().database().exec("INSERT INTO fk_child VALUES (42)");
}

TEST(Database, FailedCommitIsRolledBackBeforeTheConnectionReturns) {
  StoreOnFile s(test::small_pool(1));
  {
    auto guard = s.store->get_connection_guard();
    prepare_failing_commit(*guard);
    add_upload(*s.store, "/explicit", guard);
    DatabaseConnection& connection = guard->connection();
    try {
      guard->commit();
      FAIL() << "commit with a broken foreign key succeeded";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().category(), sqlite_error_category());
      EXPECT_EQ(e.code().value() & 0xff, SQLITE_CONSTRAINT);
    }
    EXPECT_NE(sqlite3_get_autocommit(connection.handle()), 0);
  }
  LogCapture capture;
  {
    auto guard = s.store->get_connection_guard();
    prepare_failing_commit(*guard);
    add_upload(*s.store, "/released", guard);
  }  // COMMIT fails in the release
  EXPECT_TRUE(capture.contains("commit failed", "ERROR")) << capture.dump();

  // The only connection came back usable, and nothing of either transaction was kept.
  const int64_t id = add_upload(*s.store, "/after");
  EXPECT_NE(s.store->get_one_task(id, nullptr), nullptr);
  EXPECT_EQ(test::query_int(s.path, "SELECT count(*) FROM task_record"), 1);
  EXPECT_EQ(test::query_int(s.path, "SELECT count(*) FROM fk_child"), 0);
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

// Read-then-write transactions on several threads: each guard's transaction is a write
// transaction from its first statement, so none fails on a stale read snapshot.
TEST(DatabaseConcurrency, ConcurrentReadThenWriteTransactionsAllCommit) {
  DatabaseOptions options = test::small_pool(6);
  options.busy_retry_interval = std::chrono::milliseconds(2);
  options.busy_retry_limit = 5000;
  test::StoreOnFile s(options);
  const int64_t parent = s.store->add_upload_folder_task("/f", 1, 2, 3, 4, 5, "{}", nullptr);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 15;
  std::vector<int64_t> children;
  for (int i = 0; i < kThreads * kPerThread; ++i) {
    children.push_back(add_upload(*s.store, "/c"));
  }
  test::exec_sql(s.path, "UPDATE task_record SET parent_id = " + std::to_string(parent) + " WHERE id != " +
                             std::to_string(parent));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const int64_t id = children[t * kPerThread + i];
        try {
          auto guard = s.store->get_connection_guard();
          if (s.store->get_parent_id(id, guard) != parent) ++failures;
          s.store->get_one_task(parent, guard);
          s.store->mark_task_finished(id, "", guard);
          s.store->update_task_transfer_size(id, 1, guard);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(s.store->get_one_task(parent, nullptr)->children_task_success_num, kThreads * kPerThread);
  EXPECT_TRUE(s.store->get_unfinished_sub_task(parent, nullptr).empty());
}

// The engine still pauses its tasks while the process exits (an exit handler releases it): a
// store failure and the task errors it builds must still work there, whatever their first use.
TEST(Database, ErrorsStillBuildInAnExitHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const std::system_error failure(SQLITE_IOERR, sqlite_error_category(), "pause");
          const bool ok = !failure.code().message().empty() &&
                          std::string(UserCanceled().what()) == R"({"type":"user_canceled"})" &&
                          UnknownError("m").get_type() == "unknown_error";
          std::_Exit(ok ? 7 : 3);
        });
        // First used after the handler was registered, as the engine's are.
        (void)sqlite_error_category().message(SQLITE_IOERR);
        (void)UserCanceled().what();
        (void)UnknownError("m").get_type();
        std::exit(0);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace tidewell
