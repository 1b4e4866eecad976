// The line-command server with a real client over loopback: reply formats,
// unknown command, help, exception replies, close after reply, the per
// connection read time-out, counted streams and stopping.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "Foundation/CmdTCPServer.h"
#include "NetTestUtil.h"
#include "testutil/NoNewThreads.h"

namespace vorlak {
namespace {

using namespace nettest;

TEST(TcpReply, Formats) {
    struct Case {
        TTcpReply reply;
        const char* wire;
    } cases[] = {
        {TTcpReply(200), "200\r\n"},
        {TTcpReply(200, "Ok"), "200 Ok\r\n"},
        {TTcpReply(201, "line one\r\nline two"), "201-line one\r\n201 line two\r\n"},
        {TTcpReply(206, "a\nb\nc"), "206-a\r\n206-b\r\n206 c\r\n"},
        {TTcpReply(500, ""), "500\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.reply.FormattedReply(), c.wire);
}

class CmdServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.BindAddress = "127.0.0.1";
        server.Greeting = TTcpReply(200, "Welcome");
        auto& poll = server.AddCommand("Poll", [](TTcpCommand& c) { c.Reply.SetText("Ok"); });
        poll.Description = "For periodic polling of new events";
        poll.ExceptionReply = TTcpReply(500);
        auto& quit = server.AddCommand("Quit", nullptr);
        quit.Description = "Close connection";
        quit.Disconnect = true;
        auto& fail = server.AddCommand("Fail", [](TTcpCommand&) { throw Exception("boom"); });
        fail.ExceptionReply = TTcpReply(500);
        server.AddCommand("FailPlain", [](TTcpCommand&) { throw Exception("Paradox service offline"); });
        server.AddCommand("Echo", [](TTcpCommand& c) {
            c.Reply.Text.clear();
            c.Reply.Text.push_back(c.UnparsedParams);
            for (const auto& p : c.Params) c.Reply.Text.push_back("[" + p + "]");
        });
        auto& raw = server.AddCommand("Raw", [](TTcpCommand& c) {
            c.Reply.Text = {c.UnparsedParams};
            c.Params.empty() ? void() : throw Exception("parsed");
        });
        raw.ParseParams = false;
        server.AddCommand("Stream", [](TTcpCommand& c) {
            c.SendReply();
            TVorlakMemoryStream s;
            s.Write("map", 3);
            c.Context.IOHandler().WriteCountedStream(s);
        }, TTcpReply(200, "Ok, binary stream follows"));
        server.AddCommand("LateFail", [](TTcpCommand& c) {
            c.SendReply();
            throw Exception("after reply");
        });
        server.OnException = [this](TTcpContext&, const std::exception& e) {
            std::lock_guard<std::mutex> g(m);
            exceptions.push_back(e.what());
        };
        server.OnDisconnect = [this](TTcpContext&) { ++disconnects; };
    }
    void TearDown() override { server.Stop(); }

    TVorLakTCPClient& Connect() {
        if (!server.Active()) server.Start();
        client.Port = server.BoundPort();
        client.ReadTimeout = 2000;
        client.Connect();
        return client;
    }
    std::string Line() { return client.IOHandler()->ReadLn(); }
    std::string Command(const std::string& line, int replyLines) {
        client.IOHandler()->WriteLn(line);
        std::string out;
        for (int i = 0; i < replyLines; ++i) out += Line() + "|";
        return out;
    }
    bool WaitFor(const std::function<bool()>& cond, int ms = 2000) {
        for (int i = 0; i < ms / 5; ++i) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }

    // The server's connection threads write these; read them through Exceptions().
    std::vector<std::string> Exceptions() {
        std::lock_guard<std::mutex> g(m);
        return exceptions;
    }

    TVorLakCmdTCPServer server;
    TVorLakTCPClient client;
    std::mutex m;
    std::vector<std::string> exceptions;  // guarded by m
    std::atomic<int> disconnects{0};
    // Written by the server's threads, which run until TearDown stops the
    // server, so they live in the fixture and not on a test's stack.
    std::atomic<int> executes{0};
    std::atomic<bool> timedOut{false};
    std::atomic<int> refused{0};
};

TEST_F(CmdServerTest, GreetingThenRepliesByCommandWordInAnyCase) {
    Connect();
    EXPECT_EQ(Line(), "200 Welcome");
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
    EXPECT_EQ(Command("pOLL ignored params", 1), "200 Ok|");
    client.IOHandler()->Write("POLL\n");  // LF alone ends a line too
    EXPECT_EQ(Line(), "200 Ok");
}

// A start the host gives no listener thread fails and leaves the server
// stopped, so the owner's next start (the next pass) listens and serves.
TEST_F(CmdServerTest, AStartTheHostGivesNoThreadFailsAndTheNextStartServes) {
    {
        testutil::NoNewThreads refused;
        EXPECT_THROW(server.Start(), std::system_error);
    }
    EXPECT_FALSE(server.Active());
    Connect();  // starts it again, as the owner's next pass does
    EXPECT_EQ(Line(), "200 Welcome");
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
}

TEST_F(CmdServerTest, ParametersSplitAtBlanksOrLeftWhole) {
    Connect();
    Line();
    EXPECT_EQ(Command("Echo a  b", 4), "200-a  b|200-[a]|200-[]|200 [b]|");
    EXPECT_EQ(Command("Raw x y", 1), "200 x y|");
    EXPECT_EQ(Command("Echo", 1), "200 |");
}

TEST_F(CmdServerTest, UnknownCommandGetsTheTwoLineReply) {
    Connect();
    Line();
    EXPECT_EQ(Command("Frobnicate 1 2", 2), "400-Unknown Command|400 Frobnicate 1 2|");
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");  // the connection goes on
}

TEST_F(CmdServerTest, HelpListsCommandsWithDescriptions) {
    Connect();
    Line();
    std::string help = Command("help", 9);
    EXPECT_EQ(help,
              "100-Help follows|100-Poll - For periodic polling of new events|100-Quit - Close connection|"
              "100-Fail|100-FailPlain|100-Echo|100-Raw|100-Stream|100 LateFail|");
}

TEST_F(CmdServerTest, ExceptionReplies) {
    Connect();
    Line();
    // a handler with an exception reply of its own: the code and the message alone
    EXPECT_EQ(Command("Fail", 1), "500 boom|");
    // otherwise the server's exception reply and the message
    EXPECT_EQ(Command("FailPlain", 2), "500-Unknown Internal Error|500 Paradox service offline|");
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
}

TEST_F(CmdServerTest, CloseAfterReply) {
    Connect();
    Line();
    client.IOHandler()->WriteLn("quit");
    EXPECT_EQ(Line(), "200");
    EXPECT_THROW(Line(), EConnClosedGracefully);
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
    EXPECT_TRUE(Exceptions().empty());
}

TEST_F(CmdServerTest, CountedStreamFollowsItsReply) {
    Connect();
    Line();
    client.IOHandler()->WriteLn("Stream");
    EXPECT_EQ(Line(), "200 Ok, binary stream follows");
    EXPECT_EQ(client.IOHandler()->ReadString(7), std::string("\x00\x00\x00\x03map", 7));
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
}

TEST_F(CmdServerTest, ErrorAfterTheHandlersOwnReplyClosesTheConnection) {
    Connect();
    Line();
    client.IOHandler()->WriteLn("LateFail");
    EXPECT_EQ(Line(), "200");
    EXPECT_THROW(Line(), EConnClosedGracefully);
    EXPECT_TRUE(WaitFor([&] { return !Exceptions().empty(); }));
    auto seen = Exceptions();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], "after reply");
}

