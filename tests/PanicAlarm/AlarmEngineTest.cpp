// The alarm engine, the core commands and events and the background cache
// of the data module running in this process, against the simulated core,
// desktop clients over real sockets and a fresh database.
#include "DesktopFixture.h"

#include "PanicObjects.h"
#include "testdb/PanicDbPeers.h"

namespace vorlak::desktoptest {
namespace {

using Lines = std::vector<std::string>;

std::string Hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class AlarmEngine : public DesktopService {
protected:
    TCoreObjects Installation() {
        TCoreObjects o;
        o.Station(100, 12);
        o.Station(101, 13);  // never connected
        o.Zone(300);
        o.Paradox(true);
        return o;
    }
};

TEST_F(AlarmEngine, CoreCommandTargetErrors) {
    StartService(Installation());
    auto c = LoggedIn("12");
    Drain("12");
    struct Case {
        const char* name;
        std::string params;
        std::string error;
    };
    const Case cases[] = {
        {"AlarmTrigger", corepeer::AlarmTriggerParams(999, "x"), "Light client id 999 not found!"},
        {"AlarmTrigger", corepeer::AlarmTriggerParams(101, "x"), "Light client is offline!"},
        {"AlarmRestore", corepeer::AlarmRestoreParams(999), "Light client id 999 not found!"},
        {"SendMessage", corepeer::SendMessageParams(999, "x"), "Light client id 999 not found!"},
        {"SendMessage", corepeer::SendMessageParams(101, "x"), "Light client is offline!"},
    };
    for (const Case& k : cases) {
        auto r = Push(k.name, k.params);
        EXPECT_EQ(r.kind, 3) << k.name;
        EXPECT_EQ(r.error, k.error) << k.name;
    }
    // None of them raised or sent anything, and no crash report text.
    auto ms = Taken("12");
    for (auto& m : ms) EXPECT_NE(m.Code, cmAlarm);
    EXPECT_EQ(module_->GeneralEventId(), -1);
}

TEST_F(AlarmEngine, DynamicAlarmTriggerForUnknownNumberIsAnErrorNotAGeneralAlarm) {
    testdb::AddUser(Db(), 501, "501", "Op One", std::nullopt);
    StartService(Installation(), true);
    auto c = LoggedIn("501");
    Drain("501");
    auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(424242, "Fire"));
    EXPECT_EQ(r.kind, 3);
    EXPECT_EQ(r.error, "Light client id 424242 not found!");
    EXPECT_EQ(Count(Taken("501"), cmAlarm, "Fire"), 0u);
    // A known number: a client alarm for that connection alone.
    auto ctx = Context("501");
    r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(ctx->ConnectionNumber, "Fire=2nd floor"));
    EXPECT_EQ(r.kind, 0) << r.error;
    EXPECT_EQ(Count(Taken("501"), cmAlarm, "Fire=2nd floor"), 1u);
    ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 = 'Fire' AND TARGET_USER_ID = 501") == 1; },
                        10000));
    // Its event id reaches the connection after the row is committed.
    ASSERT_TRUE(WaitFor([&] { return ctx->State().AlarmEventId > 0; }, 10000));
    testdb::AlarmOperator(Db(), 88).Accept(ctx->State().AlarmEventId);
    EXPECT_TRUE(WaitFor([&] { return ctx->State().AlarmEventId == -1; }, 10000));
    EXPECT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9701 AND USER_ID = 88 AND TARGET_USER_ID = 501") == 1; },
                        10000));
    bool ended = false;
    ASSERT_TRUE(WaitFor([&] {
        for (auto& u : corepeer::ClientsUpdates(peer_))
            if (u.kind == 10 && u.connection == ctx->ConnectionNumber) ended = true;
        return ended;
    }));
}

