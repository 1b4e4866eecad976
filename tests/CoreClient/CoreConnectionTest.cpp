// The core polling thread against the simulated core over a real loopback
// socket: pushed commands and their results, events, forwarded commands,
// keepalive and reconnect timing under an injected clock, bad input, stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "QuickCoreConnection.h"
#include "CoreClient/ClientProtocol.h"
#include "CoreClient/uCoreConnection.h"
#include "Foundation/BaseProtocol.h"
#include "Foundation/CodePage.h"
#include "testutil/NoNewThreads.h"

using namespace vorlak;
using namespace vorlak::corepeer;
using namespace std::chrono_literals;

namespace {

std::atomic<uint32_t> gFakeTick{1000000};
uint32_t FakeTick() { return gFakeTick.load(); }

// Injected clock: time moves only when the test says so.
struct FakeClock {
    FakeClock() { SetTickSource(FakeTick); }
    ~FakeClock() { SetTickSource(nullptr); }
    void Advance(uint32_t ms) { gFakeTick += ms; }
};

std::string Str(const std::string& s) {
    TBufferProtocol b(32);
    b.WriteString(s);
    return b.Bytes();
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Another thread that sends a command with a 20 s limit and waits for it,
// as the sync service sends its confirmations.
class TimedSender {
public:
    explicit TimedSender(const char* name)
        : thread_([this, name] {
              TCommandPtr c = CoreClient.load()->StartCommand(name);
              c->Timeout = 20000;
              try {
                  c->Execute();
                  outcome_ = "answered";
              } catch (const std::exception& e) {
                  outcome_ = ExceptionClassName(e);
              }
              TServiceCommand::Finish(c);
          }) {}
    ~TimedSender() {
        if (thread_.joinable()) thread_.join();
    }
    // How the command ended ("answered" or the exception's class), once it has.
    std::string Outcome() {
        if (thread_.joinable()) thread_.join();
        return outcome_;
    }

private:
    std::string outcome_;
    std::thread thread_;
};

class CoreConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        peer.Start();
        conn = std::make_unique<TCoreConnection>(&client);
        SetUpQuickConnection(*conn, peer.Port());
        conn->RegisterEventsOnline = true;
        conn->OnDisconnected = [this](const std::exception* e) {
            std::lock_guard<std::mutex> g(lock);
            causes.push_back(e ? ExceptionClassName(*e) + ": " + e->what() : std::string("none"));
        };
    }
    void TearDown() override {
        conn.reset();
        peer.Stop();
    }
    // The service thread's part: hand incoming items over until pred holds.
    bool PumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
        return WaitUntil([&] {
            if (conn->IsOnline()) conn->ProcessIncoming();
            return pred();
        }, limit);
    }
    std::vector<std::string> Causes() {
        std::lock_guard<std::mutex> g(lock);
        return causes;
    }

    TCorePeer peer;
    TVorLakTCPClient client;
    std::unique_ptr<TCoreConnection> conn;
    std::mutex lock;
    std::vector<std::string> causes;
};

}  // namespace

TEST_F(CoreConnectionTest, PushedCommandsAnsweredInOrderWithTheirResults) {
    conn->RegisterCommand("Echo", [](pVorCommand c) {
        std::string s = c->Params.ReadString();
        c->Reply.WriteString(s + "!");
    });
    conn->RegisterCommand("Quiet", [](pVorCommand) {});
    conn->RegisterCommand("Fail", [](pVorCommand) { throw Exception("it broke"); });
    std::vector<int64_t> users;
    conn->RegisterCommand("Echo", [&](pVorCommand c) { users.push_back(c->UserId); });  // second handler, same record
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));

    ASSERT_TRUE(peer.PushBatch({{true, 0, 42, "Echo", Str("a")},
                                {true, 0, 43, "Nobody", ""},
                                {true, 5, 44, "Quiet", ""},
                                {true, 0, 45, "Fail", ""}}));
    ASSERT_TRUE(PumpUntil([&] { return peer.Returns().size() == 4; }));
    auto r = peer.Returns();
    EXPECT_EQ(r[0].commandName, "Echo");
    EXPECT_EQ(r[0].result.kind, 1);
    EXPECT_EQ(r[0].result.data, Str("a!"));
    EXPECT_EQ(r[1].result.kind, 3);
    EXPECT_EQ(r[1].result.error, "Unknown command: \"Nobody\"!");
    EXPECT_EQ(r[2].result.kind, 0);
    EXPECT_EQ(r[3].result.kind, 3);
    EXPECT_EQ(r[3].result.error, "it broke");
    EXPECT_EQ(users, std::vector<int64_t>{42});
    EXPECT_TRUE(peer.Violations().empty());
}

