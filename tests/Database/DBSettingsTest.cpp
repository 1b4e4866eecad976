// Settings in SYS_PROPERTIES through the global accessor.
#include <gtest/gtest.h>

#include "DBTestSupport.h"

namespace vorlak {
namespace {

using DBSettingsTest = dbtest::DatabaseTest;

// No row exists for "Alarm PGM ID" or "Client alarm sound" under component 8, so each read returns
// the default passed in, whatever it is.
TEST_F(DBSettingsTest, MissingRowAndNullColumnGiveTheDefault) {
    EXPECT_EQ(DBSettingsReadInteger(8, "Alarm PGM ID", -1), -1);
    EXPECT_TRUE(DBSettingsReadBool(8, "Client alarm sound", true));
    EXPECT_FALSE(DBSettingsReadBool(8, "Client alarm sound", false));
    EXPECT_EQ(DBSettingsReadDate(5, "Database version", 0), 0);
    // "Database version" rows hold only a date: an integer read gets the default
    EXPECT_EQ(DBSettingsReadInteger(8, "Database version", 17), 17);
    // The schema's component-8 row holds the date 42777, the value the version check compares
    // against.
    EXPECT_DOUBLE_EQ(DBSettingsReadDate(8, "Database version", 0), 42777.0);
    // Component is kept from the last read, not reset.
    EXPECT_EQ(DBSettings->Component, 8);  // the last component stays set
}

// Only VAL_BOOL = 1 reads as true; 2 yields false even when the default is true.
TEST_F(DBSettingsTest, ReadBoolIsTrueOnlyForOne) {
    Tdb().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_BOOL) VALUES (8, 'one', 1)");
    Tdb().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_BOOL) VALUES (8, 'two', 2)");
    Tdb().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_BOOL) VALUES (8, 'zero', 0)");
    EXPECT_TRUE(DBSettingsReadBool(8, "one", false));
    EXPECT_FALSE(DBSettingsReadBool(8, "two", true));
    EXPECT_FALSE(DBSettingsReadBool(8, "zero", true));
    // the key includes the component
    EXPECT_FALSE(DBSettingsReadBool(9, "one", false));
}

// The write is an UPDATE OR INSERT that sets every value column, so the columns of the other kinds
// become NULL. The commit at close is needed before the test's own connection sees it.
TEST_F(DBSettingsTest, AWriteReplacesTheRowsValueKinds) {
    Tdb().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_BOOL, VAL_STR) VALUES (8, 'Alarm PGM ID', 1, 'x')");
    DBSettingsWriteInteger(8, "Alarm PGM ID", 5);
    DBSettingsClose(true);
    auto rows = Tdb().Query("select VAL_INT, VAL_BOOL, VAL_STR, VAL_DATE from SYS_PROPERTIES "
                            "where COMPONENT = 8 and VAR = 'Alarm PGM ID'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "5");
    EXPECT_FALSE(rows[0][1].has_value());
    EXPECT_FALSE(rows[0][2].has_value());
    EXPECT_FALSE(rows[0][3].has_value());
    EXPECT_EQ(DBSettingsReadInteger(8, "Alarm PGM ID", -1), 5);
    // A NULL VAL_BOOL gives the default, true here.
    EXPECT_TRUE(DBSettingsReadBool(8, "Alarm PGM ID", true));  // its VAL_BOOL is NULL now
}

// Tdb() runs on another attachment, so it counts 0 until the settings' write transaction is
// committed. Close then releases both prepared queries.
TEST_F(DBSettingsTest, WritesAreVisibleToOthersOnlyAfterCloseWithCommit) {
    DBSettingsWriteBool(8, "Client prevent exit", true);
    DBSettingsWriteInteger(8, "Clients drawing area id", 12);
    const char* count = "select count(*) from SYS_PROPERTIES where COMPONENT = 8 and VAR starting with 'Client'";
    EXPECT_EQ(Tdb().Scalar(count), "0");
    DBSettingsClose(true);
    EXPECT_EQ(Tdb().Scalar(count), "2");
    EXPECT_EQ(Tdb().Scalar("select VAL_BOOL from SYS_PROPERTIES where VAR = 'Client prevent exit'"), "1");
    EXPECT_EQ(DBSettings->WriteQuery, nullptr);
    EXPECT_EQ(DBSettings->ReadQuery, nullptr);
}

