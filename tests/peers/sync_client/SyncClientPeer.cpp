/*
 * A simulated client's serving side. It keeps a loopback listener and one serving thread that
 * accepts a connection, runs the opening exchange and then the command loop until the connection
 * ends, and only then accepts the next. Scripts and records share one mutex: the thread takes a
 * script at each connection or command and writes into records_, notifying changed_ so that
 * WaitFor callers wake. Stop sets stop_ and writes a byte into the wake pipe. Every poll of the
 * serving thread watches that pipe next to its socket, so every wait ends within one poll timeout.
 */
#include "SyncClientPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "testutil/Loopback.h"

namespace vorlak::syncpeer {

namespace {

// Monotonic nanoseconds. Only differences are used, in NowMs and Idle.
int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A listening socket on 127.0.0.1; returns the fd and sets the port.
int Listen(uint16_t port, int backlog, uint16_t& bound) {
    // The listener is non-blocking, so an accept4 after a connection has vanished fails and Run
    // just loops on.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("sync client peer: socket");
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = testutil::LoopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        throw std::runtime_error("sync client peer: cannot listen on port " + std::to_string(port));
    }
    // Reads back the bound port, so a request for port 0 reports the free port the kernel chose.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    bound = ntohs(a.sin_port);
    return fd;
}

// Used twice: to flag unknown commands as violations, and in Answer to send an error reply instead
// of data.
bool KnownCommand(const std::string& name) {
    return name == "SyncData" || name == "GetChangeInfo" || name == "Config" || name == "Quit";
}

// Another sequence number than the awaited one, never 0.
uint8_t ForeignSeq(uint8_t awaited) { return uint8_t(awaited % 255 + 1); }

// Kind 1 gets the data "foreign", kind 3 the text "foreign reply", and any other kind only the
// sequence and kind byte (kind 0 is a reply without data).
std::string ForeignReply(uint8_t seq, uint8_t kind) {
    if (kind == kReplyData) return EncodeReplyData(seq, "foreign");
    if (kind == kReplyError) return EncodeReplyError(seq, "foreign reply");
    return EncodeReplyKind(seq, kind);
}

}  // namespace

// State of one connection. It lives on the serving thread's stack in Serve, so it needs no lock;
// 'in' holds received bytes not yet parsed.
struct TSyncClientPeer::Conn {
    int fd = -1;
    int index = 0;
    std::string in;
    std::string end;  // set when the connection is over
    bool quitSeen = false;
    std::string awaiting;  // a command left without a reply (Silent)
};

// Set here as well, so NowMs is meaningful before Start; Start and StartNeverAccepting reset it.
TSyncClientPeer::TSyncClientPeer() : startNs_(SteadyNs()) {}

TSyncClientPeer::~TSyncClientPeer() { Stop(); }

// Truncates: 1,999,999 ns after start reads as 1 ms.
uint32_t TSyncClientPeer::NowMs() const { return uint32_t((SteadyNs() - startNs_) / 1000000); }

void TSyncClientPeer::Start(uint16_t port) {
    // A second Start is ignored while a thread runs or a listener is open, including one from
    // StartNeverAccepting.
    if (thread_.joinable() || listenFd_ >= 0) return;
    listenFd_ = Listen(port, 8, port_);
    // The wake pipe must exist before the thread starts, because every poll of the thread watches
    // wake_[0]; on failure the listener is closed again so the peer stays un-started.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        throw std::runtime_error("sync client peer: pipe");
    }
    startNs_ = SteadyNs();
    stop_ = false;
    // Started last, after listenFd_, wake_ and stop_ are set, since Run reads all three.
    thread_ = std::thread([this] { Run(); });
}