TEST_F(CoreConnectionTest, EventsReachHandlersByNameAndSenderAndMayStayQueued) {
    std::vector<std::string> seen;
    int offered = 0;
    conn->RegisterEvent("Ping", 4, [&](pVorEvent e) { seen.push_back("4:" + e->Data.ReadString()); });
    conn->RegisterEvent("Ping", 5, [&](pVorEvent e) { seen.push_back("5:" + e->Data.ReadString()); });
    conn->RegisterEvent("Later", 4, [&](pVorEvent e) {
        if (++offered < 3) e->Handled = false;
        else seen.push_back("later");
    });
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    // subscriptions: each distinct pair once, in registration order
    ASSERT_TRUE(WaitUntil([&] { return peer.Subscriptions().size() == 3; }));
    EXPECT_EQ(peer.Subscriptions()[0], (std::pair<uint8_t, std::string>{4, "Ping"}));

    ASSERT_TRUE(peer.PushBatch({{false, 4, 0, "Later", ""},
                                {false, 4, 0, "Ping", Str("a")},
                                {false, 7, 0, "Ping", Str("nobody")},
                                {false, 5, 0, "Ping", Str("b")}}));
    ASSERT_TRUE(PumpUntil([&] { return seen.size() == 3; }));
    EXPECT_EQ(seen, (std::vector<std::string>{"4:a", "5:b", "later"}));
    EXPECT_EQ(offered, 3);
    EXPECT_EQ(conn->IncomingEventCount(), 0u);
}

TEST_F(CoreConnectionTest, CommandsRepliesErrorsAndForwarding) {
    peer.SetReply("Ask", ReplyPolicy::Data("xyz"));
    peer.SetReply("Bad", ReplyPolicy::Fail("no way"));
    peer.SetReply("Paradox", ReplyPolicy::Data("fw"));
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));

    TServiceCommander* cc = CoreClient.load();
    ASSERT_NE(cc, nullptr);
    {
        TCommandPtr c = cc->StartCommand("Ask");
        c->WriteInteger(5);
        EXPECT_EQ(c->Execute().Bytes(), "xyz");
        TServiceCommand::Finish(c);
    }
    {
        TCommandPtr c = cc->StartCommand("Plain");
        EXPECT_EQ(c->Execute().GetSize(), 0);
    }
    {
        TCommandPtr c = cc->StartCommand("Bad");
        try {
            c->Execute();
            FAIL();
        } catch (const EVorReplyError& e) {
            EXPECT_STREQ(e.what(), "no way");
        }
    }
    {
        TServiceCommander fw(4);
        TCommandPtr c = fw.StartCommand("Paradox");
        c->WriteByte(1);
        EXPECT_EQ(c->Execute().Bytes(), "fw");
    }
    {
        TCommandPtr c = cc->StartCommand("NeverExecuted");
        c->WriteByte(9);
        // dropped unexecuted: Finish sends it
    }
    TEventPtr ev = cc->StartEvent("Hello");
    ev->WriteByte(3);
    TServiceEvent::Send(std::move(ev));
    ASSERT_TRUE(peer.WaitForFrames("Hello", 1));
    auto fwd = peer.Frames("Paradox");
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].target, 4);
    EXPECT_EQ(peer.Frames("NeverExecuted").size(), 1u);
    EXPECT_EQ(peer.Frames("Hello")[0].payload, std::string(1, '\3'));
}

TEST_F(CoreConnectionTest, QueueingBeforeLoginFailsWithNeprisijungta) {
    TServiceCommander cc;
    TCommandPtr c = cc.StartCommand("X");
    try {
        c->Execute();
        FAIL();
    } catch (const EDisplayError& e) {
        EXPECT_EQ(std::string(e.what()), Ansi("Neprisijungta!"));
    }
    TEventPtr ev = cc.StartEvent("E");
    EXPECT_THROW(TServiceEvent::Send(std::move(ev)), EDisplayError);
}

TEST_F(CoreConnectionTest, KeepaliveAfterIdleTimeAndTimeoutClosesWithoutQuit) {
    FakeClock clock;
    SetUp();  // a new connection object: its keepalive clock starts on the fake clock
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(peer.CountFrames("Keepalive"), 0u);
    clock.Advance(30000);  // not more than 30 s yet
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(peer.CountFrames("Keepalive"), 0u);
    clock.Advance(1);
    // (the peer's own waits run on the injected clock too: wait on real time here)
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Keepalive") == 1; }));
    {
        // A command still goes through (and leaves the same send time).
        TCommandPtr c = CoreClient.load()->StartCommand("Plain");
        c->Execute();
        TServiceCommand::Finish(c);
    }
    {
        // The pass takes the keepalive's end time after its reply, and it may
        // have written the command in the same flush, after that reply. A pass
        // holds the client throughout: once it is free here, that pass is over
        // and its end time taken, so the next advance cannot come first.
        std::lock_guard<TVorLakTCPClient> g(client);
    }
    EXPECT_TRUE(conn->IsOnline()) << (Causes().empty() ? "" : Causes()[0]);

    // Unanswered: the limit runs from the write, and only the 20 s past it end the connection.
    peer.SetReply("Keepalive", ReplyPolicy::None());
    clock.Advance(30001);
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Keepalive") == 2; }));
    std::this_thread::sleep_for(100ms);
    clock.Advance(20000);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(conn->IsOnline());
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return !Causes().empty(); }));
    EXPECT_EQ(Causes()[0], "EVorCommandTimeout: ");
    EXPECT_EQ(peer.CountFrames("Quit"), 0u);
}

