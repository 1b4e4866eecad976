// Reading 20 externally powered family-28 sensors one after another, and a
// search of 100 devices, with the simulated adapter paced at 9600 baud and
// real conversion times (750 ms), each beside its floor:
//   reads:  N x (conversion time + bytes of one read without the busy polls
//           during the conversion, both directions, x 1.042 ms)
//   search: every byte of the search, both directions, x 1.042 ms
// The line is full duplex and the chip answers each byte while the next one
// arrives, so a second, tighter floor counts the bytes sent plus the last
// reply byte of each exchange: (sent + exchanges) x 1.042 ms.
// The byte counts come from the same work run on virtual time first. The
// full-duplex floor still counts the bytes that end a packet without a reply
// of their own (the switch back to command mode and the accelerator off after
// a search): a line that answers as soon as the last reply is due can beat it
// by those bytes, as the pseudo-terminal peer does.
//
// Usage: bench_onewire [--pty] [--sensors N] [--devices M]
//        bench_onewire [--pty] --search-sizes 8,64,256
//   --pty  run over a real pseudo-terminal through the serial channel
//          (when built with it) instead of the in-process paced line.
//   --search-sizes  only searches: one full ROM search of each bus size,
//          each beside its byte floors (no sensor reads).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include "ChannelAttach.h"
#include "Ds2480bLink.h"
#include "Ds2480bSim.h"
#include "Foundation/Utilities.h"
#include "ow.h"

#ifdef VORLAK_BENCH_PTY
#include "Ds2480bTransport.h"
#include "SerialChannel.h"
#endif

using namespace vorlak;
using namespace vorlak::sim;

