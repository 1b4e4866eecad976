// The script runner on a real server: what each kind of statement does, the
// error resolutions, the script-level statements, and scripts that must not
// hang it.
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "DBTestSupport.h"
#include "Database/DBUpdateScript.h"

namespace vorlak {
namespace {

// One call of OnStatement as the fixture records it: statement kind, statement text and the script
// line the statement ends on. Equality compares all three fields, so whole vectors of reports can
// be checked with a single EXPECT_EQ.
struct Reported {
    TFIBParseKind kind;
    std::string sql;
    int32_t line;
    bool operator==(const Reported& o) const { return kind == o.kind && sql == o.sql && line == o.line; }
};
// Lets gtest print a mismatching report as its kind name, line and text, for example "stmtDML @2
// [INSERT INTO T1 VALUES (1)]".
std::ostream& operator<<(std::ostream& os, const Reported& r) {
    return os << ParseKindName(r.kind) << " @" << r.line << " [" << r.sql << "]";
}

// Each test gets a fresh TCustomScript on the fixture's database. It has its own write transaction
// and DML query, and every statement it reports as handled is appended to reported_ in order.
class ScriptRunner : public dbtest::DatabaseTest {
protected:
    void SetUp() override {
        // The base SetUp runs first because Db() must exist before the runner, its transaction and
        // its query are bound to it.
        DatabaseTest::SetUp();
        runner_ = std::make_unique<TCustomScript>();
        runner_->SetDatabase(&Db());
        runner_->Transaction = NewWriteTransaction(&Db());
        runner_->DMLQuery = TQuery::Create(&Db());
        // The handler only records, so reported_ shows which statements the runner reported and in
        // what order, without affecting the run.
        runner_->OnStatement = [this](TCustomScript&, TFIBParseKind k, const std::string& sql, int32_t line) {
            reported_.push_back({k, sql, line});
        };
    }
    void TearDown() override {
        // The runner, with the transaction and query it holds, is destroyed before the base
        // class's TearDown runs.
        runner_.reset();
        DatabaseTest::TearDown();
    }
    // Returns the row count as text, for example "3" for SYS_PROPERTIES in a fresh fixture.
    // Scalar's result is dereferenced, so the query must yield a value.
    std::string Count(const std::string& table) { return *Tdb().Scalar("select count(*) from " + table); }
    bool TableExists(const std::string& name) {
        // The name is pasted into the SQL as is, so it must be given as stored in rdb$relations,
        // for example upper-case "T1" for an unquoted CREATE TABLE T1.
        return Tdb().Scalar("select count(*) from rdb$relations where rdb$relation_name = '" + name + "'") == "1";
    }

