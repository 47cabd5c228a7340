// The transfer facade: what each task-creating call stores and logs, the forwarded calls' log
// lines, a failed creation, and shutdown followed by a restart on the same database.
#include <gtest/gtest.h>
#include <pplx/pplxtasks.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/task/transmission_task.h"
#include "transfer_manager/transfer_manager.h"

namespace tidewell {
namespace {

using test::LogCapture;
using test::TempDir;
using test::wait_until;

// Installs the log capture's sink once, before any engine thread logs (installing it later
// would race with those threads).
class InstallLogSink : public ::testing::Environment {
 public:
  // GoogleTest runs the set-up of global environments before the first test, so the capture is
  // built and dropped here before a fixture creates a manager and its threads.
  void SetUp() override { LogCapture install; }
};
// Initialising this variable is what registers the environment, before main runs the tests.
// GoogleTest owns the object from then on and deletes it, so nothing here may delete it.
const auto* const kInstallLogSink = ::testing::AddGlobalTestEnvironment(new InstallLogSink);

// What the test tasks saw: which ids were started and in which order tasks were cancelled.
struct Recorder {
  // Guards both vectors: tasks write to them from engine threads while the test thread reads.
  std::mutex mutex;
  // Holds one entry per call of start_task, in call order. An id started twice stands here twice,
  // so comparing the whole vector with the expected ids also shows a repeated start.
  std::vector<int64_t> started;
  std::vector<std::pair<int64_t, Transmission_type>> cancelled;

  // Returns a copy made under the lock, so the caller can sort or compare it while tasks go on
  // recording.
  std::vector<int64_t> started_ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return started;
  }
  std::vector<std::pair<int64_t, Transmission_type>> cancelled_ids() {
    std::lock_guard<std::mutex> lock(mutex);
    return cancelled;
  }
};

// A task that starts, does nothing and stays running until it is paused or cancelled.
class IdleTask : public transmission_task {
 public:
  // The source is copied into the base class, not moved, because the body still needs it. A
  // cancellation source is a handle to shared state, so the copy and this parameter stand for the
  // same cancellation. The recorder is copied for the same reason: the callback below captures it
  // too.
  IdleTask(int64_t id, std::shared_ptr<ProgressGuard> guard, pplx::cancellation_token_source source,
           std::shared_ptr<Transferee> transferee, Transmission_type type, std::shared_ptr<Recorder> recorder)
      : transmission_task(id, std::move(guard), source, std::move(transferee), type), recorder_(recorder) {
    // The callback runs inside the call that cancels the source, so the order of entries is the
    // order of cancellation. It holds the recorder and plain values, not this object, and so does
    // not depend on the task still being alive when it fires.
    source.get_token().register_callback([recorder, id, type] {
      std::lock_guard<std::mutex> lock(recorder->mutex);
      recorder->cancelled.emplace_back(id, type);
    });
  }
  // Returns at once and signals no end, so the task keeps its running slot. The test with 30
  // uploads relies on this: no slot comes free and the number of starts settles at the limit.
  void start_task() override {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    recorder_->started.push_back(task_id);
  }

