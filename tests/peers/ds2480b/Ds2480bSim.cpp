#include "Ds2480bSim.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <map>

namespace vorlak::sim {

uint8_t SimCrc8(const uint8_t* data, size_t count)
{
    uint8_t crc = 0;
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            bool mix = ((crc ^ b) & 1) != 0;
            crc >>= 1;
            if (mix) crc ^= 0x8C;
            b >>= 1;
        }
    }
    return crc;
}

RomCode MakeRom(uint8_t family, uint64_t serial)
{
    RomCode rom{};
    rom[0] = family;
    for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<uint8_t>(serial >> (8 * i));
    rom[7] = SimCrc8(rom.data(), 7);
    return rom;
}

std::string RomHex(const RomCode& rom)
{
    std::string s;
    char buf[3];
    for (uint8_t b : rom) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        s += buf;
    }
    return s;
}

namespace {

// Wrap-safe "at least span ms passed between from and to".
bool Passed(uint32_t from, uint32_t to, uint32_t span) { return static_cast<uint32_t>(to - from) >= span; }

// ---- devices --------------------------------------------------------------

class Device {
public:
    explicit Device(const RomCode& rom) : rom_(rom) {}
    virtual ~Device() = default;

    const RomCode& Rom() const { return rom_; }
    // Left the bus until the next reset: releases every slot, samples none.
    bool Inactive() const { return phase_ == Phase::Inactive; }
    // Takes part in an alarm search.
    virtual bool Alarming() const { return false; }

    // Reset pulse; returns whether the device answers with a presence pulse.
    bool Reset(uint32_t now)
    {
        Update(now);
        AbortUnpoweredConversion();
        phase_ = Phase::RomCommand;
        bitCount_ = 0;
        rx_ = 0;
        tx_.clear();
        txPos_ = 0;
        txBit_ = 0;
        OnReset();
        return true;
    }

    // Reset at time now, then the ROM command that the bus as a whole took
    // (see Impl): phase is where that command left this device.
    void ResetInto(uint32_t now, bool function)
    {
        Reset(now);
        phase_ = function ? Phase::Function : Phase::ReadRom;
    }
    void ResetIntoSearch(uint32_t now)
    {
        Reset(now);
        phase_ = Phase::SearchBit;
    }

    // What the device drives in the next time slot: true = releases the bus.
    bool Drive(uint32_t now)
    {
        Update(now);
        AbortUnpoweredConversion();
        switch (phase_) {
        case Phase::ReadRom:
            return BitOf(rom_.data(), bitCount_);
        case Phase::SearchBit:
            return BitOf(rom_.data(), bitCount_);
        case Phase::SearchComplement:
            return !BitOf(rom_.data(), bitCount_);
        case Phase::Function:
            if (txPos_ < tx_.size()) return ((tx_[txPos_] >> txBit_) & 1) != 0;
            return StatusDrive(now);
        default:
            return true;
        }
    }

    // The level the bus had in the slot.
    void Sample(bool bus, uint32_t now)
    {
        switch (phase_) {
        case Phase::RomCommand:
            rx_ |= static_cast<uint8_t>(bus ? 1 : 0) << bitCount_;
            if (++bitCount_ == 8) {
                uint8_t cmd = rx_;
                rx_ = 0;
                bitCount_ = 0;
                switch (cmd) {
                case 0x33: phase_ = Phase::ReadRom; break;
                case 0x55: phase_ = Phase::Match; break;
                case 0xF0: phase_ = Phase::SearchBit; break;
                case 0xEC: phase_ = Alarming() ? Phase::SearchBit : Phase::Inactive; break;
                case 0xCC: phase_ = Phase::Function; break;
                default: phase_ = Phase::Inactive; break;
                }
            }
            break;
        case Phase::ReadRom:
            if (++bitCount_ == 64) { phase_ = Phase::Function; bitCount_ = 0; }
            break;
        case Phase::Match:
            if (bus != BitOf(rom_.data(), bitCount_)) { phase_ = Phase::Inactive; break; }
            if (++bitCount_ == 64) { phase_ = Phase::Function; bitCount_ = 0; }
            break;
        case Phase::SearchBit:
            phase_ = Phase::SearchComplement;
            break;
        case Phase::SearchComplement:
            phase_ = Phase::SearchDirection;
            break;
        case Phase::SearchDirection:
            if (bus != BitOf(rom_.data(), bitCount_)) { phase_ = Phase::Inactive; break; }
            if (++bitCount_ == 64) { phase_ = Phase::Function; bitCount_ = 0; }
            else phase_ = Phase::SearchBit;
            break;
        case Phase::Function:
            if (txPos_ < tx_.size()) {
                if (++txBit_ == 8) { txBit_ = 0; ++txPos_; }
                if (txPos_ == tx_.size()) { tx_.clear(); txPos_ = 0; }
                break;
            }
            if (StatusMode()) break;
            rx_ |= static_cast<uint8_t>(bus ? 1 : 0) << bitCount_;
            if (++bitCount_ == 8) {
                uint8_t b = rx_;
                rx_ = 0;
                bitCount_ = 0;
                OnFunctionByte(b, now);
            }
            break;
        case Phase::Inactive:
            break;
        }
    }

