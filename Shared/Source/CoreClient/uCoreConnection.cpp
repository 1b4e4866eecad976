#include "CoreClient/uCoreConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <system_error>
#include <typeinfo>

#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Foundation/IntegerLists.h"
#include "Platform/CrashReport.h"

namespace vorlak {

std::atomic<TCoreConnection*> CorePollingThread{nullptr};

std::string CoreSocketErrorText(int32_t code) {
    switch (code) {
        case 10050:
        case 10051:
            return Ansi("Tinklas neprieinamas");
        case 10052:
            return Ansi("Ryšys nutrūko dingus tinklui.");
        case 10053:
            return Ansi("Programinis ryšio sutrikimas");
        case 10054:
            return Ansi("Ryšys nutrauktas. ");
        case 10060:
            return Ansi("Prisijungimo laikas baigėsi.");
        case 10061:
            return Ansi("Prisijungimas atmestas.");
        case 10064:
            return Ansi("Serveris išjungtas.");
        case 10065:
            return Ansi("Ryšio klaida");
        case 11001:
            return Ansi("Serveris nerastas.");
        default:
            return std::string();
    }
}

namespace {

// The network, a core that asks for a later attempt, a core that left a
// command unanswered (another thread's, written ahead of the login's own),
// or the host out of threads or memory for this attempt.
bool Retryable(const std::exception& e) {
    return IsNetworkError(e) || dynamic_cast<const ENonFatalError*>(&e) != nullptr ||
           dynamic_cast<const EVorCommandTimeout*>(&e) != nullptr || IsHostRefusal(e);
}

int DefaultRandomDigit() {
    static std::mutex lock;
    static std::mt19937 gen{std::random_device{}()};
    std::lock_guard<std::mutex> g(lock);
    return int(std::uniform_int_distribution<int>(0, 9)(gen));
}

}  // namespace

// ---- life ------------------------------------------------------------------------------

TCoreConnection::TCoreConnection(TVorLakTCPClient* client) : client_(client) {
    wakeFd_ = ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);  // signalled at creation
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "TCoreConnection: eventfd failed");
    lastSent_ = GetTickCount();
    RandomDigit = DefaultRandomDigit;
    CorePollingThread.store(this);
}

TCoreConnection::~TCoreConnection() {
    WaitStop();
    TCoreConnection* self = this;
    CorePollingThread.compare_exchange_strong(self, nullptr);
    ClearIncoming();
    FailPending();
    protocol_.reset();
    delete CoreClient.exchange(nullptr);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TCoreConnection::Start() {
    if (started_.exchange(true)) return;
    thread_ = std::thread([this] { Execute(); });
}

void TCoreConnection::WaitStop() {
    terminated_ = true;
    EndWaits();
    if (!thread_.joinable()) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timings.StopGrace);
    while (!finished_.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!finished_.load()) {
        // A core that stalls a read or a write must not hold the stop up.
        DebugOut("TCorePollingThread.WaitStop: aborting the core connection");
        client_->Abort();
    }
    try {
        thread_.join();
    } catch (...) {
    }
}

bool TCoreConnection::IsPollingThread() const { return threadId_.load() == std::this_thread::get_id(); }

void TCoreConnection::Wake() {
    uint64_t one = 1;
    ssize_t r = ::write(wakeFd_, &one, sizeof one);
    (void)r;
}

bool TCoreConnection::ConsumeWake() {
    uint64_t v;
    return ::read(wakeFd_, &v, sizeof v) == ssize_t(sizeof v);
}

void TCoreConnection::SleepSlice(uint32_t ms) { WaitWork(ms, false); }

void TCoreConnection::WaitWork(uint32_t ms, bool watchSocket) {
    pollfd p[2];
    int n = 1;
    p[0] = {wakeFd_, POLLIN, 0};
    if (watchSocket && !stopPolling_) {
        TIOHandler* h = client_->IOHandler();
        if (h && h->Handle() >= 0) {
            p[1] = {h->Handle(), POLLIN, 0};
            n = 2;
        }
    }
    int r;
    do {
        r = ::poll(p, nfds_t(n), int(ms));
    } while (r < 0 && errno == EINTR);
    if (r > 0 && (p[0].revents & POLLIN)) ConsumeWake();
}

// ---- thread body ---------------------------------------------------------------------------

