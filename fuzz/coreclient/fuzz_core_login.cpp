// The login reply parser on any bytes: accepted with a configuration text,
// refused with a message, or refused as unreadable; never a crash or a huge allocation.
#include <cstdint>
#include <string_view>

#include "CoreClient/ClientProtocol.h"
#include "CoreClient/IniFile.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TBufferProtocol b(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        TLoginReply r = ReadLoginReply(b, 1 << 16);
        if (r.Accepted) {
            TIniFile ini;
            ini.LoadFromText(r.Config);
        }
    } catch (const Exception&) {
    }
    return 0;
}
