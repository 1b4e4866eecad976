// VorMonSvc as a process raising and ending alarms: three stations' desktop
// clients in the long wait, the simulated core with the alarm panel behind
// it, and the real database where the alarm rows are written and accepted.
// An alarm raised by a client's "Alarm", by a trigger row and by the core's
// "AlarmTrigger" reaches every client once, is written once, switches the
// panel output on and ends (output off, row 9701) on acceptance or restore.
#include "VorMonClientsFixture.h"

#include "Foundation/CoreCommon.h"
#include "PanicAlarm/MonCommon.h"
#include "PanicObjects.h"
#include "testdb/PanicDbPeers.h"

namespace vorlak {
namespace {

using namespace std::chrono;

class AlarmProcess : public VorMonClientsProcess {
protected:
    void SetUp() override {
        VorMonClientsProcess::SetUp();
        if (HasFatalFailure()) return;
        std::vector<std::string> actions;
        std::string own = corepeer::CoreServiceObjectList(8);
        TBufferProtocol counted(own);
        int32_t ownCount = counted.ReadInteger();
        for (int i = 0; i < 3; ++i) {
            corepeer::StationConfig sc;
            sc.stationIdx = 12 + i;
            actions.push_back(corepeer::AddAction(corepeer::Station(100 + i, "Station " + std::to_string(12 + i), sc)));
        }
        actions.push_back(corepeer::AddAction(corepeer::ParadoxService(true)));
        TBufferProtocol b(16);
        b.WriteInteger(ownCount + int32_t(actions.size()));
        std::string list = b.Bytes() + own.substr(4);
        for (auto& a : actions) list += a;
        core_.SetObjects(list);
        paradox_.Attach(core_);
        Db().Execute(
            "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Alarm PGM ID', 5) "
            "MATCHING(COMPONENT, VAR)");
    }
    int64_t LastAlarmId(const std::string& param1) {
        auto r = Db().Query("SELECT MAX(ID) FROM LOG WHERE EVENT_CODE = 9700 AND PARAM1 = " + testdb::SqlText(param1));
        return (r.empty() || !r[0][0]) ? -1 : std::stoll(*r[0][0]);
    }
    bool WaitPgm(size_t count, uint8_t lastState) {
        return core_.WaitFor(
            [&] {
                auto cmds = paradox_.Commands();
                size_t n = 0;
                uint8_t last = 0;
                for (auto& c : cmds)
                    if (c.name == "PGMOverride" && c.wellFormed && c.pgmId == 5) {
                        ++n;
                        last = c.pgmState;
                    }
                return n == count && last == lastState;
            },
            10000);
    }
    // Every client sees the alarm text once as 201 (the raiser, when given, as 202).
    void EveryClientSees(const std::string& text, TDesktopClient* raiser, const char* how) {
        for (size_t i = 0; i < clients_.size(); ++i) {
            std::string want = (clients_[i].get() == raiser ? "202 " : "201 ") + text;
            EXPECT_EQ(NextEvent(*clients_[i]), want) << how << ", client " << i;
        }
    }
    void EveryClientIdle(const char* how) {
        auto end = steady_clock::now() + seconds(10);
        for (size_t i = 0; i < clients_.size(); ++i) {
            std::string a;
            do {
                a = IdleAnswer(*clients_[i]);
            } while (a != "200 Ok" && steady_clock::now() < end);
            EXPECT_EQ(a, "200 Ok") << how << ", client " << i;
        }
    }