void TCoreConnection::Execute() {
    threadId_ = std::this_thread::get_id();
    SetThreadName("Core polling thread");
    try {
        while (!terminated_) {
            if (!Connect()) continue;
            try {
                PollLoop();
            } catch (const std::exception& e) {
                Disconnect(&e);
            }
        }
        if (state_ == csOnline) Disconnect(nullptr);
    } catch (const std::exception& e) {
        DebugFmt("Exception (%s) in TCorePollingThread.Execute: %s", ExceptionClassName(e).c_str(), e.what());
    }
    finished_ = true;
}

bool TCoreConnection::Connect() {
    failedAttempts_ = 0;
    {
        std::lock_guard<std::mutex> g(quitLock_);
        coreQuitReceived_ = false;
        coreQuitReason_.clear();
        coreQuitFlag_ = false;
    }
    stopPolling_ = false;
    extraDelay_ = attemptedBefore_ ? Timings.LostDelayBase + Timings.LostDelayStep * uint32_t(std::clamp(RandomDigit ? RandomDigit() : 0, 0, 9)) : 0;
    // so the first attempt waits only the extra delay (and none at all after start-up)
    lastAttempt_ = GetTickCount() - retryInterval_.load() - 1;
    state_ = csDisconnected;
    try {
        while (!terminated_ && state_ != csOnline) {
            state_ = csConnecting;
            while (!terminated_ && !TimeElapsed(lastAttempt_, retryInterval_.load() + extraDelay_)) SleepSlice(Timings.Slice);
            extraDelay_ = 0;
            while (!terminated_ && !(OnCanConnect ? OnCanConnect() : true)) SleepSlice(Timings.Slice);
            if (terminated_) break;
            attemptedBefore_ = true;
            try {
                std::lock_guard<TVorLakTCPClient> g(*client_);
                if (TIOHandler* h = client_->IOHandler()) {
                    h->WriteBufferClear();
                    h->InputBufferClear();
                }
                lastAttempt_ = GetTickCount();
                client_->Disconnect(false);
                client_->Host = Host;
                client_->Port = Port;
                client_->ConnectTimeout = Timings.ConnectTimeout;
                client_->ReadTimeout = 0;
                client_->Connect();
                TIOHandler* h = client_->IOHandler();
                h->WriteTimeout = Timings.WriteTimeout;
                if (!CoreClient.load()) CoreClient.store(new TServiceCommander(0));
                if (!protocol_) protocol_ = std::make_unique<TConnectionProtocol>(client_);
                partialSize_ = 0;
                // a "CoreQuit" or a command left unanswered in a failed attempt ended that connection only
                stopPolling_ = false;
                commandTimedOut_ = false;
                session_.fetch_add(1);
                state_ = csTcpConnected;
                {
                    std::lock_guard<std::mutex> q(queueLock_);
                    state_ = csLoggingIn;
                    queueOpen_ = true;
                }
                h->ReadTimeout = Timings.LoginTimeout;
                bool ok;
                try {
                    ok = OnLogin ? OnLogin(*protocol_) : true;
                } catch (...) {
                    h->ReadTimeout = 0;
                    throw;
                }
                h->ReadTimeout = 0;
                if (!ok) throw ESilentAbort();
                state_ = csLoading;
                if (OnConnected && !OnConnected()) throw ESilentAbort();
                state_ = csOnline;
                if (RegisterEventsOnline) RegisterForEvents();
            } catch (const std::exception& e) {
                if (!Retryable(e)) throw;
                // A stop cut this attempt short: the cycle ends below with the
                // stop's report alone (the attempt's error is not reported too).
                if (terminated_) break;
                Disconnect(&e);
                // the time first: a failure that is counted has its time set
                lastAttempt_ = GetTickCount();
                failedAttempts_.fetch_add(1);
            }
        }
        if (state_ != csOnline) throw ESilentAbort(Ansi("Prisijungimas atšauktas!"));
    } catch (const std::exception& e) {
        terminated_ = true;
        Disconnect(&e);
        return false;
    }
    return true;
}

