/*
 * Keeps transfer tasks in SQLite: one row in "task_record" per task, one detail row in the table
 * of its kind, and separate rows for multipart upload sessions. Public methods pass a body to
 * `run`, which picks the caller's guard or a fresh one and turns statement failures into
 * std::system_error. Inside a body, `Query` binds and steps a cached statement, and the read
 * helpers turn rows into tasks by column position, so select lists and readers must change
 * together. A folder's counters live in its own row and are adjusted as its children finish,
 * restart or are removed.
 */
#include "transfer_manager/storage/transfer_task_storage.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <type_traits>
#include <utility>

#include "api/logging.h"
#include "transfer_manager/storage/schema.h"

namespace tidewell {
namespace {

using Guard = TransferTaskStorage::Guard;

// SQLiteCpp can raise exceptions whose code is not positive, for errors that did not come from a
// SQLite result. They are reported as SQLITE_ERROR, because a std::system_error holding code 0
// would read as success.
std::system_error to_system_error(const SQLite::Exception& e) {
  const int code = e.getErrorCode() > 0 ? e.getErrorCode() : SQLITE_ERROR;
  return std::system_error(code, sqlite_error_category(), e.what());
}

// One use of a cached prepared statement: parameters bound in order, reset when done.
class Query {
 public:
  // Only a reference to the connection's statement is held, so the connection must outlive the
  // Query. Two live Query objects must not share one statement, since stepping or resetting one
  // would disturb the other.
  Query(DatabaseConnection& connection, const char* sql) : statement_(connection.statement(sql)) {}
  // tryReset returns a code instead of throwing, which matters because this destructor also runs
  // while an exception unwinds. A reset keeps the old parameter values, so each use has to bind
  // all its parameters again.
  ~Query() { statement_.tryReset(); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // The arguments must come in the order of the question marks in the SQL text. Returning the
  // object lets a temporary Query be bound and executed in one expression; it lives until that
  // expression ends.
  template <typename... Args>
  Query& bind(const Args&... args) {
    // SQLite numbers parameters from 1. The comma fold runs left to right, so with bind(7, "a")
    // the 7 goes to parameter 1 and the text to parameter 2.
    int index = 1;
    (bind_one(index++, args), ...);
    return *this;
  }
  // True means a row is ready for the column readers; false means the result is exhausted. The
  // readers count columns from 0, unlike the parameters.
  bool step() { return statement_.executeStep(); }
  void exec() { statement_.exec(); }
  int64_t integer(int column) const { return statement_.getColumn(column).getInt64(); }
  std::string text(int column) const { return statement_.getColumn(column).getString(); }
  bool is_null(int column) const { return statement_.getColumn(column).isNull(); }

 private:
  void bind_one(int index, int64_t value) { statement_.bind(index, value); }
  // SQLiteCpp copies a string bound this way, so a temporary may be passed even though the
  // statement runs later.
  void bind_one(int index, const std::string& value) { statement_.bind(index, value); }
  SQLite::Statement& statement_;
};

// Runs `body` on the caller's guard, or on a guard of its own that commits when the body
// returns (and rolls back when it throws). Statement failures leave as std::system_error.
template <typename Body>
auto run(DatabaseConnectionPool& pool, const Guard& guard, bool write, Body&& body) {
  using Result = decltype(body(std::declval<DatabaseConnection&>()));
  // The try block covers the body and the commit alike, so a commit that fails reaches the caller
  // as the same exception type as a failed statement.
  try {
    // With a caller's guard nothing is committed here and `write` has no effect: the work becomes
    // part of the caller's transaction, and the caller decides when it ends. This is how several
    // storage calls can succeed or fail together.
    if (guard) return body(guard->connection());
    auto own = write ? pool.get_connection_guard() : pool.get_read_guard();
    // A void result cannot be held in a variable, so the two cases need separate code around the
    // same commit.
    if constexpr (std::is_void_v<Result>) {
      body(own->connection());
      own->commit();
    } else {
      // The result is kept in a local so that the commit comes after the body and before the
      // return. By then the body's Query objects are destroyed and their statements reset, so
      // results must be plain values that no longer depend on a statement.
      Result result = body(own->connection());
      own->commit();
      return result;
    }
  } catch (const SQLite::Exception& e) {
    throw to_system_error(e);
  }
}

// Named values for the `write` argument of `run`, so that call sites show which kind of guard they
// ask for.
constexpr bool kWrite = true;
constexpr bool kRead = false;

// Positions 0 to 10 of this list are what read_task_row expects. It is a macro so that it joins
// neighbouring string literals into one constant SQL text.
#define TASK_COLUMNS                                                                                  \
  "id, parent_id, display_name, finish_time, children_task_total, children_task_success_num, error, " \
  "size, transfer_size, additional_info, type"

// Pairs a task with its stored kind, since Task itself has no such field until its sub-task is
// attached. load_task uses `type` to choose the detail table.
struct TaskRow {
  Task task;
  int64_t type = 0;
};

// The "task_record" columns (TASK_COLUMNS) of the current row.
TaskRow read_task_row(const Query& query) {
  // The status is not a stored column, so it keeps its default `stopped` here; the sub-task stays
  // empty until load_task or get_children_task sets it.
  TaskRow row;
  row.task.id = query.integer(0);
  row.task.parent_id = query.integer(1);
  row.task.display_name = query.text(2);
  row.task.finish_time = query.integer(3);
  row.task.children_task_total = query.integer(4);
  row.task.children_task_success_num = query.integer(5);
  row.task.error = query.text(6);
  row.task.size = query.integer(7);
  row.task.transfer_size = query.integer(8);
  row.task.additional_info = query.text(9);
  row.type = query.integer(10);
  return row;
}

// Reads every selected "task_record" row (columns TASK_COLUMNS) before any detail is loaded.
std::vector<TaskRow> read_task_rows(Query& query) {
  // Collecting the rows first means the detail queries do not run in the middle of stepping this
  // statement.
  std::vector<TaskRow> rows;
  while (query.step()) rows.push_back(read_task_row(query));
  return rows;
}

// The detail row's columns, read from column `at` on (the order of the selects below).
std::shared_ptr<DownloadFileTask> read_download_file(const Query& q, int at) {
  // `at` is the position of the detail id: 0 when the detail is selected alone, 11 in the joined
  // select of get_children_task. The 13 columns must follow in exactly this order in both places.
  auto sub = std::make_shared<DownloadFileTask>();
  sub->id = q.integer(at + 0);
  sub->local_path = q.text(at + 1);
  sub->local_parent_path = q.text(at + 2);
  sub->local_temp_path = q.text(at + 3);
  sub->enterprise_id = q.integer(at + 4);
  sub->server_id = q.integer(at + 5);
  sub->version = q.integer(at + 6);
  sub->share_token = q.text(at + 7);
  sub->review_id = q.integer(at + 8);
  sub->review_item_id = q.integer(at + 9);
  sub->workflow_id = q.text(at + 10);
  sub->prefix = q.text(at + 11);
  sub->is_watermark_file = q.integer(at + 12);
  return sub;
}

std::shared_ptr<UploadFileTask> read_upload_file(const Query& q, int at) {
  // Reads nine columns starting at `at`, which is 0 in load_upload_file and 24 in the joined
  // select of get_children_task. A new column has to be added to both selects and shifts nothing
  // only if it goes last.
  auto sub = std::make_shared<UploadFileTask>();
  sub->id = q.integer(at + 0);
  sub->local_path = q.text(at + 1);
  sub->enterprise_id = q.integer(at + 2);
  sub->server_id = q.integer(at + 3);
  sub->server_parent_id = q.integer(at + 4);
  sub->group_id = q.integer(at + 5);
  sub->sha1 = q.text(at + 6);
  sub->remark = q.text(at + 7);
  sub->collection_id = q.integer(at + 8);
  return sub;
}

std::shared_ptr<SubTask> load_download_file(DatabaseConnection& c, int64_t task_id) {
  // Should a task have several detail rows, the one with the highest id wins. get_children_task
  // follows the same rule with MAX(id), so both paths give the same detail.
  Query q(c,
          "SELECT id, local_path, local_parent_path, local_temp_path, enterprise_id, server_id, version, "
          "share_token, review_id, review_item_id, workflow_id, prefix, is_watermark_file "
          "FROM download_file_record WHERE task_id = ? ORDER BY id DESC LIMIT 1");
  q.bind(task_id);
  // No detail row gives an empty pointer, which load_task passes on as "task cannot be loaded"
  // rather than as an error.
  if (!q.step()) return nullptr;
  return read_download_file(q, 0);
}

std::shared_ptr<SubTask> load_upload_file(DatabaseConnection& c, int64_t task_id) {
  Query q(c,
          "SELECT id, local_path, enterprise_id, server_id, server_parent_id, group_id, sha1, remark, "
          "collection_id FROM upload_file_record WHERE task_id = ? ORDER BY id DESC LIMIT 1");
  q.bind(task_id);
  if (!q.step()) return nullptr;
  return read_upload_file(q, 0);
}

std::shared_ptr<SubTask> load_download_folder(DatabaseConnection& c, int64_t task_id) {
  // Only this function reads folder downloads, so its column positions are fixed numbers and it
  // needs no start offset.
  Query q(c,
          "SELECT id, local_path, local_parent_path, workflow_id, enterprise_id, server_id, share_token "
          "FROM download_folder_record WHERE task_id = ? ORDER BY id DESC LIMIT 1");
  q.bind(task_id);
  if (!q.step()) return nullptr;
  auto sub = std::make_shared<DownloadFolderTask>();
  sub->id = q.integer(0);
  // Stored crosswise (see DownloadFolderTask).
  sub->local_parent_path = q.text(1);
  // Column 2 is "local_parent_path" in the table but fills `local_path`.
  // update_download_folder_task applies the same swap when writing, so a loaded task can be
  // written back without its paths trading places.
  sub->local_path = q.text(2);
  sub->workflow_id = q.text(3);
  sub->enterprise_id = q.integer(4);
  sub->server_id = q.integer(5);
  sub->share_token = q.text(6);
  return sub;
}

std::shared_ptr<SubTask> load_upload_folder(DatabaseConnection& c, int64_t task_id) {
  Query q(c,
          "SELECT id, local_path, enterprise_id, server_id, server_parent_id, department_id, archive_id, "
          "group_id, limitation, root_requested FROM upload_folder_record WHERE task_id = ? ORDER BY id DESC LIMIT 1");
  q.bind(task_id);
  if (!q.step()) return nullptr;
  // The ten positions follow the select list above. server_id and root_requested are read together
  // because their combination tells a later start whether creating the root was already requested.
  auto sub = std::make_shared<UploadFolderTask>();
  sub->id = q.integer(0);
  sub->local_path = q.text(1);
  sub->enterprise_id = q.integer(2);
  sub->server_id = q.integer(3);
  sub->server_parent_id = q.integer(4);
  sub->department_id = q.integer(5);
  sub->archive_id = q.integer(6);
  sub->group_id = q.integer(7);
  sub->limitation = q.integer(8);
  sub->root_requested = q.integer(9);
  return sub;
}

// The task with its detail, or an empty pointer when its kind is unknown or its detail row
// is missing.
std::shared_ptr<Task> load_task(DatabaseConnection& c, TaskRow row) {
  // The stored kind decides which single detail table is queried; rows for this task in another
  // detail table are not looked at.
  std::shared_ptr<SubTask> sub;
  switch (row.type) {
    case orm::file_download: sub = load_download_file(c, row.task.id); break;
    case orm::file_upload: sub = load_upload_file(c, row.task.id); break;
    case orm::folder_download: sub = load_download_folder(c, row.task.id); break;
    case orm::folder_upload: sub = load_upload_folder(c, row.task.id); break;
    default: return nullptr;
  }
  if (!sub) return nullptr;
  // The row's task is moved only now, after its id has served for the detail query. Moving also
  // avoids the deep copy that Task's copy constructor makes.
  auto task = std::make_shared<Task>(std::move(row.task));
  task->sub_task = std::move(sub);
  return task;
}

std::shared_ptr<Task> load_one(DatabaseConnection& c, int64_t id) {
  Query q(c, "SELECT " TASK_COLUMNS " FROM task_record WHERE id = ? ORDER BY id DESC LIMIT 1");
  q.bind(id);
  // An id that does not exist leaves the vector empty and gives an empty pointer, the same answer
  // as for a task whose detail is missing.
  auto rows = read_task_rows(q);
  if (rows.empty()) return nullptr;
  return load_task(c, std::move(rows.front()));
}

// Loaded tasks of `query`, leaving out those that cannot be loaded.
std::vector<Task> load_present(DatabaseConnection& c, Query& query) {
  // All task rows are read before the first detail query, one of which then runs per row. A page
  // of 20 tasks therefore costs 21 queries.
  auto rows = read_task_rows(query);
  std::vector<Task> tasks;
  tasks.reserve(rows.size());
  for (auto& row : rows) {
    // Skipped rows were already counted by the query's LIMIT, so the result can be shorter than
    // the page asked for even when more rows follow.
    if (auto task = load_task(c, std::move(row))) tasks.push_back(std::move(*task));
  }
  return tasks;
}

// Takes the first column of each row and keeps the query's order; no rows give an empty vector.
std::vector<int64_t> read_ids(Query& query) {
  std::vector<int64_t> ids;
  while (query.step()) ids.push_back(query.integer(0));
  return ids;
}

// Ids travel as one bound JSON array (numbers only), read with json_each, whatever their count.
std::string id_list(const std::vector<int64_t>& ids) {
  // The ids 4, 9 and 12 become "[4,9,12]", and no ids become "[]". The SQL text stays the same for
  // any number of ids, so one prepared statement serves them all.
  std::string list = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i != 0) list += ',';
    list += std::to_string(ids[i]);
  }
  list += ']';
  return list;
}

// What follows SELECT to read the successful downloads whose record still names a temporary file;
// a further condition may follow it.
#define LEFT_TEMP_PATHS_QUERY                                                   \
  "d.id, d.local_temp_path, d.local_path FROM download_file_record d "          \
  "JOIN task_record t ON t.id = d.task_id "                                      \
  "WHERE t.finish_time != 0 AND t.error = '' AND d.local_temp_path != ''"

// Depends on the macro's column order: detail row id, temporary path, final path. The id is that
// of the download_file_record row, which is what the clear methods expect, not the task id.
std::vector<TransferTaskStorage::LeftTempPath> read_left_temp_paths(Query& query) {
  std::vector<TransferTaskStorage::LeftTempPath> left;
  while (query.step()) left.push_back(TransferTaskStorage::LeftTempPath{query.integer(0), query.text(1), query.text(2)});
  return left;
}

// The two kinds of a category; false for any other category.
bool category_kinds(int64_t category, int64_t& first, int64_t& second) {
  // Each category covers one file kind and one folder kind, which callers bind to "type IN (?,
  // ?)". On false the two outputs are left untouched, so callers must check the result before
  // using them.
  if (category == TransferTaskStorage::upload_category) {
    first = orm::file_upload;
    second = orm::folder_upload;
    return true;
  }
  if (category == TransferTaskStorage::download_category) {
    first = orm::file_download;
    second = orm::folder_download;
    return true;
  }
  return false;
}

// Returns 0 both for a top-level task and for an id that does not exist; callers cannot tell the
// two apart from this value.
int64_t read_parent_id(DatabaseConnection& c, int64_t id) {
  Query q(c, "SELECT parent_id FROM task_record WHERE id = ? ORDER BY id DESC LIMIT 1");
  q.bind(id);
  return q.step() ? q.integer(0) : 0;
}

// `sql` must take one id parameter and put the wanted text in its first column. A missing row
// gives an empty string, the same as a stored empty text.
std::string read_text_column(DatabaseConnection& c, const char* sql, int64_t id) {
  Query q(c, sql);
  q.bind(id);
  return q.step() ? q.text(0) : std::string();
}

}  // namespace