TEST_F(CmdServerTest, IdleConnectionGetsOnExecuteEachReadTimeoutAndStays) {
    server.DefaultReadTimeout = 30;
    server.OnExecute = [this](TTcpContext& ctx) {
        EXPECT_EQ(ctx.IOHandler().ReadTimeout, 30);
        ++executes;
    };
    Connect();
    Line();
    EXPECT_TRUE(WaitFor([&] { return executes >= 3; }));
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
    EXPECT_EQ(server.ConnectionCount(), 1u);
    // an empty line also ends a read without a command
    int before = executes;
    client.IOHandler()->WriteLn("");
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
    EXPECT_GT(executes.load(), before);
}

TEST_F(CmdServerTest, FailedConnectEventEndsTheConnectionWithoutGreeting) {
    server.OnConnect = [](TTcpContext& ctx) {
        ctx.IOHandler().WriteLn("500-Error");
        ctx.IOHandler().WriteLn("500 Login timeout");
        throw Exception("Login timeout");
    };
    Connect();
    EXPECT_EQ(Line(), "500-Error");
    EXPECT_EQ(Line(), "500 Login timeout");
    EXPECT_THROW(Line(), EConnClosedGracefully);
    EXPECT_TRUE(WaitFor([&] { return disconnects == 1; }));
    auto seen = Exceptions();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "Login timeout");
}