void TCoreConnection::PollLoop() {
    try {
        while (!terminated_ && state_ == csOnline) {
            PollPass();
            if (terminated_) break;
            // Frames that came in behind a reply are already buffered: no wait for them.
            if (!BufferedFrameReady()) WaitWork(PollWait, true);
        }
    } catch (...) {
        if (!terminated_) {
            ClearIncoming();
            FailPending();
            throw;
        }
        // A stop that ended a wait of this pass (for a keepalive reply, say):
        // the connection ends as at any stop, not as a failure.
    }
    if (terminated_) WriteQueueAtStop();
    ClearIncoming();
    FailPending();
}

void TCoreConnection::WriteQueueAtStop() {
    // Events handed over before the stop still reach the core, ahead of
    // "Quit": the polling thread may not have taken them in yet. The stop has
    // failed the queued commands already (EndWaits), so nothing written here
    // waits for a reply. A core that does not read holds this up only until
    // WaitStop aborts the socket.
    try {
        std::lock_guard<TVorLakTCPClient> g(*client_);
        if (client_->IOHandler()) FlushOutgoing();
    } catch (const std::exception& e) {
        DebugFmt("Exception (%s) while writing the queue at the stop: %s", ExceptionClassName(e).c_str(), e.what());
    }
}

void TCoreConnection::PollPass() {
    std::lock_guard<TVorLakTCPClient> g(*client_);
    TIOHandler* h = client_->IOHandler();
    if (!h) throw ENotConnected();
    try {
        if (!stopPolling_) {
            ReadPushed();
            if (!stopPolling_ && !waitsEnded_.load() && TimeElapsed(lastSent_.load(), Timings.KeepaliveIdle)) {
                SendKeepalive();
                lastSent_ = GetTickCount();
            }
        }
    } catch (const ESocketError& e) {
        std::string text = CoreSocketErrorText(e.LastError());
        if (!text.empty()) throw ECoreSocketError(e.LastError(), text);
        throw;  // a network failure all the same, never an internal error
    } catch (const ETcpError&) {
        throw;
    } catch (const EVorCommandTimeout&) {
        throw;
    } catch (const std::exception& e) {
        throw EBugCheckError::Plain(
            Format("Fatal exception (%s) while polling events: %s", ExceptionClassName(e).c_str(), e.what()));
    }
    if (coreQuitReceived_) throw ECoreDisconnectError(CoreQuitReason());
    // (also after a wait that ran inside a handler's own write)
    if (commandTimedOut_) throw EVorCommandTimeout();
    FlushOutgoing();
}

void TCoreConnection::Disconnect(const std::exception* cause) {
    // No item may be taken for this connection any more.
    FailPending();
    if (state_ >= csTcpConnected) {
        try {
            std::lock_guard<TVorLakTCPClient> g(*client_);
            TIOHandler* h = client_->IOHandler();
            if (h) {
                h->CheckForDisconnect(false);
                if (h->Connected()) {
                    // After a write cut part-way the core would read "Quit"
                    // as the rest of that frame.
                    if ((cause && dynamic_cast<const EVorCommandTimeout*>(cause)) || h->WriteCut()) {
                        client_->Disconnect(false);
                    } else {
                        if (state_ > csLoggingIn) {
                            TBufferProtocol quit(32);
                            quit.WriteString("Quit");
                            quit.WriteByte(1);
                            quit.WriteInteger(0);
                            h->Write(quit.View());
                        }
                        client_->Disconnect(true);
                    }
                }
            }
        } catch (const std::exception& e) {
            DebugFmt("Exception (%s) in TCorePollingThread.Disconnect: ", ExceptionClassName(e).c_str());
        }
    }
    FailPending();
    ClearIncoming();
    CallDisconnected(cause);
    state_ = csDisconnected;
}

void TCoreConnection::CallDisconnected(const std::exception* cause) {
    if (!OnDisconnected) return;
    try {
        OnDisconnected(cause);
    } catch (const std::exception& e) {
        DebugFmt("Exception (%s) in TCorePollingThread.SyncDoOnDisconnected: %s", ExceptionClassName(e).c_str(), e.what());
    }
}

// ---- outgoing ---------------------------------------------------------------------------------

