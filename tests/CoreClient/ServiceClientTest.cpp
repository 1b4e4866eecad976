// A test service built on TServiceClient, run against the simulated core over
// loopback and a fresh database on the real Firebird server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "Foundation/CodePage.h"
#include "Foundation/IntegerLists.h"
#include "Platform/CrashReport.h"
#include "Foundation/Debug.h"
#include "Foundation/DebugPipe.h"
#include "debugviewer/DebugViewer.h"
#include "tcprelay/TcpRelay.h"
#include "testdb/TestDatabaseSuite.h"
#include "testutil/NoNewThreads.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace vorlak;
using namespace vorlak::corepeer;
using namespace std::chrono_literals;

namespace {

std::atomic<uint32_t> gTick{5000000};
uint32_t FakeTick() { return gTick.load(); }

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 8000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(3ms);
    }
    return pred();
}

std::string ListAction(TCustomSysObject& o, uint8_t action = 4) {
    TBufferProtocol b(64);
    TSysObjectList::ObjectSaveToBuffer(&o, action, b);
    return b.Bytes();
}

TSysObjectPtr<TGeneralSysObject> General(int32_t id, const std::string& type, uint8_t owner, const std::string& name) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(id);
    o->SetTypeName(type);
    o->SetOwnerServiceID(owner);
    o->SetName(name);
    return o;
}

// The core's list for service 8: its own service object, another service,
// one object of its own and one of the core.
std::string CoreObjects(bool withOwnService = true, uint8_t ownServiceOwner = 8,
                        const Variant& stationDescription = Variant()) {
    auto own = TCustomSysObject::Create<TSysService>();
    own->SetId(8);
    own->SetOwnerServiceID(ownServiceOwner);
    own->SetName("VorMon");
    auto paradox = TCustomSysObject::Create<TSysService>();
    paradox->SetId(4);
    paradox->SetName("Paradox");
    auto mine = General(100, "Station", 8, "Station 1");
    if (!stationDescription.IsEmpty()) mine->SetDescription(stationDescription);
    auto core = General(101, "Area", 0, "Area 1");
    TBufferProtocol b(64);
    b.WriteInteger(withOwnService ? 4 : 3);
    if (withOwnService) b.WriteBytes(ListAction(*own));
    b.WriteBytes(ListAction(*paradox));
    b.WriteBytes(ListAction(*mine));
    b.WriteBytes(ListAction(*core));
    return b.Bytes();
}

class ServiceClientTest : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        reportFile = "/tmp/vorlak-bugreport-" + std::to_string(::getpid()) + ".txt";
        std::remove(reportFile.c_str());
        SetCrashReportFile(reportFile);
        Db().Execute("DELETE FROM LOG");  // the suite's tests share one database
        peer.Start();
        LoginPolicy login;
        login.ini = "[General]\r\nName = VorMon\r\n";
        login.expectedPassword = "core-pw";
        peer.SetLogin(login);
        peer.SetObjects(CoreObjects());

        db.DBName = Db().ConnectionString();
        db.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(), "lc_ctype=WIN1257"};
        version.SetLastKnownDBVersion(EncodeDate(2017, 2, 11));

        client = std::make_unique<TServiceClient>();
        TServiceClient& c = *client;
        c.ServiceID = 8;
        c.Database = &db;
        c.CorePort = peer.Port();
        c.CorePassword = "core-pw";
        c.ServiceLanguage = "lt";
        c.ConnectRetry = 200;
        c.SetDBUpdateDate(&version);
        c.CoreTimings.Slice = 5;
        c.CoreTimings.RetryShort = 200;
        c.CoreTimings.RetryLong = 600;
        c.CoreTimings.LostDelayBase = 50;
        c.CoreTimings.LostDelayStep = 1;
        c.CoreTimings.StopGrace = 1000;
        c.OnWork = [this] {
            ++works;
            if (ready) client->AcceptingCommands = true;
            if (workAction) workAction();
        };
        c.OnGetServiceConfig = [](TSysService* so) {
            so->SetVersionMajor(2);
            so->SetVersionMinor(5);
            so->SetBuildDate(46080.0845334028);
            so->ServiceConfig().Clear();
            so->ServiceConfig().WriteDouble(46080.0845334028);
            so->ServiceConfig().WriteDouble(EncodeDate(2017, 2, 11));
        };
        c.OnSvcLogInfo = [this](const std::string& t) { AddText("I:" + t); };
        c.OnSvcLogWarning = [this](const std::string& t) { AddText("W:" + t); };
        c.OnSvcLogError = [this](const std::string& t) { AddText("E:" + t); };
    }
    void TearDown() override {
        StopService();
        client.reset();
        peer.Stop();
        SetCrashReportFile("");
        std::remove(reportFile.c_str());
    }
    std::string Report() {
        std::ifstream f(reportFile);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    void StartService() {
        runner = std::thread([this] {
            try {
                client->Run();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> g(lock);
                runError = ExceptionClassName(e) + ": " + e.what();
            }
            finished = true;
        });
    }
    void StopService() {
        if (!runner.joinable()) return;
        client->Stop();
        runner.join();
    }
    void AddText(const std::string& t) {
        std::lock_guard<std::mutex> g(lock);
        texts.push_back(t);
    }
    std::vector<std::string> Texts() {
        std::lock_guard<std::mutex> g(lock);
        return texts;
    }
    size_t CountTexts(const std::string& prefix) {
        size_t n = 0;
        for (const auto& t : Texts())
            if (t.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    bool Online() { return WaitUntil([&] { return works.load() > 0; }); }

    TCorePeer peer;
    TDatabase db;
    TDBUpdateDate version;
    std::unique_ptr<TServiceClient> client;
    std::thread runner;
    std::atomic<int> works{0};
    std::atomic<bool> ready{true};
    std::atomic<bool> finished{false};
    std::function<void()> workAction;
    std::mutex lock;
    std::vector<std::string> texts;
    std::string runError;
    std::string reportFile;
    // What the service's threads write through a test's callbacks lives here,
    // not on the test's stack: the service runs until TearDown stops it,
    // after the test body has returned.
    std::atomic<int> failing{0};
    std::atomic<int> quits{0};
    std::atomic<int> lost{0};
    std::vector<int32_t> created;     // guarded by lock
    std::vector<std::string> saved;   // guarded by lock
    std::vector<int32_t> Created() {
        std::lock_guard<std::mutex> g(lock);
        return created;
    }
    std::vector<std::string> Saved() {
        std::lock_guard<std::mutex> g(lock);
        return saved;
    }
};

}  // namespace

TEST_F(ServiceClientTest, GoesOnlineReturnsItsObjectsAndSubscribes) {
    client->OnObjectCreate = [this](TBufferProtocol& b, TGeneralSysObject* test) -> TCustomSysObject* {
        {
            std::lock_guard<std::mutex> g(lock);
            created.push_back(test->Id());
        }
        if (test->TypeName() != "Station") return nullptr;
        auto o = TCustomSysObject::Create<TGeneralSysObject>();
        o->LoadFromBuffer(b);
        return o.release();
    };
    client->OnRegisterCommands = [this] { client->RegisterEvent("SysObjectStatus", 0, [](pVorEvent) {}); };
    StartService();
    ASSERT_TRUE(Online());

    auto logins = peer.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].serviceId, 8);
    EXPECT_EQ(logins[0].version, "1.9");
    EXPECT_EQ(logins[0].password, "core-pw");
    {
        std::lock_guard<std::mutex> g(client->ConfigLock);
        auto* general = client->Config.Find("general");
        ASSERT_NE(general, nullptr);
        EXPECT_EQ((*general)[0], "Name=VorMon");
    }
    EXPECT_EQ(Created(), (std::vector<int32_t>{8, 4, 100, 101}));  // in the order of the core's list
    EXPECT_EQ(peer.CountFrames("GetSysObjects"), 1u);
    ASSERT_EQ(peer.CountFrames("SetSysObjects"), 1u);

    // Exactly the own objects go back: the service object (8) and the station (100).
    TBufferProtocol set(peer.LastSetSysObjects());
    ASSERT_EQ(set.ReadInteger(), 2);
    ASSERT_EQ(set.ReadByte(), 4);
    auto so = TCustomSysObject::Create<TSysService>();
    so->LoadFromBuffer(set);
    EXPECT_EQ(so->Id(), 8);
    EXPECT_EQ(so->VersionMajor(), 2);
    EXPECT_EQ(so->VersionMinor(), 5);
    EXPECT_DOUBLE_EQ(so->BuildDate(), 46080.0845334028);
    EXPECT_EQ(so->ServiceConfig().GetSize(), 16);  // [Double build date][Double database version]
    EXPECT_TRUE(so->Online());
    EXPECT_EQ(so->State(), ssConnected);
    EXPECT_EQ(so->StatusText(), Ansi("prisijungta"));
    ASSERT_EQ(set.ReadByte(), 4);
    EXPECT_EQ(set.ReadInteger(), 100);

    // The service is online before its subscription has reached the core.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Subscriptions().size() == 2; }, 30000));
    auto subs = peer.Subscriptions();
    EXPECT_EQ(subs, (std::vector<std::pair<uint8_t, std::string>>{{0, "SysObjectStatus"}, {0, "CoreQuit"}}));
    EXPECT_EQ(CountTexts("I:VorMon is now online!"), 1u);
    EXPECT_TRUE(peer.Violations().empty());

    StopService();
    ASSERT_TRUE(peer.WaitClosed());
    EXPECT_EQ(peer.CountFrames("Quit"), 1u);
    EXPECT_EQ(CountTexts("I:VorMon is now offline!"), 1u);  // a requested stop is no warning
    EXPECT_EQ(CountTexts("W:VorMon is now offline!"), 0u);
    EXPECT_TRUE(runError.empty()) << runError;
}

