// Clients that misbehave, through the running service: every fault ends that
// system's conversation as a failure with its row and texts, nothing of a
// broken conversation is applied or relayed, the next good conversation
// delivers once, and the other systems go on.
#include <algorithm>

#include "SyncEndToEndSupport.h"

namespace vorlak::synce2e {
namespace {

using corepeer::DepartmentForm;
using corepeer::ListAdd;
using corepeer::ListDelete;
using corepeer::ListUpdate;
using syncpeer::ReplyScript;

const std::string kFailed = "Failed to synchronize";

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(SyncEndToEnd, AClientDroppedMidConversationLosesNothingAndDeliversOnceLater) {
    auto& a = AddClient();
    auto& b = AddClient();
    // A resets its connection one byte short of its first change list: its records and all but
    // the last byte of its action are on the wire.
    const syncpeer::ChangeInfoAnswer cut{1, "CUT", ListAdd(DepartmentForm(511, "Nutrauktas"))};
    ReplyScript reset;
    reset.cutAfter = syncpeer::EncodeReplyData(2, syncpeer::EncodeChangeInfo(cut.flag, cut.records, cut.actions)).size() - 1;
    reset.resetAfterCut = true;
    a.QueueReply("GetChangeInfo", reset);
    a.QueueChangeInfo(cut);
    a.SetChangeInfo({1, "A-2", ListAdd(DepartmentForm(512, "Antras"))});
    // B falls silent on SyncData, then closes.
    ReplyScript silentThenClose = ReplyScript::Of(ReplyScript::Close);
    silentThenClose.delayMs = 300;
    b.QueueReply("SyncData", silentThenClose);
    b.SetChangeInfo({0, "B-2", ""});
    a.Start();
    b.Start();
    StartService(CoreObjects({SyncSystemAdd(50, a.Port()), SyncSystemAdd(51, b.Port())}));

    for (int32_t id : {50, 51}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(WaitSyncRows(id, 2)) << Output();
        auto rows = SyncRows(id);
        EXPECT_EQ(rows[0], "300/" + std::to_string(id) + "/-1/");
        EXPECT_TRUE(StartsWith(rows[1], "303/" + std::to_string(id) + "/-1/") && rows[1].size() > 12) << rows[1];
        ASSERT_TRUE(WaitStatusText(id, kFailed));
        EXPECT_TRUE(StartsWith(Statuses(id).back().resultText, "Following error occurred while synchronizing: "));
    }
    // No Quit on a broken stream; nothing of the cut change list reached anyone.
    EXPECT_EQ(CommandNames(a, 1), (std::vector<std::string>{"SyncData", "GetChangeInfo"}));
    EXPECT_EQ(CommandNames(b, 1), (std::vector<std::string>{"SyncData"}));
    EXPECT_TRUE(RecordEvents().empty());
    EXPECT_TRUE(ConfigEvents({511}).empty());
    EXPECT_TRUE(core_.WaitFor([&] { return LastServiceState() == 3; })) << "the service status is not klaida";

    for (int32_t id : {50, 51}) ASSERT_TRUE(corepeer::PushPerform(core_, 1, id));
    ASSERT_TRUE(WaitSyncRows(50, 4)) << Output();
    ASSERT_TRUE(WaitSyncRows(51, 4)) << Output();
    ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() >= 2; }));
    EXPECT_EQ(SyncRows(50).back(), "301/50/-1/");
    EXPECT_EQ(SyncRows(51).back(), "301/51/-1/");
    // The two conversations run side by side: each one's records once, in whichever order they ended.
    EXPECT_EQ(Sorted(RecordEvents()), (std::vector<std::string>{"0:B-2", "1:A-2"}));
    EXPECT_EQ(ConfigEvents({511, 512}), std::vector<std::string>{"4:512"});
    EXPECT_TRUE(core_.WaitFor([&] { return LastServiceState() == 2; })) << "the service status is not prisijungta";
    for (auto* c : {&a, &b}) {
        EXPECT_EQ(CommandNames(*c, 2), (std::vector<std::string>{"SyncData", "GetChangeInfo", "Quit"}));
        EXPECT_TRUE(c->Violations().empty()) << c->Violations().front();
    }
    EXPECT_EQ(StopService(10s), 0);
}

