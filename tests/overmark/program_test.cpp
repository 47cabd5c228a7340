// The overmark program: started against a fake endpoint, it polls it and prints the badges it sets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fake_endpoint.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this variable itself; the Program constructor copies
// the child's environment from it.
extern char** environ;

namespace overmark {
namespace {

using test::FakeEndpoint;
using Clock = std::chrono::steady_clock;

// The program running as a child process; its output is read as it comes.
class Program {
 public:
  // Starts the child with its standard output on a pipe and its standard error in stderrFile, or
  // throws when the pipe or the start fails. The destructor does not run for a constructor that
  // throws, so the failure path has to close the pipe itself.
  Program(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment,
          const std::filesystem::path& stderrFile) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> argv{OVERMARK_PROGRAM};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // posix_spawn wants a null-terminated array of char pointers. The pointers borrow the strings'
    // own buffers, so argv must not change from here until the spawn has returned.
    std::vector<char*> argvPointers;
    for (auto& argument : argv) argvPointers.push_back(argument.data());
    argvPointers.push_back(nullptr);
    std::vector<std::string> environment = extraEnvironment;
    // An inherited OVERMARK_PORT is dropped, so the port seen by the child comes from the test
    // alone and not from the shell that runs the suite. rfind with position 0 is a test for the
    // prefix.
    for (char** entry = environ; *entry; ++entry) {
      if (std::string(*entry).rfind("OVERMARK_PORT=", 0) != 0) environment.emplace_back(*entry);
    }
    std::vector<char*> environmentPointers;
    for (auto& entry : environment) environmentPointers.push_back(entry.data());
    environmentPointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order inside the child: the write end must become standard output
    // before its original descriptor is closed.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[1]);
    // Errors go to a file rather than the pipe, so the log can be checked apart from the printed
    // badges.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, OVERMARK_PROGRAM, &actions, nullptr, argvPointers.data(),
                                    environmentPointers.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    // The parent's copy of the write end is closed by now; while it stayed open, reads would not
    // report the end of output after the child exits.
    output_ = pipeEnds[0];
    // posix_spawn returns the error number instead of setting errno, and pid_ is not to be relied
    // on after a failure.
    if (spawned != 0) {
      pid_ = -1;
      ::close(output_);
      throw std::runtime_error("cannot start the program");
    }
  }

  // Kills and reaps a child that finish() has not collected, for example after a failed ASSERT.
  // The test for a positive pid matters, since kill with -1 would signal all processes the user
  // may signal.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }

