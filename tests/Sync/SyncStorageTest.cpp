// Sync systems in the database: the view's round trip through the service's
// own statements, the clamp of odd stored values, and the schema's refusal
// to give an id of another kind of object to a sync system.
#include <gtest/gtest.h>

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Sync/DataModule.h"
#include "testdb/TestDatabaseSuite.h"

using namespace vorlak;

namespace {

class SyncStorage : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        // Wipes the view's rows and object 60 first, so ids 60, 61, 70, 71 and 72 start without
        // rows left by an earlier test.
        Db().Execute("DELETE FROM VW_SYNC_SYSTEMS");
        Db().Execute("DELETE FROM SYS_OBJECTS WHERE ID = 60");
        host.DisplayName = "Vorlak Sync Service";
        m = std::make_unique<TDataModule1>(nullptr, host, nullptr);
        m->dbDatabase.DBName = Db().ConnectionString();
        // The WIN1257 client charset is what lets the Ansi-converted name with non-ASCII letters
        // come back unchanged in the round-trip test.
        m->dbDatabase.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(),
                                       "lc_ctype=WIN1257"};
        // Collects the service's log warnings so a test can count them, as the out-of-range case
        // does.
        m->ServiceClient.OnSvcLogWarning = [this](const std::string& t) { warnings.push_back(t); };
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        m->dbDatabase.Open();
    }
    // Frees every query group before closing the connection, then drops the module only after the
    // lock's scope has ended.
    void TearDown() override {
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            FreeQueries("");
            m->dbDatabase.Close();
        }
        m.reset();
    }
    // Builds a local sync system carrying only the id, lets the module fill it from the database,
    // and frees the load group's queries so the next read starts afresh.
    TSysObjectPtr<TServerSyncSystem> Read(int32_t id) {
        auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
        s->SetId(id);
        m->LoadSyncSystem(s.get());
        FreeQueries("grp_loadobj");
        return s;
    }
    TServiceHostConfig host;
    std::unique_ptr<TDataModule1> m;
    std::vector<std::string> warnings;
};

TEST_F(SyncStorage, StoreReadAndDeleteThroughTheView) {
    // The two cases cover both ends: a disabled system with zero interval and null department and
    // color, then 65535 for port and interval with set values.
    struct Case {
        bool enabled;
        int32_t port;
        uint16_t interval;
        Variant department, color;
    } cases[] = {
        {false, 40000, 0, Variant::Null(), Variant::Null()},
        {true, 65535, 65535, Variant(int32_t(12)), Variant(int32_t(0x00FF00))},
    };
    for (const Case& k : cases) {
        auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
        // Both cases reuse id 70 with an add, so each read must show the values of the case just
        // saved.
        s->SetId(70);
        s->SetName(Ansi("Sąrašas"));
        s->SetHost("sync.local");
        s->SetPort(k.port);
        s->SetInterval(k.interval);
        s->SetPassword("secret");
        s->SetDepartment(k.department);
        s->SetColor(k.color);
        s->SetEnabled(k.enabled);
        m->ServiceClientObjectSave(s.get(), olaAdded);

        auto r = Read(70);
        EXPECT_EQ(r->Name(), Ansi("Sąrašas"));
        EXPECT_EQ(r->Enabled(), k.enabled);
        EXPECT_EQ(r->Host(), "sync.local");
        EXPECT_EQ(r->Port(), k.port);
        EXPECT_EQ(r->Interval(), k.interval);
        EXPECT_EQ(r->Password(), "secret");
        EXPECT_EQ(r->Department().IsNull(), k.department.IsNull());
        // Comparing AsInt64 too checks the stored number, not just whether both sides are null.
        EXPECT_EQ(r->Department().AsInt64(), k.department.AsInt64());
        EXPECT_EQ(r->Color().IsNull(), k.color.IsNull());
        EXPECT_EQ(r->Color().AsInt64(), k.color.AsInt64());
    }
    // A status row for id 70 is added so the delete below must remove it along with the object and
    // sync rows.
    Db().Execute("INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID, STATUS) VALUES (70, NULL)");
    auto s = Read(70);
    m->ServiceClientObjectSave(s.get(), olaDeleted);
    EXPECT_TRUE(Db().Query("SELECT ID FROM SYS_OBJECTS WHERE ID = 70").empty());
    EXPECT_TRUE(Db().Query("SELECT ID FROM SYNC_SYSTEMS WHERE ID = 70").empty());
    EXPECT_TRUE(Db().Query("SELECT OBJECT_ID FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = 70").empty());
}

TEST_F(SyncStorage, ARowOutOfTheObjectsRangeIsLimitedAndAMissingRowKeepsTheCoresValues) {
    // 70000 exceeds the 65535 that a uint16 interval can hold; the read must clamp it to 65535 and
    // log exactly one warning mentioning the range.
    Db().Execute("INSERT INTO VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL) "
                 "VALUES (71, 'Big', 1, 'h', 4702, 70000)");
    auto r = Read(71);
    EXPECT_EQ(r->Interval(), 65535);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("out of range"), std::string::npos);

    // Id 72 has no row, so the load must leave the host set beforehand untouched.
    auto none = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    none->SetId(72);
    none->SetHost("from the core");
    m->LoadSyncSystem(none.get());
    EXPECT_EQ(none->Host(), "from the core");
}

TEST_F(SyncStorage, AnIdOfAnotherKindIsNotTakenOver) {
    // Id 60 already belongs to an 'Area' object; saving a sync system under it must throw and
    // leave that row and the sync table as they were.
    Db().Execute("INSERT INTO SYS_OBJECTS (ID, OWNER_SERVICE_ID, TYPE_NAME, NAME) VALUES (60, 0, 'Area', 'Hall')");
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->SetId(60);
    s->SetName("Intruder");
    EXPECT_THROW(m->ServiceClientObjectSave(s.get(), olaAdded), std::exception);
    auto row = Db().Query("SELECT OWNER_SERVICE_ID, TYPE_NAME, NAME FROM SYS_OBJECTS WHERE ID = 60");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], std::optional<std::string>("0"));
    EXPECT_EQ(row[0][1], std::optional<std::string>("Area"));
    EXPECT_EQ(row[0][2], std::optional<std::string>("Hall"));
    EXPECT_TRUE(Db().Query("SELECT ID FROM SYNC_SYSTEMS WHERE ID = 60").empty());
    // A sync system's own row is still updated as before.
    s->SetId(61);
    m->ServiceClientObjectSave(s.get(), olaAdded);
    s->SetName("Renamed");
    m->ServiceClientObjectSave(s.get(), oaChanged);
    EXPECT_EQ(Db().Scalar("SELECT NAME FROM VW_SYNC_SYSTEMS WHERE ID = 61"), std::optional<std::string>("Renamed"));
}

}  // namespace
