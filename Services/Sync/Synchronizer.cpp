/*
 * Runs the service side of TCP conversations with outside synchronization clients. TSyncStop
 * tracks the open connections during shutdown: it aborts idle ones at once and spares those
 * mid-reply until the grace ends. TSyncConnectionProtocol puts one deadline over a whole exchange.
 * TSyncClientProtocol frames commands with a sequence byte and drains replies carrying another
 * sequence, and TSyncLink does the opening handshake and the SyncData, GetChangeInfo and Config
 * commands. TSyncConversation runs one link on its own thread behind a state handshake with the
 * service thread, TSyncSystemIndex keeps systems sorted by id, and TServerSyncSystem holds the
 * timers and hands status to a successor through TSyncCarry.
 */
#include "Sync/Synchronizer.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "Foundation/DateTime.h"
#include "Foundation/SysObjectSetters.h"

namespace vorlak {

namespace {
// Uses the steady clock, so deadlines do not jump when the wall clock is changed.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
}  // namespace

// ---- TSyncStop ---------------------------------------------------------------------------------

void TSyncStop::Stop(uint32_t graceMs) {
    std::lock_guard<std::mutex> g(mutex_);
    // Only the first Stop sets the grace end; later calls keep it but abort again. For example,
    // Stop(5000) with A replying and B idle aborts B now, and A at EndReply or once
    // EndGraceWhenDue runs after 5 s.
    if (!stopped_) {
        stopped_ = true;
        graceEnd_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
        graceOver_ = graceMs == 0;
    }
    for (TTcpConnection* c : connections_)
        if (graceOver_ || replying_.count(c) == 0) c->Abort();
    // Wakes every Wait caller so they return true at once.
    cv_.notify_all();
}

bool TSyncStop::BeginReply(TTcpConnection* connection) {
    std::lock_guard<std::mutex> g(mutex_);
    // A reply not yet begun when the stop comes is not spared.
    if (stopped_) return false;
    replying_.insert(connection);
    return true;
}

void TSyncStop::EndReply(TTcpConnection* connection) {
    std::lock_guard<std::mutex> g(mutex_);
    replying_.erase(connection);
    // After a stop, the connection was kept only for its reply, so it is aborted as soon as the
    // reply ends.
    if (stopped_) connection->Abort();
}

bool TSyncStop::Replying() {
    std::lock_guard<std::mutex> g(mutex_);
    return !replying_.empty();
}

void TSyncStop::EndGraceWhenDue() {
    std::lock_guard<std::mutex> g(mutex_);
    // Nothing here runs on a timer, so the caller must poll this for the grace to end.
    if (stopped_ && !graceOver_ && std::chrono::steady_clock::now() >= graceEnd_) EndGraceLocked();
}

void TSyncStop::EndGrace() {
    std::lock_guard<std::mutex> g(mutex_);
    EndGraceLocked();
}

// The caller must already hold mutex_.
void TSyncStop::EndGraceLocked() {
    graceOver_ = true;
    for (TTcpConnection* c : connections_) c->Abort();
}

bool TSyncStop::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> g(mutex_);
    // Returns true if stopped within ms, and false on timeout.
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stopped_.load(); });
}

void TSyncStop::Register(TTcpConnection* connection) {
    std::lock_guard<std::mutex> g(mutex_);
    connections_.insert(connection);
    // A connection registered during shutdown is aborted at once instead of running on.
    if (stopped_) connection->Abort();
}

void TSyncStop::Unregister(TTcpConnection* connection) {
    std::lock_guard<std::mutex> g(mutex_);
    connections_.erase(connection);
    // The connection is dropped from both sets, so a later Stop or EndGrace never touches a
    // connection already gone.
    replying_.erase(connection);
}

// ---- TSyncConfigText ------------------------------------------------------------------------------

void TSyncConfigText::Set(std::string text) {
    // The string is built outside the lock. Get hands out the shared pointer, so a reader's text
    // stays valid after a later Set.
    auto next = std::make_shared<const std::string>(std::move(text));
    std::lock_guard<std::mutex> g(mutex_);
    text_ = std::move(next);
}

