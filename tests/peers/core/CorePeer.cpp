#include "CorePeer.h"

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

#include "Foundation/Utilities.h"

namespace vorlak::corepeer {

TCorePeer::TCorePeer() = default;

TCorePeer::~TCorePeer() { Stop(); }

void TCorePeer::Start(uint16_t port) {
    if (thread_.joinable()) return;
    // The port stays held from one start to the next stop and beyond, so a
    // service tried against a stopped core is refused, never answered by a
    // listener of another test that took the port meanwhile.
    if (!reserved_ || port != reserved_->Port()) reserved_.emplace(port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = testutil::LoopbackAddress(reserved_->Port());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        ::close(fd);
        throw std::runtime_error("core peer: cannot listen");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd);
        throw std::runtime_error("core peer: pipe");
    }
    listenFd_ = fd;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
}

void TCorePeer::Stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
    thread_.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listenFd_ = wake_[0] = wake_[1] = -1;
}

// ---- script ----------------------------------------------------------------

void TCorePeer::SetLogin(LoginPolicy policy) {
    std::lock_guard<std::mutex> g(mutex_);
    login_ = std::move(policy);
}

namespace {

uint32_t ReadU32(std::string_view b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
           uint32_t(uint8_t(b[at + 3])) << 24;
}

std::string U32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[size_t(i)] = char(uint8_t(v >> (8 * i)));
    return s;
}

// One list action at the start of 'bytes': its action byte, the object id and
// its whole length; false when it is cut short or of an unknown action.
bool ScanListAction(std::string_view bytes, uint8_t& action, int32_t& id, size_t& size) {
    if (bytes.size() < 5) return false;
    action = uint8_t(bytes[0]);
    id = int32_t(ReadU32(bytes, 1));
    if (action == 6) {
        size = 5;
        return true;
    }
    if ((action != 1 && action != 4) || bytes.size() < 9) return false;
    int32_t rest = int32_t(ReadU32(bytes, 5));
    if (rest < 0 || size_t(rest) > bytes.size() - 9) return false;
    size = 9 + size_t(rest);
    return true;
}

// Applies the list actions of 'bytes' to 'objects' (1 and 4 put the form, 6 removes).
void ApplyListActions(std::string_view bytes, std::map<int32_t, std::string>& objects) {
    while (!bytes.empty()) {
        uint8_t action = 0;
        int32_t id = 0;
        size_t size = 0;
        if (!ScanListAction(bytes, action, id, size)) return;
        if (action == 6)
            objects.erase(id);
        else
            objects[id] = "\x04" + std::string(bytes.substr(1, size - 1));
        bytes.remove_prefix(size);
    }
}

}  // namespace

void TCorePeer::SetObjects(std::string replyData) {
    std::lock_guard<std::mutex> g(mutex_);
    objects_ = std::move(replyData);
    if (keepObjects_) {
        kept_.clear();
        if (objects_.size() >= 4) ApplyListActions(std::string_view(objects_).substr(4), kept_);
    }
}

void TCorePeer::KeepObjects(bool keep) {
    std::lock_guard<std::mutex> g(mutex_);
    keepObjects_ = keep;
    kept_.clear();
    if (keep && objects_.size() >= 4) ApplyListActions(std::string_view(objects_).substr(4), kept_);
}

std::string TCorePeer::Objects() {
    std::lock_guard<std::mutex> g(mutex_);
    if (!keepObjects_) return objects_;
    std::string out = U32(uint32_t(kept_.size()));
    for (const auto& [id, action] : kept_) out += action;
    return out;
}

void TCorePeer::DropAfter(const std::string& name, size_t count) {
    std::lock_guard<std::mutex> g(mutex_);
    dropName_ = name;
    dropLeft_ = count;
}

bool TCorePeer::DropPending() {
    std::lock_guard<std::mutex> g(mutex_);
    return dropLeft_ > 0;
}