TEST_F(AlarmEngine, SysObjectStatusItems) {
    StartService(Installation());
    auto zoneStatus = [&] {
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        if (!list->FindById(300, o)) return std::string("<gone>");
        TBufferProtocol b(16);
        o->SaveStatus(b);
        return b.Bytes();
    };
    auto stationText = [&] {
        std::string t;
        WithStation(100, [&](TServerLightClient* s) { t = s ? s->StatusText() : "<gone>"; });
        return t;
    };
    corepeer::StationStatus foreign;
    foreign.flags = 7;
    foreign.text = "from the core";
    struct Case {
        const char* what;
        std::vector<corepeer::StatusItem> items;
        std::string zone;  // the zone's status afterwards
    };
    const Case cases[] = {
        {"unknown id skipped, next applied", {{77, std::string(12, 'z')}, {300, "AB"}}, "AB"},
        {"station's status from the core ignored, next applied",
         {{100, corepeer::EncodeStationStatus(foreign)}, {300, "CD"}},
         "CD"},
        {"negative length ends the event", {{300, "EF", -5}, {300, "GH"}}, "CD"},
        {"length past the end ends the event", {{300, "IJ", 1000}}, "CD"},
        {"empty section resets", {{300, ""}}, ""},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, k.items)) << k.what;
        // A marker after each event: once it is applied the event before it was handled.
        std::string marker = std::string("M") + k.what[0];
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, marker}}));
        ASSERT_TRUE(WaitFor([&] { return zoneStatus() == marker; }, 5000)) << k.what;
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, k.zone}}));
        ASSERT_TRUE(WaitFor([&] { return zoneStatus() == k.zone; }, 5000)) << k.what;
    }
    EXPECT_NE(stationText(), "from the core");
    EXPECT_TRUE(peer_.Connected());
}

TEST_F(AlarmEngine, TriggerRowsAreRaisedOnceIncludingLateCommits) {
    StartService(Installation());
    auto c = LoggedIn("12");
    Drain("12");
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('any', '', 1, 5151, NULL, 'Any=5151')");
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('obj', '', 1, 5151, 9, 'Obj=9')");
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('off', '', 0, 5151, NULL, 'Disabled')");
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('sentinel', '', 1, 5152, NULL, 'Sentinel')");
    testdb::ForeignLogWriter held(Db()), writer(Db());
    testdb::LogRow row;
    row.eventCode = 5151;
    row.objectId = 9;
    // A transaction holds a row with a low id while later rows commit.
    held.BeginHeld();
    held.WriteHeld(row);
    row.objectId = 10;
    writer.Write(row);
    std::vector<TClientMessage> seen;
    auto collect = [&] {
        auto t = Taken("12");
        seen.insert(seen.end(), t.begin(), t.end());
    };
    ASSERT_TRUE(WaitFor([&] {
        collect();
        return Count(seen, cmAlarm, "Any=5151") == 1;
    }, 10000));
    held.CommitHeld();
    // The late row: both of its triggers, once each.
    ASSERT_TRUE(WaitFor([&] {
        collect();
        return Count(seen, cmAlarm, "Obj=9") == 1 && Count(seen, cmAlarm, "Any=5151") == 2;
    }, 10000));
    // A later row of another trigger: once it is raised, the passes that
    // saw the rows above have run again without raising them twice.
    for (int i = 0; i < 2; ++i) {
        testdb::LogRow sentinel;
        sentinel.eventCode = 5152;
        writer.Write(sentinel);
        ASSERT_TRUE(WaitFor([&] {
            collect();
            return Count(seen, cmAlarm, "Sentinel") == size_t(i + 1);
        }, 10000));
    }
    EXPECT_EQ(Count(seen, cmAlarm, "Any=5151"), 2u);
    EXPECT_EQ(Count(seen, cmAlarm, "Obj=9"), 1u);
    EXPECT_EQ(Count(seen, cmAlarm, "Disabled"), 0u);
    EXPECT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 IN ('Any', 'Obj')") == 3; }, 10000));
}