// ---- Construction

void TransferTaskStorage::init() {
  // Only logs facts about the linked SQLite library; it opens no database and changes no settings.
  LOG_INFO("sqlite3_libversion:{}", sqlite3_libversion());
  LOG_INFO("sqlite3_threadsafe:{}", sqlite3_threadsafe());
}

TransferTaskStorage::TransferTaskStorage(const std::string& db_path)
    : TransferTaskStorage(db_path, DatabaseOptions{}) {}

TransferTaskStorage::TransferTaskStorage(const std::string& db_path, const DatabaseOptions& options)
    : pool_(std::make_shared<DatabaseConnectionPool>(db_path, options)) {
  // The empty guard makes `run` open its own write transaction, so the schema change is committed
  // as a whole. A failure leaves the constructor as std::system_error, and no storage object then
  // exists over a half-matched schema.
  run(*pool_, nullptr, kWrite,
      [](DatabaseConnection& c) { schema::sync_schema(c.database(), schema::task_schema()); });
}

TransferTaskStorage::~TransferTaskStorage() = default;

// A guard obtained here can be passed to several storage methods to run them in one transaction.
// None of them commits it; that is left to the holder.
std::shared_ptr<DatabaseConnectionGuard> TransferTaskStorage::get_connection_guard() {
  return pool_->get_connection_guard();
}

