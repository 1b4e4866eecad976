// The exact bytes every driver operation sends, from each mode the driver can
// be in, checked against the simulated chip's byte log.
#include <functional>

#include "OwTestUtil.h"

namespace vorlak::test {
namespace {

enum class Start { Fresh, Command, Data };

const char* StartName(Start s)
{
    switch (s) {
    case Start::Fresh: return "fresh";
    case Start::Command: return "command";
    case Start::Data: return "data";
    }
    return "?";
}

// A ROM whose second byte is 0xE3, so a selection has to double it.
const RomCode kDevice = MakeRom(0x28, 0x0000000000E3);

std::string RomWire(const RomCode& rom)
{
    std::string s;
    for (uint8_t b : rom) {
        s.push_back(static_cast<char>(b));
        if (b == 0xE3) s.push_back(static_cast<char>(b));
    }
    return Hex(s);
}

struct PacketCase {
    const char* name;
    Start start;
    std::function<void(TOWNet&)> prepare;  // runs before the log is cleared
    std::function<void(TOWNet&)> op;
    std::string expected;  // hex of the bytes the chip receives
    uint8_t modeAfter;
};

std::string Zeros16()
{
    std::string s;
    for (int i = 0; i < 16; ++i) s += (i ? " 00" : "00");
    return s;
}

std::vector<PacketCase> PacketCases()
{
    auto reset = [](TOWNet& n) { EXPECT_TRUE(n.owReset()); };
    auto touch5A = [](TOWNet& n) { EXPECT_EQ(n.owTouchByte(0x5A), 0x5A); };
    auto touchE3 = [](TOWNet& n) { EXPECT_EQ(n.owTouchByte(0xE3), 0xE3); };
    auto power44 = [](TOWNet& n) {
        EXPECT_TRUE(n.owWriteBytePower(0x44));
        EXPECT_EQ(n.Level, OW_LEVEL_STRONG_PULLUP);
    };
    auto block = [](TOWNet& n) {
        std::array<uint8_t, 3> b = {0x01, 0xE3, 0xFF};
        n.owBlock(false, b);
        EXPECT_EQ(b[1], 0xE3);
    };
    auto select = [](TOWNet& n) { EXPECT_TRUE(n.owSelect(ToOw(kDevice))); };
    auto search = [](TOWNet& n) {
        EXPECT_TRUE(n.owSearchFirst(true, false));
        EXPECT_EQ(n.Rom, ToOw(kDevice));
    };
    auto searchNoReset = [](TOWNet& n) { EXPECT_TRUE(n.owSearchFirst(false, false)); };
    auto alarmSearch = [](TOWNet& n) {
        // No device is alarming: every ROM bit reads 1 and the CRC fails.
        EXPECT_THROW(n.owSearchFirst(false, true), OWException);
    };
    auto resetFirst = [](TOWNet& n) { ASSERT_TRUE(n.owReset()); };
    auto none = [](TOWNet&) {};
    auto detect = [](TOWNet& n) { EXPECT_TRUE(n.owDetect()); };
    const std::string z = Zeros16();
    const std::string rom = RomWire(kDevice);
    return {
        {"reset", Start::Fresh, none, reset, "E3 C1", 2},
        {"reset", Start::Command, none, reset, "C5", 2},
        {"reset", Start::Data, none, reset, "E3 C5", 2},
        {"touch", Start::Fresh, none, touch5A, "E1 5A", 0},
        {"touch", Start::Command, none, touch5A, "E1 5A", 0},
        {"touch", Start::Data, none, touch5A, "5A", 0},
        {"touchE3", Start::Fresh, none, touchE3, "E1 E3 E3", 0},
        {"touchE3", Start::Command, none, touchE3, "E1 E3 E3", 0},
        {"touchE3", Start::Data, none, touchE3, "E3 E3", 0},
        {"power", Start::Fresh, none, power44, "E3 3F 81 81 91 81 81 81 91 83", 2},
        {"power", Start::Command, none, power44, "3F 85 85 95 85 85 85 95 87", 2},
        {"power", Start::Data, none, power44, "E3 3F 85 85 95 85 85 85 95 87", 2},
        {"block", Start::Fresh, none, block, "E1 01 E3 E3 FF", 0},
        {"block", Start::Command, none, block, "E1 01 E3 E3 FF", 0},
        {"block", Start::Data, none, block, "01 E3 E3 FF", 0},
        {"select", Start::Command, none, select, "C5 E1 55 " + rom, 0},
        {"select", Start::Data, none, select, "E3 C5 E1 55 " + rom, 0},
        {"search", Start::Command, none, search, "C5 E1 F0 E3 B5 E1 " + z + " E3 A5", 2},
        {"search", Start::Data, none, search, "E3 C5 E1 F0 E3 B5 E1 " + z + " E3 A5", 2},
        {"searchNoReset", Start::Command, resetFirst, searchNoReset, "E1 F0 E3 B5 E1 " + z + " E3 A5", 2},
        {"alarmSearch", Start::Data, none, alarmSearch, "EC E3 B5 E1 " + z + " E3 A5", 2},
        {"detect", Start::Command, none, detect, "C1 A1 17 45 5B 0F 91", 2},
        // A chip left in data mode takes the first round as data; the second
        // round switches it to command mode first.
        {"detect", Start::Data, none, detect, "C1 A1 17 45 5B 0F 91 E3 C1 A1 17 45 5B 0F 91", 2},
    };
}

class PacketTest : public OwFixture {};

TEST_F(PacketTest, EveryOperationSendsItsBytesFromEachMode)
{
    for (const PacketCase& c : PacketCases()) {
        SCOPED_TRACE(std::string(c.name) + " from " + StartName(c.start));
        Ds2480bSim chip;
        chip.AddTemperature(kDevice, 20.0);
        Ds2480bLink line(chip);
        TOWNet n;
        line.Attach(n);
        if (c.start == Start::Fresh) {
            chip.Feed(Bytes({0xC1}), 0);  // the chip already has its timing byte
        } else {
            ASSERT_TRUE(n.owDetect());
            if (c.start == Start::Data) n.owReadByte();
        }
        c.prepare(n);
        chip.ClearLog();
        uint64_t flushes = line.flushes;
        c.op(n);
        EXPECT_EQ(Hex(chip.Log()), c.expected);
        EXPECT_EQ(line.PendingCount(), 0u) << "the reply was not read exactly";
        EXPECT_EQ(n.Mode, c.modeAfter);
        EXPECT_GT(line.flushes, flushes);
        EXPECT_TRUE(n.LastIOResult);
    }
}

TEST_F(PacketTest, LevelBackToNormalAfterStrongPullup)
{
    sim.AddTemperature(kDevice, 20.0, true);
    Detect();
    // Nothing to do while the level is normal.
    EXPECT_EQ(net.owSetLevel(), OW_LEVEL_NORMAL);
    EXPECT_EQ(sim.Log(), "");

    ASSERT_TRUE(net.owWriteBytePower(0x44));
    sim.ClearLog();
    EXPECT_EQ(net.owSetLevel(), OW_LEVEL_NORMAL);
    EXPECT_EQ(Sent(), "F1 ED F1");
    EXPECT_EQ(link.PendingCount(), 0u);

    // From data mode the switch to command mode comes first.
    ASSERT_TRUE(net.owWriteBytePower(0x44));
    net.Mode = OW_MODE_DATA;
    sim.ClearLog();
    EXPECT_EQ(net.owSetLevel(), OW_LEVEL_NORMAL);
    EXPECT_EQ(Sent(), "E3 F1 ED F1");
    EXPECT_EQ(link.PendingCount(), 0u);
}

TEST_F(PacketTest, LevelPutBackBeforeBusOperations)
{
    Detect();
    ASSERT_TRUE(net.owWriteBytePower(0x44));
    sim.ClearLog();
    EXPECT_EQ(net.owReadByte(), 0xFF);
    EXPECT_EQ(Sent(), "F1 ED F1 E1 FF");
}

TEST_F(PacketTest, BlockAtTheSizeLimit)
{
    Detect();
    std::vector<uint8_t> block(160, 0xE3);
    net.owBlock(false, block);
    std::string log = sim.Log();
    ASSERT_EQ(log.size(), 321u);
    EXPECT_EQ(static_cast<uint8_t>(log[0]), 0xE1);
    EXPECT_EQ(log.substr(1), std::string(320, static_cast<char>(0xE3)));
    EXPECT_EQ(block, std::vector<uint8_t>(160, 0xE3));
    EXPECT_EQ(link.PendingCount(), 0u);

    // 161 bytes are refused before anything is sent.
    sim.ClearLog();
    uint64_t flushes = link.flushes;
    std::vector<uint8_t> tooBig(161, 0x00);
    try {
        net.owBlock(false, tooBig);
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "Block size too big");
    }
    EXPECT_EQ(sim.Log(), "");
    EXPECT_EQ(link.flushes, flushes);
}

TEST_F(PacketTest, BlockWithResetOnAnEmptyBus)
{
    Detect();
    std::array<uint8_t, 2> b = {0xCC, 0x44};
    try {
        net.owBlock(true, b);
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "No devices on net");
    }
    EXPECT_EQ(Sent(), "C5");
}

