// The TCP channel against real loopback peers: addresses and keys, connects
// that never block, the limit of 40 connecting sockets, and AES-CFB-128 of
// the stream checked against known answers and against OpenSSL's own CFB mode
// in the peer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Foundation/Utilities.h"
#include "Ds2480bTransport.h"
#include "SocketChannel.h"
#include "TestSupport.h"
#include "testutil/Loopback.h"
#include "testutil/NoNewThreads.h"

using namespace vorlak;
using namespace std::chrono_literals;

namespace {

// Turns a string of hex digit pairs into raw bytes, one byte per pair via std::stoi in base 16. A
// trailing odd digit is dropped, so "0a1" gives the single byte 0x0a.
std::string Hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Key text in the pair format that both SetEncryptionKey and the peer's keyText take. Its 16 pairs
// give a 128-bit key; the 32 pairs of kKey256 give a 256-bit one.
const char* kKey128 = "2B-7E-15-16-28-AE-D2-A6-AB-F7-15-88-09-CF-4F-3C";
const char* kKey256 =
    "60-3D-EB-10-15-CA-71-BE-2B-73-AE-F0-85-7D-77-81-1F-35-2C-07-3B-61-08-D7-2D-98-10-A3-09-14-DF-F4";

// A channel whose IV is fixed, for known-answer checks.
class FixedIVChannel : public TTCPChannel {
public:
    // Public so a test can set its own IV before opening. GenerateIV copies all 16 bytes at each
    // call.
    uint8_t iv[16];
    // The default IV is the bytes 0 to 15 in order. The AES-128 known-answer test expects the peer
    // to report exactly that.
    FixedIVChannel() {
        for (int i = 0; i < 16; ++i) iv[i] = uint8_t(i);
    }

protected:
    // Replaces the channel's own IV source, so the first 16 bytes on the wire can be predicted.
    void GenerateIV(uint8_t out[16]) override { std::memcpy(out, iv, 16); }
};

// Polls cond every 5 ms in real time, ms / 5 times (3000 gives 600 polls). It then tries once
// more, so a condition met during the last sleep still counts.
bool WaitFor(const std::function<bool()>& cond, int ms = 3000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (cond()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return cond();
}

// Opens without blocking: repeated throttled connects, interval ms apart at
// the least, until the channel is open.
void OpenChannel(TTCPChannel& ch, uint32_t interval = 30000) {
    // Makes up to 400 tries 5 ms apart, about 2 s in all. If the channel never opened, the ASSERT
    // records a fatal failure and leaves only this helper.
    for (int i = 0; i < 400 && !ch.ConnectThrottled(interval); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ch.IsOpen());
}

// Throttled connects until one fails (at most 2 s): its error text, or
// nothing when the channel opened or no connect failed in time.
std::string OpenError(TTCPChannel& ch) {
    // Interval 0 lets every call try again at once. A true return (opened) ends the loop with an
    // empty result, the same as running out of the 400 tries.
    for (int i = 0; i < 400; ++i) {
        try {
            if (ch.ConnectThrottled(0)) break;
        } catch (const EChannelError& e) {
            // Only EChannelError is caught here; the first one's text is returned and no further
            // attempt is made.
            return e.what();
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::string();
}

// Aims the channel at a port of 127.0.0.1, encrypting with key when one is given.
void Aim(TTCPChannel& ch, uint16_t port, const char* key = nullptr) {
    // With no key given, the Encryption flag is left as it was, so tests that set it and the key
    // themselves can call Aim without a key.
    if (key) {
        ch.Encryption = true;
        ch.SetEncryptionKey(key);
    }
    ch.SetAddress("127.0.0.1:" + std::to_string(port));
}

// A bare loopback listening socket that never accepts. The tests give it backlog 0 and a few
// filler connects so that later connects stay pending.
class RawListener {
public:
    explicit RawListener(int backlog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // sin_port stays 0, so bind lets the kernel choose a free port.
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, backlog);
        // getsockname reads back the port the kernel picked.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~RawListener() { ::close(fd_); }
    uint16_t Port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
};

}  // namespace

// A fresh channel's port is 10001. Text with no colon is taken as a bare port and empties the
// host. 65535, the largest 16-bit port, is accepted.
TEST(TcpAddress, HostAndPortFromTheAddress) {
    TTCPChannel ch;
    EXPECT_EQ(ch.Port(), 10001);
    ch.SetAddress("192.0.2.5:10001");
    EXPECT_EQ(ch.Host(), "192.0.2.5");
    EXPECT_EQ(ch.Port(), 10001);
    ch.SetAddress("4001");
    EXPECT_EQ(ch.Host(), "");
    EXPECT_EQ(ch.Port(), 4001);
    ch.SetAddress("adapter.local:65535");
    EXPECT_EQ(ch.Port(), 65535);
}

TEST(TcpAddress, BadAddressesRaiseAndKeepTheOldOne) {
    struct Case {
        const char* address;
        const char* message;
    } cases[] = {
        {"192.0.2.5", "'192.0.2.5' is not a valid integer value"},
        {"host:", "'' is not a valid integer value"},
        {"host:10001x", "'10001x' is not a valid integer value"},
        {"host:65536", "Invalid channel address: host:65536"},  // not cut to port 0
        {"host:-1", "Invalid channel address: host:-1"},
    };
    for (const auto& c : cases) {
        TTCPChannel ch;
        ch.SetAddress("192.0.2.1:4000");
        try {
            ch.SetAddress(c.address);
            ADD_FAILURE() << "accepted " << c.address;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(ch.Address(), "192.0.2.1:4000");
        EXPECT_EQ(ch.Host(), "192.0.2.1");
        EXPECT_EQ(ch.Port(), 4000);
    }
}

// Each hex pair becomes one byte, with dashes or colons between pairs, and either letter case is
// read. Empty text and a lone digit both give no bytes; the length is not checked here.
TEST(TcpKeyText, PairsToBytes) {
    const std::string pairs16 = "01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10";
    std::string expected;
    for (int i = 1; i <= 16; ++i) expected += char(i);
    EXPECT_EQ(TTCPChannel::KeyTextToBytes(pairs16), expected);
    std::string other = pairs16;
    for (auto& c : other)
        if (c == '-') c = ':';
    EXPECT_EQ(TTCPChannel::KeyTextToBytes(other), expected);
    EXPECT_EQ(TTCPChannel::KeyTextToBytes("0a-0B-0c-0D-0e-0F-10-11-12-13-14-15-16-17-18-19").substr(0, 2), "\x0a\x0b");
    EXPECT_EQ(TTCPChannel::KeyTextToBytes(kKey256).size(), 32u);
    EXPECT_EQ(TTCPChannel::KeyTextToBytes(""), "");
    EXPECT_EQ(TTCPChannel::KeyTextToBytes("7"), "");  // no bytes: refused later by the cipher
}

// SetEncryptionKey checks the text. 15, 17 or a single pair give the length message; a non-hex
// pair or a dangling separator gives the format message. After each refusal EncryptionKey still
// returns kKey128.
TEST(TcpKeyText, BadKeysRaiseAndKeepTheOldKey) {
    const std::string len =
        "Invalid key length! Supported sizes are: 128, 192 and 256 bits.";
    const std::string fmt =
        "Invalid encryption key! Valid format is: 01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10";
    struct Case {
        std::string key;
        std::string message;
    } cases[] = {
        {"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F", len},  // 15 pairs
        {"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-GG", fmt},
        {"01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10-11", len},
        {"0-", fmt},
        {"AB", len},
    };
    for (const auto& c : cases) {
        TTCPChannel ch;
        ch.SetEncryptionKey(kKey128);
        try {
            ch.SetEncryptionKey(c.key);
            ADD_FAILURE() << "accepted " << c.key;
        } catch (const Exception& e) {
            EXPECT_EQ(e.what(), c.message) << c.key;
        }
        EXPECT_EQ(ch.EncryptionKey(), kKey128);
    }
}

// An echoing peer with exchange off, so no password step runs. OnStatus records 1 first while
// connecting and 2 last once open, and Close adds 0. No key was set, so EncryptActive stays false.
TEST(TcpChannel, ConnectsWithoutBlockingAndEchoes) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::TcpPeer p(peer::EchoModel(), t);
    TTCPChannel ch;
    std::vector<int> statuses;
    ch.OnStatus = [&](TCustomChannel& c) { statuses.push_back(c.Status()); };
    Aim(ch, p.Port());
    OpenChannel(ch);
    EXPECT_EQ(statuses.front(), 1);
    EXPECT_EQ(statuses.back(), 2);
    ch.WriteString("hello");
    std::string got;
    ch.ReadString(5, 2000, got, true);
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(ch.EncryptActive());
    ch.Close();
    EXPECT_EQ(statuses.back(), 0);
}

// TReservedPort yields a port nobody listens on. The refused connect surfaces through
// ConnectThrottled as an EChannelError with the numbered socket text, and the channel ends at
// status 0.
TEST(TcpChannel, RefusedConnectIsAChannelErrorWithTheSocketText) {
    testutil::TReservedPort closed;
    TTCPChannel ch;
    Aim(ch, closed.Port());
    std::string message = OpenError(ch);
    EXPECT_EQ(message, "Socket Error #10061: Connection refused.");
    EXPECT_EQ(ch.Status(), 0);
}

// A host that refuses the name look-up its thread fails the open like any
// other connect error: the channel is closed (status 0), not left connecting,
// and the next attempt opens it.
TEST(TcpChannel, RefusedLookUpThreadFailsTheOpenAndLeavesTheChannelClosed) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::TcpPeer p(peer::EchoModel(), t);
    // The same failure is checked once without blocking and once blocking.
    for (bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "blocking" : "not blocking");
        TTCPChannel ch;
        ch.Blocking = blocking;
        std::vector<int> statuses;
        ch.OnStatus = [&](TCustomChannel& c) { statuses.push_back(c.Status()); };
        // a name, not a numeric address: only a name is looked up on a thread of its own
        ch.SetAddress("localhost:" + std::to_string(p.Port()));
        {
            // While refused is in scope no thread can be made, so the look-up for "localhost"
            // cannot start.
            testutil::NoNewThreads refused;
            EXPECT_THROW(ch.ConnectThrottled(0), EChannelError);
        }
        EXPECT_EQ(ch.Status(), 0);
        EXPECT_FALSE(ch.IsOpen());
        // Only 1 then 0: the failure is reported as a close, and 2 never appears.
        EXPECT_EQ(statuses, (std::vector<int>{1, 0}));
        // Once threads are allowed again, throttled tries with interval 0 open the channel.
        OpenChannel(ch, 0);
        EXPECT_EQ(ch.Status(), 2);
    }
}

// Four fillers queue on a backlog-0 listener that never accepts, so the channel's connect stays
// pending. ManualTicks drives the channel's clock, letting the test reach the 30000 ms connect
// timeout without waiting for it.
TEST(TcpChannel, PendingConnectIsCheckedAtEveryCallAndEndsAtConnectTimeout) {
    RawListener l(0);
    std::vector<std::unique_ptr<TCrtSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<TCrtSocket>());
        fillers.back()->ConnectAsync("127.0.0.1", l.Port(), 0);
    }
    // Gives the filler connects time to land in the queue before the channel connects.
    std::this_thread::sleep_for(50ms);
    test::ManualTicks ticks;
    TTCPChannel ch;
    ch.SetConnectTimeout(30000);
    Aim(ch, l.Port());
    auto start = std::chrono::steady_clock::now();
    bool open = ch.ConnectThrottled(30000);
    // If the kernel completes the connect anyway, the pending path cannot be reached, so the test
    // is skipped.
    if (open) GTEST_SKIP() << "the kernel accepted the connect despite the full queue";
    // it did not wait for the connect (its limit is 30 s; the bound leaves room for a loaded machine)
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(ch.Status(), 1);
    ticks.Advance(10000);
    EXPECT_FALSE(ch.ConnectThrottled(30000));  // checked again although the interval has not passed
    EXPECT_EQ(ch.Status(), 1);
    // 10000 + 20001 = 30001 ms since the connect began, one past the 30000 ms connect timeout, so
    // this call gives up the connect.
    ticks.Advance(20001);
    try {
        ch.ConnectThrottled(30000);
        FAIL() << "the pending connect was never given up";
    } catch (const EChannelError& e) {
        EXPECT_STREQ(e.what(), "Socket Error #10060: Connection timed out.");
    }
    EXPECT_EQ(ch.Status(), 0);
}

