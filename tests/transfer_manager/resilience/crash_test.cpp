// Crash safety: an engine in a child process runs a mixed set of transfers and is killed with
// SIGKILL at seeded random moments; engines restarted on the same task database and the same
// service finish every transfer exactly once, byte-exact, and the database stays sound.
// The seed is printed; RESILIENCE_SEED=<n> repeats a run.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mixed_workload.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/transfer_manager.h"

extern char** environ;

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

uint64_t chosen_seed() {
  if (const char* given = std::getenv("RESILIENCE_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// "ok" or the first row of PRAGMA integrity_check (or the open error).
std::string integrity_of(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return error;
  }
  std::string result = "no answer";
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return result;
}

// The child program in a process of its own (posix_spawn: nothing of this multi-threaded
// process runs in the child before exec), its output in `log` (where it also writes its log),
// with this process's environment and `extra_env` ("NAME=value").
pid_t spawn_child(const std::vector<std::string>& args, const fs::path& log,
                  const std::vector<std::string>& extra_env = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
  for (const auto& entry : extra_env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

std::string tail_of(const fs::path& log) {
  const std::string text = TempDir::read(log);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Every top-level task of the store, finished or not.
std::vector<Task> top_level(TransferManager& manager) {
  auto tasks = manager.get_unfinished_task(0, 100000);
  auto finished = manager.get_finished_task(0, 100000);
  tasks.insert(tasks.end(), finished.begin(), finished.end());
  return tasks;
}

// Waits until every top-level task is finished and out of the engine's sets.
bool wait_all_done(TransferManager& manager, std::chrono::milliseconds timeout) {
  auto is_running = [&](int64_t id) {
    auto& tasks = manager.transferee->task_manager;
    return tasks.is_running_task(download_task_type, id) || tasks.is_running_task(upload_task_type, id) ||
           tasks.is_pending_task(download_task_type, id) || tasks.is_pending_task(upload_task_type, id);
  };
  return wait_until(
      [&] {
        for (const auto& task : top_level(manager)) {
          if (task.finish_time == 0 || is_running(task.id)) return false;
        }
        return true;
      },
      timeout, milliseconds(20));
}

// Lets go of the facade and waits until its engine and timer are gone.
void release(std::shared_ptr<TransferManager>& manager) {
  std::weak_ptr<Transferee> engine = manager->transferee;
  manager.reset();
  EXPECT_TRUE(wait_until([&] { return engine.expired(); }, seconds(30))) << "engine still alive";
  EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }, seconds(30)));
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CrashTest, KilledEngineRestartsAndFinishesEveryTransferOnce) {
  const uint64_t seed = chosen_seed();
  std::cout << "RESILIENCE_SEED=" << seed << std::endl;
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto began = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began).count();
  };

  TempDir dir;
  FakeCloud cloud;
  MixedWorkload workload(cloud, dir.path(), seed);
  ASSERT_EQ(workload.size(), 50u);
  // Slow enough that a kill lands in the middle of transfers: bodies trickle, blocks wait.
  cloud.server().slow_body("/api/v1/file/download/\\d+", 16 * 1024, milliseconds(4));
  cloud.server().delay("/upload_server/multi_upload", milliseconds(15));
  cloud.server().delay("/direct_upload/.+", milliseconds(10));

  const fs::path plan = dir / "plan.txt";
  const std::string database = (dir / "tasks.db").string();
  workload.write_plan(plan);

  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    const fs::path marker = dir / ("ready-" + std::to_string(round));
    const fs::path log = dir / ("child-" + std::to_string(round) + ".log");
    // The number of requests the child gets to make before it dies.
    const std::size_t budget = std::uniform_int_distribution<std::size_t>(1, round == 0 ? 120 : 60)(random);
    std::cout << "round " << round << ": kill after " << budget << " requests" << std::endl;
    std::size_t start = cloud.server().requests().size();
    const pid_t pid = spawn_child({RESILIENCE_CHILD, cloud.host(), database, plan.string(),
                                   round == 0 ? "create" : "resume", marker.string(), log.string()},
                                  log);
    ASSERT_GT(pid, 0) << "cannot start " << RESILIENCE_CHILD;
    int status = 0;
    bool exited = false;
    auto child_exited = [&] {
      if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
      return exited;
    };
    if (round == 0) {
      // Every task must be stored before the first kill: the creation calls return before that.
      ASSERT_TRUE(wait_until([&] { return fs::exists(marker) || child_exited(); }, seconds(60)));
      ASSERT_FALSE(exited) << "the child ended early:\n" << tail_of(log);
      start = cloud.server().requests().size();
    }
    // Killed once it made its requests, or once the service saw nothing for a while (the
    // child has finished all it could).
    std::size_t seen = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    wait_until(
        [&] {
          const std::size_t now = cloud.server().requests().size();
          if (now != seen) {
            seen = now;
            quiet_since = std::chrono::steady_clock::now();
          }
          return now >= start + budget || std::chrono::steady_clock::now() - quiet_since > milliseconds(700) ||
                 child_exited();
        },
        seconds(30));
    ASSERT_FALSE(exited) << "the child ended on its own:\n" << tail_of(log);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << tail_of(log);
    EXPECT_EQ(integrity_of(database), "ok") << "after the kill of round " << round;
    std::cout << "round " << round << " killed after " << cloud.server().requests().size() - start
              << " requests at " << elapsed() << " ms" << std::endl;
  }

  // The last engine runs in this process and finishes everything.
  auto manager = std::make_shared<TransferManager>(cloud.host(), "", database);
  manager->start_all_unfinished_task_for_upload();
  manager->start_all_unfinished_task_for_download();
  const bool all_done = wait_all_done(*manager, seconds(120));
  std::cout << "final engine done at " << elapsed() << " ms" << std::endl;
  const auto tasks = top_level(*manager);
  std::string unfinished;
  for (const auto& task : tasks) {
    if (task.finish_time == 0) unfinished += " " + task.display_name;
  }
  EXPECT_TRUE(all_done) << "unfinished:" << unfinished;

  // Exactly the 50 tasks, one per planned transfer, each without error.
  std::multiset<std::string> names;
  for (const auto& task : tasks) {
    names.insert(task.display_name);
    EXPECT_EQ(task.error, "") << task.display_name;
  }
  std::multiset<std::string> planned;
  for (const auto& item : workload.items()) planned.insert(item.name);
  EXPECT_EQ(names, planned);

  release(manager);

  // A transfer the service accepted (or a download linked into place) just before the kill,
  // whose end the store had not recorded yet, is recognised after the restart: no copies.
  workload.expect_uploads_exact();
  workload.expect_downloads_exact();
  EXPECT_EQ(integrity_of(database), "ok");
  if (HasFailure()) {
    std::cout << "RESILIENCE_SEED=" << seed << " failed; last child log:\n" << tail_of(dir / ("child-" + std::to_string(kRounds - 1) + ".log")) << std::endl;
  }
}