TEST_F(CmdServerTest, HandshakeInTheConnectEventUsesLineReadsWithTimeOut) {
    server.OnConnect = [this](TTcpContext& ctx) {
        ctx.IOHandler().WriteLn("200 Send ID");
        std::string id = ctx.IOHandler().ReadLn(50);
        timedOut = ctx.IOHandler().ReadLnTimedOut();
        if (timedOut) throw Exception("Login timeout");
    };
    Connect();
    EXPECT_EQ(Line(), "200 Send ID");
    EXPECT_THROW(Line(), EConnClosedGracefully);  // said nothing: closed after 50 ms
    EXPECT_TRUE(timedOut);
}

TEST_F(CmdServerTest, StopClosesIdleConnectionsAndReturns) {
    Connect();
    Line();
    TVorLakTCPClient second;
    second.Port = server.BoundPort();
    second.Connect();
    EXPECT_EQ(second.IOHandler()->ReadLn(2000), "200 Welcome");
    EXPECT_TRUE(WaitFor([&] { return server.ConnectionCount() == 2; }));
    uint32_t start = GetTickCount();
    server.Stop();
    EXPECT_LT(TicksSince(start), 1500u);
    EXPECT_THROW(Line(), ETcpError);
    EXPECT_THROW(second.IOHandler()->ReadLn(2000), ETcpError);
    EXPECT_EQ(disconnects, 2);
    EXPECT_TRUE(Exceptions().empty());  // a stop is not an error of the connections
}

TEST_F(CmdServerTest, ConnectionsBeyondTheLimitGetTheRefusalReply) {
    server.MaxConnections = 1;
    server.OnMaxConnections = [this](TIOHandler&) { ++refused; };
    Connect();
    Line();
    TVorLakTCPClient second;
    second.Port = server.BoundPort();
    second.Connect();
    EXPECT_EQ(second.IOHandler()->ReadLn(2000), "300 Too many connections. Try again later.");
    EXPECT_THROW(second.IOHandler()->ReadLn(2000), EConnClosedGracefully);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(Command("Poll", 1), "200 Ok|");
}

TEST_F(CmdServerTest, ContextFactoryGivesEachConnectionItsOwnState) {
    struct MyContext : TTcpContext {
        using TTcpContext::TTcpContext;
        int polls = 0;
    };
    server.ContextFactory = [](TVorLakCmdTCPServer& s, std::unique_ptr<TIOHandler> h) {
        return std::make_unique<MyContext>(s, std::move(h));
    };
    server.CommandHandlers[0].OnCommand = [](TTcpCommand& c) {
        auto& ctx = static_cast<MyContext&>(c.Context);
        c.Reply.SetText(std::to_string(++ctx.polls));
    };
    Connect();
    Line();
    EXPECT_EQ(Command("Poll", 1), "200 1|");
    EXPECT_EQ(Command("Poll", 1), "200 2|");
}

// Every descriptor below a lowered limit taken, so that an accept fails with
// "too many open files" until they are given back.
struct DescriptorsUsedUp {
    rlimit saved{};
    std::vector<int> taken;
    int lastError = 0;
    DescriptorsUsedUp() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        rlimit low = saved;
        if (low.rlim_cur > 4096) low.rlim_cur = 4096;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (;;) {
            int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                lastError = errno;
                break;
            }
            taken.push_back(fd);
        }
    }
    ~DescriptorsUsedUp() {
        for (int fd : taken) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }
};

// The stat file of the server's listening thread, found by its name.
int OpenListenerStat() {
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    int found = -1;
    while (dirent* e = ::readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        int comm = ::open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
        if (comm < 0) continue;
        char name[32] = {0};
        ssize_t n = ::read(comm, name, sizeof name - 1);
        ::close(comm);
        if (n > 0 && std::string(name, size_t(n)) == "TCP listener\n") {
            found = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            break;
        }
    }
    ::closedir(tasks);
    return found;
}

