// Figures of the core-service client. Run: build/bench/coreclient/bench_coreclient
//
// A service built on TServiceClient (its real run loop, 10 ms sleep per pass)
// logs in to the simulated core on loopback; the core pushes commands and
// times each until its "ReturnCommand" arrives. The floor beside it is a raw
// ping-pong of the same frames over a loopback TCP socket: the core writes
// the batch, a bare reader answers with the same "ReturnCommand" frame, the
// core acknowledges it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "testdb/TestDatabase.h"

using namespace vorlak;
using namespace vorlak::corepeer;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank with rounding on a sorted copy. For 300 samples, p = 0.99 gives 0.99*299+0.5 =
// 296.51, so index 296; p = 0.5 gives index 150.
double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
    return v[i];
}

// The object list the simulated core hands out: a count of 1, then one service whose id and owner
// are 8, matching client.ServiceID in main.
std::string ServiceObjects() {
    auto own = TCustomSysObject::Create<TSysService>();
    own->SetId(8);
    own->SetOwnerServiceID(8);
    own->SetName("VorMon");
    TBufferProtocol b(64);
    b.WriteInteger(1);
    TSysObjectList::ObjectSaveToBuffer(own.get(), 4, b);
    return b.Bytes();
}

// The frame a service answers one pushed command with (no reply data).
std::string ReturnFrame(uint8_t seq) {
    // Also used as the bare reader's answer in the raw floor, so both paths carry a frame of the
    // same length.
    TBufferProtocol b(64);
    b.WriteString("ReturnCommand");
    b.WriteByte(0);
    b.WriteByte(seq);
    b.WriteInteger(1);
    b.WriteByte(0);
    return b.Bytes();
}

// Consumes and discards exactly n bytes, looping over short reads; it throws on close or error, so
// a stalled pairing surfaces instead of spinning.
void ReadExact(int fd, size_t n) {
    char buf[65536];
    while (n > 0) {
        ssize_t got = ::recv(fd, buf, std::min(n, sizeof buf), 0);
        if (got <= 0) throw std::runtime_error("raw peer closed");
        n -= size_t(got);
    }
}

// MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE, and the error
// becomes an exception.
void WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t w = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (w <= 0) throw std::runtime_error("raw write failed");
        off += size_t(w);
    }
}

