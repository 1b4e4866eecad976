// What takes the program many seconds, with its waits scaled down: a core
// connection lost in the middle of a synchronization (the program waits ten
// seconds and more before it logs in again) and a connect that is never
// answered (five seconds). The service's data module runs in this process;
// the clients, the core and the database are the same as for the program.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "Sync/DataModule.h"
#include "SyncClientFrames.h"
#include "SyncEndToEndSupport.h"

namespace vorlak::synce2e {
namespace {

using corepeer::DepartmentForm;
using corepeer::ListAdd;
using syncpeer::ReplyScript;

// What the drop scenario varies: A's change list answered during the drop, and the objects besides
// A in the list of the first login and of the login after the drop.
struct DropCase {
    std::string changes = ListAdd(DepartmentForm(551, "Atjungus"));
    std::vector<std::string> firstObjects;
    std::vector<std::string> laterObjects;
    // When set, A's first reply waits until it holds before the core connection is dropped.
    std::function<bool()> beforeDrop;
    // The core keeps its list up to date from the service's changes (laterObjects is then unused).
    bool coreKeepsObjects = false;
};

class SyncInProcess : public SyncEndToEnd {
protected:
    void TearDown() override {
        if (runner_.joinable()) {
            for (;;) {
                {
                    std::lock_guard<std::mutex> g(moduleLock_);
                    if (finished_) break;
                    if (module_) {
                        module_->RequestStop();
                        break;
                    }
                }
                std::this_thread::sleep_for(1ms);
            }
            runner_.join();
        }
        SyncEndToEnd::TearDown();
    }

    void StartModule(const std::string& objects) {
        core_.SetObjects(objects);
        runner_ = std::thread([this] {
            TServiceHostConfig host;
            host.Name = "VorSync";
            host.DisplayName = "Vorlak Sync Service";
            host.Description = "Vorlak system module for synchronization clients";
            TDataModule1 m(nullptr, host, nullptr);
            m.dbDatabase.DBName = Db().ConnectionString();
            m.dbDatabase.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(),
                                          "lc_ctype=WIN1257"};
            m.Timeouts.Connect = connectMs_;
            TServiceClient& c = m.ServiceClient;
            c.CorePort = core_.Port();
            c.CorePassword = "core-secret";
            c.ConnectRetry = 200;
            c.CoreTimings.Slice = 5;
            c.CoreTimings.RetryShort = 100;
            c.CoreTimings.RetryLong = 300;
            c.CoreTimings.StopGrace = 1000;
            c.CoreTimings.LostDelayBase = 50;
            c.CoreTimings.LostDelayStep = 1;
            c.LogBuffer().BatchTimeout = 20;
            c.OnSvcLogInfo = [](const std::string&) {};
            c.OnSvcLogWarning = [](const std::string&) {};
            c.OnSvcLogError = [](const std::string&) {};
            {
                std::lock_guard<std::mutex> g(moduleLock_);
                module_ = &m;
            }
            try {
                m.RunService();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "run: " << e.what();
            }
            std::lock_guard<std::mutex> g(moduleLock_);
            module_ = nullptr;
            finished_ = true;
        });
        ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    }

