// The socket class of the 1-Wire program: a TCP socket with a non-blocking
// connect that is checked later, sending and receiving with byte counters,
// and errors reported with the Windows Sockets error numbers and texts
// ("Socket Error #10061: Connection refused.").
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Foundation/Utilities.h"
#include "Sockets/uWinSock.h"

namespace vorlak {

// Windows Sockets error numbers used by the layer's logic.
enum : int32_t {
    WSAEWOULDBLOCK = 10035,
    WSAEISCONN = 10056,
    WSAENETUNREACH = 10051,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
};

// Sockets of the process with a connect started and not yet settled.
extern std::atomic<int32_t> ConnectingSockets;

// The table text of Code, formatted as "Socket Error #%d: %s" (WithPrefix) or "#%d: %s".
std::string SocketErrorText(int32_t code, bool withPrefix);
// errno value to the Windows Sockets number (an errno with no counterpart stays as it is).
int32_t ErrnoToSocketError(int err);
// The calling thread's last socket error (Windows Sockets number).
int32_t LastSocketError();
void SetLastSocketError(int32_t code);
// The first IPv4 address of Host as text; ECrtSocket "Failed to resolve host name" when there is none.
// A name server that does not answer is waited for at most TimeoutMs (0: as
// long as the resolver waits), then "Socket Error #10060"; WakeFd turning
// readable ends the wait with "Socket Error #10004".
std::string ResolveHostIPv4(const std::string& host, uint32_t timeoutMs = 0, int wakeFd = -1);

class ECrtSocket : public Exception {
public:
    explicit ECrtSocket(const std::string& message, int32_t code = 0) : Exception(message), code_(code) {}
    // "Socket Error #%d: %s"
    static ECrtSocket CreateCode(int32_t code);
    // The formatted text; a non-zero Code (taken as positive) appends " (#%d: %s)".
    static ECrtSocket CreateFmtCode(int32_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    int32_t Code() const { return code_; }

private:
    int32_t code_;
};

class TCrtSocket {
public:
    TCrtSocket() = default;
    ~TCrtSocket();
    TCrtSocket(const TCrtSocket&) = delete;
    TCrtSocket& operator=(const TCrtSocket&) = delete;

    // Kind: 0 TCP, 1 UDP (any other kind does nothing). Starts a non-blocking
    // connect on a fresh socket; the connect is then pending (IsConnecting).
    void ConnectAsync(const std::string& host, uint16_t port, uint8_t kind);
    bool IsConnecting() const { return event_; }
    // Waits at most Milliseconds for the pending connect. True: connected.
    // False: still under way (or the peer closed). A refused or failed connect
    // raises. A connect pending for more than ConnectTimeout ms (when not 0)
    // is given up: the socket is closed and "Socket Error #10060" raised.
    bool AsyncCheckConnected(uint32_t milliseconds);
    // Blocking connect limited by ConnectTimeout.
    bool Connect(const std::string& host, uint16_t port, uint8_t kind);
    void Close(bool graceful);
    void CloseEvent();
    // -1 is checked against the last socket error (see the class comment); other values pass.
    int32_t CheckResult(int32_t value);
    // Sends all bytes. A send that makes no progress for SendTimeout ms closes
    // the socket and raises "Socket Error #10060".
    void Send(const void* buffer, uint32_t count);
    // What has arrived, at most Count bytes, without waiting; 0 when nothing.
    // A peer that closed raises "Connection closed gracefully".
    int32_t Receive(void* buffer, int32_t count);
    // Waits at most Milliseconds for input to read (or for WakeFd); True when some is there.
    bool WaitReadable(uint32_t milliseconds);

    // Takes over a connected socket (none may be held) and zeroes the byte counters.
    void AttachHandle(int handle);
    // A socket-level option (SOL_SOCKET) set to a 4-byte value; errors as CheckResult.
    void SetOption(int32_t option, int32_t value);

    int Handle() const { return handle_; }
    // A descriptor (not owned) whose turning readable ends the waits of
    // Send, WaitReadable and AsyncCheckConnected at once; -1: none. A send or
    // a connect ended so closes the socket and raises "Socket Error #10004".
    int WakeFd = -1;
    const TSockAddr& Address() const { return address_; }
    uint16_t ConnectTimeout = 0;
    uint32_t SendTimeout = 10000;
    int64_t BytesReceived = 0;
    int64_t BytesSent = 0;

private:
    int handle_ = -1;
    bool event_ = false;          // a connect is pending and counted in ConnectingSockets
    uint32_t connectStart_ = 0;   // tick of the pending connect's start
    TSockAddr address_ = {};
};

}  // namespace vorlak
