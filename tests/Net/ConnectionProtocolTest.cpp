// The shared encoding over a real connection: bytes on the wire written by
// hand, counters, streams, and lengths from the peer checked before use.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "Foundation/ConnectionProtocol.h"
#include "NetTestUtil.h"

namespace vorlak {
namespace {

using namespace nettest;

// Connects a client over loopback to a raw listener, keeps the accepted socket as `peer` for
// writing and reading bytes by hand, and wraps the client in the protocol under test. `client` is
// declared before `protocol`, so it is destroyed after the protocol that points at it.
struct ProtocolPair {
    RawListener listener;
    TVorLakTCPClient client;
    RawFd peer;
    std::unique_ptr<TConnectionProtocol> protocol;
    ProtocolPair() {
        client.Port = listener.port;
        client.ReadTimeout = 2000;
        client.Connect();
        peer = listener.Accept();
        protocol = std::make_unique<TConnectionProtocol>(&client);
    }
};

// Each int is cut to one char, so 0xFF gives the byte 255, and any single byte, zero included, can
// be written.
std::string Bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

// Integers go out little-endian and strings as an Int32 length followed by the bytes. A variant is
// a two-byte type code followed by its value, 4+7+4+1+8+2+4 = 30 bytes in all.
TEST(ConnectionProtocol, TypedWritesGiveTheLittleEndianBytes) {
    ProtocolPair p;
    p.protocol->WriteInteger(1);
    p.protocol->WriteString("abc");
    p.protocol->WriteString("");
    p.protocol->WriteBoolean(true);
    p.protocol->WriteInt64(-2);
    p.protocol->WriteWord(0x1234);
    p.protocol->WriteVariant(Variant::Word(4));
    std::string expected = Bytes({0x01, 0, 0, 0,                          // Int32 1
                                  0x03, 0, 0, 0, 'a', 'b', 'c',           // String "abc"
                                  0, 0, 0, 0,                             // empty String
                                  0x01,                                   // Boolean True
                                  0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // Int64 -2
                                  0x34, 0x12,                             // Word
                                  0x12, 0x00, 0x04, 0x00});               // Variant code 18, Word 4
    // Reads exactly the expected count, so anything the protocol wrote beyond it is not checked
    // here.
    EXPECT_EQ(RecvRaw(p.peer.fd, expected.size()), expected);
    // Only writes are counted here, so the read counter stays at zero.
    EXPECT_EQ(p.protocol->BytesWritten(), int32_t(expected.size()));
    EXPECT_EQ(p.protocol->BytesRead(), 0);
}

TEST(ConnectionProtocol, TypedReadsFromTheWire) {
    ProtocolPair p;
    // 9+1+1+4+6 = 21 bytes. Variant code 2 carries four value bytes, while code 18 above carried
    // two, so the value's width follows the type code.
    SendRaw(p.peer.fd, Bytes({0x05, 0, 0, 0, 'h', 'e', 'l', 'l', 'o',  // String
                              0x02,                                    // Boolean: only 1 is True
                              0x01,                                    // Boolean True
                              0xFB, 0xFF, 0xFF, 0xFF,                  // Int32 -5
                              0x02, 0x00, 0xFB, 0xFF, 0xFF, 0xFF}));   // Variant code 2, -5
    EXPECT_EQ(p.protocol->ReadString(), "hello");
    // The byte 0x02 reads as false, because only the byte 1 counts as true.
    EXPECT_FALSE(p.protocol->ReadBoolean());
    EXPECT_TRUE(p.protocol->ReadBoolean());
    EXPECT_EQ(p.protocol->ReadInteger(), -5);
    Variant v = p.protocol->ReadVariant();
    EXPECT_EQ(v.Type(), varInteger);
    EXPECT_EQ(v.AsInteger(), -5);
    EXPECT_EQ(p.protocol->BytesRead(), 21);
}

// No payload ever follows a refused length, so each refusal must happen before any wait for bytes.
// A wait would time out instead, and the next length would no longer line up with the next read.
TEST(ConnectionProtocol, PeerLengthsAreCheckedBeforeAllocation) {
    ProtocolPair p;
    p.protocol->MaxReadLength = 1000;
    // a String claiming 2 GiB: refused at once, nothing waits for the bytes
    SendRaw(p.peer.fd, Bytes({0xFF, 0xFF, 0xFF, 0x7F}));
    // 0x7FFFFFFF is far above MaxReadLength 1000, so the read throws the length error at once.
    EXPECT_THROW(p.protocol->ReadString(), EProtocolLengthError);
    // a negative String length reads as the empty string
    SendRaw(p.peer.fd, Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(p.protocol->ReadString(), "");
    // byte blocks: negative and over-limit lengths are refused
    TBufferProtocol target;
    // 0x03E9 = 1001 is one past the limit, and 0xFFFFFFFE = -2 is negative.
    SendRaw(p.peer.fd, Bytes({0xE9, 0x03, 0, 0}));  // 1001
    EXPECT_THROW(p.protocol->ReadBufferAppend(target), EProtocolLengthError);
    SendRaw(p.peer.fd, Bytes({0xFE, 0xFF, 0xFF, 0xFF}));
    EXPECT_THROW(p.protocol->ReadBufferAppend(target), Exception);
    // Neither refused read appended anything to the buffer.
    EXPECT_EQ(target.GetSize(), 0);
    // exactly the limit is accepted
    SendRaw(p.peer.fd, Bytes({0xE8, 0x03, 0, 0}) + std::string(1000, 'k'));
    p.protocol->ReadBufferAppend(target);
    EXPECT_EQ(target.GetSize(), 1000);
}

// ReadStream appends at the stream's position, which is at the end after the Write, so "pre" is
// kept.
TEST(ConnectionProtocol, ReadStreamWithSize) {
    ProtocolPair p;
    TVorlakMemoryStream s;
    s.Write("pre", 3);
    // A count of 0 uses only its own four bytes, as the counter of 4 shows.
    SendRaw(p.peer.fd, Bytes({0, 0, 0, 0}));  // count 0: nothing further
    p.protocol->ReadStream(s, true);
    EXPECT_EQ(s.ToString(), "pre");
    EXPECT_EQ(p.protocol->BytesRead(), 4);
    SendRaw(p.peer.fd, Bytes({3, 0, 0, 0, 'x', 'y', 'z'}));
    p.protocol->ReadStream(s, true);
    EXPECT_EQ(s.ToString(), "prexyz");
}

// Without a size the read ends only at end of stream, which comes from closing the peer.
TEST(ConnectionProtocol, ReadStreamWithoutSizeReadsUntilThePeerCloses) {
    ProtocolPair p;
    SendRaw(p.peer.fd, "all of it");
    p.peer.Close();
    TVorlakMemoryStream s;
    p.protocol->ReadStream(s, false);
    EXPECT_EQ(s.ToString(), "all of it");
}

// The empty stream gives only its four-byte zero count. `s` goes out once with a count and once
// without one, 4 + 7 + 3 = 14 bytes in all.
TEST(ConnectionProtocol, WriteStreamEmptyWithSizeWritesOnlyTheCount) {
    ProtocolPair p;
    TVorlakMemoryStream empty;
    p.protocol->WriteStream(empty, true);
    TVorlakMemoryStream s;
    s.Write("abc", 3);  // position at the end: WriteStream rewinds
    p.protocol->WriteStream(s, true);
    p.protocol->WriteStream(s, false);
    EXPECT_EQ(RecvRaw(p.peer.fd, 14), Bytes({0, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c', 'a', 'b', 'c'}));
    // Checks that no byte follows the 14 expected ones.
    EXPECT_TRUE(NothingPending(p.peer.fd));
}

// Reports a size of 2^31, one more than the largest Int32, and holds no data.
class HugeStream : public TStream {
public:
    int32_t Read(void*, int32_t) override { return 0; }
    int32_t Write(const void*, int32_t) override { return 0; }
    int64_t Size() const override { return int64_t(1) << 31; }
    int64_t Position() const override { return 0; }
    void SetPosition(int64_t) override {}
};

TEST(ConnectionProtocol, StreamOf2GiBIsRefusedBeforeWriting) {
    ProtocolPair p;
    HugeStream s;
    try {
        p.protocol->WriteStream(s, true);
        FAIL();
    } catch (const EBugCheckError& e) {
        EXPECT_EQ(e.Message(), "BUGCHECK: Stream too big!");
    }
    // The refusal came before any byte: nothing was counted and nothing reached the peer.
    EXPECT_EQ(p.protocol->BytesWritten(), 0);
    EXPECT_TRUE(NothingPending(p.peer.fd));
}

TEST(ConnectionProtocol, MissingIOHandlerIsAnInternalError) {
    // The client has never connected, so each of the four calls below meets a missing handler.
    TVorLakTCPClient never;  // no handler until the first connect
    TConnectionProtocol protocol(&never);
    TVorlakMemoryStream s;
    char b = 0;
    struct Case {
        std::function<void()> op;
        const char* text;
    } cases[] = {
        {[&] { protocol.WriteData(1, &b); }, "BUGCHECK: IOHandler not assigned in TConnectionProtocol.WriteData"},
        {[&] { protocol.ReadData(1, &b); }, "BUGCHECK: IOHandler not assigned in TConnectionProtocol.ReadData"},
        {[&] { protocol.ReadStream(s, true); }, "BUGCHECK: IOHandler not assigned in TConnectionProtocol.ReadStream"},
        {[&] { protocol.WriteStream(s, true); }, "BUGCHECK: IOHandler not assigned in TConnectionProtocol.WriteStream"},
    };
    for (const auto& c : cases) {
        try {
            c.op();
            // The case's text names which operation failed to throw.
            FAIL() << c.text;
        } catch (const EBugCheckError& e) {
            EXPECT_EQ(e.Message(), c.text);
        }
    }
}

TEST(ConnectionProtocol, CountersCountOnlyCompletedOperations) {
    ProtocolPair p;
    // Only two of Int32 7's four bytes are sent, so the read times out after 20 ms.
    p.client.IOHandler()->ReadTimeout = 20;
    SendRaw(p.peer.fd, Bytes({7, 0}));
    EXPECT_THROW(p.protocol->ReadInteger(), EReadTimeout);
    EXPECT_EQ(p.protocol->BytesRead(), 0);
    // The two bytes left over from the timed-out read were kept, so these two more complete
    // 7,0,0,0 and count 4.
    SendRaw(p.peer.fd, Bytes({0, 0}));
    EXPECT_EQ(p.protocol->ReadInteger(), 7);
    EXPECT_EQ(p.protocol->BytesRead(), 4);
}


// The counters are Int32 and wrap past 2 GiB, as the peer's own do; a link
// that lives for years passes that many bytes and must go on counting.
TEST(ConnectionProtocol, CountersWrapPastTwoGiB) {
    ProtocolPair p;
    // The long time-out leaves room for each 64 MiB read to wait on the feeding thread.
    p.client.IOHandler()->ReadTimeout = 10000;
    const size_t chunk = size_t(64) << 20;
    const int chunks = 33;  // 2,214,592,512 bytes each way
    // 33 × 67,108,864 = 2,214,592,512, and taking away 2^32 leaves -2,080,374,784.
    const int32_t wrapped = int32_t(uint32_t(uint64_t(chunk) * chunks));
    ASSERT_EQ(wrapped, -2080374784);
    std::vector<char> block(chunk, 'x');

    // Reads at the same time as the writes below, so they do not block on a full socket buffer.
    // The loop stops at an error or a close.
    std::thread drain([&] {
        std::vector<char> b(1 << 20);
        uint64_t left = uint64_t(chunk) * chunks;
        while (left > 0) {
            ssize_t n = ::read(p.peer.fd, b.data(), b.size());
            if (n <= 0) break;
            left -= uint64_t(n);
        }
    });
    for (int i = 0; i < chunks; ++i) p.protocol->WriteData(int32_t(chunk), block.data());
    drain.join();
    EXPECT_EQ(p.protocol->BytesWritten(), wrapped);

    std::thread feed([&] {
        for (int i = 0; i < chunks; ++i) {
            size_t done = 0;
            while (done < chunk) {
                // write may send part of the chunk, so the loop goes on from `done` until the
                // whole chunk is sent.
                ssize_t n = ::write(p.peer.fd, block.data() + done, chunk - done);
                if (n <= 0) return;
                done += size_t(n);
            }
        }
    });
    std::vector<char> in(chunk);
    for (int i = 0; i < chunks; ++i) p.protocol->ReadData(int32_t(chunk), in.data());
    feed.join();
    EXPECT_EQ(p.protocol->BytesRead(), wrapped);
}

}  // namespace
}  // namespace vorlak
