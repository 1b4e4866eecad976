// Desktop clients of a dynamic-mode service: users by employee number, the
// "ClientsUpdate" events to the core, error texts of several lines, the
// client list of logged-in connections only, and the stop.
#include <gtest/gtest.h>

#include "DesktopFixture.h"
#include "testutil/HexBytes.h"

namespace vorlak::desktoptest {
namespace {

using testutil::Hex;
using Lines = std::vector<std::string>;

// This gives the bytes of a 4-byte integer as the buffer writes it. It is used for connection
// numbers and lengths, which vary per run.
std::string HexInt32(int32_t v) {
    TBufferProtocol b(4);
    b.WriteInteger(v);
    return Hex(b.Bytes());
}

// There are three users: 1001 with no department, 1002 in department 50, and 1003 marked not
// valid. The core's department 50 holds only zone 300, and the Paradox service is offline.
class DesktopDynamic : public DesktopService {
protected:
    void SetUp() override {
        DesktopService::SetUp();
        Db().Execute("DELETE FROM USERS");
        Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (1, '1001', 'Jonas', NULL, 1)");
        Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (2, '1002', 'Ona', 50, 1)");
        Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (3, '1003', 'Old', NULL, 0)");
        TCoreObjects o;
        o.Department(50, {300});
        o.Zone(300);
        o.Zone(301);
        o.Paradox(false);
        StartService(o, true);
    }
    // The core peer logs every frame it receives, and this keeps only the "ClientsUpdate" events.
    std::vector<corepeer::LoggedFrame> Updates() { return peer_.Frames("ClientsUpdate"); }
};

TEST_F(DesktopDynamic, LoginAnnouncesTheClientAndItsDisconnect) {
    TDesktopClient c;
    ASSERT_TRUE(c.Connect(port_));
    // The id is sent with spaces around it, yet the connection is found below under "1001": the
    // service trims it.
    Lines lines = c.Login(" 1001 ", "op_1");
    EXPECT_EQ(lines, (Lines{"200-Hello", "200-Version 2.5", "200 Send ID", "200 Send name", "200 Welcome"}));
    auto ctx = Context("1001");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->State().UserId, 1);
    EXPECT_EQ(ctx->State().DisplayName, "Jonas");

    ASSERT_TRUE(c.SendLine("GetSettings"));
    // True flags are shown as -1 and false as 0. Prevent exit is the only flag off by default.
    EXPECT_EQ(c.ReadReply(), (Lines{"200-Clients mode = Dynamic", "200-Station ID = 1001", "200-Auto start = -1",
                                   "200-Confirm new alarm = -1", "200-Stop screensaver = -1", "200-Popup alarms = -1",
                                   "200-Alarm sound = -1", "200-Prevent exit = 0", "200 Drawing version = -1"}));

    // Announcements reach the core asynchronously, so the test polls the peer's log.
    ASSERT_TRUE(peer_.WaitFor([&] { return Updates().size() == 1; }));
    // [Variant Null][Int32 length][Byte 1][client record]
    std::string record = HexInt32(ctx->ConnectionNumber) +
                         " 01 00 00 00 00 00 00 00"     // user id 1
                         " 05 00 00 00 4A 6F 6E 61 73"  // "Jonas"
                         " 01 00"                       // department Null
                         " 04 00 00 00 6F 70 5F 31"     // "op_1"
                         " 09 00 00 00 31 32 37 2E 30 2E 30 2E 31"  // "127.0.0.1"
                         " 04 00 00 00 31 30 30 31"     // "1001"
                         " 02"                          // no alarm
                         " 00 00 00 00";                // no alarm text
    // The length is 58: the 1 of the byte 01, then the record's 4-byte connection number, 8-byte
    // user id, 4+5 for "Jonas", 2 for the Null department, 4+4 for "op_1", 4+9 for the address,
    // 4+4 for "1001", 1 alarm byte and a 4-byte empty text.
    EXPECT_EQ(Hex(Updates()[0].payload), "01 00 " + HexInt32(1 + 4 + 8 + 9 + 2 + 8 + 13 + 8 + 1 + 4) + " 01 " + record);

