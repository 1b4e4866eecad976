// The synchronization service's data module run in this process against the
// simulated core, scripted synchronization clients over loopback and a fresh
// database on the real Firebird server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "CorePeer.h"
#include "Foundation/CodePage.h"
#include "Sync/DataModule.h"
#include "SyncClientPeer.h"
#include "SyncTestSupport.h"
#include "testdb/TestDatabaseSuite.h"
#include "testutil/HexBytes.h"
#include "testutil/NoNewThreads.h"

using namespace vorlak;
using namespace synctest;
using vorlak::testutil::Hex;
using namespace std::chrono_literals;

namespace {

std::string Action(TCustomSysObject& o, uint8_t action = 4) {
    TBufferProtocol b(64);
    TSysObjectList::ObjectSaveToBuffer(&o, action, b);
    return b.Bytes();
}

std::string OwnService() {
    auto so = TCustomSysObject::Create<TSysService>();
    so->SetId(3);
    so->SetOwnerServiceID(3);
    so->SetName("VorSync");
    return Action(*so);
}

std::string SyncSystem(int32_t id, uint16_t port, uint16_t interval = 1, Variant color = Variant::Null(),
                       uint8_t action = 4, bool enabled = true) {
    auto s = TCustomSysObject::Create<TSyncSystem>();
    s->SetId(id);
    s->SetName("System " + std::to_string(id));
    s->SetHost("127.0.0.1");
    s->SetPort(port);
    s->SetInterval(interval);
    s->SetPassword("pw");
    s->SetColor(color);
    s->SetEnabled(enabled);
    return Action(*s, action);
}

std::string Department(int32_t id, const std::string& name, uint8_t action = 4) {
    auto d = TCustomSysObject::Create<TDepartment>();
    d->SetId(id);
    d->SetName(name);
    d->AddMember(50, false);
    return Action(*d, action);
}

std::string Generic(int32_t id, const std::string& type, uint8_t owner, uint8_t action) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(id);
    o->SetTypeName(type);
    o->SetOwnerServiceID(owner);
    o->SetName("odd");
    return Action(*o, action);
}

std::string List(const std::vector<std::string>& actions) {
    std::string s = I32(int32_t(actions.size()));
    for (auto& a : actions) s += a;
    return s;
}

// A client that synchronizes with the given answers and records each conversation.
struct ClientScript {
    int32_t errors = 0;
    std::string result = "ok";
    std::string messages;
    std::string records = "R1";
    bool flag = true;
    std::string changes;
};

class SyncService : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        Db().Execute("DELETE FROM LOG");
        Db().Execute("DELETE FROM VW_SYNC_SYSTEMS");
        AcceptLogins();
        peer.Start();
        host.Name = "VorSync";
        host.DisplayName = "Vorlak Sync Service";
        host.Description = "Vorlak system module for synchronization clients";
    }
    void TearDown() override {
        Stop();
        peer.Stop();
    }
    void Start(const std::string& objects) {
        peer.SetObjects(objects);
        runner = std::thread([this] {
            TDataModule1 m(nullptr, host, nullptr);
            m.dbDatabase.DBName = Db().ConnectionString();
            m.dbDatabase.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(),
                                          "lc_ctype=WIN1257"};
            TServiceClient& c = m.ServiceClient;
            c.CorePort = peer.Port();
            c.CorePassword = "core-pw";
            c.ConnectRetry = connectRetryMs;
            c.CoreTimings.Slice = 5;
            c.CoreTimings.RetryShort = 200;
            c.CoreTimings.RetryLong = 600;
            c.CoreTimings.StopGrace = 1000;
            c.CoreTimings.LostDelayBase = 50;
            c.CoreTimings.LostDelayStep = 1;
            c.CoreTimings.LoginTimeout = loginTimeoutMs;
            c.LogBuffer().BatchTimeout = batchMs;
            c.OnSvcLogWarning = [this](const std::string& t) {
                Note("W:" + t);
                if (warningHook) warningHook(t);
            };
            c.OnSvcLogError = [this](const std::string& t) { Note("E:" + t); };
            c.OnSvcLogInfo = [](const std::string&) {};
            m.Timeouts.QuitPause = pauseMs;
            m.ConfirmTimeout = confirmTimeoutMs;
            m.Timeouts.Opening = openingMs;
            m.Timeouts.Config = configMs;
            module = &m;
            try {
                m.RunService();
            } catch (const std::exception& e) {
                Note(std::string("run: ") + e.what());
            }
            module = nullptr;
        });
        ASSERT_TRUE(peer.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    }
    void Stop() {
        if (!runner.joinable()) return;
        while (!module.load()) std::this_thread::sleep_for(1ms);
        module.load()->RequestStop();
        runner.join();
    }
    void Note(const std::string& t) {
        std::lock_guard<std::mutex> g(lock);
        notes.push_back(t);
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> g(lock);
        return notes;
    }
    // Every note, one a line, for the message of a failed wait.
    std::string NotesText() {
        std::string all;
        for (const auto& t : Notes()) all += t + "\n";
        return all;
    }
    // The core accepts the service's logins (with its password) and gives it its configuration text.
    void AcceptLogins() {
        corepeer::LoginPolicy login;
        login.ini = "[General]\r\nName=core\r\n";
        login.expectedPassword = "core-pw";
        peer.SetLogin(login);
    }
    // Rows of LOG as "code/object/user/param1", in order.
    std::vector<std::string> LogRows() {
        std::vector<std::string> out;
        for (auto& r : Db().Query("SELECT EVENT_CODE, OBJECT_ID, USER_ID, PARAM1 FROM LOG ORDER BY ID"))
            out.push_back(r[0].value_or("null") + "/" + r[1].value_or("null") + "/" + r[2].value_or("null") + "/" +
                          r[3].value_or(""));
        return out;
    }
    bool WaitRows(size_t n, uint32_t ms = 10000) {
        return peer.WaitFor([&] { return LogRows().size() >= n; }, ms);
    }
    // The StatusText of the last SysObjectStatus the core got for the object.
    std::string LastStatusText(int32_t id) {
        std::string text;
        for (auto& f : peer.Frames("SysObjectStatus")) {
            TBufferProtocol b(f.payload);
            if (b.ReadInteger() != id) continue;
            b.ReadInteger();
            b.ReadWord();
            text = b.ReadString();
        }
        return text;
    }
    // A client's first "GetChangeInfo" is held until the test has killed the service's database
    // attachment: AskedAndHeld goes in the client's answer, KillWhenAsked on the test thread.
    struct HeldForAKill {
        std::atomic<bool> asked{false}, killed{false};
    };
    static void AskedAndHeld(HeldForAKill& held, int index) {
        if (index != 0) return;
        held.asked = true;
        while (!held.killed.load()) std::this_thread::sleep_for(1ms);
    }
    bool KillWhenAsked(HeldForAKill& held) {
        const bool asking = peer.WaitFor([&] { return held.asked.load(); }, 20000);
        if (asking) Db().DisconnectOthers();
        held.killed = true;
        return asking;
    }
    // The list action that renames the own system (50), with the host given; its other fields as
    // the core has them.
    static std::string RenamedOwnSystem(uint16_t port, const std::string& host) {
        auto renamed = TCustomSysObject::Create<TSyncSystem>();
        renamed->SetId(50);
        renamed->SetName("Renamed");
        renamed->SetHost(host);
        renamed->SetPort(port);
        renamed->SetInterval(60);
        renamed->SetPassword("pw");
        renamed->SetEnabled(true);
        return Action(*renamed, 1);
    }
    // The texts of the last status section the core got for a sync system.
    struct SyncStatusTexts {
        std::string text, result, messages;
    };
    SyncStatusTexts LastStatus(int32_t id) {
        SyncStatusTexts t;
        for (auto& f : peer.Frames("SysObjectStatus")) {
            TBufferProtocol b(f.payload);
            if (b.ReadInteger() != id) continue;
            b.ReadInteger();
            b.ReadWord();
            t.text = b.ReadString();
            t.result = b.ReadString();
            b.ReadVariant();
            t.messages = b.ReadString();
        }
        return t;
    }
    // The state of the last status the core got for the service object.
    int ServiceState() {
        int state = -1;
        for (auto& f : peer.Frames("SysObjectStatus")) {
            TBufferProtocol b(f.payload);
            if (b.ReadInteger() != 3) continue;
            b.ReadInteger();
            b.ReadBoolean();
            state = b.ReadByte();
        }
        return state;
    }
    // A client whose conversations answer "SyncData" and "GetChangeInfo" with the reply frames the
    // functions give for the command's sequence and the connection's index, then "Quit"; each
    // conversation's end is counted in done.
    using Answer = std::function<std::string(uint8_t seq, int index)>;
    static ScriptedClient::Script Answering(Answer syncData, Answer changeInfo, std::atomic<int>* done = nullptr) {
        return [syncData, changeInfo, done](Conn& c, int index) {
            Command cmd;
            if (!c.Open()) return;
            while (c.ReadCommand(cmd, 5000)) {
                if (cmd.name == "SyncData") {
                    c.Write(syncData(cmd.seq, index));
                } else if (cmd.name == "GetChangeInfo") {
                    c.Write(changeInfo(cmd.seq, index));
                } else if (cmd.name == "Quit") {
                    c.Write(ReplyNone(cmd.seq));
                    c.WaitEof(3000);
                    break;
                }
            }
            if (done) ++*done;
        };
    }
    static Answer SyncDataOk() {
        return [](uint8_t seq, int) { return ReplyData(seq, SyncDataReply(0, "ok")); };
    }
    static ScriptedClient::Script Sync(ClientScript s, std::atomic<int>* done = nullptr) {
        return [s, done](Conn& c, int) {
            Command cmd;
            if (!c.Open() || c.password != "pw") return;
            while (c.ReadCommand(cmd, 5000)) {
                if (cmd.name == "SyncData")
                    c.Write(ReplyData(cmd.seq, SyncDataReply(s.errors, s.result) + (s.messages.empty() ? "" : Str(s.messages))));
                else if (cmd.name == "GetChangeInfo")
                    c.Write(ReplyData(cmd.seq, ChangeInfoReply(s.flag, s.records, s.changes)));
                else if (cmd.name == "Quit") {
                    c.Write(ReplyNone(cmd.seq));
                    c.WaitEof(3000);
                    break;
                } else
                    c.Write(ReplyError(cmd.seq, "Unknown command: " + cmd.name));
            }
            if (done) ++*done;
        };
    }

    // A port of the test's own that refuses connections until the test ends.
    uint16_t ClosedPort() { return closed_.emplace_back().Port(); }

    std::deque<TReservedPort> closed_;
    corepeer::TCorePeer peer;
    TServiceHostConfig host;
    std::thread runner;
    std::atomic<TDataModule1*> module{nullptr};

    // The error count the service holds for a system (-1: no such system).
    int32_t ErrorCountOf(int32_t id) {
        TDataModule1* m = module.load();
        TSysObjectList* list = m ? m->ServiceClient.ObjectList() : nullptr;
        if (!list) return -1;
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        auto* s = list->FindById(id, o) ? dynamic_cast<TServerSyncSystem*>(o) : nullptr;
        return s ? s->ErrorCount : -1;
    }
    // What the service holds of a sync system (found false: no such system).
    struct SystemState {
        bool found = false;
        std::string text;
        uint16_t flags = 0;
        bool connected = false;
    };
    SystemState StateOf(int32_t id) {
        SystemState state;
        TDataModule1* m = module.load();
        TSysObjectList* list = m ? m->ServiceClient.ObjectList() : nullptr;
        if (!list) return state;
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        auto* s = list->FindById(id, o) ? dynamic_cast<TServerSyncSystem*>(o) : nullptr;
        if (!s) return state;
        state.found = true;
        state.text = s->StatusText();
        state.flags = s->StatusFlags();
        state.connected = s->Connected;
        return state;
    }
    uint32_t pauseMs = 100;
    uint32_t confirmTimeoutMs = 20000;
    uint32_t openingMs = 5000;
    uint32_t configMs = 30000;
    // Called (on the service thread) with every warning after it is noted; set before Start.
    std::function<void(const std::string&)> warningHook;
    uint32_t connectRetryMs = 200;
    uint32_t batchMs = 20;  // the log buffer's batch timer
    int32_t loginTimeoutMs = 20000;
    std::mutex lock;
    std::vector<std::string> notes;
};

