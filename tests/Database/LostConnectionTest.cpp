// The server drops our attachment (another attachment deletes it from
// MON$ATTACHMENTS): the handlers run once, no query is freed under a caller
// that still uses it, and the next connect works. Run under AddressSanitizer
// in the sanitizer build.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "DBTestSupport.h"
#include "tcprelay/TcpRelay.h"
#include "testutil/ThreadEndProbe.h"

namespace vorlak {
namespace {

constexpr const char* kRead = "select VAL_DATE from SYS_PROPERTIES where COMPONENT = :C and VAR = 'Database version'";
constexpr const char* kWrite = "update SYS_PROPERTIES set VAL_INT = :V where COMPONENT = 9";

class LostConnection : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        DatabaseTest::SetUp();
        Db().OnLostConnect = [this](TDatabase& db, const EFBError& e) {
            ++lost_;
            lostText_ = e.what();
            db.Close();  // as the service client does
        };
        Db().AddBeforeDisconnect([this] { ++beforeDisconnect_; });
    }
    // Another attachment deletes ours from MON$ATTACHMENTS; then we wait
    // until the server has really let it go (the shutdown runs
    // asynchronously, and a request that reaches the server while it is under
    // way may wait for ever).
    void KillOurAttachment() {
        TQueryPtr q = PrepareQuery("select current_connection from rdb$database");
        q->ExecQuery();
        const std::string id = std::to_string(q->Fields(0).AsInt64());
        FreeQuery(q, true);
        Tdb().DisconnectOthers();
        for (int i = 0; i < 500; ++i) {
            if (Tdb().Scalar("select count(*) from mon$attachments where mon$attachment_id = " + id) == "0") return;
            usleep(20000);
        }
        FAIL() << "the server kept the attachment";
    }
    int lost_ = 0;
    int beforeDisconnect_ = 0;
    std::string lostText_;
};

TEST_F(LostConnection, HandlersRunOnceAndCallersKeepUsableQueries) {
    TQueryHandle readHandle, writeHandle;
    TQueryPtr q = GetCachedQuery(readHandle, kRead, "grp_svc_client");
    q->ParamByName("C").SetInteger(8);
    q->ExecQuery();
    EXPECT_FALSE(q->Eof());
    CommitTransaction(q->Transaction());
    TQueryPtr w = GetCachedWriteQuery(writeHandle, kWrite, "");
    w->ParamByName("V").SetInteger(1);
    w->ExecQuery();  // an open write transaction when the connection goes
    TQueryPtr oneShot = PrepareQuery("select 1 from rdb$database");

    KillOurAttachment();

    // the caller's own query: the failing call frees every cached query,
    // this one included, while the caller still holds it
    try {
        q->ExecQuery();
        FAIL() << "the attachment is gone";
    } catch (const EFBError& e) {
        EXPECT_TRUE(e.IsLostConnection()) << e.what();
    }
    EXPECT_EQ(lost_, 1);
    EXPECT_EQ(beforeDisconnect_, 1);
    EXPECT_FALSE(lostText_.empty());
    EXPECT_FALSE(Db().Connected());
    EXPECT_EQ(readHandle.Value(), 0);
    EXPECT_EQ(writeHandle.Value(), 0);
    EXPECT_FALSE(CachedQueriesExist());
    EXPECT_TRUE(q->Freed());

    // everything the callers still hold gives clear errors, nothing crashes
    q->ParamByName("C").SetInteger(9);
    EXPECT_THROW(q->ExecQuery(), EDatabaseError);
    EXPECT_THROW(w->ExecQuery(), EDatabaseError);
    EXPECT_THROW(oneShot->ExecQuery(), EDatabaseError);
    EXPECT_FALSE(w->Transaction()->Active());
    EXPECT_NO_THROW(CommitTransaction(w->Transaction()));
    EXPECT_EQ(lost_, 1);

    // the next connect works and the owners prepare their queries anew
    Db().Open();
    TQueryPtr again = GetCachedQuery(readHandle, kRead, "grp_svc_client");
    EXPECT_EQ(readHandle.Value(), 1);
    again->ParamByName("C").SetInteger(8);
    again->ExecQuery();
    EXPECT_DOUBLE_EQ(again->Fields(0).AsDateTime(), 42777.0);
    CommitTransaction(again->Transaction());
    FreeQuery(oneShot, true);
    EXPECT_EQ(Tdb().Scalar("select VAL_INT from SYS_PROPERTIES where COMPONENT = 9"), std::nullopt);

    // a second loss reports again, once
    KillOurAttachment();
    EXPECT_THROW(again->ExecQuery(), EFBError);
    EXPECT_EQ(lost_, 2);
}

