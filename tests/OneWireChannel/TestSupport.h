// Helpers of the channel tests: a settable millisecond tick, a debug viewer
// that collects the texts the program sends, and temporary folders.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Foundation/Debug.h"
#include "Foundation/DebugPipe.h"
#include "Foundation/Utilities.h"

namespace vorlak::test {

// A tick the test moves by hand; installed for the scope of the object.
class ManualTicks {
public:
    explicit ManualTicks(uint32_t start = 1000000) {
        Value().store(start);
        SetTickSource(&Read);
    }
    ~ManualTicks() { SetTickSource(nullptr); }
    void Advance(uint32_t ms) { Value().fetch_add(ms); }
    uint32_t Now() const { return Value().load(); }

private:
    static std::atomic<uint32_t>& Value() {
        static std::atomic<uint32_t> v{0};
        return v;
    }
    static uint32_t Read() { return Value().load(); }
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/owcXXXXXX";
        char* p = ::mkdtemp(tmpl);
        path_ = p ? p : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Plays the debug viewer: listens where this program sends its debug texts.
class DebugViewer {
public:
    DebugViewer() {
        ::setenv("VORLAK_RUN_DIR", dir_.Path().c_str(), 1);
        GlobalDebugPipe().SetEnabled(false);  // forget a viewer of an earlier test
        DebugEnable();
        std::string name = GlobalDebugPipe().PipeName();
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, name.c_str(), sizeof addr.sun_path - 1);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(listen_, 4);
    }
    ~DebugViewer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
    }
    // Every text received so far.
    std::vector<std::string> Texts() {
        if (conn_ < 0) conn_ = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn_ >= 0) {
            char buf[70000];
            for (;;) {
                ssize_t n = ::recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
                if (n < 24) break;
                texts_.emplace_back(buf + 24, size_t(n) - 24);
            }
        }
        return texts_;
    }

private:
    TempDir dir_;
    int listen_ = -1;
    int conn_ = -1;
    std::vector<std::string> texts_;
};

}  // namespace vorlak::test
