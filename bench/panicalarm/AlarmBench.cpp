// Alarm figures of the panic alarm service (data module in this process,
// simulated core, fresh database), each beside a floor measured in the same run:
//  - BM_AlarmFanOut/N/dynamic: one client's "Alarm" until each of N other
//    clients in the long Poll wait has read "208" and then its "201" line;
//    p50/p99 in ms beside a bare server on raw sockets that serves the same
//    bytes with the same thread per connection (ratio_p99 = service / bare);
//  - BM_TriggerLatency: a committed LOG row matching a trigger until a client
//    reads its 201; the floor is the poll pacing (1 s): ratio = p99 / 1 s;
//  - BM_AcceptanceLatency: the operator's commit in ALARMS until the general
//    alarm has ended; same floor;
//  - BM_TriggerBurst: 1000 matching LOG rows in one transaction until all
//    1000 alarm rows exist (each raised once, checked), beside the pacing;
//  - BM_StatusStorm/N: a general alarm with N static clients without
//    departments. Each client's Poll that fetches the alarm changes its
//    station's status, which is queued as 207 to every client (N * N by
//    design). Reported: the 207 messages read, the most messages the
//    service kept at once for all clients (sampled every 5 ms; a message
//    for many clients is kept once), the time from the raise until every
//    client has read the alarm and every station's new status, and the
//    process's resident memory before the raise and at its peak during it
//    (service and clients share the process; the clients keep little).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "BenchService.h"
#include "CoreFrames.h"
#include "CorePeer.h"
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

double Ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

testdb::TestDatabase& Database() {
    static testdb::TestDatabase db(testdb::TestDatabase::Content::Schema, "alarmbench");
    static bool ready = [] {
        for (int i = 1; i <= 10; ++i)
            db.Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, VALID) VALUES (" + std::to_string(i) + ", '" +
                       std::to_string(1000 + i) + "', 'User " + std::to_string(i) + "', 1)");
        db.Execute(
            "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
            "VALUES ('bench', '', 1, 6060, NULL, 'Bench trigger')");
        return true;
    }();
    (void)ready;
    return db;
}

// The service with `stations` stations of ids 20001, 20002, ...
constexpr int32_t kFirstStation = 20001;
struct TService : bench::TService {
    TService(bool dynamic, int stations) : bench::TService(Database(), dynamic, stations, kFirstStation) {}
};

// The same exchange on raw sockets: "Poll" answers "200 Ok" and waits for
// the next alarm ("208 New event"), or "201 <text>" when an alarm is unseen.
struct TBareServer {
    int fd = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::condition_variable cv;
    uint64_t generation = 0;  // m
    std::string text;         // m
    std::thread acceptor;
    std::vector<std::thread> workers;
    std::vector<int> conns;

    TBareServer() {
        fd = testutil::ListenLoopback(1024, port);
        acceptor = bench::AcceptUntil(fd, stop, [this](int c) {
            conns.push_back(c);
            workers.emplace_back([this, c] { Serve(c); });
        });
    }
    void Serve(int c) {
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        uint64_t seen = 0;
        std::string l;
        char ch;
        while (::recv(c, &ch, 1, 0) == 1) {
            if (ch != '\n') continue;
            std::unique_lock<std::mutex> g(m);
            if (seen < generation) {
                seen = generation;
                std::string r = "201 " + text + "\r\n";
                g.unlock();
                ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
                continue;
            }
            g.unlock();
            ::send(c, "200 Ok\r\n", 8, MSG_NOSIGNAL);
            g.lock();
            cv.wait(g, [&] { return stop || generation > seen; });
            g.unlock();
            if (stop) break;
            ::send(c, "208 New event\r\n", 15, MSG_NOSIGNAL);
        }
    }
    void Raise(const std::string& t) {
        {
            std::lock_guard<std::mutex> g(m);
            text = t;
            ++generation;
        }
        cv.notify_all();
    }
    ~TBareServer() {
        stop = true;
        cv.notify_all();
        acceptor.join();
        for (int c : conns) ::shutdown(c, SHUT_RDWR);
        for (auto& w : workers) w.join();
        for (int c : conns) ::close(c);
        ::close(fd);
    }
};

// N clients, one thread each, that go idle and then wait for the alarm.
struct TWaiters {
    std::vector<std::unique_ptr<TDesktopClient>> clients;
    std::vector<double> arrival;  // ms after the start mark
    std::atomic<int> waiting{0}, done{0}, failed{0};
    Clock::time_point start;
    std::mutex m;
    std::condition_variable cv;
    uint64_t round = 0;