// A command that another thread sends with a time limit (as the sync
// service confirms its deliveries) and that the core leaves unanswered: its
// reply is still owed, and once the one-byte ids come round a later command
// would take it for its own. The connection ends as for the poll's own
// keepalive, and nothing written behind the command goes out on it.
TEST_F(CoreConnectionTest, CommandOfAnotherThreadUnansweredWithinItsLimitClosesWithoutQuit) {
    FakeClock clock;
    SetUp();
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    peer.SetReply("Keepalive", ReplyPolicy::None());
    TimedSender sender("Keepalive");
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Keepalive") == 1; }));
    // queued behind the unanswered command: never written on this connection
    TEventPtr ev = CoreClient.load()->StartEvent("Behind");
    TServiceEvent::Send(std::move(ev));
    std::this_thread::sleep_for(100ms);
    clock.Advance(20001);
    EXPECT_EQ(sender.Outcome(), "EVorCommandTimeout");
    ASSERT_TRUE(WaitUntil([&] { return !Causes().empty(); }));
    EXPECT_EQ(Causes()[0], "EVorCommandTimeout: ");
    EXPECT_EQ(peer.CountFrames("Quit"), 0u);
    EXPECT_EQ(peer.CountFrames("Behind"), 0u);
}

// Another thread's command with a time limit is queued while the service
// loads, so it goes out ahead of the login's own event registration, and the
// core leaves it unanswered: the attempt fails and is retried; it is not a
// fatal error that stops the service.
TEST_F(CoreConnectionTest, CommandUnansweredWhileLoggingInFailsTheAttemptAndItIsRetried) {
    FakeClock clock;
    SetUp();
    conn->RegisterEvent("Ping", 4, [](pVorEvent) {});  // going online registers for it
    peer.SetReply("Slow", ReplyPolicy::None());
    std::atomic<bool> queued{false};
    std::atomic<int> loads{0};
    std::unique_ptr<TimedSender> sender;
    conn->OnReplyWait = [&] { queued = true; };  // the sender waits: its command is in the queue
    conn->OnConnected = [&] {
        if (loads.fetch_add(1) == 0) {
            sender = std::make_unique<TimedSender>("Slow");
            while (!queued.load()) std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Slow") == 1; }));
    std::this_thread::sleep_for(50ms);
    clock.Advance(20001);
    EXPECT_EQ(sender->Outcome(), "EVorCommandTimeout");
    ASSERT_TRUE(WaitUntil([&] { return !Causes().empty(); }));
    EXPECT_EQ(Causes()[0], "EVorCommandTimeout: ");
    EXPECT_FALSE(conn->Terminated());
    clock.Advance(60000);  // past the retry interval
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline() && loads.load() == 2; })) << Causes().back();
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_EQ(peer.CountFrames("Quit"), 0u);
}