void TCorePeer::Hold(const std::string& name, uint32_t ms) {
    std::lock_guard<std::mutex> g(mutex_);
    if (ms == 0)
        holds_.erase(name);
    else
        holds_[name] = ms;
}

void TCorePeer::SetReply(const std::string& name, ReplyPolicy policy) {
    std::lock_guard<std::mutex> g(mutex_);
    replies_[name] = std::move(policy);
}

void TCorePeer::SetCommandHook(std::function<bool(const ServiceFrame&, ReplyPolicy&)> hook) {
    std::lock_guard<std::mutex> g(mutex_);
    hook_ = std::move(hook);
}

void TCorePeer::ClearReply(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    replies_.erase(name);
}

// ---- acting ----------------------------------------------------------------

bool TCorePeer::WriteLocked(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

bool TCorePeer::PushBatch(const std::vector<PushItem>& items) {
    std::lock_guard<std::mutex> w(writeMutex_);
    int fd = fd_;
    // as the core does, nothing is pushed to a service before its login is accepted
    if (fd < 0 || !loggedIn_) return false;
    int connection = connections_;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& item : items)
            if (item.isCommand) pending_.push_back(item);
    }
    bool ok = WriteLocked(fd, EncodeBatch(items));
    for (const auto& item : items) {
        LoggedFrame f;
        f.connection = connection;
        f.incoming = false;
        f.kind = item.isCommand ? "batch-command" : "batch-event";
        f.name = item.name;
        f.payload = item.data;
        AddLog(std::move(f));
    }
    return ok;
}

bool TCorePeer::PushCommand(uint8_t sender, int64_t userId, const std::string& name, const std::string& params) {
    PushItem item;
    item.isCommand = true;
    item.sender = sender;
    item.userId = userId;
    item.name = name;
    item.data = params;
    return PushBatch({item});
}

bool TCorePeer::PushEvent(uint8_t sender, const std::string& name, const std::string& data) {
    PushItem item;
    item.sender = sender;
    item.name = name;
    item.data = data;
    return PushBatch({item});
}

bool TCorePeer::PushCoreQuit(const std::string& reason, bool flag, uint8_t sender) {
    return PushBatch({MakeCoreQuit(reason, flag, sender)});
}

bool TCorePeer::SendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> w(writeMutex_);
    int fd = fd_;
    if (fd < 0) return false;
    LoggedFrame f;
    f.connection = connections_;
    f.incoming = false;
    f.kind = "raw";
    f.payload = bytes;
    AddLog(std::move(f));
    return WriteLocked(fd, bytes);
}

void TCorePeer::CloseAbruptly() {
    std::lock_guard<std::mutex> w(writeMutex_);
    int fd = fd_;
    if (fd < 0) return;
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::shutdown(fd, SHUT_RD);  // the serving thread sees the end and closes (a reset, by the linger)
}

bool TCorePeer::DropRefusingLogins(const std::string& message, uint32_t timeoutMs) {
    LoginPolicy refuse;
    refuse.mode = LoginPolicy::Refuse;
    refuse.message = message;
    SetLogin(refuse);
    const int before = connections_;
    CloseAbruptly();
    return WaitFor([&] { return connections_ > before; }, timeoutMs);
}

void TCorePeer::CloseGracefully() {
    std::lock_guard<std::mutex> w(writeMutex_);
    int fd = fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// ---- observation -----------------------------------------------------------

void TCorePeer::Notify() { changed_.notify_all(); }

void TCorePeer::AddLog(LoggedFrame frame) {
    frame.tick = GetTickCount();
    std::function<void(const LoggedFrame&)> cb;
    {
        std::lock_guard<std::mutex> g(mutex_);
        log_.push_back(frame);
        cb = OnFrame;
    }
    Notify();
    if (cb) cb(frame);
}

void TCorePeer::Violation(const std::string& text) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        violations_.push_back(text);
    }
    Notify();
}

