// End-to-end figures of the synchronization service, each beside a floor
// measured in the same run. The data module runs in this process against the
// simulated core and a simulated synchronization client on loopback and a
// fresh database on the real Firebird server (credentials as for the tests:
// eval "$(bash scripts/firebird.sh)").
//
// Run: build/release/bench/sync/bench_sync_e2e [rounds] [latency samples]
//
//  dept adds     N department adds in one change list: from the client
//                writing its "GetChangeInfo" reply until the core has the N
//                "SysObjectConfig" events and the sync's completion row is in
//                the LOG (so the N event rows before it are too; the log
//                buffer's batch timer, 1000 ms, is part of it). Also shown:
//                the part until the core had every change. Floors: the same
//                bytes loaded by ObjectLoadSave into a bare list; and that
//                plus the same audit rows written in batches (one EXECUTE
//                BLOCK of 100 or 250 calls of the log procedure, prepared
//                once, executed in one transaction).
//  sync updates  M changed sync systems in one change list (store + commit
//                each): until the core has the M changes (each is stored
//                and committed before it is sent; the completion row waits
//                on the log buffer's batch timer and is left out). Floor: a bare fbclient loop of the same
//                UPDATE OR INSERT with the same values, one commit per row,
//                the statement prepared once or per row (the faster counts).
//  records       the client writing its "GetChangeInfo" reply with 100
//                records -> the core reading "RecordChanged". Floor: the
//                "Quit" round trip + the pause after it + one loopback write
//                of the event, each measured here. Both with the pause of
//                the service (1000 ms) and, as a diagnostic, scaled to 0.
//  The throughput phases run with the pause scaled to 0: it lies between the
//  reply and the apply and is timed by the records phase.
#include <arpa/inet.h>
#include <ibase.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../BareFirebird.h"
#include "CorePeer.h"
#include "Sync/DataModule.h"
#include "SyncClientFrames.h"
#include "SyncClientPeer.h"
#include "SyncObjects.h"
#include "testdb/TestDatabase.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// Nearest rank.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    size_t rank = size_t(std::max(1.0, std::ceil(p / 100.0 * double(v.size()))));
    return v[std::min(rank, v.size()) - 1];
}

void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what);
}

const int32_t kSyncId = 50;
const int32_t kSystemBase = 1000;  // the disabled sync systems the updates change
const std::string kCoreIni = "[General]\r\nName=core\r\n";

// ---- the installation around the data module ------------------------------------------------

class Installation {
public:
    explicit Installation(int systems) : systems_(systems) {
        db.Execute("DELETE FROM LOG");
        db.Execute("DELETE FROM VW_SYNC_SYSTEMS");
        corepeer::LoginPolicy login;
        login.ini = kCoreIni;
        login.expectedPassword = "core-secret";
        core.SetLogin(login);
        core.OnFrame = [this](const corepeer::LoggedFrame& f) { Seen(f); };
        core.Start();
        syncpeer::OpeningScript accept;
        accept.expectedPassword = "pw";
        client.SetOpening(accept);
        client.Start();

        std::vector<std::string> all{corepeer::ListAdd(corepeer::ServiceForm(3, "VorSync"))};
        all.push_back(corepeer::ListAdd(corepeer::SyncSystemForm(kSyncId, "System", Config(client.Port()), true)));
        for (int i = 0; i < systems_; ++i)
            all.push_back(corepeer::ListAdd(
                corepeer::SyncSystemForm(kSystemBase + i, "S" + std::to_string(i), Config(1), false)));
        core.SetObjects(corepeer::ObjectList(all));
    }
    ~Installation() {
        StopModule();
        client.Stop();
        core.Stop();
    }

    static corepeer::SyncConfig Config(uint16_t port) {
        corepeer::SyncConfig c;
        c.host = "127.0.0.1";
        c.port = port;
        c.interval = 60;
        c.password = "pw";
        return c;
    }

