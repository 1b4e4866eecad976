// Device reads against simulated devices, and CRC8.
#include <cmath>

#include "OwTestUtil.h"

namespace vorlak::test {
namespace {

using Pad = std::array<uint8_t, 9>;

class ReadTest : public OwFixture {
protected:
    ReadTest() { }
    void SetUp() override { Detect(); }

    // The node poll's temperature read: power-supply query, then the read.
    bool PollTemperature(const RomCode& rom, double& value)
    {
        bool parasite = net.ReadPowerSupply(ToOw(rom));
        return net.ReadTemperature(ToOw(rom), true, value, parasite);
    }
};

// ---- CRC8 -------------------------------------------------------------------

TEST(Crc8, GoldenValues)
{
    auto crc = [](std::initializer_list<uint8_t> bytes) {
        uint8_t c;
        Crc8Reset(c);
        for (uint8_t b : bytes) Crc8Update(c, b);
        return c;
    };
    // A valid ROM code: its own CRC8 byte brings the CRC to 0.
    EXPECT_EQ(crc({0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00}), 0xA2);
    EXPECT_EQ(crc({0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2}), 0x00);
    EXPECT_EQ(crc({}), 0x00);
    EXPECT_EQ(crc({0x01}), 0x5E);
    EXPECT_EQ(crc({0x80}), 0x8C);
    EXPECT_EQ(crc({0xFF}), 0x35);
    // A DS18B20 power-on scratchpad: 50 05 4B 46 7F FF 0C 10 with CRC 1C.
    EXPECT_EQ(crc({0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}), 0x1C);

    // The table agrees with a bit-by-bit computation for every byte.
    for (int i = 0; i < 256; ++i) {
        uint8_t b = static_cast<uint8_t>(i);
        EXPECT_EQ(crc({b}), sim::SimCrc8(&b, 1)) << i;
    }
    // Update returns the new value and leaves it in the accumulator.
    uint8_t acc = 0x12;
    Crc8Reset(acc);
    EXPECT_EQ(acc, 0);
    EXPECT_EQ(Crc8Update(acc, 0x01), 0x5E);
    EXPECT_EQ(acc, 0x5E);
}

TEST(Crc8, CheckWithOffset)
{
    TOWNet net;
    const std::array<uint8_t, 10> buf = {0xEE, 0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00, 0xA2, 0x77};
    EXPECT_TRUE(net.owCheckCrc8(buf, 1, 8, 0, false));
    EXPECT_FALSE(net.owCheckCrc8(buf, 0, 8, 0, false));
    try {
        net.owCheckCrc8(buf, 2, 8, 0, true);
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "CRC error!");
    }
    EXPECT_THROW(net.owCheckCrc8(buf, 5, 8, 0, false), EBugCheckError);
}

// ---- temperatures -------------------------------------------------------------

struct TempCase {
    const char* name;
    uint8_t family;
    double simCelsius;
    bool parasite;
    double expected;
    bool ok;
};

TEST_F(ReadTest, TemperaturesFromTheSimulatedSensors)
{
    const TempCase cases[] = {
        {"28 room", 0x28, 25.0625, false, 25.0625, true},
        {"28 negative", 0x28, -10.125, false, -10.125, true},
        {"28 minimum", 0x28, -55.0, false, -55.0, true},
        {"28 maximum", 0x28, 125.0, false, 125.0, true},
        {"28 parasite", 0x28, 21.5, true, 21.5, true},
        {"22", 0x22, -0.5, false, -0.5, true},
        {"41", 0x41, 3.25, false, 3.25, true},
        {"42 parasite", 0x42, 30.0, true, 30.0, true},
        // 85 degrees is the power-on value: no reading
        {"28 at 85", 0x28, 85.0, false, 85.0, false},
        {"10 room", 0x10, 25.0, false, 25.0, true},
        {"10 quarter", 0x10, 22.8125, false, 22.8125, true},
        {"10 negative", 0x10, -10.75, false, -10.75, true},
        // half-degree bit set on a negative value
        {"10 negative half", 0x10, -9.5, false, -9.5, true},
        {"10 negative odd", 0x10, -0.5, false, -0.5, true},
        {"10 parasite", 0x10, -20.1875, true, -20.1875, true},
    };
    uint64_t serial = 1;
    for (const TempCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RomCode rom = MakeRom(c.family, serial++);
        sim.AddTemperature(rom, c.simCelsius, c.parasite);
        EXPECT_EQ(net.ReadPowerSupply(ToOw(rom)), c.parasite);
        double value = -999;
        EXPECT_EQ(PollTemperature(rom, value), c.ok);
        EXPECT_DOUBLE_EQ(value, c.expected);
        // one conversion, except family 0x10 which always takes three
        EXPECT_EQ(sim.ConversionCount(rom), c.family == 0x10 ? 3 : 1);
        sim.Remove(rom);
    }
}

struct PadCase {
    const char* name;
    uint8_t family;
    Pad pad;  // S8 is computed
    double expected;
    bool ok;
    int conversions;
};

TEST_F(ReadTest, ScratchpadDecoding)
{
    const PadCase cases[] = {
        {"28 25.0625", 0x28, {0x91, 0x01, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 25.0625, true, 1},
        {"28 -10.125", 0x28, {0x5E, 0xFF, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, -10.125, true, 1},
        {"28 85 power-on", 0x28, {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10}, 85.0, false, 1},
        {"10 25.0", 0x10, {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, 25.0, true, 3},
        // -21 half degrees: whole degrees -11 (not -10), then -11 - 0.25 + 4/16
        {"10 -11.0", 0x10, {0xEB, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, -11.0, true, 3},
        {"10 -1.0", 0x10, {0xFF, 0xFF, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, -1.0, true, 3},
        // seen on every attempt: decoded from the second one on, result False
        {"10 power-on", 0x10, {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10}, 85.0, false, 3},
        // COUNT_PER_C - COUNT_REMAIN = 1 is skipped once, then decoded
        {"10 count one", 0x10, {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0F, 0x10}, 24.8125, true, 3},
    };
    uint64_t serial = 100;
    for (const PadCase& c : cases) {
        SCOPED_TRACE(c.name);
        const RomCode rom = MakeRom(c.family, serial++);
        sim.AddTemperature(rom, 0.0);
        sim.SetScratchpadOverride(rom, c.pad);
        double value = -999;
        EXPECT_EQ(net.ReadTemperature(ToOw(rom), true, value, false), c.ok);
        EXPECT_DOUBLE_EQ(value, c.expected);
        EXPECT_EQ(sim.ConversionCount(rom), c.conversions);
        sim.Remove(rom);
    }
}

TEST_F(ReadTest, Family26TemperatureDecoding)
{
    const RomCode rom = MakeRom(0x26, 5);
    sim.AddBatteryMonitor(rom, 5.0, 2.5, 0.0);
    struct {
        uint8_t s1, s2;
        double expected;
    } cases[] = {{0x00, 0x19, 25.0}, {0x00, 0xF6, -10.0}, {0x08, 0x00, 0.03125}, {0xF8, 0xFF, -0.03125}};
    for (auto& c : cases) {
        sim.SetScratchpadOverride(rom, {0x09, c.s1, c.s2, 0xF4, 0x01, 0, 0, 0});
        double value = -999;
        EXPECT_TRUE(net.ReadTemperature(ToOw(rom), true, value, false));
        EXPECT_DOUBLE_EQ(value, c.expected);
    }
}

TEST_F(ReadTest, FailedTemperatureReads)
{
    const RomCode rom = MakeRom(0x28, 77);
    sim.AddTemperature(rom, 20.0);
    double value = -999;

    // Wrong CRC: three attempts, then False.
    sim.SetBadCrc(rom, true);
    EXPECT_FALSE(net.ReadTemperature(ToOw(rom), true, value, false));
    EXPECT_EQ(sim.ConversionCount(rom), 3);
    sim.SetBadCrc(rom, false);

    // Nine zero bytes pass the CRC but are no reading.
    sim.SetScratchpadOverride(rom, Pad{});
    EXPECT_FALSE(net.ReadTemperature(ToOw(rom), true, value, false));
    EXPECT_EQ(sim.ConversionCount(rom), 6);
    sim.ClearScratchpadOverride(rom);

    // A device that is not there.
    EXPECT_FALSE(net.ReadTemperature(ToOw(MakeRom(0x28, 78)), true, value, false));

    // COUNT_PER_C of 0 on family 0x10 is a failed read, not an endless value.
    const RomCode old = MakeRom(0x10, 79);
    sim.AddTemperature(old, 20.0);
    sim.SetScratchpadOverride(old, {0x32, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x00});
    value = -999;
    EXPECT_FALSE(net.ReadTemperature(ToOw(old), true, value, false));
    EXPECT_TRUE(std::isfinite(value));
}

TEST_F(ReadTest, DeviceThatStaysBusyIsBounded)
{
    const RomCode rom = MakeRom(0x28, 80);
    sim.AddTemperature(rom, 20.0);
    sim.SetStaysBusy(rom, true);
    const double before = link.Now();
    double value = -999;
    EXPECT_FALSE(net.ReadTemperature(ToOw(rom), true, value, false));
    const double spent = link.Now() - before;
    // Three attempts, each waiting at most the limit (plus one byte time) and 500 ms pauses.
    EXPECT_GE(spent, 3.0 * net.BusyWaitLimit);
    EXPECT_LT(spent, 3.0 * (net.BusyWaitLimit + 50) + 2 * 500);
}

TEST_F(ReadTest, ParasiteSensorNeedsTheStrongPullup)
{
    const RomCode rom = MakeRom(0x28, 81);
    sim.AddTemperature(rom, 33.5, true);
    double value = -999;
    // Read as if externally powered: the conversion is lost, the power-on value stays.
    EXPECT_FALSE(net.ReadTemperature(ToOw(rom), true, value, false));
    EXPECT_DOUBLE_EQ(value, 85.0);
    // With the strong pull-up.
    EXPECT_TRUE(net.ReadTemperature(ToOw(rom), true, value, true));
    EXPECT_DOUBLE_EQ(value, 33.5);
    EXPECT_EQ(net.Level, OW_LEVEL_NORMAL);
}

TEST_F(ReadTest, ReadWithoutConversion)
{
    const RomCode rom = MakeRom(0x28, 82);
    sim.AddTemperature(rom, 19.0);
    double value = -999;
    EXPECT_FALSE(net.ReadTemperature(ToOw(rom), false, value, false));  // power-on 85
    EXPECT_EQ(sim.ConversionCount(rom), 0);
    EXPECT_DOUBLE_EQ(value, 85.0);
}

TEST_F(ReadTest, PowerSupplyOfAnUnknownFamily)
{
    try {
        net.ReadPowerSupply(ToOw(MakeRom(0x26, 1)));
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "Unknown family 38 for ReadPowerSupply");
    }
    // An absent device counts as externally powered.
    EXPECT_FALSE(net.ReadPowerSupply(ToOw(MakeRom(0x28, 1))));
}

TEST_F(ReadTest, AdapterFailureLeavesTheRead)
{
    const RomCode rom = MakeRom(0x28, 83);
    sim.AddTemperature(rom, 19.0);
    ASSERT_TRUE(net.owSelect(ToOw(rom)));
    sim.SetFaults({.dropAfter = 12});
    double value = 0;
    EXPECT_THROW(net.ReadTemperature(ToOw(rom), true, value, false), OWException);
    EXPECT_FALSE(net.LastIOResult);
}

// ---- humidity ------------------------------------------------------------------

double ExpectedRh(double vdd, double vad, double t)
{
    return (vad / vdd - 0.16) * 161.29 / (1.0546 - 0.00216 * t);
}

TEST_F(ReadTest, Humidity)
{
    struct Case {
        const char* name;
        double vdd, vad, t;
        double expected;
    } cases[] = {
        {"example", 5.0, 2.5, 25.0, ExpectedRh(5.0, 2.5, 25.0)},
        {"cold", 4.8, 1.9, -10.0, ExpectedRh(4.8, 1.9, -10.0)},
        {"dry", 5.0, 0.5, 20.0, 0.0},       // below 0 becomes 0
        {"saturated", 5.0, 5.0, 20.0, 100.0},  // above 100 becomes 100
    };
    EXPECT_NEAR(ExpectedRh(5.0, 2.5, 25.0), 54.80, 0.01);
    uint64_t serial = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RomCode rom = MakeRom(0x26, serial++);
        sim.AddBatteryMonitor(rom, c.vdd, c.vad, c.t);
        double value = -1;
        // The first read after power-up already works with the device's
        // own temperature (page 0 holds 0 degrees until a conversion).
        ASSERT_TRUE(net.ReadHumidity(ToOw(rom), value));
        EXPECT_NEAR(value, c.expected, 1e-9);
        ASSERT_TRUE(net.ReadHumidity(ToOw(rom), value));
        EXPECT_NEAR(value, c.expected, 1e-9);
        sim.Remove(rom);
    }
}

TEST_F(ReadTest, HumidityFollowsATemperatureChangeAtOnce)
{
    const RomCode rom = MakeRom(0x26, 70);
    sim.AddBatteryMonitor(rom, 5.0, 2.5, 25.0);
    double value = -1, t = -999;
    ASSERT_TRUE(net.ReadHumidity(ToOw(rom), value));
    EXPECT_NEAR(value, ExpectedRh(5.0, 2.5, 25.0), 1e-9);
    // Each read shows the temperature of its own conversion, not the previous one.
    for (double celsius : {-5.0, 40.0, 12.5}) {
        SCOPED_TRACE(celsius);
        sim.SetTemperature(rom, celsius);
        ASSERT_TRUE(net.ReadHumidity(ToOw(rom), value));
        EXPECT_NEAR(value, ExpectedRh(5.0, 2.5, celsius), 1e-9);
    }
    sim.SetTemperature(rom, 31.25);
    ASSERT_TRUE(net.ReadTemperature(ToOw(rom), true, t, false));
    EXPECT_DOUBLE_EQ(t, 31.25);

    // On the line: convert (44), wait, then select, recall page 0 (B8 00),
    // select and read it (BE 00 and nine FF).
    sim.ClearLog();
    ASSERT_TRUE(net.ReadTemperature(ToOw(rom), true, t, false));
    const std::string log = sim.Log();
    const std::string match = Bytes({0x55}) + std::string(rom.begin(), rom.end());
    const size_t convert = log.find(match + Bytes({0x44}));
    ASSERT_NE(convert, std::string::npos) << Hex(log);
    const size_t recall = log.find(match + Bytes({0xB8, 0x00}), convert);
    const size_t read = log.find(match + Bytes({0xBE, 0x00}), convert);
    ASSERT_NE(recall, std::string::npos) << Hex(log);
    ASSERT_NE(read, std::string::npos) << Hex(log);
    EXPECT_LT(recall, read);
}

TEST_F(ReadTest, HumidityFailures)
{
    const RomCode rom = MakeRom(0x26, 50);
    sim.AddBatteryMonitor(rom, 0.0, 2.5, 25.0);
    double value = -1;
    // A supply voltage of 0 is no reading (not 100 %).
    const double before = link.Now();
    EXPECT_FALSE(net.ReadHumidity(ToOw(rom), value));
    EXPECT_DOUBLE_EQ(value, -1);
    EXPECT_GE(link.Now() - before, 3000.0);  // three failed attempts, 1000 ms after each

    // A device that never finishes its conversions: bounded, then False.
    sim.SetVoltages(rom, 5.0, 2.5);
    sim.SetStaysBusy(rom, true);
    EXPECT_FALSE(net.ReadHumidity(ToOw(rom), value));
    sim.SetStaysBusy(rom, false);

    // No device answers the selection.
    sim.SetFaults({.noPresence = true});
    try {
        net.ReadHumidity(ToOw(rom), value);
        FAIL() << "no exception";
    } catch (const OWException& e) {
        EXPECT_STREQ(e.what(), "Failed to access node");
    }
    sim.SetFaults({});

    sim.SetBadCrc(rom, true);
    EXPECT_FALSE(net.ReadHumidity(ToOw(rom), value));
}

TEST_F(ReadTest, HumiditySwitchesTheConverterInput)
{
    const RomCode rom = MakeRom(0x26, 60);
    sim.AddBatteryMonitor(rom, 5.0, 2.5, 25.0);
    double value = -1;
    ASSERT_TRUE(net.ReadHumidity(ToOw(rom), value));
    sim.ClearLog();
    ASSERT_TRUE(net.ReadHumidity(ToOw(rom), value));
    // Both page writes (to VDD, then to VAD) appear: 4E 00 with the new P0, then 48 00.
    const std::string log = sim.Log();
    size_t writes = 0;
    for (size_t at = log.find(Bytes({0x4E, 0x00})); at != std::string::npos; at = log.find(Bytes({0x4E, 0x00}), at + 1))
        ++writes;
    EXPECT_EQ(writes, 2u);
    EXPECT_NE(log.find(Bytes({0x4E, 0x00, 0x09})), std::string::npos);  // AD set, IAD set, CA/EE clear
    EXPECT_NE(log.find(Bytes({0x4E, 0x00, 0x01})), std::string::npos);  // AD clear
}

// ---- counters ------------------------------------------------------------------

TEST_F(ReadTest, Counters)
{
    struct Case {
        int32_t a, b;
    } cases[] = {{16, 5}, {0, 0}, {0x7FFFFFFF, 1}, {-2, 0x01020304}};
    uint64_t serial = 1;
    for (const Case& c : cases) {
        const RomCode rom = MakeRom(0x01, serial++);
        sim.AddCounter(rom, c.a, c.b);
        int32_t a = 0, b = 0;
        EXPECT_TRUE(net.ReadCounters(ToOw(rom), false, a, b));
        EXPECT_EQ(a, c.a);
        EXPECT_EQ(b, c.b);
        // with clearing
        EXPECT_TRUE(net.ReadCounters(ToOw(rom), true, a, b));
        EXPECT_EQ(a, c.a);
        int32_t simA = -1, simB = -1;
        sim.GetCounters(rom, simA, simB);
        EXPECT_EQ(simA, 0);
        EXPECT_EQ(simB, 0);
        sim.Remove(rom);
    }
}

TEST_F(ReadTest, CounterReplyBytes)
{
    const RomCode rom = MakeRom(0x01, 9);
    sim.AddCounter(rom, 16, 5);
    int32_t a, b;
    ASSERT_TRUE(net.ReadCounters(ToOw(rom), false, a, b));
    // 02 then eleven FF; the device answers 43 3D 10 00 00 00 2C 05 00 00 00.
    std::string log = Hex(sim.Log());
    EXPECT_NE(log.find(Hex(std::string(rom.begin(), rom.end())) + " 02 FF FF FF FF FF FF FF FF FF FF FF"), std::string::npos) << log;

    // A reply without "C", "=" and "," is no reading.
    sim.SetScratchpadOverride(rom, {'C', '=', 1, 0, 0, 0, ';', 0, 0}, false);
    EXPECT_FALSE(net.ReadCounters(ToOw(rom), false, a, b));
    EXPECT_EQ(a, -1);
    EXPECT_EQ(b, -1);
    // absent device: nobody answers the command
    EXPECT_FALSE(net.ReadCounters(ToOw(MakeRom(0x01, 10)), false, a, b));
    // no presence: the clear command is not reported as done
    sim.SetFaults({.noPresence = true});
    EXPECT_FALSE(net.ClearCounters(ToOw(rom)));
}

}  // namespace
}  // namespace vorlak::test
