// The write phase of the event-log buffer beside two floors on the same
// server in the same run, and how long a thread that logs waits meanwhile.
// Run: build/release/bench/coreclient/bench_logwrite [rows] [runs]
//
// Every path writes the same rows (what LogMessage queues) in one transaction
// per run:
//   buffer        the service client's log buffer: the rows are queued first,
//                 then one batch writes them (FlushNow), timed from its start
//                 to its commit;
//   bare 1/stmt   a bare client-library loop, one PR_LOG_EVENT per statement;
//   bare 64/stmt, bare 100/stmt
//                 a bare client-library loop, one EXECUTE BLOCK of 64 or 100
//                 PR_LOG_EVENT calls per statement (64 is the buffer's
//                 largest block).
// The paths take turns run by run, in a rotating order, so a busy machine
// slows all of them alike; each figure is the median of the runs.
//
// Then a thread logs one row every 100 us while a batch of the same size is
// written; the time each of its calls takes is set beside the same call while
// no batch is written.
#include <ibase.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../BareFirebird.h"
#include "CoreClient/ServiceClient.h"
#include "testdb/TestDatabase.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

const char* const kText = "bench row";
const char* const kTypes[14] = {"SMALLINT", "BIGINT",  "BIGINT",        "TIMESTAMP",     "SMALLINT",
                                "INTEGER",  "INTEGER", "INTEGER",       "VARCHAR(4000)", "VARCHAR(4000)",
                                "VARCHAR(4000)", "VARCHAR(4000)", "VARCHAR(4000)", "SMALLINT"};

// One statement of `per` PR_LOG_EVENT calls, prepared once, straight on the client library.
struct Bare {
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    XSQLDA* in = nullptr;
    int per;
    struct Slot {
        alignas(8) char data[16];
        short null = -1;
    };
    std::vector<Slot> slots;
    std::string text = kText;
    const char tpb[5] = {isc_tpb_version3, isc_tpb_write, isc_tpb_nowait, isc_tpb_read_committed, isc_tpb_rec_version};

