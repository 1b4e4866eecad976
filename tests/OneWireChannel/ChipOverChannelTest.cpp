// The simulated DS2480B behind the serial channel (pseudo-terminal) and the
// encrypted TCP channel: the channel carries the chip's bytes unchanged in
// both directions, a dropped line becomes a channel error, and an abort from
// another thread ends the wait for a silent adapter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"
#include "SerialChannel.h"
#include "SocketChannel.h"
#include "TestSupport.h"

using namespace vorlak;
using namespace std::chrono_literals;

namespace {

// Timing byte, reset, data mode, Read ROM with 8 read slots, command mode, reset.
std::string Exchange() {
    std::string s = "\xC1\xC1\xE1\x33";
    s += std::string(8, '\xFF');
    s += "\xE3\xC1";
    return s;
}

// One temperature device on the simulated bus, the same in every chip these tests build.
void AddDevices(sim::Ds2480bSim& chip) { chip.AddTemperature(sim::MakeRom(0x28, 0x1234), 21.5); }

// What the chip answers to the exchange, asked directly.
std::string DirectReply() {
    // A fresh chip with the same devices gives the reference answer that each channel must carry
    // unchanged.
    sim::Ds2480bSim chip;
    AddDevices(chip);
    return chip.Feed(Exchange(), 1000);
}

peer::TPeerModel ChipModel(sim::Ds2480bSim& chip) {
    // The model keeps a reference, so the chip must outlive the peer that calls it.
    return [&chip](std::string_view in, uint32_t now) { return chip.Feed(in, now); };
}

}  // namespace

TEST(ChipOverChannel, SerialChannelCarriesTheChipsBytes) {
    const std::string expected = DirectReply();
    ASSERT_FALSE(expected.empty());
    sim::Ds2480bSim chip;
    AddDevices(chip);
    peer::PtyPeer p(ChipModel(chip));
    test::TempDir dir;
    // A link named ttyS0 in a temporary directory points at the pseudo-terminal. With the pattern
    // set to that directory, address 1 opens ttyS0, as address 5 opens ttyS4 further down.
    ASSERT_EQ(::symlink(p.SlavePath().c_str(), (dir.Path() + "/ttyS0").c_str()), 0);
    SetSerialDevicePattern(dir.Path() + "/ttyS%d");
    TSerialChannel ch;
    ch.SetAddress("1");
    ch.Open();
    ch.WriteString(Exchange());
    std::string got;
    ch.ReadString(int32_t(expected.size()), 3000, got, true);
    EXPECT_EQ(got, expected);
    // The chip saw exactly the bytes written, so the channel changed nothing on the way in.
    EXPECT_EQ(chip.Log(), Exchange());
    // Puts the default device pattern back for later tests.
    SetSerialDevicePattern("/dev/ttyS%d");
}

TEST(ChipOverChannel, EncryptedTcpChannelCarriesTheChipsBytes) {
    const std::string expected = DirectReply();
    sim::Ds2480bSim chip;
    AddDevices(chip);
    peer::TcpPeerOptions t;
    t.password = "adapter-pw";
    t.keyText = "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF";
    peer::TcpPeer p(ChipModel(chip), t);
    TTCPChannel ch;
    ch.Encryption = true;
    // Both sides use the same key text, and the peer expects the same password.
    ch.SetEncryptionKey(t.keyText);
    ch.SetAddress("127.0.0.1:" + std::to_string(p.Port()));
    // On status 2 the handler sends the password and requires the two-byte 'OK'; any other reply
    // throws.
    ch.OnStatus = [](TCustomChannel& c) {
        if (c.Status() != 2) return;
        c.WriteSecret("adapter-pw");
        std::string reply;
        c.ReadString(2, 0, reply, true);
        if (reply != "OK") throw Exception("Invalid password");
    };
    // Connecting is retried every 5 ms, up to 400 times, until the peer is ready.
    for (int i = 0; i < 400 && !ch.ConnectThrottled(30000); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ch.IsOpen());
    ch.WriteString(Exchange());
    std::string got;
    ch.ReadString(int32_t(expected.size()), 3000, got, true);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(chip.Log(), Exchange());
    // After decryption the peer received exactly what was written.
    EXPECT_EQ(p.Received(), Exchange());
}

