// VorOneWireSvc as a process: against the simulated core, a fresh installation
// database and a simulated adapter behind a TCP listener it logs in, loads its
// controllers and nodes, polls, stores readings on their schedules, logs
// readings turning invalid and valid, reports status, answers "Search" and
// stops on SIGTERM while its controllers are busy.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorePeer.h"
#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"
#include "OwCoreObjects.h"
#include "OwTestSupport.h"
#include "testutil/HexBytes.h"
#include "testutil/ServiceProcessSuite.h"

namespace vorlak {
namespace {

using owtest::WaitUntil;
using sim::MakeRom;
using sim::RomHex;

class VorOneWireProcess : public testutil::ServiceProcessSuite {
protected:
    VorOneWireProcess()
        : ServiceProcessSuite({VORONEWIRESVC_PATH, "Software\\VorLak\\1-Wire", "owsvc"}) {}
    void SetUp() override {
        ServiceProcessSuite::SetUp();
        if (HasFatalFailure()) return;
        peer::TcpPeerOptions t;
        t.password = "adapter-pw";
        adapter_ = std::make_unique<peer::TcpPeer>(
            [this](std::string_view in, uint32_t now) { return chip_.Feed(in, now); }, t);
    }
    void TearDown() override {
        ServiceProcessSuite::TearDown();
        adapter_.reset();
    }
    void Start(const std::vector<std::string>& args = {"SVC"}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> all{"VORLAK_OW_MINUTE_MS=1000"};
        all.insert(all.end(), env.begin(), env.end());
        ServiceProcessSuite::Start(args, all);
    }
    int64_t Count(const std::string& sql) { return std::stoll(Db().Scalar(sql).value_or("0")); }
    int64_t LogRows(int code, int object) {
        return Count("SELECT COUNT(*) FROM LOG WHERE EVENT_CODE = " + std::to_string(code) +
                     " AND OBJECT_ID = " + std::to_string(object));
    }
    // Controller id on the simulated adapter with one temperature sensor (of
    // that serial number, 20.0) as node id + 1, polled every minute: in the
    // database and in the core's object list.
    void OneSensorBus(int32_t id, uint64_t serial) {
        auto t1 = MakeRom(0x28, serial);
        chip_.AddTemperature(t1, 20.0);
        std::string address = "127.0.0.1:" + std::to_string(adapter_->Port());
        Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_PASSWORD, "
                     "COM_TIMEOUT) VALUES (" + std::to_string(id) + ", 'Bus', 1, 1, '" + address + "', 'adapter-pw', 2)");
        Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL) VALUES (" +
                     std::to_string(id + 1) + ", 'T', 1, " + std::to_string(id) + ", '" + RomHex(t1) + "', 1)");
        corepeer::OwController c;
        c.id = id;
        corepeer::OwNode n;
        n.id = id + 1;
        n.controllerId = id;
        n.rom = RomHex(t1);
        core_.SetObjects(corepeer::OwObjectList(9, {c}, {n}));
    }
    // The latest status the service sent for an object.
    std::string LastStatus(int32_t id) {
        std::string last;
        for (auto& f : core_.Frames("SysObjectStatus")) {
            int32_t got = 0;
            std::string status;
            if (corepeer::DecodeObjectStatus(f.payload, got, status) && got == id) last = status;
        }
        return last;
    }
    // The last result of a pushed command of that name.
    bool Result(const std::string& name, size_t index, corepeer::CommandResult& out) {
        size_t seen = 0;
        for (auto& r : core_.Returns())
            if (r.commandName == name && seen++ == index) {
                out = r.result;
                return true;
            }
        return false;
    }

    sim::Ds2480bSim chip_;
    std::unique_ptr<peer::TcpPeer> adapter_;
};

