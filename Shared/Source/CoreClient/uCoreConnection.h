// The core polling thread: one per process. It waits for the database, connects
// to the core, logs in, has the object list loaded, registers for events, then
// polls the connection: it takes in the batches the core pushes, sends what
// the service queued (one command at a time, each waiting for its reply),
// keeps the connection alive, and after any failure closes the connection and
// starts over, until it is stopped or meets an error it does not retry.
//
// Locks, in the order they may be taken: the TCP client's lock (socket; held
// by this thread for a connect attempt, a poll pass and a disconnect), then
// the outgoing-queue lock or the incoming lock (each held only briefly, never
// while a handler runs or a frame is written), then the done lock (senders'
// wake-up; a leaf). The quit lock (the reason of a "CoreQuit") is a leaf,
// taken also under the incoming lock.
//
// Waits for a core reply end at a stop: WaitStop and EndWaits end every one
// (the sender gets the silent abort), so no thread that waits for the core
// can hold up a stop that joins it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient/ClientProtocol.h"
#include "Foundation/ConnectionProtocol.h"
#include "Foundation/TcpConnection.h"

namespace vorlak {

// Timings of the connection. The defaults are the service's; tests scale them.
struct TCoreTimings {
    uint32_t KeepaliveIdle = 30000;     // "Keepalive" after more than this without a written command
    uint32_t KeepaliveTimeout = 20000;  // its reply must come within this, counted from its write
    uint32_t RetryShort = 10000;        // retry interval after failed attempts 1 to 5 of a cycle
    uint32_t RetryLong = 60000;         // from the 6th failed attempt on
    uint32_t LostDelayBase = 10000;     // first attempt after a lost connection: base + step * 0..9
    uint32_t LostDelayStep = 1000;
    uint32_t Slice = 50;                // sleeps while waiting for the retry time, the database, a reply
    int32_t ConnectTimeout = 5000;      // TCP connect
    uint32_t FrameTimeout = 20000;      // a frame that has begun must go on arriving within this
    int32_t LoginTimeout = 20000;       // each wait for the bytes of the login reply
    int32_t WriteTimeout = 20000;       // a write the core does not take in
    uint32_t StopGrace = 5000;          // WaitStop: then the socket is aborted to free the thread
    int32_t MaxConfig = 16 * 1024 * 1024;  // longest configuration text of a login reply
};

enum TCoreState : uint8_t {
    csDisconnected = 0,
    csConnecting = 1,
    csTcpConnected = 2,
    csLoggingIn = 3,
    csLoading = 4,
    csOnline = 5,
};

class TCoreConnection {
public:
    // The TCP client stays the caller's.
    explicit TCoreConnection(TVorLakTCPClient* client);
    ~TCoreConnection();
    TCoreConnection(const TCoreConnection&) = delete;
    TCoreConnection& operator=(const TCoreConnection&) = delete;

    // ---- settings (set before Start) ----------------------------------------------
    uint32_t PollWait = 300;
    bool RegisterEventsOnline = false;
    std::string Host;
    uint16_t Port = 0;
    TCoreTimings Timings;
    TFrameLimits Limits;
    // A whole number from 0 to 9 for the delay after a lost connection.
    std::function<int()> RandomDigit;

    // Callbacks (polling thread unless noted).
    std::function<bool()> OnCanConnect;                      // unassigned: True
    std::function<bool(TConnectionProtocol& protocol)> OnLogin;
    std::function<bool()> OnConnected;                       // unassigned: True
    std::function<void(const std::exception* cause)> OnDisconnected;
    std::function<void(pVorCommand)> OnCommandBefore;        // service thread
    std::function<void(pVorCommand)> OnCommandAfter;         // service thread
    std::function<void(const std::string& name)> OnCommandStart;
    std::function<void()> OnCommandEnd;

    // ---- life ---------------------------------------------------------------------
    void Start();
    // Asks the thread to end and waits for it; a core that does not let the
    // thread finish within Timings.StopGrace has its socket aborted.
    void WaitStop();
    bool Terminated() const { return terminated_.load(); }

    uint8_t State() const { return state_.load(); }
    bool IsOnline() const { return state_.load() == csOnline; }
    // The connection count: 1 for the first connect attempt, +1 for each further one.
    uint64_t Session() const { return session_.load(); }

    uint32_t RetryInterval() const { return retryInterval_.load(); }
    void SetRetryInterval(uint32_t value) { retryInterval_.store(value); }
    int32_t FailedAttempts() const { return failedAttempts_.load(); }

    // ---- handlers (service thread, before Start or while registering) ---------------
    void RegisterCommand(const std::string& name, TVorCommandEvent handler, uint64_t key = 0);
    void RegisterEvent(const std::string& name, uint8_t sender, TVorEventEvent handler, uint64_t key = 0);

