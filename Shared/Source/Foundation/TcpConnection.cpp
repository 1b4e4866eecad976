/*
 * Provides blocking TCP networking over POSIX sockets, reporting failures as Winsock-style error
 * codes and messages through ESocketError. Host names are resolved on a helper thread so a caller
 * can time out or be aborted; abandoned look-ups are kept per question so a hung resolver costs
 * one thread per name. ConnectSocket tries each resolved address with a non-blocking connect, and
 * TVorLakStack::Accept takes incoming sockets through an optional process-wide filter. TIOHandler
 * owns one socket, keeping an input buffer fed by ReadFromSource and an optional write buffer
 * drained by SendAll. Abort may be called from another thread: it shuts the socket down so a
 * blocked poll wakes, and every loop then checks aborted_.
 */
#include "Foundation/TcpConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

namespace vorlak {

// ---- error numbers and texts ------------------------------------------------

int32_t WinsockErrorFromErrno(int err) {
    // Values with no case here come back unchanged, so SocketErrorSystemText falls back to
    // strerror for them.
    switch (err) {
        case EINTR: return wsaEINTR;
        case EBADF: return wsaEBADF;
        case EACCES: return wsaEACCES;
        case EINVAL: return wsaEINVAL;
        case EMFILE: return wsaEMFILE;
        case EAGAIN: return wsaEWOULDBLOCK;
        case EMSGSIZE: return wsaEMSGSIZE;
        case EAFNOSUPPORT: return wsaEAFNOSUPPORT;
        case EADDRINUSE: return wsaEADDRINUSE;
        case EADDRNOTAVAIL: return wsaEADDRNOTAVAIL;
        case ENETDOWN: return wsaENETDOWN;
        case ENETUNREACH: return wsaENETUNREACH;
        case ENETRESET: return wsaENETRESET;
        case ECONNABORTED: return wsaECONNABORTED;
        // A send after the peer reset the connection reports EPIPE here.
        case ECONNRESET:
        case EPIPE: return wsaECONNRESET;
        case ENOBUFS: return wsaENOBUFS;
        case EISCONN: return wsaEISCONN;
        case ENOTCONN: return wsaENOTCONN;
        case ESHUTDOWN: return wsaESHUTDOWN;
        case ETIMEDOUT: return wsaETIMEDOUT;
        case ECONNREFUSED: return wsaECONNREFUSED;
        case EHOSTDOWN: return wsaEHOSTDOWN;
        case EHOSTUNREACH: return wsaEHOSTUNREACH;
        default: return err;
    }
}

// EAI_SYSTEM reads errno, so this must run before anything else can change errno; every code
// without a case, EAI_NONAME included, becomes host-not-found.
int32_t WinsockErrorFromResolver(int eaiCode) {
    switch (eaiCode) {
        case EAI_AGAIN: return wsaTRY_AGAIN;
        case EAI_FAIL: return wsaNO_RECOVERY;
#ifdef EAI_NODATA
        case EAI_NODATA: return wsaNO_DATA;
#endif
        case EAI_SYSTEM: return WinsockErrorFromErrno(errno);
        default: return wsaHOST_NOT_FOUND;
    }
}

// Codes outside the table are passed to strerror, which is how raw errno values let through by
// WinsockErrorFromErrno still get a system text.
std::string SocketErrorSystemText(int32_t code) {
    switch (code) {
        case 10004: return "Interrupted system call.";
        case 10009: return "Bad file number.";
        case 10013: return "Access denied.";
        case 10014: return "Buffer fault.";
        case 10022: return "Invalid argument.";
        case 10024: return "Too many open files.";
        case 10035: return "Operation would block.";
        case 10036: return "Operation now in progress.";
        case 10037: return "Operation already in progress.";
        case 10038: return "Socket operation on non-socket.";
        case 10039: return "Destination address required.";
        case 10040: return "Message too long.";
        case 10041: return "Protocol wrong type for socket.";
        case 10042: return "Bad protocol option.";
        case 10043: return "Protocol not supported.";
        case 10044: return "Socket type not supported.";
        case 10045: return "Operation not supported on socket.";
        case 10046: return "Protocol family not supported.";
        case 10047: return "Address family not supported by protocol family.";
        case 10048: return "Address already in use.";
        case 10049: return "Cannot assign requested address.";
        case 10050: return "Network is down.";
        case 10051: return "Network is unreachable.";
        case 10052: return "Net dropped connection or reset.";
        case 10053: return "Software caused connection abort.";
        case 10054: return "Connection reset by peer.";
        case 10055: return "No buffer space available.";
        case 10056: return "Socket is already connected.";
        case 10057: return "Socket is not connected.";
        case 10058: return "Cannot send or receive after socket is closed.";
        case 10059: return "Too many references, cannot splice.";
        case 10060: return "Connection timed out.";
        case 10061: return "Connection refused.";
        case 10062: return "Too many levels of symbolic links.";
        case 10063: return "File name too long.";
        case 10064: return "Host is down.";
        case 10065: return "No route to host.";
        case 10066: return "Directory not empty";
        case 11001: return "Host not found.";
        case 11002: return "Non-authoritative host not found.";
        case 11003: return "This is a non-recoverable error.";
        case 11004: return "Valid name, no data record of requested type.";
        default: return std::strerror(code);
    }
}

// Example: code 10061 gives "Socket Error # 10061\r\nConnection refused." and then loses the final
// point, turns CR LF into " - ", drops the space after "#" and lowers the "E" at index 7, ending
// as "Socket error #10061 - Connection refused".
std::string TranslateSocketErrorMsg(int32_t code) {
    // The raw form is "Socket Error # <code>" CR LF "<system text>"; it is
    // tidied to one line without the gap after "#" and without a final point.
    std::string text = Format("Socket Error # %d\r\n%s", int(code), SocketErrorSystemText(code).c_str());
    if (text.empty()) return text;
    if (text.back() == '.') text.pop_back();
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += " - ";
            ++i;
        } else {
            out += text[i];
        }
    }
    std::string result;
    result.reserve(out.size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '#' && i + 1 < out.size() && out[i + 1] == ' ') {
            result += '#';
            ++i;
        } else {
            result += out[i];
        }
    }
    // Index 7 is the first letter of "Error", since "Socket " takes seven characters.
    if (result.size() > 7 && result[7] == 'E') result[7] = 'e';
    return result;
}

