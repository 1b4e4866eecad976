// The simulated core over a real socket, driven by a hand-written client:
// login answers, scripted replies, pushed batches, pairing of the results,
// abrupt ends and malformed input from the service.
#include <gtest/gtest.h>

#include "CorePeer.h"
#include "Foundation/TcpConnection.h"
#include "testutil/HexBytes.h"

namespace vorlak::corepeer {
namespace {

using testutil::B;

// Each test gets a fresh peer started with an accepting login policy, an INI text and the password
// "secret", plus one client that tests reconnect as needed.
class CorePeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        LoginPolicy login;
        login.ini = "[General]\r\nA=1";
        login.expectedPassword = "secret";
        peer.SetLogin(login);
        peer.Start();
    }
    void TearDown() override {
        // The client is disconnected before the peer stops.
        client.Disconnect(false);
        peer.Stop();
    }
    TIOHandler& Connect() {
        // The client always connects to the port the peer reports after starting.
        client.Port = peer.Port();
        client.ReadTimeout = 2000;
        client.Connect();
        return *client.IOHandler();
    }
    // Connects and logs in as service 8; returns the INI text.
    std::string Login(const std::string& password = "secret") {
        TIOHandler& io = Connect();
        io.Write(EncodeLogin({8, "1.9", password}));
        std::string accepted = io.ReadString(1);
        EXPECT_EQ(accepted, B({0x01}));
        std::string len = io.ReadString(4);
        // Assembles the little-endian Int32 length, e.g. bytes 0x0E 0 0 0 give 14, then reads
        // exactly that many bytes of INI text.
        int32_t n = int32_t(uint8_t(len[0]) | uint8_t(len[1]) << 8 | uint8_t(len[2]) << 16 | uint8_t(len[3]) << 24);
        return io.ReadString(size_t(n));
    }
    TIOHandler& Io() { return *client.IOHandler(); }

    TCorePeer peer;
    TVorLakTCPClient client;
};

TEST_F(CorePeerTest, LoginAcceptedWithTheIniTextAndNoPasswordInTheLog) {
    EXPECT_EQ(Login(), "[General]\r\nA=1");
    // WaitFor waits until the condition holds instead of checking the peer's records once.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Logins().size() == 1; }));
    EXPECT_EQ(peer.Logins()[0].serviceId, 8);
    EXPECT_EQ(peer.Logins()[0].version, "1.9");
    EXPECT_EQ(peer.Logins()[0].password, "secret");
    // The password is kept in the login records but must appear in no logged frame name or
    // payload.
    for (const auto& f : peer.Log()) {
        EXPECT_EQ(f.name.find("secret"), std::string::npos);
        EXPECT_EQ(f.payload.find("secret"), std::string::npos);
    }
}

// Each case sets a new policy and reconnects as service 9; a wrong password is refused with
// "Invalid password" even in Accept mode, and the lengths 0x1A, 0x14 and 0x10 are the 26, 20 and
// 16 bytes of the messages.
TEST_F(CorePeerTest, LoginRefusals) {
    struct Case {
        LoginPolicy::Mode mode;
        const char* message;
        const char* password;
        std::string expected;
    } cases[] = {
        {LoginPolicy::Refuse, "NonFatal: core is starting", "secret", B({0x00, 0x1A, 0, 0, 0}) + "NonFatal: core is starting"},
        {LoginPolicy::Refuse, "Service not licensed", "secret", B({0x00, 0x14, 0, 0, 0}) + "Service not licensed"},
        {LoginPolicy::Accept, "", "wrong", B({0x00, 0x10, 0, 0, 0}) + "Invalid password"},
    };
    for (const auto& c : cases) {
        LoginPolicy p;
        p.mode = c.mode;
        p.message = c.message;
        p.expectedPassword = "secret";
        peer.SetLogin(p);
        TIOHandler& io = Connect();
        io.Write(EncodeLogin({9, "1.9", c.password}));
        EXPECT_EQ(io.ReadString(c.expected.size()), c.expected) << c.message;
        client.Disconnect();
    }
}