std::shared_ptr<DatabaseConnectionGuard> TransferTaskStorage::get_read_guard() { return pool_->get_read_guard(); }

void TransferTaskStorage::fix_data() {}

bool TransferTaskStorage::checkpoint_due() const { return pool_->checkpoint_due(); }

void TransferTaskStorage::checkpoint() { pool_->checkpoint(); }

// ---- Task creation

int64_t TransferTaskStorage::insert_task(int64_t parent_id, orm::TaskType type, const std::string& additional_info,
                                         DatabaseConnection& c) {
  // The row starts unfinished, with zero sizes and counters and an empty display name. The caller
  // must add the detail row in the same transaction: a task committed without one cannot be
  // loaded.
  Query q(c,
          "INSERT INTO task_record (parent_id, display_name, create_time, is_normal_finished, finish_time, "
          "children_task_total, children_task_success_num, error, type, size, transfer_size, additional_info) "
          "VALUES (?, '', ?, 0, 0, 0, 0, '', ?, 0, 0, ?)");
  q.bind(parent_id, get_second_since_epoch(), static_cast<int64_t>(type), additional_info).exec();
  // The last row id belongs to the connection and is replaced by the next insert, so it has to be
  // read before the caller inserts the detail row.
  return c.database().getLastInsertRowid();
}