// ConnectingSockets counts sockets whose connect is under way. Fillers that are never checked stay
// counted. At 40, TooManyConnecting is true and ConnectThrottled starts nothing.
TEST(TcpChannel, HoldsNewConnectsBackWhileFortyAreUnderWay) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::TcpPeer p(peer::EchoModel(), t);
    test::ManualTicks ticks;
    // Kept so the end can check that every filler left the count when destroyed.
    int32_t base = ConnectingSockets.load();
    std::vector<std::unique_ptr<TCrtSocket>> others;
    // Loops up to 40 rather than adding 40, because sockets may already be counted before the
    // test.
    while (ConnectingSockets.load() < 40) {
        others.push_back(std::make_unique<TCrtSocket>());
        others.back()->ConnectAsync("127.0.0.1", p.Port(), 0);  // never checked: stays counted
    }
    ASSERT_EQ(ConnectingSockets.load(), 40);
    EXPECT_TRUE(TTCPChannel::TooManyConnecting());
    TTCPChannel ch;
    Aim(ch, p.Port());
    EXPECT_FALSE(ch.ConnectThrottled(30000));
    EXPECT_EQ(ConnectingSockets.load(), 40);  // nothing was started
    EXPECT_FALSE(ch.IsOpen());
    // The next try comes 3000 ms later instead of after the whole interval.
    others.pop_back();
    EXPECT_EQ(ConnectingSockets.load(), 39);
    ticks.Advance(3000);
    // At exactly 3000 ms nothing starts yet; only at 3001 ms, after the next Advance, does the
    // channel try.
    EXPECT_FALSE(ch.ConnectThrottled(30000));
    EXPECT_EQ(ConnectingSockets.load(), 39);
    ticks.Advance(1);
    // The connect completes once the peer has taken the queued ones off its
    // backlog; the ticks stand still, so only real time bounds the wait.
    EXPECT_TRUE(WaitFor([&] { return ch.ConnectThrottled(30000); }, 30000));
    EXPECT_TRUE(ch.IsOpen());
    others.clear();
    // Clearing the fillers brings the count back to base; the open channel is no longer counted.
    EXPECT_EQ(ConnectingSockets.load(), base);
}

