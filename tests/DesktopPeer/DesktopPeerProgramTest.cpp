// The desktop_peer program run as a process against a scripted server, and
// its test-file writer.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "PeImage.h"
#include "ScriptedServer.h"

namespace vorlak::desktoppeer {
namespace {

using test::ScriptedServer;
using test::ServerConn;

// Runs the program with the arguments; its standard output and exit code.
std::string RunPeer(const std::string& args, int& code) {
    // 2>&1 merges standard error into the captured text, so error messages are checked along with
    // normal output.
    std::string cmd = std::string(DESKTOP_PEER_PATH) + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    // A process that did not exit normally, for example one killed by a signal, gives the code -1.
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(DesktopPeerProgram, LogsInAndRunsItsActions) {
    std::string received;
    ScriptedServer server([&](ServerConn& s, int) {
        s.Send("200-Hello\r\n200-Version 3.1\r\n200 Send ID\r\n");
        received += s.ReadLine();
        s.Send("200 Send name\r\n");
        received += s.ReadLine();
        s.Send("200 Welcome\r\n");
        received += s.ReadLine();
        s.Send("206-Line one\r\n206 Line two\r\n");
        received += s.ReadLine();
        // The explicit length 7 keeps the NUL bytes of the count, which would otherwise end the
        // literal early. The count is 3, followed by "abc".
        s.Send("200 Ok, binary stream follows\r\n" + std::string("\0\0\0\3abc", 7));
        received += s.ReadLine();
        s.Send("200\r\n");
    });
    int code = -1;
    std::string out = RunPeer("--port " + std::to_string(server.Port()) + " --id 12 --name op_1 poll background quit", code);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(code, 0) << out;
    EXPECT_EQ(received, "12\r\nop_1\r\nPoll\r\nGetBackground\r\nQuit\r\n");
    EXPECT_EQ(out,
              "version 3.1\n"
              "200 Welcome\n"
              "206 Line one\n"
              "206 Line two\n"
              "200 Ok, binary stream follows\n"
              "  [stream 3 bytes]\n"
              "200\n");
}

TEST(DesktopPeerProgram, RefusedLoginEndsWithAnError) {
    ScriptedServer server([&](ServerConn& s, int) {
        s.Send("200-Hello\r\n200-Version 0.0\r\n200 Send ID\r\n");
        s.ReadLine();
        s.Send("500-Error\r\n500 Unknown station ID - 99\r\n");
    });
    int code = -1;
    std::string out = RunPeer("--port " + std::to_string(server.Port()) + " --id 99 --name x poll", code);
    EXPECT_EQ(server.Finish(), "");
    // A refused login ends with exit code 1, and the server's refusal line appears in the output.
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("500 Unknown station ID - 99"), std::string::npos) << out;
}

TEST(DesktopPeerProgram, WritesTheTestFiles) {
    std::string dir = testing::TempDir();
    int code = -1;
    RunPeer("--write-pe " + dir + "/with.exe 2.5.3.7", code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ReadFile(dir + "/with.exe") == PeImageWithVersion(FileVersion{2, 5, 3, 7}));
    RunPeer("--write-pe-noversion " + dir + "/without.exe", code);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ReadFile(dir + "/without.exe") == PeImageWithoutVersion());
    // A version of only two parts is rejected with exit code 2.
    RunPeer("--write-pe " + dir + "/bad.exe 2.5", code);
    EXPECT_EQ(code, 2);
}

}  // namespace
}  // namespace vorlak::desktoppeer