TEST_F(SyncService, ADueSystemIsSynchronizedItsChangesAppliedAndItsRecordsRelayed) {
    ClientScript script;
    script.records = "R1";
    script.changes = Department(900, "Skyrius");
    std::atomic<int> done{0};
    ScriptedClient client(Sync(script, &done));
    Start(List({OwnService(), SyncSystem(50, client.Port()), Department(800, "Held by the core")}));

    ASSERT_TRUE(peer.WaitForFrames("RecordChanged", 1, 10000));
    EXPECT_EQ(Hex(peer.Frames("RecordChanged")[0].payload), "01 52 31");  // [flag 1]["R1"]
    ASSERT_TRUE(WaitRows(3));
    auto rows = LogRows();
    ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
    EXPECT_EQ(rows[0], "300/50/-1/");
    EXPECT_EQ(rows[1], "11/900/-1/" + Ansi("Padalinys \"Skyrius\" pridėta"));
    EXPECT_EQ(rows[2], "301/50/-1/");
    EXPECT_TRUE(Db().Query("SELECT 1 FROM LOG WHERE PRIORITY IS NOT NULL").empty());

    // The department went to the core before the records, and the core's own department was not taken.
    auto log = peer.Log();
    int deptAt = -1, recordsAt = -1, i = 0;
    for (auto& f : log) {
        if (f.name == "SysObjectConfig" && f.payload.find("Skyrius") != std::string::npos && deptAt < 0) deptAt = i;
        if (f.name == "RecordChanged" && recordsAt < 0) recordsAt = i;
        ++i;
    }
    EXPECT_GE(deptAt, 0);
    EXPECT_LT(deptAt, recordsAt);
    EXPECT_EQ(peer.LastSetSysObjects().find("Held by the core"), std::string::npos);
    ASSERT_TRUE(peer.WaitFor([&] { return LastStatusText(50) == "Synchronized"; }));
    EXPECT_EQ(client.Accepted(), 1);  // once, then not due for a minute
    EXPECT_TRUE(peer.Violations().empty());
}