    ASSERT_TRUE(c.SendLine("Quit"));
    c.ReadReply();
    ASSERT_TRUE(peer_.WaitFor([&] { return Updates().size() == 2; }));
    // A disconnect is length 5: the byte 03 followed by the 4-byte connection number.
    EXPECT_EQ(Hex(Updates()[1].payload), "01 00 05 00 00 00 03 " + HexInt32(ctx->ConnectionNumber));
}

// A not-valid employee and an unknown number get the same reply and a closed connection. The core
// sees only the two disconnects, never a login record.
TEST_F(DesktopDynamic, FailedLoginsAreAnsweredAndAnnouncedAsDisconnectsOnly) {
    struct Case {
        std::string id;
        Lines tail;
    };
    const Case cases[] = {
        {"1003", {"500-Error", "500 Employee number not valid!"}},
        {"9999", {"500-Error", "500 Employee number not valid!"}},
    };
    for (const Case& k : cases) {
        TDesktopClient c;
        ASSERT_TRUE(c.Connect(port_));
        Lines lines = c.Login(k.id, "op");
        ASSERT_GE(lines.size(), 4u);
        // The two lines before these are the greeting and the "Send ID" and "Send name" prompts,
        // which the size check above guarantees.
        EXPECT_EQ(Lines(lines.end() - 2, lines.end()), k.tail) << k.id;
        EXPECT_TRUE(c.WaitClosed());
    }
    ASSERT_TRUE(peer_.WaitFor([&] { return Updates().size() == 2; }));
    // The first 20 characters are seven bytes: the Null, length 5 and kind 03.
    for (auto& f : Updates()) EXPECT_EQ(Hex(f.payload).substr(0, 20), "01 00 05 00 00 00 03");
}

TEST_F(DesktopDynamic, DatabaseErrorOfSeveralLinesKeepsTheReplyForm) {
    // An employee number longer than the column: the database's message, one reply line per line.
    TDesktopClient c;
    ASSERT_TRUE(c.Connect(port_));
    Lines lines = c.Login(std::string(40, '7'), "op");
    ASSERT_GE(lines.size(), 7u);
    // Index 4 is the first line after the greeting and the two prompts.
    EXPECT_EQ(lines[4], "500-Error");
    // Every line between the first and the last is a "500-" continuation, and only the last uses
    // "500 ", so the reply still ends where the client expects.
    for (size_t i = 5; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].substr(0, 4), "500-") << lines[i];
    EXPECT_EQ(lines.back().substr(0, 4), "500 ");
    EXPECT_TRUE(c.WaitClosed());
}

// The core's "GetClientsList": the records of the logged-in connections back
// to back, in connection order, with no count; a connection still in its
// handshake is not a client.
TEST_F(DesktopDynamic, ClientListHoldsLoggedInConnectionsOnly) {
    auto a = LoggedIn("1001", "jo");
    TDesktopClient half;
    ASSERT_TRUE(half.Connect(port_));
    // The client stops after the greeting's three lines and never sends its id, so it stays
    // connected but is not logged in.
    ASSERT_EQ(half.ReadReply().size(), 3u);
    auto b = LoggedIn("1002", "ona");
    Drain("1002");
    // Ona raises an alarm and fetches it: her record shows it as her own.
    ASSERT_TRUE(b->SendLine("Alarm Fire=2"));
    EXPECT_EQ(b->ReadReply(), (Lines{"200"}));
    ASSERT_TRUE(b->SendLine("Poll"));
    EXPECT_EQ(b->ReadReply(), (Lines{"202 Fire=2"}));
    // The count of 3 includes the half-open connection, yet the list below holds only the two
    // logged-in records.
    ASSERT_TRUE(WaitFor([&] { return module_->Server.ConnectionCount() == 3; }));
    size_t before = peer_.Returns().size();
    ASSERT_TRUE(peer_.PushCommand(0, 1, "GetClientsList", ""));
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Returns().size() > before; }, 5000));
    auto result = peer_.Returns()[before].result;
    EXPECT_EQ(result.kind, 1) << result.error;
    const std::string jonas = HexInt32(Context("1001")->ConnectionNumber) +
                              " 01 00 00 00 00 00 00 00"                 // user id 1
                              " 05 00 00 00 4A 6F 6E 61 73"              // "Jonas"
                              " 01 00"                                   // department Null
                              " 02 00 00 00 6A 6F"                       // "jo"
                              " 09 00 00 00 31 32 37 2E 30 2E 30 2E 31"  // "127.0.0.1"
                              " 04 00 00 00 31 30 30 31"                 // "1001"
                              " 02"                                      // no alarm shown
                              " 00 00 00 00";                            // no text
    const std::string ona = HexInt32(Context("1002")->ConnectionNumber) +
                            " 02 00 00 00 00 00 00 00"                 // user id 2
                            " 03 00 00 00 4F 6E 61"                    // "Ona"
                            " 03 00 32 00 00 00"                       // department 50
                            " 03 00 00 00 6F 6E 61"                    // "ona"
                            " 09 00 00 00 31 32 37 2E 30 2E 30 2E 31"  // "127.0.0.1"
                            " 04 00 00 00 31 30 30 32"                 // "1002"
                            " 04"                                      // her own alarm
                            " 06 00 00 00 46 69 72 65 3D 32";          // "Fire=2"
    // The records are joined directly, with no count before them, and Jonas comes first because
    // his connection is older.
    EXPECT_EQ(Hex(result.data), jonas + " " + ona);
}

