// Desktop-client server figures, each beside a floor measured in the same run:
//  - BM_LoginDynamic: logins (handshake, USERS query, Quit) per second beside
//    a bare loop of the same USERS query through the database layer;
//  - BM_LoginDynamicAtOnce: 100 clients logging in at once, same floor;
//  - BM_LoginStatic: station logins per second beside a bare TCP server that
//    accepts and exchanges the same handshake lines on raw sockets;
//  - BM_IdleCost: CPU share and memory per connection of 1,000 dynamic
//    clients in their long Poll wait over a window (seconds: first argument
//    after the benchmark flags, or VORLAK_IDLE_SECONDS; 60 by default);
//  - BM_Upgrade: MB/s of "Upgrade" of a 20 MiB file beside a raw loopback
//    send of the same bytes from memory;
//  - BM_GetBackground: MB/s of "GetBackground" of an 8 and a 16 MiB area
//    drawing from the cache, same floor, and the first (database) fetch.
// Counters: rate and floor (per second), ratio = rate / floor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "BenchService.h"
#include "CoreFrames.h"
#include "CorePeer.h"
#include "Database/DBUtils.h"
#include "DesktopTestClient.h"
#include "PanicAlarm/DataModule.h"
#include "PeImageBuilder.h"
#include "testdb/PanicDbPeers.h"
#include "testdb/TestDatabase.h"
#include "testutil/Loopback.h"

using namespace vorlak;
using desktoptest::TDesktopClient;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

testdb::TestDatabase& Database() {
    static testdb::TestDatabase db(testdb::TestDatabase::Content::Schema, "bench");
    static bool users = [] {
        db.Execute("DELETE FROM USERS");
        for (int i = 1; i <= 10; ++i)
            db.Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, VALID) VALUES (" + std::to_string(i) + ", '" +
                       std::to_string(1000 + i) + "', 'User " + std::to_string(i) + "', 1)");
        return true;
    }();
    (void)users;
    return db;
}

// The service with `stations` stations of ids 10001, 10002, ..., serving a
// desktop program file of 20 MiB.
struct TService : bench::TService {
    TService(bool dynamic, int stations)
        : bench::TService(Database(), dynamic, stations, 10001, petest::MakePeImage(2, 5, 0, 1, 20 << 20)) {}
};

bool LoginAndQuit(uint16_t port, const std::string& id) {
    TDesktopClient c;
    if (!c.Connect(port)) return false;
    if (!c.LoggedIn(c.Login(id, "bench"))) return false;
    c.SendLine("Quit");
    c.WaitClosed(5000);
    return true;
}

// ---- logins --------------------------------------------------------------------------

// The USERS query of a dynamic login, n times one after the other under the
// database lock, through the database layer alone.
void BareLoginQueries(int n) {
    for (int i = 0; i < n; ++i) {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        TQueryPtr q = PrepareQuery(
            "select u.id, u.department_id, u.fullname from users u where u.valid = 1 and u.employee_number = "
            ":employee_number");
        q->ParamByName("employee_number").SetString(std::to_string(1001 + i % 10));
        q->ExecQuery();
        benchmark::DoNotOptimize(q->FieldByName("ID").AsInt64());
        FreeQuery(q, true);
    }
}

// Counters of n runs per iteration: rate and floor per second, ratio = floor time / service time.
void SetRates(benchmark::State& state, int n, double service, double floor) {
    double runs = double(state.iterations()) * n;
    state.counters["rate"] = runs / service;
    state.counters["floor"] = runs / floor;
    state.counters["ratio"] = floor / service;
}