std::shared_ptr<const std::string> TSyncConfigText::Get() const {
    std::lock_guard<std::mutex> g(mutex_);
    return text_;
}

// ---- TSyncConnectionProtocol --------------------------------------------------------------------------

void TSyncConnectionProtocol::SetDeadline(uint32_t timeoutMs) { deadline_ = SteadyMs() + timeoutMs; }

int32_t TSyncConnectionProtocol::Remaining() const {
    int64_t left = deadline_ - SteadyMs();
    // Throws once the deadline has passed; otherwise clamps the remainder to int32 for the
    // handler's timeout fields.
    if (left <= 0) throw EReadTimeout();
    return int32_t(std::min<int64_t>(left, INT32_MAX));
}

void TSyncConnectionProtocol::WriteData(int32_t size, const void* data) {
    if (size <= 0) return;
    // Writes get only what is left of the same deadline that covers the reads.
    if (TIOHandler* h = Connection()->IOHandler()) h->WriteTotalTimeout = Remaining();
    TConnectionProtocol::WriteData(size, data);
}

void TSyncConnectionProtocol::ReadData(int32_t size, void* data) {
    if (size <= 0) return;
    TIOHandler* h = Connection()->IOHandler();
    if (!h) return TConnectionProtocol::ReadData(size, data);  // reports the missing handler
    // The limit is for the whole reply: the bytes at hand are taken, and each
    // wait for more gets only what is left of the limit, so a client that
    // sends its reply a byte at a time cannot stretch it.
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
        h->ReadTimeout = Remaining();
        // Example: size 100 with 30 bytes buffered reads 30 at once. The next pass finds nothing
        // buffered, asks for 1 byte, and waits with the time still left.
        int32_t step = int32_t(std::min<size_t>(size_t(size), std::max<size_t>(h->InputBufferSize(), 1)));
        TConnectionProtocol::ReadData(step, out);
        out += step;
        size -= step;
    }
}

// ---- TSyncClientProtocol ---------------------------------------------------------------------------

TSyncClientProtocol::TSyncClientProtocol(TVorLakTCPClient& client) : client_(client), connection_(&client) {}

TBufferProtocol& TSyncClientProtocol::StartCommand(const std::string& name) {
    if (!client_.IOHandler())
        throw EBugCheckError("TClientProtocol.StartCommand: FConnection.IOHandler not assigned!");
    // If the increment gives 0 on wrap, it moves on to 1, so a command is never sent with sequence
    // 0.
    if (++sequence_ == 0) ++sequence_;
    if (busy_)
        throw EBugCheckError::Plain(Format("TClientProtocol.StartCommand: StartCommand called twice from same thread. "
                                           "Cmd \"%s\", previous cmd: \"%s\"",
                                           name.c_str(), commandName_.c_str()));
    busy_ = true;
    try {
        commandName_ = name;
        // Header layout: name, a zero byte, the sequence byte. It is kept in head_ until
        // ExecuteCommand sends it.
        TBufferProtocol head(32);
        head.WriteString(name);
        head.WriteByte(0);
        head.WriteByte(sequence_);
        head_ = head.Bytes();
        awaited_ = sequence_;
        params_ = std::make_unique<TBufferProtocol>(32);
    } catch (...) {
        params_.reset();
        busy_ = false;
        throw;
    }
    // The caller writes the parameters here. The buffer lives until ExecuteCommand moves it out or
    // FinishCommand drops it.
    return *params_;
}

