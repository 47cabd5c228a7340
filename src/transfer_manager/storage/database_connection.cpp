#include "transfer_manager/storage/database_connection.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "api/logging.h"

namespace tidewell {
namespace {

class SqliteErrorCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "sqlite"; }
  std::string message(int code) const override { return sqlite3_errstr(code); }
};

// Narrows the mode of an open file to 0600; true when it was wider.
bool narrow_to_owner(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || (info.st_mode & 077) == 0) return false;
  return ::fchmod(fd, 0600) == 0;
}

// The database holds share and upload tokens: it is created readable by its owner only, and an
// existing one that others could read (with its -wal and -shm files) is narrowed to 0600 with one
// warning. SQLite gives new -wal and -shm files the mode of the database file.
void create_private_file(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // When the file cannot be created here, SQLite's own open reports why.
  if (fd < 0) return;
  bool narrowed = narrow_to_owner(fd);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm"}) {
    const int side = ::open((path + suffix).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (side < 0) continue;
    narrowed = narrow_to_owner(side) || narrowed;
    ::close(side);
  }
  if (narrowed) LOG_WARN("task database {} was readable by others: its files are now mode 0600", path);
}

std::system_error sqlite_failure(sqlite3* handle, int code, const std::string& what) {
  const char* message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(code);
  return std::system_error(code, sqlite_error_category(), what + ": " + message);
}

}  // namespace

const std::error_category& sqlite_error_category() {
  // Never destroyed: a task store may still fail while the process exits.
  static const auto* category = new SqliteErrorCategory;
  return *category;
}

// ---- DatabaseConnection

struct DatabaseConnection::BusyState {
  int retry_limit;
  std::chrono::milliseconds interval;

  // Asked by SQLite each time the database is busy; `count` is the number of earlier calls
  // for the same statement.
  static int handle(void* context, int count) {
    const auto* state = static_cast<BusyState*>(context);
    if (count >= state->retry_limit) return 0;
    LOG_WARN("db is busy");
    std::this_thread::sleep_for(state->interval);
    return 1;
  }
};