    // The strong pull-up was on from start to end.
    virtual void PowerDelivered(uint32_t start, uint32_t end) {}
    // The strong pull-up turned on.
    virtual void PullupStarted(uint32_t now) {}

    uint32_t conversionTime = 750;
    bool staysBusy = false;
    bool badCrc = false;
    bool hasOverride = false;
    std::array<uint8_t, 9> override{};
    int conversions = 0;

protected:
    enum class Phase { RomCommand, ReadRom, Match, SearchBit, SearchComplement, SearchDirection, Function, Inactive };

    static bool BitOf(const uint8_t* bytes, int bit) { return ((bytes[bit / 8] >> (bit % 8)) & 1) != 0; }

    virtual void OnReset() {}
    virtual void OnFunctionByte(uint8_t b, uint32_t now) {}
    // In a status mode the device answers read slots with its state and ignores writes.
    virtual bool StatusMode() const { return false; }
    virtual bool StatusDrive(uint32_t now) { return true; }
    // Lets time-driven work (conversions) finish.
    virtual void Update(uint32_t now) {}
    // A parasite conversion without the strong pull-up is lost on the next slot.
    virtual void AbortUnpoweredConversion() {}

    void Send(const uint8_t* bytes, size_t n)
    {
        tx_.assign(bytes, bytes + n);
        txPos_ = 0;
        txBit_ = 0;
    }

    RomCode rom_;
    Phase phase_ = Phase::Inactive;
    int bitCount_ = 0;
    uint8_t rx_ = 0;
    std::vector<uint8_t> tx_;
    size_t txPos_ = 0;
    int txBit_ = 0;
};

class RomOnlyDevice : public Device {
public:
    using Device::Device;
};

// Temperature sensors. Family 0x10 keeps a half-degree register and the count
// registers; the others a two's-complement value in 1/16 degree.
class TemperatureDevice : public Device {
public:
    TemperatureDevice(const RomCode& rom, double celsius, bool parasite)
        : Device(rom), celsius_(celsius), parasite_(parasite)
    {
        PowerOn();
    }

    void SetCelsius(double c) { celsius_ = c; }

    void PowerDelivered(uint32_t start, uint32_t end) override
    {
        if (!pendingParasite_) return;
        pendingParasite_ = false;
        pullupOn_ = false;
        if (!staysBusy && Passed(convStart_, end, conversionTime)) Commit();
    }
    void PullupStarted(uint32_t now) override
    {
        if (pendingParasite_) pullupOn_ = true;
    }

private:
    void PowerOn()
    {
        uint8_t* s = scratch_.data();
        if (rom_[0] == 0x10) {
            const uint8_t init[8] = {0xAA, 0x00, 0x4B, 0x46, 0xFF, 0xFF, 0x0C, 0x10};
            std::copy(init, init + 8, s);
        } else {
            const uint8_t init[8] = {0x50, 0x05, 0x4B, 0x46, 0x7F, 0xFF, 0x0C, 0x10};
            std::copy(init, init + 8, s);
        }
    }

    void Commit()
    {
        int t16 = static_cast<int>(std::lround(celsius_ * 16.0));
        if (rom_[0] == 0x10) {
            // T = TR - 0.25 + (16 - CR) / 16 with CR in 1..16.
            int tr = static_cast<int>(std::ceil((t16 - 11) / 16.0));
            int cr = 16 * tr + 12 - t16;
            int reg = 2 * tr + ((t16 - 16 * tr) >= 8 ? 1 : 0);
            scratch_[0] = static_cast<uint8_t>(reg & 0xFF);
            scratch_[1] = reg < 0 ? 0xFF : 0x00;
            scratch_[6] = static_cast<uint8_t>(cr);
            scratch_[7] = 0x10;
        } else {
            int16_t raw = static_cast<int16_t>(t16);
            scratch_[0] = static_cast<uint8_t>(raw & 0xFF);
            scratch_[1] = static_cast<uint8_t>((raw >> 8) & 0xFF);
        }
    }

    void OnReset() override
    {
        expectWrite_ = 0;
        powerStatus_ = false;
    }

