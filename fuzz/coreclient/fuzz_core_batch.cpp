// The batch parser on any bytes: it may refuse them, never crash or read past them.
#include <cstdint>
#include <string_view>
#include <vector>

#include "CoreClient/ClientProtocol.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string frame = std::string("\x00\x02", 2) + std::string(reinterpret_cast<const char*>(data), size);
    std::vector<std::unique_ptr<TVorCommand>> cmds;
    std::vector<std::unique_ptr<TVorEvent>> evs;
    try {
        ParseBatch(frame, 1, 0, cmds, evs);
    } catch (const Exception&) {
    }
    return 0;
}
