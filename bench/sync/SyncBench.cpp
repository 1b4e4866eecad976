// Figures of the synchronization service. Run: build/rel/bench/sync/bench_sync
//
// BM_RawPingPong / BM_SyncConversation: one whole conversation (connect,
//   opening exchange, "SyncData", "GetChangeInfo", "Quit", close) against a
//   prompt client on loopback; the floor writes and reads the same bytes over
//   bare sockets. The 1000 ms pause after "Quit" is left out of both and
//   timed apart (BM_QuitPause).
// BM_BareTickLoop / BM_IdlePass: one pass over N enabled systems of which
//   none is due, beside a bare loop over N structs doing the same comparison.
//   BM_IdlePassAmongOthers: the same pass over N systems among M departments
//   (it should not grow with M).
// BM_ApplyBare / BM_ApplyClientChanges: 10,000 department adds from one
//   change list, through the list's own apply beside the client change filter.
// BM_StopStalledClient: from the stop to the end of a "SyncData" whose client
//   never answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Sync/DataModule.h"
#include "SyncTestSupport.h"

using namespace vorlak;

namespace {

using synctest::B;
using synctest::I32;
using synctest::Str;

// Frames a command as the peer reads it in Serve: the name (a 4-byte length, then its bytes), then
// six head bytes, the second of which is the sequence number.
std::string Cmd(const std::string& name, uint8_t seq) { return Str(name) + B(0) + B(seq) + I32(0); }

// Loops until exactly n bytes have arrived, since one recv may return fewer. Returns false on
// close or error; out has already been resized to n by then.
bool ReadN(int fd, std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, out.data() + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}
// MSG_NOSIGNAL makes a write to a closed socket fail with an error instead of raising SIGPIPE. Any
// failure ends the write silently, so callers find out only when their next ReadN fails.
void WriteAll(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
    }
}

const std::string kIni = "[General]\r\nName=core\r\n\r\n";
// Each reply payload goes out wrapped by Str. That is why BM_RawPingPong reads 2 + 4 + payload
// size: the sequence byte, the status byte, the length, then the bytes.
const std::string kSyncReply = I32(0) + Str("ok");
const std::string kChangeReply = B(0) + I32(4) + "LOGS" + I32(0);