 private:
  // Shared, so a task that outlives its manager still has its own recorder to write to after the
  // fixture has switched to a new one.
  std::shared_ptr<Recorder> recorder_;
};

// Swaps the engine's task factory so that created tasks move no data. This has to happen before
// the first task is created. The lambda keeps the recorder passed in now; assigning another one to
// the fixture later does not redirect a manager that already exists.
void use_idle_tasks(TransferManager& manager, const std::shared_ptr<Recorder>& recorder) {
  manager.transferee->set_task_factory(
      [recorder](int64_t id, const std::shared_ptr<SubTask>&, std::shared_ptr<ProgressGuard> guard,
                 pplx::cancellation_token_source source, std::shared_ptr<Transferee> transferee, Transmission_type type) {
        // The sub task is ignored: one idle class stands in for files and folders in both
        // directions, and only the type passed on tells them apart in the cancellation record.
        return std::make_shared<IdleTask>(id, std::move(guard), std::move(source), std::move(transferee), type,
                                          recorder);
      });
}

// Runs a real facade on a database in a temporary folder, with idle tasks in place of transfers.
// Storing, starting and reporting happen on other threads, so the tests make a call and then poll
// for its effect instead of reading it straight away.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before make_manager, which reads the path. It stays the same for the whole test, so a
    // second manager opens the same database.
    db_path = (dir / "tasks.db").string();
    manager = make_manager();
  }
  // The report callbacks hold a bare pointer to this fixture, so the engine has to be gone before
  // the fixture's members are. The early return covers a test that stopped between dropping its
  // manager and making a new one; without it the next line would dereference null.
  void TearDown() override {
    if (!manager) return;
    // A weak pointer, taken while the manager still gives access to the engine. A shared one would
    // keep the engine alive by itself and the wait below could never succeed.
    std::weak_ptr<Transferee> engine = manager->transferee;
    manager.reset();
    // Paused tasks let go of the engine; its timer task then ends at its next wake-up, so
    // nothing is left in flight at exit.
    EXPECT_TRUE(wait_until([&] { return engine.expired(); }));
    // The count is static, not tied to one engine, so it reaches zero only when timers of earlier
    // managers have ended too.
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }));
  }

  // Builds a manager ready for use: idle factory first, then the callbacks, all before a caller
  // can create a task. The restart test calls it a second time to reopen the database the first
  // manager left behind.
  std::shared_ptr<TransferManager> make_manager() {
    auto m = std::make_shared<TransferManager>("http://127.0.0.1:9", "", db_path);
    use_idle_tasks(*m, recorder);
    // Appends the ids of successive reports, so one id can occur several times. Readers search for
    // an id and do not compare the whole list.
    m->register_task_status_updated_callback([this](std::vector<int64_t> ids) {
      std::lock_guard<std::mutex> lock(reports_mutex);
      reported.insert(reported.end(), ids.begin(), ids.end());
    });
    // Ignores the rows and counts the calls. The store failure test uses the count as a clock,
    // which works because reports arrive even while there is no task.
    m->register_task_progress_updated_callback([this](std::vector<TaskProgressInfo>) { ++progress_reports; });
    return m;
  }

  std::vector<int64_t> reported_ids() {
    std::lock_guard<std::mutex> lock(reports_mutex);
    return reported;
  }

  // Waits until the store lists `count` unfinished tasks and returns them.
  std::vector<Task> wait_for_unfinished(std::size_t count) {
    // The outcome of the wait is dropped: after a timeout the last listing is returned, short as
    // it may be, so callers check the size themselves. The wait also ends on more tasks than asked
    // for, which an exact size check then catches. The listing asks for at most 100 rows, so a
    // larger count could not be reached.
    std::vector<Task> tasks;
    wait_until([&] {
      tasks = manager->get_unfinished_task(0, 100);
      return tasks.size() >= count;
    });
    return tasks;
  }

  TempDir dir;
  std::string db_path;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::mutex reports_mutex;
  std::vector<int64_t> reported;
  std::atomic<int> progress_reports{0};
  // Declared last and therefore destroyed first, while the mutex, the counters and the temporary
  // folder that its callbacks and database use still exist.
  std::shared_ptr<TransferManager> manager;
};

// ---- the twelve task-creating operations

constexpr const char* kSecretToken = "s3cr3tShareTokenZ";
// The token inside this JSON must be stored unchanged but must not be logged. The
// download_folder_workflow row logs the whole JSON and expects the token there as a**h.
constexpr const char* kAdditionalInfo = R"({"auth_token":"abcdefAuth","k":"v"})";

// One row of the table: the call, the log line it must write and the stored task it must leave.
// The kind is compared with the sub task's type; in the rows 1 is a file download, 2 a file
// upload, 3 a folder download and 4 a folder upload.
struct CreateCase {
  // Also becomes the test's name suffix, so it must be unique in the table and use only letters,
  // digits and underscores.
  const char* label;
  std::function<void(TransferManager&)> call;
  std::string expected_log;
  int kind;
  std::string display_name;
  std::function<void(const SubTask&)> check;
};
// GoogleTest finds this by argument-dependent lookup and prints the label for a failing row.
// Without it the struct would be dumped as raw bytes.
void PrintTo(const CreateCase& c, std::ostream* os) { *os << c.label; }