  // Reads output until `text` has appeared or the program closed its output or `timeout` passed.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = Clock::now() + timeout;
    // The search covers all the text read so far, so it finds text that an earlier call collected
    // or that was split over two reads.
    while (output_ >= 0 && text_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd ready{output_, POLLIN, 0};
      // Waits are cut into slices of at most 200 ms; a timeout or an interrupted poll goes back to
      // the deadline check above.
      if (::poll(&ready, 1, static_cast<int>(std::min<long long>(left, 200))) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(output_, buffer, sizeof buffer);
      // Zero is the end of output and a negative value an error. Both end reading for good, and
      // later calls only search what is already held.
      if (got <= 0) {
        ::close(output_);
        output_ = -1;
        break;
      }
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return text_.find(text) != std::string::npos;
  }

  // Sends `signal` (when not 0) and returns the exit status; -1 when it did not end in time.
  int finish(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (signal != 0) ::kill(pid_, signal);
    const auto deadline = Clock::now() + timeout;
    int status = 0;
    while (Clock::now() < deadline) {
      // WNOHANG keeps the loop free to drain the pipe between checks; a child blocked on a full
      // pipe could not exit.
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // The pid is free for reuse once reaped, so the destructor must not signal it any more.
        pid_ = -1;
        waitFor("\x01never", std::chrono::milliseconds(500));  // collect what is left
        // Death by a signal is reported as a shell does it: SIGTERM, number 15, would give 143.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      waitFor("\x01never", std::chrono::milliseconds(20));
    }
    // pid_ is kept here, so the destructor still kills the child.
    return -1;
  }

  // Holds only what waitFor has read; finish() reads on after the exit to complete it.
  const std::string& output() const { return text_; }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
  std::string text_;
};

TEST(Program, PollsTheEndpointAndPrintsBadgesAndMenus) {
  FakeEndpoint endpoint;
  tidewell::test::TempDir folder;
  endpoint.answer("/heartbeat", FakeEndpoint::heartbeatBody("/m", false, R"(["/m/a.txt"])"));
  endpoint.answer("/overlay_status", R"({"overlay_status":"synced"})");
  endpoint.answer("/context_menu",
                  R"({"context_menus":[{"text":"Corvane","sub_menu":[{"text":"Lock","command":"{\"action_type\":262}"}]}]})");

  // One shown item lies under the monitored /m and one outside it, which must get no badge. The 60
  // seconds only bound the run, as SIGTERM is meant to end it sooner.
  Program program({"--port", std::to_string(endpoint.port()), "--run-seconds", "60", "--show", "/m/b.txt", "--show",
                   "/elsewhere/c", "--select", "/m/b.txt"},
                  {}, folder / "stderr.log");
  // After the first answered heartbeat the badges of the shown items are asked again; the next one
  // walks the changed path.
  EXPECT_TRUE(program.waitFor("badge synced /m/b.txt\n")) << program.output();
  EXPECT_TRUE(program.waitFor("badge synced /m/a.txt\n")) << program.output();
  // Status 0 shows that the program handles the signal and ends by itself.
  EXPECT_EQ(program.finish(SIGTERM), 0);

  const std::string& out = program.output();
  EXPECT_NE(out.find("polling 127.0.0.1:" + std::to_string(endpoint.port())), std::string::npos);
  EXPECT_NE(out.find("badge-image syncing label=syncing image=syncing.icns"), std::string::npos) << out;
  EXPECT_NE(out.find("badge (none) /elsewhere/c\n"), std::string::npos) << out;
  EXPECT_NE(out.find("menu for /m/b.txt: \nmenu \"Corvane\"\n  submenu \"Corvane\"\n    item \"Lock\" -> "
                     "getSelectedItemAndLock\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("stopped"), std::string::npos);
  const std::string log = tidewell::test::TempDir::read(folder / "stderr.log");
  EXPECT_NE(log.find("FinderSync status changed False -> True"), std::string::npos) << log;
  EXPECT_NE(log.find("FinderSync monitor path: /m"), std::string::npos) << log;
  EXPECT_GE(endpoint.server.count("/heartbeat", "GET"), 2u);
}

TEST(Program, TakesThePortFromTheEnvironmentAndStopsAfterItsRunTime) {
  // The endpoint lives just long enough to yield a port number; once it is gone, requests to that
  // port are expected to fail.
  std::uint16_t closedPort = 0;
  {
    FakeEndpoint gone;
    closedPort = gone.port();
  }
  tidewell::test::TempDir folder;
  Program program({"--run-seconds", "1.5"}, {"OVERMARK_PORT=" + std::to_string(closedPort)}, folder / "stderr.log");
  // No signal is sent, so the 1.5 second run time has to end the program, and failed requests must
  // not change its exit status.
  EXPECT_EQ(program.finish(0), 0);
  EXPECT_NE(program.output().find("polling 127.0.0.1:" + std::to_string(closedPort)), std::string::npos)
      << program.output();
  const std::string log = tidewell::test::TempDir::read(folder / "stderr.log");
  EXPECT_NE(log.find("FinderSync request get error "), std::string::npos) << log;
}

TEST(Program, StopWaitsForTheRequestInFlight) {
  FakeEndpoint endpoint;
  tidewell::test::TempDir folder;
  endpoint.server.stall("/heartbeat", tidewell::test::FakeServer::kForever);
  Program program({"--port", std::to_string(endpoint.port()), "--run-seconds", "60"}, {}, folder / "stderr.log");
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The signal must not be sent before the heartbeat has arrived, or no request would be in
  // flight. waitFor serves as the pause and keeps the pipe drained.
  while (endpoint.server.count("/heartbeat") == 0 && Clock::now() < deadline) {
    program.waitFor("\x01never", std::chrono::milliseconds(20));
  }
  ASSERT_GE(endpoint.server.count("/heartbeat"), 1u);
  // Stopped while the heartbeat is held: the program ends once the request reached its deadline.
  EXPECT_EQ(program.finish(SIGTERM), 0);
  EXPECT_NE(program.output().find("stopped"), std::string::npos) << program.output();
  const std::string log = tidewell::test::TempDir::read(folder / "stderr.log");
  EXPECT_NE(log.find("FinderSync request get error "), std::string::npos) << log;
  // The held answers are let go only after the checks, so the request could not have ended by
  // being answered.
  endpoint.server.release_stalls();
}

TEST(Program, RefusesABadPort) {
  tidewell::test::TempDir folder;
  Program program({"--port", "70000"}, {}, folder / "stderr.log");
  // 70000 is above 65535, the highest port; the program must end by itself with status 2.
  EXPECT_EQ(program.finish(0), 2);
}

}  // namespace
}  // namespace overmark