TEST_F(AlarmEngine, GeneralAlarmIdIsTakenOnlyWhileItIsTheCurrentOne) {
    StartService(Installation());
    auto c = LoggedIn("12");
    Drain("12");
    // Raised and restored before its row is written: the late id is not taken.
    auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(-1, std::string(300, 'L') + "=x"));
    EXPECT_EQ(r.kind, 0) << r.error;
    r = Push("AlarmRestore", corepeer::AlarmRestoreParams(-1));
    EXPECT_EQ(r.kind, 0) << r.error;
    // PARAM1 is cut to 200 characters.
    ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 = '" + std::string(200, 'L') + "'") == 1; },
                        10000));
    ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9701 AND USER_ID = 7") >= 1; }, 10000));
    EXPECT_EQ(module_->GeneralEventId(), -1);
    // A new general alarm gets its own id once written.
    r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(-1, "Again"));
    EXPECT_EQ(r.kind, 0) << r.error;
    EXPECT_TRUE(WaitFor([&] { return module_->GeneralEventId() > 0; }, 10000));
    r = Push("AlarmRestore", corepeer::AlarmRestoreParams(-1));
    EXPECT_EQ(module_->GeneralEventId(), -1);
}

TEST_F(AlarmEngine, BackgroundCacheKeepsTwelveAndSharesItsBytes) {
    for (int i = 0; i < 13; ++i)
        Db().Execute("UPDATE OR INSERT INTO SYS_AREAS (OBJECT_ID, DRAWING_VERSION, DRAWING_DATA) VALUES (" +
                     std::to_string(700 + i) + ", " + std::to_string(i + 1) + ", 'drawing " + std::to_string(i) +
                     "') MATCHING (OBJECT_ID)");
    StartService(Installation());
    EXPECT_EQ(module_->DrawingVersion(700, Variant::Null()), -1) << "never fetched";
    auto first = module_->GetAreaBackground(700);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, "drawing 0");
    EXPECT_EQ(module_->DrawingVersion(700, Variant::Null()), 1);
    for (int i = 1; i < 13; ++i) ASSERT_TRUE(module_->GetAreaBackground(700 + i));
    EXPECT_EQ(module_->BackgroundCount(), TDataModule1::kMaxBackgrounds);
    EXPECT_EQ(module_->DrawingVersion(700, Variant::Null()), -1) << "the first one was evicted";
    EXPECT_EQ(*first, "drawing 0") << "bytes held by a sender outlive the eviction";
    // Read again after the row changed: the new bytes.
    Db().Execute("UPDATE SYS_AREAS SET DRAWING_DATA = 'new', DRAWING_VERSION = 9 WHERE OBJECT_ID = 700");
    auto again = module_->GetAreaBackground(700);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "new");
    EXPECT_EQ(*first, "drawing 0");
    EXPECT_EQ(module_->GetAreaBackground(799), nullptr) << "no row, nothing cached";
    // Many threads asking for one missing area share one read.
    module_->DropAreaBackground(705);
    std::vector<std::thread> ts;
    std::vector<std::shared_ptr<const std::string>> got(8);
    for (size_t i = 0; i < got.size(); ++i) ts.emplace_back([&, i] { got[i] = module_->GetAreaBackground(705); });
    for (auto& t : ts) t.join();
    for (auto& g : got) {
        ASSERT_TRUE(g);
        EXPECT_EQ(g.get(), got[0].get());
    }
}

class TriggerCommands : public AlarmEngine {};