// The message is built once, at construction, from the code also kept in code_.
ESocketError::ESocketError(int32_t code) : ETcpError(TranslateSocketErrorMsg(code)), code_(code) {}

// True for ETcpError and everything derived from it, ESocketError included.
bool IsNetworkError(const std::exception& e) { return dynamic_cast<const ETcpError*>(&e) != nullptr; }

// Turns off Nagle's algorithm so small writes go out at once instead of waiting to be merged.
void SetConnectionOptions(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace {
// What is left of a time limit of limitMs that began at start (0 once it has passed).
uint32_t MsLeft(uint32_t limitMs, uint32_t start) {
    // Example: limitMs 1000 with 300 spent leaves 700; with 1200 spent it leaves 0.
    uint32_t spent = TicksSince(start);
    return spent >= limitMs ? 0 : limitMs - spent;
}

// Guards g_keepAlive, which is written by SetKeepAliveTimes and read for every socket
// ConnectSocket opens.
std::mutex g_keepAliveLock;
TKeepAliveTimes g_keepAlive;

void SetKeepAlive(int fd) {
    // A copy is taken under the lock, so a later SetKeepAliveTimes changes only sockets opened
    // after it.
    TKeepAliveTimes t = KeepAliveTimes();
    int one = 1;
    // Copied into an unsigned int because TCP_USER_TIMEOUT takes one.
    unsigned int userTimeout = t.UserTimeoutMs;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &t.IdleSeconds, sizeof t.IdleSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &t.IntervalSeconds, sizeof t.IntervalSeconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &t.Count, sizeof t.Count);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}
}  // namespace

void SetKeepAliveTimes(const TKeepAliveTimes& times) {
    std::lock_guard<std::mutex> g(g_keepAliveLock);
    g_keepAlive = times;
}

TKeepAliveTimes KeepAliveTimes() {
    std::lock_guard<std::mutex> g(g_keepAliveLock);
    return g_keepAlive;
}

namespace {
// A look-up handed to a thread of its own, shared by the thread and the
// caller. A caller that gives up marks it abandoned, and the thread frees the
// addresses it finds too late.
//
// The caller that takes the answer joins the thread, so an answered look-up
// leaves no thread behind: the C library frees a thread's resolver state only
// as the thread ends, and a process that exits at once must not find that
// still under way. A thread that ends abandoned detaches itself; nobody is
// left to join it.
struct TLookUp {
    // Guards every other field; Done is signalled under it when Finished turns true.
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Abandoned = false;
    int32_t Error = 0;  // 0, or the socket error of a failed look-up
    // Non-null only when the look-up succeeded and was not abandoned at the moment it finished;
    // whoever takes it must free it with freeaddrinfo.
    addrinfo* List = nullptr;
    std::thread Worker;  // set under Lock before the thread can finish
};

// What runs on a look-up thread in its last steps. Never destroyed: a
// detached look-up thread may still reach it while the process exits.
struct TLookUpEndHook {
    std::mutex Lock;
    std::function<void()> Hook;
};
TLookUpEndHook& LookUpEndHook() {
    // Heap-allocated and never deleted, so static destruction at exit cannot pull it away from a
    // look-up thread.
    static TLookUpEndHook* const h = new TLookUpEndHook;
    return *h;
}

void RunLookUpEndHook() {
    TLookUpEndHook& h = LookUpEndHook();
    // The hook is copied under the lock and called outside it, so a hook may itself call
    // SetLookUpThreadEndHook without deadlocking on the same mutex.
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(h.Lock);
        hook = h.Hook;
    }
    if (hook) hook();
}

// Waits for the thread of a look-up whose answer was taken; the thread has
// only its last steps left.
void JoinWorker(TLookUp& lookUp, std::unique_lock<std::mutex>& held) {
    // The lock is let go before the join, so the caller does not hold it while it waits for the
    // thread to end.
    std::thread worker = std::move(lookUp.Worker);
    held.unlock();
    if (worker.joinable()) worker.join();
}

