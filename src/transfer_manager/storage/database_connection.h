#pragma once
// Pooled SQLite connections of the task store and the transaction guard every store
// operation runs under.
//
// A `DatabaseConnectionGuard` owns one connection of the pool and one transaction on it;
// every holder of the same `std::shared_ptr<DatabaseConnectionGuard>` works inside that
// transaction. The transaction begins with the guard's first statement: IMMEDIATE for a
// guard that may write (every guard handed out by get_connection_guard()), deferred for
// the private guard of a single read. When the last holder lets go the transaction
// commits, or rolls back when the guard is released by an exception thrown after it was
// made. Failures surface as std::system_error in sqlite_error_category().
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace tidewell {

// Error category of SQLite result codes (value: the primary or extended result code).
const std::error_category& sqlite_error_category();

// Settings of the pool; the defaults are what the store uses.
struct DatabaseOptions {
  // Most connections open at once; each is opened when a guard needs one and none is idle.
  std::size_t connection_count = 30;
  // Retries of one busy statement before it fails with SQLITE_BUSY.
  int busy_retry_limit = 50;
  std::chrono::milliseconds busy_retry_interval{200};
  std::chrono::milliseconds pool_wait_interval{200};
  // Pages in the write-ahead log from which checkpoint_due() answers true: the owner then runs
  // checkpoint() on a thread of its own, so that no commit waits for the disk.
  int checkpoint_pages = 1000;
  // Pages from which the commit that grows the log past them checkpoints itself (when nobody
  // runs checkpoint() often enough).
  int inline_checkpoint_pages = 16384;
};

// The size of the write-ahead log as the commits of the pool's connections report it.
struct WalState {
  std::atomic<int> pages{0};  // frames in the log after the last commit
  // Frames from which a checkpoint is due: the log's frames at the last checkpoint plus
  // DatabaseOptions::checkpoint_pages, so that a log that cannot start anew (a reader still
  // uses it) is not checkpointed again for every few frames it grows.
  std::atomic<int> due_at{0};
  int checkpoint_pages = 0;
  int inline_checkpoint_pages = 0;
};

// One open SQLite handle (WAL journal with synchronous=NORMAL, bounded busy handler) with its
// prepared statements. The log is checkpointed by the pool's owner (see
// DatabaseOptions::checkpoint_pages), not by the commit that fills it.
class DatabaseConnection {
 public:
  DatabaseConnection(const std::string& db_path, const DatabaseOptions& options);
  ~DatabaseConnection();
  DatabaseConnection(const DatabaseConnection&) = delete;
  DatabaseConnection& operator=(const DatabaseConnection&) = delete;

  SQLite::Database& database();
  sqlite3* handle() const;

  // The prepared statement for `sql` (constant text), reset and with its bindings cleared.
  SQLite::Statement& statement(const char* sql);
  // Resets every prepared statement (before the transaction ends).
  void reset_statements() noexcept;
  // Reports the log's size after each commit to `state`.
  void watch_wal(const std::shared_ptr<WalState>& state);

 private:
  struct BusyState;
  std::unique_ptr<BusyState> busy_;
  std::unique_ptr<SQLite::Database> db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
  std::shared_ptr<WalState> wal_;
};

class DatabaseConnectionGuard;

class DatabaseConnectionPool : public std::enable_shared_from_this<DatabaseConnectionPool> {
 public:
  DatabaseConnectionPool(const std::string& db_path, std::size_t count);
  DatabaseConnectionPool(const std::string& db_path, const DatabaseOptions& options);
  ~DatabaseConnectionPool();
  DatabaseConnectionPool(const DatabaseConnectionPool&) = delete;
  DatabaseConnectionPool& operator=(const DatabaseConnectionPool&) = delete;

  // A guard whose transaction may write (begins IMMEDIATE at its first statement): an idle
  // connection, else a new one while fewer than connection_count are open. While every
  // connection is in use, waits in steps, logging "no connection is available right now.".
  // A connection that cannot be opened throws std::system_error in sqlite_error_category().
  std::shared_ptr<DatabaseConnectionGuard> get_connection_guard();
  // The same for a transaction that only reads (begins deferred).
  std::shared_ptr<DatabaseConnectionGuard> get_read_guard();

  const std::string& db_path() const { return db_path_; }
  // Guards that can be handed out without waiting: idle connections and the ones not yet opened.
  std::size_t available() const;
  // Connections open now (idle or in use).
  std::size_t opened() const;

  // Whether the write-ahead log has grown to DatabaseOptions::checkpoint_pages.
  bool checkpoint_due() const;
  // Copies the log into the database (a passive checkpoint: it waits for no reader or writer;
  // the disk is synced here). Meant for a thread that holds no lock a commit needs. One runs at
  // a time: a call while another runs returns at once. Failures are logged.
  void checkpoint();

 private:
  friend class DatabaseConnectionGuard;
  std::shared_ptr<DatabaseConnectionGuard> take(bool write);
  void give_back(std::unique_ptr<DatabaseConnection> connection);
  // A fresh connection in place of one stuck in a transaction (the old one when that fails).
  std::unique_ptr<DatabaseConnection> replace(std::unique_ptr<DatabaseConnection> broken);

  // A new connection; SQLite failures as std::system_error.
  std::unique_ptr<DatabaseConnection> open() const;

  const std::string db_path_;
  const DatabaseOptions options_;
  mutable std::mutex mutex_;  // guards idle_ and opened_
  std::condition_variable returned_;  // a connection went back to idle_, or an open failed
  std::vector<std::unique_ptr<DatabaseConnection>> idle_;  // open and in no guard, the last returned last
  std::size_t opened_ = 0;  // open connections (idle or in a guard) and opens under way
  const std::shared_ptr<WalState> wal_;
  std::atomic<bool> checkpointing_{false};
};

class DatabaseConnectionGuard {
 public:
  DatabaseConnectionGuard(std::shared_ptr<DatabaseConnectionPool> pool,
                          std::unique_ptr<DatabaseConnection> connection, bool write);
  ~DatabaseConnectionGuard();
  DatabaseConnectionGuard(const DatabaseConnectionGuard&) = delete;
  DatabaseConnectionGuard& operator=(const DatabaseConnectionGuard&) = delete;

  // The guard's connection with its transaction begun (the first call begins it).
  DatabaseConnection& connection();

  // Commits now; a failed COMMIT is rolled back and thrown. Later statements begin a new
  // transaction.
  void commit();
  // Rolls back now. Later statements begin a new transaction.
  void rollback();

  bool writes() const { return write_; }

 private:
  friend class DatabaseConnectionPool;
  void finish(bool commit_wanted) noexcept;

  std::shared_ptr<DatabaseConnectionPool> pool_;
  std::unique_ptr<DatabaseConnection> connection_;
  bool write_;
  bool begun_ = false;
  int uncaught_at_creation_;
};

}  // namespace tidewell
