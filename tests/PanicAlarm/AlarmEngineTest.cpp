// The alarm engine, the core commands and events and the background cache
// of the data module running in this process, against the simulated core,
// desktop clients over real sockets and a fresh database.
#include "DesktopFixture.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "PanicObjects.h"
#include "tcprelay/TcpRelay.h"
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
    // Writes a LOG row of this event code and waits until the client got the
    // message of its trigger once more (what it got is added to seen).
    bool RowRaised(testdb::ForeignLogWriter& writer, int32_t code, const std::string& message,
                   const std::string& clientId, std::vector<TClientMessage>& seen, int timeoutMs = 10000) {
        size_t before = Count(seen, cmAlarm, message);
        testdb::LogRow row;
        row.eventCode = code;
        writer.Write(row);
        return WaitFor([&] {
            auto t = Taken(clientId);
            seen.insert(seen.end(), t.begin(), t.end());
            return Count(seen, cmAlarm, message) > before;
        }, timeoutMs);
    }
    // The trigger poll's first pass only takes its mark; once a row of this
    // trigger is raised, every later row is looked at.
    bool TriggerPollStarted(testdb::ForeignLogWriter& writer, int32_t code, const std::string& message,
                            const std::string& clientId, std::vector<TClientMessage>& seen) {
        return WaitFor([&] { return RowRaised(writer, code, message, clientId, seen, 2000); }, 30000);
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

// An alarm that ends before the client has fetched it is not shown by that
// client afterwards: its next Poll answers "200 Ok", and the station shows no
// alarm. The general alarm and a client alarm of the station.
TEST_F(AlarmEngine, AlarmEndedBeforeTheClientFetchedItIsNotShown) {
    StartService(Installation());
    auto c = LoggedIn("12");
    for (int32_t target : {-1, 100}) {
        SCOPED_TRACE(target);
        Drain("12");
        auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(target, "Drill"));
        ASSERT_EQ(r.kind, 0) << r.error;
        r = Push("AlarmRestore", corepeer::AlarmRestoreParams(target));
        ASSERT_EQ(r.kind, 0) << r.error;
        EXPECT_EQ(PollPastStatuses(*c), (Lines{"200 Ok"}));
        // the next command ends the long wait
        ASSERT_TRUE(c->SendLine("GetSettings"));
        EXPECT_EQ(c->ReadReply().size(), 9u);
        WithStation(100, [](TServerLightClient* s) {
            ASSERT_NE(s, nullptr);
            EXPECT_FALSE(s->AlarmShown());
            EXPECT_EQ(s->AlarmText(), "");
        });
    }
}

// An alarm that ends after a Poll took its message, before that Poll is
// through, is not shown afterwards either: the next Poll answers "200 Ok" and
// the station shows no alarm. The test holds the object-list lock while the
// Poll takes the message and ends the alarm under it, as the core's
// "AlarmRestore" does, before letting the Poll finish.
struct FetchedAlarmCase {
    const char* what;
    bool dynamic;
};
void PrintTo(const FetchedAlarmCase& k, std::ostream* os) { *os << k.what; }

class AlarmEndedDuringPoll : public AlarmEngine, public ::testing::WithParamInterface<FetchedAlarmCase> {};

TEST_P(AlarmEndedDuringPoll, IsNotShownAfterThatPoll) {
    const bool dynamic = GetParam().dynamic;
    if (dynamic) testdb::AddUser(Db(), 501, "501", "Op One", std::nullopt);
    StartService(Installation(), dynamic);
    const std::string id = dynamic ? "501" : "12";
    auto c = LoggedIn(id);
    auto ctx = Context(id);
    ASSERT_TRUE(ctx);
    Drain(id);
    const int32_t target = dynamic ? ctx->ConnectionNumber : 100;
    auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(target, "Drill"));
    ASSERT_EQ(r.kind, 0) << r.error;
    ASSERT_EQ(ctx->QueuedCount(), 1u);
    {
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        ASSERT_TRUE(c->SendLine("Poll"));
        ASSERT_TRUE(WaitFor([&] { return ctx->QueuedCount() == 0; }, 10000));
        if (dynamic) {
            module_->RestoreConnectionAlarm(*ctx, true, 77);
        } else {
            TCustomSysObject* o = nullptr;
            ASSERT_TRUE(list->FindById(100, o));
            module_->RestoreStationAlarm(dynamic_cast<TServerLightClient*>(o), true, 77);
        }
    }
    EXPECT_EQ(c->ReadReply(), (Lines{"201 Drill"}));
    EXPECT_EQ(PollPastStatuses(*c), (Lines{"200 Ok"}));
    ASSERT_TRUE(c->SendLine("GetSettings"));
    EXPECT_EQ(c->ReadReply().size(), 9u);
    EXPECT_FALSE(ctx->State().AlarmShown);
    EXPECT_EQ(ctx->State().AlarmText, "");
    if (!dynamic)
        WithStation(100, [](TServerLightClient* s) {
            ASSERT_NE(s, nullptr);
            EXPECT_FALSE(s->AlarmShown());
            EXPECT_EQ(s->AlarmText(), "");
            EXPECT_EQ(s->StatusFlags(), TLightClient::lcEnabled | TLightClient::lcConnected);
        });
}