void TCoreConnection::Enqueue(TServiceBaseAction* action) {
    bool isCommand = action->IsCommand();
    auto refuse = [&](bool silent) {
        if (!isCommand) delete action;
        if (silent) throw ESilentAbort();
        throw EDisplayError(Ansi("Neprisijungta!"));
    };
    if (state_ < csLoggingIn) refuse(false);
    bool wake;
    {
        std::unique_lock<std::mutex> q(queueLock_);
        if (state_ < csLoggingIn || !queueOpen_) {
            q.unlock();
            refuse(false);
        }
        if (isCommand && waitsEnded_) {
            // the service is stopping: nothing may wait for the core any more
            q.unlock();
            refuse(true);
        }
        if (action->RequiredSession != 0 && action->RequiredSession != session_.load()) {
            // A result for a command of an earlier connection: the core of this one never asked for it.
            q.unlock();
            refuse(true);
        }
        action->Session = session_.load();
        // The polling thread takes the queue until it is empty: only the
        // item that makes it non-empty needs to wake it.
        wake = outgoing_.empty();
        outgoing_.push_back(action);
    }
    if (IsPollingThread()) {
        std::lock_guard<TVorLakTCPClient> g(*client_);
        FlushOutgoing();
    } else if (wake) {
        Wake();
    }
}

bool TCoreConnection::Dequeue(TServiceCommand* command) {
    std::lock_guard<std::mutex> q(queueLock_);
    auto it = std::find(outgoing_.begin(), outgoing_.end(), static_cast<TServiceBaseAction*>(command));
    if (it == outgoing_.end()) return false;
    outgoing_.erase(it);
    return true;
}

void TCoreConnection::NotifyDone() {
    { std::lock_guard<std::mutex> g(doneLock_); }
    doneCv_.notify_all();
}

void TCoreConnection::WaitDone(TServiceCommand* command, uint32_t ms) {
    std::unique_lock<std::mutex> g(doneLock_);
    doneCv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return command->Done.load(); });
}

void TCoreConnection::AwaitReply(TServiceCommand* command) {
    while (!command->Done.load()) {
        WaitDone(command, 10);
        if (command->Done.load() || !OnReplyWait) continue;
        try {
            OnReplyWait();
        } catch (const std::exception& e) {
            DebugFmt("Exception (%s) while waiting for a core reply: %s", ExceptionClassName(e).c_str(), e.what());
        }
    }
}

void TCoreConnection::EndWaits() {
    {
        std::lock_guard<std::mutex> q(queueLock_);
        if (!waitsEnded_.exchange(true)) DebugOut("TCorePollingThread.EndWaits");
        // The queued commands end here; events stay for the polling thread to
        // write. Each is marked done under the lock: a sender that gave up its
        // command without waiting frees it once Dequeue no longer finds it.
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if ((*it)->IsCommand()) {
                auto* c = static_cast<TServiceCommand*>(*it);
                it = outgoing_.erase(it);
                c->ReplyKind = 3;
                c->Awaiting = true;
                c->Done = true;  // the sender owns it from here on
            } else {
                ++it;
            }
        }
    }
    // the command being written or answered ends within one wait slice of the polling thread
    NotifyDone();
    Wake();
}

void TCoreConnection::FailPending() {
    std::deque<TServiceBaseAction*> events;
    {
        std::lock_guard<std::mutex> q(queueLock_);
        queueOpen_ = false;
        // commands marked done under the lock, as in EndWaits
        for (TServiceBaseAction* a : outgoing_) {
            if (a->IsCommand()) {
                auto* c = static_cast<TServiceCommand*>(a);
                c->ReplyKind = 3;
                c->Awaiting = true;
                c->Done = true;  // the sender owns it from here on
            } else {
                events.push_back(a);
            }
        }
        outgoing_.clear();
    }
    for (TServiceBaseAction* a : events) delete a;
    NotifyDone();
    Wake();
}

