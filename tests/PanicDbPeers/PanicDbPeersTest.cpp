// The operator and the foreign log writer on the real server: rows they
// write, what another attachment sees while a transaction is held open, and
// the acceptance of alarms.
#include <gtest/gtest.h>

#include <algorithm>

#include "testdb/PanicDbPeers.h"
#include "testdb/TestDatabaseSuite.h"

namespace vorlak::testdb {
namespace {

class PanicDbPeersTest : public DatabaseSuite {
protected:
    bool Visible(int64_t id) {
        return !Db().Query("SELECT ID FROM LOG WHERE ID = " + std::to_string(id)).empty();
    }
};

TEST_F(PanicDbPeersTest, WrittenAlarmRowIsOpenUntilAccepted) {
    ForeignLogWriter writer(Db());
    LogRow row;
    row.eventCode = 9700;
    row.objectId = 12;
    row.parentObjectId = 30;
    row.param1 = "Fire 'east' wing";
    row.alarms = true;
    int64_t id = writer.Write(row);
    auto rows = Db().Query("SELECT COMPONENT_ID, EVENT_CODE, OBJECT_ID, PARENT_OBJECT_ID, PARAM1, USER_ID FROM LOG "
                           "WHERE ID = " + std::to_string(id));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "5");
    EXPECT_EQ(rows[0][1], "9700");
    EXPECT_EQ(rows[0][2], "12");
    EXPECT_EQ(rows[0][3], "30");
    EXPECT_EQ(rows[0][4], "Fire 'east' wing");
    EXPECT_EQ(rows[0][5], std::nullopt);
    auto open = OpenAlarms(Db());
    EXPECT_NE(std::find(open.begin(), open.end(), id), open.end());

    // a row of a code that needs no acceptance has no ALARMS row
    LogRow plain;
    plain.eventCode = 11;
    plain.alarms = true;
    int64_t plainId = writer.Write(plain);
    EXPECT_GT(plainId, id);
    EXPECT_TRUE(Db().Query("SELECT 1 FROM ALARMS WHERE EVENT_ID = " + std::to_string(plainId)).empty());

    AlarmOperator op(Db(), 42);
    op.Accept(id);
    auto accepted = Db().Query("SELECT ACCEPT_USER_ID, ACCEPT_TIME FROM ALARMS WHERE EVENT_ID = " + std::to_string(id));
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0][0], "42");
    EXPECT_TRUE(accepted[0][1].has_value());  // stamped by the table's trigger
    open = OpenAlarms(Db());
    EXPECT_EQ(std::find(open.begin(), open.end(), id), open.end());

    // a second acceptance by someone else changes nothing
    AlarmOperator other(Db(), 43);
    other.Accept(id);
    EXPECT_EQ(Db().Scalar("SELECT ACCEPT_USER_ID FROM ALARMS WHERE EVENT_ID = " + std::to_string(id)), "42");
}

TEST_F(PanicDbPeersTest, HeldTransactionLeavesAGapBelowALaterCommit) {
    ForeignLogWriter slow(Db());
    ForeignLogWriter fast(Db());
    LogRow row;
    row.eventCode = 9700;
    row.alarms = true;
    row.param1 = "held";
    slow.BeginHeld();
    EXPECT_TRUE(slow.Holding());
    int64_t heldId = slow.WriteHeld(row);
    row.param1 = "quick";
    int64_t laterId = fast.Write(row);
    EXPECT_GT(laterId, heldId);
    // others see the later row but not the held one
    EXPECT_TRUE(Visible(laterId));
    EXPECT_FALSE(Visible(heldId));
    slow.CommitHeld();
    EXPECT_FALSE(slow.Holding());
    EXPECT_TRUE(Visible(heldId));
    auto open = OpenAlarms(Db());
    EXPECT_NE(std::find(open.begin(), open.end(), heldId), open.end());

    // a held row rolled back never appears
    slow.BeginHeld();
    int64_t gone = slow.WriteHeld(row);
    slow.RollbackHeld();
    EXPECT_FALSE(Visible(gone));
    EXPECT_THROW(slow.WriteHeld(row), DatabaseError);
    slow.BeginHeld();
    EXPECT_THROW(slow.Write(row), DatabaseError);
    slow.RollbackHeld();
}

