// The adapter's replies come from the fuzzer's data: the search and every
// device read must end (with a result or an OWException), never crash, and a
// successful read never gives an infinite or out-of-range value.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ow.h"

namespace {

// A read cursor over the fuzzer bytes that stand for the adapter's replies; pos never passes size,
// so once a request cannot be met the cursor stays at the end and every later read fails.
struct Replies {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool Take(uint8_t* out, int32_t n)
    {
        // Since pos <= size, size - pos cannot wrap. For example, with size 5, pos 3 and n 4, the
        // request 4 > 2 fails and pos becomes 5.
        if (n < 0 || static_cast<size_t>(n) > size - pos) {
            pos = size;
            return false;
        }
        std::memcpy(out, data + pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        return true;
    }
};

void Check(bool ok)
{
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const uint8_t selector = data[0];
    Replies replies{data + 1, size - 1};

    vorlak::TOWNet net;
    net.OnReadBytes = [&](uint8_t* b, int32_t n) { return replies.Take(b, n); };
    // A write only succeeds while reply bytes remain, so a run that has used up its replies also
    // stops at its next write.
    net.OnWriteBytes = [&](const uint8_t*, int32_t n) { return n > 0 && replies.pos < replies.size; };
    net.OnFlush = [] {};
    net.OnSleep = [](uint32_t) {};
    net.BusyWaitLimit = 20;

    static const uint8_t families[] = {0x10, 0x22, 0x28, 0x41, 0x42, 0x26, 0x01, 0x05};
    // Selector bits 4..6 pick the family byte: 0x35 gives (0x35 >> 4) & 7 = 3, so the family is
    // 0x41.
    vorlak::TOWRom rom = {families[(selector >> 4) & 7], 1, 2, 3, 4, 5, 6, 0};

    try {
        if (selector & 1) net.owDetect();
        // Selector bits 1..2 choose the test: 0 is search, 2 temperature, 4 humidity, 6 counters.
        // Bit 3 is passed as each test's flag.
        switch (selector & 6) {
        case 0: {
            // A full enumeration, bounded: each step needs 17 reply bytes.
            if (!net.owReset()) break;
            int steps = 0;
            for (bool more = net.owSearchFirst(true, (selector & 8) != 0); more && steps < 1000;
                 more = net.owSearchNext(true, (selector & 8) != 0)) {
                ++steps;
                uint8_t crc = 0;
                // Running the CRC-8 over all eight ROM bytes, stored CRC included, must give 0 for
                // each ROM the search reports.
                for (uint8_t b : net.Rom) vorlak::Crc8Update(crc, b);
                Check(crc == 0 && net.Rom[0] != 0);
                Check(net.LastDiscrepancy == 0xFF || (net.LastDiscrepancy >= 0 && net.LastDiscrepancy <= 64));
            }
            break;
        }
        case 2: {
            double value = 0;
            bool parasite = false;
            if (rom[0] != 0x26 && rom[0] != 0x01 && rom[0] != 0x05) parasite = net.ReadPowerSupply(rom);
            if (net.ReadTemperature(rom, (selector & 8) == 0, value, parasite)) Check(std::isfinite(value));
            break;
        }
        case 4: {
            rom[0] = 0x26;
            double value = -1;
            if (net.ReadHumidity(rom, value)) Check(value >= 0 && value <= 100);
            break;
        }
        case 6: {
            rom[0] = 0x01;
            int32_t a = 0, b = 0;
            net.ReadCounters(rom, (selector & 8) != 0, a, b);
            break;
        }
        }
    } catch (const vorlak::OWException&) {
    }
    // This holds whether the test ended normally or through an OWException: the bus level and mode
    // must still be among these values.
    Check(net.Level == vorlak::OW_LEVEL_NORMAL || net.Level == vorlak::OW_LEVEL_STRONG_PULLUP);
    Check(net.Mode == vorlak::OW_MODE_DATA || net.Mode == vorlak::OW_MODE_COMMAND || net.Mode == 0xE3);
    return 0;
}
