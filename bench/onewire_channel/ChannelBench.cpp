// Round trips of a short command and its reply through the byte channels, the
// way the line driver uses them (Write, then ReadExact of the reply):
//  - serial channel over a pseudo-terminal whose echo peer paces every byte at
//    9600 baud in both directions: floor = (command bytes + 1) x 1.042 ms;
//  - TCP channel on loopback, clear and with AES-CFB-128.
// Prints the mean per round trip and, for the paced line, the ratio to the floor.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "Ds2480bTransport.h"
#include "SerialChannel.h"
#include "SocketChannel.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

double RoundTrips(TCustomChannel& ch, int commandBytes, int rounds) {
    std::string cmd(size_t(commandBytes), '\x55');
    std::string reply;
    auto start = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        ch.WriteString(cmd);
        ch.ReadString(commandBytes, 2000, reply, true);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
    const double byteMs = 10.0 * 1000.0 / 9600.0;
    char tmpl[] = "/tmp/owcbenchXXXXXX";
    std::string dir = ::mkdtemp(tmpl);
    {
        peer::PeerOptions o;
        o.pace = true;
        peer::PtyPeer line(peer::EchoModel(), o);
        std::filesystem::create_symlink(line.SlavePath(), dir + "/ttyS0");
        SetSerialDevicePattern(dir + "/ttyS%d");
        TSerialChannel ch;
        ch.SetAddress("1");
        ch.Open();
        std::printf("serial channel, pty paced at 9600 baud (echo peer):\n");
        for (int n : {1, 2, 9, 32}) {
            int rounds = n < 9 ? 400 : 100;
            double ms = RoundTrips(ch, n, rounds);
            // the peer answers each byte as it arrives: the last reply byte is on
            // the line one byte time after the last command byte
            double floor = (n + 1) * byteMs;
            std::printf("  %2d-byte command + %2d-byte reply: %7.3f ms per round trip, floor %7.3f ms, ratio %.3f\n",
                        n, n, ms, floor, ms / floor);
        }
    }
    {
        peer::PtyPeer line(peer::EchoModel());
        std::filesystem::create_symlink(line.SlavePath(), dir + "/ttyS1");
        SetSerialDevicePattern(dir + "/ttyS%d");
        TSerialChannel ch;
        ch.SetAddress("2");
        ch.Open();
        std::printf("serial channel, pty without pacing (echo peer):\n");
        for (int n : {1, 9}) std::printf("  %2d bytes each way: %7.1f us per round trip\n", n, RoundTrips(ch, n, 1000) * 1000.0);
    }
    for (bool encrypted : {false, true}) {
        peer::TcpPeerOptions t;
        t.exchange = false;
        if (encrypted) t.keyText = "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF";
        peer::TcpPeer p(peer::EchoModel(), t);
        TTCPChannel ch;
        ch.Encryption = encrypted;
        if (encrypted) ch.SetEncryptionKey(t.keyText);
        ch.SetAddress("127.0.0.1:" + std::to_string(p.Port()));
        while (!ch.ConnectThrottled(30000)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::printf("TCP channel on loopback, %s:\n", encrypted ? "AES-CFB-128" : "clear");
        for (int n : {1, 9, 160}) {
            double ms = RoundTrips(ch, n, 2000);
            std::printf("  %3d bytes each way: %7.1f us per round trip\n", n, ms * 1000.0);
        }
    }
    std::filesystem::remove_all(dir);
    return 0;
}