TEST_F(PanicDbPeersTest, AcceptAllAndUsers) {
    ForeignLogWriter writer(Db());
    LogRow row;
    row.eventCode = 9700;
    row.alarms = true;
    writer.Write(row);
    writer.Write(row);
    EXPECT_FALSE(OpenAlarms(Db()).empty());
    AlarmOperator(Db(), 7).AcceptAll();
    EXPECT_TRUE(OpenAlarms(Db()).empty());

    AddUser(Db(), 100, "E-1001", "Jonas Jonaitis", 30);
    AddUser(Db(), 101, "E-'2'", "Ona", std::nullopt, false);
    auto users = Db().Query("SELECT ID, EMPLOYEE_NUMBER, DEPARTMENT_ID, VALID FROM USERS WHERE ID >= 100 ORDER BY ID");
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0][1], "E-1001");
    EXPECT_EQ(users[0][2], "30");
    EXPECT_EQ(users[0][3], "1");
    EXPECT_EQ(users[1][1], "E-'2'");
    EXPECT_EQ(users[1][2], std::nullopt);
    EXPECT_EQ(users[1][3], "0");
}

TEST_F(PanicDbPeersTest, AreaDrawingsAndStationRows) {
    std::string small = std::string("\x00\x01\xFFmap", 6);
    std::string big(2 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 31) >> 3);
    AddAreaDrawing(Db(), 20, "Hall", small, 3);
    AddAreaDrawing(Db(), 21, "Yard", big, 1);
    auto rows = Db().Query("SELECT OBJECT_ID, DRAWING_DATA, DRAWING_VERSION FROM SYS_AREAS ORDER BY OBJECT_ID");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1], small);
    EXPECT_EQ(rows[0][2], "3");
    EXPECT_TRUE(rows[1][1] == big);
    AddAreaDrawing(Db(), 22, "Empty", "", 0);
    EXPECT_EQ(Db().Scalar("SELECT OCTET_LENGTH(DRAWING_DATA) FROM SYS_AREAS WHERE OBJECT_ID = 22"), "0");

    StationRow good;
    good.id = 500;
    good.name = "Station 1 (10.0.0.5)";
    good.departmentId = 30;
    good.stationIdx = 1;
    good.preventExit = true;
    std::string status = std::string("\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 21);
    AddStationRow(Db(), good, status);
    StationRow damaged;
    damaged.id = 501;
    damaged.name = "B";
    damaged.enabled = false;
    damaged.description = "it's broken";
    damaged.stationIdx = 2;
    AddStationRow(Db(), damaged, std::string("\x03\xFF", 2));
    StationRow none;
    none.id = 502;
    none.name = "C";
    none.stationIdx = 3;
    AddStationRow(Db(), none, std::nullopt);
    auto st = Db().Query("SELECT ID, ENABLED, DESCRIPTION, DEPARTMENT_ID, STATION_IDX, PREVENT_EXIT, LAST_STATUS "
                         "FROM VW_PA_LIGHT_CLIENTS ORDER BY ID");
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st[0][3], "30");
    EXPECT_EQ(st[0][5], "1");
    EXPECT_EQ(st[0][6], status);
    EXPECT_EQ(st[1][1], "0");
    EXPECT_EQ(st[1][2], "it's broken");
    EXPECT_EQ(st[1][6], std::string("\x03\xFF", 2));
    EXPECT_EQ(st[2][3], std::nullopt);
    EXPECT_EQ(st[2][6], std::nullopt);
    // a second row with the same id fails and leaves nothing half-written
    EXPECT_THROW(AddAreaDrawing(Db(), 20, "Again", small, 4), DatabaseError);
    EXPECT_EQ(Db().Scalar("SELECT NAME FROM SYS_AREAS WHERE OBJECT_ID = 20"), "Hall");
}

}  // namespace
}  // namespace vorlak::testdb