    // ---- outgoing (any thread) --------------------------------------------------------
    // Queues a command or an event; raises EDisplayError "Neprisijungta!" while
    // not logged in (an event is then freed). From the polling thread itself
    // the queue is written at once.
    // The queue owns an event (it is freed once written or dropped); a command
    // stays its sender's, who waits until it is Done.
    void Enqueue(TServiceBaseAction* action);
    // Takes a command out of the queue when it is still there (its sender gives up).
    bool Dequeue(TServiceCommand* command);
    // Wakes the senders that wait for their commands.
    void NotifyDone();
    // Waits up to ms for a command to be done (woken early when any is).
    void WaitDone(TServiceCommand* command, uint32_t ms);
    // The sender's wait for its queued command to be done; OnReplyWait runs
    // on the sender's thread every 10 ms of it.
    void AwaitReply(TServiceCommand* command);
    // For a stop (any thread, while the object exists; only the queue's and
    // the done lock are taken): every command waiting for a core reply,
    // queued or written, ends with the silent abort; commands queued later
    // are refused with it at once. Events still go out until the connection
    // closes.
    void EndWaits();
    bool WaitsEnded() const { return waitsEnded_.load(); }
    // Called every 10 ms on the thread of a sender that waits for a reply
    // (set before Start; it must not block).
    std::function<void()> OnReplyWait;

    // ---- incoming (service thread) ----------------------------------------------------
    // Hands the queued events, then the queued commands, to their handlers.
    void ProcessIncoming();
    pVorCommand CurrentCommand() const { return currentCommand_.load(); }
    size_t IncomingCommandCount();
    size_t IncomingEventCount();

    // CoreQuit state (written on the service thread once "CoreQuit" has been
    // dispatched, when its connection has not ended meanwhile).
    bool CoreQuitReceived() const { return coreQuitReceived_.load(); }
    std::string CoreQuitReason();

    bool IsPollingThread() const;
    TVorLakTCPClient* Client() const { return client_; }

private:
    void Execute();
    bool Connect();
    void PollLoop();
    void WriteQueueAtStop();
    void PollPass();
    void Disconnect(const std::exception* cause);
    void CallDisconnected(const std::exception* cause);
    void WaitWork(uint32_t ms, bool watchSocket);
    void SleepSlice(uint32_t ms);

    void FlushOutgoing();
    void SendCommandAndWait(TServiceCommand* command);
    void ReadPushed();
    // Reads the frame at the head of the input buffer when it is complete.
    bool TakeFrame(TIOHandler& handler, TFrameScan& scan, std::string& frame);
    void CheckPartialFrame(TIOHandler& handler);
    bool BufferedFrameReady();
    void QueueBatch(const std::string& frame);
    void FailPending();
    void ClearIncoming();
    void RegisterForEvents();
    void SendKeepalive();

    // What a "CoreQuit" of the core said, for the connection it came on.
    struct TCoreQuit {
        bool received = false;
        std::string reason;
        bool flag = false;
    };
    bool DispatchEvent(TVorEvent* event, TCoreQuit& coreQuit);
    void DispatchCommand(std::unique_ptr<TVorCommand> command);
    void SendReturn(TVorCommand& command, const std::exception* error);

    TVorLakTCPClient* client_;
    std::unique_ptr<TConnectionProtocol> protocol_;
    std::thread thread_;
    std::atomic<bool> started_{false};
    std::atomic<bool> terminated_{false};
    std::atomic<bool> waitsEnded_{false};  // written under queueLock_
    std::atomic<bool> finished_{false};
    std::atomic<std::thread::id> threadId_{};

    std::atomic<uint8_t> state_{csDisconnected};
    std::atomic<uint64_t> session_{0};
    std::atomic<uint32_t> retryInterval_{10000};
    std::atomic<int32_t> failedAttempts_{0};
    uint32_t extraDelay_ = 0;
    uint32_t lastAttempt_ = 0;
    std::atomic<uint32_t> lastSent_{0};
    bool attemptedBefore_ = false;
    bool stopPolling_ = false;  // polling thread only
    // A command went unanswered past its time limit on this connection
    // (polling thread only): the connection ends at the pass.
    bool commandTimedOut_ = false;

    std::mutex quitLock_;
    std::atomic<bool> coreQuitReceived_{false};
    std::string coreQuitReason_;  // quitLock_
    bool coreQuitFlag_ = false;   // quitLock_

    // partial frame watch (polling thread only)
    size_t partialSize_ = 0;
    uint32_t partialSince_ = 0;

    // handlers: registered on the service thread before the thread runs
    std::mutex handlerLock_;
    std::vector<TCommandHandler> commandHandlers_;
    std::vector<TEventHandler> eventHandlers_;

    // incoming
    std::mutex incomingLock_;
    std::deque<std::unique_ptr<TVorCommand>> inCommands_;
    std::vector<TVorEvent*> inEvents_;  // null: being handled
    uint64_t incomingGeneration_ = 0;   // +1 at every clear
    std::atomic<TVorCommand*> currentCommand_{nullptr};

    // outgoing
    // Events queued back to back are written together, in writes of at most
    // this many bytes (a larger event is written alone).
    static constexpr size_t kEventBatchBytes = 256 * 1024;
    std::mutex queueLock_;
    std::deque<TServiceBaseAction*> outgoing_;
    std::string batch_;  // polling thread (under the TCP client's lock): the bytes of one write of events
    bool queueOpen_ = false;  // queueLock_: items are taken for the current session
    std::mutex doneLock_;
    std::condition_variable doneCv_;

    // wake event (eventfd, auto-reset)
    int wakeFd_ = -1;
public:
    void Wake();
private:
    bool ConsumeWake();
};

// The polling thread of the process (set while one exists).
extern std::atomic<TCoreConnection*> CorePollingThread;

// The service's text for a socket error number; empty when it has none.
std::string CoreSocketErrorText(int32_t code);

}  // namespace vorlak
