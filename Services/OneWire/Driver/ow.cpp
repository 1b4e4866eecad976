#include "ow.h"

#include <chrono>
#include <cmath>
#include <thread>

namespace vorlak {

// ---- CRC8 -------------------------------------------------------------------

namespace {

constexpr std::array<uint8_t, 256> MakeCrc8Table()
{
    std::array<uint8_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t crc = 0;
        uint8_t b = static_cast<uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            bool mix = ((crc ^ b) & 1) != 0;
            crc = static_cast<uint8_t>(crc >> 1);
            if (mix) crc ^= 0x8C;
            b = static_cast<uint8_t>(b >> 1);
        }
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint8_t, 256> kCrc8Table = MakeCrc8Table();

// Command bytes of the chip.
constexpr uint8_t kSwitchToData = 0xE1;
constexpr uint8_t kSwitchToCommand = 0xE3;
constexpr uint8_t kReset = 0xC1;
constexpr uint8_t kStopPulse = 0xF1;
constexpr uint8_t kPulse5V = 0xED;
constexpr uint8_t kPullupInfinite = 0x3F;
constexpr uint8_t kBit = 0x81;
constexpr uint8_t kAcceleratorOn = 0xB1;
constexpr uint8_t kAcceleratorOff = 0xA1;
constexpr uint8_t kSpeedFlexible = 0x04;

// Packets are assembled here; a block of 160 bytes of 0xE3 with its mode
// switch is the longest.
constexpr size_t kPacketSize = 2 * OW_MAX_BLOCK + 1;

bool RomBit(const uint8_t* bytes, int bit) { return ((bytes[bit / 8] >> (bit % 8)) & 1) != 0; }
void SetRomBit(uint8_t* bytes, int bit, bool value)
{
    if (value)
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] | (1u << (bit % 8)));
    else
        bytes[bit / 8] = static_cast<uint8_t>(bytes[bit / 8] & ~(1u << (bit % 8)));
}

bool IsTemperatureFamily(uint8_t family)
{
    return family == 0x10 || family == 0x22 || family == 0x28 || family == 0x41 || family == 0x42;
}

bool AllZero(const uint8_t* bytes, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

// Packet under construction, with the mode-switch rules.
class Packet {
public:
    explicit Packet(uint8_t& mode) : mode_(mode) {}
    void Add(uint8_t b) { data_[length_++] = b; }
    // Data byte: 0xE3 goes twice so the chip does not read it as a mode switch.
    void AddData(uint8_t b)
    {
        Add(b);
        if (b == kSwitchToCommand) Add(b);
    }
    void EnsureCommand()
    {
        if (mode_ != OW_MODE_COMMAND) {
            mode_ = OW_MODE_COMMAND;
            Add(kSwitchToCommand);
        }
    }
    void EnsureData()
    {
        if (mode_ != OW_MODE_DATA) {
            mode_ = OW_MODE_DATA;
            Add(kSwitchToData);
        }
    }
    const uint8_t* Data() const { return data_.data(); }
    int32_t Length() const { return static_cast<int32_t>(length_); }

private:
    uint8_t& mode_;
    std::array<uint8_t, kPacketSize> data_{};
    size_t length_ = 0;
};

}  // namespace

void Crc8Reset(uint8_t& crc) { crc = 0; }

uint8_t Crc8Update(uint8_t& crc, uint8_t value)
{
    crc = kCrc8Table[crc ^ value];
    return crc;
}

// ---- line driver ------------------------------------------------------------

TOWNet::TOWNet() = default;

