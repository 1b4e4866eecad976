// Raw loopback sockets for the tests: the far side of a connection, written
// and read with plain socket calls so the layer under test is on one side only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "Foundation/TcpConnection.h"

namespace vorlak::nettest {

struct RawFd {
    int fd = -1;
    RawFd() = default;
    explicit RawFd(int f) : fd(f) {}
    RawFd(RawFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    RawFd& operator=(RawFd&& o) noexcept;
    ~RawFd();
    void Close();
    // Closes with a reset instead of the orderly end.
    void Reset();
};

// A listener on 127.0.0.1 with a free port.
struct RawListener {
    RawFd fd;
    uint16_t port = 0;
    RawListener();
    RawFd Accept(int timeoutMs = 2000);
};

// A connected pair: the handler under test and the raw far side.
struct HandlerPair {
    std::unique_ptr<TIOHandler> handler;
    RawFd peer;
};
HandlerPair MakeHandlerPair();

void SendRaw(int fd, const std::string& bytes);
// Exactly n bytes or fewer when the peer closes / the time is up.
std::string RecvRaw(int fd, size_t n, int timeoutMs = 2000);
// Everything until the peer closes (or the time is up).
std::string RecvUntilClose(int fd, int timeoutMs = 2000);
// True when nothing is waiting to be read on fd right now.
bool NothingPending(int fd);
// Waits, at most timeoutMs, until at least n bytes wait to be read on fd
// (nothing is read); false when the time ran out.
bool WaitPending(int fd, size_t n, int timeoutMs = 2000);
// Waits, at most timeoutMs, until the far side's close or reset has reached
// fd (nothing is read); false when the time ran out.
bool WaitPeerEnd(int fd, int timeoutMs = 2000);

}  // namespace vorlak::nettest