TEST_F(LostConnection, NoticedWhileFetchingAnOpenCursor) {
    TQueryHandle h;
    TQueryPtr q = GetCachedQuery(h, "select a.RDB$RELATION_NAME from RDB$RELATIONS a, RDB$RELATIONS b, RDB$RELATIONS c", "");
    q->ExecQuery();
    KillOurAttachment();
    EXPECT_THROW(
        {
            for (int i = 0; i < 1000000 && !q->Eof(); ++i) q->Next();
        },
        EDatabaseError);
    EXPECT_EQ(lost_, 1);
    EXPECT_EQ(h.Value(), 0);
    EXPECT_TRUE(q->Eof());
    EXPECT_EQ(q->FieldCount(), 1);
    EXPECT_TRUE(q->Fields(0).IsNull());
}

TEST_F(LostConnection, NoticedWhileFreeingAGroup) {
    TQueryHandle h;
    TQueryPtr w = GetCachedWriteQuery(h, kWrite, "grp_loadobj");
    w->ParamByName("V").SetInteger(2);
    w->ExecQuery();
    w.reset();
    KillOurAttachment();
    // the rollback inside notices the loss; the handler closes the database,
    // which frees the whole registry from inside this call
    EXPECT_THROW(FreeQueries("grp_loadobj"), EFBError);
    EXPECT_EQ(lost_, 1);
    EXPECT_EQ(h.Value(), 0);
    EXPECT_FALSE(Db().Connected());
    EXPECT_NO_THROW(FreeQueries(""));
}

TEST_F(LostConnection, WithoutAHandlerErrorsStayClearAndCloseWorks) {
    Db().OnLostConnect = nullptr;
    TQueryHandle h;
    TQueryPtr q = GetCachedQuery(h, kRead, "");
    KillOurAttachment();
    q->ParamByName("C").SetInteger(8);
    EXPECT_THROW(q->ExecQuery(), EFBError);
    EXPECT_TRUE(Db().Lost());
    // no request reaches the dead attachment any more (one could wait for ever)
    try {
        q->ExecQuery();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_STREQ(e.what(), "Database connection lost");  // raised by the unnamed query
    }
    EXPECT_THROW(NewTransaction()->StartTransaction(), EDatabaseError);
    EXPECT_EQ(lost_, 0);
    Db().Close();
    EXPECT_EQ(h.Value(), 0);
    EXPECT_NO_THROW(Db().Open());
}

// The server ends our attachment, we notice, close and attach anew, over and
// over (a nightly database shutdown does this once a day for years): nothing
// of the ended attachments stays open in the process.
TEST_F(LostConnection, EndedAttachmentsLeaveNoDescriptorsBehind) {
    auto openDescriptors = [] {
        int n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
             it.increment(ec))
            ++n;
        return n;
    };
    auto endAndAttachAgain = [&] {
        TQueryPtr q = PrepareQuery("select 1 from rdb$database");
        KillOurAttachment();
        EXPECT_THROW(q->ExecQuery(), EFBError);
        EXPECT_FALSE(Db().Connected());
        FreeQuery(q, true);
        Db().Open();
    };
    endAndAttachAgain();  // the test database's own attachment is made by now
    const int before = openDescriptors();
    for (int i = 0; i < 20; ++i) endAndAttachAgain();
    EXPECT_EQ(lost_, 21);
    EXPECT_EQ(openDescriptors(), before);
}

