// Prints rows per second of event-log inserts through PR_LOG_EVENT (1,000 rows
// per transaction) through our layer and through a bare loop on the client
// library doing the same work on the same server, their ratio, and the read
// speed of a 16 MiB blob. Usage: database_bench [rows-per-run] [runs]
#include <ibase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Database/DBUtils.h"
#include "testdb/TestDatabase.h"
#include "../BareFirebird.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

// Rows per transaction for both paths, and the batch size that main alternates on; each run loop
// commits when (i + 1) is a multiple of it.
constexpr int kBatch = 1000;
// RunOurs sets these fourteen named parameters through ParamByName, and they line up in order with
// the fourteen ? markers of kBareSQL, which Bare::Run fills by index 0 to 13.
const char* kLogSQL =
    "EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   :LOG_TIME,   :PRIORITY,   "
    ":EVENT_CODE,   :OBJECT_ID,   :PARENT_OBJECT_ID,   :PARAM1,   :PARAM2,   :PARAM3,   :PARAM4,   :PARAM5,   :ALARMS)";
const char* kBareSQL = "EXECUTE PROCEDURE PR_LOG_EVENT(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Base value for LOG_TIME; each row adds i * 1e-6, so row times differ, e.g. row 1000 gets kTime +
// 0.001.
const double kTime = 45830.5;

// Elapsed time from a to b, in seconds, as a double.
double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using bench::Die;

// Our layer, as the event-log writer uses it: a cached write query, the
// parameters set by name, one commit per 1,000 rows.
double RunOurs(TDatabase& db, int rows, TQueryHandle& handle, int base) {
    // DBLock is held for the whole timed loop, so the lock is taken once per call rather than once
    // per row.
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    auto start = Clock::now();
    for (int i = base; i < base + rows; ++i) {
        // The query is looked up each row from the cache keyed by handle and the group name; main
        // frees that group with FreeQueries after all runs.
        TQueryPtr q = GetCachedWriteQuery(handle, kLogSQL, "grp_svc_client");
        q->ParamByName("COMPONENT_ID").SetInteger(8);
        q->ParamByName("USER_ID").SetInt64(-1);
        q->ParamByName("TARGET_USER_ID").Clear();
        q->ParamByName("LOG_TIME").SetDateTime(kTime + i * 1e-6);
        q->ParamByName("PRIORITY").SetInteger(1);
        q->ParamByName("EVENT_CODE").SetInteger(1000 + i % 50);
        q->ParamByName("OBJECT_ID").SetInteger(i);
        q->ParamByName("PARENT_OBJECT_ID").Clear();
        q->ParamByName("PARAM1").SetString("Event text number " + std::to_string(i));
        q->ParamByName("PARAM2").SetString("second");
        q->ParamByName("PARAM3").Clear();
        q->ParamByName("PARAM4").Clear();
        q->ParamByName("PARAM5").Clear();
        q->ParamByName("ALARMS").SetInteger(0);
        q->ExecQuery();
        // Commits at each multiple of kBatch and on the last row of the call; with base 0 and rows
        // 2500 it commits after rows 999, 1999 and 2499.
        if ((i + 1) % kBatch == 0 || i + 1 == base + rows) CommitTransaction(q->Transaction());
    }
    return Seconds(start, Clock::now());
}

// The same work straight on the client library: attached and prepared once.
struct Bare {
    // Status vector shared by every client-library call of this object; Die reports from it.
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* in = nullptr;
    XSQLDA* out = nullptr;
    // Receives the statement's one output column on each execute2; outNull is its indicator.
    ISC_INT64 outId = 0;
    short outNull = 0;
    // One parameter buffer per input: 4100 bytes leave room for a 2-byte length prefix plus string
    // data, and alignas(8) suits the 64-bit integers and timestamps copied in.
    struct Slot {
        alignas(8) char data[4100];
        short null;
    };
    // One slot per procedure parameter, matching the 14 sqlvars of in.
    std::vector<Slot> slots = std::vector<Slot>(14);
    // Transaction parameters for write, no-wait, read-committed record-version access, used by
    // every start in the constructor and in Run.
    const char tpb[5] = {isc_tpb_version3, isc_tpb_write, isc_tpb_nowait, isc_tpb_read_committed, isc_tpb_rec_version};

