// The core's "Config" through the running service to a client and back, and
// the client program run as a process of its own beside the service.
#include <poll.h>

#include "SyncEndToEndSupport.h"

namespace vorlak::synce2e {
namespace {

TEST_F(SyncEndToEnd, ConfigCarriesItsBytesBothWaysOrTheReasonItCannot) {
    auto& echo = AddClient();
    auto& failing = AddClient();
    failing.SetReply("Config", syncpeer::ReplyScript::Fail("Nepalaikoma komanda"));
    echo.Start();
    failing.Start();
    StartService(CoreObjects({SyncSystemAdd(50, echo.Port()), SyncSystemAdd(51, failing.Port()),
                              SyncSystemAdd(52, ClosedPort())}));
    ASSERT_TRUE(WaitSyncRows(50, 2)) << Output();
    ASSERT_TRUE(WaitSyncRows(51, 2)) << Output();

    const std::string binary("\x00\x01rest\xff\r\n", 9);
    struct Case {
        int32_t id;
        std::string rest;
        std::string result;
    } cases[] = {
        {50, binary, "ok:" + binary},
        {50, "", "ok:"},
        {51, "x", "error:Nepalaikoma komanda"},
        {52, "x", "error:Sync system is offline!"},
        {999, "x", "error:Sync system id not found - 999"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.id);
        size_t before = ReturnedWithData("Config").size();
        ASSERT_TRUE(corepeer::PushConfig(core_, 1, c.id, c.rest));
        ASSERT_TRUE(core_.WaitFor([&] { return ReturnedWithData("Config").size() == before + 1; }, 8000));
        EXPECT_EQ(ReturnedWithData("Config").back(), c.result);
    }
    // Each forward is a conversation of its own: the rest unchanged, then Quit.
    auto configs = echo.Commands("Config");
    ASSERT_EQ(configs.size(), 2u);
    EXPECT_EQ(configs[0].params, binary);
    EXPECT_EQ(configs[1].params, "");
    for (int conn : {2, 3}) EXPECT_EQ(CommandNames(echo, conn), (std::vector<std::string>{"Config", "Quit"}));
    EXPECT_EQ(CommandNames(failing, 2), (std::vector<std::string>{"Config", "Quit"}));
    for (auto* c : {&echo, &failing}) EXPECT_TRUE(c->Violations().empty()) << c->Violations().front();
    EXPECT_EQ(StopService(10s), 0);
}

// A client that accepts and then never answers (its reply limit is 300 s) holds up only its own
// system: while it stays silent, the core's commands are answered and the other system keeps
// synchronizing. The silent one is first in the list, so it is first in every pass.
struct SilentStep {
    std::string silentOn;  // the command the silent client never answers
};

class SyncSilentClient : public SyncEndToEnd, public ::testing::WithParamInterface<SilentStep> {};

TEST_P(SyncSilentClient, HoldsUpNeitherTheCoreNorTheOtherSystems) {
    auto& silent = AddClient();
    silent.SetReply(GetParam().silentOn, syncpeer::ReplyScript::Of(syncpeer::ReplyScript::Silent));
    auto& good = AddClient();
    good.SetConfigReply(std::nullopt);  // echo
    silent.Start();
    good.Start();
    StartService(CoreObjects({SyncSystemAdd(50, silent.Port()), SyncSystemAdd(51, good.Port(), 60),
                              SyncSystemAdd(52, ClosedPort(), 1, false)}));
    ASSERT_TRUE(silent.WaitForCommands(GetParam().silentOn, 1, 20000)) << Output();
    ASSERT_TRUE(WaitSyncRows(51, 2, 20000)) << "the other system waited for the silent one\n" << Output();

    // Each command is answered while the client stays silent (its limit is minutes away).
    corepeer::SyncConfig renamed;
    renamed.host = "127.0.0.1";
    renamed.port = ClosedPort();
    renamed.password = kClientPassword;
    const std::string rename =
        corepeer::ListUpdate(corepeer::SyncSystemForm(52, "Kitas vardas", renamed, false));
    ASSERT_TRUE(corepeer::PushPerform(core_, 7, 51));
    ASSERT_TRUE(core_.PushCommand(0, 7, "SetSysObject", rename));
    ASSERT_TRUE(corepeer::PushConfig(core_, 7, 51, "cfg"));
    ASSERT_TRUE(core_.WaitFor([&] { return core_.Returns().size() == 3; }, 20000))
        << "a core command waited for the silent client\n" << Output();
    EXPECT_EQ(Returned("Perform"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Returned("SetSysObject"), std::vector<std::string>{"ok"});
    EXPECT_EQ(ReturnedWithData("Config"), std::vector<std::string>{"ok:cfg"});
    // "Perform" brought the other system's next synchronization at once.
    ASSERT_TRUE(WaitSyncRows(51, 4, 20000)) << Output();
    EXPECT_EQ(SyncRows(51).back(), "301/51/-1/");
    // All the while the silent client got nothing more and kept its one connection.
    EXPECT_EQ(silent.ConnectionCount(), 1);
    EXPECT_EQ(silent.Commands().back().name, GetParam().silentOn);
    EXPECT_TRUE(good.Violations().empty()) << good.Violations().front();
    EXPECT_EQ(StopService(10s), 0);
}

INSTANTIATE_TEST_SUITE_P(Silent, SyncSilentClient,
                         ::testing::Values(SilentStep{"SyncData"}, SilentStep{"GetChangeInfo"}),
                         [](const ::testing::TestParamInfo<SilentStep>& info) { return info.param.silentOn; });

// The client program as the demo runs it: the port it prints, its answers, and its own report
// of the service's side when it ends.
TEST_F(SyncEndToEnd, ClientProgramsReportNoViolationAndTheirResultsArrive) {
    const std::vector<std::string> options[] = {
        {SYNC_CLIENT_PEER_PATH, "--port", "0", "--password", "pw", "--errors", "3", "--messages", "2 rows skipped",
         "--records", "rec", "--add-department", "561:Kaunas:7,8"},
        {SYNC_CLIENT_PEER_PATH, "--port", "0", "--password", "pw", "--messages", "note"},
    };
    struct Program {
        pid_t pid = -1;
        std::string log;
        uint16_t port = 0;
    } programs[2];
    for (size_t i = 0; i < 2; ++i) {
        auto& p = programs[i];
        p.log = dir_ + "/client" + std::to_string(i + 1) + ".log";
        p.pid = Spawn(options[i], {}, p.log);
        ASSERT_GT(p.pid, 0);
        const std::string mark = "listening on 127.0.0.1:";
        ASSERT_TRUE(core_.WaitFor([&] { return ReadFile(p.log).find(mark) != std::string::npos; }))
            << ReadFile(p.log);
        std::string text = ReadFile(p.log);
        p.port = uint16_t(std::stoi(text.substr(text.find(mark) + mark.size())));
    }
    StartService(CoreObjects({SyncSystemAdd(50, programs[0].port), SyncSystemAdd(51, programs[1].port)}));
    ASSERT_TRUE(WaitSyncRows(50, 2)) << Output();
    ASSERT_TRUE(WaitSyncRows(51, 2)) << Output();
    ASSERT_TRUE(WaitStatusText(51, "Sinchronizuotas (su \xfeinut\xebmis)"));
    EXPECT_EQ(SyncRows(50), (std::vector<std::string>{"300/50/-1/", "302/50/-1/3"}));
    EXPECT_EQ(SyncRows(51), (std::vector<std::string>{"300/51/-1/", "301/51/-1/"}));
    auto status = Statuses(50).back();
    EXPECT_EQ(status.statusText, "Sinchronizuotas (su 3 klaidomis)");
    EXPECT_EQ(status.messages, "2 rows skipped");
    EXPECT_EQ(status.flags & 0x4, 0x4) << "the errors flag";
    EXPECT_EQ(RecordEvents(), std::vector<std::string>{"1:rec"});
    EXPECT_EQ(ConfigEvents({561}), std::vector<std::string>{"4:561"});
    EXPECT_EQ(StopService(10s), 0);

    for (auto& p : programs) {
        kill(p.pid, SIGTERM);
        int st = 0;
        ASSERT_EQ(waitpid(p.pid, &st, 0), p.pid);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
        std::string text = ReadFile(p.log);
        EXPECT_NE(text.find("\"Quit\""), std::string::npos) << text;
        EXPECT_EQ(text.find("violation"), std::string::npos) << text;
        EXPECT_EQ(text.find("pw"), std::string::npos) << "the password printed";
    }
}

}  // namespace
}  // namespace vorlak::synce2e