// The server goes silent in the middle of a request (the relay in front of it
// keeps the request): the call would wait for ever, and whoever holds DBLock
// with it. Abort, from another thread, ends it as a lost connection.
TEST(DatabaseAbort, EndsACallTheServerNeverAnswers) {
    using namespace std::chrono_literals;
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Empty, "dbabort");
    tcprelay::TcpRelay relay(testdb::ServerHost(), 3050);
    TDatabase db;
    db.Name = "DataModule1.Database";
    db.DBName = testdb::ServerHost() + "/" + std::to_string(relay.Port()) + ":" + tdb.FilePath();
    db.ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
    int lost = 0;
    db.OnLostConnect = [&](TDatabase&, const EFBError&) { ++lost; };
    db.Abort();  // not attached: nothing to cut
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        db.Open();
        EXPECT_NO_THROW(db.InfoValue(isc_info_reads));  // the relay passes requests on
    }

    relay.Hold();
    std::promise<std::string> outcome;
    std::thread caller([&] {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        try {
            db.InfoValue(isc_info_reads);
            outcome.set_value("answered");
        } catch (const EDatabaseError& e) {
            outcome.set_value(e.what());
        }
    });
    ASSERT_TRUE(relay.WaitHeld(20s));
    db.Abort();
    auto result = outcome.get_future();
    const bool ended = result.wait_for(20s) == std::future_status::ready;
    if (!ended) relay.Release();  // lets the call end, so the test does
    caller.join();
    ASSERT_TRUE(ended) << "the call still waits for the server";
    EXPECT_NE(result.get(), "answered");
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(db.Lost());
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    db.Close();  // without asking the silent server
    EXPECT_FALSE(db.Connected());
    db.Abort();  // released: nothing to cut
    relay.Release();
}

// An Abort that comes just as the attach has been taken over (a stop that
// cuts the database at that moment) is not lost: the new attachment is cut,
// and its first call fails as a lost connection.
TEST(DatabaseAbort, CutsAnAttachTakenOverJustThen) {
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Empty, "dbabortopen");
    TDatabase db;
    db.Name = "DataModule1.Database";
    db.DBName = testdb::ServerHost() + ":" + tdb.FilePath();
    db.ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
    int lost = 0;
    db.OnLostConnect = [&](TDatabase&, const EFBError&) { ++lost; };
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    SetAttachTakenOverHook([&db] { db.Abort(); });
    try {
        db.Open();
    } catch (...) {
        SetAttachTakenOverHook(nullptr);
        throw;
    }
    SetAttachTakenOverHook(nullptr);
    ASSERT_TRUE(db.Connected());
    EXPECT_THROW(db.InfoValue(isc_info_reads), EDatabaseError) << "the attachment was not cut";
    EXPECT_TRUE(db.Lost());
    EXPECT_EQ(lost, 1);
    db.Close();
    EXPECT_FALSE(db.Connected());
}

// Open returns only once its attach thread has ended, for an attach that
// succeeds and for one the server refuses: no thread of it is still ending
// when the caller goes on (or the process exits).
TEST(DatabaseOpen, ReturnsOnlyOnceItsAttachThreadHasEnded) {
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Empty, "dbattachjoin");
    struct Case {
        const char* what;
        std::string password;
        bool attaches;
    };
    const Case cases[] = {{"attached", tdb.Password(), true}, {"refused", tdb.Password() + "-wrong", false}};
    for (const Case& k : cases) {
        testutil::ThreadEndProbe probe;
        SetAttachThreadEndHook(probe.Hook());
        TDatabase db;
        db.Name = "DataModule1.Database";
        db.DBName = testdb::ServerHost() + ":" + tdb.FilePath();
        db.ConnectParams = {"user_name=" + tdb.User(), "password=" + k.password, "lc_ctype=WIN1257"};
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        bool attached = false;
        try {
            db.Open();
            attached = true;
        } catch (const EFBError&) {
        }
        probe.CallReturned();
        SetAttachThreadEndHook(nullptr);
        EXPECT_EQ(attached, k.attaches) << k.what;
        if (attached) db.Close();
        ASSERT_TRUE(probe.Held()) << k.what << ": the attach was not made on a thread of its own";
        EXPECT_FALSE(probe.ReturnedWhileHeld()) << k.what << ": Open returned while its attach thread still ran";
    }
}

}  // namespace
}  // namespace vorlak
