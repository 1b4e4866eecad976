/*
 * Runs one polling thread per server-side 1-Wire controller and ties its TOWNet driver to a serial
 * or TCP channel. On each pass the thread opens the channel when needed, detects the adapter,
 * polls the due nodes and turns the outcome into the controller's status flags. Configuration
 * changes and bus searches pause the thread first, so the service thread works on the channel
 * alone, and resume it afterwards. One shared polling event wakes every thread, and AbortIO with
 * the set of live controllers cuts blocking reads and driver pauses short when a stop begins.
 * Thread handles are shared pointers copied under threadLock_, so a copy taken for a pause or stop
 * stays valid while the controller replaces or drops its own.
 */
#include "ServerController.h"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <typeinfo>

#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Foundation/SysObjectSetters.h"
#include "SerialChannel.h"
#include "SocketChannel.h"
#include "vlThread.h"

namespace vorlak {

// Timing settings read by every controller thread: pass rest, connect time-out and throttle, and
// the search limit.
TOwTimings OwTimings;
// Shared by all controller threads; a set event lets each thread run its passes, an unset one
// holds them in Wait.
TPollingEvent PollingEvent;

namespace {
// Every controller between its Init and its destructor, for AbortAllIO.
// Taken before a controller's I/O-abort and channel-pointer locks.
std::mutex g_liveLock;
// Guarded by g_liveLock; Init inserts and the destructor erases.
std::set<TServerController*> g_live;
}  // namespace

// The row indexes in LoadFromDB follow this column order: COM_PASSWORD is row[6] and COM_TIMEOUT
// row[7].
const char* const TServerController::kSelectSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   COM_TYPE,   COM_ADDRESS,   COM_PASSWORD,   COM_TIMEOUT,   "
    "ENCRYPTION,   ENCRYPTION_KEY FROM   VW_OW_CONTROLLERS WHERE   ID = :ID";

// ---- TPollingEvent -----------------------------------------------------------------------

void TPollingEvent::SetEvent() {
    {
        std::lock_guard<std::mutex> g(lock_);
        set_ = true;
    }
    // Notifying after the lock is released wakes every waiting thread without handing them a held
    // lock.
    cv_.notify_all();
}

void TPollingEvent::ResetEvent() {
    std::lock_guard<std::mutex> g(lock_);
    set_ = false;
}

bool TPollingEvent::Signalled() const {
    std::lock_guard<std::mutex> g(lock_);
    return set_;
}

// Returns false when stop() ended the wait while the event stayed unset; Execute then goes to its
// pause point.
bool TPollingEvent::Wait(const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait(g, [&] { return set_ || stop(); });
    return set_;
}

void TPollingEvent::Wake() {
    { std::lock_guard<std::mutex> g(lock_); }
    cv_.notify_all();
}

// ---- TControllerThread -----------------------------------------------------------------

TControllerThread::TControllerThread(TServerController& controller) : controller_(controller) {
    // The thread starts at once and runs Execute against the controller it was made for.
    thread_ = std::thread([this] { Execute(); });
}

TControllerThread::~TControllerThread() {
    // A joined thread has ended and its controller may be gone by now (a stop
    // lets its copies of the handles go after a delete freed the controller),
    // or polls again with another thread: only a thread still running is told
    // to terminate, which aborts its controller's I/O.
    bool running;
    {
        std::lock_guard<std::mutex> g(joinLock_);
        // A thread already joined is not told to terminate, since its controller may be gone.
        running = thread_.joinable();
    }
    if (!running) return;
    Terminate();
    Join();
}

// Sets the flag, wakes Sleep and PausePoint, wakes the polling event wait and aborts the
// controller's I/O, so a thread blocked in a read returns promptly.
void TControllerThread::Terminate() {
    {
        std::lock_guard<std::mutex> g(lock_);
        terminated_ = true;
    }
    cv_.notify_all();
    PollingEvent.Wake();
    controller_.AbortIO();
}

void TControllerThread::Join() {
    std::lock_guard<std::mutex> g(joinLock_);
    // Join from the thread itself, or of a thread already joined, returns without waiting.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

// Returns once the thread stands paused, a Resume has cleared the request, or the thread has
// ended; the last case is a bug check. lock_ is dropped while the polling event is woken, so this
// thread never holds both locks at once.
void TControllerThread::Pause() {
    {
        std::unique_lock<std::mutex> g(lock_);
        pauseRequested_ = true;
        cv_.notify_all();
        g.unlock();
        PollingEvent.Wake();
        g.lock();
        cv_.wait(g, [&] { return terminated_ || finished_ || !pauseRequested_ || paused_; });
    }
    if (terminated_ || finished_) throw EBugCheckError("Reader thread has terminated unexpectedly!");
}

void TControllerThread::Resume() {
    {
        std::lock_guard<std::mutex> g(lock_);
        pauseRequested_ = false;
        paused_ = false;
    }
    cv_.notify_all();
}

// Ends early on a terminate or a pause request, so a pause never waits out the whole PassSleep.
void TControllerThread::Sleep(uint32_t ms) {
    std::unique_lock<std::mutex> g(lock_);
    cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return terminated_ || pauseRequested_; });
}

