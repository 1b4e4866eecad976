// What takes the program many seconds, with its waits scaled down: a core
// connection lost in the middle of a synchronization (the program waits ten
// seconds and more before it logs in again) and a connect that is never
// answered (five seconds). The service's data module runs in this process;
// the clients, the core and the database are the same as for the program.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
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
    // After the drop the core takes in each "RecordChanged" this late.
    uint32_t holdRecordsMs = 0;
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
            m.Timeouts.QuitPause = quitPauseMs_;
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
            // Only the service's own "Keepalive" after a delivery: the tests tell confirmed reads apart by it.
            c.CoreTimings.KeepaliveIdle = 600000;
            c.LogBuffer().BatchTimeout = 20;
            c.OnSvcLogInfo = [](const std::string&) {};
            c.OnSvcLogWarning = [](const std::string&) {};
            c.OnSvcLogError = [](const std::string&) {};
            // The run loop skips the work pass while the database is unavailable; a test holds
            // it back the same way (the loop still tends the conversations).
            c.OnWork = [this, work = c.OnWork] {
                if (holdWork_) {
                    ++heldWork_;
                    return;
                }
                work();
            };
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
            if (beforeDrop) {
                EXPECT_TRUE(core_.WaitFor(beforeDrop, 20000)) << "the other system waited for A";
            }
            DropRefusingLogins();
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
        core_.Hold("RecordChanged", drop.holdRecordsMs);
        const std::string laterIni = "[General]\r\nName=core after the drop\r\n";
        AcceptLogins(laterIni);
        // the second conversation's records may follow within milliseconds: what came when is checked below
        ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() >= 1; }));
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
        EXPECT_EQ(conns.at(1).ini, laterIni + "\r\n");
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

    // The departments in the core's list (its list follows the service's changes when it keeps objects).
    std::map<int32_t, corepeer::ObjectForm> CoreDepartments() {
        std::vector<corepeer::ListAction> list;
        std::string error;
        EXPECT_TRUE(corepeer::DecodeObjectList(core_.Objects(), list, error)) << error;
        std::map<int32_t, corepeer::ObjectForm> out;
        for (auto& a : list)
            if (a.form.typeName == "Department") out[a.id] = a.form;
        return out;
    }

    // The core drops the connection and refuses the service's logins from then on (until a test
    // accepts them again); returns once the service has tried to log in again.
    void DropRefusingLogins() {
        EXPECT_TRUE(core_.DropRefusingLogins("NonFatal: busy")) << "the service did not notice the drop";
    }
    void AcceptLogins(const std::string& ini = kCoreIni) {
        corepeer::LoginPolicy accept;
        accept.ini = ini;
        accept.expectedPassword = "core-secret";
        core_.SetLogin(accept);
    }

    // The status texts of the system the core got, as "connection:text", in order.
    std::vector<std::pair<int, std::string>> StatusTexts(int32_t id) {
        std::vector<std::pair<int, std::string>> out;
        for (auto& f : core_.Log()) {
            if (!f.incoming || f.kind != "event" || f.name != "SysObjectStatus") continue;
            std::vector<corepeer::StatusItem> items;
            std::string error;
            EXPECT_TRUE(corepeer::DecodeSysObjectStatus(f.payload, items, error)) << error;
            for (auto& item : items) {
                corepeer::SyncStatusValue v;
                if (item.id == id && corepeer::DecodeSyncStatus(item.status, v, error))
                    out.emplace_back(f.connection, v.statusText);
            }
        }
        return out;
    }

    uint32_t connectMs_ = 5000;
    uint32_t quitPauseMs_ = 1000;
    std::atomic<bool> holdWork_{false};  // the service's work passes are skipped while set
    std::atomic<int> heldWork_{0};       // the passes skipped so far (each while online)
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

// The kept records reach the core before the next conversation starts, also when the core takes
// them in late: the service waits for the core's answer to a "Keepalive" it sent after them (a
// "RecordChanged" handed to the connection is not yet one the core has).
TEST_F(SyncInProcess, KeptRecordsReachTheCoreBeforeTheNextConversationAlsoWhenItReadsLate) {
    std::atomic<int> recordsAtSecond{-1};
    DropCase drop;
    drop.holdRecordsMs = 500;
    RunDropDuringSync(recordsAtSecond, drop);
    EXPECT_EQ(recordsAtSecond.load(), 1) << "the next conversation started before the core had the kept records";
    EXPECT_EQ(RecordEvents(), (std::vector<std::string>{"1:DROP", "0:AFTER"}));
}

