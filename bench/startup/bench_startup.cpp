// Construction of the TransferManager facade, with the threads the process runs once it stands:
//
//   existing database  the first facade of a fresh process on a task database an earlier process
//                      made (the usual start): the thread pool, the HTTP engine and the task
//                      store's connections made from nothing;
//   new database       the same on a database that does not exist yet (its file, its WAL and its
//                      tables are created: bound by the disk's syncs);
//   second             a second facade in the same process, on a database of its own.
//
//   bench_startup [rounds]        (20 rounds unless given)
//
// Then the steps of a construction, each timed on its own in a fresh process, in the order the
// facade takes them (on an existing database): curl's global set-up (which sets up OpenSSL),
// the task store (its file opened, the schema compared), the task pool, the HTTP engine
// (libevent base, curl multi handle and share, its two loop tasks), the REST client, and the
// timer task.
//
// Each round runs two child processes (this program with --child): the first on a new database,
// the second on that same database, now existing. The figures are the median with the spread
// (min..max).
#include <dirent.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/curl_global.h"
#include "api/runtime.h"
#include "common/stats.h"
#include "http_client/src/http_client.h"
#include "network/network/api_adaptor.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/transfer_manager.h"

extern char** environ;

using namespace tidewell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tidewell::bench_support::Stat;
using tidewell::bench_support::stat_of;

int thread_count() {
  int n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir)) n += entry->d_name[0] != '.';
    ::closedir(dir);
  }
  return n;
}

