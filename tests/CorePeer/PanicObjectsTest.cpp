// The simulated core's panic-alarm builders and decoders against bytes
// written by hand, and its alarm-panel stand-in over a real socket.
#include <gtest/gtest.h>

#include "CorePeer.h"
#include "Foundation/TcpConnection.h"
#include "PanicObjects.h"
#include "testutil/HexBytes.h"

namespace vorlak::corepeer {
namespace {

using testutil::Hex;

using testutil::B;

// The rest length 0x58 = 88 is name 9 + type 15 + flags 7 + display type 16 + configuration 16 +
// status 25.
TEST(PanicObjectsGolden, StationBinaryForm) {
    StationConfig c;
    c.stationIdx = 12;
    ObjectForm st = Station(12, "St 12", c);
    std::string expected =
        B({0x0C, 0, 0, 0,                       // id
           0x58, 0, 0, 0,                       // rest length 88
           0x05, 0, 0, 0}) + "St 12" +          // name
        B({0x0B, 0, 0, 0}) + "LightClient" +    // type
        B({0x08,                                // owner
           0x01, 0x00,                          // enabled, extra flag
           0x01, 0x00,                          // description Null
           0x01, 0x04,                          // extra bytes
           0x0C, 0, 0, 0}) + "Light client" +   // display type name
        B({0x0C, 0, 0, 0,                       // configuration: 12 bytes
           0x0C, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0x01, 0x00,
           0x15, 0, 0, 0,                       // status: 21 bytes
           0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(Hex(EncodeObject(st)), Hex(expected));
    // Add and update put one action byte (4 or 1) in front of the very same object bytes.
    EXPECT_EQ(Hex(AddAction(st)), Hex("\x04" + expected));
    EXPECT_EQ(Hex(UpdateAction(st)), Hex("\x01" + expected));
    // A delete is the action byte 6 and a 4-byte id, so 42 is written as 2A 00 00 00.
    EXPECT_EQ(Hex(DeleteAction(42)), "06 2A 00 00 00");
    // A list starts with a 4-byte count of its actions (2) and then concatenates them.
    EXPECT_EQ(Hex(ObjectListData({DeleteAction(1), DeleteAction(2)})), "02 00 00 00 06 01 00 00 00 06 02 00 00 00");

    // the decoder reads the same bytes back
    size_t pos = 0;
    // pos advances by exactly the bytes consumed, so a full round trip leaves it at the end of the
    // buffer.
    EXPECT_EQ(DecodeObject(expected, pos), st);
    EXPECT_EQ(pos, expected.size());
}

// Each section encoder is checked against its bytes, and c.what names any case that fails.
// Multi-byte integers are little-endian: the partition id 0x0A0B is written 0B 0A, and the zone's
// -2 is written FE FF FF FF.
TEST(PanicObjectsGolden, Sections) {
    struct Case {
        const char* what;
        std::string bytes;
        const char* hex;
    } cases[] = {
        {"station with department 30, prevent exit",
         EncodeStationConfig(StationConfig{3, true, false, true, true, true, true, 30, std::nullopt}),
         "03 00 00 00 01 00 01 01 01 01 03 00 1E 00 00 00"},
        {"station status", EncodeStationStatus(StationStatus{3, "", "10.0.0.5", "op_1", 45000.0}),
         "03 00 00 00 00 08 00 00 00 31 30 2E 30 2E 30 2E 35 04 00 00 00 6F 70 5F 31 00 00 00 00 00 F9 E5 40"},
        {"area", Area(20, "A", 7, 3).config, "07 00 03 00 00 00"},
        {"department", Department(30, "D", {5, 12}).config, "02 00 00 00 05 00 00 00 0C 00 00 00"},
        {"online panel service config", ParadoxService(true).config,
         "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"online panel service status", ParadoxService(true).status,
         "01 02 0B 00 00 00 70 72 69 73 69 6A 75 6E 67 74 61 00 00 00 00"},
        {"zone", EncodeZoneConfig(ZoneConfig{7, 9, 12, -2, true, WireVariant::Int(5), "Hall"}),
         "07 00 00 00 09 00 00 00 0C 00 FE FF FF FF 01 03 00 05 00 00 00 04 00 00 00 48 61 6C 6C"},
        {"partition", EncodePartitionConfig(PartitionConfig{0x0A0B, 8, WireVariant::Null(), true}),
         "0B 0A 00 00 08 00 00 00 01 00 01"},
        {"panel config", DefaultPanelConfig(),
         "00 00 00 00 01 00 00 00 31 04 00 00 00 35 38 31 33 01 00 00 00 00 00 05 00 00 00 00 00 00 00 00 "
         "00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00"},
        {"panel status", DefaultPanelStatus(),
         "00 00 00 00 00 00 00 00 64 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
        {"variant string", EncodeVariant(WireVariant::Str("ab")), "00 01 02 00 00 00 61 62"},
        {"variant Int64", EncodeVariant(WireVariant::Int64(-1)), "14 00 FF FF FF FF FF FF FF FF"},
    };
    for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
    // A panel is created with owner 4 and disabled. The online panel service keeps owner 4 even
    // when built with false.
    ObjectForm panel = Panel(50, "P");
    EXPECT_EQ(panel.owner, 4);
    EXPECT_FALSE(panel.enabled);
    EXPECT_EQ(Zone(51, "Z", ZoneConfig{}).typeName, "Zone");
    EXPECT_EQ(Partition(52, "S", PartitionConfig{}).typeName, "Partition");
    EXPECT_EQ(ParadoxService(false).owner, 4);
}

// The event code 9700 = 0x25E4 appears low byte first as E4 25. UpdateTrigger parameters begin
// with an op byte: 0 lists, 1 inserts the fields, 2 puts a 4-byte id between the op and the same
// fields, and 3 carries only the id.
TEST(PanicObjectsGolden, CommandParameters) {
    TriggerFields f;
    f.name = "T";
    f.eventCode = 9700;
    f.alarmMessage = "M";
    struct Case {
        const char* what;
        std::string bytes;
        const char* hex;
    } cases[] = {
        {"AlarmTrigger", AlarmTriggerParams(-1, "Fire"), "FF FF FF FF 04 00 00 00 46 69 72 65"},
        {"AlarmRestore", AlarmRestoreParams(0x0102), "02 01 00 00"},
        {"SendMessage", SendMessageParams(5, ""), "05 00 00 00 00 00 00 00"},
        {"UpdateTrigger list", UpdateTriggerList(), "00"},
        {"UpdateTrigger insert", UpdateTriggerInsert(f), "01 01 00 00 00 54 00 00 00 00 01 E4 25 00 00 01 00 01 00 00 00 4D"},
        {"UpdateTrigger update", UpdateTriggerUpdate(5, f),
         "02 05 00 00 00 01 00 00 00 54 00 00 00 00 01 E4 25 00 00 01 00 01 00 00 00 4D"},
        {"UpdateTrigger delete", UpdateTriggerDelete(5), "03 05 00 00 00"},
        {"UpdateTrigger op 4", UpdateTriggerOp(4), "04"},
        {"Settings", SettingsParams(ClientSettings{false, 3, 20}), "00 03 00 00 00 14 00 00 00 01 01 01 01 01 00"},
        {"PGMOverride on", PgmOverrideParams(3, true), "03 00 00 00 02"},
        {"PGMOverride off", PgmOverrideParams(3, false), "03 00 00 00 01"},
        {"PartitionControl", PartitionControlParams(17, 5), "11 00 00 00 06 05 00 00 00 00 00 00 00"},
    };
    // A PGM switched on is sent as state 2 and switched off as state 1. PartitionControl
    // parameters come to 13 bytes.
    for (const Case& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

TEST(PanicObjectsGolden, EventData) {
    // Unlike ObjectListData, the config event data concatenates actions with no leading count. In
    // the status data, each item is a 4-byte id, a 4-byte length and the bytes. The optional third
    // value replaces the written length, so -5 becomes FB FF FF FF, and 0x7FFFFFFF is written
    // ahead of just "ab".
    EXPECT_EQ(Hex(SysObjectConfigData({DeleteAction(7), DeleteAction(8)})), "06 07 00 00 00 06 08 00 00 00");
    // a good item, a reset (length 0), then broken lengths
    EXPECT_EQ(Hex(SysObjectStatusData({{12, "\x03", std::nullopt}, {13, "", std::nullopt}, {99, "", -5}, {100, "ab", 0x7FFFFFFF}})),
              "0C 00 00 00 01 00 00 00 03 "
              "0D 00 00 00 00 00 00 00 "
              "63 00 00 00 FB FF FF FF "
              "64 00 00 00 FF FF FF 7F 61 62");
    // a bad action byte is a byte like any other to the builder
    EXPECT_EQ(Hex(SysObjectConfigData({B({0x09, 0x01, 0, 0, 0})})), "09 01 00 00 00");
}

TEST(PanicObjectsDecode, ClientsUpdates) {
    // The hand-written record matches the fields of expected in order: connection 2, then 77 as 4D
    // followed by zeros, then the length-prefixed strings, the variant Int(30), state 3 and the
    // alarm text "Fire".
    std::string record = B({0x02, 0, 0, 0, 0x4D, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0}) + "Jonas" +
                         B({0x03, 0x00, 0x1E, 0, 0, 0, 0x02, 0, 0, 0}) + "op" + B({0x08, 0, 0, 0}) + "10.0.0.5" +
                         B({0x02, 0, 0, 0}) + "E1" + B({0x03, 0x04, 0, 0, 0}) + "Fire";
    ClientRecord expected{2, 77, "Jonas", WireVariant::Int(30), "op", "10.0.0.5", "E1", 3, "Fire"};
    EXPECT_EQ(Hex(EncodeClientRecord(expected)), Hex(record));

    // An update frame is the two bytes 01 00, then the item's length, then the item itself.
    auto wrap = [](const std::string& item) {
        std::string n(4, '\0');
        // Shifting the size by 0, 8, 16 and 24 bits writes it low byte first. A 5-byte item gets
        // 05 00 00 00.
        for (int i = 0; i < 4; ++i) n[i] = char(item.size() >> (8 * i));
        return B({0x01, 0x00}) + n + item;
    };
    // kind 3 for connection 5, as the service must send it
    EXPECT_EQ(Hex(wrap(B({0x03, 0x05, 0, 0, 0}))), "01 00 05 00 00 00 03 05 00 00 00");

    // The payload after the kind byte depends on the kind. Kind 1 carries a whole record and takes
    // its connection (2) from it. Kinds 3 and 10 carry a 4-byte connection. Kind 11 carries
    // nothing. Kind 12 carries a connection and length-prefixed text. Kind 13 carries four zero
    // bytes, and its connection comes out as 0.
    struct Case {
        const char* what;
        std::string data;
        uint8_t kind;
        int32_t connection;
        std::string text;
    } good[] = {
        {"connected", wrap("\x01" + record), 1, 2, ""},
        {"disconnected", wrap(B({0x03, 0x05, 0, 0, 0})), 3, 5, ""},
        {"client alarm ended", wrap(B({0x0A, 0x06, 0, 0, 0})), 10, 6, ""},
        {"general alarm ended", wrap(B({0x0B})), 11, 0, ""},
        {"client alarm", wrap(B({0x0C, 0x07, 0, 0, 0, 0x02, 0, 0, 0}) + "Hi"), 12, 7, "Hi"},
        {"general alarm", wrap(B({0x0D, 0, 0, 0, 0})), 13, 0, ""},
    };
    for (const Case& c : good) {
        ClientsUpdate u = DecodeClientsUpdate(c.data);
        EXPECT_EQ(u.kind, c.kind) << c.what;
        EXPECT_EQ(u.connection, c.connection) << c.what;
        EXPECT_EQ(u.text, c.text) << c.what;
        // Only kind 1 carries a record, so only there can it be compared.
        if (u.kind == 1) {
            EXPECT_EQ(u.record, expected);
        }
    }
    // Each frame must make the decoder throw runtime_error, and a failure prints its bytes. The
    // length field is checked in both directions: 2 with only one byte behind it is too long, and
    // kind 11 with a second byte is too short for the payload it holds.
    std::string bad[] = {
        B({0x00, 0x00, 0x01, 0, 0, 0, 0x0B}),             // Empty instead of Null
        B({0x03, 0x00, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x0B}),  // an integer instead of Null
        B({0x01, 0x00, 0x02, 0, 0, 0, 0x0B}),             // length beyond the data
        B({0x01, 0x00, 0x02, 0, 0, 0, 0x0B, 0x0B}),       // extra byte after kind 11
        B({0x01, 0x00, 0x01, 0, 0, 0, 0x02}),             // unknown kind
        B({0x01, 0x00, 0x00, 0, 0, 0}),                   // no item
        wrap(B({0x03, 0x05, 0, 0})),                      // cut connection number
    };
    for (const auto& b : bad) EXPECT_THROW(DecodeClientsUpdate(b), std::runtime_error) << Hex(b);
}

// Records are decoded from plain concatenation with no count, so empty input gives an empty
// vector. State 5 is rejected, and so is alarm text on a record in state 2, while state 4 with
// text "own" is accepted.
TEST(PanicObjectsDecode, ClientRecordsAndTriggerRows) {
    ClientRecord a{1, -1, "", WireVariant::Null(), "x", "127.0.0.1", "-1", 2, ""};
    ClientRecord b{2, 9, "N", WireVariant::Int(4), "y", "127.0.0.1", "9", 4, "own"};
    auto both = DecodeClientRecords(EncodeClientRecord(a) + EncodeClientRecord(b));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], a);
    EXPECT_EQ(both[1], b);
    EXPECT_TRUE(DecodeClientRecords("").empty());
    ClientRecord wrongState = a;
    wrongState.state = 5;
    EXPECT_THROW(DecodeClientRecords(EncodeClientRecord(wrongState)), std::runtime_error);
    ClientRecord textWithoutAlarm = a;
    textWithoutAlarm.alarmText = "x";
    EXPECT_THROW(DecodeClientRecords(EncodeClientRecord(textWithoutAlarm)), std::runtime_error);

    // Trigger rows begin with a 4-byte row count and a 4-byte column count. With zero rows the
    // column count is still reported, here 7.
    int32_t columns = 0;
    EXPECT_TRUE(DecodeTriggerRows(B({0, 0, 0, 0, 0x07, 0, 0, 0}), columns).empty());
    EXPECT_EQ(columns, 7);
    // Each cell is a tagged variant: 03 00 with a 4-byte integer, or 00 01 with a length-prefixed
    // string.
    std::string row = B({0x01, 0, 0, 0, 0x02, 0, 0, 0,            // one row of two columns
                         0x03, 0x00, 0x05, 0, 0, 0,               // 5
                         0x00, 0x01, 0x01, 0, 0, 0, 'T'});        // "T"
    auto rows = DecodeTriggerRows(row, columns);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], WireVariant::Int(5));
    EXPECT_EQ(rows[0][1], WireVariant::Str("T"));
    // Dropping the last byte of "T" must throw. A huge row count with no row data after it must
    // also throw.
    EXPECT_THROW(DecodeTriggerRows(row.substr(0, row.size() - 1), columns), std::runtime_error);
    EXPECT_THROW(DecodeTriggerRows(B({0xFF, 0xFF, 0xFF, 0x7F, 0x07, 0, 0, 0}), columns), std::runtime_error);
}

TEST(PanicObjectsDecode, ListActionsAndStatuses) {
    StationConfig config;
    config.stationIdx = 12;
    ObjectForm st = Station(12, "S", config);
    // Actions are decoded back to back with no count, and a delete keeps only its id. An unknown
    // action byte such as 2, or a cut object, throws.
    auto actions = DecodeListActions(AddAction(st) + DeleteAction(3) + UpdateAction(st));
    ASSERT_EQ(actions.size(), 3u);
    EXPECT_EQ(actions[0].action, 4);
    EXPECT_EQ(DecodeStationConfig(actions[0].object.config).stationIdx, 12);
    EXPECT_EQ(actions[1].id, 3);
    EXPECT_EQ(actions[2].action, 1);
    EXPECT_THROW(DecodeListActions(B({0x02, 0, 0, 0, 0})), std::runtime_error);
    std::string cut = AddAction(st);
    cut.pop_back();
    EXPECT_THROW(DecodeListActions(cut), std::runtime_error);

    StationStatus s{7, "Fire", "1.2.3.4", "op", 1.5};
    // A zero-length status item is kept as empty bytes. A negative length, or a length of 3 over 2
    // bytes, throws. The section decoders also reject any trailing byte.
    auto items = DecodeStatusItems(SysObjectStatusData({{12, EncodeStationStatus(s), std::nullopt}, {13, "", std::nullopt}}));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(DecodeStationStatus(items[0].bytes), s);
    EXPECT_TRUE(items[1].bytes.empty());
    EXPECT_THROW(DecodeStatusItems(SysObjectStatusData({{1, "", -1}})), std::runtime_error);
    EXPECT_THROW(DecodeStatusItems(SysObjectStatusData({{1, "ab", 3}})), std::runtime_error);
    EXPECT_THROW(DecodeStationStatus(EncodeStationStatus(s) + "x"), std::runtime_error);
    EXPECT_THROW(DecodeStationConfig(EncodeStationConfig(StationConfig{}) + "x"), std::runtime_error);
}

// The PGM state must be 1 or 2 and be present. PartitionControl needs the 06 byte and exactly 13
// bytes, so 07, or one extra byte, is refused.
TEST(PanicObjectsDecode, ParadoxCommands) {
    ParadoxCommand c;
    EXPECT_TRUE(DecodePgmOverride(B({0x03, 0, 0, 0, 0x02}), c));
    EXPECT_EQ(c.pgmId, 3);
    EXPECT_EQ(c.pgmState, 2);
    EXPECT_FALSE(DecodePgmOverride(B({0x03, 0, 0, 0, 0x03}), c));
    EXPECT_FALSE(DecodePgmOverride(B({0x03, 0, 0, 0}), c));
    EXPECT_TRUE(DecodePartitionControl(B({0x11, 0, 0, 0, 0x06, 0x05, 0, 0, 0, 0, 0, 0, 0}), c));
    EXPECT_EQ(c.partitionId, 17);
    EXPECT_EQ(c.userId, 5);
    EXPECT_FALSE(DecodePartitionControl(B({0x11, 0, 0, 0, 0x07, 0x05, 0, 0, 0, 0, 0, 0, 0}), c));
    EXPECT_FALSE(DecodePartitionControl(B({0x11, 0, 0, 0, 0x06, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}), c));
}

// The stand-in answers forwarded commands to service 4 by its mode; a
// hand-written service client plays the service's side.
class ParadoxStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        paradox.Attach(peer);
        peer.Start();
        client.Port = peer.Port();
        client.ReadTimeout = 2000;
        client.Connect();
        Io().Write(EncodeLogin({8, "1.0", ""}));
        Io().ReadString(5);  // accepted, empty configuration text
    }
    void TearDown() override {
        client.Disconnect(false);
        peer.Stop();
    }
    TIOHandler& Io() { return *client.IOHandler(); }