// The core takes in what a synchronization hands over and then hangs with the connection open: it
// never answers the "Keepalive" that would confirm the delivery. At the confirmation's time limit
// the connection ends (a reply still owed would otherwise be taken, once the one-byte command ids
// come round, for a later confirmation's); after the next login the delivery goes again and is
// confirmed there.
TEST_F(SyncService, AnUnansweredConfirmationEndsTheConnectionAndTheDeliveryGoesAgain) {
    confirmTimeoutMs = 300;
    peer.SetReply("Keepalive", corepeer::ReplyPolicy::None());
    ClientScript script;
    script.records = "R1";
    script.changes = Department(900, "Skyrius");
    std::atomic<int> done{0};
    ScriptedClient client(Sync(script, &done));
    Start(List({OwnService(), SyncSystem(50, client.Port())}));
    ASSERT_TRUE(peer.WaitForFrames("Keepalive", 1, 10000)) << NotesText();
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections() >= 2; }, 20000))
        << "the connection outlived the unanswered confirmation\n" << NotesText();
    peer.SetReply("Keepalive", corepeer::ReplyPolicy());
    // On a later connection: the records, then the answered "Keepalive" that confirms them.
    auto confirmedAgain = [&] {
        int recordsOn = 0;
        for (const auto& f : peer.Log()) {
            if (f.incoming && f.name == "RecordChanged" && f.connection > 1) recordsOn = f.connection;
            if (!f.incoming && f.kind == "reply" && f.name == "Keepalive" && recordsOn > 0 &&
                f.connection == recordsOn)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(peer.WaitFor(confirmedAgain, 20000)) << NotesText();
    std::vector<int> recordsOn;
    for (const auto& f : peer.Frames("RecordChanged")) {
        EXPECT_EQ(Hex(f.payload), "01 52 31");  // [flag 1]["R1"]
        recordsOn.push_back(f.connection);
    }
    ASSERT_GE(recordsOn.size(), 2u);
    EXPECT_EQ(recordsOn.front(), 1);
}

// The rows a synchronization caused are written when it ends, not when the log buffer's batch
// timer runs out (here never within the test).
TEST_F(SyncService, TheRowsOfASynchronizationAreWrittenWhenItEnds) {
    batchMs = 600000;
    ClientScript script;
    script.changes = Department(901, "Iskart");
    ScriptedClient client(Sync(script));
    Start(List({OwnService(), SyncSystem(50, client.Port())}));
    ASSERT_TRUE(WaitRows(3, 30000)) << ::testing::PrintToString(LogRows());
    EXPECT_EQ(LogRows(), (std::vector<std::string>{"300/50/-1/", "11/901/-1/" + Ansi("Padalinys \"Iskart\" pridėta"),
                                                   "301/50/-1/"}));
}

TEST_F(SyncService, ErrorsAndMessagesGiveTheirRowsAndTexts) {
    ClientScript script;
    script.errors = 3;
    script.messages = "m";
    script.records.clear();
    ScriptedClient client(Sync(script));
    Start(List({OwnService(), SyncSystem(50, client.Port())}));
    ASSERT_TRUE(WaitRows(2));
    EXPECT_EQ(LogRows()[1], "302/50/-1/3");
    ASSERT_TRUE(peer.WaitFor([&] { return LastStatusText(50) == Ansi("Sinchronizuotas (su 3 klaidomis)"); }));
    EXPECT_EQ(peer.CountFrames("RecordChanged"), 0u);  // no records, no event
    // The service shows "gedimas" while the latest synchronization reported errors.
    EXPECT_TRUE(peer.WaitFor([&] { return ServiceState() == ssFault; }));
}

TEST_F(SyncService, AClientMayNotTouchTheServiceObjectOrRetypeAndMayDeleteItsOwnSystem) {
    ClientScript script;
    script.records = "AB";
    script.changes = Generic(3, "Service", 3, 1)         // the own service object
                     + Generic(50, "Area", 0, 4)         // retype the system being synchronized
                     + Department(51, "Not a department")  // id of another system
                     + B(6) + I32(3)                     // delete the own service object
                     + B(6) + I32(50);                   // delete the system being synchronized
    ScriptedClient client(Sync(script));
    Db().Execute("INSERT INTO VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD) VALUES (50, 'System 50', 1, "
                 "'127.0.0.1', " + std::to_string(client.Port()) + ", 1, 'pw')");
    Start(List({OwnService(), SyncSystem(50, client.Port()), SyncSystem(51, ClosedPort(), 1, Variant::Null(), 4, false)}));
    ASSERT_TRUE(WaitRows(2));
    auto rows = LogRows();
    EXPECT_EQ(rows[0], "300/50/-1/");
    EXPECT_EQ(rows[1], "301/50/-1/");
    ASSERT_TRUE(peer.WaitForFrames("RecordChanged", 1));
    EXPECT_EQ(Hex(peer.Frames("RecordChanged")[0].payload), "01 41 42");
    // The system is gone from the database; the service object is untouched.
    EXPECT_TRUE(Db().Query("SELECT ID FROM VW_SYNC_SYSTEMS WHERE ID = 50").empty());
    size_t refused = 0;
    for (auto& n : Notes()) refused += n.find("may not") != std::string::npos;
    EXPECT_EQ(refused, 4u);
    // The service is still online and answers for its object.
    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(3)));
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.Returns().empty(); }));
    EXPECT_EQ(peer.Returns()[0].result.error, "Sync system id not found - 3");
}

// The core changes a department it held at the login, which the service
// keeps outside its list until then: the department is taken in and changed,
// as when a synchronization client changes it.
TEST_F(SyncService, TheCoresChangeOfADepartmentItHeldAtTheLoginIsTakenIn) {
    Start(List({OwnService(), Department(800, "Held by the core")}));
    ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", Department(800, "Renamed by the core", 1)));
    ASSERT_TRUE(peer.WaitFor([&] { return !peer.Returns().empty(); }));
    EXPECT_EQ(peer.Returns()[0].result.kind, 0) << peer.Returns()[0].result.error;
    std::string name;
    {
        TDataModule1* m = module.load();
        ASSERT_NE(m, nullptr);
        TSysObjectList* list = m->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* d = nullptr;
        if (list->FindById(800, d)) name = d->Name();
    }
    EXPECT_EQ(name, "Renamed by the core");
}

namespace {

// A client's side of a synchronization with nothing to exchange, from the
// first command (read into cmd) to the service's close.
void AnswerAnEmptySync(Conn& c, Command& cmd) {
    c.Write(ReplyData(cmd.seq, SyncDataReply(0, "ok")));
    c.ReadCommand(cmd);
    c.Write(ReplyData(cmd.seq, ChangeInfoReply(false, "", "")));
    c.ReadCommand(cmd);
    c.Write(ReplyNone(cmd.seq));
    c.WaitEof(3000);
}

}  // namespace

// A forced sync whose conversation the host gives no thread is still forced
// at a later pass, not dropped until the system is due by its interval.
TEST_F(SyncService, APerformTheHostGivesNoThreadStaysRequested) {
    std::atomic<int> done{0};
    ScriptedClient client([&](Conn& c, int) {
        Command cmd;
        if (!c.Open() || !c.ReadCommand(cmd)) return;
        AnswerAnEmptySync(c, cmd);
        ++done;
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() == 1; }, 10000));
    auto refusedShown = [&] {
        for (const auto& t : Notes())
            if (t.rfind("E:Exception from work handler:", 0) == 0 && t.find("system_error") != std::string::npos)
                return true;
        return false;
    };
    {
        testutil::NoNewThreads refused;
        ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
        ASSERT_TRUE(peer.WaitFor([&] { return !peer.Returns().empty(); }));
        EXPECT_EQ(peer.Returns()[0].result.kind, 0);
        EXPECT_TRUE(peer.WaitFor(refusedShown, 10000)) << NotesText();
    }
    EXPECT_TRUE(peer.WaitFor([&] { return done.load() == 2; }, 10000)) << NotesText();
}

TEST_F(SyncService, PerformForcesASyncAndConfigIsForwarded) {
    std::atomic<int> done{0};
    ClientScript script;
    script.records.clear();
    std::string configSeen;
    std::mutex configLock;
    ScriptedClient client([&](Conn& c, int i) {
        Command cmd;
        if (!c.Open()) return;
        if (!c.ReadCommand(cmd)) return;
        if (cmd.name == "Config") {
            {
                std::lock_guard<std::mutex> g(configLock);
                configSeen += Hex(cmd.params) + ";";
            }
            if (cmd.params == "bad")
                c.Write(ReplyError(cmd.seq, "client refuses"));
            else
                c.Write(ReplyData(cmd.seq, "CFG:" + cmd.params));
            c.WaitEof(3000);
            return;
        }
        AnswerAnEmptySync(c, cmd);
        ++done;
        (void)i;
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60), Department(800, "D")}));
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() == 1; }, 10000));

    struct Case {
        std::string command;
        std::string params;
        std::string error;
        std::string data;
    } cases[] = {
        {"Perform", I32(50), "", ""},
        {"Perform", I32(800), "Sync system id not found - 800", ""},
        {"Perform", I32(12345), "Sync system id not found - 12345", ""},
        {"Config", I32(50) + "xyz", "", "CFG:xyz"},
        {"Config", I32(50), "", "CFG:"},
        {"Config", I32(50) + "bad", "client refuses", ""},
        {"Config", I32(3) + "x", "Sync system id not found - 3", ""},
    };
    size_t n = 0;
    for (const Case& k : cases) {
        ASSERT_TRUE(peer.PushCommand(0, 9, k.command, k.params));
        ++n;
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() >= n; }, 10000)) << k.command;
        auto r = peer.Returns()[n - 1];
        EXPECT_EQ(r.result.error, k.error) << k.command << " " << Hex(k.params);
        EXPECT_EQ(r.result.data, k.data) << k.command << " " << Hex(k.params);
    }
    // "Perform" forced a second synchronization although the interval is an hour.
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() == 2; }, 10000));
    std::lock_guard<std::mutex> g(configLock);
    EXPECT_EQ(configSeen, "78 79 7A;;62 61 64;");
}

