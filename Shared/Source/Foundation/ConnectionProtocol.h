// The shared little-endian reader/writer working directly on a TCP
// connection. Every typed operation of TBaseProtocol works through the four
// primitive ones below; a length read from the peer is refused when it is
// above MaxReadLength, before anything is allocated for it.
//
// Each typed write is a write of its own on the socket; a frame written
// field by field goes out in one write when the handler's write buffer is
// open around it (WriteBufferOpen ... WriteBufferClose).
#pragma once

#include <cstdint>

#include "Foundation/BaseProtocol.h"
#include "Foundation/TcpConnection.h"

namespace vorlak {

// A length read from the peer that is negative where none may be, or above the limit.
class EProtocolLengthError : public Exception { using Exception::Exception; };

class TConnectionProtocol : public TBaseProtocol {
public:
    // Binds to the connection, which the caller keeps alive while this is used.
    explicit TConnectionProtocol(TTcpConnection* connection);

    void WriteData(int32_t size, const void* data) override;
    void ReadData(int32_t size, void* data) override;
    // WithSize: an Int32 count, then that many bytes (nothing more when the
    // count is <= 0); otherwise bytes until the peer closes the connection.
    void ReadStream(TStream& stream, bool withSize) override;
    // The whole stream from its start; WithSize writes its size as Int32 first.
    void WriteStream(TStream& stream, bool withSize) override;

    TTcpConnection* Connection() const { return connection_; }
    int32_t BytesWritten() const { return bytesWritten_; }
    int32_t BytesRead() const { return bytesRead_; }

    // Largest string, byte block or stream the peer may announce.
    int32_t MaxReadLength = 64 * 1024 * 1024;

protected:
    void CheckReadable(int64_t count) override;

private:
    TIOHandler& Handler(const char* operation) const;

    TTcpConnection* connection_;
    int32_t bytesWritten_ = 0;
    int32_t bytesRead_ = 0;
};

}  // namespace vorlak