// A fixed IV makes the wire checkable against the published vectors. The peer decrypts with the
// same key and echoes the data back encrypted, so both directions of the stream are tested.
TEST(TcpEncryption, KnownAnswerAes128AndRotatedIV) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    t.keyText = kKey128;
    peer::TcpPeer p(peer::EchoModel(), t);
    FixedIVChannel ch;
    Aim(ch, p.Port(), kKey128);
    OpenChannel(ch);
    EXPECT_TRUE(ch.EncryptActive());
    // NIST SP 800-38A, F.3.13 (CFB128-AES128), blocks 1 and 2
    const std::string plain = Hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string cipher = Hex("3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b");
    ch.WriteString(plain);
    // 48 = 16 IV bytes + 32 encrypted bytes. Received holds what the peer decrypted.
    ASSERT_TRUE(WaitFor([&] { return p.Wire().size() >= 48 && p.Received().size() >= 32; }));
    const std::string wire = p.Wire();
    EXPECT_EQ(wire.substr(0, 16), Hex("0102030405060708090a0b0c0d0e0f00"));  // IV rotated left by one
    EXPECT_EQ(wire.substr(16), cipher);
    // The peer recovers the unrotated IV, the bytes 0 to 15 set by FixedIVChannel, from the
    // rotated bytes on the wire.
    EXPECT_EQ(p.IV(), Hex("000102030405060708090a0b0c0d0e0f"));
    // The peer (OpenSSL's CFB mode) decrypts it, and its encrypted echo decrypts here.
    EXPECT_EQ(p.Received(), plain);
    std::string back;
    ch.ReadString(32, 2000, back, true);
    EXPECT_EQ(back, plain);
}

