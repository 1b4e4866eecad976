// What a core may legitimately send, and what it may get wrong, must never
// cost an alarm or the service: triggers set up on the alarm engine's own
// rows, a station department that the database cannot store, and a station
// index at the top of its range before a "-1" login. The data module runs in
// this process against the simulated core, desktop clients over real
// sockets and a fresh database.
#include <cstdint>

#include "DesktopFixture.h"
#include "PanicObjects.h"
#include "testdb/PanicDbPeers.h"

namespace vorlak::desktoptest {
namespace {

using Lines = std::vector<std::string>;

class CoreInput : public DesktopService {
protected:
    // A station as the simulated core hands it out, with any department value.
    static std::string StationAction(int32_t id, int32_t idx, const corepeer::WireVariant& department,
                                     const std::string& name = {}, bool update = false) {
        corepeer::StationConfig sc;
        sc.stationIdx = idx;
        sc.departmentValue = department;
        auto form = corepeer::Station(id, name.empty() ? "Station " + std::to_string(idx) : name, sc);
        return update ? corepeer::UpdateAction(form) : corepeer::AddAction(form);
    }
    static void AddRaw(TCoreObjects& o, const std::string& action) {
        o.actions += action;
        ++o.count;
    }
    // The warnings that name this station.
    size_t WarningsFor(int32_t stationId) {
        size_t n = 0;
        for (auto& w : Warnings()) n += w.find("Light client " + std::to_string(stationId) + " ") != std::string::npos;
        return n;
    }
    size_t StationCount() {
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        size_t n = 0;
        int32_t i = 0;
        TServerLightClient* s = nullptr;
        while (list->FindNext(i, s)) ++n;
        return n;
    }
    std::optional<std::string> DepartmentOf(int32_t id) {
        std::optional<std::string> d = "<gone>";
        WithStation(id, [&](TServerLightClient* s) {
            if (!s) return;
            d = s->Department().IsNullOrEmpty() ? std::nullopt : std::optional<std::string>(s->Department().AsString());
        });
        return d;
    }
};

// ---- the trigger poll and the engine's own rows ------------------------------------------

class OwnRowTriggers : public CoreInput {};

TEST_F(OwnRowTriggers, AlarmRaisedByTheCoreRaisesNoFurtherAlarm) {
    TCoreObjects o;
    o.Station(100, 12);
    StartService(o);
    auto c = LoggedIn("12");
    Drain("12");
    // The core sets up two triggers on the raised row, one on the ended row
    // and one on a code of another program.
    struct Trigger {
        int32_t code;
        const char* message;
    };
    const Trigger triggers[] = {{9700, "Loop=one"}, {9700, "Loop=two"}, {9701, "Ended=again"}, {5152, "Sentinel"}};
    for (const Trigger& t : triggers) {
        corepeer::TriggerFields f;
        f.name = t.message;
        f.eventCode = t.code;
        f.alarmMessage = t.message;
        auto r = Push("UpdateTrigger", corepeer::UpdateTriggerInsert(f));
        ASSERT_EQ(r.kind, 1) << t.message << ": " << r.error;
    }
    std::vector<TClientMessage> seen;
    auto collect = [&] {
        auto t = Taken("12");
        seen.insert(seen.end(), t.begin(), t.end());
    };

    // One general alarm from the core, written, then ended by the core.
    auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(-1, "Fire=hall"));
    ASSERT_EQ(r.kind, 0) << r.error;
    collect();  // taken before the alarm ends: an ended alarm's message is no longer taken
    ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 = 'Fire'") == 1; }, 10000));
    r = Push("AlarmRestore", corepeer::AlarmRestoreParams(-1));
    ASSERT_EQ(r.kind, 0) << r.error;
    ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9701") == 1; }, 10000));

