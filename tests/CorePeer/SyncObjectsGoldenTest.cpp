// The simulated core's objects of the synchronization service against bytes
// written by hand from the object layouts, and the core commands "Perform"
// and "Config" as a logged-in service receives them over a real socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "CorePeer.h"
#include "Foundation/TcpConnection.h"
#include "SyncObjects.h"
#include "testutil/HexBytes.h"

namespace vorlak::corepeer {
namespace {

using testutil::Hex;

using testutil::B;

// The configuration and status sections of a new, enabled sync system.
const std::string kNewConfig = B({0x09, 0, 0, 0}) + "localhost" + B({0x5E, 0x12, 0, 0,  // port 4702
                                                                    0x01, 0x00,          // interval 1
                                                                    0, 0, 0, 0,          // password ""
                                                                    0x00, 0x00,          // department Empty
                                                                    0x01, 0x00});        // colour Null
// kNewStatus is 24 bytes: a 2-byte flags field, a length-prefixed 8-byte status text that the
// status-event check reads back, an empty result text, a Null last-sync variant and a zero message
// count. 24 is the 0x18 that prefixes it wherever it is embedded in a form or a status event.
const std::string kNewStatus = B({0x01, 0x00,                                          // flags: enabled
                                  0x08, 0, 0, 0, 0x4E, 0x65, 0xFE, 0x69, 0x6E, 0x6F, 0x6D, 0x61,
                                  0, 0, 0, 0,                                          // result text
                                  0x01, 0x00,                                          // last sync Null
                                  0, 0, 0, 0});                                        // messages

// A variant is a 2-byte little-endian type code followed by its value. Int32 (code 3) is four
// little-endian two's-complement bytes, so -2 becomes FE FF FF FF. The 8-bit string (code bytes 00
// 01) is a 4-byte length and the raw bytes, and the double (code 5) is eight IEEE 754 bytes. In
// the full config, port 40000 = 0x9C40 is written as four bytes 40 9C 00 00, interval 65535 as
// two, and department and colour as variants.
TEST(SyncObjectsGolden, VariantsAndSections) {
    struct Case {
        const char* what;
        std::string got;
        std::string want;
    } cases[] = {
        {"Empty", VarEmpty(), B({0x00, 0x00})},
        {"Null", VarNull(), B({0x01, 0x00})},
        {"Int32 255", VarInt32(255), B({0x03, 0x00, 0xFF, 0, 0, 0})},
        {"Int32 -2", VarInt32(-2), B({0x03, 0x00, 0xFE, 0xFF, 0xFF, 0xFF})},
        {"8-bit string", VarString("ab"), B({0x00, 0x01, 0x02, 0, 0, 0, 'a', 'b'})},
        {"double 1.5", VarDouble(1.5), B({0x05, 0x00, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F})},
        {"new sync system config", EncodeSyncConfig({}), kNewConfig},
        {"new sync system status", EncodeSyncStatus({}), kNewStatus},
        {"config, every field set",
         EncodeSyncConfig({"h", 40000, 65535, "pw", VarInt32(12), VarString("red")}),
         B({0x01, 0, 0, 0, 'h', 0x40, 0x9C, 0, 0, 0xFF, 0xFF, 0x02, 0, 0, 0, 'p', 'w', 0x03, 0, 12, 0, 0, 0,
            0x00, 0x01, 0x03, 0, 0, 0, 'r', 'e', 'd'})},
        {"department members 7, 8", EncodeDepartmentConfig({7, 8}), B({2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0})},
        {"delete 9", ListDelete(9), B({0x06, 0x09, 0, 0, 0})},
        {"Perform 5", EncodePerform(5), B({0x05, 0, 0, 0})},
        {"Config 5 + rest", EncodeConfigCommand(5, "ab"), B({0x05, 0, 0, 0, 'a', 'b'})},
        {"Config 5, empty rest", EncodeConfigCommand(5, ""), B({0x05, 0, 0, 0})},
    };
    // Comparing hex renderings makes a failure print both byte sequences readably, and the case
    // name tells which row broke. Perform is the bare 4-byte id, while Config is the id followed
    // by the rest with no length between them.
    for (const auto& c : cases) EXPECT_EQ(Hex(c.got), Hex(c.want)) << c.what;
}

TEST(SyncObjectsGolden, DepartmentAddAction) {
    // The rest length 59 counts everything after it: name 4+1, type name 4+10, owner 1, two flag
    // bytes, Empty description 2, two extra bytes, display name 4+9, config 4+12 and a zero status
    // length 4.
    std::string want = B({0x04,                    // add
                          0xF5, 0x01, 0, 0,        // id 501
                          0x3B, 0, 0, 0,           // 59 bytes follow
                          0x01, 0, 0, 0, 'K',      // name
                          0x0A, 0, 0, 0}) +
                       "Department" +
                       B({0x00,                    // owner: the core
                          0x01, 0x00,              // enabled, extra flag
                          0x00, 0x00,              // description Empty
                          0x01, 0x04,              // extra bytes
                          0x09, 0, 0, 0}) +
                       "Padalinys" +
                       B({0x0C, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0,  // config
                          0, 0, 0, 0});                                          // no status
    // ListAdd writes action 4, the form's id and the rest length, then the form, whose config
    // section is EncodeDepartmentConfig({7, 8}).
    EXPECT_EQ(Hex(ListAdd(DepartmentForm(501, "K", {7, 8}))), Hex(want));
    // ObjectList puts a 4-byte count in front of the concatenated actions, here 1 before a 5-byte
    // delete.
    EXPECT_EQ(Hex(ObjectList({ListDelete(1)})), Hex(B({1, 0, 0, 0, 6, 1, 0, 0, 0})));
}

TEST(SyncObjectsGolden, SyncSystemUpdateAction) {
    // 9 + 4 + 10 + 3 + 2 + 2 + 15 + 4 + 27 + 4 + 24 = 100 bytes after the rest length
    std::string want = B({0x01, 0x0A, 0, 0, 0, 0x64, 0, 0, 0, 0x05, 0, 0, 0}) + "Sync1" + B({0x06, 0, 0, 0}) +
                       "System" + B({0x03, 0x01, 0x00, 0x00, 0x00, 0x01, 0x04, 0x0B, 0, 0, 0}) + "Sync system" +
                       B({0x1B, 0, 0, 0}) + kNewConfig + B({0x18, 0, 0, 0}) + kNewStatus;
    // An empty SyncConfigValue encodes exactly as kNewConfig (27 bytes, hence 0x1B), and the
    // status of a new form as kNewStatus. Unlike the department add, this update carries a
    // non-empty status section.
    EXPECT_EQ(Hex(ListUpdate(SyncSystemForm(10, "Sync1", {}))), Hex(want));
}

// The hand-written config is 23 bytes: host "h", port 0x125F = 4703 in four bytes, interval 0, an
// empty password, a Null department and the colour as Int32 255. The status is 16 bytes, with
// flags 0 and empty texts.
TEST(SyncObjectsGolden, DecodesTheServiceEvents) {
    // "SysObjectConfig" of a sync system written by hand (colour 255, department Null, disabled)
    std::string config = B({0x01, 0, 0, 0, 'h', 0x5F, 0x12, 0, 0, 0x00, 0x00, 0, 0, 0, 0, 0x01, 0x00, 0x03, 0x00,
                            0xFF, 0, 0, 0});
    std::string status = B({0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0, 0, 0});
    // The rest length is computed from the parts: name 4+1, type 4+6, three bytes for owner 3 and
    // the two flags (both 0, so disabled), a Null description 2, two extra bytes, an empty display
    // name 4, then each section with its 4-byte length. That gives 73 in total, which fits the low
    // byte.
    std::string form = B({0x0C, 0, 0, 0}) + B({int(4 + 1 + 4 + 6 + 3 + 2 + 2 + 4 + 4 + config.size() + 4 +
                                                   status.size()),
                                               0, 0, 0}) +
                       B({0x01, 0, 0, 0, 'S', 0x06, 0, 0, 0}) + "System" +
                       B({0x03, 0x00, 0x00, 0x01, 0x00, 0x01, 0x04, 0, 0, 0, 0}) +
                       B({int(config.size()), 0, 0, 0}) + config + B({int(status.size()), 0, 0, 0}) + status;
    ListAction action;
    std::string error;
    // The leading 0x04 is the add action, and the form bytes that follow start with id 12.
    ASSERT_TRUE(DecodeSysObjectConfig(B({0x04}) + form, action, error)) << error;
    EXPECT_EQ(action.action, 4);
    EXPECT_EQ(action.id, 12);
    EXPECT_EQ(action.form.name, "S");
    EXPECT_EQ(action.form.typeName, "System");
    EXPECT_EQ(action.form.owner, 3);
    EXPECT_FALSE(action.form.enabled);
    // Description bytes 01 00 decode as a Null variant, not Empty, and the zero-length display
    // name comes back as "".
    EXPECT_EQ(Hex(action.form.description), Hex(VarNull()));
    EXPECT_EQ(action.form.displayTypeName, "");
    SyncConfigValue c;
    ASSERT_TRUE(DecodeSyncConfig(action.form.config, c, error)) << error;
    EXPECT_EQ(c.host, "h");
    EXPECT_EQ(c.port, 4703);
    EXPECT_EQ(c.interval, 0);
    EXPECT_TRUE(c.department.IsNull());
    EXPECT_TRUE(c.color.IsInt32(255));
    SyncStatusValue s;
    ASSERT_TRUE(DecodeSyncStatus(action.form.status, s, error)) << error;
    EXPECT_EQ(s.flags, 0);
    EXPECT_TRUE(s.lastSync.IsNull());

    // A delete carries only the action and the id; the same ListAction object is overwritten.
    ASSERT_TRUE(DecodeSysObjectConfig(B({0x06, 0x0C, 0, 0, 0}), action, error)) << error;
    EXPECT_EQ(action.action, 6);
    EXPECT_EQ(action.id, 12);

    // "SysObjectStatus": two items in a row
    std::vector<StatusItem> items;
    // The status event is a run of items, each a 4-byte id and a length-prefixed status. The
    // second item (id 3, length 0) shows that an empty status is kept as "" and that decoding
    // continues to the end of the input.
    ASSERT_TRUE(DecodeSysObjectStatus(B({0x0A, 0, 0, 0, 0x18, 0, 0, 0}) + kNewStatus + B({3, 0, 0, 0, 0, 0, 0, 0}),
                                      items, error))
        << error;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].id, 10);
    ASSERT_TRUE(DecodeSyncStatus(items[0].status, s, error)) << error;
    EXPECT_EQ(s.flags, 1);
    EXPECT_EQ(s.statusText, "Ne\xFEinoma");
    EXPECT_EQ(items[1].id, 3);
    EXPECT_EQ(items[1].status, "");