// A prompt synchronization client: answers every conversation at once until stopped.
class PromptClient {
public:
    // Runs Serve on each accepted connection with Nagle turned off, so small replies are not held
    // back. port must stay declared after client_, because it is read from client_ once client_
    // has been constructed.
    explicit PromptClient(bool stall = false)
        : stall_(stall), client_([this](synctest::Conn& c, int) {
              int one = 1;
              setsockopt(c.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
              Serve(c.Fd());
          }),
          port(client_.Port()) {}

private:
    bool stall_;
    synctest::ScriptedClient client_;

public:
    const uint16_t port;

private:
    // Walks the opening exchange that BM_RawPingPong writes by hand. It sends six zero bytes,
    // reads a length-prefixed password, answers with one byte, then reads an 8-byte head whose
    // second int is the length of the configuration text. Lengths are copied from the stream in
    // host byte order.
    void Serve(int fd) {
        std::string s;
        WriteAll(fd, std::string(6, '\0'));
        if (!ReadN(fd, s, 4)) return;
        int32_t n;
        std::memcpy(&n, s.data(), 4);
        if (!ReadN(fd, s, size_t(n))) return;
        WriteAll(fd, B(1));
        if (!ReadN(fd, s, 8)) return;
        std::memcpy(&n, s.data() + 4, 4);
        if (!ReadN(fd, s, size_t(n))) return;
        for (;;) {
            if (!ReadN(fd, s, 4)) return;
            std::memcpy(&n, s.data(), 4);
            std::string name, head;
            if (!ReadN(fd, name, size_t(n)) || !ReadN(fd, head, 6)) return;
            // A stalling client reads the command and never answers. It polls without blocking
            // every millisecond, and gives up only when the peer closes (recv returns 0) or the
            // scripted client is stopped.
            if (stall_) {
                while (!client_.stop_ && recv(fd, &head[0], 1, MSG_DONTWAIT) != 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return;
            }
            uint8_t seq = uint8_t(head[1]);
            if (name == "SyncData") WriteAll(fd, B(seq) + B(1) + Str(kSyncReply));
            else if (name == "GetChangeInfo") WriteAll(fd, B(seq) + B(1) + Str(kChangeReply));
            else {
                // Any other command, such as Quit, gets a status of 0. The client then waits for
                // the peer to close before it returns.
                WriteAll(fd, B(seq) + B(0));
                char c;
                recv(fd, &c, 1, 0);  // end of stream
                return;
            }
        }
    }
};

// Id 7 and password "pw" match what BM_RawPingPong sends itself, so both benchmarks run the same
// exchange against the same client.
TSyncLinkParams Params(uint16_t port) {
    TSyncLinkParams p;
    p.Id = 7;
    p.Host = "127.0.0.1";
    p.Port = port;
    p.Password = "pw";
    p.ConfigText = std::make_shared<const std::string>(kIni);
    return p;
}

// The same bytes as a conversation in BM_SyncConversation, with sequence numbers 1, 2 and 3.
// Closing after the Quit reply ends the client's last recv, so its handler can return.
void BM_RawPingPong(benchmark::State& state) {
    PromptClient client;
    const std::string opening = I32(7) + Str(kIni);
    for (auto _ : state) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(client.port);
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        std::string s;
        ReadN(fd, s, 6);
        WriteAll(fd, Str("pw"));
        ReadN(fd, s, 1);
        WriteAll(fd, opening);
        WriteAll(fd, Cmd("SyncData", 1));
        ReadN(fd, s, 2 + 4 + kSyncReply.size());
        WriteAll(fd, Cmd("GetChangeInfo", 2));
        ReadN(fd, s, 2 + 4 + kChangeReply.size());
        WriteAll(fd, Cmd("Quit", 3));
        ReadN(fd, s, 2);
        close(fd);
    }
}
BENCHMARK(BM_RawPingPong)->Unit(benchmark::kMicrosecond);

void BM_SyncConversation(benchmark::State& state) {
    PromptClient client;
    TSyncLink link;
    // A QuitPause of 0 keeps the pause after Quit out of the timing. records and changes are
    // reused, so the loop does not measure allocating them.
    link.Timeouts.QuitPause = 0;
    TSyncLinkParams p = Params(client.port);
    TLogRecords records(32);
    TBufferProtocol changes(32);
    for (auto _ : state) {
        link.Open(p);
        benchmark::DoNotOptimize(link.SyncData());
        link.ChangeInfo(records, changes);
        link.Close(true);
    }
}
BENCHMARK(BM_SyncConversation)->Unit(benchmark::kMicrosecond);

void BM_QuitPause(benchmark::State& state) {
    TSyncStop stop;
    TSyncLink link(&stop);
    // Each iteration lasts as long as the link's default quit pause, so only two are run.
    for (auto _ : state) link.Pause();
}
BENCHMARK(BM_QuitPause)->Unit(benchmark::kMillisecond)->Iterations(2);

struct Bare {
    bool enabled;
    bool requested;
    uint32_t lastSync;
    uint16_t interval;
    int32_t id;
};

void BM_BareTickLoop(benchmark::State& state) {
    std::vector<Bare> v(size_t(state.range(0)));
    // Every entry is synchronized just now, with an interval of 1 minute, so it is due only once t
    // - lastSync exceeds 60000 ms. The subtraction is unsigned, so it still works when the tick
    // count wraps: lastSync 0xFFFFFF00 and t 0x100 give 0x200 (512 ms). The product is at most
    // 65535 × 60000, which fits in 32 bits.
    uint32_t now = GetTickCount();
    for (size_t i = 0; i < v.size(); ++i) v[i] = {true, false, now, 1, int32_t(i + 100)};
    std::vector<int32_t> enabled, due;
    for (auto _ : state) {
        enabled.clear();
        due.clear();
        uint32_t t = GetTickCount();
        for (const Bare& b : v) {
            if (!b.enabled) continue;
            enabled.push_back(b.id);
            if (b.requested || uint32_t(t - b.lastSync) > uint32_t(b.interval) * 60000u) due.push_back(b.id);
        }
        benchmark::DoNotOptimize(due.data());
    }
}
BENCHMARK(BM_BareTickLoop)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// n enabled systems (ids 100, 101, ...), none of them due: each just
// synchronized and just tried.
void AddIdleSystems(TSysObjectList& list, TSyncSystemIndex& index, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
        s->SetId(100 + i);
        s->MarkSyncTime();
        s->NoteConnectAttempt();
        // The index holds a plain pointer, and the list takes ownership through release. The
        // pointer is taken before the release, so both refer to the same object.
        index.Add(s.get());
        list.Add(s.release());
    }
}

