// The command server when a connection cannot be given its state: that
// connection is refused and the server serves the next one.
#include <gtest/gtest.h>

#include <atomic>

#include "DesktopTestClient.h"
#include "Foundation/CmdTCPServer.h"

namespace vorlak {
namespace {

using desktoptest::TDesktopClient;

TEST(CmdServerLimits, AConnectionWithoutStateIsRefusedAndTheServerGoesOn) {
    TVorLakCmdTCPServer server;
    server.BindAddress = "127.0.0.1";
    server.Greeting = TTcpReply(200, "Welcome");
    std::atomic<int> made{0};
    server.ContextFactory = [&](TVorLakCmdTCPServer& s, std::unique_ptr<TIOHandler> h) -> std::unique_ptr<TTcpContext> {
        // made++ yields 0 only on the first call, so only the first connection's context throws
        // and every later call builds a plain context.
        if (made++ == 0) throw std::runtime_error("out of descriptors");
        return std::make_unique<TTcpContext>(s, std::move(h));
    };
    server.AddCommand("Ping", [](TTcpCommand& c) { c.Reply = TTcpReply(200, "Pong"); });
    server.Start();
    TDesktopClient refused;
    ASSERT_TRUE(refused.Connect(server.BoundPort()));
    // The connection whose context could not be made is closed by the server, with no greeting
    // expected first.
    EXPECT_TRUE(refused.WaitClosed());
    TDesktopClient served;
    ASSERT_TRUE(served.Connect(server.BoundPort()));
    // A greeting on the second connection shows that the server went on accepting after the
    // failure.
    EXPECT_EQ(served.ReadReply(), (std::vector<std::string>{"200 Welcome"}));
    // The lowercase "ping" is answered by the "Ping" command, so command names match regardless of
    // case.
    ASSERT_TRUE(served.SendLine("ping"));
    EXPECT_EQ(served.ReadReply(), (std::vector<std::string>{"200 Pong"}));
    server.Stop();
}

TEST(CmdServerLimits, StopListeningKeepsTheOpenConnections) {
    TVorLakCmdTCPServer server;
    server.BindAddress = "127.0.0.1";
    server.AddCommand("Ping", [](TTcpCommand& c) { c.Reply = TTcpReply(200, "Pong"); });
    server.Start();
    uint16_t port = server.BoundPort();
    TDesktopClient open;
    ASSERT_TRUE(open.Connect(port));
    ASSERT_TRUE(open.SendLine("Ping"));
    EXPECT_EQ(open.ReadReply(), (std::vector<std::string>{"200 Pong"}));
    server.StopListening();
    TDesktopClient late;
    // Once listening stops, a new connect to the same port fails.
    EXPECT_FALSE(late.Connect(port));
    // The connection opened before StopListening is still served.
    ASSERT_TRUE(open.SendLine("Ping"));
    EXPECT_EQ(open.ReadReply(), (std::vector<std::string>{"200 Pong"}));
    server.Stop();
    // Stop closes the connections that StopListening left open.
    EXPECT_TRUE(open.WaitClosed());
}

}  // namespace
}  // namespace vorlak
