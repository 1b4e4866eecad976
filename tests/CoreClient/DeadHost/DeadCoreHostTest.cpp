// A core host that is gone without closing the connection (power lost, cable
// pulled): nothing more reaches the service, not even a reset. The program
// runs in a network namespace of its own, so the test can take the loopback
// interface down under an open connection and bring it up again for the
// reconnect. A command's wait for its reply has no limit of its own; the
// connection must still fail in bounded time, end the wait and reconnect.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "Namespaces.h"
#include "QuickCoreConnection.h"
#include "CoreClient/uCoreConnection.h"
#include "Foundation/TcpConnection.h"

using namespace vorlak;
using namespace vorlak::corepeer;
using namespace vorlak::gone;
using namespace std::chrono_literals;

namespace {

// The moment the core's host goes away.
enum class TGone {
    AfterTheCommandArrived,  // the core took the command in; its reply never comes
    BeforeTheCommand,        // the command is written to a host no longer there
};

struct TCase {
    const char* name;
    TGone gone;
};
void PrintTo(const TCase& c, std::ostream* os) { *os << c.name; }

class DeadCoreHost : public ::testing::TestWithParam<TCase> {
protected:
    void SetUp() override {
        if (gNamespaceError != 0) {
            GTEST_SKIP() << "no network namespace of its own: " << std::strerror(gNamespaceError);
        }
        saved_ = KeepAliveTimes();
        // a few seconds in place of two minutes
        TKeepAliveTimes quick;
        quick.IdleSeconds = 1;
        quick.IntervalSeconds = 1;
        quick.Count = 2;
        quick.UserTimeoutMs = 3000;
        SetKeepAliveTimes(quick);
        ASSERT_TRUE(SetLoopback(true));
        peer.Start();
        conn = std::make_unique<TCoreConnection>(&client);
        SetUpQuickConnection(*conn, peer.Port());
        conn->OnDisconnected = [this](const std::exception* e) {
            std::lock_guard<std::mutex> g(lock);
            causes.push_back(e ? e->what() : std::string("none"));
        };
    }
    void TearDown() override {
        if (gNamespaceError != 0) return;
        SetLoopback(true);
        if (conn) conn->WaitStop();
        conn.reset();
        peer.Stop();
        SetKeepAliveTimes(saved_);
    }
    std::vector<std::string> Causes() {
        std::lock_guard<std::mutex> g(lock);
        return causes;
    }

    TKeepAliveTimes saved_;
    TCorePeer peer;
    TVorLakTCPClient client;
    std::unique_ptr<TCoreConnection> conn;
    std::mutex lock;
    std::vector<std::string> causes;
};

TEST_P(DeadCoreHost, TheWaitEndsAndTheServiceReconnectsWhenTheHostIsBack) {
    const TCase& c = GetParam();
    peer.SetReply("Hang", ReplyPolicy::None());
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }, 10000ms));
    if (c.gone == TGone::BeforeTheCommand) {
        ASSERT_TRUE(SetLoopback(false));
    }

    enum { Waiting, Answered, Aborted, Failed };
    std::atomic<int> outcome{Waiting};
    std::thread sender([&] {
        try {
            TCommandPtr cmd = CoreClient.load()->StartCommand("Hang");
            cmd->Execute();
            outcome = Answered;
        } catch (const ESilentAbort&) {
            outcome = Aborted;
        } catch (...) {
            outcome = Failed;
        }
    });
    // on any way out: a stop ends the wait, then the sender is joined
    struct TJoin {
        std::thread& sender;
        TCoreConnection& conn;
        ~TJoin() {
            if (!sender.joinable()) return;
            conn.WaitStop();
            sender.join();
        }
    } join{sender, *conn};
    if (c.gone == TGone::AfterTheCommandArrived) {
        ASSERT_TRUE(peer.WaitForFrames("Hang", 1, 10000));
        // The core's next write carries its acknowledgement of the command:
        // once the service has read that, nothing it wrote is unacknowledged,
        // and only the probes of an idle connection can find the host gone.
        ASSERT_TRUE(peer.PushEvent(0, "Ping", ""));
        ASSERT_TRUE(WaitUntil([&] { return conn->IncomingEventCount() == 1; }, 10000ms));
        ASSERT_TRUE(SetLoopback(false));
    }

    // nothing answers any more: the connection fails on its own in a few
    // seconds, and the command's wait ends with the connection
    ASSERT_TRUE(WaitUntil([&] { return outcome != Waiting; }, 20000ms))
        << "the command still waited 20 s after the core's host was gone";
    sender.join();
    EXPECT_EQ(outcome, Aborted);
    // the waiting commands are failed first, then the loss is reported
    ASSERT_TRUE(WaitUntil([&] { return !Causes().empty() && !conn->IsOnline(); }, 10000ms));
    auto seen = Causes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].find("Connection timed out"), std::string::npos) << seen[0];

    // the host is back; its core had dropped the old connection meanwhile
    peer.CloseAbruptly();
    ASSERT_TRUE(SetLoopback(true));
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }, 20000ms));
    EXPECT_EQ(peer.Connections(), 2);
}

INSTANTIATE_TEST_SUITE_P(Gone, DeadCoreHost,
                         ::testing::Values(TCase{"AfterTheCommandArrived", TGone::AfterTheCommandArrived},
                                           TCase{"BeforeTheCommand", TGone::BeforeTheCommand}),
                         [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // before any thread of the program exists, so that every later one is in them
    if (::unshare(CLONE_NEWNET) != 0) {
        gNamespaceError = errno;
        gResolverError = errno;
    } else {
        gResolverError = UseSilentNameServer();
    }
    return RUN_ALL_TESTS();
}