TBufferProtocol& TSyncClientProtocol::ExecuteCommand(TBufferProtocol* reply, uint32_t timeoutMs,
                                                     const std::function<void()>& replyBegun) {
    // params_ is moved out below, so a second ExecuteCommand for the same start throws here.
    if (!params_) throw EBugCheckError("TSyncClientProtocol.ExecuteCommand: no command started");
    // One deadline covers the write and the whole reply, including any drained replies to other
    // commands.
    connection_.SetDeadline(timeoutMs);
    {
        std::unique_ptr<TBufferProtocol> params = std::move(params_);
        TBufferProtocol frame(uint16_t(64));
        frame.WriteBytes(head_);
        frame.WriteBuffer(*params, true);
        // Header and parameters go out as a single frame in one write.
        connection_.WriteBytes(frame.View());
    }
    replyBuffer_.reset();
    SkipForeignReplies();
    // Called only after the awaited sequence byte has arrived, before the status byte is read.
    if (replyBegun) replyBegun();
    TBufferProtocol* target = reply;
    if (!target) {
        // With no caller buffer, the data lands in replyBuffer_. It stays valid until the next
        // ExecuteCommand or FinishCommand.
        replyBuffer_ = std::make_unique<TBufferProtocol>(32);
        target = replyBuffer_.get();
    }
    // Status byte: 0 means no data, 1 means data appended to target, and 3 means an error text
    // raised as EVorReplyError. Any other value is a protocol error.
    switch (connection_.ReadByte()) {
        case 0:
            break;
        case 1:
            connection_.ReadBufferAppend(*target);
            break;
        case 2:
            throw EBugCheckError("Unexpected protocol reply (2)!");
        case 3:
            throw Synchronizer::EVorReplyError(connection_.ReadString());
        default:
            throw EBugCheckError("Unexpected protocol reply!");
    }
    return *target;
}

void TSyncClientProtocol::SkipForeignReplies() {
    int skipped = 0;
    // Each reply with another sequence is read in full, so the stream stays aligned. At most
    // kMaxForeignReplies are skipped.
    for (uint8_t seq = connection_.ReadByte(); seq != awaited_; seq = connection_.ReadByte()) {
        if (++skipped > kMaxForeignReplies) throw EBugCheckError("Too many replies to other commands!");
        switch (connection_.ReadByte()) {
            case 0:
                break;
            case 1: {
                int32_t n = connection_.ReadInteger();
                if (n < 0) throw EProtocolLengthError(Format("Negative reply length: %d", n));
                // The length is checked before draining. A 10000-byte reply is then read in chunks
                // of 4096, 4096 and 1808, all under the command's deadline.
                if (n > connection_.MaxReadLength)
                    throw EProtocolLengthError(Format("Reply length %d is above the limit", n));
                char chunk[4096];
                while (n > 0) {
                    int32_t step = std::min<int32_t>(n, int32_t(sizeof chunk));
                    connection_.ReadData(step, chunk);
                    n -= step;
                }
                break;
            }
            case 3:
                connection_.ReadString();
                break;
            default:
                throw EBugCheckError("Unexpected protocol reply!");
        }
    }
}

void TSyncClientProtocol::FinishCommand() {
    // This must follow every StartCommand, on success or failure. Otherwise busy_ stays set and
    // the next StartCommand throws.
    params_.reset();  // started but never executed: nothing was sent, nothing is
    replyBuffer_.reset();
    busy_ = false;
}

void TSyncClientProtocol::SimpleCommand(const std::string& name, uint32_t timeoutMs) {
    // Any reply data is discarded.
    StartCommand(name);
    try {
        ExecuteCommand(nullptr, timeoutMs);
    } catch (...) {
        FinishCommand();
        throw;
    }
    FinishCommand();
}

// ---- TSyncLink ---------------------------------------------------------------------------------------

TSyncLink::TSyncLink(TSyncStop* stop) : stop_(stop) {
    // Registered so that Stop can abort this link's client.
    if (stop_) stop_->Register(&client_);
}

TSyncLink::~TSyncLink() {
    // Unregistered first, so the stop object never holds a pointer to a client being destroyed.
    // Disconnect errors are swallowed because a destructor must not throw.
    if (stop_) stop_->Unregister(&client_);
    try {
        client_.Disconnect(false);
    } catch (...) {
    }
}