// A conversation that ended while the core was away changed its system's status in the service
// only; after the login the core gets every system's latest status before anything else of it.
TEST_F(SyncInProcess, TheLatestStatusOfEachSystemReachesTheCoreAfterTheLogin) {
    std::atomic<int> recordsAtSecond{-1};
    RunDropDuringSync(recordsAtSecond);
    std::string firstAfterTheDrop;
    for (auto& [connection, text] : StatusTexts(50))
        if (connection > 1) {
            firstAfterTheDrop = text;
            break;
        }
    EXPECT_EQ(firstAfterTheDrop, "Synchronized");
}

// A adds a department on a connection that drops before the core took the event in; B's change
// of it ends right after the next login, before the service's work pass (the run loop skips that
// pass while the database is unavailable). The add goes again first and B's change after it:
// the core ends with B's form, not A's older one.
TEST_F(SyncInProcess, AChangeEndingRightAfterTheLoginGoesAfterTheChangesSentAgain) {
    auto& a = AddClient();
    ReplyScript aChanges;
    aChanges.build = [this](uint8_t seq) {
        holdWork_ = true;  // A and B are under way: nothing else starts
        core_.DropAfter("SysObjectConfig", 1);
        return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "RA", ListAdd(DepartmentForm(560, "A"))));
    };
    a.QueueReply("GetChangeInfo", aChanges);
    a.SetChangeInfo({0, "", ""});
    auto& b = AddClient();
    ReplyScript bChanges;
    bChanges.build = [this](uint8_t seq) {
        // B answers once the service is online again and has skipped a work pass since.
        EXPECT_TRUE(core_.WaitForFrames("RegisterForEvents", 2, 20000));
        const int held = heldWork_;
        EXPECT_TRUE(core_.WaitFor([&] { return heldWork_ > held; }, 20000));
        return syncpeer::EncodeReplyData(
            seq, syncpeer::EncodeChangeInfo(1, "RB", corepeer::ListUpdate(DepartmentForm(560, "B", {51}))));
    };
    b.QueueReply("GetChangeInfo", bChanges);
    b.SetChangeInfo({0, "", ""});
    a.Start();
    b.Start();
    StartModule(CoreObjects({SyncSystemAdd(50, a.Port(), 60), SyncSystemAdd(51, b.Port(), 60)}));
    ASSERT_TRUE(WaitSyncRows(51, 2)) << "B's conversation did not end";
    EXPECT_EQ(SyncRows(51).back(), "301/51/-1/");
    holdWork_ = false;
    // A's next conversation starts only once everything kept has reached the core.
    ASSERT_TRUE(WaitSyncRows(50, 4));

    std::vector<std::string> first, later;
    for (auto& f : core_.Log()) {
        if (!f.incoming || f.kind != "event") continue;
        std::string error, what;
        if (f.name == "SysObjectConfig") {
            corepeer::ListAction c;
            ASSERT_TRUE(corepeer::DecodeSysObjectConfig(f.payload, c, error)) << error;
            if (c.id != 560) continue;
            what = std::to_string(c.action) + ":" + c.form.name;
        } else if (f.name == "RecordChanged") {
            bool flag = false;
            ASSERT_TRUE(corepeer::DecodeRecordChanged(f.payload, flag, what, error)) << error;
            what = "records:" + what;
        } else {
            continue;
        }
        (f.connection == 1 ? first : later).push_back(what);
    }
    EXPECT_EQ(first, std::vector<std::string>{"4:A"}) << "the core did not drop at A's add";
    EXPECT_EQ(later, (std::vector<std::string>{"4:A", "records:RA", "1:B", "records:RB"}));
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 11"),
              std::vector<std::string>{"11/560/-1/Padalinys \"A\" prid\xeb" "ta"});
    EXPECT_TRUE(a.Violations().empty()) << a.Violations().front();
    EXPECT_TRUE(b.Violations().empty()) << b.Violations().front();
}