// paused_ tells Pause that the polling thread has stopped touching the channel; it stays until
// Resume clears it or Terminate.
void TControllerThread::PausePoint() {
    std::unique_lock<std::mutex> g(lock_);
    if (!pauseRequested_ || terminated_) return;
    paused_ = true;
    cv_.notify_all();
    DebugOut("ControllerThread pausing");
    cv_.wait(g, [&] { return !paused_ || terminated_; });
    DebugOut("ControllerThread resuming");
}

void TControllerThread::Execute() {
    SetThreadName("OwController");
    TServerController& c = controller_;
    c.detected_ = false;
    DebugOut("Controller reader starting");
    while (!terminated_) {
        try {
            // Waiting for the event counts as standing at the pause point.
            while (!terminated_ && !PollingEvent.Wait([this] { return terminated_.load() || pauseRequested_.load(); }))
                PausePoint();
            if (terminated_) break;
            Pass();
            Sleep(OwTimings.PassSleep);
            PausePoint();
        } catch (const std::exception& e) {
            // Any exception from a pass drops the channel, marks the adapter undetected and shows
            // the message as status text; a later pass opens the channel again.
            DebugFmt("Exception in TControllerThread (Controller id %d): %s", c.Id(), e.what());
            try {
                c.Disconnect();
                c.detected_ = false;
                c.UpdateStatusFlags();
                c.SetStatus(c.StatusFlags(), e.what());
            } catch (const std::exception& e2) {
                DebugFmt("Exception in TControllerThread (Controller id %d): %s", c.Id(), e2.what());
            }
            // The normal rest also after an error: no busy loop, no connect storm.
            Sleep(OwTimings.PassSleep);
            PausePoint();
        }
    }
    DebugOut("ControllerThread terminating");
    try {
        c.Disconnect();
    } catch (const std::exception& e) {
        DebugFmt("Exception in TControllerThread (Controller id %d): %s", c.Id(), e.what());
    }
    {
        std::lock_guard<std::mutex> g(lock_);
        // finished_ lets a Pause waiting on a thread that has ended return instead of waiting
        // forever.
        finished_ = true;
    }
    cv_.notify_all();
}

// open is whether the channel is open now. Open and undetected runs owDetect, and when that fails
// the channel is closed so a later pass opens it afresh; closed and detected only forgets the
// detection; when open equals detected nothing changes.
void TControllerThread::Detect(bool open) {
    TServerController& c = controller_;
    if (open == c.detected_) return;
    if (c.detected_) {
        c.detected_ = false;
    } else if (c.Net.owDetect()) {
        c.detected_ = true;
    } else if (TCustomChannel* ch = c.Channel()) {
        ch->Close();
    }
    c.UpdateStatusFlags();
}

void TControllerThread::Pass() {
    TServerController& c = controller_;
    auto stop = [this] { return terminated_.load() || pauseRequested_.load(); };
    // Detection follows the result of EnsureChannel, so a closed or failed channel clears
    // detected_.
    Detect(c.EnsureChannel());
    if (!c.detected_ || stop()) return;
    c.PollPass(stop);
    // An adapter lost during the pass (a failed or out-of-step answer) is
    // detected again at once, as at connect, and the nodes it left unread are
    // read then, not after the pass sleep.
    if (!c.detected_ && !stop()) {
        TCustomChannel* ch = c.Channel();
        Detect(ch && ch->IsOpen());
        if (c.detected_ && !stop()) c.PollPass(stop);
    }
}

// ---- TServerController ------------------------------------------------------------------

