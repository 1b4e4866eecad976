// A name server that never answers: a host name is looked up, and the
// resolver waits its own time-out for each of its servers before it gives
// up. A stop, an abort of the connect and the connect's time limit must
// each end that wait as they end the connect itself, not after it.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "CorePeer.h"
#include "Namespaces.h"
#include "QuickCoreConnection.h"
#include "CoreClient/uCoreConnection.h"
#include "Foundation/TcpConnection.h"
#include "Sockets/uCrtSock.h"

using namespace vorlak;
using namespace vorlak::corepeer;
using namespace vorlak::gone;
using namespace std::chrono_literals;

namespace {

using TClock = std::chrono::steady_clock;

// A UDP socket on the name server's port that takes the queries in and answers none.
class SilentNameServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (gResolverError != 0) GTEST_SKIP() << "no resolver file of its own: " << std::strerror(gResolverError);
        ASSERT_TRUE(SetLoopback(true));
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }
    // True once a query has reached the server: the lookup is under way.
    bool QueryArrived(int limitMs = 10000) {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, limitMs) == 1;
    }

    int fd_ = -1;
};

// Who connects: the services' own connect, or the socket class of the 1-Wire
// TCP channels; and what ends the look-up: the connect's time limit, or an
// abort from another thread (the abort flag, or the socket's wake descriptor).
enum class TWay { ConnectSocket, CrtSocket };
enum class TEnd { Limit, Abort };
struct TCase {
    const char* name;
    TWay way;
    TEnd end;
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

class SilentNameServerConnect : public SilentNameServer, public ::testing::WithParamInterface<TCase> {};

TEST_P(SilentNameServerConnect, TheLookupEndsWithTheConnect) {
    const TCase& c = GetParam();
    const int32_t limitMs = c.end == TEnd::Limit ? 500 : 0;
    std::atomic<bool> abort{false};
    int wake = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    enum { Waiting, Connected, TimedOut, Aborted, Other };
    std::atomic<int> outcome{Waiting};
    std::string other;
    auto start = TClock::now();
    std::thread connector([&] {
        try {
            if (c.way == TWay::ConnectSocket) {
                ::close(ConnectSocket(SilentName(c.name), 1, limitMs, &abort));
            } else {
                TCrtSocket socket;
                socket.WakeFd = wake;
                socket.ConnectTimeout = uint16_t(limitMs);
                socket.Connect(SilentName(c.name), 1, 0);
            }
            outcome = Connected;
        } catch (const EConnectTimeout&) {
            outcome = TimedOut;
        } catch (const ESocketError& e) {
            other = e.what();
            outcome = e.LastError() == wsaECONNABORTED ? Aborted : Other;
        } catch (const ECrtSocket& e) {
            other = e.what();
            outcome = e.Code() == WSAETIMEDOUT ? TimedOut : e.Code() == 10004 ? Aborted : Other;
        } catch (const std::exception& e) {
            other = e.what();
            outcome = Other;
        }
    });
    bool asked = QueryArrived();
    if (c.end == TEnd::Abort) {
        start = TClock::now();
        abort = true;
        uint64_t one = 1;
        EXPECT_EQ(::write(wake, &one, sizeof one), ssize_t(sizeof one));
    }
    connector.join();
    ::close(wake);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
    ASSERT_TRUE(asked) << "the name server was never asked";
    EXPECT_EQ(outcome, c.end == TEnd::Limit ? TimedOut : Aborted) << "ended by: " << other;
    // the resolver alone would have waited kResolverWaitSeconds
    EXPECT_LT(took, 3000ms);
}

INSTANTIATE_TEST_SUITE_P(Gone, SilentNameServerConnect,
                         ::testing::Values(TCase{"Limit", TWay::ConnectSocket, TEnd::Limit},
                                           TCase{"Abort", TWay::ConnectSocket, TEnd::Abort},
                                           TCase{"ChannelSocketLimit", TWay::CrtSocket, TEnd::Limit},
                                           TCase{"ChannelSocketWake", TWay::CrtSocket, TEnd::Abort}),
                         [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

// The name look-up threads of this process that still run.
int LookUpThreads() {
    int n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "name look-up";
    }
    return n;
}

// Attempt after attempt gives up on a look-up that the resolver holds: every
// later attempt waits for the thread already asking instead of starting one
// more, so a resolver that hangs for days does not pile up a thread for each
// retry of the core or of an adapter.
TEST_F(SilentNameServer, AttemptsThatGiveUpShareOneLookUpThread) {
    // what earlier tests in this process left asking ends within the resolver's wait
    ASSERT_TRUE(WaitUntil([] { return LookUpThreads() == 0; }, std::chrono::seconds(kResolverWaitSeconds + 4)));
    for (int attempt = 0; attempt < 5; ++attempt)
        EXPECT_THROW(::close(ConnectSocket(SilentName("shared"), 1, 200)), EConnectTimeout) << "attempt " << attempt;
    // each attempt gave up after 0.2 s, long before the resolver's own wait ends
    const int threads = LookUpThreads();
    ASSERT_TRUE(QueryArrived()) << "the name server was never asked";
    EXPECT_EQ(threads, 1);
}

// A stop check that fails ends the call and leaves the look-up to run out,
// as a give-up does: the thread ends on its own once the resolver gives up,
// and takes nothing down with it.
TEST_F(SilentNameServer, AStopCheckThatFailsLeavesTheLookUpToRunOut) {
    ASSERT_TRUE(WaitUntil([] { return LookUpThreads() == 0; }, std::chrono::seconds(kResolverWaitSeconds + 4)));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    auto failingCheck = []() -> bool { throw std::runtime_error("the stop check failed"); };
    EXPECT_THROW(LookUpHost(SilentName("failing"), "1", hints, 0, failingCheck), std::runtime_error);
    ASSERT_TRUE(QueryArrived()) << "the name server was never asked";
    EXPECT_EQ(LookUpThreads(), 1);
    EXPECT_TRUE(WaitUntil([] { return LookUpThreads() == 0; }, std::chrono::seconds(kResolverWaitSeconds + 4)));
}

TEST_F(SilentNameServer, AStopDuringTheLookupEnds) {
    TVorLakTCPClient client;
    TCoreConnection conn(&client);
    SetUpQuickConnection(conn, 1);
    conn.Host = kSilentName;
    conn.Start();
    ASSERT_TRUE(QueryArrived()) << "the core connection never looked its host up";
    auto start = TClock::now();
    conn.WaitStop();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - start);
    // the stop's grace (1 s here), then the abort ends the lookup
    EXPECT_LT(took, 3000ms);
}

}  // namespace