// A connected loopback TCP pair with no server thread. Binding port 0 picks a free port,
// getsockname reads it back, and the backlog of 1 lets connect finish before accept.
struct RawPair {
    int core = -1, service = -1;
    RawPair() {
        int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        socklen_t len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        service = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(service, reinterpret_cast<sockaddr*>(&a), sizeof a);
        core = ::accept(l, nullptr, nullptr);
        ::close(l);
        // TCP_NODELAY sends each small frame at once instead of holding it for coalescing.
        int one = 1;
        ::setsockopt(core, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(service, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawPair() {
        ::close(core);
        ::close(service);
    }
};

// Raw floor: `batches` batches of `per` commands; returns per-command latency
// (only meaningful with per == 1) and the total time.
std::vector<double> RawPingPong(int batches, int per, double& totalMs) {
    RawPair p;
    // Encoded once, so every batch sends identical bytes.
    std::vector<PushItem> items(size_t(per), PushItem{true, 0, 1, "Cmd", ""});
    std::string batch = EncodeBatch(items);
    std::string ret = ReturnFrame(1);
    std::string ack = EncodeReplyNone(1);
    // Mirrors the core's steps in lock step: it reads the whole batch, then for each command
    // writes a return and waits for its acknowledgement.
    std::thread service([&] {
        for (int b = 0; b < batches; ++b) {
            ReadExact(p.service, batch.size());
            for (int i = 0; i < per; ++i) {
                WriteAll(p.service, ret);
                ReadExact(p.service, ack.size());
            }
        }
    });
    std::vector<double> lat;
    auto start = Clock::now();
    for (int b = 0; b < batches; ++b) {
        auto t0 = Clock::now();
        WriteAll(p.core, batch);
        for (int i = 0; i < per; ++i) {
            ReadExact(p.core, ret.size());
            // Each time is measured from the batch write. With per > 1, later returns would
            // include the earlier acknowledgements, so only single-command batches are recorded.
            if (per == 1) lat.push_back(Ms(Clock::now() - t0));
            WriteAll(p.core, ack);
        }
    }
    totalMs = Ms(Clock::now() - start);
    service.join();
    return lat;
}

}  // namespace

int main() {
    // Line buffering lets each result line appear at once when output is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    testdb::TestDatabase tdb(testdb::TestDatabase::Content::Schema, "bench");
    TCorePeer peer;
    peer.Start();
    peer.SetObjects(ServiceObjects());

    std::mutex lock;
    std::condition_variable cv;
    size_t returns = 0;
    Clock::time_point lastReturn;
    // The time is stamped when the frame arrives, under the same lock as the counter, so a latency
    // stops at receipt rather than when main wakes.
    peer.OnFrame = [&](const LoggedFrame& f) {
        if (f.incoming && f.name == "ReturnCommand") {
            std::lock_guard<std::mutex> g(lock);
            ++returns;
            lastReturn = Clock::now();
            cv.notify_all();
        }
    };

    TDatabase db;
    db.DBName = tdb.ConnectionString();
    db.ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
    TDBUpdateDate version;
    version.SetLastKnownDBVersion(EncodeDate(2017, 2, 11));
    TServiceClient client;
    client.ServiceID = 8;
    client.Database = &db;
    client.CorePort = peer.Port();
    client.SetDBUpdateDate(&version);
    std::atomic<bool> online{false};
    // main waits for this flag before pushing, so no command is sent before the client accepts
    // commands.
    client.OnWork = [&] {
        client.AcceptingCommands = true;
        online = true;
    };
    // The no-op handler means each pushed "Cmd" only produces its ReturnCommand.
    client.OnRegisterCommands = [&] { client.RegisterCommand("Cmd", [](pVorCommand) {}); };
    std::thread runner([&] { client.Run(); });
    while (!online) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Blocks until the counter reaches n, then returns the time of the latest return, which is the
    // nth one's time or a later one's.
    auto waitReturns = [&](size_t n) {
        std::unique_lock<std::mutex> g(lock);
        cv.wait(g, [&] { return returns >= n; });
        return lastReturn;
    };

    // ---- latency ----
    const int samples = 300;
    std::vector<double> lat;
    for (int i = 0; i < samples; ++i) {
        // The counter is taken under the lock before the push, so waiting for before + 1 waits for
        // this push's own return.
        size_t before;
        {
            std::lock_guard<std::mutex> g(lock);
            before = returns;
        }
        auto t0 = Clock::now();
        peer.PushCommand(0, 1, "Cmd", "");
        auto t1 = waitReturns(before + 1);
        lat.push_back(Ms(t1 - t0));
        // spread the pushes over the run loop's pass
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + (i * 373) % 9000));
    }
    // The raw floor uses the same number of samples, one command per batch.
    double rawTotal = 0;
    std::vector<double> raw = RawPingPong(samples, 1, rawTotal);
    double p50 = Percentile(lat, 0.5), p99 = Percentile(lat, 0.99);
    double r50 = Percentile(raw, 0.5), r99 = Percentile(raw, 0.99);
    std::printf("pushed command -> ReturnCommand latency (%d samples)\n", samples);
    std::printf("  service  p50 %8.3f ms   p99 %8.3f ms\n", p50, p99);
    std::printf("  raw      p50 %8.3f ms   p99 %8.3f ms\n", r50, r99);
    std::printf("  ratio    p50 %8.1fx     p99 %8.1fx\n", p50 / r50, p99 / r99);