DatabaseConnection::DatabaseConnection(const std::string& db_path, const DatabaseOptions& options)
    : busy_(std::make_unique<BusyState>(BusyState{options.busy_retry_limit, options.busy_retry_interval})) {
  create_private_file(db_path);
  db_ = std::make_unique<SQLite::Database>(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // On open: the bounded busy handler, then the WAL journal.
  sqlite3_busy_handler(db_->getHandle(), &BusyState::handle, busy_.get());
  SQLite::Statement journal(*db_, "PRAGMA journal_mode=WAL");
  bool wal = false;
  if (journal.executeStep()) {
    const std::string mode = journal.getColumn(0).getString();
    wal = mode == "wal";
    if (!wal) LOG_WARN("journal mode of {} is {}, not wal", db_path, mode);
  }
  // Under WAL, synchronous=NORMAL: a commit is written to the -wal file without waiting for the
  // disk; the disk is synced at checkpoints. A killed process loses nothing: its commits are
  // in the kernel's hands, which writes them out. A power cut (or a crash of the system) may
  // roll back the last commits, never corrupt the database: the store comes back as of an
  // earlier commit, while file steps taken after those commits (a download's temporary name
  // removed once its result was stored, a temporary file created once its name was stored) may
  // have reached the disk. A kill never leaves that order; the next start then downloads
  // such a file again beside the first copy, or leaves the unnamed temporary file behind (the
  // README lists these). The transferred files are not synced either, so FULL alone would not
  // make them and the store agree after a power cut. Without WAL the default, FULL, stays.
  if (wal) db_->exec("PRAGMA synchronous=NORMAL");
}

namespace {

// Called by SQLite after each commit with the frames now in the log.
int on_wal_commit(void* context, sqlite3* handle, const char* database, int pages) {
  auto* state = static_cast<WalState*>(context);
  // A log shorter than before started anew.
  if (pages < state->pages.exchange(pages, std::memory_order_relaxed)) {
    state->due_at.store(state->checkpoint_pages, std::memory_order_relaxed);
  }
  if (state->inline_checkpoint_pages > 0 && pages >= state->due_at.load(std::memory_order_relaxed) +
                                                         state->inline_checkpoint_pages - state->checkpoint_pages) {
    int log = 0;
    int copied = 0;
    sqlite3_wal_checkpoint_v2(handle, database, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    state->due_at.store(pages + state->checkpoint_pages, std::memory_order_relaxed);
  }
  return SQLITE_OK;
}

}  // namespace

void DatabaseConnection::watch_wal(const std::shared_ptr<WalState>& state) {
  wal_ = state;
  // Takes the place of SQLite's own automatic checkpoint.
  sqlite3_wal_hook(db_->getHandle(), &on_wal_commit, wal_.get());
}

DatabaseConnection::~DatabaseConnection() {
  statements_.clear();
  db_.reset();
}

SQLite::Database& DatabaseConnection::database() { return *db_; }

sqlite3* DatabaseConnection::handle() const { return db_->getHandle(); }

SQLite::Statement& DatabaseConnection::statement(const char* sql) {
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    found = statements_.emplace(sql, std::make_unique<SQLite::Statement>(*db_, sql)).first;
  } else {
    found->second->tryReset();
    found->second->clearBindings();
  }
  return *found->second;
}

void DatabaseConnection::reset_statements() noexcept {
  for (auto& entry : statements_) entry.second->tryReset();
}

// ---- DatabaseConnectionPool

DatabaseConnectionPool::DatabaseConnectionPool(const std::string& db_path, std::size_t count)
    : DatabaseConnectionPool(db_path, [count] {
        DatabaseOptions options;
        options.connection_count = count;
        return options;
      }()) {}

DatabaseConnectionPool::DatabaseConnectionPool(const std::string& db_path, const DatabaseOptions& options)
    : db_path_(db_path), options_(options), wal_(std::make_shared<WalState>()) {
  idle_.reserve(options.connection_count);
  wal_->checkpoint_pages = options.checkpoint_pages;
  wal_->due_at = options.checkpoint_pages;
  wal_->inline_checkpoint_pages = std::max(options.inline_checkpoint_pages, options.checkpoint_pages);
}

std::unique_ptr<DatabaseConnection> DatabaseConnectionPool::open() const {
  try {
    auto connection = std::make_unique<DatabaseConnection>(db_path_, options_);
    connection->watch_wal(wal_);
    return connection;
  } catch (const SQLite::Exception& e) {
    throw std::system_error(e.getErrorCode() > 0 ? e.getErrorCode() : SQLITE_ERROR, sqlite_error_category(),
                            "cannot open task database " + db_path_ + ": " + e.what());
  }
}

DatabaseConnectionPool::~DatabaseConnectionPool() = default;

std::shared_ptr<DatabaseConnectionGuard> DatabaseConnectionPool::get_connection_guard() { return take(true); }

std::shared_ptr<DatabaseConnectionGuard> DatabaseConnectionPool::get_read_guard() { return take(false); }

std::size_t DatabaseConnectionPool::available() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idle_.size() + (options_.connection_count - opened_);
}

std::size_t DatabaseConnectionPool::opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opened_;
}

std::shared_ptr<DatabaseConnectionGuard> DatabaseConnectionPool::take(bool write) {
  std::unique_ptr<DatabaseConnection> connection;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto can_take = [this] { return !idle_.empty() || opened_ < options_.connection_count; };
    while (!can_take()) {
      lock.unlock();
      LOG_WARN("no connection is available right now.");
      lock.lock();
      returned_.wait_for(lock, options_.pool_wait_interval, can_take);
    }
    if (!idle_.empty()) {
      // Last in, first out: the most recently returned connection.
      connection = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++opened_;  // this slot is ours while the connection opens, outside the lock
    }
  }
  if (!connection) {
    try {
      connection = open();
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --opened_;
      }
      returned_.notify_one();
      throw;
    }
  }
  return std::make_shared<DatabaseConnectionGuard>(shared_from_this(), std::move(connection), write);
}

