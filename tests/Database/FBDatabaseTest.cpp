// The Firebird layer on a real server: transactions, parameters, fields,
// blobs, error texts, information items and connecting.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "DBTestSupport.h"
#include "Foundation/CodePage.h"
#include "Foundation/DateTime.h"

namespace vorlak {
namespace {

using dbtest::DatabaseTest;
using dbtest::OpenDatabase;

// ---- transaction parameter blocks ------------------------------------------

TEST(TransactionParams, ReadAndWriteBlocksHoldExactlyTheListedItems) {
    // BuildTPB turns the Params names into one byte each after the version byte. The read and
    // write blocks list their last two items in opposite orders. An unknown name such as "bogus"
    // makes BuildTPB throw EDatabaseError.
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TDatabase db;
    // isc_tpb_version3 3, read 8, write 9, nowait 7, read_committed 15, rec_version 17
    TTransactionPtr r = NewTransaction(&db);
    EXPECT_EQ(r->BuildTPB(), (std::vector<char>{3, 8, 7, 17, 15}));
    TTransactionPtr w = NewWriteTransaction(&db);
    EXPECT_EQ(w->BuildTPB(), (std::vector<char>{3, 9, 7, 15, 17}));
    w->Params = {"bogus"};
    EXPECT_THROW(w->BuildTPB(), EDatabaseError);
}

// Without a default database, each helper that needs one throws EBugCheckError instead of using
// null; the message names the function.
TEST(TransactionParams, NoDatabaseAtAllIsABugCheck) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    SetDefaultDatabase(nullptr);
    try {
        NewTransaction();
        FAIL();
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: NewTransaction: DefaultDatabase not assigned!");
    }
    EXPECT_THROW(NewWriteTransaction(), EBugCheckError);
    EXPECT_THROW(NewQuery(), EBugCheckError);
    EXPECT_THROW(PrepareQuery("select 1 from rdb$database"), EBugCheckError);
    EXPECT_THROW(GenId("G", 0), EBugCheckError);
}

// ---- the two transaction modes, seen from a second attachment ---------------

class TransactionModes : public DatabaseTest {
protected:
    // Row COMPONENT 200 starts with VAL_INT 1. A second attachment, "Other", is opened so the
    // tests can see how one attachment's open transactions affect the other.
    void SetUp() override {
        DatabaseTest::SetUp();
        Tdb().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_INT) VALUES (200, 'x', 1)");
        other_ = OpenDatabase(Tdb(), "Other");
    }
    // The second attachment is closed before the base teardown runs.
    void TearDown() override {
        other_->Close();
        other_.reset();
        DatabaseTest::TearDown();
    }
    // The query is freed with false, so the reader transaction stays open between reads; the test
    // checks that it is still active after the first read.
    int32_t ReadValue(const TTransactionPtr& t) {
        TQueryPtr q = PrepareQuery("select VAL_INT from SYS_PROPERTIES where COMPONENT = 200", t);
        q->ExecQuery();
        int32_t v = q->FieldByName("VAL_INT").AsInteger();
        FreeQuery(q, false);
        return v;
    }
    std::unique_ptr<TDatabase> other_;
};

// PrepareQuery without a transaction uses a read transaction, so the update is refused with
// isc_read_only_trans.
TEST_F(TransactionModes, WriteInReadTransactionFails) {
    TQueryPtr q = PrepareQuery("update SYS_PROPERTIES set VAL_INT = 2 where COMPONENT = 200");
    try {
        q->ExecQuery();
        FAIL() << "a read transaction wrote";
    } catch (const EFBError& e) {
        EXPECT_TRUE(e.HasCode(isc_read_only_trans)) << e.what();
    }
    FreeQuery(q, true);
}

// Both transactions are nowait, so the second writer gets a conflict error immediately; the server
// may report it as a lock conflict or as an update conflict.
TEST_F(TransactionModes, LockConflictFailsAtOnce) {
    TQueryPtr mine = PrepareWriteQuery("update SYS_PROPERTIES set VAL_INT = 2 where COMPONENT = 200");
    mine->ExecQuery();  // uncommitted
    TQueryPtr theirs = PrepareQuery("update SYS_PROPERTIES set VAL_INT = 3 where COMPONENT = 200",
                                    NewWriteTransaction(other_.get()));
    // with "wait" this would block until the first transaction ends
    try {
        theirs->ExecQuery();
        FAIL() << "no lock conflict";
    } catch (const EFBError& e) {
        EXPECT_TRUE(e.HasCode(isc_lock_conflict) || e.HasCode(isc_update_conflict)) << e.what();
    }
    FreeQuery(theirs, true);
    FreeQuery(mine, true);
}