void TServerController::Init() {
    TOwController::Init();
    localStatus_ = true;
    // The driver reaches the adapter only through these callbacks, and its pauses go through
    // SleepIO so an abort cuts them short.
    Net.OnReadBytes = [this](uint8_t* b, int32_t n) { return ChannelRead(b, n); };
    Net.OnWriteBytes = [this](const uint8_t* b, int32_t n) { return ChannelWrite(b, n); };
    Net.OnFlush = [this] { ChannelPurge(); };
    Net.OnSleep = [this](uint32_t ms) { SleepIO(ms); };
    std::lock_guard<std::mutex> g(g_liveLock);
    g_live.insert(this);
}

// g_liveLock is taken before each controller's I/O locks, as the lock order requires.
void TServerController::AbortAllIO() {
    std::lock_guard<std::mutex> g(g_liveLock);
    for (TServerController* c : g_live) c->AbortIO();
}

// ioAborted_ stays set until StartThread clears it, so later SleepIO calls return at once and a
// channel made meanwhile is aborted when created.
void TServerController::AbortIO() {
    {
        std::lock_guard<std::mutex> g(ioLock_);
        ioAborted_ = true;
    }
    ioCv_.notify_all();
    std::lock_guard<std::mutex> g(channelLock_);
    if (channel_) channel_->Abort();
}

void TServerController::SleepIO(uint32_t ms) {
    std::unique_lock<std::mutex> g(ioLock_);
    ioCv_.wait_for(g, std::chrono::milliseconds(ms), [this] { return ioAborted_.load(); });
}

// Leaving the live set first stops AbortAllIO reaching a controller being destroyed;
// StopThread(true) joins the thread before the channel is closed.
TServerController::~TServerController() {
    {
        std::lock_guard<std::mutex> g(g_liveLock);
        g_live.erase(this);
    }
    try {
        StopThread(true);
        Disconnect();
    } catch (const std::exception& e) {
        DebugFmt("Error while freeing controller %d: %s", Id(), e.what());
    }
}

// The thread is paused before any field changes and resumed once the change is reported.
void TServerController::DoBeforeChange() {
    PauseThread();
    TOwController::DoBeforeChange();
}

void TServerController::DoChanged() {
    ResumeThread();
    TOwController::DoChanged();
}