void TCoreConnection::FlushOutgoing() {
    std::vector<TServiceBaseAction*> taken;
    for (;;) {
        // Under the queue lock: the events at the head of the queue, up to
        // the next command and about kEventBatchBytes (an event larger than
        // that goes alone), or one command when it is first. A run of events
        // goes out in one write, before the command behind it; a command is
        // written alone and waits for its reply before anything queued after
        // it is written.
        taken.clear();
        {
            std::lock_guard<std::mutex> q(queueLock_);
            size_t bytes = 0;
            while (!outgoing_.empty()) {
                TServiceBaseAction* a = outgoing_.front();
                bool command = a->IsCommand() && a->Session == session_.load();
                size_t size = size_t(a->GetSize());
                if (!taken.empty() && (command || bytes + size > kEventBatchBytes)) break;
                outgoing_.pop_front();
                taken.push_back(a);
                bytes += size;
                if (command) break;
            }
        }
        if (taken.empty()) return;

        TServiceCommand* command = nullptr;
        std::vector<std::unique_ptr<TServiceBaseAction>> events;
        for (TServiceBaseAction* a : taken) {
            if (a->Session != session_.load()) {
                // queued for a connection that has ended
                if (a->IsCommand()) {
                    auto* c = static_cast<TServiceCommand*>(a);
                    c->ReplyKind = 3;
                    c->Awaiting = true;
                    c->Done = true;
                    NotifyDone();
                } else {
                    delete a;
                }
            } else if (a->IsCommand()) {
                command = static_cast<TServiceCommand*>(a);  // taken alone: no event is behind it here
            } else {
                events.emplace_back(a);
            }
        }
        if (!events.empty()) {
            TIOHandler* h = client_->IOHandler();
            if (!h) throw ENotConnected();
            if (events.size() == 1) {
                h->Write(events.front()->View());
            } else {
                batch_.clear();
                for (const auto& e : events) batch_.append(e->View());
                h->Write(batch_);
                batch_.clear();
            }
        }
        if (command) SendCommandAndWait(command);
    }
}

bool TCoreConnection::TakeFrame(TIOHandler& handler, TFrameScan& scan, std::string& frame) {
    std::string_view view = handler.InputBufferView();
    if (view.empty()) return false;
    scan = ScanCoreFrame(view, Limits);
    if (scan.Result == TScanResult::Malformed) throw ECoreProtocolError(scan.Error);
    if (scan.Result == TScanResult::NeedMore) return false;
    frame = handler.ReadString(scan.Size, kTimeoutInfinite);
    partialSize_ = 0;
    return true;
}

bool TCoreConnection::BufferedFrameReady() {
    if (stopPolling_) return false;
    std::lock_guard<TVorLakTCPClient> g(*client_);
    TIOHandler* h = client_->IOHandler();
    if (!h || h->InputBufferIsEmpty()) return false;
    return ScanCoreFrame(h->InputBufferView(), Limits).Result != TScanResult::NeedMore;
}

void TCoreConnection::CheckPartialFrame(TIOHandler& handler) {
    size_t n = handler.InputBufferSize();
    if (n == 0) {
        partialSize_ = 0;
        return;
    }
    if (n != partialSize_) {
        partialSize_ = n;
        partialSince_ = GetTickCount();
        return;
    }
    if (TimeElapsed(partialSince_, Timings.FrameTimeout)) throw ECoreProtocolError("Incomplete frame from core service");
}