TEST_F(TriggerCommands, UpdateTriggerOperations) {
    StartService(Installation());
    auto r = Push("UpdateTrigger", corepeer::UpdateTriggerList());
    EXPECT_EQ(r.kind, 1);
    EXPECT_EQ(Hex(r.data), "00 00 00 00 07 00 00 00");
    corepeer::TriggerFields f;
    f.name = "door";
    f.eventCode = 42;
    f.objectId = corepeer::WireVariant::Int(9);
    f.alarmMessage = "Door=open";
    r = Push("UpdateTrigger", corepeer::UpdateTriggerInsert(f));
    ASSERT_EQ(r.kind, 1) << r.error;
    ASSERT_EQ(r.data.size(), 4u);
    int32_t id = int32_t(uint8_t(r.data[0]) | uint8_t(r.data[1]) << 8 | uint8_t(r.data[2]) << 16 | uint8_t(r.data[3]) << 24);
    f.alarmMessage = "Door=forced";
    r = Push("UpdateTrigger", corepeer::UpdateTriggerUpdate(id, f));
    EXPECT_EQ(r.kind, 0) << r.error;
    EXPECT_EQ(Db().Scalar("SELECT ALARM_MESSAGE FROM PA_TRIGGERS WHERE ID = " + std::to_string(id)),
              std::optional<std::string>("Door=forced"));
    r = Push("UpdateTrigger", corepeer::UpdateTriggerOp(4));
    EXPECT_EQ(r.kind, 0);
    EXPECT_TRUE(r.data.empty());
    r = Push("UpdateTrigger", corepeer::UpdateTriggerList());
    int32_t columns = 0;
    auto rows = corepeer::DecodeTriggerRows(r.data, columns);
    EXPECT_EQ(columns, 7);
    ASSERT_EQ(rows.size(), 1u);
    r = Push("UpdateTrigger", corepeer::UpdateTriggerDelete(id));
    EXPECT_EQ(r.kind, 0) << r.error;
    EXPECT_TRUE(Db().Query("SELECT ID FROM PA_TRIGGERS").empty());
    // A database error is the answer; nothing is stored (NAME is too long).
    f.name = std::string(5000, 'n');
    r = Push("UpdateTrigger", corepeer::UpdateTriggerInsert(f));
    EXPECT_EQ(r.kind, 3);
    EXPECT_TRUE(Db().Query("SELECT ID FROM PA_TRIGGERS").empty());
}

TEST_F(AlarmEngine, AuditRowNamesTheCommandsUserOnlyOnItsThread) {
    StartService(Installation());
    size_t before = LogRows("EVENT_CODE = 11 AND USER_ID = 5");
    // A change of station 100 by the core's "SetSysObject" of user 5.
    corepeer::StationConfig sc;
    sc.stationIdx = 12;
    auto r = Push("SetSysObject", corepeer::UpdateAction(corepeer::Station(100, "Renamed", sc)), 5);
    EXPECT_EQ(r.kind == 0 || r.kind == 1, true) << r.error;
    EXPECT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 11 AND USER_ID = 5") == before + 1; }, 10000));
    EXPECT_EQ(Db().Scalar("SELECT NAME FROM VW_PA_LIGHT_CLIENTS WHERE ID = 100"), std::optional<std::string>("Renamed"));
    // A station made by a login on a connection thread: the user is -1,
    // also while the service thread is inside another command.
    size_t minusOne = LogRows("EVENT_CODE = 11 AND USER_ID = -1");
    auto c = LoggedIn("-1");
    EXPECT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 11 AND USER_ID = -1") == minusOne + 1; }, 10000));
    EXPECT_EQ(LogRows("EVENT_CODE = 11 AND USER_ID = 5"), before + 1);
}

TEST_F(AlarmEngine, DepartmentMembersChangedByTheCoreTellItsClientsToFetchTheBackground) {
    testdb::AddUser(Db(), 601, "601", "Op Six", 50);
    TCoreObjects o = Installation();
    o.Department(50, {100});
    StartService(o, true);
    auto c = LoggedIn("601");
    Drain("601");
    // Members changed by the core's event (no save request).
    ASSERT_TRUE(corepeer::PushSysObjectConfig(peer_, {corepeer::UpdateAction(corepeer::Department(50, "D", {100, 300}))}));
    std::vector<TClientMessage> seen;
    EXPECT_TRUE(WaitFor([&] {
        auto t = Taken("601");
        seen.insert(seen.end(), t.begin(), t.end());
        return Count(seen, cmBackgroundChanged, "") == 1;
    }, 5000));
    // The same members again: no message.
    ASSERT_TRUE(corepeer::PushSysObjectConfig(peer_, {corepeer::UpdateAction(corepeer::Department(50, "D2", {100, 300}))}));
    ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, "MK"}}));
    ASSERT_TRUE(WaitFor([&] {
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* z = nullptr;
        if (!list->FindById(300, z)) return false;
        TBufferProtocol b(8);
        z->SaveStatus(b);
        return b.Bytes() == "MK";
    }));
    auto t = Taken("601");
    seen.insert(seen.end(), t.begin(), t.end());
    EXPECT_EQ(Count(seen, cmBackgroundChanged, ""), 1u);
}