    bool flag = false;
    std::string records;
    // RecordChanged is a one-byte flag followed by the record bytes taken as they are, without a
    // length.
    ASSERT_TRUE(DecodeRecordChanged(B({0x01, 'a', 'b', 'c'}), flag, records, error));
    EXPECT_TRUE(flag);
    EXPECT_EQ(records, "abc");
    ASSERT_TRUE(DecodeRecordChanged(B({0x02}), flag, records, error));
    EXPECT_FALSE(flag);  // only 1 is True
    EXPECT_EQ(records, "");
    // Empty input has no flag byte and is refused.
    EXPECT_FALSE(DecodeRecordChanged("", flag, records, error));
}

TEST(SyncObjectsGolden, DecodesTheOwnServiceObject) {
    // configuration section of the service object carrying the service's configuration:
    // build date 46080.0845334028, database version 2023-11-11, one colour entry (5, 255)
    std::string serviceConfig = B({0x0E, 0x65, 0x7F, 0xB4, 0x02, 0x80, 0xE6, 0x40,   // build date
                                   0x00, 0x00, 0x00, 0x00, 0x20, 0x17, 0xE6, 0x40,   // 45241
                                   0x01, 0, 0, 0, 0x05, 0, 0, 0, 0xFF, 0, 0, 0});
    // The service object's configuration section is two 16-bit version parts, an 8-byte build
    // date, an empty info text, a zero 8-byte info time, then the service configuration with its
    // 4-byte length. The service configuration itself is two doubles, a colour count, and each
    // colour as two int32.
    std::string section = B({0x01, 0x00, 0x09, 0x00,              // version 1.9
                             0x0E, 0x65, 0x7F, 0xB4, 0x02, 0x80, 0xE6, 0x40,
                             0, 0, 0, 0,                          // info text
                             0, 0, 0, 0, 0, 0, 0, 0,              // info time
                             int(serviceConfig.size()), 0, 0, 0}) +
                          serviceConfig;
    ServiceConfigValue v;
    std::string error;
    ASSERT_TRUE(DecodeServiceObjectConfig(section, v, error)) << error;
    EXPECT_EQ(v.versionMajor, 1);
    EXPECT_EQ(v.versionMinor, 9);
    EXPECT_DOUBLE_EQ(v.buildDate, 46080.0845334028);
    SyncServiceConfig sc;
    ASSERT_TRUE(DecodeSyncServiceConfig(v.serviceConfig, sc, error)) << error;
    EXPECT_DOUBLE_EQ(sc.buildDate, 46080.0845334028);
    EXPECT_DOUBLE_EQ(sc.dbVersion, 45241.0);
    ASSERT_EQ(sc.colors.size(), 1u);
    EXPECT_EQ(sc.colors[0], std::make_pair(5, 255));
    // Keeping only the 16 bytes of the two doubles and writing a count of 0 yields an empty colour
    // list, not an error.
    ASSERT_TRUE(DecodeSyncServiceConfig(serviceConfig.substr(0, 16) + B({0, 0, 0, 0}), sc, error)) << error;
    EXPECT_TRUE(sc.colors.empty());

    ServiceStatusValue st;
    // Service status is an online byte, a state byte, then text and detail, each length-prefixed.
    ASSERT_TRUE(DecodeServiceObjectStatus(B({0x01, 0x03, 0x01, 0, 0, 0, 'x', 0x02, 0, 0, 0, 'y', 'z'}), st, error))
        << error;
    EXPECT_TRUE(st.online);
    EXPECT_EQ(st.state, 3);
    EXPECT_EQ(st.text, "x");
    EXPECT_EQ(st.detail, "yz");
}

