// The conversation with a synchronization client. The service is the TCP
// client; the synchronization client program listens at the system's
// Host:Port. After the connect:
//
//   client  -> Word, Word, Word          its version (not interpreted)
//   service -> String password
//   client  -> Boolean accepted [String reason when not accepted]
//   service -> Int32 system id, Int32 n, n bytes of configuration text
//
// then commands, one at a time:
//   service -> String name, Byte 0, Byte sequence (1..255, never 0),
//              Int32 parameter length, parameters     (one write)
//   client  -> Byte sequence, Byte kind: 0 nothing; 1 Int32 n + n bytes of
//              data; 3 String error text. Replies of another sequence are
//              consumed and dropped (at most 255 per command); kind 2 and
//              unknown kinds are protocol errors that end the connection.
//
// Every wait is bounded (connect, opening exchange, each command's whole
// reply) and is cut short by the shared stop signal, which aborts the socket.
// A reply whose frame arrived whole but whose data do not read as the
// command's data fails the command; the stream is still in step, so the
// conversation ends with "Quit" all the same.
//
// Threads: a TSyncLink is used by one thread at a time: the thread of the
// conversation that holds it (TSyncConversation). TSyncStop::Stop may be
// called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreClient/ServiceClient.h"
#include "Foundation/ConnectionProtocol.h"
#include "Foundation/TcpConnection.h"
#include "Sync/SyncCommon.h"

namespace vorlak {

namespace Synchronizer {
// The synchronization client answered a command with an error text.
class EVorReplyError : public Exception { using Exception::Exception; };
// A complete reply whose data do not read as the command's data.
class EReplyDataError : public Exception { using Exception::Exception; };
}  // namespace Synchronizer

// The stop of the service as every wait of the conversations sees it: Stop
// wakes the pauses and aborts every registered connection, except one whose
// reply has begun to arrive and must be read whole (BeginReply): that one is
// aborted when its reply has ended, or when the grace the stop gave has
// passed (EndGraceWhenDue, which the waits at a stop call) or is ended
// (EndGrace), whichever comes first.
//
// Locks: mutex_ is taken before a connection's own lock (by Abort), never
// the other way.
class TSyncStop {
public:
    // graceMs: how long a reply that has begun may still take (only the first
    // stop sets it).
    void Stop(uint32_t graceMs = 0);
    bool Stopped() const { return stopped_.load(); }
    // Sleeps ms unless stopped meanwhile; true when stopped.
    bool Wait(uint32_t ms);
    void Register(TTcpConnection* connection);
    void Unregister(TTcpConnection* connection);
    // The reply on connection has begun to arrive: a stop lets it be read to
    // its end. False when the stop came first (the connection is aborted).
    bool BeginReply(TTcpConnection* connection);
    // The reply has been read (or failed); a stop that came meanwhile
    // aborts the connection now.
    void EndReply(TTcpConnection* connection);
    // A reply is being read to its end.
    bool Replying();
    // Ends the grace once its time has passed.
    void EndGraceWhenDue();
    // Ends the grace: every connection is aborted, now and when registered later.
    void EndGrace();

private:
    void EndGraceLocked();

    std::atomic<bool> stopped_{false};
    bool graceOver_ = false;
    std::chrono::steady_clock::time_point graceEnd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::set<TTcpConnection*> connections_;
    std::set<TTcpConnection*> replying_;
};

// The configuration text every synchronization client gets, replaced at
// each core login; a connection sends the snapshot it took.
class TSyncConfigText {
public:
    void Set(std::string text);
    std::shared_ptr<const std::string> Get() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const std::string> text_ = std::make_shared<const std::string>();
};

// The reader/writer of one conversation: every read and write must finish
// before the deadline the current step set.
class TSyncConnectionProtocol : public TConnectionProtocol {
public:
    using TConnectionProtocol::TConnectionProtocol;
    void SetDeadline(uint32_t timeoutMs);
    void WriteData(int32_t size, const void* data) override;
    void ReadData(int32_t size, void* data) override;

private:
    int32_t Remaining() const;
    int64_t deadline_ = 0;  // steady clock, ms
};

class TSyncClientProtocol {
public:
    explicit TSyncClientProtocol(TVorLakTCPClient& client);