TEST_F(CorePeerTest, ObjectListKeepaliveAndSubscriptions) {
    // The bytes set here come back unchanged as the data of the GetSysObjects reply.
    peer.SetObjects(B({0x01, 0, 0, 0, 0x06, 0x2A, 0, 0, 0}));
    Login();
    Io().Write(EncodeCommand("GetSysObjects", 1, ""));
    // 15 bytes = sequence + kind + 4-byte length + 9 bytes of object list.
    EXPECT_EQ(Io().ReadString(15), B({0x01, 0x01, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0x06, 0x2A, 0, 0, 0}));
    Io().Write(EncodeCommand("Keepalive", 2, ""));
    EXPECT_EQ(Io().ReadString(2), B({0x02, 0x00}));
    std::string pairs = B({0x00, 0x08, 0, 0, 0}) + "CoreQuit";
    Io().Write(EncodeCommand("RegisterForEvents", 3, pairs));
    EXPECT_EQ(Io().ReadString(2), B({0x03, 0x00}));
    Io().Write(EncodeCommand("SetSysObjects", 4, B({0, 0, 0, 0})));
    EXPECT_EQ(Io().ReadString(2), B({0x04, 0x00}));
    ASSERT_EQ(peer.Subscriptions().size(), 1u);
    EXPECT_EQ(peer.Subscriptions()[0].second, "CoreQuit");
    EXPECT_EQ(peer.LastSetSysObjects(), B({0, 0, 0, 0}));
    // Frames are counted by name, so the one Keepalive appears once.
    EXPECT_EQ(peer.CountFrames("Keepalive"), 1u);
    EXPECT_TRUE(peer.Violations().empty());
}

TEST_F(CorePeerTest, ScriptedReplies) {
    // Replies are chosen by command name: Fail gives kind 3, Data kind 1, After(60) an empty reply
    // delayed by at least 60 ticks, and None sends nothing.
    peer.SetReply("Fail", ReplyPolicy::Fail("no way"));
    peer.SetReply("Data", ReplyPolicy::Data("xyz"));
    peer.SetReply("Slow", ReplyPolicy::After(60));
    peer.SetReply("Mute", ReplyPolicy::None());
    Login();
    Io().Write(EncodeCommand("Fail", 10, ""));
    // 12 bytes = 2 header bytes + 4-byte length + the 6 bytes of "no way".
    EXPECT_EQ(Io().ReadString(12), B({0x0A, 0x03, 0x06, 0, 0, 0}) + "no way");
    Io().Write(EncodeCommand("Data", 11, ""));
    EXPECT_EQ(Io().ReadString(9), B({0x0B, 0x01, 0x03, 0, 0, 0, 'x', 'y', 'z'}));
    uint32_t start = GetTickCount();
    Io().Write(EncodeCommand("Slow", 12, ""));
    EXPECT_EQ(Io().ReadString(2), B({0x0C, 0x00}));
    EXPECT_GE(TicksSince(start), 60u);
    Io().Write(EncodeCommand("Mute", 13, ""));
    // For the muted command no byte may arrive within the wait.
    EXPECT_FALSE(Io().CheckForDataOnSource(100));
    // a forwarded command is answered by the policy of its real name
    Io().Write(EncodeForwarded(4, "Data", 14, B({1})));
    EXPECT_EQ(Io().ReadString(9), B({0x0E, 0x01, 0x03, 0, 0, 0, 'x', 'y', 'z'}));
    // The forwarded command is recorded under its real name "Data", with its target and its real
    // parameters as the payload.
    auto ff = peer.Frames("Data");
    ASSERT_EQ(ff.size(), 2u);
    EXPECT_EQ(ff[1].target, 4);
    EXPECT_EQ(ff[1].payload, B({1}));
}

