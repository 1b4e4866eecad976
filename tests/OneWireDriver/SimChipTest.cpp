// The simulated chip's own replies, byte for byte, so the driver tests do not
// rest on a model that merely agrees with the driver.
#include "OwTestUtil.h"

namespace vorlak::test {
namespace {

TEST(SimChip, CommandModeReplies)
{
    Ds2480bSim chip;
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xC1}), 0)), "");  // timing byte after power-up
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xC1}), 1)), "CF");  // reset, no presence
    chip.AddRomOnly(MakeRom(0x28, 1));
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xC5}), 2)), "CD");  // presence (flexible speed)
    EXPECT_EQ(Hex(chip.Feed(Bytes({0x17, 0x45, 0x5B, 0x0F, 0x91}), 3)), "16 44 5A 00 93");
    chip.SetBaudParameter(1);
    EXPECT_EQ(Hex(chip.Feed(Bytes({0x0F}), 4)), "02");
    // single bit 0: the bus reads 0
    EXPECT_EQ(Hex(chip.Feed(Bytes({0x81}), 5)), "80");
    // strong pull-up after a bit, ended by the stop-pulse byte; a pulse with
    // infinite duration ended the same way
    EXPECT_EQ(Hex(chip.Feed(Bytes({0x3F, 0x93}), 6)), "3E 93");
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xF1, 0xED, 0xF1}), 7)), "EC EC");
    // with no pulse running the stop-pulse byte does nothing
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xF1}), 8)), "");
}

TEST(SimChip, DataModeAndEscape)
{
    Ds2480bSim chip;
    chip.Feed(Bytes({0xC1}), 0);
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xE1, 0x5A, 0xE3, 0xE3, 0xFF}), 1)), "5A E3 FF");
    // E3 followed by another byte: back to command mode, the byte is a command
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xE3, 0xC1}), 2)), "CF");
    EXPECT_EQ(chip.Log(), Bytes({0xC1, 0xE1, 0x5A, 0xE3, 0xE3, 0xFF, 0xE3, 0xC1}));
}

TEST(SimChip, SearchAcceleratorAnswer)
{
    // One device 28 00 .. : ROM bits 0..3 are 0 0 0 1, bits 4..7 are 0 1 0 0.
    Ds2480bSim chip;
    const RomCode rom = MakeRom(0x28, 0);
    chip.AddRomOnly(rom);
    chip.Feed(Bytes({0xC1}), 0);
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xC1, 0xE1, 0xF0, 0xE3, 0xB1, 0xE1}), 1)), "CD F0");
    std::string answer = chip.Feed(std::string(16, '\0'), 2);
    ASSERT_EQ(answer.size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x80);
    EXPECT_EQ(static_cast<uint8_t>(answer[1]), 0x08);
    // no discrepancy bit anywhere with a single device
    for (char c : answer) EXPECT_EQ(static_cast<uint8_t>(c) & 0x55, 0);
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xE3, 0xA1}), 3)), "");

    // Two devices differing in ROM bit 0: discrepancy flag at bit 0, the 0 branch taken.
    chip.AddRomOnly(MakeRom(0x29, 0));
    chip.Feed(Bytes({0xC1, 0xE1, 0xF0, 0xE3, 0xB1, 0xE1}), 4);
    answer = chip.Feed(std::string(16, '\0'), 5);
    EXPECT_EQ(static_cast<uint8_t>(answer[0]), 0x81);
}

TEST(SimChip, Faults)
{
    Ds2480bSim chip;
    chip.Feed(Bytes({0xC1}), 0);
    chip.SetFaults({.silence = true});
    EXPECT_EQ(chip.Feed(Bytes({0xC1}), 1), "");
    chip.SetFaults({.dropAfter = 2});
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xC1, 0xC1, 0xC1}), 2)), "CF CF");
    EXPECT_TRUE(chip.Dropped());
    EXPECT_EQ(chip.Log().size(), 5u);  // every byte is logged, also after the drop
}

TEST(SimChip, ShortedBus)
{
    Ds2480bSim chip;
    chip.AddRomOnly(MakeRom(0x28, 1));
    chip.Feed(Bytes({0xC1}), 0);
    chip.SetFaults({.shorted = true});
    // reset: code 0 (short); a bit reads 0; a data byte reads 00
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xC1, 0x91, 0xE1, 0xFF}), 1)), "CC 90 00");
    chip.SetFaults({});
    EXPECT_EQ(Hex(chip.Feed(Bytes({0xE3, 0xC1}), 2)), "CD");
}

class SimDeviceTest : public OwFixture {
protected:
    void SetUp() override { Detect(); }
    // Page 0 of a battery monitor: recall, then read the scratchpad.
    std::array<uint8_t, 9> Page0(const RomCode& rom)
    {
        EXPECT_TRUE(net.owSelect(ToOw(rom)));
        std::array<uint8_t, 2> recall = {0xB8, 0x00};
        net.owBlock(false, recall);
        EXPECT_TRUE(net.owSelect(ToOw(rom)));
        std::array<uint8_t, 11> read{};
        read[0] = 0xBE;
        std::fill(read.begin() + 2, read.end(), 0xFF);
        net.owBlock(false, read);
        std::array<uint8_t, 9> page{};
        std::copy(read.begin() + 2, read.end(), page.begin());
        EXPECT_EQ(sim::SimCrc8(page.data(), 9), 0);
        return page;
    }
    double ConvertVoltage(const RomCode& rom)
    {
        EXPECT_TRUE(net.owSelect(ToOw(rom)));
        EXPECT_TRUE(net.owWriteByte(0xB4));
        link.Sleep(50);
        EXPECT_NE(net.owReadByte(), 0);
        auto p = Page0(rom);
        return ((p[4] << 8) | p[3]) / 100.0;
    }
};