// What a look-up asks: the name, the service and the hints that shape the answer.
struct TLookUpKey {
    std::string Host, Service;
    int Flags, Family, SockType, Protocol;
    // std::tie gives the strict, field-by-field ordering std::map needs, so two keys are equal
    // only when every hint and both strings match.
    bool operator<(const TLookUpKey& o) const {
        return std::tie(Host, Service, Flags, Family, SockType, Protocol) <
               std::tie(o.Host, o.Service, o.Flags, o.Family, o.SockType, o.Protocol);
    }
};

// Abandoned look-ups whose thread still runs, one for each question at most.
// The next caller with the same question waits for that thread instead of
// starting another, so a resolver that hangs for a long time (or for ever)
// holds one thread per name, however many attempts give up on it.
// Never destroyed: a detached look-up thread may still reach it while the
// process exits.
struct TAbandonedLookUps {
    std::mutex Lock;  // taken before a look-up's own lock, never after it
    std::map<TLookUpKey, std::shared_ptr<TLookUp>> Running;
};
TAbandonedLookUps& AbandonedLookUps() {
    // Leaked on purpose like LookUpEndHook, for the same reason.
    static TAbandonedLookUps* const a = new TAbandonedLookUps;
    return *a;
}

void ForgetAbandoned(const TLookUpKey& key, const TLookUp* lookUp) {
    TAbandonedLookUps& a = AbandonedLookUps();
    std::lock_guard<std::mutex> g(a.Lock);
    auto it = a.Running.find(key);
    // The entry is erased only if it still points to this look-up: once it has been adopted, the
    // slot may hold a newer abandoned look-up for the same key.
    if (it != a.Running.end() && it->second.get() == lookUp) a.Running.erase(it);
}

// A running abandoned look-up of the question, taken over by this caller; or none.
std::shared_ptr<TLookUp> AdoptAbandoned(const TLookUpKey& key) {
    TAbandonedLookUps& a = AbandonedLookUps();
    std::lock_guard<std::mutex> g(a.Lock);
    auto it = a.Running.find(key);
    if (it == a.Running.end()) return nullptr;
    // The entry leaves the map whether or not it is still running, so a finished look-up is
    // dropped here as well.
    std::shared_ptr<TLookUp> lookUp = std::move(it->second);
    a.Running.erase(it);
    std::lock_guard<std::mutex> l(lookUp->Lock);
    // A thread that saw Abandoned set has already freed its list and detached itself, so nothing
    // is left to take.
    if (lookUp->Finished) return nullptr;  // it ended meanwhile and freed what it found
    // With the flag cleared under the lock, the thread keeps its result in List and does not
    // detach, and this caller becomes the one that joins it.
    lookUp->Abandoned = false;
    return lookUp;
}

void Abandon(const TLookUpKey& key, const std::shared_ptr<TLookUp>& lookUp) {
    std::thread finished;
    {
        TAbandonedLookUps& a = AbandonedLookUps();
        std::lock_guard<std::mutex> g(a.Lock);
        // Taken in the order the map's comment requires, so Abandon, AdoptAbandoned and
        // ForgetAbandoned cannot deadlock against each other.
        std::lock_guard<std::mutex> l(lookUp->Lock);
        lookUp->Abandoned = true;
        if (!lookUp->Finished) {
            // one kept per question; a second abandoned at the same time (two
            // callers asking at once) only runs out
            a.Running.emplace(key, lookUp);
            return;
        }
        // it ended between the give-up and here: what it found is this
        // caller's to free, and its thread this caller's to join
        if (lookUp->List) ::freeaddrinfo(lookUp->List);
        lookUp->List = nullptr;
        // The thread finished while Abandoned was still false, so it neither detached nor freed
        // its result; both fall to this caller.
        finished = std::move(lookUp->Worker);
    }
    if (finished.joinable()) finished.join();
}
}  // namespace

