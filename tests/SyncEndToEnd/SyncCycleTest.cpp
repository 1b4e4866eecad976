// Whole synchronization cycles through the running service: what two clients
// return reaches the database and the core exactly once and in order, and
// "Perform" from the core starts a cycle at once.
#include <set>

#include "SyncEndToEndSupport.h"

namespace vorlak::synce2e {
namespace {

using corepeer::DepartmentForm;
using corepeer::ListAdd;
using corepeer::ListDelete;
using corepeer::ListUpdate;

// Audit text of a department a client added ("Padalinys "<name>" pridėta", Windows-1257).
std::string Added(const std::string& name) { return "Padalinys \"" + name + "\" prid\xeb" "ta"; }

TEST_F(SyncEndToEnd, CycleChangesAreAppliedOnceAndRecordsRelayedOnceInOrder) {
    auto& a = AddClient();
    auto& b = AddClient();
    // A: first conversation adds two departments, the second renames one and deletes the other.
    a.QueueChangeInfo({1, "A-1", ListAdd(DepartmentForm(501, "Pirmas", {50})) + ListAdd(DepartmentForm(502, "Antras"))});
    a.QueueChangeInfo({1, "A-2", ListUpdate(DepartmentForm(501, "Pirmas2", {50, 51})) + ListDelete(502)});
    a.SetChangeInfo({1, "", ""});
    // B: adds a disabled sync system of its own.
    corepeer::SyncConfig added;
    added.host = "10.1.2.3";
    added.port = 40000;
    added.interval = 5;
    added.password = "x";
    b.SetChangeInfo({0, "B-1", ListAdd(corepeer::SyncSystemForm(60, "Naujas", added, false))});
    a.Start();
    b.Start();
    StartService(CoreObjects({SyncSystemAdd(50, a.Port()), SyncSystemAdd(51, b.Port())}));

    ASSERT_TRUE(WaitSyncRows(50, 2)) << Output();
    ASSERT_TRUE(WaitSyncRows(51, 2)) << Output();
    ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 2; }));

    // The interval is a minute: only "Perform" brings A's second conversation now.
    ASSERT_TRUE(corepeer::PushPerform(core_, 1, 50));
    ASSERT_TRUE(a.WaitForConnections(2, 8000)) << "Perform did not start a cycle";
    ASSERT_TRUE(WaitSyncRows(50, 4)) << Output();
    ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 3; }));
    EXPECT_EQ(Returned("Perform"), std::vector<std::string>{"ok"});

    // Database: start and end rows per conversation, one audit row per added department (user -1),
    // the client's sync system stored; department changes and deletes are not audited.
    EXPECT_EQ(SyncRows(50), (std::vector<std::string>{"300/50/-1/", "301/50/-1/", "300/50/-1/", "301/50/-1/"}));
    EXPECT_EQ(SyncRows(51), (std::vector<std::string>{"300/51/-1/", "301/51/-1/"}));
    EXPECT_EQ(LogRows("WHERE EVENT_CODE = 11"),
              (std::vector<std::string>{"11/501/-1/" + Added("Pirmas"), "11/502/-1/" + Added("Antras")}));
    auto row = Db().Query("SELECT NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD FROM VW_SYNC_SYSTEMS WHERE ID = 60");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (testdb::Row{"Naujas", "0", "10.1.2.3", "40000", "5", "x"}));

    // Core: each change once, in the order each client gave them; each conversation's records after its
    // changes. A's and B's first conversations run side by side: either may end first.
    EXPECT_EQ(ConfigEvents({501, 502}), (std::vector<std::string>{"4:501", "4:502", "1:501", "6:502"}));
    EXPECT_EQ(ConfigEvents({60}), (std::vector<std::string>{"4:60"}));
    auto records = RecordEvents();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ((std::set<std::string>{records[0], records[1]}), (std::set<std::string>{"1:A-1", "0:B-1"}));
    EXPECT_EQ(records[2], "1:A-2");
    std::vector<std::string> orderA, orderB;
    for (auto& f : core_.Log()) {
        if (!f.incoming || f.kind != "event") continue;
        corepeer::ListAction act;
        std::string error;
        if (f.name == "SysObjectConfig" && corepeer::DecodeSysObjectConfig(f.payload, act, error)) {
            if (act.id == 501 || act.id == 502) orderA.push_back(std::to_string(act.id));
            if (act.id == 60) orderB.push_back(std::to_string(act.id));
        }
        if (f.name == "RecordChanged") (f.payload.substr(1)[0] == 'A' ? orderA : orderB).push_back(f.payload.substr(1));
    }
    EXPECT_EQ(orderA, (std::vector<std::string>{"501", "502", "A-1", "501", "502", "A-2"}));
    EXPECT_EQ(orderB, (std::vector<std::string>{"60", "B-1"}));
    for (auto& c : corepeer::ReceivedObjectConfigs(core_))
        if (c.id == 501 && c.action == corepeer::kActionUpdate) {
            EXPECT_EQ(c.form.name, "Pirmas2");
            std::vector<int32_t> members;
            std::string error;
            ASSERT_TRUE(corepeer::DecodeDepartmentConfig(c.form.config, members, error)) << error;
            EXPECT_EQ(members, (std::vector<int32_t>{50, 51}));
        }
    EXPECT_EQ(LastStatusText(50), "Synchronized");

    // Clients: every conversation complete, Quit last, sequence numbers running on per system, no violation.
    struct Expect {
        syncpeer::TSyncClientPeer* client;
        int32_t id;
        int connections;
    } expects[] = {{&a, 50, 2}, {&b, 51, 1}};
    for (auto& e : expects) {
        SCOPED_TRACE(e.id);
        auto conns = e.client->Connections();
        ASSERT_EQ(int(conns.size()), e.connections);
        uint8_t seq = 0;
        for (auto& c : conns) {
            EXPECT_TRUE(c.accepted);
            EXPECT_EQ(c.password, kClientPassword);
            EXPECT_EQ(c.syncSystemId, e.id);
            EXPECT_EQ(c.ini, kCoreIni + "\r\n");
            EXPECT_EQ(CommandNames(*e.client, c.index),
                      (std::vector<std::string>{"SyncData", "GetChangeInfo", "Quit"}));
            EXPECT_TRUE(e.client->WaitForEnd(c.index));
            for (auto& cmd : e.client->Commands()) {
                if (cmd.connection == c.index) {
                    EXPECT_EQ(cmd.seq, ++seq);
                }
            }
        }
        EXPECT_EQ(e.client->Connections().back().end, "eof-after-quit");
        EXPECT_TRUE(e.client->Violations().empty()) << e.client->Violations().front();
    }
    EXPECT_TRUE(core_.Violations().empty()) << core_.Violations().front();

    std::chrono::milliseconds took{0};
    EXPECT_EQ(StopService(10s, &took), 0);
    EXPECT_EQ(a.ConnectionCount(), 2) << "nothing connected at the stop";
}