template <class F>
void TServerController::ChangeChannel(F change) {
    // PauseThread is called here and again by DoBeforeChange; the second call returns at once
    // since paused_ is still set.
    PauseThread();  // before anything of the object changes
    BeginUpdate();
    try {
        BeginChange();
        change();
        // after the change: the status flags it rebuilds show the new Enabled
        Disconnect();
        EndChange();
    } catch (...) {
        // the change is still reported, so a paused thread is released
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TServerController::SetEnabled(bool value) {
    // An unchanged value returns before any pause or reconnect.
    if (value == Enabled()) return;
    ChangeChannel([&] { TOwController::SetEnabled(value); });
}

void TServerController::SetComType(int32_t value) {
    if (value == ComType()) return;
    ChangeChannel([&] { TOwController::SetComType(value); });
}

void TServerController::SetComAddress(const std::string& value) {
    if (value == ComAddress()) return;
    ChangeChannel([&] { TOwController::SetComAddress(value); });
}

void TServerController::SetComTimeout(uint8_t value) {
    if (value == ComTimeout()) return;
    ChangeChannel([&] { TOwController::SetComTimeout(value); });
}

void TServerController::SetComPassword(const std::string& value) {
    if (value == ComPassword()) return;
    ChangeChannel([&] { TOwController::SetComPassword(value); });
}

namespace {
// The name of an object's class ("TOwNode"), as a bug-check text names it.
std::string ObjectClassName(const TCustomSysObject& object) {
    // __cxa_demangle returns memory that free releases, and status 0 on success; otherwise the
    // mangled name is used. Text up to the last "::" is cut, so vorlak::TOwNode gives TOwNode.
    const char* mangled = typeid(object).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    size_t p = name.rfind("::");
    return p == std::string::npos ? name : name.substr(p + 2);
}
}  // namespace

void TServerController::AddNode(TOwNode* node) {
    // Only server nodes may join, since PollPass casts each listed node to TServerNode.
    if (!dynamic_cast<TServerNode*>(node))
        throw EBugCheckError("Attempt to add " + ObjectClassName(*node) + " to TServerController!");
    TOwController::AddNode(node);
}

void TServerController::SetStatus(int32_t flags, const std::string& text) {
    int32_t old = StatusFlags();
    if (flags == old && text == StatusText()) return;
    // The online or offline event is logged only by an enabled controller and only when csDetected
    // flips: flags 3 to 7 log online, 7 to 3 log offline.
    if (IsEnabled() && ((flags ^ old) & csDetected) && OwLogEvent)
        OwLogEvent(Id(), (flags & csDetected) ? evOwControllerOnline : evOwControllerOffline, Variant(Id()),
                   std::string());
    TOwController::SetStatus(flags, text);
}

// csDetected needs an open channel as well: an enabled controller with an open, detected channel
// and every node read gives 1|2|4 = 7.
int32_t TServerController::CurrentStatusFlags() const {
    int32_t flags = 0;
    if (IsEnabled()) flags |= csEnabled;
    if (channelOpen_) flags |= csChannelOpen;
    if (channelOpen_ && detected_) flags |= csDetected;
    if (nodesOffline_) flags |= csNodesOffline;
    return flags;
}

// The rebuilt flags come with an empty status text.
void TServerController::UpdateStatusFlags() { SetStatus(CurrentStatusFlags(), std::string()); }

// Seconds from ComTimeout: 0 becomes 15 and anything above 65 becomes 65, so 30 gives 30000 ms and
// 200 gives 65000 ms.
uint32_t TServerController::EffectiveReadTimeout() const {
    uint32_t seconds = ComTimeout();
    if (seconds == 0) seconds = 15;
    if (seconds > 65) seconds = 65;
    return seconds * 1000;
}

bool TServerController::EnsureChannel() {
    // A disabled controller's thread runs only until the service stops it
    // (the change resumes it first): it opens no channel meanwhile.
    if (!IsEnabled()) return false;
    try {
        // An adapter unplugged between reads is let go at once, not when a
        // node is next due: a device held open keeps its name taken, and a
        // replugged adapter would come back under another one.
        if (channel_ && channel_->LineGone()) {
            DebugFmt("The line of \"%s\" went away", SafeName().c_str());
            channel_->Close();
        }
        if (!(channel_ && channel_->IsOpen())) {
            int32_t type = ComType();
            std::string address = ComAddress();
            uint32_t timeout = EffectiveReadTimeout();
            // The old channel object is reused only when its kind, address and read time-out all
            // still match; anything else builds a new one.
            bool keep = channel_ &&
                        ((type == 1 && dynamic_cast<TTCPChannel*>(channel_.get())) ||
                         (type == 0 && dynamic_cast<TSerialChannel*>(channel_.get()))) &&
                        channel_->Address() == address && channel_->ReadTimeout() == timeout;
            if (!keep) {
                Disconnect();
                std::unique_ptr<TCustomChannel> ch;
                if (type == 0) {
                    ch = std::make_unique<TSerialChannel>();
                } else if (type == 1) {
                    auto tcp = std::make_unique<TTCPChannel>();
                    tcp->Blocking = false;
                    ch = std::move(tcp);
                } else {
                    throw Exception(Format("Unknown channel type - %d", type));
                }
                ch->SetAddress(address);
                ch->SetReadTimeout(timeout);
                ch->SetConnectTimeout(OwTimings.ConnectTimeout);
                ch->DebugIO = false;
                ch->OnStatus = [this](TCustomChannel& sender) { ChannelStatus(sender); };
                std::lock_guard<std::mutex> g(channelLock_);
                if (ioAborted_) ch->Abort();  // made after the stop began: no wait of it may last
                channel_ = std::move(ch);
            }
        }
        // The result is taken as whether the channel is open, which Pass hands to Detect.
        return channel_->ConnectThrottled(OwTimings.ConnectThrottle);
    } catch (const std::exception& e) {
        // Any failure, an unknown channel type included, counts as a closed channel; the text is
        // shown only while the controller is enabled.
        DebugFmt("Failed to connect \"%s\"", SafeName().c_str());
        if (IsEnabled()) SetStatus(StatusFlags(), Format(Ansi("Failed to connect: %s").c_str(), e.what()));
        return false;
    }
}

void TServerController::ChannelStatus(TCustomChannel& channel) {
    switch (channel.Status()) {
        case 0:
            DebugFmt("Disconnected \"%s\"", SafeName().c_str());
            channelOpen_ = false;
            UpdateStatusFlags();
            break;
        case 1:
            DebugFmt("Trying to connect \"%s\"", SafeName().c_str());
            SetStatus(StatusFlags(), Ansi("Jungiamasi.."));
            break;
        case 2:
            DebugFmt("Channel connected \"%s\"", SafeName().c_str());
            // Over TCP the password is sent when set and the two-character reply must be "OK";
            // channelOpen_ is set only after that check.
            if (ComType() == 1) {
                std::string password = ComPassword();
                if (!password.empty()) channel.WriteSecret(password);
                std::string reply;
                channel.ReadString(2, 0, reply, true);
                if (reply != "OK") throw Exception("Invalid password");
            }
            channelOpen_ = true;
            UpdateStatusFlags();
            break;
        default: break;
    }
}

// Errors become false, so TOWNet sees a failed read instead of an exception passing through it.
bool TServerController::ChannelRead(uint8_t* buffer, int32_t count) {
    try {
        if (!channel_) return false;
        return channel_->ReadExact(buffer, count, true);
    } catch (const std::exception&) {
        return false;
    }
}

bool TServerController::ChannelWrite(const uint8_t* buffer, int32_t count) {
    try {
        if (!channel_) return false;
        channel_->Write(buffer, count);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TServerController::ChannelPurge() {
    // Purge errors are dropped; the next read or write reports a dead channel.
    try {
        if (channel_ && channel_->IsOpen()) channel_->Purge(true, true);
    } catch (const std::exception&) {
    }
}

void TServerController::Disconnect() {
    DebugOut("TServerController.Disconnect");
    if (channel_) {
        try {
            channel_->Close();
        } catch (const std::exception& e) {
            DebugFmt("Error closing the channel of \"%s\": %s", SafeName().c_str(), e.what());
        }
        // The channel is moved out under channelLock_, so AbortIO never reaches one being
        // destroyed; it is destroyed after that lock is released.
        std::unique_ptr<TCustomChannel> closed;
        {
            std::lock_guard<std::mutex> g(channelLock_);
            closed = std::move(channel_);
        }
    }
    detected_ = false;
    channelOpen_ = false;
    UpdateStatusFlags();
}

// After a failed exchange or a lost adapter the remaining nodes are not polled this pass but are
// still counted: an enabled node whose last read failed marks the bus as having nodes offline.
// detected_ then follows the driver, so Pass can detect again at once.
void TServerController::PollPass(const std::function<bool()>& stop) {
    bool offline = false;
    {
        std::lock_guard<std::recursive_mutex> g(nodesLock_);
        for (TOwNode* n : nodes_) {
            auto* node = static_cast<TServerNode*>(n);
            if (Net.LastIOResult && !Net.AdapterLost && !stop() && node->DueForPoll(GetTickCount()))
                node->PollNode(Net);
            if (node->IsEnabled() && !node->LastReadOk()) offline = true;
        }
    }
    detected_ = Net.LastIOResult && !Net.AdapterLost;
    nodesOffline_ = offline;
    SetStatus(CurrentStatusFlags(), offline ? Ansi("Some nodes are offline") : std::string());
}

// Builds upper-case hex, so bytes 0x28 0xFF give "28FF", and compares it exactly with each node's
// stored rom.
TServerNode* TServerController::FindNodeByRom(const TOWRom& rom) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : rom) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    std::lock_guard<std::recursive_mutex> g(nodesLock_);
    for (TOwNode* n : nodes_)
        if (n->Rom() == hex) return static_cast<TServerNode*>(n);
    return nullptr;
}

bool TServerController::Search(TBufferProtocol& buffer, bool newDevicesOnly) {
    // Writes nothing and returns false unless the controller is enabled and its status shows a
    // detected adapter.
    if (!IsEnabled() || !(StatusFlags() & csDetected)) return false;
    PauseThread();
    // The pass that the pause waited for may have lost the adapter.
    if (!detected_ || !channelOpen_) {
        ResumeThread();
        return false;
    }
    try {
        try {
            // A false reset with LastIOResult set means no presence or a short: the search ends
            // with true and no device written.
            if (!Net.owReset()) {
                // No presence or a short: nothing found. No answer at all: a failure.
                if (!Net.LastIOResult) throw Exception("The adapter did not answer the bus reset");
            } else {
                std::set<TOWRom> seen;
                bool found = Net.owSearchFirst(true, false);
                while (found) {
                    // Each found ROM goes into the buffer as 8 raw bytes; a device found twice or
                    // more than SearchLimit devices ends the search with an exception, so with a
                    // limit of 64 the 65th device stops it.
                    if (!seen.insert(Net.Rom).second)
                        throw Exception("The bus search found the same device twice and was stopped");
                    if (int32_t(seen.size()) > OwTimings.SearchLimit)
                        throw Exception(Format("The bus search found more than %d devices and was stopped",
                                               OwTimings.SearchLimit));
                    // With newDevicesOnly a ROM already held by a node of this controller is
                    // skipped.
                    if (!(newDevicesOnly && FindNodeByRom(Net.Rom)))
                        buffer.WriteBytes(std::string_view(reinterpret_cast<const char*>(Net.Rom.data()), 8));
                    found = Net.owSearchNext(true, false);
                }
                if (!Net.LastIOResult) throw Exception("The adapter stopped answering during the bus search");
            }
        } catch (const std::exception& e) {
            DebugFmt("Exception in search: %s - %s", ExceptionClassName(e).c_str(), e.what());
            // Any search failure drops the channel, so the resumed thread detects the adapter
            // again before polling.
            Disconnect();
            throw;
        }
    } catch (...) {
        ResumeThread();
        throw;
    }
    ResumeThread();
    return true;
}

void TServerController::StartThread() {
    std::shared_ptr<TControllerThread> old;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        // A running thread that has not been told to terminate is kept as it is.
        if (thread_ && !thread_->Terminated()) return;
        old = std::move(thread_);
    }
    // Joined outside threadLock_, so Pause, Resume and HasThread are not held up while the old
    // thread ends.
    if (old) old->Join();  // before a second thread may touch the channel
    std::lock_guard<std::mutex> g(threadLock_);
    // Another StartThread may have made a thread during the join; that one is kept.
    if (thread_) return;
    {
        std::lock_guard<std::mutex> io(ioLock_);
        // Cleared only here, before the new thread starts, so its reads and sleeps are no longer
        // cut short.
        ioAborted_ = false;
    }
    thread_ = std::make_shared<TControllerThread>(*this);
}

std::shared_ptr<TControllerThread> TServerController::ThreadHandle() const {
    std::lock_guard<std::mutex> g(threadLock_);
    return thread_;
}

// free=false terminates but keeps the handle, so HasThread stays true and the next StartThread
// joins it; free=true also drops the handle and waits for the thread to end.
void TServerController::StopThread(bool free) {
    std::shared_ptr<TControllerThread> t;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        t = thread_;
        if (free) thread_.reset();
    }
    if (!t) return;
    t->Terminate();
    if (free) t->Join();
}