TEST_F(CoreConnectionTest, KeepaliveLimitCountsFromItsWriteNotFromItsQueueing) {
    FakeClock clock;
    SetUp();
    conn->PollWait = 60000;  // passes only when woken
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    std::this_thread::sleep_for(50ms);
    peer.SetReply("Slow", ReplyPolicy::After(25000));  // the peer waits on the same injected clock
    clock.Advance(30001);                               // a keepalive is due at the next pass
    std::atomic<bool> done{false};
    std::thread sender([&] {
        TCommandPtr c = CoreClient.load()->StartCommand("Slow");
        c->Execute();  // wakes the pass: "Slow" is written first, the keepalive queued behind it
        done = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Slow") == 1; }));
    std::this_thread::sleep_for(50ms);
    clock.Advance(25001);  // "Slow" is answered 25 s after the keepalive was queued
    ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
    sender.join();
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Keepalive") == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(conn->IsOnline());
    EXPECT_TRUE(Causes().empty()) << Causes()[0];
}

TEST_F(CoreConnectionTest, LostConnectionWaitsTheRandomDelayFirst) {
    FakeClock clock;
    SetUp();
    conn->RandomDigit = [] { return 3; };
    conn->Timings.LostDelayBase = 10000;
    conn->Timings.LostDelayStep = 1000;
    conn->SetRetryInterval(10000);
    conn->Start();
    // the first attempt after start-up comes at once
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    peer.CloseAbruptly();
    ASSERT_TRUE(WaitUntil([&] { return !Causes().empty(); }));
    // (the cause is reported just before the state leaves online)
    EXPECT_TRUE(WaitUntil([&] { return !conn->IsOnline(); }));
    // the delay runs from the moment the thread starts waiting, so the clock moves only after that
    ASSERT_TRUE(WaitUntil([&] { return conn->State() == csConnecting; }));
    clock.Advance(10000 + 3000 - 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer.Connections(), 1);
    clock.Advance(1);
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(CoreConnectionTest, CoreQuitFromTheCoreOnlyDisconnectsWithQuit) {
    std::vector<std::string> order;
    conn->RegisterEvent("CoreQuit", 0, [&](pVorEvent e) { order.push_back("quit:" + e->Data.ReadString()); });
    conn->RegisterCommand("Cmd", [&](pVorCommand) { order.push_back("cmd"); });
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));

    // from another sender: an ordinary event, the connection stays
    ASSERT_TRUE(peer.PushCoreQuit("fake", false, 5));
    ASSERT_TRUE(peer.PushCommand(0, 1, "Cmd", ""));
    ASSERT_TRUE(PumpUntil([&] { return peer.Returns().size() == 1; }));
    EXPECT_TRUE(conn->IsOnline());
    EXPECT_FALSE(conn->CoreQuitReceived());

    // from the core: the hand-over stops before the queued command, "Quit" goes out
    ASSERT_TRUE(peer.PushBatch({MakeCoreQuit("maintenance", true), {true, 0, 2, "Cmd", ""}}));
    ASSERT_TRUE(PumpUntil([&] { return !Causes().empty(); }));
    EXPECT_EQ(Causes()[0], "ECoreDisconnectError: maintenance");
    EXPECT_EQ(order, (std::vector<std::string>{"cmd", "quit:maintenance"}));
    ASSERT_TRUE(peer.WaitFor([&] { return peer.CountFrames("Quit") == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 2 && conn->IsOnline(); }));
    // the peer settles a closed connection's count before it accepts the next one
    EXPECT_EQ(peer.UnansweredAtClose(), 1u);  // the command behind it gets no result
}

// A "CoreQuit" whose connection has ended, and the next one begun, while
// its handler still ran ends that connection only: the next one stays and
// reads what the core pushes.
TEST_F(CoreConnectionTest, CoreQuitOfAnEndedConnectionLeavesTheNextOne) {
    std::atomic<bool> inHandler{false}, release{false};
    conn->RegisterEvent("CoreQuit", 0, [&](pVorEvent) {
        inHandler = true;
        while (!release) std::this_thread::sleep_for(2ms);
    });
    std::atomic<int> handled{0};
    conn->RegisterCommand("Ping", [&](pVorCommand) { ++handled; });
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    ASSERT_TRUE(peer.PushCoreQuit("restart", false));
    std::thread service([&] { PumpUntil([&] { return release.load(); }, 60000ms); });
    struct Release {
        std::atomic<bool>& release;
        std::thread& service;
        ~Release() {
            release = true;
            if (service.joinable()) service.join();
        }
    } releaseAtEnd{release, service};
    ASSERT_TRUE(WaitUntil([&] { return inHandler.load(); }));
    // The core resets the connection; a command of another thread has the
    // polling thread find that out (after "CoreQuit" it reads no more). The
    // command goes out only once the reset is done, or the core would read it
    // and answer it first.
    peer.CloseAbruptly();
    ASSERT_TRUE(peer.WaitClosed());
    EXPECT_NE(TimedSender("Hello").Outcome(), "answered");
    ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 2 && conn->IsOnline(); }));
    release = true;
    service.join();  // the handler has returned; this thread is the service thread from here on
    ASSERT_TRUE(peer.PushCommand(0, 1, "Ping", std::string()));
    EXPECT_TRUE(PumpUntil([&] { return handled.load() == 1; })) << "the pushed command was never read";
    EXPECT_EQ(peer.Connections(), 2);
    EXPECT_EQ(peer.CountFrames("Quit"), 0u);
    EXPECT_FALSE(conn->CoreQuitReceived());
}

