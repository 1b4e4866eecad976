// The 1-Wire service's polling and storing, each beside a floor measured in
// the same run, on a fresh database of the local server:
//   1. readings stored per second through the node's store (DBLock, cached
//      pr_ow_read, commit per reading) beside a bare client-library loop of the
//      same statement, and that no reading was lost;
//   2. N controllers x M family-28 sensors, each on its own simulated adapter
//      over TCP paced at 9600 baud, polled in parallel: time until every node
//      has its first valid reading, beside one controller with M sensors alone;
//   3. CPU time of the polling threads of 100 controllers whose adapters do
//      not answer, beside the same time idle: adapters that cannot be reached
//      (TCP connects left pending by a loopback listener with a full backlog),
//      and adapters that accept the connection and never send a byte (one
//      loopback listener that accepts every connection and reads nothing; it
//      costs no CPU itself). One window is a whole cycle of a silent adapter:
//      a read time-out of 15 s for the password's answer, then the 30 s until
//      the next connect.
// A plain program printing figures.
// Usage: onewire_service_bench [readings] [controllers]   (everything)
//        onewire_service_bench cpu [seconds]              (part 3 alone; default 45 s a window)
#include <arpa/inet.h>
#include <ibase.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Database/DBUtils.h"
#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"
#include "ServerController.h"
#include "testdb/TestDatabase.h"
#include "../BareFirebird.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

using bench::Die;

// The floor: the same procedure prepared once, executed and committed per row,
// on an attachment of its own.
class BareLoop {
public:
    explicit BareLoop(testdb::TestDatabase& tdb) {
        bench::AttachBare(tdb, st_, &db_);
        Start();
        if (isc_dsql_allocate_statement(st_, &db_, &stmt_)) Die("allocate", st_);
        if (isc_dsql_prepare(st_, &tr_, &stmt_, 0, "execute procedure pr_ow_read(?, ?, ?, ?)", 3, nullptr))
            Die("prepare", st_);
        in_ = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(4)));
        in_->version = SQLDA_VERSION1;
        in_->sqln = 4;
        if (isc_dsql_describe_bind(st_, &stmt_, 3, in_)) Die("describe", st_);
        Bind(0, SQL_LONG, &id_, &notNull_);
        Bind(1, SQL_DOUBLE, &value_, &notNull_);
        Bind(2, SQL_SHORT, &flag_, &isNull_);
        Bind(3, SQL_SHORT, &scheduled_, &notNull_);
        if (isc_commit_transaction(st_, &tr_)) Die("commit", st_);
    }
    ~BareLoop() {
        isc_dsql_free_statement(st_, &stmt_, DSQL_drop);
        isc_detach_database(st_, &db_);
        std::free(in_);
    }
    // Seconds for rows readings, each executed and committed.
    double Run(int rows) {
        auto start = Clock::now();
        for (int i = 0; i < rows; ++i) {
            value_ = 20 + i * 0.01;
            Start();
            if (isc_dsql_execute(st_, &tr_, &stmt_, 3, in_)) Die("execute", st_);
            if (isc_commit_transaction(st_, &tr_)) Die("commit", st_);
        }
        return Seconds(start, Clock::now());
    }

private:
    void Start() {
        static const char tpb[5] = {isc_tpb_version3, isc_tpb_write, isc_tpb_nowait, isc_tpb_read_committed,
                                    isc_tpb_rec_version};
        if (isc_start_transaction(st_, &tr_, 1, &db_, short(sizeof tpb), tpb)) Die("start", st_);
    }
    void Bind(int k, short type, void* data, short* ind) {
        in_->sqlvar[k].sqltype = short(type | 1);
        in_->sqlvar[k].sqldata = static_cast<char*>(data);
        in_->sqlvar[k].sqlind = ind;
    }
    ISC_STATUS_ARRAY st_{};
    isc_db_handle db_ = 0;
    isc_tr_handle tr_ = 0;
    isc_stmt_handle stmt_ = 0;
    XSQLDA* in_ = nullptr;
    int32_t id_ = 900001;
    double value_ = 0;
    short flag_ = 0, scheduled_ = 0, notNull_ = 0, isNull_ = -1;
};

int64_t CountRows(testdb::TestDatabase& tdb, const std::string& where) {
    return std::stoll(tdb.Scalar("SELECT COUNT(*) FROM OW_READINGS WHERE " + where).value_or("0"));
}

