// The programs as an administrator installs and runs them, each against the
// simulated core and a fresh database: `cmake --install` into a prefix, INSTALL
// from there, the unit it writes checked by systemd-analyze and run as it says
// (as the service user, read-only system, private /tmp, no new privileges),
// and the notify protocol: ready once, online and offline with the core,
// stopping at the stop.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include "CoreFrames.h"
#include "UnitRunner.h"
#include "Platform/Protection.h"
#include "Platform/SettingsStore.h"
#include "testutil/ServiceProcessSuite.h"

namespace vorlak {
namespace {

using namespace std::chrono_literals;
using unittest::TNotifyListener;
using unittest::TUnitFile;
using unittest::TUnitProcess;
using Messages = std::vector<TNotifyListener::TMessage>;

struct TProgramCase {
    const char* Name;   // the program's file name
    const char* Built;  // the program in the build tree
    const char* Key;    // its settings key
    int ServiceId;
    bool SerialPorts;  // its unit adds the serial-port group
};

std::ostream& operator<<(std::ostream& os, const TProgramCase& c) { return os << c.Name; }

std::string ReadText(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Index of the first message containing text at or after from; -1 when none.
int Find(const Messages& all, const std::string& text, size_t from = 0) {
    for (size_t i = from; i < all.size(); ++i)
        if (all[i].Text.find(text) != std::string::npos) return int(i);
    return -1;
}

class InstalledService : public testutil::ServiceProcessSuite, public ::testing::WithParamInterface<TProgramCase> {
protected:
    InstalledService() : ServiceProcessSuite({GetParam().Built, GetParam().Key, "installed"}) {}

    void SetUp() override {
        ServiceProcessSuite::SetUp();
        if (HasFatalFailure()) return;
        core_.SetObjects(corepeer::CoreServiceObjectList(GetParam().ServiceId));
        // The service user passes through the scratch folder (as through /etc or /usr/local).
        ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
    }
    void TearDown() override {
        unitProcess_.Kill();
        if (HasFailure()) std::printf("---- program output ----\n%s\n----\n", ReadText(dir_ + "/output.txt").c_str());
        ServiceProcessSuite::TearDown();
    }

    std::string Prefix() const { return dir_ + "/prefix"; }
    std::string Installed() const { return Prefix() + "/sbin/" + GetParam().Name; }
    std::string UnitFile() const { return dir_ + "/units/" + TUnitFileName(); }
    std::string TUnitFileName() const {
        std::string name = GetParam().Name;
        return name.substr(0, name.size() - 3) + ".service";  // VorMonSvc -> VorMon.service
    }

    // `cmake --install` of the build into Prefix(). One at a time: it writes
    // its manifest into the build tree.
    void InstallTree() {
        std::string lockFile = std::string(VORLAK_BINARY_DIR) + "/service_install_tests.lock";
        int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(flock(lock, LOCK_EX), 0);
        testutil::ServiceProcess cmake;
        ASSERT_TRUE(cmake.Start(VORLAK_CMAKE_COMMAND, {"--install", VORLAK_BINARY_DIR, "--prefix", Prefix()}, {},
                                {dir_ + "/install.txt", true}));
        int status = cmake.Wait();
        close(lock);
        ASSERT_EQ(testutil::ExitCode(status), 0) << ReadText(dir_ + "/install.txt");
    }

    // Runs the installed program's INSTALL with the unit directory in the scratch folder.
    void InstallUnit() {
        std::filesystem::create_directories(dir_ + "/units");
        program_ = Installed();
        int status = RunToEnd({"INSTALL"}, {"VORLAK_UNIT_DIR=" + dir_ + "/units"});
        ASSERT_EQ(testutil::ExitCode(status), 0);
    }

    // Starts the unit's program in its sandbox, the notify socket and the log folder in the scratch folder.
    void StartUnit(const TUnitFile& unit) {
        passwd* user = getpwnam(unit.User.c_str());
        ASSERT_NE(user, nullptr);
        std::string logs = dir_ + "/logs";  // systemd makes LogsDirectory= the service user's
        std::filesystem::create_directories(logs);
        ASSERT_EQ(chown(logs.c_str(), user->pw_uid, user->pw_gid), 0);
        unittest::TSandbox sandbox;
        sandbox.KeepPaths = {dir_};
        sandbox.LogsDirectory = logs;
        sandbox.NotifySocket = notify_->Path();
        sandbox.ExtraEnvironment = unittest::SanitizerEnvironment(dir_);
        sandbox.OutputFile = dir_ + "/output.txt";
        std::string error;
        ASSERT_TRUE(unitProcess_.Start(unit, sandbox, error)) << error;
    }

    void Listen() { notify_ = std::make_unique<TNotifyListener>(dir_ + "/notify.sock"); }

    TUnitProcess unitProcess_;
    std::unique_ptr<TNotifyListener> notify_;
};

// The program tells systemd: ready once after the start (the core not yet
// reached, or already), "Online" after the login, "Offline" when the core
// drops, and STOPPING=1 when SIGTERM comes; every message from the program's
// own process, as NotifyAccess=main wants.
TEST_P(InstalledService, TellsSystemdReadyOnlineOfflineAndStopping) {
    Listen();
    Start({"SVC"}, {"NOTIFY_SOCKET=" + notify_->Path()}, {dir_ + "/output.txt", true});
    ASSERT_TRUE(notify_->WaitForText("STATUS=Online", 30000ms)) << "not online";
    core_.CloseAbruptly();
    ASSERT_TRUE(notify_->WaitFor(
        [](const Messages& all) {
            int online = Find(all, "STATUS=Online");
            return online >= 0 && Find(all, "STATUS=Offline", size_t(online) + 1) >= 0;
        },
        30000ms))
        << "not offline after the core dropped";
    pid_t pid = process_.Pid();
    EXPECT_EQ(StopWithin(30s), 0);
    ASSERT_TRUE(notify_->WaitForText("STOPPING=1", 5000ms));

    Messages all = notify_->Messages();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.front().Text.rfind("READY=1\n", 0), 0u) << all.front().Text;
    EXPECT_EQ(Find(all, "READY=1", 1), -1) << "ready told twice";
    int online = Find(all, "STATUS=Online");
    EXPECT_GT(Find(all, "STATUS=Offline", size_t(online) + 1), online);
    EXPECT_EQ(all.back().Text, "STOPPING=1\nSTATUS=Stopping");
    for (const auto& m : all) EXPECT_EQ(m.Sender, pid) << m.Text;
}

// From `cmake --install` to a running service: the tree, the unit INSTALL
// writes from there, and the program run as the unit says.
TEST_P(InstalledService, RunsFromThePrefixAsTheUnitSays) {
    if (geteuid() != 0) GTEST_SKIP() << "the service user and the sandbox need root";
    InstallTree();
    std::set<std::string> programs, scripts;
    for (auto& e : std::filesystem::directory_iterator(Prefix() + "/sbin")) programs.insert(e.path().filename());
    for (auto& e : std::filesystem::directory_iterator(Prefix() + "/share/vorlak/db"))
        scripts.insert(e.path().filename());
    EXPECT_EQ(programs, (std::set<std::string>{"VorMonSvc", "VorOneWireSvc", "VorSyncSvc"}));
    EXPECT_EQ(scripts, (std::set<std::string>{"01-core.sql", "02-panic-alarm.sql", "03-one-wire.sql", "04-sync.sql",
                                              "05-object-kind.sql", "README.md"}));

    InstallUnit();
    if (HasFatalFailure()) return;
    TUnitFile unit = unittest::ParseUnit(ReadText(UnitFile()));
    EXPECT_EQ(unit.ExecStart, (std::vector<std::string>{Installed(), "SVC"}));
    EXPECT_EQ(unit.User, "vorlak");
    EXPECT_EQ(unit.SupplementaryGroups,
              GetParam().SerialPorts ? std::vector<std::string>{"dialout"} : std::vector<std::string>{});
    EXPECT_NE(std::find(unit.Environment.begin(), unit.Environment.end(), "VORLAK_CONFIG_DIR=" + ConfigDir()),
              unit.Environment.end());
    // The database is on this machine (127.0.0.1): after the local Firebird server.
    EXPECT_EQ(unit.Values["After"], "network-online.target firebird3.0.service");
    EXPECT_EQ(unit.Values["Wants"], "network-online.target firebird3.0.service");

    testutil::ServiceProcess verify;
    ASSERT_TRUE(verify.Start("/usr/bin/systemd-analyze", {"verify", "--man=no", UnitFile()}, {},
                             {dir_ + "/verify.txt", true}));
    EXPECT_EQ(testutil::ExitCode(verify.Wait()), 0);
    EXPECT_EQ(ReadText(dir_ + "/verify.txt"), "");

    // The settings and the machine key: the service user's group may read them, nobody else.
    group* users = getgrnam("vorlak");
    ASSERT_NE(users, nullptr);
    const gid_t serviceGroup = users->gr_gid;
    for (const std::string& file :
         {TSettingsStore(GetParam().Key, ConfigDir()).FileName(), MachineKeyFileName(ConfigDir())}) {
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 07777, 0640u) << file;
        EXPECT_EQ(st.st_gid, serviceGroup) << file;
    }