    // Attaches, starts the first transaction and prepares kBareSQL once, so Run only fills buffers
    // and executes.
    explicit Bare(const testdb::TestDatabase& tdb) {
        bench::AttachBare(tdb, st, &db);
        if (isc_start_transaction(st, &tr, 1, &db, short(sizeof tpb), tpb)) Die("start", st);
        if (isc_dsql_allocate_statement(st, &db, &stmt)) Die("allocate", st);
        out = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(1)));
        out->version = SQLDA_VERSION1;
        out->sqln = 1;
        // The dialect 3 prepare describes the one output column into out; its data and indicator
        // are pointed at outId and outNull right after.
        if (isc_dsql_prepare(st, &tr, &stmt, 0, kBareSQL, 3, out)) Die("prepare", st);
        out->sqlvar[0].sqldata = reinterpret_cast<char*>(&outId);
        out->sqlvar[0].sqlind = &outNull;
        in = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(14)));
        in->version = SQLDA_VERSION1;
        in->sqln = 14;
        // Fills in with the server's types for the 14 input markers, which SetInt switches on.
        if (isc_dsql_describe_bind(st, &stmt, 3, in)) Die("describe", st);
        for (int k = 0; k < 14; ++k) {
            in->sqlvar[k].sqldata = slots[k].data;
            in->sqlvar[k].sqlind = &slots[k].null;
            // Setting the low bit marks each input nullable, so the server reads the indicator in
            // its slot, which SetNull sets to -1.
            in->sqlvar[k].sqltype |= 1;
        }
    }
    ~Bare() {
        // Commits a transaction left open, which happens when the last Run did not end on a
        // commit.
        if (tr) isc_commit_transaction(st, &tr);
        isc_dsql_free_statement(st, &stmt, DSQL_drop);
        isc_detach_database(st, &db);
        std::free(in);
        std::free(out);
    }
    // Writes v in the width of the described type: 2 bytes for SQL_SHORT, 4 for SQL_LONG and 8 for
    // any other type, cutting v down to fit.
    void SetInt(int k, long long v) {
        XSQLVAR& x = in->sqlvar[k];
        slots[k].null = 0;
        switch (x.sqltype & ~1) {
            case SQL_SHORT: { short s = short(v); std::memcpy(x.sqldata, &s, 2); break; }
            case SQL_LONG: { ISC_LONG l = ISC_LONG(v); std::memcpy(x.sqldata, &l, 4); break; }
            default: { ISC_INT64 l = v; std::memcpy(x.sqldata, &l, 8); break; }
        }
    }
    void SetText(int k, const std::string& s) {
        XSQLVAR& x = in->sqlvar[k];
        slots[k].null = 0;
        // Replaces the described type with a nullable varchar of the string's exact length, laid
        // out as a 2-byte length and then the bytes; "second" stores 6 and then six characters.
        x.sqltype = SQL_VARYING | 1;
        x.sqllen = short(s.size());
        unsigned short l = static_cast<unsigned short>(s.size());
        std::memcpy(x.sqldata, &l, 2);
        std::memcpy(x.sqldata + 2, s.data(), s.size());
    }
    void SetNull(int k) { slots[k].null = -1; }

    double Run(int rows, int base) {
        auto start = Clock::now();
        for (int i = base; i < base + rows; ++i) {
            // A commit in the previous batch left tr at 0, so the first row of each batch starts a
            // new transaction.
            if (!tr && isc_start_transaction(st, &tr, 1, &db, short(sizeof tpb), tpb)) Die("start", st);
            SetInt(0, 8);
            SetInt(1, -1);
            SetNull(2);
            ISC_TIMESTAMP ts = DateTimeToIsc(kTime + i * 1e-6);
            // The timestamp is copied into slot 3 in its client-library layout, and its indicator
            // is cleared by hand because SetInt is not used for it.
            std::memcpy(in->sqlvar[3].sqldata, &ts, sizeof ts);
            slots[3].null = 0;
            SetInt(4, 1);
            SetInt(5, 1000 + i % 50);
            SetInt(6, i);
            SetNull(7);
            SetText(8, "Event text number " + std::to_string(i));
            SetText(9, "second");
            SetNull(10);
            SetNull(11);
            SetNull(12);
            SetInt(13, 0);
            // execute2 runs the statement and fetches its output row into out in one call.
            if (isc_dsql_execute2(st, &tr, &stmt, 3, in, out)) Die("execute", st);
            if ((i + 1) % kBatch == 0 || i + 1 == base + rows) {
                if (isc_commit_transaction(st, &tr)) Die("commit", st);
                // Zeroed so the next row starts a fresh transaction and the destructor skips the
                // commit.
                tr = 0;
            }
        }
        return Seconds(start, Clock::now());
    }
};