TEST_F(VorOneWireProcess, PollsStoresSearchesAndStops) {
    auto t1 = MakeRom(0x28, 1), t2 = MakeRom(0x28, 2), cnt = MakeRom(0x01, 3);
    chip_.AddTemperature(t1, 21.5);
    chip_.AddTemperature(t2, 18.0);
    chip_.AddCounter(cnt, 4, 1);
    for (auto& r : {t1, t2}) chip_.SetConversionTime(r, 200);
    std::string address = "127.0.0.1:" + std::to_string(adapter_->Port());
    Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_PASSWORD, COM_TIMEOUT) "
                 "VALUES (100, 'Bus', 1, 1, '" + address + "', 'adapter-pw', 2)");
    // node 101 every 2 (short) minutes with a scheduled save every 3 s; 102 every minute; 103 a counter
    Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL, LOG_MODE, "
                 "LOG_SCHEDULE) VALUES (101, 'T1', 1, 100, '" + RomHex(t1) + "', 2, 3, '* * * * * * */3')");
    Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL) "
                 "VALUES (102, 'T2', 1, 100, '" + RomHex(t2) + "', 1)");
    Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL) "
                 "VALUES (103, 'C', 1, 100, '" + RomHex(cnt) + "', 1)");
    // one bad row (a ROM of 15 characters) costs only its node
    Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL) "
                 "VALUES (104, 'Bad', 1, 100, '28000000000000', 1)");
    corepeer::OwController c;
    c.id = 100;
    c.name = "Bus";
    std::vector<corepeer::OwNode> nodes;
    for (int id : {101, 102, 103, 104, 105}) {  // 105 has no row: dropped
        corepeer::OwNode n;
        n.id = id;
        n.controllerId = 100;
        n.rom = RomHex(t1);
        nodes.push_back(n);
    }
    core_.SetObjects(corepeer::OwObjectList(9, {c}, nodes));

    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 30000)) << "the service did not go online";
    ASSERT_EQ(core_.Logins().size(), 1u);
    EXPECT_EQ(core_.Logins()[0].serviceId, 9);
    std::string objects = testutil::Hex(core_.LastSetSysObjects());
    // service configuration: build date, database version 2025-06-22
    EXPECT_NE(objects.find("10 00 00 00 0E 65 7F B4 02 80 E6 40 00 00 00 00 C0 60 E6 40"), std::string::npos)
        << objects;

    // Readings land; the counter's pair too (read every second: the first pair
    // may have company by the time this looks).
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 103") >= 2; }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 102") >= 1; }, 20000));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID IN (104, 105)"), 0);
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9801, 100) == 1; }, 10000));

    // Node status goes to the core: enabled and valid, 21.5.
    ASSERT_TRUE(WaitUntil([&] {
        uint8_t flags = 0;
        std::optional<double> v;
        return corepeer::DecodeNodeStatus(LastStatus(101), flags, v) && flags == 3 && v == 21.5;
    }));

    // Unplugged: its invalid row within the pass; back: its valid row.
    chip_.Remove(t2);
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9805, 102) == 1; }, 15000));
    // meanwhile the controller is in trouble and so is the service
    ASSERT_TRUE(WaitUntil([&] {
        bool online = false;
        uint8_t state = 0;
        std::string text, detail;
        return corepeer::DecodeServiceStatus(LastStatus(9), online, state, text, detail) && state == 5 &&
               text == "gedimas" && detail == "One or more controllers have trouble condition";
    }, 15000));
    chip_.AddTemperature(t2, 18.5);
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9806, 102) == 2; }, 15000));
    EXPECT_EQ(Count("SELECT PARENT_OBJECT_ID FROM LOG WHERE EVENT_CODE = 9805 AND OBJECT_ID = 102"), 100);

    // "Search": every device; bad ids are errors.
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(100, false)));
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(100, true)));
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(-1, false)));
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(555, false)));
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(101, false)));
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", std::string("\x64\x00", 2)));
    ASSERT_TRUE(WaitUntil([&] { return core_.Returns().size() >= 6; }, 30000));
    corepeer::CommandResult r;
    bool ran = false;
    std::vector<std::array<uint8_t, 8>> roms;
    ASSERT_TRUE(Result("Search", 0, r));
    ASSERT_EQ(r.kind, 1) << r.error;
    ASSERT_TRUE(corepeer::DecodeSearchReply(r.data, ran, roms));
    EXPECT_TRUE(ran);
    EXPECT_EQ(roms.size(), 3u);
    ASSERT_TRUE(Result("Search", 1, r));
    ASSERT_TRUE(corepeer::DecodeSearchReply(r.data, ran, roms));
    EXPECT_EQ(roms.size(), 0u);  // every device belongs to a node
    const char* errors[] = {"Controller id -1 not found!", "Controller id 555 not found!",
                            "Object 101 is not a controller!"};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Result("Search", size_t(2 + i), r));
        EXPECT_EQ(r.kind, 3);
        EXPECT_EQ(r.error, errors[i]);
    }
    ASSERT_TRUE(Result("Search", 5, r));
    EXPECT_EQ(r.kind, 3);  // cut parameters

    // Node 101 is polled every 2 s and saved on its plan every 3 s: each reading
    // lands once, never twice for one poll or one scheduled second.
    auto times = [&](int scheduled) {
        std::vector<double> out;
        for (auto& row : Db().Query("SELECT DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO READ_TIME) "
                                    "FROM OW_READINGS WHERE NODE_ID = 101 AND SCHEDULED = " +
                                    std::to_string(scheduled) + " ORDER BY ID"))
            out.push_back(std::stod(*row[0]));
        return out;
    };
    ASSERT_TRUE(WaitUntil([&] { return times(1).size() >= 2 && times(0).size() >= 3; }, 20000));
    for (int scheduled : {0, 1}) {
        auto t = times(scheduled);
        for (size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i] - t[i - 1], 1500) << "scheduled " << scheduled;
    }
    // A change through "SetSysObject": stored in the view, with its audit row for the user.
    corepeer::OwNode changed;
    changed.id = 102;
    changed.name = "T2";
    changed.controllerId = 100;
    changed.rom = RomHex(t2);
    changed.pollingInterval = 3;
    changed.logSchedule = "";
    size_t before = core_.Returns().size();
    ASSERT_TRUE(core_.PushCommand(0, 17, "SetSysObject", corepeer::ListAction(1, corepeer::EncodeOwNode(changed))));
    ASSERT_TRUE(WaitUntil([&] { return core_.Returns().size() > before; }, 20000));
    EXPECT_EQ(core_.Returns().back().result.kind, 0) << core_.Returns().back().result.error;
    EXPECT_EQ(Db().Scalar("SELECT POLLING_INTERVAL FROM VW_OW_NODES WHERE ID = 102"), "3");
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM LOG WHERE EVENT_CODE = 11 AND OBJECT_ID = 102 "
                                             "AND USER_ID = 17 AND PARAM1 = 'Node \"T2\" pakeista'") == 1; },
                          10000));
    EXPECT_TRUE(core_.Violations().empty());

    // SIGTERM while the controller reads: the bound only catches a hang (the
    // stop's speed is measured in bench/, and a loaded sanitizer build is slow).
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(std::chrono::seconds(10), took), 0);
    RecordProperty("stop_ms", int(took.count()));
    ASSERT_TRUE(core_.WaitClosed());
    EXPECT_EQ(core_.CountFrames("Quit"), 1u);
}

