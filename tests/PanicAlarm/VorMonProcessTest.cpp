// VorMonSvc as a process: against the simulated core and a fresh installation
// database it logs in, publishes its service object, answers "Settings" and
// stops on SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testutil/HexBytes.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "CorePeer.h"
#include "Foundation/BaseProtocol.h"
#include "Platform/Protection.h"
#include "Platform/SettingsStore.h"
#include "testdb/TestDatabaseSuite.h"

extern char** environ;

namespace vorlak {
namespace {

using corepeer::TCorePeer;

using testutil::Hex;

// A port nobody listens on right now.
int32_t FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class VorMonProcess : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        char tmpl[] = "/tmp/vorlak-vormonXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::create_directories(dir_ + "/config");
        std::filesystem::create_directories(dir_ + "/run");

        corepeer::LoginPolicy login;
        login.ini = "[General]\r\nName = test core\r\n";
        login.expectedPassword = "core-secret";
        peer_.SetLogin(login);
        peer_.SetObjects(corepeer::CoreServiceObjectList(8));
        peer_.Start();

        // The service's settings, passwords stored protected as the settings menu would.
        std::string config = dir_ + "/config";
        TSettingsData data;
        data.AddSection("").Set(TSettingsValue::MakeInt32("Version", 1));
        TSettingsSection& general = data.AddSection("General");
        general.Set(TSettingsValue::MakeString("Core service address", "127.0.0.1"));
        general.Set(TSettingsValue::MakeInt32("Core service port", peer_.Port()));
        general.Set(TSettingsValue::MakeBytes("Core service password", ProtectData("core-secret", config)));
        TSettingsSection& database = data.AddSection("Database");
        std::string conn = Db().ConnectionString();  // host:path
        size_t colon = conn.find(':');
        database.Set(TSettingsValue::MakeString("Server address", conn.substr(0, colon)));
        database.Set(TSettingsValue::MakeInt32("Port number", 3050));
        database.Set(TSettingsValue::MakeString("Database name", conn.substr(colon + 1)));
        database.Set(TSettingsValue::MakeString("Username", Db().User()));
        database.Set(TSettingsValue::MakeBytes("Password", ProtectData(Db().Password(), config)));
        TSettingsSection& other = data.AddSection("Other");
        other.Set(TSettingsValue::MakeInt32("Clients port", 0));  // refused: the program must not start
        TSettingsStore(std::string("Software\\Vorlak\\PanicAlarm"), config).Write(data);
        data_ = data;
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        peer_.Stop();
        std::filesystem::remove_all(dir_);
    }
    void SetClientsPort(int32_t port) {
        clientsPort_ = port;
        data_.AddSection("Other").Set(TSettingsValue::MakeInt32("Clients port", port));
        TSettingsStore(std::string("Software\\Vorlak\\PanicAlarm"), dir_ + "/config").Write(data_);
    }
    void Start(std::vector<const char*> args = {"SVC"}, std::vector<std::string> extraEnv = {}) {
        std::string cfg = "VORLAK_CONFIG_DIR=" + dir_ + "/config", run = "VORLAK_RUN_DIR=" + dir_ + "/run";
        std::vector<char*> env;
        for (char** e = environ; *e; ++e) env.push_back(*e);
        env.push_back(cfg.data());
        env.push_back(run.data());
        for (auto& e : extraEnv) env.push_back(e.data());
        env.push_back(nullptr);
        std::vector<const char*> argv{VORMONSVC_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, VORMONSVC_PATH, nullptr, nullptr, const_cast<char**>(argv.data()), env.data()), 0);
    }
    // Exit status after SIGTERM, or -1 when it did not end within the limit.
    int StopWithin(std::chrono::milliseconds limit) {
        kill(pid_, SIGTERM);
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }

    std::string dir_;
    TSettingsData data_;
    TCorePeer peer_;
    pid_t pid_ = -1;
    int32_t clientsPort_ = 0;
};

TEST_F(VorMonProcess, RefusesAnOutOfRangePortAtStart) {
    Start();
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_EQ(peer_.Logins().size(), 0u);
}

TEST_F(VorMonProcess, LogsInPublishesAnswersSettingsAndStops) {
    SetClientsPort(FreePort());
    Start();
    ASSERT_TRUE(peer_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";

    auto logins = peer_.Logins();
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].serviceId, 8);
    EXPECT_EQ(logins[0].password, "core-secret");

    // The own service object goes back with the service configuration:
    // length 31, build date, database version 2017-02-11, ids -1, static, flags.
    std::string objects = Hex(peer_.LastSetSysObjects());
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
    size_t configsBefore = peer_.CountFrames("SysObjectConfig");
    ASSERT_TRUE(peer_.PushCommand(0, 17, "Settings", params.Bytes()));
    ASSERT_TRUE(peer_.WaitFor([&] { return !peer_.Returns().empty(); }, 10000));
    auto returns = peer_.Returns();
    EXPECT_EQ(returns[0].commandName, "Settings");
    EXPECT_EQ(returns[0].result.kind, 0) << returns[0].result.error;
    ASSERT_TRUE(peer_.WaitForFrames("SysObjectConfig", configsBefore + 1, 10000));
    std::string sent = Hex(peer_.Frames("SysObjectConfig").back().payload);
    EXPECT_NE(sent.find("04 00 00 00 FF FF FF FF 00 01 00 01 00 01 00"), std::string::npos) << sent;
    EXPECT_EQ(Db().Scalar("SELECT VAL_INT FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = 'Alarm PGM ID'"), "4");
    EXPECT_TRUE(peer_.Violations().empty());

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
    EXPECT_EQ(peer_.CountFrames("Quit"), 1u);
}

TEST_F(VorMonProcess, InstallAndUninstallWriteAndRemoveTheUnit) {
    std::string units = dir_ + "/units";
    std::filesystem::create_directories(units);
    auto run = [&](const char* verb) {
        Start({verb}, {"VORLAK_UNIT_DIR=" + units});
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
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
