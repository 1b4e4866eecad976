// A minimal PE image with a version resource, laid out by hand from the
// PE/COFF and resource formats, for the tests of the version reader and as
// the desktop program file the service serves. Offsets are fixed so each
// field can be damaged on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vorlak::petest {

// File offsets of the pieces of the image.
constexpr size_t kPeHeader = 0x40;           // "PE\0\0"
constexpr size_t kOptional = 0x58;           // optional header
constexpr size_t kSectionTable = 0x58 + 0xE0;
constexpr size_t kResource = 0x200;          // the resource section's bytes (RVA 0x1000)
constexpr size_t kNameDir = kResource + 0x18;
constexpr size_t kLangDir = kResource + 0x30;
constexpr size_t kDataEntry = kResource + 0x48;
constexpr size_t kVersionBlock = kResource + 0x58;
constexpr size_t kFixedInfo = kVersionBlock + 40;

inline void Put16(std::string& s, size_t at, uint32_t v) {
    s[at] = char(v & 0xFF);
    s[at + 1] = char((v >> 8) & 0xFF);
}
inline void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xFF);
}

// PE32 image, one section ".rsrc" holding type 16 / name 1 / language 0x409.
inline std::string MakePeImage(uint16_t major, uint16_t minor, uint16_t release, uint16_t build,
                               size_t trailing = 0) {
    const size_t rsrcSize = 0x58 + 92;
    std::string s(kResource + rsrcSize + trailing, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    Put32(s, 0x3C, kPeHeader);
    std::memcpy(&s[kPeHeader], "PE\0\0", 4);
    size_t coff = kPeHeader + 4;
    Put16(s, coff, 0x14C);       // i386
    Put16(s, coff + 2, 1);       // one section
    Put16(s, coff + 16, 0xE0);   // size of the optional header
    Put16(s, coff + 18, 0x0102);
    Put16(s, kOptional, 0x10B);  // PE32
    Put32(s, kOptional + 92, 16);                // data directories
    Put32(s, kOptional + 96 + 16, 0x1000);       // resource directory RVA
    Put32(s, kOptional + 96 + 20, uint32_t(rsrcSize));
    std::memcpy(&s[kSectionTable], ".rsrc\0\0\0", 8);
    Put32(s, kSectionTable + 8, uint32_t(rsrcSize));   // virtual size
    Put32(s, kSectionTable + 12, 0x1000);              // virtual address
    Put32(s, kSectionTable + 16, uint32_t(rsrcSize));  // raw size
    Put32(s, kSectionTable + 20, kResource);           // raw offset
    // root: one id entry, type 16 -> subdirectory at 0x18
    Put16(s, kResource + 14, 1);
    Put32(s, kResource + 16, 16);
    Put32(s, kResource + 20, 0x80000000u | 0x18);
    // name directory: id 1 -> subdirectory at 0x30
    Put16(s, kNameDir + 14, 1);
    Put32(s, kNameDir + 16, 1);
    Put32(s, kNameDir + 20, 0x80000000u | 0x30);
    // language directory: 0x409 -> data entry at 0x48
    Put16(s, kLangDir + 14, 1);
    Put32(s, kLangDir + 16, 0x409);
    Put32(s, kLangDir + 20, 0x48);
    // data entry: RVA of the version block and its size
    Put32(s, kDataEntry, 0x1000 + 0x58);
    Put32(s, kDataEntry + 4, 92);
    // VS_VERSIONINFO: length 92, value length 52, type 0, key, padding, fixed info
    Put16(s, kVersionBlock, 92);
    Put16(s, kVersionBlock + 2, 52);
    const char* key = "VS_VERSION_INFO";
    for (size_t i = 0; i <= std::strlen(key); ++i) Put16(s, kVersionBlock + 6 + 2 * i, uint8_t(key[i]));
    Put32(s, kFixedInfo, 0xFEEF04BD);
    Put32(s, kFixedInfo + 4, 0x00010000);
    Put32(s, kFixedInfo + 8, uint32_t(major) << 16 | minor);
    Put32(s, kFixedInfo + 12, uint32_t(release) << 16 | build);
    Put32(s, kFixedInfo + 16, uint32_t(major) << 16 | minor);
    Put32(s, kFixedInfo + 20, uint32_t(release) << 16 | build);
    return s;
}

}  // namespace vorlak::petest