TEST_F(ServiceClientTest, CommandsEventsSetSysObjectAndTheUserContext) {
    ready = false;
    client->OnObjectCreate = [](TBufferProtocol& b, TGeneralSysObject* test) -> TCustomSysObject* {
        if (test->TypeName() != "Station") return nullptr;
        auto o = TCustomSysObject::Create<TGeneralSysObject>();
        o->LoadFromBuffer(b);
        return o.release();
    };
    client->OnObjectSave = [this](TCustomSysObject* o, TObjectAction a) {
        std::lock_guard<std::mutex> g(lock);
        saved.push_back(o->Name());
    };
    client->OnGetCommandInfo = [](pVorCommand c, TVorCommandInfo& info) { info = c->Name == "WhoAmI" ? 1 : 0; };
    client->OnRegisterCommands = [this] {
        client->RegisterCommand("WhoAmI", [this](pVorCommand c) {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            TQueryPtr q = PrepareQuery("select rdb$get_context('USER_SESSION', 'USER_ID') from rdb$database",
                                       NewTransaction(&db), &db);
            q->ExecQuery();
            c->Reply.WriteString(q->Fields(0).AsString());
            FreeQuery(q, true);
            EXPECT_EQ(client->CurrentCommand(), c);
        });
    };
    StartService();
    ASSERT_TRUE(Online());

    auto updated = General(100, "Station", 8, "Station 1 renamed");
    TBufferProtocol action(64);
    TSysObjectList::ObjectSaveToBuffer(updated.get(), 1, action);
    ASSERT_TRUE(peer.PushCommand(0, 77, "SetSysObject", action.Bytes()));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 1; }));
    EXPECT_EQ(peer.Returns()[0].result.kind, 3);
    EXPECT_EQ(peer.Returns()[0].result.error, "VorMon is not ready! Try again later.");
    EXPECT_TRUE(Saved().empty());

    ready = true;
    ASSERT_TRUE(WaitUntil([&] { return client->AcceptingCommands.load(); }));
    ASSERT_TRUE(peer.PushBatch({{true, 0, 77, "SetSysObject", action.Bytes()},
                                {true, 0, 12345, "WhoAmI", ""},
                                {true, 0, 1, "Unknown", ""}}));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 4; }));
    auto r = peer.Returns();
    EXPECT_EQ(r[1].commandName, "SetSysObject");
    EXPECT_EQ(r[1].result.kind, 0);
    EXPECT_EQ(Saved(), std::vector<std::string>{"Station 1 renamed"});
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("SysObjectConfig") == 1; }));
    EXPECT_EQ(r[2].commandName, "WhoAmI");
    TBufferProtocol who(r[2].result.data);
    EXPECT_EQ(who.ReadString(), "12345");
    EXPECT_EQ(r[3].result.error, "Unknown command: \"Unknown\"!");
    EXPECT_TRUE(peer.Violations().empty());
}

