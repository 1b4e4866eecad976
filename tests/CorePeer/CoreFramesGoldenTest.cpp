// The simulated core's frames against bytes written by hand from the
// protocol description (little-endian, String = Int32 byte count + bytes).
#include <gtest/gtest.h>

#include "CoreFrames.h"
#include "testutil/HexBytes.h"

namespace vorlak::corepeer {
namespace {

using testutil::B;
std::string S(const char* text) { return text; }

TEST(CoreFramesGolden, LoginReplies) {
    // The accept reply is the byte 1 followed by the INI text as a String; "[A]\r\nx=1" is 3 + 2 +
    // 3 = 8 bytes, hence the length 0x08.
    EXPECT_EQ(EncodeLoginAccept("[A]\r\nx=1"), B({0x01, 0x08, 0, 0, 0}) + "[A]\r\nx=1");
    // An empty INI text still carries its four-byte zero length, so the frame is always at least
    // five bytes.
    EXPECT_EQ(EncodeLoginAccept(""), B({0x01, 0, 0, 0, 0}));
    // A refusal leads with the byte 0 instead of 1; "NonFatal: busy" is 9 + 1 + 4 = 14 bytes, so
    // the length is 0x0E.
    EXPECT_EQ(EncodeLoginRefuse("NonFatal: busy"), B({0x00, 0x0E, 0, 0, 0}) + "NonFatal: busy");
}

TEST(CoreFramesGolden, Replies) {
    // A reply is the command's one-byte sequence followed by a result kind; kind 0 carries nothing
    // after it.
    EXPECT_EQ(EncodeReplyNone(7), B({0x07, 0x00}));
    // Kind 1 carries its data as a String; sequence 255 is the largest value the single sequence
    // byte can hold.
    EXPECT_EQ(EncodeReplyData(255, "ab"), B({0xFF, 0x01, 0x02, 0, 0, 0, 'a', 'b'}));
    // Empty data still writes the zero length, so kind 1 always has a length field.
    EXPECT_EQ(EncodeReplyData(3, ""), B({0x03, 0x01, 0, 0, 0, 0}));
    // Kind 3 carries the error text as a String in the same layout as data.
    EXPECT_EQ(EncodeReplyError(1, "bad"), B({0x01, 0x03, 0x03, 0, 0, 0, 'b', 'a', 'd'}));
}

TEST(CoreFramesGolden, BatchOfACommandAndCoreQuit) {
    PushItem cmd;
    cmd.isCommand = true;
    cmd.sender = 8;
    cmd.userId = 0x0102030405060708;
    cmd.name = "Go";
    cmd.data = B({0x01});
    // Commands carry a one-byte sender and an Int64 user id before the name, while the event item
    // has no user id; the CoreQuit data length 8 is the reason String (4 + 3 bytes) plus the
    // one-byte flag.
    std::string expected = B({0x00, 0x02,                                      // batch marker
                              0x02, 0, 0, 0,                                   // two items
                              0x01,                                            // a command
                              0x08,                                            // sender 8
                              0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // user id
                              0x02, 0, 0, 0, 'G', 'o',                         // name
                              0x01, 0, 0, 0, 0x01,                             // parameters
                              0x00,                                            // an event
                              0x00,                                            // sender 0
                              0x08, 0, 0, 0}) +
                           S("CoreQuit") + B({0x08, 0, 0, 0,                  // data length
                                              0x03, 0, 0, 0, 'b', 'y', 'e',   // reason
                                              0x01});                         // flag
    EXPECT_EQ(EncodeBatch({cmd, MakeCoreQuit("bye", true)}), expected);
    // A batch with no items is only the marker and a zero count.
    EXPECT_EQ(EncodeBatch({}), B({0x00, 0x02, 0, 0, 0, 0}));
}

TEST(CoreFramesGolden, ParsesACommandFrame) {
    // A command frame is the name String, kind byte 0, a one-byte sequence and the parameter
    // String; here sequence 5 with empty parameters.
    std::string wire = B({0x09, 0, 0, 0}) + "Keepalive" + B({0x00, 0x05, 0, 0, 0, 0});
    ServiceFrame f;
    size_t used = 0;
    std::string error;
    // The last argument is the length limit; the malformed cases show that name and data lengths
    // above it are rejected.
    ASSERT_EQ(ParseServiceFrame(wire, f, used, error, 1000), ParseResult::Frame) << error;
    EXPECT_EQ(used, wire.size());
    EXPECT_TRUE(f.isCommand);
    EXPECT_EQ(f.name, "Keepalive");
    EXPECT_EQ(f.seq, 5);
    EXPECT_EQ(f.payload, "");
    EXPECT_FALSE(f.forwarded);
    EXPECT_EQ(EncodeCommand("Keepalive", 5, ""), wire);
}

TEST(CoreFramesGolden, ParsesAForwardedCommand) {
    // "PartitionControl" to service 4 with [Int32 3][Byte 6][Int64 -1]
    std::string params = B({0x03, 0, 0, 0, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // The outer parameters of an FFCommand are the target byte, the real name String and the real
    // parameters, so their length is 1 + 4 + 16 + 13 = 34.
    std::string wire = B({0x09, 0, 0, 0}) + "FFCommand" + B({0x00, 0x0C,  // command, sequence 12
                                                             34, 0, 0, 0,  // 1 + 4 + 16 + 13
                                                             0x04,         // target service
                                                             0x10, 0, 0, 0}) +
                       "PartitionControl" + params;
    ServiceFrame f;
    size_t used = 0;
    std::string error;
    ASSERT_EQ(ParseServiceFrame(wire, f, used, error, 1000), ParseResult::Frame) << error;
    EXPECT_TRUE(f.forwarded);
    EXPECT_EQ(f.target, 4);
    EXPECT_EQ(f.realName, "PartitionControl");
    // For a forwarded frame CommandName yields the inner real name, not "FFCommand".
    EXPECT_EQ(f.CommandName(), "PartitionControl");
    EXPECT_EQ(f.realParams, params);
    EXPECT_EQ(f.seq, 12);
    EXPECT_EQ(EncodeForwarded(4, "PartitionControl", 12, params), wire);
}

TEST(CoreFramesGolden, ParsesAnEvent) {
    std::string wire = B({0x04, 0, 0, 0}) + "Quit" + B({0x01, 0, 0, 0, 0});
    ServiceFrame f;
    size_t used = 0;
    std::string error;
    ASSERT_EQ(ParseServiceFrame(wire, f, used, error, 1000), ParseResult::Frame);
    EXPECT_FALSE(f.isCommand);
    EXPECT_EQ(f.name, "Quit");
    // An event has kind byte 1 and no sequence byte, so the parsed sequence stays 0.
    EXPECT_EQ(f.seq, 0);
    EXPECT_EQ(EncodeEvent("Quit", ""), wire);
}

TEST(CoreFramesGolden, ParsesTheLogin) {
    // The login has no name or kind byte: one service-id byte, then the version and password as
    // Strings.
    std::string wire = B({0x08, 0x03, 0, 0, 0, '1', '.', '9', 0x04, 0, 0, 0, 'p', 'a', 's', 's'});
    LoginRequest login;
    size_t used = 0;
    std::string error;
    ASSERT_EQ(ParseLogin(wire, login, used, error, 1000), ParseResult::Frame);
    EXPECT_EQ(login.serviceId, 8);
    EXPECT_EQ(login.version, "1.9");
    EXPECT_EQ(login.password, "pass");
    EXPECT_EQ(used, wire.size());
    EXPECT_EQ(EncodeLogin(login), wire);
}

// Every proper prefix of a frame, including the empty one, must ask for more bytes rather than be
// called malformed.
TEST(CoreFramesGolden, EveryCutFrameWaitsForMore) {
    std::string frame = EncodeCommand("SetSysObjects", 9, B({1, 2, 3}));
    // A second frame is appended so the full parse also proves that parsing stops at the end of
    // the first frame.
    std::string twice = frame + EncodeEvent("Quit", "");
    for (size_t n = 0; n < frame.size(); ++n) {
        ServiceFrame f;
        size_t used = 0;
        std::string error;
        EXPECT_EQ(ParseServiceFrame(twice.substr(0, n), f, used, error, 1000), ParseResult::NeedMore) << n;
    }
    ServiceFrame f;
    size_t used = 0;
    std::string error;
    ASSERT_EQ(ParseServiceFrame(twice, f, used, error, 1000), ParseResult::Frame);
    // used counts only the first frame's bytes, leaving the following event in the buffer.
    EXPECT_EQ(used, frame.size());
    EXPECT_EQ(f.payload, B({1, 2, 3}));
}

// "data length over the limit" is an event whose length 0x1000 = 4096 exceeds the limit 1000;
// "forwarded name cut" is a complete outer frame whose inner name claims 9 bytes but has one, so
// it is malformed rather than incomplete.
TEST(CoreFramesGolden, MalformedFrames) {
    struct Case {
        std::string wire;
        const char* why;
    } cases[] = {
        {B({0xFF, 0xFF, 0xFF, 0xFF}), "negative name length"},
        {B({0xFF, 0xFF, 0xFF, 0x7F}), "name length over the limit"},
        {B({0, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 0}), "empty name"},
        {B({0x01, 0, 0, 0, 'X', 0x05}), "kind 5"},
        {B({0x01, 0, 0, 0, 'X', 0x00, 0x00, 0, 0, 0, 0}), "sequence 0"},
        {B({0x01, 0, 0, 0, 'X', 0x00, 0x01, 0x00, 0x00, 0x00, 0x80}), "negative parameter length"},
        {B({0x01, 0, 0, 0, 'X', 0x01, 0x00, 0x10, 0x00, 0x00}), "data length over the limit"},
        {EncodeCommand("FFCommand", 1, B({0x04, 0x09, 0, 0, 0, 'a'})), "forwarded name cut"},
    };
    for (const auto& c : cases) {
        ServiceFrame f;
        size_t used = 0;
        std::string error;
        // Each case must fail outright and also leave an error text.
        EXPECT_EQ(ParseServiceFrame(c.wire, f, used, error, 1000), ParseResult::Malformed) << c.why;
        EXPECT_FALSE(error.empty()) << c.why;
    }
}

// A ReturnCommand payload is a kind byte with a String for kinds 1 and 3; kind 2, trailing bytes,
// a length past the end and an empty payload are all rejected.
TEST(CoreFramesGolden, ReturnCommandResults) {
    struct Case {
        std::string payload;
        bool ok;
        uint8_t kind;
        std::string data;
        std::string error;
    } cases[] = {
        {B({0x00}), true, 0, "", ""},
        {B({0x01, 0x03, 0, 0, 0, 'a', 'b', 'c'}), true, 1, "abc", ""},
        {B({0x01, 0, 0, 0, 0}), true, 1, "", ""},
        {B({0x03, 0x02, 0, 0, 0, 'n', 'o'}), true, 3, "", "no"},
        {B({0x02}), false, 0, "", ""},
        {B({0x00, 0x00}), false, 0, "", ""},                 // bytes after the result
        {B({0x01, 0x05, 0, 0, 0, 'a'}), false, 0, "", ""},  // length beyond the data
        {"", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        CommandResult r;
        std::string error;
        EXPECT_EQ(ParseReturnCommand(c.payload, r, error), c.ok) << Hex(c.payload);
        // Fields are only checked when parsing succeeded, since a failed parse sets no guaranteed
        // values.
        if (!c.ok) continue;
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.data, c.data);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(CoreFramesGolden, RegisterForEventsPairs) {
    // The payload is a sequence of pairs, each a sender byte followed by an event name String;
    // "SysObjectStatus" is 15 bytes, hence 0x0F.
    std::string payload = B({0x00, 0x08, 0, 0, 0}) + "CoreQuit" + B({0x04, 0x0F, 0, 0, 0}) + "SysObjectStatus";
    std::vector<std::pair<uint8_t, std::string>> pairs;
    std::string error;
    ASSERT_TRUE(ParseRegisterForEvents(payload, pairs, error));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::make_pair(uint8_t(0), std::string("CoreQuit")));
    EXPECT_EQ(pairs[1], std::make_pair(uint8_t(4), std::string("SysObjectStatus")));
    // Dropping the last byte cuts the final name, which must make the whole parse fail.
    EXPECT_FALSE(ParseRegisterForEvents(payload.substr(0, payload.size() - 1), pairs, error));
}

}  // namespace
}  // namespace vorlak::corepeer