// Seconds for rows readings through the node's store from `threads` threads at once.
double StoreTime(int rows, int threads, std::vector<TSysObjectPtr<TServerNode>>& nodes) {
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < rows / threads; ++i) nodes[size_t(t)]->SaveReading(0, false, 0, 20 + i * 0.01);
        });
    for (auto& t : ts) t.join();
    return Seconds(start, Clock::now());
}

struct Bus {
    sim::Ds2480bSim chip;
    std::unique_ptr<peer::TcpPeer> peer;
    TSysObjectPtr<TServerController> controller;
    std::vector<TSysObjectPtr<TServerNode>> nodes;
};

// Seconds until every node of n controllers x m sensors has its first valid reading.
double FirstPass(int n, int m, int& idBase) {
    std::vector<std::unique_ptr<Bus>> buses;
    for (int c = 0; c < n; ++c) {
        auto bus = std::make_unique<Bus>();
        peer::PeerOptions o;
        o.pace = true;
        bus->peer = std::make_unique<peer::TcpPeer>(
            [b = bus.get()](std::string_view in, uint32_t now) { return b->chip.Feed(in, now); }, peer::TcpPeerOptions{},
            o);
        bus->controller = TCustomSysObject::CreateLocalStatus<TServerController>();
        int32_t cid = ++idBase;
        bus->controller->SetId(cid);
        bus->controller->SetComType(1);
        bus->controller->SetComAddress("127.0.0.1:" + std::to_string(bus->peer->Port()));
        bus->controller->SetComPassword("");
        bus->controller->SetEnabled(true);
        for (int s = 0; s < m; ++s) {
            auto rom = sim::MakeRom(0x28, uint64_t(cid) * 100 + uint64_t(s));
            bus->chip.AddTemperature(rom, 20 + s);
            auto node = TCustomSysObject::CreateLocalStatus<TServerNode>();
            node->SetId(++idBase);
            node->SetRom(sim::RomHex(rom));
            node->SetPollingInterval(60);
            node->SetControllerId(cid);
            bus->nodes.push_back(std::move(node));
        }
        buses.push_back(std::move(bus));
    }
    auto start = Clock::now();
    for (auto& b : buses) b->controller->StartThread();
    for (;;) {
        bool all = true;
        for (auto& b : buses)
            for (auto& node : b->nodes) all = all && node->LastReadOk();
        if (all) break;
        if (Seconds(start, Clock::now()) > 600) {
            std::fprintf(stderr, "first pass did not finish\n");
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    double s = Seconds(start, Clock::now());
    for (auto& b : buses) b->controller->StopThread(false);
    for (auto& b : buses) b->controller->StopThread(true);
    return s;
}

double ProcessCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Adapters that accept and never answer: a loopback listener that accepts
// every connection and keeps it, reading nothing; blocked in accept otherwise.
class SilentAdapters {
public:
    SilentAdapters() {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_ == -1 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(listen_, 256) != 0 || ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            std::fprintf(stderr, "silent adapters: no listener\n");
            std::exit(1);
        }
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd == -1) return;  // the listener was shut down
                std::lock_guard<std::mutex> g(lock_);
                held_.push_back(fd);
            }
        });
    }
    ~SilentAdapters() {
        ::shutdown(listen_, SHUT_RDWR);
        thread_.join();
        ::close(listen_);
        for (int fd : held_) ::close(fd);
    }
    uint16_t Port() const { return port_; }
    size_t Accepted() {
        std::lock_guard<std::mutex> g(lock_);
        return held_.size();
    }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<int> held_;
};

enum class Adapters { Unreachable, Silent };