// The other attachment updates to 5 without committing. The reader sees the last committed value
// 1, then 5 within the same transaction once the writer commits.
TEST_F(TransactionModes, UncommittedForeignChangeReadsAsLastCommittedValue) {
    TQueryPtr theirs = PrepareQuery("update SYS_PROPERTIES set VAL_INT = 5 where COMPONENT = 200",
                                    NewWriteTransaction(other_.get()));
    theirs->ExecQuery();
    TTransactionPtr reader = NewTransaction();
    EXPECT_EQ(ReadValue(reader), 1);  // record versions: no wait, no conflict
    CommitTransaction(theirs->Transaction());
    EXPECT_TRUE(reader->Active());
    EXPECT_EQ(ReadValue(reader), 5);  // read committed: the same transaction sees the commit
    CommitTransaction(reader);
    FreeQuery(theirs, true);
}

// ---- fields as Variants ------------------------------------------------------------

struct FieldCase {
    const char* expr;
    VarType type;
    const char* text;  // AsString of the value
};

// gtest uses PrintTo to show each case by its SQL expression in test names and failure output.
void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.expr; }

class FieldTypes : public DatabaseTest, public ::testing::WithParamInterface<FieldCase> {};

// Text is compared only for cases that give one; the others check the Variant kind alone.
TEST_P(FieldTypes, ValueKindAndText) {
    const FieldCase& c = GetParam();
    TQueryPtr q = PrepareQuery(std::string("select ") + c.expr + " as F from rdb$database");
    q->ExecQuery();
    ASSERT_FALSE(q->Eof());
    Variant v = q->FieldByName("F").AsVariant();
    EXPECT_EQ(v.Type(), c.type) << c.expr;
    if (c.text) {
        EXPECT_EQ(v.AsString(), c.text) << c.expr;
    }
    FreeQuery(q, true);
}

// numeric(9,2) maps to varCurrency and numeric(18,6) to varDouble. char(4) keeps its trailing
// padding, and a text blob comes back as varString.
INSTANTIATE_TEST_SUITE_P(
    Cases, FieldTypes,
    ::testing::Values(FieldCase{"cast(-7 as smallint)", varSmallint, "-7"},
                      FieldCase{"cast(123456 as integer)", varInteger, "123456"},
                      FieldCase{"cast(9000000000 as bigint)", varInt64, "9000000000"},
                      FieldCase{"cast(12.5 as numeric(9,2))", varCurrency, nullptr},
                      FieldCase{"cast(1.5 as numeric(18,6))", varDouble, nullptr},
                      FieldCase{"cast(2.5 as float)", varSingle, nullptr},
                      FieldCase{"cast(3.25 as double precision)", varDouble, nullptr},
                      FieldCase{"cast('2017-02-11 18:00:00' as timestamp)", varDate, nullptr},
                      FieldCase{"cast('abc' as varchar(10))", varString, "abc"},
                      FieldCase{"cast('ab' as char(4))", varString, "ab  "},
                      FieldCase{"true", varBoolean, nullptr},
                      FieldCase{"cast(null as integer)", varNull, nullptr},
                      FieldCase{"cast('blob text' as blob sub_type 1)", varString, "blob text"}));