// Each row gets a fresh fixture and so an empty database, which is why the test can demand exactly
// one stored task.
class CreateOperations : public Facade, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateOperations, StoreTheirColumnsLogMaskedAndQueueTheTask) {
  const CreateCase& c = GetParam();
  LogCapture log;
  c.call(*manager);
  // Checked without waiting: the facade has to write its line before the call returns. The stored
  // row may come later and is waited for below.
  EXPECT_TRUE(log.contains(c.expected_log, "INFO")) << "expected: " << c.expected_log << "\n" << log.dump();

  const auto tasks = wait_for_unfinished(1);
  ASSERT_EQ(tasks.size(), 1u);
  const Task& task = tasks[0];
  EXPECT_EQ(task.parent_id, 0);
  EXPECT_EQ(task.display_name, c.display_name);
  EXPECT_EQ(task.additional_info, kAdditionalInfo);
  // Must stop the test on failure, as the next lines dereference the pointer.
  ASSERT_TRUE(task.sub_task);
  EXPECT_EQ(task.sub_task->type(), c.kind);
  c.check(*task.sub_task);

  // The task was queued: the next pass starts it and a report announces it.
  EXPECT_TRUE(wait_until([&] { return recorder->started_ids() == std::vector<int64_t>{task.id}; }));
  EXPECT_TRUE(wait_until([&] {
    const auto ids = reported_ids();
    return std::find(ids.begin(), ids.end(), task.id) != ids.end();
  }));

  // No secret of the call reaches the log.
  const std::string all = log.dump();
  // The dump was taken after the start and the report, so lines written during those steps are
  // searched too, not just the line of the call.
  EXPECT_EQ(all.find(kSecretToken), std::string::npos) << all;
  EXPECT_EQ(all.find("abcdefAuth"), std::string::npos) << all;
}

// These casts are to references, so a sub task of the wrong class throws std::bad_cast and fails
// the test instead of yielding null.
const auto& as_download_file(const SubTask& s) { return dynamic_cast<const DownloadFileTask&>(s); }
const auto& as_upload_file(const SubTask& s) { return dynamic_cast<const UploadFileTask&>(s); }
const auto& as_download_folder(const SubTask& s) { return dynamic_cast<const DownloadFolderTask&>(s); }
const auto& as_upload_folder(const SubTask& s) { return dynamic_cast<const UploadFolderTask&>(s); }

// The parameters are the columns that differ between the download calls; a row passes 0 or an
// empty string for those its call does not take. The review row, for example, expects 44 and 55 as
// review ids and 0 as version.
void expect_download_file(const SubTask& s, int64_t version, const std::string& share_token, int64_t review_id,
                          int64_t review_item_id, const std::string& workflow_id, const std::string& prefix) {
  const auto& d = as_download_file(s);
  EXPECT_EQ(d.enterprise_id, 11);
  EXPECT_EQ(d.server_id, 22);
  EXPECT_EQ(d.version, version);
  EXPECT_EQ(d.share_token, share_token);
  EXPECT_EQ(d.review_id, review_id);
  EXPECT_EQ(d.review_item_id, review_item_id);
  EXPECT_EQ(d.workflow_id, workflow_id);
  EXPECT_EQ(d.prefix, prefix);
  EXPECT_EQ(d.local_parent_path, "/data/down/here");  // doubled separators collapsed
  // Creation stores only the parent folder; the local path is still blank at this point.
  EXPECT_EQ(d.local_path, "");
  EXPECT_EQ(d.is_watermark_file, 0);
}

void expect_download_folder(const SubTask& s, const std::string& share_token, const std::string& workflow_id) {
  const auto& d = as_download_folder(s);
  EXPECT_EQ(d.enterprise_id, 11);
  EXPECT_EQ(d.server_id, 22);
  EXPECT_EQ(d.share_token, share_token);
  EXPECT_EQ(d.workflow_id, workflow_id);
  EXPECT_EQ(d.local_parent_path, "/data/down/here");
}

