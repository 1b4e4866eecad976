// The socket layer against real loopback sockets: error texts, the count of
// connecting sockets, connect results, bounded sends and receives.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Sockets/uCrtSock.h"
#include "TestSupport.h"
#include "testutil/Loopback.h"

using namespace vorlak;

namespace {

// A listening loopback socket; Backlog 0 with its queue filled makes new connects hang.
class Listener {
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, which is then read back
    // with getsockname.
    explicit Listener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd_, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() {
        for (int c : accepted_) ::close(c);
        ::close(fd_);
    }
    uint16_t Port() const { return port_; }
    // Accepted descriptors are kept and closed by the destructor, even when a test only passes one
    // on.
    int Accept() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        accepted_.push_back(c);
        return c;
    }
    int Fd() const { return fd_; }

private:
    int fd_;
    uint16_t port_;
    std::vector<int> accepted_;
};

// Makes up to 200 checks with a wait argument of 10 each. It returns false if the connect never
// completes.
bool WaitConnected(TCrtSocket& s) {
    for (int i = 0; i < 200; ++i) {
        if (s.AsyncCheckConnected(10)) return true;
    }
    return false;
}

}  // namespace

// Codes in the 10000 range map to fixed texts, and the prefix flag adds "Socket Error ". An
// unknown code keeps the number and gets an empty text.
TEST(SocketErrorText, TableTextsWithAndWithoutPrefix) {
    struct Case {
        int32_t code;
        bool prefix;
        const char* text;
    } cases[] = {
        {10061, true, "Socket Error #10061: Connection refused."},
        {10061, false, "#10061: Connection refused."},
        {10060, true, "Socket Error #10060: Connection timed out."},
        {10035, true, "Socket Error #10035: Operation would block."},
        {10066, true, "Socket Error #10066: Directory not empty"},
        {10004, false, "#10004: Interrupted system call."},
        {12345, true, "Socket Error #12345: "},
    };
    for (const auto& c : cases) EXPECT_EQ(SocketErrorText(c.code, c.prefix), c.text) << c.code;
}

// Each errno value has a fixed Winsock-style number that the error texts and Code() use.
TEST(SocketErrorText, ErrnoMapsToWinsockNumbers) {
    struct Case {
        int err;
        int32_t code;
    } cases[] = {{ECONNREFUSED, 10061}, {ETIMEDOUT, 10060}, {EAGAIN, 10035},    {EINPROGRESS, 10036},
                 {ENETUNREACH, 10051},  {ECONNRESET, 10054}, {EHOSTUNREACH, 10065}, {EADDRINUSE, 10048},
                 {EISCONN, 10056},      {ENOTCONN, 10057}};
    for (const auto& c : cases) EXPECT_EQ(ErrnoToSocketError(c.err), c.code) << c.err;
}

TEST(ECrtSocket, MessagesOfTheThreeConstructors) {
    EXPECT_STREQ(ECrtSocket("plain text").what(), "plain text");
    EXPECT_STREQ(ECrtSocket::CreateCode(10061).what(), "Socket Error #10061: Connection refused.");
    // For a negative code, its absolute value and text are added in parentheses after the
    // formatted message. A zero code gives the formatted message alone.
    EXPECT_STREQ(ECrtSocket::CreateFmtCode(-10047, "Failed to create socket for %s:%d", "h", 1).what(),
                 "Failed to create socket for h:1 (#10047: Address family not supported by protocol family.)");
    EXPECT_STREQ(ECrtSocket::CreateFmtCode(0, "Failed to create socket for %s:%d", "h", 1).what(),
                 "Failed to create socket for h:1");
}

TEST(SockAddrLength, ByFamily) {
    TSockAddr a = {};
    a.sa.sa_family = AF_INET;
    // 16 is the size of an IPv4 address structure and 28 that of an IPv6 one. An unknown family
    // gives 0.
    EXPECT_EQ(SockAddrLength(a), 16);
    a.sa.sa_family = AF_INET6;
    EXPECT_EQ(SockAddrLength(a), 28);
    a.sa.sa_family = 0;
    EXPECT_EQ(SockAddrLength(a), 0);
}