// A's list acts on department 570 on a connection that drops, either before the core took the
// event in or after (before it answered the "Keepalive" that would confirm it); the next login's
// list says what the core has now. The service sends its action again only when the core still
// has what it had before the action (or, for an add, lacks the department): a form that is
// neither that nor the service's own is a later change made in the core, and it stays.
struct ResendCase {
    const char* name;
    std::string changes;                   // A's list
    bool coreHadIt;                        // 570 ("Core") in the core's list of the first login
    std::string dropAt;                    // the core drops once it has read this frame
    std::optional<std::string> coreNow;    // 570's name in the list of the next login
    std::vector<std::string> sentAgain;    // 570's events after the drop, as "action:name"
};

void PrintTo(const ResendCase& c, std::ostream* os) { *os << c.name; }

class SyncResend : public SyncInProcess, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(SyncResend, OnlyWhatTheCoreNeverGotIsSentAgain) {
    const ResendCase& k = GetParam();
    auto& a = AddClient();
    auto objects = [&](const std::optional<std::string>& department) {
        std::vector<std::string> all{SyncSystemAdd(50, a.Port(), 60)};
        if (department) all.push_back(ListAdd(DepartmentForm(570, *department)));
        return CoreObjects(all);
    };
    ReplyScript changes;
    changes.build = [this, &k, objects](uint8_t seq) {
        core_.SetObjects(objects(k.coreNow));  // what the next login will list
        core_.DropAfter(k.dropAt, 1);
        return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "R", k.changes));
    };
    a.QueueReply("GetChangeInfo", changes);
    a.SetChangeInfo({0, "", ""});
    a.Start();
    StartModule(objects(k.coreHadIt ? std::optional<std::string>("Core") : std::nullopt));
    // The system loaded again at the login is due at once; its conversation waits for what is kept.
    ASSERT_TRUE(WaitSyncRows(50, 4, 30000));
    std::vector<std::string> first, later;
    for (auto& f : core_.Log()) {
        if (!f.incoming || f.kind != "event" || f.name != "SysObjectConfig") continue;
        corepeer::ListAction c;
        std::string error;
        ASSERT_TRUE(corepeer::DecodeSysObjectConfig(f.payload, c, error)) << error;
        if (c.id != 570) continue;
        const std::string what = std::to_string(c.action) + ":" + c.form.name;
        (f.connection == 1 ? first : later).push_back(what);
    }
    EXPECT_EQ(first.size(), 1u) << "A's action did not reach the connection that dropped";
    EXPECT_EQ(later, k.sentAgain);
    EXPECT_GE(core_.Connections(), 2) << "the core did not drop";
    EXPECT_TRUE(a.Violations().empty()) << a.Violations().front();
}

INSTANTIATE_TEST_SUITE_P(
    Journal, SyncResend,
    ::testing::Values(
        ResendCase{"ChangeNeverArrived", corepeer::ListUpdate(DepartmentForm(570, "Ours")), true, "SysObjectConfig",
                   "Core", {"1:Ours"}},
        ResendCase{"ChangeArrived", corepeer::ListUpdate(DepartmentForm(570, "Ours")), true, "Keepalive", "Ours", {}},
        ResendCase{"ChangeArrivedAndChangedInTheCoreSince", corepeer::ListUpdate(DepartmentForm(570, "Ours")), true,
                   "Keepalive", "User", {}},
        ResendCase{"ChangeNeverArrivedAndGoneFromTheCore", corepeer::ListUpdate(DepartmentForm(570, "Ours")), true,
                   "SysObjectConfig", std::nullopt, {}},
        ResendCase{"AddNeverArrived", ListAdd(DepartmentForm(570, "Ours")), false, "SysObjectConfig", std::nullopt,
                   {"4:Ours"}},
        ResendCase{"AddArrived", ListAdd(DepartmentForm(570, "Ours")), false, "Keepalive", "Ours", {}},
        ResendCase{"AddArrivedAndChangedInTheCoreSince", ListAdd(DepartmentForm(570, "Ours")), false, "Keepalive",
                   "User", {}},
        ResendCase{"DeleteNeverArrived", corepeer::ListDelete(570), true, "SysObjectConfig", "Core", {"6:"}},
        ResendCase{"DeleteArrived", corepeer::ListDelete(570), true, "Keepalive", std::nullopt, {}},
        ResendCase{"DeleteNeverArrivedAndChangedInTheCoreSince", corepeer::ListDelete(570), true, "SysObjectConfig",
                   "User", {}}),
    [](const ::testing::TestParamInfo<ResendCase>& info) { return std::string(info.param.name); });