// The child kills itself in the moment after a download's success is stored, as it is about to
// remove the second (temporary) name of the file. The next engine removes that name when it
// starts, and nothing is downloaded again.
TEST(CrashTest, KillRightAfterADownloadsSuccessIsStoredLeavesNoSecondName) {
  struct Case {
    const char* name;
    bool folder;  // a folder download of one file, else a file download
  };
  const Case cases[] = {{"file download", false}, {"folder download", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeCloud cloud;
    const std::string bytes = seeded_bytes(100000, 38);
    const int64_t service_folder = cloud.add_folder(0, "Photos");
    const int64_t file = cloud.add_file(service_folder, "kept.bin", bytes);
    const fs::path down = dir / "down";
    fs::create_directories(down);
    const fs::path plan = dir / "plan.txt";
    std::ofstream(plan) << (c.folder ? "folder_down\t" : "file_down\t") << (c.folder ? service_folder : file) << "\t"
                        << down.string() << "\t" << (c.folder ? "Photos" : "kept.bin") << "\n";
    const std::string database = (dir / "tasks.db").string();
    const fs::path log = dir / "child.log";
    const pid_t pid = spawn_child({RESILIENCE_CHILD, cloud.host(), database, plan.string(), "create",
                                   (dir / "ready").string(), log.string()},
                                  log, {"RESILIENCE_KILL_AT_SECOND_NAME=1"});
    ASSERT_GT(pid, 0) << "cannot start " << RESILIENCE_CHILD;
    int status = 0;
    const bool ended = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, seconds(60));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child never came to remove a second name:\n" << tail_of(log);
    const fs::path folder = c.folder ? down / "Photos" : down;
    ASSERT_EQ(names_in(folder).size(), 2u) << "the file and its temporary name, killed in between";
    EXPECT_EQ(integrity_of(database), "ok");

    auto manager = std::make_shared<TransferManager>(cloud.host(), "", database);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.bin"});
    manager->start_all_unfinished_task_for_download();
    EXPECT_TRUE(wait_all_done(*manager, seconds(60)));
    for (const auto& task : top_level(*manager)) EXPECT_EQ(task.error, "") << task.display_name;
    release(manager);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(TempDir::read(folder / "kept.bin"), bytes);
    EXPECT_EQ(cloud.server().count("/api/v1/file/download/\\d+"), 1u) << "downloaded again";
  }
}

}  // namespace
}  // namespace tidewell::test