    // A's first change list is answered only after the core connection dropped and the service
    // noticed (its next login is refused); its second once the core is back (the new login loads
    // the sync system afresh, which makes it due at once).
    // recordsAtSecond: the "RecordChanged" events the core had when the second list was asked for.
    void RunDropDuringSync(std::atomic<int>& recordsAtSecond, const DropCase& drop = DropCase()) {
        auto& a = AddClient();
        ReplyScript duringDrop;
        duringDrop.build = [this, changes = drop.changes, beforeDrop = drop.beforeDrop](uint8_t seq) {
            if (beforeDrop) EXPECT_TRUE(core_.WaitFor(beforeDrop, 20000)) << "the other system waited for A";
            corepeer::LoginPolicy refuse;
            refuse.mode = corepeer::LoginPolicy::Refuse;
            refuse.message = "NonFatal: busy";
            core_.SetLogin(refuse);
            int before = core_.Connections();
            core_.CloseAbruptly();
            EXPECT_TRUE(core_.WaitFor([&] { return core_.Connections() > before; }, 5000))
                << "the service did not notice the drop";
            return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "DROP", changes));
        };
        a.QueueReply("GetChangeInfo", duringDrop);
        ReplyScript second;
        second.build = [this, &recordsAtSecond](uint8_t seq) {
            recordsAtSecond = int(RecordEvents().size());
            return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(0, "AFTER", ""));
        };
        a.QueueReply("GetChangeInfo", second);
        a.Start();
        auto objects = [&](const std::vector<std::string>& others) {
            std::vector<std::string> all{SyncSystemAdd(50, a.Port())};
            all.insert(all.end(), others.begin(), others.end());
            return CoreObjects(all);
        };
        core_.KeepObjects(drop.coreKeepsObjects);
        StartModule(objects(drop.firstObjects));

        ASSERT_TRUE(WaitSyncRows(50, 2));
        EXPECT_EQ(SyncRows(50).back(), "301/50/-1/");
        EXPECT_TRUE(RecordEvents().empty()) << "records sent while the core was away";
        if (!drop.coreKeepsObjects) core_.SetObjects(objects(drop.laterObjects));
        corepeer::LoginPolicy accept;
        accept.ini = "[General]\r\nName=core after the drop\r\n";
        accept.expectedPassword = "core-secret";
        core_.SetLogin(accept);
        ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 1; }));
        ASSERT_TRUE(WaitSyncRows(50, 4));
        ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 2; }));
        // The sync system loaded afresh keeps its connection: its commands number on across the login.
        EXPECT_TRUE(a.Violations().empty()) << a.Violations().front();
        auto cmds = a.Commands();
        ASSERT_EQ(cmds.size(), 6u);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(cmds[i].seq, i + 1);
        EXPECT_EQ(CommandNames(a, 2), (std::vector<std::string>{"SyncData", "GetChangeInfo", "Quit"}));
        EXPECT_EQ(a.ConnectionCount(), 2);
        // Each conversation carries the configuration of the login it happened under.
        auto conns = a.Connections();
        EXPECT_EQ(conns.at(0).ini, kCoreIni + "\r\n");
        EXPECT_EQ(conns.at(1).ini, accept.ini + "\r\n");
    }

    // The service's "SysObjectConfig" (as "action:id") and "RecordChanged" (as "records:<bytes>")
    // events in the order the core read them, with the connection they came on.
    std::vector<std::pair<int, std::string>> ChangeAndRecordOrder() {
        std::vector<std::pair<int, std::string>> out;
        for (auto& f : core_.Log()) {
            if (!f.incoming || f.kind != "event") continue;
            std::string error;
            if (f.name == "SysObjectConfig") {
                corepeer::ListAction a;
                EXPECT_TRUE(corepeer::DecodeSysObjectConfig(f.payload, a, error)) << error;
                out.emplace_back(f.connection, std::to_string(a.action) + ":" + std::to_string(a.id));
            } else if (f.name == "RecordChanged") {
                bool flag = false;
                std::string records;
                EXPECT_TRUE(corepeer::DecodeRecordChanged(f.payload, flag, records, error)) << error;
                out.emplace_back(f.connection, "records:" + records);
            }
        }
        return out;
    }

    uint32_t connectMs_ = 5000;
    std::thread runner_;
    std::mutex moduleLock_;  // module_ and finished_; the module lives while it is set
    TDataModule1* module_ = nullptr;
    bool finished_ = false;
};

TEST_F(SyncInProcess, RecordsKeptOverACoreDropGoBeforeTheNextChangeInfo) {
    std::atomic<int> recordsAtSecond{-1};
    RunDropDuringSync(recordsAtSecond);
    EXPECT_EQ(recordsAtSecond.load(), 1) << "the kept records were not sent before the next GetChangeInfo";
    EXPECT_EQ(RecordEvents(), (std::vector<std::string>{"1:DROP", "0:AFTER"}));
    auto records = core_.Frames("RecordChanged");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_GT(records[0].connection, 1) << "the kept records go out on the new login";
}

// A change list that comes while the core is away waits for the next login: the list that login
// reloads from the core gets the department, and the core hears of it before the kept records.
TEST_F(SyncInProcess, ChangesAppliedWhileTheCoreIsAwayReachItAfterTheLogin) {
    std::atomic<int> recordsAtSecond{-1};
    RunDropDuringSync(recordsAtSecond);
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 11"),
              std::vector<std::string>{"11/551/-1/Padalinys \"Atjungus\" prid\xeb" "ta"});
    EXPECT_EQ(ConfigEvents({551}), std::vector<std::string>{"4:551"});
    auto order = ChangeAndRecordOrder();
    std::vector<std::string> seen;
    for (auto& [connection, what] : order) {
        EXPECT_GT(connection, 1) << what << " went out on the connection that dropped";
        seen.push_back(what);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"4:551", "records:DROP", "records:AFTER"}));
    EXPECT_EQ(SyncRows(50), (std::vector<std::string>{"300/50/-1/", "301/50/-1/", "300/50/-1/", "301/50/-1/"}))
        << "a kept list that applies cleanly fails no synchronization";
}

