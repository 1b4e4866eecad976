// The event-log buffer's flush-and-wait on the real database: rows written
// within the call on the owner thread (also behind a refused row), a waiting
// caller on another thread, and a return without loss while offline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreClient/ServiceClient.h"
#include "Database/DBUtils.h"
#include "testdb/TestDatabaseSuite.h"

using namespace vorlak;

namespace {

class SyncLogFlush : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        Db().Execute("DELETE FROM LOG");
        db.DBName = Db().ConnectionString();
        db.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(), "lc_ctype=WIN1257"};
        SetDefaultDatabase(&db);
        client = std::make_unique<TServiceClient>();
        client->ServiceID = 3;
        client->Database = &db;
        client->OnSvcLogError = [this](const std::string& t) { errors.push_back(t); };
        client->LogBuffer().BatchTimeout = 600000;  // only the flush writes
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        db.Open();
        client->LogBuffer().SetOnline(true);
    }
    void TearDown() override {
        client.reset();
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            FreeQueries("");
            if (db.Connected()) db.Close();
        }
        SetDefaultDatabase(nullptr);
    }
    size_t Rows(const std::string& where = "1=1") {
        return Db().Query("SELECT ID FROM LOG WHERE " + where).size();
    }
    TDatabase db;
    std::unique_ptr<TServiceClient> client;
    std::vector<std::string> errors;
};

TEST_F(SyncLogFlush, OnTheOwnerThreadTheRowsAreWrittenWithinTheCallAlsoBehindARefusedOne) {
    std::vector<Variant> bad(14, Variant::Null());
    bad[0] = Variant(int32_t(3));
    bad[5] = Variant("not a code");  // EVENT_CODE
    client->AddLogRecord(0, bad);
    client->LogObjectEvent(300, Variant(int32_t(50)), std::string());
    ASSERT_TRUE(client->LogBuffer().FlushAndWait(false));
    EXPECT_EQ(Rows("EVENT_CODE = 300 AND OBJECT_ID = 50 AND USER_ID = -1 AND PRIORITY IS NULL"), 1u);
    EXPECT_EQ(client->LogBuffer().Count(), 0u);
    EXPECT_EQ(errors.size(), 1u);  // the refused row is reported
    EXPECT_TRUE(client->LogBuffer().Online());

    // An empty queue: returns at once and stays online; with goOffline the buffer goes offline.
    ASSERT_TRUE(client->LogBuffer().FlushAndWait(false));
    EXPECT_TRUE(client->LogBuffer().Online());
    ASSERT_TRUE(client->LogBuffer().FlushAndWait(true));
    EXPECT_FALSE(client->LogBuffer().Online());
}

TEST_F(SyncLogFlush, AnotherThreadWaitsForTheOwnersFlush) {
    std::atomic<int> result{-1};
    std::thread other([&] {
        client->LogObjectEvent(301, Variant(int32_t(51)), std::string());
        result = client->LogBuffer().FlushAndWait(false, 10000) ? 1 : 0;
    });
    while (result.load() < 0) {
        client->LogBuffer().ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    other.join();
    EXPECT_EQ(result.load(), 1);
    EXPECT_EQ(Rows("EVENT_CODE = 301"), 1u);

    // Nobody handles the owner's messages: the waiting caller gives up at its limit.
    std::thread late([&] { result = client->LogBuffer().FlushAndWait(false, 50) ? 1 : 0; });
    late.join();
    EXPECT_EQ(result.load(), 0);
}

TEST_F(SyncLogFlush, OfflineTheCallReturnsAndTheRowsStayQueued) {
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        FreeQueries("");
        db.Close();
    }
    client->LogObjectEvent(302, Variant(int32_t(52)), "3");
    EXPECT_TRUE(client->LogBuffer().FlushAndWait(false));
    EXPECT_EQ(client->LogBuffer().Count(), 1u);
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        db.Open();
    }
    EXPECT_TRUE(client->LogBuffer().FlushAndWait(false));
    EXPECT_EQ(Rows("EVENT_CODE = 302 AND PARAM1 = '3'"), 1u);
}

}  // namespace
