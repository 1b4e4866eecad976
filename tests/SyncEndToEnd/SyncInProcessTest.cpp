// What takes the program many seconds, with its waits scaled down: a core
// connection lost in the middle of a synchronization (the program waits ten
// seconds and more before it logs in again) and a connect that is never
// answered (five seconds). The service's data module runs in this process;
// the clients, the core and the database are the same as for the program.
#include <atomic>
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
    void RunDropDuringSync(std::atomic<int>& recordsAtSecond) {
        auto& a = AddClient();
        ReplyScript duringDrop;
        duringDrop.build = [this](uint8_t seq) {
            corepeer::LoginPolicy refuse;
            refuse.mode = corepeer::LoginPolicy::Refuse;
            refuse.message = "NonFatal: busy";
            core_.SetLogin(refuse);
            int before = core_.Connections();
            core_.CloseAbruptly();
            EXPECT_TRUE(core_.WaitFor([&] { return core_.Connections() > before; }, 5000))
                << "the service did not notice the drop";
            return syncpeer::EncodeReplyData(
                seq, syncpeer::EncodeChangeInfo(1, "DROP", ListAdd(DepartmentForm(551, "Atjungus"))));
        };
        a.QueueReply("GetChangeInfo", duringDrop);
        ReplyScript second;
        second.build = [this, &recordsAtSecond](uint8_t seq) {
            recordsAtSecond = int(RecordEvents().size());
            return syncpeer::EncodeReplyData(seq, syncpeer::EncodeChangeInfo(0, "AFTER", ""));
        };
        a.QueueReply("GetChangeInfo", second);
        a.Start();
        StartModule(CoreObjects({SyncSystemAdd(50, a.Port())}));

        ASSERT_TRUE(WaitSyncRows(50, 2));
        EXPECT_EQ(SyncRows(50).back(), "301/50/-1/");
        EXPECT_TRUE(RecordEvents().empty()) << "records sent while the core was away";
        corepeer::LoginPolicy accept;
        accept.ini = "[General]\r\nName=core after the drop\r\n";
        accept.expectedPassword = "core-secret";
        core_.SetLogin(accept);
        ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 1; }));
        ASSERT_TRUE(WaitSyncRows(50, 4));
        ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 2; }));
        // The sync system loaded afresh numbers its commands from 1 again; nothing else is out of order.
        EXPECT_EQ(a.Violations(), std::vector<std::string>{"connection 2: \"SyncData\" sequence 1, expected 4"});
        auto cmds = a.Commands();
        ASSERT_EQ(cmds.size(), 6u);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(cmds[i].seq, i % 3 + 1);
        EXPECT_EQ(CommandNames(a, 2), (std::vector<std::string>{"SyncData", "GetChangeInfo", "Quit"}));
        EXPECT_EQ(a.ConnectionCount(), 2);
        // Each conversation carries the configuration of the login it happened under.
        auto conns = a.Connections();
        EXPECT_EQ(conns.at(0).ini, kCoreIni + "\r\n");
        EXPECT_EQ(conns.at(1).ini, accept.ini + "\r\n");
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

// Fails: a change list applied while the core is away is never sent to the core; the next login
// reloads the list from the core, so the department the client added is gone for good.
TEST_F(SyncInProcess, DISABLED_ChangesAppliedWhileTheCoreIsAwayReachItAfterTheLogin) {
    std::atomic<int> recordsAtSecond{-1};
    RunDropDuringSync(recordsAtSecond);
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 11"),
              std::vector<std::string>{"11/551/-1/Padalinys \"Atjungus\" prid\xeb" "ta"});
    EXPECT_EQ(ConfigEvents({551}), std::vector<std::string>{"4:551"});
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