void TOWNet::Sleep(uint32_t ms)
{
    if (OnSleep)
        OnSleep(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool TOWNet::owReadBytes(std::span<uint8_t> buffer, int32_t count)
{
    if (count < 0 || static_cast<size_t>(count) > buffer.size())
        throw EBugCheckError("Trying to read more than buffer fits");
    std::fill(buffer.begin(), buffer.begin() + count, 0);
    LastIOResult = OnReadBytes ? OnReadBytes(buffer.data(), count) : false;
    return LastIOResult;
}

bool TOWNet::owWriteBytes(const uint8_t* buffer, int32_t count)
{
    LastIOResult = OnWriteBytes ? OnWriteBytes(buffer, count) : false;
    return LastIOResult;
}

bool TOWNet::Exchange(const uint8_t* packet, int32_t length, std::span<uint8_t> reply, int32_t replyLength)
{
    if (AdapterLost) {
        LastIOResult = false;
        return false;
    }
    if (OnFlush) OnFlush();
    if (owWriteBytes(packet, length) && owReadBytes(reply, replyLength)) return true;
    AdapterLost = true;
    return false;
}

void TOWNet::LoseAdapter()
{
    AdapterLost = true;
    LastIOResult = false;
}

bool TOWNet::owDetect()
{
    Mode = OW_MODE_COMMAND;
    Speed = kSpeedFlexible;
    // The timing byte below also ends a strong pull-up the chip may still
    // hold; without this a level left at "strong" by one lost termination
    // reply would cost every later operation a full read time-out.
    Level = OW_LEVEL_NORMAL;

    // A chip that stayed powered while the channel was reopened (a network
    // adapter) may still be in data mode, where these bytes are only data
    // for the bus and it would never be detected again. When the first round
    // gets a reply that is not the chip's, a second round switches it to
    // command mode first.
    bool replied = false;
    AdapterLost = false;
    bool ok = DetectRound(false, replied);
    if (!ok && replied) {
        AdapterLost = false;
        ok = DetectRound(true, replied);
    }
    LastIOResult = ok;
    AdapterLost = !ok;
    return ok;
}

bool TOWNet::DetectRound(bool switchFirst, bool& replied)
{
    replied = false;
    std::array<uint8_t, 2> timing{};
    int32_t length = 0;
    if (switchFirst) timing[length++] = kSwitchToCommand;
    timing[length++] = kReset;
    if (OnFlush) OnFlush();
    owWriteBytes(timing.data(), length);  // the result is not checked
    Sleep(200);

    // Search accelerator off (no reply; a search cut off after switching it
    // on can leave it on, and nothing else switches it off), pull-down slew rate
    // 1.37 V/us, write-1 low time 10 us, data sample offset / write-0
    // recovery 8 us, read the baud-rate parameter, one bit.
    const uint8_t config[6] = {0xA1, 0x17, 0x45, 0x5B, 0x0F, 0x91};
    std::array<uint8_t, 5> reply{};
    if (!Exchange(config, 6, reply, 5)) return false;
    replied = true;
    return (reply[3] & 0xF1) == 0 && (reply[3] & 0x0E) == 0 && (reply[4] & 0xF0) == 0x90 &&
           (reply[4] & 0x0C) == 0;
}

uint8_t TOWNet::owSetLevel(uint8_t newLevel)
{
    // Only the return to the normal level is done here; the strong pull-up is
    // entered through owWriteBytePower.
    if (Level == newLevel || newLevel != OW_LEVEL_NORMAL) return Level;
    Packet p(Mode);
    p.EnsureCommand();
    p.Add(kStopPulse);
    p.Add(kPulse5V);
    p.Add(kStopPulse);
    std::array<uint8_t, 2> reply{};
    if (!Exchange(p.Data(), p.Length(), reply, 2)) return Level;
    if ((reply[0] & 0xE0) == 0xE0 && (reply[1] & 0xE0) == 0xE0)
        Level = OW_LEVEL_NORMAL;
    else
        LoseAdapter();  // whether the pull-up ended is unknown: every later operation would wait in vain
    return Level;
}

bool TOWNet::owReset()
{
    owSetLevel(OW_LEVEL_NORMAL);
    Packet p(Mode);
    p.EnsureCommand();
    p.Add(static_cast<uint8_t>(Speed | kReset));
    std::array<uint8_t, 1> reply{};
    if (!Exchange(p.Data(), p.Length(), reply, 1)) return false;
    // A reset is answered 11xxxxxx; anything else is a byte out of step with
    // the exchanges (a late byte of an earlier reply, say): the adapter is
    // detected again, which brings the two back in step.
    if ((reply[0] & 0xC0) != 0xC0) {
        LoseAdapter();
        return false;
    }
    uint8_t presence = reply[0] & 3;
    return presence == 1 || presence == 2;
}

uint8_t TOWNet::owTouchByte(uint8_t value)
{
    owSetLevel(OW_LEVEL_NORMAL);
    Packet p(Mode);
    p.EnsureData();
    p.AddData(value);
    std::array<uint8_t, 1> reply{};
    if (!Exchange(p.Data(), p.Length(), reply, 1)) throw OWException("owTouchByte failed");
    return reply[0];
}

bool TOWNet::owWriteBytePower(uint8_t value)
{
    Packet p(Mode);
    p.EnsureCommand();
    p.Add(kPullupInfinite);
    for (int i = 0; i < 8; ++i) {
        uint8_t cmd = static_cast<uint8_t>(kBit | Speed);
        if ((value >> i) & 1) cmd |= 0x10;
        if (i == 7) cmd |= 0x02;  // strong pull-up after the last bit
        p.Add(cmd);
    }
    std::array<uint8_t, 9> reply{};
    if (!Exchange(p.Data(), p.Length(), reply, 9)) return false;
    if ((reply[0] & 0x81) != 0) {
        LoseAdapter();  // not the echo of the pull-up duration: the chip is out of step
        return false;
    }
    Level = OW_LEVEL_STRONG_PULLUP;
    uint8_t back = 0;
    for (int i = 0; i < 8; ++i)
        if (reply[1 + i] & 1) back = static_cast<uint8_t>(back | (1u << i));
    return back == value;
}

void TOWNet::owBlock(bool resetFirst, std::span<uint8_t> buffer)
{
    if (buffer.size() > static_cast<size_t>(OW_MAX_BLOCK)) throw OWException("Block size too big");
    if (buffer.empty()) return;
    if (resetFirst && !owReset()) throw OWException("No devices on net");
    owSetLevel(OW_LEVEL_NORMAL);
    Packet p(Mode);
    p.EnsureData();
    for (uint8_t b : buffer) p.AddData(b);
    if (!Exchange(p.Data(), p.Length(), buffer, static_cast<int32_t>(buffer.size())))
        throw OWException("owBlock failed");
}

bool TOWNet::owSelect(const TOWRom& rom)
{
    if (!owReset()) return false;
    std::array<uint8_t, 9> buffer{};
    buffer[0] = 0x55;
    std::copy(rom.begin(), rom.end(), buffer.begin() + 1);
    owBlock(false, buffer);
    return buffer[0] == 0x55 && std::equal(rom.begin(), rom.end(), buffer.begin() + 1);
}

bool TOWNet::owSearchFirst(bool resetFirst, bool alarmOnly)
{
    LastDiscrepancy = 0;
    LastDevice = false;
    return owSearchNext(resetFirst, alarmOnly);
}

bool TOWNet::owSearchNext(bool resetFirst, bool alarmOnly)
{
    if (LastDevice) {
        LastDiscrepancy = 0;
        LastDevice = false;
        return false;
    }
    if (resetFirst && !owReset()) {
        LastDiscrepancy = 0;
        throw OWException("No devices on net");
    }

    // Branch choices: follow the current ROM below the last discrepancy,
    // take the 1 branch there, the 0 branch beyond.
    std::array<uint8_t, 16> data{};
    for (int i = 0; i < 64; ++i) {
        bool dir;
        if (i < LastDiscrepancy - 1)
            dir = RomBit(Rom.data(), i);
        else
            dir = i == LastDiscrepancy - 1;
        if (dir) SetRomBit(data.data(), 2 * i + 1, true);
    }

    Packet p(Mode);
    p.EnsureData();
    p.Add(alarmOnly ? 0xEC : 0xF0);
    Mode = OW_MODE_COMMAND;
    p.Add(kSwitchToCommand);
    p.Add(static_cast<uint8_t>(Speed | kAcceleratorOn));
    Mode = OW_MODE_DATA;
    p.Add(kSwitchToData);
    for (uint8_t b : data) p.AddData(b);  // never 0xE3: its bit 0 would be a discrepancy bit
    Mode = OW_MODE_COMMAND;
    p.Add(kSwitchToCommand);
    p.Add(static_cast<uint8_t>(Speed | kAcceleratorOff));

    std::array<uint8_t, 17> reply{};
    if (!Exchange(p.Data(), p.Length(), reply, 17)) return false;

    TOWRom found{};
    int lastZero = 0xFF;
    const uint8_t* answer = reply.data() + 1;
    for (int i = 0; i < 64; ++i) {
        bool taken = RomBit(answer, 2 * i + 1);
        SetRomBit(found.data(), i, taken);
        if (RomBit(answer, 2 * i) && !taken) lastZero = i + 1;
    }

    owCheckCrc8(found, 0, 8, 0, true);
    if (LastDiscrepancy == 63 || found[0] == 0) {
        LastDiscrepancy = 0;
        LastDevice = false;
        throw OWException("Search error");
    }
    if (lastZero == LastDiscrepancy || lastZero == 0xFF) LastDevice = true;
    Rom = found;
    LastDiscrepancy = lastZero;
    return true;
}

bool TOWNet::owCheckCrc8(std::span<const uint8_t> buffer, uint8_t offset, uint8_t count, uint8_t expected,
                         bool raiseOnError)
{
    if (count < 1 || static_cast<size_t>(offset) + count > buffer.size())
        throw EBugCheckError("CRC8 range outside the buffer");
    uint8_t crc;
    Crc8Reset(crc);
    for (size_t i = 0; i < count; ++i) Crc8Update(crc, buffer[offset + i]);
    if (crc == expected) return true;
    if (raiseOnError) throw OWException("CRC error!");
    return false;
}

// ---- device reads -------------------------------------------------------------

bool TOWNet::WaitReleased()
{
    const uint32_t start = GetTickCount();
    for (;;) {
        if (owReadByte() != 0) return true;
        if (TimeElapsed(start, BusyWaitLimit)) return false;
    }
}

bool TOWNet::ReadPowerSupply(const TOWRom& rom)
{
    if (!IsTemperatureFamily(rom[0])) throw OWException(Format("Unknown family %d for ReadPowerSupply", rom[0]));
    if (!owSelect(rom)) return false;
    owWriteByte(0xB4);  // read power supply; the echo is not checked
    return owReadByte() == 0;
}

bool TOWNet::ReadTemperature(const TOWRom& rom, bool convert, double& value, bool parasite)
{
    const uint8_t family = rom[0];
    bool result = false;
    bool skippedCountOne = false;
    bool skippedPowerOn = false;

    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) Sleep(500);

        if (convert) {
            if (!owSelect(rom)) continue;
            if (parasite) {
                if (!owWriteBytePower(0x44)) continue;
                Sleep(1000);
            } else {
                owWriteByte(0x44);  // echo not checked
                // The device answers 0 while it converts.
                if (!WaitReleased()) continue;
            }
            if (owSetLevel(OW_LEVEL_NORMAL) != OW_LEVEL_NORMAL) continue;
            // The battery monitor converts into page 0 of its memory; the
            // scratchpad shows the new value only after page 0 is recalled.
            if (family == 0x26) {
                if (!owSelect(rom)) continue;
                std::array<uint8_t, 2> recall = {0xB8, 0x00};
                owBlock(false, recall);
            }
        }

        if (!owSelect(rom)) continue;
        std::array<uint8_t, 11> block{};
        size_t length = 0;
        block[length++] = 0xBE;
        if (family == 0x26) block[length++] = 0x00;
        for (int i = 0; i < 9; ++i) block[length++] = 0xFF;
        owBlock(false, std::span<uint8_t>(block.data(), length));
        // The command comes back as written; a reply a byte out of step
        // could otherwise pass the CRC and decode to a wrong value.
        if (block[0] != 0xBE || (family == 0x26 && block[1] != 0x00)) continue;
        const uint8_t* s = block.data() + length - 9;
        if (!owCheckCrc8(std::span<const uint8_t>(s, 9), 0, 9, 0, false)) continue;
        // A bus held low reads as nine zero bytes, whose CRC8 is 0 as well.
        if (AllZero(s, 9)) continue;

        switch (family) {
        case 0x26: {
            int raw = (((s[2] & 0x7F) << 8) | s[1]) >> 3;
            if (s[2] & 0x80) raw -= 4096;
            value = raw * 0.03125;
            return true;
        }
        case 0x22:
        case 0x28:
        case 0x41:
        case 0x42: {
            int16_t raw = static_cast<int16_t>((s[1] << 8) | s[0]);
            value = raw / 16.0;
            return !(s[0] == 0x50 && s[1] == 0x05);
        }
        case 0x10: {
            const int countPerC = s[7];
            const int countRemain = s[6];
            if (countPerC - countRemain == 1 && !skippedCountOne) {
                skippedCountOne = true;
                continue;
            }
            const bool powerOn = s[0] == 0xAA && s[1] == 0x00 && s[6] == 0x0C && s[7] == 0x10;
            if (powerOn && !skippedPowerOn) {
                skippedPowerOn = true;
                continue;
            }
            // COUNT_PER_C of 0 would divide by zero: the read fails.
            if (countPerC == 0) return false;
            // The half-degree register as a signed 9-bit value; dropping the
            // half-degree bit truncates toward minus infinity.
            const int halfDegrees = static_cast<int16_t>((s[1] << 8) | s[0]);
            const int whole = halfDegrees >> 1;
            value = whole - 0.25 + static_cast<double>(countPerC - countRemain) / countPerC;
            result = !(s[0] == 0xAA && s[1] == 0x00);
            continue;  // all three attempts run; the last decoded one stands
        }
        default:
            continue;
        }
    }
    return result;
}