TEST(SyncObjectsGolden, ServiceObjectSectionsAndObjectLists) {
    ServiceConfigValue config;
    config.versionMajor = 1;
    config.versionMinor = 9;
    config.serviceConfig = "ab";
    // With only version and service config set, build date and info time stay zero, giving
    // 2+2+8+4+8 bytes before the length-prefixed "ab".
    EXPECT_EQ(Hex(EncodeServiceObjectConfig(config)),
              Hex(B({0x01, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,  // version, build date 0
                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,              // info text, info time 0
                     0x02, 0, 0, 0, 'a', 'b'})));
    ServiceStatusValue status;
    status.online = true;
    status.state = 2;
    status.text = "x";
    // An unset detail is written as a zero length.
    EXPECT_EQ(Hex(EncodeServiceObjectStatus(status)), Hex(B({0x01, 0x02, 0x01, 0, 0, 0, 'x', 0, 0, 0, 0})));
    // ServiceForm puts the given number into owner and uses the type name "Service".
    ObjectForm own = ServiceForm(3, "S");
    EXPECT_EQ(own.owner, 3);
    EXPECT_EQ(own.typeName, "Service");

    std::vector<ListAction> actions;
    std::string error;
    // A count of 2 is followed by two 5-byte deletes for ids 5 and 6.
    ASSERT_TRUE(DecodeObjectList(B({2, 0, 0, 0, 6, 5, 0, 0, 0, 6, 6, 0, 0, 0}), actions, error)) << error;
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].id, 5);
    EXPECT_EQ(actions[1].id, 6);
    // The count must match the actions exactly, no byte may follow the last action, and a negative
    // count is refused.
    EXPECT_FALSE(DecodeObjectList(B({3, 0, 0, 0, 6, 5, 0, 0, 0, 6, 6, 0, 0, 0}), actions, error)) << "count 3, two";
    EXPECT_FALSE(DecodeObjectList(B({1, 0, 0, 0, 6, 5, 0, 0, 0, 0}), actions, error)) << "a byte after the last";
    EXPECT_FALSE(DecodeObjectList(B({0xFF, 0xFF, 0xFF, 0xFF}), actions, error)) << "count -1";

    // the core's list for a service that logs in, as the simulated core writes it
    ASSERT_TRUE(DecodeObjectList(CoreServiceObjectList(3), actions, error)) << error;
    // The simulated core's list for service 3 is one add of a "Service" form owned by 3, whose
    // service configuration is empty.
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].action, kActionAdd);
    EXPECT_EQ(actions[0].form.typeName, "Service");
    EXPECT_EQ(actions[0].form.owner, 3);
    ServiceConfigValue decoded;
    ASSERT_TRUE(DecodeServiceObjectConfig(actions[0].form.config, decoded, error)) << error;
    EXPECT_EQ(decoded.serviceConfig, "");
}

