// VorSyncSvc as a process: against the simulated core, scripted
// synchronization clients and a fresh installation database it logs in,
// synchronizes a due system, stops at once even with a client that stalls,
// and installs and removes its unit.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorePeer.h"
#include "SyncClientPeer.h"
#include "SyncObjects.h"
#include "Foundation/BaseProtocol.h"
#include "Platform/ServiceHost.h"
#include "Sync/SyncCommon.h"
#include "SyncTestSupport.h"
#include "testutil/HexBytes.h"
#include "testutil/ServiceProcessSuite.h"

namespace vorlak {
namespace {

using namespace synctest;
using testutil::Hex;
using namespace std::chrono_literals;

std::string Action(TCustomSysObject& o) {
    TBufferProtocol b(64);
    TSysObjectList::ObjectSaveToBuffer(&o, 4, b);
    return b.Bytes();
}

std::string Objects(const std::vector<uint16_t>& ports) {
    auto so = TCustomSysObject::Create<TSysService>();
    so->SetId(3);
    so->SetOwnerServiceID(3);
    so->SetName("VorSync");
    std::string s = I32(int32_t(ports.size() + 1)) + Action(*so);
    int32_t id = 50;
    for (uint16_t port : ports) {
        auto sys = TCustomSysObject::Create<TSyncSystem>();
        sys->SetId(id++);
        sys->SetName("S");
        sys->SetHost("127.0.0.1");
        sys->SetPort(port);
        sys->SetPassword("pw");
        s += Action(*sys);
    }
    return s;
}

class VorSyncProcess : public testutil::ServiceProcessSuite {
protected:
    VorSyncProcess()
        : ServiceProcessSuite({VORSYNCSVC_PATH, "Software\\Vorlak\\Synchronizer", "vorsync", "[General]\r\nName=core\r\n"}) {}
    void SetUp() override {
        ServiceProcessSuite::SetUp();
        if (HasFatalFailure()) return;
        Db().Execute("DELETE FROM LOG");
    }
};

TEST_F(VorSyncProcess, SynchronizesADueSystemAndStopsAtOnceWithAStalledClient) {
    std::atomic<bool> release{false};
    std::atomic<int> stalled{0};
    ScriptedClient prompt([&](Conn& c, int) {
        Command cmd;
        if (!c.Open()) return;
        while (c.ReadCommand(cmd)) {
            if (cmd.name == "SyncData") c.Write(ReplyData(cmd.seq, SyncDataReply(0, "ok")));
            if (cmd.name == "GetChangeInfo") c.Write(ReplyData(cmd.seq, ChangeInfoReply(false, "LOG", "")));
            if (cmd.name == "Quit") {
                c.Write(ReplyNone(cmd.seq));
                c.WaitEof();
                return;
            }
        }
    });
    ScriptedClient stall([&](Conn& c, int) {
        Command cmd;
        if (!c.Open() || !c.ReadCommand(cmd)) return;
        ++stalled;
        while (!release.load()) std::this_thread::sleep_for(5ms);  // holds the connection, never answers
    });
    core_.SetObjects(Objects({prompt.Port(), stall.Port()}));
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RecordChanged", 1, 20000)) << "no synchronization";
    EXPECT_EQ(Hex(core_.Frames("RecordChanged")[0].payload), "00 4C 4F 47");
    auto logins = core_.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].serviceId, 3);
    EXPECT_NE(core_.LastSetSysObjects().find("Vorlak Sync Service"), std::string::npos);
    // Each system's conversation runs on its own: the stalled one holds up nothing else.
    ASSERT_TRUE(core_.WaitFor([&] { return stalled.load() == 1; }, 10000));

    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(20s, took), 0);
    // Waiting for the client would last until the unit's stop limit (60 s) kills the process.
    EXPECT_LT(took, 10s) << "the stop waited for the stalled client";
    ASSERT_TRUE(core_.WaitClosed());
    EXPECT_EQ(core_.CountFrames("Quit"), 1u);
    release = true;
    // The row of the started synchronization of the stalled system reached the database before the stop.
    EXPECT_EQ(Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE = 300").size(), 2u);
    EXPECT_EQ(Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE = 301 AND OBJECT_ID = 50").size(), 1u);
}

// A login the core refuses for good stops the service by itself: the process
// ends with the exit code that tells the system manager not to restart it,
// and that it failed. A stop asked for ends with 0.
TEST_F(VorSyncProcess, AStopAfterARefusedLoginEndsWithItsOwnExitCode) {
    corepeer::LoginPolicy refuse;
    refuse.mode = corepeer::LoginPolicy::Refuse;
    refuse.message = "Unknown service";
    core_.SetLogin(refuse);
    Start();
    const int status = process_.Wait();
    ASSERT_GE(status, 0);
    EXPECT_EQ(testutil::ExitCode(status), kExitStoppedByError);

    corepeer::LoginPolicy accept;
    accept.ini = service_.coreIni;
    accept.expectedPassword = kCorePassword;
    core_.SetLogin(accept);
    core_.SetObjects(Objects({}));
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000));
    EXPECT_EQ(StopWithin(30s), 0);
}