TEST_F(SyncService, AnUnreachableClientFailsQuietlyAndSetsTheServiceStatus) {
    uint16_t port = ClosedPort();
    Start(List({OwnService(), SyncSystem(50, port)}));
    ASSERT_TRUE(peer.WaitFor([&] {
        return LastStatusText(50) == "Error connecting";
    }));
    // The service shows the failure; no event-log row for a failed connect.
    ASSERT_TRUE(peer.WaitFor([&] { return ServiceState() == ssError; }));
    EXPECT_TRUE(LogRows().empty());
}

TEST_F(SyncService, TheColourTableFollowsChangesFromTheCoreWithAuditRows) {
    const std::string head = "0E 65 7F B4 02 80 E6 40 00 00 00 00 20 17 E6 40 ";  // build date, database version
    Start(List({OwnService(), SyncSystem(50, ClosedPort(), 1, Variant(int32_t(255))),
                SyncSystem(51, ClosedPort(), 1, Variant::Null(), 4, false),
                SyncSystem(52, ClosedPort(), 1, Variant("red"), 4, false)}));
    // At login: one entry, (50, 255); no entry for a system without a colour or with one that is no number.
    EXPECT_NE(Hex(peer.LastSetSysObjects()).find("1C 00 00 00 " + head + "01 00 00 00 32 00 00 00 FF 00 00 00"),
              std::string::npos)
        << Hex(peer.LastSetSysObjects());

    auto configHas = [&](const std::string& hex) {
        for (auto& f : peer.Frames("SysObjectConfig"))
            if (Hex(f.payload).find(hex) != std::string::npos) return true;
        return false;
    };
    struct Step {
        std::string params;
        std::string table;  // expected entries after the count
        std::string audit;
    } steps[] = {
        {SyncSystem(51, 4702, 1, Variant(int32_t(7)), 1, false),
         "02 00 00 00 32 00 00 00 FF 00 00 00 33 00 00 00 07 00 00 00", "11/51/17/Sync system \"System 51\" pakeista"},
        {B(6) + I32(50), "01 00 00 00 33 00 00 00 07 00 00 00", Ansi("11/50/17/Sync system \"System 50\" ištrinta")},
    };
    size_t n = 0;
    for (const Step& st : steps) {
        ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", st.params));
        ++n;
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() >= n; }, 10000));
        EXPECT_EQ(peer.Returns()[n - 1].result.error, "");
        EXPECT_TRUE(peer.WaitFor([&] { return configHas(head + st.table); }, 5000)) << st.table;
        ASSERT_TRUE(WaitRows(n));
        EXPECT_EQ(LogRows()[n - 1], st.audit);
    }
    size_t skipped = 0;
    for (auto& t : Notes()) skipped += t.find("Sync system 52: its colour") != std::string::npos;
    EXPECT_GE(skipped, 1u);
    // A colour the database cannot store is refused with the database's text; nothing is audited.
    ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", SyncSystem(51, 4702, 1, Variant("red"), 1, false)));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() > n; }, 10000));
    EXPECT_NE(peer.Returns()[n].result.error.find("conversion error"), std::string::npos);
    EXPECT_EQ(Db().Scalar("SELECT COLOR FROM VW_SYNC_SYSTEMS WHERE ID = 51"), std::optional<std::string>("7"));
    EXPECT_EQ(LogRows().size(), n);
}

TEST_F(SyncService, RecordsAreRelayedWhenApplyingFailsAndKeptOverACoreDrop) {
    // First conversation: a change list with an unknown action byte after a department.
    // Second conversation (forced): the core connection drops before the reply; the records wait for the next login.
    std::atomic<int> done{0};
    ScriptedClient client(Answering(SyncDataOk(), [&](uint8_t seq, int index) {
        if (index == 0) return ReplyData(seq, ChangeInfoReply(true, "FIRST", Department(901, "Pirmas") + B(9) + "junk"));
        // The service has noticed the drop once it tries again.
        peer.DropRefusingLogins("NonFatal: busy", 10000);
        return ReplyData(seq, ChangeInfoReply(false, "SECOND", ""));
    }, &done));
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(peer.WaitForFrames("RecordChanged", 1, 10000));
    EXPECT_EQ(Hex(peer.Frames("RecordChanged")[0].payload), "01 " + Hex("FIRST"));
    ASSERT_TRUE(WaitRows(3));
    auto rows = LogRows();
    EXPECT_EQ(rows[0], "300/50/-1/");
    EXPECT_EQ(rows[1], "11/901/-1/" + Ansi("Padalinys \"Pirmas\" pridėta"));  // applied before the bad byte
    EXPECT_EQ(rows[2], "303/50/-1/Invalid list action");
    ASSERT_TRUE(peer.WaitFor([&] { return LastStatusText(50) == "Failed to synchronize"; }));

    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() == 2; }, 15000));
    AcceptLogins();
    // A generous bound: on a machine running several sanitizer builds at once
    // the logins and the flush can take long; a lost record never arrives.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Frames("RecordChanged").size() >= 2; }, 60000))
        << "core connections " << peer.Connections() << ", service log:\n" << NotesText();
    auto frames = peer.Frames("RecordChanged");
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(Hex(frames[1].payload), "00 " + Hex("SECOND"));
    EXPECT_GT(frames[1].connection, frames[0].connection);
}

// The conversation ends while the service is logging in again and that login
// fails: the records must not go into the queue of the failing login (which
// drops it) but wait for a login that succeeds.
TEST_F(SyncService, RecordsOfAConversationEndingDuringAFailingLoginAreKept) {
    loginTimeoutMs = 1000;  // the stalled login below fails after this
    std::atomic<int> done{0};
    std::atomic<int> silentConnection{0};
    ScriptedClient client([&](Conn& c, int index) {
        Command cmd;
        if (!c.Open()) return;
        while (c.ReadCommand(cmd, 5000)) {
            if (cmd.name == "SyncData") {
                c.Write(ReplyData(cmd.seq, SyncDataReply(0, "ok")));
            } else if (cmd.name == "GetChangeInfo" && index > 0) {
                c.Write(ReplyData(cmd.seq, ChangeInfoReply(false, "", "")));  // nothing more to relay
            } else if (cmd.name == "GetChangeInfo") {
                corepeer::LoginPolicy stall;
                stall.mode = corepeer::LoginPolicy::Silent;
                peer.SetLogin(stall);
                const int before = peer.Connections();
                peer.CloseAbruptly();
                // The service is logging in again (its login frame is in) and waits for the reply.
                peer.WaitFor([&] {
                    for (const auto& f : peer.Log())
                        if (f.kind == "login" && f.connection > before) {
                            silentConnection = f.connection;
                            return true;
                        }
                    return false;
                }, 10000);
                c.Write(ReplyData(cmd.seq, ChangeInfoReply(false, "KEPT", "")));
            } else if (cmd.name == "Quit") {
                c.Write(ReplyNone(cmd.seq));
                c.WaitEof(3000);
                break;
            }
        }
        ++done;
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() >= 1; }, 20000));
    ASSERT_GT(silentConnection.load(), 0) << "the service did not log in again";
    // The core takes its policy for a login after logging the login frame:
    // only once the stalled connection has ended (the core serves one at a
    // time) has it surely met the stall.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections() > silentConnection.load(); }, 20000));
    AcceptLogins();
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Frames("RecordChanged").size() >= 1; }, 30000))
        << "core connections " << peer.Connections() << ", service log:\n" << NotesText();
    auto frames = peer.Frames("RecordChanged");
    EXPECT_EQ(frames.size(), 1u);
    EXPECT_EQ(Hex(frames[0].payload), "00 " + Hex("KEPT"));
    EXPECT_GT(frames[0].connection, silentConnection.load());
}