TEST(ChipOverChannel, ALineThatDropsAfterNBytesFailsTheChannel) {
    sim::Ds2480bSim chip;
    AddDevices(chip);
    sim::Ds2480bFaults f;
    // The chip drops the line after 3 bytes; the dropped callback lets the pty peer end the line
    // when the chip does.
    f.dropAfter = 3;
    chip.SetFaults(f);
    peer::PeerOptions o;
    o.dropped = [&chip] { return chip.Dropped(); };
    peer::PtyPeer p(ChipModel(chip), o);
    test::TempDir dir;
    ASSERT_EQ(::symlink(p.SlavePath().c_str(), (dir.Path() + "/ttyS4").c_str()), 0);
    SetSerialDevicePattern(dir.Path() + "/ttyS%d");
    TSerialChannel ch;
    ch.SetAddress("5");
    ch.Open();
    ch.WriteString(Exchange());
    std::string got;
    // Up to 20 short reads; one of them must raise EChannelError once the drop is noticed.
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i) ch.ReadString(int32_t(DirectReply().size()), 100, got, false);
        },
        EChannelError);
    // The failure leaves the channel at status 0 and marked failed.
    EXPECT_EQ(ch.Status(), 0);
    EXPECT_TRUE(ch.Failed());
    SetSerialDevicePattern("/dev/ttyS%d");
}

// A read waiting for an adapter that never answers ends at once when another
// thread aborts the channel, however long its time-out; every later read
// fails at once.
TEST(ChipOverChannel, AnAbortEndsTheWaitForASilentAdapter) {
    // The same abort check runs over the serial channel and the TCP channel, each with a peer that
    // never answers.
    for (bool serial : {true, false}) {
        SCOPED_TRACE(serial ? "serial" : "TCP");
        peer::PeerOptions silent;
        silent.silent = true;
        std::unique_ptr<peer::PtyPeer> pty;
        std::unique_ptr<peer::TcpPeer> tcp;
        std::unique_ptr<TCustomChannel> ch;
        test::TempDir dir;
        if (serial) {
            pty = std::make_unique<peer::PtyPeer>(peer::EchoModel(), silent);
            ASSERT_EQ(::symlink(pty->SlavePath().c_str(), (dir.Path() + "/ttyS0").c_str()), 0);
            SetSerialDevicePattern(dir.Path() + "/ttyS%d");
            ch = std::make_unique<TSerialChannel>();
            ch->SetAddress("1");
            ch->Open();
        } else {
            peer::TcpPeerOptions t;
            t.mode = peer::TcpMode::AcceptNoAnswer;
            tcp = std::make_unique<peer::TcpPeer>(peer::EchoModel(), t);
            ch = std::make_unique<TTCPChannel>();
            ch->SetAddress("127.0.0.1:" + std::to_string(tcp->Port()));
            for (int i = 0; i < 2000 && !ch->ConnectThrottled(30000); ++i) std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(ch->IsOpen());
        // A 60 s read time-out, far above the 20 s bound below, so only the abort can end the read
        // in time.
        ch->SetReadTimeout(60000);
        ch->WriteString("\xC1");
        std::promise<void> waiting;
        auto reader = std::async(std::launch::async, [&] {
            uint8_t b = 0;
            // Signalled just before the read starts, so the abort may land before the read blocks;
            // the test expects EChannelAborted either way.
            waiting.set_value();
            ch->ReadExact(&b, 1, true);
        });
        waiting.get_future().wait();
        ch->Abort();
        ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the abort ended nothing";
        EXPECT_THROW(reader.get(), EChannelAborted);
        uint8_t b = 0;
        auto start = std::chrono::steady_clock::now();
        // With false as its last argument the later read returns false instead of raising, and
        // does so well within the bound.
        EXPECT_FALSE(ch->ReadExact(&b, 1, false));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
        ch->Close();
    }
    SetSerialDevicePattern("/dev/ttyS%d");
}
