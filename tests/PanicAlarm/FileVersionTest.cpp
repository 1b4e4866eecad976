// The version reader of the desktop program file over hand-laid PE images:
// the good image, each field damaged, every truncation, and the file cases.
#include "PanicAlarm/FileVersion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "PeImageBuilder.h"

namespace vorlak {
namespace {

using namespace petest;

// MakePeImage writes the same version pair into both the file and the product words of the fixed
// info, so this checks the four parts but not which pair is read.
TEST(FileVersion, ReadsTheFixedFileVersion) {
    TFileVersion v;
    ASSERT_TRUE(ParseFileVersion(MakePeImage(2, 5, 7, 1234), v));
    EXPECT_EQ(v.Major, 2);
    EXPECT_EQ(v.Minor, 5);
    EXPECT_EQ(v.Release, 7);
    EXPECT_EQ(v.Build, 1234);
}

TEST(FileVersion, ReadsAPe32PlusImage) {
    // PE32+: the directory count moves to +108 and the directories to +112.
    std::string s = MakePeImage(3, 1, 0, 0);
    Put16(s, kOptional, 0x20B);
    Put32(s, kOptional + 108, 16);
    Put32(s, kOptional + 112 + 16, 0x1000);
    Put32(s, kOptional + 112 + 20, 0x58 + 92);
    // Zeroing the PE32 count means a reader that still looked at +92 would see no directories and
    // refuse the image.
    Put32(s, kOptional + 92, 0);
    TFileVersion v;
    ASSERT_TRUE(ParseFileVersion(s, v));
    EXPECT_EQ(v.Major, 3);
    EXPECT_EQ(v.Minor, 1);
}

// Each case damages one field of an otherwise good image and expects a refusal.
TEST(FileVersion, RefusesDamagedImages) {
    struct Case {
        const char* what;
        size_t at;
        int width;
        uint32_t value;
    };
    // The resource directory is entry 2, so fewer than three entries leave none; 0x5000 and 0x9000
    // fall outside the one section at RVA 0x1000 of 180 bytes; a name-directory offset of 0 with
    // the subdirectory bit leads back to the root; 10 is less than the 52 bytes of fixed info.
    const Case cases[] = {
        {"no MZ", 0, 16, 0x0000},
        {"header offset past the end", 0x3C, 32, 0x7FFFFFF0},
        {"no PE signature", kPeHeader, 32, 0x00004551},
        {"no sections", kPeHeader + 6, 16, 0},
        {"too many sections", kPeHeader + 6, 16, 0xFFFF},
        {"unknown optional magic", kOptional, 16, 0x0107},
        {"fewer than three directories", kOptional + 92, 32, 2},
        {"no resource directory", kOptional + 96 + 16, 32, 0},
        {"resource outside every section", kOptional + 96 + 16, 32, 0x5000},
        {"section raw offset past the end", kSectionTable + 20, 32, 0x7FFFFF00},
        {"no version type", kResource + 16, 32, 3},
        {"type entry is data, not a directory", kResource + 20, 32, 0x18},
        {"name directory points back at the root", kNameDir + 20, 32, 0x80000000u},
        {"language entry is a directory", kLangDir + 20, 32, 0x80000000u | 0x30},
        {"directory with a huge entry count", kNameDir + 14, 16, 0xFFFF},
        {"data entry RVA outside", kDataEntry, 32, 0x9000},
        {"data size past the end", kDataEntry + 4, 32, 0x10000},
        {"block length beyond its data", kVersionBlock, 16, 0xFFFF},
        {"value too short", kVersionBlock + 2, 16, 10},
        {"wrong key", kVersionBlock + 6, 16, 'X'},
        {"wrong signature", kFixedInfo, 32, 0xFEEF04BC},
    };
    // A fresh image per case, so each refusal comes from that one change alone.
    for (const Case& c : cases) {
        std::string s = MakePeImage(1, 2, 3, 4);
        // A 16-bit case writes only the low half of value.
        if (c.width == 16)
            Put16(s, c.at, c.value);
        else
            Put32(s, c.at, c.value);
        TFileVersion v;
        EXPECT_FALSE(ParseFileVersion(s, v)) << c.what;
    }
}

TEST(FileVersion, EveryTruncationIsRefusedWithoutReadingPastTheEnd) {
    std::string s = MakePeImage(1, 2, 3, 4);
    // The good image is 692 bytes (0x200 + 0x58 + 92) and its version block ends at the last byte,
    // so every shorter prefix cuts off data the reader needs.
    for (size_t n = 0; n < s.size(); ++n) {
        // A copy of exactly n bytes, so a read past it is seen by the address sanitizer.
        std::string cut = s.substr(0, n);
        TFileVersion v;
        EXPECT_FALSE(ParseFileVersion(cut, v)) << n;
    }
}

TEST(FileVersion, FileMissingWithoutVersionAndGood) {
    char dir[] = "/tmp/vorlak-pever-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string good = std::string(dir) + "/good.exe", plain = std::string(dir) + "/plain.exe";
    // Each ofstream is a temporary, closed at the end of its statement, so the bytes are on disk
    // before the reads below.
    std::ofstream(good, std::ios::binary) << MakePeImage(4, 2, 0, 9);
    std::ofstream(plain, std::ios::binary) << "just text";
    TFileVersion v;
    EXPECT_EQ(ReadFileVersion(std::string(dir) + "/none.exe", v), TFileVersionResult::Missing);
    // An existing file that is not a PE image gives NoVersion, unlike an absent path.
    EXPECT_EQ(ReadFileVersion(plain, v), TFileVersionResult::NoVersion);
    EXPECT_EQ(ReadFileVersion(dir, v), TFileVersionResult::Missing);  // a directory is not the file
    ASSERT_EQ(ReadFileVersion(good, v), TFileVersionResult::Ok);
    EXPECT_EQ(v.Major, 4);
    EXPECT_EQ(v.Build, 9);
    // The files go first, since rmdir removes only an empty directory.
    unlink(good.c_str());
    unlink(plain.c_str());
    rmdir(dir);
}

}  // namespace
}  // namespace vorlak
