// One fresh database per GoogleTest suite: derive the suite's fixture from
// DatabaseSuite; the database is created (schema loaded) before the suite's
// first test and dropped after its last one. ctest runs each test in its own
// process, so there every test gets a database of its own.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "testdb/TestDatabase.h"

namespace vorlak::testdb {

class DatabaseSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { db_ = std::make_unique<TestDatabase>(); }
    static void TearDownTestSuite() { db_.reset(); }
    void SetUp() override { ASSERT_TRUE(db_) << "the suite's database was not created"; }
    static TestDatabase& Db() { return *db_; }

private:
    inline static std::unique_ptr<TestDatabase> db_;
};

}  // namespace vorlak::testdb
