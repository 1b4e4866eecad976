// Reads a random sequence of typed values from random bytes: every read must
// either succeed within the buffer or raise the buffer's error.
#include <cstddef>
#include <cstdint>

#include "Foundation/BaseProtocol.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t plan = data[0];
    TBufferProtocol b(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), 32);
    TBufferProtocol sink(64);
    TBufferData block;
    for (int step = 0; step < 64; ++step) {
        try {
            switch ((plan + step * 7) % 9) {
                case 0: b.ReadVariant(); break;
                case 1: b.ReadString(); break;
                case 2: b.ReadBuffer(block); break;
                case 3: b.ReadBufferAppend(sink); break;
                case 4: b.ReadInt64(); break;
                case 5: b.ReadBoolean(); break;
                case 6: b.PeekInteger(); b.ReadWord(); break;
                case 7: b.ReadBytes(b.ReadInteger()); break;
                case 8: {
                    Variant v = b.ReadVariant();
                    sink.WriteVariant(v);  // what was read can be written again
                    break;
                }
            }
        } catch (const Exception&) {
        }
        if (b.Position() < 0 || b.Position() > b.GetSize()) __builtin_trap();
    }
    return 0;
}
