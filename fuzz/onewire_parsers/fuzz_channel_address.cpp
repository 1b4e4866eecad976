// Serial and TCP channel addresses: parsed, or refused with the old address kept.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SerialChannel.h"
#include "SocketChannel.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    {
        TSerialChannel ch;
        // Start from a known-good address, so that a refused input can be checked against it: port
        // 2 and 9600 baud.
        ch.SetAddress("2/9600-8-N-1");
        try {
            ch.SetAddress(text);
            // An accepted address is stored exactly as given.
            if (ch.Address() != text) std::abort();
        } catch (const Exception&) {
            if (ch.Address() != "2/9600-8-N-1" || ch.PortNumber() != 2 || ch.LineSettings().BaudRate != 9600)
                std::abort();
        }
        // the settings text alone
        try {
            TLineSettings s = ParseLineSettings(text);
            // Any settings text the parser accepts has 5 to 8 data bits.
            if (s.DataBits < 5 || s.DataBits > 8) std::abort();
        } catch (const Exception&) {
        }
    }
    {
        TTCPChannel ch;
        // This address gives host "h" and port 1, which the refusal branch checks for.
        ch.SetAddress("h:1");
        try {
            ch.SetAddress(text);
            if (ch.Address() != text) std::abort();
        } catch (const Exception&) {
            if (ch.Address() != "h:1" || ch.Host() != "h" || ch.Port() != 1) std::abort();
        }
    }
    return 0;
}
