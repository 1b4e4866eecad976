/*
 * Checks TBufferProtocol, a growable byte buffer with a read/write position, against hand-written
 * little-endian bytes. Parameterized suites pair a write lambda or a hex input with the expected
 * bytes or the variant kind that is read back, and name each case after its name field. Further
 * tests cover chunked capacity growth, the inline room of TSmallBufferProtocol, patched length
 * sections and bookmarks, exact error texts, and claimed lengths that are checked before anything
 * is allocated. Transfers between buffers, TBufferData and TVorlakMemoryStream close the file,
 * together with the stream's capacity rounding.
 */
#include "Foundation/BaseProtocol.h"
#include "Foundation/CodePage.h"

#include <gtest/gtest.h>

#include "testutil/HexBytes.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vorlak {
namespace {

using testutil::Hex;

// Each case writes one value and must give exactly the hand-written bytes.
struct WriteCase {
    // Becomes the test's name through the name generator at the end of the suite.
    const char* name;
    std::function<void(TBufferProtocol&)> write;
    // The bytes are uppercase hex pairs separated by single spaces, the form Hex prints.
    const char* hex;
};

class Encoding : public ::testing::TestWithParam<WriteCase> {};

// The argument 32 is the growth chunk. Position equal to size afterwards shows that each write
// appends at the end and moves the position past what it wrote.
TEST_P(Encoding, WritesGoldenBytes) {
    TBufferProtocol b(32);
    GetParam().write(b);
    EXPECT_EQ(Hex(b.View()), GetParam().hex);
    EXPECT_EQ(b.Position(), b.GetSize());
}

// Strings carry a 4-byte count of bytes in the code page, so the one character passed through Ansi
// counts 1. A variant is a 2-byte code followed by a payload. Smallint and shortint go out as 4
// bytes, single and currency as 8-byte doubles, and the string code is "00 01". Byte keeps the low
// 8 bits (0x1FF gives FF), while word and longword keep the low 16 bits (0x12345 gives 45 23, and
// 65540 gives 04 00).
INSTANTIATE_TEST_SUITE_P(
    Values, Encoding,
    ::testing::Values(
        WriteCase{"Byte", [](auto& b) { b.WriteByte(0xAB); }, "AB"},
        WriteCase{"BooleanTrue", [](auto& b) { b.WriteBoolean(true); }, "01"},
        WriteCase{"BooleanFalse", [](auto& b) { b.WriteBoolean(false); }, "00"},
        WriteCase{"Int16", [](auto& b) { b.WriteSmallInt(-2); }, "FE FF"},
        WriteCase{"Word", [](auto& b) { b.WriteWord(0x1234); }, "34 12"},
        WriteCase{"Int32", [](auto& b) { b.WriteInteger(1); }, "01 00 00 00"},
        WriteCase{"Int32Negative", [](auto& b) { b.WriteInteger(-5); }, "FB FF FF FF"},
        WriteCase{"UInt32", [](auto& b) { b.WriteCardinal(0xDEADBEEF); }, "EF BE AD DE"},
        WriteCase{"Int64", [](auto& b) { b.WriteInt64(0x0102030405060708LL); }, "08 07 06 05 04 03 02 01"},
        WriteCase{"Double", [](auto& b) { b.WriteDouble(1.0); }, "00 00 00 00 00 00 F0 3F"},
        WriteCase{"DateTime", [](auto& b) { b.WriteDateTime(2.5); }, "00 00 00 00 00 00 04 40"},
        WriteCase{"StringEmpty", [](auto& b) { b.WriteString(""); }, "00 00 00 00"},
        WriteCase{"StringThree", [](auto& b) { b.WriteString("abc"); }, "03 00 00 00 61 62 63"},
        WriteCase{"StringCountsBytesOfCodePage", [](auto& b) { b.WriteString(Ansi("ų")); }, "01 00 00 00 F8"},
        WriteCase{"VariantEmpty", [](auto& b) { b.WriteVariant(Variant()); }, "00 00"},
        WriteCase{"VariantNull", [](auto& b) { b.WriteVariant(Variant::Null()); }, "01 00"},
        WriteCase{"VariantSmallint", [](auto& b) { b.WriteVariant(Variant::Of(varSmallint, -5)); }, "02 00 FB FF FF FF"},
        WriteCase{"VariantInteger", [](auto& b) { b.WriteVariant(Variant(int32_t(258))); }, "03 00 02 01 00 00"},
        WriteCase{"VariantShortInt", [](auto& b) { b.WriteVariant(Variant::Of(varShortInt, -1)); }, "10 00 FF FF FF FF"},
        WriteCase{"VariantSingle", [](auto& b) { b.WriteVariant(Variant::OfFloat(varSingle, 0.5)); }, "04 00 00 00 00 00 00 00 E0 3F"},
        WriteCase{"VariantDouble", [](auto& b) { b.WriteVariant(Variant(-2.0)); }, "05 00 00 00 00 00 00 00 00 C0"},
        WriteCase{"VariantCurrency", [](auto& b) { b.WriteVariant(Variant::OfFloat(varCurrency, 1.0)); }, "06 00 00 00 00 00 00 00 F0 3F"},
        WriteCase{"VariantDate", [](auto& b) { b.WriteVariant(Variant::DateTime(1.0)); }, "07 00 00 00 00 00 00 00 F0 3F"},
        WriteCase{"VariantOleStr", [](auto& b) { b.WriteVariant(Variant::OfString(varOleStr, "A")); }, "08 00 01 00 00 00 41"},
        WriteCase{"VariantString", [](auto& b) { b.WriteVariant(Variant("hi")); }, "00 01 02 00 00 00 68 69"},
        WriteCase{"VariantBoolean", [](auto& b) { b.WriteVariant(Variant(true)); }, "0B 00 01"},
        WriteCase{"VariantByte", [](auto& b) { b.WriteVariant(Variant::Of(varByte, 0x1FF)); }, "11 00 FF"},
        WriteCase{"VariantWord", [](auto& b) { b.WriteVariant(Variant::Of(varWord, 0x12345)); }, "12 00 45 23"},
        WriteCase{"VariantLongWordKeepsLow16Bits", [](auto& b) { b.WriteVariant(Variant::Of(varLongWord, 65540)); }, "13 00 04 00"},
        WriteCase{"VariantInt64", [](auto& b) { b.WriteVariant(Variant(int64_t(-2))); }, "14 00 FE FF FF FF FF FF FF FF"},
        WriteCase{"BlockWithLength",
                  [](auto& b) {
                      // WriteBuffer copies the source's bytes, with a 4-byte length in front only
                      // when its second argument is true.
                      TBufferProtocol src(32);
                      src.WriteBytes("xy");
                      b.WriteBuffer(src, true);
                  },
                  "02 00 00 00 78 79"},
        WriteCase{"BlockWithoutLength",
                  [](auto& b) {
                      TBufferProtocol src(32);
                      src.WriteBytes("xy");
                      b.WriteBuffer(src, false);
                  },
                  "78 79"},
        WriteCase{"EmptySection",
                  [](auto& b) { b.EndLength(b.BeginLength()); },
                  "00 00 00 00"},
        WriteCase{"NestedSections",
                  [](auto& b) {
                      // BeginLength writes a 4-byte placeholder and returns where it sits, and
                      // EndLength fills it with the number of bytes after it. Here the outer
                      // section counts 1 + 4 + 2 = 7 and the inner one counts 2.
                      int32_t outer = b.BeginLength();
                      b.WriteByte(7);
                      int32_t inner = b.BeginLength();
                      b.WriteWord(1);
                      b.EndLength(inner);
                      b.EndLength(outer);
                  },
                  "07 00 00 00 07 02 00 00 00 01 00"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes three characters per byte ("AB "). The condition i + 1 < size + 1 lets the last pair,
// which has no trailing space, through, and stoi reads two hex digits for each byte.
TBufferProtocol FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size() + 1; i += 3) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return TBufferProtocol(bytes, 32);
}

struct VariantReadCase {
    const char* name;
    const char* hex;
    VarType type;
    std::string value;  // AsString of the result
};

class VariantRead : public ::testing::TestWithParam<VariantReadCase> {};

// Reading merges codes into fewer kinds. Empty and null both give varNull, the three integer codes
// give varInteger, single, currency and double give varDouble, and both string codes give
// varString. Longword reads 2 bytes as varWord, and a Boolean byte of 2 reads as False. A
// remaining count of 0 shows that each reader takes exactly the bytes its writer made.
TEST_P(VariantRead, GivesTheReadKind) {
    TBufferProtocol b = FromHex(GetParam().hex);
    Variant v = b.ReadVariant();
    EXPECT_EQ(v.Type(), GetParam().type);
    EXPECT_EQ(v.AsString(), GetParam().value);
    EXPECT_EQ(b.Remaining(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, VariantRead,
    ::testing::Values(VariantReadCase{"Empty", "00 00", varNull, ""},
                      VariantReadCase{"Null", "01 00", varNull, ""},
                      VariantReadCase{"Smallint", "02 00 FB FF FF FF", varInteger, "-5"},
                      VariantReadCase{"Integer", "03 00 02 01 00 00", varInteger, "258"},
                      VariantReadCase{"ShortInt", "10 00 FF FF FF FF", varInteger, "-1"},
                      VariantReadCase{"Single", "04 00 00 00 00 00 00 00 E0 3F", varDouble, "0.5"},
                      VariantReadCase{"Double", "05 00 00 00 00 00 00 00 00 C0", varDouble, "-2"},
                      VariantReadCase{"Currency", "06 00 00 00 00 00 00 00 F0 3F", varDouble, "1"},
                      VariantReadCase{"Date", "07 00 00 00 00 00 00 00 F0 3F", varDate, "1"},
                      VariantReadCase{"OleStr", "08 00 01 00 00 00 41", varString, "A"},
                      VariantReadCase{"String", "00 01 02 00 00 00 68 69", varString, "hi"},
                      VariantReadCase{"BooleanOne", "0B 00 01", varBoolean, "True"},
                      VariantReadCase{"BooleanTwoIsFalse", "0B 00 02", varBoolean, "False"},
                      VariantReadCase{"Byte", "11 00 FF", varByte, "255"},
                      VariantReadCase{"Word", "12 00 45 23", varWord, "9029"},
                      VariantReadCase{"LongWordReadsAsWord", "13 00 04 00", varWord, "4"},
                      VariantReadCase{"Int64", "14 00 FE FF FF FF FF FF FF FF", varInt64, "-2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Writes each scalar kind in turn, rewinds and reads them back in the same order. The values sit
// near their type limits: 200 for a byte, 65000 for a word and 4000000000 for a cardinal.
TEST(BaseProtocol, ReadsBackEveryKind) {
    TBufferProtocol b(32);
    b.WriteByte(200);
    b.WriteBoolean(true);
    b.WriteSmallInt(-300);
    b.WriteWord(65000);
    b.WriteInteger(-70000);
    b.WriteCardinal(4000000000u);
    b.WriteInt64(-1);
    b.WriteDouble(3.25);
    b.WriteDateTime(46080.0845334028);
    b.WriteString("text");
    b.SetPosition(0);
    EXPECT_EQ(b.ReadByte(), 200);
    EXPECT_TRUE(b.ReadBoolean());
    EXPECT_EQ(b.ReadSmallInt(), -300);
    EXPECT_EQ(b.ReadWord(), 65000);
    EXPECT_EQ(b.ReadInteger(), -70000);
    EXPECT_EQ(b.ReadCardinal(), 4000000000u);
    EXPECT_EQ(b.ReadInt64(), -1);
    EXPECT_EQ(b.ReadDouble(), 3.25);
    EXPECT_EQ(b.ReadDateTime(), 46080.0845334028);
    EXPECT_EQ(b.ReadString(), "text");
    EXPECT_EQ(b.Remaining(), 0);
}

TEST(BaseProtocol, IntegerWriteThenReadKeepsSizeAndPosition) {
    TBufferProtocol b(32);
    b.WriteInteger(1);
    EXPECT_EQ(b.GetSize(), 4);
    EXPECT_EQ(b.Position(), 4);
    b.SetPosition(0);
    EXPECT_EQ(b.ReadInteger(), 1);
}

// Capacity grows in steps of the chunk passed to the constructor. 32 bytes fit in 32, and the 33rd
// raises it to 64. SetSize(0) keeps the 64 but brings the position back to 0.
TEST(BaseProtocol, CapacityGrowsByChunksAndNeverShrinks) {
    TBufferProtocol b(32);
    b.WriteByte(1);
    EXPECT_EQ(b.Capacity(), 32);
    for (int i = 1; i < 32; ++i) b.WriteByte(1);
    EXPECT_EQ(b.Capacity(), 32);
    b.WriteByte(1);  // the 33rd
    EXPECT_EQ(b.Capacity(), 64);
    b.SetSize(0);
    EXPECT_EQ(b.Capacity(), 64);
    EXPECT_EQ(b.Position(), 0);
}

// A buffer with inline room behaves as a plain one (same bytes, same reported
// capacity) whatever its writes; it uses the room while the capacity fits in
// it and keeps every byte when it moves to the heap.
TEST(BaseProtocol, SmallBufferKeepsBytesInAndBeyondItsRoom) {
    struct Case {
        const char* name;
        std::vector<int32_t> sizes;  // SetSize steps, each new byte written with a running value
        bool inlineAtEnd;
    };
    const std::vector<Case> cases = {
        {"Empty", {}, false},
        {"OneByte", {1}, true},
        {"FillsTheRoom", {10, 32}, true},
        {"OneBeyondTheRoom", {32, 33}, false},
        {"StraightToTheHeap", {100}, false},
        {"GrowsPastThenShrinks", {20, 70, 0, 5}, false},
        {"ShrinksInsideTheRoom", {30, 3, 31}, true},
        {"GrowsTwiceOnTheHeap", {40, 200, 1000}, false},
    };
    for (const auto& c : cases) {
        // Both buffers use a chunk of 16, and the small one has 32 bytes of inline room.
        TSmallBufferProtocol<32> small(16);
        TBufferProtocol plain(16);
        uint8_t next = 1;
        for (int32_t size : c.sizes) {
            int32_t old = small.GetSize();
            small.SetSize(size);
            plain.SetSize(size);
            // Only the bytes that a step grows are written. The running value keeps counting
            // across steps, so bytes regrown after a shrink differ from the ones they replace.
            for (int32_t i = old; i < size; ++i, ++next) {
                small.SetPosition(i);
                small.WriteByte(next);
                plain.SetPosition(i);
                plain.WriteByte(next);
            }
        }
        EXPECT_EQ(Hex(small.Bytes()), Hex(plain.Bytes())) << c.name;
        EXPECT_EQ(small.Capacity(), plain.Capacity()) << c.name;
        // A null Memory counts as not inline, which is why the empty case expects false.
        EXPECT_EQ(small.Memory() != nullptr && small.Memory() == small.Data().Inline, c.inlineAtEnd) << c.name;
    }
}

// A buffer working on a small buffer's data moves it to the heap with the
// bytes it held; the owner sees them and frees the heap memory itself.
TEST(BaseProtocol, SharedSmallBufferDataLeavesTheRoomWithItsBytes) {
    TSmallBufferProtocol<32> owner(32);
    owner.WriteBytes("abcdef");
    ASSERT_EQ(owner.Memory(), owner.Data().Inline);
    {
        // The writer works on the owner's TBufferData through a pointer. Writing 40 bytes after
        // the 6 needs 46, more than the 32-byte room.
        TBufferProtocol writer(&owner.Data(), 32);
        writer.SetPosition(6);
        writer.WriteBytes(std::string(40, 'x'));
    }
    EXPECT_NE(owner.Memory(), owner.Data().Inline);
    EXPECT_EQ(owner.Bytes(), "abcdef" + std::string(40, 'x'));
}

// Known codes are named in the message, 72 appears as "$0048" and the other codes appear in
// decimal. A refused write leaves the size at 0. The read side follows the code with a 4-byte
// zero, so a payload is present and the refusal comes from the code alone.
TEST(BaseProtocol, UnsupportedVariantCodesAreRefusedByName) {
    struct Case {
        uint16_t code;
        const char* name;
    } cases[] = {{9, "Dispatch"}, {10, "Error"}, {12, "Variant"}, {13, "Unknown"}, {72, "$0048"}, {257, "Any"}, {14, "14"}, {300, "300"}};
    for (auto& c : cases) {
        TBufferProtocol w(32);
        try {
            w.WriteVariant(Variant::Raw(c.code));
            ADD_FAILURE() << "write accepted " << c.code;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), std::string("WriteVariant: Unsupported variant type: ") + c.name);
        }
        EXPECT_EQ(w.GetSize(), 0) << "nothing written for " << c.code;
        TBufferProtocol r(32);
        r.WriteWord(c.code);
        r.WriteInteger(0);
        r.SetPosition(0);
        try {
            r.ReadVariant();
            ADD_FAILURE() << "read accepted " << c.code;
        } catch (const Exception& e) {
            EXPECT_EQ(e.Message(), std::string("ReadVariant: Unsupported variant type: ") + c.name);
        }
    }
}

// The try inside EXPECT_THROW checks the text of the exception and then rethrows it, so the type
// is checked too. Reading 4 bytes from a 2-byte buffer leaves the position at 0.
TEST(BaseProtocol, ErrorsHaveTheirTexts) {
    TBufferProtocol b(32);
    b.WriteWord(1);
    b.SetPosition(0);
    EXPECT_THROW(
        try { b.ReadInteger(); } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "Attempt to read beyond end of buffer!");
            throw;
        },
        Exception);
    EXPECT_EQ(b.Position(), 0) << "a failed read consumes nothing";
    auto message = [&](auto f) {
        try {
            f();
        } catch (const Exception& e) {
            return e.Message();
        }
        return std::string("no error");
    };
    EXPECT_EQ(message([&] { b.SetSize(-1); }), "Attempt to set negative size!");
    EXPECT_EQ(message([&] { b.SetPosition(-1); }), "Attempt to set negative position!");
    // The position may equal the size (2) but not go past it.
    EXPECT_EQ(message([&] { b.SetPosition(3); }), "Attempt to move beyond end of buffer!");
    EXPECT_NO_THROW(b.SetPosition(2));  // the end itself is allowed
}

// From position 2 of a 5-byte buffer only 3 bytes remain. The peek throws and the position stays
// at 2.
TEST(BaseProtocol, PeekIntegerLeavesPosition) {
    TBufferProtocol b(32);
    b.WriteInteger(77);
    b.WriteByte(1);
    b.SetPosition(0);
    EXPECT_EQ(b.PeekInteger(), 77);
    EXPECT_EQ(b.Position(), 0);
    b.SetPosition(2);
    EXPECT_THROW(b.PeekInteger(), Exception);
    EXPECT_EQ(b.Position(), 2);
}

// Each length is checked against the bytes that remain before anything is allocated. A negative
// string length reads as an empty string and consumes only its 4-byte prefix, while negative block
// and append lengths are refused. Afterwards, sink still being empty and data having allocated
// under 1024 bytes show that no claimed size was reserved.
TEST(BaseProtocol, PeerLengthsAreCheckedBeforeAllocation) {
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(TBufferProtocol&)> read;
        bool throws;
    };
    // Takes the int's in-memory bytes as its 4-byte length prefix.
    auto len = [](int32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
    TBufferProtocol sink(32);
    TBufferData data;
    std::vector<Case> cases = {
        {"HugeString", len(0x7FFFFFFF) + "ab", [](auto& b) { b.ReadString(); }, true},
        {"NegativeStringIsEmpty", len(-3) + "ab", [](auto& b) { EXPECT_EQ(b.ReadString(), ""); EXPECT_EQ(b.Position(), 4); }, false},
        {"StringLongerThanRest", len(3) + "ab", [](auto& b) { b.ReadString(); }, true},
        {"HugeBlock", len(0x7FFFFFF0) + "ab", [&](auto& b) { b.ReadBuffer(data); }, true},
        {"NegativeBlock", len(-1) + "ab", [&](auto& b) { b.ReadBuffer(data); }, true},
        {"HugeAppend", len(0x7FFFFFF0), [&](auto& b) { b.ReadBufferAppend(sink); }, true},
        {"NegativeAppend", len(-8), [&](auto& b) { b.ReadBufferAppend(sink); }, true},
        {"HugeBytes", "ab", [](auto& b) { b.ReadBytes(0x7FFFFFFF); }, true},
    };
    for (auto& c : cases) {
        TBufferProtocol b(c.bytes, 32);
        if (c.throws)
            EXPECT_THROW(c.read(b), Exception) << c.name;
        else
            EXPECT_NO_THROW(c.read(b)) << c.name;
    }
    EXPECT_EQ(sink.GetSize(), 0);
    EXPECT_LT(data.Allocated, 1024);
}

TEST(BaseProtocol, ReadBufferAndAppend) {
    TBufferProtocol src(32);
    src.WriteInteger(3);
    src.WriteBytes("abc");
    src.WriteInteger(2);
    src.WriteBytes("de");
    src.WriteInteger(0);
    src.SetPosition(0);
    TBufferData data;
    // The block of length 3 fills data with a capacity of exactly 3.
    src.ReadBuffer(data);
    EXPECT_EQ(data.View(), "abc");
    EXPECT_EQ(data.Capacity, 3);
    TBufferProtocol target(32);
    target.WriteBytes("xy");
    target.SetPosition(1);
    // ReadBufferAppend adds its block after the target's last byte whatever the target's position
    // is ("xy" at position 1 becomes "xyde"), and leaves that position where it was.
    src.ReadBufferAppend(target);
    EXPECT_EQ(target.View(), "xyde");
    EXPECT_EQ(target.Position(), 1);
    src.ReadBufferAppend(target);  // zero length
    EXPECT_EQ(target.View(), "xyde");
}

// Only bytes up to each buffer's size are compared, so capacity does not matter. A trailing extra
// byte, even a zero, makes "sane" plus 0 differ from "same".
TEST(BaseProtocol, DiffersFromComparesBytesInUse) {
    TBufferProtocol a(32), b(64), c(32);
    EXPECT_FALSE(a.DiffersFrom(b)) << "two empty buffers";
    a.WriteBytes("same");
    b.WriteBytes("same");
    EXPECT_FALSE(a.DiffersFrom(b)) << "equal bytes, different capacities";
    c.WriteBytes("sane");
    EXPECT_TRUE(a.DiffersFrom(c));
    c.WriteByte(0);
    EXPECT_TRUE(a.DiffersFrom(c));
}

// With true, WriteStream puts a 4-byte length before the bytes and ReadStream reads that length
// first. With false, ReadStream takes everything from the position to the end.
TEST(BaseProtocol, StreamTransfers) {
    TVorlakMemoryStream s;
    s.Write("hello", 5);
    TBufferProtocol b(32);
    b.WriteStream(s, true);
    EXPECT_EQ(Hex(b.View()), "05 00 00 00 68 65 6C 6C 6F");
    b.SetPosition(0);
    TVorlakMemoryStream out;
    b.ReadStream(out, true);
    EXPECT_EQ(out.ToString(), "hello");
    b.SetPosition(4);
    TVorlakMemoryStream rest;
    b.ReadStream(rest, false);
    EXPECT_EQ(rest.ToString(), "hello");

    TVorlakMemoryStream shortStream;
    shortStream.Write("ab", 2);
    shortStream.SetPosition(0);
    TBufferProtocol w(32);
    try {
        // Asking for 4 bytes from a stream holding 2 throws, and the buffer's position stays at 0.
        w.WriteFromStream(shortStream, 4);
        ADD_FAILURE();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Stream returned less than requested!");
    }
    EXPECT_EQ(w.Position(), 0);
}

// SetBookmark remembers position 1, and a second SetBookmark before returning throws
// EBufferBookmark. ReturnToBookmark goes back to 1, so WriteInteger(2) overwrites the placeholder
// and leaves the position at 5. The saved end is 1 + 4 + 2 + 2 = 9, and Bookmark() reads 0 after
// the return.
TEST(BaseProtocol, BookmarkPatchesACount) {
    TBufferProtocol b(32);
    b.WriteByte(9);
    b.SetBookmark();
    EXPECT_THROW(b.SetBookmark(), EBufferBookmark);
    b.WriteInteger(0);
    b.WriteWord(1);
    b.WriteWord(2);
    int32_t end = b.Position();
    b.ReturnToBookmark();
    b.WriteInteger(2);
    EXPECT_EQ(b.Position(), 5);
    EXPECT_EQ(Hex(b.View()), "09 02 00 00 00 01 00 02 00");
    EXPECT_EQ(b.Bookmark(), 0);
    EXPECT_EQ(end, 9);
}

// Only the part from the source's position to its end ("ef") is copied, with its length of 2 in
// front, and the source's position is left at 4.
TEST(BaseProtocol, WriteBufferRestCopiesUnreadPart) {
    TBufferProtocol src("abcdef", 32);
    src.SetPosition(4);
    TBufferProtocol dst(32);
    dst.WriteBufferRest(src, true);
    EXPECT_EQ(Hex(dst.View()), "02 00 00 00 65 66");
    EXPECT_EQ(src.Position(), 4);
}

// One byte gives a capacity of 8192. After 9001 bytes the capacity is a multiple of 8192 that is
// at least 9001, and Clear brings it back to 0.
TEST(MemoryStream, CapacityRoundsTo8192) {
    TVorlakMemoryStream s;
    s.Write("x", 1);
    EXPECT_EQ(s.Capacity(), 8192);
    std::string big(9000, 'a');
    s.Write(big.data(), int32_t(big.size()));
    EXPECT_EQ(s.Capacity() % 8192, 0);
    EXPECT_GE(s.Capacity(), 9001);
    s.Clear();
    EXPECT_EQ(s.Capacity(), 0);
}

}  // namespace
}  // namespace vorlak