// Three synchronizations end while the core refuses the service's logins: their changes and
// records are kept. After the next login they are handed over one by one, each confirmed by a
// "Keepalive"; the core is slow to take in the first one, and a stop comes meanwhile. The stop
// refuses the confirmations, but the connection still writes what is queued before it quits: the
// kept ones go as well, unconfirmed, and the stop names them as not confirmed.
TEST_F(SyncService, KeptDeliveriesAreAllHandedOverWhenAStopMeetsAnUnconfirmedOne) {
    std::atomic<bool> release{false};
    syncpeer::TSyncClientPeer clients[3];
    struct ReleaseAtEnd {
        std::atomic<bool>& release;
        ~ReleaseAtEnd() { release = true; }
    } releaseAtEnd{release};
    for (int i = 0; i < 3; ++i) {
        syncpeer::ReplyScript reply;
        reply.build = [&release, i](uint8_t seq) {
            // Held back until the core refuses the service's logins.
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!release.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
            const std::string changes = Department(910 + i, "Kept" + std::to_string(i));
            return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "R" + std::to_string(i), changes));
        };
        clients[i].SetReply("GetChangeInfo", reply);
        clients[i].Start();
    }
    Start(List({OwnService(), SyncSystem(50, clients[0].Port(), 60), SyncSystem(51, clients[1].Port(), 60),
                SyncSystem(52, clients[2].Port(), 60)}));
    for (auto& c : clients) ASSERT_TRUE(c.WaitForCommands("GetChangeInfo", 1, 20000)) << NotesText();
    ASSERT_TRUE(peer.DropRefusingLogins("NonFatal: busy", 20000));
    release = true;
    // All three ended (their completion rows follow the attempt to deliver) with nothing at the core.
    ASSERT_TRUE(WaitRows(6, 30000)) << ::testing::PrintToString(LogRows());
    auto rows = LogRows();
    for (int32_t id : {50, 51, 52})
        EXPECT_EQ(std::count(rows.begin(), rows.end(), "301/" + std::to_string(id) + "/-1/"), 1) << id;
    ASSERT_EQ(peer.CountFrames("SysObjectConfig") + peer.CountFrames("RecordChanged"), 0u);

    // The core takes in nothing after the first "Keepalive" and never answers it.
    peer.Hold("Keepalive", 60000);
    peer.SetReply("Keepalive", corepeer::ReplyPolicy::None());
    AcceptLogins();
    ASSERT_TRUE(peer.WaitForFrames("SysObjectConfig", 1, 30000)) << NotesText();
    Stop();
    peer.Hold("Keepalive", 0);
    ASSERT_TRUE(peer.WaitClosed(30000));

    // Each one's department before its records.
    std::vector<std::string> kept;
    for (const auto& f : peer.Log()) {
        if (!f.incoming) continue;
        for (int i = 0; i < 3; ++i) {
            if (f.name == "SysObjectConfig" && f.payload.find("Kept" + std::to_string(i)) != std::string::npos)
                kept.push_back("D" + std::to_string(i));
            if (f.name == "RecordChanged" && f.payload == "\x01R" + std::to_string(i))  // [flag 1]["R<i>"]
                kept.push_back("R" + std::to_string(i));
        }
    }
    EXPECT_EQ(kept.size(), 6u) << ::testing::PrintToString(kept) << "\n" << NotesText();
    for (int i = 0; i < 3; ++i) {
        auto d = std::find(kept.begin(), kept.end(), "D" + std::to_string(i));
        auto r = std::find(kept.begin(), kept.end(), "R" + std::to_string(i));
        EXPECT_TRUE(d != kept.end() && r != kept.end() && d < r) << i << ": " << ::testing::PrintToString(kept);
    }
    EXPECT_EQ(peer.CountFrames("SysObjectConfig"), 3u);
    EXPECT_EQ(peer.CountFrames("RecordChanged"), 3u);
    auto notes = Notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(),
                         "W:The changes or log records of 3 synchronization(s) were not confirmed by the core before "
                         "the stop (0 of them not handed over at all)"),
              1)
        << NotesText();
    for (auto& c : clients) EXPECT_TRUE(c.Violations().empty()) << c.Violations().front();
}

// Each synchronization's texts are its own: one that fails shows what its own "SyncData" said
// (nothing, when that failed too), never the messages of the one before.
TEST_F(SyncService, AFailedSynchronizationShowsItsOwnMessagesNotTheLastOnes) {
    struct Step {
        int32_t errors;
        std::string messages;       // "SyncData"
        bool changeInfoFails;
        std::string statusText;
    } steps[] = {
        {2, "m1", false, Ansi("Sinchronizuotas (su 2 klaidomis)")},
        {0, "", true, "Failed to synchronize"},
        {1, "m3", true, "Failed to synchronize"},
        {0, "", false, "Synchronized"},
    };
    std::atomic<int> done{0};
    auto step = [&steps](int index) -> const Step& { return steps[std::min(index, 3)]; };
    ScriptedClient client(Answering(
        [step](uint8_t seq, int index) {
            const Step& st = step(index);
            return ReplyData(seq, SyncDataReply(st.errors, "ok") + (st.messages.empty() ? "" : Str(st.messages)));
        },
        [step](uint8_t seq, int index) {
            return step(index).changeInfoFails ? ReplyError(seq, "boom") : ReplyData(seq, ChangeInfoReply(false, "", ""));
        },
        &done));
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
        }
        ASSERT_TRUE(peer.WaitFor([&] { return done.load() == i + 1; }, 15000));
        // The client is done before the service has ended the conversation, and two steps in a row
        // fail with the same text: the status this step leaves is told by all its parts at once.
        peer.WaitFor(
            [&] {
                return LastStatus(50).text == steps[i].statusText && LastStatus(50).messages == steps[i].messages &&
                       ErrorCountOf(50) == steps[i].errors;
            },
            15000);
        EXPECT_EQ(LastStatus(50).text, steps[i].statusText);
        EXPECT_EQ(LastStatus(50).messages, steps[i].messages);
        EXPECT_EQ(ErrorCountOf(50), steps[i].errors) << "the error count of an earlier synchronization stayed";
    }
    EXPECT_EQ(LastStatus(50).result, "ok");
}

// The database attachment is killed while a conversation brings a change: its rows (the audit row
// and the completion row) wait in the queue, and no reconnect is due for minutes. A stop then
// writes them, or, when the database cannot be reached at all, names how many it could not write.
class SyncStopRows : public SyncService, public ::testing::WithParamInterface<bool> {};