void TCoreConnection::SendCommandAndWait(TServiceCommand* command) {
    lastSent_ = GetTickCount();
    try {
        // After EndWaits nothing more is written that would wait for a reply.
        if (!command->TimedOut.load() && !waitsEnded_.load()) {
            TIOHandler* h = client_->IOHandler();
            if (!h) throw ENotConnected();
            // The limit runs from the write: taken before it, so that a peer
            // that has the command can count on the limit having started.
            if (command->Timeout > 0) command->StartTick = GetTickCount();
            h->Write(command->View());
            command->Clear();
            for (;;) {
                TFrameScan scan;
                std::string frame;
                if (TakeFrame(*h, scan, frame)) {
                    if (scan.Id == 0 && scan.Kind == 2) {
                        QueueBatch(frame);
                        continue;
                    }
                    if (scan.Id == command->Id) {
                        if (scan.Kind == 1) {
                            int32_t len = int32_t(uint32_t(uint8_t(frame[2])) | uint32_t(uint8_t(frame[3])) << 8 |
                                                  uint32_t(uint8_t(frame[4])) << 16 | uint32_t(uint8_t(frame[5])) << 24);
                            TBufferProtocol* r = command->Reply;
                            if (r && len > 0) {
                                int32_t pos = r->Position();
                                r->SetPosition(r->GetSize());
                                r->WriteData(len, frame.data() + 6);
                                r->SetPosition(pos);
                            }
                        } else if (scan.Kind == 3) {
                            TBufferProtocol b(std::string_view(frame).substr(2));
                            command->ErrorText = b.ReadString();
                        }
                        if (scan.DiscardAll) h->DiscardAll();
                        command->ReplyKind = scan.Kind;
                        command->Awaiting = false;
                        break;
                    }
                    // A reply that no command awaits (the core answered
                    // twice, or a stop ended the wait of an earlier command):
                    // that frame alone goes. What the core wrote behind it (a
                    // batch, the awaited reply) is still read.
                    if (scan.DiscardAll) h->DiscardAll();
                    continue;
                }
                if (command->TimedOut.load()) break;
                // a stop: the reply is no longer awaited (Awaiting stays set: the silent abort)
                if (waitsEnded_.load()) break;
                h->CheckForDisconnect(true);
                // what that took in may already complete a frame: no wait for it
                if (!h->InputBufferIsEmpty() &&
                    ScanCoreFrame(h->InputBufferView(), Limits).Result != TScanResult::NeedMore)
                    continue;
                // The core has closed after part of a frame: the rest never comes.
                if (h->ClosedGracefully() && !h->InputBufferIsEmpty()) h->CheckForDisconnect(true, true);
                h->CheckForDataOnSource(int32_t(Timings.Slice));
                CheckPartialFrame(*h);
                if (command->Timeout > 0 && TimeElapsed(command->StartTick.load(), command->Timeout)) {
                    if (waitsEnded_.load()) break;  // a stop came meanwhile: it ends the wait, not a failure
                    // The reply is still owed and would come under an id
                    // that a later command takes once the ids have come
                    // round: this connection is done with, whoever sent it.
                    command->TimedOut = true;
                    commandTimedOut_ = true;
                    throw EVorCommandTimeout();
                }
            }
        }
    } catch (...) {
        command->Done = true;
        NotifyDone();
        throw;
    }
    command->Done = true;
    NotifyDone();
}

void TCoreConnection::ReadPushed() {
    TIOHandler* h = client_->IOHandler();
    if (!h) throw ENotConnected();
    h->CheckForDisconnect(true);
    while (!stopPolling_) {
        TFrameScan scan;
        std::string frame;
        if (!TakeFrame(*h, scan, frame)) {
            // The core has closed after part of a frame: the rest never comes.
            if (h->ClosedGracefully() && !h->InputBufferIsEmpty()) h->CheckForDisconnect(true, true);
            CheckPartialFrame(*h);
            break;
        }
        if (scan.Id == 0 && scan.Kind == 2) {
            QueueBatch(frame);
            continue;
        }
        // a reply nobody waits for is dropped
        if (scan.DiscardAll) h->DiscardAll();
    }
}

void TCoreConnection::QueueBatch(const std::string& frame) {
    std::vector<std::unique_ptr<TVorCommand>> commands;
    std::vector<std::unique_ptr<TVorEvent>> events;
    try {
        ParseBatch(frame, session_.load(), GetTickCount(), commands, events);
    } catch (const std::exception& e) {
        throw ECoreProtocolError(std::string("Malformed batch from core service: ") + e.what());
    }
    for (auto& ev : events)
        if (ev->Sender == 0 && ev->Name == "CoreQuit") stopPolling_ = true;
    std::lock_guard<std::mutex> g(incomingLock_);
    for (auto& ev : events) inEvents_.push_back(ev.release());
    for (auto& c : commands) inCommands_.push_back(std::move(c));
}

void TCoreConnection::SendKeepalive() {
    TServiceCommander* cc = CoreClient.load();
    if (!cc) throw ENotConnected();
    TCommandPtr cmd = cc->StartCommand("Keepalive");
    cmd->Timeout = Timings.KeepaliveTimeout;
    try {
        cmd->Execute();
    } catch (const ESilentAbort&) {
        // A stop request ended the wait for the reply: that says nothing of
        // the connection, which still carries the service's last events.
        if (waitsEnded_.load()) return;
        throw;
    }
    TServiceCommand::Finish(cmd);
}