    // ---- throughput ----
    const int total = 10000, per = 100;
    // Counted from the returns already seen, so the latency phase's returns are excluded.
    size_t base;
    {
        std::lock_guard<std::mutex> g(lock);
        base = returns;
    }
    auto start = Clock::now();
    // 100 batches of 100 are queued back to back, without waiting. The time runs until the
    // 10,000th return arrives.
    for (int b = 0; b < total / per; ++b) {
        std::vector<PushItem> items(size_t(per), PushItem{true, 0, 1, "Cmd", ""});
        peer.PushBatch(items);
    }
    auto end = waitReturns(base + total);
    double svcMs = Ms(end - start);
    double rawMs = 0;
    // The raw version of the same load: 100 batches of 100, acknowledged one by one.
    RawPingPong(total / per, per, rawMs);
    std::printf("10,000 pushed commands (batches of %d)\n", per);
    std::printf("  service  %8.1f ms  %9.0f commands/s\n", svcMs, total / svcMs * 1000);
    std::printf("  raw      %8.1f ms  %9.0f commands/s\n", rawMs, total / rawMs * 1000);
    std::printf("  ratio    %8.1fx slower\n", svcMs / rawMs);

    // ---- event-log rows ----
    const int rows = 20000;
    tdb.Execute("DELETE FROM LOG");
    auto l0 = Clock::now();
    // Two threads each queue half of the rows, so the buffer also takes concurrent callers.
    std::thread t2([&] {
        for (int i = 0; i < rows / 2; ++i) client.LogMessage(1, "bench row", -1);
    });
    for (int i = 0; i < rows / 2; ++i) client.LogMessage(1, "bench row", -1);
    t2.join();
    // queued marks when every LogMessage call has returned, not when the rows are written.
    auto queued = Clock::now();
    // The count is polled every 20 ms, so logMs can overshoot the real finish by up to one poll
    // interval.
    for (;;) {
        auto v = tdb.Scalar("SELECT COUNT(*) FROM LOG WHERE PARAM1 = 'bench row'");
        if (v && std::stoi(*v) >= rows) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double logMs = Ms(Clock::now() - l0);
    // floor: the same rows by direct PR_LOG_EVENT calls in one transaction
    double directMs;
    {
        // DBLock is held across the whole direct run.
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        TTransactionPtr tr = NewWriteTransaction(&db);
        TQueryPtr q = PrepareQuery(TServiceClient::kLogEventSQL, tr, &db);
        q->Options &= ~unsigned(qoFreeHandleAfterExecute);  // prepared once, as the buffer's cached query
        if (!tr->Active()) tr->StartTransaction();
        // 14 values, one per PR_LOG_EVENT parameter. The text "direct row" differs from "bench
        // row", so the count polled above is unaffected.
        std::vector<Variant> v = {Variant(int32_t(8)), Variant(int64_t(-1)), Variant::Null(), Variant::Null(),
                                  Variant(int32_t(1)), Variant(int32_t(11)), Variant::Null(), Variant::Null(),
                                  Variant("direct row"), Variant::Null(), Variant::Null(), Variant::Null(),
                                  Variant::Null(), Variant(true)};
        auto d0 = Clock::now();
        // All rows go through one prepared statement and are committed together below.
        for (int i = 0; i < rows; ++i) q->ExecWP(v);
        tr->Commit();
        directMs = Ms(Clock::now() - d0);
        FreeQuery(q, true);
    }
    std::printf("event-log rows through the buffer (%d rows from 2 threads, batch time-out 1000 ms)\n", rows);
    std::printf("  queued in %.1f ms; all written after %.1f ms: %9.0f rows/s\n", Ms(queued - l0), logMs,
                rows / logMs * 1000);
    std::printf("  direct PR_LOG_EVENT, one transaction: %.1f ms: %9.0f rows/s\n", directMs, rows / directMs * 1000);
    std::printf("  ratio %.2fx (the buffer waits its 1000 ms batch time-out first)\n", logMs / directMs);

    // The client is stopped and its run thread joined before the peer closes, so the peer is not
    // stopped while the client still uses it.
    client.Stop();
    runner.join();
    peer.Stop();
    return 0;
}
