// Plays the debug viewer in tests: a listening SOCK_SEQPACKET socket at the
// path where a program sends its debug texts. It accepts the writer and reads
// messages only when asked, so between two reads it is a viewer that stopped
// reading: the writer's texts pile up in the socket until it has no room.
// One thread at a time.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorlak::debugviewer {

class DebugViewer {
public:
    explicit DebugViewer(std::string path) : path_(std::move(path)) {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (listen_ < 0 || path_.size() >= sizeof addr.sun_path) throw std::runtime_error("DebugViewer: no socket");
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        ::unlink(path_.c_str());
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0)
            throw std::runtime_error("DebugViewer: cannot listen at " + path_);
    }
    ~DebugViewer() {
        DropConnection();
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    DebugViewer(const DebugViewer&) = delete;
    DebugViewer& operator=(const DebugViewer&) = delete;

    // The next whole message (24-byte header and text), accepting the writer
    // first when needed; "" when none came within limit.
    std::string Receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        if (!Accept(limit) || !Readable(conn_, limit)) return std::string();
        return Read(0);
    }
    // Every message waiting now, without waiting for more.
    std::vector<std::string> Drain() {
        std::vector<std::string> out;
        if (!Accept(std::chrono::milliseconds(0))) return out;
        for (std::string m = Read(MSG_DONTWAIT); !m.empty(); m = Read(MSG_DONTWAIT)) out.push_back(std::move(m));
        return out;
    }
    // Closes the writer's connection (the viewer went away); the next writer is accepted anew.
    void DropConnection() {
        if (conn_ >= 0) ::close(conn_);
        conn_ = -1;
    }

    // The text of a message.
    static std::string Text(const std::string& message) { return message.size() < 24 ? "" : message.substr(24); }

private:
    static bool Readable(int fd, std::chrono::milliseconds limit) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, int(limit.count())) == 1;
    }
    bool Accept(std::chrono::milliseconds limit) {
        if (conn_ < 0 && Readable(listen_, limit)) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        return conn_ >= 0;
    }
    std::string Read(int flags) {
        ssize_t n = ::recv(conn_, buf_.data(), buf_.size(), flags);
        return n > 0 ? buf_.substr(0, size_t(n)) : std::string();
    }

    std::string path_;
    int listen_ = -1;
    int conn_ = -1;
    std::string buf_ = std::string(1 << 20, '\0');
};

}  // namespace vorlak::debugviewer
