// Feeds arbitrary peer bytes through a stream socket into the connection
// reads: line reads, counted streams and the typed reader with its length
// limit. Every failure must be an exception, never a crash, a hang or an
// allocation the peer's numbers asked for.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/ConnectionProtocol.h"
#include "Foundation/TcpConnection.h"

using namespace vorlak;

namespace {

void TypedReads(TConnectionProtocol& p) {
    TBufferProtocol target;
    TVorlakMemoryStream stream;
    for (int i = 0; i < 1000; ++i) {
        switch (p.ReadByte() % 9) {
            case 0: p.ReadInteger(); break;
            case 1: p.ReadString(); break;
            case 2: p.ReadVariant(); break;
            case 3: p.ReadBufferAppend(target); break;
            case 4: p.ReadInt64(); break;
            case 5: p.ReadBoolean(); break;
            case 6: p.ReadStream(stream, true); break;
            case 7: p.ReadDouble(); break;
            case 8: {
                TBufferData data;
                p.ReadBuffer(data);
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 32768) return 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int buf = 1 << 18;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    uint8_t mode = data[0];
    size_t done = 1;
    while (done < size) {
        ssize_t n = ::send(sv[1], data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += size_t(n);
    }
    ::close(sv[1]);  // the peer ends: every read finishes

    TTcpConnection connection(std::make_unique<TIOHandler>(sv[0]));
    TIOHandler& io = *connection.IOHandler();
    io.MaxLineLength = 256;
    try {
        switch (mode % 3) {
            case 0:
                for (;;) io.ReadLn();
            case 1: {
                TConnectionProtocol protocol(&connection);
                protocol.MaxReadLength = 4096;
                TypedReads(protocol);
                break;
            }
            case 2: {
                TVorlakMemoryStream s;
                io.ReadCountedStream(s, 4096);
                for (;;) io.ReadLn();
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