// The core drops at a chosen point while the service applies 40 department adds. What the core
// never read is applied again after the next login and what it read is not; the rest of the list
// the connection left is applied then; the records come once, or twice when the core had read
// them and dropped before it answered the "Keepalive" that confirms them (the core acknowledges
// no event, so that one case cannot be told from a loss).
struct ApplyDropCase {
    const char* name;
    std::string frame;  // the core drops once it has read the count-th frame of this name
    size_t count;
    std::vector<std::string> records;
};

void PrintTo(const ApplyDropCase& c, std::ostream* os) { *os << c.name; }

class SyncApplyDrop : public SyncInProcess, public ::testing::WithParamInterface<ApplyDropCase> {};

TEST_P(SyncApplyDrop, EveryChangeReachesTheCoreOnce) {
    const ApplyDropCase& k = GetParam();
    constexpr int32_t kFirst = 600, kCount = 40;
    std::string adds;
    for (int32_t i = 0; i < kCount; ++i) adds += ListAdd(DepartmentForm(kFirst + i, "D" + std::to_string(i)));
    auto& a = AddClient();
    ReplyScript changes;
    changes.build = [this, &k, adds](uint8_t seq) {
        core_.DropAfter(k.frame, k.count);
        return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "R", adds));
    };
    a.QueueReply("GetChangeInfo", changes);
    a.SetChangeInfo({0, "", ""});
    a.Start();
    core_.KeepObjects(true);
    StartModule(CoreObjects({SyncSystemAdd(50, a.Port())}));
    // The system loaded again at the login is due at once; its conversation waits for what is kept.
    ASSERT_TRUE(WaitSyncRows(50, 4, 30000));
    EXPECT_GE(core_.Connections(), 2) << "the core did not drop";
    EXPECT_EQ(CoreDepartments().size(), size_t(kCount));
    for (int32_t id = kFirst; id < kFirst + kCount; ++id)
        EXPECT_EQ(ConfigEvents({id}), std::vector<std::string>{"4:" + std::to_string(id)}) << id;
    EXPECT_EQ(RecordEvents(), k.records);
    auto audit = LogRows("WHERE EVENT_CODE = 11");
    EXPECT_EQ(audit.size(), size_t(kCount)) << "an add audited twice or not at all";
    EXPECT_EQ(SyncRows(50).at(1), "301/50/-1/");
}

INSTANTIATE_TEST_SUITE_P(
    Drop, SyncApplyDrop,
    ::testing::Values(ApplyDropCase{"AtTheFirstEvent", "SysObjectConfig", 1, {"1:R"}},
                      ApplyDropCase{"HalfWay", "SysObjectConfig", 20, {"1:R"}},
                      ApplyDropCase{"AfterTheEventsBeforeTheRecords", "SysObjectConfig", 40, {"1:R"}},
                      ApplyDropCase{"AfterTheRecords", "RecordChanged", 1, {"1:R", "1:R"}}),
    [](const ::testing::TestParamInfo<ApplyDropCase>& info) { return std::string(info.param.name); });

