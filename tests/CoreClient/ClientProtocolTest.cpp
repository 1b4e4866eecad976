// Frames of the core connection checked against bytes written out by hand.
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

#include "CoreClient/ClientProtocol.h"
#include "CoreClient/uCoreConnection.h"

using namespace vorlak;

namespace {

// Each int is cut to one byte through uint8_t, so B({0xFF}) is the single byte '\xff', and
// little-endian Int32 fields can be written byte by byte.
std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(uint8_t(b)));
    return s;
}

// Commands and events are built only while a polling thread object exists.
class FrameBuilding : public ::testing::Test {
protected:
    // A TCoreConnection must exist while frames are built; it keeps a pointer to client_, so
    // TearDown destroys it first.
    void SetUp() override { conn_ = std::make_unique<TCoreConnection>(&client_); }
    void TearDown() override { conn_.reset(); }
    TVorLakTCPClient client_;
    std::unique_ptr<TCoreConnection> conn_;
};

}  // namespace

// A command frame is the String name (Int32 length, then bytes), a kind byte 0, the sequence byte,
// an Int32 parameter length and the parameters. The first command of a new commander gets id 1.
TEST_F(FrameBuilding, CommandFrameBytes) {
    TServiceCommander cc;
    TCommandPtr cmd = cc.StartCommand("Ab");
    cmd->WriteInteger(7);
    // The length field is filled in only here, once the parameters are written: 4 for the one
    // Int32.
    cmd->PatchLength();
    EXPECT_EQ(cmd->Bytes(), B({2, 0, 0, 0}) + "Ab" + B({0, 1, 4, 0, 0, 0, 7, 0, 0, 0}));
    EXPECT_EQ(cmd->Id, 1);
    EXPECT_EQ(cmd->Name, "Ab");
    delete cmd.release();  // never sent: not handed to Finish, which would send it
}

TEST_F(FrameBuilding, ForwardedCommandFrameBytes) {
    // A commander built with a target sends each command as "FFCommand", whose parameters begin
    // with the target byte and the real name.
    TServiceCommander cc(4);
    TCommandPtr cmd = cc.StartCommand("Ab");
    cmd->WriteByte(9);
    cmd->PatchLength();
    // the length covers the target byte, the real name and the parameters: 1 + 4 + 2 + 1
    EXPECT_EQ(cmd->Bytes(), B({9, 0, 0, 0}) + "FFCommand" + B({0, 1, 8, 0, 0, 0, 4, 2, 0, 0, 0}) + "Ab" + B({9}));
    delete cmd.release();
}

// An event frame has kind byte 1 and no sequence byte: the data length follows the kind directly.
TEST_F(FrameBuilding, EventFrameBytes) {
    TServiceCommander cc;
    TEventPtr ev = cc.StartEvent("Ev");
    ev->WriteByte(0xAA);
    ev->WriteByte(0xBB);
    ev->PatchLength();
    EXPECT_EQ(ev->Bytes(), B({2, 0, 0, 0}) + "Ev" + B({1, 2, 0, 0, 0, 0xAA, 0xBB}));
}

TEST_F(FrameBuilding, SequenceNumbersSkipZeroAndCommandersCountApart) {
    TServiceCommander a, b;
    // Each command is deleted unsent, which still uses up ids 1 to 254.
    for (int i = 1; i <= 254; ++i) delete a.StartCommand("X").release();
    EXPECT_EQ(a.LastId(), 254);
    // Id 255 is still handed out; the next one wraps to 1, never 0, and commander b starts its own
    // count at 1.
    auto c255 = a.StartCommand("X");
    auto c1 = a.StartCommand("X");
    auto other = b.StartCommand("X");
    EXPECT_EQ(c255->Id, 255);
    EXPECT_EQ(c1->Id, 1);
    EXPECT_EQ(other->Id, 1);
    delete c255.release();
    delete c1.release();
    delete other.release();
}

// Without the fixture no TCoreConnection exists, so both StartCommand and StartEvent throw
// EBugCheckError.
TEST(FrameBuildingNoThread, StartWithoutPollingThreadIsABugCheck) {
    TServiceCommander cc;
    try {
        cc.StartCommand("X");
        FAIL() << "no exception";
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: TClientProtocol.StartCommand: CorePollingThread not assigned!");
    }
    EXPECT_THROW(cc.StartEvent("X"), EBugCheckError);
}

TEST(LoginFrame, Bytes) {
    // The leading 8 goes out as a single byte, followed by the two Strings.
    EXPECT_EQ(BuildLoginFrame(8, "1.9", "pw"), B({8, 3, 0, 0, 0}) + "1.9" + B({2, 0, 0, 0}) + "pw");
}