class StatusHistoryFailure : public AlarmEngine {};

TEST_F(StatusHistoryFailure, StatusStillReachesTheCoreAndTheErrorIsLogged) {
    Db().Execute("CREATE EXCEPTION E_NO_STATUS 'status history refused'");
    Db().Execute(
        "CREATE TRIGGER T_NO_STATUS FOR SYS_OBJECT_STATUSES BEFORE INSERT OR UPDATE AS BEGIN EXCEPTION E_NO_STATUS; END");
    StartService(Installation());
    auto c = LoggedIn("12");
    // The station's new status (connected) went to the core.
    EXPECT_TRUE(peer_.WaitFor([&] {
        for (auto& f : peer_.Frames("SysObjectStatus"))
            if (f.payload.find(std::string("\x64\x00\x00\x00", 4)) != std::string::npos) return true;
        return false;
    }));
    EXPECT_TRUE(WaitFor([&] {
        for (auto& e : Errors())
            if (e.find("status history refused") != std::string::npos) return true;
        return false;
    }));
    WithStation(100, [](TServerLightClient* s) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->StatusFlags() & TLightClient::lcConnected, TLightClient::lcConnected);
    });
}

// While the panel output is being switched, the service holds no other lock:
// the panel never answers the core alarm's "PGMOverride", and meanwhile the
// object list and the database lock can be taken, a client fetches its
// alarm, another station logs in, and a second alarm reaches the clients
// (it waits for the output alone). Nothing is left hanging once the core
// connection is lost.
class PanelOutputWait : public AlarmEngine {
protected:
    // The first answer to Poll that is neither a station status nor the long wait's "200 Ok".
    static std::string NextEvent(TDesktopClient& c) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        if (!c.SendLine("Poll")) return "<closed>";
        while (std::chrono::steady_clock::now() < end) {
            Lines r = c.ReadReply(15000);
            if (r.empty()) return "<no reply>";
            if (r[0].rfind("207", 0) == 0) {
                std::string section;
                if (!c.ReadStream(section)) return "<no section>";
            } else if (r[0] == "200 Ok") {
                std::string wake;
                if (!c.ReadLine(wake, 15000)) return "<still waiting>";
            } else {
                return r[0];
            }
            if (!c.SendLine("Poll")) return "<closed>";
        }
        return "<time-out>";
    }
    // A thread that takes the lock; true once it held it (within the bound).
    bool TakenElsewhere(TDebugCriticalSection& lock, std::vector<std::thread>& threads) {
        auto got = std::make_shared<std::atomic<bool>>(false);
        threads.emplace_back([&lock, got] {
            std::lock_guard<TDebugCriticalSection> g(lock);
            *got = true;
        });
        return WaitFor([&] { return got->load(); }, 15000);
    }
};

TEST_F(PanelOutputWait, HoldsNoOtherLock) {
    Db().Execute(
        "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Alarm PGM ID', 5) "
        "MATCHING(COMPONENT, VAR)");
    corepeer::ParadoxStandIn panel;
    panel.SetMode(corepeer::ParadoxStandIn::Never);
    panel.Attach(peer_);
    StartService(Installation());
    auto a = LoggedIn("12");
    auto pgmCount = [&] {
        size_t n = 0;
        for (auto& c : panel.Commands()) n += c.name == "PGMOverride";
        return n;
    };
    ASSERT_TRUE(peer_.PushCommand(0, 7, "AlarmTrigger", corepeer::AlarmTriggerParams(-1, "Gas leak")));
    ASSERT_TRUE(peer_.WaitFor([&] { return pgmCount() == 1; }, 10000)) << "the output switch was not asked for";

    std::vector<std::thread> lockers;
    EXPECT_TRUE(TakenElsewhere(module_->ServiceClient.ObjectList()->ListLock(), lockers)) << "object list";
    EXPECT_TRUE(TakenElsewhere(DBLock, lockers)) << "database lock";
    EXPECT_EQ(NextEvent(*a), "201 Gas leak");
    auto b = LoggedIn("13");
    // A second general alarm from a desktop: queued to the clients at once,
    // its own switch waits behind the first.
    ASSERT_TRUE(b->SendLine("Alarm Second alarm"));
    // Until it is queued, Poll answers with the alarm shown.
    std::string answer;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        answer = NextEvent(*a);
        if (answer != "201 Gas leak") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_EQ(answer, "201 Second alarm");
    // All of it while the first switch is still unanswered.
    EXPECT_EQ(pgmCount(), 1u);
    EXPECT_EQ(peer_.Returns().size(), 0u);

    // The core connection is lost: the waits end, the desktop hears back.
    panel.SetMode(corepeer::ParadoxStandIn::Ok);
    peer_.CloseAbruptly();
    Lines r = b->ReadReply(30000);
    EXPECT_FALSE(r.empty()) << "the raiser was left hanging";
    for (auto& t : lockers) t.join();
}