void TSyncClientPeer::StartNeverAccepting(uint16_t port) {
    if (thread_.joinable() || listenFd_ >= 0) return;
    // Backlog 0 and no serving thread or wake pipe; Stop later closes the listener and the
    // connections in held_.
    listenFd_ = Listen(port, 0, port_);
    startNs_ = SteadyNs();
    // Take the queue's slots with connections of our own until one is no
    // longer answered: from then on every SYN to the port is dropped.
    // A connect that has room completes at once on loopback; the first one
    // gets a generous bound all the same, so a busy machine cannot make the
    // filling stop before the queue is really full.
    sockaddr_in a = testutil::LoopbackAddress(port_);
    bool anyCompleted = false;
    // At most 16 connects. Each fd goes into held_ before it is tried, so Stop closes it even when
    // the loop breaks on it.
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        held_.push_back(fd);
        int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r != 0 && errno != EINPROGRESS) break;
        pollfd p{fd, POLLOUT, 0};
        // A connect that returned 0 finished at once and skips the poll; one that is in progress
        // waits for POLLOUT, 2000 ms while none has completed yet and 200 ms after that.
        if (r != 0 && ::poll(&p, 1, anyCompleted ? 200 : 2000) <= 0) break;  // not answered: the queue is full
        anyCompleted = true;
    }
}

// Safe to call twice: the join and the pipe closing happen only while the thread is joinable.
void TSyncClientPeer::Stop() {
    if (thread_.joinable()) {
        stop_ = true;
        char b = 1;
        // If the byte is not written, the thread still sees stop_ within its poll timeouts of at
        // most 200 ms.
        [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
        thread_.join();
        ::close(wake_[0]);
        ::close(wake_[1]);
        wake_[0] = wake_[1] = -1;
    }
    // These are closed even when no thread ran, which is the case for StartNeverAccepting.
    for (int fd : held_) ::close(fd);
    held_.clear();
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

// ---- script ---------------------------------------------------------------------

void TSyncClientPeer::SetOpening(OpeningScript s) {
    std::lock_guard<std::mutex> g(mutex_);
    opening_ = std::move(s);
}

// Queued openings are used first, one per connection and in order; opening_ applies once the queue
// is empty.
void TSyncClientPeer::QueueOpening(OpeningScript s) {
    std::lock_guard<std::mutex> g(mutex_);
    openingQueue_.push_back(std::move(s));
}

void TSyncClientPeer::SetReply(const std::string& command, ReplyScript s) {
    std::lock_guard<std::mutex> g(mutex_);
    replies_[command] = std::move(s);
}

// For each command name, queued scripts are used one per command before the script from SetReply;
// Answer consumes them.
void TSyncClientPeer::QueueReply(const std::string& command, ReplyScript s) {
    std::lock_guard<std::mutex> g(mutex_);
    replyQueue_[command].push_back(std::move(s));
}

// Only the reply scripts are cleared; the SyncData, change-list and Config answers stay as they
// are.
void TSyncClientPeer::ClearReplies() {
    std::lock_guard<std::mutex> g(mutex_);
    replies_.clear();
    replyQueue_.clear();
}

void TSyncClientPeer::SetSyncData(SyncDataAnswer a) {
    std::lock_guard<std::mutex> g(mutex_);
    syncData_ = std::move(a);
}

void TSyncClientPeer::SetChangeInfo(ChangeInfoAnswer a) {
    std::lock_guard<std::mutex> g(mutex_);
    changeInfo_ = std::move(a);
}

void TSyncClientPeer::QueueChangeInfo(ChangeInfoAnswer a) {
    std::lock_guard<std::mutex> g(mutex_);
    changeInfoQueue_.push_back(std::move(a));
}

void TSyncClientPeer::SetConfigReply(std::optional<std::string> data) {
    std::lock_guard<std::mutex> g(mutex_);
    configReply_ = std::move(data);
}

// ---- observation ------------------------------------------------------------------

std::vector<ConnectionRecord> TSyncClientPeer::Connections() {
    std::lock_guard<std::mutex> g(mutex_);
    return records_;
}

// An empty name selects every command, ordered by connection and then by arrival.
std::vector<CommandRecord> TSyncClientPeer::Commands(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<CommandRecord> out;
    for (const auto& r : records_)
        for (const auto& c : r.commands)
            if (name.empty() || c.name == name) out.push_back(c);
    return out;
}

std::vector<std::string> TSyncClientPeer::Violations() {
    std::lock_guard<std::mutex> g(mutex_);
    return violations_;
}

// pred runs without mutex_ held, because the predicates call Connections or Commands, which lock
// it themselves. The 10 ms wait also catches changes that come without a notify; pred is checked
// once more after the deadline passes.
bool TSyncClientPeer::WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait_for(g, std::chrono::milliseconds(10));
    }
}