void TCoreConnection::RegisterForEvents() {
    std::vector<std::pair<uint8_t, std::string>> pairs;
    {
        std::lock_guard<std::mutex> g(handlerLock_);
        for (const auto& h : eventHandlers_) {
            std::pair<uint8_t, std::string> p{h.Sender, h.Name};
            if (std::find(pairs.begin(), pairs.end(), p) == pairs.end()) pairs.push_back(p);
        }
    }
    if (pairs.empty()) return;
    if (!IsOnline()) throw EDisplayError(Ansi("Neprisijungta!"));
    TServiceCommander* cc = CoreClient.load();
    if (!cc) throw EDisplayError(Ansi("Neprisijungta!"));
    TCommandPtr cmd = cc->StartCommand("RegisterForEvents");
    for (const auto& p : pairs) {
        cmd->WriteByte(p.first);
        cmd->WriteString(p.second);
    }
    cmd->Execute();
    TServiceCommand::Finish(cmd);
}

// ---- handlers ---------------------------------------------------------------------------------

void TCoreConnection::RegisterCommand(const std::string& name, TVorCommandEvent handler, uint64_t key) {
    std::lock_guard<std::mutex> g(handlerLock_);
    if (key != 0)
        for (const auto& h : commandHandlers_)
            if (h.Key == key && h.Name == name) return;
    commandHandlers_.push_back({name, std::move(handler), key});
}

void TCoreConnection::RegisterEvent(const std::string& name, uint8_t sender, TVorEventEvent handler, uint64_t key) {
    std::lock_guard<std::mutex> g(handlerLock_);
    if (key != 0)
        for (const auto& h : eventHandlers_)
            if (h.Key == key && h.Name == name && h.Sender == sender) return;
    eventHandlers_.push_back({name, sender, std::move(handler), key});
}

// ---- incoming ---------------------------------------------------------------------------------

size_t TCoreConnection::IncomingCommandCount() {
    std::lock_guard<std::mutex> g(incomingLock_);
    return inCommands_.size();
}

size_t TCoreConnection::IncomingEventCount() {
    std::lock_guard<std::mutex> g(incomingLock_);
    return inEvents_.size();
}

std::string TCoreConnection::CoreQuitReason() {
    std::lock_guard<std::mutex> g(quitLock_);
    return coreQuitReason_;
}

void TCoreConnection::ClearIncoming() {
    std::deque<std::unique_ptr<TVorCommand>> commands;
    std::vector<TVorEvent*> events;
    {
        std::lock_guard<std::mutex> g(incomingLock_);
        commands.swap(inCommands_);
        events.swap(inEvents_);
        ++incomingGeneration_;
    }
    for (TVorEvent* e : events) delete e;  // null entries are being handled; their handler frees them
}

void TCoreConnection::ProcessIncoming() {
    // After "CoreQuit" the connection is closing: what is still queued is dropped with it.
    if (coreQuitReceived_) return;
    std::unique_lock<std::mutex> lk(incomingLock_);
    size_t i = 0;
    while (i < inEvents_.size()) {
        TVorEvent* ev = inEvents_[i];
        if (!ev) return;
        inEvents_[i] = nullptr;
        uint64_t generation = incomingGeneration_;
        lk.unlock();
        TCoreQuit coreQuit;
        bool handled = DispatchEvent(ev, coreQuit);
        lk.lock();
        // A "CoreQuit" ends the connection it came on: one that has ended
        // meanwhile (its items were cleared) leaves the next one alone.
        if (coreQuit.received && generation == incomingGeneration_) {
            {
                std::lock_guard<std::mutex> g(quitLock_);
                coreQuitReason_ = coreQuit.reason;
                coreQuitFlag_ = coreQuit.flag;
            }
            coreQuitReceived_ = true;
            Wake();
        }
        if (generation == incomingGeneration_ && i < inEvents_.size() && inEvents_[i] == nullptr) {
            if (handled) {
                inEvents_.erase(inEvents_.begin() + long(i));
                delete ev;
            } else {
                inEvents_[i] = ev;
                ++i;
            }
        } else {
            delete ev;
            return;
        }
        if (coreQuit.received) return;
    }
    while (!inCommands_.empty()) {
        // Once a stop has begun no result can go back (the connection refuses
        // every command that would wait for the core), and the core pairs none
        // with a command dropped at a disconnection: the rest stay undone.
        if (waitsEnded_.load()) {
            DebugOut(Format("%d command(s) from the core left undone: the service is stopping",
                            int(inCommands_.size())));
            return;
        }
        std::unique_ptr<TVorCommand> cmd = std::move(inCommands_.front());
        inCommands_.pop_front();
        lk.unlock();
        DispatchCommand(std::move(cmd));
        lk.lock();
    }
}