int64_t TransferTaskStorage::add_download_file_task(int64_t enterprise_id, int64_t server_id, int64_t version,
                                                    const std::string& share_token, int64_t review_id,
                                                    int64_t review_item_id, const std::string& workflow_id,
                                                    const std::string& prefix, const std::string& local_parent_path,
                                                    int64_t parent_id, const std::string& additional_info,
                                                    Guard guard, bool is_watermark_file) {
  return run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // The task row goes first because its new id is the detail row's task_id. Both inserts share
    // one transaction, so a failure of the second does not leave a task without detail when `run`
    // owns the guard.
    const int64_t id = insert_task(parent_id, orm::file_download, additional_info, c);
    Query q(c,
            "INSERT INTO download_file_record (task_id, local_path, local_parent_path, local_temp_path, "
            "enterprise_id, server_id, version, share_token, review_id, review_item_id, workflow_id, prefix, "
            "is_watermark_file) VALUES (?, '', ?, '', ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // The empty local_path and local_temp_path are written as literals in the SQL and take no
    // parameter, so the second value bound is local_parent_path. Both are filled later through
    // update_download_task.
    q.bind(id, local_parent_path, enterprise_id, server_id, version, share_token, review_id,
           review_item_id, workflow_id, prefix, static_cast<int64_t>(is_watermark_file ? 1 : 0))
        .exec();
    return id;
  });
}

int64_t TransferTaskStorage::add_upload_file_task(const std::string& local_path, int64_t enterprise_id,
                                                  int64_t server_id, int64_t server_parent_id, int64_t collection_id,
                                                  int64_t parent_id, int64_t group_id, const std::string& remark,
                                                  const std::string& additional_info, Guard guard) {
  return run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // The returned id is that of the task, not of the detail row; updating the detail later needs
    // the detail's own id, found in the loaded sub-task.
    const int64_t id = insert_task(parent_id, orm::file_upload, additional_info, c);
    Query q(c,
            "INSERT INTO upload_file_record (task_id, local_path, enterprise_id, server_id, server_parent_id, "
            "collection_id, group_id, sha1, remark) VALUES (?, ?, ?, ?, ?, ?, ?, '', ?)");
    // sha1 has a literal empty value between group_id and remark, so the parameters skip it.
    // update_upload_task stores it later.
    q.bind(id, local_path, enterprise_id, server_id, server_parent_id, collection_id, group_id, remark).exec();
    return id;
  });
}

int64_t TransferTaskStorage::add_download_folder_task(int64_t enterprise_id, int64_t server_id,
                                                      const std::string& workflow_id, const std::string& share_token,
                                                      const std::string& local_path,
                                                      const std::string& additional_info, Guard guard) {
  return run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Folder tasks are always created with parent 0, which is what makes them appear in the
    // top-level lists.
    const int64_t id = insert_task(0, orm::folder_download, additional_info, c);
    Query q(c,
            "INSERT INTO download_folder_record (task_id, local_path, local_parent_path, enterprise_id, "
            "server_id, workflow_id, share_token) VALUES (?, ?, '', ?, ?, ?, ?)");
    // The given folder goes into column "local_path", so it is read back as `local_parent_path`.
    // The other path stays empty until update_download_folder_task writes it.
    q.bind(id, local_path, enterprise_id, server_id, workflow_id, share_token).exec();
    return id;
  });
}

int64_t TransferTaskStorage::add_upload_folder_task(const std::string& local_path, int64_t enterprise_id,
                                                    int64_t server_parent_id, int64_t department_id,
                                                    int64_t archive_id, int64_t group_id,
                                                    const std::string& additional_info, Guard guard) {
  return run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Like folder downloads, folder uploads have parent 0. Files inside such a folder refer to it
    // by passing this returned id as their parent_id.
    const int64_t id = insert_task(0, orm::folder_upload, additional_info, c);
    Query q(c,
            "INSERT INTO upload_folder_record (task_id, local_path, enterprise_id, server_id, server_parent_id, "
            "department_id, archive_id, group_id, limitation) VALUES (?, ?, ?, 0, ?, ?, ?, ?, 0)");
    // server_id and limitation start as literal zeros, and root_requested is not listed, so it
    // takes the column's default. update_upload_folder_task writes all three later.
    q.bind(id, local_path, enterprise_id, server_parent_id, department_id, archive_id, group_id).exec();
    return id;
  });
}

// ---- Updates of "task_record"

void TransferTaskStorage::update_task_display_name(int64_t id, const std::string& display_name, Guard guard) {
  // As with the other updates by id, an id that matches no row is not an error: the statement
  // succeeds and changes nothing.
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    Query(c, "UPDATE task_record SET display_name = ? WHERE id = ?").bind(display_name, id).exec();
  });
}

void TransferTaskStorage::update_task_size(int64_t id, int64_t size, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    Query(c, "UPDATE task_record SET size = ? WHERE id = ?").bind(size, id).exec();
  });
}

void TransferTaskStorage::update_task_transfer_size(int64_t id, int64_t transfer_size, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    Query(c, "UPDATE task_record SET transfer_size = ? WHERE id = ?").bind(transfer_size, id).exec();
  });
}

void TransferTaskStorage::update_children_task_total(int64_t id, int64_t total, Guard guard) {
  LOG_INFO("task_id : {} ,sub_total : {}", id, total);
  // Sets an absolute total, replacing whatever was there. release_from_parent later lowers it by
  // one for each removed child, so it must count children the same way.
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    Query(c, "UPDATE task_record SET children_task_total = ? WHERE id = ?").bind(total, id).exec();
  });
}

void TransferTaskStorage::update_task_size_and_display_name(int64_t id, int64_t size,
                                                            const std::string& display_name, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    Query(c, "UPDATE task_record SET transfer_size = ?, display_name = ? WHERE id = ?")
        .bind(size, display_name, id)
        .exec();
  });
}

void TransferTaskStorage::update_task_info(const std::vector<int64_t>& ids, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Puts each task back to unfinished but leaves sizes and child counters alone. A parent's
    // success count is not corrected here: take_back_child_successes has to run before this call,
    // as it recognises counted children by the finished state erased here.
    for (int64_t id : ids) {
      LOG_INFO("update_task_info {}", id);
      Query(c, "UPDATE task_record SET finish_time = 0, is_normal_finished = 0, error = '' WHERE id = ?")
          .bind(id)
          .exec();
    }
  });
}

