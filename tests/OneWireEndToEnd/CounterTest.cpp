// Counter devices against the farm's ledger: every pulse the service read
// from a device lands in the stored rows exactly once, also across a store
// that fails, a database connection lost while a store is in flight, and a
// lost core connection (which reloads every object). Only the pulses the
// counter protocol itself loses (arrived between a read and its clear, the
// ledger's "unread") are missing, and they are accounted for exactly.
#include "Ds2480bSim.h"
#include "OwEndToEnd.h"

namespace vorlak::owe2e {
namespace {

using sim::MakeRom;
using sim::RomHex;

class OwCounters : public OwEndToEnd {
protected:
    static void SetUpTestSuite() {
        OwEndToEnd::SetUpTestSuite();
        // A gate on the readings table, worked by the test: mode 1 refuses the
        // node's rows; mode 2 holds the insert of its first row (the count A)
        // on the server until the mode changes, after noting in E2E_SEEN (in a
        // transaction of its own) that a store is in flight.
        Db().Execute("CREATE TABLE E2E_GATE (NODE_ID INTEGER NOT NULL PRIMARY KEY, MODE SMALLINT NOT NULL)");
        Db().Execute("CREATE TABLE E2E_SEEN (NODE_ID INTEGER NOT NULL)");
        Db().Execute("CREATE EXCEPTION E2E_REFUSED 'store refused by the test'");
        Db().Execute(
            "CREATE TRIGGER E2E_OW_READINGS_GATE FOR OW_READINGS BEFORE INSERT AS "
            "DECLARE M SMALLINT; "
            "BEGIN "
            "  M = COALESCE((SELECT MODE FROM E2E_GATE WHERE NODE_ID = NEW.NODE_ID), 0); "
            "  IF (M = 1) THEN EXCEPTION E2E_REFUSED; "
            "  IF (M = 2 AND NEW.FLAG IS NULL) THEN BEGIN "
            "    IN AUTONOMOUS TRANSACTION DO INSERT INTO E2E_SEEN (NODE_ID) VALUES (NEW.NODE_ID); "
            "    WHILE (EXISTS (SELECT 1 FROM E2E_GATE WHERE NODE_ID = NEW.NODE_ID AND MODE = 2)) DO BEGIN END "
            "  END "
            "END");
    }
    void Gate(int node, int mode) {
        Db().Execute("UPDATE OR INSERT INTO E2E_GATE (NODE_ID, MODE) VALUES (" + std::to_string(node) + ", " +
                     std::to_string(mode) + ") MATCHING (NODE_ID)");
    }
    // Stored counts of a counter node: the first rows (A) and the second rows (B, flag 2).
    int64_t StoredA(int node) {
        return Count("SELECT COALESCE(SUM(READ_VALUE), 0) FROM OW_READINGS WHERE FLAG IS NULL AND NODE_ID = " +
                     std::to_string(node));
    }
    int64_t StoredB(int node) {
        return Count("SELECT COALESCE(SUM(READ_VALUE), 0) FROM OW_READINGS WHERE FLAG = 2 AND NODE_ID = " +
                     std::to_string(node));
    }
    int64_t RowsA(int node) {
        return Count("SELECT COUNT(*) FROM OW_READINGS WHERE FLAG IS NULL AND NODE_ID = " + std::to_string(node));
    }
    // Stops the pulses and waits until what the service read is stored exactly:
    // nothing left on the device and the stored sums equal to the ledger's.
    void ExpectEveryReadPulseStored(const std::string& adapter, const std::string& rom, int node) {
        Farm("rate " + adapter + " " + rom + " 0 0");
        // Pulses on B that came after the last pulse on A wait, carried, for
        // the next A (no row holds a count A of 0): one pulse on A stores them.
        Farm("pulses " + adapter + " " + rom + " 1 0");
        Ledger l;
        int64_t a = -1, b = -1;
        bool exact = WaitUntil([&] {
            l = ReadLedger(adapter, rom);
            a = StoredA(node);
            b = StoredB(node);
            return l.currentA == 0 && l.currentB == 0 && a == l.ReadA() && b == l.ReadB();
        }, 20000);
        EXPECT_TRUE(exact) << "stored A " << a << " B " << b << "; ledger generated " << l.generatedA << "/"
                           << l.generatedB << " cleared " << l.clearedA << "/" << l.clearedB << " current "
                           << l.currentA << "/" << l.currentB << " unread " << l.unreadA << "/" << l.unreadB;
        EXPECT_GT(l.generatedA, 0);
        // Every row pair is whole, and no row holds a count A of 0.
        EXPECT_EQ(RowsA(node), Count("SELECT COUNT(*) FROM OW_READINGS WHERE FLAG = 2 AND NODE_ID = " +
                                     std::to_string(node)));
        EXPECT_EQ(Count("SELECT COUNT(*) FROM OW_READINGS WHERE FLAG IS NULL AND READ_VALUE <= 0 AND NODE_ID = " +
                        std::to_string(node)),
                  0);
    }
};

TEST_F(OwCounters, StoredCountsMatchTheLedger) {
    int port = Adapter("a", "password=pw");
    std::string rom = Farm("counter a 31 0 0");
    AddController(40, port, "pw");
    AddNode(41, 40, rom, 1);
    StartOnline();
    Farm("rate a " + rom + " 53 7");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(41) >= 2; }));
    // Pulses on B alone store nothing (no row for a count A of 0); they wait for the next A.
    Farm("rate a " + rom + " 0 11");
    ASSERT_TRUE(WaitUntil([&] {
        Ledger l = ReadLedger("a", rom);
        return l.currentA == 0 && StoredA(41) == l.ReadA();  // the last A read is stored, too
    }));
    int64_t rows = RowsA(41);
    int64_t clearedB = ReadLedger("a", rom).clearedB;
    ASSERT_TRUE(WaitUntil([&] { return ReadLedger("a", rom).clearedB >= clearedB + 11; }));
    EXPECT_EQ(RowsA(41), rows);
    Farm("pulses a " + rom + " 5 0");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(41) > rows; }));
    Farm("rate a " + rom + " 97 0");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(41) >= rows + 3; }));
    ExpectEveryReadPulseStored("a", rom, 41);
    Stop();
}

