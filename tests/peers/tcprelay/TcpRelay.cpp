/*
 * Relays TCP bytes between clients on loopback and a fixed target, with the option of holding back
 * what clients send. The constructor binds a listening socket and starts one thread running Loop.
 * Loop polls the wake pipe, the listening socket and both sockets of every Pair. Each accepted
 * client gets its own target connection, and bytes are moved through the toServer and toClient
 * buffers. Hold, Release and PassHeld change holding_ and the held buffers under lock_, then call
 * Wake so Loop rebuilds its poll set. WaitHeld sleeps on changed_, which Loop notifies after every
 * pass.
 */
#include "tcprelay/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vorlak::tcprelay {

// One accepted client and its own target connection. toClient and toServer hold bytes not yet
// written, and held keeps client bytes while holding. The destructor closes both sockets.
struct TcpRelay::Pair {
    int client = -1, server = -1;
    std::string toClient, toServer, held;
    bool dead = false;
    ~Pair() {
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
    }
};

namespace {

// Non-blocking mode lets ReadInto and WriteFrom drain until EAGAIN without stalling the single
// loop thread, and TCP_NODELAY sends small requests at once.
void NonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// IPv4 only, using the first resolved address. The connect blocks because the socket is made
// non-blocking only afterwards. Returns -1 on any failure.
int ConnectTo(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(res);
    return fd;
}

// Moves what is readable on fd into out; false at the end of the stream or an error.
bool ReadInto(int fd, std::string& out) {
    // Bytes read before an end of stream or error stay in out, so the caller still forwards them
    // while marking the pair dead.
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            out.append(buf, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// Writes what fd takes now; false on an error.
bool WriteFrom(int fd, std::string& pending) {
    while (!pending.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE, and on
        // EAGAIN the unsent tail waits for the next pass.
        ssize_t n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.erase(0, size_t(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

}  // namespace

// The zeroed address has port 0, so the kernel picks a free loopback port and getsockname reads it
// back into port_. On failure nothing is started.
TcpRelay::TcpRelay(std::string targetHost, uint16_t targetPort) : host_(std::move(targetHost)), targetPort_(targetPort) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
        if (listen_ >= 0) ::close(listen_);
        throw std::runtime_error("TcpRelay: no listening socket");
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
}

// stop_ is set under the lock and then Wake interrupts poll. The join must come before the pairs
// are deleted, because Loop still walks them.
TcpRelay::~TcpRelay() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stop_ = true;
    }
    Wake();
    thread_.join();
    for (Pair* p : pairs_) delete p;
    ::close(listen_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpRelay::Wake() {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
}

// Resetting heldBytes_ makes WaitHeld report only bytes that arrive after this call.
void TcpRelay::Hold() {
    std::lock_guard<std::mutex> g(lock_);
    holding_ = true;
    heldBytes_ = 0;
}

bool TcpRelay::WaitHeld(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, limit, [&] { return heldBytes_ > 0; });
}

// Appending held after the already queued toServer keeps the byte order. Wake is needed because
// POLLOUT is requested only for buffers that were non-empty when the poll set was built.
void TcpRelay::Release() {
    {
        std::lock_guard<std::mutex> g(lock_);
        holding_ = false;
        heldBytes_ = 0;
        for (Pair* p : pairs_) {
            p->toServer += p->held;
            p->held.clear();
        }
    }
    Wake();
}

// holding_ stays true, and the zeroed heldBytes_ makes the next WaitHeld wait for the client's
// next request.
void TcpRelay::PassHeld() {
    {
        std::lock_guard<std::mutex> g(lock_);
        heldBytes_ = 0;
        for (Pair* p : pairs_) {
            p->toServer += p->held;
            p->held.clear();
        }
    }
    Wake();
}

size_t TcpRelay::Connections() {
    std::lock_guard<std::mutex> g(lock_);
    return pairs_.size();
}

void TcpRelay::Loop() {
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({wake_[0], POLLIN, 0});
        fds.push_back({listen_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> g(lock_);
            if (stop_) return;
            for (Pair* p : pairs_) {
                fds.push_back({p->client, short(POLLIN | (p->toClient.empty() ? 0 : POLLOUT)), 0});
                fds.push_back({p->server, short(POLLIN | (p->toServer.empty() ? 0 : POLLOUT)), 0});
            }
        }
        // poll runs without the lock so other threads can call in meanwhile. Any poll error other
        // than EINTR ends the thread.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[0].revents & POLLIN) {
            char buf[64];
            (void)!::read(wake_[0], buf, sizeof buf);
        }
        Pair* added = nullptr;
        if (fds[1].revents & POLLIN) {
            int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                // A refused target connection closes the client at once, so the client sees its
                // connection end.
                int s = ConnectTo(host_, targetPort_);
                if (s < 0) {
                    ::close(c);
                } else {
                    NonBlocking(c);
                    NonBlocking(s);
                    added = new Pair;
                    added->client = c;
                    added->server = s;
                }
            }
        }
        std::lock_guard<std::mutex> g(lock_);
        if (stop_) {
            delete added;
            return;
        }
        // fds[2 + 2i] and fds[3 + 2i] belong to pairs_[i]: the list changes only on this thread.
        for (size_t i = 0; i < pairs_.size() && 3 + 2 * i < fds.size(); ++i) {
            Pair& p = *pairs_[i];
            const short c = fds[2 + 2 * i].revents, s = fds[3 + 2 * i].revents;
            // POLLHUP and POLLERR also trigger a read, so ReadInto meets the end of stream and the
            // pair is marked dead.
            if (c & (POLLIN | POLLHUP | POLLERR)) {
                std::string got;
                if (!ReadInto(p.client, got)) p.dead = true;
                // Only the client-to-server direction is held, and server replies always pass.
                if (holding_) {
                    p.held += got;
                    heldBytes_ += got.size();
                    if (!got.empty()) changed_.notify_all();
                } else {
                    p.toServer += got;
                }
            }
            if (s & (POLLIN | POLLHUP | POLLERR)) {
                if (!ReadInto(p.server, p.toClient)) p.dead = true;
            }
            // Writes are tried for every pair on every pass, not only on POLLOUT.
            if (!WriteFrom(p.client, p.toClient) || !WriteFrom(p.server, p.toServer)) p.dead = true;
        }
        // Dead pairs are removed only after the loop above, so the fds indices matched pairs_
        // there. Deleting closes both sockets.
        for (size_t i = 0; i < pairs_.size();) {
            if (pairs_[i]->dead) {
                delete pairs_[i];
                pairs_.erase(pairs_.begin() + long(i));
            } else {
                ++i;
            }
        }
        // The new pair is appended last, so it is polled from the next pass on and the index
        // mapping stays valid.
        if (added) pairs_.push_back(added);
        changed_.notify_all();
    }
}

}  // namespace vorlak::tcprelay