void DatabaseConnectionPool::give_back(std::unique_ptr<DatabaseConnection> connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
  }
  returned_.notify_one();
}

bool DatabaseConnectionPool::checkpoint_due() const {
  return wal_->pages.load(std::memory_order_relaxed) >= wal_->due_at.load(std::memory_order_relaxed);
}

void DatabaseConnectionPool::checkpoint() {
  if (checkpointing_.exchange(true)) return;
  try {
    // A connection of the pool outside any transaction.
    auto guard = take(false);
    int log = 0;
    int copied = 0;
    sqlite3* handle = guard->connection_->handle();
    const int rc = sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    if (rc != SQLITE_OK) LOG_WARN("checkpoint of {} failed: {}", db_path_, sqlite3_errmsg(handle));
    // The next one when the log has grown as much again (or has started anew and grown).
    wal_->due_at.store(std::max(log, 0) + options_.checkpoint_pages, std::memory_order_relaxed);
  } catch (const std::exception& e) {
    LOG_WARN("checkpoint of {} failed: {}", db_path_, e.what());
  }
  checkpointing_.store(false);
}

std::unique_ptr<DatabaseConnection> DatabaseConnectionPool::replace(std::unique_ptr<DatabaseConnection> broken) {
  try {
    auto fresh = std::make_unique<DatabaseConnection>(db_path_, options_);
    fresh->watch_wal(wal_);
    LOG_WARN("a connection left in a transaction was closed and opened anew");
    return fresh;
  } catch (const std::exception& e) {
    LOG_ERROR("cannot reopen a connection of {}: {}", db_path_, e.what());
    return broken;
  }
}

// ---- DatabaseConnectionGuard

DatabaseConnectionGuard::DatabaseConnectionGuard(std::shared_ptr<DatabaseConnectionPool> pool,
                                                 std::unique_ptr<DatabaseConnection> connection, bool write)
    : pool_(std::move(pool)),
      connection_(std::move(connection)),
      write_(write),
      uncaught_at_creation_(std::uncaught_exceptions()) {}

DatabaseConnectionGuard::~DatabaseConnectionGuard() {
  // Released by an exception thrown after the guard was made: undo its work.
  const bool unwinding = std::uncaught_exceptions() > uncaught_at_creation_;
  finish(!unwinding);
  if (connection_ && sqlite3_get_autocommit(connection_->handle()) == 0) {
    connection_ = pool_->replace(std::move(connection_));
  }
  if (connection_) pool_->give_back(std::move(connection_));
}

DatabaseConnection& DatabaseConnectionGuard::connection() {
  if (!begun_) {
    const char* begin = write_ ? "BEGIN IMMEDIATE" : "BEGIN";
    const int rc = sqlite3_exec(connection_->handle(), begin, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw sqlite_failure(connection_->handle(), rc, begin);
    begun_ = true;
  }
  return *connection_;
}

void DatabaseConnectionGuard::commit() {
  if (!begun_) return;
  begun_ = false;
  connection_->reset_statements();
  sqlite3* handle = connection_->handle();
  const int rc = sqlite3_exec(handle, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return;
  std::system_error failure = sqlite_failure(handle, rc, "COMMIT");
  LOG_ERROR("commit failed, errcode = {}, errmsg = {}", rc, failure.what());
  if (sqlite3_get_autocommit(handle) == 0) sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  throw failure;
}

void DatabaseConnectionGuard::rollback() {
  if (!begun_) return;
  begun_ = false;
  connection_->reset_statements();
  sqlite3* handle = connection_->handle();
  if (sqlite3_get_autocommit(handle) != 0) return;  // SQLite already rolled it back
  const int rc = sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) LOG_ERROR("rollback failed, errcode = {}, errmsg = {}", rc, sqlite3_errmsg(handle));
}

void DatabaseConnectionGuard::finish(bool commit_wanted) noexcept {
  if (!begun_) return;
  if (!commit_wanted) {
    LOG_WARN("rollback");
    rollback();
    return;
  }
  try {
    commit();
  } catch (const std::exception&) {
    // Logged and rolled back by commit(); a destructor cannot report it further.
  }
}

}  // namespace tidewell