    void OnFunctionByte(uint8_t b, uint32_t now) override
    {
        if (expectWrite_ > 0) {
            // Write scratchpad: TH, TL (and the configuration byte on 1/16 degree sensors).
            scratch_[2 + writeIndex_++] = b;
            --expectWrite_;
            return;
        }
        switch (b) {
        case 0x44:
            ++conversions;
            converting_ = true;
            convStart_ = now;
            if (parasite_) pendingParasite_ = true;
            break;
        case 0xBE: {
            std::array<uint8_t, 9> out{};
            if (hasOverride) {
                out = override;
            } else {
                std::copy(scratch_.begin(), scratch_.end(), out.begin());
                out[8] = SimCrc8(out.data(), 8);
            }
            if (badCrc) out[8] ^= 0x5A;
            Send(out.data(), out.size());
            break;
        }
        case 0xB4:
            powerStatus_ = true;
            break;
        case 0x4E:
            expectWrite_ = rom_[0] == 0x10 ? 2 : 3;
            writeIndex_ = 0;
            break;
        default:
            break;
        }
    }

    bool StatusMode() const override { return converting_ || powerStatus_; }
    bool StatusDrive(uint32_t now) override
    {
        if (powerStatus_) return !parasite_;
        if (converting_ && !parasite_) return false;  // cleared in Update when done
        return true;
    }
    void Update(uint32_t now) override
    {
        if (converting_ && !parasite_ && !staysBusy && Passed(convStart_, now, conversionTime)) {
            converting_ = false;
            Commit();
        }
        if (converting_ && parasite_ && !pendingParasite_) converting_ = false;
    }
    void AbortUnpoweredConversion() override
    {
        // A slot or reset after the command without the strong pull-up on:
        // the device loses its supply and the conversion is lost.
        if (pendingParasite_ && !pullupOn_) {
            pendingParasite_ = false;
            converting_ = false;
        }
    }

    double celsius_;
    bool parasite_;
    std::array<uint8_t, 8> scratch_{};
    bool converting_ = false;
    bool pendingParasite_ = false;
    bool pullupOn_ = false;
    uint32_t convStart_ = 0;
    bool powerStatus_ = false;
    int expectWrite_ = 0;
    int writeIndex_ = 0;
};

// Battery monitor: pages of 8 bytes with a scratchpad each; page 0 holds the
// status/configuration byte, temperature, voltage, current and threshold.
class BatteryMonitor : public Device {
public:
    BatteryMonitor(const RomCode& rom, double vdd, double vad, double celsius)
        : Device(rom), vdd_(vdd), vad_(vad), celsius_(celsius)
    {
        conversionTime = 10;
        memory_[0][0] = 0x0F;  // IAD, CA, EE, AD set after power-up
    }
    void SetVoltages(double vdd, double vad) { vdd_ = vdd; vad_ = vad; }
    void SetCelsius(double c) { celsius_ = c; }

private:
    enum class Busy { None, Temperature, Voltage, Copy };

    void OnReset() override { state_ = State::Command; }

    void OnFunctionByte(uint8_t b, uint32_t now) override
    {
        switch (state_) {
        case State::Command:
            switch (b) {
            case 0x44: Start(Busy::Temperature, now); ++conversions; break;
            case 0xB4: Start(Busy::Voltage, now); break;
            case 0xB8: case 0xBE: case 0x4E: case 0x48:
                command_ = b;
                state_ = State::Page;
                break;
            default: state_ = State::Ignore; break;
            }
            break;
        case State::Page: {
            uint8_t page = b & 7;
            if (b > 7) { state_ = State::Ignore; break; }
            page_ = page;
            switch (command_) {
            case 0xB8:
                scratch_[page] = memory_[page];
                state_ = State::Ignore;
                break;
            case 0xBE: {
                std::array<uint8_t, 9> out{};
                if (page == 0 && hasOverride) {
                    out = override;
                } else {
                    std::copy(scratch_[page].begin(), scratch_[page].end(), out.begin());
                    out[8] = SimCrc8(out.data(), 8);
                }
                if (badCrc) out[8] ^= 0x5A;
                Send(out.data(), out.size());
                state_ = State::Ignore;
                break;
            }
            case 0x4E:
                writeIndex_ = 0;
                state_ = State::Write;
                break;
            case 0x48:
                Start(Busy::Copy, now);
                state_ = State::Ignore;
                break;
            }
            break;
        }
        case State::Write:
            // The configuration bits (IAD, CA, EE, AD) of page 0 take effect
            // as soon as they are in the scratchpad; the copy keeps them.
            if (page_ == 0 && writeIndex_ == 0)
                memory_[0][0] = static_cast<uint8_t>((memory_[0][0] & 0xF0) | (b & 0x0F));
            if (writeIndex_ < 8) scratch_[page_][writeIndex_++] = b;
            break;
        case State::Ignore:
            break;
        }
    }

    void Start(Busy what, uint32_t now)
    {
        busy_ = what;
        busyStart_ = now;
        if (what == Busy::Temperature) memory_[0][0] |= 0x10;
        if (what == Busy::Voltage) memory_[0][0] |= 0x40;
    }