// Three columns can name the target, and each row fills exactly one: 77 as parent for a new file,
// 22 as the file that gets a new version, 88 as collection. The other two must be 0.
void expect_upload_file(const SubTask& s, int64_t server_id, int64_t server_parent_id, int64_t collection_id) {
  const auto& u = as_upload_file(s);
  EXPECT_EQ(u.local_path, "/data/up/report.docx");
  EXPECT_EQ(u.enterprise_id, 11);
  EXPECT_EQ(u.server_id, server_id);
  EXPECT_EQ(u.server_parent_id, server_parent_id);
  EXPECT_EQ(u.collection_id, collection_id);
  EXPECT_EQ(u.group_id, 66);
  EXPECT_EQ(u.remark, "a remark");
  EXPECT_EQ(u.sha1, "");
}

// Repeated separators are deliberate input: the log must show the path as it was passed, while the
// stored column holds the collapsed form.
const std::string kParent = "/data//down///here";
const std::string kUpload = "/data//up/report.docx";
// The masked form keeps the first and last character with two asterisks between them, whatever the
// length: s3cr3tShareTokenZ becomes s**Z.
const std::string kMaskedToken = "s**Z";

// The expected lines are compared as text, uneven spacing included, so rewording a log line in the
// facade means changing its row here. In the history row, 33 is the stored version, while user
// version 3 only gives the prefix v(3), which also leads the display name.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateOperations,
    ::testing::Values(
        CreateCase{"download_file", [](TransferManager& m) { m.download_file(11, 22, 33, kParent, "report.docx", kAdditionalInfo); },
                   "download file[enterprise_id:11 server_id:22 version:33] to local[parent_path: " + kParent +
                       " name: report.docx]",
                   1, "report.docx", [](const SubTask& s) { expect_download_file(s, 33, "", 0, 0, "", ""); }},
        CreateCase{"download_history_file",
                   [](TransferManager& m) { m.download_history_file(11, 22, 33, 3, kParent, "report.docx", kAdditionalInfo); },
                   "download history file[enterprise_id:11 server_id:22 version:33 user_version:3] to local[parent_path: " +
                       kParent + " name: report.docx]",
                   1, "v(3)report.docx", [](const SubTask& s) { expect_download_file(s, 33, "", 0, 0, "", "v(3)"); }},
        CreateCase{"download_review_file",
                   [](TransferManager& m) { m.download_review_file(11, 22, 44, 55, kParent, "report.docx", kAdditionalInfo); },
                   "download review file[enterprise_id:11 server_id:22  review_id:44 review_item_id:55] to local[parent_path: " +
                       kParent + " name:report.docx]",
                   1, "report.docx", [](const SubTask& s) { expect_download_file(s, 0, "", 44, 55, "", ""); }},
        CreateCase{"download_share_file",
                   [](TransferManager& m) { m.download_share_file(11, 22, kSecretToken, kParent, "report.docx", kAdditionalInfo); },
                   "download_share_file[enterprise_id:11 server_id:22 share_token:" + kMaskedToken +
                       "] to local[parent_path: " + kParent + " name: report.docx]",
                   1, "report.docx", [](const SubTask& s) { expect_download_file(s, 0, kSecretToken, 0, 0, "", ""); }},
        CreateCase{"download_file_workflow",
                   [](TransferManager& m) { m.download_file_workflow(11, 22, "wf-7", kParent, "report.docx", kAdditionalInfo); },
                   "download file[enterprise_id:11 server_id:22 workflow_id:wf-7] to local[dowload_path: " + kParent +
                       " name: report.docx]",
                   1, "report.docx", [](const SubTask& s) { expect_download_file(s, 0, "", 0, 0, "wf-7", ""); }},
        CreateCase{"download_folder", [](TransferManager& m) { m.download_folder(11, 22, kParent, "Docs", kAdditionalInfo); },
                   "download folder[enterprise_id:11 server_id: 22] to local[parent_path: " + kParent + " name:Docs]", 3,
                   "Docs", [](const SubTask& s) { expect_download_folder(s, "", ""); }},
        CreateCase{"download_share_folder",
                   [](TransferManager& m) { m.download_share_folder(11, 22, kSecretToken, kParent, "Docs", kAdditionalInfo); },
                   "download share folder[enterprise_id: 11 server_id:22 share_token:" + kMaskedToken +
                       "] to local[parent_path: " + kParent + " name:Docs]",
                   3, "Docs", [](const SubTask& s) { expect_download_folder(s, kSecretToken, ""); }},
        CreateCase{"download_folder_workflow",
                   [](TransferManager& m) { m.download_folder_workflow(11, 22, "wf-7", kParent, "Docs", kAdditionalInfo); },
                   "download folder[enterprise_id:11 server_id:22 workflow_id:wf-7] to local[dowload_path: " + kParent +
                       R"( name: Docs additionalInfo:{"auth_token":"a**h","k":"v"}])",
                   3, "Docs", [](const SubTask& s) { expect_download_folder(s, "", "wf-7"); }},
        CreateCase{"upload_new_file",
                   [](TransferManager& m) { m.upload_new_file(kUpload, 11, 77, 66, "a remark", kAdditionalInfo); },
                   "upload new file[path: " + kUpload +
                       "] to server [enterprise_id: 11 server_parent_id: 77 group_id: 66 remark: a remark]",
                   2, "report.docx", [](const SubTask& s) { expect_upload_file(s, 0, 77, 0); }},
        CreateCase{"upload_file_for_new_version",
                   [](TransferManager& m) { m.upload_file_for_new_version(kUpload, 11, 22, 66, "a remark", kAdditionalInfo); },
                   "upload local file for new version [path: " + kUpload +
                       "] to server [enterprise_id: 11 file_id: 22  group_id: 66 remark:a remark]",
                   2, "report.docx", [](const SubTask& s) { expect_upload_file(s, 22, 0, 0); }},
        CreateCase{"upload_file_for_collection",
                   [](TransferManager& m) { m.upload_file_for_collection(kUpload, 11, 88, 66, "a remark", kAdditionalInfo); },
                   "upload local file for new collection [path: " + kUpload +
                       "] to server [enterprise_id: 11 collection_id: 88  group_id: 66  remark: a remark]",
                   2, "report.docx", [](const SubTask& s) { expect_upload_file(s, 0, 0, 88); }},
        CreateCase{"upload_folder",
                   [](TransferManager& m) { m.upload_folder("/data//up/Photos/", 11, 77, 99, 98, 66, kAdditionalInfo); },
                   "upload local folder[path: /data//up/Photos/] to server[enterprise_id: 11 server_parent_id: 77, "
                   "department_id: 99, archive_id: 98  group_id: 66]",
                   4, "", [](const SubTask& s) {
                     const auto& u = as_upload_folder(s);
                     // The doubled separator is collapsed but the trailing one is kept. With a
                     // path that ends this way, the row expects an empty display name.
                     EXPECT_EQ(u.local_path, "/data/up/Photos/");
                     EXPECT_EQ(u.enterprise_id, 11);
                     EXPECT_EQ(u.server_parent_id, 77);
                     EXPECT_EQ(u.department_id, 99);
                     EXPECT_EQ(u.archive_id, 98);
                     EXPECT_EQ(u.group_id, 66);
                     EXPECT_EQ(u.server_id, 0);
                   }}),
    [](const ::testing::TestParamInfo<CreateCase>& info) { return std::string(info.param.label); });

