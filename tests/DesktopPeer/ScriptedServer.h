// A tiny line server on a real loopback socket that plays a script against
// the simulated desktop client: each accepted connection runs the script on
// a thread of its own, which reads the client's lines with their exact
// endings and writes whatever bytes the test gives it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vorlak::desktoppeer::test {

class ServerConn {
public:
    explicit ServerConn(int fd) : fd_(fd) {}
    ~ServerConn() {
        if (fd_ >= 0) ::close(fd_);
    }
    void Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("server send failed");
            done += size_t(n);
        }
    }
    // Sends without blocking for longer than stallMs without progress;
    // returns the bytes that went out.
    size_t SendUntilStalled(const std::string& bytes, int stallMs) {
        size_t done = 0;
        while (done < bytes.size()) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, stallMs) <= 0) break;
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            done += size_t(n);
        }
        return done;
    }
    // Sends one byte per write.
    void SendByteWise(const std::string& bytes) {
        for (char c : bytes) Send(std::string(1, c));
    }
    // The next line with its ending (CR LF or LF); throws on close or time-out.
    std::string ReadLine(int timeoutMs = 5000) {
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl + 1);
                buffer_.erase(0, nl + 1);
                return line;
            }
            Fill(timeoutMs);
        }
    }
    // Exactly n bytes.
    std::string ReadBytes(size_t n, int timeoutMs = 5000) {
        while (buffer_.size() < n) Fill(timeoutMs);
        std::string out = buffer_.substr(0, n);
        buffer_.erase(0, n);
        return out;
    }
    // Reads until the client closes; returns what came, and how it ended.
    std::string ReadToEnd(int timeoutMs, bool* reset = nullptr) {
        std::string out = buffer_;
        buffer_.clear();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) throw std::runtime_error("client did not close");
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) continue;
            char buf[65536];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, size_t(n));
                continue;
            }
            if (reset) *reset = n < 0 && errno == ECONNRESET;
            return out;
        }
    }
    int Fd() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    void Fill(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeoutMs);
        if (r <= 0) throw std::runtime_error("server read timed out");
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) throw std::runtime_error("client closed the connection");
        buffer_.append(buf, size_t(n));
    }
    int fd_;
    std::string buffer_;
};

// A one-way signal from the test to a script (or back), waited for with a bound.
class Gate {
public:
    void Open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool Wait(int timeoutMs = 10000) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Counts arrivals; Wait returns once n have arrived (false after the bound).
class Latch {
public:
    void Arrive() {
        {
            std::lock_guard lock(m_);
            ++count_;
        }
        cv_.notify_all();
    }
    bool Wait(int n, int timeoutMs = 10000) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return count_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int count_ = 0;
};

class ScriptedServer {
public:
    using Script = std::function<void(ServerConn&, int index)>;
    explicit ScriptedServer(Script script, int maxConnections = 1) : script_(std::move(script)), max_(maxConnections) {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 256) != 0)
            throw std::runtime_error("cannot listen");
        socklen_t len = sizeof a;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~ScriptedServer() { Finish(); }
    uint16_t Port() const { return port_; }
    // Waits for every script to end; returns the failures ("" when none).
    std::string Finish() {
        if (acceptor_.joinable()) acceptor_.join();
        for (auto& t : workers_)
            if (t.joinable()) t.join();
        if (listen_ >= 0) ::close(listen_);
        listen_ = -1;
        std::lock_guard lock(mutex_);
        return errors_;
    }

private:
    void Accept() {
        for (int i = 0; i < max_; ++i) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) {
                Fail("no connection came");
                return;
            }
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                Fail("accept failed");
                return;
            }
            workers_.emplace_back([this, fd, i] {
                ServerConn c(fd);
                try {
                    script_(c, i);
                } catch (const std::exception& e) {
                    Fail(std::string("connection ") + std::to_string(i) + ": " + e.what());
                }
            });
        }
    }
    void Fail(const std::string& text) {
        std::lock_guard lock(mutex_);
        errors_ += text + "\n";
    }
    Script script_;
    int max_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::string errors_;
};

}  // namespace vorlak::desktoppeer::test
