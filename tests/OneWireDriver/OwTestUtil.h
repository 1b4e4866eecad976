// Driver and simulated adapter joined in-process on a virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Ds2480bLink.h"
#include "Ds2480bSim.h"
#include "Foundation/Utilities.h"
#include "ow.h"

namespace vorlak::test {

using sim::Ds2480bLink;
using sim::Ds2480bSim;
using sim::MakeRom;
using sim::RomCode;

inline std::string Bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

inline std::string Hex(const std::string& s)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline TOWRom ToOw(const RomCode& r)
{
    TOWRom rom{};
    std::copy(r.begin(), r.end(), rom.begin());
    return rom;
}

// A fresh chip, a link on virtual time and a driver attached to it.
class OwFixture : public ::testing::Test {
protected:
    OwFixture() : link(sim)
    {
        link.Attach(net);
        SetTickSource(&Ds2480bLink::Tick);
    }
    ~OwFixture() override { SetTickSource(nullptr); }

    // Detects the adapter and leaves the driver in command mode with an empty log.
    void Detect()
    {
        ASSERT_TRUE(net.owDetect());
        sim.ClearLog();
    }
    // The bytes the chip received since the last ClearLog.
    std::string Sent() const { return Hex(sim.Log()); }

    Ds2480bSim sim;
    Ds2480bLink link;
    TOWNet net;
};

}  // namespace vorlak::test