// Date values count days from 1899-12-30, with the time of day as a fraction. 2017-02-11 is day
// 42777, and 18:00 adds 0.75. A bare time is only the fraction, so 06:00 gives 0.25. 1899-12-29
// 06:00 is -1 day minus 0.25, which gives -1.25.
TEST_F(DatabaseTest, NumericAndDateValuesConvert) {
    TQueryPtr q = PrepareQuery(
        "select cast(12.5 as numeric(9,2)) N, cast(1.000001 as numeric(18,6)) M, cast('2017-02-11 18:00:00' as timestamp) T, "
        "cast('2017-02-11' as date) D, cast('06:00:00' as time) TM, cast('1899-12-29 06:00' as timestamp) OLD from rdb$database");
    q->ExecQuery();
    EXPECT_DOUBLE_EQ(q->FieldByName("N").AsDouble(), 12.5);
    EXPECT_DOUBLE_EQ(q->FieldByName("M").AsDouble(), 1.000001);
    EXPECT_DOUBLE_EQ(q->FieldByName("T").AsDateTime(), 42777.75);
    EXPECT_DOUBLE_EQ(q->FieldByName("D").AsDateTime(), 42777.0);
    EXPECT_DOUBLE_EQ(q->FieldByName("TM").AsDateTime(), 0.25);
    // before 1899-12-30: negative days, positive time of day
    EXPECT_DOUBLE_EQ(q->FieldByName("OLD").AsDateTime(), -1.25);
    FreeQuery(q, true);
}

// The unquoted alias A is found by "a"; the quoted alias keeps its lowercase name. An unknown name
// or an index past the last field throws EDatabaseError.
TEST_F(DatabaseTest, FieldByNameAndIndexAndMissingField) {
    TQueryPtr q = PrepareQuery("select 1 as A, 2 as \"b\" from rdb$database");
    q->ExecQuery();
    EXPECT_EQ(q->FieldCount(), 2);
    EXPECT_EQ(q->Fields(1).AsInteger(), 2);
    EXPECT_EQ(q->FieldByName("a").AsInteger(), 1);
    EXPECT_EQ(q->FieldByName("b").Name(), "b");
    EXPECT_THROW(q->FieldByName("NOPE"), EDatabaseError);
    EXPECT_THROW(q->Fields(2), EDatabaseError);
    FreeQuery(q, true);
}

// RecordCount counts the rows fetched so far. After the loop it is 3, and just after re-execution
// only the first row has been fetched, so it is 1.
TEST_F(DatabaseTest, SelectRowsEofNextAndRecordCount) {
    TQueryPtr q = PrepareQuery("select r from (select 1 r from rdb$database union all select 2 from rdb$database "
                               "union all select 3 from rdb$database) order by 1");
    q->ExecQuery();
    std::vector<int> got;
    while (!q->Eof()) {
        got.push_back(q->Fields(0).AsInteger());
        q->Next();
    }
    EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(q->RecordCount(), 3);
    EXPECT_TRUE(q->IsSelect());
    // executed again (the one-shot statement is prepared anew)
    q->ExecQuery();
    EXPECT_FALSE(q->Eof());
    EXPECT_EQ(q->RecordCount(), 1);
    FreeQuery(q, true);
}

// ---- parameters --------------------------------------------------------------------

TEST_F(DatabaseTest, NamedParametersSetEveryUseAndConvert) {
    // :N appears twice but counts once, so there are 5 parameters. Setting N fills both columns,
    // as the two "42" checks show.
    TQueryPtr q = PrepareWriteQuery(
        "insert into SYS_PROPERTIES (COMPONENT, VAR, VAL_INT, VAL_BOOL, VAL_DATE, VAL_STR) "
        "values (:C, :V, :N, :N, :D, :S)");
    EXPECT_EQ(q->ParamCount(), 5);
    q->ParamByName("c").SetValue(Variant::Of(varSmallint, 201));
    q->ParamByName("V").SetString(Ansi("žąsis"));
    q->ParamByName("N").SetString("42");  // text into an integer parameter: converted by the server
    q->ParamByName("D").SetDateTime(42777.75);
    // Clear sets the parameter to NULL, which reads back as no value in VAL_STR.
    q->ParamByName("S").Clear();
    q->ExecQuery();
    CommitTransaction(q->Transaction());
    FreeQuery(q, true);
    auto rows = Tdb().Query("select VAR, VAL_INT, VAL_BOOL, cast(VAL_DATE as varchar(30)), VAL_STR from SYS_PROPERTIES where COMPONENT = 201");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0][0], Ansi("žąsis"));
    EXPECT_EQ(*rows[0][1], "42");
    EXPECT_EQ(*rows[0][2], "42");
    EXPECT_EQ(rows[0][3]->substr(0, 19), "2017-02-11 18:00:00");
    EXPECT_FALSE(rows[0][4].has_value());
}