std::vector<LoggedFrame> TCorePeer::Log() {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
}

std::vector<LoggedFrame> TCorePeer::Frames(const std::string& name) {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<LoggedFrame> out;
    for (const auto& f : log_)
        if (f.incoming && f.name == name && (f.kind == "command" || f.kind == "event")) out.push_back(f);
    return out;
}

size_t TCorePeer::CountFrames(const std::string& name) { return Frames(name).size(); }

std::vector<ReturnRecord> TCorePeer::Returns() {
    std::lock_guard<std::mutex> g(mutex_);
    return returns_;
}

std::vector<std::string> TCorePeer::Violations() {
    std::lock_guard<std::mutex> g(mutex_);
    return violations_;
}

size_t TCorePeer::PendingPushed() {
    std::lock_guard<std::mutex> g(mutex_);
    return pending_.size();
}

size_t TCorePeer::UnansweredAtClose() {
    std::lock_guard<std::mutex> g(mutex_);
    return unansweredAtClose_;
}

std::vector<LoginRequest> TCorePeer::Logins() {
    std::lock_guard<std::mutex> g(mutex_);
    return logins_;
}

std::vector<std::pair<uint8_t, std::string>> TCorePeer::Subscriptions() {
    std::lock_guard<std::mutex> g(mutex_);
    return subscriptions_;
}

std::string TCorePeer::CapturedBytes(int connection) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = captured_.find(connection);
    return it == captured_.end() ? std::string() : it->second;
}

std::string TCorePeer::LastSetSysObjects() {
    std::lock_guard<std::mutex> g(mutex_);
    return lastSetSysObjects_;
}

bool TCorePeer::WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs) {
    uint32_t start = GetTickCount();
    for (;;) {
        if (pred()) return true;
        if (TimeElapsed(start, timeoutMs)) return false;
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait_for(g, std::chrono::milliseconds(10));
    }
}

bool TCorePeer::WaitForFrames(const std::string& name, size_t count, uint32_t timeoutMs) {
    return WaitFor([&] { return CountFrames(name) >= count; }, timeoutMs);
}

bool TCorePeer::WaitClosed(uint32_t timeoutMs) { return WaitFor([this] { return !Connected(); }, timeoutMs); }

bool TCorePeer::SleepUnlessStopped(uint32_t ms, uint32_t start) {
    while (!TimeElapsed(start, ms)) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(5, ms)));
    }
    return !stop_;
}

// ---- serving ---------------------------------------------------------------

void TCorePeer::Run() {
    SetThreadName("Core peer");
    while (!stop_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, 200) <= 0 || !(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int connection = ++connections_;
        {
            std::lock_guard<std::mutex> w(writeMutex_);
            fd_ = fd;
        }
        Notify();
        Serve(fd, connection);
        {
            std::lock_guard<std::mutex> w(writeMutex_);
            fd_ = -1;
            loggedIn_ = false;
            ::close(fd);
        }
        {
            std::lock_guard<std::mutex> g(mutex_);
            unansweredAtClose_ += pending_.size();
            pending_.clear();
        }
        Notify();
    }
}