void TransferTaskStorage::mark_task_finished(int64_t id, const std::string& error, Guard guard) {
  LOG_INFO("mark_task_finished {} {}", id, error);
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // The error text alone decides the state: empty gives 1, anything else gives 2. Error and
    // state are written in one statement so that queries on either column agree.
    const int64_t state = error.empty() ? finished_ok : finished_with_error;
    Query(c, "UPDATE task_record SET finish_time = ?, error = ?, is_normal_finished = ? WHERE id = ?")
        .bind(get_second_since_epoch(), error, state, id)
        .exec();
    // Read through the same connection: this transaction's change is visible.
    const int64_t parent_id = read_parent_id(c, id);
    // Only a success is counted at the parent, so a failed child remains among the folder's open
    // ones. With 3 children and 2 successes, a third success makes the counter 3. The parent's own
    // finished state is not changed here.
    if (error.empty() && parent_id != 0) {
      Query(c, "UPDATE task_record SET children_task_success_num = children_task_success_num + 1 WHERE id = ?")
          .bind(parent_id)
          .exec();
    }
  });
}

namespace {

// A child that goes leaves its folder's counters as if it had never been there: one child and
// its size fewer, one success fewer when it had finished without an error. A folder whose only
// open child goes has no failed child left and counts as finished without an error.
void release_from_parent(DatabaseConnection& c, int64_t id) {
  int64_t parent_id = 0;
  int64_t size = 0;
  int64_t state = 0;
  {
    // The inner block ends this query, and so resets its statement, before the parent's row is
    // read and updated. The values needed later are copied out first.
    Query q(c, "SELECT parent_id, size, is_normal_finished FROM task_record WHERE id = ? ORDER BY id DESC LIMIT 1");
    q.bind(id);
    if (!q.step()) return;
    parent_id = q.integer(0);
    size = q.integer(1);
    state = q.integer(2);
  }
  // A top-level task has no counters to correct.
  if (parent_id == 0) return;
  // A successful child was counted in both numbers, so both drop. A folder with 5 children and 3
  // successes goes to 4 and 2, and its 2 open children remain open.
  if (state == finished_ok) {
    Query(c,
          "UPDATE task_record SET children_task_total = children_task_total - 1, "
          "children_task_success_num = children_task_success_num - 1, size = size - ? WHERE id = ?")
        .bind(size, parent_id)
        .exec();
    return;
  }
  Query parent(c,
               "SELECT children_task_total, children_task_success_num FROM task_record WHERE id = ? "
               "ORDER BY id DESC LIMIT 1");
  parent.bind(parent_id);
  if (!parent.step()) return;
  // Open children are those not finished without an error, whether waiting or failed, and the one
  // being removed is still among them. With 5 children and 4 successes this is 1, so the rest are
  // all done; with 3 successes it is 2, so another open child remains.
  const int64_t open_children = parent.integer(0) - parent.integer(1);
  if (open_children < 2) {
    // The removed task was the parent's only child not finished without error.
    Query(c,
          "UPDATE task_record SET children_task_total = children_task_total - 1, "
          "is_normal_finished = 1, error = '', size = size - ? WHERE id = ?")
        .bind(size, parent_id)
        .exec();
  } else {
    Query(c, "UPDATE task_record SET children_task_total = children_task_total - 1, size = size - ? WHERE id = ?")
        .bind(size, parent_id)
        .exec();
  }
}

// The task's row and its detail rows; the first delete that fails is logged and ends the rest.
void delete_task_rows(DatabaseConnection& c, int64_t id) {
  // The task's kind is not looked up: every detail table is tried, and a delete that matches no
  // row succeeds. A new table keyed by task_id needs an entry here, or its rows would outlive the
  // task.
  static const char* const kDeletes[] = {
      "DELETE FROM task_record WHERE id = ?",
      "DELETE FROM download_file_record WHERE task_id = ?",
      "DELETE FROM upload_file_record WHERE task_id = ?",
      "DELETE FROM download_folder_record WHERE task_id = ?",
      "DELETE FROM upload_folder_record WHERE task_id = ?",
      "DELETE FROM multi_upload_record WHERE task_id = ?",
  };
  for (const char* sql : kDeletes) {
    try {
      Query(c, sql).bind(id).exec();
    } catch (const SQLite::Exception& e) {
      // The exception is not passed on, so the caller's loop goes on with the next id.
      const std::system_error failure = to_system_error(e);
      LOG_INFO("remove_all failed,errcode = {},errmsg = {}", failure.code().value(), failure.what());
      return;
    }
  }
}

}  // namespace

void TransferTaskStorage::remove_task(const std::vector<int64_t>& ids, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    for (int64_t id : ids) {
      // Must come before the delete, because it reads the child's parent, size and state from the
      // row about to go. Later ids see the earlier changes: with 3 children and 1 success,
      // removing both open ones first lowers the total to 2, then to 1 and marks the folder
      // finished.
      release_from_parent(c, id);
      delete_task_rows(c, id);
    }
  });
}

// ---- Updates of detail rows

void TransferTaskStorage::update_download_task(const DownloadFileTask& task, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // `task.id` is the detail row's id, so the object should come from a loaded task. Only fields
    // that can change during a transfer are written; enterprise, review, workflow, prefix and
    // watermark values stay as created.
    Query(c,
          "UPDATE download_file_record SET local_path = ?, local_parent_path = ?, local_temp_path = ?, "
          "server_id = ?, version = ?, share_token = ? WHERE id = ?")
        .bind(task.local_path, task.local_parent_path, task.local_temp_path, task.server_id, task.version,
              task.share_token, task.id)
        .exec();
  });
}

void TransferTaskStorage::update_upload_task(const UploadFileTask& task, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Writes what becomes known or changes after creation: path, server ids and hash. Group,
    // remark and collection are not written, so changing them in the object has no effect on the
    // stored row.
    Query(c, "UPDATE upload_file_record SET local_path = ?, server_id = ?, sha1 = ?, server_parent_id = ? WHERE id = ?")
        .bind(task.local_path, task.server_id, task.sha1, task.server_parent_id, task.id)
        .exec();
  });
}