TEST_P(SyncStopRows, RowsQueuedWhenTheDatabaseWentAreWrittenOrNamedAtTheStop) {
    const bool reachable = GetParam();
    connectRetryMs = 600000;
    std::atomic<bool> asked{false}, killed{false};
    ScriptedClient client(Answering(SyncDataOk(), [&](uint8_t seq, int index) {
        if (index == 0) {
            asked = true;  // the test thread kills the attachment meanwhile
            while (!killed.load()) std::this_thread::sleep_for(1ms);
        }
        return ReplyData(seq, ChangeInfoReply(true, "K", Department(910, "Po")));
    }));
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    const bool asking = peer.WaitFor([&] { return asked.load(); }, 20000);
    if (asking) Db().DisconnectOthers();
    killed = true;
    ASSERT_TRUE(asking);
    // Delivered, and the synchronization's end is in the queue.
    ASSERT_TRUE(peer.WaitForFrames("RecordChanged", 1, 20000));
    ASSERT_TRUE(peer.WaitFor([&] { return LastStatusText(50) == "Synchronized"; }, 20000));
    if (!reachable) {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        module.load()->dbDatabase.DBName = "127.0.0.1/" + std::to_string(ClosedPort()) + ":/nonexistent.fdb";
    }
    Stop();
    auto rows = LogRows();
    std::vector<std::string> expected{"300/50/-1/"};
    if (reachable) {
        expected.push_back("11/910/-1/" + Ansi("Padalinys \"Po\" pridėta"));
        expected.push_back("301/50/-1/");
    }
    EXPECT_EQ(rows, expected);
    size_t named = 0;
    for (auto& n : Notes()) named += n == "W:2 event-log row(s) could not be written before the stop";
    EXPECT_EQ(named, reachable ? 0u : 1u) << NotesText();
}

INSTANTIATE_TEST_SUITE_P(Database, SyncStopRows, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Reachable" : "Unreachable";
                         });

// The database attachment is killed while a client brings a change that is written to the
// database (its own system, renamed) and one after it: the write meets the lost attachment, and
// both changes wait for the database and are then applied in their order; neither is dropped.
TEST_F(SyncService, ChangesThatMeetALostDatabaseAreAppliedInOrderOnceItIsBack) {
    HeldForAKill held;
    std::atomic<uint16_t> port{0};
    ScriptedClient client(Answering(SyncDataOk(), [&](uint8_t seq, int index) {
        AskedAndHeld(held, index);
        const std::string changes = RenamedOwnSystem(port.load(), "127.0.0.1") + Department(910, "Po");
        return ReplyData(seq, ChangeInfoReply(true, "K", changes));
    }));
    port = client.Port();
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(KillWhenAsked(held));
    auto at = [&](const std::string& part) {
        auto frames = peer.Frames("SysObjectConfig");
        for (size_t i = 0; i < frames.size(); ++i)
            if (frames[i].payload.find(part) != std::string::npos) return int(i);
        return -1;
    };
    ASSERT_TRUE(peer.WaitFor([&] { return at("Renamed") >= 0 && at(I32(910)) >= 0; }, 30000)) << NotesText();
    EXPECT_LT(at("Renamed"), at(I32(910)));
    auto rows = Db().Query("SELECT NAME FROM VW_SYNC_SYSTEMS WHERE ID = 50");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "Renamed");
}

// The attachment is killed while a client brings a change the database will refuse (a host longer
// than its column). The change waits for the database; when the database is back and refuses it,
// the synchronization is reported failed with the database's message (its row and its status),
// after the row that said it had ended.
TEST_F(SyncService, KeptChangesTheDatabaseRefusesLaterFailTheSynchronization) {
    HeldForAKill held;
    std::atomic<uint16_t> port{0};
    ScriptedClient client(Answering(SyncDataOk(), [&](uint8_t seq, int index) {
        AskedAndHeld(held, index);
        return ReplyData(seq, ChangeInfoReply(true, "K", RenamedOwnSystem(port.load(), std::string(300, 'h'))));
    }));
    port = client.Port();
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(KillWhenAsked(held));
    auto failedRow = [&] {
        for (auto& r : LogRows())
            if (r.rfind("303/50/-1/", 0) == 0) return r;
        return std::string();
    };
    ASSERT_TRUE(peer.WaitFor([&] { return !failedRow().empty(); }, 30000)) << ::testing::PrintToString(LogRows())
                                                                           << NotesText();
    EXPECT_NE(failedRow().find("truncation"), std::string::npos) << failedRow();
    EXPECT_EQ(LogRows(), (std::vector<std::string>{"300/50/-1/", "301/50/-1/", failedRow()}));
    ASSERT_TRUE(peer.WaitFor([&] { return LastStatusText(50) == "Failed to synchronize"; }, 10000));
    EXPECT_TRUE(Db().Query("SELECT NAME FROM VW_SYNC_SYSTEMS WHERE NAME = 'Renamed'").empty());
}

// The core connection drops and the service logs in again with another
// configuration text; the system's next client gets the new text.
TEST_F(SyncService, AClientGetsTheConfigurationTextOfTheCurrentLogin) {
    ClientScript script;
    script.records.clear();
    ScriptedClient client([&](Conn& c, int i) {
        ClientScript s = script;
        Sync(s)(c, i);
        client.Note(c.configText);
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(peer.WaitFor([&] { return client.Notes().size() == 1; }, 10000));
    corepeer::LoginPolicy second;
    second.ini = "[General]\r\nName=second\r\n[Extra]\r\nx=1\r\n";
    second.expectedPassword = "core-pw";
    peer.SetLogin(second);
    peer.CloseAbruptly();
    ASSERT_TRUE(peer.WaitForFrames("RegisterForEvents", 2, 15000));
    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
    ASSERT_TRUE(peer.WaitFor([&] { return client.Notes().size() == 2; }, 15000));
    auto texts = client.Notes();
    EXPECT_EQ(texts[0], "[General]\r\nName=core\r\n\r\n");
    EXPECT_EQ(texts[1], "[General]\r\nName=second\r\n\r\n[Extra]\r\nx=1\r\n\r\n");
}

// While a client keeps the service waiting, the object list is free: a core
// drop and a new login load the list meanwhile.
TEST_F(SyncService, TheObjectListIsFreeWhileAClientStalls) {
    std::atomic<bool> release{false};
    std::atomic<int> stalled{0};
    ScriptedClient client([&](Conn& c, int) {
        Command cmd;
        if (!c.Open() || !c.ReadCommand(cmd)) return;
        ++stalled;
        while (!release.load()) std::this_thread::sleep_for(2ms);
    });
    Start(List({OwnService(), SyncSystem(50, client.Port())}));
    ASSERT_TRUE(peer.WaitFor([&] { return stalled.load() == 1; }, 10000));
    peer.CloseAbruptly();
    EXPECT_TRUE(peer.WaitForFrames("SetSysObjects", 2, 15000)) << "the reload waited for the stalled client";
    release = true;
}

// "Perform" for a disabled system is accepted and waits; enabling the system
// from the core serves it at once.
TEST_F(SyncService, APerformForADisabledSystemWaitsUntilItIsEnabled) {
    ClientScript script;
    script.records.clear();
    std::atomic<int> done{0};
    ScriptedClient client(Sync(script, &done));
    Db().Execute("INSERT INTO VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD) VALUES (50, "
                 "'System 50', 0, '127.0.0.1', " + std::to_string(client.Port()) + ", 60, 'pw')");
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60, Variant::Null(), 4, false)}));
    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 1; }));
    EXPECT_EQ(peer.Returns()[0].result.error, "");
    // A later command is handled after at least one more pass of the cycle, which left the system alone.
    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(12345)));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 2; }));
    EXPECT_EQ(client.Accepted(), 0);

    ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", SyncSystem(50, client.Port(), 60, Variant::Null(), 1, true)));
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() == 1 && peer.Returns().size() == 3; }, 10000));
    EXPECT_EQ(peer.Returns()[2].result.error, "");
    EXPECT_EQ(Db().Scalar("SELECT ENABLED FROM VW_SYNC_SYSTEMS WHERE ID = 50"), std::optional<std::string>("1"));
}

// A system the core disables while its conversation is under way keeps the status its disabling
// gave it when the conversation ends, whatever the end: what the conversation brought back still
// reaches the core and its rows are written.
enum class DisabledEnd { Completed, Failed, OpenFailed };

class SyncDisabledMidway : public SyncService, public ::testing::WithParamInterface<DisabledEnd> {};