// ExecWP assigns values by distinct parameter in order of first appearance: A gets 40, B gets 2.
// The second use of A also receives 40.
TEST_F(DatabaseTest, ExecWPTakesValuesInParameterOrder) {
    TQueryPtr q = PrepareQuery("select cast(:A as integer) + cast(:B as integer) S, cast(:A as integer) X from rdb$database");
    EXPECT_EQ(q->ParamCount(), 2);
    q->ExecWP({Variant(int32_t(40)), Variant(int32_t(2))});
    EXPECT_EQ(q->FieldByName("S").AsInteger(), 42);
    EXPECT_EQ(q->FieldByName("X").AsInteger(), 40);
    EXPECT_THROW(q->ParamByName("C"), EDatabaseError);
    FreeQuery(q, true);
}

// Text the server cannot cast fails with EFBError. A double far beyond the integer range is
// refused with EDatabaseError.
TEST_F(DatabaseTest, BadParameterValueIsAClearError) {
    TQueryPtr q = PrepareQuery("select cast(:A as integer) X from rdb$database");
    q->ParamByName("A").SetString("not a number");
    EXPECT_THROW(q->ExecQuery(), EFBError);
    q->ParamByName("A").SetDouble(1e300);
    EXPECT_THROW(q->ExecQuery(), EDatabaseError);
    FreeQuery(q, true);
}

// ---- blobs -------------------------------------------------------------------------

TEST_F(DatabaseTest, BlobRoundTripWithAllByteValues) {
    // The multiplier 7 is coprime with 256, so i * 7 % 256 goes through every byte value, 0
    // included, many times over the 200000 bytes.
    std::string bytes;
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
    TQueryPtr w = PrepareWriteQuery("update SYS_PROPERTIES set VAL_BLOB = :B where COMPONENT = 8");
    w->ParamByName("B").SetBlob(bytes);
    w->ExecQuery();
    CommitTransaction(w->Transaction());
    FreeQuery(w, true);
    TQueryPtr r = PrepareQuery("select VAL_BLOB from SYS_PROPERTIES where COMPONENT = 8");
    r->ExecQuery();
    EXPECT_EQ(r->Fields(0).AsBlob(), bytes);
    FreeQuery(r, true);
}

// MaxBlobSize caps how much is read. The 1000-byte blob at the limit is returned, and the
// 5000-byte one throws "Blob too large".
TEST_F(DatabaseTest, OversizedBlobIsRefused) {
    Db().MaxBlobSize = 1000;
    TQueryPtr r = PrepareQuery("select cast(lpad('', 5000, 'x') as blob sub_type 0) B, "
                               "cast(lpad('', 1000, 'y') as blob sub_type 0) OK from rdb$database");
    r->ExecQuery();
    EXPECT_EQ(r->FieldByName("OK").AsBlob().size(), 1000u);
    try {
        r->FieldByName("B").AsVariant();
        FAIL();
    } catch (const EDatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("Blob too large"), std::string::npos) << e.what();
    }
    FreeQuery(r, true);
}

// ---- error texts ----------------------------------------------------------------------

TEST_F(DatabaseTest, ErrorTextIsComponentLineThenStatusLines) {
    // A named component gives a first line "Name:", followed by each server status line joined
    // with CRLF. SQLCode is taken from the status.
    TQueryPtr q = NewQuery();
    q->Name = "DataModule1.LoadQuery";
    q->SetSQL("select * from NO_SUCH_TABLE");
    try {
        q->Prepare();
        FAIL();
    } catch (const EFBError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "DataModule1.LoadQuery:\r\n"
                  "Dynamic SQL Error\r\n"
                  "SQL error code = -204\r\n"
                  "Table unknown\r\n"
                  "NO_SUCH_TABLE\r\n"
                  "At line 1, column 15");
        EXPECT_EQ(e.SQLCode(), -204);
    }
    // unnamed (and one-letter) components give no name line
    q->Name = "Q";
    try {
        q->Prepare();
        FAIL();
    } catch (const EFBError& e) {
        // "Dynamic SQL Error" plus CRLF is 19 characters, so this checks that the message starts
        // directly with the first status line.
        EXPECT_EQ(std::string(e.what()).substr(0, 19), "Dynamic SQL Error\r\n");
    }
    FreeQuery(q, true);
}