void TCorePeer::Serve(int fd, int connection) {
    std::string in;
    bool loggedIn = false;
    for (;;) {
        // take every complete frame first
        for (;;) {
            size_t consumed = 0;
            std::string error;
            if (!loggedIn) {
                LoginRequest login;
                ParseResult r = ParseLogin(in, login, consumed, error, maxLength_);
                if (r == ParseResult::NeedMore) break;
                if (r == ParseResult::Malformed) {
                    Violation("malformed login: " + error);
                    return;
                }
                in.erase(0, consumed);
                LoggedFrame f;
                f.connection = connection;
                f.kind = "login";
                f.seq = login.serviceId;
                f.name = login.version;  // the password stays out of the log
                AddLog(f);
                LoginPolicy policy;
                {
                    std::lock_guard<std::mutex> g(mutex_);
                    logins_.push_back(login);
                    policy = login_;
                }
                std::string reply;
                if (policy.mode == LoginPolicy::Accept) {
                    if (!policy.expectedPassword.empty() && login.password != policy.expectedPassword)
                        reply = EncodeLoginRefuse("Invalid password");
                    else
                        reply = EncodeLoginAccept(policy.ini), loggedIn = true;
                } else if (policy.mode == LoginPolicy::Refuse) {
                    reply = EncodeLoginRefuse(policy.message);
                } else if (policy.mode == LoginPolicy::CloseAbruptly) {
                    linger l{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                    return;
                }
                if (!reply.empty()) {
                    LoggedFrame out;
                    out.connection = connection;
                    out.incoming = false;
                    out.kind = "login-reply";
                    out.payload = reply;
                    AddLog(out);
                    std::lock_guard<std::mutex> w(writeMutex_);
                    if (!WriteLocked(fd, reply)) return;
                    loggedIn_ = loggedIn;  // pushes may follow the accepted login's reply
                }
                continue;
            }
            ServiceFrame frame;
            ParseResult r = ParseServiceFrame(in, frame, consumed, error, maxLength_);
            if (r == ParseResult::NeedMore) break;
            if (r == ParseResult::Malformed) {
                Violation("malformed frame: " + error);
                return;
            }
            if (capture_) {
                std::lock_guard<std::mutex> g(mutex_);
                captured_[connection].append(in, 0, consumed);
            }
            in.erase(0, consumed);
            uint32_t hold = 0;
            {
                std::lock_guard<std::mutex> g(mutex_);
                auto it = holds_.find(frame.CommandName());
                if (it != holds_.end()) hold = it->second;
            }
            if (hold > 0) {
                // Lifting the hold (Hold(name, 0)) ends a wait under way as well.
                const uint32_t start = GetTickCount();
                bool held = true;
                while (held && !TimeElapsed(start, hold)) {
                    if (stop_) return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint32_t>(5, hold)));
                    std::lock_guard<std::mutex> g(mutex_);
                    held = holds_.count(frame.CommandName()) > 0;
                }
                if (stop_) return;
            }
            const uint32_t arrived = GetTickCount();
            LoggedFrame f;
            f.connection = connection;
            f.kind = frame.isCommand ? "command" : "event";
            f.name = frame.CommandName();
            f.seq = frame.seq;
            f.target = frame.target;
            f.payload = frame.forwarded ? frame.realParams : frame.payload;
            bool drop = false;
            {
                std::lock_guard<std::mutex> g(mutex_);
                // An event the core read is an event it took in.
                if (keepObjects_ && !frame.isCommand && !frame.forwarded && frame.name == "SysObjectConfig")
                    ApplyListActions(frame.payload, kept_);
                if (dropLeft_ > 0 && (dropName_.empty() || dropName_ == f.name)) drop = --dropLeft_ == 0;
            }
            AddLog(f);
            if (drop) {
                // Reset at once: the frame stays unanswered and nothing after it is read.
                LoggedFrame d;
                d.connection = connection;
                d.incoming = false;
                d.kind = "drop";
                d.name = f.name;
                AddLog(d);
                linger l{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                return;
            }
            if (frame.isCommand && !HandleCommand(fd, connection, frame, arrived)) return;
        }
        if (stop_) return;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        int n = ::poll(p, 2, 100);
        if (stop_) return;
        if (n <= 0 || !(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[65536];
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
            if (!in.empty()) {
                LoggedFrame f;
                f.connection = connection;
                f.kind = "cut";
                f.payload = in;
                AddLog(f);
            }
            return;
        }
        in.append(buf, size_t(got));
    }
}

bool TCorePeer::HandleCommand(int fd, int connection, const ServiceFrame& frame, uint32_t arrived) {
    const std::string& name = frame.CommandName();
    ReplyPolicy policy;
    bool defaultData = false;
    std::string defaultBytes;
    std::function<bool(const ServiceFrame&, ReplyPolicy&)> hook;
    {
        std::lock_guard<std::mutex> g(mutex_);
        hook = hook_;
    }
    bool hooked = hook && hook(frame, policy);
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto it = replies_.find(name);
        if (!hooked && it != replies_.end()) policy = it->second;
        if (!frame.forwarded) {
            if (name == "GetSysObjects") {
                defaultData = true;
                if (keepObjects_) {
                    defaultBytes = U32(uint32_t(kept_.size()));
                    for (const auto& [id, action] : kept_) defaultBytes += action;
                } else {
                    defaultBytes = objects_;
                }
            } else if (name == "SetSysObjects") {
                lastSetSysObjects_ = frame.payload;
                if (keepObjects_ && frame.payload.size() >= 4)
                    ApplyListActions(std::string_view(frame.payload).substr(4), kept_);
            }
        }
    }
    if (!frame.forwarded && name == "ReturnCommand") {
        CommandResult result;
        std::string error;
        if (!ParseReturnCommand(frame.payload, result, error)) {
            Violation("ReturnCommand: " + error);
        } else {
            std::lock_guard<std::mutex> g(mutex_);
            if (pending_.empty()) {
                violations_.push_back("ReturnCommand without a pushed command");
            } else {
                ReturnRecord rec;
                rec.connection = connection;
                rec.commandName = pending_.front().name;
                rec.userId = pending_.front().userId;
                rec.result = std::move(result);
                pending_.pop_front();
                returns_.push_back(std::move(rec));
            }
        }
        Notify();
    } else if (!frame.forwarded && name == "RegisterForEvents") {
        std::vector<std::pair<uint8_t, std::string>> pairs;
        std::string error;
        if (!ParseRegisterForEvents(frame.payload, pairs, error)) Violation("RegisterForEvents: " + error);
        std::lock_guard<std::mutex> g(mutex_);
        subscriptions_ = std::move(pairs);
    }
    return Reply(fd, connection, frame, policy, defaultData, defaultBytes, arrived);
}

