// The TCP layer against a raw loopback peer: error numbers and texts, line
// reads, exact reads with time-outs, the input buffer, writes and aborts.
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Foundation/TcpConnection.h"
#include "NetTestUtil.h"
#include "testutil/Loopback.h"
#include "testutil/ThreadEndProbe.h"

namespace vorlak {
namespace {

using namespace nettest;

TEST(SocketErrorText, TidiedTextsCarryTheWindowsSocketsNumber) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {10061, "Socket error #10061 - Connection refused"},
        {10054, "Socket error #10054 - Connection reset by peer"},
        {10060, "Socket error #10060 - Connection timed out"},
        {10053, "Socket error #10053 - Software caused connection abort"},
        {10065, "Socket error #10065 - No route to host"},
        {10066, "Socket error #10066 - Directory not empty"},  // its text has no final point
        {11001, "Socket error #11001 - Host not found"},
    };
    for (const auto& c : cases) {
        std::string text = TranslateSocketErrorMsg(c.code);
        EXPECT_EQ(text, c.text) << c.code;
        // Besides the exact text, this checks the two ways a text could differ: a blank after '#'
        // and a trailing line end.
        EXPECT_EQ(text.find("# "), std::string::npos);
        EXPECT_EQ(text.find('\r'), std::string::npos);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        // An exception built from a code carries that code and the same tidied text.
        ESocketError e(c.code);
        EXPECT_EQ(e.LastError(), c.code);
        EXPECT_EQ(e.Message(), c.text);
    }
}

TEST(SocketErrorText, ErrnoMapsToWindowsSocketsNumbers) {
    struct Case {
        int err;
        int32_t code;
    } cases[] = {
        {ECONNREFUSED, 10061}, {ECONNRESET, 10054}, {EPIPE, 10054},    {ETIMEDOUT, 10060},
        {ENETUNREACH, 10051},  {ENETDOWN, 10050},   {ENETRESET, 10052}, {ECONNABORTED, 10053},
        {EHOSTDOWN, 10064},    {EHOSTUNREACH, 10065}, {EADDRINUSE, 10048},
    };
    // EPIPE shares 10054 with ECONNRESET, so a write to a reset peer reports the same number as a
    // read from it.
    for (const auto& c : cases) EXPECT_EQ(WinsockErrorFromErrno(c.err), c.code) << c.err;
    // Resolver failures have their own mapping, separate from errno.
    EXPECT_EQ(WinsockErrorFromResolver(EAI_NONAME), 11001);
    EXPECT_EQ(WinsockErrorFromResolver(EAI_AGAIN), 11002);
}

TEST(TcpClient, RefusedConnectRaisesSocketError10061) {
    // TReservedPort supplies the port to connect to; the test expects the connect there to be
    // refused.
    testutil::TReservedPort closed;
    TVorLakTCPClient client;
    client.Port = closed.Port();
    client.ConnectTimeout = 2000;
    try {
        client.Connect();
        FAIL() << "connect to a closed port succeeded";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.LastError(), 10061);
        EXPECT_EQ(e.Message(), "Socket error #10061 - Connection refused");
        // A refusal counts as a network error and leaves the client unconnected.
        EXPECT_TRUE(IsNetworkError(e));
    }
    EXPECT_FALSE(client.Connected());
}

TEST(TcpClient, ConnectSetsNoDelayAndReadTimeout) {
    RawListener l;
    TVorLakTCPClient client;
    client.Port = l.port;
    client.ReadTimeout = 123;
    client.Connect();
    RawFd peer = l.Accept();
    ASSERT_TRUE(client.Connected());
    // Connect hands the client's ReadTimeout on to the new handler.
    EXPECT_EQ(client.IOHandler()->ReadTimeout, 123);
    int flag = 0;
    socklen_t len = sizeof flag;
    ASSERT_EQ(::getsockopt(client.IOHandler()->Handle(), IPPROTO_TCP, TCP_NODELAY, &flag, &len), 0);
    EXPECT_NE(flag, 0);
    client.Disconnect();
    EXPECT_FALSE(client.Connected());
    // After Disconnect the peer gets no bytes. RecvUntilClose also returns empty on a time-out, so
    // this checks for stray data rather than for the close itself.
    EXPECT_EQ(RecvUntilClose(peer.fd, 1000), "");
}