// The kept list is applied to what the new login loaded: a delete of a sync system that list no
// longer holds does nothing, and the actions after it still apply.
TEST_F(SyncInProcess, AKeptDeleteOfASystemTheNewLoginLacksIsHarmless) {
    std::atomic<int> recordsAtSecond{-1};
    DropCase drop;
    drop.changes = corepeer::ListDelete(52) + ListAdd(DepartmentForm(552, "Po trynimo"));
    drop.firstObjects = {SyncSystemAdd(52, 1, 1, /*enabled=*/false)};
    RunDropDuringSync(recordsAtSecond, drop);
    EXPECT_EQ(recordsAtSecond.load(), 1);
    EXPECT_TRUE(ConfigEvents({52}).empty()) << "a delete of an object the service does not have went out";
    EXPECT_EQ(ConfigEvents({552}), std::vector<std::string>{"4:552"});
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 11"),
              std::vector<std::string>{"11/552/-1/Padalinys \"Po trynimo\" prid\xeb" "ta"});
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 303"), std::vector<std::string>{});
}

// B, due in the same pass as A, is not held up by A's slow conversation: its change reaches the
// core on the first connection. While A's list is kept no conversation starts: B's next one, after
// the login, comes when A's kept change is already at the core.
TEST_F(SyncInProcess, AKeptListGoesBeforeTheNextSystemsConversation) {
    auto& b = AddClient();
    std::mutex seenLock;
    std::vector<std::pair<int, size_t>> seenAtB;  // per GetChangeInfo of B: core connections, A's change at the core
    ReplyScript bChanges;
    bChanges.build = [this, &seenLock, &seenAtB](uint8_t seq) {
        {
            std::lock_guard<std::mutex> g(seenLock);
            seenAtB.emplace_back(core_.Connections(), ConfigEvents({551}).size());
        }
        return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(0, "", ListAdd(DepartmentForm(554, "B"))));
    };
    b.SetReply("GetChangeInfo", bChanges);
    b.Start();
    std::atomic<int> recordsAtSecond{-1};
    DropCase drop;
    drop.firstObjects = {SyncSystemAdd(54, b.Port())};
    drop.coreKeepsObjects = true;
    drop.beforeDrop = [this] { return ConfigEvents({554}).size() == 1; };
    RunDropDuringSync(recordsAtSecond, drop);
    ASSERT_TRUE(WaitSyncRows(54, 4));
    std::lock_guard<std::mutex> g(seenLock);
    ASSERT_EQ(seenAtB.size(), 2u);
    EXPECT_EQ(seenAtB[0], (std::pair<int, size_t>{1, 0})) << "B waited for A";
    EXPECT_GE(seenAtB[1].first, 2);
    EXPECT_EQ(seenAtB[1].second, 1u) << "B's conversation ran before A's kept change reached the core";
    auto changes = ChangeAndRecordOrder();
    std::vector<std::string> first, later;
    for (auto& [connection, what] : changes)
        if (what == "4:551" || what == "4:554") (connection == 1 ? first : later).push_back(what);
    EXPECT_EQ(first, std::vector<std::string>{"4:554"});
    EXPECT_EQ(later, (std::vector<std::string>{"4:551", "4:554"}));
    EXPECT_EQ(b.ConnectionCount(), 2);
}

TEST_F(SyncInProcess, AConnectNeverAnsweredIsGivenUpAndTheOthersGoOn) {
    connectMs_ = 300;
    auto& queue = AddClient();
    queue.StartNeverAccepting();
    auto& healthy = AddClient();
    healthy.Start();
    StartModule(CoreObjects({SyncSystemAdd(51, queue.Port()), SyncSystemAdd(53, healthy.Port())}));
    ASSERT_TRUE(WaitSyncRows(53, 2));
    EXPECT_EQ(SyncRows(53).back(), "301/53/-1/");
    EXPECT_TRUE(SyncRows(51).empty()) << "a failed connect writes no row";
    ASSERT_TRUE(WaitStatusText(51, "Error connecting"));
    EXPECT_EQ(Statuses(51).back().resultText, "Failed to connect with synchronization client: Connect timed out.");
    EXPECT_EQ(queue.ConnectionCount(), 0);
    EXPECT_TRUE(healthy.Violations().empty()) << healthy.Violations().front();
}

}  // namespace
}  // namespace vorlak::synce2e