class CoreOutage : public AlarmEngine {};

TEST_F(CoreOutage, AlarmDuringAnOutageReachesTheClientsAndIsWrittenOnce) {
    Db().Execute(
        "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Alarm PGM ID', 5) "
        "MATCHING(COMPONENT, VAR)");
    StartService(Installation());
    auto a = LoggedIn("12");
    auto b = LoggedIn("13");
    Drain("12");
    Drain("13");
    corepeer::LoginPolicy refuse;
    refuse.mode = corepeer::LoginPolicy::Refuse;
    refuse.message = "NonFatal: core restarting";
    peer_.SetLogin(refuse);
    peer_.CloseAbruptly();
    ASSERT_TRUE(WaitFor([&] { return !peer_.Connected(); }, 5000));
    // The output cannot be switched: the raiser hears of it, the alarm is on.
    ASSERT_TRUE(a->SendLine("Alarm Outage alarm"));
    Lines r = a->ReadReply(15000);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].substr(0, 3), "500") << r[0];
    EXPECT_EQ(Count(Taken("13"), cmAlarm, "Outage alarm"), 1u);
    // Back online: the row is written once.
    corepeer::LoginPolicy accept;
    accept.ini = "[General]\r\nName = test core\r\n";
    peer_.SetLogin(accept);
    EXPECT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 = 'Outage alarm'") == 1; }, 20000));
    EXPECT_TRUE(WaitFor([&] { return module_->GeneralEventId() > 0; }, 10000));
}

// The rows and messages of "AlarmTrigger" and "SendMessage", per clients mode.
class CoreCommandRows : public AlarmEngine {
protected:
    struct Case {
        const char* command;
        int32_t client;     // -2: the logged-in connection's number
        std::string text;
        uint16_t code;      // the row's event code
        std::string param1;
        // USER_ID, TARGET_USER_ID, OBJECT_ID, PARENT_OBJECT_ID as the row holds them
        std::vector<std::optional<std::string>> row;
        uint8_t message;    // what the logged-in client gets
    };
    void Run(const std::vector<Case>& cases, const std::string& clientId) {
        auto ctx = Context(clientId);
        ASSERT_TRUE(ctx);
        for (const Case& k : cases) {
            Drain(clientId);
            int32_t id = k.client == -2 ? ctx->ConnectionNumber : k.client;
            std::string params = std::string(k.command) == "AlarmTrigger" ? corepeer::AlarmTriggerParams(id, k.text)
                                                                            : corepeer::SendMessageParams(id, k.text);
            auto r = Push(k.command, params, 7);
            EXPECT_EQ(r.kind, 0) << k.command << " " << k.text << ": " << r.error;
            EXPECT_EQ(Count(Taken(clientId), k.message, k.text), 1u) << k.text;
            std::string where = "EVENT_CODE = " + std::to_string(k.code) + " AND PARAM1 = " + testdb::SqlText(k.param1);
            ASSERT_TRUE(WaitFor([&] { return LogRows(where) == 1; }, 10000)) << k.text;
            auto rows = Db().Query("SELECT USER_ID, TARGET_USER_ID, OBJECT_ID, PARENT_OBJECT_ID FROM LOG WHERE " + where);
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0], k.row) << k.text;
        }
    }
    static std::optional<std::string> V(const char* s) { return s ? std::optional<std::string>(s) : std::nullopt; }
};