TEST_F(ServiceClientTest, AnUpdateThatChangesOnlyTheKindOfANumberIsNoChange) {
    peer.SetObjects(CoreObjects(true, 8, Variant(int64_t(5))));
    client->OnObjectCreate = [](TBufferProtocol& b, TGeneralSysObject* test) -> TCustomSysObject* {
        if (test->TypeName() != "Station") return nullptr;
        auto o = TCustomSysObject::Create<TGeneralSysObject>();
        o->LoadFromBuffer(b);
        return o.release();
    };
    StartService();
    ASSERT_TRUE(Online());
    ASSERT_TRUE(WaitUntil([&] { return client->AcceptingCommands.load(); }));
    auto update = [&](const Variant& description) {
        auto station = General(100, "Station", 8, "Station 1");
        station->SetDescription(description);
        TBufferProtocol action(64);
        TSysObjectList::ObjectSaveToBuffer(station.get(), 1, action);
        return action.Bytes();
    };
    // The same number as an Int32, then a different one: only the second is a change.
    ASSERT_TRUE(peer.PushBatch({{true, 0, 77, "SetSysObject", update(Variant(int32_t(5)))},
                                {true, 0, 77, "SetSysObject", update(Variant(int32_t(6)))}}));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 2; }));
    EXPECT_EQ(peer.Returns()[0].result.kind, 0);
    EXPECT_EQ(peer.Returns()[1].result.kind, 0);
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("SysObjectConfig") >= 1; }));
    EXPECT_EQ(peer.CountFrames("SysObjectConfig"), 1u);  // frames come in order: none came for the first
}

TEST_F(ServiceClientTest, EventLogRowsAreBatchedCutAndAFailingRowIsDropped) {
    StartService();
    ASSERT_TRUE(Online());
    std::string longText(201, 'x');
    std::thread other([&] { client->LogMessage(0, "from another thread", 5); });
    other.join();
    client->LogMessage(2, longText, -1, "", "p3");
    client->LogEvent(Variant::Null(), Variant::Null(), 1, 1, 500, Variant("not a number"), Variant::Null(), "bad row");
    client->LogMessage(1, "behind the bad row", 1);
    ASSERT_TRUE(WaitUntil([&] { return CountTexts("E:Log buffer failed to write a record: ") == 1; }));
    client->LogMessage(1, "next", 1);
    ASSERT_TRUE(WaitUntil([&] {
        auto v = Db().Scalar("SELECT COUNT(*) FROM LOG WHERE COMPONENT_ID = 8 AND EVENT_CODE = 11");
        return v && *v == "4";
    }));
    auto rows = Db().Query("SELECT PARAM1, PRIORITY, PARAM2, PARAM3, USER_ID FROM LOG WHERE COMPONENT_ID = 8 ORDER BY ID");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>("from another thread"));
    EXPECT_FALSE(rows[0][1].has_value());  // priority 0 is NULL
    EXPECT_EQ(rows[1][0], std::optional<std::string>(std::string(200, 'x')));
    EXPECT_FALSE(rows[1][2].has_value());  // empty PARAM2 is NULL
    EXPECT_EQ(rows[1][3], std::optional<std::string>("p3"));
    EXPECT_EQ(rows[1][4], std::optional<std::string>("-1"));
    EXPECT_EQ(rows[2][0], std::optional<std::string>("behind the bad row"));
    EXPECT_EQ(rows[3][0], std::optional<std::string>("next"));
    auto t = Texts();
    for (const auto& s : t)
        if (s.rfind("E:Log buffer", 0) == 0) {
            EXPECT_NE(s.find("  bad row\r\n"), std::string::npos) << s;
        }
}

TEST_F(ServiceClientTest, AnOrderlyStopWritesTheQueuedRowsFirst) {
    client->LogBuffer().BatchTimeout = 60000;  // no batch would come on its own
    StartService();
    ASSERT_TRUE(Online());
    client->LogMessage(1, "last words", -1);
    StopService();
    EXPECT_FALSE(client->StoppedByFatalError());
    auto v = Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'last words'");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "1");
}

// A host out of threads at the stop leaves the stop without its guard, not
// without its steps: the queued rows are written and the service ends as an
// orderly stop.
TEST_F(ServiceClientTest, AStopTheHostGivesNoGuardThreadStillWritesTheQueuedRows) {
    client->LogBuffer().BatchTimeout = 60000;  // no batch would come on its own
    StartService();
    ASSERT_TRUE(Online());
    client->LogMessage(1, "last words without a guard", -1);
    {
        testutil::NoNewThreads refused;
        EXPECT_NO_THROW(client->Stop());
        runner.join();
    }
    EXPECT_FALSE(client->StoppedByFatalError());
    auto v = Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'last words without a guard'");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "1");
    auto t = Texts();
    EXPECT_TRUE(std::any_of(t.begin(), t.end(), [](const std::string& s) {
        return s.rfind("W:The stop is not guarded: no thread for its guard (", 0) == 0;
    }));
}

// The host has no thread for the core connection when the service sets it
// up: the service says so, stays up and sets it up again once the host has
// threads again, instead of ending as if by a fatal error.
TEST_F(ServiceClientTest, ACoreConnectionTheHostGivesNoThreadIsSetUpAgainLater) {
    std::optional<testutil::NoNewThreads> refused;
    std::atomic<bool> refusing{false};
    client->OnDBConnected = [&] {  // the last step before the core connection is set up
        if (!refusing.exchange(true)) refused.emplace();
    };
    StartService();
    auto errorShown = [&] {
        auto t = Texts();
        return std::any_of(t.begin(), t.end(), [](const std::string& s) {
            return s.rfind("E:Error setting up the core connection\r\n", 0) == 0 &&
                   s.find("Retrying..") != std::string::npos;
        });
    };
    bool shown = WaitUntil([&] { return errorShown() || finished.load(); });
    refused.reset();  // the host has threads again
    EXPECT_TRUE(shown);
    EXPECT_TRUE(errorShown()) << runError;
    EXPECT_FALSE(finished.load()) << runError;
    ASSERT_TRUE(Online());
    EXPECT_EQ(peer.Logins().size(), 1u);
    StopService();
    EXPECT_FALSE(client->StoppedByFatalError());
    EXPECT_TRUE(runError.empty()) << runError;
}

// The server goes silent while the service thread writes a log batch: the
// write would wait for ever, and the stop with it. The stop cuts the
// connection; what the server does after the cut must not hold the stop
// again, so the stop opens no new connection for the rows still queued.
namespace {

struct SilentDatabaseCase {
    const char* name;
    bool answersAfterTheCut;  // after the cut the server answers a new attach, then goes silent again
};

void PrintTo(const SilentDatabaseCase& c, std::ostream* os) { *os << c.name; }

class AStopCutsTheConnectionOfADatabaseThatNeverAnswers
    : public ServiceClientTest,
      public ::testing::WithParamInterface<SilentDatabaseCase> {
protected:
    // Used by OnDBConnected: members, so that they outlive a service that
    // TearDown stops after a test body has returned early.
    std::unique_ptr<tcprelay::TcpRelay> relay;
    std::atomic<int> attaches{0};
    std::atomic<bool> holdOnAttach{false};
};

}  // namespace