INSTANTIATE_TEST_SUITE_P(Modes, AlarmEndedDuringPoll,
                         ::testing::Values(FetchedAlarmCase{"Static", false}, FetchedAlarmCase{"Dynamic", true}),
                         [](const ::testing::TestParamInfo<FetchedAlarmCase>& i) { return std::string(i.param.what); });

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
        {"unknown id skipped, next applied",
         {{77, std::string(12, 'z'), std::nullopt}, {300, "AB", std::nullopt}},
         "AB"},
        {"station's status from the core ignored, next applied",
         {{100, corepeer::EncodeStationStatus(foreign), std::nullopt}, {300, "CD", std::nullopt}},
         "CD"},
        {"negative length ends the event", {{300, "EF", -5}, {300, "GH", std::nullopt}}, "CD"},
        {"length past the end ends the event", {{300, "IJ", 1000}}, "CD"},
        {"empty section resets", {{300, "", std::nullopt}}, ""},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, k.items)) << k.what;
        // A marker after each event: once it is applied the event before it was handled.
        std::string marker = std::string("M") + k.what[0];
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, marker, std::nullopt}}));
        ASSERT_TRUE(WaitFor([&] { return zoneStatus() == marker; }, 5000)) << k.what;
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, k.zone, std::nullopt}}));
        ASSERT_TRUE(WaitFor([&] { return zoneStatus() == k.zone; }, 5000)) << k.what;
    }
    EXPECT_NE(stationText(), "from the core");
    EXPECT_TRUE(peer_.Connected());
}

// The service object's status is read from its entry's own bytes: an entry too short for it
// leaves the object as it was, takes nothing of the entry after it, and the entries after it
// are applied.
TEST_F(AlarmEngine, AShortServiceStatusTakesNothingOfTheNextEntry) {
    TCoreObjects objects = Installation();
    objects.Zone(301);
    StartService(objects);
    auto status = [&](int32_t id) {
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        if (!list->FindById(id, o)) return std::string("<gone>");
        TBufferProtocol b(16);
        o->SaveStatus(b);
        return b.Bytes();
    };
    const std::string before = status(4);
    ASSERT_NE(before, "<gone>");
    struct Case {
        const char* what;
        std::string section;  // of the service object (online, state, text, detail)
    };
    const Case cases[] = {
        {"online flag only", std::string("\x00", 1)},
        {"text longer than the entry", std::string("\x00\x05\x04\x00\x00\x00" "ab", 8)},
    };
    int n = 0;
    for (const Case& k : cases) {
        std::string zone = "Z" + std::to_string(++n);
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{4, k.section, std::nullopt}, {300, zone, std::nullopt}}))
            << k.what;
        // A marker event after it: once it is applied the event before it was handled.
        ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{301, zone, std::nullopt}}));
        ASSERT_TRUE(WaitFor([&] { return status(301) == zone; }, 5000)) << k.what;
        EXPECT_EQ(status(300), zone) << k.what << ": the entry after the short one";
        EXPECT_EQ(Hex(status(4)), Hex(before)) << k.what;
    }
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
    std::vector<TClientMessage> seen;
    ASSERT_TRUE(TriggerPollStarted(writer, 5152, "Sentinel", "12", seen));
    testdb::LogRow row;
    row.eventCode = 5151;
    row.objectId = 9;
    // A transaction holds a row with a low id while later rows commit.
    held.BeginHeld();
    held.WriteHeld(row);
    row.objectId = 10;
    writer.Write(row);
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
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(RowRaised(writer, 5152, "Sentinel", "12", seen));
    EXPECT_EQ(Count(seen, cmAlarm, "Any=5151"), 2u);
    EXPECT_EQ(Count(seen, cmAlarm, "Obj=9"), 1u);
    EXPECT_EQ(Count(seen, cmAlarm, "Disabled"), 0u);
    EXPECT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 IN ('Any', 'Obj')") == 3; }, 10000));
}