// CPU share of one core over `seconds` with `count` controllers whose adapters never answer.
double NoAnswerCpu(Adapters kind, int count, double seconds, int& idBase) {
    // Unreachable: a loopback listener whose backlog is full, every connect stays pending.
    peer::TcpPeerOptions pending;
    pending.mode = peer::TcpMode::Pending;
    std::unique_ptr<peer::TcpPeer> unreachable;
    std::unique_ptr<SilentAdapters> silent;
    std::string address;
    if (kind == Adapters::Unreachable) {
        unreachable = std::make_unique<peer::TcpPeer>([](std::string_view, uint32_t) { return std::string(); }, pending);
        address = "127.0.0.1:" + std::to_string(unreachable->Port());
    } else {
        silent = std::make_unique<SilentAdapters>();
        address = "127.0.0.1:" + std::to_string(silent->Port());
    }
    std::vector<TSysObjectPtr<TServerController>> cs;
    for (int i = 0; i < count; ++i) {
        auto c = TCustomSysObject::CreateLocalStatus<TServerController>();
        c->SetId(++idBase);
        c->SetComType(1);
        c->SetComAddress(address);
        c->SetComPassword("pw");
        c->SetEnabled(true);
        c->StartThread();
        cs.push_back(std::move(c));
    }
    // Every silent adapter has its connection before the window starts.
    while (silent && silent->Accepted() < size_t(count)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    double cpu0 = ProcessCpuSeconds();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    double share = (ProcessCpuSeconds() - cpu0) / Seconds(start, Clock::now());
    for (auto& c : cs) c->StopThread(false);
    cs.clear();
    return share;
}

}  // namespace

// Part 3: idle, 100 unreachable and 100 silent adapters, one window each.
void CpuWithAdaptersThatDoNotAnswer(double seconds, int& idBase) {
    OwTimings = TOwTimings{};  // the service's own timings
    PollingEvent.SetEvent();
    double idle = NoAnswerCpu(Adapters::Unreachable, 0, seconds, idBase);
    double unreachable = NoAnswerCpu(Adapters::Unreachable, 100, seconds, idBase);
    double silent = NoAnswerCpu(Adapters::Silent, 100, seconds, idBase);
    std::printf("CPU over %.0f s, share of one core: idle %.2f%%; 100 unreachable TCP adapters %.2f%%; "
                "100 silent TCP adapters %.2f%%\n",
                seconds, idle * 100, unreachable * 100, silent * 100);
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "cpu") {
        int idBase = 1000;
        CpuWithAdaptersThatDoNotAnswer(argc > 2 ? std::atof(argv[2]) : 45, idBase);
        return 0;
    }
    int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
    int controllers = argc > 2 ? std::atoi(argv[2]) : 20;
    testdb::TestDatabase tdb;
    TDatabase db;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        db.DBName = tdb.ConnectionString();
        db.ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
        db.Open();
        SetDefaultDatabase(&db);
        Scheduler = new TCronScheduler();
    }

    // 1. stores: blocks of the floor and of the node's store taken in turn,
    // so both see the same load of the shared server
    std::vector<TSysObjectPtr<TServerNode>> nodes;
    for (int i = 0; i < 4; ++i) {
        nodes.push_back(TCustomSysObject::CreateLocalStatus<TServerNode>());
        nodes.back()->SetId(910001 + i);
    }
    BareLoop bare(tdb);
    bare.Run(rows / 10);  // warm-up of the server and its caches
    StoreTime(rows / 10, 1, nodes);
    const int blocks = 10, block = rows / blocks;
    double bareTime = 0, oneTime = 0, fourTime = 0;
    for (int k = 0; k < blocks; ++k) {
        bareTime += bare.Run(block);
        oneTime += StoreTime(block, 1, nodes);
        fourTime += StoreTime(block, 4, nodes);
    }
    double floor = blocks * block / bareTime, one = blocks * block / oneTime, four = blocks * (block / 4 * 4) / fourTime;
    int64_t stored = CountRows(tdb, "NODE_ID BETWEEN 910001 AND 910004");
    int64_t expected = rows / 10 + int64_t(blocks) * (block + block / 4 * 4);
    std::printf("stores: bare loop %.0f rows/s; node store 1 thread %.0f rows/s (ratio %.2f), 4 threads %.0f rows/s "
                "(ratio %.2f); stored %lld of %lld\n",
                floor, one, one / floor, four, four / floor, static_cast<long long>(stored),
                static_cast<long long>(expected));

    // 2. parallel polling
    OwTimings.PassSleep = 1000;
    PollingEvent.SetEvent();
    int idBase = 1000;
    double alone = FirstPass(1, 10, idBase);
    double parallel = FirstPass(controllers, 10, idBase);
    std::printf("first pass: 1 controller x 10 sensors %.2f s; %d controllers x 10 sensors %.2f s (ratio %.2f)\n",
                alone, controllers, parallel, parallel / alone);

    // 3. adapters that do not answer
    CpuWithAdaptersThatDoNotAnswer(45, idBase);

    FreeQueries("");
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    db.Close();
    SetDefaultDatabase(nullptr);
    return 0;
}