    corepeer::ParadoxStandIn paradox_;
    std::vector<std::unique_ptr<TDesktopClient>> clients_;
};

TEST_F(AlarmProcess, RaisedThreeWaysReachesEveryClientOnceAndEnds) {
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    for (int i = 0; i < 3; ++i) {
        clients_.push_back(std::make_unique<TDesktopClient>());
        ASSERT_TRUE(ConnectWhenListening(*clients_.back()));
        ASSERT_TRUE(clients_.back()->LoggedIn(clients_.back()->Login(std::to_string(12 + i), "op" + std::to_string(i))));
    }
    EveryClientIdle("before any alarm");
    testdb::AlarmOperator op(Db(), 77);

    // 1. A client's "Alarm": the general alarm with that station as its object.
    ASSERT_TRUE(clients_[0]->SendLine("Alarm Help in room 4=details"));
    Lines r = clients_[0]->ReadReply();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].substr(0, 3), "200") << r[0];
    EveryClientSees("Help in room 4=details", clients_[0].get(), "desktop alarm");
    ASSERT_TRUE(WaitRows("EVENT_CODE = 9700 AND PARAM1 = 'Help in room 4'", 1));
    auto row = Db().Query("SELECT OBJECT_ID, USER_ID, COMPONENT_ID FROM LOG WHERE EVENT_CODE = 9700");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], std::optional<std::string>("100"));
    EXPECT_EQ(row[0][2], std::optional<std::string>("8"));
    EXPECT_TRUE(WaitPgm(1, 2)) << "output on";
    // Accepted in the database: the alarm ends with the accepting user.
    int64_t id = LastAlarmId("Help in room 4");
    ASSERT_GT(id, 0);
    op.Accept(id);
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9701 AND USER_ID = 77", 1)) << "row of the ended alarm";
    EXPECT_TRUE(WaitPgm(2, 1)) << "output off";
    EveryClientIdle("after acceptance");

    // 2. A trigger row written by another program.
    Db().Execute(
        "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
        "VALUES ('door', '', 1, 4242, NULL, 'Door forced=east')");
    testdb::ForeignLogWriter writer(Db());
    testdb::LogRow lr;
    lr.eventCode = 4242;
    lr.objectId = 9;
    writer.Write(lr);
    EveryClientSees("Door forced=east", nullptr, "trigger row");
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9700 AND PARAM1 = 'Door forced'", 1));
    EXPECT_TRUE(WaitPgm(3, 2));
    id = LastAlarmId("Door forced");
    ASSERT_GT(id, 0);
    op.Accept(id);
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9701 AND USER_ID = 77", 2));
    EXPECT_TRUE(WaitPgm(4, 1));
    EveryClientIdle("after the trigger alarm was accepted");

    // 3. The core's "AlarmTrigger" for all, ended by its "AlarmRestore".
    ASSERT_TRUE(corepeer::PushAlarmTrigger(core_, 31, -1, "Evacuate=now"));
    EveryClientSees("Evacuate=now", nullptr, "core command");
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9700 AND PARAM1 = 'Evacuate' AND USER_ID = 31", 1));
    EXPECT_TRUE(WaitPgm(5, 2));
    EXPECT_TRUE(corepeer::CameBeforeReturnOf(core_, "PGMOverride", "AlarmTrigger"));
    ASSERT_TRUE(corepeer::PushAlarmRestore(core_, 32, -1));
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9701 AND USER_ID = 32", 1));
    EXPECT_TRUE(WaitPgm(6, 1));
    EveryClientIdle("after the core's restore");

    // Nothing was raised twice: three alarms, three rows.
    EXPECT_EQ(Rows("EVENT_CODE = 9700"), 3u);
    for (auto& ret : core_.Returns()) EXPECT_EQ(ret.result.kind, 0) << ret.commandName << ": " << ret.result.error;
    clients_.clear();
    EXPECT_EQ(StopWithin(seconds(40)), 0);
}

