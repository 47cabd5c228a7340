// The task database's schema: a new file, a reopened file, and older files brought up to date.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "storage_test_util.h"
#include "support/log_capture.h"

namespace tidewell {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// name, type, notnull, default, pk: as pragma_table_info reports them.
Rows key() { return {{"id", "INTEGER", "1", "NULL", "1"}}; }
// Cells stand in the order columns_of selects them. The value is the default as SQL text, so
// integer("is_normal_finished", "1") gives {"is_normal_finished", "INTEGER", "1", "1", "0"}: not
// null, default 1, not in the primary key.
std::vector<std::string> integer(const std::string& name, const std::string& value = "0") {
  return {name, "INTEGER", "1", value, "0"};
}
// SQLite reports a default as the SQL it was written in, not as its value, so the expected cell
// holds the two quote characters. An empty string here would not match.
std::vector<std::string> text(const std::string& name) { return {name, "TEXT", "1", "''", "0"}; }

// Built once, on the first call, and shared by the tests. Columns are listed in declared order
// because a new file is compared in that order, so a column added to the schema has to be entered
// here at the same position.
const std::map<std::string, Rows>& expected_tables() {
  static const std::map<std::string, Rows> tables = [] {
    std::map<std::string, Rows> t;
    // Puts the id column from key() in front of the listed ones, so the lists below leave it out.
    auto table = [&](const std::string& name, std::vector<std::vector<std::string>> columns) {
      Rows rows = key();
      rows.insert(rows.end(), columns.begin(), columns.end());
      t[name] = rows;
    };
    // is_normal_finished is the one integer column with a default other than 0. Rows that gain the
    // column in a migration therefore read as finished without error, which
    // OldRowsWithoutFinishStateCountAsFinishedOk relies on.
    table("task_record", {integer("parent_id"), text("display_name"), integer("create_time"),
                          integer("is_normal_finished", "1"), integer("finish_time"), integer("children_task_total"),
                          integer("children_task_success_num"), text("error"), integer("type"), integer("size"),
                          integer("transfer_size"), text("additional_info")});
    table("download_file_record",
          {integer("task_id"), text("local_path"), text("local_parent_path"), text("local_temp_path"),
           integer("enterprise_id"), integer("server_id"), integer("version"), text("share_token"),
           integer("review_id"), integer("review_item_id"), text("workflow_id"), text("prefix"),
           integer("is_watermark_file")});
    table("upload_file_record", {integer("task_id"), text("local_path"), integer("enterprise_id"),
                                 integer("server_id"), integer("server_parent_id"), integer("collection_id"),
                                 integer("group_id"), text("sha1"), text("remark")});
    table("download_folder_record", {integer("task_id"), text("local_path"), text("local_parent_path"),
                                     integer("enterprise_id"), integer("server_id"), text("workflow_id"),
                                     text("share_token")});
    table("upload_folder_record", {integer("task_id"), text("local_path"), integer("enterprise_id"),
                                   integer("server_id"), integer("server_parent_id"), integer("department_id"),
                                   integer("archive_id"), integer("group_id"), integer("limitation"),
                                   integer("root_requested")});
    table("multi_upload_record", {integer("block_size"), text("checksum"), text("local_path"), text("sha1"),
                                  integer("size"), integer("task_id"), text("upload_id"), text("upload_server"),
                                  text("upload_token")});
    return t;
  }();
  return tables;
}

// Index name, table, column: one row per indexed column, sorted by index name because the query in
// expect_declared_schema orders by it. A new index has to be entered at its sorted place, or the
// comparison fails although the schema is right.
const Rows kIndices = {
    {"index_download_file_task_task_id", "download_file_record", "task_id"},
    {"index_download_folder_task_task_id", "download_folder_record", "task_id"},
    {"index_multi_upload_record_upload_id", "multi_upload_record", "upload_id"},
    {"index_task_finish_time", "task_record", "finish_time"},
    {"index_task_is_normal_finished", "task_record", "is_normal_finished"},
    {"index_task_parent_id", "task_record", "parent_id"},
    {"index_upload_file_task_task_id", "upload_file_record", "task_id"},
    {"index_upload_folder_task_task_id", "upload_folder_record", "task_id"},
};

// Ordering by cid gives the columns in the order the table holds them, which the strict comparison
// needs. The name notnull is quoted because it is also an SQL keyword in SQLite.
Rows columns_of(const std::string& path, const std::string& table) {
  return test::query_rows(path, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('" + table +
                                    "') ORDER BY cid");
}

// Added columns come last, so a migrated file is compared without regard to column order.
void expect_declared_schema(const std::string& path, bool same_order = true) {
  // SQLite creates sqlite_sequence by itself once a table uses AUTOINCREMENT, so it is left out of
  // the count.
  const Rows tables = test::query_rows(
      path, "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
  // The loop below looks only at the expected names, so an undeclared table left in the file would
  // show up nowhere but in this count. A failure here leaves this function only; the calling test
  // goes on.
  ASSERT_EQ(tables.size(), expected_tables().size());
  for (const auto& [name, columns] : expected_tables()) {
    Rows actual = columns_of(path, name);
    Rows wanted = columns;
    // Both sides are sorted, whole rows by column name first, so a column still has to match in
    // type, nullability, default and key; only its position is ignored.
    if (!same_order) {
      std::sort(actual.begin(), actual.end());
      std::sort(wanted.begin(), wanted.end());
    }
    EXPECT_EQ(actual, wanted) << name;
    // AUTOINCREMENT: ids are never reused.
    EXPECT_NE(test::query_rows(path, "SELECT sql FROM sqlite_master WHERE name = '" + name + "'")[0][0].find(
                  "AUTOINCREMENT"),
              std::string::npos)
        << name;
  }
  // An INTEGER PRIMARY KEY is the rowid and gets no index of its own, so the rows found are the
  // declared indices alone. An old index that survived a migration, such as legacy_part in the
  // cases below, would be an extra row and fail here.
  EXPECT_EQ(test::query_rows(path,
                             "SELECT m.name, m.tbl_name, i.name FROM sqlite_master m, pragma_index_info(m.name) i "
                             "WHERE m.type = 'index' ORDER BY m.name"),
            kIndices);
}

TEST(Schema, NewFileHasTheDeclaredTablesAndIndices) {
  test::StoreOnFile s;
  expect_declared_schema(s.path);
}

// SQLite raises schema_version whenever the schema is changed. Equal values before and after
// reopening show that no table, column or index was touched, which comparing the final schema
// alone would not tell.
TEST(Schema, ReopeningChangesNothingAndKeepsRows) {
  test::StoreOnFile s;
  const int64_t id = s.store->add_upload_file_task("/a", 1, 2, 3, 4, 0, 5, "r", "{}", nullptr);
  const int64_t version = test::query_int(s.path, "PRAGMA schema_version");
  // The first store has to be gone before the second is built. Assigning directly would construct
  // the new one while the old still had the file open.
  s.store.reset();
  s.store = std::make_unique<TransferTaskStorage>(s.path, test::small_pool());
  EXPECT_EQ(test::query_int(s.path, "PRAGMA schema_version"), version);
  auto task = s.store->get_one_task(id, nullptr);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(std::static_pointer_cast<UploadFileTask>(task->sub_task)->local_path, "/a");
  // The next id follows the kept ones.
  EXPECT_GT(s.store->add_upload_file_task("/b", 1, 2, 3, 4, 0, 5, "r", "{}", nullptr), id);
}

// Each case creates just one table in an old form; the store has to add the other tables itself.
// The check query names its columns, since a migrated table may hold them in another order than a
// new one.
struct MigrationCase {
  std::string name;
  std::vector<std::string> setup;  // run on the file before the store opens it
  std::string check;               // a query on the migrated file
  Rows expected;
  bool warns;  // a table was dropped and created anew
};

// The cases fall into two groups. A missing or undeclared column is added or dropped in place and
// the rows stay. A declared column with another type, nullability or default makes the store
// recreate the table, and its rows are lost. In the legacy_part case the row with id 5, upload_id
// 'u', part 3 and task_id 7 comes back as {"5", "u", "7", "0"}: part is gone with its index, and
// the added block_size has its default.
TEST(Schema, OlderFilesAreBroughtUpToDate) {
  const std::vector<MigrationCase> cases = {
      {"missing column added with its default",
       {"CREATE TABLE task_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, parent_id INTEGER NOT NULL "
        "DEFAULT 0, display_name TEXT NOT NULL DEFAULT '', create_time INTEGER NOT NULL DEFAULT 0, "
        "finish_time INTEGER NOT NULL DEFAULT 0, children_task_total INTEGER NOT NULL DEFAULT 0, "
        "children_task_success_num INTEGER NOT NULL DEFAULT 0, error TEXT NOT NULL DEFAULT '', type INTEGER NOT "
        "NULL DEFAULT 0, size INTEGER NOT NULL DEFAULT 0, transfer_size INTEGER NOT NULL DEFAULT 0, "
        "additional_info TEXT NOT NULL DEFAULT '')",
        "INSERT INTO task_record (display_name, type) VALUES ('old', 2)"},
       "SELECT id, display_name, is_normal_finished FROM task_record",
       {{"1", "old", "1"}},
       false},
      {"folder upload rows of a file made before the root-request marker keep their root",
       {"CREATE TABLE upload_folder_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_id INTEGER NOT NULL "
        "DEFAULT 0, local_path TEXT NOT NULL DEFAULT '', enterprise_id INTEGER NOT NULL DEFAULT 0, server_id "
        "INTEGER NOT NULL DEFAULT 0, server_parent_id INTEGER NOT NULL DEFAULT 0, department_id INTEGER NOT NULL "
        "DEFAULT 0, archive_id INTEGER NOT NULL DEFAULT 0, group_id INTEGER NOT NULL DEFAULT 0, limitation "
        "INTEGER NOT NULL DEFAULT 0)",
        "INSERT INTO upload_folder_record (task_id, local_path, server_id, server_parent_id) VALUES (4, '/up', 0, 7)",
        "INSERT INTO upload_folder_record (task_id, local_path, server_id, server_parent_id) VALUES (5, '/up2', 12, "
        "7)"},
       "SELECT id, task_id, local_path, server_id, server_parent_id, root_requested FROM upload_folder_record",
       {{"1", "4", "/up", "0", "7", "0"}, {"2", "5", "/up2", "12", "7", "0"}},
       false},
      {"undeclared column dropped, rows kept",
       {"CREATE TABLE upload_file_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_id INTEGER NOT NULL "
        "DEFAULT 0, local_path TEXT NOT NULL DEFAULT '', legacy TEXT NOT NULL DEFAULT 'x', sha1 TEXT NOT NULL "
        "DEFAULT '')",
        "INSERT INTO upload_file_record (task_id, local_path, sha1) VALUES (9, '/kept', 'abc')"},
       "SELECT id, task_id, local_path, sha1, remark FROM upload_file_record",
       {{"1", "9", "/kept", "abc", ""}},
       false},
      {"undeclared indexed column dropped, rows kept",
       {"CREATE TABLE multi_upload_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, upload_id TEXT NOT NULL "
        "DEFAULT '', part INTEGER NOT NULL DEFAULT 0, task_id INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX legacy_part ON multi_upload_record (part)",
        "INSERT INTO multi_upload_record (id, upload_id, part, task_id) VALUES (5, 'u', 3, 7)"},
       "SELECT id, upload_id, task_id, block_size FROM multi_upload_record",
       {{"5", "u", "7", "0"}},
       false},
      {"column of another type recreates the table",
       {"CREATE TABLE download_folder_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_id INTEGER NOT "
        "NULL DEFAULT 0, server_id TEXT NOT NULL DEFAULT '')",
        "INSERT INTO download_folder_record (task_id, server_id) VALUES (1, 'x')"},
       "SELECT count(*) FROM download_folder_record",
       {{"0"}},
       true},
      {"nullable column recreates the table",
       {"CREATE TABLE upload_folder_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_id INTEGER, "
        "local_path TEXT NOT NULL DEFAULT '')",
        "INSERT INTO upload_folder_record (task_id) VALUES (1)"},
       "SELECT count(*) FROM upload_folder_record",
       {{"0"}},
       true},
      {"column with another default recreates the table",
       {"CREATE TABLE download_file_record (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, task_id INTEGER NOT "
        "NULL DEFAULT 0, version INTEGER NOT NULL DEFAULT 1)",
        "INSERT INTO download_file_record (task_id) VALUES (1)"},
       "SELECT count(*) FROM download_file_record",
       {{"0"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so the tables of one case cannot hide what the store should
    // create in the next.
    test::TempDir dir;
    const std::string path = (dir / "old.db").string();
    for (const auto& sql : c.setup) test::exec_sql(path, sql);
    // The capture has to exist before the store, because the tables are migrated while the store
    // is constructed and the warning is logged then.
    test::LogCapture capture;
    TransferTaskStorage store(path, test::small_pool(1));
    // The whole schema is checked, not just the table the case set up.
    expect_declared_schema(path, false);
    EXPECT_EQ(test::query_rows(path, c.check), c.expected);
    // Compared in both directions: a recreated table must be reported, and a case that keeps its
    // rows must not report one.
    EXPECT_EQ(capture.contains("dropped and created anew", "WARNING"), c.warns) << capture.dump();
  }
}

// The old file is made from a current one by removing the column, so the task keeps its detail row
// and can still be loaded afterwards.
TEST(Schema, OldRowsWithoutFinishStateCountAsFinishedOk) {
  test::TempDir dir;
  const std::string path = (dir / "old.db").string();
  {
    // The block closes this store before the table is altered through another connection.
    TransferTaskStorage store(path, test::small_pool(1));
    store.add_upload_file_task("/a", 1, 2, 3, 4, 0, 5, "r", "{}", nullptr);
  }
  // The index goes first, because SQLite refuses to drop a column that an index uses.
  test::exec_sql(path,
                 "DROP INDEX index_task_is_normal_finished; ALTER TABLE task_record DROP COLUMN is_normal_finished");
  TransferTaskStorage store(path, test::small_pool(1));
  // The reopened store adds the column with its default of 1. With a default of 0 the old task
  // would turn up in the unfinished list below instead.
  EXPECT_EQ(store.get_finished_task(0, 10, nullptr).size(), 1u);
  EXPECT_TRUE(store.get_unfinished_task(0, 10, nullptr).empty());
}

}  // namespace
}  // namespace tidewell