TEST_F(DesktopDynamic, DepartmentLimitsWhatAClientSeesAndMayDisarm) {
    auto ona = LoggedIn("1002", "ona");
    Drain("1002");
    ASSERT_TRUE(ona->SendLine("GetClients"));
    EXPECT_EQ(ona->ReadReply(), (Lines{"200"}));
    std::string s;
    ASSERT_TRUE(ona->ReadStream(s));
    TBufferProtocol b(s);
    // Here the leading integer is -1, where the static station in the peer test gets its own id.
    EXPECT_EQ(b.ReadInteger(), -1);
    std::vector<int32_t> ids;
    while (b.Remaining() > 0) {
        ids.push_back(b.ReadInteger());
        b.ReadString();
        int32_t n = b.ReadInteger();
        // Each entry is an id, a string and a length-prefixed body; the body is skipped by moving
        // the position past it.
        b.SetPosition(b.Position() + n);
    }
    std::sort(ids.begin(), ids.end());
    // Ona sees the Paradox service 4 and zone 300 of her department. Zone 301, which is outside
    // it, is not listed.
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 300}));
    // The Paradox service is offline.
    ASSERT_TRUE(ona->SendLine("DisarmPartition 300"));
    EXPECT_EQ(ona->ReadReply(), (Lines{"500-Unknown Internal Error", "500 Paradox service offline"}));
}

TEST_F(DesktopDynamic, NewDefaultAreaTellsEveryClientToFetchItsBackground) {
    auto a = LoggedIn("1001", "a");
    Drain("1001");
    auto settings = [&](int32_t area) {
        TBufferProtocol p(32);
        p.WriteBoolean(false);
        p.WriteInteger(-1);
        p.WriteInteger(area);
        for (int i = 0; i < 6; ++i) p.WriteBoolean(true);
        size_t before = peer_.Returns().size();
        ASSERT_TRUE(peer_.PushCommand(0, 1, "Settings", p.Bytes()));
        ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Returns().size() > before; }, 5000));
    };
    // -1 is already the default area, so no client is told anything and the next Poll starts the
    // long wait with "200 Ok".
    settings(-1);  // the same area: nothing
    ASSERT_TRUE(a->SendLine("Poll"));
    EXPECT_EQ(a->ReadReply(), (Lines{"200 Ok"}));
    settings(7);
    // No new Poll is sent here: the 208 arrives on the wait started at the earlier Poll.
    EXPECT_EQ(a->ReadReply(), (Lines{"208 New event"}));
    ASSERT_TRUE(a->SendLine("Poll"));
    EXPECT_EQ(a->ReadReply(), (Lines{"204"}));
}

TEST_F(DesktopDynamic, StopAsksEveryConnectionToLeave) {
    // The stop wait is set long so that the time check at the end shows the stop did not just wait
    // it out.
    module_->StopWaitMs = 20000;
    auto a = LoggedIn("1001", "a");
    auto b = LoggedIn("1002", "b");
    Drain("1001");
    Drain("1002");
    std::vector<std::thread> clients;
    std::atomic<int> got205{0};
    for (TDesktopClient* c : {a.get(), b.get()})
        clients.emplace_back([c, &got205] {
            // Each thread follows the client's loop: a "200 Ok" waits on, a 208 is polled again,
            // and a "205 Server disconnect" counts as asked to leave.
            if (!c->SendLine("Poll")) return;
            Lines r = c->ReadReply(30000);
            if (r == Lines{"200 Ok"}) r = c->ReadReply(30000);
            if (r == Lines{"208 New event"} && c->SendLine("Poll")) r = c->ReadReply(30000);
            // The counter is atomic because both client threads increment it.
            if (r == Lines{"205 Server disconnect"}) ++got205;
            c->Close();
        });
    auto start = std::chrono::steady_clock::now();
    StopService();
    for (auto& t : clients) t.join();
    EXPECT_EQ(got205.load(), 2);
    // Both clients left when asked, so the stop finished well before the 20 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20000));
}

}  // namespace
}  // namespace vorlak::desktoptest