// One system per case, all due at once: each ends as its case says, with its rows, texts and
// conversation, and no violation of the protocol on the service's side.
struct FaultCase {
    int32_t id;
    std::string command;  // answered by 'reply'
    ReplyScript reply;
    std::string actions;  // the change list (when GetChangeInfo is answered normally)
    std::vector<std::string> commands;
    std::string end;      // the final row's code and PARAM1 start
};

class SyncFaults : public SyncEndToEnd {
protected:
    void Run(const std::vector<FaultCase>& cases) {
        std::vector<std::string> systems;
        std::vector<syncpeer::TSyncClientPeer*> clients;
        for (auto& c : cases) {
            auto& client = AddClient();
            if (!c.command.empty()) client.SetReply(c.command, c.reply);
            client.SetChangeInfo({1, "R" + std::to_string(c.id), c.actions});
            client.Start();
            systems.push_back(SyncSystemAdd(c.id, client.Port()));
            clients.push_back(&client);
        }
        StartService(CoreObjects(systems));
        for (auto& c : cases) ASSERT_TRUE(WaitSyncRows(c.id, 2)) << c.id << Output();
        for (size_t i = 0; i < cases.size(); ++i) {
            auto& c = cases[i];
            SCOPED_TRACE(c.id);
            auto rows = SyncRows(c.id);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[0], "300/" + std::to_string(c.id) + "/-1/");
            EXPECT_TRUE(StartsWith(rows[1], c.end)) << rows[1];
            if (c.end.size() == 11) {
                EXPECT_GT(rows[1].size(), c.end.size()) << "a failure without its message";
            }
            // The status goes to the core from another thread than the rows.
            const std::string status = StartsWith(c.end, "301") ? "Synchronized" : kFailed;
            EXPECT_TRUE(WaitStatusText(c.id, status)) << LastStatusText(c.id);
            EXPECT_EQ(CommandNames(*clients[i], 1), c.commands);
            EXPECT_TRUE(clients[i]->WaitForEnd(1));
            EXPECT_TRUE(clients[i]->Violations().empty()) << clients[i]->Violations().front();
        }
    }
};

TEST_F(SyncFaults, BrokenRepliesFailOnlyTheirOwnSystem) {
    ReplyScript badLength = ReplyScript::Of(ReplyScript::Normal);
    badLength.declaredLength = -1;
    ReplyScript hugeLength = ReplyScript::Of(ReplyScript::Normal);
    hugeLength.declaredLength = 0x7FFFFFFF;
    ReplyScript overLimit = ReplyScript::Of(ReplyScript::Normal);
    overLimit.declaredLength = 64 * 1024 * 1024 + 1;
    ReplyScript manyForeign = ReplyScript::Of(ReplyScript::Normal);
    manyForeign.foreignKinds.assign(300, 0);
    // No Quit goes over a stream that broke.
    Run({
        {50, "SyncData", ReplyScript::OfKind(2), "", {"SyncData"}, "303/50/-1/BUGCHECK: Unexpected protocol reply (2)!"},
        {51, "GetChangeInfo", ReplyScript::OfKind(7), "", {"SyncData", "GetChangeInfo"},
         "303/51/-1/BUGCHECK: Unexpected protocol reply!"},
        {52, "SyncData", badLength, "", {"SyncData"}, "303/52/-1/"},
        {53, "GetChangeInfo", hugeLength, "", {"SyncData", "GetChangeInfo"}, "303/53/-1/"},
        {54, "GetChangeInfo", overLimit, "", {"SyncData", "GetChangeInfo"}, "303/54/-1/"},
        {55, "SyncData", manyForeign, "", {"SyncData"}, "303/55/-1/"},  // replies of other commands, without end
        {56, "", {}, "", {"SyncData", "GetChangeInfo", "Quit"}, "301/56/-1/"},
    });
    EXPECT_EQ(RecordEvents(), std::vector<std::string>{"1:R56"});
    EXPECT_TRUE(core_.WaitFor([&] { return LastServiceState() == 3; })) << "the service status is not klaida";
}