    void Finish()
    {
        auto& p = memory_[0];
        switch (busy_) {
        case Busy::Temperature: {
            int raw13 = static_cast<int>(std::lround(celsius_ / 0.03125));
            int16_t reg = static_cast<int16_t>(raw13 * 8);
            p[1] = static_cast<uint8_t>(reg & 0xFF);
            p[2] = static_cast<uint8_t>((reg >> 8) & 0xFF);
            p[0] &= static_cast<uint8_t>(~0x10);
            break;
        }
        case Busy::Voltage: {
            double v = (p[0] & 0x08) ? vdd_ : vad_;
            long units = std::lround(v * 100.0);
            units = std::clamp(units, 0L, 1023L);
            p[3] = static_cast<uint8_t>(units & 0xFF);
            p[4] = static_cast<uint8_t>((units >> 8) & 0x03);
            p[0] &= static_cast<uint8_t>(~0x40);
            break;
        }
        case Busy::Copy:
            if (page_ == 0) {
                p[0] = static_cast<uint8_t>((p[0] & 0xF0) | (scratch_[0][0] & 0x0F));
                p[7] = scratch_[0][7];
            } else {
                memory_[page_] = scratch_[page_];
            }
            break;
        case Busy::None:
            break;
        }
        busy_ = Busy::None;
    }

    bool StatusMode() const override { return busy_ != Busy::None || state_ == State::Ignore; }
    bool StatusDrive(uint32_t now) override { return busy_ == Busy::None; }
    void Update(uint32_t now) override
    {
        if (busy_ != Busy::None && !staysBusy && Passed(busyStart_, now, conversionTime)) Finish();
    }

    enum class State { Command, Page, Write, Ignore };
    double vdd_, vad_, celsius_;
    std::array<std::array<uint8_t, 8>, 8> memory_{};
    std::array<std::array<uint8_t, 8>, 8> scratch_{};
    State state_ = State::Command;
    uint8_t command_ = 0;
    uint8_t page_ = 0;
    int writeIndex_ = 0;
    Busy busy_ = Busy::None;
    uint32_t busyStart_ = 0;
};

// Counter device: command 0x02 answers "C=" A(4 bytes LE) "," B(4 bytes LE);
// command 0x01 clears both counters.
class CounterDevice : public Device {
public:
    CounterDevice(const RomCode& rom, int32_t a, int32_t b) : Device(rom), a_(a), b_(b) {}
    void Set(int32_t a, int32_t b) { a_ = a; b_ = b; read_ = false; }
    void Get(int32_t& a, int32_t& b) const { a = a_; b = b_; }
    void Add(int64_t a, int64_t b)
    {
        a_ = static_cast<int32_t>(static_cast<uint32_t>(a_) + static_cast<uint32_t>(a));
        b_ = static_cast<int32_t>(static_cast<uint32_t>(b_) + static_cast<uint32_t>(b));
        ledger.generatedA += a;
        ledger.generatedB += b;
    }
    CounterLedger Ledger() const
    {
        CounterLedger l = ledger;
        l.currentA = a_;
        l.currentB = b_;
        return l;
    }
    CounterLedger ledger;
    bool clearFails = false;

private:
    void OnReset() override { done_ = false; }
    void OnFunctionByte(uint8_t c, uint32_t now) override
    {
        if (done_) return;
        done_ = true;
        if (c == 0x02) {
            uint8_t out[11] = {'C', '='};
            for (int i = 0; i < 4; ++i) out[2 + i] = static_cast<uint8_t>(static_cast<uint32_t>(a_) >> (8 * i));
            out[6] = ',';
            for (int i = 0; i < 4; ++i) out[7 + i] = static_cast<uint8_t>(static_cast<uint32_t>(b_) >> (8 * i));
            if (hasOverride) std::copy(override.begin(), override.end(), out);  // replaces R1..R9
            Send(out, sizeof out);
            read_ = true;
            readA_ = a_;
            readB_ = b_;
        } else if (c == 0x01) {
            ledger.clearedA += a_;
            ledger.clearedB += b_;
            // What arrived since the last read (all of it without one) was never reported.
            ledger.unreadA += read_ ? int64_t(uint32_t(a_) - uint32_t(readA_)) : int64_t(uint32_t(a_));
            ledger.unreadB += read_ ? int64_t(uint32_t(b_) - uint32_t(readB_)) : int64_t(uint32_t(b_));
            read_ = false;
            a_ = 0;
            b_ = 0;
        }
    }
    // A failing clear: the device holds the first slot of its command byte
    // low, so the clear command (01) reaches it as 00 and reads back as 00.
    // The read command (02) has that bit 0 anyway.
    bool StatusDrive(uint32_t) override { return !(clearFails && !done_ && bitCount_ == 0); }

    int32_t a_, b_;
    bool done_ = false;
    bool read_ = false;  // a read reported readA_/readB_ since the last clear
    int32_t readA_ = 0, readB_ = 0;
};

}  // namespace

// ---- the chip ---------------------------------------------------------------