TEST(LoginReply, AcceptedRefusedAndLimits) {
    {
        // Byte 1 means accepted, and the String that follows becomes Config.
        TBufferProtocol b(B({1, 5, 0, 0, 0}) + "[a]\nx");
        TLoginReply r = ReadLoginReply(b, 100);
        EXPECT_TRUE(r.Accepted);
        EXPECT_EQ(r.Config, "[a]\nx");
    }
    {
        TBufferProtocol b(B({1, 0xFF, 0xFF, 0xFF, 0xFF}));  // a negative size: no text
        TLoginReply r = ReadLoginReply(b, 100);
        EXPECT_TRUE(r.Accepted);
        EXPECT_EQ(r.Config, "");
    }
    {
        // Byte 0 means refused, and the text becomes Message rather than Config.
        TBufferProtocol b(B({0, 12, 0, 0, 0}) + "NonFatal: no");
        TLoginReply r = ReadLoginReply(b, 100);
        EXPECT_FALSE(r.Accepted);
        EXPECT_EQ(r.Message, "NonFatal: no");
    }
    {
        // All 101 bytes are present, so only the limit of 100 makes this fail.
        TBufferProtocol b(B({1, 101, 0, 0, 0}) + std::string(101, 'x'));
        EXPECT_THROW(ReadLoginReply(b, 100), ECoreProtocolError);
    }
    {
        TBufferProtocol b(B({1, 0, 0, 0, 0x7F}));  // huge, and nothing behind it
        EXPECT_THROW(ReadLoginReply(b, 1 << 30), Exception);
    }
}

namespace {
struct ScanCase {
    const char* what;
    std::string bytes;
    TScanResult result;
    // Malformed cases leave size unused; discardAll is checked only for Complete.
    size_t size;  // Complete: frame size; NeedMore: bytes needed
    bool discardAll;
};
}  // namespace

// A frame starts with a sequence byte and a kind byte: 0 no data, 1 data, 3 error text, 2 a batch
// with sequence 0. For "reply with data": 2 + 4 + 2 = 8, and the trailing 0xEE is not counted.
// Needed counts up to the end of the next field the scan must read: 6 for a cut length, 12 for the
// batch item's name length (6 + 1 + 1 + 4), 16 for a user id (6 + 1 + 1 + 8).
TEST(ScanCoreFrame, Table) {
    const std::string batch1 = B({0, 2, 1, 0, 0, 0,                        // batch of one
                                  0, 7, 1, 0, 0, 0}) + "E" + B({2, 0, 0, 0, 9, 9});  // event from 7, data 2 bytes
    const ScanCase cases[] = {
        {"empty", "", TScanResult::NeedMore, 2, false},
        {"one byte", B({5}), TScanResult::NeedMore, 2, false},
        {"reply without data", B({5, 0, 0xEE}), TScanResult::Complete, 2, false},
        {"reply with data", B({5, 1, 2, 0, 0, 0, 1, 2, 0xEE}), TScanResult::Complete, 8, false},
        {"reply with data, cut", B({5, 1, 2, 0, 0, 0, 1}), TScanResult::NeedMore, 8, false},
        {"reply with data, length cut", B({5, 1, 2, 0}), TScanResult::NeedMore, 6, false},
        {"error reply", B({5, 3, 2, 0, 0, 0}) + "no", TScanResult::Complete, 8, false},
        {"error reply, negative text length", B({5, 3, 0xFF, 0xFF, 0xFF, 0xFF}), TScanResult::Complete, 6, false},
        {"negative data length", B({5, 1, 0xFF, 0xFF, 0xFF, 0xFF}), TScanResult::Malformed, 0, false},
        {"huge data length", B({5, 1, 0xFF, 0xFF, 0xFF, 0x7F}), TScanResult::Malformed, 0, false},
        {"unknown kind", B({5, 9, 1, 2, 3}), TScanResult::Complete, 2, true},
        {"kind 2 with a sequence number", B({5, 2, 1, 2, 3}), TScanResult::Complete, 2, true},
        {"empty batch", B({0, 2, 0, 0, 0, 0}), TScanResult::Complete, 6, false},
        {"batch of one event", batch1, TScanResult::Complete, batch1.size(), false},
        {"batch cut in its item", batch1.substr(0, 10), TScanResult::NeedMore, 12, false},
        {"negative batch count", B({0, 2, 0xFF, 0xFF, 0xFF, 0xFF}), TScanResult::Malformed, 0, false},
        {"huge batch count", B({0, 2, 0xFF, 0xFF, 0xFF, 0x7F}), TScanResult::Malformed, 0, false},
        {"batch item with huge data", B({0, 2, 1, 0, 0, 0, 0, 7, 1, 0, 0, 0}) + "E" + B({0xFF, 0xFF, 0xFF, 0x7F}),
         TScanResult::Malformed, 0, false},
        {"batch command item cut in the user id", B({0, 2, 1, 0, 0, 0, 1, 7, 1, 2, 3}), TScanResult::NeedMore, 16, false},
    };
    // Each case is checked only on the fields its result fills in.
    for (const auto& c : cases) {
        TFrameScan s = ScanCoreFrame(c.bytes);
        EXPECT_EQ(int(s.Result), int(c.result)) << c.what;
        if (c.result == TScanResult::Complete) {
            EXPECT_EQ(s.Size, c.size) << c.what;
            EXPECT_EQ(s.DiscardAll, c.discardAll) << c.what;
        } else if (c.result == TScanResult::NeedMore) {
            EXPECT_EQ(s.Needed, c.size) << c.what;
        } else {
            EXPECT_FALSE(s.Error.empty()) << c.what;
        }
    }
}

