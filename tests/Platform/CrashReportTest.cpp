#include <gtest/gtest.h>

#include "TestSupport.h"

namespace vorlak {
namespace {

using test::ProgramDir;
using test::ReadFile;
using test::TChild;

struct TCrashCase {
    const char* Kind;
    const char* Reason;  // expected in the report
    int Signal;          // how the process ends
};

std::ostream& operator<<(std::ostream& os, const TCrashCase& c) { return os << c.Kind; }

class CrashReport : public ::testing::TestWithParam<TCrashCase> {};

// Runs a copy of the program in a folder of its own, with env, until the
// crash; checks the report in the file report and that nothing lies beside it.
void CheckReport(const TCrashCase& c, const std::string& program, const std::string& report,
                 std::vector<std::string> env) {
    env.push_back(std::string("HOST_DEMO_CRASH=") + c.Kind);
    TChild child({program, "SVC"}, env);
    int rc = child.Wait(10000);
    EXPECT_EQ(rc, 128 + c.Signal) << child.Output();
    std::string text = ReadFile(report);
    EXPECT_EQ(text.rfind("Vorlak crash report\n", 0), 0u) << text;
    EXPECT_NE(text.find("program: " + program + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find(c.Reason), std::string::npos) << text;
    EXPECT_NE(text.find("time: 20"), std::string::npos) << text;
    EXPECT_NE(text.find("call stack:\n"), std::string::npos) << text;
}

TEST_P(CrashReport, WritesBugreportBesideTheProgram) {
    // A copy of the program in a folder of its own: the report goes beside it.
    test::TTempDir dir;
    std::string program = dir.File("host_demo");
    std::filesystem::copy_file(ProgramDir() + "/host_demo", program);
    CheckReport(GetParam(), program, dir.File("bugreport.txt"), {});
}

TEST_P(CrashReport, WritesBugreportInTheLogDirectorySystemdGives) {
    // Under systemd the program's folder is not the service's to write: the
    // report goes to the unit's log directory.
    test::TTempDir dir;
    std::string program = dir.File("host_demo");
    std::filesystem::copy_file(ProgramDir() + "/host_demo", program);
    std::filesystem::create_directory(dir.File("logs"));
    CheckReport(GetParam(), program, dir.File("logs/bugreport.txt"), {"LOGS_DIRECTORY=" + dir.File("logs")});
    EXPECT_FALSE(std::filesystem::exists(dir.File("bugreport.txt")));
}

INSTANTIATE_TEST_SUITE_P(Table, CrashReport,
                         ::testing::Values(TCrashCase{"segv", "reason: SIGSEGV (invalid memory access) at address 0x0",
                                                      SIGSEGV},
                                           TCrashCase{"throw", "reason: unhandled exception: demo failure", SIGABRT},
                                           TCrashCase{"abort", "reason: SIGABRT (abort)", SIGABRT},
                                           // on a thread other than the first, which has used up its stack
                                           TCrashCase{"overflow", "reason: SIGSEGV (invalid memory access) at address 0x",
                                                      SIGSEGV}));

}  // namespace
}  // namespace vorlak