    void StartModule(uint32_t quitPause) {
        const size_t logins = core.CountFrames("RegisterForEvents");
        finished_ = false;
        runner_ = std::thread([this, quitPause] {
            TServiceHostConfig host;
            host.Name = "VorSync";
            host.DisplayName = "Vorlak Sync Service";
            host.Description = "Vorlak system module for synchronization clients";
            TDataModule1 m(nullptr, host, nullptr);
            m.dbDatabase.DBName = db.ConnectionString();
            m.dbDatabase.ConnectParams = {"user_name=" + db.User(), "password=" + db.Password(), "lc_ctype=WIN1257"};
            m.Timeouts.QuitPause = quitPause;
            TServiceClient& c = m.ServiceClient;
            c.CorePort = core.Port();
            c.CorePassword = "core-secret";
            c.OnSvcLogInfo = [](const std::string&) {};
            c.OnSvcLogWarning = [](const std::string& t) { std::fprintf(stderr, "warning: %s\n", t.c_str()); };
            c.OnSvcLogError = [](const std::string& t) { std::fprintf(stderr, "error: %s\n", t.c_str()); };
            {
                std::lock_guard<std::mutex> g(moduleLock_);
                module_ = &m;
            }
            try {
                m.RunService();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "run: %s\n", e.what());
            }
            std::lock_guard<std::mutex> g(moduleLock_);
            module_ = nullptr;
            finished_ = true;
        });
        Check(core.WaitForFrames("RegisterForEvents", logins + 1, 30000), "the service did not go online");
        // The system is due at once: its first sync ends the start.
        Check(WaitRows(301, Rows(301) + 0, 1, 30000), "the first synchronization did not end");
    }

    void StopModule() {
        if (!runner_.joinable()) return;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(moduleLock_);
                if (finished_) break;
                if (module_) {
                    module_->RequestStop();
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        runner_.join();
    }

    int64_t Rows(int code) {
        return std::stoll(db.Scalar("SELECT COUNT(*) FROM LOG WHERE EVENT_CODE = " + std::to_string(code)).value());
    }
    // Waits until there are at least before + n rows of code; false on timeout.
    bool WaitRows(int code, int64_t before, int64_t n, uint32_t ms) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            if (Rows(code) >= before + n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Counts "SysObjectConfig" events about ids in [lo, hi) from now on.
    void WatchConfigs(int32_t lo, int32_t hi) {
        std::lock_guard<std::mutex> g(seenLock_);
        lo_ = lo;
        hi_ = hi;
        configs_ = 0;
    }
    size_t Configs(Clock::time_point& last) {
        std::lock_guard<std::mutex> g(seenLock_);
        last = lastConfig_;
        return configs_;
    }
    size_t Records(Clock::time_point& last) {
        std::lock_guard<std::mutex> g(seenLock_);
        last = lastRecord_;
        return records_;
    }

    // Queues the next "GetChangeInfo" reply; start gets the time just before it is written.
    void QueueChangeInfo(std::string changeInfo, Clock::time_point* start) {
        syncpeer::ReplyScript s;
        s.build = [changeInfo = std::move(changeInfo), start](uint8_t seq) {
            std::string bytes = syncpeer::EncodeReplyData(seq, changeInfo);
            *start = Clock::now();
            return bytes;
        };
        client.QueueReply("GetChangeInfo", s);
    }

    void Perform() { Check(corepeer::PushPerform(core, 1, kSyncId), "Perform not pushed"); }

    testdb::TestDatabase db{testdb::TestDatabase::Content::Schema, "syncbench"};
    corepeer::TCorePeer core;
    syncpeer::TSyncClientPeer client;

private:
    void Seen(const corepeer::LoggedFrame& f) {
        if (!f.incoming) return;
        auto now = Clock::now();
        if (f.name == "SysObjectConfig") {
            corepeer::ListAction a;
            std::string error;
            if (!corepeer::DecodeSysObjectConfig(f.payload, a, error)) return;
            std::lock_guard<std::mutex> g(seenLock_);
            if (a.id >= lo_ && a.id < hi_) {
                ++configs_;
                lastConfig_ = now;
            }
        } else if (f.name == "RecordChanged") {
            std::lock_guard<std::mutex> g(seenLock_);
            ++records_;
            lastRecord_ = now;
        }
    }

    int systems_;
    std::thread runner_;
    std::mutex moduleLock_;  // module_ and finished_; the module lives while it is set
    TDataModule1* module_ = nullptr;
    bool finished_ = false;
    std::mutex seenLock_;  // what the core saw, below
    int32_t lo_ = 0, hi_ = 0;
    size_t configs_ = 0, records_ = 0;
    Clock::time_point lastConfig_, lastRecord_;
};

// One change list from the client until the core has 'configs' config events about [lo, hi)
// and, with untilRow, the completion row is in the LOG; in ms. Without untilRow the completion
// row is still waited for, untimed.
// The last span's parts: until the core had every change, until the completion row was seen.
double gLastConfigMs = 0, gLastRowMs = 0;

double ApplyOnce(Installation& in, const std::string& actions, int32_t lo, int32_t hi, size_t configs,
                 bool untilRow) {
    const int64_t completed = in.Rows(301);
    in.WatchConfigs(lo, hi);
    Clock::time_point start{};
    in.QueueChangeInfo(syncpeer::EncodeChangeInfo(0, "", actions), &start);
    in.Perform();
    Clock::time_point lastConfig;
    auto deadline = Clock::now() + std::chrono::seconds(300);
    while (in.Configs(lastConfig) < configs) {
        Check(Clock::now() < deadline, "the core did not get every change");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Check(in.WaitRows(301, completed, 1, 60000), "the synchronization did not complete");
    const auto rowSeen = Clock::now();
    gLastConfigMs = Ms(lastConfig - start);
    gLastRowMs = Ms(rowSeen - start);
    return Ms((untilRow ? std::max(lastConfig, rowSeen) : lastConfig) - start);
}

// ---- floors -----------------------------------------------------------------------------------

double BareListLoad(const std::string& actions) {
    TSysObjectList list;
    list.OnCreateObject = [](TBufferProtocol& b) -> TCustomSysObject* {
        auto d = TCustomSysObject::CreateLocalStatus<TDepartment>();
        d->LoadFromBuffer(b);
        return d.release();
    };
    TBufferProtocol b(actions);
    auto t0 = Clock::now();
    while (b.Remaining() > 0) list.ObjectLoadSave(b, nullptr);
    double ms = Ms(Clock::now() - t0);
    list.Clear();
    return ms;
}

// The service's write transactions: write, nowait, read committed, record versions.
const char kWriteTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_nowait, isc_tpb_read_committed,
                          isc_tpb_rec_version};

// Raises the client library's text for a failed call.
void FbOk(ISC_STATUS* st, ISC_STATUS rc, const char* what) {
    if (!rc) return;
    char text[512];
    const ISC_STATUS* p = st;
    std::string all = what;
    while (fb_interpret(text, sizeof text, &p)) all += std::string(": ") + text;
    throw std::runtime_error(all);
}

// An attachment to the test database with the service's character set.
isc_db_handle FbAttach(ISC_STATUS* st, const testdb::TestDatabase& db) {
    isc_db_handle handle = 0;
    bench::AttachBare(db, st, &handle);
    return handle;
}

// One statement through the bare client library, with the service's write
// transactions (write, nowait, read committed, record versions). Text
// parameters go as VARYING, whole numbers as 32-bit; others only as NULL.
class BareStatement {
public:
    // reprepare: prepare and drop the statement for every execution; else prepare once.
    BareStatement(const testdb::TestDatabase& db, const std::string& namedSql, bool reprepare)
        : sql_(std::regex_replace(namedSql, std::regex(":[A-Z_0-9]+"), "?")), reprepare_(reprepare) {
        db_ = FbAttach(st_, db);
        Ok(isc_dsql_allocate_statement(st_, &db_, &stmt_), "allocate");
        Begin();
        Ok(isc_dsql_prepare(st_, &tr_, &stmt_, 0, sql_.c_str(), 3, nullptr), "prepare");
        in_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(kMax)));
        in_->version = SQLDA_VERSION1;
        in_->sqln = kMax;
        Ok(isc_dsql_describe_bind(st_, &stmt_, 1, in_), "describe");
        Check(in_->sqld <= kMax, "too many parameters");
        out_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(kMax)));
        out_->version = SQLDA_VERSION1;
        out_->sqln = kMax;
        Ok(isc_dsql_describe(st_, &stmt_, 1, out_), "describe output");
        Check(out_->sqld <= kMax, "too many results");
        Commit();
        for (int i = 0; i < in_->sqld; ++i) {
            XSQLVAR& v = in_->sqlvar[i];
            v.sqlind = &nulls_[i];
            switch (v.sqltype & ~1) {
            case SQL_VARYING:
            case SQL_TEXT:
                v.sqltype = SQL_VARYING + 1;
                v.sqllen = kText;
                break;
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64:
                v.sqltype = SQL_LONG + 1;
                v.sqllen = 4;
                v.sqlscale = 0;
                break;
            default:
                v.sqltype |= 1;
                break;
            }
            v.sqldata = in_buf_[i];
        }
        for (int i = 0; i < out_->sqld; ++i) {
            out_->sqlvar[i].sqldata = out_buf_[i];
            out_->sqlvar[i].sqlind = &out_nulls_[i];
        }
    }
    ~BareStatement() {
        if (tr_) isc_rollback_transaction(st_, &tr_);
        isc_dsql_free_statement(st_, &stmt_, DSQL_drop);
        isc_detach_database(st_, &db_);
        std::free(in_);
        std::free(out_);
    }

    void Int(int i, int32_t v) {
        nulls_[i] = 0;
        std::memcpy(in_buf_[i], &v, 4);
    }
    void Text(int i, const std::string& v) {
        nulls_[i] = 0;
        short n = short(std::min<size_t>(v.size(), kText));
        std::memcpy(in_buf_[i], &n, 2);
        std::memcpy(in_buf_[i] + 2, v.data(), size_t(n));
    }
    void Null(int i) { nulls_[i] = -1; }

    void Begin() { Ok(isc_start_transaction(st_, &tr_, 1, &db_, short(sizeof kWriteTpb), kWriteTpb), "start"); }
    void Commit() { Ok(isc_commit_transaction(st_, &tr_), "commit"); }
    // Executes with the parameters set, in the open transaction.
    void Execute() {
        if (reprepare_) {
            Ok(isc_dsql_free_statement(st_, &stmt_, DSQL_drop), "free");
            stmt_ = 0;
            Ok(isc_dsql_allocate_statement(st_, &db_, &stmt_), "allocate");
            Ok(isc_dsql_prepare(st_, &tr_, &stmt_, 0, sql_.c_str(), 3, nullptr), "prepare");
        }
        Ok(isc_dsql_execute2(st_, &tr_, &stmt_, 3, in_, out_->sqld ? out_ : nullptr), "execute");
    }