TEST(ResolveHostIPv4, NumericAndUnknownHosts) {
    EXPECT_EQ(ResolveHostIPv4("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(ResolveHostIPv4("localhost"), "127.0.0.1");
    try {
        // The .invalid domain is reserved and never resolves, so this failure does not depend on
        // the network.
        ResolveHostIPv4("no-such-host.invalid");
        FAIL() << "resolved a name that does not exist";
    } catch (const ECrtSocket& e) {
        EXPECT_STREQ(e.what(), "Failed to resolve host name");
    }
}

// ConnectingSockets is a shared count of pending connects. Each ConnectAsync adds one, and a Close
// or a completed connect removes it. Comparisons are made against the value before the test, since
// other sockets may be counted.
TEST(TCrtSocket, PendingConnectsAreCountedUntilSettled) {
    Listener l;
    int32_t before = ConnectingSockets.load();
    auto a = std::make_unique<TCrtSocket>();
    auto b = std::make_unique<TCrtSocket>();
    a->ConnectAsync("127.0.0.1", l.Port(), 0);
    b->ConnectAsync("127.0.0.1", l.Port(), 0);
    EXPECT_TRUE(a->IsConnecting());
    EXPECT_EQ(ConnectingSockets.load(), before + 2);
    a->Close(false);
    EXPECT_EQ(ConnectingSockets.load(), before + 1);
    EXPECT_TRUE(WaitConnected(*b));
    EXPECT_FALSE(b->IsConnecting());
    EXPECT_EQ(ConnectingSockets.load(), before);
}

TEST(TCrtSocket, RefusedConnectRaisesTheWinsockText) {
    // The reserved port has no listener, so the connect is refused at once and does not wait out
    // ConnectTimeout.
    testutil::TReservedPort closed;
    uint16_t port = closed.Port();
    TCrtSocket s;
    s.ConnectTimeout = 2000;
    try {
        s.Connect("127.0.0.1", port, 0);
        FAIL() << "connected to a closed port";
    } catch (const ECrtSocket& e) {
        EXPECT_STREQ(e.what(), "Socket Error #10061: Connection refused.");
        EXPECT_EQ(e.Code(), 10061);
    }
    // A refused connect must also leave the pending count, or the shared count would drift.
    EXPECT_FALSE(s.IsConnecting());
}

TEST(TCrtSocket, ReceiveWithNothingPendingReturnsAtOnceAndCountsBytes) {
    Listener l;
    TCrtSocket s;
    s.ConnectTimeout = 2000;
    ASSERT_TRUE(s.Connect("127.0.0.1", l.Port(), 0));
    int peer = l.Accept();
    uint8_t buf[16];
    // With nothing pending, Receive returns 0 without blocking; WaitReadable is what waits.
    EXPECT_EQ(s.Receive(buf, sizeof buf), 0);
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    ASSERT_TRUE(s.WaitReadable(2000));
    EXPECT_EQ(s.Receive(buf, sizeof buf), 3);
    // BytesReceived and BytesSent add up the payload bytes moved through this socket.
    EXPECT_EQ(s.BytesReceived, 3);
    s.Send("hello", 5);
    EXPECT_EQ(s.BytesSent, 5);
    char got[8] = {};
    EXPECT_EQ(::recv(peer, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");
}

// A zero-byte read after the peer closes raises "Connection closed gracefully" and closes the
// socket, so Handle() becomes -1.
TEST(TCrtSocket, PeerCloseIsAGracefulCloseError) {
    Listener l;
    TCrtSocket s;
    s.ConnectTimeout = 2000;
    ASSERT_TRUE(s.Connect("127.0.0.1", l.Port(), 0));
    ::close(l.Accept());
    ASSERT_TRUE(s.WaitReadable(2000));
    uint8_t buf[4];
    try {
        s.Receive(buf, sizeof buf);
        FAIL() << "no error after the peer closed";
    } catch (const ECrtSocket& e) {
        EXPECT_STREQ(e.what(), "Connection closed gracefully");
    }
    EXPECT_EQ(s.Handle(), -1);
}

TEST(TCrtSocket, SendThatCannotProgressEndsWithATimeout) {
    Listener l;
    TCrtSocket s;
    s.ConnectTimeout = 2000;
    s.SendTimeout = 200;
    ASSERT_TRUE(s.Connect("127.0.0.1", l.Port(), 0));
    int peer = l.Accept();  // never reads
    // Small buffers on both ends, with a peer that never reads, make the 16 MB send stall early.
    // SendTimeout, at 200, then ends it with the 10060 text and closes the socket.
    int small = 4096;
    ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(s.Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<uint8_t> big(16 * 1024 * 1024, 0x55);
    try {
        s.Send(big.data(), uint32_t(big.size()));
        FAIL() << "a send to a peer that never reads finished";
    } catch (const ECrtSocket& e) {
        EXPECT_STREQ(e.what(), "Socket Error #10060: Connection timed out.");
    }
    EXPECT_EQ(s.Handle(), -1);
    // BytesSent counts only what went out before the stall.
    EXPECT_LT(s.BytesSent, int64_t(big.size()));
}

TEST(TCrtSocket, PendingConnectIsGivenUpAfterConnectTimeout) {
    // A listener whose queue is full: the kernel drops further connection
    // requests, so a connect stays pending (for minutes, left alone).
    Listener l(0);
    std::vector<std::unique_ptr<TCrtSocket>> fillers;
    // Four pending connects are meant to fill the backlog-0 queue, so the next connect stays
    // pending.
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<TCrtSocket>());
        fillers.back()->ConnectAsync("127.0.0.1", l.Port(), 0);
    }
    test::ManualTicks ticks;
    TCrtSocket s;
    s.ConnectTimeout = 5000;
    s.ConnectAsync("127.0.0.1", l.Port(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bool connected = s.AsyncCheckConnected(0);
    // Some kernels accept anyway; the test is skipped then, since the timeout path cannot be
    // reached.
    if (connected) GTEST_SKIP() << "the kernel accepted the connect despite the full queue";
    EXPECT_TRUE(s.IsConnecting());
    // The manual clock moves the connect's age to exactly 5000, which is not over the limit; one
    // more tick is.
    ticks.Advance(5000);
    EXPECT_FALSE(s.AsyncCheckConnected(0));  // exactly the limit: not yet over
    ticks.Advance(1);
    int32_t before = ConnectingSockets.load();
    try {
        s.AsyncCheckConnected(0);
        FAIL() << "the pending connect was not given up";
    } catch (const ECrtSocket& e) {
        EXPECT_STREQ(e.what(), "Socket Error #10060: Connection timed out.");
    }
    EXPECT_EQ(s.Handle(), -1);
    // Giving up closes the socket and takes it out of the pending count.
    EXPECT_EQ(ConnectingSockets.load(), before - 1);
}

TEST(ResolveAddress, SpecialHostsResolveOnlyTheService) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    TSockAddr a;
    ASSERT_EQ(ResolveAddress("0.0.0.0", "4701", hints, a), 0);
    EXPECT_EQ(a.in4.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(ntohs(a.in4.sin_port), 4701);
    ASSERT_EQ(ResolveAddress("127.0.0.1", "10001", hints, a), 0);
    EXPECT_EQ(a.in4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohs(a.in4.sin_port), 10001);
    ASSERT_EQ(ResolveAddressEx(a, "192.0.2.7", "99", AF_INET, 0, SOCK_STREAM, true), 0);
    char text[32];
    EXPECT_STREQ(inet_ntop(AF_INET, &a.in4.sin_addr, text, sizeof text), "192.0.2.7");
    EXPECT_NE(ResolveAddress("no-such-host.invalid", "1", hints, a), 0);
    // A failed resolve zeroes the address, so its family is 0 and its length 0.
    EXPECT_EQ(SockAddrLength(a), 0);  // zeroed on failure
}

TEST(TCrtSocket, AttachedSocketSendsAndSetsOptions) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    TCrtSocket s;
    s.BytesSent = 7;
    // Attaching resets the byte counters, so the 7 set above is gone.
    s.AttachHandle(pair[0]);
    EXPECT_EQ(s.BytesSent, 0);
    // A socket that already holds a handle refuses a second one with EBugCheckError.
    EXPECT_THROW(s.AttachHandle(pair[1]), EBugCheckError);
    s.SetOption(SO_SNDBUF, 8192);
    s.Send("ab", 2);
    char got[2];
    EXPECT_EQ(::recv(pair[1], got, 2, 0), 2);
    EXPECT_THROW(s.SetOption(-12345, 1), ECrtSocket);  // an unknown option closes the socket
    EXPECT_EQ(s.Handle(), -1);
    ::close(pair[1]);
}