// The limits come from the argument: a data length of 17 exceeds MaxFrame 16, 10 fits but has no
// bytes yet, and a batch count of 2 exceeds MaxItems 1.
TEST(ScanCoreFrame, LimitsAreTheCallers) {
    TFrameLimits small;
    small.MaxFrame = 16;
    small.MaxItems = 1;
    EXPECT_EQ(ScanCoreFrame(B({5, 1, 17, 0, 0, 0}), small).Result, TScanResult::Malformed);
    EXPECT_EQ(ScanCoreFrame(B({5, 1, 10, 0, 0, 0}), small).Result, TScanResult::NeedMore);
    EXPECT_EQ(ScanCoreFrame(B({0, 2, 2, 0, 0, 0}), small).Result, TScanResult::Malformed);
}

TEST(ParseBatch, CommandsAndEventsInOrder) {
    // Batch items are kind 1 for a command (sender, Int64 user id, name, parameters) or kind 0 for
    // an event (sender, name, data); "CoreQuit" has 6 data bytes, String "r" being 4 + 1 and the
    // Boolean 1.
    std::string frame = B({0, 2, 3, 0, 0, 0}) +
                        // command from 4, user 0x0102030405060708, "Go", params 01 02
                        B({1, 4, 8, 7, 6, 5, 4, 3, 2, 1, 2, 0, 0, 0}) + "Go" + B({2, 0, 0, 0, 1, 2}) +
                        // event from 0, "CoreQuit", data: String "r", Boolean 1
                        B({0, 0, 8, 0, 0, 0}) + "CoreQuit" + B({6, 0, 0, 0, 1, 0, 0, 0}) + "r" + B({1}) +
                        // command from 9, user -1, "X", no params
                        B({1, 9, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0}) + "X" + B({0, 0, 0, 0});
    // The scan must accept exactly the whole frame before ParseBatch is given it.
    ASSERT_EQ(ScanCoreFrame(frame).Result, TScanResult::Complete);
    ASSERT_EQ(ScanCoreFrame(frame).Size, frame.size());
    std::vector<std::unique_ptr<TVorCommand>> cmds;
    std::vector<std::unique_ptr<TVorEvent>> evs;
    // 7 becomes each command's Session and 1234 each event's Received.
    ParseBatch(frame, 7, 1234, cmds, evs);
    ASSERT_EQ(cmds.size(), 2u);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(cmds[0]->Sender, 4);
    EXPECT_EQ(cmds[0]->UserId, 0x0102030405060708LL);
    EXPECT_EQ(cmds[0]->Name, "Go");
    EXPECT_EQ(cmds[0]->Params.Bytes(), B({1, 2}));
    // Parameters are left at position 0, so a handler reads them from the start.
    EXPECT_EQ(cmds[0]->Params.Position(), 0);
    EXPECT_EQ(cmds[0]->Session, 7u);
    // Eight 0xFF bytes read back as the signed value -1.
    EXPECT_EQ(cmds[1]->UserId, -1);
    EXPECT_EQ(cmds[1]->Params.GetSize(), 0);
    EXPECT_EQ(evs[0]->Sender, 0);
    EXPECT_EQ(evs[0]->Name, "CoreQuit");
    EXPECT_EQ(evs[0]->Received, 1234u);
    EXPECT_EQ(evs[0]->Data.ReadString(), "r");
    EXPECT_TRUE(evs[0]->Data.ReadBoolean());
}
