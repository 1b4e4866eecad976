#include <gtest/gtest.h>

#include "Platform/ServiceHost.h"
#include "TestSupport.h"

namespace vorlak {
namespace {

using test::FileMode;
using test::ProgramDir;
using test::ReadFile;
using test::TChild;
using test::TTempDir;

std::string Demo() { return ProgramDir() + "/host_demo"; }

TEST(ServiceHost, SwitchesMatchWithoutCaseAndWithPrefixes) {
    const char* args[] = {"prog", "/svc", "-Debug", "silent"};
    char** argv = const_cast<char**>(args);
    EXPECT_TRUE(FindCmdLineSwitch(4, argv, "SVC"));
    EXPECT_TRUE(FindCmdLineSwitch(4, argv, "DEBUG"));
    EXPECT_TRUE(FindCmdLineSwitch(4, argv, "SILENT"));
    EXPECT_FALSE(FindCmdLineSwitch(4, argv, "INSTALL"));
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
    setenv("VORLAK_UNIT_DIR", units.Path().c_str(), 1);
    EXPECT_TRUE(IsServiceInstalled(config));
    {
        TChild child({Demo(), "uninstall"}, {env});
        EXPECT_EQ(child.Wait(), 0) << child.Output();
        EXPECT_NE(child.Output().find("uninstalled"), std::string::npos) << child.Output();
    }
    EXPECT_FALSE(IsServiceInstalled(config));
    {
        TChild child({Demo(), "UNINSTALL"}, {env});  // not installed: a failure, reported
        EXPECT_EQ(child.Wait(), 1);
        EXPECT_NE(child.Output().find("could not be uninstalled"), std::string::npos) << child.Output();
    }
    unsetenv("VORLAK_UNIT_DIR");
}

TEST(ServiceHost, InstallIntoAMissingDirectoryFails) {
    TTempDir units;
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

TEST(ServiceHost, WithoutATerminalTheMenuGivesUsage) {
    TChild child({Demo()});
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_NE(child.Output().find("needs a terminal"), std::string::npos) << child.Output();
    EXPECT_NE(child.Output().find("Usage:"), std::string::npos);
    EXPECT_EQ(child.Output().find("settings menu\n"), std::string::npos);
}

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
    bool console = std::string(GetParam().Mode) == "SVC DEBUG";
    if (console) args.push_back("DEBUG");
    TChild child(args);
    ASSERT_TRUE(child.WaitForOutput(console ? "service running in console" : "service running\n")) << child.Output();
    kill(child.Pid(), GetParam().Signal);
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
    EXPECT_NE(child.Output().find("Stop requested by signal 2."), std::string::npos) << child.Output();
    // The code-page text reaches the log (and the console) as UTF-8.
    EXPECT_NE(child.Output().find("Warning: duomenų bazės klaida\n"), std::string::npos) << child.Output();
}

TEST(ServiceHost, ServiceModeDoesNotEchoTheLog) {
    TChild child({Demo(), "SVC"});
    ASSERT_TRUE(child.WaitForOutput("service running")) << child.Output();
    kill(child.Pid(), SIGTERM);
    EXPECT_EQ(child.Wait(3000), 0);
    EXPECT_EQ(child.Output().find("Warning:"), std::string::npos) << child.Output();
    EXPECT_EQ(child.Output().find("Stop requested"), std::string::npos) << child.Output();
}

TEST(ServiceControl, WaitEndsAtTerminate) {
    TServiceControl control;
    EXPECT_FALSE(control.WaitTerminated(1));
    std::thread t([&] { control.Terminate(); });
    EXPECT_TRUE(control.WaitTerminated(10000));
    t.join();
    EXPECT_TRUE(control.Terminated());
}

}  // namespace
}  // namespace vorlak