TEST(TcpEncryption, KnownAnswerAes256) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    t.keyText = kKey256;
    // With no model (nullptr) the peer only records the wire.
    peer::TcpPeer p(nullptr, t);
    FixedIVChannel ch;
    Aim(ch, p.Port(), kKey256);
    OpenChannel(ch);
    // NIST SP 800-38A, F.3.17 (CFB128-AES256), block 1, and the first byte of block 2
    ch.WriteString(Hex("6bc1bee22e409f96e93d7e117393172aae"));
    // 33 = 16 IV bytes + 17 data bytes. The last byte is a partial block and is encrypted without
    // padding, so exactly 17 cipher bytes follow the IV.
    ASSERT_TRUE(WaitFor([&] { return p.Wire().size() >= 33; }));
    EXPECT_EQ(p.Wire().substr(16), Hex("dc7e84bfda79164b7ecd8486985d386039"));
}

// The cipher position must carry over between writes. With the same key and IV, writes of 10 + 10
// bytes must put the same 36 bytes (16 IV + 20) on the wire as one write of 20.
TEST(TcpEncryption, TwoWritesOfTenEqualOneWriteOfTwenty) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    t.keyText = kKey128;
    peer::TcpPeer a(nullptr, t), b(nullptr, t);
    std::string data;
    for (int i = 0; i < 20; ++i) data += char(0x30 + i * 7);
    FixedIVChannel one, two;
    for (auto* ch : {&one, &two}) {
        ch->Encryption = true;
        ch->SetEncryptionKey(kKey128);
        // Both channels get the same IV, 0xA0 to 0xAF, so their wires can be compared byte for
        // byte.
        for (int i = 0; i < 16; ++i) ch->iv[i] = uint8_t(0xA0 + i);
    }
    Aim(one, a.Port());
    Aim(two, b.Port());
    OpenChannel(one);
    OpenChannel(two);
    one.WriteString(data);
    two.WriteString(data.substr(0, 10));
    two.WriteString(data.substr(10));
    ASSERT_TRUE(WaitFor([&] {
        return a.Wire().size() >= 36 && b.Wire().size() >= 36 && a.Received().size() >= 20 &&
               b.Received().size() >= 20;
    }));
    EXPECT_EQ(a.Wire(), b.Wire());
    EXPECT_EQ(a.Received(), data);
    EXPECT_EQ(b.Received(), data);
}

