#include "transfer_manager/storage/group_commit.h"

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "api/logging.h"
#include "transfer_manager/storage/database_connection.h"

namespace tidewell {

struct GroupCommit::Entry {
  explicit Entry(const Write* queued) : write(queued) {}
  const Write* write;
  std::exception_ptr failure;
  bool done = false;  // committed or failed
  bool lead = false;  // runs the next batch
  std::condition_variable wake;
};

GroupCommit::GroupCommit(std::shared_mutex& lock, GuardSource open_guard, std::function<void()> after_batch)
    : lock_(lock), open_guard_(std::move(open_guard)), after_batch_(std::move(after_batch)) {}

void GroupCommit::run(const Write& write) {
  Entry mine{&write};
  std::unique_lock<std::mutex> state(mutex_);
  queue_.push_back(&mine);
  if (leading_) {
    mine.wake.wait(state, [&] { return mine.done || mine.lead; });
  } else {
    leading_ = true;
    mine.lead = true;
  }
  if (mine.lead) {
    std::vector<Entry*> batch(queue_.begin(), queue_.end());
    queue_.clear();
    std::vector<Write> deferred;
    deferred.swap(deferred_);
    state.unlock();
    commit(batch, deferred);
    if (after_batch_) after_batch_();
    state.lock();
    // Woken under the mutex: a caller sees its entry done only once this loop let go of it.
    for (Entry* entry : batch) {
      entry->done = true;
      if (entry != &mine) entry->wake.notify_one();
    }
    if (queue_.empty()) {
      leading_ = false;
    } else {
      queue_.front()->lead = true;
      queue_.front()->wake.notify_one();
    }
  }
  state.unlock();
  if (mine.failure) std::rethrow_exception(mine.failure);
}

void GroupCommit::defer(Write write) {
  std::lock_guard<std::mutex> state(mutex_);
  deferred_.push_back(std::move(write));
}

void GroupCommit::flush_deferred() {
  if (deferred() == 0) return;  // the usual case: the lock is not even tried
  std::unique_lock<std::shared_mutex> exclusive(lock_, std::try_to_lock);
  if (!exclusive.owns_lock()) return;
  std::vector<Write> deferred;
  {
    std::lock_guard<std::mutex> state(mutex_);
    deferred.swap(deferred_);
  }
  if (deferred.empty()) return;  // a batch took them meanwhile
  try {
    const Guard guard = open_guard_();
    run_deferred(guard, deferred);
    guard->commit();
  } catch (const std::exception& e) {
    LOG_ERROR("deferred task-store writes failed: {}", e.what());
  } catch (...) {
    LOG_ERROR("deferred task-store writes failed");
  }
}

std::size_t GroupCommit::deferred() {
  std::lock_guard<std::mutex> state(mutex_);
  return deferred_.size();
}

std::size_t GroupCommit::queued() {
  std::lock_guard<std::mutex> state(mutex_);
  return queue_.size();
}

namespace {

// Runs one of the batch's own statements (a savepoint's begin or end), prepared once per
// connection.
void step(DatabaseConnection& connection, const char* sql) {
  SQLite::Statement& statement = connection.statement(sql);
  try {
    statement.exec();
  } catch (const SQLite::Exception& e) {
    statement.tryReset();
    throw std::system_error(e.getErrorCode(), sqlite_error_category(), std::string(sql) + ": " + e.what());
  }
  statement.tryReset();
}

// A copy of `failure` for one caller of a batch (of the same kind, with the same text), so that
// no exception object is rethrown on two threads at once.
std::exception_ptr own_copy(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::system_error& e) {
    // what() ends with the code's message, which the copy's constructor adds again.
    std::string text = e.what();
    const std::string suffix = ": " + e.code().message();
    if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
      text.resize(text.size() - suffix.size());
    }
    return std::make_exception_ptr(std::system_error(e.code(), text));
  } catch (const std::exception& e) {
    return std::make_exception_ptr(std::runtime_error(std::string(e.what())));
  } catch (...) {
    return std::make_exception_ptr(std::runtime_error("task-store write failed"));
  }
}

}  // namespace

void GroupCommit::run_deferred(const Guard& guard, const std::vector<Write>& deferred) {
  if (deferred.empty()) return;
  // One savepoint for them all: each is a repair that the next start would make anyway, so a
  // failure undoes the deferred writes of this batch together and costs nobody else's write.
  DatabaseConnection& connection = guard->connection();
  step(connection, "SAVEPOINT deferred_writes");
  std::string failure;
  try {
    for (const Write& write : deferred) write(guard);
    step(connection, "RELEASE deferred_writes");
    return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  LOG_ERROR("deferred task-store writes failed: {}", failure);
  connection.reset_statements();
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    sqlite3_exec(connection.handle(), "ROLLBACK TO deferred_writes; RELEASE deferred_writes", nullptr, nullptr,
                 nullptr);
  } else {
    // SQLite ended the transaction; nothing but deferred writes was in it. The next write
    // begins a new one.
    guard->rollback();
  }
}

void GroupCommit::commit(const std::vector<Entry*>& batch, const std::vector<Write>& deferred) noexcept {
  std::vector<Entry*> written;  // the writes in the open transaction
  try {
    std::unique_lock<std::shared_mutex> exclusive(lock_);
    const Guard guard = open_guard_();
    if (batch.size() == 1 && deferred.empty()) {
      // Alone: its own transaction, as if it had taken the lock itself.
      try {
        (*batch.front()->write)(guard);
      } catch (...) {
        guard->rollback();
        throw;
      }
      guard->commit();
      return;
    }
    run_deferred(guard, deferred);
    for (Entry* entry : batch) {
      DatabaseConnection& connection = guard->connection();
      step(connection, "SAVEPOINT batched_write");
      try {
        (*entry->write)(guard);
        step(connection, "RELEASE batched_write");
        written.push_back(entry);
      } catch (...) {
        entry->failure = std::current_exception();
        connection.reset_statements();
        if (sqlite3_get_autocommit(connection.handle()) == 0) {
          // Only this write is undone; the transaction goes on.
          sqlite3_exec(connection.handle(), "ROLLBACK TO batched_write; RELEASE batched_write", nullptr, nullptr,
                       nullptr);
        } else {
          // SQLite ended the whole transaction (a full disk, an I/O error): the writes before
          // this one went with it. The next write begins a new one.
          LOG_ERROR("a batch of task-store writes was rolled back: {}", sqlite3_errmsg(connection.handle()));
          for (Entry* lost : written) lost->failure = own_copy(entry->failure);
          written.clear();
          guard->rollback();
        }
      }
    }
    guard->commit();
  } catch (...) {
    // Nothing of the batch has committed: the lock or the connection could not be had, or the
    // commit failed.
    const std::exception_ptr failure = std::current_exception();
    for (Entry* entry : batch) {
      if (!entry->failure) entry->failure = batch.size() == 1 ? failure : own_copy(failure);
    }
  }
}

}  // namespace tidewell