private:
    static constexpr int kMax = 16;
    static constexpr int kText = 256;
    void Ok(ISC_STATUS rc, const char* what) { FbOk(st_, rc, what); }

    const std::string sql_;
    bool reprepare_;
    ISC_STATUS_ARRAY st_{};
    isc_db_handle db_ = 0;
    isc_tr_handle tr_ = 0;
    isc_stmt_handle stmt_ = 0;
    XSQLDA* in_ = nullptr;
    XSQLDA* out_ = nullptr;
    short nulls_[kMax]{};
    short out_nulls_[kMax]{};
    alignas(8) char in_buf_[kMax][kText + 8]{};
    alignas(8) char out_buf_[kMax][kText + 8]{};
};

// The audit rows of N department adds as a batch writer would write them: one EXECUTE BLOCK
// of 'batch' calls of the log procedure, prepared once with the varying values (object id and
// text) as parameters, executed N / batch times in one transaction, through the bare client
// library. ms.
double BareBatchedRows(const testdb::TestDatabase& db, int32_t first, int n, int batch) {
    ISC_STATUS_ARRAY st{};
    isc_tr_handle tr = 0;
    isc_stmt_handle stmt = 0;
    auto ok = [&](ISC_STATUS rc, const char* what) { FbOk(st, rc, what); };
    isc_db_handle handle = FbAttach(st, db);
    std::string sql = "EXECUTE BLOCK (";
    for (int k = 0; k < batch; ++k)
        sql += std::string(k ? ", " : "") + "O" + std::to_string(k) + " INTEGER = ?, T" + std::to_string(k) +
               " VARCHAR(200) = ?";
    sql += ") AS DECLARE E BIGINT; BEGIN ";
    for (int k = 0; k < batch; ++k)
        sql += "EXECUTE PROCEDURE PR_LOG_EVENT(3, -1, NULL, NULL, 0, 11, :O" + std::to_string(k) +
               ", NULL, :T" + std::to_string(k) + ", NULL, NULL, NULL, NULL, 1) RETURNING_VALUES :E; ";
    sql += "END";
    const int vars = 2 * batch;
    XSQLDA* in = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(vars)));
    in->version = SQLDA_VERSION1;
    in->sqln = short(vars);
    in->sqld = short(vars);
    std::vector<int32_t> ids(static_cast<size_t>(batch));
    std::vector<std::string> texts(size_t(batch), std::string(202, '\0'));
    std::vector<short> nulls(size_t(vars), 0);
    for (int k = 0; k < batch; ++k) {
        XSQLVAR& o = in->sqlvar[2 * k];
        o.sqltype = SQL_LONG + 1;
        o.sqllen = 4;
        o.sqldata = reinterpret_cast<char*>(&ids[size_t(k)]);
        o.sqlind = &nulls[size_t(2 * k)];
        XSQLVAR& t = in->sqlvar[2 * k + 1];
        t.sqltype = SQL_VARYING + 1;
        t.sqllen = 200;
        t.sqldata = texts[size_t(k)].data();
        t.sqlind = &nulls[size_t(2 * k + 1)];
    }
    auto t0 = Clock::now();
    ok(isc_start_transaction(st, &tr, 1, &handle, short(sizeof kWriteTpb), kWriteTpb), "start");
    ok(isc_dsql_allocate_statement(st, &handle, &stmt), "allocate");
    ok(isc_dsql_prepare(st, &tr, &stmt, 0, sql.c_str(), 3, nullptr), "prepare");
    for (int i = 0; i < n; i += batch) {
        for (int k = 0; k < batch; ++k) {
            const int32_t id = first + std::min(i + k, n - 1);  // a short last batch repeats its last row
            ids[size_t(k)] = id;
            const std::string text = "Padalinys \"D" + std::to_string(id) + "\" prideta";
            const short len = short(text.size());
            std::memcpy(texts[size_t(k)].data(), &len, 2);
            std::memcpy(texts[size_t(k)].data() + 2, text.data(), text.size());
        }
        ok(isc_dsql_execute(st, &tr, &stmt, 3, in), "execute");
    }
    ok(isc_commit_transaction(st, &tr), "commit");
    const double ms = Ms(Clock::now() - t0);
    isc_dsql_free_statement(st, &stmt, DSQL_drop);
    isc_detach_database(st, &handle);
    std::free(in);
    return ms;
}