// Closing without commit rolls both writes back, so component 9 keeps only its version row.
TEST_F(DBSettingsTest, CloseWithoutCommitDiscardsWrites) {
    DBSettingsWriteInteger(9, "Polling", 1);
    DBSettingsWriteBool(9, "Flag", false);
    DBSettingsClose(false);
    EXPECT_EQ(Tdb().Scalar("select count(*) from SYS_PROPERTIES where COMPONENT = 9"), "1");  // the version row only
    // a later write prepares again and works
    DBSettingsWriteInteger(9, "Polling", 2);
    // After close, the next write prepares WriteQuery again.
    DBSettingsClose(true);
    EXPECT_EQ(Tdb().Scalar("select VAL_INT from SYS_PROPERTIES where COMPONENT = 9 and VAR = 'Polling'"), "2");
}

// The server refuses the commit with the connection up: the write transaction does not stay
// open (holding its rows and the server's oldest transaction), and later writes are not carried
// in it, refused with it again and again.
TEST_F(DBSettingsTest, ARefusedCommitLeavesNoWriteOpen) {
    // The commit trigger divides by zero whenever a 'Refused' row exists, so any commit that
    // carries one fails.
    Tdb().Execute(
        "CREATE TRIGGER REFUSE_SETTING ON TRANSACTION COMMIT AS DECLARE N INTEGER; BEGIN "
        "IF (EXISTS (SELECT 1 FROM SYS_PROPERTIES WHERE VAR = 'Refused')) THEN N = 1 / 0; END");
    // An attachment's database triggers are those that existed when it was made.
    std::unique_ptr<TDatabase> later = dbtest::OpenDatabase(Tdb());
    // Only attachments made after the trigger run it, so the settings are pointed at a new
    // attachment.
    SetDefaultDatabase(later.get());
    DBSettingsWriteInteger(9, "Refused", 1);
    // The failed commit throws out of close, yet WriteQuery is still released.
    EXPECT_ANY_THROW(DBSettingsClose(true));
    EXPECT_EQ(DBSettings->WriteQuery, nullptr);
    // No read-write transaction stays open on any attachment other than the test's own.
    EXPECT_EQ(Tdb().Scalar("SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$READ_ONLY = 0 "
                           "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION"),
              "0");
    DBSettingsWriteInteger(9, "Polling", 3);
    // The next write starts a new transaction without the refused row, and its commit succeeds.
    EXPECT_NO_THROW(DBSettingsClose(true));
    // The fixture's database is made the default again before the extra attachment is closed.
    SetDefaultDatabase(db_.get());
    later->Close();
    EXPECT_EQ(Tdb().Scalar("SELECT VAL_INT FROM SYS_PROPERTIES WHERE COMPONENT = 9 AND VAR = 'Polling'"), "3");
    EXPECT_EQ(Tdb().Scalar("SELECT COUNT(*) FROM SYS_PROPERTIES WHERE VAR = 'Refused'"), "0");
}

// Reads reuse one prepared query object for every component, and its transaction is committed
// after each read.
TEST_F(DBSettingsTest, ReadQueryStaysPreparedAcrossReads) {
    EXPECT_DOUBLE_EQ(DBSettingsReadDate(9, "Database version", 0), 45830.0);
    TQueryPtr first = DBSettings->ReadQuery;
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->Transaction()->Active());  // committed after each read
    EXPECT_DOUBLE_EQ(DBSettingsReadDate(3, "Database version", 0), 45241.0);
    EXPECT_EQ(DBSettings->ReadQuery, first);
    EXPECT_TRUE(first->Prepared());
}

TEST_F(DBSettingsTest, StatementTexts) {
    EXPECT_EQ(DBSettings->ReadSQL(),
              "SELECT   VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT, VAL_TS FROM SYS_PROPERTIES WHERE "
              "  COMPONENT = :COMPONENT   AND VAR = :VAR");
    EXPECT_EQ(DBSettings->WriteSQL(),
              "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT) "
              "VALUES(:COMPONENT, :VAR, :VAL_STR, :VAL_DATE, :VAL_BLOB, :VAL_BOOL, :VAL_INT) MATCHING(COMPONENT, VAR)");
}

// Without the fixture, the test holds DBLock itself. With no default database, DBSettings is null
// and a read throws EBugCheckError.
TEST(DBSettingsGlobal, NeedsADefaultDatabase) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    SetDefaultDatabase(nullptr);
    EXPECT_EQ(DBSettings, nullptr);
    EXPECT_THROW(DBSettingsReadInteger(8, "x", 0), EBugCheckError);
    TDatabase db;
    SetDefaultDatabase(&db);
    ASSERT_NE(DBSettings, nullptr);
    EXPECT_EQ(DBSettings->Database, &db);
    TDBSettings* before = DBSettings.get();
    // Setting the same database again keeps the same settings object.
    SetDefaultDatabase(&db);  // the same database: nothing changes
    EXPECT_EQ(DBSettings.get(), before);
    SetDefaultDatabase(nullptr);
}

}  // namespace
}  // namespace vorlak
