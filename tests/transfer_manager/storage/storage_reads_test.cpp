// Reads of the task store against one fixture of a dozen tasks.
#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "storage_test_util.h"

namespace tidewell {
namespace {

using Ids = std::vector<int64_t>;

// Ids of the returned tasks, 0 for an empty entry.
Ids ids_of(const std::vector<std::shared_ptr<Task>>& tasks) {
  // The 0 keeps the position of an entry that could not be loaded, so a test can tell a gap from a
  // list that is merely shorter. It cannot be mistaken for a task, as the ids here start at 1.
  Ids ids;
  for (const auto& task : tasks) ids.push_back(task ? task->id : 0);
  return ids;
}
// The same for lists that hold tasks by value, where no entry can be empty.
Ids ids_of(const std::vector<Task>& tasks) {
  Ids ids;
  for (const auto& task : tasks) ids.push_back(task.id);
  return ids;
}

// Fixture, by id:
//  1 upload file      top  state 0
//  2 download file    top  state 1  finish 100
//  3 upload folder    top  state 2  finish 200  error "e3"
//  4   upload file    child of 3, state 0
//  5   upload file    child of 3, state 1  finish 150
//  6   upload file    child of 3, state 2  finish 160  error "c6"
//  7 download folder  top  state 1  finish 300
//  8 download file    top  state 2  finish 300  error "e8"
//  9 upload file      top  state 1  finish 100
// 10 download file    top  state 0, its detail row deleted
// 11 kind 5           top  state 1  finish 50
// 12 download file    child of 7, state 0, error "e12" kept from an earlier run
class StorageReads : public ::testing::Test {
 protected:
  test::StoreOnFile s;
  // Refers to the store owned by s, so s has to be declared first and s.store must not be replaced
  // during a test.
  TransferTaskStorage& store = *s.store;

  // The file is new and ids are handed out in order of insertion, so the numbers in the table
  // above follow from the order of these calls. Adding or moving one shifts the later ids and
  // breaks the expected lists of the tests.
  void SetUp() override {
    add_upload(0, "{\"n\":1}");                                                    // 1
    add_download(0);                                                               // 2
    store.add_upload_folder_task("/folder", 1, 2, 3, 4, 5, "{}", nullptr);        // 3
    add_upload(3, "{}");                                                           // 4
    add_upload(3, "{}");                                                           // 5
    add_upload(3, "{}");                                                           // 6
    store.add_download_folder_task(1, 2, "wf", "share", "/into", "{}", nullptr);  // 7
    add_download(0);                                                               // 8
    add_upload(0, "{}");                                                           // 9
    add_download(0);                                                               // 10
    // Written straight into the table, with a kind the store cannot load and no detail row. It
    // takes id 11.
    test::exec_sql(s.path, "INSERT INTO task_record (type, is_normal_finished, finish_time) VALUES (5, 1, 50)");
    add_download(7);  // 12
    // Tasks 1, 4 and 10 get no call here and stay in state 0, which the add methods give a new
    // task even though the column's own default is 1.
    finish(2, 1, 100, "");
    finish(3, 2, 200, "e3");
    finish(5, 1, 150, "");
    finish(6, 2, 160, "c6");
    finish(7, 1, 300, "");
    finish(8, 2, 300, "e8");
    finish(9, 1, 100, "");
    finish(12, 0, 0, "e12");
    // Only the detail row goes. The task row stays, so queries that return bare ids still list 10,
    // while those that load tasks cannot.
    test::exec_sql(s.path, "DELETE FROM download_file_record WHERE task_id = 10");
  }