TEST_P(SyncDisabledMidway, TheEndOfTheConversationLeavesTheDisabledStatus) {
    const DisabledEnd end = GetParam();
    openingMs = 60000;  // the client below holds its opening until the test lets it go on
    std::atomic<bool> held{false}, release{false};
    std::atomic<int> ended{0};
    auto waitRelease = [&] {
        held = true;
        for (int i = 0; i < 30000 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
    };
    ScriptedClient client([&](Conn& c, int index) {
        Command cmd;
        if (index > 0) {  // the "Config" the test sends once the conversation has ended
            if (!c.Open() || !c.ReadCommand(cmd)) return;
            c.Write(ReplyData(cmd.seq, "CFG"));
            c.WaitEof(3000);
            return;
        }
        if (end == DisabledEnd::OpenFailed) {
            waitRelease();  // then closes without a word: the opening fails
            ++ended;
            return;
        }
        if (!c.Open() || !c.ReadCommand(cmd) || cmd.name != "SyncData") return;
        waitRelease();
        if (end == DisabledEnd::Failed) {
            c.Write(ReplyError(cmd.seq, "client fails"));
        } else {
            c.Write(ReplyData(cmd.seq, SyncDataReply(0, "ok")));
            if (!c.ReadCommand(cmd)) return;
            c.Write(ReplyData(cmd.seq, ChangeInfoReply(true, "R1", Department(900, "Skyrius"))));
        }
        if (c.ReadCommand(cmd) && cmd.name == "Quit") {
            c.Write(ReplyNone(cmd.seq));
            c.WaitEof(3000);
        }
        ++ended;
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    ASSERT_TRUE(peer.WaitFor([&] { return held.load(); }, 10000));

    ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", SyncSystem(50, client.Port(), 60, Variant::Null(), 1, false)));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 1; }));
    EXPECT_EQ(peer.Returns()[0].result.error, "");
    ASSERT_EQ(StateOf(50).text, Ansi("Išjungta"));
    const size_t statusesBefore = peer.Frames("SysObjectStatus").size();

    release = true;
    ASSERT_TRUE(peer.WaitFor([&] { return ended.load() == 1; }, 10000));
    // A "Config" waits for the end of the system's conversation: once it is answered, the
    // service has taken the end in.
    ASSERT_TRUE(peer.PushCommand(0, 9, "Config", I32(50)));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 2; }, 20000));
    EXPECT_EQ(peer.Returns()[1].result.error, "");
    EXPECT_EQ(peer.Returns()[1].result.data, "CFG");

    const SystemState state = StateOf(50);
    ASSERT_TRUE(state.found);
    EXPECT_EQ(state.text, Ansi("Išjungta"));
    EXPECT_EQ((state.flags >> sfEnabled) & 1, 0);
    EXPECT_EQ((state.flags >> sfConnected) & 1, 0);
    EXPECT_FALSE(state.connected);
    // Nothing the core got after the disabling says otherwise.
    auto statuses = peer.Frames("SysObjectStatus");
    for (size_t i = statusesBefore; i < statuses.size(); ++i) {
        TBufferProtocol b(statuses[i].payload);
        if (b.ReadInteger() != 50) continue;
        b.ReadInteger();
        b.ReadWord();
        EXPECT_EQ(b.ReadString(), Ansi("Išjungta"));
    }

    // The conversation's rows and what it brought back, as for an enabled system (after the row
    // of the core's change).
    const std::string changed = "11/50/17/Sync system \"System 50\" pakeista";
    std::vector<std::string> expected;
    if (end == DisabledEnd::Completed)
        expected = {"300/50/-1/", changed, "11/900/-1/" + Ansi("Padalinys \"Skyrius\" pridėta"), "301/50/-1/"};
    else if (end == DisabledEnd::Failed)
        expected = {"300/50/-1/", changed, "303/50/-1/client fails"};
    else
        expected = {changed};
    auto syncRows = [&] {
        std::vector<std::string> rows;
        for (auto& r : LogRows())
            if (r.rfind("30", 0) == 0 || r.rfind("11/", 0) == 0) rows.push_back(r);
        return rows;
    };
    EXPECT_TRUE(peer.WaitFor([&] { return syncRows() == expected; })) << ::testing::PrintToString(syncRows());
    if (end == DisabledEnd::Completed) {
        ASSERT_TRUE(peer.WaitForFrames("RecordChanged", 1, 10000));
        EXPECT_EQ(Hex(peer.Frames("RecordChanged")[0].payload), "01 52 31");
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, SyncDisabledMidway,
                         ::testing::Values(DisabledEnd::Completed, DisabledEnd::Failed, DisabledEnd::OpenFailed),
                         [](const ::testing::TestParamInfo<DisabledEnd>& i) {
                             return std::string(i.param == DisabledEnd::Completed ? "Completed"
                                                : i.param == DisabledEnd::Failed  ? "Failed"
                                                                                  : "OpenFailed");
                         });

// Answers a synchronization command of a conversation that brings nothing back; true once its
// "Quit" has been answered (syncs counts those).
bool AnswerEmptySync(Conn& c, const Command& cmd, std::atomic<int>& syncs) {
    if (cmd.name == "SyncData") {
        c.Write(ReplyData(cmd.seq, SyncDataReply(0, "ok")));
    } else if (cmd.name == "GetChangeInfo") {
        c.Write(ReplyData(cmd.seq, ChangeInfoReply(false, "", "")));
    } else if (cmd.name == "Quit") {
        c.Write(ReplyNone(cmd.seq));
        c.WaitEof(3000);
        ++syncs;
        return true;
    }
    return false;
}

// The tick source of the due rules, made to fail once on the service thread when armed.
std::atomic<bool> gTickFault{false};
std::atomic<bool> gTickFailed{false};
std::atomic<std::thread::id> gTickThread{};
uint32_t FailingTick() {
    if (std::this_thread::get_id() == gTickThread.load() && gTickFault.exchange(false)) {
        gTickFailed = true;
        throw std::runtime_error("the tick source failed");
    }
    return GetTickCount();
}

// The service with the due rules reading the given tick source (the test names the service thread
// in gTickThread once it runs).
template <uint32_t (*Tick)()>
class SyncServiceTicks : public SyncService {
protected:
    void SetUp() override {
        SyncService::SetUp();
        gTickThread = std::thread::id();
        TServerSyncSystem::Ticks = Tick;
    }
    void TearDown() override {
        Stop();  // no service thread reads the tick source after this
        TServerSyncSystem::Ticks = nullptr;
        SyncService::TearDown();
    }
};

// An error of the cycle the service runs while a "Config" waits for its conversation: the tick
// source the cycle's pass over the systems reads fails once, just after the client got the
// "Config". Param: the warning that reports the error fails as well, so the error leaves the
// command after all.
class SyncConfigCycleError : public SyncServiceTicks<FailingTick>, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        gTickFault = false;
        gTickFailed = false;
        SyncServiceTicks::SetUp();
    }
};