// The converter input (AD bit) follows what the host writes into the page-0
// scratchpad at once; a copy keeps it, a recall does not undo it.
TEST_F(SimDeviceTest, BatteryMonitorInputFollowsTheScratchpad)
{
    const RomCode rom = MakeRom(0x26, 1);
    sim.AddBatteryMonitor(rom, 4.75, 1.25, 20.0);
    EXPECT_EQ(Page0(rom)[0] & 0x0F, 0x0F);  // after power-up: AD set, VDD
    EXPECT_DOUBLE_EQ(ConvertVoltage(rom), 4.75);

    struct {
        uint8_t p0;
        bool copy;
        double expected;
    } steps[] = {{0x01, false, 1.25}, {0x09, false, 4.75}, {0x01, true, 1.25}, {0x09, true, 4.75}};
    for (const auto& step : steps) {
        SCOPED_TRACE(int(step.p0) * 10 + step.copy);
        ASSERT_TRUE(net.owSelect(ToOw(rom)));
        std::array<uint8_t, 10> write = {0x4E, 0x00, step.p0, 0, 0, 0, 0, 0, 0, 0};
        net.owBlock(false, write);
        if (step.copy) {
            ASSERT_TRUE(net.owSelect(ToOw(rom)));
            std::array<uint8_t, 2> copy = {0x48, 0x00};
            net.owBlock(false, copy);
            link.Sleep(50);
            EXPECT_NE(net.owReadByte(), 0);
        }
        EXPECT_DOUBLE_EQ(ConvertVoltage(rom), step.expected);
        EXPECT_EQ(Page0(rom)[0] & 0x0F, step.p0);
    }
}

TEST_F(SimDeviceTest, CounterLedgerAndFailingClear)
{
    const RomCode rom = MakeRom(0x01, 2);
    sim.AddCounter(rom, 0, 0);
    ASSERT_TRUE(sim.AddPulses(rom, 10, 3));
    int32_t a = 0, b = 0;
    ASSERT_TRUE(net.ReadCounters(ToOw(rom), true, a, b));
    EXPECT_EQ(a, 10);
    EXPECT_EQ(b, 3);
    ASSERT_TRUE(sim.AddPulses(rom, 7, 0));
    sim::CounterLedger l;
    ASSERT_TRUE(sim.Ledger(rom, l));
    EXPECT_EQ(l.generatedA, 17);
    EXPECT_EQ(l.generatedB, 3);
    EXPECT_EQ(l.clearedA, 10);
    EXPECT_EQ(l.clearedB, 3);
    EXPECT_EQ(l.currentA, 7);
    EXPECT_EQ(l.currentB, 0);

    // A clear that fails: the counts stay on the device and in no cleared total.
    sim.SetClearFails(rom, true);
    EXPECT_FALSE(net.ReadCounters(ToOw(rom), true, a, b));
    EXPECT_EQ(a, 7);
    ASSERT_TRUE(sim.Ledger(rom, l));
    EXPECT_EQ(l.clearedA, 10);
    EXPECT_EQ(l.currentA, 7);
    sim.SetClearFails(rom, false);
    EXPECT_TRUE(net.ReadCounters(ToOw(rom), true, a, b));
    ASSERT_TRUE(sim.Ledger(rom, l));
    EXPECT_EQ(l.clearedA, 17);
    EXPECT_EQ(l.generatedA, l.clearedA + l.currentA);
    EXPECT_EQ(l.unreadA, 0);

    // Pulses between the read and the clear are wiped unread.
    sim.AddPulses(rom, 4, 2);
    ASSERT_TRUE(net.ReadCounters(ToOw(rom), false, a, b));
    EXPECT_EQ(a, 4);
    sim.AddPulses(rom, 3, 1);
    ASSERT_TRUE(net.ClearCounters(ToOw(rom)));
    ASSERT_TRUE(sim.Ledger(rom, l));
    EXPECT_EQ(l.clearedA, 24);
    EXPECT_EQ(l.unreadA, 3);
    EXPECT_EQ(l.clearedB, 6);
    EXPECT_EQ(l.unreadB, 1);

    // A counter register wraps like the 32-bit register it is.
    sim.SetCounters(rom, 0x7FFFFFFF, 0);
    sim.AddPulses(rom, 1, 0);
    EXPECT_TRUE(net.ReadCounters(ToOw(rom), false, a, b));
    EXPECT_EQ(a, INT32_MIN);
    EXPECT_FALSE(sim.AddPulses(MakeRom(0x28, 2), 1, 1));
    EXPECT_EQ(sim.Counters(), std::vector<RomCode>{rom});
}

}  // namespace
}  // namespace vorlak::test