// A row is judged by the triggers of the poll that first sees it: a trigger
// added, enabled or edited after a matching row was seen raises nothing for
// that row (the passes that look again at ids below the mark do so only for
// rows that were not visible yet), and still raises for the next row.
TEST_F(AlarmEngine, TriggerChangedAfterARowWasSeenRaisesNothingForIt) {
    StartService(Installation());
    auto c = LoggedIn("12");
    Drain("12");
    auto trigger = [&](const std::string& name, int enabled, int code, const std::string& message) {
        Db().Execute(
            "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) VALUES (" +
            testdb::SqlText(name) + ", '', " + std::to_string(enabled) + ", " + std::to_string(code) + ", NULL, " +
            testdb::SqlText(message) + ")");
    };
    trigger("sentinel", 1, 5152, "Sentinel");
    trigger("disabled", 0, 6102, "Enabled=6102");
    trigger("other code", 1, 6100, "Edited=6103");
    struct Case {
        const char* what;
        int32_t code;
        std::string message;
        std::string change;
    };
    const Case cases[] = {
        {"added", 6101, "Added=6101",
         "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
         "VALUES ('added', '', 1, 6101, NULL, 'Added=6101')"},
        {"enabled", 6102, "Enabled=6102", "UPDATE PA_TRIGGERS SET ENABLED = 1 WHERE NAME = 'disabled'"},
        {"edited", 6103, "Edited=6103", "UPDATE PA_TRIGGERS SET EVENT_CODE = 6103 WHERE NAME = 'other code'"},
    };
    testdb::ForeignLogWriter writer(Db());
    std::vector<TClientMessage> seen;
    ASSERT_TRUE(TriggerPollStarted(writer, 5152, "Sentinel", "12", seen));
    // A row of the sentinel trigger, raised: every row committed before it has been judged.
    auto sentinel = [&] { return RowRaised(writer, 5152, "Sentinel", "12", seen); };
    for (const Case& k : cases) {
        testdb::LogRow row;
        row.eventCode = k.code;
        writer.Write(row);
        ASSERT_TRUE(sentinel()) << k.what;
        Db().Execute(k.change);
        writer.Write(row);  // a row after the change: raised
        ASSERT_TRUE(sentinel()) << k.what;
        EXPECT_EQ(Count(seen, cmAlarm, k.message), 1u) << k.what;
    }
}

