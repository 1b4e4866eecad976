/*
 * Tests a debug output channel that sends each text as a framed binary message over a local socket
 * to a viewer, whose path is built from VORLAK_RUN_DIR and the executable's file name. The fixture
 * gives every test its own temporary run directory. TDebugPipe::BuildMessage fixes the frame as a
 * 24-byte header followed by the text. The tests drive TDebugPipe::Write from one or many threads
 * against a DebugViewer that receives, restarts or stops reading. They check that texts are
 * dropped rather than making the writer wait, and that a later note reports what was lost.
 */
#include "Foundation/DebugPipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "Foundation/Debug.h"
#include "debugviewer/DebugViewer.h"

namespace vorlak {
namespace {

using Viewer = debugviewer::DebugViewer;

class DebugPipeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the trailing XXXXXX in place, so the array must be writable; its result
        // is copied into dir_ before the array goes out of scope.
        char tmpl[] = "/tmp/vorlak-debugXXXXXX";
        dir_ = mkdtemp(tmpl);
        // The pipe and the viewer both derive the socket path from this variable, so each test's
        // socket lives in its own directory; the final 1 overwrites any earlier value.
        setenv("VORLAK_RUN_DIR", dir_.c_str(), 1);
    }
    void TearDown() override {
        pipe_.SetEnabled(false);
        unsetenv("VORLAK_RUN_DIR");
        ::rmdir(dir_.c_str());
    }
    // The socket path the viewer listens on; it has to match the one TDebugPipe builds, or no
    // message reaches the viewer.
    std::string Path() { return dir_ + "/DebugPipe" + TDebugPipe::GetExeFileName(); }
    std::string dir_;
    TDebugPipe pipe_;
};

TEST_F(DebugPipeTest, MessageLayout) {
    // Header integers are little-endian: 0x01020304 appears as bytes 04 03 02 01, and the thread
    // id -2 as its two's-complement bytes.
    std::string m = TDebugPipe::BuildMessage(1.5, 0x01020304, -2, "hi");
    const char expected[] = "\x00\x00\x00\x00\x00\x00\xF8\x3F"  // 1.5
                            "\x04\x03\x02\x01"                  // process id
                            "\xFE\xFF\xFF\xFF"                  // thread id
                            "\x02\x00\x00\x00"                  // length
                            "\x00\x00\x00\x00"                  // reserved, zero
                            "hi";
    // sizeof counts the literal's terminating zero, hence the minus one; building from a length
    // keeps the embedded zero bytes that a C-string constructor would stop at.
    EXPECT_EQ(m, std::string(expected, sizeof expected - 1));
    // An empty text still yields the full 24-byte header.
    EXPECT_EQ(TDebugPipe::BuildMessage(0, 0, 0, "").size(), 24u);
}

TEST_F(DebugPipeTest, DisabledOrWithoutViewerDropsSilently) {
    // Neither of the first two writes may reach the viewer created afterwards: a disabled pipe
    // does nothing, and a write with no socket does not queue its text, so the first Receive must
    // return "first seen".
    pipe_.Write("nobody listens");  // disabled: nothing happens
    pipe_.SetEnabled(true);
    pipe_.Write("no viewer yet");  // no socket: dropped
    Viewer viewer(Path());
    pipe_.Write("first seen");
    std::string m = viewer.Receive();
    // 24 header bytes plus the 10 characters of "first seen".
    ASSERT_EQ(m.size(), 24u + 10);
    EXPECT_EQ(m.substr(24), "first seen");
    int32_t pid;
    // The process id sits at offset 8, right after the 8-byte double.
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
    // The test expects the next write to connect to the new viewer and send only its own text, not
    // resend "lost".
    pipe_.Write("lost");  // the viewer is gone: the write fails and the socket closes
    Viewer again(Path());
    pipe_.Write("two");
    EXPECT_EQ(again.Receive().substr(24), "two");
    pipe_.Write("");
    // An empty text arrives as a header-only message.
    EXPECT_EQ(again.Receive().size(), 24u);
}