// An empty token has no first or last character to show, so the log must say the word empty in
// place of a mask.
TEST_F(Facade, EmptyShareTokenIsLoggedAsEmpty) {
  LogCapture log;
  manager->download_share_file(1, 2, "", "/p", "n", "{}");
  EXPECT_TRUE(log.contains("download_share_file[enterprise_id:1 server_id:2 share_token:empty] to local[parent_path: /p name: n]"))
      << log.dump();
  // Lets the creation reach the store before the fixture tears the manager down; the returned list
  // is not needed.
  wait_for_unfinished(1);
}

// Counterpart of the upload_folder row above: without a trailing separator the last path
// component, Photos, becomes the display name.
TEST_F(Facade, UploadFolderKeepsAFolderNameWithoutTrailingSeparator) {
  manager->upload_folder("/data/up//Photos", 1, 2, 3, 4, 5, "{}");
  const auto tasks = wait_for_unfinished(1);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].display_name, "Photos");
  EXPECT_EQ(as_upload_folder(*tasks[0].sub_task).local_path, "/data/up/Photos");
}

// ---- forwarded operations: one log line each (or none)

struct ForwardCase {
  const char* label;
  std::function<void(TransferManager&)> call;
  std::string expected;  // empty: the call writes no line of its own
  // Read only when a line is expected; rows without one leave it blank.
  const char* level;
};
void PrintTo(const ForwardCase& c, std::ostream* os) { *os << c.label; }