void BM_LoginDynamic(benchmark::State& state) {
    TService svc(true, 0);
    const int n = int(state.range(0));
    double service = 0, floor = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        for (int i = 0; i < n; ++i)
            if (!LoginAndQuit(svc.Port(), std::to_string(1001 + i % 10))) state.SkipWithError("login failed");
        auto b = Clock::now();
        // The same statement through the same layer, bare.
        BareLoginQueries(n);
        auto c = Clock::now();
        service += Seconds(a, b);
        floor += Seconds(b, c);
    }
    SetRates(state, n, service, floor);
}
BENCHMARK(BM_LoginDynamic)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// 100 clients connecting at once (one thread each) beside the same number of
// USERS queries run one after the other under the database lock (the login
// runs its query under that lock too, so the queries cannot overlap).
void BM_LoginDynamicAtOnce(benchmark::State& state) {
    TService svc(true, 0);
    const int n = int(state.range(0));
    double service = 0, floor = 0;
    for (auto _ : state) {
        std::atomic<int> failed{0};
        auto a = Clock::now();
        std::vector<std::thread> clients;
        for (int i = 0; i < n; ++i)
            clients.emplace_back([&, i] {
                if (!LoginAndQuit(svc.Port(), std::to_string(1001 + i % 10))) ++failed;
            });
        for (auto& t : clients) t.join();
        auto b = Clock::now();
        if (failed) state.SkipWithError("login failed");
        BareLoginQueries(n);
        auto c = Clock::now();
        service += Seconds(a, b);
        floor += Seconds(b, c);
    }
    SetRates(state, n, service, floor);
}
BENCHMARK(BM_LoginDynamicAtOnce)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// A bare server on raw sockets: the same handshake lines, one thread per connection.
struct TBareServer {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::thread acceptor;
    TBareServer() {
        fd = testutil::ListenLoopback(128, port);
        acceptor = bench::AcceptUntil(fd, stop, [](int c) {
            std::thread([c] {
                int one = 1;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                auto line = [c] {
                    std::string l;
                    char ch;
                    while (::recv(c, &ch, 1, 0) == 1 && ch != '\n') l += ch;
                    return l;
                };
                const char hello[] = "200-Hello\r\n200-Version 2.5\r\n200 Send ID\r\n";
                ::send(c, hello, sizeof hello - 1, MSG_NOSIGNAL);
                line();
                ::send(c, "200 Send name\r\n", 15, MSG_NOSIGNAL);
                line();
                ::send(c, "200 Welcome\r\n", 13, MSG_NOSIGNAL);
                line();
                ::send(c, "200\r\n", 5, MSG_NOSIGNAL);
                ::close(c);
            }).detach();
        });
    }
    ~TBareServer() {
        stop = true;
        acceptor.join();
        ::close(fd);
    }
};

void BM_LoginStatic(benchmark::State& state) {
    const int n = int(state.range(0));
    TService svc(false, n);
    TBareServer bare;
    double service = 0, floor = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        for (int i = 1; i <= n; ++i)
            if (!LoginAndQuit(svc.Port(), std::to_string(i))) state.SkipWithError("login failed");
        auto b = Clock::now();
        for (int i = 1; i <= n; ++i)
            if (!LoginAndQuit(bare.port, std::to_string(i))) state.SkipWithError("bare login failed");
        auto c = Clock::now();
        service += Seconds(a, b);
        floor += Seconds(b, c);
    }
    SetRates(state, n, service, floor);
}
BENCHMARK(BM_LoginStatic)->Arg(100)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- idle cost -----------------------------------------------------------------------

long RssKiB() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, rss = 0;
    f >> pages >> rss;
    return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

double CpuSeconds(rusage& r) {
    getrusage(RUSAGE_SELF, &r);
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

int gIdleSeconds = 60;

void BM_IdleCost(benchmark::State& state) {
    const int n = int(state.range(0));
    TService svc(true, 0);
    for (auto _ : state) {
        long rssBefore = RssKiB();
        std::vector<std::unique_ptr<TDesktopClient>> clients;
        for (int i = 0; i < n; ++i) {
            auto c = std::make_unique<TDesktopClient>();
            if (!c->Connect(svc.Port()) || !c->LoggedIn(c->Login(std::to_string(1001 + i % 10), "idle"))) {
                state.SkipWithError("login failed");
                return;
            }
            c->SendLine("Poll");
            if (c->ReadReply() != std::vector<std::string>{"200 Ok"}) {
                state.SkipWithError("no long wait");
                return;
            }
            clients.push_back(std::move(c));
        }
        long rssAfter = RssKiB();
        rusage r0{}, r1{};
        double cpu0 = CpuSeconds(r0);
        auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(gIdleSeconds));
        double cpu1 = CpuSeconds(r1);
        double wall = Seconds(t0, Clock::now());
        state.counters["clients"] = n;
        state.counters["window_s"] = wall;
        state.counters["cpu_pct_of_core"] = 100.0 * (cpu1 - cpu0) / wall;
        state.counters["ctx_switch_per_s"] = double((r1.ru_nvcsw + r1.ru_nivcsw) - (r0.ru_nvcsw + r0.ru_nivcsw)) / wall;
        state.counters["rss_kib_per_conn"] = double(rssAfter - rssBefore) / n;
        for (auto& c : clients) c->Close();
    }
}
BENCHMARK(BM_IdleCost)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// ---- transfer ------------------------------------------------------------------------

// After the reply line: the stream's count, then its bytes read raw from the
// socket into a sink like the floor's. The number of bytes, or -1.
long long ReceiveStream(TDesktopClient& c) {
    std::string count, got;
    if (!c.ReadBytes(count, 4)) return -1;
    size_t want = size_t(uint8_t(count[0])) << 24 | size_t(uint8_t(count[1])) << 16 | size_t(uint8_t(count[2])) << 8 |
                  size_t(uint8_t(count[3]));
    size_t have = std::min(c.Buffered().size(), want);
    if (have) c.ReadBytes(got, have);
    std::string sink(65536, '\0');
    while (have < want) {
        ssize_t r = ::recv(c.Fd(), sink.data(), std::min(sink.size(), want - have), 0);
        if (r <= 0) return -1;
        have += size_t(r);
    }
    return (long long)have;
}

