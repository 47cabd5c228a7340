#pragma once
// Helpers shared by the task store suites: a store on a fresh file and a plain connection
// of the test's own to look at the file.
#include <SQLiteCpp/SQLiteCpp.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "transfer_manager/storage/transfer_task_storage.h"

namespace tidewell::test {

// Runs `sql` on a connection of its own and returns every row as text ("NULL" for null).
inline std::vector<std::vector<std::string>> query_rows(const std::string& db_path, const std::string& sql) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement statement(db, sql);
  std::vector<std::vector<std::string>> rows;
  while (statement.executeStep()) {
    std::vector<std::string> row;
    for (int i = 0; i < statement.getColumnCount(); ++i) {
      const auto column = statement.getColumn(i);
      row.push_back(column.isNull() ? "NULL" : column.getString());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

inline int64_t query_int(const std::string& db_path, const std::string& sql) {
  SQLite::Database db(db_path, SQLite::OPEN_READONLY);
  SQLite::Statement statement(db, sql);
  return statement.executeStep() ? statement.getColumn(0).getInt64() : -1;
}

inline void exec_sql(const std::string& db_path, const std::string& sql) {
  SQLite::Database db(db_path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(sql);
}

// Few connections so a suite's stores open quickly; the pool of 30 has its own tests.
inline DatabaseOptions small_pool(std::size_t count = 4) {
  DatabaseOptions options;
  options.connection_count = count;
  return options;
}

struct StoreOnFile {
  TempDir dir;
  std::string path = (dir / "tasks.db").string();
  std::unique_ptr<TransferTaskStorage> store;

  explicit StoreOnFile(const DatabaseOptions& options = small_pool())
      : store(std::make_unique<TransferTaskStorage>(path, options)) {}
};

}  // namespace tidewell::test