addrinfo* LookUpHost(const std::string& host, const std::string& service, const addrinfo& hints, int32_t timeoutMs,
                     const std::function<bool()>& stopped) {
    // An empty service is passed as null, so getaddrinfo returns no port.
    const char* serviceText = service.empty() ? nullptr : service.c_str();
    addrinfo numeric = hints;
    // The first try accepts only a numeric address and runs on the calling thread; EAI_NONAME from
    // it means the host is a name that needs a real look-up.
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), serviceText, &numeric, &list);
    if (rc == 0) return list;
    if (rc != EAI_NONAME) throw ESocketError(WinsockErrorFromResolver(rc));

    // Every hint that shapes the answer is in the key, so a caller only adopts a look-up that asks
    // exactly the same question.
    const TLookUpKey key{host, service, hints.ai_flags, hints.ai_family, hints.ai_socktype, hints.ai_protocol};
    std::shared_ptr<TLookUp> lookUp = AdoptAbandoned(key);
    std::unique_lock<std::mutex> g;
    if (!lookUp) {
        lookUp = std::make_shared<TLookUp>();
        // The caller holds the look-up's lock before the thread starts, and the thread takes it
        // before reading Worker, so Worker is always set by the time the thread may detach it.
        g = std::unique_lock<std::mutex>(lookUp->Lock);
        // The lambda holds its own shared_ptr and copies of the key and hints, so the look-up
        // state outlives a caller that gave up.
        lookUp->Worker = std::thread([lookUp, key, hints] {
            SetThreadName("name look-up");
            addrinfo* found = nullptr;
            int r = ::getaddrinfo(key.Host.c_str(), key.Service.empty() ? nullptr : key.Service.c_str(), &hints, &found);
            int32_t error = r == 0 ? 0 : WinsockErrorFromResolver(r);
            bool abandoned;
            {
                std::lock_guard<std::mutex> l(lookUp->Lock);
                // Abandoned, read under the lock, decides who owns found: the waiting caller, or
                // this thread, which then frees it.
                abandoned = lookUp->Abandoned;
                lookUp->Error = error;
                lookUp->List = r == 0 && !abandoned ? found : nullptr;
                lookUp->Finished = true;
                // A detached thread must not be joined, so Worker stays joinable only for a caller
                // still waiting.
                if (abandoned) lookUp->Worker.detach();
                lookUp->Done.notify_all();
            }
            if (abandoned) {
                if (r == 0) ::freeaddrinfo(found);
                ForgetAbandoned(key, lookUp.get());
            }
            // Runs on every look-up thread as its last step, whether or not it was abandoned.
            RunLookUpEndHook();
        });
    } else {
        g = std::unique_lock<std::mutex>(lookUp->Lock);
    }

    uint32_t start = GetTickCount();
    for (;;) {
        // waits in slices so an abort from another thread is seen
        lookUp->Done.wait_for(g, std::chrono::milliseconds(50), [&] { return lookUp->Finished; });
        if (lookUp->Finished) break;
        bool aborted;
        try {
            // An empty stopped function means nothing can abort the look-up; only the time-out can
            // end it early.
            aborted = stopped && stopped();
        } catch (...) {
            // the look-up is left to run out, as on a give-up
            g.unlock();
            Abandon(key, lookUp);
            throw;
        }
        // A timeoutMs of 0 or less means no time limit.
        if (aborted || (timeoutMs > 0 && TicksSince(start) >= uint32_t(timeoutMs))) {
            g.unlock();
            Abandon(key, lookUp);
            // An abort is reported as a connection abort, a time-out as EConnectTimeout, so
            // callers can tell the two apart.
            if (aborted) throw ESocketError(wsaECONNABORTED);
            throw EConnectTimeout();
        }
    }
    // Both are read while the lock is still held; JoinWorker lets it go.
    const int32_t error = lookUp->Error;
    addrinfo* const found = lookUp->List;
    JoinWorker(*lookUp, g);
    if (error != 0) throw ESocketError(error);
    // The caller owns the returned list and must free it with freeaddrinfo.
    return found;
}

void SetLookUpThreadEndHook(std::function<void()> hook) {
    TLookUpEndHook& h = LookUpEndHook();
    std::lock_guard<std::mutex> g(h.Lock);
    h.Hook = std::move(hook);
}

int ConnectSocket(const std::string& host, uint16_t port, int32_t timeoutMs, const std::atomic<bool>* abort) {
    // Checked before the look-up so an abort that is already set costs no resolver thread.
    if (abort && *abort) throw ESocketError(wsaECONNABORTED);
    addrinfo hints{};
    // AF_UNSPEC asks for both IPv4 and IPv6 addresses; the port goes in as the service text so
    // each returned address carries it.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* list = LookUpHost(host, std::to_string(port), hints, timeoutMs,
                                [abort] { return abort && abort->load(); });
    // The guard frees the list on every way out, including each throw below.
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(list, ::freeaddrinfo);

    // Holds the error of the last address that failed, so the exception at the end reports the
    // final attempt.
    int lastError = wsaHOST_NOT_FOUND;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the socket from leaking into a child process started with exec.
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastError = WinsockErrorFromErrno(errno);
            continue;
        }
        // The connect is made non-blocking so poll can bound it with the time-out and stay
        // responsive to an abort.
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        int res = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        int err = res == 0 ? 0 : errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            // The clock starts anew for each address, so with several addresses the total wait can
            // exceed timeoutMs.
            uint32_t start = GetTickCount();
            for (;;) {
                // waits in slices so an abort from another thread is seen
                int wait = 50;
                bool last = false;
                // Example: timeoutMs 120 gives slices of 50 and 50, then 20 are left, which is at
                // most 50, so the last slice waits 20 and a 0 from poll then ends the connect with
                // EConnectTimeout.
                if (timeoutMs > 0) {
                    uint32_t left = MsLeft(uint32_t(timeoutMs), start);
                    if (left <= 50) {
                        wait = int(left);
                        last = true;
                    }
                }
                int n = ::poll(&p, 1, wait);
                if (n < 0 && errno == EINTR) continue;
                if (abort && *abort) {
                    ::close(fd);
                    throw ESocketError(wsaECONNABORTED);
                }
                // A quiet slice that is not the last one only comes back round to check the abort
                // flag.
                if (n == 0 && !last) continue;
                if (n == 0) {
                    ::close(fd);
                    // A time-out ends the whole connect at once; later addresses in the list are
                    // not tried.
                    throw EConnectTimeout();
                }
                if (n < 0) {
                    err = errno;
                    break;
                }
                socklen_t len = sizeof err;
                // Writable after a non-blocking connect only means the attempt ended; SO_ERROR
                // tells whether it succeeded, 0 meaning connected.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                break;
            }
        }
        if (err != 0) {
            ::close(fd);
            lastError = WinsockErrorFromErrno(err);
            continue;
        }
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        SetConnectionOptions(fd);
        SetKeepAlive(fd);
        return fd;
    }
    throw ESocketError(lastError);
}