TEST_F(SyncFaults, OddButCompleteConversations) {
    ReplyScript fewForeign = ReplyScript::Of(ReplyScript::Normal);
    fewForeign.foreignKinds = {0, 1, 3};
    ReplyScript trickled = ReplyScript::Of(ReplyScript::Normal);
    trickled.trickleMs = 2;
    const std::string cutForm = ListAdd(DepartmentForm(531, "Trumpas"));
    Run({
        // Malformed change lists: the conversation ends normally, applying fails; what came before the
        // fault stays applied and the records are relayed all the same.
        {57, "", {}, ListAdd(DepartmentForm(521, "Pirmas")) + "\x09" + ListAdd(DepartmentForm(522, "Po")),
         {"SyncData", "GetChangeInfo", "Quit"}, "303/57/-1/Invalid list action"},
        {58, "", {}, cutForm.substr(0, cutForm.size() - 3), {"SyncData", "GetChangeInfo", "Quit"}, "303/58/-1/"},
        // Replies of other commands first are passed over; a reply may come byte by byte.
        {59, "SyncData", fewForeign, "", {"SyncData", "GetChangeInfo", "Quit"}, "301/59/-1/"},
        {60, "GetChangeInfo", trickled, "", {"SyncData", "GetChangeInfo", "Quit"}, "301/60/-1/"},
    });
    EXPECT_EQ(Sorted(RecordEvents()), (std::vector<std::string>{"1:R57", "1:R58", "1:R59", "1:R60"}));
    EXPECT_EQ(ConfigEvents({521, 522, 531}), std::vector<std::string>{"4:521"});
}

// A reply that arrived whole but whose data do not read as the command's data fails the command;
// the stream is still in step, so the conversation ends with "Quit" as any failed one does.
TEST_F(SyncFaults, CompleteRepliesWithMalformedDataFailAndEndWithQuit) {
    auto i32 = [](int32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint8_t(uint32_t(v) >> (8 * i)));
        return s;
    };
    // 105 bytes of reply data announcing a 70 MiB change list.
    std::string huge = std::string(1, '\1') + i32(0) + i32(70 * 1024 * 1024) + std::string(96, 'x');
    ASSERT_EQ(huge.size(), 105u);
    Run({
        {61, "SyncData", ReplyScript::WithData(i32(0)), "", {"SyncData", "Quit"}, "303/61/-1/Malformed reply data"},
        {62, "GetChangeInfo", ReplyScript::WithData(std::string(1, '\1') + i32(-1)), "",
         {"SyncData", "GetChangeInfo", "Quit"}, "303/62/-1/Malformed reply data"},
        {63, "GetChangeInfo", ReplyScript::WithData(huge), "", {"SyncData", "GetChangeInfo", "Quit"},
         "303/63/-1/Malformed reply data"},
    });
    EXPECT_TRUE(RecordEvents().empty());
}