TEST_F(CoreCommandRows, Static) {
    TCoreObjects o;
    o.Station(100, 12, true, Variant(int32_t(50)));
    o.Department(50, {100});
    StartService(o);
    auto c = LoggedIn("12");
    Run({
            {"AlarmTrigger", -1, "General=for all", 9700, "General", {V("7"), V(nullptr), V(nullptr), V(nullptr)}, cmAlarm},
            {"AlarmTrigger", 100, "Client=for one", 9700, "Client", {V("7"), V(nullptr), V("100"), V("50")}, cmAlarm},
            {"SendMessage", 100, "  to one \x01", 9702, "to one", {V("7"), V(nullptr), V("100"), V("50")}, cmTextMessage},
            {"SendMessage", -1, "to all", 9702, "to all", {V("7"), V(nullptr), V(nullptr), V(nullptr)}, cmTextMessage},
        },
        "12");
    EXPECT_TRUE(corepeer::ClientsUpdates(peer_).empty()) << "no client updates in Static mode";
}

TEST_F(CoreCommandRows, Dynamic) {
    testdb::AddUser(Db(), 701, "701", "Op Seven", 50);
    TCoreObjects o;
    o.Department(50, {});
    StartService(o, true);
    auto c = LoggedIn("701");
    Run({
            {"AlarmTrigger", -1, "Everyone=now", 9700, "Everyone", {V("7"), V(nullptr), V(nullptr), V(nullptr)}, cmAlarm},
            {"AlarmTrigger", -2, "Mine=now", 9700, "Mine", {V("7"), V("701"), V(nullptr), V("50")}, cmAlarm},
            {"SendMessage", -2, "hello you", 9702, "hello you", {V("7"), V("701"), V(nullptr), V("50")}, cmTextMessage},
            {"SendMessage", 424242, "nobody", 9702, "nobody", {V("7"), V(nullptr), V(nullptr), V(nullptr)}, cmTextMessage},
        },
        "701");
    int32_t number = Context("701")->ConnectionNumber;
    bool general = false, client = false;
    EXPECT_TRUE(WaitFor([&] {
        for (auto& u : corepeer::ClientsUpdates(peer_)) {
            general = general || (u.kind == 13 && u.text == "Everyone");
            client = client || (u.kind == 12 && u.connection == number && u.text == "Mine");
        }
        return general && client;
    })) << general << client;
}

class PreloadFailure : public AlarmEngine {};

TEST_F(PreloadFailure, SettingsAreStoredAndPublishedWhenTheNewAreaCannotBeRead) {
    testdb::AddUser(Db(), 801, "801", "Op Eight", std::nullopt);
    Db().Execute("DROP TABLE SYS_AREAS");  // every drawing read now fails
    StartService(TCoreObjects(), true);
    auto c = LoggedIn("801");
    Drain("801");
    size_t configs = peer_.Frames("SysObjectConfig").size();
    corepeer::ClientSettings cs;
    cs.pgmId = -1;
    cs.areaId = 700;
    auto r = Push("Settings", corepeer::SettingsParams(cs));
    EXPECT_EQ(r.kind, 0) << r.error;
    EXPECT_EQ(Db().Scalar("SELECT VAL_INT FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = 'Clients drawing area id'"),
              std::optional<std::string>("700"));
    EXPECT_EQ(module_->Config().DrawingAreaId, 700);
    EXPECT_TRUE(peer_.WaitFor([&] { return peer_.Frames("SysObjectConfig").size() > configs; }));
    EXPECT_EQ(Count(Taken("801"), cmBackgroundChanged, ""), 1u);
    bool logged = false;
    for (auto& e : Errors()) logged = logged || e.find("Background of area 700") != std::string::npos;
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vorlak::desktoptest