TEST_F(DebugPipeTest, ManyThreadsNeverMixMessages) {
    pipe_.SetEnabled(true);
    Viewer viewer(Path());
    // The round trip of "start" makes sure the connection exists before the threads begin writing.
    pipe_.Write("start");
    ASSERT_EQ(viewer.Receive().substr(24), "start");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            // Each thread writes 50 texts of its own length, 100 to 103, made of one letter, so 4
            // × 50 = 200 messages are expected.
            for (int i = 0; i < 50; ++i) pipe_.Write(std::string(100 + t, char('a' + t)));
        });
    int got = 0;
    for (int i = 0; i < 200; ++i) {
        std::string m = viewer.Receive();
        ASSERT_GE(m.size(), 24u);
        int32_t len;
        // The length field sits at offset 16 and must equal the payload size, and the payload must
        // be one repeated letter, so any interleaving of two writes shows up as a mismatch.
        std::memcpy(&len, m.data() + 16, 4);
        ASSERT_EQ(size_t(len), m.size() - 24);
        EXPECT_EQ(m.substr(24), std::string(size_t(len), m[24]));
        ++got;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(got, 200);
}

TEST(DebugPipeNote, Text) {
    EXPECT_EQ(TDebugPipe::DroppedNote(3, 120),
              "DebugPipe: 3 debug texts (120 bytes) were dropped while the viewer was not reading");
}

// A viewer that stops reading: after it took the first text, or before it
// ever accepted the writer's connection.
class DebugPipeStalledTest : public DebugPipeTest, public ::testing::WithParamInterface<bool> {};

// The parameter picks whether the viewer took the first text (true) or never accepted the
// connection (false).
TEST_P(DebugPipeStalledTest, TheWriterNeverWaitsAndTheViewerIsToldWhatItMissed) {
    const bool acceptedFirst = GetParam();
    pipe_.SetEnabled(true);
    auto viewer = std::make_unique<Viewer>(Path());
    if (acceptedFirst) {
        pipe_.Write("start");
        ASSERT_EQ(Viewer::Text(viewer->Receive()), "start");
    }
    // Far more than any socket buffer holds.
    const int total = 20000;
    // Each text is its index, a colon and 1000 'd's, so every text is unique and its size is known
    // for the dropped-byte count.
    const std::string body(1000, 'd');
    auto text = [&](int i) { return std::to_string(i) + ":" + body; };
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread writer([&] {
        for (int i = 0; i < total; ++i) pipe_.Write(text(i));
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    bool returned;
    {
        std::unique_lock<std::mutex> g(m);
        // Waits up to 30 seconds for the writer thread to finish all 20000 writes.
        returned = cv.wait_for(g, std::chrono::seconds(30), [&] { return done; });
    }
    if (!returned) viewer.reset();  // the viewer goes away: a writer stuck in a send gets free
    writer.join();
    // The join comes first so the thread never outlives the locals it captures; only then may the
    // test fail.
    ASSERT_TRUE(returned) << "a writer waited for a viewer that does not read";

    // Drain collects whatever the viewer had buffered; the kept texts must form an unbroken prefix
    // starting at 0, with at least one kept and at least one lost.
    std::vector<std::string> got = viewer->Drain();
    ASSERT_GT(got.size(), 0u);
    ASSERT_LT(got.size(), size_t(total));
    for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(Viewer::Text(got[k]), text(int(k))) << k;
    uint64_t droppedBytes = 0;
    // Everything after the kept prefix counts as dropped: if 300 were kept, the sizes of texts 300
    // to 19999 are summed.
    for (int i = int(got.size()); i < total; ++i) droppedBytes += text(i).size();
    pipe_.Write("after");
    // The first write after the loss is preceded by a note with the count and byte total of the
    // dropped texts.
    EXPECT_EQ(Viewer::Text(viewer->Receive()), TDebugPipe::DroppedNote(total - got.size(), droppedBytes));
    EXPECT_EQ(Viewer::Text(viewer->Receive()), "after");
    pipe_.Write("and on");
    EXPECT_EQ(Viewer::Text(viewer->Receive()), "and on");  // told once
}

INSTANTIATE_TEST_SUITE_P(Viewers, DebugPipeStalledTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             // Names the two instances after the viewer's behaviour.
                             return i.param ? "StopsReading" : "NeverAccepts";
                         });

}  // namespace
}  // namespace vorlak
