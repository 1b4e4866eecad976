// The program's blocking TCP layer over POSIX sockets and poll().
//
// TIOHandler is one connected socket with its input buffer: bytes are taken
// from the socket into the buffer and read from there, so a caller can ask
// how much is buffered, fill the buffer with a time-out, discard it, read
// exact byte counts, lines and counted streams. TTcpConnection owns the
// handler of one connection; TVorLakTCPClient is the outgoing connection with
// a lock of its own.
//
// Socket errors carry the Windows Sockets error numbers (10061 for a refused
// connection, 10054 for a reset one, ...) so every user sees the same codes
// and texts whatever the platform; the message is the tidied text
// "Socket error #10061 - Connection refused".
//
// Threads: a handler is used by one thread at a time (its owner). Abort() is
// the only operation another thread may call: it wakes every wait of the
// owner, whose operation then fails with error 10053.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/UtilityStream.h"
#include "Foundation/Utilities.h"

struct addrinfo;

namespace vorlak {

// Time-out arguments of the read operations.
constexpr int32_t kTimeoutDefault = -1;   // the handler's ReadTimeout
constexpr int32_t kTimeoutInfinite = -2;  // wait without a limit

// Every failure of the connection itself (the retryable kind).
class ETcpError : public Exception { using Exception::Exception; };

// A socket call failed; LastError is the Windows Sockets error number.
class ESocketError : public ETcpError {
public:
    explicit ESocketError(int32_t code);
    int32_t LastError() const { return code_; }
private:
    int32_t code_;
};

class EConnectTimeout : public ETcpError {
public:
    EConnectTimeout() : ETcpError("Connect timed out.") {}
};

class EReadTimeout : public ETcpError {
public:
    EReadTimeout() : ETcpError("Read timed out.") {}
};

class EConnClosedGracefully : public ETcpError {
public:
    EConnClosedGracefully() : ETcpError("Connection Closed Gracefully.") {}
};

class ENotConnected : public ETcpError {
public:
    ENotConnected() : ETcpError("Not Connected") {}
};

// A line longer than the handler's MaxLineLength.
class ELineTooLong : public ETcpError {
public:
    ELineTooLong() : ETcpError("Max line length exceeded.") {}
};

// Windows Sockets error numbers used by the layer.
enum : int32_t {
    wsaEINTR = 10004,
    wsaEBADF = 10009,
    wsaEACCES = 10013,
    wsaEINVAL = 10022,
    wsaEMFILE = 10024,
    wsaEWOULDBLOCK = 10035,
    wsaEMSGSIZE = 10040,
    wsaEAFNOSUPPORT = 10047,
    wsaEADDRINUSE = 10048,
    wsaEADDRNOTAVAIL = 10049,
    wsaENETDOWN = 10050,
    wsaENETUNREACH = 10051,
    wsaENETRESET = 10052,
    wsaECONNABORTED = 10053,
    wsaECONNRESET = 10054,
    wsaENOBUFS = 10055,
    wsaEISCONN = 10056,
    wsaENOTCONN = 10057,
    wsaESHUTDOWN = 10058,
    wsaETIMEDOUT = 10060,
    wsaECONNREFUSED = 10061,
    wsaEHOSTDOWN = 10064,
    wsaEHOSTUNREACH = 10065,
    wsaHOST_NOT_FOUND = 11001,
    wsaTRY_AGAIN = 11002,
    wsaNO_RECOVERY = 11003,
    wsaNO_DATA = 11004,
};

// errno of a socket call -> Windows Sockets number (unknown values keep errno).
int32_t WinsockErrorFromErrno(int err);
// getaddrinfo() result -> Windows Sockets number.
int32_t WinsockErrorFromResolver(int eaiCode);
// The system's text for a Windows Sockets number ("Connection refused.").
std::string SocketErrorSystemText(int32_t code);
// The tidied error text: "Socket error #10061 - Connection refused".
std::string TranslateSocketErrorMsg(int32_t code);
// True for the failures a caller retries: the ETcpError family.
bool IsNetworkError(const std::exception& e);

class TIOHandler {
public:
    // Takes ownership of a connected socket.
    explicit TIOHandler(int fd);
    ~TIOHandler();
    TIOHandler(const TIOHandler&) = delete;
    TIOHandler& operator=(const TIOHandler&) = delete;

    int Handle() const { return fd_; }
    // The socket is open and the peer has not been seen closing with nothing left buffered.
    bool Connected() const;
    bool ClosedGracefully() const { return closedGracefully_; }
    // A write failed after part of it was sent: the peer is left inside
    // whatever that write carried.
    bool WriteCut() const { return writeCut_; }
    std::string PeerIP() const;
    uint16_t PeerPort() const;

