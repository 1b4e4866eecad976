// Event-log rows written by the service client's log buffer into a fresh
// database on the real Firebird server: runs of rows go out as blocks of
// PR_LOG_EVENT calls, with the same result per row as the one-row statement,
// and a row the procedure refuses takes no other row with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreClient/ServiceClient.h"
#include "testdb/TestDatabaseSuite.h"

using namespace vorlak;

namespace {

// A service client whose log buffer writes into a database the test opened;
// the client's run loop and the core play no part.
struct LogWriter {
    explicit LogWriter(const testdb::TestDatabase& tdb) {
        db.DBName = tdb.ConnectionString();
        db.ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            db.Open();
            SetDefaultDatabase(&db);
        }
        client = std::make_unique<TServiceClient>();
        client->ServiceID = 8;
        client->Database = &db;
        client->OnSvcLogError = [this](const std::string& t) {
            std::lock_guard<std::mutex> g(lock);
            errors.push_back(t);
        };
        client->LogBuffer().BatchTimeout = 600000;  // only the flushes write
        client->LogBuffer().SetOnline(true);
    }
    ~LogWriter() {
        client.reset();
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        SetDefaultDatabase(nullptr);
        db.Close();
    }
    // Writes everything queued as one batch.
    void Flush() { EXPECT_TRUE(client->LogBuffer().FlushNow(60000)); }
    std::vector<std::string> Errors() {
        std::lock_guard<std::mutex> g(lock);
        return errors;
    }

    TDatabase db;
    std::unique_ptr<TServiceClient> client;
    std::mutex lock;
    std::vector<std::string> errors;
};

// A PR_LOG_EVENT row of 14 values with the given text as PARAM1.
std::vector<Variant> Row(const std::string& text) {
    return {Variant(int32_t(8)), Variant(int64_t(-1)), Variant::Null(), Variant::Null(), Variant::Byte(1),
            Variant(int32_t(11)), Variant::Null(), Variant::Null(), Variant(text), Variant::Null(),
            Variant::Null(), Variant::Null(), Variant::Null(), Variant(true)};
}

std::string RowText(int i) { return "row " + std::to_string(i); }

std::vector<std::string> Param1InOrder(testdb::TestDatabase& tdb) {
    std::vector<std::string> out;
    for (const auto& r : tdb.Query("SELECT PARAM1 FROM LOG ORDER BY ID")) out.push_back(r[0].value_or("<null>"));
    return out;
}

class LogWriteTest : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        Db().Execute("DELETE FROM ALARMS");
        Db().Execute("DELETE FROM LOG");
    }
};

// Ways the procedure refuses a row, each for its data.
enum class Refusal { ObjectIdText, LogTimeText, Param1TooLong };

std::vector<Variant> Refused(int i, Refusal how) {
    std::vector<Variant> v = Row(RowText(i));
    switch (how) {
        case Refusal::ObjectIdText: v[6] = Variant("not a number"); break;
        case Refusal::LogTimeText: v[3] = Variant("not a time"); break;
        case Refusal::Param1TooLong: v[8] = Variant(RowText(i) + std::string(4000, 'x')); break;
    }
    return v;
}