TEST_F(AlarmProcess, FailingOutputLosesNoAlarm) {
    // The panel refuses: the alarm still reaches every client and is
    // written; the core command's answer carries the panel's error.
    paradox_.SetMode(corepeer::ParadoxStandIn::Error, "PGM 5 is broken");
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000));
    for (int i = 0; i < 2; ++i) {
        clients_.push_back(std::make_unique<TDesktopClient>());
        ASSERT_TRUE(ConnectWhenListening(*clients_.back()));
        ASSERT_TRUE(clients_.back()->LoggedIn(clients_.back()->Login(std::to_string(12 + i), "op")));
    }
    EveryClientIdle("before");
    size_t before = Rows("EVENT_CODE = 9700");
    ASSERT_TRUE(corepeer::PushAlarmTrigger(core_, 31, -1, "Flood=cellar"));
    EveryClientSees("Flood=cellar", nullptr, "output refused");
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9700", before + 1));
    ASSERT_TRUE(core_.WaitFor([&] { return !core_.Returns().empty(); }, 10000));
    auto ret = core_.Returns().back();
    EXPECT_EQ(ret.commandName, "AlarmTrigger");
    EXPECT_EQ(ret.result.kind, 3);
    EXPECT_NE(ret.result.error.find("PGM 5 is broken"), std::string::npos) << ret.result.error;
    EXPECT_TRUE(corepeer::CameBeforeReturnOf(core_, "PGMOverride", "AlarmTrigger"));

    // Unknown station: an error answer, no alarm.
    ASSERT_TRUE(corepeer::PushAlarmTrigger(core_, 31, 999, "x"));
    ASSERT_TRUE(core_.WaitFor([&] { return core_.Returns().size() >= 2; }, 10000));
    EXPECT_EQ(core_.Returns().back().result.error, "Light client id 999 not found!");
    clients_.clear();
    EXPECT_EQ(StopWithin(seconds(40)), 0);
}

// The output setting changes while the general alarm is on: the end of the
// alarm switches off the output that was switched on, which the new setting
// no longer names (another output, or none).
TEST_F(AlarmProcess, TheEndSwitchesOffTheOutputSwitchedOnAfterTheSettingChanged) {
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    auto pushSettings = [&](int32_t pgm) {
        corepeer::ClientSettings s;
        s.pgmId = pgm;
        auto settingsDone = [&] {
            size_t n = 0;
            for (auto& ret : core_.Returns()) n += ret.commandName == "Settings";
            return n;
        };
        size_t before = settingsDone();
        ASSERT_TRUE(corepeer::PushSettings(core_, 31, s));
        ASSERT_TRUE(core_.WaitFor([&] { return settingsDone() > before; }, 10000)) << "Settings not answered";
    };
    size_t switches = 0;
    for (int32_t next : {6, -1}) {
        SCOPED_TRACE("the setting changed to " + std::to_string(next));
        pushSettings(5);
        ASSERT_TRUE(corepeer::PushAlarmTrigger(core_, 31, -1, "Evacuate=now"));
        ASSERT_TRUE(WaitPgm(++switches, 2)) << "output 5 on";
        pushSettings(next);
        ASSERT_TRUE(corepeer::PushAlarmRestore(core_, 32, -1));
        EXPECT_TRUE(WaitPgm(++switches, 1)) << "output 5 stays on";
        switches = 0;
        for (auto& c : paradox_.Commands())
            if (c.name == "PGMOverride" && c.pgmId == 5) ++switches;
    }
    for (auto& ret : core_.Returns()) EXPECT_EQ(ret.result.kind, 0) << ret.commandName << ": " << ret.result.error;
    EXPECT_EQ(StopWithin(seconds(40)), 0);
}

TEST_F(AlarmProcess, StopEndsWhileThePanelNeverAnswersTheOutputSwitch) {
    // A client's alarm switches the output and waits for the panel, which
    // never answers; the core's restore then needs the same output. A stop
    // must end both waits, although the service thread is held up behind
    // the first one and cannot look at the stop request itself.
    paradox_.SetMode(corepeer::ParadoxStandIn::Never);
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    clients_.push_back(std::make_unique<TDesktopClient>());
    ASSERT_TRUE(ConnectWhenListening(*clients_.back()));
    ASSERT_TRUE(clients_.back()->LoggedIn(clients_.back()->Login("12", "op")));
    EveryClientIdle("before the alarm");
    ASSERT_TRUE(clients_[0]->SendLine("Alarm Smoke=hall"));
    ASSERT_TRUE(core_.WaitFor([&] { return !paradox_.Commands().empty(); }, 10000)) << "the output was not switched";
    ASSERT_TRUE(corepeer::PushAlarmRestore(core_, 32, -1));
    // the restore is taken in and waits for the output the alarm holds
    ASSERT_TRUE(core_.WaitFor([&] { return core_.PendingPushed() == 1; }, 10000));
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(paradox_.Commands().size(), 1u) << "the restore did not wait for the output";

    clients_.clear();
    EXPECT_EQ(StopWithin(seconds(20)), 0);
}

}  // namespace
}  // namespace vorlak
