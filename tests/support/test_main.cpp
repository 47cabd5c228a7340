// Entry point of every test suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "api/logging.h"
#include "support/log_capture.h"

extern char** environ;

namespace {

// ctest ends a test that runs past its 300 s without a word on where it hung. The watchdog acts
// first: past its limit it prints every thread's stack to stderr (gdb attached to this process) and
// aborts. TIDEWELL_TEST_WATCHDOG_SECONDS sets the limit; 0 turns the watchdog off.
constexpr long kDefaultWatchdogSeconds = 260;
// How long gdb may take before it attaches; once attached, it stops this process (the watchdog
// too), and ctest's own limit is the bound.
constexpr auto kGdbLimit = std::chrono::seconds(30);

long watchdog_seconds() {
  const char* text = std::getenv("TIDEWELL_TEST_WATCHDOG_SECONDS");
  if (text == nullptr || *text == '\0') return kDefaultWatchdogSeconds;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return *end == '\0' && value >= 0 ? value : kDefaultWatchdogSeconds;
}

// Only write(2) from here on: the hung thread may hold a stream's lock, and static destruction may
// already have run.
void say(const std::string& text) {
  const ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

[[noreturn]] void dump_stacks_and_abort(long seconds) {
  say("\n[watchdog] still running after " + std::to_string(seconds) +
      " s: the stacks of every thread follow, then abort\n");
  // Where Yama restricts ptrace to descendants, let gdb (a child) attach to its parent.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::string pid = std::to_string(::getpid());
  std::string gdb = "gdb", batch = "-batch", nx = "-nx", p = "-p", ex = "-ex", bt = "thread apply all bt";
  char* argv[] = {gdb.data(), batch.data(), nx.data(), p.data(), pid.data(), ex.data(), bt.data(), nullptr};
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
  say("[watchdog] abort\n");
  std::abort();
}

// A detached thread that sleeps: it holds nothing, so a normal exit neither waits for it nor
// destroys anything it uses.
void start_watchdog() {
  const long seconds = watchdog_seconds();
  if (seconds == 0) return;
  std::thread([seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    dump_stacks_and_abort(seconds);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  start_watchdog();
  tidewell::logging::configure_default_logger();
  tidewell::test::LogCapture::install();
  return RUN_ALL_TESTS();
}
