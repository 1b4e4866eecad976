// Scripted synchronization clients for the tests: a listener on 127.0.0.1
// that takes connections one after another and runs a script on each, with
// a small codec of its own for the frames a synchronization client reads and
// writes (little-endian; strings with an Int32 byte count).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/Loopback.h"

namespace synctest {

inline std::string I32(int32_t v) {
    std::string s(4, '\0');
    std::memcpy(s.data(), &v, 4);
    return s;
}
inline std::string W16(uint16_t v) {
    std::string s(2, '\0');
    std::memcpy(s.data(), &v, 2);
    return s;
}
inline std::string Str(const std::string& v) { return I32(int32_t(v.size())) + v; }
inline std::string B(uint8_t v) { return std::string(1, char(v)); }
// Replies of a synchronization client.
inline std::string ReplyNone(uint8_t seq) { return B(seq) + B(0); }
inline std::string ReplyData(uint8_t seq, const std::string& data) { return B(seq) + B(1) + Str(data); }
inline std::string ReplyError(uint8_t seq, const std::string& text) { return B(seq) + B(3) + Str(text); }
inline std::string SyncDataReply(int32_t errors, const std::string& result) { return I32(errors) + Str(result); }
inline std::string ChangeInfoReply(bool flag, const std::string& records, const std::string& changes) {
    return B(flag ? 1 : 0) + Str(records) + Str(changes);
}

struct Command {
    std::string name;
    uint8_t marker = 0xFF;
    uint8_t seq = 0;
    std::string params;
};

// One accepted connection, as the script sees it.
class Conn {
public:
    explicit Conn(int fd) : fd_(fd) {}
    int Fd() const { return fd_; }
    // Exactly n bytes within timeoutMs; false on time-out or end of stream.
    bool Read(std::string& out, size_t n, int timeoutMs = 5000) {
        out.clear();
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (out.size() < n) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            char buf[4096];
            ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) return false;
            out.append(buf, size_t(got));
        }
        return true;
    }
    bool ReadI32(int32_t& v) {
        std::string s;
        if (!Read(s, 4)) return false;
        std::memcpy(&v, s.data(), 4);
        return true;
    }
    bool ReadStr(std::string& v) {
        int32_t n = 0;
        return ReadI32(n) && n >= 0 && n < (1 << 26) && Read(v, size_t(n));
    }
    // The opening exchange of the client side; records the password, id and text.
    bool Open(bool accept = true, const std::string& reason = std::string()) {
        if (!Write(W16(1) + W16(2) + W16(3))) return false;
        if (!ReadStr(password)) return false;
        if (!Write(accept ? B(1) : B(0) + Str(reason))) return false;
        if (!accept) return true;
        std::string text;
        if (!ReadI32(id) || !ReadStr(text)) return false;
        configText = text;
        return true;
    }
    bool ReadCommand(Command& c, int timeoutMs = 5000) {
        std::string head;
        int32_t n = 0;
        if (!ReadI32(n) || n < 0 || n > 1000 || !Read(c.name, size_t(n), timeoutMs)) return false;
        if (!Read(head, 2)) return false;
        c.marker = uint8_t(head[0]);
        c.seq = uint8_t(head[1]);
        return ReadStr(c.params);
    }
    bool Write(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }
    // True when the peer closed within timeoutMs with nothing more sent.
    bool WaitEof(int timeoutMs = 5000) {
        std::string s;
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return false;
        char c;
        return recv(fd_, &c, 1, 0) == 0;
    }
    std::string password;
    int32_t id = 0;
    std::string configText;

private:
    int fd_;
};

// Listens until destroyed; runs script(conn, index) for each accepted
// connection (index 0 for the first) on its own thread, one at a time.
class ScriptedClient {
public:
    using Script = std::function<void(Conn&, int)>;
    explicit ScriptedClient(Script script) : script_(std::move(script)) {
        listen_ = vorlak::testutil::ListenLoopback(8, port_);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedClient() {
        stop_ = true;
        thread_.join();
        close(listen_);
    }
    uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_.load(); }
    int Finished() const { return finished_.load(); }
    void Note(const std::string& text) {
        std::lock_guard<std::mutex> g(mutex_);
        notes_.push_back(text);
    }
    std::vector<std::string> Notes() {
        std::lock_guard<std::mutex> g(mutex_);
        return notes_;
    }
    std::atomic<bool> stop_{false};

private:
    void Run() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            int index = accepted_++;
            Conn c(fd);
            script_(c, index);
            close(fd);
            ++finished_;
        }
    }
    Script script_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> accepted_{0};
    std::atomic<int> finished_{0};
    std::mutex mutex_;
    std::vector<std::string> notes_;
};

using vorlak::testutil::TReservedPort;

}  // namespace synctest