    // Rows of another program after them: once the alarm of each is raised
    // and written, the trigger poll has passed every row before it (the
    // second one also the row of the first one's alarm).
    testdb::ForeignLogWriter writer(Db());
    for (size_t i = 1; i <= 2; ++i) {
        testdb::LogRow sentinel;
        sentinel.eventCode = 5152;
        writer.Write(sentinel);
        ASSERT_TRUE(WaitFor([&] {
            collect();
            return Count(seen, cmAlarm, "Sentinel") == i;
        }, 20000)) << "sentinel " << i;
        ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 = 'Sentinel'") == i; }, 10000));
    }
    collect();
    EXPECT_EQ(Count(seen, cmAlarm, "Fire=hall"), 1u);
    EXPECT_EQ(Count(seen, cmAlarm, "Loop=one"), 0u);
    EXPECT_EQ(Count(seen, cmAlarm, "Loop=two"), 0u);
    EXPECT_EQ(Count(seen, cmAlarm, "Ended=again"), 0u);
    size_t alarms = 0;
    for (auto& m : seen) alarms += m.Code == cmAlarm;
    EXPECT_EQ(alarms, 3u) << "the core's alarm and the two of the other program's rows";
    EXPECT_EQ(LogRows("EVENT_CODE = 9700"), 3u);
}

// ---- a station's department as the core sends it --------------------------------------------

class StationDepartment : public CoreInput {};

TEST_F(StationDepartment, ValueTheColumnCannotHoldIsRefusedAndTheAlarmRowsAreWritten) {
    using corepeer::WireVariant;
    struct Case {
        const char* what;
        int32_t id, idx;
        WireVariant sent;
        std::optional<std::string> kept;  // the station's department afterwards, and its rows' parent
        bool refused;
    };
    const Case cases[] = {
        {"text", 100, 12, WireVariant::Str("Sales"), std::nullopt, true},
        {"Int64 above the column", 101, 13, WireVariant::Int64(int64_t(1) << 40), std::nullopt, true},
        {"Int64 below the column", 102, 14, WireVariant::Int64(int64_t(INT32_MIN) - 1), std::nullopt, true},
        {"Double", 103, 15, WireVariant{5, 0, 50.0, {}}, std::nullopt, true},
        {"Boolean", 104, 16, WireVariant::Bool(true), std::nullopt, true},
        {"Int64 in range", 105, 17, WireVariant::Int64(200), "200", false},
        {"Int64 at the top", 106, 18, WireVariant::Int64(INT32_MAX), "2147483647", false},
        {"Word", 107, 19, WireVariant{18, 7, 0, {}}, "7", false},
        {"Null", 108, 20, WireVariant::Null(), std::nullopt, false},
    };
    TCoreObjects o;
    for (const Case& k : cases) AddRaw(o, StationAction(k.id, k.idx, k.sent));
    StartService(o);

    // Refused where they arrive (the login's object list), with a warning.
    for (const Case& k : cases) {
        EXPECT_EQ(DepartmentOf(k.id), k.kept) << k.what;
        EXPECT_EQ(WarningsFor(k.id), k.refused ? 1u : 0u) << k.what;
    }
    // Each station raises alarms both ways; every alarm gets its event-log
    // row and its ALARMS row, the parent being the department kept.
    std::vector<std::unique_ptr<TDesktopClient>> clients;
    for (const Case& k : cases) {
        clients.push_back(LoggedIn(std::to_string(k.idx)));
        ASSERT_TRUE(clients.back()->SendLine("Alarm Desk " + std::to_string(k.id)));
        Lines reply = clients.back()->ReadReply();
        ASSERT_FALSE(reply.empty()) << k.what;
        EXPECT_EQ(reply[0].substr(0, 3), "200") << k.what << ": " << reply[0];
        auto r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(k.id, "Core " + std::to_string(k.id)));
        EXPECT_EQ(r.kind, 0) << k.what << ": " << r.error;
    }
    for (const Case& k : cases) {
        std::string where = "EVENT_CODE = 9700 AND OBJECT_ID = " + std::to_string(k.id);
        EXPECT_TRUE(WaitFor([&] { return LogRows(where) == 2; }, 20000)) << k.what;
        auto rows = Db().Query("SELECT L.PARENT_OBJECT_ID, A.EVENT_ID FROM LOG L LEFT JOIN ALARMS A ON A.EVENT_ID = L.ID "
                               "WHERE L." + where);
        ASSERT_EQ(rows.size(), 2u) << k.what;
        for (auto& row : rows) {
            EXPECT_EQ(row[0], k.kept) << k.what;
            EXPECT_TRUE(row[1].has_value()) << k.what << ": no ALARMS row";
        }
    }
    EXPECT_TRUE(Errors().empty()) << Errors().front();
}