// A plain TTCPChannel uses its own GenerateIV. Three connections must report three pairwise
// different 16-byte IVs.
TEST(TcpEncryption, EveryConnectionGetsAFreshRandomIV) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    t.keyText = kKey128;
    peer::TcpPeer p(peer::EchoModel(), t);
    std::vector<std::string> ivs;
    for (int i = 0; i < 3; ++i) {
        TTCPChannel ch;
        Aim(ch, p.Port(), kKey128);
        OpenChannel(ch);
        ch.WriteString("x");
        std::string got;
        ch.ReadString(1, 2000, got, true);
        EXPECT_EQ(got, "x");
        // Read only after the echo arrived, so the peer has surely taken this connection's IV.
        ivs.push_back(p.IV());
        EXPECT_EQ(p.IV().size(), 16u);
    }
    EXPECT_NE(ivs[0], ivs[1]);
    EXPECT_NE(ivs[1], ivs[2]);
    EXPECT_NE(ivs[0], ivs[2]);
}

// Exchange is left on with a password. The handler runs when the status becomes 2, sends the
// password with WriteSecret and expects "OK". The password must never appear on the wire, and no
// debug text may show the password or the key, as text or as hex.
TEST(TcpEncryption, PasswordExchangeTravelsEncryptedAndStaysOutOfTheTrace) {
    test::DebugViewer viewer;
    peer::TcpPeerOptions t;
    t.password = "s3cret-pw";
    t.keyText = kKey128;
    peer::TcpPeer p(peer::EchoModel(), t);
    TTCPChannel ch;
    ch.DebugIO = true;
    Aim(ch, p.Port(), kKey128);
    std::string reply;
    // what the controller does when the channel becomes open
    ch.OnStatus = [&](TCustomChannel& c) {
        if (c.Status() != 2) return;
        c.WriteSecret("s3cret-pw");
        c.ReadString(2, 0, reply, true);
        // A throw from OnStatus fails the open, as RefusedPasswordFailsTheOpen shows.
        if (reply != "OK") throw Exception("Invalid password");
    };
    OpenChannel(ch);
    EXPECT_EQ(reply, "OK");
    EXPECT_TRUE(p.PasswordAccepted());
    EXPECT_EQ(p.Wire().find("s3cret-pw"), std::string::npos);
    ch.WriteString("after");
    std::string got;
    ch.ReadString(5, 2000, got, true);
    EXPECT_EQ(got, "after");
    std::vector<std::string> texts = viewer.Texts();
    ASSERT_FALSE(texts.empty());
    for (const auto& text : texts) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        // Also looks for the password's hex text, since DebugIO traces data.
        EXPECT_EQ(text.find(BytesToHexText("s3cret-pw", 9)), std::string::npos) << text;
        EXPECT_EQ(text.find("2B 7E 15 16"), std::string::npos) << text;
        EXPECT_EQ(text.find("2B-7E-15"), std::string::npos) << text;
    }
}