// A "CoreQuit" read while a login's load waits for its reply, and that
// attempt then failing, ends that connection only: the next attempt's
// connection reads what the core pushes and answers it. The attempt fails
// by an error reply to the load, or by the core closing after the batch.
class CoreQuitDuringAFailedLoad : public CoreConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CoreQuitDuringAFailedLoad, LeavesTheNextConnectionReading) {
    const bool closeAfter = GetParam();
    std::atomic<int> loads{0};
    peer.SetCommandHook([&](const ServiceFrame& f, ReplyPolicy& p) {
        if (f.CommandName() != "Load") return false;
        if (loads.fetch_add(1) > 0) return false;
        p.mode = ReplyPolicy::Raw;
        p.raw = EncodeBatch({MakeCoreQuit("shutting down", false)});
        if (closeAfter)
            p.closeAfter = true;
        else
            p.raw += EncodeReplyError(f.seq, "core is stopping");
        return true;
    });
    conn->OnConnected = [&] {
        TCommandPtr c = CoreClient.load()->StartCommand("Load");
        try {
            c->Execute();
        } catch (const EVorReplyError& e) {
            throw ENonFatalError(e.what());  // as the service client makes of a failed load
        }
        TServiceCommand::Finish(c);
        return true;
    };
    std::atomic<int> handled{0};
    conn->RegisterCommand("Ping", [&](pVorCommand) { ++handled; });
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline() && loads.load() == 2; }));
    ASSERT_TRUE(peer.PushCommand(0, 1, "Ping", std::string()));
    EXPECT_TRUE(PumpUntil([&] { return handled.load() == 1; })) << "the pushed command was never read";
    EXPECT_TRUE(peer.WaitFor([&] { return peer.Returns().size() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Failures, CoreQuitDuringAFailedLoad, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "CoreClosesAfterTheBatch" : "ErrorReplyToTheLoad");
                         });

TEST_F(CoreConnectionTest, ResultOfAnEndedConnectionIsNeverSentOnTheNextOne) {
    std::atomic<bool> release{false};
    conn->RegisterCommand("Slow", [&](pVorCommand) {
        while (!release) std::this_thread::sleep_for(2ms);
    });
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    ASSERT_TRUE(peer.PushCommand(0, 1, "Slow", ""));
    std::thread service([&] { PumpUntil([&] { return release.load() && conn->CurrentCommand() == nullptr; }); });
    ASSERT_TRUE(WaitUntil([&] { return conn->CurrentCommand() != nullptr; }));
    peer.CloseAbruptly();
    ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == 2 && conn->IsOnline(); }));
    release = true;
    service.join();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.CountFrames("ReturnCommand"), 0u);
    EXPECT_TRUE(peer.Violations().empty());
}

TEST_F(CoreConnectionTest, BadInputClosesAndReconnects) {
    conn->Timings.FrameTimeout = 200;
    conn->RegisterCommand("Cmd", [](pVorCommand) {});
    conn->Start();
    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case cases[] = {
        {"huge batch count", std::string("\x00\x02\xff\xff\xff\x7f", 6)},
        {"negative data length in a batch item",
         std::string("\x00\x02\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00" "E" "\xff\xff\xff\xff", 17)},
        {"frame cut off", std::string("\x00\x02\x01\x00\x00\x00\x01", 7)},
        {"huge reply length", std::string("\x07\x01\xff\xff\xff\x7f", 6)},
    };
    int expected = 1;
    for (const auto& c : cases) {
        ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline() && peer.Connections() == expected; })) << c.what;
        ASSERT_TRUE(peer.SendRaw(c.bytes)) << c.what;
        ++expected;
        ASSERT_TRUE(WaitUntil([&] { return peer.Connections() == expected && conn->IsOnline(); })) << c.what;
    }
    // still working afterwards
    ASSERT_TRUE(peer.PushCommand(0, 1, "Cmd", ""));
    ASSERT_TRUE(PumpUntil([&] { return peer.Returns().size() == 1; }));
    for (const auto& cause : Causes()) EXPECT_EQ(cause.rfind("ECoreProtocolError", 0), 0u) << cause;
}

// The core writes part of a frame and closes the connection: the rest can
// never come, so the drop is noticed at once, not when the frame's time-out
// ends (the clock stands still here). Both readers: the polling thread while
// idle, and a sender waiting for its reply.
TEST_F(CoreConnectionTest, CoreThatClosesAfterPartOfAFrameIsADropAtOnce) {
    FakeClock clock;
    peer.SetReply("Hang", ReplyPolicy::None());
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    const std::string cut("\x00\x02\x01\x00\x00\x00\x01", 7);
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "a sender waits for its reply" : "idle");
        // A reconnect waits for its delay on the clock, counted from a tick it
        // takes after the drop: the clock moves on while it waits.
        ASSERT_TRUE(WaitUntil([&] {
            if (conn->State() == csConnecting) clock.Advance(1000);
            return conn->IsOnline();
        }));
        size_t before = Causes().size();
        std::atomic<int> outcome{0};
        std::thread sender;
        if (waiting) {
            size_t asked = peer.CountFrames("Hang");
            sender = std::thread([&] {
                try {
                    TCommandPtr c = CoreClient.load()->StartCommand("Hang");
                    c->Execute();
                    outcome = 1;
                } catch (...) {
                    outcome = 2;
                }
            });
            ASSERT_TRUE(peer.WaitForFrames("Hang", asked + 1));
        }
        ASSERT_TRUE(peer.SendRaw(cut));
        peer.CloseGracefully();
        const bool noticed = WaitUntil([&] { return Causes().size() > before; }, 10000ms);
        EXPECT_TRUE(noticed);
        if (!noticed) {
            // the frame's time-out ends it
            clock.Advance(60000);
            ASSERT_TRUE(WaitUntil([&] { return Causes().size() > before; }));
        }
        if (sender.joinable()) {
            sender.join();
            EXPECT_EQ(outcome, 2);
        }
        auto causes = Causes();
        ASSERT_GT(causes.size(), before);
        EXPECT_EQ(causes[before].rfind("EConnClosedGracefully", 0), 0u) << causes[before];
    }
}

