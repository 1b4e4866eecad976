/*
 * Implements a TCP/UDP client socket over POSIX descriptors that reports failures with Windows
 * Sockets error numbers. Failures pass from errno through ErrnoToSocketError into a per-thread
 * last-error value, which CheckResult turns into a -1 return or an ECrtSocket carrying the table
 * text. ConnectAsync resolves the host, opens a non-blocking socket and starts connecting;
 * AsyncCheckConnected then polls for the outcome, and Connect runs both. Send, Receive and the
 * waits combine non-blocking calls with poll and an optional wake descriptor that ends any wait.
 */
#include "Sockets/uCrtSock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <memory>

#include "Foundation/TcpConnection.h"

namespace vorlak {

// Incremented when a socket starts connecting and decremented by CloseEvent, so it counts pending
// connects across all threads.
std::atomic<int32_t> ConnectingSockets{0};

namespace {

// Kept per thread, so one thread's failure cannot overwrite the code another thread is about to
// check in CheckResult.
thread_local int32_t g_lastError = 0;

struct ErrorText {
    int32_t code;
    const char* text;
};

const ErrorText kErrorTexts[] = {
    {10004, "Interrupted system call."},
    {10009, "Bad file number."},
    {10013, "Access denied."},
    {10014, "Buffer fault."},
    {10022, "Invalid argument."},
    {10024, "Too many open files."},
    {10035, "Operation would block."},
    {10036, "Operation now in progress."},
    {10037, "Operation already in progress."},
    {10038, "Socket operation on non-socket."},
    {10039, "Destination address required."},
    {10040, "Message too long."},
    {10041, "Protocol wrong type for socket."},
    {10042, "Bad protocol option."},
    {10043, "Protocol not supported."},
    {10044, "Socket type not supported."},
    {10045, "Operation not supported on socket."},
    {10046, "Protocol family not supported."},
    {10047, "Address family not supported by protocol family."},
    {10048, "Address already in use."},
    {10049, "Cannot assign requested address."},
    {10050, "Network is down."},
    {10051, "Network is unreachable."},
    {10052, "Net dropped connection or reset."},
    {10053, "Software caused connection abort."},
    {10054, "Connection reset by peer."},
    {10055, "No buffer space available."},
    {10056, "Socket is already connected."},
    {10057, "Socket is not connected."},
    {10058, "Cannot send or receive after socket is closed."},
    {10059, "Too many references, cannot splice."},
    {10060, "Connection timed out."},
    {10061, "Connection refused."},
    {10062, "Too many levels of symbolic links."},
    {10063, "File name too long."},
    {10064, "Host is down."},
    {10065, "No route to host."},
    {10066, "Directory not empty"},
};

// A linear search; a code not in the table gives an empty text, so the message ends after "Socket
// Error #N: ".
const char* TableText(int32_t code) {
    for (const auto& e : kErrorTexts)
        if (e.code == code) return e.text;
    return "";
}


}  // namespace

// Several errno values fold into one number: EACCES and EPERM both give 10013, EMFILE and ENFILE
// 10024, ENOBUFS and ENOMEM 10055.
int32_t ErrnoToSocketError(int err) {
    switch (err) {
        case EINTR: return 10004;
        case EBADF: return 10009;
        case EACCES: return 10013;
        case EPERM: return 10013;
        case EFAULT: return 10014;
        case EINVAL: return 10022;
        case EMFILE: return 10024;
        case ENFILE: return 10024;
        case EAGAIN: return 10035;
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK: return 10035;
#endif
        case EINPROGRESS: return 10036;
        case EALREADY: return 10037;
        case ENOTSOCK: return 10038;
        case EDESTADDRREQ: return 10039;
        case EMSGSIZE: return 10040;
        case EPROTOTYPE: return 10041;
        case ENOPROTOOPT: return 10042;
        case EPROTONOSUPPORT: return 10043;
        case ESOCKTNOSUPPORT: return 10044;
        case EOPNOTSUPP: return 10045;
        case EPFNOSUPPORT: return 10046;
        case EAFNOSUPPORT: return 10047;
        case EADDRINUSE: return 10048;
        case EADDRNOTAVAIL: return 10049;
        case ENETDOWN: return 10050;
        case ENETUNREACH: return 10051;
        case ENETRESET: return 10052;
        case ECONNABORTED: return 10053;
        case ECONNRESET: return 10054;
        case EPIPE: return 10054;  // the peer has gone: as Windows reports a reset connection
        case ENOBUFS: return 10055;
        case ENOMEM: return 10055;
        case EISCONN: return 10056;
        case ENOTCONN: return 10057;
        case ESHUTDOWN: return 10058;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return 10060;
        case ECONNREFUSED: return 10061;
        case ELOOP: return 10062;
        case ENAMETOOLONG: return 10063;
        case EHOSTDOWN: return 10064;
        case EHOSTUNREACH: return 10065;
        case ENOTEMPTY: return 10066;
        default: return err;
    }
}

int32_t LastSocketError() { return g_lastError; }
void SetLastSocketError(int32_t code) { g_lastError = code; }

namespace {
void SetLastFromErrno() { g_lastError = ErrnoToSocketError(errno); }
}  // namespace

std::string SocketErrorText(int32_t code, bool withPrefix) {
    return Format(withPrefix ? "Socket Error #%d: %s" : "#%d: %s", code, TableText(code));
}

std::string ResolveHostIPv4(const std::string& host, uint32_t timeoutMs, int wakeFd) {
    // any family, as ListHostAddresses asks, so the first IPv4 address is the
    // one it would list first; protocol 0: the C library refuses a protocol
    // number that does not belong to the socket type
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Checks the wake descriptor without waiting; with no descriptor (-1) poll is not called and
    // no wake is reported.
    auto woken = [wakeFd] {
        pollfd p{wakeFd, POLLIN, 0};
        return wakeFd != -1 && ::poll(&p, 1, 0) == 1;
    };
    addrinfo* list = nullptr;
    try {
        // A lookup timeout becomes Socket Error #10060; a socket error carrying wsaECONNABORTED
        // becomes #10004, the code used for a wake; any other lookup error becomes the generic
        // resolve failure.
        list = LookUpHost(host, std::string(), hints, int32_t(timeoutMs), woken);
    } catch (const EConnectTimeout&) {
        throw ECrtSocket::CreateCode(WSAETIMEDOUT);
    } catch (const ESocketError& e) {
        if (e.LastError() == wsaECONNABORTED) throw ECrtSocket::CreateCode(10004);
        throw ECrtSocket("Failed to resolve host name");
    }
    // Frees the address list on every way out, including the return from inside the loop.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {0};
        if (::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text))
            return text;
    }
    throw ECrtSocket("Failed to resolve host name");
}

