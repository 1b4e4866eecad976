// A blocking TCP socket for the simulated desktop client: connect with a
// time-out, reads bounded by a time-out, whole writes, and the ways a client
// can end a connection (close, half-close, reset).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vorlak::desktoppeer {

class PeerTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The service closed or reset the connection.
class PeerClosed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PeerSocket {
public:
    PeerSocket() = default;
    explicit PeerSocket(int fd) : fd_(fd) {}
    ~PeerSocket() { Close(); }
    PeerSocket(PeerSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    PeerSocket& operator=(PeerSocket&& o) noexcept;
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;

    // receiveBuffer > 0 sets SO_RCVBUF before the connect (a client that never
    // reads then fills the service's send window sooner).
    void Connect(const std::string& host, uint16_t port, int timeoutMs, int receiveBuffer = 0);
    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }

    // Everything, or throws PeerClosed / PeerTimeout (a write that cannot go
    // on for timeoutMs).
    void WriteAll(std::string_view bytes, int timeoutMs);
    // Up to max bytes, waiting at most timeoutMs for the first; "" = time-out.
    // Throws PeerClosed at the end of the stream or on a reset.
    std::string ReadSome(size_t max, int timeoutMs);
    // Waits until the service closes; true when it did within timeoutMs.
    // What arrived before the close is appended to *received when given.
    bool WaitClosed(int timeoutMs, std::string* received = nullptr);

    void Close();
    void ShutdownWrite();
    // Close with a reset (SO_LINGER 0): the service sees ECONNRESET.
    void Reset();

private:
    int fd_ = -1;
};

// Milliseconds of a monotonic clock.
int64_t NowMs();
int64_t NowNs();

}  // namespace vorlak::desktoppeer