// The host has no thread for the name look-up of an attempt: the attempt
// fails and is tried again, as one the network failed, and the connection
// comes up once the host has threads again. It does not end for good.
TEST_F(CoreConnectionTest, AnAttemptTheHostGivesNoThreadIsTriedAgain) {
    conn->Host = "localhost";  // a name, looked up on a thread of its own
    std::optional<testutil::NoNewThreads> refused;
    std::atomic<bool> refusing{false};
    conn->OnCanConnect = [&] {  // on the connection's thread, right before the attempt
        if (!refusing.exchange(true)) refused.emplace();
        return true;
    };
    conn->Start();
    bool ended = WaitUntil([&] { return conn->FailedAttempts() >= 1 || conn->Terminated(); }, 10000ms);
    refused.reset();
    ASSERT_TRUE(ended);
    EXPECT_FALSE(conn->Terminated());
    EXPECT_GE(conn->FailedAttempts(), 1);
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    auto causes = Causes();
    ASSERT_FALSE(causes.empty());
    EXPECT_EQ(causes[0].rfind("system_error: ", 0), 0u) << causes[0];
}

TEST_F(CoreConnectionTest, StopIsBoundedWhenTheCoreStallsTheLoginReply) {
    LoginPolicy silent;
    silent.mode = LoginPolicy::Silent;
    peer.SetLogin(silent);
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->State() == csLoggingIn; }));
    auto t0 = std::chrono::steady_clock::now();
    conn->WaitStop();
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(spent, 10000ms);  // the login reply itself is waited for 20 s
    EXPECT_EQ(conn->State(), csDisconnected);
    ASSERT_FALSE(Causes().empty());
}

TEST_F(CoreConnectionTest, StopWhileOnlineSendsQuitAndFailsWaitingSenders) {
    peer.SetReply("Hang", ReplyPolicy::None());
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    std::atomic<int> outcome{0};
    std::thread sender([&] {
        try {
            TCommandPtr c = CoreClient.load()->StartCommand("Hang");
            c->Execute();
            outcome = 1;
        } catch (const ESilentAbort&) {
            outcome = 2;
        } catch (...) {
            outcome = 3;
        }
    });
    ASSERT_TRUE(peer.WaitForFrames("Hang", 1));
    conn->WaitStop();  // the reply never comes: the stop aborts the wait
    sender.join();
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(conn->State(), csDisconnected);
}

// The names of the frames the service sent, in order.
std::vector<std::string> SentNames(TCorePeer& peer) {
    std::vector<std::string> names;
    for (const LoggedFrame& f : peer.Log())
        if (f.incoming && (f.kind == "event" || f.kind == "command")) names.push_back(f.name);
    return names;
}

TEST_F(CoreConnectionTest, EventsHandedOverRightBeforeAStopGoOutAheadOfQuit) {
    // The stop comes before the polling thread has taken the events in (it
    // is still waking up): they are written all the same, then "Quit". (The
    // grace is long: what is written is checked here, not how long it took.)
    conn->Timings.StopGrace = 10000;
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    std::this_thread::sleep_for(50ms);  // the polling thread waits for work
    TServiceCommander* cc = CoreClient.load();
    for (const char* data : {"first", "second"}) {
        TEventPtr e = cc->StartEvent("RecordChanged");
        e->WriteString(data);
        TServiceEvent::Send(std::move(e));
    }
    conn->WaitStop();
    ASSERT_TRUE(peer.WaitClosed());
    EXPECT_EQ(SentNames(peer), (std::vector<std::string>{"RecordChanged", "RecordChanged", "Quit"}));
    auto records = peer.Frames("RecordChanged");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].payload, Str("first"));
    EXPECT_EQ(records[1].payload, Str("second"));
    EXPECT_EQ(Causes(), std::vector<std::string>{"none"});
}