TEST_P(AStopCutsTheConnectionOfADatabaseThatNeverAnswers, AndTheStopEnds) {
    const SilentDatabaseCase& k = GetParam();
    relay = std::make_unique<tcprelay::TcpRelay>(testdb::ServerHost(), 3050);
    db.DBName = testdb::ServerHost() + "/" + std::to_string(relay->Port()) + ":" + Db().FilePath();
    db.ConnectTimeout = 2;
    client->LogBuffer().BatchTimeout = 0;
    client->StopCutAfter = 1000;
    client->OnDBConnected = [this] {
        ++attaches;
        if (holdOnAttach) relay->Hold();
    };
    StartService();
    ASSERT_TRUE(Online());
    client->LogMessage(1, "first", -1);
    ASSERT_TRUE(WaitUntil([&] { return Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'first'") == "1"; }));
    relay->Hold();
    client->LogMessage(1, "held", -1);
    ASSERT_TRUE(relay->WaitHeld(20s));

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopService();
        stopped = true;
    });
    if (k.answersAfterTheCut) {
        const bool cut = WaitUntil(
            [&] { return CountTexts("W:The stop still waits") == 1 && relay->Connections() == 0; }, 20000ms);
        EXPECT_TRUE(cut) << "the stop did not cut the connection";
        holdOnAttach = true;
        relay->Release();
    }
    const bool ended = WaitUntil([&] { return stopped.load(); }, 30000ms);
    holdOnAttach = false;
    relay->Release();  // lets a stop that still waits end, so the test does
    stopper.join();
    EXPECT_TRUE(ended) << "the stop waited for the silent database";
    EXPECT_EQ(CountTexts("W:The stop still waits for the database after 1 s: its connection is cut"), 1u);
    EXPECT_EQ(attaches.load(), 1) << "the stop attached again after the cut";
    EXPECT_EQ(CountTexts("W:1 event-log row(s) could not be written before the stop"), 1u);
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'held'"), std::optional<std::string>("0"));
    EXPECT_FALSE(db.Connected());
}

INSTANTIATE_TEST_SUITE_P(
    ServiceClientTest, AStopCutsTheConnectionOfADatabaseThatNeverAnswers,
    ::testing::Values(SilentDatabaseCase{"TheServerStaysSilent", false},
                      SilentDatabaseCase{"TheServerAnswersAnAttachAfterTheCutThenStalls", true}),
    [](const ::testing::TestParamInfo<SilentDatabaseCase>& info) { return std::string(info.param.name); });

// The server answers the opening exchange of an attach, then never the
// attach itself; the connect time-out does not end that wait. The stop gives
// the attach up, and once the server answers after all, what it attached is
// detached again.
TEST_F(ServiceClientTest, AStopEndsAnAttachTheServerNeverAnswers) {
    tcprelay::TcpRelay relay(testdb::ServerHost(), 3050);
    db.DBName = testdb::ServerHost() + "/" + std::to_string(relay.Port()) + ":" + Db().FilePath();
    db.ConnectTimeout = 2;
    client->StopCutAfter = 1000;
    relay.Hold();
    StartService();
    ASSERT_TRUE(relay.WaitHeld(20s));  // the opening exchange
    relay.PassHeld();
    ASSERT_TRUE(relay.WaitHeld(20s));  // the attach
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        StopService();
        stopped = true;
    });
    const bool ended = WaitUntil([&] { return stopped.load(); }, 30000ms);
    relay.Release();  // lets a stop that still waits end, so the test does
    stopper.join();
    EXPECT_TRUE(ended) << "the stop waited for the attach";
    EXPECT_EQ(CountTexts("W:The stop still waits for the database after 1 s: its connection is cut"), 1u);
    EXPECT_FALSE(db.Connected());
    EXPECT_TRUE(WaitUntil([&] { return relay.Connections() == 0; }, 30000ms))
        << "the attach given up stays attached";
}

TEST_F(ServiceClientTest, ALoggingThreadDoesNotWaitForAWriteTheDatabaseHoldsUp) {
    tcprelay::TcpRelay relay(testdb::ServerHost(), 3050);
    db.DBName = testdb::ServerHost() + "/" + std::to_string(relay.Port()) + ":" + Db().FilePath();
    client->LogBuffer().BatchTimeout = 0;
    StartService();
    ASSERT_TRUE(Online());
    auto count = [&](const std::string& text) {
        return Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = '" + text + "'").value_or("");
    };
    client->LogMessage(1, "first", -1);  // prepares the statement: the next batch starts at its transaction
    ASSERT_TRUE(WaitUntil([&] { return count("first") == "1"; }));
    relay.Hold();
    client->LogMessage(1, "held", -1);
    ASSERT_TRUE(relay.WaitHeld(20s));  // the batch waits for an answer from the server
    std::atomic<bool> returned{false};
    std::thread other([&] {
        client->LogMessage(1, "while held", -1);
        returned = true;
    });
    const bool atOnce = WaitUntil([&] { return returned.load(); }, 20000ms);
    relay.Release();
    other.join();
    EXPECT_TRUE(atOnce) << "the logging thread waited for the database write";
    ASSERT_TRUE(WaitUntil([&] { return count("while held") == "1"; }, 20000ms));
    auto rows = Db().Query("SELECT PARAM1 FROM LOG WHERE COMPONENT_ID = 8 ORDER BY ID");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1][0], std::optional<std::string>("held"));
    EXPECT_EQ(rows[2][0], std::optional<std::string>("while held"));
}