    Bare(const testdb::TestDatabase& tdb, int rowsPerStatement) : per(rowsPerStatement), slots(size_t(14 * per)) {
        std::string sql;
        if (per == 1) {
            sql = "EXECUTE PROCEDURE PR_LOG_EVENT(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        } else {
            std::string head = "EXECUTE BLOCK (", body;
            for (int r = 0; r < per; ++r) {
                body += "EXECUTE PROCEDURE PR_LOG_EVENT(";
                for (int k = 0; k < 14; ++k) {
                    std::string name = "P" + std::to_string(r) + "_" + std::to_string(k);
                    head += (r + k ? ", " : "") + name + " " + kTypes[k] + " = ?";
                    body += (k ? ", " : "") + name;
                }
                body += ") RETURNING_VALUES R;\n";
            }
            sql = head + ") AS DECLARE R BIGINT; BEGIN\n" + body + "END";
        }
        bench::AttachBare(tdb, st, &db);
        Start();
        if (isc_dsql_allocate_statement(st, &db, &stmt)) bench::Die("allocate", st);
        if (isc_dsql_prepare(st, &tr, &stmt, 0, sql.c_str(), 3, nullptr)) bench::Die("prepare", st);
        in = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(14 * per)));
        in->version = SQLDA_VERSION1;
        in->sqln = short(14 * per);
        if (isc_dsql_describe_bind(st, &stmt, 3, in)) bench::Die("describe", st);
        if (in->sqld != 14 * per) bench::Die("parameter count", st);
        for (int i = 0; i < 14 * per; ++i) {
            XSQLVAR& x = in->sqlvar[i];
            x.sqlind = &slots[size_t(i)].null;
            x.sqltype |= 1;
            x.sqldata = slots[size_t(i)].data;
            const int k = i % 14;
            auto setInt = [&](long long v) {
                slots[size_t(i)].null = 0;
                switch (x.sqltype & ~1) {
                    case SQL_SHORT: { short s = short(v); std::memcpy(x.sqldata, &s, 2); break; }
                    case SQL_LONG: { ISC_LONG l = ISC_LONG(v); std::memcpy(x.sqldata, &l, 4); break; }
                    default: { ISC_INT64 l = v; std::memcpy(x.sqldata, &l, 8); break; }
                }
            };
            // The row LogMessage(1, "bench row", -1) queues.
            if (k == 0) setInt(8);
            if (k == 1) setInt(-1);
            if (k == 4) setInt(1);
            if (k == 5) setInt(11);
            if (k == 13) setInt(1);
            if (k == 8) {
                x.sqltype = SQL_TEXT | 1;
                x.sqllen = short(text.size());
                x.sqldata = text.data();
                slots[size_t(i)].null = 0;
            } else if (slots[size_t(i)].null && ((x.sqltype & ~1) == SQL_VARYING || (x.sqltype & ~1) == SQL_TEXT)) {
                x.sqltype = SQL_TEXT | 1;  // a NULL text carries no bytes of its declared length
                x.sqllen = 1;
            }
        }
    }
    ~Bare() {
        if (tr) isc_commit_transaction(st, &tr);
        isc_dsql_free_statement(st, &stmt, DSQL_drop);
        isc_detach_database(st, &db);
        std::free(in);
    }
    void Start() {
        if (!tr && isc_start_transaction(st, &tr, 1, &db, short(sizeof tpb), tpb)) bench::Die("start", st);
    }
    // Writes `rows` rows (rounded up to whole statements) in one transaction; rows per second.
    double Run(int rows) {
        auto t0 = Clock::now();
        Start();
        int written = 0;
        for (; written < rows; written += per)
            if (isc_dsql_execute(st, &tr, &stmt, 3, in)) bench::Die("execute", st);
        if (isc_commit_transaction(st, &tr)) bench::Die("commit", st);
        tr = 0;
        return written / Seconds(Clock::now() - t0);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int rows = argc > 1 ? std::max(100, std::atoi(argv[1]) / 100 * 100) : 20000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Schema, "bench");
    TDatabase db;
    bench::OpenOurs(db, tdb);
    auto client = std::make_unique<TServiceClient>();
    client->ServiceID = 8;
    client->Database = &db;
    client->OnSvcLogError = [](const std::string& t) { std::fprintf(stderr, "log error: %s\n", t.c_str()); };
    TLogBuffer& buffer = client->LogBuffer();
    buffer.BatchTimeout = 600000;  // only the flushes write
    buffer.SetOnline(true);
    auto queue = [&](int n) {
        for (int i = 0; i < n; ++i) client->LogMessage(1, kText, -1);
    };
    auto writeBatch = [&] {
        auto t0 = Clock::now();
        if (!buffer.FlushNow(600000)) {
            std::fprintf(stderr, "the batch was not written\n");
            std::exit(1);
        }
        return Seconds(Clock::now() - t0);
    };
    // The buffer's largest block is 64 rows: the same size bare, beside the 100 of the aim.
    Bare single(tdb, 1), block64(tdb, 64), block100(tdb, 100);
    Bare* bares[] = {&single, &block64, &block100};
    // Warm-up: statements prepared, caches filled.
    queue(1000);
    writeBatch();
    for (Bare* b : bares) b->Run(1000);

    std::vector<double> rates[4];  // the buffer, then the bare loops
    for (int r = 0; r < runs; ++r) {
        queue(rows);
        for (int k = 0; k < 4; ++k) {
            const int path = (r + k) % 4;
            rates[path].push_back(path == 0 ? rows / writeBatch() : bares[path - 1]->Run(rows));
        }
    }
    const double ours = Median(rates[0]), bare1 = Median(rates[1]), bare64 = Median(rates[2]),
                 bare100 = Median(rates[3]);
    std::printf("event-log rows, %d per transaction, median of %d runs\n", rows, runs);
    std::printf("  buffer write phase:        %10.0f rows/s\n", ours);
    std::printf("  bare, 1 call per stmt:     %10.0f rows/s\n", bare1);
    std::printf("  bare, 64 calls per stmt:   %10.0f rows/s\n", bare64);
    std::printf("  bare, 100 calls per stmt:  %10.0f rows/s\n", bare100);
    std::printf("  buffer / bare 100:         %10.2f (aim >= 0.5)\n", ours / bare100);
    std::printf("  buffer / bare 64:          %10.2f\n", ours / bare64);
    std::printf("  buffer / bare 1:           %10.2f\n", ours / bare1);

    // A thread that logs while a batch is written, beside the same calls with no batch.
    auto logAlone = [&](std::atomic<bool>* stop, int most) {
        std::vector<double> us;
        for (int i = 0; i < most && !(stop && stop->load()); ++i) {
            auto t0 = Clock::now();
            client->LogMessage(1, kText, -1);
            us.push_back(Seconds(Clock::now() - t0) * 1e6);
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return us;
    };
    std::vector<double> idle = logAlone(nullptr, 2000);
    writeBatch();  // writes the idle run's rows
    queue(rows);
    std::atomic<bool> done{false};
    std::vector<double> during;
    std::thread logger([&] { during = logAlone(&done, 1 << 30); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto b0 = Clock::now();
    buffer.FlushNow(600000);  // the logger's rows keep coming: it may stop short of an empty queue
    double batch = Seconds(Clock::now() - b0);
    done = true;
    logger.join();
    writeBatch();
    std::printf("a thread logging every 100 us while a batch of %d rows is written (%.0f ms)\n", rows, batch * 1e3);
    std::printf("  during the batch: %zu calls, p50 %.1f us, p99 %.1f us, max %.1f us\n", during.size(),
                Percentile(during, 0.5), Percentile(during, 0.99), Percentile(during, 1.0));
    std::printf("  no batch:         %zu calls, p50 %.1f us, p99 %.1f us, max %.1f us\n", idle.size(),
                Percentile(idle, 0.5), Percentile(idle, 0.99), Percentile(idle, 1.0));

    client.reset();
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        SetDefaultDatabase(nullptr);
        db.Close();
    }
    return 0;
}
