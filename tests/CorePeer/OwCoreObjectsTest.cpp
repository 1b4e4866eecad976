// The simulated core's 1-Wire object encoders and reply decoders against bytes written by hand.
#include "OwCoreObjects.h"

#include <gtest/gtest.h>

#include "testutil/HexBytes.h"

namespace vorlak::corepeer {
namespace {

using testutil::Hex;

// Reads one byte from each two-digit pair, stepping three characters so the input must be
// space-separated pairs. For "03 05" it reads "03" at 0 and "05" at 3, then stops at 6. The i + 1
// < size test still reads the last pair, which starts two before the end.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The rest length counts every byte after the first eight: name 5, type 14, owner and flags 7,
// display type 14, configuration 25 (4 plus the 0x15 = 21 it announces) and status 4 add up to 69.
// The com address "h:1" appears inside the configuration after its own length of 3.
TEST(OwCoreObjects, ControllerForm) {
    OwController c;
    c.id = 5;
    c.name = "C";
    c.comAddress = "h:1";
    EXPECT_EQ(Hex(EncodeOwController(c)),
              "05 00 00 00 45 00 00 00 "                                    // id, rest 69
              "01 00 00 00 43 "                                             // name
              "0A 00 00 00 43 6F 6E 74 72 6F 6C 6C 65 72 "                  // type
              "09 01 00 01 00 01 04 "                                       // owner, flags, Null, bytes
              "0A 00 00 00 43 6F 6E 74 72 6F 6C 6C 65 72 "                  // display type
              "15 00 00 00 01 00 00 00 03 00 00 00 68 3A 31 00 00 00 00 00 00 00 00 00 0F "  // config
              "00 00 00 00");                                               // status: none
}

// Only the fields set here are expected as values. The minimum, unit, threshold and schedule stay
// at their defaults and come out as Null, empty strings and zeros.
TEST(OwCoreObjects, NodeConfigSection) {
    OwNode n;
    n.id = 7;
    n.controllerId = 5;
    n.rom = "2800000000000001";
    n.valueMax = 30.0;
    n.pollingInterval = 1;
    n.triggerLimit = 10;
    // The slice is counted back from the end: 4 bytes of zero-length status, and before them 62
    // bytes of configuration (4+4+16+2+10+4+4+8+4+6). A form shorter than 66 bytes would make
    // substr throw out_of_range.
    std::string form = EncodeOwNode(n);
    // the configuration section is the last thing before the empty status
    std::string config = form.substr(form.size() - 4 - 62, 62);
    EXPECT_EQ(Hex(config),
              "05 00 00 00 "                                                        // controller 5
              "10 00 00 00 32 38 30 30 30 30 30 30 30 30 30 30 30 30 30 31 "        // ROM
              "01 00 "                                                              // min: Null
              "05 00 00 00 00 00 00 00 3E 40 "                                      // max: 30.0
              "00 01 00 00 "                                                        // alarm, 1 min, mode 0
              "00 00 00 00 "                                                        // unit ""
              "00 00 00 00 00 00 00 00 "                                            // threshold 0
              "00 00 00 00 "                                                        // schedule ""
              "03 00 0A 00 00 00");                                                 // read limit 10
}

// Each decoder reports success as a bool and fills its out-parameters. The false cases feed
// replies whose announced lengths run past the data.
TEST(OwCoreObjects, DecodesWhatTheServiceSends) {
    uint8_t flags = 0;
    std::optional<double> value;
    // The first byte is the flags and the rest is a tagged value.
    ASSERT_TRUE(DecodeNodeStatus(Unhex("03 05 00 00 00 00 00 00 80 35 40"), flags, value));
    EXPECT_EQ(flags, 3);
    EXPECT_EQ(value, 21.5);
    // value still held 21.5 from the call before, so this shows that the decoder clears it to
    // empty when the reply carries Null.
    ASSERT_TRUE(DecodeNodeStatus(Unhex("00 01 00"), flags, value));
    EXPECT_FALSE(value);
    EXPECT_FALSE(DecodeNodeStatus(Unhex("00 05 00 00 00"), flags, value));  // cut

    int32_t cflags = 0;
    std::string text;
    // The status is a 4-byte flag word followed by length-prefixed text. In the failing case
    // below, the length of 9 claims more than the 2 bytes that follow.
    ASSERT_TRUE(DecodeControllerStatus(Unhex("07 00 00 00 02 00 00 00 6F 6B"), cflags, text));
    EXPECT_EQ(cflags, 7);
    EXPECT_EQ(text, "ok");
    EXPECT_FALSE(DecodeControllerStatus(Unhex("07 00 00 00 09 00 00 00 6F 6B"), cflags, text));

    bool ran = false;
    std::vector<std::array<uint8_t, 8>> roms;
    // A ran byte is followed by a 4-byte byte count. Here 8 bytes make exactly one ROM.
    ASSERT_TRUE(DecodeSearchReply(Unhex("01 08 00 00 00 28 01 02 03 04 05 06 07"), ran, roms));
    EXPECT_TRUE(ran);
    ASSERT_EQ(roms.size(), 1u);
    EXPECT_EQ(roms[0][0], 0x28);
    // When no search ran, a lone zero byte is accepted with no list after it.
    ASSERT_TRUE(DecodeSearchReply(Unhex("00"), ran, roms));
    EXPECT_FALSE(ran);
    // The count of 9 matches the data supplied, yet it is no whole number of 8-byte ROMs, and the
    // decoder rejects it.
    EXPECT_FALSE(DecodeSearchReply(Unhex("01 09 00 00 00 28 01 02 03 04 05 06 07 08"), ran, roms));

    // -1 comes out as four FF bytes, low byte first, and is followed by the bool as one byte.
    EXPECT_EQ(Hex(SearchParams(-1, true)), "FF FF FF FF 01");
}

}  // namespace
}  // namespace vorlak::corepeer