bool TSyncClientPeer::WaitForCommands(const std::string& name, size_t count, uint32_t timeoutMs) {
    return WaitFor([&] { return Commands(name).size() >= count; }, timeoutMs);
}

bool TSyncClientPeer::WaitForConnections(int count, uint32_t timeoutMs) {
    // connections_ is atomic and is read without the lock.
    return WaitFor([&] { return connections_ >= count; }, timeoutMs);
}

bool TSyncClientPeer::WaitForEnd(int index, uint32_t timeoutMs) {
    return WaitFor(
        [&] {
            auto recs = Connections();
            // index is 1-based; a connection that has not been accepted yet counts as not ended.
            return index >= 1 && size_t(index) <= recs.size() && recs[size_t(index - 1)].ended;
        },
        timeoutMs);
}

// Pairs each record with the next one. Example: ended after Quit at 1200 ms, next accepted at 1450
// ms, giving 250. Connections are served one after another, so the next accept always comes after
// the recorded end.
std::vector<uint32_t> TSyncClientPeer::GapsAfterQuit() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<uint32_t> gaps;
    for (size_t i = 0; i + 1 < records_.size(); ++i)
        if (records_[i].ended && records_[i].end == "eof-after-quit")
            gaps.push_back(records_[i + 1].acceptedMs - records_[i].endedMs);
    return gaps;
}

// index is 1-based and its record must exist; Run pushes the record before Serve starts. The
// notify comes after the unlock.
template <typename F>
void TSyncClientPeer::Update(int index, F&& change) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        change(records_[size_t(index - 1)]);
    }
    changed_.notify_all();
}

void TSyncClientPeer::Violation(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        violations_.push_back(text);
    }
    changed_.notify_all();
    Line("violation: " + text);
}

// OnLine is copied under the lock and called outside it, so the callback may call the public
// methods, which lock mutex_ themselves.
void TSyncClientPeer::Line(const std::string& text) {
    std::function<void(const std::string&)> cb;
    {
        std::lock_guard<std::mutex> g(mutex_);
        cb = OnLine;
    }
    if (cb) cb(text);
}

// ---- serving ----------------------------------------------------------------------------

void TSyncClientPeer::Run() {
    while (!stop_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        // A wake byte makes poll return early; the loop condition then sees stop_. The thread
        // continues when the listener is not readable.
        if (::poll(p, 2, 200) <= 0 || !(p[0].revents & POLLIN)) continue;
        // non-blocking, so that no wait of the serving thread can outlast Stop
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The index equals the record's position plus one in records_, which Update and WaitForEnd
        // rely on.
        int index = ++connections_;
        {
            std::lock_guard<std::mutex> g(mutex_);
            ConnectionRecord r;
            r.index = index;
            r.acceptedMs = NowMs();
            records_.push_back(std::move(r));
        }
        changed_.notify_all();
        Line("connection " + std::to_string(index) + " accepted");
        // Served on this thread, so a reconnecting service waits in the backlog of 8 until this
        // connection has ended.
        Serve(fd, index);
    }
}

void TSyncClientPeer::Serve(int fd, int index) {
    Conn c;
    c.fd = fd;
    c.index = index;
    if (Opening(c)) CommandLoop(c);
    // A path that returns without ending the connection is still ended here as closed-by-peer, so
    // every record gets its end.
    if (c.end.empty()) EndConnection(c, "closed-by-peer", false);
}