// Sends the command and skips status messages: true once the stream's reply line came.
bool AskForStream(TDesktopClient& c, const char* command) {
    c.SendLine(command);
    for (;;) {
        auto r = c.ReadReply();
        if (r.empty()) return false;
        if (r[0] == "200 Ok, binary stream follows") return true;
    }
}

// Seconds to send the bytes from memory over a raw loopback connection and
// receive them, 256 KiB writes, 64 KiB reads.
double RawLoopbackSeconds(const std::string& bytes) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(lfd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    int rx = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int tx = ::accept(lfd, nullptr, nullptr);
    // Sent twice, the second time timed: the connection is as warmed up as
    // the client's long-lived one.
    auto once = [&] {
        std::thread sender([&] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t w = ::send(tx, bytes.data() + done, std::min<size_t>(256 * 1024, bytes.size() - done), 0);
                if (w <= 0) break;
                done += size_t(w);
            }
        });
        std::string sink(65536, '\0');
        size_t received = 0;
        while (received < bytes.size()) {
            ssize_t r = ::recv(rx, sink.data(), sink.size(), 0);
            if (r <= 0) break;
            received += size_t(r);
        }
        sender.join();
    };
    once();
    auto a = Clock::now();
    once();
    auto b = Clock::now();
    ::close(rx);
    ::close(tx);
    ::close(lfd);
    return Seconds(a, b);
}

void BM_Upgrade(benchmark::State& state) {
    TService svc(false, 1);
    std::string file = petest::MakePeImage(2, 5, 0, 1, 20 << 20);
    TDesktopClient c;
    if (!c.Connect(svc.Port()) || !c.LoggedIn(c.Login("1", "dl"))) {
        state.SkipWithError("login failed");
        return;
    }
    double service = 0, floor = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        auto a = Clock::now();
        if (!AskForStream(c, "Upgrade")) {
            state.SkipWithError("no reply");
            return;
        }
        if (ReceiveStream(c) != (long long)file.size()) state.SkipWithError("short stream");
        auto b = Clock::now();
        service += Seconds(a, b);
        floor += RawLoopbackSeconds(file);
        bytes += file.size();
    }
    state.counters["MBps"] = double(bytes) / service / 1e6;
    state.counters["floor_MBps"] = double(bytes) / floor / 1e6;
    state.counters["ratio"] = floor / service;
}
BENCHMARK(BM_Upgrade)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A station's map background of 8 or 16 MiB (argument: MiB) stored for the
// default area: the first fetch reads it from the database (cold_ms), the
// timed ones send it from the cache; beside the raw send of the same bytes.
void BM_GetBackground(benchmark::State& state) {
    constexpr int32_t kArea = 900;
    testdb::TestDatabase& db = Database();
    std::string drawing(size_t(state.range(0)) << 20, '\0');
    uint32_t x = 2463534242u;
    for (char& ch : drawing) {  // not compressible, not uniform
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        ch = char(x);
    }
    db.Execute("DELETE FROM SYS_AREAS WHERE OBJECT_ID = " + std::to_string(kArea));
    testdb::AddAreaDrawing(db, kArea, "Bench area", drawing, 1);
    db.Execute("UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Clients drawing area id', " +
               std::to_string(kArea) + ") MATCHING(COMPONENT, VAR)");
    {
        TService svc(false, 1);
        TDesktopClient c;
        if (!c.Connect(svc.Port()) || !c.LoggedIn(c.Login("1", "bg"))) {
            state.SkipWithError("login failed");
        } else {
            auto c0 = Clock::now();
            bool cold = AskForStream(c, "GetBackground") && ReceiveStream(c) == (long long)drawing.size();
            auto c1 = Clock::now();
            if (!cold) state.SkipWithError("first fetch failed");
            double service = 0, floor = 0;
            size_t bytes = 0;
            for (auto _ : state) {
                auto a = Clock::now();
                if (!AskForStream(c, "GetBackground") || ReceiveStream(c) != (long long)drawing.size()) {
                    state.SkipWithError("short stream");
                    break;
                }
                auto b = Clock::now();
                service += Seconds(a, b);
                floor += RawLoopbackSeconds(drawing);
                bytes += drawing.size();
            }
            state.counters["cold_ms"] = Seconds(c0, c1) * 1e3;
            state.counters["MBps"] = double(bytes) / service / 1e6;
            state.counters["floor_MBps"] = double(bytes) / floor / 1e6;
            state.counters["ratio"] = floor / service;
        }
    }
    db.Execute("DELETE FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = 'Clients drawing area id'");
    db.Execute("DELETE FROM SYS_AREAS WHERE OBJECT_ID = " + std::to_string(kArea));
}
BENCHMARK(BM_GetBackground)->Arg(8)->Arg(16)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (const char* s = std::getenv("VORLAK_IDLE_SECONDS")) gIdleSeconds = std::max(1, std::atoi(s));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