// The service's store of a sync system: the same statement and values, a commit per row.
void BareStore(BareStatement& s, int32_t id, const std::string& name) {
    s.Begin();
    s.Int(0, id);
    s.Text(1, name);
    s.Int(2, 0);
    s.Text(3, "127.0.0.1");
    s.Int(4, 1);
    s.Int(5, 60);
    s.Text(6, "pw");
    s.Null(7);
    s.Null(8);
    s.Execute();
    s.Commit();
}

// A loopback TCP pair: the far end answers every frame of 'frame' bytes with 'answer' bytes.
class LoopbackPair {
public:
    LoopbackPair(size_t frame, size_t answer) : frame_(frame), answer_(answer) {
        int l = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        listen(l, 1);
        near_ = socket(AF_INET, SOCK_STREAM, 0);
        Check(connect(near_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0, "loopback connect");
        far_ = accept(l, nullptr, nullptr);
        close(l);
        int one = 1;
        setsockopt(near_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(far_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        thread_ = std::thread([this] {
            std::string buf(frame_, '\0'), reply(answer_, '\1');
            while (Read(far_, buf)) {
                if (answer_ && send(far_, reply.data(), reply.size(), MSG_NOSIGNAL) <= 0) break;
                if (!answer_) done_.fetch_add(1);
            }
        });
    }
    ~LoopbackPair() {
        shutdown(near_, SHUT_RDWR);
        thread_.join();
        close(near_);
        close(far_);
    }
    // Writes one frame; waits for the answer, or (without one) until the far end has read it.
    double Exchange() {
        std::string out(frame_, '\2'), in(answer_, '\0');
        const int before = done_.load();
        auto t0 = Clock::now();
        send(near_, out.data(), out.size(), MSG_NOSIGNAL);
        if (answer_) Read(near_, in);
        else
            while (done_.load() == before) std::this_thread::yield();
        return Ms(Clock::now() - t0);
    }

private:
    static bool Read(int fd, std::string& buf) {
        size_t got = 0;
        while (got < buf.size()) {
            ssize_t r = recv(fd, buf.data() + got, buf.size() - got, 0);
            if (r <= 0) return false;
            got += size_t(r);
        }
        return true;
    }
    size_t frame_, answer_;
    int near_ = -1, far_ = -1;
    std::atomic<int> done_{0};
    std::thread thread_;
};

double MedianOf(int n, const std::function<double()>& f) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(f());
    return Median(v);
}

void Row(const char* measure, double value, const char* unit, double floor, const std::string& compare,
         const char* aim) {
    std::printf("%-34s %12.3f %-4s %12.3f %-14s %s\n", measure, value, unit, floor, compare.c_str(), aim);
}
std::string Ratio(double v, double floor) {
    char b[32];
    std::snprintf(b, sizeof b, "%.2fx", v / floor);
    return b;
}
std::string Plus(double v, double floor) {
    char b[32];
    std::snprintf(b, sizeof b, "%+.1f ms", v - floor);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const int samples = argc > 2 ? std::atoi(argv[2]) : 20;
    const int kAdds = 10000;
    const int kUpdates = 1000;
    const int kRecords = 100;
    try {
        Installation in(kUpdates);
        in.StartModule(0);

        // ---- department adds ----
        std::vector<double> adds, addsFloor, addsAtCore;
        for (int r = 0; r < rounds; ++r) {
            const int32_t lo = 200000 + r * kAdds;
            std::string actions;
            for (int i = 0; i < kAdds; ++i)
                actions += corepeer::ListAdd(corepeer::DepartmentForm(lo + i, "D" + std::to_string(lo + i)));
            addsFloor.push_back(BareListLoad(actions));
            const int64_t events = in.Rows(11);
            adds.push_back(ApplyOnce(in, actions, lo, lo + kAdds, kAdds, true));
            addsAtCore.push_back(gLastConfigMs);
            std::printf("dept adds round %d: %.1f ms (core had every change at %.1f ms, completion row seen at %.1f ms)\n",
                        r + 1, adds.back(), gLastConfigMs, gLastRowMs);
            Check(in.Rows(11) - events == kAdds, "not every department add has its event row");
        }

        // What the event rows alone cost: the service's log statement through the bare client
        // library, N rows in one transaction, as one batch of the log buffer is written.
        std::vector<double> logRows;
        {
            BareStatement log(in.db, TServiceClient::kLogEventSQL, false);
            for (int r = 0; r < rounds; ++r) {
                auto t0 = Clock::now();
                log.Begin();
                for (int i = 0; i < kAdds; ++i) {
                    log.Int(0, 3);
                    log.Int(1, -1);
                    log.Null(2);
                    log.Null(3);
                    log.Int(4, 0);
                    log.Int(5, 11);
                    log.Int(6, 900000 + i);
                    log.Null(7);
                    log.Text(8, "Padalinys \"D" + std::to_string(900000 + i) + "\" prideta");
                    for (int k = 9; k < 13; ++k) log.Null(k);
                    log.Int(13, 1);
                    log.Execute();
                }
                log.Commit();
                logRows.push_back(Ms(Clock::now() - t0));
            }
        }

        // The floor of the whole apply: the same bytes into a bare list, plus the same audit rows
        // written in batches (the faster of two batch sizes), measured beside each round.
        std::vector<double> batchedRows, wholeFloor;
        for (int r = 0; r < rounds; ++r) {
            const int32_t first = 950000 + 2 * r * kAdds;
            const double small = BareBatchedRows(in.db, first, kAdds, 100);
            const double large = BareBatchedRows(in.db, first + kAdds, kAdds, 250);
            batchedRows.push_back(std::min(small, large));
            wholeFloor.push_back(addsFloor[size_t(r)] + batchedRows.back());
        }

        // ---- sync-system updates ----
        std::vector<double> updates, updatesFloor, preparedOnce, preparedEach;
        {
            BareStatement once(in.db, TDataModule1::kStoreSQL, false), each(in.db, TDataModule1::kStoreSQL, true);
            for (int r = 0; r < rounds; ++r) {
                std::string actions;
                for (int i = 0; i < kUpdates; ++i)
                    actions += corepeer::ListUpdate(corepeer::SyncSystemForm(
                        kSystemBase + i, "S" + std::to_string(r) + "_" + std::to_string(i),
                        Installation::Config(1), false));
                updates.push_back(ApplyOnce(in, actions, kSystemBase, kSystemBase + kUpdates, kUpdates, false));
                std::printf("sync updates round %d: %.1f ms (core had every change at %.1f ms, completion row seen at "
                            "%.1f ms)\n",
                            r + 1, updates.back(), gLastConfigMs, gLastRowMs);
                Check(in.db.Scalar("SELECT NAME FROM VW_SYNC_SYSTEMS WHERE ID = " + std::to_string(kSystemBase + 7))
                              .value() == "S" + std::to_string(r) + "_7",
                      "the service did not store the change");
                // Both bare forms, in alternating order; the faster one is the floor.
                auto loop = [&](BareStatement& bare, const char* tag) {
                    auto t0 = Clock::now();
                    for (int i = 0; i < kUpdates; ++i)
                        BareStore(bare, kSystemBase + i, tag + std::to_string(r) + "_" + std::to_string(i));
                    return Ms(Clock::now() - t0);
                };
                if (r % 2 == 0) {
                    preparedOnce.push_back(loop(once, "O"));
                    preparedEach.push_back(loop(each, "B"));
                } else {
                    preparedEach.push_back(loop(each, "E"));
                    preparedOnce.push_back(loop(once, "B"));
                }
                updatesFloor.push_back(std::min(preparedOnce.back(), preparedEach.back()));
            }
        }
        Check(in.db.Scalar("SELECT NAME FROM VW_SYNC_SYSTEMS WHERE ID = " + std::to_string(kSystemBase + 7)).value() ==
                  "B" + std::to_string(rounds - 1) + "_7",
              "the bare loop did not store");

        // ---- records: the reply -> "RecordChanged" ----
        std::string records;
        for (int i = 0; i < kRecords; ++i) records += "record " + std::to_string(1000 + i) + " of the client's log;";
        auto latency = [&](int n) {
            std::vector<double> v;
            for (int i = 0; i < n; ++i) {
                const int64_t completed = in.Rows(301);
                Clock::time_point last, start{};
                const size_t before = in.Records(last);
                in.QueueChangeInfo(syncpeer::EncodeChangeInfo(1, records, ""), &start);
                in.Perform();
                auto deadline = Clock::now() + std::chrono::seconds(30);
                while (in.Records(last) == before) {
                    Check(Clock::now() < deadline, "no RecordChanged");
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
                v.push_back(Ms(last - start));
                Check(in.WaitRows(301, completed, 1, 30000), "the synchronization did not complete");
            }
            return v;
        };
        std::vector<double> noPause = latency(samples * 3);
        in.StopModule();
        in.StartModule(1000);
        std::vector<double> withPause = latency(samples);
        in.StopModule();

        // Floors of the records measure.
        const std::string quit = syncpeer::EncodeCommand("Quit", 3, "");
        LoopbackPair quitTrip(quit.size(), 2);
        const double quitMs = MedianOf(200, [&] { return quitTrip.Exchange(); });
        // The event frame: name, head and [flag][records] as the service writes it.
        const size_t eventBytes = 4 + std::strlen("RecordChanged") + 8 + 1 + records.size() + 8;
        LoopbackPair eventWrite(eventBytes, 0);
        const double eventMs = MedianOf(200, [&] { return eventWrite.Exchange(); });
        const double pauseMs = MedianOf(3, [] {
            TSyncStop stop;
            TSyncLink link(&stop);
            auto t0 = Clock::now();
            link.Pause();
            return Ms(Clock::now() - t0);
        });
        LoopbackPair roundTrip(8, 8);
        const double rttMs = MedianOf(200, [&] { return roundTrip.Exchange(); });

        std::printf("%-34s %12s %-4s %12s %-14s %s\n", "measure", "value", "", "floor", "vs floor", "aim");
        const double addMs = Median(adds), addFloor = Median(addsFloor);
        char label[64];
        std::snprintf(label, sizeof label, "dept adds x%d, median of %d", kAdds, rounds);
        Row(label, addMs, "ms", addFloor, Ratio(addMs, addFloor), "<= 5x");
        Row("  min", *std::min_element(adds.begin(), adds.end()), "ms",
            *std::min_element(addsFloor.begin(), addsFloor.end()), "", "");
        Row("  changes/s (median)", kAdds / addMs * 1000.0, "/s", kAdds / addFloor * 1000.0, "", ">= 20000/s");
        const double coreMs = Median(addsAtCore);
        Row("  part: until the core had all", coreMs, "ms", addFloor, Ratio(coreMs, addFloor), "");
        Row("  bare: the event rows alone", Median(logRows), "ms", addFloor, Ratio(Median(logRows), addFloor), "");
        const double wholeFloorMs = Median(wholeFloor);
        Row("dept adds vs list load + batched rows", addMs, "ms", wholeFloorMs, Ratio(addMs, wholeFloorMs), "<= 3x");
        Row("  part: until the core had all", coreMs, "ms", wholeFloorMs, Ratio(coreMs, wholeFloorMs), "");
        Row("  bare: batched rows alone", Median(batchedRows), "ms", addFloor, "", "");
        const double updMs = Median(updates), updFloor = Median(updatesFloor);
        std::snprintf(label, sizeof label, "sync updates x%d, median of %d", kUpdates, rounds);
        Row(label, updMs, "ms", updFloor, Ratio(updMs, updFloor), "<= 1.3x");
        Row("  min", *std::min_element(updates.begin(), updates.end()), "ms",
            *std::min_element(updatesFloor.begin(), updatesFloor.end()), "", "");
        const double floor1 = quitMs + pauseMs + eventMs, floor0 = quitMs + eventMs;
        std::snprintf(label, sizeof label, "records p99 of %d", int(withPause.size()));
        Row(label, Percentile(withPause, 99), "ms", floor1, Plus(Percentile(withPause, 99), floor1), "<= +30 ms");
        Row("  p50", Percentile(withPause, 50), "ms", floor1, Plus(Percentile(withPause, 50), floor1), "");
        std::snprintf(label, sizeof label, "records, pause 0, p99 of %d", int(noPause.size()));
        // Against the bound itself: three loopback round trips + 5 ms.
        Row(label, Percentile(noPause, 99), "ms", 3 * rttMs + 5, Plus(Percentile(noPause, 99), 3 * rttMs + 5),
            "<= +0 ms");
        Row("  p50", Percentile(noPause, 50), "ms", floor0, Plus(Percentile(noPause, 50), floor0), "");
        std::printf("floor parts: Quit round trip %.3f ms, pause %.3f ms, event write %.3f ms, round trip %.3f ms\n",
                    quitMs, pauseMs, eventMs, rttMs);
        std::printf("dept adds ms:");
        for (double v : adds) std::printf(" %.1f", v);
        std::printf("\nbare event rows ms:");
        for (double v : logRows) std::printf(" %.1f", v);
        std::printf("\nbare list load + batched rows ms:");
        for (double v : wholeFloor) std::printf(" %.1f", v);
        std::printf("\nsync updates ms:");
        for (double v : updates) std::printf(" %.1f", v);
        std::printf("\nbare store, prepared once ms:");
        for (double v : preparedOnce) std::printf(" %.1f", v);
        std::printf("\nbare store, prepared per row ms:");
        for (double v : preparedEach) std::printf(" %.1f", v);
        std::printf("\n");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_sync_e2e: %s\n", e.what());
        return 1;
    }
    return 0;
}
