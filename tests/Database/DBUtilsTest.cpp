// Cached queries and their handles, one-shot queries, generators, blobs and
// rows into a buffer, on a real server.
#include <gtest/gtest.h>

#include "DBTestSupport.h"
#include "Foundation/BaseProtocol.h"

namespace vorlak {
namespace {

using dbtest::DatabaseTest;

constexpr const char* kSelect1 = "select 1 from rdb$database";
constexpr const char* kSelect2 = "select 2 from rdb$database";

using CachedQueries = DatabaseTest;

// Handles get slot numbers from 1 in order of first use. Freeing a group empties its slots and
// sets their handles to 0. A later query takes a new number (3 here) rather than the freed slot 1,
// so a stale handle value never names a different query.
TEST_F(CachedQueries, HandlesAreSlotNumbersAndAreNotReusedAfterAGroupIsFreed) {
    TQueryHandle a, b, c;
    // a joins group "grp_a" and b joins the empty group name, so freeing "grp_a" must leave b
    // alone.
    TQueryPtr qa = GetCachedQuery(a, kSelect1, "grp_a");
    TQueryPtr qb = GetCachedQuery(b, kSelect2, "");
    EXPECT_EQ(a.Value(), 1);
    EXPECT_EQ(b.Value(), 2);
    // the same owner gets the same query back, without preparing again
    EXPECT_EQ(GetCachedQuery(a, kSelect1, "grp_a"), qa);
    // Only the "grp_a" query goes; b keeps slot 2 and the same query object, as the last checks
    // show.
    FreeQueries("grp_a");
    EXPECT_EQ(a.Value(), 0);
    EXPECT_EQ(FindCachedQuery(1), nullptr);
    // The test still holds qa, so the object outlives its slot, but it reports itself as freed.
    EXPECT_TRUE(qa->Freed());
    GetCachedQuery(c, kSelect1, "grp_c");
    EXPECT_EQ(c.Value(), 3);
    EXPECT_EQ(b.Value(), 2);
    EXPECT_EQ(FindCachedQuery(2), qb);
}

// A handle that already carries an unused number keeps it, and the registry grows to that size
// (5), leaving slots 3 and 4 empty. FindCachedQuery gives null for empty slots and for any number
// outside 1..CachedQuerySlots().
TEST_F(CachedQueries, OwnerKeepingASlotNumberIsStoredThere) {
    TQueryHandle a, b;
    GetCachedQuery(a, kSelect1, "");
    GetCachedQuery(b, kSelect1, "");
    TQueryHandle five(5);
    TQueryPtr q = GetCachedQuery(five, kSelect2, "");
    EXPECT_EQ(five.Value(), 5);
    EXPECT_EQ(CachedQuerySlots(), 5);
    EXPECT_EQ(FindCachedQuery(3), nullptr);
    EXPECT_EQ(FindCachedQuery(4), nullptr);
    EXPECT_EQ(FindCachedQuery(5), q);
    EXPECT_EQ(FindCachedQuery(0), nullptr);
    EXPECT_EQ(FindCachedQuery(-1), nullptr);
    EXPECT_EQ(FindCachedQuery(6), nullptr);
}

// A preset number is honoured only when its slot is free. Slot 1 belongs to a, so the intruder
// gets the next number, 2, and a's query in slot 1 is not replaced.
TEST_F(CachedQueries, ASlotNumberOfAnotherOwnerIsNotTaken) {
    TQueryHandle a;
    TQueryPtr qa = GetCachedQuery(a, kSelect1, "");
    TQueryHandle intruder(1);  // claims a slot it does not own
    TQueryPtr qi = GetCachedQuery(intruder, kSelect2, "");
    EXPECT_NE(qi, qa);
    EXPECT_EQ(intruder.Value(), 2);
    EXPECT_EQ(FindCachedQuery(1), qa);
    EXPECT_EQ(a.Value(), 1);
}

// Once the owner's query is cached, a transaction passed on a later lookup is ignored and the
// query keeps the one it was prepared with.
TEST_F(CachedQueries, FoundQueryKeepsItsTransaction) {
    TQueryHandle h;
    TTransactionPtr first = NewTransaction();
    TQueryPtr q = GetCachedQuery(h, kSelect1, "", first);
    TTransactionPtr other = NewTransaction();
    EXPECT_EQ(GetCachedQuery(h, kSelect1, "", other)->Transaction(), first);
}

// Cached queries carry only qoStartTransaction, so each ExecQuery starts the transaction again
// after the previous commit and the statement stays prepared across the three rounds. One-shot
// queries from PrepareQuery also carry qoFreeHandleAfterExecute.
TEST_F(CachedQueries, CachedQueryStaysPreparedAndStartsItsTransaction) {
    TQueryHandle h;
    TQueryPtr q = GetCachedQuery(h, kSelect1, "");
    EXPECT_EQ(q->Options, unsigned(qoStartTransaction));
    for (int i = 0; i < 3; ++i) {
        q->ExecQuery();
        EXPECT_EQ(q->Fields(0).AsInteger(), 1);
        CommitTransaction(q->Transaction());
        EXPECT_TRUE(q->Prepared());
    }
    TQueryPtr oneShot = PrepareQuery(kSelect1);
    EXPECT_EQ(oneShot->Options, unsigned(qoStartTransaction | qoFreeHandleAfterExecute));
    FreeQuery(oneShot, true);
}

// A cached write query is given a write transaction with the four listed parameters in this order.
// A found write query whose transaction was removed is given a new write transaction, so it can
// still update.
TEST_F(CachedQueries, WriteQueryGetsAWriteTransactionAlsoWhenFoundWithout) {
    TQueryHandle h;
    TQueryPtr q = GetCachedWriteQuery(h, "update SYS_PROPERTIES set VAL_INT = 7 where COMPONENT = 8", "");
    EXPECT_EQ(q->Transaction()->Params, (std::vector<std::string>{"write", "nowait", "read_committed", "rec_version"}));
    q->ExecQuery();
    CommitTransaction(q->Transaction());
    // a found query that lost its transaction gets a write transaction again
    q->SetTransaction(nullptr);
    TQueryPtr again = GetCachedWriteQuery(h, "update SYS_PROPERTIES set VAL_INT = 7 where COMPONENT = 8", "");
    ASSERT_EQ(again, q);
    ASSERT_TRUE(q->Transaction());
    EXPECT_EQ(q->Transaction()->Params.front(), "write");
    EXPECT_NO_THROW(q->ExecQuery());
    CommitTransaction(q->Transaction());
}

// A failed prepare through either lookup leaves the handle at 0 and does not add a slot; the count
// stays at the 1 that a took.
TEST_F(CachedQueries, FailedPreparationLeavesHandleAndRegistryUnchanged) {
    TQueryHandle a;
    GetCachedQuery(a, kSelect1, "");
    TQueryHandle h;
    EXPECT_THROW(GetCachedQuery(h, "select from nowhere", ""), EFBError);
    EXPECT_EQ(h.Value(), 0);
    EXPECT_EQ(CachedQuerySlots(), 1);
    EXPECT_THROW(GetCachedWriteQuery(h, "select from nowhere", ""), EFBError);
    EXPECT_EQ(h.Value(), 0);
    EXPECT_EQ(CachedQuerySlots(), 1);
}

// Group names match exactly and case-sensitively, so "GRP_SVC_CLIENT" survives the first call. The
// empty name then frees every remaining query, whatever its group.
TEST_F(CachedQueries, FreeQueriesTakesOnlyTheExactGroup) {
    TQueryHandle a, b, c;
    GetCachedQuery(a, kSelect1, "grp_svc_client");
    GetCachedQuery(b, kSelect1, "");
    GetCachedQuery(c, kSelect1, "GRP_SVC_CLIENT");
    FreeQueries("grp_svc_client");
    EXPECT_EQ(a.Value(), 0);
    EXPECT_EQ(b.Value(), 2);
    EXPECT_EQ(c.Value(), 3);
    FreeQueries("");
    EXPECT_EQ(b.Value(), 0);
    EXPECT_EQ(c.Value(), 0);
    EXPECT_FALSE(CachedQueriesExist());
    // Once the registry is empty, its before-disconnect hook is gone too; it is registered only
    // while cached queries exist.
    EXPECT_EQ(Db().BeforeDisconnectCount(), 0u);
}

// Closing the database runs the registry's before-disconnect hook. The hook frees every cached
// query and sets each handle to 0, so after reopening the next lookup prepares again from slot 1.
TEST_F(CachedQueries, DisconnectResetsEveryHandleAndNextUsePreparesAgain) {
    TQueryHandle a, b;
    TQueryPtr qa = GetCachedQuery(a, kSelect1, "grp_loadobj");
    GetCachedWriteQuery(b, "update SYS_PROPERTIES set VAL_INT = 1 where COMPONENT = 9", "");
    // Slot 2 is b's write query; executing it without a commit leaves its transaction open across
    // Close.
    FindCachedQuery(2)->ExecQuery();  // leaves an active write transaction
    EXPECT_EQ(Db().BeforeDisconnectCount(), 1u);
    Db().Close();
    EXPECT_EQ(a.Value(), 0);
    EXPECT_EQ(b.Value(), 0);
    EXPECT_FALSE(CachedQueriesExist());
    EXPECT_EQ(Db().BeforeDisconnectCount(), 0u);
    // The shared pointer keeps the query object alive, but its statement is gone, so execution
    // raises EDatabaseError.
    EXPECT_THROW(qa->ExecQuery(), EDatabaseError);  // the caller's old pointer is safe to use
    Db().Open();
    TQueryPtr q = GetCachedQuery(a, kSelect1, "grp_loadobj");
    // The registry was emptied, so numbering starts again at 1.
    EXPECT_EQ(a.Value(), 1);
    q->ExecQuery();
    EXPECT_EQ(q->Fields(0).AsInteger(), 1);
    // the uncommitted write was rolled back
    EXPECT_EQ(Tdb().Scalar("select VAL_INT from SYS_PROPERTIES where COMPONENT = 9"), std::nullopt);
}

// The registry records only slot numbers, so freeing the group after the handle is destroyed
// writes nothing into freed memory.
TEST_F(CachedQueries, OwnerDestroyedBeforeTheRegistryFreesItsQuery) {
    auto owner = std::make_unique<TQueryHandle>();
    GetCachedQuery(*owner, kSelect1, "grp");
    owner.reset();  // the registry holds no pointer into it
    EXPECT_NO_THROW(FreeQueries("grp"));
    EXPECT_EQ(FindCachedQuery(1), nullptr);
}

// FreeQuery with true rolls back the query's active transaction, sets the caller's pointer to null
// and resets the owner's handle. A null pointer is accepted without error.
TEST_F(CachedQueries, FreeQueryEmptiesTheSlotAndRollsBack) {
    TQueryHandle h;
    TQueryPtr q = GetCachedWriteQuery(h, "update SYS_PROPERTIES set VAL_INT = 3 where COMPONENT = 3", "");
    q->ExecQuery();
    TTransactionPtr t = q->Transaction();
    FreeQuery(q, true);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(h.Value(), 0);
    EXPECT_FALSE(t->Active());
    // The update of COMPONENT 3 was rolled back, so the value reads back as nullopt.
    EXPECT_EQ(Tdb().Scalar("select VAL_INT from SYS_PROPERTIES where COMPONENT = 3"), std::nullopt);
    TQueryPtr none;
    EXPECT_NO_THROW(FreeQuery(none, true));
}

// When prepare fails, PrepareQuery frees the query it made. A transaction supplied by the caller
// is neither rolled back nor ended.
TEST_F(DatabaseTest, FailedPrepareQueryFreesWhatItMade) {
    TTransactionPtr mine = NewTransaction();
    mine->StartTransaction();
    EXPECT_THROW(PrepareQuery("select nonsense from", mine), EFBError);
    EXPECT_TRUE(mine->Active());  // a passed transaction is the caller's
    mine->Commit();
}

// ---- generators ------------------------------------------------------------------------

TEST_F(DatabaseTest, GenIdStepsAndReads) {
    // An increment of 0 only reads the current value, giving a base for the relative checks: +1
    // then +10 gives start + 11.
    int64_t start = GenId("GEN_LOG_ID", 0);
    EXPECT_EQ(GenId("GEN_LOG_ID", 1), start + 1);
    EXPECT_EQ(GenId("GEN_LOG_ID", 10), start + 11);
    EXPECT_EQ(GenId("GEN_LOG_ID", 0), start + 11);
    EXPECT_EQ(GenId("GEN_LOG_ID", 0), start + 11);  // increment 0 changes nothing
    TTransactionPtr t = NewTransaction();
    // The name goes into the SQL unquoted, so lowercase finds the same generator, giving start +
    // 12.
    EXPECT_EQ(GenId("gen_log_id", 1, t), start + 12);
    EXPECT_TRUE(t->Active());  // a passed transaction is left to the caller
    t->Commit();
}

// The generator name is placed into the SQL text, so each bad name throws EDatabaseError before
// anything is sent: empty, SQL text, leading digit, quotes, hyphen, space, semicolon and non-ASCII
// bytes. A well-formed name that does not exist reaches the server and fails there with EFBError.
TEST_F(DatabaseTest, GenIdAcceptsOnlyAPlainIdentifier) {
    for (const char* bad : {"", "GEN_LOG_ID, 0) from rdb$database union select 1", "1GEN", "\"GEN\"", "GEN-1",
                            "GEN LOG", "GEN;", "G\xC4\x85"}) {
        EXPECT_THROW(GenId(bad, 1), EDatabaseError) << bad;
    }
    EXPECT_THROW(GenId("NO_SUCH_GENERATOR", 1), EFBError);
    EXPECT_TRUE(IsPlainIdentifier("GEN_SYS_OBJECTS_ID"));
    EXPECT_TRUE(IsPlainIdentifier("g$1"));
}

// ---- blobs and buffers -----------------------------------------------------------------

TEST_F(DatabaseTest, BufferToBlobTakesTheWholeBufferAndBlobToBufferRewinds) {
    TBufferProtocol in;
    in.WriteInteger(0x04030201);
    in.WriteString("abc");
    // BufferToBlob copies from offset 0 whatever the position and leaves the position at the end,
    // as the next check shows.
    in.SetPosition(2);  // the position does not matter
    TQueryPtr w = PrepareWriteQuery("update SYS_PROPERTIES set VAL_BLOB = :B where COMPONENT = 8");
    BufferToBlob(in, w->ParamByName("B"));
    EXPECT_EQ(in.Position(), in.GetSize());
    w->ExecQuery();
    CommitTransaction(w->Transaction());
    FreeQuery(w, true);

    TQueryPtr r = PrepareQuery("select VAL_BLOB from SYS_PROPERTIES where COMPONENT = 8");
    r->ExecQuery();
    TBufferProtocol out;
    // out is pre-filled with ten 0xEE bytes and rewound. BlobToBuffer must write the 4 blob bytes
    // at position 0, keep the other 6 bytes and the size 10, and rewind to 0 afterwards.
    out.WriteBytes(std::string(10, '\xEE'));
    out.SetPosition(0);
    TQueryPtr small = PrepareQuery("select cast(x'01020304' as blob sub_type 0) from rdb$database");
    small->ExecQuery();
    BlobToBuffer(out, small->Fields(0));
    EXPECT_EQ(out.GetSize(), 10);
    EXPECT_EQ(out.Position(), 0);
    EXPECT_EQ(out.Bytes(), std::string("\x01\x02\x03\x04") + std::string(6, '\xEE'));
    TBufferProtocol whole;
    BlobToBuffer(whole, r->Fields(0));
    // Reading the stored blob into an empty buffer returns exactly the bytes written from in.
    EXPECT_EQ(whole.Bytes(), in.Bytes());
    FreeQuery(small, true);
    FreeQuery(r, true);
}

// ---- rows into a buffer ------------------------------------------------------------------

TEST_F(DatabaseTest, QueryToBufferGoldenBytes) {
    // Union all with order by fixes the row order, so the output can be compared byte for byte
    // with the golden string.
    TQueryPtr q = PrepareQuery(
        "select cast(1 as integer) A, cast('ab' as varchar(5)) B, cast(null as integer) C from rdb$database "
        "union all select 2, 'c', 7 from rdb$database order by 1");
    q->ExecQuery();
    TBufferProtocol buf;
    buf.WriteByte(0xAA);  // rows go at the current position
    QueryToBuffer(*q, buf);
    // 1 marker byte + 4 + 4 for the counts + 21 for the first row + 19 for the second gives 49
    // bytes, little-endian throughout.
    const std::string expected = std::string("\xAA", 1) +
                                 std::string("\x02\x00\x00\x00", 4) +   // RowCount 2
                                 std::string("\x03\x00\x00\x00", 4) +   // FieldCount 3
                                 std::string("\x03\x00\x01\x00\x00\x00", 6) +                 // Integer 1
                                 std::string("\x00\x01\x02\x00\x00\x00" "ab", 8) +            // String "ab"
                                 std::string("\x01\x00", 2) +                                 // Null
                                 std::string("\x03\x00\x02\x00\x00\x00", 6) +                 // Integer 2
                                 std::string("\x00\x01\x01\x00\x00\x00" "c", 7) +             // String "c"
                                 std::string("\x03\x00\x07\x00\x00\x00", 6);                  // Integer 7
    EXPECT_EQ(buf.Bytes(), expected);
    // After writing, the position sits at the end of the rows, ready for more data.
    EXPECT_EQ(buf.Position(), buf.GetSize());
    FreeQuery(q, true);
}

// With no rows, only RowCount 0 and FieldCount 2 are written (8 bytes). An insert with returning
// produces one row with one field and is written like a select: counts 1 and 1, then Integer 5.
TEST_F(DatabaseTest, QueryToBufferWithoutRowsAndWithReturning) {
    TQueryPtr q = PrepareQuery("select 1, 2 from rdb$database where 1 = 0");
    q->ExecQuery();
    TBufferProtocol buf;
    QueryToBuffer(*q, buf);
    EXPECT_EQ(buf.Bytes(), std::string("\x00\x00\x00\x00\x02\x00\x00\x00", 8));
    FreeQuery(q, true);

    TQueryPtr ins = PrepareWriteQuery(
        "insert into SYS_PROPERTIES (COMPONENT, VAR, VAL_INT) values (77, 'r', 5) returning VAL_INT");
    ins->ExecQuery();
    TBufferProtocol out;
    QueryToBuffer(*ins, out);
    EXPECT_EQ(out.Bytes(), std::string("\x01\x00\x00\x00\x01\x00\x00\x00\x03\x00\x05\x00\x00\x00", 14));
    FreeQuery(ins, true);
}

}  // namespace
}  // namespace vorlak

namespace vorlak {
namespace {

// A database destroyed while the globals still point at it: they forget it.
TEST(DatabaseLifetime, DestroyedDatabaseIsForgotten) {
    // Connecting is not needed to trigger this: the failed lookup on an unconnected database still
    // creates the registry and its disconnect hook (count 1). Destroying the database clears
    // DefaultDatabase, DBSettings and the registry, so a later FreeQueries("") finds nothing and
    // does not throw.
    SetDBLockCheck(true);
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    auto db = std::make_unique<TDatabase>();
    SetDefaultDatabase(db.get());
    TQueryHandle h;
    EXPECT_THROW(GetCachedQuery(h, "select 1 from rdb$database", ""), EDatabaseError);  // not connected
    EXPECT_TRUE(CachedQueriesExist());
    EXPECT_EQ(db->BeforeDisconnectCount(), 1u);
    db.reset();
    EXPECT_EQ(DefaultDatabase, nullptr);
    EXPECT_EQ(DBSettings, nullptr);
    EXPECT_FALSE(CachedQueriesExist());
    EXPECT_NO_THROW(FreeQueries(""));
}

}  // namespace
}  // namespace vorlak