// The database is empty here, so the ids in the rows name no stored task. The calls have to log
// and return normally all the same.
class ForwardedOperations : public Facade, public ::testing::WithParamInterface<ForwardCase> {};

TEST_P(ForwardedOperations, LogTheirLine) {
  const ForwardCase& c = GetParam();
  LogCapture log;
  c.call(*manager);
  const auto lines = log.lines();
  if (c.expected.empty()) {
    // Other lines may have been captured meanwhile, from the engine's threads for instance, so the
    // check is only that no message mentions these two calls, not that the log is empty.
    for (const auto& line : lines) EXPECT_EQ(line.message.find("set_headers"), std::string::npos) << line.message;
    for (const auto& line : lines) EXPECT_EQ(line.message.find("get_task"), std::string::npos) << line.message;
    return;
  }
  // Compares the whole message, not a part of it. That is why the row with no ids expects
  // start_task followed by a single space.
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.message == c.expected; });
  ASSERT_NE(it, lines.end()) << log.dump();
  EXPECT_EQ(it->level, c.level);
}

// Ids are joined by commas without spaces. The scenario row logs only the last two of its four
// arguments, and the get_task row expects two results for two ids that are not stored.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardedOperations,
    ::testing::Values(
        ForwardCase{"start_ids", [](TransferManager& m) { m.start_task({4, 7, 9}); }, "start_task 4,7,9", "INFO"},
        ForwardCase{"start_none", [](TransferManager& m) { m.start_task({}); }, "start_task ", "INFO"},
        ForwardCase{"pause", [](TransferManager& m) { m.pause_task({5}); }, "pause_task 5", "INFO"},
        ForwardCase{"cancel", [](TransferManager& m) { m.cancel_task({5, 6}); }, "cancel_task 5,6", "INFO"},
        ForwardCase{"remove", [](TransferManager& m) { m.remove_task({8}); }, "remove_task 8", "INFO"},
        ForwardCase{"max", [](TransferManager& m) { m.set_max_task_count(9); }, "set_max_task_count 9", "INFO"},
        ForwardCase{"start_all_up", [](TransferManager& m) { m.start_all_unfinished_task_for_upload(); },
                    "start_all_unfinished_task_for_upload", "INFO"},
        ForwardCase{"start_all_down", [](TransferManager& m) { m.start_all_unfinished_task_for_download(); },
                    "start_all_unfinished_task_for_download", "INFO"},
        ForwardCase{"pause_all_up", [](TransferManager& m) { m.pause_all_running_task_for_upload(); },
                    "pause_all_running_task_for_upload", "INFO"},
        ForwardCase{"pause_all_down", [](TransferManager& m) { m.pause_all_running_task_for_download(); },
                    "pause_all_running_task_for_download", "INFO"},
        ForwardCase{"cancel_all_up", [](TransferManager& m) { m.cancel_all_unfinished_task_for_upload(); },
                    "cancel_all_unfinished_task_for_upload", "INFO"},
        ForwardCase{"cancel_all_down", [](TransferManager& m) { m.cancel_all_unfinished_task_for_download(); },
                    "cancel_all_unfinished_task_for_download", "INFO"},
        ForwardCase{"remove_all_up", [](TransferManager& m) { m.remove_all_finished_task_for_upload(); },
                    "remove_all_finished_task_for_upload", "INFO"},
        ForwardCase{"remove_all_down", [](TransferManager& m) { m.remove_all_finished_task_for_download(); },
                    "remove_all_finished_task_for_download", "INFO"},
        ForwardCase{"children", [](TransferManager& m) { m.get_children_task(3, 2, 10); },
                    "get_children_tasks,task_id = 3, page_num = 2, count_per_page = 10", "DEBUG"},
        ForwardCase{"unfinished", [](TransferManager& m) { m.get_unfinished_task(0, 20); }, "get_unfinished_task 0 20",
                    "DEBUG"},
        ForwardCase{"finished", [](TransferManager& m) { m.get_finished_task(5, 20); }, "get_finished_task 5 20", "DEBUG"},
        ForwardCase{"scenario", [](TransferManager& m) { m.get_task_by_scenario(1, 0, 2, 30); },
                    "get_task_by_scenario 2 30", "DEBUG"},
        ForwardCase{"register_status", [](TransferManager& m) { m.register_task_status_updated_callback(nullptr); },
                    "register_task_status_updated_callback", "INFO"},
        ForwardCase{"register_progress", [](TransferManager& m) { m.register_task_progress_updated_callback(nullptr); },
                    "register_task_progress_updated_callback", "INFO"},
        ForwardCase{"register_folders",
                    [](TransferManager& m) { m.register_folders_create_progress_updated_callback(nullptr); },
                    "register_folders_create_progress_updated_callback", "INFO"},
        ForwardCase{"register_token", [](TransferManager& m) { m.register_auth_token_callback([] { return "x"; }); },
                    "register_auth_token_callback", "INFO"},
        ForwardCase{"set_headers", [](TransferManager& m) { m.set_headers({{"X-Test", "1"}}); }, "", ""},
        ForwardCase{"get_task", [](TransferManager& m) { EXPECT_EQ(m.get_task({1, 2}).size(), 2u); }, "", ""}),
    [](const ::testing::TestParamInfo<ForwardCase>& info) { return std::string(info.param.label); });