TEST_F(SyncEndToEnd, PerformNamesOnlySyncSystemsAndStartsTheirCycleAtOnce) {
    auto& a = AddClient();
    a.Start();
    StartService(CoreObjects({SyncSystemAdd(50, a.Port()), ListAdd(DepartmentForm(501, "Skyrius"))}));
    ASSERT_TRUE(WaitSyncRows(50, 2)) << Output();

    struct Case {
        int32_t id;
        std::string reply;
    } cases[] = {
        {999, "error:Sync system id not found - 999"},
        {501, "error:Sync system id not found - 501"},  // a department
        {3, "error:Sync system id not found - 3"},      // the service itself
        {50, "ok"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        size_t before = Returned("Perform").size();
        ASSERT_TRUE(corepeer::PushPerform(core_, 1, c.id));
        ASSERT_TRUE(core_.WaitFor([&] { return Returned("Perform").size() == before + 1; }));
        EXPECT_EQ(Returned("Perform").back(), c.reply);
    }
    ASSERT_TRUE(a.WaitForConnections(2, 8000)) << "Perform did not start a cycle";
    ASSERT_TRUE(WaitSyncRows(50, 4));
    EXPECT_EQ(a.ConnectionCount(), 2) << "only the known id started a cycle";
    EXPECT_TRUE(a.Violations().empty()) << a.Violations().front();
}

TEST_F(SyncEndToEnd, TenMegabytesOfRecordsArriveWholeInOneEvent) {
    std::string big(10 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 7 + i / 251) & 0xFF);
    auto& a = AddClient();
    a.SetChangeInfo({0, big, ListAdd(DepartmentForm(571, "Didelis"))});
    a.Start();
    StartService(CoreObjects({SyncSystemAdd(50, a.Port())}));
    // The completion row follows the core's confirmation of the event: a thread-checked build
    // needs about 4 s alone to move the 10 MiB to the core, and far longer with other test
    // programs beside it.
    ASSERT_TRUE(WaitSyncRows(50, 2, 120000)) << Output();
    ASSERT_EQ(core_.CountFrames("RecordChanged"), 1u);
    auto records = RecordEvents();
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records[0].size(), big.size() + 2);
    EXPECT_TRUE(records[0] == "0:" + big) << "the records changed on the way";
    EXPECT_EQ(ConfigEvents({571}), std::vector<std::string>{"4:571"});
    EXPECT_EQ(SyncRows(50).back(), "301/50/-1/");
    EXPECT_TRUE(a.Violations().empty()) << a.Violations().front();
}

}  // namespace
}  // namespace vorlak::synce2e