TEST(IOHandlerReadLn, LinesEndInLfWithOptionalCr) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {{"abc\r\n"}, {"abc"}},
        {{"abc\n"}, {"abc"}},
        {{"\r\n", "x\r\n"}, {"", "x"}},
        {{"a\rb\r\n"}, {"a\rb"}},
        {{"one\r\ntw", "o\r", "\nthree\n"}, {"one", "two", "three"}},
    };
    // Each case sends its chunks apart and expects these lines. An LF ends a line and a CR right
    // before it is dropped. A CR anywhere else stays, and a CR and LF split across chunks still
    // end one line.
    for (const auto& c : cases) {
        HandlerPair p = MakeHandlerPair();
        // The writer runs on its own thread so that ReadLn must wait for later chunks; the 5 ms
        // pause makes each chunk arrive by itself.
        std::thread writer([&] {
            for (const auto& chunk : c.chunks) {
                SendRaw(p.peer.fd, chunk);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        for (const auto& expected : c.lines) {
            EXPECT_EQ(p.handler->ReadLn(2000), expected);
            EXPECT_FALSE(p.handler->ReadLnTimedOut());
        }
        // Joined before p goes out of scope, since the writer uses p.peer.
        writer.join();
    }
}

TEST(IOHandlerReadLn, TimeOutGivesEmptyLineAndKeepsPartialBytes) {
    HandlerPair p = MakeHandlerPair();
    SendRaw(p.peer.fd, "par");
    // Three bytes and no line end: the 30 ms wait runs out and ReadLn gives an empty line.
    // ReadLnTimedOut is what tells this apart from a real empty line.
    EXPECT_EQ(p.handler->ReadLn(30), "");
    EXPECT_TRUE(p.handler->ReadLnTimedOut());
    EXPECT_TRUE(p.handler->Connected());
    SendRaw(p.peer.fd, "tial\r\n");
    // The bytes kept from the timed-out call start the completed line.
    EXPECT_EQ(p.handler->ReadLn(2000), "partial");
    EXPECT_FALSE(p.handler->ReadLnTimedOut());
}

TEST(IOHandlerReadLn, DefaultTimeOutIsTheHandlersReadTimeout) {
    HandlerPair p = MakeHandlerPair();
    p.handler->ReadTimeout = 20;
    // With no argument, the handler's ReadTimeout of 20 ms bounds the wait.
    EXPECT_EQ(p.handler->ReadLn(), "");
    EXPECT_TRUE(p.handler->ReadLnTimedOut());
}

TEST(IOHandlerReadLn, OverlongLineIsRefused) {
    HandlerPair p = MakeHandlerPair();
    p.handler->MaxLineLength = 8;
    SendRaw(p.peer.fd, "12345678\r\n");
    // Eight characters plus CR LF pass, so the limit counts the line and not its end.
    EXPECT_EQ(p.handler->ReadLn(1000), "12345678");
    SendRaw(p.peer.fd, std::string(100, 'x'));
    // A hundred bytes with no line end exceed the limit of 8 and raise ELineTooLong instead of
    // waiting for an end.
    EXPECT_THROW(p.handler->ReadLn(1000), ELineTooLong);
}

TEST(IOHandlerReadLn, PeerClosingMidLineEndsTheConnection) {
    HandlerPair p = MakeHandlerPair();
    SendRaw(p.peer.fd, "done\nhalf");
    p.peer.Close();
    // The complete line still comes out after the peer closed; the unfinished 'half' is never
    // returned.
    EXPECT_EQ(p.handler->ReadLn(1000), "done");
    EXPECT_THROW(p.handler->ReadLn(1000), EConnClosedGracefully);
    EXPECT_FALSE(p.handler->Connected());
}

TEST(IOHandlerRead, ExactBytesAcrossSegments) {
    HandlerPair p = MakeHandlerPair();
    std::thread writer([&] {
        SendRaw(p.peer.fd, "ab");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        SendRaw(p.peer.fd, "cdef");
    });
    char buf[5] = {0};
    // Five bytes are wanted over sends of 2 and 4. The read waits for the second send and leaves
    // the sixth byte in the input buffer.
    p.handler->ReadBytes(buf, 5, 2000);
    writer.join();
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(p.handler->InputBufferSize(), 1u);
    EXPECT_EQ(p.handler->ReadString(1, 1000), "f");
}

TEST(IOHandlerRead, ReadTimeOutRaisesAndConnectionStays) {
    HandlerPair p = MakeHandlerPair();
    p.handler->ReadTimeout = 30;
    SendRaw(p.peer.fd, "ab");
    char buf[4];
    // Only 2 of 4 bytes arrive within ReadTimeout. The read raises EReadTimeout but keeps both the
    // connection and the two bytes.
    EXPECT_THROW(p.handler->ReadBytes(buf, 4), EReadTimeout);
    EXPECT_TRUE(p.handler->Connected());
    EXPECT_EQ(p.handler->InputBufferSize(), 2u);  // nothing consumed
    SendRaw(p.peer.fd, "cd");
    // The kept bytes and the new ones make up the four.
    p.handler->ReadBytes(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
}

TEST(IOHandlerRead, PeerCloseRaisesClosedGracefully) {
    HandlerPair p = MakeHandlerPair();
    SendRaw(p.peer.fd, "ab");
    p.peer.Close();
    char buf[4];
    // Two of four bytes, then the close: the short read raises EConnClosedGracefully rather than
    // returning the two.
    EXPECT_THROW(p.handler->ReadBytes(buf, 4, 1000), EConnClosedGracefully);
}

TEST(IOHandlerBuffer, FillWithTimeOutCountAndDiscard) {
    HandlerPair p = MakeHandlerPair();
    // On an empty socket the 10 ms check finds nothing and buffers nothing.
    EXPECT_FALSE(p.handler->CheckForDataOnSource(10));
    EXPECT_EQ(p.handler->InputBufferSize(), 0u);
    SendRaw(p.peer.fd, "12345");
    EXPECT_TRUE(p.handler->CheckForDataOnSource(1000));
    // the five bytes may come in one or more segments on loopback; take all
    while (p.handler->InputBufferSize() < 5 && p.handler->CheckForDataOnSource(100)) {
    }
    EXPECT_EQ(p.handler->InputBufferSize(), 5u);
    EXPECT_EQ(p.handler->InputBufferView(), "12345");
    SendRaw(p.peer.fd, "678");
    // Waits until the three bytes sit in the socket, so DiscardAll meets bytes not yet buffered.
    // The check after it finding nothing shows those were dropped too.
    ASSERT_TRUE(WaitPending(p.handler->Handle(), 3));  // in the socket, not yet in the buffer
    p.handler->DiscardAll();
    EXPECT_EQ(p.handler->InputBufferSize(), 0u);
    EXPECT_FALSE(p.handler->CheckForDataOnSource(10));
    SendRaw(p.peer.fd, "9\n");
    // The connection stays usable after the discard.
    EXPECT_EQ(p.handler->ReadLn(1000), "9");
}

TEST(IOHandlerBuffer, DisconnectCheckWaitsForBufferedBytes) {
    HandlerPair p = MakeHandlerPair();
    p.handler->CheckForDisconnect();  // open: nothing happens
    SendRaw(p.peer.fd, "xy");
    p.peer.Close();
    // Waits until the close has reached the handler's socket, so the checks below run with the end
    // already there to be seen.
    ASSERT_TRUE(WaitPeerEnd(p.handler->Handle()));
    EXPECT_NO_THROW(p.handler->CheckForDisconnect());  // "xy" still to be read
    EXPECT_TRUE(p.handler->Connected());
    EXPECT_EQ(p.handler->ReadString(2, 1000), "xy");
    // Once the buffered bytes are read, the same check raises and marks the handler closed.
    EXPECT_THROW(p.handler->CheckForDisconnect(), EConnClosedGracefully);
    EXPECT_FALSE(p.handler->Connected());
}

TEST(IOHandlerBuffer, DisconnectCheckIgnoringBufferAndWithoutRaising) {
    HandlerPair p = MakeHandlerPair();
    SendRaw(p.peer.fd, "xy");
    p.peer.Close();
    ASSERT_TRUE(WaitPeerEnd(p.handler->Handle()));
    // With these arguments the test expects the check to end the connection at once, with 'xy'
    // still unread, and without an exception.
    EXPECT_NO_THROW(p.handler->CheckForDisconnect(false, true));
    EXPECT_FALSE(p.handler->Connected());
    // A read after that raises ENotConnected instead of giving the unread bytes.
    EXPECT_THROW(p.handler->ReadLn(10), ENotConnected);
}

TEST(IOHandlerWrite, WriteToResetPeerIsSocketError10054WithoutSignal) {
    HandlerPair p = MakeHandlerPair();
    p.peer.Reset();
    // The reset must have arrived before the first write, or the writes would only fill the send
    // buffer.
    ASSERT_TRUE(WaitPeerEnd(p.handler->Handle()));
    std::string block(65536, 'z');
    try {
        // Up to 100 blocks of 64 KiB, since an early write may still be taken before the error
        // shows. The process survives only if no SIGPIPE is raised.
        for (int i = 0; i < 100; ++i) p.handler->Write(block);
        FAIL() << "writes to a reset connection succeeded";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.LastError(), 10054);
    }
}

TEST(IOHandlerWrite, BlockedWriteIsBoundedByWriteTimeout) {
    HandlerPair p = MakeHandlerPair();  // the peer never reads
    // 50 ms without room for more bytes is expected to end the write with 10060.
    p.handler->WriteTimeout = 50;
    std::string block(1 << 20, 'z');
    try {
        // Two hundred blocks of 1 MiB far exceed what the socket buffers hold, so some write must
        // block.
        for (int i = 0; i < 200; ++i) p.handler->Write(block);
        FAIL() << "200 MiB were accepted by a peer that never reads";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.LastError(), 10060);
    }
}

TEST(IOHandlerWrite, ASlowButSteadyReaderIsCutOnlyByTheWholeWriteLimit) {
    // The peer takes 32 KiB every 50 ms, so 2 MiB take over 3 s while no wait
    // for room lasts longer than about 50 ms. The stall limit (2 s) must not
    // cut it; the limit on the whole write (1 s) must.
    struct Case {
        const char* name;
        int32_t stall, total;
        bool completes;
    } cases[] = {
        {"stall limit only", 2000, 0, true},
        {"whole-write limit", 0, 1000, false},
    };
    const std::string data(2 << 20, 'q');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandlerPair p = MakeHandlerPair();
        int small = 16384;
        // Small send and receive buffers keep the writer waiting for room on almost every step, so
        // the reader's pace sets the write's speed.
        ASSERT_EQ(::setsockopt(p.handler->Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        ASSERT_EQ(::setsockopt(p.peer.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        // The test expects 0 to set no limit: the first case has only the stall limit, the second
        // only the whole-write limit.
        p.handler->WriteTimeout = c.stall;
        p.handler->WriteTotalTimeout = c.total;
        std::atomic<size_t> received{0};
        std::atomic<bool> done{false};
        // Takes at most 32 KiB per turn, then sleeps 50 ms. 2 MiB / 32 KiB = 64 turns, over 3.2 s
        // in all, while no single wait for room lasts much beyond 50 ms.
        std::thread reader([&] {
            std::vector<char> buf(32768);
            while (!done.load()) {
                pollfd pf{p.peer.fd, POLLIN, 0};
                if (::poll(&pf, 1, 50) <= 0) continue;
                ssize_t n = ::recv(p.peer.fd, buf.data(), buf.size(), 0);
                if (n <= 0) break;
                received += size_t(n);
                // Stops by itself once all bytes are in.
                if (received.load() >= data.size()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        auto t0 = std::chrono::steady_clock::now();
        int error = 0;
        try {
            p.handler->Write(data);
        } catch (const ESocketError& e) {
            error = e.LastError();
        }
        auto took = std::chrono::steady_clock::now() - t0;
        if (c.completes) {
            EXPECT_EQ(error, 0) << "cut after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
            // Must take over 2 s, or the stall limit was never set against a write that lasts
            // longer than it.
            EXPECT_GT(took, std::chrono::milliseconds(2000)) << "the peer read faster than paced";
        } else {
            EXPECT_EQ(error, 10060);
            // Cut at the 1 s whole-write limit, well before the pacing would have ended the write.
            EXPECT_LT(took, std::chrono::milliseconds(1900));
        }
        // After a cut write the reader never gets all 2 MiB, so it must be told to stop or the
        // join would wait on it polling forever.
        if (!c.completes || error != 0) done = true;
        reader.join();
        if (c.completes) {
            // Every byte arrived, none lost and none doubled.
            EXPECT_EQ(received.load(), data.size());
        }
    }
}

TEST(IOHandlerWrite, AbortWakesABlockedReadFromAnotherThread) {
    HandlerPair p = MakeHandlerPair();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The abort comes from another thread 30 ms into a read with no time limit.
        p.handler->Abort();
    });
    char buf[1];
    try {
        // Only the abort can end this read; the test expects 10053 and a disconnected handler.
        p.handler->ReadBytes(buf, 1, kTimeoutInfinite);
        FAIL() << "read returned without data";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.LastError(), 10053);
    }
    stopper.join();
    EXPECT_FALSE(p.handler->Connected());
}

TEST(IOHandlerWrite, AbortOfTheClientConnectionWakesItsOwner) {
    RawListener l;
    TVorLakTCPClient client;
    client.Port = l.port;
    client.Connect();
    RawFd peer = l.Accept();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        client.Abort();
    });
    // An abort of the client, not of the handler, must still reach the handler's blocked read.
    EXPECT_THROW(client.IOHandler()->ReadLn(kTimeoutInfinite), ESocketError);
    stopper.join();
}

TEST(TcpClient, AbortedClientRefusesToConnectUntilCleared) {
    RawListener l;
    TVorLakTCPClient client;
    client.Port = l.port;
    // An abort before any connection sticks: Connect raises 10053 until ClearAbort.
    client.Abort();
    try {
        client.Connect();
        FAIL() << "an aborted client connected";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.LastError(), 10053);
    }
    client.ClearAbort();
    client.Connect();
    EXPECT_TRUE(client.Connected());
}

TEST(TcpClient, AnAbortBetweenTheConnectAndItsHandlerStillEndsTheWaits) {
    // The connect has its socket, the abort comes, then the handler is set:
    // the connection is aborted all the same.
    struct Connection : TTcpConnection {
        using TTcpConnection::SetIOHandler;
    };
    // The local struct only makes the protected SetIOHandler callable here.
    HandlerPair p = MakeHandlerPair();
    Connection c;
    // Abort first, handler second: the handler must pick up an abort that came before it was set.
    c.Abort();
    c.SetIOHandler(std::move(p.handler));
    char buf[1];
    try {
        c.IOHandler()->ReadBytes(buf, 1, 3000);
        FAIL() << "read returned without data";
    } catch (const ESocketError& e) {
        EXPECT_EQ(e.LastError(), 10053);  // not the time-out of a read nobody ended
    } catch (const std::exception& e) {
        // Any other exception, such as a time-out, is reported with its class name.
        ADD_FAILURE() << ExceptionClassName(e) << ": " << e.what();
    }
}

TEST(IOHandlerWrite, WriteBufferSendsNothingUntilClosed) {
    HandlerPair p = MakeHandlerPair();
    p.handler->WriteBufferOpen();
    p.handler->Write("ab");
    p.handler->WriteLn("cd");
    // Gives anything that was sent 10 ms to arrive before checking that nothing did.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(NothingPending(p.peer.fd));
    p.handler->WriteBufferClose();
    // WriteLn appends CR LF, and closing the buffer sends all six bytes.
    EXPECT_EQ(RecvRaw(p.peer.fd, 6), "abcd\r\n");
    p.handler->WriteBufferOpen();
    p.handler->Write("dropped");
    // Clearing drops the buffered bytes. The test also expects it to end buffering, so the next
    // write goes out without a close.
    p.handler->WriteBufferClear();
    p.handler->Write("kept");
    EXPECT_EQ(RecvRaw(p.peer.fd, 4), "kept");
    // 'dropped' never reached the peer.
    EXPECT_TRUE(NothingPending(p.peer.fd));
}

TEST(IOHandlerStream, CountedStreamIsBigEndianCountThenBytes) {
    HandlerPair p = MakeHandlerPair();
    TVorlakMemoryStream s;
    s.Write("abc", 3);
    p.handler->WriteCountedStream(s);
    // A four-byte count of 3, most significant byte first, then the three bytes.
    EXPECT_EQ(RecvRaw(p.peer.fd, 7), std::string("\x00\x00\x00\x03" "abc", 7));
    TVorlakMemoryStream empty;
    p.handler->WriteCountedStream(empty);
    // An empty stream still sends its count, as four zero bytes.
    EXPECT_EQ(RecvRaw(p.peer.fd, 4), std::string(4, '\0'));
}

TEST(IOHandlerStream, CountedStreamReadRefusesCountsOverTheLimit) {
    HandlerPair p = MakeHandlerPair();
    SendRaw(p.peer.fd, std::string("\x00\x00\x01\x02", 4) + std::string(258, 'q'));
    TVorlakMemoryStream s;
    // A count equal to the limit of 258 is read with all its bytes.
    p.handler->ReadCountedStream(s, 258);
    EXPECT_EQ(s.Size(), 258);
    SendRaw(p.peer.fd, std::string("\x7f\xff\xff\xff", 4));
    TVorlakMemoryStream t;
    // A count far above the 1 MiB limit raises Exception before anything is put into the stream.
    EXPECT_THROW(p.handler->ReadCountedStream(t, 1 << 20), Exception);
    EXPECT_EQ(t.Size(), 0);
    SendRaw(p.peer.fd, std::string("\xff\xff\xff\xff", 4));
    // A count with every bit set is refused as well.
    EXPECT_THROW(p.handler->ReadCountedStream(t, 1 << 20), Exception);
}

// A look-up that answers in time leaves no thread of its own behind, so a
// program that exits right after it finds nothing of it still running. The
// thread is held in its last steps; the call must not return meanwhile.
TEST(LookUpHost, TheCallReturnsOnlyOnceItsLookUpThreadHasEnded) {
    testutil::ThreadEndProbe probe;
    // The probe's hook holds the look-up thread in its last steps and records whether the call
    // returned meanwhile.
    SetLookUpThreadEndHook(probe.Hook());
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    EXPECT_NO_THROW(list = LookUpHost("localhost", "", hints, 10000, {}));
    // Reported right after the call, so the probe can compare it with the thread's state.
    probe.CallReturned();
    // The hook is removed before the asserts so a failure leaves none behind; the list is freed
    // either way.
    SetLookUpThreadEndHook(nullptr);
    if (list) ::freeaddrinfo(list);
    ASSERT_TRUE(probe.Held()) << "the name was not looked up on a thread of its own";
    EXPECT_FALSE(probe.ReturnedWhileHeld()) << "the call returned while its look-up thread still ran";
}

}  // namespace
}  // namespace vorlak