template <class F>
auto TSyncLink::Guard(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Synchronizer::EVorReplyError&) {
        throw;  // an answer: the stream is still in step
    } catch (const Synchronizer::EReplyDataError&) {
        throw;  // a whole reply with odd data: the stream is still in step
    } catch (...) {
        sound_ = false;
        throw;
    }
}

void TSyncLink::Open(const TSyncLinkParams& p) {
    // Both flags are cleared first, so a failed open leaves the link neither connected nor sound.
    connected_ = false;
    sound_ = false;
    client_.Disconnect(false);
    if (stop_ && stop_->Stopped()) throw Exception("The service is stopping");
    // Checked before the uint16 cast. Port 70000 would otherwise wrap to 4464.
    if (p.Port < 1 || p.Port > 65535) throw Exception(Format("Invalid port number %d", p.Port));
    client_.Host = p.Host;
    client_.Port = uint16_t(p.Port);
    client_.ConnectTimeout = int32_t(Timeouts.Connect);
    client_.ReadTimeout = int32_t(Timeouts.Opening);
    try {
        client_.Connect();
        TSyncConnectionProtocol& c = protocol_.Connection();
        c.SetDeadline(Timeouts.Opening);
        // The three leading words are read and ignored. The password goes out, then a byte of 1
        // accepts; anything else is followed by an error text.
        c.ReadWord();
        c.ReadWord();
        c.ReadWord();
        c.WriteString(p.Password);
        if (c.ReadByte() != 1) throw Exception(c.ReadString());
        TBufferProtocol out(64);
        out.WriteInteger(p.Id);
        const std::string empty;
        // A null ConfigText is sent as length 0 with no bytes.
        const std::string& text = p.ConfigText ? *p.ConfigText : empty;
        out.WriteInteger(int32_t(text.size()));
        out.WriteBytes(text);
        c.WriteBytes(out.View());
    } catch (...) {
        client_.Disconnect(false);
        throw;
    }
    connected_ = true;
    sound_ = true;
}

bool TSyncLink::Close(bool quit) {
    bool sent = false;
    // Quit is sent only on a connected, sound link. An EVorReplyError still counts as sent,
    // because the client answered.
    if (quit && connected_ && sound_ && client_.Connected()) {
        try {
            protocol_.SimpleCommand("Quit", Timeouts.Quit);
            sent = true;
        } catch (const Synchronizer::EVorReplyError&) {
            sent = true;
        } catch (...) {
        }
    }
    connected_ = false;
    sound_ = false;
    try {
        client_.Disconnect(false);
    } catch (...) {
    }
    // Callers use this result to decide whether to Pause.
    return sent;
}

bool TSyncLink::Pause() {
    // With a stop signal, the pause ends early and returns true on a stop. Without one, it sleeps
    // the full QuitPause and returns false.
    if (stop_) return stop_->Wait(Timeouts.QuitPause);
    std::this_thread::sleep_for(std::chrono::milliseconds(Timeouts.QuitPause));
    return false;
}

namespace {
// Reads the data of a reply that arrived whole; what does not read as the
// command's data fails the command without breaking the stream.
template <class F>
void ReadReplyData(const char* command, F&& read) {
    try {
        // Turns a std::exception from reading the data into EReplyDataError, which Guard lets pass
        // without marking the link unsound.
        read();
    } catch (const std::exception& e) {
        throw Synchronizer::EReplyDataError(Format("Malformed reply data of \"%s\": %s", command, e.what()));
    }
}
}  // namespace

TSyncDataReply TSyncLink::SyncData() {
    return Guard([&] {
        TSyncDataReply r;
        protocol_.StartCommand("SyncData");
        try {
            TBufferProtocol& data = protocol_.ExecuteCommand(nullptr, Timeouts.SyncData);
            ReadReplyData("SyncData", [&] {
                r.ErrorCount = data.ReadInteger();
                r.ResultText = data.ReadString();
                // A reply holding only the count and the result text leaves Messages empty.
                if (data.Remaining() > 0) r.Messages = data.ReadString();
            });
        } catch (...) {
            protocol_.FinishCommand();
            throw;
        }
        protocol_.FinishCommand();
        return r;
    });
}