// Three matching rows committed together reach one trigger pass: every alarm
// is raised, and each switches the panel output on, as a single raise does.
TEST_F(AlarmEngine, TriggerPassSwitchesTheOutputOncePerAlarm) {
    Db().Execute(
        "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Alarm PGM ID', 5) "
        "MATCHING(COMPONENT, VAR)");
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('burst', '', 1, 6200, NULL, 'Burst')");
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('output sentinel', '', 1, 5153, NULL, 'Output sentinel')");
    corepeer::ParadoxStandIn panel;
    panel.Attach(peer_);
    StartService(Installation());
    auto c = LoggedIn("12");
    Drain("12");
    testdb::ForeignLogWriter writer(Db());
    std::vector<TClientMessage> seen;
    ASSERT_TRUE(TriggerPollStarted(writer, 5153, "Output sentinel", "12", seen));
    auto switchedOn = [&] {
        size_t n = 0;
        for (auto& k : panel.Commands()) n += k.name == "PGMOverride" && k.wellFormed && k.pgmId == 5 && k.pgmState == 2;
        return n;
    };
    // Each sentinel alarm has switched the output.
    ASSERT_TRUE(peer_.WaitFor([&] { return switchedOn() == Count(seen, cmAlarm, "Output sentinel"); }, 10000));
    size_t before = switchedOn();
    testdb::LogRow row;
    row.eventCode = 6200;
    writer.BeginHeld();
    for (int i = 0; i < 3; ++i) writer.WriteHeld(row);
    writer.CommitHeld();
    EXPECT_TRUE(WaitFor([&] {
        auto t = Taken("12");
        seen.insert(seen.end(), t.begin(), t.end());
        return Count(seen, cmAlarm, "Burst") == 3;
    }, 10000));
    EXPECT_TRUE(peer_.WaitFor([&] { return switchedOn() == before + 3; }, 10000)) << switchedOn() - before;
    // A later alarm: once it has switched the output, nothing more came for the burst.
    ASSERT_TRUE(RowRaised(writer, 5153, "Output sentinel", "12", seen));
    EXPECT_TRUE(peer_.WaitFor([&] { return switchedOn() == before + 4; }, 10000));
    EXPECT_EQ(switchedOn(), before + 4);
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

// Area changes from the core (SetSysObject) and the cached drawing: the
// same version keeps the entry, a new one reloads it, a delete drops it, a
// drawing that cannot be read fails the change; each change but the delete
// tells the clients that may see the area (and only them) to fetch it again.
class AreaChanges : public AlarmEngine {};

TEST_F(AreaChanges, RefreshTheCacheAndTellTheClientsThatSeeTheArea) {
    testdb::AddAreaDrawing(Db(), 700, "Lobby", "drawing v1", 1);
    TCoreObjects o;
    o.Station(100, 12);                           // no department: sees every object
    o.Station(102, 14, true, Variant(int32_t(50)));  // department 50 does not hold the area
    o.Department(50, {102});
    o.Area(700, 1);
    StartService(o);
    auto all = LoggedIn("12");
    auto other = LoggedIn("14");
    auto cached = module_->GetAreaBackground(700);
    ASSERT_TRUE(cached);
    auto area = [](const std::string& name, int32_t version) {
        return corepeer::UpdateAction(corepeer::Area(700, name, 0, version));
    };
    struct Case {
        const char* what;
        std::string sql;  // run first
        std::string action;
        bool fails;
        std::string drawing;  // what the cache then holds; empty: nothing
        bool sameEntry;
        size_t backgroundChanged;  // 204 to the client that sees the area
    };
    const Case cases[] = {
        {"same version", "", area("Lobby 2", 1), false, "drawing v1", true, 1},
        {"new version", "UPDATE SYS_AREAS SET DRAWING_DATA = 'drawing v2', DRAWING_VERSION = 2 WHERE OBJECT_ID = 700",
         area("Lobby 3", 2), false, "drawing v2", false, 1},
        {"drawing unreadable", "DROP TABLE SYS_AREAS", area("Lobby 4", 3), true, "", false, 1},
        {"deleted", "", corepeer::DeleteAction(700), false, "", false, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Drain("12");
        Drain("14");
        if (!k.sql.empty()) Db().Execute(k.sql);
        auto r = Push("SetSysObject", k.action, 5);
        EXPECT_EQ(r.kind == 3, k.fails) << r.error;
        if (k.drawing.empty()) {
            EXPECT_EQ(module_->DrawingVersion(700, Variant::Null()), -1);
        } else {
            auto now = module_->GetAreaBackground(700);
            ASSERT_TRUE(now);
            EXPECT_EQ(*now, k.drawing);
            EXPECT_EQ(now.get() == cached.get(), k.sameEntry);
            cached = now;
        }
        size_t told = Count(Taken("12"), cmBackgroundChanged, "");
        if (k.fails)
            EXPECT_GE(told, k.backgroundChanged);  // the failed change may be applied and undone
        else
            EXPECT_EQ(told, k.backgroundChanged);
        EXPECT_EQ(Count(Taken("14"), cmBackgroundChanged, ""), 0u);
    }
}

// While the core was away an area got a new drawing and a department took
// an area in: the change events never came, but the login's list carries
// the new version and members, so the clients that see the area and the
// department's clients are told to fetch their background again, and the
// cache holds the new drawing. An area that did not change tells no one.
class AreaChangesAway : public AreaChanges {};

TEST_F(AreaChangesAway, ChangesMadeWhileTheCoreWasAwayAreToldAfterTheLogin) {
    testdb::AddAreaDrawing(Db(), 700, "Lobby", "drawing v1", 1);
    testdb::AddAreaDrawing(Db(), 701, "Yard", "yard v1", 1);
    auto objects = [](int32_t lobbyVersion, std::vector<int32_t> department50) {
        TCoreObjects o;
        o.Station(100, 12);                              // no department: sees every object
        o.Station(102, 14, true, Variant(int32_t(50)));  // department 50
        o.Department(50, std::move(department50));
        o.Area(700, lobbyVersion);
        o.Area(701, 1);
        return o;
    };
    StartService(objects(1, {102}));
    auto all = LoggedIn("12");
    auto other = LoggedIn("14");
    ASSERT_TRUE(module_->GetAreaBackground(700));
    Db().Execute("UPDATE SYS_AREAS SET DRAWING_DATA = 'drawing v2', DRAWING_VERSION = 2 WHERE OBJECT_ID = 700");
    peer_.SetObjects(objects(2, {102, 701}).Reply());
    Drain("12");
    Drain("14");
    int before = peer_.Connections();
    peer_.CloseAbruptly();
    ASSERT_TRUE(WaitFor([&] { return peer_.Connections() > before && module_->ServiceClient.ServiceOnline(); }, 20000));
    size_t told12 = 0, told14 = 0;
    EXPECT_TRUE(WaitFor(
        [&] {
            told12 += Count(Taken("12"), cmBackgroundChanged, "");
            told14 += Count(Taken("14"), cmBackgroundChanged, "");
            return told12 > 0 && told14 > 0;
        },
        10000));
    EXPECT_EQ(told12, 1u) << "the lobby's new drawing, not the yard's";
    EXPECT_EQ(told14, 1u) << "department 50's new area";
    auto now = module_->GetAreaBackground(700);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, "drawing v2");
}

// True while the thread waits on a condition variable: a futex wait of the
// bitset kind, which the C library's condition wait uses and a mutex does not.
bool WaitsOnCondition(pid_t thread) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long call = -1;
    std::string address, op;
    if (!(in >> call >> address >> op) || call != SYS_futex) return false;
    return (std::stoul(op, nullptr, 16) & FUTEX_CMD_MASK) == FUTEX_WAIT_BITSET;
}

