// Writes of the task store: creation, row and detail updates, finishing, removal, multipart state.
#include <gtest/gtest.h>

#include <functional>

#include "storage_test_util.h"
#include "support/log_capture.h"

namespace tidewell {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using test::query_int;
using test::query_rows;

// Holds a single quote, a double quote, a semicolon and a comment mark. Pasted into a statement,
// the single quote would end the literal early, so the text comes back whole only if the store
// passes it as a bound value.
const std::string kTricky = "O'Brien\"; DROP TABLE task_record; --";

// GoogleTest builds a new fixture object for each test, so each one starts with its own file and
// empty tables. Tests write through the store and check through query_rows, which opens a separate
// read-only connection and therefore sees only what has been committed.
class StorageWrites : public ::testing::Test {
 protected:
  // Must stay declared before `store`: members are initialised in declaration order, and the
  // reference is bound by dereferencing the pointer inside `s`.
  test::StoreOnFile s;
  TransferTaskStorage& store = *s.store;

  // Gives one row of eleven text columns, or no rows if the id is gone, so index [0] only after a
  // task known to exist. Tests pick columns by position: 1 is the name, 2 the finish state, 3 the
  // finish time, 5 the success count, 6 the error. create_time is left out because its value
  // depends on the clock.
  Rows task_row(int64_t id) {
    return query_rows(s.path,
                      "SELECT parent_id, display_name, is_normal_finished, finish_time, children_task_total, "
                      "children_task_success_num, error, type, size, transfer_size, additional_info FROM "
                      "task_record WHERE id = " +
                          std::to_string(id));
  }
  Rows rows(const std::string& sql) { return query_rows(s.path, sql); }

