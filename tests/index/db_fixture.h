// Test helpers for the catalog: a migrated catalog in a temporary folder.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "index/db.h"
#include "index/db_internal.h"
#include "testing/temp_tree.h"

namespace zelvora::index::testing {

using zelvora::testing::TempTree;

// Opens and migrates a catalog at path; fails the test on error.
inline std::shared_ptr<DB> OpenMigrated(const std::string& path) {
  auto db = DB::Open(path);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().text());
  if (!db) return nullptr;
  Error err = (*db)->Migrate(Context::Background());
  EXPECT_FALSE(err) << err.text();
  return *db;
}

// Runs sql (no parameters) on a pooled connection; fails the test on error.
inline void ExecSQL(DB& db, const std::string& sql) {
  auto conn = index::PoolOf(db)->Acquire(Context::Background());
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  Error err = (*conn)->Exec(sql);
  ASSERT_FALSE(err) << err.text() << "\n" << sql;
}

// The first column of the first row of sql, as text ("" for no row).
inline std::string QueryText(DB& db, const std::string& sql) {
  auto conn = index::PoolOf(db)->Acquire(Context::Background());
  EXPECT_TRUE(conn.has_value());
  if (!conn) return "";
  auto st = (*conn)->PrepareOnce(sql);
  EXPECT_TRUE(st.has_value()) << st.error().text() << "\n" << sql;
  if (!st) return "";
  auto row = st->Step();
  EXPECT_TRUE(row.has_value()) << row.error().text();
  if (!row || !*row) return "";
  return st->Text(0);
}

}  // namespace zelvora::index::testing