// A failed login puts the database component's Name line first (23 characters with CRLF), carries
// isc_login and leaves the database disconnected. An unknown connect parameter name throws
// EDatabaseError.
TEST(DatabaseConnect, WrongPasswordNamesTheDatabaseComponent) {
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Empty, "dblayer-pw");
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TDatabase db;
    db.Name = "DataModule1.Database";
    db.DBName = tdb.ConnectionString();
    db.ConnectParams = {"user_name=" + tdb.User(), "password=wrong-password"};
    try {
        db.Open();
        FAIL();
    } catch (const EFBError& e) {
        EXPECT_EQ(std::string(e.what()).substr(0, 23), "DataModule1.Database:\r\n") << e.what();
        EXPECT_TRUE(e.HasCode(isc_login)) << e.what();
    }
    EXPECT_FALSE(db.Connected());
    db.ConnectParams = {"user_name=" + tdb.User(), "bogus=1"};
    EXPECT_THROW(db.Open(), EDatabaseError);
}

// An unreachable server must not keep the caller (and DBLock) for minutes:
// a peer that accepts the TCP connection and never answers.
TEST(DatabaseConnect, ConnectTimeOutEndsTheAttempt) {
    // The socket binds to loopback with port 0, so the OS chooses a free port, which getsockname
    // reads back. After listen, the kernel accepts the client's TCP connection, but nothing on
    // this side ever answers it.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TDatabase db;
    // The connection string takes the form host/port:path, so the client dials the silent
    // listener.
    db.DBName = "127.0.0.1/" + std::to_string(ntohs(a.sin_port)) + ":/tmp/none.fdb";
    db.ConnectParams = {"user_name=SYSDBA", "password=x"};
    // With a timeout of 1 second, Open must fail well inside the 30 seconds the check allows.
    db.ConnectTimeout = 1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(db.Open(), EFBError);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(30));
    ::close(s);
}

// ---- statement type, information items, create and drop -----------------------------

TEST_F(DatabaseTest, StatementTypes) {
    // StatementType is known after prepare alone; none of these statements is executed.
    struct {
        const char* sql;
        TStatementType type;
    } cases[] = {
        {"select 1 from rdb$database", TStatementType::Select},
        {"insert into SYS_PROPERTIES (COMPONENT, VAR) values (1, 'a')", TStatementType::Insert},
        {"update SYS_PROPERTIES set VAL_INT = 1", TStatementType::Update},
        {"delete from SYS_PROPERTIES where 1 = 0", TStatementType::Delete},
        {"execute procedure PR_LOAD_LANGUAGE('lt')", TStatementType::ExecProcedure},
    };
    for (auto& c : cases) {
        TQueryPtr q = PrepareQuery(c.sql);
        EXPECT_EQ(q->StatementType(), c.type) << c.sql;
        FreeQuery(q, true);
    }
}

// After a count(*) scan, the per-table sequential-read counters sum to more than zero.
TEST_F(DatabaseTest, InformationItems) {
    EXPECT_GT(Db().InfoValue(isc_info_num_buffers), 0);
    EXPECT_GT(Db().InfoValue(isc_info_current_memory), 0);
    TQueryPtr q = PrepareQuery("select count(*) from SYS_PROPERTIES");
    q->ExecQuery();
    FreeQuery(q, true);
    auto seq = Db().InfoTableCounts(isc_info_read_seq_count);
    int64_t total = 0;
    for (auto& p : seq) total += p.second;
    EXPECT_GT(total, 0);
}

