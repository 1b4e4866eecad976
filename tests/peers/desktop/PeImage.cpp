#include "PeImage.h"

#include <fstream>
#include <stdexcept>

namespace vorlak::desktoppeer {
namespace {

constexpr uint32_t kSectionRva = 0x1000;
constexpr uint32_t kSectionFileOffset = 0x200;
constexpr uint32_t kFileAlignment = 0x200;

void Put16(std::string& b, size_t at, uint16_t v) {
    if (b.size() < at + 2) b.resize(at + 2, '\0');
    b[at] = char(v);
    b[at + 1] = char(v >> 8);
}
void Put32(std::string& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i) b[at + i] = char(v >> (8 * i));
}

// One directory with a single id entry at 'at'.
void Directory(std::string& b, size_t at, uint32_t id, uint32_t target, bool subdirectory) {
    // Characteristics, TimeDateStamp, Major/Minor version: zero
    Put32(b, at + 0, 0);
    Put32(b, at + 4, 0);
    Put16(b, at + 8, 0);
    Put16(b, at + 10, 0);
    Put16(b, at + 12, 0);  // named entries
    Put16(b, at + 14, 1);  // id entries
    Put32(b, at + 16, id);
    Put32(b, at + 20, target | (subdirectory ? 0x80000000u : 0));
}

std::string ResourceSection(uint32_t type, FileVersion v, uint32_t claimedSize) {
    std::string s;
    Directory(s, 0x00, type, 0x18, true);
    Directory(s, 0x18, 1, 0x30, true);
    Directory(s, 0x30, 0x0409, 0x48, false);
    // data entry: RVA of the data, size, code page, reserved
    Put32(s, 0x48, kSectionRva + 0x58);
    Put32(s, 0x4C, claimedSize);
    Put32(s, 0x50, 0);
    Put32(s, 0x54, 0);
    // version block
    const size_t vb = 0x58;
    Put16(s, vb + 0, 92);
    Put16(s, vb + 2, 52);
    Put16(s, vb + 4, 0);
    const char* key = "VS_VERSION_INFO";
    for (int i = 0; i < 16; ++i) Put16(s, vb + 6 + 2 * i, uint16_t(key[i]));  // includes the NUL
    Put16(s, vb + 38, 0);                                                  // padding to 32 bits
    const size_t ff = vb + 40;
    Put32(s, ff + 0, 0xFEEF04BD);
    Put32(s, ff + 4, 0x00010000);
    Put32(s, ff + 8, uint32_t(v.major) << 16 | v.minor);
    Put32(s, ff + 12, uint32_t(v.release) << 16 | v.build);
    Put32(s, ff + 16, uint32_t(v.major) << 16 | v.minor);
    Put32(s, ff + 20, uint32_t(v.release) << 16 | v.build);
    Put32(s, ff + 24, 0x3F);
    Put32(s, ff + 28, 0);
    Put32(s, ff + 32, 0x00040004);
    Put32(s, ff + 36, 1);
    Put32(s, ff + 40, 0);
    Put32(s, ff + 44, 0);
    Put32(s, ff + 48, 0);
    return s;  // 0xB4 bytes
}

// Headers for an image with one section (or none when section is empty).
std::string Image(const std::string& section) {
    std::string b(kSectionFileOffset, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, 0x40);
    b[0x40] = 'P';
    b[0x41] = 'E';
    const size_t coff = 0x44;
    Put16(b, coff + 0, 0x014C);                   // i386
    Put16(b, coff + 2, section.empty() ? 0 : 1);  // sections
    Put32(b, coff + 4, 0);                        // time stamp
    Put32(b, coff + 8, 0);                        // symbol table
    Put32(b, coff + 12, 0);                       // symbols
    Put16(b, coff + 16, 0xE0);                    // optional header size
    Put16(b, coff + 18, 0x0102);                  // executable, 32-bit
    const size_t opt = coff + 20;                 // 0x58
    const uint32_t rawSize = uint32_t((section.size() + kFileAlignment - 1) / kFileAlignment * kFileAlignment);
    Put16(b, opt + 0, 0x010B);           // PE32
    Put32(b, opt + 16, 0);               // entry point: none
    Put32(b, opt + 28, 0x00400000);      // image base
    Put32(b, opt + 32, 0x1000);          // section alignment
    Put32(b, opt + 36, kFileAlignment);  // file alignment
    Put16(b, opt + 40, 4);               // OS version 4.0
    Put16(b, opt + 48, 4);               // subsystem version 4.0
    Put32(b, opt + 56, kSectionRva + (section.empty() ? 0 : 0x1000));  // size of image
    Put32(b, opt + 60, kSectionFileOffset);                            // size of headers
    Put16(b, opt + 68, 2);                                             // GUI subsystem
    Put32(b, opt + 72, 0x100000);                                      // stack reserve
    Put32(b, opt + 76, 0x1000);                                        // stack commit
    Put32(b, opt + 80, 0x100000);                                      // heap reserve
    Put32(b, opt + 84, 0x1000);                                        // heap commit
    Put32(b, opt + 92, 16);                                            // data directories
    if (!section.empty()) {
        Put32(b, opt + 96 + 2 * 8, kSectionRva);                  // resource table RVA
        Put32(b, opt + 96 + 2 * 8 + 4, uint32_t(section.size()));  // and size
        const size_t sh = opt + 0xE0;                             // 0x138
        const char name[8] = {'.', 'r', 's', 'r', 'c', 0, 0, 0};
        for (int i = 0; i < 8; ++i) b[sh + i] = name[i];
        Put32(b, sh + 8, uint32_t(section.size()));  // virtual size
        Put32(b, sh + 12, kSectionRva);
        Put32(b, sh + 16, rawSize);
        Put32(b, sh + 20, kSectionFileOffset);
        Put32(b, sh + 36, 0x40000040);  // initialised data, readable
        std::string raw = section;
        raw.resize(rawSize, '\0');
        b += raw;
    }
    return b;
}

}  // namespace

std::string VersionResourceSection(FileVersion v) { return ResourceSection(16, v, 92); }

std::string PeImageWithVersion(FileVersion v) { return Image(VersionResourceSection(v)); }

std::string PeImageWithoutVersion() { return Image(std::string()); }

std::string PeImageWithOtherResource() { return Image(ResourceSection(3, FileVersion{1, 2, 3, 4}, 92)); }

std::string PeImageTruncated(FileVersion v, size_t n) {
    std::string b = PeImageWithVersion(v);
    if (n < b.size()) b.resize(n);
    return b;
}

std::string PeImageWithLoopingDirectory() {
    std::string s = VersionResourceSection(FileVersion{1, 0, 0, 0});
    Put32(s, 0x14, 0x80000000u);  // root's entry -> the root again
    Put32(s, 0x2C, 0x80000000u);  // and the name level back to the root
    return Image(s);
}

std::string PeImageWithOversizedVersionBlock(FileVersion v) { return Image(ResourceSection(16, v, 0x7FFFFFF0)); }

void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), std::streamsize(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace vorlak::desktoppeer