TEST_F(SyncEndToEnd, AChangeListMayDeleteItsOwnSystemButNeverTouchTheService) {
    auto& a = AddClient();
    auto& b = AddClient();
    a.Start();
    b.Start();
    a.SetChangeInfo({1, "R50", ListDelete(50) + ListAdd(DepartmentForm(541, "Po"))});
    // B: the service object changed and deleted, sync system 52 re-typed as a department and moved
    // to another host with another password (all refused); then 52 renamed where it is, B's own
    // system moved to another name of its host, and a department added (applied).
    corepeer::SyncConfig moved;
    moved.host = "10.9.9.9";
    moved.port = 4999;
    moved.password = "naujas";
    corepeer::SyncConfig stays;
    stays.host = "127.0.0.1";
    stays.port = ClosedPort();
    stays.password = kClientPassword;
    corepeer::SyncConfig ownMoved;
    ownMoved.host = "localhost";
    ownMoved.port = b.Port();
    ownMoved.password = kClientPassword;
    b.SetChangeInfo({1, "R51", ListUpdate(corepeer::ServiceForm(3, "Pakeistas")) + ListDelete(3) +
                                   ListUpdate(DepartmentForm(52, "Perdarytas")) +
                                   ListUpdate(corepeer::SyncSystemForm(52, "Perkeltas", moved, false)) +
                                   ListUpdate(corepeer::SyncSystemForm(52, "Pervadintas", stays, false)) +
                                   ListUpdate(corepeer::SyncSystemForm(51, "System 51", ownMoved)) +
                                   ListAdd(DepartmentForm(542, "Kitas"))});
    Db().Execute("INSERT INTO VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, PASSWD, INTERVAL) VALUES (50, "
                 "'System 50', 1, '127.0.0.1', " + std::to_string(a.Port()) + ", 'pw', 1)");
    StartService(CoreObjects({SyncSystemAdd(50, a.Port()), SyncSystemAdd(51, b.Port()),
                              SyncSystemAdd(52, stays.port, 1, false)}));
    ASSERT_TRUE(WaitSyncRows(51, 2)) << Output();
    ASSERT_TRUE(WaitSyncRows(50, 2)) << Output();
    ASSERT_TRUE(core_.WaitFor([&] { return RecordEvents().size() == 2; }));

    // The deleted system's conversation completed under its old id; its row is gone.
    EXPECT_EQ(SyncRows(50), (std::vector<std::string>{"300/50/-1/", "301/50/-1/"}));
    EXPECT_EQ(Db().Query("SELECT ID FROM VW_SYNC_SYSTEMS WHERE ID = 50").size(), 0u);
    EXPECT_EQ(ConfigEvents({50, 541}), (std::vector<std::string>{"6:50", "4:541"}));
    // The service object stayed as it was; the rest of that list was applied.
    EXPECT_EQ(SyncRows(51), (std::vector<std::string>{"300/51/-1/", "301/51/-1/"}));
    for (auto& c : corepeer::ReceivedObjectConfigs(core_))
        if (c.id == 3) {
            EXPECT_TRUE(c.action != corepeer::kActionDelete && c.form.name != "Pakeistas");
        }
    EXPECT_EQ(ConfigEvents({52, 51, 542}), (std::vector<std::string>{"1:52", "1:51", "4:542"}));
    auto row = Db().Query("SELECT NAME, ENABLED, HOST, PORT, PASSWD FROM VW_SYNC_SYSTEMS WHERE ID = 52");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (testdb::Row{"Pervadintas", "0", "127.0.0.1", std::to_string(stays.port), kClientPassword}));
    row = Db().Query("SELECT HOST, PORT FROM VW_SYNC_SYSTEMS WHERE ID = 51");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0], (testdb::Row{"localhost", std::to_string(b.Port())}));
    EXPECT_EQ(Sorted(RecordEvents()), (std::vector<std::string>{"1:R50", "1:R51"}));
    std::string out = Output();
    EXPECT_NE(out.find("may not change object 3"), std::string::npos) << out;
    EXPECT_NE(out.find("may not delete object 3"), std::string::npos) << out;
    EXPECT_NE(out.find("may not change object 52"), std::string::npos) << out;
    EXPECT_NE(out.find("may not change the connection of sync system 52"), std::string::npos) << out;

    // The service goes on: the deleted system is unknown, the other one synchronizes again (at its new host name).
    ASSERT_TRUE(corepeer::PushPerform(core_, 1, 50));
    ASSERT_TRUE(corepeer::PushPerform(core_, 1, 51));
    ASSERT_TRUE(core_.WaitFor([&] { return Returned("Perform").size() == 2; }));
    EXPECT_EQ(Returned("Perform"), (std::vector<std::string>{"error:Sync system id not found - 50", "ok"}));
    ASSERT_TRUE(WaitSyncRows(51, 4)) << Output();
    EXPECT_EQ(SyncRows(51).back(), "301/51/-1/");
    EXPECT_EQ(a.ConnectionCount(), 1);
    for (auto* c : {&a, &b}) EXPECT_TRUE(c->Violations().empty()) << c->Violations().front();
    EXPECT_EQ(StopService(10s), 0);
}

