// Test support: a temporary folder with a database file made from the fixture schema, and raw
// statements to arrange rows and to look at what a write stored.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/tempfolder.h"

namespace common::db::sqlite::testing {

class TempDB {
 public:
  explicit TempDB(bool withSchema = true) : dir_(tmp_.Path()) {
    path_ = dir_ + "/agent_packages_status.db";
    if (withSchema) {
      std::ifstream in(TOVRIN_SOURCE_DIR "/tests/fixtures/schema.sql");
      std::stringstream schema;
      schema << in.rdbuf();
      exec(schema.str());
    }
  }
  TempDB(const TempDB&) = delete;
  TempDB& operator=(const TempDB&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // Runs statements; a failure fails the test.
  void exec(const std::string& sql) const {
    sqlite3* db = open();
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << "exec failed: " << (message ? message : "") << "\n" << sql;
    }
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // The rows of a query: columns joined by "|", rows by "\n", NULL as "NULL".
  std::string query(const std::string& sql) const {
    sqlite3* db = open();
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "query failed: " << sqlite3_errmsg(db) << "\n" << sql;
    } else {
      bool firstRow = true;
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        if (!firstRow) out += '\n';
        firstRow = false;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i > 0) out += '|';
          if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
            out += "NULL";
          } else {
            auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
            if (p != nullptr) out.append(p, sqlite3_column_bytes(stmt, i));
          }
        }
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }

 private:
  sqlite3* open() const {
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) ADD_FAILURE() << "open failed";
    return db;
  }

  testfiles::TempFolder tmp_{"tovrin-db"};
  std::string dir_;
  std::string path_;
};

}  // namespace common::db::sqlite::testing
