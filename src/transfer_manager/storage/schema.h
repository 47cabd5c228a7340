#pragma once
// The task database's schema as a static description, and the step that brings an existing
// file in line with it.
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace tidewell::schema {

enum class ColumnType { integer, text };

struct Column {
  std::string name;
  ColumnType type;
  std::string default_value;  // SQL literal: "0" or "''"; empty for the primary key
  bool primary_key = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
};

struct Index {
  std::string name;
  std::string table;
  std::string column;
};

struct Schema {
  std::vector<Table> tables;
  std::vector<Index> indices;
};

// The six tables and eight indices of the task database.
const Schema& task_schema();

// CREATE TABLE text of a table.
std::string create_table_sql(const Table& table);

// What sync_schema did to one table.
enum class SyncResult { already_in_sync, new_table_created, columns_added, columns_removed,
                        columns_added_and_removed, dropped_and_recreated };

// Brings the database in line with `schema` without keeping undeclared data:
// - a missing table is created;
// - a table whose existing column differs from its declaration in type, NOT NULL, default or
//   primary key, or which lacks its primary key, is dropped and created anew (its rows are
//   lost; a warning is logged);
// - a missing column is added with ALTER TABLE ... ADD COLUMN ... NOT NULL DEFAULT;
// - an undeclared column is dropped (the table is rebuilt with its rows when SQLite cannot
//   drop it in place);
// - then every index is created if it does not exist.
// Runs on the caller's connection, inside the caller's transaction. Throws SQLite::Exception.
std::vector<SyncResult> sync_schema(SQLite::Database& db, const Schema& schema);

}  // namespace tidewell::schema