// Writes a 16 MiB blob once, then reads it back reads times and returns the best rate in MB of 1e6
// bytes per second, e.g. 16,777,216 bytes in 0.1 s gives about 167.8.
double BlobRead(TDatabase& db, int reads) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    std::string blob(16u << 20, '\0');
    // A varying fill makes the comparison below sensitive to bytes out of place.
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 % 251);
    TQueryPtr w = PrepareWriteQuery("update SYS_PROPERTIES set VAL_BLOB = :B where COMPONENT = 8");
    w->ParamByName("B").SetBlob(blob);
    w->ExecQuery();
    CommitTransaction(w->Transaction());
    FreeQuery(w, true);
    double best = 0;
    for (int r = 0; r < reads; ++r) {
        TQueryPtr q = PrepareQuery("select VAL_BLOB from SYS_PROPERTIES where COMPONENT = 8");
        // Timing starts after the prepare, so it covers only the execute and the blob fetch.
        auto start = Clock::now();
        q->ExecQuery();
        std::string got = q->Fields(0).AsBlob();
        double s = Seconds(start, Clock::now());
        // Any mismatch ends the program with status 1 instead of reporting a rate.
        if (got != blob) {
            std::fprintf(stderr, "blob differs\n");
            std::exit(1);
        }
        best = std::max(best, blob.size() / 1e6 / s);
        FreeQuery(q, true);
    }
    return best;
}