TEST_F(ServiceClientTest, AStalledDebugViewerHoldsUpNeitherTheServiceNorItsStop) {
    struct DebugOn {
        std::string dir;
        DebugOn() {
            char tmpl[] = "/tmp/vorlak-debugXXXXXX";
            dir = ::mkdtemp(tmpl);
            ::setenv("VORLAK_RUN_DIR", dir.c_str(), 1);
            GlobalDebugPipe().SetEnabled(false);
            DebugEnable();
        }
        ~DebugOn() {
            GlobalDebugPipe().SetEnabled(false);
            ::unsetenv("VORLAK_RUN_DIR");
            ::rmdir(dir.c_str());
        }
    } debugOn;
    auto viewer = std::make_unique<debugviewer::DebugViewer>(GlobalDebugPipe().PipeName());
    StartService();
    ASSERT_TRUE(Online());
    // A thread of the service writes far more debug text than the viewer's
    // socket holds while the viewer reads nothing.
    std::atomic<bool> written{false};
    std::thread busy([&] {
        const std::string reading(1000, 'r');
        for (int i = 0; i < 20000; ++i) DebugFmt("reading %d %s", i, reading.c_str());
        written = true;
    });
    const bool busyReturned = WaitUntil([&] { return written.load(); }, 30000ms);
    client->Stop();
    const bool stopped = WaitUntil([&] { return finished.load(); }, 30000ms);
    if (!busyReturned || !stopped) viewer.reset();  // the viewer goes away: threads stuck in a send get free
    busy.join();
    StopService();
    ASSERT_TRUE(busyReturned) << "a thread waited for the debug viewer";
    ASSERT_TRUE(stopped) << "the stop waited for the debug viewer";
    EXPECT_TRUE(runError.empty()) << runError;
    // The viewer reads again and learns what it missed.
    viewer->Drain();
    DebugOut("after the stop");
    std::string note = debugviewer::DebugViewer::Text(viewer->Receive());
    EXPECT_EQ(note.rfind("DebugPipe: ", 0), 0u) << note;
    EXPECT_NE(note.find(" debug texts ("), std::string::npos) << note;
    EXPECT_EQ(debugviewer::DebugViewer::Text(viewer->Receive()), "after the stop");
}

TEST_F(ServiceClientTest, VersionMismatchStopsBeforeTheCoreIsContacted) {
    version.SetLastKnownDBVersion(EncodeDate(2020, 1, 1));
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
    runner.join();
    EXPECT_TRUE(runError.empty()) << runError;
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_EQ(works.load(), 0);
    EXPECT_TRUE(client->StoppedByFatalError());
    ASSERT_EQ(CountTexts("W:Fatal error connecting to database"), 1u);
    for (const auto& t : Texts())
        if (t.rfind("W:Fatal", 0) == 0) {
            EXPECT_NE(t.find("The service will now shutdown!"), std::string::npos);
        }
}

TEST_F(ServiceClientTest, RefusedLoginStopsTheServiceAndLeavesAnEventLogRow) {
    LoginPolicy refuse;
    refuse.mode = LoginPolicy::Refuse;
    refuse.message = "Unknown service";
    peer.SetLogin(refuse);
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
    runner.join();
    EXPECT_EQ(works.load(), 0);
    EXPECT_TRUE(client->StoppedByFatalError());
    ASSERT_EQ(CountTexts("E:Fatal error connecting to core service"), 1u);
    // the row is written before the database is disconnected
    auto rows = Db().Query("SELECT PARAM1, PARAM3, PRIORITY, USER_ID FROM LOG WHERE COMPONENT_ID = 8");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], std::optional<std::string>("Fatal error connecting to core service"));
    EXPECT_EQ(rows[0][1], std::optional<std::string>("Unknown service"));
    EXPECT_EQ(rows[0][2], std::optional<std::string>("3"));
}

TEST_F(ServiceClientTest, MissingOwnServiceObjectStopsTheService) {
    peer.SetObjects(CoreObjects(true, 0));  // id 8 but owned by the core: not the own service object
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
    runner.join();
    bool found = false;
    for (const auto& t : Texts())
        if (t.rfind("E:Fatal error connecting to core service", 0) == 0)
            found = t.find("Service object not found!") != std::string::npos;
    EXPECT_TRUE(found);
    EXPECT_TRUE(client->StoppedByFatalError());
}

TEST_F(ServiceClientTest, UnreachableCoreIsRetriedEvery10sThen60sWithTwoWarnings) {
    SetTickSource(FakeTick);
    struct Restore {
        ~Restore() { SetTickSource(nullptr); }
    } restore;
    peer.Stop();  // connections are refused
    client->CoreTimings.RetryShort = 10000;
    client->CoreTimings.RetryLong = 60000;
    client->ConnectRetry = 10000;
    StartService();
    auto failures = [&] {
        int32_t n = 0;
        client->WithCoreConnection([&](TCoreConnection& c) { n = c.FailedAttempts(); });
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return failures() == 1; }));  // at once after the database connected
    auto advanceAndExpect = [&](uint32_t ms, int expected) {
        gTick += ms - 1;
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(failures(), expected - 1) << "too early: attempt " << expected;
        gTick += 1;
        EXPECT_TRUE(WaitUntil([&] { return failures() == expected; })) << "attempt " << expected;
    };
    for (int n = 2; n <= 6; ++n) advanceAndExpect(10001, n);
    advanceAndExpect(60001, 7);
    std::vector<std::string> warnings;
    for (const auto& s : Texts())
        if (s.rfind("W:Connection attempt", 0) == 0) warnings.push_back(s);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].rfind("W:Connection attempt #3 to core service failed (", 0), 0u) << warnings[0];
    EXPECT_NE(warnings[0].find("10061"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].substr(warnings[0].size() - 42), ").\r\nContinuing to retry every 10 seconds..");
    EXPECT_EQ(warnings[1].rfind("W:Connection attempt #6 to core service failed (", 0), 0u) << warnings[1];
    EXPECT_EQ(warnings[1].substr(warnings[1].size() - 42), ").\r\nContinuing to retry every 60 seconds..");
    EXPECT_EQ(works.load(), 0);
    // a stop asked for while the core cannot be reached is no stop by an error
    StopService();
    EXPECT_FALSE(client->StoppedByFatalError());
}

TEST_F(ServiceClientTest, NonFatalRefusalIsRetriedAndThenAccepted) {
    LoginPolicy refuse;
    refuse.mode = LoginPolicy::Refuse;
    refuse.message = "NonFatal: core is starting";
    peer.SetLogin(refuse);
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return peer.Connections() >= 2; }));
    LoginPolicy accept;
    accept.expectedPassword = "core-pw";
    peer.SetLogin(accept);
    ASSERT_TRUE(Online());
    EXPECT_EQ(CountTexts("E:Fatal"), 0u);
}

TEST_F(ServiceClientTest, CoreQuitGoesOfflineSendsQuitAndReconnects) {
    client->OnCoreQuit = [this] { ++quits; };
    StartService();
    ASSERT_TRUE(Online());
    ASSERT_TRUE(peer.PushCoreQuit("restart", true));
    ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 2 && peer.CountFrames("SetSysObjects") == 2; }));
    EXPECT_EQ(quits.load(), 1);
    EXPECT_EQ(peer.CountFrames("Quit"), 1u);
    EXPECT_EQ(CountTexts("W:Disconnected by core service\r\nReason: restart"), 1u);
    EXPECT_EQ(CountTexts("W:VorMon is now offline!"), 1u);
    int before = works.load();
    EXPECT_TRUE(WaitUntil([&] { return works.load() > before; }));
}