// Needs no manager, as init is static. The lines are checked by position, so init must write the
// revision first and nothing ahead of it; the size check keeps the indexing in range.
TEST(FacadeInit, LogsTheRevisionThenTheDebugLine) {
  LogCapture log;
  TransferManager::init();
  const auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u) << log.dump();
  EXPECT_EQ(lines[0].message, std::string("init addon, commit_id: ") + TransferManager::commit_id());
  EXPECT_EQ(lines[0].level, "INFO");
  EXPECT_EQ(lines[1].message, "success load logging.conf, the log level is set to DEBUG");
  EXPECT_EQ(lines[1].level, "DEBUG");
}

TEST(FacadeConstruction, DatabaseThatCannotBeOpenedThrows) {
  TempDir dir;
  // SQLite can create a missing file but not the missing folders above it, so opening fails and
  // the constructor must pass the failure on.
  EXPECT_ANY_THROW(TransferManager("http://127.0.0.1:9", "", (dir / "missing" / "folder" / "tasks.db").string()));
}

// ---- a failed creation

TEST_F(Facade, StoreFailureIsLoggedAndNothingIsQueued) {
  {
    // A second connection adds the trigger to the schema, where the manager's own connection meets
    // it on its next insert. The block closes this connection before the upload begins.
    SQLite::Database db(db_path, SQLite::OPEN_READWRITE);
    db.exec(
        "CREATE TRIGGER fail_upload BEFORE INSERT ON upload_file_record "
        "BEGIN SELECT RAISE(ABORT, 'injected store failure'); END;");
  }
  LogCapture log;
  manager->upload_new_file("/data/up/a.txt", 1, 2, 3, "", "{}");
  // Storing happens after the call has returned, so the caller gets no exception; the failure
  // shows up in the log, which has to be polled.
  ASSERT_TRUE(wait_until([&] { return log.contains("get unexcept error: ", "ERROR"); })) << log.dump();
  EXPECT_TRUE(log.contains("injected store failure")) << log.dump();

  // Two report ticks later still nothing was queued, started or announced.
  const int reports = progress_reports.load();
  // Two reports, because the first to arrive may already have been under way when the store
  // failed. The second then starts after the failure and would carry a task that had been queued
  // by mistake.
  ASSERT_TRUE(wait_until([&] { return progress_reports.load() >= reports + 2; }));
  EXPECT_TRUE(recorder->started_ids().empty());
  EXPECT_TRUE(reported_ids().empty());
  EXPECT_FALSE(log.contains("running_tasks.size"));
  EXPECT_TRUE(manager->get_unfinished_task(0, 10).empty());
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  // RAISE(ABORT) undoes only the failing insert and leaves earlier statements of the transaction
  // in place. A count of 0 therefore shows that the store rolled back the whole creation.
  EXPECT_EQ(db.execAndGet("SELECT COUNT(*) FROM task_record").getInt(), 0);  // the task row was rolled back
}