// The module reaches the database through a relay that passes its requests
// one at a time. A member, so that it outlives the service TearDown stops.
class AreaChangeDuringRead : public AreaChanges {
protected:
    void SetUp() override {
        AreaChanges::SetUp();
        relay_ = std::make_unique<tcprelay::TcpRelay>(testdb::ServerHost(), 3050);
        beforeRun_ = [this](TDataModule1&) {
            setup_->DBServerAddress = testdb::ServerHost();
            setup_->DBPort = relay_->Port();
        };
    }
    // Records the module's drawing read has read so far (none before it has fetched the row).
    int64_t DrawingRowsRead() {
        auto n = Db().Scalar(
            "SELECT COALESCE(SUM(r.MON$RECORD_IDX_READS + r.MON$RECORD_SEQ_READS), 0) FROM MON$STATEMENTS s "
            "JOIN MON$RECORD_STATS r ON r.MON$STAT_ID = s.MON$STAT_ID "
            "WHERE s.MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
            "AND s.MON$SQL_TEXT LIKE 'SELECT DRAWING_DATA, DRAWING_VERSION FROM SYS_AREAS%'");
        return n ? std::stoll(*n) : 0;
    }
    std::unique_ptr<tcprelay::TcpRelay> relay_;
};

// A client's read of a drawing that is not cached has fetched the row when a
// new version is committed and the core reports the change; the refresh
// finds the read under way and waits for it. The read hands out the bytes it
// read, but the cache then holds (and GetSettings announces) the new version.
TEST_F(AreaChangeDuringRead, TheOldDrawingIsNotKept) {
    using namespace std::chrono_literals;
    testdb::AddAreaDrawing(Db(), 700, "Lobby", "drawing v5", 5);
    StartService(TCoreObjects());
    std::shared_ptr<const std::string> read;
    std::atomic<pid_t> refresher{0};
    std::thread reader, refresh;
    struct Ends {
        std::function<void()> fn;
        ~Ends() { fn(); }
    } ends{[&] {
        relay_->Release();
        if (reader.joinable()) reader.join();
        if (refresh.joinable()) refresh.join();
    }};
    relay_->Hold();
    reader = std::thread([&] { read = module_->GetAreaBackground(700); });
    bool fetched = false;
    for (int i = 0; i < 1000 && !fetched; ++i) {
        ASSERT_TRUE(relay_->WaitHeld(20s)) << "the module sent no request";
        fetched = DrawingRowsRead() > 0;
        if (!fetched) relay_->PassHeld();
    }
    ASSERT_TRUE(fetched) << "the drawing read did not fetch the row";
    // The read waits for its next request; version 6 is committed meanwhile.
    testdb::Session(Db()).ExecuteWithBlob(
        "UPDATE SYS_AREAS SET DRAWING_DATA = ?, DRAWING_VERSION = 6 WHERE OBJECT_ID = 700", "drawing v6");
    refresh = std::thread([&] {
        refresher = pid_t(::gettid());
        module_->RefreshAreaBackground(700, 6);  // what the area listener does on the core's change
    });
    ASSERT_TRUE(WaitFor([&] { return refresher != 0 && WaitsOnCondition(refresher); }, 20000))
        << "the refresh did not wait for the read under way";
    relay_->Release();
    reader.join();
    refresh.join();
    ASSERT_TRUE(read);
    ASSERT_EQ(*read, "drawing v5") << "the read under way had the row before the change";
    EXPECT_EQ(module_->DrawingVersion(700, Variant::Null()), 6);
    auto now = module_->GetAreaBackground(700);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, "drawing v6");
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
    ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, "MK", std::nullopt}}));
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

// The status-history row carries the time of the change, also when the
// database could not take it at once: a station logs in while another user
// holds the database lock for 1.5 s; its row, written after, is stamped
// before the moment the login had ended.
class StatusHistory : public AlarmEngine {};

TEST_F(StatusHistory, RowTimeIsTheChangeTimeNotTheWriteTime) {
    StartService(Installation());
    std::string loggedInAt;
    std::unique_ptr<TDesktopClient> c;
    {
        std::lock_guard<TDebugCriticalSection> held(DBLock);
        c = LoggedIn("12");
        loggedInAt = Db().Scalar("SELECT CAST(CURRENT_TIMESTAMP AS VARCHAR(30)) FROM RDB$DATABASE").value_or("");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // the busy database is the subject
    }
    ASSERT_FALSE(loggedInAt.empty());
    std::optional<std::string> lag;
    ASSERT_TRUE(WaitFor([&] {
        auto rows = Db().Query("SELECT STATUS, DATEDIFF(MILLISECOND FROM CAST('" + loggedInAt +
                               "' AS TIMESTAMP) TO CHANGE_TIME) FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = 100");
        if (rows.size() != 1 || !rows[0][0] || rows[0][0]->empty() || (uint8_t((*rows[0][0])[0]) & 2) == 0)
            return false;  // not yet the connected status
        lag = rows[0][1];
        return true;
    }, 10000));
    ASSERT_TRUE(lag);
    EXPECT_LE(std::stoll(*lag), 200) << "stamped when written, not when changed";
}

// The database connection is cut while a station's new status waits for its
// history row: the row is written once the service is attached again, not
// dropped with an error. The database lock is held from before the login
// until after the cut, so the status write is the first to meet the cut.
class StatusHistoryCut : public AlarmEngine {};