TEST_F(ServiceClientTest, StopWhileTheCoreIsUnreachable) {
    peer.Stop();  // nothing listens on the port any more
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return client->CoreConnection() != nullptr; }));
    // the stop meets the connection's attempts, not a thread yet to start
    ASSERT_TRUE(WaitUntil([&] {
        int32_t n = 0;
        client->WithCoreConnection([&](TCoreConnection& c) { n = c.FailedAttempts(); });
        return n >= 1;
    }));
    auto t0 = std::chrono::steady_clock::now();
    StopService();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3000ms);
    bool found = false;
    for (const auto& t : Texts())
        if (t.rfind("E:Fatal error connecting to core service", 0) == 0)
            found = t.find(Ansi("Prisijungimas atšauktas!")) != std::string::npos;
    EXPECT_TRUE(found);
}

// A stop that cuts a login the core leaves unanswered ends the connect cycle
// with one report of the stop, as a stop during the cycle's waits does.
TEST_F(ServiceClientTest, StopDuringAnUnansweredLoginIsReportedOnce) {
    LoginPolicy silent;
    silent.mode = LoginPolicy::Silent;
    peer.SetLogin(silent);
    client->CoreTimings.StopGrace = 200;
    StartService();
    ASSERT_TRUE(WaitUntil([&] { return peer.Connections() >= 1; }));
    StopService();
    std::vector<std::string> fatal;
    for (const auto& t : Texts())
        if (t.rfind("E:Fatal error connecting to core service", 0) == 0) fatal.push_back(t);
    ASSERT_EQ(fatal.size(), 1u);
    EXPECT_NE(fatal[0].find(Ansi("Prisijungimas atšauktas!")), std::string::npos) << fatal[0];
    auto rows = Db().Query("SELECT PARAM1 FROM LOG WHERE COMPONENT_ID = 8");
    EXPECT_EQ(rows.size(), 1u);
}

TEST_F(ServiceClientTest, RepeatedWorkErrorIsLoggedTenTimesThenSuppressed) {
    workAction = [this] {
        if (failing.load() > 0 && failing.fetch_sub(1) > 0) throw Exception("same trouble");
    };
    StartService();
    ASSERT_TRUE(Online());
    failing = 15;
    ASSERT_TRUE(WaitUntil([&] { return failing.load() <= 0; }));
    std::vector<std::string> errors;
    for (const auto& t : Texts())
        if (t.rfind("E:Exception from work handler:", 0) == 0) errors.push_back(t);
    ASSERT_EQ(errors.size(), 10u);
    EXPECT_EQ(errors[0], "E:Exception from work handler:\r\nException: \r\nsame trouble");
    EXPECT_EQ(errors[9], errors[0] + "\r\n(Further repeating messages suppressed)");
    {
        std::lock_guard<TDebugCriticalSection> g(client->ObjectList()->ListLock());
        ASSERT_NE(client->ServiceObject(), nullptr);
        EXPECT_EQ(client->ServiceObject()->State(), ssError);
        EXPECT_EQ(client->ServiceObject()->StatusDetail(), "same trouble");
    }
    // a status change of the own service object goes to the core
    EXPECT_TRUE(WaitUntil([&] { return peer.CountFrames("SysObjectStatus") >= 1; }));
}

TEST_F(ServiceClientTest, RowsWaitWhileTheDatabaseIsGoneAndNoneIsLost) {
    client->OnDBLostConnect = [this] { ++lost; };
    StartService();
    ASSERT_TRUE(Online());
    client->LogMessage(1, "before", -1);
    ASSERT_TRUE(WaitUntil([&] {
        auto v = Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'before'");
        return v && *v == "1";
    }));
    Db().DisconnectOthers();  // the service's attachment is cut
    for (int i = 0; i < 5; ++i) client->LogMessage(1, "while gone " + std::to_string(i), -1);
    ASSERT_TRUE(WaitUntil([&] {
        auto v = Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 STARTING WITH 'while gone'");
        return v && *v == "5";
    }, 15000ms));
    EXPECT_GE(lost.load(), 1);
    EXPECT_EQ(CountTexts("E:Log buffer failed"), 0u);
    EXPECT_EQ(CountTexts("E:Database connection lost!"), size_t(lost.load()));
}

TEST_F(ServiceClientTest, RunRefusesToStartWithoutServiceIdOrWorkHandler) {
    struct Case {
        uint8_t id;
        bool work;
        const char* text;
    };
    const Case cases[] = {{0, true, "BUGCHECK: Someone forgot to set service id ;)"},
                          {8, false, "BUGCHECK: TServiceClient.OnWork event must be assigned!"}};
    for (const auto& c : cases) {
        TServiceClient other;
        other.ServiceID = c.id;
        if (c.work) other.OnWork = [] {};
        try {
            other.Run();
            ADD_FAILURE() << c.text;
        } catch (const EBugCheckError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
        EXPECT_EQ(other.ObjectList(), nullptr);
    }
}

TEST_F(ServiceClientTest, DeletingTheOwnServiceObjectStopsTheWork) {
    StartService();
    ASSERT_TRUE(Online());
    TBufferProtocol del(16);
    del.WriteByte(6);
    del.WriteInteger(8);
    ASSERT_TRUE(peer.PushCommand(0, 1, "SetSysObject", del.Bytes()));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 1; }));
    EXPECT_EQ(peer.Returns()[0].result.kind, 0);
    {
        std::lock_guard<TDebugCriticalSection> g(client->ObjectList()->ListLock());
        EXPECT_EQ(client->ServiceObject(), nullptr);
    }
    EXPECT_FALSE(client->ServiceOnline());
    std::this_thread::sleep_for(50ms);
    int before = works.load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(works.load(), before);
    // cleared by the next pass, which a busy machine may hold up
    EXPECT_TRUE(WaitUntil([&] { return !client->AcceptingCommands.load(); }));
    // the object's own handler ran first and took the service offline: nothing is sent
    EXPECT_EQ(peer.CountFrames("SysObjectConfig"), 0u);
}