double process_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// One facade on `db`: milliseconds to construct it (wall, and the CPU time of the whole process
// meanwhile: what the construction costs when the machine is busy with others' work), and the
// process's threads once it stands. The facade is let go and its engine waited for.
double construct(const fs::path& db, int& threads, double& cpu) {
  const double cpu_begin = process_cpu_ms();
  const auto begin = Clock::now();
  auto manager = std::make_shared<TransferManager>("http://127.0.0.1:9", "", db.string());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  cpu = process_cpu_ms() - cpu_begin;
  threads = thread_count();
  std::weak_ptr<Transferee> engine = manager->transferee;
  manager.reset();
  while (!engine.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return ms;
}

// The first facade of the process on `db`, then a second on a new database beside it.
int child(const fs::path& db) {
  int first_threads = 0, second_threads = 0;
  double first_cpu = 0, second_cpu = 0;
  const double first = construct(db, first_threads, first_cpu);
  const double second =
      construct(db.string() + "-second-" + std::to_string(::getpid()), second_threads, second_cpu);
  std::printf("%.3f %d %.3f %d %.3f %.3f\n", first, first_threads, second, second_threads, first_cpu, second_cpu);
  return 0;
}

constexpr int kSteps = 6;
const char* const kStepNames[kSteps] = {"curl global set-up", "task store",  "task pool",
                                        "HTTP engine",        "REST client", "timer task"};

double ms_since(Clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

// The steps of one construction on `db` (an existing database), each timed.
int steps_child(const fs::path& db) {
  double ms[kSteps] = {};
  auto begin = Clock::now();
  auto curl = std::make_unique<CurlGlobal>();
  ms[0] = ms_since(begin);
  begin = Clock::now();
  auto store = std::make_shared<TransferTaskStorage>(db.string());
  ms[1] = ms_since(begin);
  begin = Clock::now();
  runtime::ensure_thread_pool();
  ms[2] = ms_since(begin);
  begin = Clock::now();
  auto http = std::make_shared<Http_client>("http://127.0.0.1:9", "");
  http->init();
  ms[3] = ms_since(begin);
  begin = Clock::now();
  auto rest = std::make_shared<ApiAdaptor>("http://127.0.0.1:9", "");
  ms[4] = ms_since(begin);
  begin = Clock::now();
  // The timer task: a task of the pool that waits on a condition.
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto timer = pplx::create_task([stop] {
    while (!*stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ms[5] = ms_since(begin);
  *stop = true;
  timer.wait();
  http->uninit();
  for (double m : ms) std::printf("%.3f ", m);
  std::printf("\n");
  return 0;
}

struct ChildFigures {
  double first = 0, second = 0, first_cpu = 0, second_cpu = 0;
  int first_threads = 0, second_threads = 0;
};

// Runs this program with `mode` on `db`; its standard output.
bool run_child_output(const std::string& self, const char* mode, const fs::path& db, std::string& out) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args{self, mode, db.string()};
  std::vector<char*> argv_child;
  for (auto& a : args) argv_child.push_back(a.data());
  argv_child.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv_child.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_child(const std::string& self, const fs::path& db, ChildFigures& figures) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<std::string> args{self, "--child", db.string()};
  std::vector<char*> argv_child;
  for (auto& a : args) argv_child.push_back(a.data());
  argv_child.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv_child.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  return spawned == 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         std::sscanf(out.c_str(), "%lf %d %lf %d %lf %lf", &figures.first, &figures.first_threads, &figures.second,
                     &figures.second_threads, &figures.first_cpu, &figures.second_cpu) == 6;
}

void show(const char* what, const std::vector<double>& ms, const std::vector<double>& cpu,
          const std::vector<double>& threads) {
  const Stat m = stat_of(ms), c = stat_of(cpu), t = stat_of(threads);
  std::printf("  %-18s %6.2f ms (%.2f..%.2f), cpu %.2f ms (%.2f..%.2f), %.0f threads after (%.0f..%.0f)\n", what,
              m.median, m.min, m.max, c.median, c.min, c.max, t.median, t.min, t.max);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0) return child(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--steps") == 0) return steps_child(argv[2]);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string self = fs::canonical("/proc/self/exe").string();
  const fs::path base = fs::temp_directory_path() / ("bench_startup-" + std::to_string(::getpid()));
  std::vector<double> existing, fresh, second, existing_threads, fresh_threads, second_threads;
  std::vector<double> existing_cpu, fresh_cpu, second_cpu;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = base / std::to_string(round);
    fs::create_directories(dir);
    ChildFigures made, reopened;
    if (!run_child(self, dir / "tasks.db", made) || !run_child(self, dir / "tasks.db", reopened)) {
      std::printf("  round %d: a child failed\n", round + 1);
      ok = false;
      continue;
    }
    fresh.push_back(made.first);
    fresh_cpu.push_back(made.first_cpu);
    existing_cpu.push_back(reopened.first_cpu);
    second_cpu.push_back(made.second_cpu);
    second_cpu.push_back(reopened.second_cpu);
    fresh_threads.push_back(made.first_threads);
    existing.push_back(reopened.first);
    existing_threads.push_back(reopened.first_threads);
    second.push_back(made.second);
    second_threads.push_back(made.second_threads);
    second.push_back(reopened.second);
    second_threads.push_back(reopened.second_threads);
    fs::remove_all(dir);
  }
  // The steps, on an existing database.
  std::vector<double> steps[kSteps];
  for (int round = 0; round < rounds; ++round) {
    const fs::path dir = base / ("steps" + std::to_string(round));
    fs::create_directories(dir);
    ChildFigures made;
    std::string out;
    double ms[kSteps] = {};
    if (!run_child(self, dir / "tasks.db", made) || !run_child_output(self, "--steps", dir / "tasks.db", out) ||
        std::sscanf(out.c_str(), "%lf %lf %lf %lf %lf %lf", &ms[0], &ms[1], &ms[2], &ms[3], &ms[4], &ms[5]) != kSteps) {
      std::printf("  steps round %d: a child failed\n", round + 1);
      ok = false;
      continue;
    }
    for (int i = 0; i < kSteps; ++i) steps[i].push_back(ms[i]);
    fs::remove_all(dir);
  }
  fs::remove_all(base);
  std::printf("facade construction, %d rounds, median (min..max); a shared machine makes these figures noisy:\n",
              rounds);
  show("existing database", existing, existing_cpu, existing_threads);
  show("new database", fresh, fresh_cpu, fresh_threads);
  show("second in process", second, second_cpu, second_threads);
  std::printf("  target: under 10 ms on an existing database\n");
  std::printf("its steps on an existing database, each in a fresh process, median (min..max):\n");
  for (int i = 0; i < kSteps; ++i) {
    const Stat st = stat_of(steps[i]);
    std::printf("  %-20s %6.2f ms (%.2f..%.2f)\n", kStepNames[i], st.median, st.min, st.max);
  }
  return ok ? 0 : 1;
}