TEST_F(PacketTest, FailedLineGivesTheSpecifiedResults)
{
    sim.AddTemperature(kDevice, 20.0);
    Detect();
    link.writeFails = true;

    EXPECT_FALSE(net.owReset());
    EXPECT_FALSE(net.LastIOResult);
    EXPECT_FALSE(net.owWriteBytePower(0x44));
    EXPECT_EQ(net.Level, OW_LEVEL_NORMAL);

    auto expectOw = [](auto fn, const char* text) {
        try {
            fn();
            ADD_FAILURE() << "no exception, expected " << text;
        } catch (const OWException& e) {
            EXPECT_STREQ(e.what(), text);
        }
    };
    expectOw([&] { net.owTouchByte(0x00); }, "owTouchByte failed");
    std::array<uint8_t, 2> b = {1, 2};
    expectOw([&] { net.owBlock(false, b); }, "owBlock failed");

    // A failed search step leaves the search state as it was.
    net.LastDiscrepancy = 17;
    net.Rom = ToOw(kDevice);
    EXPECT_FALSE(net.owSearchNext(false, false));
    EXPECT_EQ(net.LastDiscrepancy, 17);
    EXPECT_EQ(net.Rom, ToOw(kDevice));

    // The level stays where it was when its exchange fails.
    link.writeFails = false;
    Detect();
    ASSERT_TRUE(net.owWriteBytePower(0x44));
    link.writeFails = true;
    EXPECT_EQ(net.owSetLevel(), OW_LEVEL_STRONG_PULLUP);
}