// ---- TVorLakStack ----------------------------------------------------------

namespace {
// An atomic pointer, so SetAcceptFilter and CheckAccept need no lock; null means every connection
// is taken.
std::atomic<TAcceptFilter> g_acceptFilter{nullptr};

// Fills text, port and version for IPv4 and IPv6 only; for any other family it returns false and
// leaves all three outputs untouched.
bool AddressText(const sockaddr_storage& ss, std::string& text, uint16_t& port, int& version) {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
        port = ntohs(a->sin_port);
        version = 4;
    } else if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
        port = ntohs(a->sin6_port);
        version = 6;
    } else {
        return false;
    }
    text = buf;
    return true;
}
}  // namespace

void TVorLakStack::SetAcceptFilter(TAcceptFilter filter) { g_acceptFilter = filter; }

TAcceptFilter TVorLakStack::AcceptFilter() { return g_acceptFilter; }

bool TVorLakStack::CheckAccept(const std::string& callerAddress, const std::string& calleeAddress,
                               uint16_t callerPort, uint16_t calleePort) {
    // Loaded once, so a filter swapped by another thread cannot change between the null check and
    // the call.
    TAcceptFilter filter = g_acceptFilter;
    return !filter || filter(callerAddress, calleeAddress, callerPort, calleePort);
}

int TVorLakStack::Accept(int listenFd, std::string& peerAddress, uint16_t& peerPort, int& ipVersion) {
    for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        // Returns -1 only when the listening socket is non-blocking and nothing is waiting;
        // refused connections are closed and the loop takes the next one.
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            // ECONNABORTED is a connection the peer dropped before it was accepted; the listener
            // is still fine, so the loop tries again.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
            throw ESocketError(WinsockErrorFromErrno(errno));
        }
        std::string callerText;
        uint16_t callerPort = 0;
        int version = 0;
        if (!AddressText(peer, callerText, callerPort, version)) {
            ::close(fd);
            throw ETcpError("Unsupported IP version");
        }
        sockaddr_storage local{};
        socklen_t llen = sizeof local;
        std::string calleeText;
        uint16_t calleePort = 0;
        int localVersion = 0;
        // If getsockname fails the callee address stays empty and its port 0, and the filter is
        // still consulted with them.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) == 0)
            AddressText(local, calleeText, calleePort, localVersion);
        if (!CheckAccept(callerText, calleeText, callerPort, calleePort)) {
            // A linger time of zero makes close send a reset instead of a normal close.
            linger l{1, 0};  // refused: reset, then take the next one
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            ::close(fd);
            continue;
        }
        peerAddress = callerText;
        peerPort = callerPort;
        ipVersion = version;
        return fd;
    }
}

// ---- TIOHandler ------------------------------------------------------------

namespace {
// One read takes at most this many bytes; it also sets the scratch buffer's size and the step used
// by ReadString.
const size_t kReadChunk = 65536;
}

TIOHandler::TIOHandler(int fd) : fd_(fd) {}

TIOHandler::~TIOHandler() {
    // Taken so the close cannot race with Close or Abort on another thread.
    std::lock_guard<std::mutex> g(fdMutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool TIOHandler::Connected() const {
    if (fd_ < 0 || aborted_) return false;
    // After the peer has closed, the connection still counts as connected while unread bytes
    // remain in the input buffer.
    return !closedGracefully_ || !InputBufferIsEmpty();
}

std::string TIOHandler::PeerIP() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Returns an empty string once closed or when the address cannot be read; families other than
    // IPv4 and IPv6 also give an empty string.
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::string();
    char text[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
    return text;
}

uint16_t TIOHandler::PeerPort() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

std::string_view TIOHandler::InputBufferView() const {
    // Bytes before head_ are already consumed; the view covers only the unread ones.
    return std::string_view(buffer_.data() + head_, buffer_.size() - head_);
}

void TIOHandler::CheckOpen() const {
    if (aborted_) throw ESocketError(wsaECONNABORTED);
    if (fd_ < 0) throw ENotConnected();
}

void TIOHandler::RaiseLastError(int err) const {
    if (aborted_) throw ESocketError(wsaECONNABORTED);
    throw ESocketError(WinsockErrorFromErrno(err));
}

int32_t TIOHandler::EffectiveTimeout(int32_t timeoutMs) const {
    // Example: with kTimeoutDefault and ReadTimeout 3000 the wait is 3000 ms; with ReadTimeout 0
    // it becomes -1, which waits for ever.
    if (timeoutMs == kTimeoutDefault) return ReadTimeout > 0 ? ReadTimeout : -1;
    if (timeoutMs < 0) return -1;
    return timeoutMs;  // 0: only what is ready now
}

void TIOHandler::Consume(size_t count) {
    // Consumed bytes are skipped by moving head_ rather than erased, so small reads do not shift
    // the buffer each time.
    head_ += count;
    if (head_ == buffer_.size()) {
        buffer_.clear();
        head_ = 0;
    } else if (head_ > 65536 && head_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + long(head_));
        head_ = 0;
    }
}

// Returns the number of bytes appended to the buffer, 0 when the time-out passed with nothing
// read, or -1 once the peer has closed; errors and aborts throw.
long TIOHandler::ReadFromSource(int32_t timeoutMs) {
    CheckOpen();
    if (closedGracefully_) return -1;
    // Not zeroed: only the pages a read fills are touched (an idle connection stays small).
    if (!chunk_) chunk_.reset(new char[kReadChunk]);
    pollfd p{fd_, POLLIN, 0};
    uint32_t start = GetTickCount();
    for (;;) {
        int wait = -1;
        // Recomputed on each pass, so a retry after EINTR or a spurious wake only waits for what
        // is left of the time-out.
        if (timeoutMs >= 0) wait = int(MsLeft(uint32_t(timeoutMs), start));
        int n = ::poll(&p, 1, wait);
        if (n < 0) {
            if (errno == EINTR) continue;
            RaiseLastError(errno);
        }
        // Abort's shutdown wakes a blocked poll; this check turns that wake into an abort error
        // instead of a read.
        if (aborted_) throw ESocketError(wsaECONNABORTED);
        if (n == 0) return 0;
        ssize_t got = ::recv(fd_, chunk_.get(), kReadChunk, MSG_DONTWAIT);
        if (got < 0) {
            int err = errno;
            // readable but nothing to take (a spurious wake): wait on while time is left
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) {
                // A wait of 0 means a single check or that the time has run out, so it counts as a
                // time-out instead of polling again.
                if (wait == 0) return 0;
                continue;
            }
            RaiseLastError(err);
        }
        if (aborted_) throw ESocketError(wsaECONNABORTED);
        // A read of zero bytes is the peer's orderly close; the flag makes every later call return
        // -1 without touching the socket.
        if (got == 0) {
            closedGracefully_ = true;
            return -1;
        }
        buffer_.insert(buffer_.end(), chunk_.get(), chunk_.get() + got);
        return long(got);
    }
}

