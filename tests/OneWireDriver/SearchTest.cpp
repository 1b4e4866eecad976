// ROM search with the search accelerator against sets of simulated devices.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "OwTestUtil.h"

namespace vorlak::test {
namespace {

class SearchTest : public OwFixture {
protected:
    // The full enumeration the "Search" command runs; every ROM found, in order.
    std::vector<TOWRom> Enumerate()
    {
        std::vector<TOWRom> found;
        if (!net.owReset()) return found;
        bool more = net.owSearchFirst(true, false);
        while (more) {
            found.push_back(net.Rom);
            if (found.size() > 1000) break;  // a runaway search fails the test below
            more = net.owSearchNext(true, false);
        }
        return found;
    }

    void ExpectFindsExactly(const std::vector<RomCode>& devices)
    {
        std::vector<TOWRom> found = Enumerate();
        std::map<TOWRom, int> seen;
        for (const TOWRom& r : found) ++seen[r];
        for (const auto& [rom, n] : seen) EXPECT_EQ(n, 1) << "found more than once";
        std::set<TOWRom> expected;
        for (const RomCode& d : devices) expected.insert(ToOw(d));
        std::set<TOWRom> got(found.begin(), found.end());
        EXPECT_EQ(got, expected);
        EXPECT_EQ(found.size(), devices.size());
        // The search is over and starts again at the next call.
        EXPECT_FALSE(net.LastDevice);
        EXPECT_EQ(net.LastDiscrepancy, 0);
    }
};

RomCode FlipBit(RomCode rom, int bit)
{
    rom[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return rom;
}

RomCode WithCrc(RomCode rom)
{
    rom[7] = sim::SimCrc8(rom.data(), 7);
    return rom;
}

TEST_F(SearchTest, DeviceSets)
{
    const RomCode base = MakeRom(0x28, 0x0000A1B2C3D4);
    std::mt19937_64 rng(20261214);
    auto randomSet = [&](size_t n) {
        const uint8_t families[] = {0x10, 0x22, 0x28, 0x41, 0x42, 0x26, 0x01};
        std::set<RomCode> roms;
        while (roms.size() < n)
            roms.insert(MakeRom(families[rng() % 7], rng() & 0xFFFFFFFFFFFFull));
        return std::vector<RomCode>(roms.begin(), roms.end());
    };
    struct Case {
        std::string name;
        std::vector<RomCode> devices;
    };
    std::vector<Case> cases = {
        {"one device", {base}},
        {"differ in the first ROM bit", {base, WithCrc(FlipBit(base, 0))}},
        {"differ in the last serial bit", {base, WithCrc(FlipBit(base, 55))}},
        {"differ in first and last serial bit", {base, WithCrc(FlipBit(base, 0)), WithCrc(FlipBit(base, 55)),
                                                 WithCrc(FlipBit(FlipBit(base, 0), 55))}},
        {"all ones and all zeros serial", {MakeRom(0x28, 0), MakeRom(0x28, 0xFFFFFFFFFFFFull), MakeRom(0xFF, 0xFFFFFFFFFFFFull)}},
        {"random 3", randomSet(3)},
        {"random 10", randomSet(10)},
        {"random 37", randomSet(37)},
        {"random 100", randomSet(100)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim.RemoveAll();
        for (const RomCode& r : c.devices) sim.AddRomOnly(r);
        Detect();
        ExpectFindsExactly(c.devices);
    }
}

// Devices plugged in or pulled out while an enumeration runs: every step
// still ends with a ROM of a device that was on the bus, or with the search
// error, and the enumeration ends.
TEST_F(SearchTest, DevicesComeAndGoDuringTheEnumeration)
{
    Detect();
    std::mt19937_64 rng(77);
    int allSteps = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        sim.RemoveAll();
        std::set<TOWRom> ever;
        std::vector<RomCode> onBus;
        for (int i = 0; i < 6; ++i) {
            onBus.push_back(MakeRom(0x28, rng() & 0xFFFFFFFFFFFFull));
            sim.AddRomOnly(onBus.back());
            ever.insert(ToOw(onBus.back()));
        }
        int steps = 0;
        try {
            ASSERT_TRUE(net.owReset());
            for (bool more = net.owSearchFirst(true, false); more; more = net.owSearchNext(true, false)) {
                EXPECT_EQ(ever.count(net.Rom), 1u);
                ASSERT_LT(++steps, 64) << "the enumeration does not end";
                ++allSteps;
                // Between steps: one device leaves, another arrives.
                if (rng() & 1) {
                    sim.Remove(onBus[rng() % onBus.size()]);
                } else {
                    onBus.push_back(MakeRom(0x28, rng() & 0xFFFFFFFFFFFFull));
                    sim.AddRomOnly(onBus.back());
                    ever.insert(ToOw(onBus.back()));
                }
            }
        } catch (const OWException& e) {
            // an empty bus or a lost branch: the step ends with an error
            EXPECT_TRUE(std::string(e.what()) == "Search error" || std::string(e.what()) == "No devices on net")
                << e.what();
        }
        EXPECT_TRUE(net.LastIOResult);
    }
    EXPECT_GT(allSteps, 40 * 3);  // the changes happened mid-enumeration, not after it
}

// The simulated fault a bounded search is tested with: every step finds a
// new valid ROM and leaves a branch to take, for as long as the host asks.
TEST_F(SearchTest, EndlessSearchFaultNeverEnds)
{
    sim.AddRomOnly(MakeRom(0x28, 1));
    Detect();
    sim.SetFaults({.endlessSearch = true});
    ASSERT_TRUE(net.owReset());
    std::set<TOWRom> found;
    bool more = net.owSearchFirst(true, false);
    for (int step = 0; step < 300 && more; ++step) {
        EXPECT_TRUE(found.insert(net.Rom).second);
        EXPECT_EQ(net.Rom[0], 0x28);
        EXPECT_FALSE(net.LastDevice);
        more = net.owSearchNext(true, false);
    }
    EXPECT_TRUE(more);
    EXPECT_EQ(found.size(), 300u);
    // Cleared, the real bus answers again.
    sim.SetFaults({});
    ExpectFindsExactly({MakeRom(0x28, 1)});
}

TEST_F(SearchTest, SingleDeviceEndsAfterOneStep)
{
    const RomCode rom = MakeRom(0x10, 0x123456);
    sim.AddTemperature(rom, 20.0);
    Detect();
    ASSERT_TRUE(net.owSearchFirst(true, false));
    EXPECT_EQ(net.Rom, ToOw(rom));
    EXPECT_TRUE(net.LastDevice);
    EXPECT_EQ(net.LastDiscrepancy, 0xFF);
    EXPECT_FALSE(net.owSearchNext(true, false));
    EXPECT_FALSE(net.LastDevice);
    EXPECT_EQ(net.LastDiscrepancy, 0);
    // and begins again
    EXPECT_TRUE(net.owSearchNext(true, false));
    EXPECT_EQ(net.Rom, ToOw(rom));
}

TEST_F(SearchTest, BadCrcLeavesTheStepToBeRepeated)
{
    // Two ROMs that differ only in the last bit: one of them cannot carry a
    // valid CRC. The 0 branch comes first.
    const RomCode good = MakeRom(0x28, 0x4455);
    const RomCode bad = FlipBit(good, 63);
    const bool goodFirst = (good[7] & 0x80) == 0;
    sim.AddRomOnly(good);
    sim.AddRomOnly(bad);
    Detect();
    if (goodFirst) {
        ASSERT_TRUE(net.owSearchFirst(true, false));
        EXPECT_EQ(net.Rom, ToOw(good));
        EXPECT_EQ(net.LastDiscrepancy, 64);
    } else {
        net.LastDiscrepancy = 64;  // as after finding the good one
        net.LastDevice = false;
        net.Rom = ToOw(good);
    }
    const int32_t state = net.LastDiscrepancy;
    const TOWRom rom = net.Rom;
    std::string firstTry;
    for (int attempt = 0; attempt < 2; ++attempt) {
        sim.ClearLog();
        try {
            net.owSearchNext(true, false);
            FAIL() << "no exception";
        } catch (const OWException& e) {
            EXPECT_STREQ(e.what(), "CRC error!");
        }
        EXPECT_EQ(net.LastDiscrepancy, state);
        EXPECT_EQ(net.Rom, rom);
        if (attempt == 0) firstTry = sim.Log();
        else EXPECT_EQ(sim.Log(), firstTry) << "the retry must repeat the same step";
    }
}

TEST_F(SearchTest, FamilyZeroIsASearchError)
{
    sim.AddRomOnly(MakeRom(0x00, 0x777));
    Detect();
    net.LastDiscrepancy = 5;
    try {
        net.owSearchFirst(true, false);
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "Search error");
    }
    EXPECT_EQ(net.LastDiscrepancy, 0);
    EXPECT_FALSE(net.LastDevice);
}

TEST_F(SearchTest, EmptyBus)
{
    Detect();
    EXPECT_FALSE(net.owReset());
    net.LastDiscrepancy = 9;
    try {
        net.owSearchNext(true, false);
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "No devices on net");
    }
    EXPECT_EQ(net.LastDiscrepancy, 0);
    EXPECT_TRUE(Enumerate().empty());
}

TEST_F(SearchTest, NoPresenceFault)
{
    sim.AddRomOnly(MakeRom(0x28, 1));
    Detect();
    sim.SetFaults({.noPresence = true});
    EXPECT_FALSE(net.owReset());
    EXPECT_FALSE(net.owSelect(ToOw(MakeRom(0x28, 1))));
    EXPECT_THROW(net.owSearchFirst(true, false), OWException);
}

TEST_F(SearchTest, SelectAddressesOneDevice)
{
    const RomCode a = MakeRom(0x28, 1), b = MakeRom(0x28, 2);
    sim.AddRomOnly(a);
    sim.AddRomOnly(b);
    Detect();
    EXPECT_TRUE(net.owSelect(ToOw(a)));
    EXPECT_TRUE(net.owSelect(ToOw(b)));
    // A ROM not on the bus: the echo of the match ROM bytes still reads back
    // (nobody drives the bus), which is what the selection checks.
    EXPECT_TRUE(net.owSelect(ToOw(MakeRom(0x28, 3))));
}

// The ROM commands after a reset, at the bit level: which devices stay on
// the bus to answer what follows. Several devices answering at once give the
// wired AND of what they send.
TEST_F(SearchTest, RomCommandsLeaveTheRightDevicesOnTheBus)
{
    const RomCode a = MakeRom(0x28, 0x0A0B), b = MakeRom(0x28, 0x0A0C), late = MakeRom(0x28, 0x0D);
    auto scratchpad = [&](double celsius) {
        const int16_t raw = static_cast<int16_t>(celsius * 16);
        std::string s = Bytes({raw & 0xFF, (raw >> 8) & 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10});
        s.push_back(static_cast<char>(sim::SimCrc8(reinterpret_cast<const uint8_t*>(s.data()), 8)));
        return s;
    };
    auto andOf = [](std::string x, const std::string& y) {
        for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<char>(x[i] & y[i]);
        return x;
    };
    auto romBytes = [](const RomCode& r) { return std::string(r.begin(), r.end()); };
    auto match = [](const RomCode& r) { return Bytes({0x55}) + std::string(r.begin(), r.end()); };
    const std::string readRom = Bytes({0x33}) + std::string(8, '\xFF');
    const std::string readPad = Bytes({0xBE}) + std::string(9, '\xFF');
    struct Case {
        const char* what;
        std::string command;   // sent after the reset: the ROM command and its ROM
        std::string then;      // sent next; what comes back is checked
        std::string expected;  // what comes back
    } cases[] = {
        {"read ROM: both devices at once", Bytes({}), readRom, Bytes({0x33}) + andOf(romBytes(a), romBytes(b))},
        {"skip ROM: both scratchpads at once", Bytes({0xCC}), readPad, Bytes({0xBE}) + andOf(scratchpad(1.5), scratchpad(2.5))},
        {"match ROM: only the one matched", match(b), readPad, Bytes({0xBE}) + scratchpad(2.5)},
        {"match ROM of a device that is not there: nobody", match(MakeRom(0x28, 0x0A0D)), readPad,
         Bytes({0xBE}) + std::string(9, '\xFF')},
        {"a device plugged in after the reset waits for the next one", match(late), readPad,
         Bytes({0xBE}) + std::string(9, '\xFF')},
        {"and then answers (with its power-on value)", match(late), readPad, Bytes({0xBE}) + scratchpad(85.0)},
    };
    sim.AddTemperature(a, 1.5);
    sim.AddTemperature(b, 2.5);
    Detect();
    // A conversion on every device, so the scratchpads hold the readings.
    ASSERT_TRUE(net.owReset());
    std::string convert = Bytes({0xCC, 0x44});
    std::vector<uint8_t> block(convert.begin(), convert.end());
    net.owBlock(false, block);
    net.OnSleep(800);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(net.owReset());
        if (std::string(c.what).rfind("a device plugged", 0) == 0) sim.AddTemperature(late, 3.0);
        if (!c.command.empty()) {
            std::vector<uint8_t> rom(c.command.begin(), c.command.end());
            net.owBlock(false, rom);
        }
        std::vector<uint8_t> data(c.then.begin(), c.then.end());
        net.owBlock(false, data);
        EXPECT_EQ(Hex(std::string(data.begin(), data.end())), Hex(c.expected));
    }
}

}  // namespace
}  // namespace vorlak::test