bool TSyncLink::ChangeInfo(TLogRecords& records, TBufferProtocol& changes) {
    return Guard([&] {
        // Data is read into local buffers first. The outputs are replaced only after full success,
        // so a failure leaves records and changes as they were.
        TBufferProtocol gotRecords(32), gotChanges(32);
        bool flag = false;
        // Once the client has begun its reply, it has handed its records and
        // changes over and will not send them again: a stop lets the reply
        // be read to its end (within the grace the stop gives).
        struct TReplyScope {
            TSyncStop* stop;
            TTcpConnection* connection;
            bool begun = false;
            ~TReplyScope() {
                // This runs on every exit, exceptions included, but ends the reply only if
                // BeginReply accepted it.
                if (begun) stop->EndReply(connection);
            }
        } scope{stop_, &client_};
        // Passed as replyBegun, so protection starts once the awaited sequence byte arrives.
        const auto begin = [&scope] { scope.begun = scope.stop && scope.stop->BeginReply(scope.connection); };
        protocol_.StartCommand("GetChangeInfo");
        try {
            TBufferProtocol& data = protocol_.ExecuteCommand(nullptr, Timeouts.ChangeInfo, begin);
            ReadReplyData("GetChangeInfo", [&] {
                flag = data.ReadBoolean();
                data.ReadBuffer(gotRecords.Data());
                data.ReadBuffer(gotChanges.Data());
            });
        } catch (const Synchronizer::EVorReplyError& e) {
            protocol_.FinishCommand();
            // A client that answers "Unknown command" yields false instead of an error.
            if (std::string(e.what()).find("Unknown command") != std::string::npos) return false;
            throw;
        } catch (...) {
            protocol_.FinishCommand();
            throw;
        }
        protocol_.FinishCommand();
        records.Clear();
        records.Flag = flag;
        records.WriteBuffer(gotRecords, false);
        // Both outputs are rewound so callers read from the start.
        records.SetPosition(0);
        changes.Clear();
        changes.WriteBuffer(gotChanges, false);
        changes.SetPosition(0);
        return true;
    });
}

void TSyncLink::Config(const TBufferProtocol& params, TBufferProtocol& reply) {
    Guard([&] {
        TBufferProtocol& p = protocol_.StartCommand("Config");
        try {
            p.WriteBufferRest(params, false);
            // The reply data is appended straight into the caller's reply.
            protocol_.ExecuteCommand(&reply, Timeouts.Config);
        } catch (...) {
            protocol_.FinishCommand();
            throw;
        }
        protocol_.FinishCommand();
    });
}

// ---- TSyncConversation ------------------------------------------------------------------------------

namespace {
// Shared by all conversations, so finishOrder_ ranks them by the moment they finished.
std::atomic<uint64_t> finishCounter{0};
}  // namespace

TSyncConversation::TSyncConversation(TKind kind, int32_t id, TSyncLinkParams params, std::shared_ptr<TSyncLink> link,
                                     TSyncStop* stop)
    : Kind(kind), Id(id), params_(std::move(params)), link_(std::move(link)), stop_(stop) {}

TSyncConversation::~TSyncConversation() {
    // Joined here because the thread runs on this object.
    if (thread_.joinable()) thread_.join();
}

void TSyncConversation::Start() {
    // Assigning to a thread_ that is still joinable would terminate the program, so Start is
    // called once.
    thread_ = std::thread([this] {
        SetThreadName(Kind == TKind::Sync ? "sync-conversation" : "sync-config");
        Run();
    });
}

TSyncConversation::TState TSyncConversation::State() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

bool TSyncConversation::Decided() const {
    std::lock_guard<std::mutex> g(lock_);
    return decided_;
}

void TSyncConversation::Proceed(bool go) {
    {
        std::lock_guard<std::mutex> g(lock_);
        // This answers the wait in RunSync. go false closes the link without synchronizing.
        decided_ = true;
        go_ = go;
    }
    cv_.notify_all();
}

