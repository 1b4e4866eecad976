/*
 * Drives the far side of a loopback TCP connection with plain socket calls, so the handler under
 * test is the only layer in play. RawFd owns one descriptor and closes it when destroyed or moved
 * over. RawListener binds a port the kernel picks, and MakeHandlerPair connects a TIOHandler to it
 * and accepts the peer end. The send, receive and wait helpers work on bare descriptors and bound
 * each wait with a time-out. When the time runs out, the receive helpers return what has arrived
 * instead of throwing.
 */
#include "NetTestUtil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <stdexcept>

namespace vorlak::nettest {

RawFd& RawFd::operator=(RawFd&& o) noexcept {
    if (this != &o) {
        // Closes the descriptor held so far before taking the other one, so nothing leaks and the
        // two objects never close the same number twice.
        Close();
        fd = o.fd;
        o.fd = -1;
    }
    return *this;
}
RawFd::~RawFd() { Close(); }
void RawFd::Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
void RawFd::Reset() {
    if (fd < 0) return;
    // Linger on with a zero time makes the following close send a reset instead of the orderly
    // end.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

RawListener::RawListener() {
    fd = RawFd(::socket(AF_INET, SOCK_STREAM, 0));
    // Port zero in the zeroed address lets the kernel pick a free port, which getsockname then
    // reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd.fd, 16) != 0)
        throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
}

RawFd RawListener::Accept(int timeoutMs) {
    pollfd p{fd.fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) throw std::runtime_error("no connection to accept");
    return RawFd(::accept(fd.fd, nullptr, nullptr));
}

HandlerPair MakeHandlerPair() {
    RawListener l;
    HandlerPair pair;
    pair.handler = std::make_unique<TIOHandler>(ConnectSocket("127.0.0.1", l.port, 2000));
    // The kernel completes the loopback handshake against the listen backlog, so connecting first
    // and accepting afterwards works on one thread.
    pair.peer = l.Accept();
    return pair;
}

void SendRaw(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer surface as an error here instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += size_t(n);
    }
}

std::string RecvRaw(int fd, size_t n, int timeoutMs) {
    std::string out;
    uint32_t start = GetTickCount();
    while (out.size() < n) {
        int left = timeoutMs - int(TicksSince(start));
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char buf[4096];
        // Asks for no more than is still missing, so bytes past n stay in the socket for the next
        // call.
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string RecvUntilClose(int fd, int timeoutMs) {
    std::string out;
    uint32_t start = GetTickCount();
    for (;;) {
        int left = timeoutMs - int(TicksSince(start));
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0) break;
        char buf[4096];
        // A time-out returns what was collected, so an empty result can mean either no data or an
        // immediate close.
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

bool NothingPending(int fd) {
    char c;
    // Peeks without blocking. The result is true only when the call would block, and false for a
    // waiting byte, a closed peer (recv gives 0) or any other error.
    ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool WaitPending(int fd, size_t n, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int avail = 0;
        if (::ioctl(fd, FIONREAD, &avail) == 0 && avail >= 0 && size_t(avail) >= n) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool WaitPeerEnd(int fd, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLRDHUP, 0};
        // Clamped at zero because poll waits forever on a negative time. A poll broken by a signal
        // goes round again with the time left.
        int r = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 0)));
        if (r > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        if (r == 0 || (r < 0 && errno != EINTR)) return false;
    }
}

}  // namespace vorlak::nettest