bool TIOHandler::CheckForDataOnSource(int32_t timeoutMs) {
    if (timeoutMs < 0) timeoutMs = -1;
    // True only when new bytes arrived in this call; bytes already buffered do not count.
    return ReadFromSource(timeoutMs) > 0;
}

void TIOHandler::CheckForDisconnect(bool raise, bool ignoreBuffer) {
    if (fd_ < 0) {
        if (raise) throw ENotConnected();
        return;
    }
    bool closed = closedGracefully_;
    if (!closed) {
        try {
            // Takes in only what is ready now, stopping after 16 chunks (1048576 bytes) so one
            // call cannot fill memory from a peer that keeps sending.
            while (ReadFromSource(0) > 0) {
                if (InputBufferSize() > 16 * kReadChunk) break;  // enough taken in for now
            }
            closed = closedGracefully_;
        } catch (const ETcpError&) {
            if (raise) throw;
            // With raise off, a read error counts as a close.
            closed = true;
        }
    }
    // While unread bytes remain the connection is left open unless ignoreBuffer is set, so
    // buffered data can still be read.
    if (closed && (ignoreBuffer || InputBufferIsEmpty())) {
        Close(false);
        if (raise) throw EConnClosedGracefully();
    }
}

void TIOHandler::InputBufferClear() {
    buffer_.clear();
    head_ = 0;
}

void TIOHandler::DiscardAll() {
    InputBufferClear();
    if (fd_ < 0 || closedGracefully_) return;
    try {
        while (ReadFromSource(0) > 0) InputBufferClear();
    } catch (const ETcpError&) {
        // the next read reports it
    }
    InputBufferClear();
}

void TIOHandler::ReadBytes(void* data, size_t count, int32_t timeoutMs) {
    int32_t wait = EffectiveTimeout(timeoutMs);
    // Each read gets the full wait, so a peer that trickles bytes keeps this going; only a read
    // that takes in nothing within the wait throws EReadTimeout.
    while (InputBufferSize() < count) {
        long got = ReadFromSource(wait);
        if (got == 0) throw EReadTimeout();
        if (got < 0) {
            // A peer close before count bytes arrived closes this side and throws; the partial
            // bytes stay buffered.
            Close(false);
            throw EConnClosedGracefully();
        }
    }
    if (count) std::memcpy(data, buffer_.data() + head_, count);
    Consume(count);
}

std::string TIOHandler::ReadString(size_t count, int32_t timeoutMs) {
    // Reads in steps so a count a peer made up never allocates ahead of the bytes.
    std::string s;
    while (s.size() < count) {
        // Example: a count of 200000 is read as 65536, 65536, 65536 and then 3392 bytes.
        size_t step = std::min(count - s.size(), kReadChunk);
        size_t old = s.size();
        s.resize(old + step);
        ReadBytes(s.data() + old, step, timeoutMs);
    }
    return s;
}

