// Simulated DS2480B serial 1-Wire line driver with simulated 1-Wire devices.
//
// The model is a byte-in/byte-out machine: the transport feeds it the bytes
// that arrive on the serial line (with the time they arrived) and sends back
// what Feed returns. Pacing at 9600 baud is the transport's job; the model
// itself only uses the times it is given, for conversion times and for the
// strong pull-up that a parasite-powered conversion needs.
//
// The chip: command and data modes with the E3 escape, the timing byte after
// power-up, reset with presence detect, configuration write/read commands,
// single bits (with the strong pull-up armed after the bit), the pulse
// command and its termination replies, and the search accelerator.
// The devices are modelled at time-slot level, so ROM search, match ROM and
// busy polling behave like a real bus:
//   0x10           DS18S20-style temperature (half-degree register, count remain)
//   0x22 0x28 0x41 0x42  1/16 degree temperature sensors
//   0x26           battery monitor (pages, VDD/VAD voltage and temperature)
//   0x01           counter device answering command 0x02 with "C=" A "," B
//                  and clearing its counters on command 0x01
//
// Chip details the model settles: a byte that arrives while a pulse or a
// strong pull-up is on ends it and the chip answers 0xEC; the stop-pulse byte
// 0xF1 that ends it does nothing more, any other byte is then executed. 0xF1
// and 0xE3 in command mode with no pulse on are ignored. The reset reply is
// 0xCC plus the presence code (1 presence, 3 none); a bit's reply is the
// command with both low bits set to the bit read; a configuration write is
// echoed with bit 0 cleared, a read answers the value in bits 3..1.
//
// Every public operation is thread-safe (one internal lock), so a transport
// thread can feed bytes while a test changes devices or faults.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vorlak::sim {

using RomCode = std::array<uint8_t, 8>;

// 1-Wire CRC8 (reflected polynomial 0x8C), computed bit by bit; independent
// of the driver's table so tests compare two implementations.
uint8_t SimCrc8(const uint8_t* data, size_t count);
// Builds a ROM code: family, 48-bit serial (least significant byte first on
// the wire), CRC8 in the last byte.
RomCode MakeRom(uint8_t family, uint64_t serial);
// ROM as 16 upper-case hex digits, byte order.
std::string RomHex(const RomCode& rom);

// Time of one byte at 9600 baud, 8-N-1 (10 bits), in milliseconds.
constexpr double kByteTimeMs = 10.0 * 1000.0 / 9600.0;

// Faults the chip shows until cleared.
struct Ds2480bFaults {
    bool noPresence = false;     // reset replies "no presence", devices stay silent
    bool silence = false;        // bytes are taken (and logged) but nothing is answered
    bool garbage = false;        // every reply byte is replaced by a pseudo-random byte
    int64_t dropAfter = -1;      // after this many more received bytes the link drops
                                 // (Dropped() turns true; further input is ignored)
    bool shorted = false;        // the bus is shorted: reset answers code 0 (short),
                                 // every time slot reads 0
    bool endlessSearch = false;  // every accelerated search finds one more new device
                                 // (valid CRC) and reports a branch left to take, so an
                                 // enumeration never ends by itself
    int pulseEndsGarbled = 0;    // the replies that end the next N pulses (a strong
                                 // pull-up) come with every bit flipped, as noise on the
                                 // line while the bus is held at 5 V would leave them
};

// Pulses of one counter device: all generated since it was added, and all
// that left the device with a clear. What is generated and not yet cleared
// is still on the device. A clear wipes the whole count, also pulses that
// arrived after the read before it: those are counted as unread, so a
// reader's own total is cleared - unread.
struct CounterLedger {
    int64_t generatedA = 0, generatedB = 0;
    int64_t clearedA = 0, clearedB = 0;
    int32_t currentA = 0, currentB = 0;
    int64_t unreadA = 0, unreadB = 0;
};

class Ds2480bSim {
public:
    Ds2480bSim();
    ~Ds2480bSim();
    Ds2480bSim(const Ds2480bSim&) = delete;
    Ds2480bSim& operator=(const Ds2480bSim&) = delete;

