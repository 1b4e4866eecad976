// The peer program on its own: started as a process, reached over its
// pseudo-terminal link with the serial channel and over TCP (password and
// AES-CFB from the environment) with the TCP channel.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "Ds2480bSim.h"
#include "SerialChannel.h"
#include "SocketChannel.h"
#include "TestSupport.h"

extern char** environ;

using namespace vorlak;
using namespace std::chrono_literals;

namespace {

// The same key text goes to the peer program through VORLAK_PEER_KEY and to the TCP channel
// through SetEncryptionKey, so both ends encrypt with one key.
const char* kKey = "0F-0E-0D-0C-0B-0A-09-08-07-06-05-04-03-02-01-00";

class PeerProcess {
public:
    // Starts the peer program with its standard output sent into a pipe, then reads the first two
    // lines it prints to learn the pseudo-terminal path and the TCP port. If a line does not come,
    // Pty() stays empty or Port() stays -1, and the test's assertions stop there.
    explicit PeerProcess(const std::string& link) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // In the child, the pipe's write end becomes standard output and its read end is closed,
        // so the parent alone reads the announcements.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> env;
        // The child gets the parent's whole environment plus the password and key. The environment
        // is the only place these two values are passed.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.emplace_back("VORLAK_PEER_PASSWORD=peer-pw");
        env.emplace_back(std::string("VORLAK_PEER_KEY=") + kKey);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // The expected chip replies are computed in DirectReplies with a simulator holding 21.5
        // degrees at MakeRom(0x28, 4660). The comparisons in the test hold only if the program's
        // --temp device answers the same.
        std::vector<std::string> args = {VORLAK_PEER_PROGRAM, "--pty", link, "--tcp", "0", "--temp", "28:4660:21.5"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, VORLAK_PEER_PROGRAM, &fa, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[512];
        // Each line is matched by its prefix, so the PTY and TCP announcements may come in either
        // order.
        for (int i = 0; i < 2 && std::fgets(line, sizeof line, f); ++i) {
            std::string l(line);
            // The substring drops the four-character prefix and the trailing newline: "PTY
            // /tmp/x\n" has 11 characters, so substr(4, 6) gives "/tmp/x".
            if (l.rfind("PTY ", 0) == 0) pty_ = l.substr(4, l.size() - 5);
            if (l.rfind("TCP ", 0) == 0) port_ = std::stoi(l.substr(4));
        }
        std::fclose(f);
    }
    // Sends SIGTERM and then waits for the child, so no zombie process is left behind for later
    // tests.
    ~PeerProcess() {
        if (pid_ <= 0) return;  // not started: kill(-1) would reach every process
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    const std::string& Pty() const { return pty_; }
    int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    std::string pty_;
    int port_ = -1;
};

// Builds the same 14 bytes for both transports: 4 leading bytes, 8 bytes of 0xFF, then 2 closing
// bytes.
std::string Exchange() {
    std::string s = "\xC1\xC1\xE1\x33";
    s += std::string(8, '\xFF');
    s += "\xE3\xC1";
    return s;
}

// What the chip answers to the exchange the first and the second time (one
// chip serves both transports of the program, so the second exchange finds
// it past its timing byte).
std::pair<std::string, std::string> DirectReplies() {
    sim::Ds2480bSim chip;
    chip.AddTemperature(sim::MakeRom(0x28, 4660), 21.5);
    // The first reply is taken in its own statement, so the simulator sees the two exchanges in a
    // fixed order.
    std::string first = chip.Feed(Exchange(), 1000);
    return {first, chip.Feed(Exchange(), 2000)};
}

}  // namespace

TEST(PeerProgram, ServesThePseudoTerminalAndTcpWithPasswordAndEncryption) {
    test::TempDir dir;
    // The link is dir/ttyS0. Serial address "1" reaches it through the pattern set below, because
    // port numbers map to the pattern index minus one.
    PeerProcess peer(dir.Path() + "/ttyS0");
    ASSERT_FALSE(peer.Pty().empty());
    ASSERT_GT(peer.Port(), 0);
    const auto [expected, expectedAgain] = DirectReplies();

    // The device pattern is shared by every serial channel, so it is put back to /dev/ttyS%d
    // before the TCP half of the test.
    SetSerialDevicePattern(dir.Path() + "/ttyS%d");
    TSerialChannel serial;
    serial.SetAddress("1");
    serial.Open();
    serial.WriteString(Exchange());
    std::string got;
    // The read waits up to 3000 ms for exactly the reply's length and raises on timeout.
    serial.ReadString(int32_t(expected.size()), 3000, got, true);
    EXPECT_EQ(got, expected);
    SetSerialDevicePattern("/dev/ttyS%d");

    TTCPChannel tcp;
    tcp.Encryption = true;
    tcp.SetEncryptionKey(kKey);
    tcp.SetAddress("127.0.0.1:" + std::to_string(peer.Port()));
    std::string reply;
    // The handler runs at each status change and acts only at status 2, the open state. It sends
    // the password and demands a two-byte "OK". Throwing here makes the connect fail.
    tcp.OnStatus = [&](TCustomChannel& c) {
        if (c.Status() != 2) return;
        c.WriteSecret("peer-pw");
        c.ReadString(2, 0, reply, true);
        if (reply != "OK") throw Exception("Invalid password");
    };
    // ConnectThrottled returns false while the connection is not yet open, so it is polled up to
    // 400 times, 5 ms apart.
    for (int i = 0; i < 400 && !tcp.ConnectThrottled(30000); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tcp.IsOpen());
    EXPECT_EQ(reply, "OK");
    tcp.WriteString(Exchange());
    tcp.ReadString(int32_t(expectedAgain.size()), 3000, got, true);
    EXPECT_EQ(got, expectedAgain);
}
