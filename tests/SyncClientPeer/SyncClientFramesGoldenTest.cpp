// The simulated synchronization client's frames against bytes written by hand
// from the protocol description (little-endian, String = Int32 byte count + bytes).
#include <gtest/gtest.h>

#include "SyncClientFrames.h"
#include "testutil/HexBytes.h"

namespace vorlak::syncpeer {
namespace {

using testutil::Hex;

using testutil::B;

// Client-side frames, each encoder's output against bytes written by hand. Every 16-bit and 32-bit
// value goes low byte first, so version 0x0102.3.0xFFFF becomes 02 01 | 03 00 | FF FF. Each string
// carries a 4-byte count first, so refusing with "No" is the answer byte 00, then 02 00 00 00,
// then 'N' 'o'.
TEST(SyncClientFramesGolden, ClientSide) {
    struct Case {
        const char* what;
        std::string got;
        // Both the encoder's output and the expected bytes are held as strings, so the loop below
        // compares them in one shape.
        std::string want;
    } cases[] = {
        {"version 1.0.0", EncodeVersion(1, 0, 0), B({0x01, 0, 0, 0, 0, 0})},
        {"version 258.3.65535", EncodeVersion(0x0102, 3, 0xFFFF), B({0x02, 0x01, 0x03, 0x00, 0xFF, 0xFF})},
        {"accept", EncodeAccept(), B({0x01})},
        {"refuse", EncodeRefuse("No"), B({0x00, 0x02, 0, 0, 0, 'N', 'o'})},
        {"refuse with answer 2", EncodeRefuse("", 2), B({0x02, 0, 0, 0, 0})},
        {"reply kind 0", EncodeReplyNone(4), B({0x04, 0x00})},
        {"reply kind 1", EncodeReplyData(255, "ab"), B({0xFF, 0x01, 0x02, 0, 0, 0, 'a', 'b'})},
        {"reply kind 1, no data", EncodeReplyData(1, ""), B({0x01, 0x01, 0, 0, 0, 0})},
        {"reply kind 3", EncodeReplyError(2, "bad"), B({0x02, 0x03, 0x03, 0, 0, 0, 'b', 'a', 'd'})},
        {"reply kind 7", EncodeReplyKind(9, 7), B({0x09, 0x07})},
        {"kind 1 head declaring -1", EncodeReplyDataHead(3, -1), B({0x03, 0x01, 0xFF, 0xFF, 0xFF, 0xFF})},
        {"SyncData without messages", EncodeSyncDataReply(0, "OK"), B({0, 0, 0, 0, 0x02, 0, 0, 0, 'O', 'K'})},
        {"SyncData with messages", EncodeSyncDataReply(3, "OK", std::string("m")),
         B({0x03, 0, 0, 0, 0x02, 0, 0, 0, 'O', 'K', 0x01, 0, 0, 0, 'm'})},
        {"SyncData, error count -1", EncodeSyncDataReply(-1, ""), B({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0})},
        {"GetChangeInfo", EncodeChangeInfo(1, "ab", B({0x06, 0x09, 0, 0, 0})),
         B({0x01, 0x02, 0, 0, 0, 'a', 'b', 0x05, 0, 0, 0, 0x06, 0x09, 0, 0, 0})},
        {"GetChangeInfo, nothing", EncodeChangeInfo(0, "", ""), B({0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    // Hex renderings are compared, so a mismatch prints readable bytes. EXPECT lets every case
    // run, and the label names the frame that failed.
    for (const auto& c : cases) EXPECT_EQ(Hex(c.got), Hex(c.want)) << c.what;
}

// Service-side frames. A password is one string, the opening tail is an Int32 id followed by the
// configuration text, and a command is the name string, marker 00, a sequence byte and a
// parameters string. "SyncData" with sequence 1 is 08 00 00 00, the eight name bytes, 00 01, then
// the empty string 00 00 00 00.
TEST(SyncClientFramesGolden, ServiceSide) {
    EXPECT_EQ(Hex(EncodePassword("pw")), Hex(B({0x02, 0, 0, 0, 'p', 'w'})));
    EXPECT_EQ(Hex(EncodePassword("")), Hex(B({0, 0, 0, 0})));
    EXPECT_EQ(Hex(EncodeOpeningTail(7, "[A]\r\n\r\n")),
              Hex(B({0x07, 0, 0, 0, 0x07, 0, 0, 0, '[', 'A', ']', 0x0D, 0x0A, 0x0D, 0x0A})));
    EXPECT_EQ(Hex(EncodeCommand("SyncData", 1, "")),
              Hex(B({0x08, 0, 0, 0, 0x53, 0x79, 0x6E, 0x63, 0x44, 0x61, 0x74, 0x61, 0x00, 0x01, 0, 0, 0, 0})));
    EXPECT_EQ(Hex(EncodeCommand("Quit", 3, "")), Hex(B({0x04, 0, 0, 0, 'Q', 'u', 'i', 't', 0x00, 0x03, 0, 0, 0, 0})));
}

TEST(SyncClientFramesGolden, ParsesACommandFrameAtEveryCut) {
    // The frame is 4 + 6 name bytes + marker and sequence (2) + 4 + 3 parameter bytes = 19 bytes.
    std::string wire = B({0x06, 0, 0, 0}) + "Config" + B({0x00, 0x05, 0x03, 0, 0, 0, 'x', 'y', 'z'});
    // Every proper prefix, including the empty one, must report NeedMore, never Done or Malformed.
    // This holds however the frame is split across reads.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        CommandFrame f;
        size_t used = 0;
        std::string error;
        EXPECT_EQ(ParseCommand(wire.substr(0, cut), f, used, error, 100), Parse::NeedMore) << "cut at " << cut;
    }
    CommandFrame f;
    size_t used = 0;
    std::string error;
    // Trailing "more" stands for the next frame. Done must consume only the 19 frame bytes and
    // leave the rest for a later parse.
    ASSERT_EQ(ParseCommand(wire + "more", f, used, error, 100), Parse::Done) << error;
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(f.name, "Config");
    EXPECT_EQ(f.marker, 0);
    EXPECT_EQ(f.seq, 5);
    EXPECT_EQ(f.params, "xyz");
    // raw keeps the exact frame bytes as received, not a re-encoding.
    EXPECT_EQ(f.raw, wire);
}

// A length is judged as soon as its 4 bytes arrive. A negative count, or one above the limit of
// 100 passed in, is Malformed at once instead of NeedMore waiting for bytes that may never come.
// 101 is the first value over the limit, and 0x80000000 reads as negative.
TEST(SyncClientFramesGolden, RefusesBadLengthsBeforeWaitingForThem) {
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"name length -1", B({0xFF, 0xFF, 0xFF, 0xFF})},
        {"name length 0x7FFFFFFF", B({0xFF, 0xFF, 0xFF, 0x7F})},
        {"name one over the limit", B({101, 0, 0, 0})},
        {"parameter length -2", B({0x04, 0, 0, 0, 'Q', 'u', 'i', 't', 0, 1, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"parameter length 0x80000000", B({0x04, 0, 0, 0, 'Q', 'u', 'i', 't', 0, 1, 0, 0, 0, 0x80})},
    };
    for (const auto& c : cases) {
        CommandFrame f;
        size_t used = 0;
        std::string error;
        EXPECT_EQ(ParseCommand(c.bytes, f, used, error, 100), Parse::Malformed) << c.what;
        // Every refusal must also explain itself in the error text.
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::string pw;
    size_t used = 0;
    std::string error;
    // The password string follows the same rule: a count of -1 is refused without waiting.
    EXPECT_EQ(ParsePassword(B({0xFF, 0xFF, 0xFF, 0xFF}), pw, used, error, 100), Parse::Malformed);
    // A count of 2 with only one byte present is still incomplete, not wrong.
    EXPECT_EQ(ParsePassword(B({0x02, 0, 0, 0, 'p'}), pw, used, error, 100), Parse::NeedMore);
    int32_t id = 0;
    std::string ini;
    // In the opening tail, id 1 followed by a text count of -1 is Malformed.
    EXPECT_EQ(ParseOpeningTail(B({1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), id, ini, used, error, 100), Parse::Malformed);
    // Id 1 with an empty text is Done after 4 + 4 = 8 bytes.
    ASSERT_EQ(ParseOpeningTail(B({1, 0, 0, 0, 0, 0, 0, 0}), id, ini, used, error, 100), Parse::Done);
    EXPECT_EQ(id, 1);
    EXPECT_EQ(ini, "");
    EXPECT_EQ(used, 8u);
}

}  // namespace
}  // namespace vorlak::syncpeer