// (A connect that is never answered takes the program its full five seconds; it is shown in
// SyncInProcessTest with that limit scaled down.)
TEST_F(SyncEndToEnd, ConnectFailuresEndQuietlyAndTheOthersGoOn) {
    auto& refusing = AddClient();
    refusing.SetOpening(syncpeer::OpeningScript::Refusal("Neteisingas slaptazodis"));
    refusing.Start();
    auto& healthy = AddClient();
    healthy.Start();
    StartService(CoreObjects({SyncSystemAdd(50, refusing.Port()),
                              SyncSystemAdd(52, ClosedPort()),
                              SyncSystemAdd(53, healthy.Port())}));
    ASSERT_TRUE(WaitSyncRows(53, 2)) << Output();
    EXPECT_EQ(SyncRows(53).back(), "301/53/-1/");
    struct Case {
        int32_t id;
        std::string reason;
    } cases[] = {{50, "Neteisingas slaptazodis"}, {52, ""}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_TRUE(SyncRows(c.id).empty()) << "a failed connect writes no row";
        ASSERT_TRUE(WaitStatusText(c.id, "Error connecting"));
        std::string result = Statuses(c.id).back().resultText;
        EXPECT_TRUE(StartsWith(result, "Failed to connect with synchronization client: ")) << result;
        EXPECT_NE(result.find(c.reason), std::string::npos) << result;
    }
    // The refusing client saw the password, refused, and got nothing more.
    ASSERT_TRUE(refusing.WaitForEnd(1));
    auto conn = refusing.Connections().at(0);
    EXPECT_TRUE(conn.answered);
    EXPECT_FALSE(conn.accepted);
    EXPECT_TRUE(refusing.Commands().empty());
    EXPECT_TRUE(refusing.Violations().empty()) << refusing.Violations().front();
    EXPECT_TRUE(healthy.Violations().empty()) << healthy.Violations().front();
    EXPECT_EQ(StopService(10s), 0);
}

// Stop while the client leaves a command unanswered.
struct SilentCase {
    std::string command;
    std::chrono::milliseconds replyLimit;  // the service's limit for that reply
    std::vector<std::string> commands;  // of the connection cut by the stop
    std::vector<std::string> rows;      // codes of the rows the system has at the end
    std::vector<std::string> records;   // "RecordChanged" events the core got
};

void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.command; }

class SyncStop : public SyncEndToEnd, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SyncStop, WhileAClientIsSilentEndsTheProcessAtOnce) {
    const SilentCase& c = GetParam();
    auto& silent = AddClient();
    silent.SetReply(c.command, ReplyScript::Of(ReplyScript::Silent));
    silent.SetChangeInfo({1, "R", ""});
    silent.Start();
    StartService(CoreObjects({SyncSystemAdd(50, silent.Port())}));
    int connection = 1;
    if (c.command == "Config") {
        ASSERT_TRUE(WaitSyncRows(50, 2)) << Output();
        ASSERT_TRUE(corepeer::PushConfig(core_, 1, 50, "cfg"));
        connection = 2;
    }
    ASSERT_TRUE(silent.WaitForCommands(c.command, 1, 8000)) << Output();