// No key is set, so the wrong password is refused by the peer. The handler throws, OpenError
// returns that message, and the channel ends closed.
TEST(TcpEncryption, RefusedPasswordFailsTheOpen) {
    peer::TcpPeerOptions t;
    t.password = "right";
    peer::TcpPeer p(peer::EchoModel(), t);
    TTCPChannel ch;
    Aim(ch, p.Port());
    ch.OnStatus = [&](TCustomChannel& c) {
        if (c.Status() != 2) return;
        c.WriteSecret("wrong");
        std::string reply;
        c.ReadString(2, 0, reply, true);
        if (reply != "OK") throw Exception("Invalid password");
    };
    std::string message = OpenError(ch);
    EXPECT_EQ(message, "Invalid password");
    EXPECT_EQ(ch.Status(), 0);
}

// 3001 stale bytes, not a multiple of 16, come in encrypted and are purged. The echo of "ping"
// then decodes right only if purging kept the channel's decrypt stream in step with what the peer
// encrypted.
TEST(TcpEncryption, PurgeKeepsTheCipherStreamInStep) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    t.keyText = kKey128;
    peer::TcpPeer p(peer::EchoModel(), t);
    TTCPChannel ch;
    Aim(ch, p.Port(), kKey128);
    OpenChannel(ch);
    ch.WriteString("warm");
    std::string got;
    ch.ReadString(4, 2000, got, true);
    const int64_t before = p.BytesWritten();
    p.Send(std::string(3001, '\x5A'));  // stale input, not a multiple of the block size
    // Waits until the peer has written all 3001 bytes, so they are in the channel's input before
    // Purge runs.
    ASSERT_TRUE(WaitFor([&] { return p.BytesWritten() >= before + 3001; }));
    ch.Purge(true, true);
    ch.WriteString("ping");
    ch.ReadString(4, 2000, got, true);
    EXPECT_EQ(got, "ping");
}