    // One Poll answer, skipping station statuses (207 and their section).
    static std::string Answer(TDesktopClient& c) {
        for (;;) {
            auto r = c.ReadReply(60000);
            if (r.empty()) return {};
            if (r[0].rfind("207", 0) == 0) {
                std::string s;
                if (!c.ReadStream(s)) return {};
                if (!c.SendLine("Poll")) return {};
                continue;
            }
            return r[0];
        }
    }
    // Runs one round on every client: idle, then the alarm. `settled` tells
    // when the server's queues stand still (the statuses of the last round's
    // end in static mode are fetched); the alarm is raised only then, with
    // every client in its long wait.
    void Round(const std::function<void()>& raise, const std::function<bool()>& settled = [] { return true; }) {
        size_t n = clients.size();
        waiting = 0;
        done = 0;
        arrival.assign(n, 0);
        std::vector<std::thread> ts;
        for (size_t i = 0; i < n; ++i)
            ts.emplace_back([this, i] {
                TDesktopClient& c = *clients[i];
                std::string a;
                c.SendLine("Poll");
                // Idle until woken; then Poll until the 201 line.
                for (;;) {
                    a = Answer(c);
                    if (a != "200 Ok") break;
                    ++waiting;
                    // The service's long wait ends by itself after 60 s.
                    std::string wake;
                    bool woke = c.ReadLine(wake, 90000);
                    --waiting;
                    if (!woke) break;
                    c.SendLine("Poll");
                }
                arrival[i] = Ms(start, Clock::now());
                if (a.rfind("201", 0) != 0) ++failed;
                ++done;
            });
        // With N static clients every login and every alarm queues N * N
        // station statuses, which the clients fetch one Poll each first.
        auto quiet = [&] { return waiting == int(n) && settled(); };
        auto bound = Clock::now() + std::chrono::seconds(600);
        while (Clock::now() < bound) {
            if (quiet()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                if (quiet()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        start = Clock::now();
        raise();
        for (auto& t : ts) t.join();
    }
};

size_t QueuedTotal(TDataModule1& module) {
    size_t total = 0;
    module.Server.ForEachContext(
        [&](TTcpContext& c) { total += static_cast<TContextLightClient&>(c).QueuedCount(); });
    return total;
}

bool ConnectAll(TWaiters& w, uint16_t port, int n, bool dynamic, bool login) {
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<TDesktopClient>();
        if (!c->Connect(port)) return false;
        if (login && !c->LoggedIn(c->Login(dynamic ? std::to_string(1001 + i % 10) : std::to_string(i + 2), "b")))
            return false;
        w.clients.push_back(std::move(c));
    }
    return true;
}

void BM_AlarmFanOut(benchmark::State& state) {
    const int n = int(state.range(0));
    const bool dynamic = state.range(1) != 0;
    std::vector<double> service, bare;
    {
        TService svc(dynamic, dynamic ? 0 : n + 1);
        // The raiser never polls: its queue may grow past the limit that
        // closes a client that does not fetch.
        svc.module->ClientQueueLimit.Base = size_t(1) << 40;
        TDesktopClient raiser;
        if (!raiser.Connect(svc.Port()) || !raiser.LoggedIn(raiser.Login(dynamic ? "1001" : "1", "raiser"))) {
            state.SkipWithError("raiser login failed");
            return;
        }
        TWaiters w;
        if (!ConnectAll(w, svc.Port(), n, dynamic, true)) {
            state.SkipWithError("login failed");
            return;
        }
        for (auto _ : state) {
            w.Round(
                [&] {
                    raiser.SendLine("Alarm Fan-out alarm");
                    raiser.ReadReply();
                },
                // The raiser never polls, so its queue only grows: settled
                // is nothing more being queued.
                [&, last = uint64_t(-1)]() mutable {
                    uint64_t queued = svc.module->ClientMessages.Queued();
                    bool still = queued == last;
                    last = queued;
                    return still;
                });
            service.insert(service.end(), w.arrival.begin(), w.arrival.end());
            svc.module->RestoreGeneralAlarm(-1);
        }
        if (w.failed) state.SkipWithError("a client missed its alarm");
        raiser.SendLine("Quit");
    }
    {
        TBareServer b;
        TWaiters w;
        if (!ConnectAll(w, b.port, n, dynamic, false)) {
            state.SkipWithError("bare connect failed");
            return;
        }
        for (int i = 0; i < int(state.iterations()); ++i) {
            w.Round([&] { b.Raise("Fan-out alarm"); });
            bare.insert(bare.end(), w.arrival.begin(), w.arrival.end());
        }
        w.clients.clear();
    }
    state.counters["p50_ms"] = Percentile(service, 0.5);
    state.counters["p99_ms"] = Percentile(service, 0.99);
    state.counters["bare_p50_ms"] = Percentile(bare, 0.5);
    state.counters["bare_p99_ms"] = Percentile(bare, 0.99);
    state.counters["ratio_p99"] = Percentile(service, 0.99) / std::max(Percentile(bare, 0.99), 1e-6);
}
BENCHMARK(BM_AlarmFanOut)
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({100, 0})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// 1000 static clients: each round fetches 2 * N * N station statuses before
// its alarm, so fewer rounds (3 * 1000 arrivals for the percentiles).
BENCHMARK(BM_AlarmFanOut)->Args({1000, 0})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double kPacingMs = 1000;

void BM_TriggerLatency(benchmark::State& state) {
    TService svc(true, 0);
    TWaiters w;
    if (!ConnectAll(w, svc.Port(), 1, true, true)) {
        state.SkipWithError("login failed");
        return;
    }
    testdb::ForeignLogWriter writer(Database());
    std::vector<double> lat;
    for (auto _ : state) {
        w.Round([&] {
            testdb::LogRow row;
            row.eventCode = 6060;
            writer.Write(row);
        });
        lat.push_back(w.arrival[0]);
        svc.module->RestoreGeneralAlarm(-1);
    }
    if (w.failed) state.SkipWithError("an alarm was missed");
    state.counters["p50_ms"] = Percentile(lat, 0.5);
    state.counters["p99_ms"] = Percentile(lat, 0.99);
    state.counters["floor_ms"] = kPacingMs;
    state.counters["ratio_p99"] = Percentile(lat, 0.99) / kPacingMs;
}
BENCHMARK(BM_TriggerLatency)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AcceptanceLatency(benchmark::State& state) {
    TService svc(true, 0);
    testdb::AlarmOperator op(Database(), 9);
    std::vector<double> lat;
    for (auto _ : state) {
        svc.module->RaiseAlarm(Variant::Null(), Variant::Null(), nullptr, "Accept me", -1);
        auto end = Clock::now() + std::chrono::seconds(10);
        while (svc.module->GeneralEventId() <= 0 && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int64_t id = svc.module->GeneralEventId();
        if (id <= 0) {
            state.SkipWithError("no event id");
            return;
        }
        auto a = Clock::now();
        op.Accept(id);
        while (svc.module->GeneralEventId() == id && Clock::now() < end + std::chrono::seconds(5))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lat.push_back(Ms(a, Clock::now()));
    }
    state.counters["p50_ms"] = Percentile(lat, 0.5);
    state.counters["p99_ms"] = Percentile(lat, 0.99);
    state.counters["floor_ms"] = kPacingMs;
    state.counters["ratio_p99"] = Percentile(lat, 0.99) / kPacingMs;
}
BENCHMARK(BM_AcceptanceLatency)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TriggerBurst(benchmark::State& state) {
    TService svc(true, 0);
    testdb::TestDatabase& db = Database();
    double total = 0;
    size_t raised = 0;
    for (auto _ : state) {
        db.Execute("DELETE FROM LOG WHERE EVENT_CODE = 9700");
        // Past the first poll (it only reads the mark).
        auto wait = Clock::now() + std::chrono::milliseconds(2500);
        while (Clock::now() < wait) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto a = Clock::now();
        db.Execute(
            "EXECUTE BLOCK AS DECLARE I INTEGER = 0; DECLARE X BIGINT; BEGIN WHILE (I < 1000) DO BEGIN "
            "EXECUTE PROCEDURE PR_LOG_EVENT(5, NULL, NULL, NULL, NULL, 6060, NULL, NULL, '', '', '', '', '', 0) "
            "RETURNING_VALUES :X; I = I + 1; END END");
        auto end = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < end) {
            raised = db.Query("SELECT ID FROM LOG WHERE EVENT_CODE = 9700 AND PARAM1 = 'Bench trigger'").size();
            if (raised >= 1000) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        total += Ms(a, Clock::now());
        svc.module->RestoreGeneralAlarm(-1);
    }
    if (raised != 1000) state.SkipWithError("not every row raised exactly once");
    state.counters["burst_ms"] = total / double(state.iterations());
    state.counters["raised"] = double(raised);
    state.counters["ratio_to_pacing"] = total / double(state.iterations()) / kPacingMs;
}
BENCHMARK(BM_TriggerBurst)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- status storm --------------------------------------------------------------------

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long ProcStatusKiB(const std::string& key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream in(line.substr(key.size() + 1));
            long v = 0;
            in >> v;
            return v;
        }
    return -1;
}

// Starts a new peak-RSS window (VmHWM := VmRSS); false where the kernel lacks it.
bool ResetPeakRss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return bool(f);
}

void BM_StatusStorm(benchmark::State& state) {
    const int n = int(state.range(0));
    constexpr int kReadMs = 120000;
    TService svc(false, n);
    std::vector<std::unique_ptr<TDesktopClient>> clients;
    for (int i = 0; i < n; ++i) {
        auto c = std::make_unique<TDesktopClient>();
        if (!c->Connect(svc.Port()) || !c->LoggedIn(c->Login(std::to_string(i + 1), "storm"))) {
            state.SkipWithError("station login failed");
            return;
        }
        clients.push_back(std::move(c));
    }
    std::atomic<bool> alarmOn{false};
    std::atomic<int> waiting{0}, finished{0}, failed{0};
    std::atomic<long> statuses{0};
    std::vector<Clock::time_point> doneAt(size_t(n), Clock::time_point{});
    // Each client polls as the desktop program does: fetch until "200 Ok",
    // then wait for "208". Once the alarm is on it ends when it has read the
    // 201 and a 207 of every station.
    auto client = [&](int i) {
        TDesktopClient& c = *clients[size_t(i)];
        std::vector<char> seen(size_t(n), 0);
        int distinct = 0;
        bool got201 = false;
        auto done = [&] { return alarmOn && got201 && distinct == n; };
        if (!c.SendLine("Poll")) {
            ++failed;
            return;
        }
        for (;;) {
            auto r = c.ReadReply(kReadMs);
            if (r.empty()) {
                ++failed;
                return;
            }
            const std::string& a = r[0];
            if (a.rfind("207 ", 0) == 0) {
                std::string section;
                if (!c.ReadStream(section, kReadMs)) {
                    ++failed;
                    return;
                }
                if (alarmOn) {
                    ++statuses;
                    long id = std::strtol(a.c_str() + 4, nullptr, 10) - kFirstStation;
                    if (id >= 0 && id < n && !seen[size_t(id)]) {
                        seen[size_t(id)] = 1;
                        ++distinct;
                    }
                }
            } else if (a.rfind("201", 0) == 0) {
                if (!alarmOn) {
                    ++failed;
                    return;
                }
                got201 = true;
            } else if (a == "200 Ok") {
                ++waiting;
                std::string wake;
                bool woke = c.ReadLine(wake, kReadMs);
                --waiting;
                if (!woke || wake != "208 New event") {
                    ++failed;
                    return;
                }
            } else {
                ++failed;
                return;
            }
            if (done()) {
                doneAt[size_t(i)] = Clock::now();
                ++finished;
                return;
            }
            if (!c.SendLine("Poll")) {
                ++failed;
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) threads.emplace_back(client, i);
    auto abandon = [&](const char* why) {
        for (auto& c : clients) ::shutdown(c->Fd(), SHUT_RDWR);
        for (auto& t : threads) t.join();
        state.SkipWithError(why);
    };
    // The logins' own statuses first: every client idle, every queue empty.
    auto settle = Clock::now() + std::chrono::seconds(300);
    while (!(waiting == n && QueuedTotal(*svc.module) == 0) && failed == 0 && Clock::now() < settle)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (waiting != n || failed != 0) return abandon("the clients did not settle after their logins");

    for (auto _ : state) {
        long rssBefore = ProcStatusKiB("VmRSS");
        bool peakReset = ResetPeakRss();
        std::atomic<bool> sampling{true};
        size_t peakKept = 0;
        std::thread sampler([&] {
            while (sampling) {
                peakKept = std::max(peakKept, svc.module->ClientMessages.Kept());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        alarmOn = true;
        auto start = Clock::now();
        svc.module->RaiseAlarm(Variant::Null(), Variant::Null(), nullptr, "Storm alarm", -1);
        auto end = Clock::now() + std::chrono::seconds(600);
        while (finished + failed < n && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sampling = false;
        sampler.join();
        if (finished != n) return abandon("a client did not get the alarm and every status");
        size_t left = QueuedTotal(*svc.module);
        auto last = *std::max_element(doneAt.begin(), doneAt.end());
        state.counters["clients"] = n;
        state.counters["msgs_207"] = double(statuses.load());
        state.counters["peak_kept"] = double(peakKept);
        state.counters["queued_after"] = double(left);
        state.counters["drain_s"] = std::chrono::duration<double>(last - start).count();
        state.counters["rss_before_MiB"] = double(rssBefore) / 1024;
        state.counters["rss_peak_MiB"] = peakReset ? double(ProcStatusKiB("VmHWM")) / 1024 : -1;
    }
    for (auto& t : threads) t.join();
    svc.module->RestoreGeneralAlarm(-1);
}
BENCHMARK(BM_StatusStorm)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
