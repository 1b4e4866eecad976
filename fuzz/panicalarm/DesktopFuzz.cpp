// The desktop-client protocol against the real server: each input is one
// client's byte stream (handshake lines and then commands, in any state),
// sent over a loopback connection to a data module of each clients mode that
// has stations in its object list but no database and no core. The service
// must answer or close, never crash, and let go of the connection: after each
// input no connection is left and every station is free again.
//
// Input: [Byte mode (bit 0: Dynamic)][the client's bytes]. A "|" in the bytes
// splits them into separate sends, so partial lines reach the server.
//
// The client ends first (its half-close is how the server learns the input
// is over), so the kernel keeps its side of each connection in TIME_WAIT for
// a minute once the server's close arrives; an abortive close cannot undo
// that after the fact. So that those connections never use up the local
// ports, each input connects to the next of the 65535 loopback addresses the
// server listens on: a local port waiting towards one address is free
// towards every other at once. The client's own address, the one the service
// sees, stays 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "FuzzModule.h"

using namespace vorlak;

namespace {

struct TModule : fuzz::TFuzzModule {
    explicit TModule(bool dynamic)
        : TFuzzModule(dynamic, [](TDataModule1& m) {
              m.PollWaitMs = 20;
              m.IdleKickMs = 0;
          }) {
        TSysObjectList* list = module->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        AddStations(*list);
        module->Server.Start();
    }
    uint16_t Port() { return module->Server.BoundPort(); }
};

// 127.0.0.1, 127.0.0.2, ..., 127.0.255.255, then 127.0.0.1 again.
in_addr_t NextServerAddress() {
    static uint32_t next = 0;
    return htonl(0x7F000001u + next++ % 0xFFFFu);
}

TModule& Module(bool dynamic) {
    // Made once and never freed: their threads run until the process ends.
    static TModule* staticMode = new TModule(false);
    static TModule* dynamicMode = new TModule(true);
    return dynamic ? *dynamicMode : *staticMode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    TModule& m = Module(data[0] & 1);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = NextServerAddress();
    a.sin_port = htons(m.Port());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t start = 0;
    for (;;) {
        size_t bar = bytes.find('|', start);
        std::string part = bytes.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
        if (!part.empty() && ::send(fd, part.data(), part.size(), MSG_NOSIGNAL) < 0) break;
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    ::shutdown(fd, SHUT_WR);  // the client ends: the server must finish the connection
    // Read until the server closes; a connection that stays open is a hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[65536];
    std::string head;
    for (;;) {
        if (std::chrono::steady_clock::now() > end) __builtin_trap();
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (head.size() < 11) head.append(buf, std::min<size_t>(size_t(n), 11 - head.size()));
    }
    ::close(fd);
    // Whatever the client sends, the service speaks first.
    if (head != "200-Hello\r\n") __builtin_trap();
    // The connection is let go and its station is free again.
    while (m.module->Server.ConnectionCount() != 0) {
        if (std::chrono::steady_clock::now() > end) __builtin_trap();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TSysObjectList* list = m.module->ServiceClient.ObjectList();
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    int32_t i = 0;
    TServerLightClient* s = nullptr;
    while (list->FindNext(i, s))
        if (s->IsConnected()) __builtin_trap();
    return 0;
}