// Ends the connection: a close (FIN) or, abortive, a reset.
void TSyncClientPeer::EndConnection(Conn& c, const std::string& how, bool abortive) {
    if (c.fd >= 0) {
        if (abortive) {
            linger l{1, 0};
            ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        ::close(c.fd);
        c.fd = -1;
    }
    if (c.end.empty()) c.end = how;
    std::string leftover = c.in;
    bool quit = c.quitSeen;
    Update(c.index, [&](ConnectionRecord& r) {
        r.ended = true;
        r.endedMs = NowMs();
        r.end = c.end;
        r.leftover = leftover;
        r.quitSeen = quit;
    });
    Line("connection " + std::to_string(c.index) + " ended: " + c.end);
}

// Reads what has arrived (waiting for it); false when the connection is over.
bool TSyncClientPeer::Fill(Conn& c) {
    // Polls in 100 ms steps so that stop_ is checked. POLLHUP and POLLERR also lead to recv, which
    // tells EOF from reset. Returns true after one recv that brought data.
    for (;;) {
        if (stop_) {
            EndConnection(c, "stopped", false);
            return false;
        }
        pollfd p[2] = {{c.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(p, 2, 100);
        if (n <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = ::recv(c.fd, buf, sizeof buf, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // EOF after Quit with a frame still unparsed means the service sent bytes after Quit.
        if (got <= 0 && c.quitSeen && !c.in.empty())
            Violation("connection " + std::to_string(c.index) + ": " + std::to_string(c.in.size()) +
                      " bytes after Quit");
        if (got <= 0) {
            const char* how = got == 0 ? (c.quitSeen ? "eof-after-quit" : "eof")
                                       : (errno == ECONNRESET ? "reset-by-peer" : "read-failed");
            EndConnection(c, how, false);
            return false;
        }
        c.in.append(buf, size_t(got));
        return true;
    }
}

// Waits ms (or until the peer stops); bytes that arrive meanwhile are kept.
bool TSyncClientPeer::Idle(Conn& c, uint32_t ms) {
    // measured in nanoseconds: whole milliseconds at both ends could end the
    // wait almost a millisecond early
    const int64_t end = SteadyNs() + int64_t(ms) * 1000000;
    // The remaining time is polled in slices of at most 100 ms, for example 250 ms as 100, 100 and
    // 50. A remainder of 0.3 ms is rounded up to 1, so poll does not spin at 0. Arriving data is
    // read by Fill, and an EOF ends the wait early.
    for (int64_t now = SteadyNs(); now < end; now = SteadyNs()) {
        if (stop_) {
            EndConnection(c, "stopped", false);
            return false;
        }
        int64_t left = (end - now + 999999) / 1000000;  // rounded up
        pollfd p[2] = {{c.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(p, 2, int(std::min<int64_t>(left, 100)));
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Fill(c)) return false;
    }
    return true;
}

// Sends nothing more and waits for the service to close (or the peer to stop).
bool TSyncClientPeer::HoldUntilEnd(Conn& c, const char* what) {
    // Reports each batch of new bytes once. It always returns false, because it leaves only when
    // Fill has ended the connection.
    size_t seen = c.in.size();
    while (Fill(c)) {
        if (c.in.size() > seen) {
            Violation(std::string("connection ") + std::to_string(c.index) + ": bytes while " + what);
            seen = c.in.size();
        }
    }
    return false;
}

bool TSyncClientPeer::Write(Conn& c, const std::string& bytes, const ReplyScript* how) {
    // Example: 10 bytes, cutAfter 6, holdAfter 4: send 4, hold until Release, send 2, then close
    // as closed-mid-reply. A hold at or past the limit is ignored. Without a script the whole
    // string is sent.
    size_t limit = how ? std::min(how->cutAfter, bytes.size()) : bytes.size();
    uint32_t trickle = how ? how->trickleMs : 0;
    size_t hold = how && how->holdAfter < limit ? how->holdAfter : SIZE_MAX;
    size_t done = 0;
    bool heldOnce = false;
    while (done < limit) {
        if (done == hold && !heldOnce) {
            heldOnce = true;
            if (!HoldUntilReleased(c)) return false;
        }
        // Trickle sends one byte at a time. Otherwise the chunk runs up to the hold point, then to
        // the limit; after a partial send of 3 of 4 bytes it is 1.
        size_t chunk = trickle ? 1 : (done < hold ? std::min(hold, limit) : limit) - done;
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE.
        ssize_t n = ::send(c.fd, bytes.data() + done, chunk, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // the service does not read: wait for room, or for Stop
            if (stop_) {
                EndConnection(c, "stopped", false);
                return false;
            }
            pollfd p[2] = {{c.fd, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
            ::poll(p, 2, 100);
            continue;
        }
        if (n <= 0) {
            EndConnection(c, "write-failed", false);
            return false;
        }
        done += size_t(n);
        // Between trickled bytes Idle also reads what arrives, so an EOF from the service ends the
        // reply.
        if (trickle && done < limit && !Idle(c, trickle)) return false;
    }
    // limit is smaller than the reply only when a script with cutAfter was given, so how is set
    // here.
    if (limit < bytes.size()) {
        EndConnection(c, how->resetAfterCut ? "reset-mid-reply" : "closed-mid-reply", how->resetAfterCut);
        return false;
    }
    return true;
}

// Holds a reply half-written until Release(); false when the connection
// ended (or the peer stopped) meanwhile.
bool TSyncClientPeer::HoldUntilReleased(Conn& c) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Counted for WaitForHeld; the count is never reset, so any earlier hold satisfies it.
        ++repliesHeld_;
    }
    changed_.notify_all();
    Line("connection " + std::to_string(c.index) + " reply held");
    for (;;) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            // released_ is never cleared, so after one Release every later hold passes at once.
            if (released_) return true;
        }
        if (stop_) {
            EndConnection(c, "stopped", false);
            return false;
        }
        pollfd p[2] = {{c.fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(p, 2, 20);
        // While held, incoming bytes are read, so a close by the service ends the hold.
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Fill(c)) return false;
    }
}

void TSyncClientPeer::Release() {
    std::lock_guard<std::mutex> g(mutex_);
    released_ = true;
}

bool TSyncClientPeer::WaitForHeld(uint32_t timeoutMs) {
    return WaitFor(
        [this] {
            std::lock_guard<std::mutex> g(mutex_);
            return repliesHeld_ > 0;
        },
        timeoutMs);
}

// Parses the next frame from what has arrived, reading more while it is
// short; false (the connection ended) when it ends first or is malformed.
template <typename P>
bool TSyncClientPeer::TakeFrame(Conn& c, P&& parse) {
    // Each pass parses from the start of the buffer. On NeedMore more is read and the parse is
    // repeated; on Done only the consumed bytes are erased, and the rest stays for the next frame.
    for (;;) {
        size_t used = 0;
        std::string error;
        Parse r = parse(std::string_view(c.in), used, error);
        if (r == Parse::Malformed) {
            Violation("connection " + std::to_string(c.index) + ": " + error);
            EndConnection(c, "malformed", false);
            return false;
        }
        if (r == Parse::Done) {
            c.in.erase(0, used);
            return true;
        }
        if (!Fill(c)) return false;
    }
}

bool TSyncClientPeer::Opening(Conn& c) {
    OpeningScript s;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!openingQueue_.empty()) {
            s = std::move(openingQueue_.front());
            openingQueue_.pop_front();
        } else {
            // A copy, so opening_ keeps serving every later connection.
            s = opening_;
        }
    }
    if (s.mode == OpeningScript::SilentBeforeVersion) return HoldUntilEnd(c, "the version was held back");
    if (s.mode == OpeningScript::DelayVersion && !Idle(c, s.delayMs)) return false;
    // Anything received before the version means the service spoke before it heard the client.
    if (!c.in.empty()) Violation("connection " + std::to_string(c.index) + ": bytes before the version");
    if (!Write(c, EncodeVersion(s.version[0], s.version[1], s.version[2]))) return false;
    Update(c.index, [](ConnectionRecord& r) { r.versionSent = true; });
    if (s.mode == OpeningScript::CloseAfterVersion || s.mode == OpeningScript::ResetAfterVersion) {
        bool reset = s.mode == OpeningScript::ResetAfterVersion;
        EndConnection(c, reset ? "reset-after-version" : "closed-after-version", reset);
        return false;
    }

    std::string password;
    if (!TakeFrame(c, [&](std::string_view in, size_t& used, std::string& error) {
            return ParsePassword(in, password, used, error, maxLength_);
        }))
        return false;
    Update(c.index, [&](ConnectionRecord& r) {
        r.passwordRead = true;
        r.password = password;
    });
    Line("connection " + std::to_string(c.index) + " password len=" + std::to_string(password.size()));

    if (s.mode == OpeningScript::SilentAfterPassword) return HoldUntilEnd(c, "the answer was held back");
    if (s.mode == OpeningScript::RawAnswer) {
        if (!Write(c, s.raw)) return false;
        Update(c.index, [](ConnectionRecord& r) { r.answered = true; });
        return HoldUntilEnd(c, "a raw answer was given");
    }
    bool refuse = s.mode == OpeningScript::Refuse;
    std::string reason = s.reason;
    uint8_t answer = s.answer;
    // Only Accept and DelayVersion get here without a refusal; for them a password mismatch
    // becomes a refusal with a fixed reason and answer byte 0.
    if (!refuse && s.expectedPassword && *s.expectedPassword != password) {
        refuse = true;
        reason = "Wrong password";
        answer = 0;
    }
    if (refuse) {
        if (!Write(c, EncodeRefuse(reason, answer))) return false;
        Update(c.index, [](ConnectionRecord& r) { r.answered = true; });
        Line("connection " + std::to_string(c.index) + " refused: " + reason);
        // After the answer the client sends nothing more; the service is expected to close.
        return HoldUntilEnd(c, "the login was refused");
    }
    if (!Write(c, EncodeAccept())) return false;
    Update(c.index, [](ConnectionRecord& r) {
        r.answered = true;
        r.accepted = true;
    });

    int32_t id = 0;
    std::string ini;
    if (!TakeFrame(c, [&](std::string_view in, size_t& used, std::string& error) {
            return ParseOpeningTail(in, id, ini, used, error, maxLength_);
        }))
        return false;
    Update(c.index, [&](ConnectionRecord& r) {
        r.openingDone = true;
        r.syncSystemId = id;
        r.ini = ini;
    });
    Line("connection " + std::to_string(c.index) + " opened: sync system " + std::to_string(id) + ", " +
         std::to_string(ini.size()) + " bytes of configuration text");
    return true;
}

bool TSyncClientPeer::CommandLoop(Conn& c) {
    for (;;) {
        CommandFrame frame;
        if (!TakeFrame(c, [&](std::string_view in, size_t& used, std::string& error) {
                return ParseCommand(in, frame, used, error, maxLength_);
            }))
            return false;
        // A command after Quit is reported but still recorded and answered.
        if (c.quitSeen) {
            Violation("connection " + std::to_string(c.index) + ": command \"" + frame.name + "\" after Quit");
        }
        if (!c.awaiting.empty()) {
            Violation("connection " + std::to_string(c.index) + ": command \"" + frame.name +
                      "\" before the reply to \"" + c.awaiting + "\"");
            // Cleared so that one Silent reply yields at most one such violation.
            c.awaiting.clear();
        }
        CommandRecord rec;
        rec.connection = c.index;
        rec.atMs = NowMs();
        rec.name = frame.name;
        rec.marker = frame.marker;
        rec.seq = frame.seq;
        rec.params = frame.params;
        rec.raw = frame.raw;
        int expected = 0;
        {
            std::lock_guard<std::mutex> g(mutex_);
            records_[size_t(c.index - 1)].commands.push_back(rec);
            // lastSeq_ spans connections. Example: 7 expects 8, and 255 wraps to 1. The first
            // command ever is not checked, and a frame with sequence 0 sets lastSeq_ to 0, so the
            // frame after it is not checked either.
            if (lastSeq_ != 0) expected = lastSeq_ % 255 + 1;
            lastSeq_ = frame.seq;
        }
        changed_.notify_all();
        Line("connection " + std::to_string(c.index) + " command \"" + frame.name + "\" seq " +
             std::to_string(frame.seq) + ", " + std::to_string(frame.params.size()) + " parameter bytes");
        std::string where = "connection " + std::to_string(c.index) + ": \"" + frame.name + "\" ";
        if (frame.marker != 0) Violation(where + "marker byte " + std::to_string(frame.marker));
        if (frame.seq == 0) Violation(where + "sequence 0");
        else if (expected != 0 && frame.seq != expected)
            Violation(where + "sequence " + std::to_string(frame.seq) + ", expected " + std::to_string(expected));
        if (!KnownCommand(frame.name)) Violation(where + "unknown command");
        else if (frame.name != "Config" && !frame.params.empty())
            Violation(where + std::to_string(frame.params.size()) + " parameter bytes");
        if (!Answer(c, frame)) return false;
        // Set only after the reply is written, so Quit's own reply goes out as usual.
        if (frame.name == "Quit") c.quitSeen = true;
    }
}

// The reply data of a normal answer; a queued change list is used up only here.
std::string TSyncClientPeer::StepData(const CommandFrame& frame) {
    std::lock_guard<std::mutex> g(mutex_);
    // Read under the lock. Other names, such as "Quit" with a declared length, get empty data.
    if (frame.name == "SyncData")
        return EncodeSyncDataReply(syncData_.errorCount, syncData_.resultText, syncData_.messages);
    if (frame.name == "GetChangeInfo") {
        ChangeInfoAnswer a = changeInfo_;
        if (!changeInfoQueue_.empty()) {
            a = std::move(changeInfoQueue_.front());
            changeInfoQueue_.pop_front();
        }
        return EncodeChangeInfo(a.flag, a.records, a.actions);
    }
    // Without a configured reply the parameters are echoed back.
    if (frame.name == "Config") return configReply_ ? *configReply_ : frame.params;
    return std::string();
}

bool TSyncClientPeer::Answer(Conn& c, const CommandFrame& frame) {
    ReplyScript s;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto q = replyQueue_.find(frame.name);
        // An empty ReplyScript means Normal, with no delay.
        if (q != replyQueue_.end() && !q->second.empty()) {
            s = std::move(q->second.front());
            q->second.pop_front();
        } else if (auto it = replies_.find(frame.name); it != replies_.end()) {
            s = it->second;
        }
    }
    if (s.delayMs && !Idle(c, s.delayMs)) return false;
    // Wraps in uint8_t: sequence 255 with seqDelta 1 gives 0.
    uint8_t seq = uint8_t(frame.seq + s.seqDelta);
    std::string bytes;
    // Foreign replies carry ForeignSeq, for example 8 for sequence 7 or 1 for 255.
    for (uint8_t kind : s.foreignKinds) bytes += ForeignReply(ForeignSeq(frame.seq), kind);
    switch (s.mode) {
        case ReplyScript::Silent:
            // Any foreign bytes composed above are dropped; the next command reports the missing
            // reply.
            c.awaiting = frame.name;
            Line("connection " + std::to_string(c.index) + " no reply to \"" + frame.name + "\"");
            return true;
        case ReplyScript::Close:
            EndConnection(c, "closed-instead-of-reply", false);
            return false;
        case ReplyScript::Reset:
            EndConnection(c, "reset-instead-of-reply", true);
            return false;
        case ReplyScript::Raw:
            bytes += s.raw;
            break;
        case ReplyScript::Kind:
            bytes += EncodeReplyKind(seq, s.kind);
            break;
        case ReplyScript::Error:
            bytes += EncodeReplyError(seq, s.text);
            break;
        case ReplyScript::Normal:
            // With build set, Normal adds nothing here; the build output below replaces every
            // composed byte, foreign replies included, in any mode that reaches it.
            if (s.build) break;
            if (!s.data && !KnownCommand(frame.name)) {
                bytes += EncodeReplyError(seq, "Unknown command: " + frame.name);
            } else if (!s.data && !s.declaredLength && frame.name == "Quit") {
                bytes += EncodeReplyNone(seq);
            } else {
                std::string data = s.data ? *s.data : StepData(frame);
                // A declaredLength goes into the head regardless of the data that actually
                // follows.
                bytes += EncodeReplyDataHead(seq, s.declaredLength.value_or(int32_t(data.size()))) + data;
            }
            break;
    }
    if (s.build) bytes = s.build(frame.seq);
    // The script is passed along so that trickle, cut and hold also apply to scripted replies.
    return Write(c, bytes, &s);
}

}  // namespace vorlak::syncpeer
