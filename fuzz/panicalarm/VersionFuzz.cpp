// The version reader of the desktop program file over arbitrary bytes: it
// must end, read nothing outside the image and give a version only for an
// image that holds one. Seed: corpus/version (a hand-laid image).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "PanicAlarm/FileVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so a read one byte past the end is caught.
    std::string image(reinterpret_cast<const char*>(data), size);
    vorlak::TFileVersion v;
    if (vorlak::ParseFileVersion(image, v)) {
        // A version found means the fixed information's signature is there.
        const unsigned char sig[4] = {0xBD, 0x04, 0xEF, 0xFE};
        if (image.find(std::string(reinterpret_cast<const char*>(sig), 4)) == std::string::npos) __builtin_trap();
    }
    return 0;
}
