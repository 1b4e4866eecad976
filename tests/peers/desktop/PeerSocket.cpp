/*
 * Wraps one non-blocking IPv4 TCP socket for the simulated client, with fd_ = -1 meaning not
 * connected. Connect resolves the host, sets socket options and waits for the connection with
 * poll. WriteAll and ReadSome retry on EINTR and wait with poll on EAGAIN. A closed connection or
 * socket error becomes PeerClosed, and an expired wait becomes PeerTimeout or an empty read.
 * WaitClosed, ShutdownWrite and Reset end a connection in three different ways.
 */
#include "PeerSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorlak::desktoppeer {

// Uses the steady clock, so deadlines do not jump when the wall clock is set.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The source is left at -1 so that only one object closes the descriptor.
PeerSocket& PeerSocket::operator=(PeerSocket&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

static std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void PeerSocket::Connect(const std::string& host, uint16_t port, int timeoutMs, int receiveBuffer) {
    // Any earlier connection is closed first, and only the first IPv4 address found is tried.
    Close();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
        throw std::runtime_error("cannot resolve " + host);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        freeaddrinfo(res);
        throw std::runtime_error(ErrnoText("socket"));
    }
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    if (rc != 0 && errno != EINPROGRESS) {
        std::string text = ErrnoText("connect");
        ::close(fd);
        throw PeerClosed(text);
    }
    // A non-blocking connect reports EINPROGRESS. Writability ends the wait, and SO_ERROR then
    // tells success from failure. A poll error is reported as a timeout too.
    if (rc != 0) {
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, timeoutMs);
        int err = 0;
        socklen_t len = sizeof err;
        if (n <= 0) {
            ::close(fd);
            throw PeerTimeout("connect timed out");
        }
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(fd);
            throw PeerClosed(std::string("connect: ") + std::strerror(err));
        }
    }
    fd_ = fd;
}

void PeerSocket::WriteAll(std::string_view bytes, int timeoutMs) {
    if (fd_ < 0) throw PeerClosed("not connected");
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE signal.
        ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // timeoutMs limits each wait for writability, not the whole write.
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, timeoutMs);
            if (r == 0) throw PeerTimeout("write timed out after " + std::to_string(done) + " bytes");
            if (r < 0 && errno != EINTR) throw PeerClosed(ErrnoText("poll"));
            continue;
        }
        throw PeerClosed(ErrnoText("send"));
    }
}

// Returns at most max bytes, returns an empty string when the deadline passes without data, and
// throws PeerClosed at end of stream. The deadline is fixed once, so EINTR retries do not extend
// it.
std::string PeerSocket::ReadSome(size_t max, int timeoutMs) {
    if (fd_ < 0) throw PeerClosed("not connected");
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        std::string buf(max, '\0');
        ssize_t n = ::recv(fd_, buf.data(), max, 0);
        if (n > 0) {
            buf.resize(size_t(n));
            return buf;
        }
        if (n == 0) throw PeerClosed("connection closed by the service");
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) throw PeerClosed(ErrnoText("recv"));
        int64_t left = deadline - NowMs();
        if (left <= 0) return {};
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, int(left));
        if (r == 0) return {};
        if (r < 0 && errno != EINTR) throw PeerClosed(ErrnoText("poll"));
    }
}

// Drains incoming bytes, and collects them if asked, until ReadSome throws PeerClosed (true) or
// the deadline passes (false).
bool PeerSocket::WaitClosed(int timeoutMs, std::string* received) {
    int64_t deadline = NowMs() + timeoutMs;
    for (;;) {
        int64_t left = deadline - NowMs();
        if (left <= 0) return false;
        try {
            std::string part = ReadSome(65536, int(left));
            if (received) *received += part;
        } catch (const PeerClosed&) {
            return true;
        }
    }
}

void PeerSocket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void PeerSocket::ShutdownWrite() {
    // Half-closes the connection: the service sees end of stream, while reads still work.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PeerSocket::Reset() {
    if (fd_ < 0) return;
    // Linger on with a zero timeout makes close drop unsent data and send a reset instead of a
    // normal close.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

}  // namespace vorlak::desktoppeer