TEST_P(SyncConfigCycleError, TheConfigsConversationDoesNotOutliveItsCommand) {
    const bool warningFails = GetParam();
    configMs = 8000;
    std::atomic<bool> warningFailed{false};
    warningHook = [&](const std::string& t) {
        if (warningFails && t.find("the tick source failed") != std::string::npos && !warningFailed.exchange(true))
            throw std::runtime_error("the warning sink failed");
    };
    std::atomic<int> syncs{0}, configs{0};
    ScriptedClient client([&](Conn& c, int) {
        Command cmd;
        if (!c.Open()) return;
        while (c.ReadCommand(cmd, 5000)) {
            if (cmd.name == "Config") {
                if (++configs == 1) {
                    // The reply waits until the service's cycle has met the error.
                    gTickFault = true;
                    for (int i = 0; i < 5000 && !gTickFailed.load(); ++i) std::this_thread::sleep_for(2ms);
                }
                c.Write(ReplyData(cmd.seq, "CFG:" + cmd.params));
                c.WaitEof(3000);
                return;
            }
            if (AnswerEmptySync(c, cmd, syncs)) return;
        }
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    gTickThread = runner.get_id();
    ASSERT_TRUE(peer.WaitFor([&] { return syncs.load() == 1; }, 10000));

    ASSERT_TRUE(peer.PushCommand(0, 9, "Config", I32(50) + "abc"));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 1; }, 20000));
    ASSERT_TRUE(gTickFailed.load()) << "the cycle never ran while the Config waited";
    auto r = peer.Returns()[0].result;
    if (warningFails) {
        EXPECT_NE(r.error, "");
        EXPECT_TRUE(warningFailed.load());
    } else {
        // Reported as the run loop reports it, and the Config went on.
        EXPECT_EQ(r.error, "");
        EXPECT_EQ(r.data, "CFG:abc");
        auto notes = Notes();
        EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& n) {
            return n.rfind("W:", 0) == 0 && n.find("the tick source failed") != std::string::npos;
        })) << NotesText();
    }

    // The system is not left busy: a later "Config" is served and a synchronization runs.
    ASSERT_TRUE(peer.PushCommand(0, 9, "Config", I32(50) + "def"));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 2; }, 30000));
    EXPECT_EQ(peer.Returns()[1].result.error, "");
    EXPECT_EQ(peer.Returns()[1].result.data, "CFG:def");
    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
    EXPECT_TRUE(peer.WaitFor([&] { return syncs.load() == 2; }, 15000)) << NotesText();
    EXPECT_EQ(configs.load(), 2);
}

INSTANTIATE_TEST_SUITE_P(Warning, SyncConfigCycleError, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "AlsoFails" : "Reported");
                         });

// A "Config" that waits for its system's conversation while a synchronization of the same system
// is asked for: the cycles run during the wait start no new conversation for it, so the "Config"
// goes out once the first one ends, and the synchronization asked for runs after it.
// The test knows the "Config" waits once a cycle run by the wait reports an error: the tick source,
// when armed, fails once on the service thread. A failure in the run loop's own cycle skips that
// pass's commands, so the test arms it again only after a later read of the tick has passed.
std::atomic<bool> gTickProbe{false};
std::atomic<uint64_t> gTickReads{0}, gTickReadsAtFailure{0};
uint32_t ProbingTick() {
    if (std::this_thread::get_id() == gTickThread.load()) {
        if (gTickProbe.exchange(false)) {
            gTickReadsAtFailure = gTickReads.load();
            throw std::runtime_error("tick probe");
        }
        ++gTickReads;
    }
    return GetTickCount();
}

class SyncConfigWait : public SyncServiceTicks<ProbingTick> {
protected:
    void SetUp() override {
        gTickProbe = false;
        gTickReads = 0;
        gTickReadsAtFailure = 0;
        SyncServiceTicks::SetUp();
    }
};

TEST_F(SyncConfigWait, ConfigIsNotCrowdedOutByASynchronizationAskedForMeanwhile) {
    configMs = 20000;
    std::atomic<bool> configWaits{false};
    warningHook = [&](const std::string& t) {
        if (t.find("while a \"Config\" waited: tick probe") != std::string::npos) configWaits = true;
    };
    std::atomic<bool> held{false}, release{false}, configSeen{false}, configAnswered{false};
    std::atomic<int> syncs{0};
    std::vector<std::string> seen;  // the first command of each conversation, in order
    std::mutex seenLock;
    ScriptedClient client([&](Conn& c, int) {
        Command cmd;
        if (!c.Open()) return;
        bool first = true;
        while (c.ReadCommand(cmd, 10000)) {
            if (first) {
                std::lock_guard<std::mutex> g(seenLock);
                seen.push_back(cmd.name);
                first = false;
            }
            if (cmd.name == "Config") {
                configSeen = true;
                c.Write(ReplyData(cmd.seq, "CFG:" + cmd.params));
                c.WaitEof(3000);
                return;
            }
            if (cmd.name == "SyncData" && syncs.load() == 0) {
                held = true;
                for (int i = 0; i < 15000 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
            } else if (cmd.name == "SyncData" && !configSeen.load()) {
                // one that came ahead of the "Config" lasts until the "Config" has been answered
                for (int i = 0; i < 30000 && !configAnswered.load(); ++i) std::this_thread::sleep_for(2ms);
            }
            if (AnswerEmptySync(c, cmd, syncs)) return;
        }
    });
    Start(List({OwnService(), SyncSystem(50, client.Port(), 60)}));
    gTickThread = runner.get_id();
    ASSERT_TRUE(peer.WaitFor([&] { return held.load(); }, 10000));
    ASSERT_TRUE(peer.PushCommand(0, 1, "Perform", I32(50)));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 1; }, 10000));
    EXPECT_EQ(peer.Returns()[0].result.error, "");
    ASSERT_TRUE(peer.PushCommand(0, 9, "Config", I32(50) + "abc"));
    for (int round = 0; round < 200 && !configWaits.load(); ++round) {
        gTickProbe = true;
        ASSERT_TRUE(peer.WaitFor(
            [&] { return configWaits.load() || (!gTickProbe.load() && gTickReads.load() > gTickReadsAtFailure.load()); },
            10000))
            << NotesText();
    }
    ASSERT_TRUE(configWaits.load()) << NotesText();
    release = true;
    const bool answered = peer.WaitFor([&] { return peer.Returns().size() == 2; }, 40000);
    configAnswered = true;
    ASSERT_TRUE(answered);
    EXPECT_EQ(peer.Returns()[1].result.error, "");
    EXPECT_EQ(peer.Returns()[1].result.data, "CFG:abc");
    EXPECT_TRUE(peer.WaitFor([&] { return syncs.load() == 2; }, 20000)) << NotesText();
    std::lock_guard<std::mutex> g(seenLock);
    EXPECT_EQ(seen, (std::vector<std::string>{"SyncData", "Config", "SyncData"}));
}

}  // namespace

// The cycle follows the systems that come and go after the login: one added
// by the core and one a client's change list adds are synchronized; one the
// core deletes no longer counts for the service status.
TEST_F(SyncService, SystemsAddedOrDeletedAfterTheLoginJoinOrLeaveTheCycle) {
    std::atomic<int> done{0};
    std::atomic<uint16_t> port{0};
    ScriptedClient client([&](Conn& c, int index) {
        ClientScript script;
        script.records.clear();
        if (index == 0) script.changes = SyncSystem(53, port.load());  // the first conversation brings another system
        Sync(script, &done)(c, index);
    });
    port = client.Port();
    Start(List({OwnService(), SyncSystem(50, ClosedPort())}));
    ASSERT_TRUE(peer.WaitFor([&] { return ServiceState() == ssError; })) << "system 50 did not fail";

    ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", SyncSystem(52, port.load())));
    ASSERT_TRUE(peer.WaitFor([&] { return done.load() == 2; }, 10000)) << "systems 52 and 53 were not both synchronized";
    // Each one's start and end rows, nothing for system 50.
    auto syncRows = [&] {
        std::set<std::string> rows;
        for (auto& r : LogRows())
            if (r.rfind("30", 0) == 0) rows.insert(r);
        return rows;
    };
    const std::set<std::string> expected{"300/52/-1/", "301/52/-1/", "300/53/-1/", "301/53/-1/"};
    EXPECT_TRUE(peer.WaitFor([&] { return syncRows() == expected; })) << ::testing::PrintToString(syncRows());
    EXPECT_EQ(ServiceState(), ssError);  // system 50 still failed

    ASSERT_TRUE(peer.PushCommand(0, 17, "SetSysObject", B(6) + I32(50)));
    EXPECT_TRUE(peer.WaitFor([&] { return ServiceState() == ssConnected; })) << "the deleted system still counts";
    EXPECT_EQ(client.Accepted(), 2);
}