    // Milliseconds a read waits for the next bytes; <= 0 waits without a limit.
    int32_t ReadTimeout = 0;
    // Milliseconds a write waits for room in the socket; <= 0 waits without a limit.
    // The clock restarts whenever the peer takes bytes, so a peer that reads
    // slowly but steadily is not cut.
    int32_t WriteTimeout = 0;
    // Milliseconds a whole write may take, however the peer reads; <= 0 no limit.
    int32_t WriteTotalTimeout = 0;
    // Longest line ReadLn accepts, terminator excluded.
    int32_t MaxLineLength = 16384;

    // ---- input buffer ----
    size_t InputBufferSize() const { return buffer_.size() - head_; }
    bool InputBufferIsEmpty() const { return InputBufferSize() == 0; }
    std::string_view InputBufferView() const;
    // Waits up to timeout ms for bytes and takes what the socket has ready
    // into the buffer; true when bytes were added. A closed peer is noted
    // (the next read that runs out of buffered bytes fails).
    bool CheckForDataOnSource(int32_t timeoutMs);
    // Raises EConnClosedGracefully when the peer has closed the connection
    // and (unless ignoreBuffer) nothing is left buffered; takes in what is
    // ready without waiting. With raise = false it only closes the socket.
    void CheckForDisconnect(bool raise = true, bool ignoreBuffer = false);
    // Drops what is buffered and what the socket has ready now.
    void DiscardAll();
    void InputBufferClear();

    // ---- reads ----
    // Exactly count bytes; each wait for more bytes is bounded by the time-out.
    void ReadBytes(void* data, size_t count, int32_t timeoutMs = kTimeoutDefault);
    std::string ReadString(size_t count, int32_t timeoutMs = kTimeoutDefault);
    // One line ending in LF (a CR before it is removed). A line that does not
    // arrive in time gives the empty string with ReadLnTimedOut() set.
    std::string ReadLn(int32_t timeoutMs = kTimeoutDefault);
    bool ReadLnTimedOut() const { return readLnTimedOut_; }
    // A counted stream: 4-byte byte count in network byte order, then the bytes.
    // A count above maxSize (or negative) is refused before anything is read.
    void ReadCountedStream(TStream& stream, int64_t maxSize);
    // Bytes until the peer closes; more than maxSize is refused.
    void ReadStreamToEnd(TStream& stream, int64_t maxSize);

    // ---- writes ----
    void Write(const void* data, size_t count);
    void Write(std::string_view bytes) { Write(bytes.data(), bytes.size()); }
    void WriteLn(std::string_view line);
    // A counted stream (4-byte big-endian count, then the bytes from the stream's start).
    void WriteCountedStream(TStream& stream);
    // Writes count bytes read from the stream at its position, in chunks; a
    // stream that gives fewer than asked raises.
    void WriteStreamBytes(TStream& stream, int64_t count);
    // Write buffering: between Open and Close every write is collected and
    // Close sends it in one write; Clear drops the collected bytes.
    void WriteBufferOpen();
    void WriteBufferClose();
    void WriteBufferClear();
    bool WriteBufferingActive() const { return writeBuffering_; }

    // Closes the socket (further operations raise ENotConnected).
    // notifyPeer: shut the sending side first so the peer sees an orderly end.
    void Close(bool notifyPeer = true);
    // Any thread: wakes the owner's waits and makes its operations fail.
    void Abort();

private:
    // Waits up to timeout ms for readable bytes and takes them in. Returns the
    // count taken, 0 on time-out, -1 when the peer has closed.
    long ReadFromSource(int32_t timeoutMs);
    void SendAll(const char* data, size_t count);
    int32_t EffectiveTimeout(int32_t timeoutMs) const;
    void CheckOpen() const;
    [[noreturn]] void RaiseLastError(int err) const;
    void Consume(size_t count);

    std::mutex fdMutex_;  // guards fd_ against Abort() racing Close()
    int fd_;
    std::atomic<bool> aborted_{false};
    bool closedGracefully_ = false;
    bool writeCut_ = false;
    bool readLnTimedOut_ = false;
    std::vector<char> buffer_;
    size_t head_ = 0;
    std::unique_ptr<char[]> chunk_;  // one socket read
    bool writeBuffering_ = false;
    std::string writeBuffer_;
};

// One TCP connection: an optional I/O handler (created at connect or accept).
class TTcpConnection {
public:
    TTcpConnection() = default;
    explicit TTcpConnection(std::unique_ptr<TIOHandler> handler) : ioHandler_(std::move(handler)) {}
    virtual ~TTcpConnection() = default;
    TTcpConnection(const TTcpConnection&) = delete;
    TTcpConnection& operator=(const TTcpConnection&) = delete;

