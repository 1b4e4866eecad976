// DS2480B serial 1-Wire line driver and the device reads built on it.
//
// TOWNet drives one 1-Wire bus through a DS2480B chip. It knows nothing of
// ports or sockets: it talks to the chip through three callbacks set by its
// owner right after construction (read exactly N bytes, write N bytes, discard
// pending input and output), so the same driver serves a chip on a local
// serial port and one behind a TCP adapter.
//
// No lock: a TOWNet belongs to one controller and is used by one thread at a
// time (the controller's polling thread, or the service thread while that
// thread stands paused).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "Foundation/Utilities.h"

namespace vorlak {

class OWException : public Exception {
public:
    using Exception::Exception;
};

// ---- CRC8 -------------------------------------------------------------------
// 1-Wire CRC8 (x^8 + x^5 + x^4 + 1, least significant bit first, start 0).
// The accumulator belongs to the caller; nothing is shared.
void Crc8Reset(uint8_t& crc);
uint8_t Crc8Update(uint8_t& crc, uint8_t value);

using TOWRom = std::array<uint8_t, 8>;

// Bus levels.
constexpr uint8_t OW_LEVEL_NORMAL = 0;
constexpr uint8_t OW_LEVEL_STRONG_PULLUP = 2;
// Chip modes as the driver last set them.
constexpr uint8_t OW_MODE_DATA = 0;
constexpr uint8_t OW_MODE_COMMAND = 2;
// Longest block exchanged in one go.
constexpr int32_t OW_MAX_BLOCK = 160;

class TOWNet {
public:
    using TReadBytes = std::function<bool(uint8_t* buffer, int32_t count)>;
    using TWriteBytes = std::function<bool(const uint8_t* buffer, int32_t count)>;
    using TFlush = std::function<void()>;
    using TSleep = std::function<void(uint32_t ms)>;

    TOWNet();

    uint8_t Mode = 0xE3;  // neither mode: the first operation always sends its switch
    uint8_t Speed = 0;
    uint8_t Level = OW_LEVEL_NORMAL;
    bool LastIOResult = false;
    // The adapter failed a read or a write, or gave an answer it cannot give
    // when in step with the driver (the end of a strong pull-up or the pull-up
    // itself answered wrongly): what the chip does next is unknown. Cleared only
    // by owDetect. While set, every exchange fails at once without touching the
    // line and LastIOResult stays False, so a silent or confused adapter costs
    // one read time-out and its owner sees the loss at the end of that operation.
    bool AdapterLost = false;

    TReadBytes OnReadBytes;    // read exactly count bytes; false on failure
    TWriteBytes OnWriteBytes;  // write count bytes; false on failure
    TFlush OnFlush;            // discard unread input and pending output
    // The driver's pauses (200 ms in detection, between read attempts, the
    // parasite conversion). Defaults to sleeping the calling thread.
    TSleep OnSleep;

    // Longest time a device may hold the bus low after a conversion or a
    // page copy before the attempt counts as failed (ms). Twice the longest
    // conversion of the supported sensors.
    uint32_t BusyWaitLimit = 1500;

    int32_t LastDiscrepancy = 0;
    bool LastDevice = false;
    TOWRom Rom{};

    // ---- line driver ----
    bool owReadBytes(std::span<uint8_t> buffer, int32_t count);
    bool owWriteBytes(const uint8_t* buffer, int32_t count);
    bool owDetect();
    bool owReset();
    uint8_t owSetLevel(uint8_t newLevel = OW_LEVEL_NORMAL);
    uint8_t owTouchByte(uint8_t value);
    uint8_t owReadByte() { return owTouchByte(0xFF); }
    bool owWriteByte(uint8_t value) { return owTouchByte(value) == value; }
    bool owWriteBytePower(uint8_t value);
    // Sends the bytes of buffer (1..160) and replaces them with the bytes read back.
    void owBlock(bool resetFirst, std::span<uint8_t> buffer);
    bool owSelect(const TOWRom& rom);
    bool owSearchFirst(bool resetFirst, bool alarmOnly);
    bool owSearchNext(bool resetFirst, bool alarmOnly);
    bool owCheckCrc8(std::span<const uint8_t> buffer, uint8_t offset, uint8_t count, uint8_t expected,
                     bool raiseOnError);

    // ---- device reads ----
    bool ReadPowerSupply(const TOWRom& rom);
    bool ReadTemperature(const TOWRom& rom, bool convert, double& value, bool parasite);
    bool ReadHumidity(const TOWRom& rom, double& value);
    bool ReadCounters(const TOWRom& rom, bool clear, int32_t& counterA, int32_t& counterB);
    bool ClearCounters(const TOWRom& rom);

private:
    // Flush, write the packet, read the reply when the write succeeded.
    // Fails at once while AdapterLost; a failure sets it.
    bool Exchange(const uint8_t* packet, int32_t length, std::span<uint8_t> reply, int32_t replyLength);
    // An answer the adapter cannot give in step with the driver.
    void LoseAdapter();
    void Sleep(uint32_t ms);
    // One detection exchange: timing byte (after 0xE3 when switchFirst),
    // pause, configuration and the reply check. replied: the reply arrived.
    bool DetectRound(bool switchFirst, bool& replied);
    // Single-byte reads until the device releases the bus; false after BusyWaitLimit.
    bool WaitReleased();

    // Local steps of the humidity read.
    bool SelectAdSource(const TOWRom& rom, bool useVdd);
    bool ReadVoltage(const TOWRom& rom, bool useVdd, double& value);
    bool ReadDs2438Temperature(const TOWRom& rom, double& value);
    void SelectOrFail(const TOWRom& rom);
    // Select; recall page 0; select; read scratchpad page 0 into page (9 bytes).
    bool ReadPage0(const TOWRom& rom, std::array<uint8_t, 9>& page);
};

}  // namespace vorlak