bool TCoreConnection::DispatchEvent(TVorEvent* event, TCoreQuit& coreQuit) {
    event->Handled = true;
    std::vector<TEventHandler> handlers;
    {
        std::lock_guard<std::mutex> g(handlerLock_);
        handlers = eventHandlers_;
    }
    try {
        for (const auto& h : handlers) {
            if (h.Sender == event->Sender && h.Name == event->Name) {
                event->Data.SetPosition(0);
                h.Handler(event);
            }
        }
    } catch (const std::exception& e) {
        event->Handled = true;
        DebugOut("Fatal exception (" + ExceptionClassName(e) + ") while handling event \"" + event->Name + "\": " + e.what());
        ReportException(ExceptionClassName(e), e.what(), "while handling event \"" + event->Name + "\"");
    }
    if (event->Name == "CoreQuit" && event->Sender == 0) {
        event->Handled = true;
        coreQuit.received = true;
        try {
            event->Data.SetPosition(0);
            coreQuit.reason = event->Data.ReadString();
            coreQuit.flag = event->Data.ReadBoolean();
        } catch (const std::exception&) {
            // what could be read is kept
        }
    }
    return event->Handled;
}

void TCoreConnection::DispatchCommand(std::unique_ptr<TVorCommand> command) {
    currentCommand_ = command.get();
    std::vector<TCommandHandler> handlers;
    {
        std::lock_guard<std::mutex> g(handlerLock_);
        handlers = commandHandlers_;
    }
    try {
        try {
            if (OnCommandBefore) OnCommandBefore(command.get());
            bool any = false;
            for (const auto& h : handlers) {
                if (h.Name == command->Name) {
                    any = true;
                    h.Handler(command.get());
                }
            }
            if (!any) throw EBugCheckError::Plain("Unknown command: \"" + command->Name + "\"!");
        } catch (...) {
            currentCommand_ = nullptr;
            // The first error is the answer; a clean-up that fails as well
            // (say, on the database connection the first error found gone)
            // must not replace it.
            try {
                if (OnCommandAfter) OnCommandAfter(command.get());
            } catch (const std::exception& e) {
                DebugOut("Exception (" + ExceptionClassName(e) + ") after command \"" + command->Name + "\": " + e.what());
            }
            throw;
        }
        currentCommand_ = nullptr;
        if (OnCommandAfter) OnCommandAfter(command.get());
    } catch (const std::exception& e) {
        DebugOut("Exception (" + ExceptionClassName(e) + ") while handling command \"" + command->Name + "\": " + e.what());
        // An internal error is a fault of ours: it is answered and reported.
        if (dynamic_cast<const EBugCheckError*>(&e) || dynamic_cast<const EListError*>(&e))
            ReportException(ExceptionClassName(e), e.what(), "while handling command \"" + command->Name + "\"");
        SendReturn(*command, &e);
        return;
    }
    SendReturn(*command, nullptr);
}

void TCoreConnection::SendReturn(TVorCommand& command, const std::exception* error) {
    try {
        TServiceCommander* cc = CoreClient.load();
        if (!cc) throw EDisplayError(Ansi("Neprisijungta!"));
        TCommandPtr rc = cc->StartCommand("ReturnCommand");
        rc->RequiredSession = command.Session;
        if (error) {
            rc->WriteByte(3);
            rc->WriteString(error->what());
        } else if (command.Reply.GetSize() == 0) {
            rc->WriteByte(0);
        } else {
            rc->WriteByte(1);
            rc->WriteBuffer(command.Reply, true);
        }
        rc->Execute();
        TServiceCommand::Finish(rc);
    } catch (const EDisplayError&) {
        throw;
    } catch (const ESilentAbort&) {
        // The connection the command came on has ended: its core pairs no result with it any more.
        DebugOut("Result of command \"" + command.Name + "\" dropped: its connection has ended");
    } catch (const std::exception& e) {
        throw EBugCheckError::Plain("Fatal exception (" + ExceptionClassName(e) + ") while handling command \"" +
                                    command.Name + "\": " + e.what());
    }
}

}  // namespace vorlak