TEST_F(StatusHistoryCut, RowIsWrittenAfterTheReconnect) {
    beforeRun_ = [](TDataModule1& m) {
        // Neither a log batch nor the alarm passes use the database meanwhile.
        m.ServiceClient.LogBuffer().BatchTimeout = 3600000;
        m.PassIntervalMs = UINT32_MAX;
    };
    StartService(Installation());
    std::unique_ptr<TDesktopClient> c;
    {
        std::lock_guard<TDebugCriticalSection> held(DBLock);
        c = LoggedIn("12");
        Db().DisconnectOthers();
    }
    EXPECT_TRUE(WaitFor([&] {
        auto rows = Db().Query("SELECT STATUS FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = 100");
        return rows.size() == 1 && rows[0][0] && !rows[0][0]->empty() &&
               (uint8_t((*rows[0][0])[0]) & TLightClient::lcConnected) != 0;
    }, 20000)) << "the connected status was not stored; errors: " << ::testing::PrintToString(Errors());
}

// The database connection is cut and then a station's client leaves; the
// service is stopped before it would connect again on its own. The stop
// connects once more for the last status, so the row no longer shows the
// station connected.
TEST_F(StatusHistoryCut, TheLastStatusIsWrittenAtAStopAfterTheCut) {
    beforeRun_ = [](TDataModule1& m) {
        m.ServiceClient.LogBuffer().BatchTimeout = 3600000;
        m.PassIntervalMs = UINT32_MAX;
        m.ServiceClient.ConnectRetry = 3600000;  // no reconnect before the stop
    };
    StartService(Installation());
    // 1 or 0: whether the stored status shows the station connected; -1: no status.
    auto connected = [&] {
        auto rows = Db().Query("SELECT STATUS FROM SYS_OBJECT_STATUSES WHERE OBJECT_ID = 100");
        if (rows.size() != 1 || !rows[0][0] || rows[0][0]->empty()) return -1;
        return (uint8_t((*rows[0][0])[0]) & TLightClient::lcConnected) != 0 ? 1 : 0;
    };
    auto c = LoggedIn("12");
    ASSERT_TRUE(WaitFor([&] { return connected() == 1; }, 20000)) << ::testing::PrintToString(Errors());
    Db().DisconnectOthers();
    c.reset();
    auto notStored = [&] {
        size_t n = 0;
        for (const auto& e : Errors()) n += e.find("Status of light client 100 not stored") != std::string::npos;
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return notStored() > 0; }, 20000)) << "the pass did not meet the cut";
    StopService();
    EXPECT_EQ(connected(), 0) << ::testing::PrintToString(Errors());
    // Only the pass's failure is reported: the stop stored the status.
    EXPECT_EQ(notStored(), 1u) << ::testing::PrintToString(Errors());
}

// While the panel output is being switched, the service holds no other lock:
// the panel never answers the core alarm's "PGMOverride", and meanwhile the
// object list and the database lock can be taken, a client fetches its
// alarm, another station logs in, and a second alarm reaches the clients
// (it waits for the output alone). Nothing is left hanging once the core
// connection is lost.
class PanelOutputWait : public AlarmEngine {
protected:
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
    ASSERT_TRUE(peer_.WaitClosed());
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

// The database connection is cut while a log batch ends: after the service
// client's rows are committed, before the module's end of the batch. A batch
// holding both kinds of row is stored as a whole, and only once: the marker
// row and the alarm row each once, the alarm's id reaches the engine and
// nothing is left queued.
class LogBatchCut : public AlarmEngine {
protected:
    std::atomic<bool> cutArmed_{false};
};

TEST_F(LogBatchCut, AfterTheServiceClientsCommitLeavesEveryRowStoredOnce) {
    beforeRun_ = [this](TDataModule1& m) {
        // Rows are written only at the test's flush, so the two go out in one batch.
        m.ServiceClient.LogBuffer().BatchTimeout = 3600000;
        auto finish = m.ServiceClient.OnLogBufferWriteFinish;
        m.ServiceClient.OnLogBufferWriteFinish = [this, finish] {
            if (cutArmed_.exchange(false)) Db().DisconnectOthers();
            if (finish) finish();
        };
    };
    StartService(Installation());
    auto a = LoggedIn("12");
    ASSERT_TRUE(a->SendLine("Alarm Batch cut alarm"));
    Lines r = a->ReadReply(15000);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].substr(0, 3), "200") << r[0];
    module_->ServiceClient.LogMessage(0, "Batch cut marker", -1);
    TLogBuffer& buffer = module_->ServiceClient.LogBuffer();
    cutArmed_ = true;
    ASSERT_TRUE(buffer.FlushAndWait(false, 30000));
    EXPECT_FALSE(cutArmed_.load()) << "the batch did not end";
    // Once the service is attached again, whatever the batch left is written.
    EXPECT_TRUE(WaitFor([&] {
        buffer.FlushAndWait(false, 5000);
        return buffer.Count() == 0;
    }, 30000)) << buffer.Count() << " rows still queued";
    EXPECT_EQ(LogRows("EVENT_CODE = 9700 AND PARAM1 = 'Batch cut alarm'"), 1u);
    EXPECT_EQ(LogRows("PARAM1 = 'Batch cut marker'"), 1u);
    EXPECT_TRUE(WaitFor([&] { return module_->GeneralEventId() > 0; }, 10000));
}