// With flood set the peer sends without end. Purge must still return, and the channel stays open.
TEST(TcpChannel, PurgeAgainstAFloodingPeerEnds) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::PeerOptions o;
    o.flood = true;
    peer::TcpPeer p(nullptr, t, o);
    TTCPChannel ch;
    Aim(ch, p.Port());
    OpenChannel(ch);
    std::this_thread::sleep_for(50ms);
    ch.Purge(true, true);  // returns although the input never runs dry
    EXPECT_TRUE(ch.IsOpen());
}

// "7" passes the text check but gives no key bytes. The cipher refuses it during the open, which
// fails with its message, and encryption never becomes active.
TEST(TcpEncryption, AKeyTheCipherRefusesFailsTheOpen) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::TcpPeer p(nullptr, t);
    TTCPChannel ch;
    ch.Encryption = true;
    ch.SetEncryptionKey("7");  // passes the text check, gives no key bytes
    Aim(ch, p.Port());
    std::string message = OpenError(ch);
    EXPECT_EQ(message, "Invalid key size");
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_FALSE(ch.EncryptActive());
}

// Drop closes the peer's side once the single connection is seen. The read then raises the
// graceful-close text, marks the channel Failed and sets status 0.
TEST(TcpChannel, PeerThatClosesIsATransportError) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::TcpPeer p(peer::EchoModel(), t);
    TTCPChannel ch;
    Aim(ch, p.Port());
    OpenChannel(ch);
    ASSERT_TRUE(WaitFor([&] { return p.Connections() == 1; }));
    p.Drop();
    char c;
    try {
        ch.ReadExact(&c, 1, true, 2000);
        FAIL() << "no error after the peer closed";
    } catch (const EChannelError& e) {
        EXPECT_STREQ(e.what(), "Connection closed gracefully");
    }
    EXPECT_TRUE(ch.Failed());
    EXPECT_EQ(ch.Status(), 0);
}

// In blocking mode a reachable peer opens within one ConnectThrottled call, reporting 1 then 2,
// and ConnectingSockets ends where it was. Against the full backlog-0 listener, Open fails with
// the timed-out text.
TEST(TcpChannel, BlockingConnectOpensAtOnceOrFailsAfterConnectTimeout) {
    peer::TcpPeerOptions t;
    t.exchange = false;
    peer::TcpPeer p(peer::EchoModel(), t);
    const int32_t before = ConnectingSockets.load();
    std::vector<int> statuses;
    TTCPChannel ch;
    ch.Blocking = true;
    ch.OnStatus = [&](TCustomChannel& c) { statuses.push_back(c.Status()); };
    Aim(ch, p.Port());
    EXPECT_TRUE(ch.ConnectThrottled(30000));
    EXPECT_EQ(statuses, (std::vector<int>{1, 2}));
    EXPECT_EQ(ConnectingSockets.load(), before);

    RawListener full(0);
    std::vector<std::unique_ptr<TCrtSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<TCrtSocket>());
        fillers.back()->ConnectAsync("127.0.0.1", full.Port(), 0);
    }
    std::this_thread::sleep_for(50ms);
    TTCPChannel slow;
    slow.Blocking = true;
    // No ManualTicks is installed in this test, so the 200 ms limit keeps the real wait short.
    slow.SetConnectTimeout(200);
    Aim(slow, full.Port());
    try {
        slow.Open();
        GTEST_SKIP() << "the kernel accepted the connect despite the full queue";
    } catch (const EChannelError& e) {
        EXPECT_STREQ(e.what(), "Socket Error #10060: Connection timed out.");
    }
    EXPECT_EQ(slow.Status(), 0);
}