    Listen();
    StartUnit(unit);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(notify_->WaitForText("STATUS=Online", 30000ms)) << "the service did not come online";
    passwd* user = getpwnam("vorlak");
    ASSERT_NE(user, nullptr);
    std::string uid = std::to_string(user->pw_uid);
    EXPECT_EQ(unittest::ProcStatus(unitProcess_.Pid(), "Uid"), uid + "\t" + uid + "\t" + uid + "\t" + uid);
    std::string groups = unittest::ProcStatus(unitProcess_.Pid(), "Groups");
    EXPECT_NE((" " + groups).find(" " + std::to_string(user->pw_gid) + " "), std::string::npos) << groups;
    group* serial = getgrnam("dialout");
    ASSERT_NE(serial, nullptr);
    EXPECT_EQ((" " + groups).find(" " + std::to_string(serial->gr_gid) + " ") != std::string::npos,
              GetParam().SerialPorts)
        << groups;
    EXPECT_EQ(unittest::ProcStatus(unitProcess_.Pid(), "NoNewPrivs"), "1");
    // It ran in the sandbox: the system read-only, /tmp its own.
    std::string mounts = ReadText("/proc/" + std::to_string(unitProcess_.Pid()) + "/mountinfo");
    EXPECT_NE(mounts.find(" / / ro,"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" / /tmp rw,nosuid,nodev"), std::string::npos) << mounts;
    EXPECT_NE(mounts.find(" " + dir_ + " ro,"), std::string::npos) << mounts;
    pid_t pid = unitProcess_.Pid();
    EXPECT_EQ(unitProcess_.SignalAndWait(SIGTERM, 30s), 0);
    EXPECT_TRUE(notify_->WaitForText("STOPPING=1", 5000ms));
    Messages all = notify_->Messages();
    EXPECT_EQ(Find(all, "READY=1"), 0);
    for (const auto& m : all) EXPECT_EQ(m.Sender, pid) << m.Text;
}

// A crash of the service run as the unit says leaves its report where the
// service user may write: the log directory systemd makes for the unit.
TEST_P(InstalledService, CrashReportGoesToTheUnitsLogDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "the service user and the sandbox need root";
    InstallTree();
    InstallUnit();
    if (HasFatalFailure()) return;
    Listen();
    StartUnit(unittest::ParseUnit(ReadText(UnitFile())));
    if (HasFatalFailure()) return;
    ASSERT_TRUE(notify_->WaitForText("READY=1", 30000ms)) << "the service did not start";
    EXPECT_EQ(unitProcess_.SignalAndWait(SIGSEGV, 30s), 128 + SIGSEGV);
    std::string report = ReadText(dir_ + "/logs/bugreport.txt");
    EXPECT_EQ(report.rfind("Vorlak crash report\n", 0), 0u) << report;
    EXPECT_NE(report.find("program: " + Installed() + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("reason: SIGSEGV"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Programs, InstalledService,
                         ::testing::Values(TProgramCase{"VorSyncSvc", VORSYNCSVC_PATH, "Software\\Vorlak\\Synchronizer",
                                                        3, false},
                                           TProgramCase{"VorOneWireSvc", VORONEWIRESVC_PATH,
                                                        "Software\\VorLak\\1-Wire", 9, true}),
                         [](const ::testing::TestParamInfo<TProgramCase>& info) { return info.param.Name; });

}  // namespace
}  // namespace vorlak