    TCorePeer peer;
    ParadoxStandIn paradox;
    TVorLakTCPClient client;
};

// Each reply begins with the command's seq. Ok answers seq 00. Error answers 03 with the
// length-prefixed text "busy". Late answers 03 00. A malformed PGM state gets 04 03 with the
// 21-character message 0x15. Never sends nothing, and no reply is read for it.
TEST_F(ParadoxStandInTest, AnswersByMode) {
    struct Case {
        ParadoxStandIn::Mode mode;
        std::string params;
        std::string reply;  // empty: none
    } cases[] = {
        {ParadoxStandIn::Ok, PgmOverrideParams(3, true), B({0x01, 0x00})},
        {ParadoxStandIn::Error, PgmOverrideParams(3, false), B({0x02, 0x03, 0x04, 0, 0, 0}) + "busy"},
        {ParadoxStandIn::Late, PartitionControlParams(17, 5), B({0x03, 0x00})},
        {ParadoxStandIn::Ok, B({0x03, 0, 0, 0, 0x09}), B({0x04, 0x03, 0x15, 0, 0, 0}) + "Malformed PGMOverride"},
        {ParadoxStandIn::Never, PgmOverrideParams(3, true), ""},
    };
    uint8_t seq = 0;
    for (const Case& c : cases) {
        ++seq;
        paradox.SetMode(c.mode, "busy", 20);
        // The name is picked by parameter size, since PartitionControl parameters are 13 bytes and
        // PGMOverride parameters 5, the malformed case included.
        std::string name = c.params.size() == 13 ? "PartitionControl" : "PGMOverride";
        Io().Write(EncodeForwarded(4, name, seq, c.params));
        if (!c.reply.empty()) {
            EXPECT_EQ(Hex(Io().ReadString(c.reply.size())), Hex(c.reply));
        }
    }
    // a command of another name is still the table's: the default empty reply
    Io().Write(EncodeCommand("Keepalive", 9, ""));
    EXPECT_EQ(Hex(Io().ReadString(2)), "09 00");
    auto cmds = paradox.Commands();
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0].pgmState, 2);
    EXPECT_EQ(cmds[1].pgmState, 1);
    EXPECT_EQ(cmds[2].partitionId, 17);
    EXPECT_EQ(cmds[2].userId, 5);
    EXPECT_FALSE(cmds[3].wellFormed);
    EXPECT_EQ(cmds[4].seq, 5);
}

