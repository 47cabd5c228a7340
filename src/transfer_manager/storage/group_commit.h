#pragma once
// Task-store writes of many callers committed in one transaction.
//
// A task that ends stores its result, and a download stores where its file went, each in a
// transaction that has to commit before the task takes its next step. Most of what such a small
// write costs is its transaction (the lock on the store at its start, the log frames written at
// its end), and under load many tasks reach that point at once, each waiting its turn for the
// same lock. GroupCommit::run queues a write; the first caller that finds no batch under way
// takes the lock, runs every write queued by then in one transaction, each in a savepoint of
// its own, commits once and hands each caller its own outcome; writes queued meanwhile form the
// next batch, run by one of their callers.
//
// What a caller relied on before still holds: run returns once its write has committed, or
// throws what made it fail (a write that throws is undone alone; a failure that ends the whole
// transaction, such as a full disk, fails every write of the batch not committed yet). Batches
// commit in the order their writes arrived. A write runs on whichever caller's thread leads its
// batch, under the lock held exclusively: like any code under that lock it must not take the
// lock again, and it must not call run.
//
// A write nobody waits for (defer) rides the next batch: it costs no transaction of its own. The
// deferred writes run before the batch's other writes, in one savepoint; a failure is logged and
// undoes them (not the batch's other writes). A deferred write may run after writes queued
// later than it, so it must check the state it expects (update a row only while it still holds
// the value being replaced). Until a batch takes it, nothing is stored: a write that may be lost
// to a crash, and whose loss the next start repairs, is the only kind to defer.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace tidewell {

class DatabaseConnectionGuard;

class GroupCommit {
 public:
  using Guard = std::shared_ptr<DatabaseConnectionGuard>;
  using Write = std::function<void(const Guard&)>;
  using GuardSource = std::function<Guard()>;

  // `lock` is held exclusively while a batch runs; `open_guard` gives each batch a guard whose
  // transaction may write. `after_batch`, when set, runs after each batch, once the lock is
  // released (on the thread that ran the batch; it must not throw).
  GroupCommit(std::shared_mutex& lock, GuardSource open_guard, std::function<void()> after_batch = nullptr);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs `write` in a transaction under the lock and returns once it has committed; a failure
  // is rethrown here.
  void run(const Write& write);
  // Queues `write` for the next batch and returns at once (see the class comment).
  void defer(Write write);
  // Commits the deferred writes in a batch of their own when there are some, no batch is under
  // way and the lock can be had at once; otherwise returns without waiting.
  void flush_deferred();
  // Writes waiting for the next batch (the ones of a batch that runs now not counted).
  std::size_t queued();
  std::size_t deferred();

 private:
  struct Entry;
  // Runs one batch (the deferred writes first) and records each entry's outcome; never throws.
  // The caller holds the lock exclusively.
  void commit(const std::vector<Entry*>& batch, const std::vector<Write>& deferred) noexcept;
  // Runs the deferred writes of a batch in the open transaction, in one savepoint.
  static void run_deferred(const Guard& guard, const std::vector<Write>& deferred);

  std::shared_mutex& lock_;
  const GuardSource open_guard_;
  const std::function<void()> after_batch_;
  std::mutex mutex_;            // guards queue_, leading_ and every queued entry's flags
  std::deque<Entry*> queue_;    // waiting for the next batch, in arrival order
  std::vector<Write> deferred_;  // deferred writes not yet taken by a batch, in arrival order
  bool leading_ = false;        // a caller is running a batch
};

}  // namespace tidewell
