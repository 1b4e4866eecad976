// Helpers of the database tests: our own attachment to a fresh test database.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Database/DBUtils.h"
#include "testdb/TestDatabase.h"

namespace vorlak::dbtest {

// An attachment through our layer to the test database (WIN1257, dialect 3).
inline std::unique_ptr<TDatabase> OpenDatabase(const testdb::TestDatabase& tdb, const std::string& name = "DataModule1.Database") {
    auto db = std::make_unique<TDatabase>();
    db->Name = name;
    db->DBName = tdb.ConnectionString();
    db->ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    db->Open();
    return db;
}

// A test with a fresh database (schema loaded) and our attachment set as the
// default database; DBLock is held for the whole test body, as every user of
// the layer holds it.
class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetDBLockCheck(true);
        tdb_ = std::make_unique<testdb::TestDatabase>(testdb::TestDatabase::Content::Schema, "dblayer");
        db_ = OpenDatabase(*tdb_);
        lock_ = std::make_unique<std::lock_guard<TDebugCriticalSection>>(DBLock);
        SetDefaultDatabase(db_.get());
    }
    void TearDown() override {
        FreeQueries("");
        SetDefaultDatabase(nullptr);
        db_->Close();
        db_.reset();
        lock_.reset();
        tdb_.reset();
    }
    testdb::TestDatabase& Tdb() { return *tdb_; }
    TDatabase& Db() { return *db_; }

    std::unique_ptr<testdb::TestDatabase> tdb_;
    std::unique_ptr<TDatabase> db_;
    std::unique_ptr<std::lock_guard<TDebugCriticalSection>> lock_;
};

}  // namespace vorlak::dbtest
