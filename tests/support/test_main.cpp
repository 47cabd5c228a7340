// Entry point of every test suite.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "api/logging.h"
#include "support/log_capture.h"

extern char** environ;

namespace {

// ctest ends a test that runs past its 300 s without a word on where it hung. The watchdog acts
// first: past its limit it prints the stacks of every thread of the test process and of the
// processes it started (a death test's child, say), ends those and aborts the test process.
// TIDEWELL_TEST_WATCHDOG_SECONDS sets the limit; 0 turns the watchdog off.
constexpr long kDefaultWatchdogSeconds = 240;
// How long gdb may take over one process; the limit and two dumps stay inside ctest's 300 s.
constexpr auto kGdbLimit = std::chrono::seconds(20);

long watchdog_seconds() {
  const char* text = std::getenv("TIDEWELL_TEST_WATCHDOG_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultWatchdogSeconds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : kDefaultWatchdogSeconds;
}

void say(const std::string& text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

// Prints every thread's stack of `pid` (gdb attached to it), giving up after kGdbLimit.
void print_stacks(pid_t pid) {
  std::string gdb = "gdb", batch = "-batch", nx = "-nx", p = "-p", id = std::to_string(pid), ex = "-ex",
              bt = "thread apply all bt";
  char* argv[] = {gdb.data(), batch.data(), nx.data(), p.data(), id.data(), ex.data(), bt.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = 0;
  if (::posix_spawnp(&child, "gdb", &actions, nullptr, argv, environ) != 0) {
    say("[watchdog] gdb could not be started: no stacks\n");
  } else {
    const auto deadline = std::chrono::steady_clock::now() + kGdbLimit;
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      say("[watchdog] gdb did not finish in time\n");
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// The processes `pid` started that still run, the watchdog itself left out.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return children;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream list(tasks + "/" + entry->d_name + "/children");
    for (pid_t child = 0; list >> child;) {
      if (child != ::getpid()) children.push_back(child);
    }
  }
  ::closedir(dir);
  return children;
}

[[noreturn]] void watch(pid_t test_pid, long seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_until(deadline);
  say("\n[watchdog] still running after " + std::to_string(seconds) +
      " s: the stacks of every thread follow, then abort\n");
  const std::vector<pid_t> children = children_of(test_pid);
  print_stacks(test_pid);
  for (const pid_t child : children) {
    say("[watchdog] process " + std::to_string(child) + ", started by the test:\n");
    print_stacks(child);
  }
  say("[watchdog] abort\n");
  // A child still holding ctest's output would keep it waiting for the end of that output, so the
  // children go first; the test process is held meanwhile, so that it cannot end on its own once
  // they are gone, and takes the abort as it resumes.
  ::kill(test_pid, SIGSTOP);
  for (const pid_t child : children) ::kill(child, SIGKILL);
  ::kill(test_pid, SIGABRT);
  ::kill(test_pid, SIGCONT);
  ::_exit(0);
}

// The watchdog is a process of its own, forked before the test process starts any thread: the
// test process keeps to the threads its tests start (a death test then forks a process with one
// thread), and a test process whose allocator or locks are wedged still has its stacks printed.
// The watchdog ends with the test process.
void start_watchdog() {
  const long seconds = watchdog_seconds();
  if (seconds == 0) return;
  // Where Yama restricts ptrace to descendants, let gdb attach to this process.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const pid_t test_pid = ::getpid();
  const pid_t watchdog = ::fork();
  if (watchdog < 0) say("[watchdog] could not be started: a hang ends without stacks\n");
  if (watchdog != 0) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != test_pid) ::_exit(0);
  watch(test_pid, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  start_watchdog();
  tidewell::logging::configure_default_logger();
  tidewell::test::LogCapture::install();
  return RUN_ALL_TESTS();
}
