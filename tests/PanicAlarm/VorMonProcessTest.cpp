// VorMonSvc as a process: against the simulated core and a fresh installation
// database it logs in, publishes its service object, answers "Settings" and
// stops on SIGTERM.
#include "VorMonProcessFixture.h"

#include "testutil/HexBytes.h"

namespace vorlak {
namespace {

using testutil::Hex;

TEST_F(VorMonProcess, RefusesAnOutOfRangePortAtStart) {
    Start();
    int status = process_.Wait();
    ASSERT_NE(status, -1) << "the program was not waited for";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(core_.Logins().size(), 0u);
}

TEST_F(VorMonProcess, LogsInPublishesAnswersSettingsAndStops) {
    testutil::TReservedPort clients;
    SetClientsPort(clients.Port());
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";

    auto logins = core_.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].serviceId, 8);
    EXPECT_EQ(logins[0].password, "core-secret");

    // The own service object goes back with the service configuration:
    // length 31, build date, database version 2017-02-11, ids -1, static, flags.
    std::string objects = Hex(core_.LastSetSysObjects());
    EXPECT_NE(objects.find("1F 00 00 00 0E 65 7F B4 02 80 E6 40 00 00 00 00 20 E3 E4 40 "
                           "FF FF FF FF FF FF FF FF 00 01 01 01 01 01 00"),
              std::string::npos)
        << objects;
    EXPECT_NE(objects.find(Hex("Vorlak Panic Alarm service")), std::string::npos);

    // "Settings" from the core: stored, and the new configuration goes out as "SysObjectConfig".
    TBufferProtocol params(32);
    params.WriteBoolean(false);
    params.WriteInteger(4);
    params.WriteInteger(-1);
    for (bool f : {true, false, true, false, true, false}) params.WriteBoolean(f);
    size_t configsBefore = core_.CountFrames("SysObjectConfig");
    ASSERT_TRUE(core_.PushCommand(0, 17, "Settings", params.Bytes()));
    ASSERT_TRUE(core_.WaitFor([&] { return !core_.Returns().empty(); }, 10000));
    auto returns = core_.Returns();
    EXPECT_EQ(returns[0].commandName, "Settings");
    EXPECT_EQ(returns[0].result.kind, 0) << returns[0].result.error;
    ASSERT_TRUE(core_.WaitForFrames("SysObjectConfig", configsBefore + 1, 10000));
    std::string sent = Hex(core_.Frames("SysObjectConfig").back().payload);
    EXPECT_NE(sent.find("04 00 00 00 FF FF FF FF 00 01 00 01 00 01 00"), std::string::npos) << sent;
    EXPECT_EQ(Db().Scalar("SELECT VAL_INT FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = 'Alarm PGM ID'"), "4");
    EXPECT_TRUE(core_.Violations().empty());

    // The desktop-client server listens on "Clients port" once the service is online.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(clientsPort_));
    bool listening = false;
    for (int i = 0; i < 100 && !listening; ++i) {
        listening = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (!listening) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
    EXPECT_TRUE(listening);

    // Stop: within the unit's stop time, with "Quit" to the core.
    EXPECT_EQ(StopWithin(std::chrono::seconds(20)), 0);
    ASSERT_TRUE(core_.WaitClosed());
    EXPECT_EQ(core_.CountFrames("Quit"), 1u);
}

TEST_F(VorMonProcess, InstallAndUninstallWriteAndRemoveTheUnit) {
    std::string units = dir_ + "/units";
    std::filesystem::create_directories(units);
    auto run = [&](const char* verb) {
        int status = RunToEnd({verb}, {"VORLAK_UNIT_DIR=" + units});
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    SetClientsPort(4704);
    ASSERT_EQ(run("INSTALL"), 0);
    std::ifstream unit(units + "/VorMon.service");
    std::string text((std::istreambuf_iterator<char>(unit)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Description=Vorlak Panic Alarm service"), std::string::npos) << text;
    EXPECT_NE(text.find(" SVC"), std::string::npos) << text;
    ASSERT_EQ(run("UNINSTALL"), 0);
    EXPECT_FALSE(std::filesystem::exists(units + "/VorMon.service"));
}

}  // namespace
}  // namespace vorlak