// The stop ends the wait for a keepalive reply that never comes: the
// connection ends as at any stop ("Quit", no error), and what was queued
// meanwhile is written first. A service's stop may first only be requested
// (the waits for core replies end) and send its last events after that: the
// keepalive whose wait the request ended is no failure either, and those
// events are written too.
class StopDuringAKeepalive : public CoreConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopDuringAKeepalive, IsAStopNotAFailure) {
    const bool requestFirst = GetParam();
    FakeClock clock;
    SetUp();  // a new connection object: its keepalive clock starts on the fake clock
    peer.SetReply("Keepalive", ReplyPolicy::None());
    conn->Timings.StopGrace = 10000;  // what is written is checked, not how long it took
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    clock.Advance(30001);
    ASSERT_TRUE(peer.WaitForFrames("Keepalive", 1));
    if (requestFirst) {
        conn->EndWaits();
        // The polling thread notices the ended wait within one wait slice; a
        // failure would be reported by then (none is, so this waits it out).
        WaitUntil([&] { return !Causes().empty(); }, 2000ms);
    }
    std::string sendError;
    try {
        TEventPtr e = CoreClient.load()->StartEvent("RecordChanged");
        TServiceEvent::Send(std::move(e));
    } catch (const std::exception& e) {
        sendError = e.what();
    }
    EXPECT_EQ(sendError, "");
    conn->WaitStop();
    ASSERT_TRUE(peer.WaitClosed());
    auto names = SentNames(peer);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"Keepalive", "RecordChanged", "Quit"}));
    EXPECT_EQ(Causes(), std::vector<std::string>{"none"});
}

INSTANTIATE_TEST_SUITE_P(Keepalive, StopDuringAKeepalive, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "RequestedThenLastEvents" : "Stop";
                         });

TEST_F(CoreConnectionTest, ABatchBufferedBehindAReplyIsTakenWithoutWaitingForMoreInput) {
    conn->PollWait = 60000;  // only input or queued work may start a pass
    conn->RegisterCommand("Cmd", [](pVorCommand) {});
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    TServiceCommander* cc = CoreClient.load();
    uint8_t seq = uint8_t(cc->LastId() + 1 == 256 ? 1 : cc->LastId() + 1);
    ReplyPolicy both;
    both.mode = ReplyPolicy::Raw;
    both.raw = EncodeReplyNone(seq) + EncodeBatch({PushItem{true, 0, 1, "Cmd", ""}});  // one write
    peer.SetReply("Ask", both);
    {
        TCommandPtr c = cc->StartCommand("Ask");
        ASSERT_EQ(c->Id, seq);
        c->Execute();
    }
    // (the peer did not push it through its script, so it keeps no pairing record)
    ASSERT_TRUE(PumpUntil([&] { return peer.CountFrames("ReturnCommand") == 1; }));
}

TEST_F(CoreConnectionTest, AStrayReplyDropsOnlyItsOwnFrame) {
    // The core answers a command that was answered before, in one write with
    // a batch it pushes and the reply to the command awaited now: only the
    // stray reply is dropped. (A command given up at its time limit ends the
    // connection, so its late reply never reaches the next one.)
    struct Case {
        const char* what;
        std::string (*stray)(uint8_t seq);
    };
    const Case cases[] = {
        {"none", [](uint8_t seq) { return EncodeReplyNone(seq); }},
        {"data", [](uint8_t seq) { return EncodeReplyData(seq, "stale"); }},
        {"error", [](uint8_t seq) { return EncodeReplyError(seq, "stale"); }},
    };
    std::vector<std::string> seen;
    conn->RegisterEvent("Ping", 4, [&](pVorEvent e) { seen.push_back(e->Data.ReadString()); });
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    TServiceCommander* cc = CoreClient.load();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TCommandPtr first = cc->StartCommand("First");
        const uint8_t straySeq = first->Id;
        first->Execute();
        TServiceCommand::Finish(first);

        TCommandPtr next = cc->StartCommand("Next");
        ReplyPolicy all;
        all.mode = ReplyPolicy::Raw;
        all.raw = c.stray(straySeq) + EncodeBatch({PushItem{false, 4, 0, "Ping", Str(c.what)}}) +
                  EncodeReplyData(next->Id, "ok");
        peer.SetReply("Next", all);
        next->Timeout = 20000;  // a bound: the reply is already buffered behind the stray one
        std::string reply;
        try {
            reply = next->Execute().Bytes();
        } catch (const std::exception& e) {
            ADD_FAILURE() << ExceptionClassName(e) << ": " << e.what();
        }
        EXPECT_EQ(reply, "ok");
        TServiceCommand::Finish(next);
        EXPECT_TRUE(PumpUntil([&] { return !seen.empty() && seen.back() == c.what; }));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"none", "data", "error"}));
    EXPECT_TRUE(conn->IsOnline());
    EXPECT_TRUE(Causes().empty());
}

// Events queued while the polling thread waits for a reply go out together
// once it is free; the bytes on the wire are exactly the frames, in the order
// they were queued, each command before the events queued after it.
namespace {

// A frame written by hand: String name, Byte 1, Int32 length, the data.
std::string EventFrame(const std::string& name, const std::string& data) {
    auto le32 = [](size_t n) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[size_t(i)] = char((n >> (8 * i)) & 0xFF);
        return s;
    };
    return le32(name.size()) + name + '\x01' + le32(data.size()) + data;
}
// String name, Byte 0, Byte sequence, Int32 length 0 (no parameters).
std::string CommandFrame(const std::string& name, uint8_t seq) {
    return std::string(1, char(name.size())) + std::string(3, '\0') + name + '\0' + char(seq) + std::string(4, '\0');
}

}  // namespace