std::string TIOHandler::ReadLn(int32_t timeoutMs) {
    readLnTimedOut_ = false;
    // The time-out is for the whole line: a peer that sends a byte now and
    // then and never ends the line does not stretch it.
    const int32_t wait = EffectiveTimeout(timeoutMs);
    const uint32_t start = GetTickCount();
    // Bytes already searched for a line feed are not searched again after the next read.
    size_t scanned = 0;
    for (;;) {
        std::string_view view = InputBufferView();
        size_t lf = view.find('\n', scanned);
        if (lf != std::string_view::npos) {
            size_t len = lf;
            // Example: with MaxLineLength 10, up to 11 bytes may come before the line feed if the
            // last is a CR; more throws, and after the CR is dropped the line must still be 10
            // bytes or fewer.
            if (MaxLineLength > 0 && len > size_t(MaxLineLength) + 1) throw ELineTooLong();
            if (len > 0 && view[len - 1] == '\r') --len;
            if (MaxLineLength > 0 && len > size_t(MaxLineLength)) throw ELineTooLong();
            std::string line(view.substr(0, len));
            Consume(lf + 1);
            return line;
        }
        scanned = view.size();
        // Without a line feed the same bound applies to the whole buffer, so a peer cannot grow it
        // without limit.
        if (MaxLineLength > 0 && view.size() > size_t(MaxLineLength) + 1) throw ELineTooLong();
        // A positive wait becomes what is left of it; 0 and -1 are passed as they are.
        long got = ReadFromSource(wait > 0 ? int32_t(MsLeft(uint32_t(wait), start)) : wait);
        if (got == 0) {
            // The flag tells a time-out apart from an empty line, since both return an empty
            // string.
            readLnTimedOut_ = true;
            return std::string();
        }
        if (got < 0) {
            Close(false);
            throw EConnClosedGracefully();
        }
    }
}

void TIOHandler::ReadCountedStream(TStream& stream, int64_t maxSize) {
    uint8_t raw[4];
    ReadBytes(raw, 4);
    // The length is four bytes, most significant first; read as signed, so a first byte of 0x80 or
    // above gives a negative count. Example: 00 00 01 00 gives 256.
    int64_t count = int32_t(uint32_t(raw[0]) << 24 | uint32_t(raw[1]) << 16 | uint32_t(raw[2]) << 8 | raw[3]);
    // A negative or oversized count is refused before any body byte is read.
    if (count < 0 || count > maxSize)
        throw Exception(Format("Stream size %lld refused (limit %lld)", (long long)count, (long long)maxSize));
    char chunk[8192];
    while (count > 0) {
        size_t step = size_t(std::min<int64_t>(count, sizeof chunk));
        ReadBytes(chunk, step);
        // A stream that takes fewer bytes than given ends the read with an exception, since the
        // rest of the frame would be lost.
        if (stream.Write(chunk, int32_t(step)) != int32_t(step)) throw Exception("Stream wrote less than requested!");
        count -= int64_t(step);
    }
}

void TIOHandler::ReadStreamToEnd(TStream& stream, int64_t maxSize) {
    int64_t total = 0;
    for (;;) {
        // Bytes already buffered are written first and count towards maxSize like the ones read
        // later.
        if (!InputBufferIsEmpty()) {
            size_t n = InputBufferSize();
            total += int64_t(n);
            if (total > maxSize) throw Exception(Format("Stream longer than the limit of %lld bytes", (long long)maxSize));
            if (stream.Write(buffer_.data() + head_, int32_t(n)) != int32_t(n))
                throw Exception("Stream wrote less than requested!");
            InputBufferClear();
        }
        long got = ReadFromSource(EffectiveTimeout(kTimeoutDefault));
        if (got == 0) throw EReadTimeout();
        // The peer's close is the normal end; a time-out before it throws.
        if (got < 0 && InputBufferIsEmpty()) return;
    }
}

void TIOHandler::SendAll(const char* data, size_t count) {
    CheckOpen();
    // WriteTimeout bounds a wait without progress, so its clock restarts with
    // every byte the peer takes; WriteTotalTimeout bounds the whole write.
    const uint32_t start = GetTickCount();
    uint32_t lastProgress = start;
    // A write that fails after part of it went out leaves the peer inside
    // a frame: nothing more may be written on this connection.
    struct TCutGuard {
        bool& cut;
        const size_t& left;
        const size_t whole;
        ~TCutGuard() {
            // Nothing sent or everything sent leaves the flag alone; only a partial write sets it.
            if (left > 0 && left < whole) cut = true;
        }
    } guard{writeCut_, count, count};
    while (count > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // signal.
        ssize_t sent = ::send(fd_, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data += sent;
            count -= size_t(sent);
            lastProgress = GetTickCount();
            continue;
        }
        int err = errno;
        if (sent < 0 && err == EINTR) continue;
        if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
            int wait = -1;
            // Each positive limit shortens the poll wait to what is left of it and throws once it
            // has run out; a limit of 0 or less is ignored, and with both ignored the wait stays
            // -1, for ever.
            auto limit = [&wait](uint32_t since, int32_t timeout) {
                if (timeout <= 0) return;
                uint32_t spent = TicksSince(since);
                if (spent >= uint32_t(timeout)) throw ESocketError(wsaETIMEDOUT);
                int left = int(uint32_t(timeout) - spent);
                if (wait < 0 || left < wait) wait = left;
            };
            limit(lastProgress, WriteTimeout);
            // Example: WriteTimeout 5000 with 1000 ms since progress leaves 4000,
            // WriteTotalTimeout 20000 with 17000 ms since start leaves 3000, so poll waits 3000.
            limit(start, WriteTotalTimeout);
            pollfd p{fd_, POLLOUT, 0};
            int n = ::poll(&p, 1, wait);
            if (n < 0 && errno != EINTR) RaiseLastError(errno);
            if (aborted_) throw ESocketError(wsaECONNABORTED);
            continue;
        }
        // A send that returns 0 is reported as EPIPE, which maps to a connection reset.
        RaiseLastError(sent < 0 ? err : EPIPE);
    }
}