TEST_F(CorePeerTest, CommandHookAnswersForwardedCommandsByTarget) {
    // The hook answers only forwarded commands; returning false leaves other commands to the
    // normal policies, as the Keepalive below shows.
    peer.SetCommandHook([](const ServiceFrame& f, ReplyPolicy& p) {
        if (!f.forwarded) return false;
        p = f.target == 4 ? ReplyPolicy::Data(std::string(1, char(f.target))) : ReplyPolicy::Fail("Service offline");
        return true;
    });
    Login();
    Io().Write(EncodeForwarded(4, "PGMOverride", 1, ""));
    EXPECT_EQ(Io().ReadString(7), B({0x01, 0x01, 0x01, 0, 0, 0, 0x04}));
    Io().Write(EncodeForwarded(9, "PGMOverride", 2, ""));
    // 21 bytes = 2 header bytes + 4-byte length + 15 bytes of "Service offline".
    EXPECT_EQ(Io().ReadString(21), B({0x02, 0x03, 0x0F, 0, 0, 0}) + "Service offline");
    Io().Write(EncodeCommand("Keepalive", 3, ""));
    EXPECT_EQ(Io().ReadString(2), B({0x03, 0x00}));
}

TEST_F(CorePeerTest, PushedCommandsArePairedWithReturnCommandsInOrder) {
    Login();
    // Of the three items only the two commands wait for results, hence two pending after the batch
    // is read.
    ASSERT_TRUE(peer.PushBatch({PushItem{true, 0, 77, "First", ""}, PushItem{false, 4, 0, "Ev", "e"},
                                PushItem{true, 3, 78, "Second", "p"}}));
    std::string batch = EncodeBatch({PushItem{true, 0, 77, "First", ""}, PushItem{false, 4, 0, "Ev", "e"},
                                     PushItem{true, 3, 78, "Second", "p"}});
    EXPECT_EQ(Io().ReadString(batch.size()), batch);
    EXPECT_EQ(peer.PendingPushed(), 2u);
    // Results are paired with pushed commands by order, not by the ReturnCommand's own sequence,
    // and each ReturnCommand is itself acknowledged with an empty reply.
    Io().Write(EncodeCommand("ReturnCommand", 1, B({0x01, 0x02, 0, 0, 0, 'o', 'k'})));
    EXPECT_EQ(Io().ReadString(2), B({0x01, 0x00}));
    Io().Write(EncodeCommand("ReturnCommand", 2, B({0x03, 0x03, 0, 0, 0, 'b', 'a', 'd'})));
    EXPECT_EQ(Io().ReadString(2), B({0x02, 0x00}));
    auto returns = peer.Returns();
    ASSERT_EQ(returns.size(), 2u);
    EXPECT_EQ(returns[0].commandName, "First");
    EXPECT_EQ(returns[0].userId, 77);
    EXPECT_EQ(returns[0].result.kind, 1);
    EXPECT_EQ(returns[0].result.data, "ok");
    EXPECT_EQ(returns[1].commandName, "Second");
    EXPECT_EQ(returns[1].result.error, "bad");
    EXPECT_TRUE(peer.Violations().empty());
    // one result too many
    Io().Write(EncodeCommand("ReturnCommand", 3, B({0x00})));
    EXPECT_EQ(Io().ReadString(2), B({0x03, 0x00}));
    ASSERT_EQ(peer.Violations().size(), 1u);
    EXPECT_EQ(peer.Violations()[0], "ReturnCommand without a pushed command");
}

// A command pushed and left unanswered is counted at close; the next connection starts with
// nothing pending, so its ReturnCommand becomes a violation.
TEST_F(CorePeerTest, PushedCommandsOfAClosedConnectionAreNotPairedInTheNext) {
    Login();
    ASSERT_TRUE(peer.PushCommand(0, 1, "Lost", ""));
    client.Disconnect();
    ASSERT_TRUE(peer.WaitFor([&] { return peer.UnansweredAtClose() == 1; }));
    Login();
    Io().Write(EncodeCommand("ReturnCommand", 1, B({0x00})));
    EXPECT_EQ(Io().ReadString(2), B({0x01, 0x00}));
    EXPECT_TRUE(peer.Returns().empty());
    EXPECT_EQ(peer.Violations().size(), 1u);
    EXPECT_EQ(peer.Connections(), 2);
}