TEST(SyncObjectsGolden, MalformedInputIsReportedNotTrusted) {
    // good is one add action. Byte 0 is the action, bytes 1 to 4 the id, 5 to 8 the rest length
    // and 9 to 12 the name length; these are the bytes each case below overwrites or cuts.
    std::string good = ListAdd(DepartmentForm(1, "D", {4}));
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"action byte 9", B({0x09}) + good.substr(1)},
        {"cut in the middle", good.substr(0, good.size() / 2)},
        {"one byte short", good.substr(0, good.size() - 1)},
        {"a byte too many", good + B({0})},
        {"rest length larger than the data", good.substr(0, 5) + B({0xFF, 0xFF, 0, 0}) + good.substr(9)},
        {"rest length -1", good.substr(0, 5) + B({0xFF, 0xFF, 0xFF, 0xFF}) + good.substr(9)},
        {"name length 0x7FFFFFFF", good.substr(0, 9) + B({0xFF, 0xFF, 0xFF, 0x7F}) + good.substr(13)},
        {"delete cut short", B({0x06, 0x01, 0x00})},
    };
    for (const auto& c : cases) {
        ListAction a;
        std::string error;
        // Every case must both fail and fill in the error text.
        EXPECT_FALSE(DecodeSysObjectConfig(c.bytes, a, error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::vector<int32_t> members;
    std::string error;
    // A member count of 0x7FFFFFFF with no members behind it is refused, and so is a count of 2
    // with only one member.
    EXPECT_FALSE(DecodeDepartmentConfig(B({0xFF, 0xFF, 0xFF, 0x7F}), members, error));
    EXPECT_FALSE(DecodeDepartmentConfig(B({0x02, 0, 0, 0, 1, 0, 0, 0}), members, error));
    SyncServiceConfig sc;
    // Sixteen zero bytes stand for the two doubles. The count then says one colour, but only one
    // of its two int32 follows.
    EXPECT_FALSE(DecodeSyncServiceConfig(std::string(16, '\0') + B({0x01, 0, 0, 0, 5, 0, 0, 0}), sc, error));
    SyncConfigValue cv;
    // The last two bytes of kNewConfig are the colour's Null type code; replacing them with 0x63
    // gives an unknown variant type.
    EXPECT_FALSE(DecodeSyncConfig(kNewConfig.substr(0, kNewConfig.size() - 2) + B({0x63, 0x00}), cv, error))
        << "Variant type code 99";
    std::vector<StatusItem> items;
    // An id and a status length of 24 with no status bytes behind them is refused, and so is an
    // empty event.
    EXPECT_FALSE(DecodeSysObjectStatus(B({0x0A, 0, 0, 0, 0x18, 0, 0, 0}), items, error));
    EXPECT_FALSE(DecodeSysObjectStatus("", items, error));
}

// A service logged in to the simulated core receives "Perform" and "Config"
// as batch items of the core (sender 0) with the caller's user id, and the
// peer decodes the service's events in the order they came.
TEST(SyncObjectsGolden, CoreCommandsOutAndServiceEventsInOverARealSocket) {
    // The peer listens on a port it picks itself, and the client reads that port back before
    // connecting.
    TCorePeer peer;
    LoginPolicy login;
    login.ini = "";
    peer.SetLogin(login);
    peer.Start();
    TVorLakTCPClient client;
    client.Port = peer.Port();
    client.ReadTimeout = 2000;
    client.Connect();
    TIOHandler& io = *client.IOHandler();
    // The login reply is read as exactly five bytes, 01 then four zeros, before any command is
    // pushed.
    io.Write(EncodeLogin({3, "1.9", "pw"}));
    EXPECT_EQ(Hex(io.ReadString(5)), Hex(B({0x01, 0, 0, 0, 0})));

    // PushPerform(peer, 17, 10) arrives as one 35-byte frame, whose payload is EncodePerform(10)
    // behind its own 4-byte length.
    ASSERT_TRUE(PushPerform(peer, 17, 10));
    EXPECT_EQ(Hex(io.ReadString(6 + 1 + 1 + 8 + 11 + 8)),
              Hex(B({0x00, 0x02, 0x01, 0, 0, 0,                         // batch of one
                     0x01, 0x00,                                       // a command from the core
                     0x11, 0, 0, 0, 0, 0, 0, 0,                        // user 17
                     0x07, 0, 0, 0, 'P', 'e', 'r', 'f', 'o', 'r', 'm',  // name
                     0x04, 0, 0, 0, 0x0A, 0, 0, 0})));                 // id 10

    // User id -1 goes out as eight FF bytes. The payload EncodeConfigCommand(10, "xy") is 6 bytes,
    // the id then "xy", so the frame is 36 bytes.
    ASSERT_TRUE(PushConfig(peer, -1, 10, "xy"));
    EXPECT_EQ(Hex(io.ReadString(6 + 1 + 1 + 8 + 10 + 10)),
              Hex(B({0x00, 0x02, 0x01, 0, 0, 0, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x06, 0,
                     0, 0, 'C', 'o', 'n', 'f', 'i', 'g', 0x06, 0, 0, 0, 0x0A, 0, 0, 0, 'x', 'y'})));

    // the service's events as the peer decodes them, in the order they came
    io.Write(EncodeEvent("SysObjectConfig", ListDelete(10)));
    // Five events are written. Three decode: a delete, a one-item status and a record change. Two
    // do not: a RecordChanged without its flag byte and a SysObjectConfig with the unknown action
    // 9.
    io.Write(EncodeEvent("SysObjectStatus", B({0x0A, 0, 0, 0, 0x18, 0, 0, 0}) + kNewStatus));
    io.Write(EncodeEvent("RecordChanged", B({0x01, 'r', 'e', 'c'})));
    io.Write(EncodeEvent("RecordChanged", ""));  // no flag: not decodable
    io.Write(EncodeEvent("SysObjectConfig", B({0x09})));
    // The second SysObjectConfig is the last frame written. Waiting until two are counted
    // therefore waits for the whole sequence, since the frames on one connection arrive in the
    // order written.
    ASSERT_TRUE(peer.WaitFor([&] { return peer.CountFrames("SysObjectConfig") == 2; }));
    std::vector<std::string> errors;
    // Each Received helper decodes the frames of one event name, leaves out those that fail and
    // appends their error texts to the shared vector. So the two bad events appear only as the two
    // errors counted at the end.
    auto configs = ReceivedObjectConfigs(peer, &errors);
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[0].action, kActionDelete);
    EXPECT_EQ(configs[0].id, 10);
    auto statuses = ReceivedObjectStatuses(peer, &errors);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].id, 10);
    EXPECT_EQ(Hex(statuses[0].status), Hex(kNewStatus));
    auto records = ReceivedRecordChanges(peer, &errors);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].flag);
    EXPECT_EQ(records[0].records, "rec");
    // Each record change carries the number of the connection it arrived on, 1 here.
    EXPECT_EQ(records[0].connection, 1);
    EXPECT_EQ(errors.size(), 2u) << ::testing::PrintToString(errors);
    // The client disconnects before the peer stops.
    client.Disconnect(false);
    peer.Stop();
}

