// The desktop client's codec against lines and bytes written by hand.
#include <gtest/gtest.h>

#include "DesktopWire.h"
#include "testutil/HexBytes.h"

namespace vorlak::desktoppeer {
namespace {

using testutil::Hex;

using testutil::B;

// Each case is a reply line without its CR LF and the fields ParseReplyLine must give. A dash
// after the three-digit code marks more lines to follow. The text is everything after the
// separator, kept byte for byte, so "500 a  b " keeps "a  b " with its doubled and trailing
// spaces. hasText tells a bare code such as "203" apart from a code with a separator and empty
// text, such as "206 ".
TEST(DesktopWire, ReplyLines) {
    struct Case {
        const char* line;
        int code;
        bool more;
        bool hasText;
        const char* text;
    } cases[] = {
        {"200 Ok", 200, false, true, "Ok"},
        {"201-Fire on floor 2", 201, true, true, "Fire on floor 2"},
        {"203", 203, false, false, ""},
        {"206 ", 206, false, true, ""},
        {"207 12=LightClient", 207, false, true, "12=LightClient"},
        {"500 a  b ", 500, false, true, "a  b "},
        {"100-", 100, true, true, ""},
    };
    for (const Case& c : cases) {
        ReplyLine r = ParseReplyLine(c.line);
        EXPECT_EQ(r.code, c.code) << c.line;
        EXPECT_EQ(r.more, c.more) << c.line;
        EXPECT_EQ(r.hasText, c.hasText) << c.line;
        EXPECT_EQ(r.text, c.text) << c.line;
    }
}

// Refused shapes are an empty line, a short code, a non-digit in the code, a missing or wrong
// separator and a leading space. The last line is built with an explicit length of 5 so its NUL
// stays inside the std::string, and Hex prints each line because some are not printable.
TEST(DesktopWire, MalformedReplyLinesAreRefused) {
    for (std::string line : std::vector<std::string>{"", "20", "2x0 Ok", "200Ok", "200_Ok", " 200 Ok", std::string("20\0 x", 5)})
        EXPECT_THROW(ParseReplyLine(line), ProtocolError) << Hex(line);
}

// Add returns nothing while dash lines keep a reply open, and returns the finished Reply on the
// line with a space or no text. Empty middle lines are kept, and Text joins the lines with CR LF,
// so "first", "" and "third" become "first\r\n\r\nthird".
TEST(DesktopWire, AssemblesMultiLineReplies) {
    ReplyAssembler a;
    EXPECT_FALSE(a.Add("206-first"));
    EXPECT_TRUE(a.InReply());
    EXPECT_FALSE(a.Add("206-"));
    auto r = a.Add("206 third");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, 206);
    EXPECT_EQ(r->lines, (std::vector<std::string>{"first", "", "third"}));
    EXPECT_EQ(r->Text(), "first\r\n\r\nthird");
    // After a reply completes, the assembler takes a new one, and a bare "204" completes at once
    // with no lines.
    auto bare = a.Add("204");
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->lines.empty());
    // a code that changes inside a reply is a fault of the service
    EXPECT_FALSE(a.Add("201-x"));
    EXPECT_THROW(a.Add("202 y"), ProtocolError);
}

// Feed appends bytes and Next gives one complete line without its CR LF. It gives nothing while no
// full line is buffered, and a CR at the very end is held back until the next byte shows whether
// LF follows.
TEST(DesktopWire, LinesMustEndWithCrLf) {
    LineSplitter s;
    s.Feed("200-Hel");
    EXPECT_FALSE(s.Next());
    s.Feed("lo\r");
    EXPECT_FALSE(s.Next());  // CR alone: the LF may still come
    s.Feed("\n200 Send ID\r\n");
    EXPECT_EQ(s.Next(), "200-Hello");
    EXPECT_EQ(s.Next(), "200 Send ID");
    EXPECT_FALSE(s.Next());

    // A bare LF ending, and a CR inside a line that is not followed by LF, are refused instead of
    // being taken as line ends.
    for (std::string bad : std::vector<std::string>{"200 Ok\n", "200 O\rk\r\n"}) {
        LineSplitter t;
        t.Feed(bad);
        EXPECT_THROW(t.Next(), ProtocolError) << Hex(bad);
    }
    // The constructor's argument bounds a line. Nine bytes with no line end exceed the limit of 8,
    // so Next throws instead of waiting for more input.
    LineSplitter limited(8);
    limited.Feed("123456789");
    EXPECT_THROW(limited.Next(), ProtocolError);
}

// Bytes after a line stay buffered for TakeBytes. It gives exactly n bytes or nothing, and a short
// attempt consumes nothing: TakeBytes(3) fails with "ab" buffered, then after "c" arrives it gives
// "abc".
TEST(DesktopWire, StreamBytesAfterALine) {
    LineSplitter s;
    s.Feed("200 Ok, binary stream follows\r\n" + B({0, 0, 0, 3}) + "ab");
    EXPECT_EQ(s.Next(), "200 Ok, binary stream follows");
    auto count = s.TakeBytes(4);
    ASSERT_TRUE(count);
    // The count is four bytes with the most significant first, so 00 00 00 03 decodes to 3.
    EXPECT_EQ(DecodeStreamCount(*count), 3u);
    EXPECT_FALSE(s.TakeBytes(3));
    s.Feed("c");
    EXPECT_EQ(s.TakeBytes(3), "abc");
}