namespace {

TOWRom ToOw(const RomCode& r)
{
    TOWRom rom{};
    std::copy(r.begin(), r.end(), rom.begin());
    return rom;
}

struct Counted {
    uint64_t sent = 0, received = 0, writes = 0;
    uint64_t Total() const { return sent + received; }
};

// Counts the bytes a driver exchanges through whatever callbacks it has.
void Count(TOWNet& net, Counted& c)
{
    auto read = net.OnReadBytes;
    auto write = net.OnWriteBytes;
    net.OnReadBytes = [read, &c](uint8_t* b, int32_t n) {
        bool ok = read(b, n);
        if (ok) c.received += static_cast<uint64_t>(n);
        return ok;
    };
    net.OnWriteBytes = [write, &c](const uint8_t* b, int32_t n) {
        bool ok = write(b, n);
        if (ok) {
            c.sent += static_cast<uint64_t>(n);
            ++c.writes;
        }
        return ok;
    };
}

bool ReadAll(TOWNet& net, const std::vector<RomCode>& sensors, int& good)
{
    good = 0;
    for (const RomCode& r : sensors) {
        double value = 0;
        bool parasite = net.ReadPowerSupply(ToOw(r));
        if (net.ReadTemperature(ToOw(r), true, value, parasite)) ++good;
    }
    return good == static_cast<int>(sensors.size());
}

size_t SearchAll(TOWNet& net)
{
    std::set<TOWRom> found;
    if (!net.owReset()) return 0;
    for (bool more = net.owSearchFirst(true, false); more; more = net.owSearchNext(true, false))
        found.insert(net.Rom);
    return found.size();
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Setup(Ds2480bSim& chip, std::vector<RomCode>& sensors, std::vector<RomCode>& devices, int n, int m,
           uint32_t conversion)
{
    for (int i = 0; i < n; ++i) {
        RomCode r = MakeRom(0x28, 0x100000 + static_cast<uint64_t>(i) * 7919);
        chip.AddTemperature(r, 20.0 + i * 0.25);
        chip.SetConversionTime(r, conversion);
        sensors.push_back(r);
    }
    for (int i = 0; i < m; ++i) devices.push_back(MakeRom(0x01, 0x9E3779B97F4A7C15ull * (i + 1) >> 16));
}

// A paced line to the chip: in-process, or a pseudo-terminal with the serial
// channel; attached to the driver.
class PacedLine {
public:
    PacedLine(Ds2480bSim& chip, TOWNet& net, bool pty)
    {
        if (!pty) {
            link_ = std::make_unique<Ds2480bLink>(chip, true);
            link_->Attach(net);
            return;
        }
#ifdef VORLAK_BENCH_PTY
        peer::PeerOptions options;
        options.pace = true;
        line_ = std::make_unique<peer::PtyPeer>(
            [&chip](std::string_view in, uint32_t now) { return chip.Feed(in, now); }, options);
        char tmpl[] = "/tmp/vorlak_bench_ptyXXXXXX";
        dir_ = mkdtemp(tmpl);
        std::filesystem::create_symlink(line_->SlavePath(), dir_ + "/ttyS0");
        SetSerialDevicePattern(dir_ + "/ttyS%d");
        channel_ = std::make_unique<TSerialChannel>();
        channel_->SetAddress("1");
        channel_->SetReadTimeout(5000);
        channel_->Open();
        AttachChannel(net, *channel_);
#endif
    }
    ~PacedLine()
    {
#ifdef VORLAK_BENCH_PTY
        if (channel_) {
            channel_->Close();
            line_.reset();
            SetSerialDevicePattern("/dev/ttyS%d");
            std::filesystem::remove_all(dir_);
        }
#endif
    }

private:
    std::unique_ptr<Ds2480bLink> link_;
#ifdef VORLAK_BENCH_PTY
    std::unique_ptr<peer::PtyPeer> line_;
    std::unique_ptr<TSerialChannel> channel_;
    std::string dir_;
#endif
};

// One full search of each bus size, paced, beside the byte floors counted on
// virtual time for the same bus.
int SearchSizes(const std::vector<int>& sizes, bool pty)
{
    std::printf("transport: %s\n", pty ? "pseudo-terminal, serial channel, peer paced at 9600 baud"
                                       : "in-process line paced at 9600 baud (sleep per byte)");
    int failures = 0;
    for (int m : sizes) {
        std::vector<RomCode> devices;
        for (int i = 0; i < m; ++i) devices.push_back(MakeRom(0x28, 0x9E3779B97F4A7C15ull * (i + 1) >> 16));
        Counted bytes;
        {
            Ds2480bSim chip;
            for (const RomCode& d : devices) chip.AddRomOnly(d);
            Ds2480bLink link(chip);
            TOWNet net;
            link.Attach(net);
            net.owDetect();
            Count(net, bytes);
            if (SearchAll(net) != devices.size()) {
                std::fprintf(stderr, "virtual search of %d did not find every device\n", m);
                return 1;
            }
        }
        const double floorMs = static_cast<double>(bytes.Total()) * kByteTimeMs;
        const double duplexMs = static_cast<double>(bytes.sent + bytes.writes) * kByteTimeMs;

        Ds2480bSim chip;
        for (const RomCode& d : devices) chip.AddRomOnly(d);
        TOWNet net;
        PacedLine line(chip, net, pty);
        if (!net.owDetect()) {
            std::fprintf(stderr, "adapter not detected\n");
            return 1;
        }
        Counted paced;
        Count(net, paced);
        const auto t0 = std::chrono::steady_clock::now();
        const size_t found = SearchAll(net);
        const double ms = Seconds(std::chrono::steady_clock::now() - t0) * 1000.0;
        if (found != devices.size()) ++failures;
        if (paced.sent != bytes.sent || paced.received != bytes.received || paced.writes != bytes.writes)
            std::printf("  (paced run moved %llu sent / %llu received in %llu exchanges)\n",
                        static_cast<unsigned long long>(paced.sent), static_cast<unsigned long long>(paced.received),
                        static_cast<unsigned long long>(paced.writes));
        std::printf("search %4d devices: found %zu, %.1f ms; byte floor %.1f ms (%llu bytes x %.3f ms), ratio %.3f; "
                    "full-duplex floor %.1f ms ((%llu sent + %llu exchanges) x %.3f ms), ratio %.3f\n",
                    m, found, ms, floorMs, static_cast<unsigned long long>(bytes.Total()), kByteTimeMs, ms / floorMs,
                    duplexMs, static_cast<unsigned long long>(bytes.sent),
                    static_cast<unsigned long long>(bytes.writes), kByteTimeMs, ms / duplexMs);
        std::fflush(stdout);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    bool pty = false;
    int n = 20, m = 100;
    std::vector<int> searchSizes;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--pty")) pty = true;
        else if (!std::strcmp(argv[i], "--sensors") && i + 1 < argc) n = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--devices") && i + 1 < argc) m = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--search-sizes") && i + 1 < argc) {
            for (char* p = argv[++i]; *p;) {
                char* end = nullptr;
                long v = std::strtol(p, &end, 10);
                if (end == p || v < 1 || v > 1000) {
                    std::fprintf(stderr, "--search-sizes: sizes 1 to 1000, separated by commas\n");
                    return 2;
                }
                searchSizes.push_back(int(v));
                p = *end == ',' ? end + 1 : end;
                if (*end != ',' && *end != '\0') return 2;
            }
        }
    }
#ifndef VORLAK_BENCH_PTY
    if (pty) {
        std::fprintf(stderr, "built without the serial channel: --pty is not available\n");
        return 2;
    }
#endif
    if (!searchSizes.empty()) return SearchSizes(searchSizes, pty);

