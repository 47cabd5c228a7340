/*
 * Brings the tables of an SQLite database into line with a schema declared in code. The sync reads
 * the columns a table has now, compares them with the declaration, and then leaves the table
 * alone, alters it, rebuilds it with its rows or drops it. Indices come after all tables, because
 * they need their columns in place. Creation and comparison work from the same column
 * declarations, so a table created here matches on the next run. The statements run in whatever
 * transaction the caller has open; none is begun here.
 */
#include "transfer_manager/storage/schema.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "api/logging.h"

namespace tidewell::schema {
namespace {

// The default stays empty because column_sql returns before using it for a primary key.
Column key() { return Column{"id", ColumnType::integer, "", true}; }
Column integer(const char* name) { return Column{name, ColumnType::integer, "0", false}; }
// Defaults are SQL text, not values: this one is the two quote characters of an empty SQL string,
// the form SQLite reports back.
Column text(const char* name) { return Column{name, ColumnType::text, "''", false}; }

// Edits here act on existing databases at the next sync. A new column is added and filled with its
// default, a removed one is dropped with its values, but a changed type or default makes
// sync_table drop the whole table with its rows.
Schema make_task_schema() {
  Schema s;
  s.tables = {
      {"task_record",
       {key(), integer("parent_id"), text("display_name"), integer("create_time"),
        Column{"is_normal_finished", ColumnType::integer, "1", false}, integer("finish_time"),
        integer("children_task_total"), integer("children_task_success_num"), text("error"), integer("type"),
        integer("size"), integer("transfer_size"), text("additional_info")}},
      {"download_file_record",
       {key(), integer("task_id"), text("local_path"), text("local_parent_path"), text("local_temp_path"),
        integer("enterprise_id"), integer("server_id"), integer("version"), text("share_token"), integer("review_id"),
        integer("review_item_id"), text("workflow_id"), text("prefix"), integer("is_watermark_file")}},
      {"upload_file_record",
       {key(), integer("task_id"), text("local_path"), integer("enterprise_id"), integer("server_id"),
        integer("server_parent_id"), integer("collection_id"), integer("group_id"), text("sha1"), text("remark")}},
      {"download_folder_record",
       {key(), integer("task_id"), text("local_path"), text("local_parent_path"), integer("enterprise_id"),
        integer("server_id"), text("workflow_id"), text("share_token")}},
      {"upload_folder_record",
       {key(), integer("task_id"), text("local_path"), integer("enterprise_id"), integer("server_id"),
        integer("server_parent_id"), integer("department_id"), integer("archive_id"), integer("group_id"),
        integer("limitation"), integer("root_requested")}},
      {"multi_upload_record",
       {key(), integer("block_size"), text("checksum"), text("local_path"), text("sha1"), integer("size"),
        integer("task_id"), text("upload_id"), text("upload_server"), text("upload_token")}},
  };
  s.indices = {
      {"index_task_parent_id", "task_record", "parent_id"},
      {"index_task_finish_time", "task_record", "finish_time"},
      {"index_task_is_normal_finished", "task_record", "is_normal_finished"},
      {"index_download_file_task_task_id", "download_file_record", "task_id"},
      {"index_upload_file_task_task_id", "upload_file_record", "task_id"},
      {"index_download_folder_task_task_id", "download_folder_record", "task_id"},
      {"index_upload_folder_task_task_id", "upload_folder_record", "task_id"},
      {"index_multi_upload_record_upload_id", "multi_upload_record", "upload_id"},
  };
  return s;
}

// Identifiers are quoted (an embedded quote doubled), so a name read from the file cannot
// change what a statement does.
std::string quote(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    // The name a"b comes out as "a""b".
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

const char* type_name(ColumnType type) { return type == ColumnType::integer ? "INTEGER" : "TEXT"; }

// The default is spliced in as it stands, so it must be a valid SQL literal: parent_id gives
// "parent_id" INTEGER NOT NULL DEFAULT 0. The same text serves ADD COLUMN, where SQLite accepts
// NOT NULL only with a non-NULL default.
std::string column_sql(const Column& column) {
  std::string sql = quote(column.name) + " " + type_name(column.type);
  if (column.primary_key) return sql + " PRIMARY KEY AUTOINCREMENT NOT NULL";
  return sql + " NOT NULL DEFAULT " + column.default_value;
}

// The unsigned char parameter matters: toupper is undefined for negative char values.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

// A default as SQLite reports it, without enclosing parentheses.
std::string normalise_default(std::string value) {
  while (value.size() >= 2 && value.front() == '(' && value.back() == ')') value = value.substr(1, value.size() - 2);
  return value;
}

struct ExistingColumn {
  std::string type;
  bool not_null = false;
  // Tells a column without a default from one whose default text is empty.
  bool has_default = false;
  std::string default_value;
  bool primary_key = false;
};

// An unknown table yields no rows rather than an error, so an empty map means the table does not
// exist. "notnull" is quoted because it is also an SQLite keyword.
std::map<std::string, ExistingColumn> existing_columns(SQLite::Database& db, const std::string& table) {
  std::map<std::string, ExistingColumn> columns;
  SQLite::Statement query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  query.bind(1, table);
  while (query.executeStep()) {
    ExistingColumn column;
    column.type = query.getColumn(1).getString();
    column.not_null = query.getColumn(2).getInt() != 0;
    column.has_default = !query.getColumn(3).isNull();
    column.default_value = column.has_default ? normalise_default(query.getColumn(3).getString()) : "";
    // pk is the column's 1-based position in the primary key, 0 when it is not part of it.
    column.primary_key = query.getColumn(4).getInt() != 0;
    columns.emplace(query.getColumn(0).getString(), std::move(column));
  }
  return columns;
}

bool differs(const Column& declared, const ExistingColumn& existing) {
  // Compared by name, ignoring case: "integer" matches INTEGER, while "INT" counts as different.
  if (upper(existing.type) != type_name(declared.type)) return true;
  if (existing.primary_key != declared.primary_key) return true;
  if (declared.primary_key) return false;  // an INTEGER PRIMARY KEY is never NULL and has no default
  // Defaults are compared as text: is_normal_finished declared with 1 differs from an existing
  // default of 0.
  return !existing.not_null || !existing.has_default || existing.default_value != declared.default_value;
}

// Rebuilds `table` from its declaration, keeping the rows' values of every declared column.
void rebuild_keeping_rows(SQLite::Database& db, const Table& table,
                          const std::map<std::string, ExistingColumn>& existing) {
  const std::string temp = table.name + "__rebuild";
  Table fresh{temp, table.columns};
  // A table left over from an interrupted rebuild would make the CREATE below fail.
  db.exec("DROP TABLE IF EXISTS " + quote(temp));
  db.exec(create_table_sql(fresh));
  std::string columns;
  for (const Column& column : table.columns) {
    if (existing.count(column.name) == 0) continue;
    if (!columns.empty()) columns += ", ";
    columns += quote(column.name);
  }
  // Naming the columns on both sides keeps values in the right place when the old table orders
  // them differently.
  db.exec("INSERT INTO " + quote(temp) + " (" + columns + ") SELECT " + columns + " FROM " + quote(table.name));
  // Must follow the copy and precede the rename, which needs the name free. The table's indices go
  // with it; sync_schema creates them again afterwards.
  db.exec("DROP TABLE " + quote(table.name));
  db.exec("ALTER TABLE " + quote(temp) + " RENAME TO " + quote(table.name));
}

SyncResult sync_table(SQLite::Database& db, const Table& table) {
  const auto existing = existing_columns(db, table.name);
  if (existing.empty()) {
    db.exec(create_table_sql(table));
    return SyncResult::new_table_created;
  }

  bool recreate = false;
  for (const Column& column : table.columns) {
    auto found = existing.find(column.name);
    // A missing ordinary column can be added later, but ALTER TABLE cannot add a primary key, so a
    // missing key forces recreation, as does any declared column that differs.
    if (found == existing.end() ? column.primary_key : differs(column, found->second)) {
      recreate = true;
      break;
    }
  }
  if (recreate) {
    LOG_WARN("table {} does not match its declaration: it is dropped and created anew, its rows are lost",
             table.name);
    db.exec("DROP TABLE " + quote(table.name));
    db.exec(create_table_sql(table));
    return SyncResult::dropped_and_recreated;
  }

  bool added = false;
  for (const Column& column : table.columns) {
    if (existing.count(column.name) != 0) continue;
    LOG_INFO("adding column {} to table {}", column.name, table.name);
    db.exec("ALTER TABLE " + quote(table.name) + " ADD COLUMN " + column_sql(column));
    added = true;
  }

  bool removed = false;
  // Walks the columns read before the additions; the added ones are declared, so none of them
  // could be dropped here.
  for (const auto& [name, column] : existing) {
    const bool declared = std::any_of(table.columns.begin(), table.columns.end(),
                                      [&name = name](const Column& c) { return c.name == name; });
    if (declared) continue;
    LOG_INFO("dropping column {} of table {}", name, table.name);
    try {
      db.exec("ALTER TABLE " + quote(table.name) + " DROP COLUMN " + quote(name));
    } catch (const SQLite::Exception& e) {
      // Columns SQLite cannot drop in place (indexed, unique, part of a key): rebuild the
      // table from its declaration with its rows.
      LOG_INFO("column {} of table {} cannot be dropped in place ({}), rebuilding the table", name, table.name,
               e.what());
      // The columns are read again because the additions and earlier drops have changed the table;
      // with the old map, values of just-added columns would not be copied. The rebuild leaves
      // only declared columns, so the loop ends.
      rebuild_keeping_rows(db, table, existing_columns(db, table.name));
      removed = true;
      break;
    }
    removed = true;
  }

  if (added && removed) return SyncResult::columns_added_and_removed;
  if (added) return SyncResult::columns_added;
  if (removed) return SyncResult::columns_removed;
  return SyncResult::already_in_sync;
}

}  // namespace

const Schema& task_schema() {
  // Allocated once and never destroyed, so the reference stays valid even while other static
  // objects are torn down.
  static const auto& schema = *new Schema(make_task_schema());
  return schema;
}

// Without IF NOT EXISTS, so the name must be free; sync_table and the rebuild see to that first.
std::string create_table_sql(const Table& table) {
  std::string sql = "CREATE TABLE " + quote(table.name) + " (";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += column_sql(table.columns[i]);
  }
  return sql + ")";
}

// Results are in the order of schema.tables. An SQLite error leaves as an exception, with the
// tables already handled staying changed unless the caller's transaction undoes them.
std::vector<SyncResult> sync_schema(SQLite::Database& db, const Schema& schema) {
  std::vector<SyncResult> results;
  results.reserve(schema.tables.size());
  for (const Table& table : schema.tables) results.push_back(sync_table(db, table));
  for (const Index& index : schema.indices) {
    // Restores indices lost with a dropped table. IF NOT EXISTS goes by name alone, so an index
    // whose column changes needs a new name to take effect on existing tables.
    db.exec("CREATE INDEX IF NOT EXISTS " + quote(index.name) + " ON " + quote(index.table) + " (" +
            quote(index.column) + ")");
  }
  return results;
}

}  // namespace tidewell::schema