TEST_F(VorOneWireProcess, ServiceStatusFollowsItsControllers) {
    // A controller whose adapter does not answer: "klaida"; the service still
    // comes online and answers "Search" for it with [False].
    Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_TIMEOUT) "
                 "VALUES (200, 'Away', 1, 1, '127.0.0.1:1', 1)");
    corepeer::OwController c;
    c.id = 200;
    core_.SetObjects(corepeer::OwObjectList(9, {c}, {}));
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 30000));
    ASSERT_TRUE(WaitUntil([&] {
        bool online = false;
        uint8_t state = 0;
        std::string text, detail;
        return corepeer::DecodeServiceStatus(LastStatus(9), online, state, text, detail) && state == 3 &&
               detail == "One or more controllers are offline";
    }, 20000));
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(200, false)));
    ASSERT_TRUE(WaitUntil([&] { return !core_.Returns().empty(); }, 20000));
    corepeer::CommandResult r;
    ASSERT_TRUE(Result("Search", 0, r));
    EXPECT_EQ(testutil::Hex(r.data), "00");
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(std::chrono::seconds(10), took), 0);
}

TEST_F(VorOneWireProcess, ReloadsAfterTheCoreDropsWhilePolling) {
    OneSensorBus(300, 51);
    Start();
    auto rows = [&] { return Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 301"); };
    ASSERT_TRUE(WaitUntil([&] { return rows() >= 1; }, 30000));
    // The core goes while the controller polls: its thread is stopped (not
    // under the list lock), the next login reloads the objects and polling goes on.
    core_.CloseAbruptly();
    ASSERT_TRUE(WaitUntil([&] { return core_.Logins().size() == 2 && core_.Connected(); }, 40000));
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 2, 30000));
    int64_t before = rows();
    ASSERT_TRUE(WaitUntil([&] { return rows() > before; }, 20000));
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(std::chrono::seconds(10), took), 0);
}

TEST_F(VorOneWireProcess, RecoversFromALoadThatFailedAfterItsThreadsStarted) {
    OneSensorBus(400, 71);
    // The first login's load fails after the controller threads started (the
    // core drops instead of taking the objects back); the next one must stop
    // them before it frees the objects, and then poll again.
    corepeer::ReplyPolicy drop;
    drop.mode = corepeer::ReplyPolicy::CloseAbruptly;
    core_.SetReply("SetSysObjects", drop);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return core_.CountFrames("SetSysObjects") == 1 && !core_.Connected(); }, 30000));
    core_.ClearReply("SetSysObjects");
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 40000)) << "the second login did not come online";
    int64_t before = Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 401");
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 401") > before; },
                          20000));
    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopWithin(std::chrono::seconds(10), took), 0);
}

TEST_F(VorOneWireProcess, InstallWritesTheUnit) {
    std::string units = dir_ + "/units";
    std::filesystem::create_directories(units);
    Start({"INSTALL"}, {"VORLAK_UNIT_DIR=" + units});
    int status = process_.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream unit(units + "/VorOneWire.service");
    std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Description=Vorlak 1-Wire Service"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorlak
