// The driver over a real pseudo-terminal: the serial channel on one side, the
// simulated adapter (paced at 9600 baud) on the other.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>

#include "ChannelAttach.h"
#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"
#include "SerialChannel.h"
#include "ow.h"

namespace vorlak::test {
namespace {

using sim::MakeRom;
using sim::RomCode;

TOWRom ToOw(const RomCode& r)
{
    TOWRom rom{};
    std::copy(r.begin(), r.end(), rom.begin());
    return rom;
}

// Connects a driver to a channel the way the controller does.
void Connect(TOWNet& net, TCustomChannel& ch) { sim::AttachChannel(net, ch); }

class PtyDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/vorlak_ow_ptyXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        SetSerialDevicePattern("/dev/ttyS%d");
        std::filesystem::remove_all(dir_);
    }
    // Port 1 of the channel is the peer's pseudo-terminal.
    void LinkPort(const peer::PtyPeer& p)
    {
        std::filesystem::create_symlink(p.SlavePath(), dir_ + "/ttyS0");
        SetSerialDevicePattern(dir_ + "/ttyS%d");
    }
    // Opens the channel on port 1 and connects the driver to it.
    static void OpenLine(TSerialChannel& ch, TOWNet& net)
    {
        ch.SetAddress("1");
        ch.SetReadTimeout(10000);  // bytes that come: a long limit, for a loaded machine
        ch.Open();
        ASSERT_TRUE(ch.IsOpen());
        Connect(net, ch);
    }
    std::string dir_;
};

TEST_F(PtyDriverTest, DetectSearchAndReadOverARealLine)
{
    sim::Ds2480bSim chip;
    const RomCode t28 = MakeRom(0x28, 0x10203), t10 = MakeRom(0x10, 0x4), counter = MakeRom(0x01, 0x5);
    chip.AddTemperature(t28, -12.5);
    chip.AddTemperature(t10, 23.75);
    chip.AddCounter(counter, 1234, 5);
    chip.SetConversionTime(t28, 60);
    chip.SetConversionTime(t10, 60);

    peer::PeerOptions options;
    options.pace = true;
    peer::PtyPeer line([&chip](std::string_view in, uint32_t now) { return chip.Feed(in, now); }, options);
    LinkPort(line);

    TSerialChannel ch;
    TOWNet net;
    ASSERT_NO_FATAL_FAILURE(OpenLine(ch, net));

    ASSERT_TRUE(net.owDetect());
    EXPECT_EQ(chip.Log(), std::string("\xC1\xA1\x17\x45\x5B\x0F\x91", 7));

    std::set<TOWRom> found;
    ASSERT_TRUE(net.owReset());
    for (bool more = net.owSearchFirst(true, false); more; more = net.owSearchNext(true, false)) {
        EXPECT_TRUE(found.insert(net.Rom).second) << "found twice";
        ASSERT_LT(found.size(), 10u);
    }
    EXPECT_EQ(found, (std::set<TOWRom>{ToOw(t28), ToOw(t10), ToOw(counter)}));

    double value = 0;
    EXPECT_FALSE(net.ReadPowerSupply(ToOw(t28)));
    net.OnSleep = [](uint32_t) {};  // the retry pauses of family 0x10 are not what this test is about
    EXPECT_TRUE(net.ReadTemperature(ToOw(t28), true, value, false));
    EXPECT_DOUBLE_EQ(value, -12.5);
    EXPECT_TRUE(net.ReadTemperature(ToOw(t10), true, value, false));
    EXPECT_DOUBLE_EQ(value, 23.75);
    int32_t a = 0, b = 0;
    EXPECT_TRUE(net.ReadCounters(ToOw(counter), true, a, b));
    EXPECT_EQ(a, 1234);
    EXPECT_EQ(b, 5);
    EXPECT_TRUE(net.LastIOResult);
}

TEST_F(PtyDriverTest, DroppedLineFailsWithinTheReadTimeout)
{
    sim::Ds2480bSim chip;
    const RomCode t28 = MakeRom(0x28, 0x777);
    chip.AddTemperature(t28, 20.0);
    peer::PeerOptions options;
    options.dropped = [&chip]() { return chip.Dropped(); };
    peer::PtyPeer line([&chip](std::string_view in, uint32_t now) { return chip.Feed(in, now); }, options);
    LinkPort(line);

    TSerialChannel ch;
    TOWNet net;
    ASSERT_NO_FATAL_FAILURE(OpenLine(ch, net));
    ASSERT_TRUE(net.owDetect());
    // The reset and two bytes of the selection get through, then the line is gone;
    // from here on nothing comes, and the short limit is what is measured.
    ch.SetReadTimeout(300);
    chip.SetFaults({.dropAfter = 3});
    try {
        net.owSelect(ToOw(t28));
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "owBlock failed");
    }
    EXPECT_FALSE(net.LastIOResult);
    // Later reads fail at the bus reset, each exchange within the read time-out.
    net.OnSleep = [](uint32_t) {};
    double value = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(net.ReadTemperature(ToOw(t28), true, value, false));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3 * 300 + 600));
    EXPECT_FALSE(net.LastIOResult);
}

// The adapter sends one byte more than it was asked for, and the byte comes
// only after the driver has taken the reply it follows: too late for the
// flush before the next exchange, so the next reply read starts with it.
// The line passes the chip's replies unpaced, so whatever else is left over
// is already there when the next exchange flushes.
class LateByteLine {
public:
    explicit LateByteLine(sim::Ds2480bSim& chip)
        : chip_(chip), line_([this](std::string_view in, uint32_t now) { return Feed(in, now); }, {})
    {
    }
    const peer::PtyPeer& Line() const { return line_; }
    // The reply to the exchange whose bytes end the chip's log with after is
    // followed by the late byte; empty: the reply to the next exchange.
    void Arm(std::string after, char late)
    {
        std::lock_guard<std::mutex> g(mutex_);
        after_ = std::move(after);
        late_ = late;
        armed_ = true;
    }
    int Sent() const
    {
        std::lock_guard<std::mutex> g(mutex_);
        return sent_;
    }

private:
    std::string Feed(std::string_view in, uint32_t now)
    {
        std::string out = chip_.Feed(in, now);
        std::lock_guard<std::mutex> g(mutex_);
        if (!held_.empty() && !out.empty()) {
            out = held_ + out;
            held_.clear();
            ++sent_;
        }
        const std::string log = chip_.Log();
        if (armed_ && !out.empty() && log.size() >= after_.size() &&
            log.compare(log.size() - after_.size(), after_.size(), after_) == 0) {
            held_ = std::string(1, late_);
            armed_ = false;
        }
        return out;
    }

    sim::Ds2480bSim& chip_;
    mutable std::mutex mutex_;
    std::string after_, held_;
    char late_ = 0;
    bool armed_ = false;
    int sent_ = 0;
    peer::PtyPeer line_;  // last: its thread calls Feed, which uses the fields above
};

// A late byte is never taken for the device's answer: a scratchpad read a
// byte out of step fails its attempt (the next one reads the right value),
// and a reset answered out of step loses the adapter (the controller then
// detects it again, which brings the two back in step).
TEST_F(PtyDriverTest, ALateByteOfTheAdapterIsNotTakenForAnAnswer)
{
    sim::Ds2480bSim chip;
    const RomCode t28 = MakeRom(0x28, 0x10203);
    chip.AddTemperature(t28, 20.0);
    // 25.0625 degrees, chosen so that the same bytes read one byte late
    // ([0xBE, S0..S7]) pass the CRC too, as 1 in 256 replies would
    ASSERT_TRUE(chip.SetScratchpadOverride(t28, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0F, 0xB1, 0xD4}, false));
    LateByteLine late(chip);
    LinkPort(late.Line());

    TSerialChannel ch;
    TOWNet net;
    ASSERT_NO_FATAL_FAILURE(OpenLine(ch, net));
    net.OnSleep = [](uint32_t) {};
    ASSERT_TRUE(net.owDetect());

    // the late byte follows the echo of the selection before the scratchpad read
    std::string select("\x55", 1);
    select.append(t28.begin(), t28.end());
    late.Arm(select, '\x5A');
    double value = 0;
    EXPECT_TRUE(net.ReadTemperature(ToOw(t28), false, value, false));
    EXPECT_EQ(late.Sent(), 1) << "the late byte was not sent";
    EXPECT_DOUBLE_EQ(value, 25.0625);
    EXPECT_FALSE(net.AdapterLost);

    // a reset that reads the late byte (its low bits tell "presence")
    late.Arm("", '\x5A');
    ASSERT_TRUE(net.owReset());
    EXPECT_FALSE(net.owReset());
    EXPECT_EQ(late.Sent(), 2) << "the late byte was not sent";
    EXPECT_TRUE(net.AdapterLost);
}

}  // namespace
}  // namespace vorlak::test