// The pushed trigger and restore are read as two consecutive batches. The client then plays the
// service. For the trigger it switches the output before the ReturnCommand, and for the restore it
// does the reverse. CameBeforeReturnOf tells the two orders apart and is false for a command that
// was never pushed.
TEST_F(ParadoxStandInTest, OrderOfTheOutputSwitchAndTheResult) {
    ASSERT_TRUE(PushAlarmTrigger(peer, 77, -1, "Fire"));
    ASSERT_TRUE(PushAlarmRestore(peer, 77, -1));
    std::string batch1 = EncodeBatch({PushItem{true, 0, 77, "AlarmTrigger", AlarmTriggerParams(-1, "Fire")}});
    std::string batch2 = EncodeBatch({PushItem{true, 0, 77, "AlarmRestore", AlarmRestoreParams(-1)}});
    EXPECT_EQ(Hex(Io().ReadString(batch1.size() + batch2.size())), Hex(batch1 + batch2));
    // the trigger: output switched first, then the result
    Io().Write(EncodeForwarded(4, "PGMOverride", 1, PgmOverrideParams(3, true)));
    EXPECT_EQ(Hex(Io().ReadString(2)), "01 00");
    Io().Write(EncodeCommand("ReturnCommand", 2, B({0x00})));
    EXPECT_EQ(Hex(Io().ReadString(2)), "02 00");
    // the restore: result first, output afterwards
    Io().Write(EncodeCommand("ReturnCommand", 3, B({0x00})));
    EXPECT_EQ(Hex(Io().ReadString(2)), "03 00");
    Io().Write(EncodeForwarded(4, "PGMOverride", 4, PgmOverrideParams(3, false)));
    EXPECT_EQ(Hex(Io().ReadString(2)), "04 00");
    EXPECT_TRUE(CameBeforeReturnOf(peer, "PGMOverride", "AlarmTrigger"));
    EXPECT_FALSE(CameBeforeReturnOf(peer, "PGMOverride", "AlarmRestore"));
    EXPECT_FALSE(CameBeforeReturnOf(peer, "PGMOverride", "SendMessage"));
    EXPECT_TRUE(peer.Violations().empty());
}