void BM_IdlePass(benchmark::State& state) {
    TSyncSystemIndex index;
    TSysObjectList list;
    AddIdleSystems(list, index, int32_t(state.range(0)));
    std::vector<int32_t> enabled, due;
    for (auto _ : state) {
        ScanSyncSystems(list, index, enabled, due);
        if (!due.empty()) state.SkipWithError("a system is due");
    }
    list.Clear();
}
BENCHMARK(BM_IdlePass)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The same pass when the list also holds other objects (departments here), as
// an installation's list does: N systems among M others. Floor: BM_BareTickLoop/N.
void BM_IdlePassAmongOthers(benchmark::State& state) {
    TSyncSystemIndex index;
    TSysObjectList list;
    // Department ids start at 100000, so they never clash with system ids 100 onward. Departments
    // go only into the list, not the index. The check below on enabled.size() confirms that the
    // scan counts only the systems.
    for (int32_t i = 0; i < state.range(1); ++i) {
        auto d = TCustomSysObject::CreateLocalStatus<TDepartment>();
        d->SetId(100000 + i);
        list.Add(d.release());
    }
    AddIdleSystems(list, index, int32_t(state.range(0)));
    std::vector<int32_t> enabled, due;
    for (auto _ : state) {
        ScanSyncSystems(list, index, enabled, due);
        if (!due.empty() || enabled.size() != size_t(state.range(0))) state.SkipWithError("wrong scan");
    }
    list.Clear();
}
BENCHMARK(BM_IdlePassAmongOthers)
    ->Args({100, 1000})
    ->Args({100, 30000})
    ->Args({1000, 0})
    ->Args({1000, 30000})
    ->Unit(benchmark::kMicrosecond);

void BM_StopStalledClient(benchmark::State& state) {
    PromptClient client(true);
    for (auto _ : state) {
        state.PauseTiming();
        TSyncStop stop;
        TSyncLink link(&stop);
        link.Open(Params(client.port));
        std::atomic<bool> started{false};
        // The exception handler lets the thread end quietly whether SyncData returns or throws
        // when it is stopped.
        std::thread t([&] {
            started = true;
            try {
                link.SyncData();
            } catch (const std::exception&) {
            }
        });
        while (!started) std::this_thread::yield();
        // The start flag plus 20 ms give the thread time to block in SyncData's wait. The timed
        // part then covers only Stop and the thread ending.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        stop.Stop();
        t.join();
        // Closing the link is left out of the timing. It is also what lets the stalling client's
        // recv return 0 and end its handler.
        state.PauseTiming();
        link.Close(false);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StopStalledClient)->Unit(benchmark::kMillisecond)->Iterations(5);

// Serializes n departments (ids from 10000, names D0, D1, …) into one buffer. Both apply
// benchmarks then read this same buffer.
std::string DepartmentAdds(int n) {
    TBufferProtocol b(64);
    for (int i = 0; i < n; ++i) {
        auto d = TCustomSysObject::Create<TDepartment>();
        d->SetId(10000 + i);
        d->SetName("D" + std::to_string(i));
        TSysObjectList::ObjectSaveToBuffer(d.get(), 4, b);
    }
    return b.Bytes();
}

void FillList(TSysObjectList& list) {
    // Without this factory the list could not build objects from the buffer. Each record becomes a
    // department loaded from the bytes that follow.
    list.OnCreateObject = [](TBufferProtocol& b) -> TCustomSysObject* {
        auto d = TCustomSysObject::CreateLocalStatus<TDepartment>();
        d->LoadFromBuffer(b);
        return d.release();
    };
}

void BM_ApplyBare(benchmark::State& state) {
    const std::string adds = DepartmentAdds(10000);
    for (auto _ : state) {
        TSysObjectList list;
        FillList(list);
        TBufferProtocol b(adds);
        while (b.Remaining() > 0) list.ObjectLoadSave(b, nullptr);
        // Emptying the list is left out of the timing, so only applying the changes is measured.
        state.PauseTiming();
        list.Clear();
        state.ResumeTiming();
    }
    // With kIsRate, the count of 10000 changes per iteration is divided by the measured time.
    state.counters["changes/s"] = benchmark::Counter(10000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyBare)->Unit(benchmark::kMillisecond);

void BM_ApplyClientChanges(benchmark::State& state) {
    const std::string adds = DepartmentAdds(10000);
    for (auto _ : state) {
        TSysObjectList list;
        FillList(list);
        TBufferProtocol b(adds);
        // The same buffer goes through the client change filter, with a default-constructed set of
        // client changes, for comparison with BM_ApplyBare.
        ApplyClientChanges(list, b, TClientChanges());
        state.PauseTiming();
        list.Clear();
        state.ResumeTiming();
    }
    state.counters["changes/s"] = benchmark::Counter(10000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ApplyClientChanges)->Unit(benchmark::kMillisecond);

}  // namespace