// EncodeCommand joins the name and argument text with one space and ends with CR LF, or with LF
// alone when the third argument is true.
TEST(DesktopWire, CommandAndCountBytes) {
    EXPECT_EQ(EncodeCommand("Poll"), "Poll\r\n");
    EXPECT_EQ(EncodeCommand("DisarmPartition", "17 x"), "DisarmPartition 17 x\r\n");
    EXPECT_EQ(EncodeCommand("Quit", {}, true), "Quit\n");
    // Counts are written with the most significant byte first. Decoding FF 00 00 01 gives
    // 0xFF000001, an unsigned value with no sign taken from the top byte.
    EXPECT_EQ(Hex(EncodeStreamCount(0x21)), "00 00 00 21");
    EXPECT_EQ(Hex(EncodeStreamCount(0x01020304)), "01 02 03 04");
    EXPECT_EQ(DecodeStreamCount(B({0xFF, 0, 0, 0x01})), 0xFF000001u);
}

// A greeting is code 200 with the lines "Hello", "Version M.N" and "Send ID", and major and minor
// come from the dotted pair.
TEST(DesktopWire, Greeting) {
    Greeting g = ParseGreeting(Reply{200, {"Hello", "Version 2.5", "Send ID"}});
    EXPECT_EQ(g.major, 2);
    EXPECT_EQ(g.minor, 5);
    g = ParseGreeting(Reply{200, {"Hello", "Version 0.0", "Send ID"}});
    EXPECT_EQ(g.major, 0);
    // Refused greetings cover a version without a minor part, a missing version line, code 201, a
    // non-digit minor and a last line other than "Send ID".
    for (const Reply& bad : {Reply{200, {"Hello", "Version 2", "Send ID"}}, Reply{200, {"Hello", "Send ID"}},
                             Reply{201, {"Hello", "Version 1.0", "Send ID"}},
                             Reply{200, {"Hello", "Version 1.x", "Send ID"}},
                             Reply{200, {"Hello", "Version 1.0", "Send name"}}})
        EXPECT_THROW(ParseGreeting(bad), ProtocolError) << bad.Text();
}