// Before any status frame arrives there is nothing to echo. WaitForFrames makes sure both frames
// have reached the peer, so the echo carries the second one as a non-command push item.
TEST_F(ParadoxStandInTest, EchoOfTheServicesStatus) {
    EXPECT_FALSE(EchoLastSysObjectStatus(peer));
    std::string first = SysObjectStatusData({{12, EncodeStationStatus(StationStatus{3, "", "", "", 0}), std::nullopt}});
    std::string second = SysObjectStatusData({{12, EncodeStationStatus(StationStatus{7, "Fire", "", "", 0}), std::nullopt}});
    Io().Write(EncodeEvent("SysObjectStatus", first));
    Io().Write(EncodeEvent("SysObjectStatus", second));
    ASSERT_TRUE(peer.WaitForFrames("SysObjectStatus", 2));
    ASSERT_TRUE(EchoLastSysObjectStatus(peer));
    std::string expected = EncodeBatch({PushItem{false, 0, 0, "SysObjectStatus", second}});
    EXPECT_EQ(Hex(Io().ReadString(expected.size())), Hex(expected));
}

// The client plays the service on a second thread while ReloginWithObjects runs on this one. The
// first read must fail because the peer drops the connection, and a byte arriving instead is
// reported as an error.
TEST_F(ParadoxStandInTest, ReloginLoadsTheNewObjectList) {
    std::string list = ObjectListData({AddAction(ParadoxService(true)), AddAction(Area(20, "A", 0, 1))});
    Io().Write(EncodeCommand("GetSysObjects", 1, ""));
    EXPECT_EQ(Hex(Io().ReadString(10)), "01 01 04 00 00 00 00 00 00 00");  // the empty default list
    std::string serviceError;
    std::thread service([&] {
        // the service side: notice the reset, connect again and ask for the list
        try {
            Io().ReadString(1);
            serviceError = "a byte came instead of the reset";
            return;
        } catch (...) {
        }
        try {
            // The same client object reconnects, so Io() refers to the new connection for the
            // reads after join.
            client.Disconnect(false);
            client.Connect();
            Io().Write(EncodeLogin({8, "1.0", ""}));
            Io().ReadString(5);
            Io().Write(EncodeCommand("GetSysObjects", 1, ""));
        } catch (const std::exception& e) {
            serviceError = e.what();
        }
    });
    bool relogged = ReloginWithObjects(peer, list);
    service.join();
    // The thread's error is checked first so that its message shows when the relogin fails.
    ASSERT_EQ(serviceError, "");
    ASSERT_TRUE(relogged);
    std::string expected = EncodeReplyData(1, list);
    EXPECT_EQ(Hex(Io().ReadString(expected.size())), Hex(expected));
    // The peer counts both the first connection and the reconnection.
    EXPECT_EQ(peer.Connections(), 2);
}

}  // namespace
}  // namespace vorlak::corepeer