void TransferTaskStorage::update_download_folder_task(const DownloadFolderTask& task, Guard guard) {
  // The bound values are swapped against the column names on purpose; they have to mirror
  // load_download_folder, or each load and save would exchange the two paths.
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Stored crosswise (see DownloadFolderTask).
    Query(c, "UPDATE download_folder_record SET local_parent_path = ?, local_path = ?, server_id = ? WHERE id = ?")
        .bind(task.local_path, task.local_parent_path, task.server_id, task.id)
        .exec();
  });
}

void TransferTaskStorage::update_upload_folder_task(const UploadFolderTask& task, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Storing server_id and root_requested in one statement keeps them consistent: a reader does
    // not see the new root id with the old request flag.
    Query(c,
          "UPDATE upload_folder_record SET local_path = ?, server_id = ?, limitation = ?, root_requested = ? "
          "WHERE id = ?")
        .bind(task.local_path, task.server_id, task.limitation, task.root_requested, task.id)
        .exec();
  });
}

// ---- Multipart-upload records

int64_t TransferTaskStorage::add_record(const MultiUploadTask& record, Guard guard) {
  return run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // `record.id` is ignored, since SQLite assigns the id that is returned. The bind order follows
    // the column list here, which differs from the order of the struct's fields.
    Query(c,
          "INSERT INTO multi_upload_record (block_size, checksum, local_path, sha1, size, task_id, upload_id, "
          "upload_server, upload_token) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(record.block_size, record.checksum, record.local_path, record.sha1, record.size, record.task_id,
              record.upload_id, record.upload_server, record.upload_token)
        .exec();
    return c.database().getLastInsertRowid();
  });
}

std::shared_ptr<MultiUploadTask> TransferTaskStorage::get_multi_upload_record(int64_t task_id,
                                                                              const std::string& local_path,
                                                                              const std::string& sha1, int64_t size,
                                                                              Guard guard) {
  // The return type is spelled out because the body returns both nullptr and a shared pointer,
  // from which no common type could be deduced.
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) -> std::shared_ptr<MultiUploadTask> {
    Query q(c,
            "SELECT id, task_id, local_path, sha1, size, upload_server, upload_id, upload_token, checksum, "
            "block_size FROM multi_upload_record WHERE task_id = ? AND local_path = ? AND sha1 = ? AND size = ? "
            "ORDER BY id DESC LIMIT 1");
    // All four values have to match, so a file whose size or hash has changed since the session
    // began finds no record and gets an empty pointer. Among several matches the newest is used.
    q.bind(task_id, local_path, sha1, size);
    if (!q.step()) return nullptr;
    auto record = std::make_shared<MultiUploadTask>();
    record->id = q.integer(0);
    record->task_id = q.integer(1);
    record->local_path = q.text(2);
    record->sha1 = q.text(3);
    record->size = q.integer(4);
    record->upload_server = q.text(5);
    record->upload_id = q.text(6);
    record->upload_token = q.text(7);
    record->checksum = q.text(8);
    record->block_size = q.integer(9);
    return record;
  });
}

void TransferTaskStorage::update_multi_upload_record_by_upload_id(const std::string& upload_id,
                                                                  const std::string& upload_token,
                                                                  const std::string& checksum, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Matches by the upload session's id instead of the row id, so every record carrying that
    // upload_id gets the new token and checksum.
    Query(c, "UPDATE multi_upload_record SET upload_token = ?, checksum = ? WHERE upload_id = ?")
        .bind(upload_token, checksum, upload_id)
        .exec();
  });
}

void TransferTaskStorage::delete_multi_upload_record_by_task_id(int64_t task_id, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // Removes all sessions of the task, whichever file path or hash they were recorded for; having
    // none is not an error.
    Query(c, "DELETE FROM multi_upload_record WHERE task_id = ?").bind(task_id).exec();
  });
}

// ---- Reads

std::shared_ptr<Task> TransferTaskStorage::get_one_task(int64_t id, Guard guard) const {
  // An empty pointer stands for an unknown id, an unknown kind or a missing detail row; database
  // failures are thrown instead.
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) { return load_one(c, id); });
}

std::vector<std::shared_ptr<Task>> TransferTaskStorage::get_task(const std::vector<int64_t>& ids,
                                                                 Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    std::vector<std::shared_ptr<Task>> tasks;
    tasks.reserve(ids.size());
    // One entry is added per id, even an empty one, so result i belongs to ids[i]. A repeated id
    // is loaded again into its own object.
    for (int64_t id : ids) tasks.push_back(load_one(c, id));
    return tasks;
  });
}