void TIOHandler::Write(const void* data, size_t count) {
    if (count == 0) return;
    if (writeBuffering_) {
        // While buffering, nothing is sent until WriteBufferClose.
        writeBuffer_.append(static_cast<const char*>(data), count);
        return;
    }
    SendAll(static_cast<const char*>(data), count);
}

void TIOHandler::WriteLn(std::string_view line) {
    std::string s;
    // Line and CR LF are joined first so they go out in one Write.
    s.reserve(line.size() + 2);
    s.append(line);
    s += "\r\n";
    Write(s);
}

void TIOHandler::WriteCountedStream(TStream& stream) {
    int64_t size = stream.Size();
    // The cap keeps the size within the signed four-byte length ReadCountedStream accepts.
    if (size > 0x7FFFFFFF) throw EBugCheckError("Stream too big!");
    uint32_t n = uint32_t(size);
    uint8_t head[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    // If the caller already opened buffering, the frame joins the caller's buffer and the caller
    // decides when it is sent.
    bool ownBuffering = !writeBuffering_;
    if (ownBuffering) WriteBufferOpen();
    try {
        Write(head, 4);
        // The stream is rewound, so the whole stream is sent whatever its position was.
        stream.SetPosition(0);
        WriteStreamBytes(stream, size);
    } catch (...) {
        // The buffered header and part of the body are dropped, so a half-built frame is never
        // sent.
        if (ownBuffering) WriteBufferClear();
        throw;
    }
    if (ownBuffering) WriteBufferClose();
}

void TIOHandler::WriteStreamBytes(TStream& stream, int64_t count) {
    char chunk[8192];
    int64_t left = count;
    while (left > 0) {
        int32_t step = int32_t(std::min<int64_t>(left, sizeof chunk));
        int32_t got = stream.Read(chunk, step);
        // A stream that gives fewer bytes than asked would leave the frame shorter than its header
        // says, so it throws.
        if (got != step) throw Exception("Stream returned less than requested!");
        Write(chunk, size_t(got));
        left -= got;
    }
}

void TIOHandler::WriteBufferOpen() {
    writeBuffering_ = true;
    // Anything still buffered from before is dropped, not sent.
    writeBuffer_.clear();
}

void TIOHandler::WriteBufferClose() {
    // Buffering is turned off and the buffer swapped out before sending, so the buffer is empty
    // afterwards even if SendAll throws.
    writeBuffering_ = false;
    std::string pending;
    pending.swap(writeBuffer_);
    if (!pending.empty()) SendAll(pending.data(), pending.size());
}

void TIOHandler::WriteBufferClear() {
    writeBuffering_ = false;
    writeBuffer_.clear();
}

void TIOHandler::Close(bool notifyPeer) {
    std::lock_guard<std::mutex> g(fdMutex_);
    if (fd_ < 0) return;
    // A write shutdown sends the peer an orderly end of stream before the close.
    if (notifyPeer) ::shutdown(fd_, SHUT_WR);
    ::close(fd_);
    fd_ = -1;
}

void TIOHandler::Abort() {
    std::lock_guard<std::mutex> g(fdMutex_);
    aborted_ = true;
    // The socket is shut down but not closed, so another thread blocked on it wakes with an error
    // while fd_ stays valid until Close or the destructor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

// ---- TTcpConnection / TVorLakTCPClient ------------------------------------

void TTcpConnection::Disconnect(bool notifyPeer) {
    if (ioHandler_) {
        // Pending buffered output is dropped, not sent, before the close.
        ioHandler_->WriteBufferClear();
        ioHandler_->Close(notifyPeer);
    }
}

void TTcpConnection::CheckConnected() const {
    if (!Connected()) throw ENotConnected();
}

void TTcpConnection::SetIOHandler(std::unique_ptr<TIOHandler> handler) {
    std::unique_ptr<TIOHandler> old;
    {
        std::lock_guard<std::mutex> g(handlerMutex_);
        // The old handler is destroyed, closing its socket, only when the function ends, after the
        // lock has been released.
        old.swap(ioHandler_);
        ioHandler_ = std::move(handler);
        // an abort that came while the handler was being made holds for it
        if (aborted_ && ioHandler_) ioHandler_->Abort();
    }
}

void TTcpConnection::Abort() {
    std::lock_guard<std::mutex> g(handlerMutex_);
    // The flag is sticky: every handler installed afterwards is aborted as well.
    aborted_ = true;
    if (ioHandler_) ioHandler_->Abort();
}

void TVorLakTCPClient::Connect() {
    Disconnect(false);
    // aborted_ is handed to ConnectSocket, so an Abort from another thread also stops the look-up
    // and the connect.
    auto handler = std::make_unique<TIOHandler>(ConnectSocket(Host, Port, ConnectTimeout, &aborted_));
    handler->ReadTimeout = ReadTimeout;
    SetIOHandler(std::move(handler));
}

}  // namespace vorlak