struct RefusedCase {
    const char* name;
    int rows;
    std::vector<int> refused;
    Refusal how;
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class LogWriteRefusedTest : public LogWriteTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LogWriteRefusedTest, ARefusedRowIsReportedAndEveryOtherRowWrittenInOrder) {
    const RefusedCase& c = GetParam();
    LogWriter w(Db());
    std::vector<std::string> expected;
    for (int i = 0; i < c.rows; ++i) {
        bool refused = std::find(c.refused.begin(), c.refused.end(), i) != c.refused.end();
        w.client->AddLogRecord(0, refused ? Refused(i, c.how) : Row(RowText(i)));
        if (!refused) expected.push_back(RowText(i));
    }
    w.Flush();
    EXPECT_EQ(Param1InOrder(Db()), expected);
    std::vector<std::string> errors = w.Errors();
    ASSERT_EQ(errors.size(), c.refused.size());
    for (size_t k = 0; k < errors.size(); ++k) {
        EXPECT_EQ(errors[k].rfind("Log buffer failed to write a record: \r\n  Exception class: EFBError\r\n", 0), 0u)
            << errors[k];
        EXPECT_NE(errors[k].find("\r\n  " + RowText(c.refused[k])), std::string::npos) << errors[k];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogWriteRefusedTest,
    ::testing::Values(RefusedCase{"InTheMiddleOfABlock", 300, {150}, Refusal::ObjectIdText},
                      RefusedCase{"FirstAndLastOfTheBatch", 300, {0, 299}, Refusal::LogTimeText},
                      RefusedCase{"TwoInOneBlock", 130, {10, 40}, Refusal::Param1TooLong},
                      RefusedCase{"EveryRowOfABlock", 4, {0, 1, 2, 3}, Refusal::ObjectIdText}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return i.param.name; });

// Rows with the values a service passes, and values that need converting.
std::vector<std::vector<Variant>> EdgeRows() {
    const std::string lithuanian = "\xE0\xE8\xE6\xEB\xE1\xF0\xF8\xFB\xFE";  // ąčęėįšųūž in Windows-1257
    return {
        {Variant(int32_t(8)), Variant(int64_t(-1)), Variant::Null(), Variant::Null(), Variant::Null(),
         Variant(int32_t(11)), Variant::Null(), Variant::Null(), Variant("plain"), Variant::Null(), Variant::Null(),
         Variant::Null(), Variant::Null(), Variant(true)},
        {Variant(int32_t(8)), Variant(int64_t(9007199254740993)), Variant(int32_t(5)),
         Variant::DateTime(45830.123456789), Variant::Byte(3), Variant(int32_t(65535)), Variant(int32_t(-7)),
         Variant(int64_t(2147483647)), Variant(std::string(201, 'y')), Variant(lithuanian), Variant(""),
         Variant("p4"), Variant("p5"), Variant(false)},
        {Variant(int32_t(8)), Variant(int64_t(0)), Variant::Null(), Variant::DateTime(2.75), Variant::Byte(255),
         Variant(int32_t(500)), Variant("42"), Variant(41.6), Variant("'; DROP TABLE LOG; --"), Variant::Null(),
         Variant::Null(), Variant::Null(), Variant::Null(), Variant(int32_t(1))},
        {Variant(int32_t(8)), Variant(int64_t(-1)), Variant(int64_t(-9)), Variant::DateTime(45830.5), Variant::Null(),
         Variant(int32_t(500)), Variant::Null(), Variant::Null(), Variant(std::string(4000, 'z')), Variant::Null(),
         Variant::Null(), Variant::Null(), Variant::Null(), Variant(true)},
    };
}

std::vector<testdb::Row> LogRows(testdb::TestDatabase& tdb) {
    return tdb.Query(
        // The row without a time gets the time of its write.
        "SELECT COMPONENT_ID, USER_ID, TARGET_USER_ID, IIF(PARAM1 = 'plain', NULL, LOG_TIME), PRIORITY, EVENT_CODE, "
        "OBJECT_ID, PARENT_OBJECT_ID, PARAM1, PARAM2, "
        "PARAM3, PARAM4, PARAM5, (SELECT COUNT(*) FROM ALARMS A WHERE A.EVENT_ID = L.ID) FROM LOG L ORDER BY ID");
}

TEST_F(LogWriteTest, BlocksStoreWhatTheOneRowStatementStores) {
    Db().Execute("INSERT INTO ALARM_EVENT_CODES (EVENT_CODE) VALUES (500)");
    std::vector<testdb::Row> oneByOne, inBlocks;
    {
        LogWriter w(Db());
        for (const auto& row : EdgeRows()) {
            w.client->AddLogRecord(0, row);
            w.Flush();  // a batch of one row: the one-row statement
        }
        EXPECT_TRUE(w.Errors().empty());
        oneByOne = LogRows(Db());
        Db().Execute("DELETE FROM ALARMS");
        Db().Execute("DELETE FROM LOG");
        for (const auto& row : EdgeRows()) w.client->AddLogRecord(0, row);
        w.Flush();  // one block of four
        EXPECT_TRUE(w.Errors().empty());
        inBlocks = LogRows(Db());
    }
    Db().Execute("DELETE FROM ALARM_EVENT_CODES WHERE EVENT_CODE = 500");
    ASSERT_EQ(oneByOne.size(), 4u);
    EXPECT_EQ(inBlocks, oneByOne);
    // The values as the procedure stored them, so neither path is wrong in the same way.
    EXPECT_EQ(oneByOne[1][1], std::optional<std::string>("9007199254740993"));
    EXPECT_EQ(oneByOne[1][8], std::optional<std::string>(std::string(200, 'y')));
    EXPECT_EQ(oneByOne[1][9], std::optional<std::string>("\xE0\xE8\xE6\xEB\xE1\xF0\xF8\xFB\xFE"));
    EXPECT_EQ(oneByOne[1][10], std::optional<std::string>(""));
    EXPECT_EQ(oneByOne[2][6], std::optional<std::string>("42"));
    EXPECT_EQ(oneByOne[2][7], std::optional<std::string>("42"));
    EXPECT_EQ(oneByOne[2][8], std::optional<std::string>("'; DROP TABLE LOG; --"));
    EXPECT_EQ(oneByOne[2][13], std::optional<std::string>("1"));  // event 500 raised an alarm row
    EXPECT_FALSE(oneByOne[0][4].has_value());
}

// The server refuses the batch's commit while the connection stays up (a full disk, a commit
// trigger): the transaction does not stay open, the rows stay queued, the refusal is reported
// once, and the rows are stored once the server takes them.
TEST_F(LogWriteTest, ARefusedCommitKeepsTheRowsQueuedAndLeavesNoTransactionOpen) {
    // Commits that would store a LOG row are refused while the gate has a row.
    Db().Execute("CREATE TABLE LOG_GATE (X INTEGER)");
    Db().Execute(
        "CREATE TRIGGER LOG_GATE_COMMIT ON TRANSACTION COMMIT AS DECLARE N INTEGER; BEGIN "
        "IF (EXISTS (SELECT 1 FROM LOG_GATE) AND EXISTS (SELECT 1 FROM LOG)) THEN N = 1 / 0; END");
    struct Drop {
        testdb::TestDatabase& db;
        ~Drop() {
            db.Execute("DROP TRIGGER LOG_GATE_COMMIT");
            db.Execute("DROP TABLE LOG_GATE");
        }
    } drop{Db()};
    Db().Execute("INSERT INTO LOG_GATE VALUES (1)");
    // Write transactions of other attachments still open (idle or running a statement).
    auto openWrites = [] {
        return Db().Query(
            "SELECT COUNT(*) FROM MON$TRANSACTIONS WHERE MON$READ_ONLY = 0 "
            "AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION")[0][0].value_or("?");
    };
    {
        LogWriter w(Db());
        w.client->AddLogRecord(0, Row(RowText(0)));
        w.client->AddLogRecord(0, Row(RowText(1)));
        EXPECT_FALSE(w.client->LogBuffer().FlushNow(60000));
        EXPECT_EQ(w.client->LogBuffer().Count(), 2u) << "the refused rows stay queued";
        EXPECT_EQ(openWrites(), "0");
        EXPECT_TRUE(Param1InOrder(Db()).empty());
        // Refused again: reported once.
        EXPECT_FALSE(w.client->LogBuffer().FlushNow(60000));
        std::vector<std::string> errors = w.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].rfind("Log buffer could not store 2 record(s); they stay queued: \r\n  Exception class: EFBError\r\n", 0),
                  0u)
            << errors[0];
        EXPECT_EQ(openWrites(), "0");

        Db().Execute("DELETE FROM LOG_GATE");
        w.client->AddLogRecord(0, Row(RowText(2)));
        EXPECT_TRUE(w.client->LogBuffer().FlushNow(60000));
        EXPECT_EQ(w.Errors().size(), 1u);
    }
    EXPECT_EQ(Param1InOrder(Db()), (std::vector<std::string>{RowText(0), RowText(1), RowText(2)}));
}