// The same blob read straight on the client library.
double BareBlobRead(const testdb::TestDatabase& tdb, int reads) {
    // One attachment serves all reads; each round has its own transaction and statement.
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    bench::AttachBare(tdb, st, &db);
    const char tpb[] = {isc_tpb_version3, isc_tpb_read, isc_tpb_nowait, isc_tpb_rec_version, isc_tpb_read_committed};
    double best = 0;
    std::vector<char> buf(16u << 20);
    for (int r = 0; r < reads; ++r) {
        isc_tr_handle tr = 0;
        if (isc_start_transaction(st, &tr, 1, &db, short(sizeof tpb), tpb)) Die("start", st);
        isc_stmt_handle stmt = 0;
        if (isc_dsql_allocate_statement(st, &db, &stmt)) Die("allocate", st);
        XSQLDA* out = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(1)));
        out->version = SQLDA_VERSION1;
        out->sqln = 1;
        ISC_QUAD id;
        short idNull = 0;
        // Unlike in BlobRead, this timer also covers the prepare, execute and fetch.
        auto start = Clock::now();
        if (isc_dsql_prepare(st, &tr, &stmt, 0, "select VAL_BLOB from SYS_PROPERTIES where COMPONENT = 8", 3, out))
            Die("prepare", st);
        out->sqlvar[0].sqldata = reinterpret_cast<char*>(&id);
        out->sqlvar[0].sqlind = &idNull;
        if (isc_dsql_execute(st, &tr, &stmt, 3, nullptr)) Die("execute", st);
        if (isc_dsql_fetch(st, &stmt, 3, out)) Die("fetch", st);
        isc_blob_handle bh = 0;
        if (isc_open_blob2(st, &db, &tr, &bh, &id, 0, nullptr)) Die("open blob", st);
        std::size_t pos = 0;
        for (;;) {
            unsigned short got = 0;
            // isc_get_segment takes an unsigned short length, so each call asks for at most 65535
            // bytes, or for what is left of the 16 MiB buffer.
            unsigned short want = static_cast<unsigned short>(std::min<std::size_t>(buf.size() - pos, 65535));
            ISC_STATUS rc = isc_get_segment(st, &bh, &got, want, buf.data() + pos);
            pos += got;
            // Stops at the end of the blob, or when the buffer is full and want is 0.
            if (rc == isc_segstr_eof || want == 0) break;
            // isc_segment only reports that the segment did not fit in want and its rest comes
            // with the next call, so the loop goes on.
            if (rc && rc != isc_segment) Die("get segment", st);
        }
        isc_close_blob(st, &bh);
        double s = Seconds(start, Clock::now());
        // pos is the byte count actually read, so the rate reflects what the server returned.
        best = std::max(best, pos / 1e6 / s);
        isc_dsql_free_statement(st, &stmt, DSQL_drop);
        isc_commit_transaction(st, &tr);
        std::free(out);
    }
    isc_detach_database(st, &db);
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    // rows is used in whole batches of kBatch: 2500 gives two batches, and fewer than 1000 gives
    // none.
    const int rows = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Schema, "bench");
    TDatabase db;
    bench::OpenOurs(db, tdb);
    // The two paths alternate batch by batch, so a busy machine slows both alike.
    TQueryHandle handle;
    Bare bare(tdb);
    // Both paths write one untimed batch at base 0 before measuring starts.
    RunOurs(db, kBatch, handle, 0);  // warm-up of both paths
    bare.Run(kBatch, 0);
    double oursTime = 0, bareTime = 0;
    int done = 0;
    for (int r = 0; r < runs; ++r) {
        // done carries across runs, so each batch uses new object ids and times; the defaults of 3
        // runs of 10 batches end with done = 30000.
        for (int b = 0; b < rows / kBatch; ++b, done += kBatch) {
            if (b % 2 == 0) {
                oursTime += RunOurs(db, kBatch, handle, done);
                bareTime += bare.Run(kBatch, done);
            } else {  // the other order every second batch
                bareTime += bare.Run(kBatch, done);
                oursTime += RunOurs(db, kBatch, handle, done);
            }
        }
    }
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        // Drops the cached write queries that RunOurs created under this group name, under DBLock
        // like their use.
        FreeQueries("grp_svc_client");
    }
    // Each rate divides the rows of one path by that path's time summed over all batches.
    const double ours = done / oursTime, bareRate = done / bareTime;
    std::printf("PR_LOG_EVENT inserts, %d rows per path, %d rows per transaction, batches alternating in both orders\n", done, kBatch);
    std::printf("  our layer:        %10.0f rows/s\n", ours);
    std::printf("  bare fbclient:    %10.0f rows/s\n", bareRate);
    std::printf("  ratio ours/bare:  %10.3f (aim >= 0.9)\n", ours / bareRate);
    std::printf("16 MiB blob read, best of 3\n");
    std::printf("  our layer:        %10.1f MB/s\n", BlobRead(db, 3));
    std::printf("  bare fbclient:    %10.1f MB/s\n", BareBlobRead(tdb, 3));
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        // Clears the default database before closing it, under the same lock as every other use.
        SetDefaultDatabase(nullptr);
        db.Close();
    }
    return 0;
}
