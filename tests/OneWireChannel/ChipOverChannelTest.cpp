// The simulated DS2480B behind the serial channel (pseudo-terminal) and the
// encrypted TCP channel: the channel carries the chip's bytes unchanged in
// both directions, and a dropped line becomes a channel error.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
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

void AddDevices(sim::Ds2480bSim& chip) { chip.AddTemperature(sim::MakeRom(0x28, 0x1234), 21.5); }

// What the chip answers to the exchange, asked directly.
std::string DirectReply() {
    sim::Ds2480bSim chip;
    AddDevices(chip);
    return chip.Feed(Exchange(), 1000);
}

peer::TPeerModel ChipModel(sim::Ds2480bSim& chip) {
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
    ASSERT_EQ(::symlink(p.SlavePath().c_str(), (dir.Path() + "/ttyS0").c_str()), 0);
    SetSerialDevicePattern(dir.Path() + "/ttyS%d");
    TSerialChannel ch;
    ch.SetAddress("1");
    ch.Open();
    ch.WriteString(Exchange());
    std::string got;
    ch.ReadString(int32_t(expected.size()), 3000, got, true);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(chip.Log(), Exchange());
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
    ch.SetEncryptionKey(t.keyText);
    ch.SetAddress("127.0.0.1:" + std::to_string(p.Port()));
    ch.OnStatus = [](TCustomChannel& c) {
        if (c.Status() != 2) return;
        c.WriteSecret("adapter-pw");
        std::string reply;
        c.ReadString(2, 0, reply, true);
        if (reply != "OK") throw Exception("Invalid password");
    };
    for (int i = 0; i < 400 && !ch.ConnectThrottled(30000); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(ch.IsOpen());
    ch.WriteString(Exchange());
    std::string got;
    ch.ReadString(int32_t(expected.size()), 3000, got, true);
    EXPECT_EQ(got, expected);
    EXPECT_EQ(chip.Log(), Exchange());
    EXPECT_EQ(p.Received(), Exchange());
}

TEST(ChipOverChannel, ALineThatDropsAfterNBytesFailsTheChannel) {
    sim::Ds2480bSim chip;
    AddDevices(chip);
    sim::Ds2480bFaults f;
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
    EXPECT_THROW(
        {
            for (int i = 0; i < 20; ++i) ch.ReadString(int32_t(DirectReply().size()), 100, got, false);
        },
        EChannelError);
    EXPECT_EQ(ch.Status(), 0);
    EXPECT_TRUE(ch.Failed());
    SetSerialDevicePattern("/dev/ttyS%d");
}