// The demo's object-list file: the own service object first, then the
// objects in the order given, each as the options say.
TEST(SyncObjectsFile, WritesTheLoginListTheOptionsDescribe) {
    // The process id in the file name keeps parallel runs from sharing a file.
    std::string path = ::testing::TempDir() + "sync-objects-" + std::to_string(::getpid()) + ".bin";
    // The checks below bear out each option. --sync-system is id:name:host:port:interval,
    // optionally followed by password and colour, and --department is id:name:members. The second
    // system gives no colour and decodes with a Null colour, and --disabled 11 clears enabled on
    // id 11.
    const char* argv[] = {SYNC_OBJECTS_FILE_PROGRAM, path.c_str(), "--sync-system", "10:Kasa:127.0.0.1:4702:1:s1:255",
                          "--department", "500:D:1,2", "--sync-system", "11:S:h:40000:0", "--disabled", "11",
                          nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The program's standard output goes to /dev/null, so it does not mix with the test output.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // const_cast is needed because posix_spawn takes a non-const argv; argv[0] doubles as the path
    // to run.
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A nonzero exit or a signal fails the test before the file is read.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    ::unlink(path.c_str());

    std::vector<ListAction> list;
    std::string error;
    ASSERT_TRUE(DecodeObjectList(bytes.str(), list, error)) << error;
    ASSERT_EQ(list.size(), 4u);
    // The first entry is the own service object, identical to the core's login list without its
    // 4-byte count.
    EXPECT_EQ(Hex(ListAdd(list[0].form)), Hex(CoreServiceObjectList(3).substr(4)));
    EXPECT_EQ(Hex(ListAdd(list[1].form)), Hex(ListAdd(SyncSystemForm(10, "Kasa", {"127.0.0.1", 4702, 1, "s1",
                                                                               VarEmpty(), VarInt32(255)}))));
    EXPECT_EQ(Hex(ListAdd(list[2].form)), Hex(ListAdd(DepartmentForm(500, "D", {1, 2}))));
    // The fourth entry is the second system, placed after the department in command-line order.
    EXPECT_EQ(list[3].id, 11);
    EXPECT_FALSE(list[3].form.enabled);
    SyncConfigValue c;
    ASSERT_TRUE(DecodeSyncConfig(list[3].form.config, c, error)) << error;
    EXPECT_EQ(c.host, "h");
    EXPECT_EQ(c.port, 40000);
    EXPECT_EQ(c.interval, 0);
    // The omitted colour decodes as Null, and the status flags are 0 because the object is
    // disabled.
    EXPECT_TRUE(c.color.IsNull());
    SyncStatusValue st;
    ASSERT_TRUE(DecodeSyncStatus(list[3].form.status, st, error)) << error;
    EXPECT_EQ(st.flags, 0);
}

}  // namespace
}  // namespace vorlak::corepeer