bool TSyncConversation::WaitFinished(uint32_t ms) {
    std::unique_lock<std::mutex> g(lock_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return state_ == TState::Finished; });
}

void TSyncConversation::Finish() {
    // finishOrder_ is written before state_ is set under the lock, so a waiter that sees Finished
    // also sees the order.
    finishOrder_ = ++finishCounter;
    {
        std::lock_guard<std::mutex> g(lock_);
        state_ = TState::Finished;
    }
    cv_.notify_all();
}

void TSyncConversation::Run() {
    try {
        // If Open fails, OpenFailed is set and both runs are skipped. Finish is called on every
        // path.
        link_->Open(params_);
    } catch (const std::exception& e) {
        OpenFailed = true;
        Failure = e.what();
        Error = std::current_exception();
        Finish();
        return;
    }
    if (Kind == TKind::Sync)
        RunSync();
    else
        RunConfig();
    Finish();
}

void TSyncConversation::RunSync() {
    {
        std::unique_lock<std::mutex> g(lock_);
        // Other threads see Opened, then this thread polls every 20 ms until Proceed is called or
        // a stop arrives.
        state_ = TState::Opened;
        cv_.notify_all();
        // The service thread logs the start first; a stop ends the wait.
        while (!decided_ && !(stop_ && stop_->Stopped())) cv_.wait_for(g, std::chrono::milliseconds(20));
        // Started is true only when decided with go.
        Started = decided_ && go_;
        if (Started) state_ = TState::Running;
    }
    if (!Started) {
        // A conversation that was not started still says Quit, unless the service is stopping.
        link_->Close(!(stop_ && stop_->Stopped()));
        return;
    }
    try {
        Data = link_->SyncData();
        // A false return, which means the client lacks the command, still counts as completed.
        link_->ChangeInfo(*Records, *Changes);
        Completed = true;
    } catch (const std::exception& e) {
        Failure = e.what();
        Error = std::current_exception();
    }
    // The pause follows only when the client got the Quit.
    if (link_->Close(true)) link_->Pause();
}

void TSyncConversation::RunConfig() {
    {
        std::lock_guard<std::mutex> g(lock_);
        // Config needs no handshake with the service thread, unlike RunSync.
        state_ = TState::Running;
    }
    try {
        TBufferProtocol params(ConfigParams);
        link_->Config(params, ConfigReply);
    } catch (const std::exception& e) {
        Failure = e.what();
        Error = std::current_exception();
    }
    // Closed without the pause that RunSync makes.
    link_->Close(true);
}

// ---- TSyncSystemIndex ----------------------------------------------------------------------------------

bool TSyncSystemIndex::Before(const TEntry& a, const TEntry& b) {
    // Orders by id, then by pointer through std::less, so systems with equal ids keep separate
    // entries in a total order.
    if (a.first != b.first) return a.first < b.first;
    return std::less<TServerSyncSystem*>()(a.second, b.second);
}

TSyncSystemIndex::~TSyncSystemIndex() {
    std::lock_guard<std::mutex> g(lock_);
    // Clears each system's back pointer, so a system destroyed later does not call Remove on this
    // index.
    for (auto& e : entries_) e.second->index_ = nullptr;
    entries_.clear();
}

void TSyncSystemIndex::Add(TServerSyncSystem* s) {
    if (!s) return;
    // Runs before this lock is taken, because Remove on this same index takes lock_ itself. Adding
    // a system twice therefore moves it rather than duplicating it.
    if (s->index_) s->index_->Remove(s);
    std::lock_guard<std::mutex> g(lock_);
    TEntry e{s->Id(), s};
    entries_.insert(std::lower_bound(entries_.begin(), entries_.end(), e, Before), e);
    s->index_ = this;
    // The id at insert time is kept, so Remove finds the entry even if Id() changes later.
    s->indexKey_ = e.first;
}

