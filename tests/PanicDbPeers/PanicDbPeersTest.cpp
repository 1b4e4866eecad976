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

}  // namespace
}  // namespace vorlak::testdb
