#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "engine_fixture.h"
#include "error/error.h"
#include "support/log_capture.h"

namespace tidewell::test {
namespace {

// The base finish protocol as a task object runs it.
class FinishTest : public EngineTest {
 protected:
  // A task object for a stored task, made the way a scheduling pass makes it.
  std::shared_ptr<TestTask> make(int64_t id, Transmission_type type = Transmission_type::download_file) {
    engine->progress_manager->start(id);
    auto task = std::make_shared<TestTask>(id, engine->progress_manager->create_guard(id),
                                           pplx::cancellation_token_source(), engine, type, registry);
    task->register_complete_cb([this](int64_t child, bool ok) {
      ++callbacks;
      last_ok = ok;
      last_id = child;
    });
    return task;
  }
  int callbacks = 0;
  bool last_ok = true;
  int64_t last_id = 0;
};

TEST_F(FinishTest, StartLineNamesTheKind) {
  LogCapture capture;
  const int64_t id = add_download();
  make(id);
  EXPECT_TRUE(capture.contains("task[" + std::to_string(id) + "] task start, type:download file task", "INFO"))
      << capture.dump();
  EXPECT_THROW(transmission_type_name(static_cast<Transmission_type>(7)), std::out_of_range);
}

TEST_F(FinishTest, ReportsTheTaskAndItsParentAndRunsOnce) {
  struct Case {
    const char* name;
    std::string stored;  // what the store holds for the task when it finishes
    bool child;
    bool own_reported;
  };
  const Case cases[] = {
      {"top-level success", "", false, true},
      {"child failure", R"({"type":"network_error"})", true, true},
      {"child cancelled by the engine", R"({"type":"user_canceled"})", true, false},
      {"type not a string", R"({"type":5})", true, true},
      {"not JSON", "oops", false, true},
  };
  const int64_t folder = add_download_folder();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = add_download(c.child ? folder : 0);
    auto task = make(id);
    if (!c.stored.empty()) store().mark_task_finished(id, c.stored, nullptr);
    task->cancle_task();  // the engine stopped it: the test task leaves the stored text alone
    take_changed();
    callbacks = 0;

    task->transmission_task::finish_task(c.stored.empty() ? "" : R"({"type":"user_canceled"})");
    EXPECT_TRUE(task->is_done());
    EXPECT_TRUE(task->guard()->unsafe_is_finished());
    const auto changed = take_changed();
    EXPECT_EQ(changed.count(id) != 0, c.own_reported);
    EXPECT_EQ(changed.count(folder) != 0, c.child);
    EXPECT_EQ(callbacks, 1);
    EXPECT_EQ(last_id, id);
    EXPECT_EQ(last_ok, c.stored.empty());

    task->finish_task("");  // a second finish does nothing
    EXPECT_EQ(callbacks, 1);
    EXPECT_TRUE(take_changed().empty());
  }
}

TEST_F(FinishTest, CancelStopsTheSourceWithoutFinishing) {
  const int64_t id = add_download();
  auto task = make(id);
  const auto token = task->source().get_token();
  task->cancle_task();
  EXPECT_TRUE(task->is_canceled());
  EXPECT_TRUE(token.is_canceled());
  EXPECT_FALSE(task->is_done());
  EXPECT_EQ(callbacks, 0);
}

// A file task's step that throws: an error value ends the task with its own text, any other
// exception with an unknown error carrying the exception's text.
TEST(ErrorTextOf, ErrorValuesKeepTheirTextOthersBecomeUnknownErrors) {
  const std::runtime_error plain("disk said no");
  const NetworkError network;
  const FilesystemError filesystem(28);
  const std::pair<const std::exception*, std::string> cases[] = {
      {&network, network.what()},
      {&filesystem, filesystem.what()},
      {&plain, UnknownError("disk said no").what()},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EQ(transmission_task::error_text_of(*error), expected);
  }
}

}  // namespace
}  // namespace tidewell::test