// The bus costs a search step time in the logarithm of the number of
// devices, not in their number, so a search of a large bus grows with its
// size, not its square. After a reset every device on the bus does the same
// thing until the ROM command has sorted them out: they take the command, and
// in a search or a match those that agree with the path so far stay in, the
// others leave. So the bus keeps that shared part once (the "group"): the
// devices sorted by their ROM read least significant bit first, in which the
// devices that agree on the first i bits of a path are one run, found with
// two look-ups. A device gets a state of its own only when the ROM command
// is over and it is still on the bus (matched, found, or a command that
// speaks to all); that state is reset eagerly at the next reset.
struct Ds2480bSim::Impl {
    std::vector<std::unique_ptr<Device>> devices;  // in the order they were added
    std::multimap<uint64_t, Device*> byKey;        // on the bus since the last reset, by search key
    std::vector<Device*> joining;                  // added since the last reset: silent until the next
    std::vector<Device*> own;                      // with a state of their own since the last reset
    enum class Group { Off, Command, Search, Match };
    Group group = Group::Off;
    uint32_t resetTime = 0;
    uint8_t groupCommand = 0;
    int groupBits = 0;     // command bits taken, or path bits decided
    uint64_t path = 0;     // the path so far, first bit most significant
    int searchSlot = 0;    // 0 the bit, 1 its complement, 2 the direction
    std::string log;
    Ds2480bFaults faults;
    bool dropped = false;
    // armed by SilenceAfterNextConversionOf: the device, and its count then
    bool silenceArmed = false;
    RomCode silenceRom{};
    int silenceAfter = 0;
    uint32_t lcg = 12345;

    // chip state
    bool calibrated = false;
    bool commandMode = true;
    bool escape = false;       // data mode: an E3 came, waiting for the next byte
    bool accelerator = false;
    // endless search: the byte of the current search, its ROM and the bit
    // reported as a discrepancy, and how many such searches ran
    int endlessByte = 0;
    RomCode endlessRom{};
    int endlessBit = -1;
    uint64_t endlessCount = 0;
    uint8_t params[8] = {0, 0, 0, 4, 0, 0, 0, 0};
    uint8_t baudParameter = 0;
    bool pulseActive = false;
    bool pulseFinite = false;
    uint32_t pulseStart = 0;
    uint32_t pulseLength = 0;

    Device* Find(const RomCode& rom) const
    {
        for (auto& d : devices)
            if (d->Rom() == rom) return d.get();
        return nullptr;
    }

    void PowerCycle()
    {
        calibrated = false;
        commandMode = true;
        escape = false;
        accelerator = false;
        std::fill(std::begin(params), std::end(params), 0);
        params[3] = 4;
        pulseActive = false;
    }

    // ---- 1-Wire bus ----
    static uint64_t SearchKey(const RomCode& rom)
    {
        uint64_t key = 0;
        for (int k = 0; k < 64; ++k)
            if ((rom[k / 8] >> (k % 8)) & 1) key |= uint64_t(1) << (63 - k);
        return key;
    }
    // The devices of the group that agree with the first `bits` bits of `prefix`.
    std::pair<std::multimap<uint64_t, Device*>::iterator, std::multimap<uint64_t, Device*>::iterator>
    Run(uint64_t prefix, int bits)
    {
        if (bits == 0) return {byKey.begin(), byKey.end()};
        const uint64_t lo = bits == 64 ? prefix : prefix << (64 - bits);
        const uint64_t hi = bits == 64 ? lo : lo | ((uint64_t(1) << (64 - bits)) - 1);
        return {byKey.lower_bound(lo), byKey.upper_bound(hi)};
    }
    static bool KeyBit(uint64_t key, int bit) { return ((key >> (63 - bit)) & 1) != 0; }
    void Adopt(Device* d) { own.push_back(d); }
    void Add(std::unique_ptr<Device> d)
    {
        joining.push_back(d.get());
        devices.push_back(std::move(d));
    }
    void Forget(Device* d)
    {
        auto [first, last] = byKey.equal_range(SearchKey(d->Rom()));
        for (auto it = first; it != last; ++it)
            if (it->second == d) {
                byKey.erase(it);
                break;
            }
        own.erase(std::remove(own.begin(), own.end(), d), own.end());
        joining.erase(std::remove(joining.begin(), joining.end(), d), joining.end());
    }

