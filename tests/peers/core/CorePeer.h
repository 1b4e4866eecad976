// A simulated core service on a real loopback socket. It takes one service
// connection at a time (a reconnecting service gets the next one), answers
// the login and the service's commands by a script, pushes batches of
// commands and events whenever a test asks, pairs every "ReturnCommand"
// with the oldest pushed command still unanswered on that connection, and
// keeps a log of every frame. On demand it plays a faulty core: it resets
// the connection right after a chosen frame (what the service wrote after
// that frame is never read), it is slow to take in frames of a chosen name,
// and it keeps its object list up to date from the service's changes, as a
// core does, so a service that logs in again is given what the core really
// received.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreFrames.h"
#include "testutil/Loopback.h"

namespace vorlak::corepeer {

struct LoginPolicy {
    enum Mode { Accept, Refuse, Silent, CloseAbruptly };
    Mode mode = Accept;
    std::string ini;              // Accept: the configuration text
    std::string message;          // Refuse: the refusal text ("NonFatal:" marks a retry)
    std::string expectedPassword; // non-empty: a different password is refused
};

// How the core answers one command.
struct ReplyPolicy {
    enum Mode {
        Immediate,     // reply at once
        Late,          // reply delayMs after the command arrived
        Never,         // no reply
        Error,         // error reply with errorText
        Raw,           // write raw instead of a reply (garbage, huge lengths, ...)
        CloseAbruptly, // reset the connection instead of replying
        HalfThenClose, // write half of the reply, then close
    };
    Mode mode = Immediate;
    uint32_t delayMs = 0;
    bool withData = false;  // Immediate/Late: kind 1 with data, else kind 0
    std::string data;
    std::string errorText;
    std::string raw;
    bool closeAfter = false;  // Raw: close the connection once raw is written
    // Static helpers
    static ReplyPolicy Data(std::string bytes) {
        ReplyPolicy p;
        p.withData = true;
        p.data = std::move(bytes);
        return p;
    }
    static ReplyPolicy Fail(std::string text) {
        ReplyPolicy p;
        p.mode = Error;
        p.errorText = std::move(text);
        return p;
    }
    static ReplyPolicy After(uint32_t ms) {
        ReplyPolicy p;
        p.mode = Late;
        p.delayMs = ms;
        return p;
    }
    static ReplyPolicy None() {
        ReplyPolicy p;
        p.mode = Never;
        return p;
    }
};

struct LoggedFrame {
    int connection = 0;     // 1 for the first connection the peer accepted
    uint32_t tick = 0;      // GetTickCount() when seen or sent
    bool incoming = true;   // false: a frame the peer sent
    std::string kind;       // "login", "command", "event", "reply", "batch", "login-reply", "raw",
                            // "drop" (the peer reset the connection after the frame named)
    std::string name;       // command or event name (real name of a forwarded command); for "login" the version
    uint8_t seq = 0;        // commands and replies; for "login" the service number
    uint8_t target = 0;     // forwarded commands
    std::string payload;    // parameters / data (never the login password)
};

struct ReturnRecord {
    int connection = 0;
    std::string commandName;  // the pushed command it answers
    int64_t userId = 0;
    CommandResult result;
};

class TCorePeer {
public:
    TCorePeer();
    ~TCorePeer();
    TCorePeer(const TCorePeer&) = delete;
    TCorePeer& operator=(const TCorePeer&) = delete;

    void Start(uint16_t port = 0);  // 127.0.0.1; 0 = a free port
    void Stop();
    uint16_t Port() const { return port_; }

    // ---- script (any time) ----
    void SetLogin(LoginPolicy policy);
    // The "GetSysObjects" reply data: Int32 count and the list actions, as the test builds them.
    void SetObjects(std::string replyData);
    // Answer for commands of this name (forwarded ones by their real name).
    void SetReply(const std::string& name, ReplyPolicy policy);
    void ClearReply(const std::string& name);
    // Decides the answer to any command before the table (return true to use
    // the policy it fills); runs on the peer's thread.
    void SetCommandHook(std::function<bool(const ServiceFrame&, ReplyPolicy&)> hook);
    // Largest length the peer accepts in a frame from the service.
    void SetMaxLength(size_t max) { maxLength_ = max; }
    // The "GetSysObjects" reply follows the list actions the service sends
    // ("SysObjectConfig" events, "SetSysObjects"): 1 and 4 replace or add the
    // object by id, 6 removes it. The list set by SetObjects is the start.
    void KeepObjects(bool keep);
    // The "GetSysObjects" reply data as it stands now.
    std::string Objects();
    // Once 'count' more service frames named 'name' (any name when empty)
    // have been read, the connection is reset at once: that frame is logged
    // but not answered, and nothing after it is read. One-shot.
    void DropAfter(const std::string& name, size_t count);
    bool DropPending();
    // Before the peer takes in a frame named 'name' it waits ms (a slow
    // core); everything the service sent after it waits too. 0 ends it,
    // a wait under way included.
    void Hold(const std::string& name, uint32_t ms);