// Only the handle still current is dropped, so a thread started since then is kept.
void TServerController::DropThread(const std::shared_ptr<TControllerThread>& ended) {
    std::lock_guard<std::mutex> g(threadLock_);
    if (thread_ == ended) thread_.reset();
}

void TServerController::PauseThread() {
    std::shared_ptr<TControllerThread> t;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        t = thread_;
    }
    if (t) t->Pause();
}

void TServerController::ResumeThread() {
    std::shared_ptr<TControllerThread> t;
    {
        std::lock_guard<std::mutex> g(threadLock_);
        t = thread_;
    }
    if (t) t->Resume();
}

bool TServerController::HasThread() const {
    std::lock_guard<std::mutex> g(threadLock_);
    return thread_ != nullptr;
}

bool TServerController::LoadFromDB(TQueryHandle& handle) {
    std::vector<Variant> row;
    // Returns false and changes nothing when no row is found for the id.
    if (!ReadObjectRow(handle, kSelectSQL, Id(), row)) return false;
    int64_t timeout = RowInt(row[7], 15, 0, 255, "COM_TIMEOUT");
    RunUpdate(*this, [&] {
        SetName(RowText(row[1]));
        // A null or empty ENABLED or ENCRYPTION column reads as false.
        SetEnabled(row[2].IsNullOrEmpty() ? false : row[2].AsBoolean());
        SetDescription(row[3].IsEmpty() ? Variant::Null() : row[3]);
        SetComType(VariantToIntDef(row[4], 0));
        SetComAddress(RowText(row[5]));
        SetComTimeout(uint8_t(timeout));
        SetComPassword(RowText(row[6]));
        SetEncryption(row[8].IsNullOrEmpty() ? false : row[8].AsBoolean());
        SetEncryptionKey(RowText(row[9]));
    });
    return true;
}

}  // namespace vorlak
