/*
 * Tests the service host in two ways. Some tests make in-process calls to FindCmdLineSwitch,
 * IsServiceInstalled, IsLocalHost and TServiceControl. Others run the host_demo program as a
 * TChild and check its exit code and output. VORLAK_UNIT_DIR points INSTALL and UNINSTALL at a
 * temporary folder instead of the system unit folder. Parameter tables drive the expected unit
 * text, the settings sharing done by a root INSTALL, the systemctl enable outcome and the stop
 * signals. Tests that need root, a private mount namespace or systemd-analyze run those tools as
 * real processes, or skip when not root.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "Platform/Protection.h"
#include "Platform/ServiceHost.h"
#include "Platform/SettingsStore.h"
#include "TestSupport.h"

namespace vorlak {
namespace {

using test::FileMode;
using test::ProgramDir;
using test::ReadFile;
using test::TChild;
using test::TTempDir;

// The demo program is expected to be built next to the test binary.
std::string Demo() { return ProgramDir() + "/host_demo"; }

TEST(ServiceHost, SwitchesMatchWithoutCaseAndWithPrefixes) {
    // The switch is found whether it starts with '/', with '-' or with nothing, and in any letter
    // case.
    const char* args[] = {"prog", "/svc", "-Debug", "silent"};
    char** argv = const_cast<char**>(args);
    EXPECT_TRUE(FindCmdLineSwitch(4, argv, "SVC"));
    EXPECT_TRUE(FindCmdLineSwitch(4, argv, "DEBUG"));
    EXPECT_TRUE(FindCmdLineSwitch(4, argv, "SILENT"));
    EXPECT_FALSE(FindCmdLineSwitch(4, argv, "INSTALL"));
    // With argc 1 only the program name is scanned, so "/svc" is not seen.
    EXPECT_FALSE(FindCmdLineSwitch(1, argv, "SVC"));
}

TEST(ServiceHost, InstallAndUninstallTheUnit) {
    TTempDir units;
    std::string env = "VORLAK_UNIT_DIR=" + units.Path();
    std::string unit = units.File("VorHostDemo.service");
    {
        TChild child({Demo(), "INSTALL"}, {env});
        EXPECT_EQ(child.Wait(), 0) << child.Output();
        EXPECT_NE(child.Output().find("Service \"Vorlak Host Demo\" installed."), std::string::npos) << child.Output();
    }
    std::string text = ReadFile(unit);
    EXPECT_NE(text.find("Description=Vorlak Host Demo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ExecStart=\"" + Demo() + "\" SVC\n"), std::string::npos) << text;
    EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos) << text;
    EXPECT_EQ(FileMode(unit), 0644u);
    TServiceHostConfig config;
    config.Name = "VorHostDemo";
    // IsServiceInstalled runs in this process, so it needs the same unit folder in its own
    // environment; only EXPECTs follow, so the unsetenv below always runs.
    setenv("VORLAK_UNIT_DIR", units.Path().c_str(), 1);
    EXPECT_TRUE(IsServiceInstalled(config));
    {
        TChild child({Demo(), "uninstall"}, {env});
        EXPECT_EQ(child.Wait(), 0) << child.Output();
        EXPECT_NE(child.Output().find("uninstalled"), std::string::npos) << child.Output();
    }
    EXPECT_FALSE(IsServiceInstalled(config));
    {
        // A second UNINSTALL finds no unit and must exit 1 with a message rather than succeed
        // silently.
        TChild child({Demo(), "UNINSTALL"}, {env});  // not installed: a failure, reported
        EXPECT_EQ(child.Wait(), 1);
        EXPECT_NE(child.Output().find("could not be uninstalled"), std::string::npos) << child.Output();
    }
    unsetenv("VORLAK_UNIT_DIR");
}

TEST(ServiceHost, InstallIntoAMissingDirectoryFails) {
    TTempDir units;
    // The unit folder does not exist, and INSTALL must not create it.
    TChild child({Demo(), "INSTALL"}, {"VORLAK_UNIT_DIR=" + units.File("missing")});
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Output().find("could not be installed"), std::string::npos) << child.Output();
}

TEST(ServiceHost, SilentInstallPrintsNothing) {
    TTempDir units;
    TChild child({Demo(), "INSTALL", "SILENT"}, {"VORLAK_UNIT_DIR=" + units.Path()});
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_EQ(child.Output(), "");
}

// With no arguments the demo would open the settings menu, but without a terminal it prints the
// usage and exits 1 instead.
TEST(ServiceHost, WithoutATerminalTheMenuGivesUsage) {
    TChild child({Demo()});
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Output().find("needs a terminal"), std::string::npos) << child.Output();
    EXPECT_NE(child.Output().find("Usage:"), std::string::npos);
    EXPECT_EQ(child.Output().find("settings menu\n"), std::string::npos);
}

TEST(ServiceHost, HelpPrintsTheUsageAndDoesNothingElse) {
    TTempDir units;
    for (std::vector<std::string> args : {std::vector<std::string>{Demo(), "--help"},
                                          std::vector<std::string>{Demo(), "-h"},
                                          std::vector<std::string>{Demo(), "INSTALL", "--help"},
                                          std::vector<std::string>{Demo(), "SVC", "-h"}}) {
        TChild child(args, {"VORLAK_UNIT_DIR=" + units.Path()});
        EXPECT_EQ(child.Wait(), 0) << args.back();
        // rfind at position 0 checks that the output starts with the usage line.
        EXPECT_EQ(child.Output().rfind("Usage: " + Demo() + " [INSTALL | UNINSTALL | SVC [DEBUG]]", 0), 0u)
            << child.Output();
        EXPECT_NE(child.Output().find("VORLAK_CONFIG_DIR"), std::string::npos) << child.Output();
        EXPECT_EQ(child.Output().find("service running"), std::string::npos) << child.Output();
    }
    // Even "INSTALL --help" writes no unit.
    EXPECT_FALSE(std::filesystem::exists(units.File("VorHostDemo.service")));
}

// The unit INSTALL writes, whole, for the settings that change it.
struct TUnitCase {
    // Printed by the operator<< below, so gtest names each table row by it.
    const char* Name;
    std::vector<std::string> Env;  // besides VORLAK_UNIT_DIR
    const char* ProgramName;       // a copy of the program under this name; "" for the built one
    // A reference to one of the unit strings defined before the table; they are initialised
    // earlier in this file and live for the whole run.
    const std::string& Expected;   // "@PROGRAM@" stands for the quoted program path
};

std::ostream& operator<<(std::ostream& os, const TUnitCase& c) { return os << c.Name; }

class UnitText : public ::testing::TestWithParam<TUnitCase> {};

// Runs systemd-analyze verify on a unit file: its exit code and everything it printed.
std::pair<int, std::string> Verify(const std::string& unit) {
    // --man=no keeps verify from checking man pages; the 60-second wait allows for a slow first
    // run of systemd-analyze.
    TChild child({"/usr/bin/systemd-analyze", "verify", "--man=no", unit});
    int rc = child.Wait(60000);
    return {rc, child.Output()};
}

TEST_P(UnitText, WrittenByInstallAndAcceptedBySystemd) {
    const TUnitCase& c = GetParam();
    TTempDir units, programs;
    std::string program = Demo(), quoted = "\"" + Demo() + "\"";
    // A non-empty name copies the program to a path with a space, '%' and '$', to test how INSTALL
    // quotes ExecStart.
    if (*c.ProgramName) {
        program = programs.File(c.ProgramName);
        std::filesystem::copy_file(Demo(), program);
        // The unit writes '%' doubled, so a copy named "host demo %n$x" appears as "host demo
        // %%n$x".
        quoted = "\"" + programs.File("host demo %%n$x") + "\"";
    }
    std::vector<std::string> env = c.Env;
    env.push_back("VORLAK_UNIT_DIR=" + units.Path());
    TChild child({program, "INSTALL"}, env);
    ASSERT_EQ(child.Wait(30000), 0) << child.Output();
    // The expected text is shared by several rows, so the placeholder is filled in a local copy.
    std::string expected = c.Expected;  // a copy: the program goes in
    // 9 is the length of "@PROGRAM@".
    expected.replace(expected.find("@PROGRAM@"), 9, quoted);
    std::string unit = units.File("VorHostDemo.service");
    EXPECT_EQ(ReadFile(unit), expected);

    auto [rc, out] = Verify(unit);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "") << "systemd-analyze verify found fault with the unit";
    // The check sees a fault: the same unit with a misspelt setting.
    test::WriteFile(unit, ReadFile(unit) + "[Service]\nRestart=on-failur\n");
    EXPECT_NE(Verify(unit).second.find("on-failur"), std::string::npos);
}

// The unit, written out by hand; @AFTER@ is the ordering after the network
// (and the local Firebird server), @EXTRA@ the lines after ExecStart.
std::string ExpectedUnit(const std::string& after, const std::string& extra) {
    std::string unit =
        "# Vorlak system module for host tests\n"
        "[Unit]\n"
        "Description=Vorlak Host Demo\n"
        "After=@AFTER@\n"
        "Wants=@AFTER@\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        "ExecStart=@PROGRAM@ SVC\n"
        "@EXTRA@"
        "Restart=on-failure\n"
        "RestartPreventExitStatus=78\n"
        "RestartSec=10\n"
        "KillSignal=SIGTERM\n"
        "TimeoutStopSec=90\n"
        "NoNewPrivileges=yes\n"
        "PrivateTmp=yes\n"
        "ProtectSystem=strict\n"
        "LogsDirectory=vorlak/VorHostDemo\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    // Each replace fills only the first hole of its name, so "@AFTER@" is listed twice for its two
    // uses.
    for (auto [hole, text] : {std::pair{"@AFTER@", after}, {"@AFTER@", after}, {"@EXTRA@", extra}})
        unit.replace(unit.find(hole), strlen(hole), text);
    return unit;
}

// With no database, or a remote one, the service only waits for the network.
const std::string kPlainUnit = ExpectedUnit("network-online.target", "User=vorlak\n");
// A local database adds the Firebird unit to the ordering, and serial ports add the dialout group.
const std::string kLocalDatabaseSerialUnit = ExpectedUnit("network-online.target firebird3.0.service",
                                                          "User=vorlak\nSupplementaryGroups=dialout\n");
// The environment values keep '$' as is, double '%' and escape the double quote with a backslash.
const std::string kEnvironmentUnit =
    ExpectedUnit("network-online.target firebird3.0.service",
                 "Environment=\"VORLAK_CONFIG_DIR=/srv/vorlak conf/%%h$HOME\\\"\"\n"
                 "Environment=\"VORLAK_RUN_DIR=/run/vl\"\n"
                 "User=vorlak\n");

// The remote row yields the same unit as no database at all, and "localhost" counts as local like
// 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(
    Table, UnitText,
    ::testing::Values(TUnitCase{"NoDatabase", {}, "", kPlainUnit},
                      TUnitCase{"RemoteDatabase", {"HOST_DEMO_DATABASE=192.0.2.7"}, "", kPlainUnit},
                      TUnitCase{"LocalDatabaseAndSerialPorts",
                                {"HOST_DEMO_DATABASE=127.0.0.1", "HOST_DEMO_SERIAL=1"},
                                "",
                                kLocalDatabaseSerialUnit},
                      TUnitCase{"EnvironmentAndAProgramPathToQuote",
                                {"HOST_DEMO_DATABASE=localhost", "VORLAK_CONFIG_DIR=/srv/vorlak conf/%h$HOME\"",
                                 "VORLAK_RUN_DIR=/run/vl"},
                                "host demo %n$x",
                                kEnvironmentUnit}));

// INSTALL may run in any folder, but systemd starts the service in "/": a
// relative settings or run folder goes into the unit made absolute, and one
// holding a control character (which would split the unit's line) is refused.
TEST(ServiceHost, InstallHandsOnTheFoldersAsAbsolutePaths) {
    TTempDir units, folders;
    // The path from the current folder to the temporary one; the assert makes sure it is really
    // relative.
    const std::string relative = std::filesystem::relative(folders.Path()).string();
    ASSERT_NE(relative.front(), '/');
    // The run folder contains "/./" and a trailing '/': the unit must show it collapsed to "/run/"
    // with the slash kept.
    TChild child({Demo(), "INSTALL"}, {"VORLAK_UNIT_DIR=" + units.Path(), "VORLAK_CONFIG_DIR=" + relative + "/conf",
                                       "VORLAK_RUN_DIR=" + relative + "/./run/"});
    ASSERT_EQ(child.Wait(30000), 0) << child.Output();
    std::string unit = ReadFile(units.File("VorHostDemo.service"));
    EXPECT_NE(unit.find("Environment=\"VORLAK_CONFIG_DIR=" + folders.Path() + "/conf\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Environment=\"VORLAK_RUN_DIR=" + folders.Path() + "/run/\"\n"), std::string::npos) << unit;

    TTempDir noUnits;
    // A newline in the settings folder would split the Environment line, so INSTALL must fail and
    // write no unit.
    TChild refused({Demo(), "INSTALL"},
                   {"VORLAK_UNIT_DIR=" + noUnits.Path(), "VORLAK_CONFIG_DIR=" + folders.Path() + "/c\nd"});
    EXPECT_NE(refused.Wait(30000), 0);
    EXPECT_NE(refused.Output().find("VORLAK_CONFIG_DIR holds a control character"), std::string::npos)
        << refused.Output();
    EXPECT_FALSE(std::filesystem::exists(noUnits.File("VorHostDemo.service")));
}

TEST(ServiceHost, LocalHosts) {
    struct {
        std::string Host;
        bool Local;
    } cases[] = {{"", true},          {"127.0.0.1", true},  {"127.0.1.1", true}, {"localhost", true},
                 {"::1", true},       {"192.0.2.7", false}, {"2001:db8::7", false}};
    for (const auto& c : cases) EXPECT_EQ(IsLocalHost(c.Host), c.Local) << c.Host;
    char name[256] = {};
    // The buffer is zeroed and one byte is held back, so the name stays NUL-terminated even if it
    // is cut short.
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    EXPECT_TRUE(IsLocalHost(name)) << name;
    // An address of one of this machine's interfaces (not a loopback one) is this machine too.
    ifaddrs* all = nullptr;
    ASSERT_EQ(getifaddrs(&all), 0);
    // Only IPv4 interface addresses that are not loopback are checked.
    for (ifaddrs* i = all; i; i = i->ifa_next)
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && !(i->ifa_flags & IFF_LOOPBACK)) {
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
            EXPECT_TRUE(IsLocalHost(text)) << text;
        }
    freeifaddrs(all);
}

// INSTALL run as root lets the service user read the settings and the
// machine key, and nobody else.
struct TShareSettingsCase {
    const char* Name;
    // 0 means the folder is not created before INSTALL runs.
    int DirMode;        // mode of the settings folder before; 0: missing
    bool Installs;      // INSTALL succeeds
    int DirModeAfter;   // mode of the folder after
    bool DirGroupAfter;  // the folder has the service user's group after
};

std::ostream& operator<<(std::ostream& os, const TShareSettingsCase& c) { return os << c.Name; }

class InstallSharesSettings : public ::testing::TestWithParam<TShareSettingsCase> {};

// Whether the user can open file for reading, tried in a child process that becomes the user.
bool ReadableBy(uid_t uid, gid_t gid, const std::string& file) {
    pid_t pid = fork();
    if (pid == 0) {
        gid_t groups[] = {gid};
        // Groups and gid must be set before setuid, because after dropping root the process could
        // no longer change them; a failed switch exits 2, which counts as unreadable.
        if (setgroups(1, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
        int fd = open(file.c_str(), O_RDONLY);
        _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_P(InstallSharesSettings, FolderFilesAndLaterSaves) {
    // Making the system user and changing owners need root.
    if (geteuid() != 0) GTEST_SKIP() << "INSTALL arranges the service user only as root";
    const TShareSettingsCase& c = GetParam();
    TTempDir root, units;
    // 0711 lets other users pass through the temporary folder without listing it.
    ASSERT_EQ(chmod(root.Path().c_str(), 0711), 0);  // the service user may pass on to the folder
    std::string dir = root.File("conf");
    TSettingsStore store("Software\\Vorlak\\HostDemo", dir);
    if (c.DirMode) {
        // Files are made only when the folder is to exist; the folder mode is set last so the
        // writes themselves are not blocked.
        store.Write(TSettingsData{});  // settings file 0600 as the menu writes it
        ProtectData("secret", dir);     // the machine key, 0600
        ASSERT_EQ(chmod(dir.c_str(), mode_t(c.DirMode)), 0);
    }
    // HOST_DEMO_SETTINGS names the settings file the demo passes on to INSTALL.
    TChild child({Demo(), "INSTALL"}, {"VORLAK_UNIT_DIR=" + units.Path(), "HOST_DEMO_SETTINGS=" + store.FileName()});
    ASSERT_EQ(child.Wait(30000), c.Installs ? 0 : 1) << child.Output();
    EXPECT_EQ(std::filesystem::exists(units.File("VorHostDemo.service")), c.Installs);
    passwd* found = getpwnam("vorlak");
    ASSERT_NE(found, nullptr) << "INSTALL makes the system user";
    // A uid below 1000 marks a system account.
    EXPECT_LT(found->pw_uid, 1000u);
    EXPECT_STREQ(found->pw_shell, "/usr/sbin/nologin");
    const passwd user = *found;  // getpwnam's buffer is used again below
    // A folder the service user cannot enter makes INSTALL fail and leaves the folder mode
    // unchanged.
    if (!c.Installs) {
        EXPECT_NE(child.Output().find("is closed to the system user \"vorlak\""), std::string::npos) << child.Output();
        EXPECT_EQ(FileMode(dir), mode_t(c.DirMode));
        return;
    }
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(c.DirModeAfter));
    // The folder's group becomes the service user's only where the table says so.
    EXPECT_EQ(st.st_gid == user.pw_gid, c.DirGroupAfter);
    // The menu saves again as root, a password makes the key where there was none.
    store.Write(TSettingsData{});
    ProtectData("secret", dir);
    passwd* nobodyFound = getpwnam("nobody");
    ASSERT_NE(nobodyFound, nullptr);
    const passwd nobody = *nobodyFound;
    // After INSTALL, both the settings file and a new machine key must come out 0640, readable by
    // the service user and not by nobody.
    for (const std::string& file : {store.FileName(), MachineKeyFileName(dir)}) {
        EXPECT_EQ(FileMode(file), 0640u) << file;
        EXPECT_TRUE(ReadableBy(user.pw_uid, user.pw_gid, file)) << file;
        EXPECT_FALSE(ReadableBy(nobody.pw_uid, nobody.pw_gid, file)) << file;
    }
}

// A private or missing folder becomes set-group-ID 02750 with the service user's group. A folder
// others may enter stays 0711. A 0750 folder with another group makes INSTALL fail.
INSTANTIATE_TEST_SUITE_P(Table, InstallSharesSettings,
                         ::testing::Values(TShareSettingsCase{"PrivateFolder", 0700, true, 02750, true},
                                           TShareSettingsCase{"MissingFolder", 0, true, 02750, true},
                                           TShareSettingsCase{"FolderOthersMayEnter", 0711, true, 0711, false},
                                           TShareSettingsCase{"ClosedFolder", 0750, false, 0750, false}));

// INSTALL with systemctl in use: the unit goes to /etc/systemd/system, here a
// tmpfs in a private mount namespace, and "systemctl" is a script that
// records its calls and answers "enable" with the row's exit status.
struct TEnableCase {
    const char* Name;
    int EnableStatus;
    int ExitCode;
    const char* Message;
};

std::ostream& operator<<(std::ostream& os, const TEnableCase& c) { return os << c.Name; }

class InstallEnable : public ::testing::TestWithParam<TEnableCase> {};

TEST_P(InstallEnable, ExitCodeAndMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "INSTALL writes the system's unit folder only as root";
    {
        // unshare is tried once with a trivial command, so hosts without mount namespaces skip
        // instead of failing.
        TChild probe({"/usr/bin/unshare", "--mount", "--propagation", "private", "true"});
        if (probe.Wait(10000) != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.Output();
    }
    const TEnableCase& c = GetParam();
    TTempDir stubs;
    std::string log = stubs.File("calls");
    // The stub appends each call's arguments to the log file and exits with the row's status for
    // "enable" and 0 for everything else.
    test::WriteFile(stubs.File("systemctl"), "#!/bin/sh\necho \"$*\" >> '" + log +
                                                 "'\n[ \"$1\" = enable ] && exit " + std::to_string(c.EnableStatus) +
                                                 "\nexit 0\n");
    ASSERT_EQ(chmod(stubs.File("systemctl").c_str(), 0755), 0);
    const char* path = getenv("PATH");
    std::string unit = "/etc/systemd/system/VorHostDemo.service";
    // A real installed demo unit would be hidden by the tmpfs and make the check at the end
    // meaningless.
    ASSERT_FALSE(std::filesystem::exists(unit)) << "the demo is installed on this machine";
    // Nothing runs INSTALL unless the tmpfs is in place; the unit file is looked for afterwards.
    TChild child({"/usr/bin/env", "-u", "VORLAK_UNIT_DIR", "PATH=" + stubs.Path() + ":" + (path ? path : "/usr/bin:/bin"),
                  "/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  "mount -t tmpfs tmpfs /etc/systemd/system || exit 99; \"$0\" INSTALL; rc=$?; "
                  "[ -f " + unit + " ] || echo 'no unit file'; exit $rc",
                  Demo()});
    EXPECT_EQ(child.Wait(30000), c.ExitCode) << child.Output();
    EXPECT_NE(child.Output().find(c.Message), std::string::npos) << child.Output();
    EXPECT_EQ(child.Output().find("no unit file"), std::string::npos) << child.Output();
    // daemon-reload must come before enable, with nothing else called; in the failing row the unit
    // stays in place, as the message says.
    EXPECT_EQ(ReadFile(log), "daemon-reload\nenable VorHostDemo.service\n");
    EXPECT_FALSE(std::filesystem::exists(unit)) << "written outside the namespace";
}

INSTANTIATE_TEST_SUITE_P(
    Table, InstallEnable,
    ::testing::Values(TEnableCase{"Enabled", 0, 0, "Service \"Vorlak Host Demo\" installed."},
                      TEnableCase{"EnableFails", 1, 1,
                                  "Service \"Vorlak Host Demo\" could not be installed: \"systemctl enable "
                                  "VorHostDemo.service\" failed (exit status 1); the unit was left in "
                                  "/etc/systemd/system/VorHostDemo.service."}));

TEST(ServiceHost, UnknownOrConflictingSwitchesGiveUsage) {
    for (std::vector<std::string> args : {std::vector<std::string>{Demo(), "START"},
                                          std::vector<std::string>{Demo(), "INSTALL", "SVC"}}) {
        TChild child(args);
        EXPECT_EQ(child.Wait(), 1);
        EXPECT_NE(child.Output().find("Usage:"), std::string::npos) << child.Output();
    }
}

struct TStopCase {
    const char* Mode;  // "SVC" or "SVC DEBUG"
    int Signal;
};

std::ostream& operator<<(std::ostream& os, const TStopCase& c) { return os << c.Mode << " signal " << c.Signal; }

class ServiceStops : public ::testing::TestWithParam<TStopCase> {};

TEST_P(ServiceStops, OnSignal) {
    std::vector<std::string> args = {Demo(), "SVC"};
    // "SVC DEBUG" adds the console switch.
    bool console = std::string(GetParam().Mode) == "SVC DEBUG";
    if (console) args.push_back("DEBUG");
    TChild child(args);
    // In service mode the trailing newline keeps "service running in console" from matching.
    ASSERT_TRUE(child.WaitForOutput(console ? "service running in console" : "service running\n")) << child.Output();
    kill(child.Pid(), GetParam().Signal);
    // Each signal must end the service body within 3 seconds with exit code 0.
    EXPECT_EQ(child.Wait(3000), 0) << child.Output();
    EXPECT_NE(child.Output().find("service body done"), std::string::npos) << child.Output();
    if (console) {
        EXPECT_NE(child.Output().find("Ctrl+C"), std::string::npos) << child.Output();
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceStops,
                         ::testing::Values(TStopCase{"SVC", SIGTERM}, TStopCase{"SVC DEBUG", SIGINT},
                                           TStopCase{"SVC DEBUG", SIGTERM}, TStopCase{"SVC DEBUG", SIGHUP}));

TEST(ServiceHost, ConsoleModeEchoesTheServiceLogAndVerboseTellsTheStop) {
    TChild child({Demo(), "SVC", "DEBUG", "VERBOSE"});
    ASSERT_TRUE(child.WaitForOutput("service running in console")) << child.Output();
    kill(child.Pid(), SIGINT);
    EXPECT_EQ(child.Wait(3000), 0) << child.Output();
    // Signal 2 is SIGINT, the one sent above; VERBOSE makes the demo report it.
    EXPECT_NE(child.Output().find("Stop requested by signal 2."), std::string::npos) << child.Output();
    // The code-page text reaches the log (and the console) as UTF-8.
    EXPECT_NE(child.Output().find("Warning: duomenų bazės klaida\n"), std::string::npos) << child.Output();
}

// The console's reader went away (a pipe into a program that ended): the
// service's next lines go nowhere, and it still stops as asked and says so
// by its exit code, instead of being killed at its first line.
TEST(ServiceHost, ConsoleOutputThatNobodyReadsDoesNotKillTheService) {
    TChild child({Demo(), "SVC", "DEBUG", "VERBOSE"});
    ASSERT_TRUE(child.WaitForOutput("service running in console")) << child.Output();
    // The read end of the pipe is closed first, so the service's later console writes have no
    // reader.
    child.CloseOutput();
    kill(child.Pid(), SIGINT);
    EXPECT_EQ(child.Wait(), 0);
}

TEST(ServiceHost, ServiceModeDoesNotEchoTheLog) {
    TChild child({Demo(), "SVC"});
    ASSERT_TRUE(child.WaitForOutput("service running")) << child.Output();
    kill(child.Pid(), SIGTERM);
    EXPECT_EQ(child.Wait(3000), 0);
    // Without DEBUG neither the log line nor the stop notice reaches the output.
    EXPECT_EQ(child.Output().find("Warning:"), std::string::npos) << child.Output();
    EXPECT_EQ(child.Output().find("Stop requested"), std::string::npos) << child.Output();
}

TEST(ServiceControl, WaitEndsAtTerminate) {
    TServiceControl control;
    // Before Terminate the wait runs out and returns false.
    EXPECT_FALSE(control.WaitTerminated(1));
    std::thread t([&] { control.Terminate(); });
    EXPECT_TRUE(control.WaitTerminated(10000));
    t.join();
    EXPECT_TRUE(control.Terminated());
}

// The hook runs at most once, on the thread that calls Terminate first. A hook set after the stop
// runs at once. An empty hook clears it, and an exception from the hook does not leave Terminate.
TEST(ServiceControl, StopHookRunsOnceOnTheStoppingThread) {
    TServiceControl control;
    std::vector<std::thread::id> ran;
    control.SetOnTerminate([&] { ran.push_back(std::this_thread::get_id()); });
    EXPECT_TRUE(ran.empty());
    std::thread::id stopper;
    std::thread t([&] {
        stopper = std::this_thread::get_id();
        control.Terminate();
        control.Terminate();  // a second signal
    });
    t.join();
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_TRUE(ran[0] == stopper) << "the hook ran on another thread";

    // Set after the stop was requested: runs at once, on the setter's thread.
    TServiceControl late;
    late.Terminate();
    int calls = 0;
    late.SetOnTerminate([&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // Cleared: nothing runs any more.
    late.SetOnTerminate({});
    late.Terminate();
    EXPECT_EQ(calls, 1);

    // A hook that fails does not take the stop down with it.
    TServiceControl failing;
    failing.SetOnTerminate([] { throw std::runtime_error("hook failed"); });
    EXPECT_NO_THROW(failing.Terminate());
    EXPECT_TRUE(failing.Terminated());
}

}  // namespace
}  // namespace vorlak