ECrtSocket ECrtSocket::CreateCode(int32_t code) { return ECrtSocket(SocketErrorText(code, true), code); }

ECrtSocket ECrtSocket::CreateFmtCode(int32_t code, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::string message(buf);
    // Example: code -10061 becomes 10061, and the message gains " (#10061: Connection refused.)".
    if (code < 0) code = -code;
    if (code != 0) message += " (" + SocketErrorText(code, false) + ")";
    return ECrtSocket(message, code);
}

TCrtSocket::~TCrtSocket() { Close(true); }

void TCrtSocket::ConnectAsync(const std::string& host, uint16_t port, uint8_t kind) {
    int type, protocol;
    if (kind == 0) {
        type = SOCK_STREAM;
        protocol = IPPROTO_TCP;
    } else if (kind == 1) {
        type = SOCK_DGRAM;
        protocol = IPPROTO_UDP;
    } else {
        return;
    }
    // Every attempt gets a fresh socket: a socket whose connect failed cannot be
    // connected again reliably.
    if (handle_ != -1) Close(false);
    std::string ip = ResolveHostIPv4(host, ConnectTimeout, WakeFd);
    if (ResolveAddressEx(address_, ip, std::to_string(port), AF_INET, 0, type, true) == 0) {
        handle_ = ::socket(address_.sa.sa_family, type | SOCK_CLOEXEC, protocol);
        if (handle_ == -1) SetLastFromErrno();
    } else {
        g_lastError = 10047;
    }
    if (handle_ == -1)
        throw ECrtSocket::CreateFmtCode(g_lastError, "Failed to create socket for %s:%d", host.c_str(), int(port));
    // The flag keeps the socket counted in ConnectingSockets only once, however often ConnectAsync
    // runs before the connect settles.
    if (!event_) {
        event_ = true;
        ConnectingSockets.fetch_add(1);
    }
    connectStart_ = GetTickCount();
    try {
        int flags = ::fcntl(handle_, F_GETFL);
        if (flags == -1 || ::fcntl(handle_, F_SETFL, flags | O_NONBLOCK) == -1) {
            SetLastFromErrno();
            throw ECrtSocket::CreateFmtCode(g_lastError, "Failed to set socket in async mode %s:%d", host.c_str(),
                                            int(port));
        }
        if (kind == 0) {
            // TCP only: turns off Nagle's delay so small writes go out at once; a failure to set
            // it is ignored.
            int one = 1;
            ::setsockopt(handle_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        if (SockConnect(handle_, address_) == -1) {
            int err = errno;
            // EINPROGRESS is the usual answer of a non-blocking TCP connect; EAGAIN and EINTR also
            // leave the outcome to AsyncCheckConnected.
            if (err == EINPROGRESS || err == EAGAIN || err == EINTR) {
                // under way
            } else if (err == EISCONN) {
                // already connected: the check reports success
            } else {
                g_lastError = ErrnoToSocketError(err);
                throw ECrtSocket::CreateFmtCode(g_lastError, "Failed to initiate connect socket for %s:%d",
                                                host.c_str(), int(port));
            }
        }
    } catch (...) {
        // Any failure after the socket was opened closes it and drops it from ConnectingSockets
        // before the exception goes on.
        Close(false);
        throw;
    }
}

bool TCrtSocket::AsyncCheckConnected(uint32_t milliseconds) {
    if (handle_ == -1 || !event_) {
        Close(false);
        throw Exception("Bugcheck: wait failed in TCrtSocket.AsyncCheckConnected");
    }
    pollfd pw[2] = {{handle_, POLLOUT, 0}, {WakeFd, POLLIN, 0}};
    pollfd& p = pw[0];
    int rc;
    uint32_t start = GetTickCount();
    for (;;) {
        uint32_t waited = TicksSince(start);
        // The remaining wait is recomputed after each EINTR so the total stays within
        // Milliseconds, and it is capped at 1,000,000 ms to fit poll's int; e.g. 5000 asked with
        // 1200 spent gives 3800.
        int wait = waited >= milliseconds ? 0 : int(std::min<uint32_t>(milliseconds - waited, 1000000u));
        // With Milliseconds 0 only the socket is polled, so the call is a non-waiting check that
        // ignores the wake descriptor.
        rc = ::poll(pw, WakeFd == -1 || milliseconds == 0 ? 1 : 2, wait);
        if (rc == -1 && errno == EINTR) continue;
        break;
    }
    if (rc == -1) {
        Close(false);
        throw Exception("Bugcheck: wait failed in TCrtSocket.AsyncCheckConnected");
    }
    if (rc > 0 && p.revents == 0) {  // WakeFd
        Close(false);
        throw ECrtSocket::CreateCode(10004);
    }
    if (rc == 0) {
        // The give-up test measures from ConnectAsync, not from this call; with ConnectTimeout 0
        // it never gives up here.
        if (ConnectTimeout != 0 && TimeElapsed(connectStart_, ConnectTimeout)) {
            Close(false);
            throw ECrtSocket::CreateCode(WSAETIMEDOUT);
        }
        return false;
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    // SO_ERROR gives the outcome of the non-blocking connect once poll shows the socket has
    // settled.
    int grc = ::getsockopt(handle_, SOL_SOCKET, SO_ERROR, &soError, &len);
    // The connect has settled whatever its outcome, so it leaves the pending count before any
    // raise below.
    CloseEvent();
    if (grc == -1) {
        SetLastFromErrno();
        CheckResult(-1);
        return false;
    }
    if (soError != 0) {
        // Example: ECONNREFUSED maps to 10061, which CheckResult raises without closing the
        // socket; most other codes close it first.
        g_lastError = ErrnoToSocketError(soError);
        CheckResult(-1);  // raises unless the code means "still under way" or "already connected"
        return false;
    }
    // Writable with no pending error means connected; otherwise the socket reported only a hangup
    // or an error.
    if (p.revents & POLLOUT) return true;
    return false;  // closed without a connect result
}

bool TCrtSocket::Connect(const std::string& host, uint16_t port, uint8_t kind) {
    ConnectAsync(host, port, kind);
    // With ConnectTimeout 0 the check polls without waiting, so a connect that has not finished at
    // once raises #10060.
    if (!AsyncCheckConnected(ConnectTimeout)) {
        Close(false);
        throw ECrtSocket::CreateCode(WSAETIMEDOUT);
    }
    return true;
}

void TCrtSocket::CloseEvent() {
    if (event_) {
        ConnectingSockets.fetch_sub(1);
        event_ = false;
    }
}

void TCrtSocket::Close(bool graceful) {
    CloseEvent();
    if (handle_ != -1) {
        // Shutting down the sending side first lets the peer see an orderly end of data before the
        // descriptor is released.
        if (graceful) ::shutdown(handle_, SHUT_WR);
        ::close(handle_);
        handle_ = -1;
    }
}

void TCrtSocket::AttachHandle(int handle) {
    // Requires that no socket is held; the counters restart so they count only traffic on the
    // attached socket.
    if (handle_ != -1) throw EBugCheckError("TCrtSocket.AttachHandle: a socket is already held");
    handle_ = handle;
    BytesReceived = 0;
    BytesSent = 0;
}

void TCrtSocket::SetOption(int32_t option, int32_t value) {
    if (handle_ == -1) throw EBugCheckError("TCrtSocket.SetOption: no socket");
    int rc = ::setsockopt(handle_, SOL_SOCKET, option, &value, sizeof value);
    if (rc == -1) SetLastFromErrno();
    // A failed setsockopt goes to CheckResult, which closes the socket unless the code is one of
    // the three it raises without closing.
    CheckResult(rc);
}

// Would-block and already-connected return -1 so the caller can retry or treat the connect as
// done; unreachable, timed-out and refused raise but leave the socket open; any other code closes
// the socket and then raises.
int32_t TCrtSocket::CheckResult(int32_t value) {
    if (value != -1) return value;
    int32_t code = g_lastError;
    if (code == WSAEWOULDBLOCK || code == WSAEISCONN) return -1;
    if (code == WSAENETUNREACH || code == WSAETIMEDOUT || code == WSAECONNREFUSED) throw ECrtSocket::CreateCode(code);
    Close(false);
    throw ECrtSocket::CreateCode(code);
}

void TCrtSocket::Send(const void* buffer, uint32_t count) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t lastProgress = GetTickCount();
    while (count > 0) {
        if (handle_ == -1) throw ECrtSocket::CreateCode(10057);
        // MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE (reported as 10054) instead
        // of raising SIGPIPE; MSG_DONTWAIT keeps each call non-blocking whatever the descriptor's
        // mode.
        ssize_t n = ::send(handle_, p, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n == -1) {
            if (errno == EINTR) continue;
            SetLastFromErrno();
            CheckResult(-1);  // raises unless the socket would block
            n = 0;
        }
        if (n > 0) {
            BytesSent += n;
            p += n;
            count -= uint32_t(n);
            // The send timeout runs from the last bytes accepted, so a slow peer that keeps taking
            // data never times out.
            lastProgress = GetTickCount();
            continue;
        }
        // Nothing taken: wait until the socket can take more, within the limit.
        if (TimeElapsed(lastProgress, SendTimeout)) {
            Close(false);
            throw ECrtSocket::CreateCode(WSAETIMEDOUT);
        }
        pollfd pf[2] = {{handle_, POLLOUT, 0}, {WakeFd, POLLIN, 0}};
        // Example: SendTimeout 10000 with 9999 ms since progress leaves 1. The +1 makes poll wait
        // at least 1 ms instead of spinning when left reaches 0, and the next pass checks the
        // timeout.
        const uint32_t left = SendTimeout - std::min(SendTimeout, TicksSince(lastProgress));
        if (::poll(pf, WakeFd == -1 ? 1 : 2, int(std::min<uint32_t>(left, 1000000u)) + 1) > 0 &&
            (pf[1].revents & POLLIN)) {
            Close(false);
            throw ECrtSocket::CreateCode(10004);
        }
    }
}

int32_t TCrtSocket::Receive(void* buffer, int32_t count) {
    if (count <= 0) return 0;
    if (handle_ == -1) throw ECrtSocket::CreateCode(10057);
    ssize_t n;
    do {
        n = ::recv(handle_, buffer, size_t(count), MSG_DONTWAIT);
    } while (n == -1 && errno == EINTR);
    if (n == -1) {
        SetLastFromErrno();
        CheckResult(-1);
        return 0;
    }
    if (n == 0) {
        // recv returning 0 means the peer shut down its sending side; the socket is closed before
        // raising.
        Close(false);
        throw ECrtSocket("Connection closed gracefully");
    }
    BytesReceived += n;
    return int32_t(n);
}

bool TCrtSocket::WaitReadable(uint32_t milliseconds) {
    if (handle_ == -1) return false;
    pollfd p[2] = {{handle_, POLLIN, 0}, {WakeFd, POLLIN, 0}};
    int rc = ::poll(p, WakeFd == -1 ? 1 : 2, int(std::min<uint32_t>(milliseconds, 1000000u)));
    // Any event on the socket counts, including an error or hangup, so a true result may be
    // followed by a Receive that raises; a wake alone gives false.
    return rc > 0 && p[0].revents != 0;
}

}  // namespace vorlak