    uint8_t BusReset(uint32_t now)
    {
        for (Device* d : own) d->Reset(now);
        own.clear();
        for (Device* d : joining) byKey.emplace(SearchKey(d->Rom()), d);
        joining.clear();
        resetTime = now;
        group = Group::Command;
        groupCommand = 0;
        groupBits = 0;
        if (faults.shorted) return 0;
        if (faults.noPresence || byKey.empty()) return 3;
        return 1;
    }
    // What the group drives in a slot: true = releases the bus.
    bool GroupDrive()
    {
        if (group != Group::Search || searchSlot == 2) return true;
        auto [first, last] = Run(path, groupBits);
        if (first == last) return true;
        // The run is sorted on the bit in question next: its first device
        // has the lowest value of it, its last the highest.
        if (searchSlot == 0) return KeyBit(first->first, groupBits);
        return !KeyBit(std::prev(last)->first, groupBits);
    }
    void GroupSample(bool bus)
    {
        switch (group) {
        case Group::Off:
            return;
        case Group::Command:
            groupCommand = static_cast<uint8_t>(groupCommand | (bus ? 1u : 0u) << groupBits);
            if (++groupBits < 8) return;
            groupBits = 0;
            path = 0;
            searchSlot = 0;
            switch (groupCommand) {
            case 0xF0: group = Group::Search; return;
            case 0x55: group = Group::Match; return;
            case 0x33:
            case 0xCC:
                for (auto& [key, d] : byKey) {
                    d->ResetInto(resetTime, groupCommand == 0xCC);
                    Adopt(d);
                }
                break;
            case 0xEC:  // alarm search: only the devices that alarm take part
                for (auto& [key, d] : byKey)
                    if (d->Alarming()) {
                        d->ResetIntoSearch(resetTime);
                        Adopt(d);
                    }
                break;
            default:
                break;
            }
            group = Group::Off;
            return;
        case Group::Search:
            if (searchSlot < 2) {
                ++searchSlot;
                return;
            }
            searchSlot = 0;
            break;
        case Group::Match:
            break;
        }
        // A path bit: the devices that do not agree leave the bus.
        path = (path << 1) | (bus ? 1u : 0u);
        ++groupBits;
        auto [first, last] = Run(path, groupBits);
        if (first == last) {
            group = Group::Off;
        } else if (groupBits == 64) {
            for (auto it = first; it != last; ++it) {
                it->second->ResetInto(resetTime, true);
                Adopt(it->second);
            }
            group = Group::Off;
        }
    }
    bool Slot(bool bit, uint32_t now)
    {
        if (faults.shorted) return false;
        bool bus = bit;
        // Devices that left the bus (a search branch not taken, another
        // device's ROM matched) are not visited: on a large bus most of them.
        if (!faults.noPresence) {
            bus = GroupDrive() && bus;
            for (Device* d : own)
                if (!d->Inactive()) bus = d->Drive(now) && bus;
        }
        for (Device* d : own)
            if (!d->Inactive()) d->Sample(bus, now);
        GroupSample(bus);
        return bus;
    }
    uint8_t ByteSlots(uint8_t v, uint32_t now)
    {
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i)
            if (Slot(((v >> i) & 1) != 0, now)) r |= static_cast<uint8_t>(1u << i);
        return r;
    }
    uint8_t SearchByte(uint8_t v, uint32_t now)
    {
        uint8_t out = 0;
        for (int j = 0; j < 4; ++j) {
            bool dir = ((v >> (2 * j + 1)) & 1) != 0;
            bool b1 = Slot(true, now);
            bool b2 = Slot(true, now);
            bool d, r;
            if (!b1 && !b2) { d = true; r = dir; }
            else if (b1 && b2) { d = true; r = true; }
            else { d = false; r = b1; }
            Slot(r, now);
            if (d) out |= static_cast<uint8_t>(1u << (2 * j));
            if (r) out |= static_cast<uint8_t>(1u << (2 * j + 1));
        }
        return out;
    }

    // One byte of a search that never ends: a new ROM each search, with a
    // discrepancy reported at a 0 bit of it, never at the same place twice
    // in a row (the host then always has a branch left).
    uint8_t EndlessSearchByte()
    {
        if (endlessByte == 0) {
            endlessRom = MakeRom(0x28, 0xE00000 + endlessCount++);
            int highest = -1, second = -1;
            for (int i = 8; i < 56; ++i)
                if (((endlessRom[i / 8] >> (i % 8)) & 1) == 0) {
                    second = highest;
                    highest = i;
                }
            endlessBit = highest == endlessBit ? second : highest;
        }
        uint8_t out = 0;
        for (int j = 0; j < 4; ++j) {
            const int bit = endlessByte * 4 + j;
            if (bit == endlessBit) out |= static_cast<uint8_t>(1u << (2 * j));
            if ((endlessRom[bit / 8] >> (bit % 8)) & 1) out |= static_cast<uint8_t>(1u << (2 * j + 1));
        }
        endlessByte = (endlessByte + 1) % 16;
        return out;
    }

    void EndPulse(uint32_t end, std::string& out)
    {
        pulseActive = false;
        for (auto& d : devices) d->PowerDelivered(pulseStart, end);
        uint8_t reply = 0xEC;
        if (faults.pulseEndsGarbled > 0) {
            --faults.pulseEndsGarbled;
            reply = static_cast<uint8_t>(~reply);
        }
        out.push_back(static_cast<char>(reply));
    }
    void StartPulse(uint32_t now)
    {
        pulseActive = true;
        pulseStart = now;
        static const uint32_t lengths[8] = {16, 64, 128, 256, 512, 1024, 2048, 0};
        pulseLength = lengths[params[3] & 7];
        pulseFinite = pulseLength != 0;
        for (auto& d : devices) d->PullupStarted(now);
    }

    void Byte(uint8_t b, uint32_t now, std::string& out)
    {
        if (pulseActive && pulseFinite && Passed(pulseStart, now, pulseLength)) EndPulse(pulseStart + pulseLength, out);
        if (pulseActive) {
            // Any byte ends the pulse; the stop-pulse byte itself does nothing more.
            EndPulse(now, out);
            if (b == 0xF1) return;
        }
        if (!calibrated) {
            // The first byte after power-up only sets the chip's timing.
            calibrated = true;
            return;
        }
        if (!commandMode) {
            if (escape) {
                escape = false;
                if (b != 0xE3) {
                    commandMode = true;
                    Command(b, now, out);
                    return;
                }
            } else if (b == 0xE3) {
                escape = true;
                return;
            }
            if (accelerator && faults.endlessSearch)
                out.push_back(static_cast<char>(EndlessSearchByte()));
            else
                out.push_back(static_cast<char>(accelerator ? SearchByte(b, now) : ByteSlots(b, now)));
            return;
        }
        Command(b, now, out);
    }

    void Command(uint8_t b, uint32_t now, std::string& out)
    {
        if ((b & 0x80) == 0) {
            uint8_t param = (b >> 4) & 7;
            uint8_t value = (b >> 1) & 7;
            if ((b & 1) == 0) return;  // not a configuration command
            if (param == 0) {
                uint8_t v = value == 7 ? baudParameter : params[value];
                out.push_back(static_cast<char>((v & 7) << 1));
            } else {
                params[param] = value;
                out.push_back(static_cast<char>(b & 0xFE));
            }
            return;
        }
        switch ((b >> 5) & 3) {
        case 0: {  // single bit
            if ((b & 1) == 0) return;
            bool bit = ((b >> 4) & 1) != 0;
            bool r = Slot(bit, now);
            out.push_back(static_cast<char>((b & 0xFC) | (r ? 3 : 0)));
            if (b & 0x02) StartPulse(now);
            return;
        }
        case 1:  // search accelerator on/off
            if ((b & 1) == 0) return;
            accelerator = ((b >> 4) & 1) != 0;
            endlessByte = 0;
            return;
        case 2: {  // reset
            if ((b & 1) == 0) return;
            uint8_t code = BusReset(now);
            out.push_back(static_cast<char>(0xCC | code));
            return;
        }
        case 3:
            if (b == 0xE1) { commandMode = false; escape = false; return; }
            if (b == 0xE3 || b == 0xF1) return;  // already in command mode / no pulse running
            if ((b & 0x0D) == 0x0D) StartPulse(now);
            return;
        }
    }
};

