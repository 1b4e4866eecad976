// A desktop client on a raw socket for the tests: connects, sends lines and
// reads replies and counted streams with time limits. It knows the wire
// only as bytes; the tests compare what it reads with hand-written lines.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vorlak::desktoptest {

class TDesktopClient {
public:
    TDesktopClient() = default;
    ~TDesktopClient() { Close(); }
    TDesktopClient(const TDesktopClient&) = delete;
    TDesktopClient& operator=(const TDesktopClient&) = delete;

    bool Connect(uint16_t port, int receiveBuffer = 0) {
        Close();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            Close();
            return false;
        }
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return true;
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        closed_ = false;
        buf_.clear();
    }
    // Resets the connection (no orderly end).
    void Reset() {
        linger l{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        Close();
    }
    int Fd() const { return fd_; }

    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    bool SendLine(const std::string& line) { return Send(line + "\r\n"); }

    // One line without its CR LF; false on time-out or close.
    bool ReadLine(std::string& line, int timeoutMs = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t lf = buf_.find("\r\n");
            if (lf != std::string::npos) {
                line = buf_.substr(0, lf);
                buf_.erase(0, lf + 2);
                return true;
            }
            if (!Fill(end)) return false;
        }
    }
    // A whole reply: its lines up to the one with a blank (or nothing) after the code.
    std::vector<std::string> ReadReply(int timeoutMs = 20000) {
        std::vector<std::string> lines;
        std::string line;
        while (ReadLine(line, timeoutMs)) {
            lines.push_back(line);
            if (line.size() < 4 || line[3] != '-') break;
        }
        return lines;
    }
    bool ReadBytes(std::string& out, size_t n, int timeoutMs = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (buf_.size() < n)
            if (!Fill(end)) return false;
        out = buf_.substr(0, n);
        buf_.erase(0, n);
        return true;
    }
    // A counted stream: 4-byte big-endian count, then the bytes.
    bool ReadStream(std::string& out, int timeoutMs = 20000) {
        std::string count;
        if (!ReadBytes(count, 4, timeoutMs)) return false;
        size_t n = size_t(uint8_t(count[0])) << 24 | size_t(uint8_t(count[1])) << 16 | size_t(uint8_t(count[2])) << 8 |
                   size_t(uint8_t(count[3]));
        return ReadBytes(out, n, timeoutMs);
    }
    // True when the server closed the connection within the time (nothing else arrived).
    bool WaitClosed(int timeoutMs = 20000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Fill(end)) {
        }
        return closed_;
    }
    // Nothing arrives within the time.
    bool Silent(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        size_t before = buf_.size();
        while (Fill(end)) {
        }
        return buf_.size() == before && !closed_;
    }
    const std::string& Buffered() const { return buf_; }

    // The handshake; the lines the server sent, its last reply included.
    std::vector<std::string> Login(const std::string& id, const std::string& name) {
        std::vector<std::string> all = ReadReply();
        SendLine(id);
        for (auto& l : ReadReply()) all.push_back(l);
        if (all.empty() || all.back() != "200 Send name") return all;
        SendLine(name);
        for (auto& l : ReadReply()) all.push_back(l);
        return all;
    }
    bool LoggedIn(const std::vector<std::string>& lines) const { return !lines.empty() && lines.back() == "200 Welcome"; }

private:
    bool Fill(std::chrono::steady_clock::time_point end) {
        if (fd_ < 0 || closed_) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) return false;
        char tmp[65536];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buf_.append(tmp, size_t(n));
        return true;
    }

    int fd_ = -1;
    bool closed_ = false;
    std::string buf_;
};

}  // namespace vorlak::desktoptest