// A desktop "Alarm" whose panel output cannot be switched: the raiser is
// told (500), but the alarm is its own like any other: 202 on its Poll, the
// status of a raised alarm on its station (flags 11) and, in Dynamic mode,
// "ClientsUpdate" 12 naming its connection (while the core is there to hear it).
struct OutputFailureCase {
    const char* name;
    bool dynamic;
    bool coreDown;  // else the panel answers with an error
};
void PrintTo(const OutputFailureCase& k, std::ostream* os) { *os << k.name; }

class PanelOutputFailure : public AlarmEngine, public ::testing::WithParamInterface<OutputFailureCase> {};

TEST_P(PanelOutputFailure, AlarmStaysTheRaisersOwn) {
    const OutputFailureCase& k = GetParam();
    Db().Execute(
        "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Alarm PGM ID', 5) "
        "MATCHING(COMPONENT, VAR)");
    for (int64_t id : {501, 502})
        if (Db().Query("SELECT ID FROM USERS WHERE ID = " + std::to_string(id)).empty())
            testdb::AddUser(Db(), id, std::to_string(id), "Op " + std::to_string(id), std::nullopt);
    corepeer::ParadoxStandIn panel;
    panel.SetMode(corepeer::ParadoxStandIn::Error, "PGM 5 refused");
    panel.Attach(peer_);
    StartService(Installation(), k.dynamic);
    module_->StopWaitMs = 2000;
    const std::string raiserId = k.dynamic ? "501" : "12", otherId = k.dynamic ? "502" : "13";
    auto raiser = LoggedIn(raiserId);
    auto other = LoggedIn(otherId);
    Drain(raiserId);
    Drain(otherId);
    if (k.coreDown) {
        corepeer::LoginPolicy refuse;
        refuse.mode = corepeer::LoginPolicy::Refuse;
        refuse.message = "NonFatal: core restarting";
        peer_.SetLogin(refuse);
        peer_.CloseAbruptly();
        ASSERT_TRUE(WaitFor([&] { return !module_->ServiceClient.ServiceOnline(); }, 10000));
    }
    const std::string text = std::string("Help ") + k.name;
    ASSERT_TRUE(raiser->SendLine("Alarm " + text));
    Lines r = raiser->ReadReply(15000);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].substr(0, 4), "500 ") << r[0];
    EXPECT_EQ(NextEvent(*raiser), "202 " + text);
    EXPECT_EQ(NextEvent(*other), "201 " + text);
    EXPECT_EQ(NextEvent(*raiser), "202 " + text) << "until the alarm ends";
    EXPECT_TRUE(Context(raiserId)->State().OwnAlarm);
    if (!k.dynamic) {
        uint8_t flags = 0;
        WithStation(100, [&](TServerLightClient* s) { flags = s ? s->StatusFlags() : 0; });
        EXPECT_EQ(flags, TLightClient::lcEnabled | TLightClient::lcConnected | TLightClient::lcAlarmRaised);
    } else if (!k.coreDown) {
        int32_t number = Context(raiserId)->ConnectionNumber;
        EXPECT_TRUE(WaitFor([&] {
            for (auto& u : corepeer::ClientsUpdates(peer_))
                if (u.kind == 12 && u.connection == number && u.text == text) return true;
            return false;
        }, 10000));
    }
    raiser.reset();
    other.reset();
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelOutputFailure,
                         ::testing::Values(OutputFailureCase{"StaticPanelError", false, false},
                                           OutputFailureCase{"StaticCoreDown", false, true},
                                           OutputFailureCase{"DynamicPanelError", true, false},
                                           OutputFailureCase{"DynamicCoreDown", true, true}),
                         [](const ::testing::TestParamInfo<OutputFailureCase>& i) { return std::string(i.param.name); });

// A client alarm raised and restored before its row is written (the core's
// two commands arrive in one batch, so both are handled before the log batch
// runs): its event id must not be taken afterwards, so an operator who later
// accepts that old row ends nothing and writes no second 9701.
struct ModeCase {
    const char* name;
    bool dynamic;
};
void PrintTo(const ModeCase& k, std::ostream* os) { *os << k.name; }

class LateClientAlarmId : public AlarmEngine, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(LateClientAlarmId, IsNotTakenAfterTheRestore) {
    const bool dynamic = GetParam().dynamic;
    for (int64_t id : {501, 502})
        if (Db().Query("SELECT ID FROM USERS WHERE ID = " + std::to_string(id)).empty())
            testdb::AddUser(Db(), id, std::to_string(id), "Op " + std::to_string(id), std::nullopt);
    StartService(Installation(), dynamic);
    module_->StopWaitMs = 2000;
    const std::string oldId = dynamic ? "501" : "12", laterId = dynamic ? "502" : "13";
    auto a = LoggedIn(oldId);
    auto b = LoggedIn(laterId);
    const int32_t oldTarget = dynamic ? Context(oldId)->ConnectionNumber : 100;
    const int32_t laterTarget = dynamic ? Context(laterId)->ConnectionNumber : 101;
    const std::string oldText = std::string("Old alarm ") + GetParam().name;
    const std::string laterText = std::string("Later alarm ") + GetParam().name;