TEST_F(StationDepartment, ChangeToAValueTheColumnCannotHoldKeepsTheOldDepartment) {
    using corepeer::WireVariant;
    TCoreObjects o;
    AddRaw(o, StationAction(100, 12, WireVariant::Int(200)));
    AddRaw(o, StationAction(101, 13, WireVariant::Int(7)));
    StartService(o);
    auto a = LoggedIn("12");
    auto b = LoggedIn("13");

    // The core's event changes station 100 to a text department.
    ASSERT_TRUE(corepeer::PushSysObjectConfig(peer_, {StationAction(100, 12, WireVariant::Str("x"), {}, true)}));
    ASSERT_TRUE(WaitFor([&] { return WarningsFor(100) == 1; }, 10000));
    EXPECT_EQ(DepartmentOf(100), std::optional<std::string>("200"));
    // The core's "SetSysObject" renames station 101 and gives it a
    // department above the column: stored renamed, with the old department.
    auto r = Push("SetSysObject", StationAction(101, 13, WireVariant::Int64(int64_t(1) << 40), "Renamed", true), 5);
    EXPECT_NE(r.kind, 3) << r.error;
    EXPECT_EQ(WarningsFor(101), 1u);
    EXPECT_EQ(DepartmentOf(101), std::optional<std::string>("7"));
    EXPECT_EQ(Db().Query("SELECT NAME, DEPARTMENT_ID FROM VW_PA_LIGHT_CLIENTS WHERE ID = 101"),
              (std::vector<std::vector<std::optional<std::string>>>{{"Renamed", "7"}}));

    // The connections see the department kept, and alarms are written with it.
    EXPECT_EQ(Context("12")->State().Department.AsInt64(), 200);
    EXPECT_EQ(Context("13")->State().Department.AsInt64(), 7);
    for (int32_t id : {100, 101}) {
        r = Push("AlarmTrigger", corepeer::AlarmTriggerParams(id, "After " + std::to_string(id)));
        EXPECT_EQ(r.kind, 0) << r.error;
    }
    ASSERT_TRUE(WaitFor([&] { return LogRows("EVENT_CODE = 9700 AND PARAM1 LIKE 'After %'") == 2; }, 20000));
    EXPECT_EQ(Db().Query("SELECT OBJECT_ID, PARENT_OBJECT_ID FROM LOG WHERE EVENT_CODE = 9700 AND PARAM1 LIKE 'After %' "
                         "ORDER BY OBJECT_ID"),
              (std::vector<std::vector<std::optional<std::string>>>{{"100", "200"}, {"101", "7"}}));
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM ALARMS A JOIN LOG L ON A.EVENT_ID = L.ID WHERE L.PARAM1 LIKE 'After %'"),
              std::optional<std::string>("2"));
}

// ---- "-1" with no next station index, or no object id an Int32 can carry --------------------

class HighestStationIndex : public CoreInput {};

TEST_F(HighestStationIndex, MinusOneIsRefusedWhenNoNextIndexExists) {
    struct Case {
        const char* where;
        bool inList;      // the station with the highest index comes from the core
        bool inDatabase;  // ... or is only a stored row
        bool idsPastInt32 = false;  // the indexes are free; the object-id generator is at 2^32 + 500
    };
    const Case cases[] = {
        {"the core's list", true, false},
        {"the stored stations", false, true},
        {"the object-id generator", false, false, true},
    };
    const std::string generatorWas =
        Db().Scalar("SELECT GEN_ID(GEN_SYS_OBJECTS_ID, 0) FROM RDB$DATABASE").value_or("0");
    for (const Case& k : cases) {
        TCoreObjects o;
        o.Station(100, 12);
        if (k.inList) o.Station(101, INT32_MAX);
        if (k.inDatabase) {
            testdb::StationRow row;
            row.id = 150;
            row.name = "Top";
            row.stationIdx = INT32_MAX;
            testdb::AddStationRow(Db(), row, std::nullopt);
        }
        if (k.idsPastInt32) Db().Execute("DELETE FROM PA_LIGHT_CLIENTS WHERE STATION_IDX = 2147483647");
        Db().Execute("ALTER SEQUENCE GEN_SYS_OBJECTS_ID RESTART WITH " +
                     std::string(k.idsPastInt32 ? "4294967796" : generatorWas));
        StartService(o);
        size_t stored = Db().Query("SELECT ID FROM PA_LIGHT_CLIENTS").size();
        TDesktopClient c;
        ASSERT_TRUE(c.Connect(port_)) << k.where;
        Lines lines = c.Login("-1", "op");
        ASSERT_FALSE(lines.empty()) << k.where;
        EXPECT_EQ(lines.back(), "500 Unknown station ID - -1") << k.where;
        EXPECT_TRUE(c.WaitClosed(10000)) << k.where;
        // Nothing was made for it; the service still serves its stations.
        EXPECT_EQ(Db().Query("SELECT ID FROM PA_LIGHT_CLIENTS").size(), stored) << k.where;
        EXPECT_EQ(StationCount(), k.inList ? 2u : 1u) << k.where;
        auto known = LoggedIn("12");
        EXPECT_TRUE(known->SendLine("Quit"));
        known.reset();
        StopService();
    }
}

}  // namespace
}  // namespace vorlak::desktoptest