    // ---- acting on the current connection ----
    bool PushBatch(const std::vector<PushItem>& items);
    bool PushCommand(uint8_t sender, int64_t userId, const std::string& name, const std::string& params);
    bool PushEvent(uint8_t sender, const std::string& name, const std::string& data);
    bool PushCoreQuit(const std::string& reason, bool flag, uint8_t sender = 0);
    bool SendRaw(const std::string& bytes);  // garbage, cut frames, huge lengths
    void CloseAbruptly();                    // reset
    void CloseGracefully();
    // Resets the connection and refuses every login from now on with 'message' (until SetLogin
    // says otherwise); true once the service has connected again (it noticed the drop).
    bool DropRefusingLogins(const std::string& message, uint32_t timeoutMs = 30000);

    // ---- observation ----
    std::vector<LoggedFrame> Log();
    std::vector<LoggedFrame> Frames(const std::string& name);  // incoming command/event frames of that name
    size_t CountFrames(const std::string& name);
    std::vector<ReturnRecord> Returns();
    std::vector<std::string> Violations();  // protocol faults of the service
    size_t PendingPushed();                 // pushed commands not yet answered on this connection
    size_t UnansweredAtClose();             // pushed commands a closed connection left unanswered
    int Connections() const { return connections_; }
    bool Connected() const { return fd_ >= 0; }
    std::vector<LoginRequest> Logins();     // with their passwords (never in the log)
    std::vector<std::pair<uint8_t, std::string>> Subscriptions();
    std::string LastSetSysObjects();
    // Off by default: every byte of the frames the service sends after its
    // login, as they arrived, kept per connection (1 for the first).
    void CaptureBytes(bool on) { capture_ = on; }
    std::string CapturedBytes(int connection);
    // Waits until pred() holds (checked on every change and every 10 ms).
    bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs = 30000);
    bool WaitForFrames(const std::string& name, size_t count, uint32_t timeoutMs = 30000);
    // Waits until no connection is open: the last one was read to its end, so
    // everything the service sent before it closed is logged.
    bool WaitClosed(uint32_t timeoutMs = 30000);
    // Called for every logged frame (the core_peer program prints them).
    std::function<void(const LoggedFrame&)> OnFrame;

private:
    void Run();
    void Serve(int fd, int connection);
    // arrived: the tick at which the command was read, before it was logged,
    // so that a test that sees the command logged knows its delay has begun.
    bool HandleCommand(int fd, int connection, const ServiceFrame& frame, uint32_t arrived);
    bool Reply(int fd, int connection, const ServiceFrame& frame, const ReplyPolicy& policy, bool defaultData,
               const std::string& defaultBytes, uint32_t arrived);
    bool WriteLocked(int fd, const std::string& bytes);
    void AddLog(LoggedFrame frame);
    void Violation(const std::string& text);
    // Sleeps until ms have passed since start; false at a stop.
    bool SleepUnlessStopped(uint32_t ms, uint32_t start);
    void Notify();

    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::optional<testutil::TReservedPort> reserved_;  // from the first start until destroyed
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::atomic<int> fd_{-1};
    bool loggedIn_ = false;  // the current connection's login was accepted; under writeMutex_
    std::atomic<int> connections_{0};
    std::atomic<size_t> maxLength_{64 * 1024 * 1024};
    std::atomic<bool> capture_{false};
    std::map<int, std::string> captured_;  // mutex_

    std::mutex writeMutex_;  // one writer on the socket at a time
    std::mutex mutex_;       // everything below
    std::condition_variable changed_;
    LoginPolicy login_;
    std::string objects_{std::string(4, '\0')};
    std::map<std::string, ReplyPolicy> replies_;
    std::function<bool(const ServiceFrame&, ReplyPolicy&)> hook_;
    std::vector<LoggedFrame> log_;
    std::vector<ReturnRecord> returns_;
    std::vector<std::string> violations_;
    std::deque<PushItem> pending_;
    size_t unansweredAtClose_ = 0;
    std::vector<LoginRequest> logins_;
    std::vector<std::pair<uint8_t, std::string>> subscriptions_;
    std::string lastSetSysObjects_;
    bool keepObjects_ = false;
    std::map<int32_t, std::string> kept_;  // id -> [4][form], while keepObjects_
    std::string dropName_;
    size_t dropLeft_ = 0;  // 0: no drop armed
    std::map<std::string, uint32_t> holds_;
};

}  // namespace vorlak::corepeer