    TIOHandler* IOHandler() const { return ioHandler_.get(); }
    bool Connected() const { return ioHandler_ && ioHandler_->Connected(); }
    // Closes the connection; notifyPeer = false drops it without the orderly end.
    void Disconnect(bool notifyPeer = true);
    // Raises ENotConnected when there is no open connection.
    void CheckConnected() const;
    // Any thread: wakes the owner's waits on this connection and makes them
    // fail with error 10053; a connect under way or begun later fails the
    // same way until ClearAbort (an abort is meant for a stop).
    void Abort();
    void ClearAbort() { aborted_ = false; }
    bool Aborted() const { return aborted_; }

protected:
    // Replaces the handler (the old one is closed); safe against Abort().
    void SetIOHandler(std::unique_ptr<TIOHandler> handler);
    std::unique_ptr<TIOHandler> ioHandler_;
    std::atomic<bool> aborted_{false};

private:
    std::mutex handlerMutex_;
};

// The outgoing connection with a lock of its own; whoever uses the socket
// holds the lock, so two threads never use it together.
class TVorLakTCPClient : public TTcpConnection {
public:
    TVorLakTCPClient() = default;

    std::string Host = "127.0.0.1";
    uint16_t Port = 0;
    // Milliseconds a connect may take; <= 0 leaves it to the system.
    int32_t ConnectTimeout = 0;
    // Read time-out handed to the I/O handler at each connect.
    int32_t ReadTimeout = 0;

    // Connects to Host:Port (closing an open connection first). Errors:
    // ESocketError (refused, unreachable, host not found), EConnectTimeout.
    void Connect();

    void Lock() { lock_.Enter(); }
    void Unlock() { lock_.Leave(); }
    void lock() { Lock(); }
    void unlock() { Unlock(); }
    TDebugCriticalSection& CriticalSection() { return lock_; }

private:
    TDebugCriticalSection lock_;
};

// The socket stack every socket of the program uses: the tidied error text
// and an optional accept filter, asked on the listening thread for every
// incoming connection. Without a conditional accept on this platform a
// refused connection is accepted and reset at once.
using TAcceptFilter = bool (*)(const std::string& callerAddress, const std::string& calleeAddress,
                               uint16_t callerPort, uint16_t calleePort);

class TVorLakStack {
public:
    static void SetAcceptFilter(TAcceptFilter filter);
    static TAcceptFilter AcceptFilter();
    // Without a filter every connection is accepted.
    static bool CheckAccept(const std::string& callerAddress, const std::string& calleeAddress, uint16_t callerPort,
                            uint16_t calleePort);
    static std::string WSTranslateSocketErrorMsg(int32_t code) { return TranslateSocketErrorMsg(code); }
    // The next connection the filter lets through, or -1 when none is waiting
    // (a non-blocking listener). ipVersion is 4 or 6; another family is refused.
    static int Accept(int listenFd, std::string& peerAddress, uint16_t& peerPort, int& ipVersion);
};

// Opens a socket connected to host:port (the client's connect, for other
// users); timeoutMs <= 0 leaves the limit to the system. A set abort flag
// ends the connect with error 10053. Looking up a host name is bounded by
// timeoutMs and ended by the abort flag as well, before the connect's own limit.
int ConnectSocket(const std::string& host, uint16_t port, int32_t timeoutMs,
                  const std::atomic<bool>* abort = nullptr);
// The addresses of host:service (free them with freeaddrinfo; service may be empty). A numeric
// address is taken at once; a name is looked up on a thread of its own,
// because the resolver waits for every name server that does not answer for
// as long as its own settings say. The caller's wait ends with EConnectTimeout
// after timeoutMs (<= 0: no limit) or with error 10053 once stopped() returns
// true (checked every 50 ms; what stopped() throws ends the call as a give-up
// does); a failed look-up raises ESocketError. A call that finds a look-up of
// the same question given up by an earlier call and still running waits for
// that one instead of starting another thread. A call that gets its answer
// returns once the thread that asked has ended.
addrinfo* LookUpHost(const std::string& host, const std::string& service, const addrinfo& hints, int32_t timeoutMs,
                     const std::function<bool()>& stopped);
// Runs on a look-up thread in its last steps, after it has handed its answer
// over (empty: nothing). Lets a test hold such a thread before it ends.
void SetLookUpThreadEndHook(std::function<void()> hook);
// Sets the options every connection of the program uses (TCP_NODELAY).
void SetConnectionOptions(int fd);

// How long a connection this program opened may go unanswered by the other
// host before it fails with "Connection timed out". A host that dies or is cut
// off without closing the connection sends nothing more, and a wait for a
// reply that has no limit of its own would otherwise last for good. An idle
// connection sends a probe after IdleSeconds without traffic, then one every
// IntervalSeconds; the connection fails once the other host has acknowledged
// nothing for UserTimeoutMs, neither those probes nor data written to it (nor
// taken in any, its receive buffer full). Count applies only when
// UserTimeoutMs is 0. The other host's system answers the probes, so a peer
// program that is merely slow to reply keeps its connection.
struct TKeepAliveTimes {
    int IdleSeconds = 60;
    int IntervalSeconds = 10;
    int Count = 6;
    uint32_t UserTimeoutMs = 120000;
};
// The times connections opened from now on use (tests shorten them).
void SetKeepAliveTimes(const TKeepAliveTimes& times);
TKeepAliveTimes KeepAliveTimes();

}  // namespace vorlak