// ---- many creations at once

TEST_F(Facade, ConcurrentCreationsEachGetTheirOwnTask) {
  // Above the limit of 25, so five uploads must stay queued. Idle tasks never free a slot, hence
  // 25 uploads and one download make 26 starts.
  constexpr int kUploads = 30;
  for (int i = 0; i < kUploads; ++i) {
    // The calls follow one another without waiting for the store, so creations can overlap behind
    // the facade. Distinct names make a lost or doubled task visible.
    manager->upload_new_file("/data/up/f" + std::to_string(i), 1, 2, 3, "", "{}");
  }
  manager->download_file(1, 2, 3, "/data/down", "d.bin", "{}");
  const auto tasks = wait_for_unfinished(kUploads + 1);
  ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kUploads + 1));
  std::vector<std::string> names;
  for (const auto& t : tasks) names.push_back(t.display_name);
  std::sort(names.begin(), names.end());
  // On a sorted range, std::unique returns the end only if no neighbours are equal. Together with
  // the count of 31 this means every name was stored once.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  // Every task was queued: 25 uploads run (the per-direction limit) and the download runs beside them.
  EXPECT_TRUE(wait_until([&] { return recorder->started_ids().size() == 26; }));
}

// ---- shutdown and restart

TEST_F(Facade, DestroyingPausesUploadsThenDownloadsAndANewFacadeResumesThem) {
  manager->download_file(1, 2, 3, dir.path().string(), "d.bin", "{}");
  manager->upload_new_file((dir / "u.bin").string(), 1, 2, 3, "", "{}");
  // Both must be running before the shutdown, since the test expects a cancellation from each of
  // them.
  ASSERT_TRUE(wait_until([&] { return recorder->started_ids().size() == 2; }));
  const auto tasks = manager->get_unfinished_task(0, 10);
  ASSERT_EQ(tasks.size(), 2u);
  int64_t download_id = 0, upload_id = 0;
  // The conditional picks the variable to assign to: type 1 is the download, and the only other
  // task is the upload.
  for (const auto& t : tasks) (t.sub_task->type() == 1 ? download_id : upload_id) = t.id;

  std::weak_ptr<Transferee> engine = manager->transferee;
  manager.reset();
  // Read without waiting, so both cancellations must have happened inside the manager's
  // destructor.
  const auto cancelled = recorder->cancelled_ids();
  ASSERT_EQ(cancelled.size(), 2u);
  // The upload was requested second yet must be cancelled first, which shows that the order goes
  // by direction and not by creation.
  EXPECT_EQ(cancelled[0], std::make_pair(upload_id, Transmission_type::upload_file));
  EXPECT_EQ(cancelled[1], std::make_pair(download_id, Transmission_type::download_file));
  // Paused tasks leave the running sets and let go of the engine.
  EXPECT_TRUE(wait_until([&] { return engine.expired(); }));

  auto fresh_recorder = std::make_shared<Recorder>();
  // Replaced before make_manager, whose factory captures the current recorder. Starts seen by the
  // old manager then cannot be mistaken for resumed ones.
  recorder = fresh_recorder;
  manager = make_manager();
  const auto listed = manager->get_unfinished_task(0, 10);
  ASSERT_EQ(listed.size(), 2u);
  for (const auto& t : listed) {
    // A paused task keeps a finish time of 0, so the new manager still lists it as unfinished and
    // can start it again under the same id.
    EXPECT_EQ(t.status, stopped) << t.id;
    EXPECT_EQ(t.finish_time, 0);
  }
  manager->start_task({download_id, upload_id});
  EXPECT_TRUE(wait_until([&] {
    auto started = fresh_recorder->started_ids();
    // The two directions may start in either order, so both lists are sorted before they are
    // compared.
    std::sort(started.begin(), started.end());
    auto expected = std::vector<int64_t>{download_id, upload_id};
    std::sort(expected.begin(), expected.end());
    return started == expected;
  }));
}

}  // namespace
}  // namespace tidewell
