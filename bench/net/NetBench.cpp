// Round trips over loopback through the TCP layer beside the same exchange
// on raw sockets: a 30-byte command frame answered by a 2-byte reply, and a
// line command answered by the command server. Prints p50/p99 per round trip.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Foundation/CmdTCPServer.h"
#include "Foundation/ConnectionProtocol.h"
#include "Foundation/TcpConnection.h"

using namespace vorlak;

namespace {

// Frame length the peer reads before each reply; the ConnectionProtocol bench builds exactly this
// many bytes.
const size_t kFrame = 30;

// Answers every kFrame bytes with two bytes, on raw sockets.
class EchoPeer {
public:
    // Binds loopback with port 0 so the system picks a free port, which getsockname then reads
    // back into port.
    EchoPeer() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 4);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // Serves one connection only: it reads whole 30-byte frames, answers each with the frame's
        // first byte and a zero, and returns when the client closes or recv fails.
        thread_ = std::thread([this] {
            int fd = ::accept(listen_, nullptr, nullptr);
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            char buf[kFrame];
            for (;;) {
                size_t got = 0;
                while (got < kFrame) {
                    ssize_t n = ::recv(fd, buf + got, kFrame - got, 0);
                    if (n <= 0) {
                        ::close(fd);
                        return;
                    }
                    got += size_t(n);
                }
                char reply[2] = {buf[0], 0};
                ::send(fd, reply, 2, MSG_NOSIGNAL);
            }
        });
    }
    ~EchoPeer() {
        // join waits for the serving thread to end, so a client must have connected and then
        // closed its socket, or this blocks.
        thread_.join();
        ::close(listen_);
    }
    uint16_t port = 0;

private:
    int listen_;
    std::thread thread_;
};

// Sorts the samples and records the middle one and the 99th percentile; with 1000 samples these
// are indices 500 and 990, and with one sample both are index 0.
void Percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

template <typename F>
void Timed(benchmark::State& state, F roundTrip) {
    std::vector<double> us;
    // Room for 65,536 samples keeps vector growth out of most timed loops.
    us.reserve(1 << 16);
    for (auto _ : state) {
        // Each round trip is timed on its own, so the percentiles describe single exchanges rather
        // than the mean the framework reports.
        auto t0 = std::chrono::steady_clock::now();
        roundTrip();
        auto t1 = std::chrono::steady_clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    Percentiles(state, us);
}

void BM_RawFrameRoundTrip(benchmark::State& state) {
    EchoPeer peer;
    int fd = ConnectSocket("127.0.0.1", peer.port, 2000);
    std::string frame(kFrame, 'f');
    Timed(state, [&] {
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        char r[2];
        size_t got = 0;
        while (got < 2) got += size_t(::recv(fd, r + got, 2 - got, 0));
    });
    ::close(fd);
}
BENCHMARK(BM_RawFrameRoundTrip);

void BM_IOHandlerFrameRoundTrip(benchmark::State& state) {
    EchoPeer peer;
    TVorLakTCPClient client;
    client.Port = peer.port;
    client.Connect();
    TIOHandler& io = *client.IOHandler();
    std::string frame(kFrame, 'f');
    // Write sends the whole frame and ReadBytes waits for the 2-byte reply, the same exchange as
    // the raw bench.
    Timed(state, [&] {
        io.Write(frame);
        char r[2];
        io.ReadBytes(r, 2);
    });
}
BENCHMARK(BM_IOHandlerFrameRoundTrip);

// The frame built field by field through the typed writer, sent in one write.
void BM_ConnectionProtocolFrameRoundTrip(benchmark::State& state) {
    EchoPeer peer;
    TVorLakTCPClient client;
    client.Port = peer.port;
    client.Connect();
    TIOHandler& io = *client.IOHandler();
    TConnectionProtocol p(&client);
    // The byte counts in the trailing comments add up to kFrame, so the peer sees one whole frame
    // per iteration; a field change that breaks the 30-byte total puts the replies out of step.
    Timed(state, [&] {
        // Fields are collected between WriteBufferOpen and WriteBufferClose and go out in one
        // write.
        io.WriteBufferOpen();
        p.WriteString("ReturnCommand");  // 17
        p.WriteByte(0);                  // 18
        p.WriteByte(1);                  // 19
        p.WriteInteger(7);               // 23
        p.WriteByte(1);                  // 24
        p.WriteInteger(2);               // 28
        p.WriteWord(0);                  // 30
        io.WriteBufferClose();
        p.ReadByte();
        p.ReadByte();
    });
}
BENCHMARK(BM_ConnectionProtocolFrameRoundTrip);

// The same line exchange on raw sockets: a thread answers each line at once.
void BM_RawLineRoundTrip(benchmark::State& state) {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 4);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    // Answers each complete line, whatever its content, with the 8-byte "200 Ok\r\n" and keeps any
    // partial line for the next recv; it exits when the client closes, which lets join return.
    std::thread server([lfd] {
        int fd = ::accept(lfd, nullptr, nullptr);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string in;
        char buf[256];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            size_t lf;
            while ((lf = in.find('\n')) != std::string::npos) {
                in.erase(0, lf + 1);
                ::send(fd, "200 Ok\r\n", 8, MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    });
    int fd = ConnectSocket("127.0.0.1", ntohs(a.sin_port), 2000);
    Timed(state, [&] {
        ::send(fd, "Poll\r\n", 6, MSG_NOSIGNAL);
        char r[8];
        size_t got = 0;
        while (got < 8) got += size_t(::recv(fd, r + got, 8 - got, 0));
    });
    ::close(fd);
    server.join();
    ::close(lfd);
}
BENCHMARK(BM_RawLineRoundTrip);

// A line command through the command server (its thread per connection).
void BM_CmdServerLineRoundTrip(benchmark::State& state) {
    TVorLakCmdTCPServer server;
    server.BindAddress = "127.0.0.1";
    // The command is registered before Start, and its handler only sets the reply text "Ok".
    server.AddCommand("Poll", [](TTcpCommand& c) { c.Reply.SetText("Ok"); });
    server.Start();
    TVorLakTCPClient client;
    // BoundPort gives the port the started server listens on.
    client.Port = server.BoundPort();
    client.Connect();
    TIOHandler& io = *client.IOHandler();
    Timed(state, [&] {
        io.WriteLn("Poll");
        benchmark::DoNotOptimize(io.ReadLn());
    });
    client.Disconnect();
    server.Stop();
}
BENCHMARK(BM_CmdServerLineRoundTrip);

// Line reads from a full input buffer: what the layer costs per line.
void BM_ReadLnBuffered(benchmark::State& state) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    // Reads go through the handler built on sv[0]; the bench writes into sv[1].
    TTcpConnection conn(std::make_unique<TIOHandler>(sv[0]));
    TIOHandler& io = *conn.IOHandler();
    std::string block;
    // 1000 lines of 39 bytes each make a 39,000-byte block.
    for (int i = 0; i < 1000; ++i) block += "200-some reply text of a usual length\r\n";
    int64_t lines = 0;
    for (auto _ : state) {
        // The send lies outside the timed part, so only reading the 1000 lines counts, and each
        // iteration consumes exactly the block just sent.
        state.PauseTiming();
        ::send(sv[1], block.data(), block.size(), 0);
        state.ResumeTiming();
        for (int i = 0; i < 1000; ++i) benchmark::DoNotOptimize(io.ReadLn());
        lines += 1000;
    }
    state.SetItemsProcessed(lines);
    // One block of bytes is counted per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
    ::close(sv[1]);
}
BENCHMARK(BM_ReadLnBuffered);

}  // namespace

BENCHMARK_MAIN();
