#include "Foundation/DebugPipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "Foundation/Debug.h"

namespace vorlak {
namespace {

// A viewer: a listening SOCK_SEQPACKET socket at the pipe's name.
class Viewer {
public:
    explicit Viewer(const std::string& path) : path_(path) {
        listen_ = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path.c_str());
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
    }
    ~Viewer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(listen_);
        ::unlink(path_.c_str());
    }
    // Next message (accepting the writer's connection on first use).
    std::string Receive() {
        if (conn_ < 0) conn_ = ::accept(listen_, nullptr, nullptr);
        timeval tv{5, 0};
        setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string buf(65536, '\0');
        ssize_t n = ::recv(conn_, buf.data(), buf.size(), 0);
        return n > 0 ? buf.substr(0, size_t(n)) : std::string();
    }
    void DropConnection() {
        ::close(conn_);
        conn_ = -1;
    }

private:
    std::string path_;
    int listen_ = -1;
    int conn_ = -1;
};

class DebugPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorlak-debugXXXXXX";
        dir_ = mkdtemp(tmpl);
        setenv("VORLAK_RUN_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        pipe_.SetEnabled(false);
        unsetenv("VORLAK_RUN_DIR");
        ::rmdir(dir_.c_str());
    }
    std::string Path() { return dir_ + "/DebugPipe" + TDebugPipe::GetExeFileName(); }
    std::string dir_;
    TDebugPipe pipe_;
};

TEST_F(DebugPipeTest, MessageLayout) {
    std::string m = TDebugPipe::BuildMessage(1.5, 0x01020304, -2, "hi");
    const char expected[] = "\x00\x00\x00\x00\x00\x00\xF8\x3F"  // 1.5
                            "\x04\x03\x02\x01"                  // process id
                            "\xFE\xFF\xFF\xFF"                  // thread id
                            "\x02\x00\x00\x00"                  // length
                            "\x00\x00\x00\x00"                  // reserved, zero
                            "hi";
    EXPECT_EQ(m, std::string(expected, sizeof expected - 1));
    EXPECT_EQ(TDebugPipe::BuildMessage(0, 0, 0, "").size(), 24u);
}

TEST_F(DebugPipeTest, DisabledOrWithoutViewerDropsSilently) {
    pipe_.Write("nobody listens");  // disabled: nothing happens
    pipe_.SetEnabled(true);
    pipe_.Write("no viewer yet");  // no socket: dropped
    Viewer viewer(Path());
    pipe_.Write("first seen");
    std::string m = viewer.Receive();
    ASSERT_EQ(m.size(), 24u + 10);
    EXPECT_EQ(m.substr(24), "first seen");
    int32_t pid;
    std::memcpy(&pid, m.data() + 8, 4);
    EXPECT_EQ(pid, getpid());
}

TEST_F(DebugPipeTest, ViewerRestartReceivesTheTextAfterTheFailedOne) {
    pipe_.SetEnabled(true);
    {
        Viewer viewer(Path());
        pipe_.Write("one");
        EXPECT_EQ(viewer.Receive().substr(24), "one");
    }
    pipe_.Write("lost");  // the viewer is gone: the write fails and the socket closes
    Viewer again(Path());
    pipe_.Write("two");
    EXPECT_EQ(again.Receive().substr(24), "two");
    pipe_.Write("");
    EXPECT_EQ(again.Receive().size(), 24u);
}

TEST_F(DebugPipeTest, ManyThreadsNeverMixMessages) {
    pipe_.SetEnabled(true);
    Viewer viewer(Path());
    pipe_.Write("start");
    ASSERT_EQ(viewer.Receive().substr(24), "start");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) pipe_.Write(std::string(100 + t, char('a' + t)));
        });
    int got = 0;
    for (int i = 0; i < 200; ++i) {
        std::string m = viewer.Receive();
        ASSERT_GE(m.size(), 24u);
        int32_t len;
        std::memcpy(&len, m.data() + 16, 4);
        ASSERT_EQ(size_t(len), m.size() - 24);
        EXPECT_EQ(m.substr(24), std::string(size_t(len), m[24]));
        ++got;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, 200);
}

}  // namespace
}  // namespace vorlak