TEST_F(PacketTest, ReadingMoreThanTheBufferIsABug)
{
    std::array<uint8_t, 2> b{};
    EXPECT_THROW(net.owReadBytes(b, 3), EBugCheckError);
}

TEST_F(PacketTest, DetectionOfTheChip)
{
    // Fresh chip: the first byte is taken as its timing byte.
    EXPECT_TRUE(net.owDetect());
    EXPECT_EQ(Sent(), "C1 A1 17 45 5B 0F 91");
    EXPECT_EQ(net.Mode, OW_MODE_COMMAND);
    EXPECT_EQ(net.Speed, 4);
    EXPECT_TRUE(net.LastIOResult);
    // Detecting again works on a calibrated chip too (the reset reply is flushed).
    EXPECT_TRUE(net.owDetect());
}

// A search cut off after the chip took the accelerator-on command (the line
// drops in the middle of the step) leaves the accelerator on: the detection
// that follows must switch it off, or every later selection would be taken
// as search data and fail without any exchange failing.
TEST_F(PacketTest, DetectionAfterACutSearchLeavesTheChipReadyToSelect)
{
    // From the chip's log of a whole step: "C5 E1 F0 E3 B5 E1" then the 16
    // search bytes and "E3 A5"; a cut after byte n, for every n from just
    // past the accelerator-on command to just before the last search byte.
    for (int n = 5; n <= 21; ++n) {
        SCOPED_TRACE("cut after byte " + std::to_string(n));
        Ds2480bSim chip;
        chip.AddTemperature(kDevice, 20.0);
        Ds2480bLink line(chip);
        TOWNet n1;
        line.Attach(n1);
        ASSERT_TRUE(n1.owDetect());
        chip.SetFaults({.dropAfter = n});
        EXPECT_FALSE(n1.owSearchFirst(true, false));
        EXPECT_TRUE(n1.AdapterLost);
        chip.SetFaults({});
        ASSERT_TRUE(n1.owDetect());
        EXPECT_TRUE(n1.owSelect(ToOw(kDevice)));
    }
}

