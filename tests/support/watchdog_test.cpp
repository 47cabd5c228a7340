// The test programs' watchdog: a test that hangs ends with every thread's stack on stderr and an
// abort, before ctest's limit ends it without a word.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Blocks for good: the frame the stack dump must show.
[[gnu::noinline]] void park_here_forever() {
  std::promise<void> never;
  never.get_future().wait();
}

bool gdb_present() {
  return ::system("command -v gdb >/dev/null 2>&1") == 0;  // NOLINT(cert-env33-c)
}

}  // namespace

// Run only as children of the tests below.
TEST(Watchdog, DISABLED_HangsInAKnownPlace) {
  std::thread other(park_here_forever);
  other.detach();
  park_here_forever();
}

// A death test's child that hangs keeps ctest's output open: the watchdog shows it and ends it too.
TEST(Watchdog, DISABLED_HangsInAChildProcess) {
  const pid_t child = ::fork();
  if (child == 0) park_here_forever();
  int status = 0;
  ::waitpid(child, &status, 0);
}

namespace {

struct HungRun {
  int status = 0;
  std::string output;
};

// Runs the disabled test `name` of this program under a 1 s watchdog.
HungRun run_hung(const std::string& name) {
  std::vector<std::string> env_text = {"TIDEWELL_TEST_WATCHDOG_SECONDS=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TIDEWELL_TEST_WATCHDOG_SECONDS=", 0) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Watchdog.DISABLED_" + name;
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  HungRun run;
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  pid_t child = 0;
  const int error = ::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (error != 0) {
    ::close(out[0]);
    ADD_FAILURE() << "posix_spawn: " << error;
    return run;
  }

  // The child's own watchdog ends it, and whatever it started; this deadline only keeps a broken
  // one from hanging here. The output ends only once no process holds it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[4096];
  for (;;) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the output was still open after 120 s";
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  EXPECT_EQ(::waitpid(child, &run.status, 0), child);
  return run;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

}  // namespace

TEST(Watchdog, AHungTestPrintsEveryStackAndAborts) {
  if (!gdb_present()) GTEST_SKIP() << "gdb is not installed";
  const HungRun run = run_hung("HangsInAKnownPlace");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT) << run.output;
  EXPECT_NE(run.output.find("[watchdog] still running after 1 s"), std::string::npos) << run.output;
  // Both hung threads are in the dump, each with its own frame.
  EXPECT_GE(occurrences(run.output, "park_here_forever"), 2u) << run.output;
}

TEST(Watchdog, AHungChildProcessIsShownAndEnded) {
  if (!gdb_present()) GTEST_SKIP() << "gdb is not installed";
  const HungRun run = run_hung("HangsInAChildProcess");
  ASSERT_TRUE(WIFSIGNALED(run.status)) << run.output;
  EXPECT_EQ(WTERMSIG(run.status), SIGABRT) << run.output;
  EXPECT_NE(run.output.find("started by the test:"), std::string::npos) << run.output;
  EXPECT_GE(occurrences(run.output, "park_here_forever"), 1u) << run.output;
}
