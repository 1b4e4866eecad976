// A TCP relay on 127.0.0.1 in front of a real server (in the tests, the
// Firebird server), to play a server that stops answering at an exact point.
// A client connects to Port() instead of the server; each accepted client gets
// a connection of its own to the target, and one thread moves the bytes of
// all of them both ways.
//
// Hold() makes the relay keep, from then on, every byte a client sends instead
// of passing it on: the client's next request waits for an answer that does
// not come. WaitHeld() tells when such a request has arrived; Release() passes
// on what was kept and goes back to plain relaying, PassHeld() passes it on
// and keeps holding.
//
//   tcprelay::TcpRelay relay("127.0.0.1", 3050);
//   db.DBName = "127.0.0.1/" + std::to_string(relay.Port()) + ":" + path;
//   relay.Hold();
//   ... the client's next request goes out and hangs ...
//   relay.WaitHeld(20s);
//   relay.Release();
//
// Every member may be called from any thread. The destructor closes every
// connection (a client still waiting then sees the connection end).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlak::tcprelay {

class TcpRelay {
public:
    // Throws std::runtime_error when the listening socket cannot be made.
    TcpRelay(std::string targetHost, uint16_t targetPort);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    uint16_t Port() const { return port_; }
    // Keep every byte clients send from now on.
    void Hold();
    // True once bytes sent after Hold() are being kept; false when none came within limit.
    bool WaitHeld(std::chrono::milliseconds limit);
    // Pass on the kept bytes and relay as before.
    void Release();
    // Pass on the kept bytes and keep what clients send next: a client's
    // requests go out one at a time (WaitHeld tells when the next one came).
    void PassHeld();
    // Clients connected through the relay now.
    size_t Connections();

private:
    struct Pair;
    void Loop();
    void Wake();

    std::string host_;
    uint16_t targetPort_;
    uint16_t port_ = 0;
    int listen_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex lock_;  // guards everything below
    std::condition_variable changed_;
    bool stop_ = false;
    bool holding_ = false;
    size_t heldBytes_ = 0;
    std::vector<Pair*> pairs_;
    std::thread thread_;
};

}  // namespace vorlak::tcprelay