// Processor time the thread has used, user and system, in clock ticks.
long ThreadTicks(int statFd) {
    char buf[1024] = {0};
    ssize_t n = ::pread(statFd, buf, sizeof buf - 1, 0);
    if (n <= 0) return -1;
    const char* p = std::strrchr(buf, ')');
    if (!p) return -1;
    // after the name: the state is the third field, user and system time
    // the fourteenth and fifteenth
    long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

TEST_F(CmdServerTest, OutOfDescriptorsTheListenerWaitsWithoutSpinningAndServesTheQueuedClientLater) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    // That build also checks the dynamic type of every virtual call, and the
    // check opens a pipe of its own the first time it meets a type: with no
    // descriptor left it reports a bad object where there is none.
    GTEST_SKIP() << "the undefined-behaviour checks need descriptors of their own";
#endif
#endif
    for (bool stopWhileOut : {false, true}) {
        SCOPED_TRACE(stopWhileOut ? "stop while out of descriptors" : "descriptors given back");
        server.Start();
        int stat = -1;  // the thread names itself once it runs
        ASSERT_TRUE(WaitFor([&] { return (stat = OpenListenerStat()) >= 0; }));
        RawFd waiting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(waiting.fd, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(server.BoundPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        long before = 0, after = 0;
        uint32_t stopTook = 0;
        {
            DescriptorsUsedUp full;
            ASSERT_EQ(full.lastError, EMFILE);
            // the connection completes into the listening socket's queue
            ASSERT_EQ(::connect(waiting.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
            before = ThreadTicks(stat);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            after = ThreadTicks(stat);
            if (stopWhileOut) {
                uint32_t start = GetTickCount();
                server.Stop();
                stopTook = TicksSince(start);
            }
        }
        ::close(stat);
        ASSERT_GE(before, 0);
        // one that tried again at once would have spent the second on it
        EXPECT_LT(after - before, 20) << "clock ticks of processor time in one second";
        if (stopWhileOut) {
            EXPECT_LT(stopTook, 1500u);
            EXPECT_EQ(RecvUntilClose(waiting.fd, 2000), "");
        } else {
            EXPECT_EQ(RecvRaw(waiting.fd, 13, 5000), "200 Welcome\r\n");
            server.Stop();
        }
    }
}

}  // namespace
}  // namespace vorlak

namespace vorlak {
namespace {

std::atomic<int> g_filterCalls{0};
std::atomic<uint16_t> g_refusedPort{0};
bool RefuseOnePort(const std::string& caller, const std::string& callee, uint16_t callerPort, uint16_t calleePort) {
    ++g_filterCalls;
    return !(caller == "127.0.0.1" && callee == "127.0.0.1" && calleePort == g_refusedPort.load() &&
             callerPort != 0 && g_filterCalls == 1);
}

TEST(VorLakStack, AcceptFilterRefusesBeforeTheConnectEvent) {
    TVorLakCmdTCPServer server;
    server.BindAddress = "127.0.0.1";
    server.Greeting = TTcpReply(200, "Welcome");
    std::atomic<int> connects{0};
    server.OnConnect = [&](TTcpContext&) { ++connects; };
    server.Start();
    g_refusedPort = server.BoundPort();
    g_filterCalls = 0;
    TVorLakStack::SetAcceptFilter(RefuseOnePort);
    TVorLakTCPClient first;
    first.Port = server.BoundPort();
    // Reset without a greeting: the reset can reach the client while its
    // connect is still finishing, or at its first read.
    EXPECT_THROW(
        {
            first.Connect();
            first.IOHandler()->ReadLn(2000);
        },
        ETcpError);
    TVorLakTCPClient second;
    second.Port = server.BoundPort();
    second.Connect();
    EXPECT_EQ(second.IOHandler()->ReadLn(2000), "200 Welcome");
    TVorLakStack::SetAcceptFilter(nullptr);
    EXPECT_EQ(g_filterCalls, 2);
    EXPECT_EQ(connects, 1);
    server.Stop();
}

}  // namespace
}  // namespace vorlak