void TOWNet::SelectOrFail(const TOWRom& rom)
{
    if (!owSelect(rom)) throw OWException("Failed to access node");
}

bool TOWNet::ReadPage0(const TOWRom& rom, std::array<uint8_t, 9>& page)
{
    SelectOrFail(rom);
    std::array<uint8_t, 2> recall = {0xB8, 0x00};
    owBlock(false, recall);
    SelectOrFail(rom);
    std::array<uint8_t, 11> read{};
    read[0] = 0xBE;
    read[1] = 0x00;
    std::fill(read.begin() + 2, read.end(), 0xFF);
    owBlock(false, read);
    if (read[0] != 0xBE || read[1] != 0x00) return false;  // the command comes back as written
    std::copy(read.begin() + 2, read.end(), page.begin());
    return owCheckCrc8(page, 0, 9, 0, false) && !AllZero(page.data(), page.size());
}

bool TOWNet::SelectAdSource(const TOWRom& rom, bool useVdd)
{
    std::array<uint8_t, 9> p{};
    if (!ReadPage0(rom, p)) return false;
    const bool adSet = (p[0] & 0x08) != 0;
    if (adSet == useVdd) return true;

    uint8_t p0 = useVdd ? static_cast<uint8_t>(p[0] | 0x08) : static_cast<uint8_t>(p[0] & ~0x08);
    p0 = static_cast<uint8_t>((p0 | 0x01) & ~0x06);  // IAD on, CA and EE off
    SelectOrFail(rom);
    std::array<uint8_t, 10> write{};
    write[0] = 0x4E;
    write[1] = 0x00;
    write[2] = p0;
    std::copy(p.begin() + 1, p.begin() + 8, write.begin() + 3);
    owBlock(false, write);

    SelectOrFail(rom);
    std::array<uint8_t, 2> copy = {0x48, 0x00};
    owBlock(false, copy);
    return WaitReleased();
}