// A department this service added is in the core's list, and the list the next login loads
// leaves it out (the service keeps only the departments it takes from changes). A later rename
// of it from a client still reaches the core: after a login with nothing pending, and when the
// rename came during a drop and was kept until the login.
struct RenameCase {
    const char* name;
    bool keptOverADrop;
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class SyncRename : public SyncInProcess, public ::testing::WithParamInterface<RenameCase> {};

TEST_P(SyncRename, OfADepartmentAddedBeforeTheLoginReachesTheCore) {
    const bool kept = GetParam().keptOverADrop;
    auto& a = AddClient();
    const std::string add = ListAdd(DepartmentForm(700, "Pirmas", {50}));
    const std::string rename = corepeer::ListUpdate(DepartmentForm(700, "Pervadintas", {50, 51})) +
                               ListAdd(DepartmentForm(701, "Antras"));
    ReplyScript first;
    first.build = [add](uint8_t seq) { return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "R1", add)); };
    ReplyScript renaming;
    renaming.build = [this, kept, rename](uint8_t seq) {
        if (kept) DropRefusingLogins();
        return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, "R2", rename));
    };
    a.QueueReply("GetChangeInfo", first);
    a.QueueReply("GetChangeInfo", renaming);
    a.SetChangeInfo({0, "", ""});
    a.Start();
    core_.KeepObjects(true);
    StartModule(CoreObjects({SyncSystemAdd(50, a.Port(), 60)}));
    ASSERT_TRUE(WaitSyncRows(50, 2));
    ASSERT_TRUE(core_.WaitFor([&] { return CoreDepartments().count(700) == 1; }));
    const size_t logins = core_.CountFrames("RegisterForEvents");
    if (kept) {
        ASSERT_TRUE(corepeer::PushPerform(core_, 1, 50));
        ASSERT_TRUE(WaitSyncRows(50, 4)) << "the rename's conversation did not end while the core was away";
        AcceptLogins();
    } else {
        core_.CloseAbruptly();  // the system loaded again is due at once: the rename comes after the login
    }
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", logins + 1, 20000));
    ASSERT_TRUE(core_.WaitFor([&] {
        auto d = CoreDepartments();
        return d.count(700) == 1 && d[700].name == "Pervadintas" && d.count(701) == 1;
    }, 20000)) << "the rename did not reach the core";
    ASSERT_TRUE(core_.WaitFor([&] { return LogRows("WHERE EVENT_CODE = 11").size() >= 2; }));
    std::vector<int32_t> members;
    std::string error;
    ASSERT_TRUE(corepeer::DecodeDepartmentConfig(CoreDepartments()[700].config, members, error)) << error;
    EXPECT_EQ(members, (std::vector<int32_t>{50, 51}));
    EXPECT_EQ(ConfigEvents({700, 701}), (std::vector<std::string>{"4:700", "1:700", "4:701"}));
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 11"),
              (std::vector<std::string>{"11/700/-1/Padalinys \"Pirmas\" prid\xeb" "ta",
                                        "11/701/-1/Padalinys \"Antras\" prid\xeb" "ta"}));
    EXPECT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 2; }));
    EXPECT_EQ(RecordEvents(), (std::vector<std::string>{"1:R1", "1:R2"}));
}