Ds2480bSim::Ds2480bSim() : impl_(std::make_unique<Impl>()) {}
Ds2480bSim::~Ds2480bSim() = default;

std::string Ds2480bSim::Feed(std::string_view in, uint32_t nowMs)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Impl& m = *impl_;
    std::string out;
    for (char c : in) {
        m.log.push_back(c);
        if (m.dropped) continue;
        if (m.faults.dropAfter >= 0) {
            if (m.faults.dropAfter == 0) {
                m.dropped = true;
                continue;
            }
            --m.faults.dropAfter;
        }
        std::string reply;
        m.Byte(static_cast<uint8_t>(c), nowMs, reply);
        if (m.faults.silence) continue;
        if (m.faults.garbage)
            for (char& r : reply) {
                m.lcg = m.lcg * 1103515245u + 12345u;
                r = static_cast<char>(m.lcg >> 16);
            }
        out += reply;
        if (m.silenceArmed) {
            const Device* d = m.Find(m.silenceRom);
            if (!d) {
                m.silenceArmed = false;
            } else if (d->conversions > m.silenceAfter) {
                m.silenceArmed = false;
                m.faults.silence = true;
            }
        }
    }
    return out;
}

void Ds2480bSim::PowerCycle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->PowerCycle();
}

bool Ds2480bSim::Dropped() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->dropped;
}

std::string Ds2480bSim::Log() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->log;
}

void Ds2480bSim::ClearLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->log.clear();
}

void Ds2480bSim::SetFaults(const Ds2480bFaults& faults)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->faults = faults;
    if (faults.dropAfter < 0) impl_->dropped = false;
}

Ds2480bFaults Ds2480bSim::Faults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return impl_->faults;
}

void Ds2480bSim::SetBaudParameter(uint8_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->baudParameter = value & 7;
}