    // A stop that waited for the reply would take the reply's whole limit; the limits of five seconds and
    // more leave a loaded machine room for the stop's own work and the exit.
    EXPECT_EQ(StopService(std::min<std::chrono::milliseconds>(c.replyLimit, 20s)), 0)
        << "the stop waited for the silent client\n"
        << Output();
    // Once the core has seen the connection end, it has read everything the service sent.
    ASSERT_TRUE(core_.WaitClosed());
    EXPECT_TRUE(silent.WaitForEnd(connection));
    EXPECT_EQ(CommandNames(silent, connection), c.commands);
    EXPECT_TRUE(silent.Violations().empty()) << silent.Violations().front();
    // Every row of the cut conversation reached the database before the exit.
    std::vector<std::string> codes;
    for (auto& r : SyncRows(50)) codes.push_back(r.substr(0, 3));
    EXPECT_EQ(codes, c.rows);
    EXPECT_EQ(RecordEvents(), c.records);
}

INSTANTIATE_TEST_SUITE_P(
    Silent, SyncStop,
    ::testing::Values(SilentCase{"SyncData", 300s, {"SyncData"}, {"300", "303"}, {}},
                      SilentCase{"GetChangeInfo", 300s, {"SyncData", "GetChangeInfo"}, {"300", "303"}, {}},
                      SilentCase{"Quit", 5s, {"SyncData", "GetChangeInfo", "Quit"}, {"300", "301"}, {"1:R"}},
                      SilentCase{"Config", 30s, {"Config"}, {"300", "301"}, {"1:R"}}),
    [](const ::testing::TestParamInfo<SilentCase>& info) { return info.param.command; });

// A client that stalls in the middle of its "GetChangeInfo" reply holds a
// stop only for the grace the stop gives that reply, also while a "Config"
// of the same system waits for the conversation to end (which it would for
// 30 s).
struct StalledReplyCase {
    std::string name;
    bool config;  // a "Config" of the system waits when the stop comes
};

void PrintTo(const StalledReplyCase& c, std::ostream* os) { *os << c.name; }

class SyncStopMidReply : public SyncEndToEnd, public ::testing::WithParamInterface<StalledReplyCase> {};

TEST_P(SyncStopMidReply, AStalledReplyHoldsTheStopOnlyForItsGrace) {
    const StalledReplyCase& c = GetParam();
    auto& client = AddClient();
    ReplyScript held;
    held.holdAfter = 2;  // the sequence and the kind byte, then nothing more
    client.SetReply("GetChangeInfo", held);
    client.SetChangeInfo({1, "R", ""});
    client.Start();
    StartService(CoreObjects({SyncSystemAdd(50, client.Port())}));
    ASSERT_TRUE(client.WaitForHeld(8000)) << Output();
    if (c.config) {
        ASSERT_TRUE(corepeer::PushConfig(core_, 1, 50, "cfg"));
        // time for the "Config" to reach its wait; one that came later would
        // meet the stop first, and the stop would then end the same way
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(StopService(20s), 0) << "the stop waited for the stalled client\n" << Output();
    ASSERT_TRUE(core_.WaitClosed());
    EXPECT_TRUE(client.WaitForEnd(1));
    EXPECT_EQ(CommandNames(client, 1), (std::vector<std::string>{"SyncData", "GetChangeInfo"}));
    EXPECT_TRUE(client.Violations().empty()) << client.Violations().front();
    std::vector<std::string> codes;
    for (auto& r : SyncRows(50)) codes.push_back(r.substr(0, 3));
    EXPECT_EQ(codes, (std::vector<std::string>{"300", "303"})) << Output();
    EXPECT_TRUE(RecordEvents().empty());
}

INSTANTIATE_TEST_SUITE_P(Stalled, SyncStopMidReply,
                         ::testing::Values(StalledReplyCase{"Alone", false}, StalledReplyCase{"WithAConfigWaiting", true}),
                         [](const ::testing::TestParamInfo<StalledReplyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorlak::synce2e