TEST_F(OwCounters, AFailedStoreKeepsItsCountsForTheNextRow) {
    int port = Adapter("a");
    std::string rom = Farm("counter a 32 0 0");
    AddController(50, port, "");
    AddNode(51, 50, rom, 1);
    StartOnline();
    Farm("rate a " + rom + " 41 3");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(51) >= 2; }));
    // The stores fail while the device is read and cleared: each is a failed read.
    Gate(51, 1);
    int64_t cleared = ReadLedger("a", rom).clearedA;
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9805, 51) >= 1; }, 10000));
    ASSERT_TRUE(WaitUntil([&] { return ReadLedger("a", rom).clearedA > cleared + 41; }));
    int64_t rows = RowsA(51);
    Gate(51, 0);
    ASSERT_TRUE(WaitUntil([&] { return RowsA(51) > rows; }));
    ExpectEveryReadPulseStored("a", rom, 51);
    Stop();
}

TEST_F(OwCounters, ADatabaseLostDuringAStoreLosesNoPulse) {
    int port = Adapter("a", "password=pw");
    std::string rom = Farm("counter a 33 0 0");
    AddController(60, port, "pw");
    AddNode(61, 60, rom, 1);
    StartOnline();
    Farm("rate a " + rom + " 61 5");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(61) >= 2; }));
    // A store is in flight on the server (the device already cleared) when the
    // service's attachment is cut.
    Gate(61, 2);
    ASSERT_TRUE(WaitUntil([&] { return Count("SELECT COUNT(*) FROM E2E_SEEN WHERE NODE_ID = 61") >= 1; }));
    int64_t rows = RowsA(61);
    Db().DisconnectOthers();
    Gate(61, 0);
    // The service connects again, and the next row holds what the lost store had.
    ASSERT_TRUE(WaitUntil([&] { return RowsA(61) > rows; }, 20000)) << "no row after the database came back";
    // the lost store counted as a failed read
    EXPECT_TRUE(WaitUntil([&] { return LogRows(9805, 61) == 1; }, 5000));
    ExpectEveryReadPulseStored("a", rom, 61);
    Stop();
}

TEST_F(OwCounters, ALostCoreConnectionLosesNoPulse) {
    int port = Adapter("a", "password=pw");
    std::string rom = Farm("counter a 34 0 0");
    AddController(70, port, "pw");
    AddNode(71, 70, rom, 1);
    StartOnline();
    Farm("rate a " + rom + " 47 9");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(71) >= 2; }));
    // Counts read while the stores fail are held when the core goes and the
    // next login reloads every object.
    Gate(71, 1);
    int64_t cleared = ReadLedger("a", rom).clearedA;
    ASSERT_TRUE(WaitUntil([&] { return ReadLedger("a", rom).clearedA > cleared + 47 && LogRows(9805, 71) >= 1; }));
    int64_t rows = RowsA(71);
    core_.CloseAbruptly();
    ASSERT_TRUE(WaitUntil([&] { return core_.Logins().size() == 1 && !core_.Connected(); }, 5000));
    Gate(71, 0);
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 2, 30000)) << "no second login";
    ASSERT_TRUE(WaitUntil([&] { return RowsA(71) > rows; }));
    ExpectEveryReadPulseStored("a", rom, 71);
    Stop();
}

