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

// Run only as the child of the test below.
TEST(Watchdog, DISABLED_HangsInAKnownPlace) {
  std::thread other(park_here_forever);
  other.detach();
  park_here_forever();
}

TEST(Watchdog, AHungTestPrintsEveryStackAndAborts) {
  if (!gdb_present()) GTEST_SKIP() << "gdb is not installed";
  std::vector<std::string> env_text = {"TIDEWELL_TEST_WATCHDOG_SECONDS=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("TIDEWELL_TEST_WATCHDOG_SECONDS=", 0) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=Watchdog.DISABLED_HangsInAKnownPlace";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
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
  ASSERT_EQ(error, 0);

  // The child's own watchdog ends it; this deadline only keeps a broken one from hanging here.
  std::string output;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char buffer[4096];
  for (;;) {
    pollfd fd{out[0], POLLIN, 0};
    if (::poll(&fd, 1, 100) > 0) {
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<std::size_t>(n));
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << output;
  EXPECT_EQ(WTERMSIG(status), SIGABRT) << output;
  EXPECT_NE(output.find("[watchdog] still running after 1 s"), std::string::npos) << output;
  // Both hung threads are in the dump, each with its own frame.
  std::size_t parked = 0;
  for (auto at = output.find("park_here_forever"); at != std::string::npos;
       at = output.find("park_here_forever", at + 1)) {
    ++parked;
  }
  EXPECT_GE(parked, 2u) << output;
}