bool TOWNet::ReadVoltage(const TOWRom& rom, bool useVdd, double& value)
{
    if (!SelectAdSource(rom, useVdd)) return false;
    SelectOrFail(rom);
    if (!owWriteByte(0xB4)) return false;  // convert voltage
    if (!WaitReleased()) return false;
    std::array<uint8_t, 9> p{};
    if (!ReadPage0(rom, p)) return false;
    if (!useVdd && (p[0] & 0x08) != 0) return false;
    value = static_cast<uint16_t>((p[4] << 8) | p[3]) / 100.0;
    return true;
}

bool TOWNet::ReadDs2438Temperature(const TOWRom& rom, double& value)
{
    SelectOrFail(rom);
    std::array<uint8_t, 2> recall = {0xB8, 0x00};
    owBlock(false, recall);
    // The conversion is followed by a second recall inside the read.
    return ReadTemperature(rom, true, value, false);
}

bool TOWNet::ReadHumidity(const TOWRom& rom, double& value)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        double vdd = 0, vad = 0, t = 0;
        // A supply voltage of 0 would divide by zero: the attempt fails.
        if (ReadVoltage(rom, true, vdd) && ReadVoltage(rom, false, vad) && ReadDs2438Temperature(rom, t) &&
            vdd > 0) {
            double rh = (vad / vdd - 0.16) * 161.29 / (1.0546 - 0.00216 * t);
            if (rh > 100) rh = 100;
            if (!(rh >= 0)) rh = 0;  // also NaN
            value = rh;
            return true;
        }
        Sleep(1000);
    }
    return false;
}

bool TOWNet::ReadCounters(const TOWRom& rom, bool clear, int32_t& counterA, int32_t& counterB)
{
    counterA = -1;
    counterB = -1;
    if (!owSelect(rom)) return false;
    std::array<uint8_t, 12> r{};
    r[0] = 0x02;
    std::fill(r.begin() + 1, r.end(), 0xFF);
    owBlock(false, r);
    if (r[0] != 0x02 || r[1] != 0x43 || r[2] != 0x3D || r[7] != 0x2C) return false;
    auto le32 = [&](int at) {
        return static_cast<int32_t>(static_cast<uint32_t>(r[at]) | (static_cast<uint32_t>(r[at + 1]) << 8) |
                                    (static_cast<uint32_t>(r[at + 2]) << 16) |
                                    (static_cast<uint32_t>(r[at + 3]) << 24));
    };
    counterA = le32(3);
    counterB = le32(8);
    if (clear) return ClearCounters(rom);
    return true;
}

bool TOWNet::ClearCounters(const TOWRom& rom)
{
    // Without the selection the clear command reaches no device, although the
    // bus would still echo it: report that as a failure.
    if (!owSelect(rom)) return false;
    return owTouchByte(0x01) == 0x01;
}

}  // namespace vorlak