    // Starts a command; the caller writes its parameters into the buffer returned.
    TBufferProtocol& StartCommand(const std::string& name);
    // Sends the command in one write and reads its reply within timeoutMs.
    // The reply data is appended to reply, or to an own buffer when reply is
    // null; the buffer that received it is returned.
    // replyBegun, when given, is called once the reply's first byte has come.
    TBufferProtocol& ExecuteCommand(TBufferProtocol* reply, uint32_t timeoutMs,
                                    const std::function<void()>& replyBegun = {});
    // Ends the command (always called after StartCommand); a command that was
    // started but not executed is dropped unsent.
    void FinishCommand();
    void SimpleCommand(const std::string& name, uint32_t timeoutMs);

    uint8_t Sequence() const { return sequence_; }
    bool Busy() const { return busy_; }
    const std::string& CommandName() const { return commandName_; }
    TSyncConnectionProtocol& Connection() { return connection_; }

    static constexpr int kMaxForeignReplies = 255;

private:
    void SkipForeignReplies();

    TVorLakTCPClient& client_;
    TSyncConnectionProtocol connection_;
    std::unique_ptr<TBufferProtocol> params_;
    std::unique_ptr<TBufferProtocol> replyBuffer_;
    std::string head_;
    bool busy_ = false;
    std::string commandName_;
    uint8_t sequence_ = 0;
    uint8_t awaited_ = 0;  // the sequence number of the command in progress
};

// Where and as whom a connection is opened.
struct TSyncLinkParams {
    int32_t Id = 0;
    std::string Host;
    int32_t Port = 0;
    std::string Password;
    std::shared_ptr<const std::string> ConfigText;
};

struct TSyncDataReply {
    int32_t ErrorCount = 0;
    std::string ResultText;
    std::string Messages;
};

// Time limits of a conversation (milliseconds).
struct TSyncTimeouts {
    uint32_t Connect = 5000;
    uint32_t Opening = 5000;
    uint32_t SyncData = 300000;
    uint32_t ChangeInfo = 300000;
    uint32_t Config = 30000;
    uint32_t Quit = 5000;
    uint32_t QuitPause = 1000;
    // How long a stop lets a "GetChangeInfo" reply that has begun to arrive
    // come to its end.
    uint32_t StopGrace = 5000;
};

// The connection of one sync system. It outlives the object when the object
// is deleted meanwhile (the object holds it by a shared pointer).
class TSyncLink {
public:
    explicit TSyncLink(TSyncStop* stop = nullptr);
    ~TSyncLink();
    TSyncLink(const TSyncLink&) = delete;
    TSyncLink& operator=(const TSyncLink&) = delete;

    TSyncTimeouts Timeouts;

    // Connects and passes the opening exchange; on any failure the socket is
    // closed and the failure raised (a refusal with the client's reason).
    void Open(const TSyncLinkParams& params);
    bool Connected() const { return connected_; }
    // Ends the conversation: "Quit" when asked and the connection is open
    // and sound, then the socket is closed. True when "Quit" went out.
    bool Close(bool quit);
    // The pause after a "Quit" (cut short by the stop); true when stopped.
    bool Pause();

    TSyncDataReply SyncData();
    // Fills records (flag and bytes) and changes; false when the client does
    // not know the command (nothing filled).
    bool ChangeInfo(TLogRecords& records, TBufferProtocol& changes);
    // "Config" with the unread rest of params; the reply data is appended to reply.
    void Config(const TBufferProtocol& params, TBufferProtocol& reply);

    TVorLakTCPClient& Client() { return client_; }
    TSyncClientProtocol& Protocol() { return protocol_; }
    TSyncStop* Stop() const { return stop_; }

private:
    // Marks the stream unusable after a transport or protocol error.
    template <class F>
    auto Guard(F&& f) -> decltype(f());

