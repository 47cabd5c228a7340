/*
 * Feeds finished, failed and cancelled tasks to the handler that ends background chains, and
 * checks what it logs. A failure must produce one ERROR line and go no further, while success and
 * cancellation stay silent. The handler takes the task itself, so when chained with then() it runs
 * even if the earlier step threw.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "api/pplx_task_helper.h"
#include "api/runtime.h"
#include "support/log_capture.h"

namespace {

using tidewell::catch_and_log_exception;
using tidewell::test::LogCapture;

struct NotAStdException {
  int code;
};

class CatchAndLogException : public ::testing::Test {
 protected:
  // Sets up the pool before any test here creates a task.
  void SetUp() override { tidewell::runtime::ensure_thread_pool(); }
};

TEST_F(CatchAndLogException, LogsAStdExceptionOfTheChain) {
  LogCapture capture;
  auto chain = pplx::create_task([] { throw std::runtime_error("insert failed: disk I/O error"); })
                   .then(catch_and_log_exception);
  EXPECT_NO_THROW(chain.wait());
  ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
  EXPECT_EQ(capture.lines()[0].message, "get unexcept error: insert failed: disk I/O error");
  EXPECT_EQ(capture.lines()[0].level, "ERROR");
}

// Nothing may leave a background chain: on this platform an unobserved task exception ends
// the process.
TEST_F(CatchAndLogException, SwallowsExceptionsOfAnyKind) {
  LogCapture capture;
  auto chain = pplx::create_task([] { throw NotAStdException{3}; }).then(catch_and_log_exception);
  EXPECT_NO_THROW(chain.wait());
  // An int held by an already failed task has no what() text, so the line is the bare message, as
  // for NotAStdException.
  EXPECT_NO_THROW(catch_and_log_exception(pplx::task_from_exception<void>(42)));
  ASSERT_EQ(capture.lines().size(), 2u) << capture.dump();
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message, "get unexcept error");
    EXPECT_EQ(line.level, "ERROR");
  }
}

TEST_F(CatchAndLogException, CancelledAndSuccessfulTasksLogNothing) {
  LogCapture capture;
  pplx::cancellation_token_source source;
  source.cancel();
  // The token is cancelled before the task is created, so the body never runs; the next line
  // cancels from inside a running body instead.
  catch_and_log_exception(pplx::create_task([] {}, source.get_token()));
  pplx::create_task([] { pplx::cancel_current_task(); }).then(catch_and_log_exception).wait();
  pplx::create_task([] {}).then(catch_and_log_exception).wait();
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST_F(CatchAndLogException, DefaultConstructedTaskLogsTheLibraryText) {
  LogCapture capture;
  EXPECT_NO_THROW(catch_and_log_exception(pplx::task<void>()));
  ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
  EXPECT_EQ(capture.lines()[0].message,
            "get unexcept error: wait() cannot be called on a default constructed task.");
}

}  // namespace
