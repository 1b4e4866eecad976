/*
 * Implements the connection-backed primitives. Each call first looks up the connection's IO
 * handler and fails with EBugCheckError when there is none. Sizes of zero or less are then
 * skipped, and the bytes moved are added to a wrapping Int32 counter. Sized stream reads go
 * through ReadData, so they are counted. Unsized reads and stream bodies go straight through the
 * handler and are not counted.
 */
#include "Foundation/ConnectionProtocol.h"

#include <algorithm>

namespace vorlak {

namespace {
// The counters are Int32 and wrap past 2 GiB; a link that lives for years
// passes that many bytes.
int32_t WrapAdd(int32_t count, int32_t size) { return int32_t(uint32_t(count) + uint32_t(size)); }
}  // namespace

TConnectionProtocol::TConnectionProtocol(TTcpConnection* connection) : connection_(connection) {}

// The handler is looked up again on every call, before any size check, so even a zero-size call
// fails on a connection without a handler.
TIOHandler& TConnectionProtocol::Handler(const char* operation) const {
    TIOHandler* handler = connection_ ? connection_->IOHandler() : nullptr;
    if (!handler) throw EBugCheckError(std::string("IOHandler not assigned in TConnectionProtocol.") + operation);
    return *handler;
}

void TConnectionProtocol::CheckReadable(int64_t count) {
    if (count < 0 || count > MaxReadLength)
        throw EProtocolLengthError(Format("Length %lld read from the connection is out of range (limit %d)",
                                          (long long)count, int(MaxReadLength)));
}

void TConnectionProtocol::WriteData(int32_t size, const void* data) {
    TIOHandler& handler = Handler("WriteData");
    if (size <= 0) return;
    handler.Write(data, size_t(size));
    bytesWritten_ = WrapAdd(bytesWritten_, size);
}

void TConnectionProtocol::ReadData(int32_t size, void* data) {
    TIOHandler& handler = Handler("ReadData");
    if (size <= 0) return;
    handler.ReadBytes(data, size_t(size));
    bytesRead_ = WrapAdd(bytesRead_, size);
}

void TConnectionProtocol::ReadStream(TStream& stream, bool withSize) {
    TIOHandler& handler = Handler("ReadStream");
    if (!withSize) {
        handler.ReadStreamToEnd(stream, MaxReadLength);
        return;
    }
    int32_t count = ReadInteger();
    if (count <= 0) return;
    // The check runs before anything is read, so a count above MaxReadLength fails with none of
    // the body consumed.
    CheckReadable(count);
    char chunk[8192];
    while (count > 0) {
        // Example: a count of 20000 is read as 8192, 8192, then 3616 bytes.
        int32_t step = std::min<int32_t>(count, int32_t(sizeof chunk));
        ReadData(step, chunk);
        if (stream.Write(chunk, step) != step) throw Exception("Stream wrote less than requested!");
        count -= step;
    }
}

void TConnectionProtocol::WriteStream(TStream& stream, bool withSize) {
    TIOHandler& handler = Handler("WriteStream");
    int64_t size = stream.Size();
    // The size prefix is an Int32, so a stream above 2147483647 bytes is refused.
    if (size > 0x7FFFFFFF) throw EBugCheckError("Stream too big!");
    stream.SetPosition(0);
    if (withSize) WriteInteger(int32_t(size));
    handler.WriteStreamBytes(stream, size);
}

}  // namespace vorlak