void TSyncSystemIndex::Remove(TServerSyncSystem* s) {
    std::lock_guard<std::mutex> g(lock_);
    // A system that is not in this index is ignored.
    if (s->index_ != this) return;
    TEntry e{s->indexKey_, s};
    auto it = std::lower_bound(entries_.begin(), entries_.end(), e, Before);
    if (it != entries_.end() && it->second == s) entries_.erase(it);
    s->index_ = nullptr;
}

size_t TSyncSystemIndex::Size() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

// ---- TServerSyncSystem ---------------------------------------------------------------------------------

TServerSyncSystem::~TServerSyncSystem() {
    // The system leaves the index, then saves its status into Carry so a successor can restore it
    // through TakeCarry.
    if (index_) index_->Remove(this);
    if (Carry) {
        TBufferProtocol status(32);
        SaveStatus(status);
        Carry->HasStatus = true;
        Carry->Enabled = Enabled();
        Carry->Status = status.Bytes();
        Carry->ErrorCount = ErrorCount;
    }
}

void TServerSyncSystem::TakeCarry(const std::shared_ptr<TSyncCarry>& carry) {
    Carry = carry;
    if (!carry) return;
    // Whoever takes the carry first stores its link there; each later holder adopts that link
    // instead of its own.
    if (carry->Link)
        Link = carry->Link;
    else
        carry->Link = Link;
    // Status is restored only when the enabled state matches. The connected bit is cleared and the
    // enabled bit is set from the current value.
    if (!carry->HasStatus || carry->Enabled != Enabled()) return;
    TBufferProtocol status(carry->Status);
    TSyncSystem::LoadStatus(status, status.GetSize());
    statusFlags_ = SetFlagBit(SetFlagBit(statusFlags_, sfEnabled, Enabled()), sfConnected, false);
    ErrorCount = carry->ErrorCount;
}

// When set, this replaces GetTickCount, so tests can drive the timers.
TickSource TServerSyncSystem::Ticks = nullptr;
TSyncStop* TServerSyncSystem::StopSignal = nullptr;

uint32_t TServerSyncSystem::Now() { return Ticks ? Ticks() : GetTickCount(); }

namespace {
// Strictly more than interval ms between start and now (wrap-safe).
bool Elapsed(uint32_t start, uint32_t now, uint32_t interval) { return uint32_t(now - start) > interval; }
}  // namespace

void TServerSyncSystem::Init() {
    TSyncSystem::Init();
    localStatus_ = true;
    Connected = false;
    statusFlags_ = SetFlagBit(statusFlags_, sfEnabled, Enabled());
    // A link registers only if StopSignal is set before the system is initialized.
    Link = std::make_shared<TSyncLink>(StopSignal);
}

void TServerSyncSystem::SetEnabled(bool value) {
    if (value == Enabled()) return;
    TSyncSystem::SetEnabled(value);
    statusFlags_ = SetFlagBit(statusFlags_, sfEnabled, value);
    SetStatusText(value ? synctext::Unknown() : synctext::Disabled());
    // Due at once, and a connection attempt is allowed at once.
    dueNow_ = true;
    connectTried_ = false;
    // The ticks are backdated by a full interval and by 60 s. Elapsed is strict, so with Interval
    // 5 the 300000 ms backdate alone would wait 1 ms more; dueNow_ and connectTried_ make both
    // checks pass at once.
    LastSyncTick = Now() - uint32_t(Interval()) * 60000u;
    LastConnectTick = Now() - 60000u;
}

void TServerSyncSystem::SetColor(const Variant& value) {
    // Records whether this call changes the color, before the base setter compares and stores it.
    ColorChanged = !(Color() == value);
    TSyncSystem::SetColor(value);
}

void TServerSyncSystem::MarkSyncTime() {
    LastSyncTick = Now();
    // Clears dueNow_, so only a request or the interval makes the system due again.
    dueNow_ = false;
    SetLastSync(Variant::DateTime(vorlak::Now()));
}

bool TServerSyncSystem::IsDue(uint32_t now) const {
    return SyncRequested || dueNow_ || IntervalPassed(now);
}