// An internal error of a command handler is answered with its message like
// any other error, and it also leaves a crash report; an ordinary error does not.
TEST_F(ServiceClientTest, InternalErrorsOfCommandHandlersAreAnsweredAndReported) {
    struct Case {
        const char* command;
        std::function<void()> raise;
        const char* reply;
        bool reported;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"Broken", [] { throw EBugCheckError("table out of step"); }, "BUGCHECK: table out of step", true,
         "reason: internal error EBugCheckError while handling command \"Broken\"\nmessage: BUGCHECK: table out of step\n"},
        {"BadIndex", [] { throw EListError("List index out of bounds (7)"); }, "List index out of bounds (7)", true,
         "reason: internal error EListError while handling command \"BadIndex\"\nmessage: List index out of bounds (7)\n"},
        {"Refused", [] { throw Exception("not allowed"); }, "not allowed", false, ""},
    };
    client->OnRegisterCommands = [this, &cases] {
        for (const auto& c : cases) client->RegisterCommand(c.command, [&c](pVorCommand) { c.raise(); });
    };
    StartService();
    ASSERT_TRUE(Online());
    size_t replies = 0;
    for (const auto& c : cases) {
        std::remove(reportFile.c_str());
        ASSERT_TRUE(peer.PushCommand(0, 5, c.command, ""));
        ++replies;
        ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == replies; })) << c.command;
        auto r = peer.Returns().back();
        EXPECT_EQ(r.commandName, c.command);
        EXPECT_EQ(r.result.kind, 3) << c.command;
        EXPECT_EQ(r.result.error, c.reply) << c.command;
        std::string report = Report();
        if (c.reported) {
            EXPECT_EQ(report.rfind("Vorlak crash report\n", 0), 0u) << report;
            EXPECT_NE(report.find(c.reason), std::string::npos) << report;
            EXPECT_NE(report.find("call stack:\n"), std::string::npos) << report;
        } else {
            EXPECT_EQ(report, "") << c.command;
        }
    }
    StopService();  // the handlers refer to the cases
}

TEST_F(ServiceClientTest, InternalErrorOfTheWorkHandlerIsReported) {
    workAction = [this] {
        if (failing.load() > 0 && failing.fetch_sub(1) > 0) throw EBugCheckError("work out of step");
    };
    StartService();
    ASSERT_TRUE(Online());
    failing = 1;
    // the report is written after the error text and the status change
    const std::string reason = "reason: internal error EBugCheckError in the work handler\nmessage: BUGCHECK: work out of step\n";
    EXPECT_TRUE(WaitUntil([&] { return Report().find("call stack:\n") != std::string::npos; })) << Report();
    EXPECT_NE(Report().find(reason), std::string::npos) << Report();
    EXPECT_EQ(CountTexts("E:Exception from work handler:"), 1u);
}

TEST_F(ServiceClientTest, FailingEventHandlerIsReported) {
    client->OnRegisterCommands = [this] {
        client->RegisterEvent("Tick", 0, [](pVorEvent) { throw Exception("tick went wrong"); });
    };
    StartService();
    ASSERT_TRUE(Online());
    ASSERT_TRUE(peer.PushEvent(0, "Tick", ""));
    ASSERT_TRUE(WaitUntil([&] { return Report().find("call stack:\n") != std::string::npos; })) << Report();
    EXPECT_NE(Report().find("reason: internal error Exception while handling event \"Tick\"\nmessage: tick went wrong\n"),
              std::string::npos)
        << Report();
}

// A command handled while the database connection is cut: the answer is the
// error of the call that found the connection gone, not the error of the
// clean-up after it (which finds the database closed by then).
TEST_F(ServiceClientTest, CommandOnACutConnectionIsAnsweredWithTheServersError) {
    client->OnGetCommandInfo = [](pVorCommand c, TVorCommandInfo& info) { info = c->Name == "Store" ? 1 : 0; };
    client->OnRegisterCommands = [this] {
        client->RegisterCommand("Store", [](pVorCommand) {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            DBSettingsWriteInteger(8, "Test value", 1);
            DBSettingsClose(true);
        });
    };
    StartService();
    ASSERT_TRUE(Online());
    Db().DisconnectOthers();
    ASSERT_TRUE(peer.PushCommand(0, 5, "Store", ""));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 1; }));
    auto r = peer.Returns()[0];
    EXPECT_EQ(r.result.kind, 3);
    EXPECT_EQ(r.result.error, "connection shutdown");
}

// A command that committed its work before its attachment was cut is answered
// with success: the user context it ran in went with the attachment, so the
// reset after the command has nothing left to undo. The lost connection is
// handled as any other (reported once, attached again) and the next command
// runs on the new attachment.
TEST_F(ServiceClientTest, CommandCommittedBeforeItsConnectionWasCutIsAnsweredWithSuccess) {
    client->OnDBLostConnect = [this] { ++lost; };
    client->OnGetCommandInfo = [](pVorCommand c, TVorCommandInfo& info) { info = c->Name == "Store" ? 1 : 0; };
    client->OnRegisterCommands = [this] {
        client->RegisterCommand("Store", [this](pVorCommand c) {
            c->Params.SetPosition(0);
            const int32_t value = c->Params.ReadInteger();
            const bool cut = c->Params.ReadBoolean();
            {
                std::lock_guard<TDebugCriticalSection> g(DBLock);
                DBSettingsWriteInteger(8, "Test value", value);
                DBSettingsClose(true);
            }
            if (cut) {
                std::lock_guard<std::mutex> g(lock);  // the test's own attachment is shared with the test body
                Db().DisconnectOthers();
            }
        });
    };
    auto params = [](int32_t value, bool cut) {
        TBufferProtocol b(16);
        b.WriteInteger(value);
        b.WriteBoolean(cut);
        return b.Bytes();
    };
    auto stored = [this] {
        std::lock_guard<std::mutex> g(lock);
        return Db().Scalar("SELECT VAL_INT FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = 'Test value'");
    };
    StartService();
    ASSERT_TRUE(Online());

    ASSERT_TRUE(peer.PushCommand(0, 5, "Store", params(2, true)));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 1; }));
    auto r = peer.Returns()[0];
    EXPECT_EQ(r.result.kind, 0) << r.result.error;
    EXPECT_EQ(stored(), std::optional<std::string>("2"));
    EXPECT_EQ(lost.load(), 1);

    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        return db.Connected() && !db.Lost();
    }, 15000ms));
    ASSERT_TRUE(peer.PushCommand(0, 5, "Store", params(3, false)));
    ASSERT_TRUE(WaitUntil([&] { return peer.Returns().size() == 2; }));
    r = peer.Returns()[1];
    EXPECT_EQ(r.result.kind, 0) << r.result.error;
    EXPECT_EQ(stored(), std::optional<std::string>("3"));
    EXPECT_EQ(lost.load(), 1);
    EXPECT_EQ(CountTexts("E:Database connection lost!"), 1u);
}

