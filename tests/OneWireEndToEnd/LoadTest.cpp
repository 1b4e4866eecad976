// The first object load against a database that goes away in the middle of
// it: the whole load fails and is tried again at the next login, so every
// controller and node is there; a lost connection never costs the objects
// whose rows were still to be read.
#include "Ds2480bSim.h"
#include "OwEndToEnd.h"

namespace vorlak::owe2e {
namespace {

class OwLoad : public OwEndToEnd {
protected:
    static void SetUpTestSuite() {
        OwEndToEnd::SetUpTestSuite();
        // A hold on the node rows, worked by the test: a read of the row of a
        // node whose E2E_HOLD mode is 1 counts itself in the sequence E2E_HELD
        // (the service reads in a read-only transaction, which a sequence
        // does not need) and does not end while the mode stays 1.
        Db().Execute("CREATE TABLE E2E_HOLD (ID INTEGER NOT NULL PRIMARY KEY, MODE SMALLINT NOT NULL)");
        Db().Execute("CREATE SEQUENCE E2E_HELD");
        Db().Execute(
            "CREATE FUNCTION E2E_PASS (NODE INTEGER) RETURNS INTEGER AS "
            "DECLARE SEEN BIGINT; "
            "BEGIN "
            "  IF (EXISTS (SELECT 1 FROM E2E_HOLD WHERE ID = :NODE AND MODE = 1)) THEN BEGIN "
            "    SEEN = GEN_ID(E2E_HELD, 1); "
            "    WHILE (EXISTS (SELECT 1 FROM E2E_HOLD WHERE ID = :NODE AND MODE = 1)) DO BEGIN END "
            "  END "
            "  RETURN 0; "
            "END");
        Db().Execute(
            "ALTER VIEW VW_OW_NODES (ID, NAME, ENABLED, DESCRIPTION, CONTROLLER_ID, ROM, VALUE_MIN, VALUE_MAX, "
            "ALARM, UNIT, POLLING_INTERVAL, LOG_MODE, THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT) AS "
            "SELECT O.ID, O.NAME, O.ENABLED, O.DESCRIPTION, N.CONTROLLER_ID, N.ROM, N.VALUE_MIN, N.VALUE_MAX, "
            "N.ALARM, N.UNIT, N.POLLING_INTERVAL, N.LOG_MODE, N.THRESHOLD, N.LOG_SCHEDULE, N.TRIGGER_LIMIT "
            "FROM SYS_OBJECTS O JOIN OW_NODES N ON N.ID = O.ID WHERE E2E_PASS(O.ID) = 0");
    }
};

TEST_F(OwLoad, ADatabaseCutInTheMiddleOfTheFirstLoadFailsTheWholeLoad) {
    int port = Adapter("a");
    AddController(700, port, "");
    for (int n = 1; n <= 3; ++n) {
        std::string rom = Farm("temp a 28 " + std::to_string(700 + n) + " " + std::to_string(20 + n));
        Farm("conversion a " + rom + " 20");
        AddNode(700 + n, 700, rom, 1);
    }
    // The load stops at the second node's row; its attachment is cut there.
    Db().Execute("INSERT INTO E2E_HOLD (ID, MODE) VALUES (702, 1)");
    core_.SetObjects(corepeer::OwObjectList(9, controllers_, nodes_));
    Start(1000, true);
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT GEN_ID(E2E_HELD, 0) FROM RDB$DATABASE") >= 1; }, 30000))
        << "the load never reached the held row";
    EXPECT_EQ(core_.CountFrames("GetSysObjects"), 1u);
    Db().DisconnectOthers();
    Db().Execute("UPDATE E2E_HOLD SET MODE = 0");

    // Every node is loaded at last (by a load tried again) and polled.
    ASSERT_TRUE(WaitUntil([&] { return PollRows(701) >= 1 && PollRows(702) >= 1 && PollRows(703) >= 1; }, 60000))
        << "rows of 701, 702, 703: " << PollRows(701) << ", " << PollRows(702) << ", " << PollRows(703);
    EXPECT_GE(core_.CountFrames("GetSysObjects"), 2u);
    EXPECT_EQ(OutputCount("was not loaded"), 0u);
    Stop();
}

// A row the service refuses costs only its own object, also in the load that
// is tried again.
TEST_F(OwLoad, ABadRowCostsOnlyItsObject) {
    int port = Adapter("b");
    AddController(800, port, "");
    std::string good = Farm("temp b 28 801 21");
    Farm("conversion b " + good + " 20");
    AddNode(801, 800, good, 1);
    AddNode(802, 800, good.substr(0, 15), 1);  // a ROM of 15 digits
    StartOnline(1000, true);
    ASSERT_TRUE(WaitUntil([&] { return PollRows(801) >= 1; }, 30000));
    EXPECT_EQ(OutputCount("Node 802 was not loaded"), 1u);
    EXPECT_EQ(core_.CountFrames("GetSysObjects"), 1u);
    // The core still holds node 802. A change of it through the core finds no
    // node to change, so it is answered with an error, not as stored.
    corepeer::OwNode fixed = nodes_.back();
    fixed.rom = good;
    ASSERT_TRUE(core_.PushCommand(0, 5, "SetSysObject", corepeer::ListAction(1, corepeer::EncodeOwNode(fixed))));
    ASSERT_TRUE(core_.WaitFor([&] { return !core_.Returns().empty(); }, 30000));
    auto r = core_.Returns()[0];
    EXPECT_EQ(r.result.kind, 3);
    EXPECT_EQ(r.result.error, "Object 802 is not loaded by this service: the change was not applied");
    EXPECT_EQ(Count("SELECT COUNT(*) FROM OW_NODES WHERE ID = 802 AND ROM = '" + good + "'"), 0);
    Stop();
}

}  // namespace
}  // namespace vorlak::owe2e