  // A folder row with the given counters, finish state and error, written directly.
  int64_t folder(int64_t total, int64_t success, int64_t state, const std::string& error, int64_t size) {
    // Going through the store first gives the folder its detail row as well. The counters are then
    // overwritten from a second connection, which works because a call with a null guard has
    // committed by the time it returns. `error` is pasted between single quotes, so it must not
    // contain one; the double quotes of JSON are fine.
    const int64_t id = store.add_upload_folder_task("/f", 1, 2, 3, 4, 5, "{}", nullptr);
    test::exec_sql(s.path, "UPDATE task_record SET children_task_total = " + std::to_string(total) +
                               ", children_task_success_num = " + std::to_string(success) +
                               ", is_normal_finished = " + std::to_string(state) + ", error = '" + error +
                               "', size = " + std::to_string(size) + " WHERE id = " + std::to_string(id));
    return id;
  }
  // Adding a child leaves the parent's counters and size as folder() set them, so each test has to
  // choose parent figures that already include the child. The parent id need not exist, which
  // RemoveTaskWithoutRowOrParent relies on.
  int64_t child(int64_t parent, int64_t state, int64_t size) {
    const int64_t id = store.add_upload_file_task("/c", 1, 2, 3, 4, parent, 5, "", "{}", nullptr);
    test::exec_sql(s.path, "UPDATE task_record SET is_normal_finished = " + std::to_string(state) +
                               ", size = " + std::to_string(size) + " WHERE id = " + std::to_string(id));
    return id;
  }
};

TEST_F(StorageWrites, CreatesEveryKindWithItsDetailRow) {
  // The clock is read on both sides of the creations, and each create_time must fall between the
  // two. The bounds are inclusive because whole seconds are compared and all the calls may fall in
  // the same one.
  const int64_t before = get_second_since_epoch();
  const int64_t upload = store.add_upload_file_task("/up/a.txt", 11, 12, 13, 14, 0, 15, kTricky, "{\"u\":1}", nullptr);
  const int64_t download =
      store.add_download_file_task(21, 22, 23, "share", 24, 25, "wf", "pre-", "/down", upload, "{\"d\":1}", nullptr,
                                   true);
  const int64_t download_folder = store.add_download_folder_task(31, 32, "wf3", "share3", "/target", kTricky, nullptr);
  const int64_t upload_folder = store.add_upload_folder_task("/src", 41, 43, 44, 45, 46, "{}", nullptr);
  const int64_t after = get_second_since_epoch();

  // Ids grow across all four kinds because they come from the one task_record table, not from the
  // separate detail tables.
  EXPECT_LT(upload, download);
  EXPECT_LT(download, download_folder);
  EXPECT_LT(download_folder, upload_folder);

  struct Case {
    int64_t id;
    Rows task;  // parent_id .. additional_info, as task_row
    std::string detail_sql;
    Rows detail;
  };
  // Nearly every argument has its own number, so two swapped columns show up as a mismatch. The
  // detail queries have no WHERE clause: each table must hold exactly one row, and a row written
  // to the wrong table would fail the comparison. The download is given the upload's id as its
  // parent. For the download folder, the given path lands in the local_path column and
  // local_parent_path stays empty.
  const std::vector<Case> cases = {
      {upload,
       {{"0", "", "0", "0", "0", "0", "", "2", "0", "0", "{\"u\":1}"}},
       "SELECT task_id, local_path, enterprise_id, server_id, server_parent_id, collection_id, group_id, sha1, "
       "remark FROM upload_file_record",
       {{std::to_string(upload), "/up/a.txt", "11", "12", "13", "14", "15", "", kTricky}}},
      {download,
       {{std::to_string(upload), "", "0", "0", "0", "0", "", "1", "0", "0", "{\"d\":1}"}},
       "SELECT task_id, local_path, local_parent_path, local_temp_path, enterprise_id, server_id, version, "
       "share_token, review_id, review_item_id, workflow_id, prefix, is_watermark_file FROM download_file_record",
       {{std::to_string(download), "", "/down", "", "21", "22", "23", "share", "24", "25", "wf", "pre-", "1"}}},
      {download_folder,
       {{"0", "", "0", "0", "0", "0", "", "3", "0", "0", kTricky}},
       "SELECT task_id, local_path, local_parent_path, enterprise_id, server_id, workflow_id, share_token FROM "
       "download_folder_record",
       {{std::to_string(download_folder), "/target", "", "31", "32", "wf3", "share3"}}},
      {upload_folder,
       {{"0", "", "0", "0", "0", "0", "", "4", "0", "0", "{}"}},
       "SELECT task_id, local_path, enterprise_id, server_id, server_parent_id, department_id, archive_id, "
       "group_id, limitation FROM upload_folder_record",
       {{std::to_string(upload_folder), "/src", "41", "0", "43", "44", "45", "46", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail_sql);
    EXPECT_EQ(task_row(c.id), c.task);
    EXPECT_EQ(rows(c.detail_sql), c.detail);
    const int64_t created = query_int(s.path, "SELECT create_time FROM task_record WHERE id = " + std::to_string(c.id));
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);
  }
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM task_record"), 4);
}

TEST_F(StorageWrites, CreationJoinsTheCallersTransaction) {
  // The same guard goes into all three calls, so the insert and both updates share one connection
  // and one transaction.
  auto guard = store.get_connection_guard();
  const int64_t id = store.add_download_file_task(1, 2, 3, "", 0, 0, "", "", "/d", 0, "{}", guard);
  store.update_task_display_name(id, "name", guard);
  store.update_task_size(id, 100, guard);
  // This read uses another connection, so the count of 0 shows that the insert is still
  // uncommitted. Had the store opened its own transaction despite the guard, the row would be
  // visible here.
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM download_file_record"), 0);
  // Letting go of the guard ends the transaction and commits it. The reads below depend on this,
  // since they run on connections of their own.
  guard.reset();
  EXPECT_EQ(task_row(id)[0][1], "name");
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM download_file_record"), 1);
}

TEST_F(StorageWrites, TaskRowUpdates) {
  const int64_t id = store.add_upload_file_task("/a", 1, 2, 3, 4, 0, 5, "", "{}", nullptr);
  struct Case {
    std::string name;
    std::function<void()> update;
    std::string column;
    std::string expected;
  };
  // The cases run in order on one row, so later ones overwrite earlier values: transfer_size goes
  // from 77 to 88. 5000000000 does not fit in 32 bits and would come back as 705032704 if cut down
  // to them. The last case joins two columns in SQL, so \"88\" and \"both\" are checked as the
  // single text \"88both\".
  const std::vector<Case> cases = {
      {"display name", [&] { store.update_task_display_name(id, kTricky, nullptr); }, "display_name", kTricky},
      {"size", [&] { store.update_task_size(id, 5000000000LL, nullptr); }, "size", "5000000000"},
      {"transfer size", [&] { store.update_task_transfer_size(id, 77, nullptr); }, "transfer_size", "77"},
      {"children total", [&] { store.update_children_task_total(id, 9, nullptr); }, "children_task_total", "9"},
      {"size and name sets the transfer size",
       [&] { store.update_task_size_and_display_name(id, 88, "both", nullptr); },
       "transfer_size || display_name",
       "88both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.update();
    EXPECT_EQ(rows("SELECT " + c.column + " FROM task_record WHERE id = " + std::to_string(id)), Rows{{c.expected}});
  }
  // A missing row: nothing changes, nothing is thrown.
  const Rows before = rows("SELECT * FROM task_record");
  // Only one task was created, so id + 100 has no row. Comparing the whole table also catches an
  // update that inserts a row instead of doing nothing.
  store.update_task_size(id + 100, 1, nullptr);
  store.update_task_display_name(id + 100, "x", nullptr);
  EXPECT_EQ(rows("SELECT * FROM task_record"), before);
}

TEST_F(StorageWrites, MarkTaskFinishedCountsSuccessfulChildren) {
  struct Case {
    std::string name;
    bool finish_parent_itself;
    std::vector<std::string> errors;  // one call per entry
    int64_t state;
    std::string error;
    int64_t parent_success;
  };
  // An empty error gives state 1 and adds one to the parent's success count; a non-empty error
  // gives state 2 and adds nothing. The count goes up per call, not per child: two calls for the
  // same child take it from 0 to 2.
  const std::vector<Case> cases = {
      {"child without error", false, {""}, 1, "", 1},
      {"child finished twice counts twice", false, {"", ""}, 1, "", 2},
      {"child with error counts nothing", false, {"{\"type\":\"network_error\"}"}, 2, "{\"type\":\"network_error\"}", 0},
      {"top-level task touches no other row", true, {""}, 1, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t parent = folder(3, 0, 0, "", 30);
    const int64_t kid = child(parent, 0, 10);
    const int64_t target = c.finish_parent_itself ? parent : kid;
    // This is the row that was not finished directly: the parent when the child is the target, the
    // child when the parent is. It is saved whole so that an unwanted change in any of its columns
    // is noticed.
    const Rows other_before = task_row(c.finish_parent_itself ? kid : parent);
    // A capture made anew for each case, after the setup, keeps a log line from an earlier case
    // from satisfying the check.
    test::LogCapture capture;
    const int64_t before = get_second_since_epoch();
    for (const auto& error : c.errors) store.mark_task_finished(target, error, nullptr);
    EXPECT_TRUE(capture.contains("mark_task_finished " + std::to_string(target) + " " + c.errors.back(), "INFO"));

    const Rows finished = task_row(target);
    EXPECT_EQ(finished[0][2], std::to_string(c.state));
    EXPECT_GE(std::stoll(finished[0][3]), before);
    EXPECT_EQ(finished[0][6], c.error);
    if (c.finish_parent_itself) {
      EXPECT_EQ(task_row(kid), other_before);
    } else {
      // Only column 5, the success count, may differ from the earlier row. The parent's own finish
      // state, finish time, total and size must stay as they were, even when a child fails.
      Rows expected_parent = other_before;
      expected_parent[0][5] = std::to_string(c.parent_success);
      EXPECT_EQ(task_row(parent), expected_parent);
    }
  }
  store.mark_task_finished(999, "", nullptr);  // no row: nothing happens
}

TEST_F(StorageWrites, RemoveTaskCorrectsTheParent) {
  struct Case {
    std::string name;
    int64_t total, success, parent_state;
    std::string parent_error;
    int64_t child_state;
    // parent after: total, success, state, error, size (parent size 100, child size 10)
    Rows expected_parent;
  };
  // Each removal takes 1 off the total and the child's 10 off the size of 100. The success count
  // drops only for a child in state 1, as in the first case, 3 to 2. In the second case the failed
  // child leaves 2 successes out of 2, so the parent turns to state 1 and its error is cleared. In
  // the last two, 2 or 3 successes out of 4 are not enough, so state and error stay.
  const std::vector<Case> cases = {
      {"child finished ok", 3, 3, 1, "", 1, {{"2", "2", "1", "", "90"}}},
      {"last child not finished ok makes the parent ok", 3, 2, 2, "{\"type\":\"partial_failure\"}", 2,
       {{"2", "2", "1", "", "90"}}},
      {"unfinished child among several", 5, 2, 2, "e", 0, {{"4", "2", "2", "e", "90"}}},
      {"failed child among several", 5, 3, 0, "", 2, {{"4", "3", "0", "", "90"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t parent = folder(c.total, c.success, c.parent_state, c.parent_error, 100);
    const int64_t kid = child(parent, c.child_state, 10);
    // A multipart row tied to the child, so that the check below proves removal clears this table
    // too and not just the detail row.
    MultiUploadTask record;
    record.task_id = kid;
    store.add_record(record, nullptr);
    store.remove_task({kid}, nullptr);
    EXPECT_EQ(rows("SELECT children_task_total, children_task_success_num, is_normal_finished, error, size FROM "
                   "task_record WHERE id = " +
                   std::to_string(parent)),
              c.expected_parent);
    for (const char* table : {"upload_file_record", "multi_upload_record"}) {
      EXPECT_EQ(query_int(s.path, std::string("SELECT count(*) FROM ") + table + " WHERE task_id = " +
                                      std::to_string(kid)),
                0);
    }
    EXPECT_TRUE(task_row(kid).empty());
  }
}

TEST_F(StorageWrites, RemoveTaskWithoutRowOrParent) {
  // An id without a task row: its detail and multipart rows go, no parent changes.
  const int64_t parent = folder(2, 0, 0, "", 50);
  // The child is in state 1 with size 10, so a correction would show in the parent's size of 50
  // and total of 2. Once its task_record row is deleted, the parent_id is gone with it and there
  // is no parent left to correct.
  const int64_t orphan = child(parent, 1, 10);
  MultiUploadTask record;
  record.task_id = orphan;
  store.add_record(record, nullptr);
  test::exec_sql(s.path, "DELETE FROM task_record WHERE id = " + std::to_string(orphan));
  const Rows parent_before = task_row(parent);
  // A child whose parent row is missing: removed, nothing else changes.
  const int64_t stray = child(parent + 1000, 2, 10);
  // The last id has no rows in any table. All three go in one call, so an id with nothing to
  // remove must not stop the others.
  store.remove_task({orphan, stray, 12345}, nullptr);
  EXPECT_EQ(task_row(parent), parent_before);
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM upload_file_record WHERE task_id IN (" + std::to_string(orphan) +
                                  ", " + std::to_string(stray) + ")"),
            0);
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM multi_upload_record"), 0);
  EXPECT_TRUE(task_row(stray).empty());
}

TEST_F(StorageWrites, FailedDeleteIsLoggedAndTheNextIdGoesOn) {
  const int64_t first = store.add_upload_folder_task("/a", 1, 2, 3, 4, 5, "{}", nullptr);
  const int64_t second = store.add_upload_file_task("/b", 1, 2, 3, 4, 0, 5, "", "{}", nullptr);
  // With this table missing, the delete on it fails for every id, whatever the task's kind. SQLite
  // reports that as its generic error, code 1, which the log check below expects.
  test::exec_sql(s.path, "DROP TABLE download_folder_record");
  test::LogCapture capture;
  store.remove_task({first, second}, nullptr);
  // One message per id: the second id is still tried after the first has failed, and no exception
  // reaches the caller.
  EXPECT_EQ(capture.count("remove_all failed,errcode = 1,errmsg = "), 2u) << capture.dump();
  // The deletes before the failing one stay done; the ones after it were skipped.
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM task_record"), 0);
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM upload_file_record"), 0);
  EXPECT_EQ(query_int(s.path, "SELECT count(*) FROM upload_folder_record"), 1);
}

TEST_F(StorageWrites, UpdateTaskInfoMakesTasksUnfinishedAgain) {
  const int64_t parent = folder(2, 1, 0, "", 20);
  const int64_t kid = child(parent, 0, 10);
  store.mark_task_finished(kid, "{\"type\":\"server_error\"}", nullptr);
  // Taken after the child has failed, so the comparison covers update_task_info alone. That call
  // resets the child's finish time, state and error but does not touch the folder's success count,
  // which take_back_child_successes handles.
  const Rows parent_before = task_row(parent);
  test::LogCapture capture;
  store.update_task_info({kid, 4242}, nullptr);
  EXPECT_TRUE(capture.contains("update_task_info " + std::to_string(kid), "INFO"));
  EXPECT_EQ(rows("SELECT finish_time, is_normal_finished, error FROM task_record WHERE id = " + std::to_string(kid)),
            (Rows{{"0", "0", ""}}));
  EXPECT_EQ(task_row(parent), parent_before);
}

// A child made unfinished again leaves its folder's success count when it had finished without an
// error; the count never drops below 0.
TEST_F(StorageWrites, TakeBackChildSuccesses) {
  struct Case {
    std::string name;
    int64_t parent_success;
    int64_t child_state;
    int64_t expected_success;
  };
  // Only state 1 lowers the count, 2 to 1. A child already reset to state 0 takes nothing back, so
  // this call has to come before update_task_info, which sets that state.
  const std::vector<Case> cases = {
      {"child finished ok", 2, 1, 1},
      {"child failed", 2, 2, 2},
      {"child unfinished", 2, 0, 2},
      {"count already 0", 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t parent = folder(3, c.parent_success, 1, "", 30);
    const int64_t kid = child(parent, c.child_state, 10);
    const Rows kid_before = task_row(kid);
    // The parent is in the list too: it is in state 1 but has no parent of its own, so it must not
    // lower any count. 4242 has no row and is skipped. The child's own row stays as it was.
    store.take_back_child_successes({kid, parent, 4242}, nullptr);
    EXPECT_EQ(query_int(s.path, "SELECT children_task_success_num FROM task_record WHERE id = " + std::to_string(parent)),
              c.expected_success);
    EXPECT_EQ(task_row(kid), kid_before);
  }
}

TEST_F(StorageWrites, DetailUpdatesMatchTheDetailRowId) {
  // Task ids and detail row ids differ: every detail table's first row belongs to a later task.
  store.add_upload_file_task("/skip", 1, 2, 3, 4, 0, 5, "", "{}", nullptr);
  // First row in its detail table but second task overall, so its detail id is 1 and its task id
  // 2. An update that matched on the wrong one of the two would miss this row.
  const int64_t df = store.add_download_file_task(1, 2, 3, "s", 0, 0, "", "", "/p", 0, "{}", nullptr, true);
  const int64_t uf = store.add_upload_file_task("/u", 1, 2, 3, 4, 0, 5, "", "{}", nullptr);
  const int64_t dd = store.add_download_folder_task(1, 2, "", "", "/given", "{}", nullptr);
  const int64_t ud = store.add_upload_folder_task("/src", 1, 2, 3, 4, 5, "{}", nullptr);

  // The static casts check nothing at run time; they hold because each id was created as that
  // kind. Loading first also matters for the update, which finds its row by the detail id carried
  // in the loaded object.
  auto download = std::static_pointer_cast<DownloadFileTask>(store.get_one_task(df, nullptr)->sub_task);
  ASSERT_EQ(download->id, 1);
  EXPECT_EQ(download->is_watermark_file, 1);  // stored and loaded back
  download->local_path = "/p/a.txt";
  download->local_parent_path = "/p2";
  download->local_temp_path = "/p/tmp";
  download->server_id = 7;
  download->version = 8;
  download->share_token = kTricky;
  store.update_download_task(*download, nullptr);

  auto upload = std::static_pointer_cast<UploadFileTask>(store.get_one_task(uf, nullptr)->sub_task);
  // The \"/skip\" upload took detail id 1, so this one is 2 although its task id is 3.
  ASSERT_EQ(upload->id, 2);
  upload->local_path = "/u2";
  upload->server_id = 9;
  upload->sha1 = "abc";
  upload->server_parent_id = 10;
  upload->remark = "not written";
  store.update_upload_task(*upload, nullptr);

  // The path given at creation sits in the local_path column but is loaded as local_parent_path,
  // while local_path is loaded from the other column. The two names are crossed between object and
  // table.
  auto folder_down = std::static_pointer_cast<DownloadFolderTask>(store.get_one_task(dd, nullptr)->sub_task);
  ASSERT_EQ(folder_down->id, 1);
  EXPECT_EQ(folder_down->local_parent_path, "/given");
  EXPECT_EQ(folder_down->local_path, "");
  folder_down->local_path = "/given/created";
  folder_down->server_id = 11;
  store.update_download_folder_task(*folder_down, nullptr);

  auto folder_up = std::static_pointer_cast<UploadFolderTask>(store.get_one_task(ud, nullptr)->sub_task);
  ASSERT_EQ(folder_up->id, 1);
  EXPECT_EQ(folder_up->root_requested, 0);
  folder_up->local_path = "/src2";
  folder_up->server_id = 12;
  folder_up->limitation = 13;
  folder_up->root_requested = 1;
  folder_up->group_id = 99;  // not written
  store.update_upload_folder_task(*folder_up, nullptr);

  EXPECT_EQ(rows("SELECT task_id, local_path, local_parent_path, local_temp_path, server_id, version, share_token, "
                 "is_watermark_file FROM download_file_record"),
            (Rows{{std::to_string(df), "/p/a.txt", "/p2", "/p/tmp", "7", "8", kTricky, "1"}}));
  // Filtered by id because the \"/skip\" row shares this table. The remark is still empty, which
  // shows that the update leaves that column out.
  EXPECT_EQ(rows("SELECT task_id, local_path, server_id, sha1, server_parent_id, remark FROM upload_file_record "
                 "WHERE id = 2"),
            (Rows{{std::to_string(uf), "/u2", "9", "abc", "10", ""}}));
  // The columns read the opposite way round from the object: \"/given/created\" was set as
  // local_path and is stored under local_parent_path.
  EXPECT_EQ(rows("SELECT local_path, local_parent_path, server_id FROM download_folder_record"),
            (Rows{{"/given", "/given/created", "11"}}));
  // group_id keeps the 5 from creation although the object held 99.
  EXPECT_EQ(rows("SELECT local_path, server_id, limitation, group_id, root_requested FROM upload_folder_record"),
            (Rows{{"/src2", "12", "13", "5", "1"}}));
  EXPECT_EQ(std::static_pointer_cast<UploadFolderTask>(store.get_one_task(ud, nullptr)->sub_task)->root_requested, 1);
  // Loading crosses the names back, so a caller that saves and reloads sees the same two paths it
  // set.
  auto reloaded = std::static_pointer_cast<DownloadFolderTask>(store.get_one_task(dd, nullptr)->sub_task);
  EXPECT_EQ(reloaded->local_path, "/given/created");
  EXPECT_EQ(reloaded->local_parent_path, "/given");
}

TEST_F(StorageWrites, MultipartRecordsRoundTrip) {
  MultiUploadTask record;
  record.task_id = 5;
  record.local_path = "/big.bin";
  record.sha1 = "da39a3ee";
  // Larger than 32 bits can hold, so both the stored column and the lookup by size have to work
  // with the full value.
  record.size = 6000000000LL;
  record.upload_server = "https://up.example";
  record.upload_id = "u-1";
  record.upload_token = "tok";
  record.checksum = "c1";
  record.block_size = 4194304;
  const int64_t first = store.add_record(record, nullptr);
  // The same record is stored twice on purpose: add_record does not replace a row with equal keys,
  // and the lookup below must return the later of the two.
  const int64_t newest = store.add_record(record, nullptr);
  // Differs in both upload id and task id, so the update by upload id and the delete by task id
  // each have a row they must leave alone.
  MultiUploadTask other = record;
  other.upload_id = "u-2";
  other.task_id = 6;
  store.add_record(other, nullptr);
  EXPECT_LT(first, newest);

  auto loaded = store.get_multi_upload_record(5, "/big.bin", "da39a3ee", 6000000000LL, nullptr);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->id, newest);
  EXPECT_EQ(loaded->task_id, 5);
  EXPECT_EQ(loaded->local_path, "/big.bin");
  EXPECT_EQ(loaded->sha1, "da39a3ee");
  EXPECT_EQ(loaded->size, 6000000000LL);
  EXPECT_EQ(loaded->upload_server, "https://up.example");
  EXPECT_EQ(loaded->upload_id, "u-1");
  EXPECT_EQ(loaded->upload_token, "tok");
  EXPECT_EQ(loaded->checksum, "c1");
  EXPECT_EQ(loaded->block_size, 4194304);

  // Any differing key finds nothing.
  EXPECT_EQ(store.get_multi_upload_record(5, "/big.bin", "da39a3ee", 6000000001LL, nullptr), nullptr);
  EXPECT_EQ(store.get_multi_upload_record(5, "/other", "da39a3ee", 6000000000LL, nullptr), nullptr);
  EXPECT_EQ(store.get_multi_upload_record(7, "/big.bin", "da39a3ee", 6000000000LL, nullptr), nullptr);
  EXPECT_EQ(store.get_multi_upload_record(5, "/big.bin", "x", 6000000000LL, nullptr), nullptr);

  // Matches on upload id alone, so both \"u-1\" rows get the new token and checksum, not just the
  // newest.
  store.update_multi_upload_record_by_upload_id("u-1", "tok2", "c2", nullptr);
  EXPECT_EQ(rows("SELECT upload_id, upload_token, checksum FROM multi_upload_record ORDER BY id"),
            (Rows{{"u-1", "tok2", "c2"}, {"u-1", "tok2", "c2"}, {"u-2", "tok", "c1"}}));

  // Both rows of task 5 go, the older duplicate included; otherwise the lookup at the end would
  // fall back to it.
  store.delete_multi_upload_record_by_task_id(5, nullptr);
  EXPECT_EQ(rows("SELECT task_id FROM multi_upload_record"), (Rows{{"6"}}));
  EXPECT_EQ(store.get_multi_upload_record(5, "/big.bin", "da39a3ee", 6000000000LL, nullptr), nullptr);
}

}  // namespace
}  // namespace tidewell