TEST_F(VorSyncProcess, InstallAndUninstallWriteAndRemoveTheUnit) {
    std::string units = dir_ + "/units";
    std::filesystem::create_directories(units);
    auto run = [&](const char* verb) {
        int status = RunToEnd({verb}, {"VORLAK_UNIT_DIR=" + units});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(run("INSTALL"), 0);
    std::ifstream unit(units + "/VorSync.service");
    std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Description=Vorlak Sync Service"), std::string::npos) << text;
    EXPECT_NE(text.find(" SVC"), std::string::npos) << text;
    ASSERT_EQ(run("UNINSTALL"), 0);
    EXPECT_FALSE(std::filesystem::exists(units + "/VorSync.service"));
}

// Two systems, each with a simulated client written apart from the service:
// both synchronized once, the protocol kept, the changes and records at the
// core, the colour table in the service configuration.
TEST_F(VorSyncProcess, TwoClientsAreSynchronizedAndTheirResultsReachTheCore) {
    syncpeer::TSyncClientPeer a, b;
    a.Start();
    b.Start();
    syncpeer::ChangeInfoAnswer changes;
    changes.flag = 1;
    changes.records = "rec-a";
    changes.actions = corepeer::ListAdd(corepeer::DepartmentForm(901, "Skyrius", {50}));
    a.SetChangeInfo(changes);
    syncpeer::SyncDataAnswer withErrors;
    withErrors.errorCount = 2;
    withErrors.messages = std::string("two failed");
    b.SetSyncData(withErrors);
    syncpeer::ChangeInfoAnswer none;
    none.flag = 0;
    b.SetChangeInfo(none);

    corepeer::SyncConfig ca, cb;
    ca.host = cb.host = "127.0.0.1";
    ca.port = a.Port();
    cb.port = b.Port();
    ca.password = cb.password = "pw";
    ca.color = corepeer::VarInt32(0x0000FF);
    corepeer::ServiceConfigValue own;
    core_.SetObjects(corepeer::ObjectList({corepeer::ListAdd(corepeer::ServiceForm(3, "VorSync", own)),
                                            corepeer::ListAdd(corepeer::SyncSystemForm(50, "A", ca)),
                                            corepeer::ListAdd(corepeer::SyncSystemForm(51, "B", cb))}));
    Start();
    ASSERT_TRUE(a.WaitForConnections(1, 20000));
    ASSERT_TRUE(b.WaitForConnections(1, 20000));
    ASSERT_TRUE(a.WaitForEnd(1, 10000));
    ASSERT_TRUE(b.WaitForEnd(1, 10000));
    for (auto* p : {&a, &b}) {
        EXPECT_TRUE(p->Violations().empty()) << ::testing::PrintToString(p->Violations());
        auto c = p->Connections()[0];
        EXPECT_EQ(c.password, "pw");
        EXPECT_EQ(c.ini, "[General]\r\nName=core\r\n\r\n");
        EXPECT_EQ(c.end, "eof-after-quit");
        ASSERT_EQ(c.commands.size(), 3u);
        EXPECT_EQ(c.commands[0].name, "SyncData");
        EXPECT_EQ(c.commands[1].name, "GetChangeInfo");
        EXPECT_EQ(c.commands[2].name, "Quit");
    }
    EXPECT_EQ(a.Connections()[0].syncSystemId, 50);
    EXPECT_EQ(b.Connections()[0].syncSystemId, 51);

    ASSERT_TRUE(core_.WaitFor([&] { return corepeer::ReceivedRecordChanges(core_).size() == 1; }, 10000));
    auto records = corepeer::ReceivedRecordChanges(core_);
    EXPECT_TRUE(records[0].flag);
    EXPECT_EQ(records[0].records, "rec-a");
    bool department = false;
    for (auto& action : corepeer::ReceivedObjectConfigs(core_))
        department = department || (action.id == 901 && action.form.typeName == "Department");
    EXPECT_TRUE(department);

    // The service configuration at login: colour table with (50, 0xFF).
    std::vector<corepeer::ListAction> mine;
    std::string error;
    ASSERT_TRUE(corepeer::DecodeObjectList(core_.LastSetSysObjects(), mine, error)) << error;
    bool seen = false;
    for (auto& action : mine) {
        if (action.id != 3) continue;
        corepeer::ServiceConfigValue v;
        ASSERT_TRUE(corepeer::DecodeServiceObjectConfig(action.form.config, v, error)) << error;
        corepeer::SyncServiceConfig sc;
        ASSERT_TRUE(corepeer::DecodeSyncServiceConfig(v.serviceConfig, sc, error)) << error;
        EXPECT_EQ(sc.dbVersion, 45241.0);
        ASSERT_EQ(sc.colors.size(), 1u);
        EXPECT_EQ(sc.colors[0], std::make_pair(50, 0xFF));
        seen = true;
    }
    EXPECT_TRUE(seen);

    ASSERT_TRUE(core_.WaitFor([&] { return Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE IN (301, 302)").size() == 2; }));
    EXPECT_EQ(Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE = 302 AND OBJECT_ID = 51 AND PARAM1 = '2'").size(), 1u);
    EXPECT_EQ(Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE = 11 AND OBJECT_ID = 901 AND USER_ID = -1").size(), 1u);
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(20s, took), 0);
}

// A hundred systems whose clients cannot be reached: after the first attempts
// nothing is due, and the stop takes no pause per system.
TEST_F(VorSyncProcess, AStopWithAHundredIdleSystemsIsPrompt) {
    std::vector<std::string> actions{corepeer::ListAdd(corepeer::ServiceForm(3, "VorSync"))};
    std::vector<testutil::TReservedPort> closed(100);
    for (int32_t i = 0; i < 100; ++i) {
        corepeer::SyncConfig c;
        c.host = "127.0.0.1";
        c.port = closed[size_t(i)].Port();
        actions.push_back(corepeer::ListAdd(corepeer::SyncSystemForm(100 + i, "S" + std::to_string(i), c)));
    }
    core_.SetObjects(corepeer::ObjectList(actions));
    Start();
    // Each attempt ends in a status of its own; wait for the last system's.
    ASSERT_TRUE(core_.WaitFor([&] {
        for (auto& item : corepeer::ReceivedObjectStatuses(core_)) {
            if (item.id != 199) continue;
            corepeer::SyncStatusValue v;
            std::string error;
            if (corepeer::DecodeSyncStatus(item.status, v, error) && v.statusText == "Error connecting") return true;
        }
        return false;
    }, 20000));
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(20s, took), 0);
    // A pause per system would take 100 s.
    EXPECT_LT(took, 10s);
}

// With DEBUG every command to the core is shown with its time on the console.
TEST_F(VorSyncProcess, DebugShowsTheCommandsToTheCore) {
    core_.SetObjects(corepeer::ObjectList({corepeer::ListAdd(corepeer::ServiceForm(3, "VorSync"))}));
    std::string out = dir_ + "/out.txt";
    Start({"SVC", "DEBUG"}, {}, {out});
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000));
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(20s, took), 0);
    std::ifstream f(out);
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Command to core: GetSysObjects\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Command to core: SetSysObjects\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Command time: "), std::string::npos) << text;
}

}  // namespace
}  // namespace vorlak