std::vector<std::shared_ptr<Task>> TransferTaskStorage::get_children_task(int64_t parent_id, int64_t start_index,
                                                                          int64_t count, Guard guard) const {
  // One statement for the children and the detail rows of the file kinds (each task's newest
  // detail row, as load_task takes it); a child of another kind loads its detail on its own.
#define CHILD_SELECT                                                                                         \
  "SELECT t.id, t.parent_id, t.display_name, t.finish_time, t.children_task_total, "                       \
  "t.children_task_success_num, t.error, t.size, t.transfer_size, t.additional_info, t.type, "              \
  "d.id, d.local_path, d.local_parent_path, d.local_temp_path, d.enterprise_id, d.server_id, d.version, "   \
  "d.share_token, d.review_id, d.review_item_id, d.workflow_id, d.prefix, d.is_watermark_file, "            \
  "u.id, u.local_path, u.enterprise_id, u.server_id, u.server_parent_id, u.group_id, u.sha1, u.remark, "    \
  "u.collection_id "                                                                                       \
  "FROM task_record t "                                                                                    \
  "LEFT JOIN download_file_record d ON t.type = 1 AND d.id = "                                             \
  "(SELECT MAX(id) FROM download_file_record WHERE task_id = t.id) "                                       \
  "LEFT JOIN upload_file_record u ON t.type = 2 AND u.id = "                                               \
  "(SELECT MAX(id) FROM upload_file_record WHERE task_id = t.id) "                                         \
  "WHERE t.parent_id = ? ORDER BY t.id ASC"
  // The 11 task columns fill positions 0 to 10, so the download detail starts at 11. Its 13
  // columns end at 23, which puts the upload detail at 24. Adding a column to an earlier group
  // shifts these numbers.
  constexpr int kDownloadAt = 11;
  constexpr int kUploadAt = 24;
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    std::vector<std::shared_ptr<Task>> tasks;
    // Holds the position in `tasks` together with the row, so that a detail loaded later lands in
    // the right place.
    std::vector<std::pair<size_t, TaskRow>> other_kinds;  // loaded after the statement is done
    // Shared by both forms of the query below, which differ only in their paging clause.
    auto read = [&](Query& q) {
      while (q.step()) {
        TaskRow row = read_task_row(q);
        std::shared_ptr<SubTask> sub;
        if (row.type == orm::file_download) {
          // The LEFT JOIN yields NULL columns when no detail row matches. The id is tested because
          // a real detail row has one, while the other columns would read as zeros and empty
          // texts.
          if (!q.is_null(kDownloadAt)) sub = read_download_file(q, kDownloadAt);
        } else if (row.type == orm::file_upload) {
          if (!q.is_null(kUploadAt)) sub = read_upload_file(q, kUploadAt);
        } else {
          // The position is taken before the placeholder is pushed, so it is the placeholder's own
          // index. This keeps the children in id order although their details arrive later.
          other_kinds.emplace_back(tasks.size(), std::move(row));
          tasks.push_back(nullptr);
          continue;
        }
        if (!sub) {
          tasks.push_back(nullptr);  // a file task without its detail row cannot be loaded
          continue;
        }
        auto task = std::make_shared<Task>(std::move(row.task));
        task->sub_task = std::move(sub);
        tasks.push_back(std::move(task));
      }
    };
    // A count of -1 asks for all children, and start_index is then ignored.
    if (count == -1) {
      Query q(c, CHILD_SELECT);
      q.bind(parent_id);
      read(q);
    } else {
      Query q(c, CHILD_SELECT " LIMIT ? OFFSET ?");
      // The SQL puts LIMIT before OFFSET, so count is bound ahead of start_index. With count 10
      // and start_index 20 the children at positions 20 to 29 are returned.
      q.bind(parent_id, count, start_index);
      read(q);
    }
#undef CHILD_SELECT
    // The Query above has gone out of scope, so its statement is reset before these detail queries
    // run. An entry stays empty if its kind is unknown or its detail is missing.
    for (auto& [at, row] : other_kinds) tasks[at] = load_task(c, std::move(row));
    return tasks;
  });
}

std::vector<Task> TransferTaskStorage::get_finished_task(int64_t start_index, int64_t count, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // Only top-level tasks that finished without an error are listed; failed ones come from
    // get_unfinished_task. Finish times are whole seconds, so the id breaks ties and keeps pages
    // stable.
    Query q(c,
            "SELECT " TASK_COLUMNS
            " FROM task_record WHERE parent_id = 0 AND is_normal_finished = 1 "
            "ORDER BY finish_time DESC, id DESC LIMIT ? OFFSET ?");
    // Both values are narrowed to 32 bits before binding. A count of -1 stays -1, which SQLite
    // takes as no limit.
    q.bind(static_cast<int64_t>(static_cast<int32_t>(count)), static_cast<int64_t>(static_cast<int32_t>(start_index)));
    return load_present(c, q);
  });
}

std::vector<Task> TransferTaskStorage::get_unfinished_task(int64_t start_index, int64_t count, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // "Not 1" covers both open tasks (0) and failed ones (2). They are listed in creation order,
    // since open tasks have no finish time to sort by.
    Query q(c,
            "SELECT " TASK_COLUMNS
            " FROM task_record WHERE parent_id = 0 AND is_normal_finished != 1 "
            "ORDER BY id ASC LIMIT ? OFFSET ?");
    q.bind(static_cast<int64_t>(static_cast<int32_t>(count)), static_cast<int64_t>(static_cast<int32_t>(start_index)));
    return load_present(c, q);
  });
}

std::vector<Task> TransferTaskStorage::get_task_by_scenario(int64_t category, int64_t state, int64_t /*start_index*/,
                                                            int64_t /*count*/, Guard guard) const {
  int64_t first = 0;
  int64_t second = 0;
  // The three states are 0, 1 and 2; any other state or an unknown category gives an empty list
  // without touching the database.
  if (!category_kinds(category, first, second) || state < not_finished || state > finished_with_error) return {};
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // Unfinished tasks have finish time 0, so they are sorted by id, oldest first. The finished
    // states below are sorted with the latest finish first.
    if (state == not_finished) {
      Query q(c,
              "SELECT " TASK_COLUMNS
              " FROM task_record WHERE parent_id = 0 AND type IN (?, ?) AND is_normal_finished = ? "
              "ORDER BY id ASC");
      q.bind(first, second, state);
      return load_present(c, q);
    }
    Query q(c,
            "SELECT " TASK_COLUMNS
            " FROM task_record WHERE parent_id = 0 AND type IN (?, ?) AND is_normal_finished = ? "
            "ORDER BY finish_time DESC, id DESC");
    q.bind(first, second, state);
    return load_present(c, q);
  });
}

std::vector<int64_t> TransferTaskStorage::get_all_unfinished_task_id(TaskCategory category, Guard guard) const {
  int64_t first = 0;
  int64_t second = 0;
  if (!category_kinds(category, first, second)) return {};
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // Failed tasks count as unfinished here. Only ids are read, so a task whose detail row is
    // missing is included although the loading methods would leave it out.
    Query q(c,
            "SELECT id FROM task_record WHERE parent_id = 0 AND type IN (?, ?) AND is_normal_finished != 1 "
            "ORDER BY id ASC");
    q.bind(first, second);
    return read_ids(q);
  });
}

std::vector<TransferTaskStorage::LeftTempPath> TransferTaskStorage::get_finished_download_temp_paths(
    Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // Covers children of folders as well as top-level downloads, as the condition does not look at
    // parent_id.
    Query q(c, "SELECT " LEFT_TEMP_PATHS_QUERY " ORDER BY d.id ASC");
    return read_left_temp_paths(q);
  });
}

std::vector<TransferTaskStorage::LeftTempPath> TransferTaskStorage::get_finished_download_temp_paths(
    const std::vector<int64_t>& task_ids, Guard guard) const {
  // No ids means no result, and returning early saves taking a guard and running a query.
  if (task_ids.empty()) return {};
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    Query q(c, "SELECT " LEFT_TEMP_PATHS_QUERY " AND t.id IN (SELECT value FROM json_each(?)) ORDER BY d.id ASC");
    // The temporary list is copied by the bind, so it need not survive until the rows are read.
    // Ids that are not successful downloads with a temporary path simply yield no row.
    q.bind(id_list(task_ids));
    return read_left_temp_paths(q);
  });
}