    TSyncStop* stop_;
    TVorLakTCPClient client_;
    TSyncClientProtocol protocol_{client_};
    bool connected_ = false;
    bool sound_ = false;  // no transport or protocol error since the opening exchange
};

// One conversation with a synchronization client on a thread of its own, so
// that a client that is slow or silent holds up nothing but itself. The
// thread uses only the link and the conversation's own fields; everything
// else (the object, its status, the log rows, the changes) stays with the
// service thread, which reads the results once the conversation has ended.
//
// A synchronization opens the connection, then waits until the service
// thread lets it go on (Proceed), so that the start is logged before the
// client is asked for anything; then "SyncData", "GetChangeInfo", "Quit"
// and the pause after it. A "Config" opens, forwards and closes. The stop
// signal ends every wait of it.
//
// Locks: the conversation's own lock guards State and the go-ahead; it is a
// leaf (nothing else is taken while it is held).
class TSyncConversation {
public:
    enum class TKind : uint8_t { Sync, Config };
    enum class TState : uint8_t { Connecting, Opened, Running, Finished };

    TSyncConversation(TKind kind, int32_t id, TSyncLinkParams params, std::shared_ptr<TSyncLink> link,
                      TSyncStop* stop);
    // Joins the thread (the conversation must have been started).
    ~TSyncConversation();
    TSyncConversation(const TSyncConversation&) = delete;
    TSyncConversation& operator=(const TSyncConversation&) = delete;

    const TKind Kind;
    const int32_t Id;
    // "Config": the bytes for the client (set before Start).
    std::string ConfigParams;

    void Start();
    TState State() const;
    // An opened synchronization goes on (go) or ends with "Quit" and no command.
    void Proceed(bool go);
    bool Decided() const;
    // The order in which conversations finished (1 for the first of the process).
    uint64_t FinishOrder() const { return finishOrder_.load(); }
    // Waits at most ms for the end; true when it has ended.
    bool WaitFinished(uint32_t ms);

    // Results, for the service thread once State() is Finished.
    bool OpenFailed = false;  // the connect or the opening exchange failed (Failure says why)
    bool Started = false;     // a synchronization went on after Proceed(true)
    bool Completed = false;   // "SyncData" and "GetChangeInfo" answered and read
    std::string Failure;      // the message of what ended it early
    std::exception_ptr Error; // the same as an exception (a "Config" raises it again)
    TSyncDataReply Data;      // what "SyncData" returned (empty when it failed)
    std::unique_ptr<TServiceLogRecords> Records = std::make_unique<TServiceLogRecords>(32);
    std::unique_ptr<TBufferProtocol> Changes = std::make_unique<TBufferProtocol>(32);
    TBufferProtocol ConfigReply{32};

private:
    void Run();
    void RunSync();
    void RunConfig();
    void Finish();

    TSyncLinkParams params_;
    std::shared_ptr<TSyncLink> link_;
    TSyncStop* stop_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    TState state_ = TState::Connecting;
    bool decided_ = false;
    bool go_ = false;
    std::atomic<uint64_t> finishOrder_{0};
};

// What a sync system keeps across a reload of the object list (every core
// login clears the list and loads it afresh, which frees the object): its
// connection, so the command sequence runs on and a conversation still in
// progress keeps it, and its latest status. Used under the object-list lock.
struct TSyncCarry {
    std::shared_ptr<TSyncLink> Link;
    bool HasStatus = false;
    bool Enabled = false;
    std::string Status;  // the status section
    int32_t ErrorCount = 0;
};

class TServerSyncSystem;

// The sync systems the service made, in id order, so that a pass over the
// systems visits them alone and not every object of the list. A system is
// entered once it is made (under the id it is added to the list with) and
// leaves only when it is destroyed: whether it is in a given list is read
// from the system itself, under that list's lock (see ScanSyncSystems), so
// a system taken out of the list and put back, or never added, is judged
// the way the list sees it.
// The index must outlive the systems entered in it. Its lock is a leaf:
// nothing else is taken while it is held.
class TSyncSystemIndex {
public:
    TSyncSystemIndex() = default;
    ~TSyncSystemIndex();
    TSyncSystemIndex(const TSyncSystemIndex&) = delete;
    TSyncSystemIndex& operator=(const TSyncSystemIndex&) = delete;

