// Events through the core connection: 10,000 "SysObjectConfig" events (a
// list action with a general object of about 150 bytes each), built and
// sent by a service thread through the core client's commander, written by
// the core polling thread to a bare reader on loopback. The time runs from
// the first event built until the reader holds the last byte. Beside it, in
// the same run, the floor: the same bytes over a loopback socket by a bare
// writer in one write, and by a bare writer in one write per event.
//
//   bench_core_events [events]     (default 10000; each figure the best of 7 rounds)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient/ClientProtocol.h"
#include "CoreClient/uCoreConnection.h"
#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Listener(uint16_t& port) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return l;
}

// Reads from fd until total bytes have come; returns when the last one came.
Clock::time_point ReadAll(int fd, size_t total) {
    std::vector<char> buf(1 << 20);
    size_t got = 0;
    while (got < total) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) throw std::runtime_error("reader: connection closed");
        got += size_t(n);
    }
    return Clock::now();
}

void WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) throw std::runtime_error("bare write failed");
        p += w;
        n -= size_t(w);
    }
}

// The list action of one object, as the service's list writes it.
std::string ListAction(int32_t id) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(id);
    char name[32];
    std::snprintf(name, sizeof name, "Department %06d", id);
    o->SetName(name);
    o->SetTypeName("Department");
    o->SetDisplayTypeName("Padalinys");
    o->Config().WriteBytes(std::string(64, char('a' + id % 26)));
    TBufferProtocol b(256);
    TSysObjectList::ObjectSaveToBuffer(o.get(), oaChanged, b);
    return b.Bytes();
}

// The floor: the same bytes written by a bare writer, in one write or one per frame.
double Bare(const std::vector<std::string>& frames, size_t total, bool perFrame) {
    uint16_t port;
    int l = Listener(port);
    int w = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int r = ::accept(l, nullptr, nullptr);
    ::close(l);
    int one = 1;
    ::setsockopt(w, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string all;
    if (!perFrame) {
        all.reserve(total);
        for (const auto& f : frames) all += f;
    }
    Clock::time_point end;
    std::thread reader([&] { end = ReadAll(r, total); });
    auto start = Clock::now();
    if (perFrame)
        for (const auto& f : frames) WriteAll(w, f.data(), f.size());
    else
        WriteAll(w, all.data(), all.size());
    reader.join();
    ::close(w);
    ::close(r);
    return Ms(end - start);
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::vector<std::string> actions;
    for (int i = 0; i < count; ++i) actions.push_back(ListAction(1000 + i));
    // the frames as they travel: String name, Byte 1, Int32 length, data
    std::vector<std::string> frames;
    size_t total = 0;
    for (const auto& a : actions) {
        TBufferProtocol f(64);
        f.WriteString("SysObjectConfig");
        f.WriteByte(1);
        f.WriteInteger(int32_t(a.size()));
        f.WriteBytes(a);
        frames.push_back(f.Bytes());
        total += frames.back().size();
    }

    // The core connection to a bare reader that takes the connection and reads.
    uint16_t port;
    int l = Listener(port);
    std::atomic<int> peerFd{-1};
    std::thread acceptor([&] { peerFd = ::accept(l, nullptr, nullptr); });
    TVorLakTCPClient client;
    TCoreConnection conn(&client);
    conn.Host = "127.0.0.1";
    conn.Port = port;
    conn.OnLogin = [](TConnectionProtocol&) { return true; };  // the reader asks for no login
    conn.Start();
    acceptor.join();
    ::close(l);
    while (!conn.IsOnline()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    double service = 1e30, bareOne = 1e30, bareEach = 1e30;
    for (int round = 0; round < 7; ++round) {
        Clock::time_point end;
        std::thread reader([&] { end = ReadAll(peerFd, total); });
        auto start = Clock::now();
        for (const auto& a : actions) {
            TEventPtr e = CoreClient.load()->StartEvent("SysObjectConfig");
            e->WriteBytes(a);
            TServiceEvent::Send(std::move(e));
        }
        reader.join();
        service = std::min(service, Ms(end - start));
        bareOne = std::min(bareOne, Bare(frames, total, false));
        bareEach = std::min(bareEach, Bare(frames, total, true));
    }
    conn.WaitStop();
    ::close(peerFd);

    std::printf("%d \"SysObjectConfig\" events, %.1f bytes each, to a reader on loopback (best of 7)\n", count,
                double(total) / count);
    std::printf("  core connection           %8.2f ms  %6.0f ns/event  (x%.1f the bare single write)\n", service,
                service * 1e6 / count, service / bareOne);
    std::printf("  bare, one write           %8.2f ms  %6.0f ns/event\n", bareOne, bareOne * 1e6 / count);
    std::printf("  bare, one write per event %8.2f ms  %6.0f ns/event\n", bareEach, bareEach * 1e6 / count);
    return 0;
}
