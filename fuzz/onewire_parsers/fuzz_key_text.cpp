// Key texts: either 0, 16, 24 or 32 bytes, or one of the two specified errors.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SocketChannel.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    try {
        std::string key = TTCPChannel::KeyTextToBytes(text);
        // The sizes 16, 24 and 32 bytes are 128, 192 and 256 bits.
        if (key.size() != 0 && key.size() != 16 && key.size() != 24 && key.size() != 32) std::abort();
        // Bytes written as hex pairs joined by dashes need about three characters each. For
        // example, a 47-character key text gives (47 + 2) / 3 = 16, so it can hold at most 16
        // bytes.
        if (key.size() > (text.size() + 2) / 3) std::abort();
        TTCPChannel ch;
        // The setter must accept what the converter accepted and keep the text unchanged.
        ch.SetEncryptionKey(text);
        if (ch.EncryptionKey() != text) std::abort();
    } catch (const Exception& e) {
        std::string m = e.what();
        // Every refusal from either call carries one of these exact messages.
        if (m != "Invalid encryption key! Valid format is: 01-02-03-04-05-06-07-08-09-0A-0B-0C-0D-0E-0F-10" &&
            m != "Invalid key length! Supported sizes are: 128, 192 and 256 bits.")
            std::abort();
    }
    return 0;
}