// A command the core pushes just as a stop begins (it is taken in the pass
// the stop request falls in) is left undone: the stopping connection can no
// longer give its result, and the core pairs none with a command dropped at
// a disconnection, so running it would change what the core is told failed.
TEST_F(ServiceClientTest, CommandTakenInThePassOfAStopRequestIsNotRun) {
    // Shared with the callbacks, which may outlive this body when it ends early.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto queued = std::make_shared<std::atomic<bool>>(false);
    client->OnRegisterCommands = [this, ran] {
        client->RegisterCommand("Probe", [ran](pVorCommand) { *ran = true; });
    };
    // Once armed, the service thread waits in its work step until the command
    // is queued and then asks for the stop, so the command is taken in that
    // pass. The command is pushed only once the thread waits there: pushed
    // sooner, it could be taken by the pass that was past its work step.
    workAction = [this, armed, waiting, queued] {
        if (!armed->exchange(false)) return;
        *waiting = true;
        TCoreConnection* core = client->CoreConnection();
        *queued = WaitUntil([&] { return core && core->IncomingCommandCount() > 0; }, 10000ms);
        client->Stop();
    };
    StartService();
    ASSERT_TRUE(Online());
    *armed = true;
    ASSERT_TRUE(WaitUntil([&] { return waiting->load(); }, 10000ms)) << "the work step was not armed";
    ASSERT_TRUE(peer.PushCommand(0, 1, "Probe", ""));
    ASSERT_TRUE(WaitUntil([&] { return finished.load(); }, 30000ms)) << "the stop did not end";
    runner.join();
    ASSERT_TRUE(queued->load()) << "the command was not queued while the stop was asked for";
    EXPECT_FALSE(ran->load()) << "the command ran although its result could not be given";
    EXPECT_EQ(peer.CountFrames("ReturnCommand"), 0u);
    EXPECT_EQ(peer.UnansweredAtClose(), 1u);
    EXPECT_TRUE(runError.empty()) << runError;
}

// A stop ends every wait for a core reply that never comes, wherever the
// waiter is, within the stop's bound; the threads are joined and the rows
// queued meanwhile are written. The core answers neither "Hang" nor, in one
// case, the acknowledgement of "ReturnCommand".
namespace {

struct StopWaitCase {
    const char* name;
    bool handlerWaits;    // a pushed command's handler (service thread) waits for "Hang"
    bool returnHangs;     // the core never acknowledges the "ReturnCommand"
    bool threadsWait;     // two threads of the service wait (the second queued behind the first), joined in OnBeforeStop
    bool fromFramework;   // the stop request comes through OnProcessMessages, else Stop from another thread
};

void PrintTo(const StopWaitCase& c, std::ostream* os) { *os << c.name; }

class StopEndsCoreWaits : public ServiceClientTest, public ::testing::WithParamInterface<StopWaitCase> {
protected:
    // The outcome of one wait for "Hang": "abort" for the silent abort.
    void Wait(const char* who) {
        std::string outcome;
        try {
            TCommandPtr c = CoreClient.load()->StartCommand("Hang");
            ++entered;
            c->Execute();
            outcome = "reply";
        } catch (const ESilentAbort&) {
            outcome = "abort";
        } catch (const std::exception& e) {
            outcome = ExceptionClassName(e);
        }
        std::lock_guard<std::mutex> g(lock);
        outcomes.push_back(std::string(who) + ":" + outcome);
    }
    std::vector<std::string> Outcomes() {
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> o = outcomes;
        std::sort(o.begin(), o.end());
        return o;
    }
    std::vector<std::string> outcomes;  // guarded by lock
    std::vector<std::thread> waiters;   // started on the service thread, joined in OnBeforeStop
    std::atomic<bool> terminate{false};
    std::atomic<int> entered{0};  // waits begun
    std::atomic<bool> started{false};
};

}  // namespace

TEST_P(StopEndsCoreWaits, AndTheStopEnds) {
    const StopWaitCase& k = GetParam();
    peer.SetReply("Hang", ReplyPolicy::None());
    if (k.returnHangs) peer.SetReply("ReturnCommand", ReplyPolicy::None());
    client->LogBuffer().BatchTimeout = 60000;  // the rows wait for the stop
    client->OnProcessMessages = [this] {
        if (terminate) client->Stop();
    };
    client->OnRegisterCommands = [this] {
        client->RegisterCommand("Ask", [this](pVorCommand) { Wait("handler"); });
        client->RegisterCommand("Quick", [](pVorCommand) {});
    };
    client->OnBeforeStop = [this] {
        for (auto& t : waiters) t.join();
    };
    workAction = [this] {
        if (!GetParam().threadsWait || started.exchange(true)) return;
        waiters.emplace_back([this] { Wait("thread"); });
        waiters.emplace_back([this] { Wait("thread"); });
    };
    StartService();
    ASSERT_TRUE(Online());
    int waits = k.threadsWait ? 2 : 0;
    if (k.handlerWaits) {
        ASSERT_TRUE(peer.PushCommand(0, 1, "Ask", ""));
        ++waits;
    }
    if (waits > 0) {
        // one "Hang" on the wire; every other one queued behind it
        ASSERT_TRUE(peer.WaitForFrames("Hang", 1, 10000));
        ASSERT_TRUE(WaitUntil([&] { return entered.load() == waits; }, 10000ms));
    }
    if (k.returnHangs) {
        ASSERT_TRUE(peer.PushCommand(0, 1, "Quick", ""));
        ASSERT_TRUE(peer.WaitForFrames("ReturnCommand", 1, 10000));
    }
    client->LogMessage(1, "queued before the stop", -1);

    if (k.fromFramework)
        terminate = true;
    else
        client->Stop();
    bool ended = WaitUntil([&] { return finished.load(); }, 30000ms);
    if (!ended) peer.CloseAbruptly();  // only so that the test can end: the core's loss ends the waits
    runner.join();
    ASSERT_TRUE(ended) << "the stop waited for the core";

    std::vector<std::string> expected;
    if (k.handlerWaits) expected.push_back("handler:abort");
    if (k.threadsWait) expected.insert(expected.end(), {"thread:abort", "thread:abort"});
    EXPECT_EQ(Outcomes(), expected);
    auto v = Db().Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'queued before the stop'");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, "1");
    EXPECT_TRUE(runError.empty()) << runError;
}

INSTANTIATE_TEST_SUITE_P(
    ServiceClientTest, StopEndsCoreWaits,
    ::testing::Values(StopWaitCase{"HandlerWaitsStopFromTheFramework", true, false, false, true},
                      StopWaitCase{"HandlerWaitsStopFromAnotherThread", true, false, false, false},
                      StopWaitCase{"ReturnCommandNeverAcknowledged", false, true, false, true},
                      StopWaitCase{"ServiceThreadsWaitAndAreJoined", false, false, true, false},
                      StopWaitCase{"AllOfThemAtOnce", true, false, true, true}),
    [](const ::testing::TestParamInfo<StopWaitCase>& info) { return std::string(info.param.name); });