INSTANTIATE_TEST_SUITE_P(Department, SyncRename,
                         ::testing::Values(RenameCase{"AfterALogin", false}, RenameCase{"KeptOverADrop", true}),
                         [](const ::testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

// Three clients, each asked again by "Perform" as soon as it is done, go through fifteen rounds of
// random department changes each, while the core drops at random points (seeded: VORLAK_SYNC_SEED sets the seed, the
// test prints it). In the end the core holds exactly the departments the clients made; an event
// the core read came again only when the list the core gave at that login lacked it; every log
// record arrived, and arrived again only when the core had read it on a connection that ended
// before the core answered the "Keepalive" after it; every add is audited once. The rules hold for
// every order of events, so the random points cannot make the test flaky.
TEST_F(SyncInProcess, EveryChangeAndRecordReachesTheCoreOnceAcrossRandomCoreDrops) {
    uint32_t seed = 20260214;
    if (const char* e = std::getenv("VORLAK_SYNC_SEED")) seed = uint32_t(std::strtoul(e, nullptr, 10));
    std::cout << "VORLAK_SYNC_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };

    constexpr int kClients = 3, kRounds = 15;
    struct Department {
        std::string name;
        std::vector<int32_t> members;
    };
    std::map<int32_t, Department> model;  // what the core must end with
    std::set<int32_t> added;
    std::vector<std::string> records;
    std::vector<std::string> systems;
    int renames = 0;
    for (int c = 0; c < kClients; ++c) {
        auto& client = AddClient();
        std::vector<int32_t> mine;
        int32_t next = 10000 * (c + 1);
        for (int r = 0; r < kRounds; ++r) {
            std::string actions;
            const uint32_t n = 5 + pick(25);
            for (uint32_t i = 0; i < n; ++i) {
                const uint32_t what = mine.empty() ? 0 : pick(4);
                if (what <= 1) {  // add
                    const int32_t id = next++;
                    Department d{"N" + std::to_string(id), {int32_t(pick(100))}};
                    actions += ListAdd(DepartmentForm(id, d.name, d.members));
                    model[id] = d;
                    added.insert(id);
                    mine.push_back(id);
                } else if (what == 2) {  // rename, with a name never used before
                    const int32_t id = mine[pick(uint32_t(mine.size()))];
                    Department& d = model[id];
                    d.name = "R" + std::to_string(++renames);
                    d.members.push_back(int32_t(100 + renames));
                    actions += corepeer::ListUpdate(DepartmentForm(id, d.name, d.members));
                } else {  // delete
                    const size_t at = pick(uint32_t(mine.size()));
                    actions += corepeer::ListDelete(mine[at]);
                    model.erase(mine[at]);
                    mine.erase(mine.begin() + long(at));
                }
            }
            records.push_back("C" + std::to_string(c) + "-" + std::to_string(r));
            client.QueueChangeInfo({1, records.back(), actions});
        }
        client.SetChangeInfo({0, "", ""});
        client.Start();
        systems.push_back(SyncSystemAdd(50 + c, client.Port(), 60));
    }
    quitPauseMs_ = 20;
    core_.KeepObjects(true);
    StartModule(CoreObjects(systems));

    auto served = [&] {
        for (auto& c : clients_)
            if (c->Commands("GetChangeInfo").size() < size_t(kRounds)) return false;
        return true;
    };
    int drops = 0;
    for (auto start = std::chrono::steady_clock::now(); !served();) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, 120s) << "the clients were not asked for all rounds";
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + pick(150)));
        for (int c = 0; c < kClients; ++c)
            if (clients_[size_t(c)]->Commands("GetChangeInfo").size() < size_t(kRounds))
                corepeer::PushPerform(core_, 1, 50 + c);  // refused while the core is away: tried again
        if (core_.Connected() && !core_.DropPending()) {
            core_.DropAfter("", 1 + pick(40));
            ++drops;
        }
    }
    core_.DropAfter("", 0);
    std::cout << drops << " drops armed, " << core_.Connections() << " core connections" << std::endl;

    // The core's log: reads of each record (connection, position), positions of answered "Keepalive"s.
    struct Reads {
        std::map<std::string, std::vector<std::pair<int, size_t>>> records;
        std::map<int, std::vector<size_t>> keepalives;
    };
    auto reads = [&] {
        Reads r;
        auto log = core_.Log();
        for (size_t i = 0; i < log.size(); ++i) {
            const auto& f = log[i];
            if (f.incoming && f.kind == "event" && f.name == "RecordChanged")
                r.records[f.payload.substr(1)].emplace_back(f.connection, i);
            if (!f.incoming && f.kind == "reply" && f.name == "Keepalive") r.keepalives[f.connection].push_back(i);
        }
        return r;
    };
    auto confirmed = [](const Reads& r, const std::pair<int, size_t>& read) {
        auto it = r.keepalives.find(read.first);
        return it != r.keepalives.end() && it->second.back() > read.second;
    };
    auto departments = [&] {
        std::map<int32_t, Department> out;
        for (auto& [id, form] : CoreDepartments()) {
            Department d{form.name, {}};
            std::string error;
            EXPECT_TRUE(corepeer::DecodeDepartmentConfig(form.config, d.members, error)) << error;
            out[id] = d;
        }
        return out;
    };
    auto same = [](const std::map<int32_t, Department>& a, const std::map<int32_t, Department>& b) {
        if (a.size() != b.size()) return false;
        for (auto& [id, d] : a) {
            auto it = b.find(id);
            if (it == b.end() || it->second.name != d.name || it->second.members != d.members) return false;
        }
        return true;
    };
    const bool settled = core_.WaitFor([&] {
        if (!same(departments(), model)) return false;
        Reads r = reads();
        for (auto& rec : records) {
            auto it = r.records.find(rec);
            if (it == r.records.end() || !confirmed(r, it->second.back())) return false;
        }
        return true;
    }, 60000);
    auto now = departments();
    size_t missing = 0, wrong = 0;
    for (auto& [id, d] : model) {
        auto it = now.find(id);
        if (it == now.end()) ++missing;
        else if (it->second.name != d.name || it->second.members != d.members) ++wrong;
    }
    ASSERT_TRUE(settled) << "departments at the core " << now.size() << " of " << model.size() << ", missing "
                         << missing << ", different " << wrong;

    // Records: every read but the last was on a connection that ended before the core confirmed it.
    Reads r = reads();
    size_t twice = 0;
    for (auto& rec : records) {
        auto& all = r.records[rec];
        for (size_t i = 0; i + 1 < all.size(); ++i) {
            EXPECT_FALSE(confirmed(r, all[i])) << rec << " sent again although the core had confirmed it";
            ++twice;
        }
    }
    EXPECT_EQ(r.records.size(), records.size()) << "records the clients never sent";

    // Changes: an event the core read again was one the list of that connection's login lacked.
    std::map<int, std::map<int32_t, corepeer::ObjectForm>> loginLists;
    std::set<std::string> seen;
    size_t again = 0;
    for (auto& f : core_.Log()) {
        if (!f.incoming && f.kind == "reply" && f.name == "GetSysObjects") {
            std::vector<corepeer::ListAction> list;
            std::string error;
            // the reply frame: sequence, kind 1, Int32 length, the data
            ASSERT_TRUE(corepeer::DecodeObjectList(f.payload.substr(6), list, error)) << error;
            auto& l = loginLists[f.connection];
            for (auto& a : list) l[a.id] = a.form;
            continue;
        }
        if (!f.incoming || f.kind != "event" || f.name != "SysObjectConfig") continue;
        corepeer::ListAction a;
        std::string error;
        ASSERT_TRUE(corepeer::DecodeSysObjectConfig(f.payload, a, error)) << error;
        if (a.id < 10000) continue;
        if (seen.insert(f.payload).second) continue;
        ++again;
        auto& l = loginLists[f.connection];
        auto it = l.find(a.id);
        if (a.action == corepeer::kActionDelete)
            EXPECT_TRUE(it != l.end()) << "delete of " << a.id << " sent again although the core had done it";
        else
            EXPECT_TRUE(it == l.end() || it->second.name != a.form.name || it->second.config != a.form.config)
                << "change of " << a.id << " sent again although the core had it";
    }
    std::cout << twice << " records and " << again << " changes the core got again" << std::endl;

    // Every add audited once (the rows reach the database in the log buffer's own time).
    std::map<std::string, int> audits;
    core_.WaitFor([&] { return LogRows("WHERE EVENT_CODE = 11").size() >= added.size(); }, 30000);
    for (auto& row : LogRows("WHERE EVENT_CODE = 11")) ++audits[row.substr(3, row.find('/', 3) - 3)];
    EXPECT_EQ(audits.size(), added.size());
    for (int32_t id : added) EXPECT_EQ(audits[std::to_string(id)], 1) << id;
    for (auto& c : clients_) EXPECT_TRUE(c->Violations().empty()) << c->Violations().front();
}