    std::unique_ptr<TCustomScript> runner_;
    std::vector<Reported> reported_;
};

// What the runner reports for each statement of a script, without executing
// anything (validating): kinds, texts and the line each ends on.
struct ReportCase {
    // Used both as the printed case label and, after sanitising, as the gtest parameter name.
    const char* name;
    const char* script;
    std::vector<Reported> expected;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ScriptReports : public ScriptRunner, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ScriptReports, KindsTextsAndLines) {
    // In validating mode the runner parses and reports every statement but executes none. The
    // checks below confirm this: T1 is not created and SYS_PROPERTIES keeps its 3 rows.
    runner_->Validating = true;
    runner_->ExecuteScriptText(GetParam().script);
    EXPECT_EQ(reported_, GetParam().expected) << GetParam().name;
    EXPECT_FALSE(TableExists("T1"));  // validating executes nothing
    EXPECT_EQ(Count("SYS_PROPERTIES"), "3");
}

// Statements that span lines are joined with "\r\n" and keep the blank before the terminator.
// Comments before a statement are dropped. SET TERM reports the new terminator, and SET reports
// its text without the SET keyword. The line is the one where the statement ends, for example 4
// for the two-line INSERT.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptReports,
    ::testing::Values(
        ReportCase{"ddl-dml-commit",
                   "CREATE TABLE T1 (A INTEGER);\nINSERT INTO T1 VALUES (1);\ncommit;",
                   {{stmtDDL, "CREATE TABLE T1 (A INTEGER)", 1}, {stmtDML, "INSERT INTO T1 VALUES (1)", 2},
                    {stmtCOMMIT, "commit", 3}}},
        ReportCase{"multi-line statement and comments",
                   "/* head */\n-- line\nINSERT INTO T1\n  VALUES (2) ;\nrollback;",
                   {{stmtDML, "INSERT INTO T1\r\n  VALUES (2) ", 4}, {stmtROLLBACK, "rollback", 5}}},
        ReportCase{"set term",
                   "SET TERM ^ ;\nCREATE PROCEDURE P AS BEGIN END^\nSET TERM ; ^\nSET SQL DIALECT 3;",
                   {{stmtTERM, "^", 1}, {stmtDDL, "CREATE PROCEDURE P AS BEGIN END", 2}, {stmtTERM, ";", 3},
                    {stmtSET, "SQL DIALECT 3", 4}}},
        ReportCase{"last statement without terminator", "DELETE FROM T1", {{stmtDML, "DELETE FROM T1", 1}}}),
    [](const auto& info) {
        // gtest parameter names allow only letters, digits and '_', so every other character
        // becomes '_'. For example "ddl-dml-commit" becomes "ddl_dml_commit".
        std::string n = info.param.name;
        for (char& c : n)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST_F(ScriptRunner, ExecutesDDLProceduresAndDML) {
    // The script holds seven reported statements: CREATE TABLE, SET TERM ^, CREATE PROCEDURE, SET
    // TERM ;, two INSERTs and COMMIT. The procedure doubles its input, so P1(21) inserts 42. The
    // ';' inside 'a;b' and the ':' in the PSQL body must not split or parameterise anything.
    runner_->ExecuteScriptText(
        "CREATE TABLE T1 (A INTEGER, B VARCHAR(10));\n"
        "SET TERM ^ ;\n"
        "CREATE PROCEDURE P1 (X INTEGER) RETURNS (Y INTEGER) AS\n"
        "BEGIN\n"
        "  Y = :X * 2; /* a ':' inside PSQL is no parameter */\n"
        "  SUSPEND;\n"
        "END^\n"
        "SET TERM ; ^\n"
        "INSERT INTO T1 VALUES (1, 'a;b');\n"
        "INSERT INTO T1 SELECT Y, 'p' FROM P1(21);\n"
        "COMMIT;\n");
    EXPECT_EQ(Tdb().Query("select A, B from T1 order by A"),
              (std::vector<testdb::Row>{{"1", "a;b"}, {"42", "p"}}));
    // SET TERM ; ^ has restored the terminator for whatever runs next.
    EXPECT_EQ(runner_->Terminator(), ";");
    EXPECT_EQ(reported_.size(), 7u);
}

TEST_F(ScriptRunner, WithoutCommitTheDMLStaysInTheOpenTransaction) {
    // The script has no COMMIT. The table is visible at once, but the inserted row stays in
    // runner_->Transaction, so the count read through Tdb() is 0.
    runner_->ExecuteScriptText("CREATE TABLE T1 (A INTEGER);\nINSERT INTO T1 VALUES (1);");
    EXPECT_TRUE(TableExists("T1"));     // AutoDDL committed the table at once
    EXPECT_EQ(Count("T1"), "0");        // the row waits for COMMIT
    EXPECT_TRUE(runner_->Transaction->Active());
    // ROLLBACK ends the transaction, so the pending row never becomes visible.
    runner_->ExecuteScriptText("ROLLBACK;");
    EXPECT_FALSE(runner_->Transaction->Active());
    EXPECT_EQ(Count("T1"), "0");
}

TEST_F(ScriptRunner, AutoDDLOffIgnoredFailureThenCommitKeepsEarlierWork) {
    // Every execution error is ignored.
    runner_->OnExecuteError = [](TCustomScript&, const std::string&, const std::string&, int32_t,
                                 TExceptionResolution& r) { r = erIgnore; };
    // With AutoDDL off the first CREATE TABLE waits in the transaction. The duplicate CREATE fails
    // and is ignored, and COMMIT still commits the first one. That leaves three reports: SET,
    // CREATE and COMMIT.
    runner_->ExecuteScriptText(
        "SET AUTODDL OFF;\n"
        "CREATE TABLE T1 (A INTEGER);\n"
        "CREATE TABLE T1 (A INTEGER);\n"  // fails, ignored
        "COMMIT;\n");
    EXPECT_FALSE(runner_->AutoDDL);
    EXPECT_TRUE(TableExists("T1"));
    // the failed statement is not reported as handled
    ASSERT_EQ(reported_.size(), 3u);
    EXPECT_EQ(reported_[2].kind, stmtCOMMIT);
}

TEST_F(ScriptRunner, AutoDDLKeywordCase) {
    // The cases run in sequence on the same runner. A case with a blank before ';' leaves the last
    // token in lower case, so "on ;" is not taken as ON and AutoDDL ends false, while "ON ;" sets
    // it true.
    struct {
        const char* script;
        bool autoDDL;
    } cases[] = {{"SET AUTODDL off;", false}, {"SET AUTODDL on;", true},   // the last token is upper-cased
                 {"SET AUTODDL off;", false}, {"SET AUTODDL on ;", false}, // a blank keeps "on"
                 {"SET AUTODDL ON ;", true}};
    for (auto& c : cases) {
        runner_->ExecuteScriptText(c.script);
        EXPECT_EQ(runner_->AutoDDL, c.autoDDL) << c.script;
    }
}

TEST_F(ScriptRunner, ResolutionsRaiseRetryIgnore) {
    // raise (no handler): the parse pauses and the error reaches the caller;
    // resuming goes on with the next statement
    EXPECT_THROW(runner_->ExecuteScriptText("CREATE TABLE T1 (A INTEGER);\nINSERT INTO NOPE VALUES (1);\n"
                                            "CREATE TABLE T2 (A INTEGER);"),
                 EDatabaseError);
    // A raised error pauses the parser with T2's statement not yet run. SetPaused(false) resumes
    // the parse with the next statement, which creates T2.
    EXPECT_TRUE(runner_->Parser().Paused());
    EXPECT_FALSE(TableExists("T2"));
    runner_->Parser().SetPaused(false);
    EXPECT_TRUE(TableExists("T2"));

    // retry: the handler repairs the cause and the statement runs again
    int calls = 0;
    // The handler repairs the cause through a separate connection, creating T3, and asks for a
    // retry. The INSERT then succeeds, so the handler is called exactly once.
    runner_->OnExecuteError = [&](TCustomScript&, const std::string& error, const std::string& sql, int32_t line,
                                  TExceptionResolution& r) {
        ++calls;
        EXPECT_EQ(sql, "INSERT INTO T3 VALUES (5)");
        EXPECT_EQ(line, 1);
        Tdb().Execute("CREATE TABLE T3 (A INTEGER)");
        r = erRetry;
    };
    runner_->ExecuteScriptText("INSERT INTO T3 VALUES (5);\nCOMMIT;");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(Count("T3"), "1");

    // a handler that always retries does not keep the runner forever
    calls = 0;
    // A handler that always answers retry is called for the first failure and for each of
    // MaxRetries retries, MaxRetries + 1 calls in all. After that the error is thrown.
    runner_->OnExecuteError = [&](TCustomScript&, const std::string&, const std::string&, int32_t,
                                  TExceptionResolution& r) {
        ++calls;
        r = erRetry;
    };
    EXPECT_THROW(runner_->ExecuteScriptText("INSERT INTO NOPE VALUES (1);"), EDatabaseError);
    EXPECT_EQ(calls, TCustomScript::MaxRetries + 1);
}

// A DDL statement that fails only as AutoDDL commits it (a unique index over
// duplicate rows) is its own failure alone: each resolution leaves no
// transaction behind with the failed change in it, retries meet the real error
// again, and the statement after it runs and commits.
struct CommitFailureCase {
    const char* name;
    // Answers are consumed in order, one per offered error. Any offer beyond the list is answered
    // with erRaise.
    std::vector<TExceptionResolution> answers;  // one per error offered, in turn
    bool raises;
};

void PrintTo(const CommitFailureCase& c, std::ostream* os) { *os << c.name; }

class DDLFailingAtCommit : public ScriptRunner, public ::testing::WithParamInterface<CommitFailureCase> {};

TEST_P(DDLFailingAtCommit, IsEndedAndReportedForItsOwnStatement) {
    const CommitFailureCase& c = GetParam();
    struct Offered {
        std::string error, sql;
        int32_t line;
    };
    std::vector<Offered> offered;
    runner_->OnExecuteError = [&](TCustomScript& s, const std::string& error, const std::string& sql, int32_t line,
                                  TExceptionResolution& r) {
        offered.push_back({error, sql, line});
        EXPECT_FALSE(s.DDLTransaction->Active()) << "the failed commit left its transaction open";
        // offered has already grown by one here, so offered.size() - 1 indexes the current answer.
        // For {erRetry, erRetry, erIgnore}, offers 1, 2 and 3 get erRetry, erRetry and erIgnore.
        r = offered.size() <= c.answers.size() ? c.answers[offered.size() - 1] : erRaise;
    };
    const std::string script =
        "CREATE TABLE T1 (A INTEGER);\n"
        "INSERT INTO T1 VALUES (1);\n"
        "INSERT INTO T1 VALUES (1);\n"
        "COMMIT;\n"
        "CREATE UNIQUE INDEX UX1 ON T1 (A);\n"
        "CREATE TABLE U1 (B INTEGER);\n";
    if (c.raises) {
        EXPECT_THROW(runner_->ExecuteScriptText(script), EDatabaseError);
        EXPECT_TRUE(runner_->Parser().Paused());
        EXPECT_FALSE(runner_->DDLTransaction->Active());
        EXPECT_FALSE(TableExists("U1"));
        EXPECT_NO_THROW(runner_->Parser().SetPaused(false));  // resumes with the next statement
    } else {
        EXPECT_NO_THROW(runner_->ExecuteScriptText(script));
    }
    // Each retry meets the same duplicate error and produces one more offer, and an ignore or
    // raise stops the offers. So the number of offers equals the number of answers.
    EXPECT_EQ(offered.size(), c.answers.size());
    for (const Offered& o : offered) {
        EXPECT_EQ(o.sql, "CREATE UNIQUE INDEX UX1 ON T1 (A)");
        EXPECT_EQ(o.line, 5);
        EXPECT_NE(o.error.find("attempt to store duplicate value"), std::string::npos) << o.error;
    }
    EXPECT_TRUE(TableExists("U1"));
    EXPECT_EQ(Tdb().Scalar("select count(*) from rdb$indices where rdb$index_name = 'UX1'"), "0");
    EXPECT_FALSE(runner_->DDLTransaction->Active());
    EXPECT_FALSE(runner_->Transaction->Active());
    ASSERT_FALSE(reported_.empty());
    EXPECT_EQ(reported_.back(), (Reported{stmtDDL, "CREATE TABLE U1 (B INTEGER)", 6}));
    for (const Reported& r : reported_) EXPECT_NE(r.line, 5) << r;  // the failed statement is not reported handled
}

INSTANTIATE_TEST_SUITE_P(Cases, DDLFailingAtCommit,
                         ::testing::Values(CommitFailureCase{"ignore", {erIgnore}, false},
                                           CommitFailureCase{"retry_then_ignore", {erRetry, erRetry, erIgnore}, false},
                                           CommitFailureCase{"retry_then_raise", {erRetry, erRetry, erRaise}, true},
                                           CommitFailureCase{"raise", {erRaise}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScriptRunner, DMLWithoutQueryOrDataSetFails) {
    // No DMLQuery and no DataSet is set, so a DML statement cannot run. It throws EDatabaseError
    // and leaves SYS_PROPERTIES at its 3 rows.
    runner_->DMLQuery.reset();
    EXPECT_THROW(runner_->ExecuteScriptText("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR) VALUES (1, 'x');"),
                 EDatabaseError);
    EXPECT_EQ(Count("SYS_PROPERTIES"), "3");
}

TEST_F(ScriptRunner, DMLWithParametersAsksAndMayPause) {
    int asked = 0;
    // The :C parameter makes the runner ask for values. Setting pause leaves the query prepared
    // but not executed, and stops before COMMIT.
    runner_->OnParamsRequired = [&](TCustomScript&, bool& pause) {
        ++asked;
        pause = true;
    };
    runner_->ExecuteScriptText("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR) VALUES (:C, 'x');\nCOMMIT;");
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(runner_->Parser().Paused());
    EXPECT_TRUE(runner_->DMLQuery->Prepared());
    EXPECT_EQ(Count("SYS_PROPERTIES"), "3");
}

TEST_F(ScriptRunner, DataSetTakesSelects) {
    // With a DataSet set, a SELECT is opened in it. The row for COMPONENT 9 comes from the
    // fixture's content.
    runner_->DataSet = TQuery::Create(&Db());
    runner_->ExecuteScriptText("SELECT VAR FROM SYS_PROPERTIES WHERE COMPONENT = 9;");
    ASSERT_FALSE(runner_->DataSet->Eof());
    EXPECT_EQ(runner_->DataSet->Fields(0).AsString(), "Database version");
}

TEST_F(ScriptRunner, SqlDialectReconnectsOnlyOnChangeAndRefusesNonNumbers) {
    TQueryHandle h;
    // h holds a cached prepared statement. Its Value() drops to 0 once a reconnect has discarded
    // prepared statements.
    GetCachedQuery(h, "select 1 from rdb$database", "");
    // Dialect 3 is already current, so no reconnect happens. Dialect 1 forces a reconnect.
    runner_->ExecuteScriptText("SET SQL DIALECT 3;");
    EXPECT_EQ(h.Value(), 1);  // no reconnect
    runner_->ExecuteScriptText("SET SQL DIALECT 1;");
    EXPECT_EQ(Db().SQLDialect, 1);
    EXPECT_TRUE(Db().Connected());
    EXPECT_EQ(h.Value(), 0);  // the reconnect dropped the prepared statements
    int offered = 0;
    runner_->OnExecuteError = [&](TCustomScript&, const std::string&, const std::string&, int32_t,
                                  TExceptionResolution&) { ++offered; };
    // A non-numeric dialect raises a plain Exception rather than EDatabaseError, and it is never
    // offered to OnExecuteError. The message shows 'X' because the last token before the
    // terminator is upper-cased.
    try {
        runner_->ExecuteScriptText("SET SQL DIALECT x;");
        FAIL();
    } catch (const EDatabaseError&) {
        FAIL() << "not a database error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "'X' is not a valid integer value");
    }
    EXPECT_EQ(offered, 0);
    // Restores dialect 3 so the fixture's database is left as the other tests expect it.
    runner_->ExecuteScriptText("SET SQL DIALECT 3;");
}

TEST_F(ScriptRunner, ConnectGivesParameterLines) {
    const std::string script = "CONNECT '" + Tdb().ConnectionString() + "' USER '" + Tdb().User() + "' PASSWORD '" +
                               Tdb().Password() + "' ROLE 'RDB$ADMIN' ;";
    // CONNECT makes the runner own a new database object, separate from Db(). Each keyword/value
    // pair becomes a parameter line such as "user_name=...". The following statements run on that
    // connection.
    runner_->ExecuteScriptText(script);
    ASSERT_TRUE(runner_->OwnsDatabase());
    TDatabase* db = runner_->Database();
    ASSERT_NE(db, &Db());
    EXPECT_TRUE(db->Connected());
    EXPECT_EQ(db->DBName, Tdb().ConnectionString());
    EXPECT_EQ(db->ConnectParams, (std::vector<std::string>{"user_name=" + Tdb().User(), "password=" + Tdb().Password(),
                                                           "user_role=RDB$ADMIN"}));
    runner_->ExecuteScriptText("CREATE TABLE T9 (A INTEGER);\nINSERT INTO T9 VALUES (9);\nCOMMIT;");
    EXPECT_EQ(Count("T9"), "1");
    // a pair with another keyword repeats the name before it
    EXPECT_THROW(runner_->ExecuteScriptText("CONNECT '" + Tdb().ConnectionString() + "' USER 'a' OTHER 'b' ;"),
                 EDatabaseError);
    // OTHER is not a known keyword, so its value is stored under the preceding name, user_name.
    // The attach then fails.
    EXPECT_EQ(runner_->Database()->ConnectParams, (std::vector<std::string>{"user_name=a", "user_name=b"}));
}

TEST_F(ScriptRunner, CreateAndDropDatabase) {
    // The process id keeps the file name apart between concurrent test runs.
    const std::string path = "/tmp/vorlak-dblayer-runner-" + std::to_string(::getpid()) + ".fdb";
    runner_->ExecuteScriptText("CREATE DATABASE '" + testdb::ServerHost() + ":" + path + "' USER '" + Tdb().User() +
                               "' PASSWORD '" + Tdb().Password() + "' PAGE_SIZE 8192 ;\n"
                               "CREATE TABLE T1 (A INTEGER);\n"
                               "DROP DATABASE;");
    // The runner owns the database it created, and DROP DATABASE leaves it disconnected. The three
    // reports are CREATE, the DDL statement and Drop.
    ASSERT_TRUE(runner_->OwnsDatabase());
    EXPECT_FALSE(runner_->Database()->Connected());
    ASSERT_EQ(reported_.size(), 3u);
    EXPECT_EQ(reported_[0].kind, stmtCREATE);
    EXPECT_EQ(reported_[2].kind, stmtDrop);
}

// Scripts that must end: a comment that never closes, an empty terminator, an
// INPUT of itself.
TEST_F(ScriptRunner, ScriptsThatMustNotHang) {
    std::vector<std::string> errors;
    // Every parse error is recorded and ignored so that the runs go on.
    runner_->OnParseError = [&](TCustomScript&, const std::string& e, const std::string&, int32_t, bool& ignore) {
        errors.push_back(e);
        ignore = true;
    };
    // The unclosed comment runs to the end of the script, swallowing T2's statement and giving one
    // "Invalid Comment" error.
    runner_->ExecuteScriptText("CREATE TABLE T1 (A INTEGER);\n/* never closed\nCREATE TABLE T2 (A INTEGER);");
    EXPECT_EQ(errors, (std::vector<std::string>{"Invalid Comment"}));
    EXPECT_TRUE(TableExists("T1"));
    EXPECT_FALSE(TableExists("T2"));

    const std::string self = "/tmp/vorlak-dblayer-input-" + std::to_string(::getpid()) + ".sql";
    {
        std::ofstream f(self);
        f << "INPUT '" << self << "';\nCREATE TABLE T4 (A INTEGER);\n";
    }
    errors.clear();
    // The outer INPUT reads the file. Its own INPUT of itself is refused once, and both T4 inside
    // the file and T5 after the INPUT still run.
    runner_->ExecuteScriptText("INPUT '" + self + "';\nCREATE TABLE T5 (A INTEGER);");
    ::unlink(self.c_str());
    // the nested INPUT is refused once; the statements after it still run
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("inputs itself"), std::string::npos);
    EXPECT_TRUE(TableExists("T4"));
    EXPECT_TRUE(TableExists("T5"));

    // With an empty terminator the whole text is a single statement.
    runner_->SetTerminator("");
    reported_.clear();
    runner_->ExecuteScriptText("SELECT 1\nFROM RDB$DATABASE\nWHERE 1 = 1");  // one statement: the whole text
    EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(ScriptRunner, StatisticsCountAroundARun) {
    // The statistics counters are filled by a run that both writes and reads.
    runner_->ExecuteScriptText("CREATE TABLE T1 (A INTEGER);\nINSERT INTO T1 SELECT 1 FROM RDB$RELATIONS;\nCOMMIT;\n"
                               "SELECT COUNT(*) FROM T1;");
    EXPECT_GT(runner_->Stats.Fetches, 0);
    EXPECT_GT(runner_->Stats.SeqReads, 0);
    EXPECT_GT(runner_->Stats.Buffers, -1);
    // Entries without '=' are skipped, so 5 + 7 = 12. A non-numeric value such as "2=x" makes the
    // whole sum 0.
    EXPECT_EQ(TFIBScriptStats::SumList({"1=5", "x", "2=7"}), 12);
    EXPECT_EQ(TFIBScriptStats::SumList({"1=5", "2=x"}), 0);
}

// The installation scripts run through our own runner give the same objects
// as the fixture's database built by isql.
TEST(ScriptRunnerOnInstallationScripts, BuildsTheSameSchemaAsIsql) {
    // Two databases are compared: one left empty and filled here by the runner, the other built
    // with the full schema as the reference. DBLock is held while the layer is used.
    SetDBLockCheck(true);
    testdb::TestDatabase empty(testdb::TestDatabase::Content::Empty, "dblayer-runner");
    testdb::TestDatabase reference(testdb::TestDatabase::Content::Schema, "dblayer-ref");
    auto db = dbtest::OpenDatabase(empty);
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TCustomScript runner;
    runner.SetDatabase(db.get());
    runner.Transaction = NewWriteTransaction(db.get());
    runner.DMLQuery = TQuery::Create(db.get());
    for (const std::string& path : testdb::SchemaScripts()) {
        std::ifstream f(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        ASSERT_NO_THROW(runner.ExecuteScriptText(text)) << path;
        // Each installation script must leave the terminator back at ';'.
        EXPECT_EQ(runner.Terminator(), ";") << path;
    }
    // The query is released and the connection closed before the inventory is read through the
    // test database's own connection.
    runner.DMLQuery.reset();
    db->Close();
    // Counts of user relations, procedures, triggers, generators and user fields, plus
    // SYS_PROPERTIES rows, joined with '/'. This gives one string to compare.
    const char* inventory =
        "select (select count(*) from rdb$relations where coalesce(rdb$system_flag, 0) = 0) || '/' || "
        "(select count(*) from rdb$procedures where coalesce(rdb$system_flag, 0) = 0) || '/' || "
        "(select count(*) from rdb$triggers where coalesce(rdb$system_flag, 0) = 0) || '/' || "
        "(select count(*) from rdb$generators where coalesce(rdb$system_flag, 0) = 0) || '/' || "
        "(select count(*) from rdb$relation_fields f join rdb$relations r on r.rdb$relation_name = f.rdb$relation_name "
        " where coalesce(r.rdb$system_flag, 0) = 0) || '/' || (select count(*) from SYS_PROPERTIES) from rdb$database";
    EXPECT_EQ(empty.Scalar(inventory), reference.Scalar(inventory));
}

}  // namespace
}  // namespace vorlak