// Counts that earlier stores could not hold are not dropped at a stop: one
// last store takes them, and what still cannot be stored is named in the
// service log with its node and counts. The adapter is silent before the
// stop, so no poll can store them on the way.
TEST_F(OwCounters, AStopStoresTheCarriedCountsOrNamesThem) {
    int port = Adapter("a");
    std::string stored = Farm("counter a 35 0 0"), refused = Farm("counter a 36 0 0");
    AddController(80, port, "", 2);  // the adapter falls silent: found within its read time-out
    AddNode(81, 80, stored, 1);
    AddNode(82, 80, refused, 1);
    StartOnline(1000, true);
    Farm("rate a " + stored + " 43 7");
    Farm("rate a " + refused + " 31 5");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(81) >= 2 && RowsA(82) >= 2; }));
    // The stores fail: what each poll reads (and clears) is carried.
    Gate(81, 1);
    Gate(82, 1);
    int64_t cleared81 = ReadLedger("a", stored).clearedA, cleared82 = ReadLedger("a", refused).clearedA;
    ASSERT_TRUE(WaitUntil([&] {
        return LogRows(9805, 81) >= 1 && LogRows(9805, 82) >= 1 && ReadLedger("a", stored).clearedA > cleared81 &&
               ReadLedger("a", refused).clearedA > cleared82;
    }));
    // Every pulse read: nothing left on the devices, all of it carried by the service.
    Farm("rate a " + stored + " 0 0");
    Farm("rate a " + refused + " 0 0");
    ASSERT_TRUE(WaitUntil([&] {
        Ledger s1 = ReadLedger("a", stored), s2 = ReadLedger("a", refused);
        return s1.currentA == 0 && s1.currentB == 0 && s2.currentA == 0 && s2.currentB == 0;
    }));
    Farm("fault a silence");
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9800, 80) >= 1; }, 20000)) << "the adapter never went offline";
    Gate(81, 0);
    Stop();

    Ledger l81 = ReadLedger("a", stored), l82 = ReadLedger("a", refused);
    EXPECT_EQ(StoredA(81), l81.ReadA());
    EXPECT_EQ(StoredB(81), l81.ReadB());
    const int64_t lostA = l82.ReadA() - StoredA(82), lostB = l82.ReadB() - StoredB(82);
    EXPECT_GT(lostA, 0);
    EXPECT_EQ(OutputCount("Counter pulses of node 82 could not be stored at the stop: " + std::to_string(lostA) +
                          " on counter A, " + std::to_string(lostB) + " on counter B"),
              1u);
    EXPECT_EQ(OutputCount("Counter pulses of node 81"), 0u);
}

// The database attachment is cut while counts are carried, and the stop is
// the service's first use of the database since: the stop connects again
// for them rather than naming them lost.
TEST_F(OwCounters, AStopAfterTheAttachmentWasCutStoresTheCarriedCounts) {
    int port = Adapter("a");
    std::string rom = Farm("counter a 37 0 0");
    AddController(90, port, "", 2);
    AddNode(91, 90, rom, 1);
    StartOnline(1000, true);
    Farm("rate a " + rom + " 43 7");
    ASSERT_TRUE(WaitUntil([&] { return RowsA(91) >= 2; }));
    Gate(91, 1);
    int64_t cleared = ReadLedger("a", rom).clearedA;
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9805, 91) >= 1 && ReadLedger("a", rom).clearedA > cleared; }));
    Farm("rate a " + rom + " 0 0");
    ASSERT_TRUE(WaitUntil([&] {
        Ledger l = ReadLedger("a", rom);
        return l.currentA == 0 && l.currentB == 0;
    }));
    Farm("fault a silence");
    ASSERT_TRUE(WaitUntil([&] { return LogRows(9800, 90) >= 1; }, 20000)) << "the adapter never went offline";
    Gate(91, 0);
    const int64_t storedBefore = StoredA(91);
    Db().DisconnectOthers();
    Stop();

    Ledger l = ReadLedger("a", rom);
    EXPECT_LT(storedBefore, l.ReadA()) << "no count was carried to the stop";
    EXPECT_EQ(StoredA(91), l.ReadA());
    EXPECT_EQ(StoredB(91), l.ReadB());
    EXPECT_EQ(OutputCount("Counter pulses of node 91"), 0u);
}

}  // namespace
}  // namespace vorlak::owe2e