    size_t before = peer_.Returns().size();
    corepeer::PushItem raise{true, 0, 7, "AlarmTrigger", corepeer::AlarmTriggerParams(oldTarget, oldText)};
    corepeer::PushItem restore{true, 0, 7, "AlarmRestore", corepeer::AlarmRestoreParams(oldTarget)};
    ASSERT_TRUE(peer_.PushBatch({raise, restore}));
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Returns().size() == before + 2; }, 10000));
    for (size_t i = before; i < before + 2; ++i) EXPECT_EQ(peer_.Returns()[i].result.kind, 0) << peer_.Returns()[i].result.error;
    auto rowOf = [&](const std::string& text) {
        int64_t id = -1;
        WaitFor([&] {
            auto rows = Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE = 9700 AND PARAM1 = " + testdb::SqlText(text));
            if (rows.size() == 1 && rows[0][0]) id = std::stoll(*rows[0][0]);
            return id > 0;
        }, 10000);
        return id;
    };
    int64_t oldEvent = rowOf(oldText);
    ASSERT_GT(oldEvent, 0);
    testdb::AlarmOperator(Db(), 88).Accept(oldEvent);

    // Another client alarm, accepted by another operator: once it has ended,
    // every acceptance pass since the old row was written has run.
    auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(laterTarget, laterText));
    ASSERT_EQ(r.kind, 0) << r.error;
    int64_t laterEvent = rowOf(laterText);
    ASSERT_GT(laterEvent, 0);
    testdb::AlarmOperator(Db(), 89).Accept(laterEvent);
    const std::string ended = "EVENT_CODE = 9701 AND ID > " + std::to_string(oldEvent) + " AND USER_ID = ";
    ASSERT_TRUE(WaitFor([&] { return LogRows(ended + "89") == 1; }, 15000));
    EXPECT_EQ(LogRows(ended + "88"), 0u) << "the old alarm was ended a second time";
    EXPECT_EQ(LogRows(ended + "7"), 1u) << "the restore's own row";
    EXPECT_EQ(Context(oldId)->State().AlarmEventId, -1);
    a.reset();
    b.reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, LateClientAlarmId,
                         ::testing::Values(ModeCase{"Static", false}, ModeCase{"Dynamic", true}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

// "DisarmPartition": the command forwarded to the panel with the client's
// user, and its audit row, per clients mode.
class DisarmAudit : public AlarmEngine, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(DisarmAudit, ForwardsAndWritesTheAuditRow) {
    const bool dynamic = GetParam().dynamic;
    if (Db().Query("SELECT ID FROM USERS WHERE ID = 501").empty())
        testdb::AddUser(Db(), 501, "501", "Op 501", std::nullopt);
    corepeer::ParadoxStandIn panel;
    panel.Attach(peer_);
    TCoreObjects o = Installation();
    o.Station(102, 14, true, Variant(int32_t(50)));
    o.Department(50, {102, 300});
    StartService(o, dynamic);
    auto c = LoggedIn(dynamic ? "501" : "14", "op_7");
    ASSERT_TRUE(c->SendLine("DisarmPartition 300"));
    EXPECT_EQ(c->ReadReply(10000), (Lines{"200"}));
    const int64_t user = dynamic ? 501 : -1;
    auto sent = panel.Commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].name, "PartitionControl");
    EXPECT_TRUE(sent[0].wellFormed);
    EXPECT_EQ(sent[0].partitionId, 300);
    EXPECT_EQ(sent[0].partitionAction, 6);
    EXPECT_EQ(sent[0].userId, user);
    const std::string text = dynamic ? "Arming canceled (op_7)" : "Arming canceled by \"Station 14\" (op_7)";
    std::vector<testdb::Row> rows;
    ASSERT_TRUE(WaitFor([&] {
        rows = Db().Query("SELECT USER_ID, TARGET_USER_ID, OBJECT_ID, PARENT_OBJECT_ID FROM LOG WHERE EVENT_CODE = 11 "
                          "AND PARAM1 = " + testdb::SqlText(text));
        return !rows.empty();
    }, 10000)) << text;
    ASSERT_EQ(rows.size(), 1u);
    using V = std::optional<std::string>;
    EXPECT_EQ(rows[0], (testdb::Row{V(std::to_string(user)), std::nullopt, V("300"), dynamic ? std::nullopt : V("50")}));
}

INSTANTIATE_TEST_SUITE_P(Modes, DisarmAudit, ::testing::Values(ModeCase{"Static", false}, ModeCase{"Dynamic", true}),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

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