// Two synchronizations end together while the service thread waits for the core's answer to the
// "Keepalive" that confirms a third one's delivery (the core is slow to take it in): they are
// ended after that wait, not from inside it, where ending one frees what the other's end walks.
TEST_F(SyncInProcess, SynchronizationsEndingDuringAConfirmationAreEndedAfterIt) {
    quitPauseMs_ = 20;
    auto& c = AddClient();
    c.SetChangeInfo({1, "RC", ListAdd(DepartmentForm(563, "C"))});
    // A and B answer once the core has C's records, which it reads just before C's "Keepalive".
    auto afterC = [this](const char* records, int32_t id) {
        ReplyScript r;
        r.build = [this, records, id](uint8_t seq) {
            EXPECT_TRUE(core_.WaitFor(
                [&] {
                    auto all = RecordEvents();
                    return std::find(all.begin(), all.end(), "1:RC") != all.end();
                },
                30000));
            return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(1, records, ListAdd(DepartmentForm(id, records))));
        };
        return r;
    };
    auto& a = AddClient();
    a.QueueReply("GetChangeInfo", afterC("RA", 561));
    auto& b = AddClient();
    b.QueueReply("GetChangeInfo", afterC("RB", 562));
    for (auto* client : {&c, &a, &b}) client->Start();
    core_.Hold("Keepalive", 1500);
    StartModule(CoreObjects(
        {SyncSystemAdd(55, c.Port(), 60), SyncSystemAdd(56, a.Port(), 60), SyncSystemAdd(57, b.Port(), 60)}));
    for (int32_t id : {55, 56, 57}) ASSERT_TRUE(WaitSyncRows(id, 2)) << id;
    ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 3; }, 30000));
    auto records = RecordEvents();
    std::sort(records.begin(), records.end());
    EXPECT_EQ(records, (std::vector<std::string>{"1:RA", "1:RB", "1:RC"}));
    EXPECT_EQ(ConfigEvents({561, 562, 563}).size(), 3u);
    for (int32_t id : {55, 56, 57}) EXPECT_EQ(SyncRows(id).back(), Format("301/%d/-1/", int(id)));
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