    // ---- byte floors from virtual time --------------------------------------
    Counted readBytes, searchBytes, readBytesNoConv;
    {
        std::vector<RomCode> sensors, devices;
        Ds2480bSim chip;
        Setup(chip, sensors, devices, n, 0, 0);  // conversion 0: one busy poll only
        Ds2480bLink link(chip);
        TOWNet net;
        link.Attach(net);
        net.owDetect();
        Count(net, readBytesNoConv);
        int good = 0;
        ReadAll(net, sensors, good);
    }
    {
        std::vector<RomCode> sensors, devices;
        Ds2480bSim chip;
        Setup(chip, sensors, devices, 0, m, 750);
        for (const RomCode& d : devices) chip.AddRomOnly(d);
        Ds2480bLink link(chip);
        TOWNet net;
        link.Attach(net);
        net.owDetect();
        Count(net, searchBytes);
        if (SearchAll(net) != static_cast<size_t>(m)) {
            std::fprintf(stderr, "virtual search did not find every device\n");
            return 1;
        }
    }
    // The same reads and search on the line model's virtual clock (no thread
    // scheduling): what the protocol itself costs at 9600 baud.
    double readVirtualMs = 0, searchVirtualMs = 0;
    {
        std::vector<RomCode> sensors, devices;
        Ds2480bSim chip;
        Setup(chip, sensors, devices, n, m, 750);
        Ds2480bLink link(chip);
        TOWNet net;
        link.Attach(net);
        SetTickSource(&Ds2480bLink::Tick);
        net.owDetect();
        int good = 0;
        double t = link.Now();
        ReadAll(net, sensors, good);
        readVirtualMs = link.Now() - t;
        chip.RemoveAll();
        for (const RomCode& d : devices) chip.AddRomOnly(d);
        t = link.Now();
        SearchAll(net);
        searchVirtualMs = link.Now() - t;
        SetTickSource(nullptr);
    }
    // The floor of the reads keeps the one poll that reports the end of the conversion.
    const double readFloorMs = n * 750.0 + static_cast<double>(readBytesNoConv.Total()) * kByteTimeMs;
    const double searchFloorMs = static_cast<double>(searchBytes.Total()) * kByteTimeMs;
    const double readDuplexMs = n * 750.0 + static_cast<double>(readBytesNoConv.sent + readBytesNoConv.writes) * kByteTimeMs;
    const double searchDuplexMs = static_cast<double>(searchBytes.sent + searchBytes.writes) * kByteTimeMs;

    // ---- paced runs ---------------------------------------------------------
    std::vector<RomCode> sensors, devices;
    Ds2480bSim chip;
    Setup(chip, sensors, devices, n, m, 750);
    TOWNet net;
    PacedLine line(chip, net, pty);
    const char* transport = pty ? "pseudo-terminal, serial channel, peer paced at 9600 baud"
                                : "in-process line paced at 9600 baud (sleep per byte)";
    if (!net.owDetect()) {
        std::fprintf(stderr, "adapter not detected\n");
        return 1;
    }
    Counted paced;
    Count(net, paced);

    auto t0 = std::chrono::steady_clock::now();
    int good = 0;
    ReadAll(net, sensors, good);
    const double readMs = Seconds(std::chrono::steady_clock::now() - t0) * 1000.0;
    const Counted afterReads = paced;

    chip.RemoveAll();
    for (const RomCode& d : devices) chip.AddRomOnly(d);
    t0 = std::chrono::steady_clock::now();
    size_t found = SearchAll(net);
    const double searchMs = Seconds(std::chrono::steady_clock::now() - t0) * 1000.0;

    std::printf("transport: %s\n", transport);
    std::printf("reads:  %d sensors, %d good, %.1f ms measured, floor %.1f ms (%d x 750 ms + %llu bytes x %.3f ms), "
                "ratio %.3f; bytes on the line %llu (busy polls included)\n",
                n, good, readMs, readFloorMs, n, static_cast<unsigned long long>(readBytesNoConv.Total()), kByteTimeMs,
                readMs / readFloorMs, static_cast<unsigned long long>(afterReads.Total()));
    std::printf("        full-duplex floor %.1f ms (%d x 750 ms + (%llu sent + %llu exchanges) x %.3f ms), ratio %.3f\n",
                readDuplexMs, n, static_cast<unsigned long long>(readBytesNoConv.sent),
                static_cast<unsigned long long>(readBytesNoConv.writes), kByteTimeMs, readMs / readDuplexMs);
    std::printf("        on the line model's virtual clock: %.1f ms, ratio %.3f to the full-duplex floor\n",
                readVirtualMs, readVirtualMs / readDuplexMs);
    std::printf("search: %zu of %d devices, %.1f ms measured, floor %.1f ms (%llu bytes x %.3f ms), ratio %.3f\n",
                found, m, searchMs, searchFloorMs, static_cast<unsigned long long>(searchBytes.Total()), kByteTimeMs,
                searchMs / searchFloorMs);
    std::printf("        full-duplex floor %.1f ms ((%llu sent + %llu exchanges) x %.3f ms), ratio %.3f\n",
                searchDuplexMs, static_cast<unsigned long long>(searchBytes.sent),
                static_cast<unsigned long long>(searchBytes.writes), kByteTimeMs, searchMs / searchDuplexMs);
    std::printf("        on the line model's virtual clock: %.1f ms, ratio %.3f to the full-duplex floor\n",
                searchVirtualMs, searchVirtualMs / searchDuplexMs);
    return good == n && found == static_cast<size_t>(m) ? 0 : 1;
}