TEST_F(CorePeerTest, CoreQuitPushedFromSenderZero) {
    Login();
    ASSERT_TRUE(peer.PushCoreQuit("maintenance", true));
    // CoreQuit is an event from sender 0; its data is the reason String (4 + 11 bytes for
    // "maintenance") plus the flag byte, 16 = 0x10 in all.
    std::string expected = B({0x00, 0x02, 0x01, 0, 0, 0, 0x00, 0x00, 0x08, 0, 0, 0}) + "CoreQuit" +
                           B({0x10, 0, 0, 0, 0x0B, 0, 0, 0}) + "maintenance" + B({0x01});
    EXPECT_EQ(Io().ReadString(expected.size()), expected);
}

TEST_F(CorePeerTest, AbruptEndsAndGarbage) {
    // HalfThenClose sends only the first 7 of the 14 reply bytes (2 + 4 + 8) and then closes, so
    // the next read sees a graceful close.
    peer.SetReply("Half", [] {
        ReplyPolicy p = ReplyPolicy::Data("abcdefgh");
        p.mode = ReplyPolicy::HalfThenClose;
        return p;
    }());
    // Raw sends its bytes exactly as given in place of a reply.
    peer.SetReply("Junk", [] {
        ReplyPolicy p;
        p.mode = ReplyPolicy::Raw;
        p.raw = B({0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x7F});  // a batch claiming 2^31-1 items
        return p;
    }());
    Login();
    Io().Write(EncodeCommand("Junk", 1, ""));
    EXPECT_EQ(Io().ReadString(6), B({0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x7F}));
    Io().Write(EncodeCommand("Half", 2, ""));
    EXPECT_EQ(Io().ReadString(7), B({0x02, 0x01, 0x08, 0, 0, 0, 'a'}));
    EXPECT_THROW(Io().ReadString(1), EConnClosedGracefully);

    // After the close, Login connects the client again before the reset case.
    peer.SetReply("Reset", [] {
        ReplyPolicy p;
        p.mode = ReplyPolicy::CloseAbruptly;
        return p;
    }());
    Login();
    Io().Write(EncodeCommand("Reset", 1, ""));
    try {
        Io().ReadString(1);
        FAIL() << "read after a reset succeeded";
    } catch (const ESocketError& e) {
        // 10054 is the Winsock error code for a connection reset by the peer.
        EXPECT_EQ(e.LastError(), 10054);
    }
}

TEST_F(CorePeerTest, MalformedFrameFromTheServiceClosesTheConnection) {
    Login();
    // A name length of 0x7FFFFFFF exceeds any limit, so the peer closes the connection and records
    // a violation mentioning a malformed frame.
    Io().Write(B({0xFF, 0xFF, 0xFF, 0x7F}));  // a name of 2 GiB
    EXPECT_THROW(Io().ReadString(1), EConnClosedGracefully);
    ASSERT_EQ(peer.Violations().size(), 1u);
    EXPECT_NE(peer.Violations()[0].find("malformed frame"), std::string::npos);
}

TEST_F(CorePeerTest, CutFrameAtCloseIsLogged) {
    Login();
    std::string frame = EncodeCommand("Keepalive", 1, "");
    // Seven bytes are the four-byte name length and the first three name bytes, so the peer must
    // log the remainder at close as a cut frame and never count it as a Keepalive.
    Io().Write(frame.substr(0, 7));
    client.Disconnect();
    ASSERT_TRUE(peer.WaitFor([&] {
        for (const auto& f : peer.Log())
            if (f.kind == "cut") return true;
        return false;
    }));
    EXPECT_EQ(peer.CountFrames("Keepalive"), 0u);
}

}  // namespace
}  // namespace vorlak::corepeer