TEST_F(PacketTest, DetectionFailures)
{
    struct Case {
        const char* name;
        std::function<void(Ds2480bSim&)> setup;
    };
    const Case cases[] = {
        {"other baud rate", [](Ds2480bSim& s) { s.SetBaudParameter(1); }},
        {"silent", [](Ds2480bSim& s) { s.SetFaults({.silence = true}); }},
        {"garbage", [](Ds2480bSim& s) { s.SetFaults({.garbage = true}); }},
        {"drops", [](Ds2480bSim& s) { s.SetFaults({.dropAfter = 3}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ds2480bSim chip;
        Ds2480bLink line(chip);
        TOWNet n;
        line.Attach(n);
        c.setup(chip);
        EXPECT_FALSE(n.owDetect());
        EXPECT_FALSE(n.LastIOResult);
    }
}

// A termination reply of the strong pull-up that is lost or garbled leaves
// the chip's state unknown (the old rule of retrying the termination made every
// later operation wait a full read time-out for a second reply that never
// came): the adapter counts as lost. Every later operation fails at once,
// without touching the line, until a detection brings the chip back in step.
// A failed read or write loses the adapter the same way.
TEST_F(PacketTest, AFailedOrWrongAnswerLosesTheAdapterUntilDetection)
{
    struct Case {
        const char* what;
        std::function<void()> fault;
        bool afterPullup;
    };
    const Case cases[] = {
        {"termination reply lost", [&] { sim.SetFaults({.silence = true}); }, true},
        {"termination reply garbled", [&] { sim.SetFaults({.pulseEndsGarbled = 1}); }, true},
        {"an ordinary reply lost", [&] { sim.SetFaults({.silence = true}); }, false},
    };
    sim.AddTemperature(kDevice, 20.0, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Detect();
        EXPECT_FALSE(net.AdapterLost);
        if (c.afterPullup) {
            ASSERT_TRUE(net.owWriteBytePower(0x44));
            c.fault();
            EXPECT_EQ(net.owSetLevel(), OW_LEVEL_STRONG_PULLUP);
        } else {
            c.fault();
            EXPECT_FALSE(net.owReset());
        }
        EXPECT_TRUE(net.AdapterLost);
        EXPECT_FALSE(net.LastIOResult);
        sim.SetFaults({});

        sim.ClearLog();
        const double before = link.Now();
        EXPECT_FALSE(net.owReset());
        EXPECT_THROW(net.owTouchByte(0xFF), OWException);
        EXPECT_FALSE(net.LastIOResult);
        EXPECT_EQ(link.Now(), before) << "an operation waited for the lost adapter";
        EXPECT_EQ(Sent(), "");

        ASSERT_TRUE(net.owDetect());
        EXPECT_FALSE(net.AdapterLost);
        EXPECT_EQ(net.Level, OW_LEVEL_NORMAL);
        const double detected = link.Now();
        EXPECT_TRUE(net.owReset());
        EXPECT_LT(link.Now() - detected, 10.0);
    }
}

}  // namespace
}  // namespace vorlak::test