    // Enters s under its current id; a system already in an index leaves that one first.
    void Add(TServerSyncSystem* s);
    // Calls f(system) for every entered system in id order, under the index's lock.
    template <class F>
    void ForEach(F&& f) const {
        std::lock_guard<std::mutex> g(lock_);
        for (const auto& e : entries_) f(e.second);
    }
    size_t Size() const;

private:
    friend class TServerSyncSystem;
    using TEntry = std::pair<int32_t, TServerSyncSystem*>;
    static bool Before(const TEntry& a, const TEntry& b);
    void Remove(TServerSyncSystem* s);

    mutable std::mutex lock_;
    std::vector<TEntry> entries_;  // sorted by (id, address)
};

// A sync system as the service keeps it: its connection, the timing of its
// synchronizations and connection attempts, and what the last one returned.
class TServerSyncSystem : public TSyncSystem {
public:
    ~TServerSyncSystem() override;

    // Tick source of the due and throttle rules (tests install their own).
    static TickSource Ticks;
    static uint32_t Now();
    // The stop every new system's connection listens to (set by the service).
    static TSyncStop* StopSignal;

    bool Connected = false;
    uint32_t LastSyncTick = 0;
    uint32_t LastConnectTick = 0;
    std::unique_ptr<TServiceLogRecords> LogRecords = std::make_unique<TServiceLogRecords>(32);
    std::unique_ptr<TBufferProtocol> ChangeBuffer = std::make_unique<TBufferProtocol>(32);
    int32_t ErrorCount = 0;
    bool ColorChanged = false;
    bool SyncRequested = false;
    TSyncConfigText* ConfigStream = nullptr;  // not owned
    std::shared_ptr<TSyncLink> Link;
    // Set by the service's factory: the system writes its state into it when
    // it is freed, and the next object of its id takes it over (TakeCarry).
    std::shared_ptr<TSyncCarry> Carry;

    void SetEnabled(bool value) override;
    void SetColor(const Variant& value) override;
    // LastSyncTick := now; LastSync := the local date and time (notified).
    void MarkSyncTime();

    // Due: a synchronization was requested, or more than Interval minutes
    // passed since the last one.
    bool IsDue() const { return IsDue(Now()); }
    bool IsDue(uint32_t now) const;
    // A connection attempt is allowed now (forced, or more than 60 s since the last).
    bool ConnectAllowed(bool force) const { return ConnectAllowed(force, Now()); }
    bool ConnectAllowed(bool force, uint32_t now) const;
    // LastConnectTick := now.
    void NoteConnectAttempt();
    // The parameters of a connection now; the port is refused outside 1..65535.
    TSyncLinkParams LinkParams() const;
    // Status after a failed connect / an open connection (one status change each).
    void ConnectFailed(const std::string& message);
    void ConnectSucceeded();
    // Takes over the link of carry and, when it was saved with the same
    // enabled state, its status (for a new object, before it joins the list).
    void TakeCarry(const std::shared_ptr<TSyncCarry>& carry);
    // Sets flags, texts and messages in one status change.
    void SetSyncStatus(uint16_t flags, const std::string& statusText, const std::string& resultText,
                       const std::string& messages);

    // The conversation, each on the calling thread.
    bool ConnectClient(bool force);
    void DisconnectClient(bool wait);
    void RequestSyncData();
    void RequestChangeInfo();
    void ForwardConfig(const TBufferProtocol& params, TBufferProtocol& reply);

protected:
    friend class TCustomSysObject;
    TServerSyncSystem() = default;
    void Init() override;

private:
    friend class TSyncSystemIndex;
    // More than Interval minutes since the last synchronization.
    bool IntervalPassed(uint32_t now) const;
    bool dueNow_ = true;         // never synchronized, enabled again, or failed to connect when due since
    bool connectTried_ = false;  // LastConnectTick holds an attempt
    // The index the system is entered in and the id it is entered under (written under that index's lock).
    TSyncSystemIndex* index_ = nullptr;
    int32_t indexKey_ = 0;
};

}  // namespace vorlak