// What the block writer takes from the front of a run.
struct TakeCase {
    const char* name;
    std::vector<int> kinds;  // per record; -1: kind 0 with 13 values
    size_t taken;
};

void PrintTo(const TakeCase& c, std::ostream* os) { *os << c.name; }

class LogBlockTakeTest : public LogWriteTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(LogBlockTakeTest, TakesTheLongestPowerOfTwoOfLeadingRows) {
    const TakeCase& c = GetParam();
    LogWriter w(Db());
    std::vector<TLogBufferRecord> records;
    for (size_t i = 0; i < c.kinds.size(); ++i) {
        TLogBufferRecord r;
        r.Kind = std::max(c.kinds[i], 0);
        r.Values = Row(RowText(int(i)));
        if (c.kinds[i] < 0) r.Values.pop_back();
        records.push_back(std::move(r));
    }
    std::vector<const TLogBufferRecord*> run;
    for (const auto& r : records) run.push_back(&r);
    TLogEventBlockWriter blocks("grp_test_blocks");
    size_t taken = 99;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        TTransactionPtr tr = NewWriteTransaction(&w.db);
        blocks.Write(run, tr, taken);
        CommitTransaction(tr);
        FreeQueries("grp_test_blocks");
    }
    EXPECT_EQ(taken, c.taken);
    std::vector<std::string> expected;
    for (size_t i = 0; i < c.taken; ++i) expected.push_back(RowText(int(i)));
    EXPECT_EQ(Param1InOrder(Db()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogBlockTakeTest,
    ::testing::Values(TakeCase{"LongRunTakesTheLargestBlock", std::vector<int>(300, 0), TLogEventBlockWriter::kMaxRows},
                      TakeCase{"FiveRowsTakeFour", {0, 0, 0, 0, 0}, 4},
                      TakeCase{"AnOwnKindEndsTheRun", {0, 0, 7, 0, 0}, 2},
                      TakeCase{"OneRowIsLeftToTheOneRowStatement", {0, 7, 0}, 0},
                      TakeCase{"ARowOfThirteenValuesEndsTheRun", {0, -1, 0, 0}, 0},
                      TakeCase{"FirstRowOfAnotherKind", {7, 0, 0}, 0}),
    [](const ::testing::TestParamInfo<TakeCase>& i) { return i.param.name; });

// Installations whose procedure differs from ours: the blocks follow its
// parameter types and results, and a block the server will not take gives
// way to smaller ones.
struct ShapeCase {
    const char* name;
    const char* procedure;  // the procedure's text after CREATE OR ALTER PROCEDURE PR_LOG_EVENT
    bool blocks;            // rows still go out in blocks
    bool largestBlock;      // the server takes a block of the largest size
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class LogBlockShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(LogBlockShapeTest, EveryRowIsWrittenWhateverTheProcedure) {
    const ShapeCase& c = GetParam();
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Schema, "logshape");
    tdb.Execute(std::string("CREATE OR ALTER PROCEDURE PR_LOG_EVENT ") + c.procedure);
    const int rows = 300;
    LogWriter w(tdb);
    for (int i = 0; i < rows; ++i) w.client->AddLogRecord(0, Row(RowText(i)));
    w.Flush();
    EXPECT_TRUE(w.Errors().empty());
    std::vector<std::string> expected;
    for (int i = 0; i < rows; ++i) expected.push_back(RowText(i));
    EXPECT_EQ(Param1InOrder(tdb), expected);

    // The writer on its own: calls until it takes a block (or gives blocks up).
    std::vector<TLogBufferRecord> records(300);
    std::vector<const TLogBufferRecord*> run;
    for (auto& r : records) {
        r.Values = Row("again");
        run.push_back(&r);
    }
    TLogEventBlockWriter blocks("grp_test_shape");
    size_t taken = 0;
    int calls = 0;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        TTransactionPtr tr = NewWriteTransaction(&w.db);
        while (taken == 0 && calls < 8) {
            blocks.Write(run, tr, taken);
            ++calls;
        }
        RollbackTransaction(tr);
        FreeQueries("grp_test_shape");
    }
    EXPECT_EQ(taken > 0, c.blocks) << "after " << calls << " calls";
    if (c.blocks) {
        EXPECT_EQ(calls == 1, c.largestBlock) << "taken " << taken << " after " << calls << " calls";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogBlockShapeTest,
    ::testing::Values(
        ShapeCase{"NoResults",
                  "(C SMALLINT, U BIGINT, T BIGINT, LT TIMESTAMP, P SMALLINT, E INTEGER, O INTEGER, PO INTEGER, "
                  "P1 VARCHAR(200), P2 VARCHAR(200), P3 VARCHAR(200), P4 VARCHAR(200), P5 VARCHAR(200), A SMALLINT) "
                  "AS BEGIN INSERT INTO LOG (COMPONENT_ID, EVENT_CODE, PARAM1) VALUES (:C, :E, :P1); END",
                  true, true},
        ShapeCase{"TwoResultsAndWiderTypes",
                  "(C INTEGER, U BIGINT, T BIGINT, LT TIMESTAMP, P INTEGER, E BIGINT, O BIGINT, PO BIGINT, "
                  "P1 VARCHAR(1000) CHARACTER SET UTF8, P2 BLOB SUB_TYPE TEXT, P3 CHAR(10), P4 VARCHAR(10), "
                  "P5 VARCHAR(10), A BOOLEAN) RETURNS (R1 BIGINT, R2 VARCHAR(10)) "
                  "AS BEGIN INSERT INTO LOG (COMPONENT_ID, EVENT_CODE, PARAM1) VALUES (:C, :E, :P1) "
                  "RETURNING ID INTO :R1; R2 = 'x'; END",
                  true, true},
        ShapeCase{"TooBigForTheLargestBlock",
                  "(C SMALLINT, U BIGINT, T BIGINT, LT TIMESTAMP, P SMALLINT, E INTEGER, O INTEGER, PO INTEGER, "
                  "P1 VARCHAR(32765), P2 VARCHAR(32765), P3 VARCHAR(32765), P4 VARCHAR(32765), P5 VARCHAR(32765), "
                  "A SMALLINT) RETURNS (R BIGINT) "
                  "AS BEGIN INSERT INTO LOG (COMPONENT_ID, EVENT_CODE, PARAM1) VALUES (:C, :E, LEFT(:P1, 200)); END",
                  true, false},
        ShapeCase{"FifteenParameters",
                  "(C SMALLINT, U BIGINT, T BIGINT, LT TIMESTAMP, P SMALLINT, E INTEGER, O INTEGER, PO INTEGER, "
                  "P1 VARCHAR(200), P2 VARCHAR(200), P3 VARCHAR(200), P4 VARCHAR(200), P5 VARCHAR(200), A SMALLINT, "
                  "EXTRA INTEGER = 0) AS BEGIN INSERT INTO LOG (COMPONENT_ID, EVENT_CODE, PARAM1) VALUES (:C, :E, :P1); END",
                  false, false}),
    [](const ::testing::TestParamInfo<ShapeCase>& i) { return i.param.name; });

}  // namespace