void TransferTaskStorage::clear_download_temp_paths(const std::vector<int64_t>& record_ids, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // These are detail row ids, as in LeftTempPath, not task ids. Clearing the path takes the
    // record out of get_finished_download_temp_paths.
    for (const int64_t id : record_ids) {
      Query q(c, "UPDATE download_file_record SET local_temp_path = '' WHERE id = ?");
      q.bind(id).exec();
    }
  });
}

void TransferTaskStorage::clear_download_temp_path(int64_t record_id, const std::string& temp_path, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    // The path is compared as well, so a record that has since been given another temporary path
    // keeps it.
    Query(c, "UPDATE download_file_record SET local_temp_path = '' WHERE id = ? AND local_temp_path = ?")
        .bind(record_id, temp_path)
        .exec();
  });
}

void TransferTaskStorage::take_back_child_successes(const std::vector<int64_t>& ids, Guard guard) {
  run(*pool_, guard, kWrite, [&](DatabaseConnection& c) {
    for (const int64_t id : ids) {
      // The inner select yields nothing for a top-level or not successfully finished task, and
      // then no row matches. The check above zero keeps the counter from going negative. The
      // child's state is not changed, so an id listed twice lowers the counter twice.
      Query(c,
            "UPDATE task_record SET children_task_success_num = children_task_success_num - 1 "
            "WHERE children_task_success_num > 0 AND id = "
            "(SELECT parent_id FROM task_record WHERE id = ? AND parent_id != 0 AND is_normal_finished = ?)")
          .bind(id, static_cast<int64_t>(finished_ok))
          .exec();
    }
  });
}

std::vector<int64_t> TransferTaskStorage::get_all_finished_task_id(TaskCategory category, Guard guard) const {
  int64_t first = 0;
  int64_t second = 0;
  if (!category_kinds(category, first, second)) return {};
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // "Not 0" includes tasks that ended with an error. A failed task (2) is therefore returned
    // both here and by get_all_unfinished_task_id; the two lists overlap.
    Query q(c,
            "SELECT id FROM task_record WHERE parent_id = 0 AND type IN (?, ?) AND is_normal_finished != 0 "
            "ORDER BY finish_time DESC, id DESC");
    q.bind(first, second);
    return read_ids(q);
  });
}

std::vector<int64_t> TransferTaskStorage::get_unfinished_sub_task(int64_t parent_id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // Failed children are included along with open ones, as their state is 2. Together these are
    // the children that release_from_parent treats as open.
    Query q(c, "SELECT id FROM task_record WHERE parent_id = ? AND is_normal_finished != 1 ORDER BY id ASC");
    q.bind(parent_id);
    return read_ids(q);
  });
}

std::vector<int64_t> TransferTaskStorage::get_children_task(int64_t parent_id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // Returns ids alone, for every child whatever its state, in the same order as the overload
    // that loads the tasks.
    Query q(c, "SELECT id FROM task_record WHERE parent_id = ? ORDER BY id ASC");
    q.bind(parent_id);
    return read_ids(q);
  });
}

bool TransferTaskStorage::has_error_child_task(int64_t parent_id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // One matching row is enough to answer, so the search stops at the first child with an error
    // text.
    Query q(c, "SELECT id FROM task_record WHERE parent_id = ? AND error != '' ORDER BY id ASC LIMIT 1");
    q.bind(parent_id);
    return q.step();
  });
}

int64_t TransferTaskStorage::get_parent_id(int64_t id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) { return read_parent_id(c, id); });
}

std::string TransferTaskStorage::get_error(int64_t id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // An empty text means either no error or no such task; get_task_end separates these cases.
    return read_text_column(c, "SELECT error FROM task_record WHERE id = ? ORDER BY id DESC LIMIT 1", id);
  });
}

TransferTaskStorage::TaskEnd TransferTaskStorage::get_task_end(int64_t id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    Query q(c, "SELECT finish_time, error FROM task_record WHERE id = ? ORDER BY id DESC LIMIT 1");
    q.bind(id);
    TaskEnd end;
    // Without a row `exists` is not set here, which lets callers tell a removed task from one that
    // is still open with finish time 0.
    if (q.step()) {
      end.exists = true;
      end.finish_time = q.integer(0);
      end.error = q.text(1);
    }
    return end;
  });
}

std::string TransferTaskStorage::get_task_additional_info(int64_t id, Guard guard) const {
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    return read_text_column(c, "SELECT additional_info FROM task_record WHERE id = ? ORDER BY id DESC LIMIT 1",
                            id);
  });
}

std::unordered_map<int64_t, TransferTaskStorage::TaskHead> TransferTaskStorage::get_task_heads(
    const std::vector<int64_t>& ids, Guard guard) const {
  std::unordered_map<int64_t, TaskHead> heads;
  if (ids.empty()) return heads;
  return run(*pool_, guard, kRead, [&](DatabaseConnection& c) {
    // The EXISTS tests apply load_task's conditions without reading the details: a known kind with
    // a row in its own detail table. An id absent from the map is thus one that get_one_task could
    // not load. Repeated ids collapse into one entry.
    Query q(c,
            "SELECT t.id, t.type, t.parent_id FROM task_record t WHERE t.id IN (SELECT value FROM json_each(?)) AND ("
            "(t.type = 1 AND EXISTS (SELECT 1 FROM download_file_record WHERE task_id = t.id)) OR "
            "(t.type = 2 AND EXISTS (SELECT 1 FROM upload_file_record WHERE task_id = t.id)) OR "
            "(t.type = 3 AND EXISTS (SELECT 1 FROM download_folder_record WHERE task_id = t.id)) OR "
            "(t.type = 4 AND EXISTS (SELECT 1 FROM upload_folder_record WHERE task_id = t.id)))");
    q.bind(id_list(ids));
    while (q.step()) heads[q.integer(0)] = TaskHead{q.integer(1), q.integer(2)};
    return heads;
  });
}

}  // namespace tidewell