TEST_F(CoreConnectionTest, QueuedEventsAndCommandsKeepTheirBytesAndOrder) {
    peer.CaptureBytes(true);
    peer.SetReply("Slow", ReplyPolicy::After(300));
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    TServiceCommander* cc = CoreClient.load();

    std::string expected;
    // A command holds the polling thread while the rest is queued behind it.
    TCommandPtr slow = cc->StartCommand("Slow");
    expected += CommandFrame("Slow", slow->Id);
    std::thread first([&] { slow->Execute(); });
    ASSERT_TRUE(peer.WaitForFrames("Slow", 1));

    auto event = [&](const std::string& name, const std::string& data) {
        TEventPtr e = cc->StartEvent(name);
        e->WriteBytes(data);
        TServiceEvent::Send(std::move(e));
        expected += EventFrame(name, data);
    };
    // A command queued without waiting for it here, so more can be queued behind it.
    std::vector<TCommandPtr> commands;
    auto command = [&](const std::string& name) {
        TCommandPtr c = cc->StartCommand(name);
        expected += CommandFrame(name, c->Id);
        c->PatchLength();
        c->Awaiting = true;
        conn->Enqueue(c.get());
        commands.push_back(std::move(c));
    };
    event("SysObjectConfig", "\x01" "first");
    event("SysObjectConfig", std::string(300, 'b'));
    event("Other", "");
    command("Mid");
    event("SysObjectConfig", "after Mid");
    // more than one write's worth of events in one run
    for (int i = 0; i < 2000; ++i) event("SysObjectConfig", std::string(150, char('A' + i % 26)) + std::to_string(i));
    command("End");
    event("Last", "z");

    first.join();
    for (auto& c : commands)
        while (!c->Done.load()) conn->WaitDone(c.get(), 10);
    ASSERT_TRUE(WaitUntil([&] { return peer.CountFrames("Last") == 1; }));
    const std::string wire = peer.CapturedBytes(1);
    ASSERT_EQ(wire.size(), expected.size());
    EXPECT_TRUE(wire == expected) << "the bytes differ first at " << std::mismatch(wire.begin(), wire.end(), expected.begin()).first - wire.begin();
    for (auto& c : commands) {
        EXPECT_EQ(c->ReplyKind.load(), 0);
        EXPECT_FALSE(c->Awaiting.load());
        TServiceCommand::Finish(c);
    }
    TServiceCommand::Finish(slow);
    EXPECT_TRUE(peer.Violations().empty());
}

// A write the core stops taking in ends the connection part-way through a
// frame. Nothing may follow the part already sent (a "Quit" behind it would
// be read by the core as the rest of that frame), and the connection is
// closed at once rather than left open until the next attempt.
TEST_F(CoreConnectionTest, AWriteThatTimesOutPartWayIsFollowedByNothing) {
    conn->Timings.WriteTimeout = 300;
    conn->Timings.LostDelayBase = 60000;  // no new attempt while the test looks
    peer.Hold("Stall", 60000);            // the core stops reading ...
    conn->Start();
    ASSERT_TRUE(WaitUntil([&] { return conn->IsOnline(); }));
    TServiceCommander* cc = CoreClient.load();
    TServiceEvent::Send(cc->StartEvent("Stall"));
    const std::string big(32 << 20, 'b');  // more than the socket buffers on both sides hold
    TEventPtr e = cc->StartEvent("Big");
    e->WriteBytes(big);
    TServiceEvent::Send(std::move(e));
    ASSERT_TRUE(WaitUntil([&] { return !Causes().empty(); }));
    EXPECT_NE(Causes().front().find("10060"), std::string::npos) << Causes().front();
    peer.Hold("Stall", 0);  // ... and reads again once the service gave up
    auto cutFrame = [&] {
        for (const LoggedFrame& f : peer.Log())
            if (f.kind == "cut") return std::optional<std::string>(f.payload);
        return std::optional<std::string>();
    };
    ASSERT_TRUE(peer.WaitFor([&] { return cutFrame().has_value(); }, 10000))
        << "the connection was left open after the failed write";
    const std::string cut = *cutFrame();
    const std::string frame = EventFrame("Big", big);
    ASSERT_LT(cut.size(), frame.size());
    EXPECT_TRUE(frame.compare(0, cut.size(), cut) == 0)
        << "the bytes after the cut frame's first "
        << std::mismatch(cut.begin(), cut.end(), frame.begin()).first - cut.begin() << " are not its own (of "
        << cut.size() << " read)";
    EXPECT_EQ(peer.CountFrames("Stall"), 1u);
    EXPECT_EQ(peer.CountFrames("Quit"), 0u);
}