bool TServerSyncSystem::IntervalPassed(uint32_t now) const {
    // Wrap-safe: with start 0xFFFFFF00 and now 0x100, the difference is 512.
    return Elapsed(LastSyncTick, now, uint32_t(Interval()) * 60000u);
}

bool TServerSyncSystem::ConnectAllowed(bool force, uint32_t now) const {
    // Connection attempts are limited to one per 60 s unless forced or never tried.
    return force || !connectTried_ || Elapsed(LastConnectTick, now, 60000u);
}

void TServerSyncSystem::NoteConnectAttempt() {
    LastConnectTick = Now();
    connectTried_ = true;
}

TSyncLinkParams TServerSyncSystem::LinkParams() const {
    TSyncLinkParams p;
    p.Id = Id();
    p.Host = Host();
    p.Port = Port();
    p.Password = Password();
    // The config text is a shared snapshot. With no ConfigStream, empty text is sent.
    p.ConfigText = ConfigStream ? ConfigStream->Get() : std::make_shared<const std::string>();
    return p;
}

void TServerSyncSystem::SetSyncStatus(uint16_t flags, const std::string& statusText, const std::string& resultText,
                                      const std::string& messages) {
    // All four fields are set inside one status update.
    RunStatusUpdate(*this, [&] {
        SetStatusFlags(flags);
        SetResultText(resultText);
        SetMessages(messages);
        SetStatusText(statusText);
    });
}

void TServerSyncSystem::ConnectFailed(const std::string& message) {
    Connected = false;
    // A system whose interval has passed stays due until it synchronizes:
    // through an outage longer than the tick counter spans, the span since
    // the last synchronization would come round to a small one.
    if (IntervalPassed(Now())) dueNow_ = true;
    // Only the connected bit is cleared. Earlier messages are kept.
    SetSyncStatus(SetFlagBit(StatusFlags(), sfConnected, false), synctext::ErrorConnecting(),
                  Format("Failed to connect with synchronization client: %s", message.c_str()), Messages());
}

void TServerSyncSystem::ConnectSucceeded() {
    Connected = true;
    statusFlags_ = SetFlagBit(statusFlags_, sfConnected, true);
}

bool TServerSyncSystem::ConnectClient(bool force) {
    // An open link counts as success without a new handshake.
    if (Connected && Link->Connected()) return true;
    if (!ConnectAllowed(force)) return false;
    // Recorded before Open, so a failed attempt also starts the 60 s wait.
    NoteConnectAttempt();
    try {
        Link->Open(LinkParams());
    } catch (const std::exception& e) {
        ConnectFailed(e.what());
        return false;
    }
    ConnectSucceeded();
    return true;
}

void TServerSyncSystem::DisconnectClient(bool wait) {
    Connected = false;
    statusFlags_ = SetFlagBit(statusFlags_, sfConnected, false);
    // Pauses only when Quit reached the client and the caller asked to wait.
    if (Link->Close(true) && wait) Link->Pause();
}

void TServerSyncSystem::RequestSyncData() {
    // Cleared first, so a failing request leaves zero and empty values. The members are written
    // directly, not through setters, so no status change is raised here.
    ErrorCount = 0;
    resultText_.clear();
    messages_.clear();
    TSyncDataReply r = Link->SyncData();
    ErrorCount = r.ErrorCount;
    resultText_ = r.ResultText;
    messages_ = r.Messages;
}

// Exceptions pass to the caller, and a false return for an unknown command is ignored.
void TServerSyncSystem::RequestChangeInfo() { Link->ChangeInfo(*LogRecords, *ChangeBuffer); }

void TServerSyncSystem::ForwardConfig(const TBufferProtocol& params, TBufferProtocol& reply) {
    // Forced, so the 60 s limit does not apply. The link is closed afterwards whether Config
    // succeeds or throws.
    if (!ConnectClient(true)) throw EDisplayError("Sync system is offline!");
    try {
        Link->Config(params, reply);
    } catch (...) {
        DisconnectClient(false);
        throw;
    }
    DisconnectClient(false);
}

}  // namespace vorlak
