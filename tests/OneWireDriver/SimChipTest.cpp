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

}  // namespace
}  // namespace vorlak::test
