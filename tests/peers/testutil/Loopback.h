// TCP sockets on 127.0.0.1 for the tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vorlak::testutil {

// The address of a port of 127.0.0.1 (0: any free one, for a bind).
inline sockaddr_in LoopbackAddress(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on a port of 127.0.0.1 the system chose; port gets it.
// -1 when there is none to be had.
inline int ListenLoopback(int backlog, uint16_t& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(0);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// A port of 127.0.0.1 held until destroyed: bound, never listening, so a
// connect to it is refused. The system hands a held port to no socket that
// asks for any free port, and no socket can bind it unless it names the port
// and sets SO_REUSEADDR, as the services' and the peers' listeners do; those
// can listen on it while it is held. A port that is looked up and let go
// again can be taken by a test running beside this one before it is used.
class TReservedPort {
public:
    // port 0: one the system chooses. Throws when the port cannot be had.
    explicit TReservedPort(uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("reserved port: no socket");
        int one = 1;
        sockaddr_in a = LoopbackAddress(port);
        socklen_t len = sizeof a;
        if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            close(fd_);
            throw std::runtime_error("reserved port: cannot bind port " + std::to_string(port));
        }
        port_ = ntohs(a.sin_port);
    }
    TReservedPort(const TReservedPort&) = delete;
    TReservedPort& operator=(const TReservedPort&) = delete;
    ~TReservedPort() { close(fd_); }
    uint16_t Port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace vorlak::testutil
