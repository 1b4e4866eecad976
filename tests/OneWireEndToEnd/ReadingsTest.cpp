// Readings of the service against simulated adapters: each poll lands once,
// each planned save at most once and only with a fresh reading; an unplugged
// sensor turns invalid within the pass that first misses it and valid again
// when it returns.
#include "OwEndToEnd.h"
#include "Ds2480bSim.h"

namespace vorlak::owe2e {
namespace {

using sim::MakeRom;
using sim::RomHex;

class OwReadings : public OwEndToEnd {};

// Milliseconds since 2000 of the node's rows of one kind, in order.
std::vector<double> RowTimes(testdb::TestDatabase& db, int node, int scheduled) {
    std::vector<double> out;
    for (auto& row : db.Query("SELECT DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO READ_TIME) "
                              "FROM OW_READINGS WHERE NODE_ID = " + std::to_string(node) +
                              " AND SCHEDULED = " + std::to_string(scheduled) + " ORDER BY ID"))
        out.push_back(std::stod(*row[0]));
    return out;
}

TEST_F(OwReadings, EachPollLandsOnceAndEachPlannedSaveAtMostOnce) {
    // Two buses: one over a password, one without; sensors of three families.
    int p1 = Adapter("a", "password=pw-a"), p2 = Adapter("b");
    std::string t1 = RomHex(MakeRom(0x28, 11)), t2 = RomHex(MakeRom(0x10, 12)), t3 = RomHex(MakeRom(0x22, 13));
    Farm("temp a 28 11 21.5");
    Farm("temp a 10 12 -3.5");
    Farm("temp b 22 13 40.25");
    for (auto& [a, r] : {std::pair{"a", t1}, {"a", t2}, {"b", t3}}) Farm("conversion " + std::string(a) + " " + r + " 150");
    AddController(10, p1, "pw-a");
    AddController(20, p2, "");
    AddNode(11, 10, t1, 1, 3, "* * * * * * */3");  // polled every (short) minute, saved on the plan every 3 s
    AddNode(12, 10, t2, 2);
    AddNode(13, 20, t3, 1, 4, "* * * * * * */2");
    StartOnline();

    ASSERT_TRUE(WaitUntil([&] { return RowTimes(Db(), 11, 1).size() >= 3 && RowTimes(Db(), 13, 1).size() >= 3 &&
                                       PollRows(12) >= 2; }, 20000));
    Stop();

    // Each poll gave one row: never a row without its conversions (a family-10
    // read takes three and keeps the last; a loaded machine may make a read
    // take a second attempt, so conversions can outnumber rows), and never two
    // rows for one poll (polls of a node are a pass sleep of 1 s apart).
    struct Case { int node; const char* adapter; std::string rom; int perRead; double lo, hi; };
    for (const Case& c : {Case{11, "a", t1, 1, 21.5, 21.5}, Case{12, "a", t2, 3, -4.0, -3.0},
                          Case{13, "b", t3, 1, 40.25, 40.25}}) {
        SCOPED_TRACE(c.node);
        int conversions = Conversions(c.adapter, c.rom);
        EXPECT_GE(PollRows(c.node), 2);
        EXPECT_LE(PollRows(c.node) * c.perRead, conversions);
        auto polled = RowTimes(Db(), c.node, 0);
        for (size_t i = 1; i < polled.size(); ++i) EXPECT_GT(polled[i] - polled[i - 1], 900);
        EXPECT_EQ(Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = " + std::to_string(c.node) +
                        " AND (READ_VALUE < " + std::to_string(c.lo) + " OR READ_VALUE > " + std::to_string(c.hi) +
                        " OR FLAG IS NOT NULL)"),
                  0);
    }
    // The planned saves: never two for one planned second, and never more
    // than the fresh readings they report.
    for (auto [node, period] : {std::pair{11, 3000.0}, {13, 2000.0}}) {
        SCOPED_TRACE(node);
        auto planned = RowTimes(Db(), node, 1);
        for (size_t i = 1; i < planned.size(); ++i) EXPECT_GT(planned[i] - planned[i - 1], period - 1000 - 50);
        EXPECT_LE(int64_t(planned.size()), PollRows(node));
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 12 AND SCHEDULED <> 0"), 0);
    EXPECT_TRUE(core_.Violations().empty());
}

TEST_F(OwReadings, AnUnpluggedSensorIsInvalidWithinItsPassAndValidWhenBack) {
    int port = Adapter("a", "password=pw");
    std::string gone = RomHex(MakeRom(0x28, 21)), stays = RomHex(MakeRom(0x28, 22));
    Farm("temp a 28 21 19.0");
    Farm("temp a 28 22 20.0");
    Farm("conversion a " + gone + " 100");
    Farm("conversion a " + stays + " 100");
    AddController(30, port, "pw");
    AddNode(21, 30, gone, 1);
    AddNode(22, 30, stays, 1);
    StartOnline();
    ASSERT_TRUE(WaitUntil([&] { return PollRows(21) >= 1 && LastNodeFlags(21) == 3; }));
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9806, 21) == 1; }));

    // Unplugged: the first pass that reads the bus after it reports it invalid,
    // before the other sensor on the bus was stored three more times (one
    // pass stores it once; one store may still be on its way at the unplug).
    int64_t before = PollRows(22);
    Farm("remove a " + gone);
    int64_t atInvalid = -1;
    ASSERT_TRUE(WaitUntil([&] {
        int64_t now = PollRows(22);
        if (LastNodeFlags(21) == 1) atInvalid = now;
        return atInvalid >= 0 || now > before + 4;
    }));
    ASSERT_GE(atInvalid, 0) << "no invalid status within three passes";
    EXPECT_LE(atInvalid, before + 2);
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9805, 21) == 1; }, 5000)) << "no invalid row";
    EXPECT_EQ(Count("SELECT PARENT_OBJECT_ID FROM LOG WHERE EVENT_CODE = 9805 AND OBJECT_ID = 21"), 30);
    int64_t rowsWhileGone = PollRows(21);
    // Further failed passes add no row of either kind.
    int64_t passes = PollRows(22);
    ASSERT_TRUE(WaitUntil([&] { return PollRows(22) >= passes + 2; }));
    EXPECT_EQ(LogRows(9805, 21), 1);
    EXPECT_EQ(PollRows(21), rowsWhileGone);

    // Back with another value: valid again, one restored row, and its reading lands.
    Farm("temp a 28 21 18.5");
    Farm("conversion a " + gone + " 100");
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9806, 21) == 2; }, 10000)) << "no valid row after the return";
    ASSERT_TRUE(WaitUntil([&] {
        return Count("SELECT COUNT(*) FROM OW_READINGS WHERE NODE_ID = 21 AND READ_VALUE = 18.5") >= 1;
    }, 5000));
    // The status goes to the core from another thread than the rows.
    EXPECT_TRUE(WaitUntil([&] { return LastNodeFlags(21) == 3; }, 10000)) << LastNodeFlags(21);
    EXPECT_EQ(LogRows(9805, 21), 1);
    EXPECT_EQ(LogRows(9805, 22) + LogRows(9806, 22), 1);  // the other sensor: its first valid reading only
    Stop();
    EXPECT_LE(PollRows(21), rowsWhileGone + Conversions("a", gone));
    // The stop closes the adapter's channel, which takes the valid bit of
    // every node of the bus: one invalid row each, written before the end.
    EXPECT_EQ(LogRows(9805, 21), 2);
    EXPECT_EQ(LogRows(9805, 22), 1);
}

}  // namespace
}  // namespace vorlak::owe2e