bool TCorePeer::Reply(int fd, int connection, const ServiceFrame& frame, const ReplyPolicy& policy,
                      bool defaultData, const std::string& defaultBytes, uint32_t arrived) {
    std::string bytes;
    switch (policy.mode) {
        case ReplyPolicy::Never:
            return true;
        case ReplyPolicy::CloseAbruptly: {
            linger l{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            return false;
        }
        case ReplyPolicy::Raw:
            bytes = policy.raw;
            break;
        case ReplyPolicy::Error:
            bytes = EncodeReplyError(frame.seq, policy.errorText);
            break;
        case ReplyPolicy::Late:
            if (!SleepUnlessStopped(policy.delayMs, arrived)) return false;
            [[fallthrough]];
        case ReplyPolicy::Immediate:
        case ReplyPolicy::HalfThenClose:
            if (policy.withData) bytes = EncodeReplyData(frame.seq, policy.data);
            else if (defaultData) bytes = EncodeReplyData(frame.seq, defaultBytes);
            else bytes = EncodeReplyNone(frame.seq);
            break;
    }
    if (policy.mode == ReplyPolicy::HalfThenClose) bytes.resize(bytes.size() / 2);
    LoggedFrame out;
    out.connection = connection;
    out.incoming = false;
    out.kind = policy.mode == ReplyPolicy::Raw ? "raw" : "reply";
    out.name = frame.CommandName();
    out.seq = frame.seq;
    out.payload = bytes;
    AddLog(out);
    std::lock_guard<std::mutex> w(writeMutex_);
    if (!WriteLocked(fd, bytes)) return false;
    return policy.mode != ReplyPolicy::HalfThenClose && !(policy.mode == ReplyPolicy::Raw && policy.closeAfter);
}

}  // namespace vorlak::corepeer