// CreateDatabase takes its clauses as a list and leaves the database connected. The page size read
// from mon$database confirms the PAGE_SIZE clause took effect. After DropDatabase, opening the
// same path fails.
TEST(DatabaseCreate, CreateWithClausesThenDrop) {
    auto cred = testdb::ServerCredentials();
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TDatabase db;
    // The process id keeps concurrent test runs from sharing a file.
    const std::string path = "/tmp/vorlak-dblayer-create-" + std::to_string(::getpid()) + ".fdb";
    db.DBName = testdb::ServerHost() + ":" + path;
    db.CreateDatabase({"USER '" + cred.User + "'", "PASSWORD '" + cred.Password + "'", "PAGE_SIZE 8192",
                       "DEFAULT CHARACTER SET WIN1257"});
    ASSERT_TRUE(db.Connected());
    TQueryPtr q = PrepareQuery("select mon$page_size from mon$database", NewTransaction(&db));
    q->ExecQuery();
    EXPECT_EQ(q->Fields(0).AsInteger(), 8192);
    FreeQuery(q, true);
    db.DropDatabase();
    EXPECT_FALSE(db.Connected());
    db.ConnectParams = {"user_name=" + cred.User, "password=" + cred.Password};
    EXPECT_THROW(db.Open(), EFBError);  // gone
}

// ---- the lock check --------------------------------------------------------------------

TEST(DBLockCheck, CallersMustHoldTheLock) {
    // With the check on, NewTransaction throws EBugCheckError unless the calling thread itself
    // holds DBLock.
    SetDBLockCheck(true);
    TDatabase db;
    EXPECT_THROW(NewTransaction(&db), EBugCheckError);
    std::thread other([&] {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        EXPECT_NO_THROW(NewTransaction(&db));
    });
    other.join();
    // a lock held by another thread does not count
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    std::thread third([&] { EXPECT_THROW(NewTransaction(&db), EBugCheckError); });
    third.join();
}

}  // namespace
}  // namespace vorlak

namespace vorlak {
namespace {

// ---- semi-trusted contents: clear errors or defaults, never a crash ---------------

TEST_F(DatabaseTest, ValuesOfAnotherTypeGiveClearErrors) {
    // BIG is 2^40, beyond 32 bits, so AsInteger refuses it while AsInt64 returns it. A NULL reads
    // as 0, and the text "12" converts to 12.
    TQueryPtr q = PrepareQuery(
        "select cast('abc' as varchar(5)) S, cast(1099511627776 as bigint) BIG, cast(null as integer) N, "
        "cast('12' as varchar(5)) NUM from rdb$database");
    q->ExecQuery();
    EXPECT_THROW(q->FieldByName("S").AsInteger(), Exception);
    EXPECT_THROW(q->FieldByName("S").AsDateTime(), Exception);
    EXPECT_THROW(q->FieldByName("BIG").AsInteger(), EDatabaseError);  // does not fit 32 bits
    EXPECT_EQ(q->FieldByName("BIG").AsInt64(), 1099511627776LL);
    EXPECT_TRUE(q->FieldByName("N").IsNull());
    EXPECT_EQ(q->FieldByName("N").AsInteger(), 0);
    EXPECT_EQ(q->FieldByName("NUM").AsInteger(), 12);
    FreeQuery(q, true);
}

// FirebirdClientLibraryIn checks dir/lib/libfbclient.so first, then dir/libfbclient.so. It falls
// back to the bare "libfbclient.so.2" when neither file exists or the directory is empty.
TEST(ClientLibrary, InstanceDirectoryLookup) {
    char tmpl[] = "/tmp/vorlak-fbinst-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string d = std::string(tmpl) + "/";
    EXPECT_EQ(FirebirdClientLibraryIn(d), "libfbclient.so.2");  // nothing there
    { FILE* f = std::fopen((d + "libfbclient.so").c_str(), "w"); std::fclose(f); }
    EXPECT_EQ(FirebirdClientLibraryIn(d), d + "libfbclient.so");
    ::mkdir((d + "lib").c_str(), 0755);
    { FILE* f = std::fopen((d + "lib/libfbclient.so").c_str(), "w"); std::fclose(f); }
    EXPECT_EQ(FirebirdClientLibraryIn(d), d + "lib/libfbclient.so");  // the one in lib/ wins
    EXPECT_EQ(FirebirdClientLibraryIn(""), "libfbclient.so.2");
    ::unlink((d + "lib/libfbclient.so").c_str());
    ::unlink((d + "libfbclient.so").c_str());
    ::rmdir((d + "lib").c_str());
    ::rmdir(tmpl);
}

}  // namespace
}  // namespace vorlak