// The decoder takes the whole section, so one byte short or one byte extra throws.
TEST(DesktopWire, StationStatusSection) {
    // flags 3, no text, peer 10.0.0.5, user op_1, login time 45000.0
    std::string section = B({0x03, 0, 0, 0, 0, 8, 0, 0, 0}) + "10.0.0.5" + B({4, 0, 0, 0}) + "op_1" +
                          B({0, 0, 0, 0, 0, 0xF9, 0xE5, 0x40});
    // The section holds 1 flag byte, a 4-byte text length of 0, the 4-byte length 8 and its 8
    // bytes, the length 4 and its 4 bytes, and an 8-byte time: 1+4+4+8+4+4+8 = 33 = 0x21.
    EXPECT_EQ(section.size(), 0x21u);
    StationStatus s = DecodeStationStatus(section);
    EXPECT_EQ(s, (StationStatus{3, "", "10.0.0.5", "op_1", 45000.0}));
    EXPECT_THROW(DecodeStationStatus(section.substr(0, section.size() - 1)), ProtocolError);
    EXPECT_THROW(DecodeStationStatus(section + "x"), ProtocolError);
    // After the flag byte, FF FF FF FF is a text length of -1, which is refused rather than read
    // as a huge or empty length.
    std::string negative = B({0x01, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_THROW(DecodeStationStatus(negative), ProtocolError);
}

// A reference is "id=TypeName" with a signed decimal id, and both sides must be non-empty. A
// missing "=", a non-numeric id or a space inside the id is refused.
TEST(DesktopWire, ObjectReference) {
    ObjectRef r = ParseObjectRef("12=LightClient");
    EXPECT_EQ(r.id, 12);
    EXPECT_EQ(r.typeName, "LightClient");
    EXPECT_EQ(ParseObjectRef("-3=Zone").id, -3);
    for (const char* bad : {"12", "=Zone", "12=", "x=Zone", "1 2=Zone"}) EXPECT_THROW(ParseObjectRef(bad), ProtocolError) << bad;
}

// The buffer is a 4-byte own station id followed by objects until the data ends; there is no
// object count. Each object is a 4-byte id, a length-prefixed type name and a length-prefixed
// body, and the second object's body has length 0.
TEST(DesktopWire, ClientsList) {
    std::string buffer = B({0x0C, 0, 0, 0,                              // own station 12
                            0x04, 0, 0, 0, 0x07, 0, 0, 0}) + "Service" +  // object 4, "Service"
                         B({0x02, 0, 0, 0, 0xAA, 0xBB,                    // two bytes of its form
                            0x0C, 0, 0, 0, 0x0B, 0, 0, 0}) + "LightClient" + B({0, 0, 0, 0});
    ClientsList l = DecodeClientsList(buffer);
    EXPECT_EQ(l.ownStationId, 12);
    ASSERT_EQ(l.objects.size(), 2u);
    EXPECT_EQ(l.objects[0].id, 4);
    EXPECT_EQ(l.objects[0].typeName, "Service");
    EXPECT_EQ(Hex(l.objects[0].body), "AA BB");
    EXPECT_EQ(l.objects[1].typeName, "LightClient");
    EXPECT_TRUE(l.objects[1].body.empty());

    // An own id of -1 with nothing after it is a valid list with no objects.
    EXPECT_EQ(DecodeClientsList(B({0xFF, 0xFF, 0xFF, 0xFF})).ownStationId, -1);
    // Refused buffers are an empty one, a 3-byte one, a complete one cut by one byte, and one
    // whose object has an empty name and a body length of -1.
    for (std::string bad : std::vector<std::string>{std::string(), B({0, 0, 0}), buffer.substr(0, buffer.size() - 1),
                            B({1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})})
        EXPECT_THROW(DecodeClientsList(bad), ProtocolError) << Hex(bad);
}

TEST(DesktopWire, StationObjectFromGetClients) {
    // station 12 "St", index 12, department 30, preventing exit, status flags 3
    std::string config = B({0x0C, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0x03, 0x00, 0x1E, 0, 0, 0});
    std::string status = B({0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    // The rest length counts every byte after it: name 4+2, type 4+11, 3 flag bytes, description
    // 7, 2 extra bytes, display name 4, config 4+16 and status 4+21, which add up to 82 (0x52).
    std::string body = B({0x0C, 0, 0, 0,                     // id
                          0x52, 0, 0, 0,                     // rest length 82
                          0x02, 0, 0, 0}) + "St" +           // name
                       B({0x0B, 0, 0, 0}) + "LightClient" +  // type
                       B({0x08, 0x01, 0x00,                  // owner, enabled, extra flag
                          0x00, 0x01, 0x01, 0, 0, 0, 'd',    // description: a string "d"
                          0x01, 0x04,                        // extra bytes
                          0x00, 0, 0, 0,                     // display type name
                          0x10, 0, 0, 0}) + config + B({0x15, 0, 0, 0}) + status;
    ObjectForm o = DecodeObjectForm(body);
    EXPECT_EQ(o.id, 12);
    EXPECT_EQ(o.name, "St");
    EXPECT_EQ(o.typeName, "LightClient");
    EXPECT_EQ(o.owner, 8);
    EXPECT_TRUE(o.enabled);
    EXPECT_EQ(o.config, config);
    // The config is a 4-byte id, six boolean bytes, then the department as a variant: code 3 with
    // the 4-byte value 30.
    EXPECT_EQ(DecodeStationConfig(o.config), (StationConfig{12, true, true, true, true, true, true, 30}));
    EXPECT_EQ(DecodeStationStatus(o.status).flags, 3);
    // Keeping the first 10 bytes and putting the variant code 1 in the department's place gives no
    // department at all.
    std::string nullDepartment = config.substr(0, 10) + B({0x01, 0x00});
    EXPECT_EQ(DecodeStationConfig(nullDepartment).department, std::nullopt);

    // Offset 32 is the description's variant code (4 id + 4 rest length + 6 name + 15 type + 3
    // flags). The third case replaces it with 9, which the reader refuses.
    for (std::string bad : std::vector<std::string>{
             body.substr(0, body.size() - 1),                           // rest length beyond the data
             body + "x",                                                 // extra byte
             body.substr(0, 32) + B({0x09, 0x00}) + body.substr(34),     // unknown variant code
         })
        EXPECT_THROW(DecodeObjectForm(bad), ProtocolError) << Hex(bad);
    // A string variant of length 0 in the department's place is refused; the department only takes
    // the integer or the null form.
    EXPECT_THROW(DecodeStationConfig(config.substr(0, 10) + B({0x00, 0x01, 0, 0, 0, 0})), ProtocolError);
}

// Each reply line is "Name = Value", split at the spaces around "=", and a line written without
// those spaces is refused. SettingValue gives "" for a name that is absent.
TEST(DesktopWire, Settings) {
    Reply r{200, {"Clients mode = Static", "Station ID = 12", "Drawing version = -1"}};
    Settings s = ParseSettings(r);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0], (std::pair<std::string, std::string>{"Clients mode", "Static"}));
    EXPECT_EQ(SettingValue(s, "Drawing version"), "-1");
    EXPECT_EQ(SettingValue(s, "Alarm sound"), "");
    EXPECT_THROW(ParseSettings(Reply{200, {"Clients mode=Static"}}), ProtocolError);
    EXPECT_STREQ(kSettingNames[0], "Clients mode");
    EXPECT_STREQ(kSettingNames[8], "Drawing version");
}

}  // namespace
}  // namespace vorlak::desktoppeer
