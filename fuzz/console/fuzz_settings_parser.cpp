// The settings-file parser: an accepted text written and parsed again gives
// the same data and the same text; a refused text gets a message that names
// the file and the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Platform/SettingsStore.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TSettingsData parsed;
    try {
        parsed = ParseSettings(text, "fuzz.conf");
    } catch (const ESettingsError& e) {
        if (std::string(e.what()).rfind("fuzz.conf, line ", 0) != 0) abort();
        return 0;
    }
    std::string written = WriteSettings(parsed);  // must not throw for what was read
    TSettingsData again = ParseSettings(written, "fuzz.conf");
    if (!(again == parsed)) abort();
    if (WriteSettings(again) != written) abort();
    return 0;
}