  // The tests depend only on the parent and the additional info; the other arguments are fillers.
  void add_upload(int64_t parent, const std::string& info) {
    store.add_upload_file_task("/up", 1, 2, 3, 4, parent, 5, "", info, nullptr);
  }
  void add_download(int64_t parent) {
    store.add_download_file_task(1, 2, 3, "", 0, 0, "", "", "/down", parent, "{}", nullptr);
  }
  // Sets the columns directly, so that finish times are fixed and can be made equal, as for 7 and
  // 8 or for 2 and 9. The error text is pasted between quotes and must not contain one itself.
  void finish(int64_t id, int state, int64_t time, const std::string& error) {
    test::exec_sql(s.path, "UPDATE task_record SET is_normal_finished = " + std::to_string(state) +
                               ", finish_time = " + std::to_string(time) + ", error = '" + error +
                               "' WHERE id = " + std::to_string(id));
  }
};

// Nothing in the cases writes, so they share one fixture and their order does not matter.
TEST_F(StorageReads, QueriesSelectOrderAndPage) {
  using Up = TransferTaskStorage::TaskCategory;
  const auto up = TransferTaskStorage::upload_category;
  const auto down = TransferTaskStorage::download_category;
  // The read is kept as a function and runs in the loop below, so that a failure is reported with
  // the name of its query.
  struct Case {
    std::string query;
    std::function<Ids()> run;
    Ids expected;
  };
  // Finished tasks come as 7 (time 300), 9 and 2 (both 100, higher id first), then 11 (50), which
  // cannot be loaded: start 2, count 5 gives {2}. State 2 counts as finished with an error, so 3
  // and 8 are in both the finished and the unfinished id lists, but not in get_finished_task. A
  // scenario read ignores its page: start 5, count 1 still finds 3, and count 1 returns both 7 and
  // 2. For children, a count of -1 means no limit, and a start past the end gives an empty list.
  const std::vector<Case> cases = {
      // Top-level, finished without error, newest first (equal times: higher id first); unloadable left out.
      {"finished all", [&] { return ids_of(store.get_finished_task(0, 100, nullptr)); }, {7, 9, 2}},
      {"finished first page", [&] { return ids_of(store.get_finished_task(0, 1, nullptr)); }, {7}},
      {"finished second page", [&] { return ids_of(store.get_finished_task(1, 1, nullptr)); }, {9}},
      {"finished page over the unloadable kind", [&] { return ids_of(store.get_finished_task(2, 5, nullptr)); }, {2}},
      // Top-level, not finished ok, by id; 10 cannot be loaded.
      {"unfinished all", [&] { return ids_of(store.get_unfinished_task(0, 100, nullptr)); }, {1, 3, 8}},
      {"unfinished first page", [&] { return ids_of(store.get_unfinished_task(0, 2, nullptr)); }, {1, 3}},
      {"unfinished page holds fewer", [&] { return ids_of(store.get_unfinished_task(2, 2, nullptr)); }, {8}},
      // By scenario: kinds of the category, one state, start and count not applied.
      {"scenario upload 0", [&] { return ids_of(store.get_task_by_scenario(0, 0, 0, 1, nullptr)); }, {1}},
      {"scenario upload 1", [&] { return ids_of(store.get_task_by_scenario(0, 1, 0, 1, nullptr)); }, {9}},
      {"scenario upload 2", [&] { return ids_of(store.get_task_by_scenario(0, 2, 5, 1, nullptr)); }, {3}},
      {"scenario download 1", [&] { return ids_of(store.get_task_by_scenario(1, 1, 0, 1, nullptr)); }, {7, 2}},
      {"scenario download 2", [&] { return ids_of(store.get_task_by_scenario(1, 2, 0, 1, nullptr)); }, {8}},
      {"scenario download 0 unloadable", [&] { return ids_of(store.get_task_by_scenario(1, 0, 0, 9, nullptr)); }, {}},
      {"scenario unknown category", [&] { return ids_of(store.get_task_by_scenario(2, 1, 0, 9, nullptr)); }, {}},
      {"scenario unknown state", [&] { return ids_of(store.get_task_by_scenario(1, 3, 0, 9, nullptr)); }, {}},
      // Id lists by direction (no loading).
      {"all finished ids upload", [&] { return store.get_all_finished_task_id(up, nullptr); }, {3, 9}},
      {"all finished ids download", [&] { return store.get_all_finished_task_id(down, nullptr); }, {8, 7, 2}},
      {"all unfinished ids upload", [&] { return store.get_all_unfinished_task_id(up, nullptr); }, {1, 3}},
      {"all unfinished ids download", [&] { return store.get_all_unfinished_task_id(down, nullptr); }, {8, 10}},
      {"all ids of an unknown category", [&] { return store.get_all_finished_task_id(static_cast<Up>(7), nullptr); }, {}},
      // Children.
      {"unfinished children", [&] { return store.get_unfinished_sub_task(3, nullptr); }, {4, 6}},
      {"child ids", [&] { return store.get_children_task(3, nullptr); }, {4, 5, 6}},
      {"children all", [&] { return ids_of(store.get_children_task(3, 0, -1, nullptr)); }, {4, 5, 6}},
      {"children page", [&] { return ids_of(store.get_children_task(3, 1, 1, nullptr)); }, {5}},
      {"children last page", [&] { return ids_of(store.get_children_task(3, 2, 5, nullptr)); }, {6}},
      {"children past the end", [&] { return ids_of(store.get_children_task(3, 3, 5, nullptr)); }, {}},
      {"children of a task without any", [&] { return ids_of(store.get_children_task(1, 0, -1, nullptr)); }, {}},
      // Loading by id: one entry per requested id, in order, empty where it cannot be loaded.
      {"get_task", [&] { return ids_of(store.get_task({8, 10, 1, 8, 11, 999}, nullptr)); }, {8, 0, 1, 8, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(), c.expected) << c.query;
  }
}

// A missing row is no error for these reads: they return null, 0 or an empty text.
TEST_F(StorageReads, SingleValuesAndMissingRows) {
  EXPECT_EQ(store.get_one_task(10, nullptr), nullptr);  // detail row missing
  EXPECT_EQ(store.get_one_task(11, nullptr), nullptr);  // unknown kind
  EXPECT_EQ(store.get_one_task(999, nullptr), nullptr);
  EXPECT_TRUE(store.has_error_child_task(3, nullptr));
  // Child 12 is in state 0, so a check of the state alone would miss its text "e12".
  EXPECT_TRUE(store.has_error_child_task(7, nullptr));  // an error text whatever the state
  EXPECT_FALSE(store.has_error_child_task(1, nullptr));
  EXPECT_EQ(store.get_parent_id(5, nullptr), 3);
  EXPECT_EQ(store.get_parent_id(1, nullptr), 0);
  // An unknown id gives the same 0 as the top-level task 1 above, so this result does not tell
  // whether the task exists.
  EXPECT_EQ(store.get_parent_id(999, nullptr), 0);
  EXPECT_EQ(store.get_error(6, nullptr), "c6");
  EXPECT_EQ(store.get_error(999, nullptr), "");
  EXPECT_EQ(store.get_task_additional_info(1, nullptr), "{\"n\":1}");
  EXPECT_EQ(store.get_task_additional_info(999, nullptr), "");
}

// The values written differ from one another, as do the arguments 1 to 5 the folder was created
// with in SetUp. A read that mixed up two columns would therefore show.
TEST_F(StorageReads, LoadedTaskCarriesItsRowAndDetail) {
  store.update_task_size(3, 1000, nullptr);
  store.update_task_transfer_size(3, 400, nullptr);
  store.update_task_display_name(3, "folder", nullptr);
  store.update_children_task_total(3, 3, nullptr);
  auto task = store.get_one_task(3, nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->id, 3);
  EXPECT_EQ(task->parent_id, 0);
  EXPECT_EQ(task->display_name, "folder");
  // State 2 in the row is loaded as the status stopped.
  EXPECT_EQ(task->status, stopped);
  EXPECT_EQ(task->finish_time, 200);
  EXPECT_EQ(task->children_task_total, 3);
  EXPECT_EQ(task->error, "e3");
  EXPECT_EQ(task->size, 1000);
  EXPECT_EQ(task->transfer_size, 400);
  EXPECT_EQ(task->additional_info, "{}");
  // Both checks stop the test, because the cast below is valid only for an upload folder's detail.
  ASSERT_NE(task->sub_task, nullptr);
  ASSERT_EQ(task->sub_task->type(), orm::folder_upload);
  const auto& folder = static_cast<const UploadFolderTask&>(*task->sub_task);
  EXPECT_EQ(folder.local_path, "/folder");
  EXPECT_EQ(folder.enterprise_id, 1);
  EXPECT_EQ(folder.server_parent_id, 2);
  EXPECT_EQ(folder.department_id, 3);
  EXPECT_EQ(folder.archive_id, 4);
  EXPECT_EQ(folder.group_id, 5);

  // Of several detail rows the newest counts.
  test::exec_sql(s.path, "INSERT INTO upload_folder_record (task_id, local_path) VALUES (3, '/newer')");
  // The added detail row has the higher id. It names only the task and the path, so the path is
  // what tells the two rows apart.
  auto reloaded = store.get_one_task(3, nullptr);
  EXPECT_EQ(static_cast<const UploadFolderTask&>(*reloaded->sub_task).local_path, "/newer");
}

// The start is an offset from zero: start 10 and count 5 return children[10] to children[14].
TEST(StorageReadsPaging, ChildrenPageIsTheEleventhToFifteenth) {
  test::StoreOnFile s;
  const int64_t parent = s.store->add_upload_folder_task("/f", 1, 2, 3, 4, 5, "{}", nullptr);
  Ids children;
  {
    // The twenty adds are all passed the same guard. The block ends its life before the reads
    // below, which pass none.
    auto guard = s.store->get_connection_guard();
    for (int i = 0; i < 20; ++i) {
      children.push_back(s.store->add_upload_file_task("/c", 1, 2, 3, 4, parent, 5, "", "{}", guard));
    }
  }
  // The ids were collected in the order of insertion, so this also checks that children come in
  // ascending id order.
  EXPECT_EQ(ids_of(s.store->get_children_task(parent, 10, 5, nullptr)), Ids(children.begin() + 10, children.begin() + 15));
  EXPECT_EQ(ids_of(s.store->get_children_task(parent, 0, -1, nullptr)), children);
}

}  // namespace
}  // namespace tidewell

namespace tidewell {
namespace {

// A folder's children come with the same detail as one-by-one loading gives them, for every kind,
// with the newest detail row and with an unloadable child in place.
TEST(StorageReadsChildren, DetailOfEachKindMatchesSingleLoads) {
  test::StoreOnFile s;
  auto& store = *s.store;
  // One parent is given children of three kinds, so that a single read has to fetch details from
  // three tables and put them back in the order of the tasks.
  const int64_t parent = store.add_download_folder_task(1, 200, "", "", "/dl", "{}", nullptr);
  const int64_t down = store.add_download_file_task(1, 100, 3, "tok", 7, 8, "wf", "pre", "/dl", parent, "{}", nullptr);
  const int64_t up = store.add_upload_file_task("/up/a", 1, 2, 3, 4, parent, 5, "rem", "{}", nullptr);
  const int64_t sub_folder = store.add_upload_folder_task("/up", 1, 2, 3, 4, 5, "{}", nullptr);
  // add_upload_folder_task takes no parent, so the folder is made a child by changing its row.
  test::exec_sql(s.path, "UPDATE task_record SET parent_id = " + std::to_string(parent) +
                             " WHERE id = " + std::to_string(sub_folder));
  const int64_t bare = store.add_download_file_task(1, 101, 1, "", 0, 0, "", "", "/dl", parent, "{}", nullptr);
  // Without its detail row this child cannot be loaded. It is the last of the four and has to
  // leave an empty entry there, not shorten the list.
  test::exec_sql(s.path, "DELETE FROM download_file_record WHERE task_id = " + std::to_string(bare));
  // A second detail row for the same task. It leaves version, review_id, workflow_id and prefix at
  // their defaults, while the first row has 3, 7, "wf" and "pre". A read that mixed the two rows
  // would differ from the single load below.
  test::exec_sql(s.path, "INSERT INTO download_file_record (task_id, local_path, share_token) VALUES (" +
                             std::to_string(down) + ", '/dl/newer', 'tok2')");

  const auto children = store.get_children_task(parent, 0, -1, nullptr);
  // The size check after this one stops the test before the entries are used by index. The casts
  // below rely on this order: entry 0 is the file download, entry 1 the file upload.
  EXPECT_EQ(ids_of(children), (Ids{down, up, sub_folder, 0}));
  ASSERT_EQ(children.size(), 4u);
  const auto& d = static_cast<const DownloadFileTask&>(*children[0]->sub_task);
  const auto loaded_down = store.get_one_task(down, nullptr);  // keeps the record d1 refers to
  const auto& d1 = static_cast<const DownloadFileTask&>(*loaded_down->sub_task);
  EXPECT_EQ(d.local_path, "/dl/newer");
  // The details are compared field by field with those of get_one_task, so the two ways of loading
  // have to stay in step when either is changed.
  EXPECT_EQ(std::tie(d.id, d.local_path, d.share_token, d.version, d.review_id, d.workflow_id, d.prefix),
            std::tie(d1.id, d1.local_path, d1.share_token, d1.version, d1.review_id, d1.workflow_id, d1.prefix));
  const auto& u = static_cast<const UploadFileTask&>(*children[1]->sub_task);
  // Held in a variable because u1 refers into the task; a temporary would be destroyed at the end
  // of the statement.
  const auto loaded_up = store.get_one_task(up, nullptr);
  const auto& u1 = static_cast<const UploadFileTask&>(*loaded_up->sub_task);
  EXPECT_EQ(std::tie(u.id, u.local_path, u.server_parent_id, u.group_id, u.remark, u.collection_id),
            std::tie(u1.id, u1.local_path, u1.server_parent_id, u1.group_id, u1.remark, u1.collection_id));
  EXPECT_EQ(children[1]->parent_id, parent);
  EXPECT_EQ(children[2]->sub_task->type(), orm::folder_upload);
  // Start 1 skips the first child, and the two after it come back in the same order as in the full
  // list.
  EXPECT_EQ(ids_of(store.get_children_task(parent, 1, 2, nullptr)), (Ids{up, sub_folder}));
}

// The kinds and parents of many ids in one read: the loadable tasks only, as get_one_task sees them.
TEST(StorageReadsKinds, KindsAndParentsOfTheLoadableTasks) {
  test::StoreOnFile s;
  auto& store = *s.store;
  const int64_t down = store.add_download_file_task(1, 100, 1, "", 0, 0, "", "", "/dl", 0, "{}", nullptr);
  const int64_t up = store.add_upload_file_task("/up/a", 1, 2, 3, 4, 0, 5, "", "{}", nullptr);
  const int64_t down_folder = store.add_download_folder_task(1, 200, "", "", "/dl", "{}", nullptr);
  const int64_t child = store.add_download_file_task(1, 101, 1, "", 0, 0, "", "", "/dl", down_folder, "{}", nullptr);
  const int64_t up_folder = store.add_upload_folder_task("/up", 1, 2, 3, 4, 5, "{}", nullptr);
  const int64_t bare = store.add_upload_file_task("/up/b", 1, 2, 3, 4, 0, 5, "", "{}", nullptr);
  // The task row of bare remains, so its kind could still be read from it. The task has to be left
  // out because its detail is missing.
  test::exec_sql(s.path, "DELETE FROM upload_file_record WHERE task_id = " + std::to_string(bare));

  using Head = TransferTaskStorage::TaskHead;
  // The request names up twice and includes an id that does not exist. The result is a map, so up
  // has one entry, and both 9999 and bare have none: eight ids give five heads.
  const auto heads = store.get_task_heads({down, up, down_folder, child, up_folder, bare, 9999, up}, nullptr);
  // A parent of 0 marks a top-level task. Only child has another one, the id of down_folder.
  const std::unordered_map<int64_t, Head> expected{{down, Head{orm::file_download, 0}},
                                                   {up, Head{orm::file_upload, 0}},
                                                   {down_folder, Head{orm::folder_download, 0}},
                                                   {child, Head{orm::file_download, down_folder}},
                                                   {up_folder, Head{orm::folder_upload, 0}}};
  EXPECT_EQ(heads, expected);
  // Checks the kinds against single loads as well. The result can be used without a null check as
  // long as the expected ids are all loadable.
  for (const auto& [id, head] : expected) EXPECT_EQ(store.get_one_task(id, nullptr)->sub_task->type(), head.kind);
  EXPECT_EQ(store.get_one_task(bare, nullptr), nullptr);
  // An empty request gives an empty map.
  EXPECT_TRUE(store.get_task_heads({}, nullptr).empty());
}

}  // namespace
}  // namespace tidewell
