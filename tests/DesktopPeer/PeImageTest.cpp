// The desktop-program test files against PE and version-resource bytes
// written by hand.
#include <gtest/gtest.h>

#include <cstdint>

#include "PeImage.h"
#include "testutil/HexBytes.h"

namespace vorlak::desktoppeer {
namespace {

using testutil::Hex;

uint32_t U32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}
uint16_t U16(const std::string& b, size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); }

TEST(PeImage, VersionResourceSectionGolden) {
    const std::string expected =
        // root directory: one id entry, type 16 -> subdirectory at 0x18
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 "
        "10 00 00 00 18 00 00 80 "
        // name directory: id 1 -> subdirectory at 0x30
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 "
        "01 00 00 00 30 00 00 80 "
        // language directory: 0x0409 -> data entry at 0x48
        "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 "
        "09 04 00 00 48 00 00 00 "
        // data entry: RVA 0x1058, 92 bytes, code page 0
        "58 10 00 00 5C 00 00 00 00 00 00 00 00 00 00 00 "
        // version block: length 92, value length 52, binary
        "5C 00 34 00 00 00 "
        // "VS_VERSION_INFO" in UTF-16 with its NUL, then padding
        "56 00 53 00 5F 00 56 00 45 00 52 00 53 00 49 00 4F 00 4E 00 5F 00 49 00 4E 00 46 00 4F 00 00 00 "
        "00 00 "
        // fixed file information for 2.5.3.7
        "BD 04 EF FE 00 00 01 00 "
        "05 00 02 00 07 00 03 00 "  // file version
        "05 00 02 00 07 00 03 00 "  // product version
        "3F 00 00 00 00 00 00 00 "  // flags mask, flags
        "04 00 04 00 01 00 00 00 00 00 00 00 "  // OS, type, subtype
        "00 00 00 00 00 00 00 00";              // date
    EXPECT_EQ(Hex(VersionResourceSection(FileVersion{2, 5, 3, 7})), expected);
}

TEST(PeImage, HeadersPointAtTheResourceSection) {
    std::string img = PeImageWithVersion(FileVersion{2, 5, 3, 7});
    ASSERT_EQ(img.size(), 0x400u);
    EXPECT_EQ(img.substr(0, 2), "MZ");
    EXPECT_EQ(U32(img, 0x3C), 0x40u);
    EXPECT_EQ(img.substr(0x40, 4), std::string("PE\0\0", 4));
    EXPECT_EQ(U16(img, 0x44), 0x014C);  // i386
    EXPECT_EQ(U16(img, 0x46), 1);       // one section
    EXPECT_EQ(U16(img, 0x54), 0xE0);    // optional header size
    EXPECT_EQ(U16(img, 0x58), 0x010B);  // PE32
    EXPECT_EQ(U32(img, 0x58 + 92), 16u);
    EXPECT_EQ(U32(img, 0x58 + 96 + 16), 0x1000u);  // resource directory RVA
    EXPECT_EQ(U32(img, 0x58 + 96 + 20), 0xB4u);    // and size
    EXPECT_EQ(img.substr(0x138, 8), std::string(".rsrc\0\0\0", 8));
    EXPECT_EQ(U32(img, 0x138 + 12), 0x1000u);  // virtual address
    EXPECT_EQ(U32(img, 0x138 + 16), 0x200u);   // raw size
    EXPECT_EQ(U32(img, 0x138 + 20), 0x200u);   // raw data offset
    EXPECT_EQ(img.substr(0x200, 0xB4), VersionResourceSection(FileVersion{2, 5, 3, 7}));
}

TEST(PeImage, Variants) {
    std::string none = PeImageWithoutVersion();
    EXPECT_EQ(none.size(), 0x200u);
    EXPECT_EQ(U16(none, 0x46), 0);                // no section
    EXPECT_EQ(U32(none, 0x58 + 96 + 16), 0u);     // no resource directory
    EXPECT_EQ(U32(none, 0x58 + 96 + 20), 0u);

    std::string icon = PeImageWithOtherResource();
    EXPECT_EQ(U32(icon, 0x200 + 16), 3u);  // the only type is an icon

    EXPECT_EQ(PeImageTruncated(FileVersion{1, 0, 0, 0}, 0x210).size(), 0x210u);

    std::string loop = PeImageWithLoopingDirectory();
    EXPECT_EQ(U32(loop, 0x200 + 0x14), 0x80000000u);  // root -> root

    std::string big = PeImageWithOversizedVersionBlock(FileVersion{1, 0, 0, 0});
    EXPECT_EQ(U32(big, 0x200 + 0x4C), 0x7FFFFFF0u);
}

}  // namespace
}  // namespace vorlak::desktoppeer