    // ---- the line ---------------------------------------------------------
    // Bytes received from the master at time nowMs (milliseconds, any epoch,
    // wrap-safe). Returns the reply bytes the chip sends in answer, in order.
    std::string Feed(std::string_view in, uint32_t nowMs);
    // Back to the state after power-up: command mode, expecting the timing
    // byte, default configuration, pulse off. Devices keep their settings.
    void PowerCycle();
    // A break on the line: the chip resets like PowerCycle. Closing and
    // reopening the host's port sends none: the chip keeps its mode, timing
    // and configuration, and the transports keep it across reconnects.
    void Break() { PowerCycle(); }
    // True once a dropAfter fault has fired; the transport should close.
    bool Dropped() const;

    // ---- byte log -------------------------------------------------------
    // Every byte received, in order (also while silent or garbling).
    std::string Log() const;
    void ClearLog();

    // ---- faults -----------------------------------------------------------
    void SetFaults(const Ds2480bFaults& faults);
    Ds2480bFaults Faults() const;
    // Value the chip reports for its baud-rate parameter (0 = 9600 bps).
    void SetBaudParameter(uint8_t value);

    // ---- devices --------------------------------------------------------
    // Temperature sensor of family 0x10, 0x22, 0x28, 0x41 or 0x42. Parasite
    // devices answer the power-supply query with 0 and only finish a
    // conversion when the strong pull-up stays on for the conversion time.
    void AddTemperature(const RomCode& rom, double celsius, bool parasite = false);
    // Battery monitor (family 0x26): supply voltage VDD, input voltage VAD (V)
    // and temperature.
    void AddBatteryMonitor(const RomCode& rom, double vdd, double vad, double celsius);
    // Counter device (family 0x01).
    void AddCounter(const RomCode& rom, int32_t counterA, int32_t counterB);
    // A device that answers only on the ROM level (any family).
    void AddRomOnly(const RomCode& rom);
    bool Remove(const RomCode& rom);
    void RemoveAll();
    std::vector<RomCode> Devices() const;

    // Changes of one device; false when no such device (or wrong kind).
    bool SetTemperature(const RomCode& rom, double celsius);
    bool SetVoltages(const RomCode& rom, double vdd, double vad);
    bool SetCounters(const RomCode& rom, int32_t counterA, int32_t counterB);
    bool GetCounters(const RomCode& rom, int32_t& counterA, int32_t& counterB) const;
    // Conversion time in ms (defaults: 750 for the temperature families,
    // 10 for the battery monitor's conversions and page copy).
    bool SetConversionTime(const RomCode& rom, uint32_t ms);
    // The device stays busy: conversions and copies never finish.
    bool SetStaysBusy(const RomCode& rom, bool busy);
    // Scratchpad reads carry a wrong CRC8 byte.
    bool SetBadCrc(const RomCode& rom, bool bad);
    // Raw scratchpad override (9 bytes: S0..S7 and, when fixCrc, a correct
    // S8 computed here) for decoding tests of exact byte patterns; the next
    // conversion does not overwrite it. For the battery monitor it replaces
    // page 0 as read; for the counter device the first nine reply bytes after
    // the command (R1..R9). Cleared with ClearScratchpadOverride.
    bool SetScratchpadOverride(const RomCode& rom, const std::array<uint8_t, 9>& bytes, bool fixCrc = true);
    bool ClearScratchpadOverride(const RomCode& rom);
    // Number of conversions (0x44) the device has started.
    int ConversionCount(const RomCode& rom) const;
    // The chip turns silent (the silence fault) right after it has answered
    // the byte that starts the device's next conversion, so a reader is
    // caught in the middle of that device's read whatever the timing. False
    // when no such device.
    bool SilenceAfterNextConversionOf(const RomCode& rom);

    // ---- counter pulses ---------------------------------------------------
    // Pulses arriving at a counter device (added to its counters and to the
    // ledger's generated totals; counters wrap like 32-bit registers).
    bool AddPulses(const RomCode& rom, int64_t pulsesA, int64_t pulsesB);
    bool Ledger(const RomCode& rom, CounterLedger& ledger) const;
    // The clear command fails: the device holds the command's first slot
    // low, so the clear reads back as 00 and the counters stay.
    bool SetClearFails(const RomCode& rom, bool fails);
    // Every counter device, for a pulse source that feeds them all.
    std::vector<RomCode> Counters() const;

    struct Impl;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorlak::sim
