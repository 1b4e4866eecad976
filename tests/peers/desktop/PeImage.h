// Test files standing in for the desktop program offered by "Upgrade": small
// 32-bit PE images laid out by hand from the PE/COFF format, with or without
// a version resource whose fixed file information carries a.b.c.d, plus
// broken variants for the version reader.
//
// Layout of the image with a version resource (file offsets):
//   0x000 DOS header "MZ", e_lfanew = 0x40 at 0x3C
//   0x040 "PE\0\0", COFF header (i386, one section), PE32 optional header
//         with 16 data directories; directory 2 (resources) = RVA 0x1000
//   0x138 section header ".rsrc" (RVA 0x1000, raw data at 0x200)
//   0x200 resource section:
//         +0x00 root directory, one id entry: type 16 (version)  -> +0x18
//         +0x18 name directory, one id entry: 1                  -> +0x30
//         +0x30 language directory, one id entry: 0x0409         -> +0x48 (data entry)
//         +0x48 data entry: RVA 0x1058, size 92
//         +0x58 version block: Word length 92, Word value length 52, Word type 0,
//               "VS_VERSION_INFO" UTF-16 with its NUL, two bytes of padding,
//               fixed file information (signature 0xFEEF04BD, structure
//               version 1.0, file version MS = a<<16|b, LS = c<<16|d, the
//               same as product version, flags mask 0x3F, flags 0, OS 0x40004,
//               type 1 (application), subtype 0, date 0)
//         +0xB4 end, the section padded to 0x200 bytes
#pragma once

#include <cstdint>
#include <string>

namespace vorlak::desktoppeer {

struct FileVersion {
    uint16_t major = 0, minor = 0, release = 0, build = 0;
};

// The resource section's first 0xB4 bytes (what the golden test checks).
std::string VersionResourceSection(FileVersion v);
// A whole image with the version resource.
std::string PeImageWithVersion(FileVersion v);
// A valid image without any resource directory.
std::string PeImageWithoutVersion();
// A resource section with an icon (type 3) only, no version entry.
std::string PeImageWithOtherResource();
// The image with a version resource cut after n bytes.
std::string PeImageTruncated(FileVersion v, size_t n);
// The root resource directory's entry points back at the root itself.
std::string PeImageWithLoopingDirectory();
// The data entry claims a size far beyond the file.
std::string PeImageWithOversizedVersionBlock(FileVersion v);

// Writes bytes to a file (replacing it); throws on failure.
void WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace vorlak::desktoppeer