void Ds2480bSim::AddTemperature(const RomCode& rom, double celsius, bool parasite)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->Add(std::make_unique<TemperatureDevice>(rom, celsius, parasite));
}

void Ds2480bSim::AddBatteryMonitor(const RomCode& rom, double vdd, double vad, double celsius)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->Add(std::make_unique<BatteryMonitor>(rom, vdd, vad, celsius));
}

void Ds2480bSim::AddCounter(const RomCode& rom, int32_t counterA, int32_t counterB)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->Add(std::make_unique<CounterDevice>(rom, counterA, counterB));
}

void Ds2480bSim::AddRomOnly(const RomCode& rom)
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->Add(std::make_unique<RomOnlyDevice>(rom));
}

bool Ds2480bSim::Remove(const RomCode& rom)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto& v = impl_->devices;
    auto it = std::find_if(v.begin(), v.end(), [&](const auto& d) { return d->Rom() == rom; });
    if (it == v.end()) return false;
    impl_->Forget(it->get());
    v.erase(it);
    return true;
}

void Ds2480bSim::RemoveAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    impl_->byKey.clear();
    impl_->own.clear();
    impl_->joining.clear();
    impl_->devices.clear();
}

std::vector<RomCode> Ds2480bSim::Devices() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RomCode> roms;
    for (auto& d : impl_->devices) roms.push_back(d->Rom());
    return roms;
}

bool Ds2480bSim::SetTemperature(const RomCode& rom, double celsius)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (auto* t = dynamic_cast<TemperatureDevice*>(d)) { t->SetCelsius(celsius); return true; }
    if (auto* b = dynamic_cast<BatteryMonitor*>(d)) { b->SetCelsius(celsius); return true; }
    return false;
}

bool Ds2480bSim::SetVoltages(const RomCode& rom, double vdd, double vad)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* b = dynamic_cast<BatteryMonitor*>(impl_->Find(rom));
    if (!b) return false;
    b->SetVoltages(vdd, vad);
    return true;
}

bool Ds2480bSim::SetCounters(const RomCode& rom, int32_t counterA, int32_t counterB)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* c = dynamic_cast<CounterDevice*>(impl_->Find(rom));
    if (!c) return false;
    c->Set(counterA, counterB);
    return true;
}

bool Ds2480bSim::GetCounters(const RomCode& rom, int32_t& counterA, int32_t& counterB) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* c = dynamic_cast<CounterDevice*>(impl_->Find(rom));
    if (!c) return false;
    c->Get(counterA, counterB);
    return true;
}

bool Ds2480bSim::SetConversionTime(const RomCode& rom, uint32_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (!d) return false;
    d->conversionTime = ms;
    return true;
}

bool Ds2480bSim::SetStaysBusy(const RomCode& rom, bool busy)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (!d) return false;
    d->staysBusy = busy;
    return true;
}

bool Ds2480bSim::SetBadCrc(const RomCode& rom, bool bad)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (!d) return false;
    d->badCrc = bad;
    return true;
}

bool Ds2480bSim::SetScratchpadOverride(const RomCode& rom, const std::array<uint8_t, 9>& bytes, bool fixCrc)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (!d) return false;
    d->override = bytes;
    if (fixCrc) d->override[8] = SimCrc8(bytes.data(), 8);
    d->hasOverride = true;
    return true;
}

bool Ds2480bSim::ClearScratchpadOverride(const RomCode& rom)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (!d) return false;
    d->hasOverride = false;
    return true;
}

int Ds2480bSim::ConversionCount(const RomCode& rom) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    return d ? d->conversions : -1;
}

bool Ds2480bSim::SilenceAfterNextConversionOf(const RomCode& rom)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Device* d = impl_->Find(rom);
    if (!d) return false;
    impl_->silenceArmed = true;
    impl_->silenceRom = rom;
    impl_->silenceAfter = d->conversions;
    return true;
}

bool Ds2480bSim::AddPulses(const RomCode& rom, int64_t pulsesA, int64_t pulsesB)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* c = dynamic_cast<CounterDevice*>(impl_->Find(rom));
    if (!c) return false;
    c->Add(pulsesA, pulsesB);
    return true;
}

bool Ds2480bSim::Ledger(const RomCode& rom, CounterLedger& ledger) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* c = dynamic_cast<CounterDevice*>(impl_->Find(rom));
    if (!c) return false;
    ledger = c->Ledger();
    return true;
}

bool Ds2480bSim::SetClearFails(const RomCode& rom, bool fails)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto* c = dynamic_cast<CounterDevice*>(impl_->Find(rom));
    if (!c) return false;
    c->clearFails = fails;
    return true;
}

std::vector<RomCode> Ds2480bSim::Counters() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<RomCode> roms;
    for (auto& d : impl_->devices)
        if (dynamic_cast<CounterDevice*>(d.get())) roms.push_back(d->Rom());
    return roms;
}

}  // namespace vorlak::sim
