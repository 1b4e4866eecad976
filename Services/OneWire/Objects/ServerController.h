// The service-side controller: keeps the byte channel to its DS2480B adapter
// in line with its settings, drives the line driver over it, keeps its status
// flags and text, logs the adapter going online (9801) and offline (9800),
// searches the bus on request, and owns the polling thread that reads its
// nodes in passes about a second apart.
//
// Threads and ownership: the polling thread (TControllerThread) is the only
// thread that uses the channel and the driver, except a search and a
// configuration change, which run on the service thread while the polling
// thread stands at its pause point. The thread handle is shared: Start, Stop,
// Pause and Resume copy or move it under threadLock_ (a leaf), and nobody
// joins a thread while holding the object-list lock, a node-list lock or DBLock.
// Every wait of the polling thread (the polling event, the pass sleep, the
// pause point, a read from the adapter, the driver's pauses) also ends when
// the thread is told to terminate: the channel is aborted (AbortIO), so a stop
// never waits for a silent adapter. The terminate and pause requests are
// checked between the nodes of a pass, so a pause waits for one node read at
// most. An adapter that fails an operation or answers out of step is lost for
// the driver (TOWNet::AdapterLost): the pass ends with the controller offline
// (9800, and 9805 for its nodes) and the adapter is detected again at once.
// channelLock_ (a leaf) guards the channel pointer against AbortIO only.
// A stop request aborts the I/O of every live controller at once (AbortAllIO,
// from the thread that requests the stop), so a search or a configuration
// change that the service thread is running, or a pause it waits for, ends
// without waiting for a silent adapter. The list of live controllers has its
// own lock, taken before a controller's leaf locks and under no other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "CustomChannel.h"
#include "ServerNode.h"

namespace vorlak {

// Timings of the polling threads and channels (set before any thread starts).
struct TOwTimings {
    uint32_t PassSleep = 1000;         // ms between two passes (also after an error)
    uint32_t ConnectThrottle = 30000;  // ms between two connect attempts of a channel
    uint32_t ConnectTimeout = 30000;   // ms a TCP connect may take
    int32_t SearchLimit = 1024;        // devices one bus search may return
    uint32_t MinuteMs = 60000;         // length of one minute of a node's polling interval
};
extern TOwTimings OwTimings;

// A manual-reset event whose waits can also be ended by a condition of the waiter.
class TPollingEvent {
public:
    void SetEvent();
    void ResetEvent();
    bool Signalled() const;
    // Waits until the event is set (True) or stop() holds (False).
    bool Wait(const std::function<bool()>& stop);
    // Makes every waiter test its stop condition again.
    void Wake();

private:
    mutable std::mutex lock_;
    std::condition_variable cv_;
    bool set_ = false;
};
// Controllers poll only while it is set (the database is connected and the objects are loaded).
extern TPollingEvent PollingEvent;

class TServerController;

class TControllerThread {
public:
    // Starts the thread at once.
    explicit TControllerThread(TServerController& controller);
    // Tells the thread to terminate and waits for its end, unless it was
    // joined already: then its controller is not touched (it may be freed).
    ~TControllerThread();
    TControllerThread(const TControllerThread&) = delete;
    TControllerThread& operator=(const TControllerThread&) = delete;

    void Terminate();
    void Join();
    // Returns once the thread stands at its pause point (a thread waiting for
    // the polling event counts as paused); raises when it was told to terminate.
    void Pause();
    void Resume();

    bool Terminated() const { return terminated_.load(); }
    bool Paused() const { return paused_.load(); }
    bool PauseRequested() const { return pauseRequested_.load(); }
    bool Finished() const { return finished_.load(); }

private:
    void Execute();
    void Pass();
    // The detection step: when the channel's state and Detected differ, clears
    // Detected or detects the adapter (closing the channel when that fails).
    void Detect(bool open);
    // Sleeps ms unless told to terminate or to pause.
    void Sleep(uint32_t ms);
    void PausePoint();

    TServerController& controller_;
    std::mutex lock_;
    std::condition_variable cv_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> pauseRequested_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> finished_{false};
    std::mutex joinLock_;  // Join may be called from two threads
    std::thread thread_;
};

class TServerController : public TOwController {
public:
    ~TServerController() override;

    void SetEnabled(bool value) override;
    void SetComType(int32_t value) override;
    void SetComAddress(const std::string& value) override;
    void SetComTimeout(uint8_t value) override;
    void SetComPassword(const std::string& value) override;
    void SetStatus(int32_t flags, const std::string& text) override;
    void AddNode(TOwNode* node) override;

    TOWNet Net;

    // Polling thread (or the service thread while it is paused). Opens the
    // channel when needed; false, and no channel opened, while disabled.
    bool EnsureChannel();
    void Disconnect();
    // Publishes the status flags of the current state with an empty text.
    void UpdateStatusFlags();
    // The status flags of the current state (enabled, channel open, detected, nodes offline).
    int32_t CurrentStatusFlags() const;
    // The bus search for the core command "Search" (service thread). False when
    // the controller is disabled or its adapter not detected; else the ROMs
    // found go to buffer (8 bytes each). Raises on an adapter failure, a
    // repeated ROM or more than OwTimings.SearchLimit devices.
    bool Search(TBufferProtocol& buffer, bool newDevicesOnly);
    TServerNode* FindNodeByRom(const TOWRom& rom);

    // Starts a polling thread unless one runs (a thread told to terminate is replaced).
    void StartThread();
    // Tells the thread to terminate; with free also waits for its end and drops it.
    void StopThread(bool free);
    // The thread, shared (none when there is none).
    std::shared_ptr<TControllerThread> ThreadHandle() const;
    // Drops the handle when it is still `ended` (joined by the caller); a
    // thread started since stays. Joins nothing, so it may run under any lock.
    void DropThread(const std::shared_ptr<TControllerThread>& ended);
    void PauseThread();
    void ResumeThread();
    bool HasThread() const;

    bool LoadFromDB(TQueryHandle& handle);
    static const char* const kSelectSQL;

    bool Detected() const { return detected_.load(); }
    bool ChannelOpen() const { return channelOpen_.load(); }
    bool NodesOffline() const { return nodesOffline_.load(); }
    // The channel (polling thread, or the service thread while it is paused).
    TCustomChannel* Channel() const { return channel_.get(); }
    // Read time-out the channel gets: COM_TIMEOUT seconds, 0 read as 15, at most 65.
    uint32_t EffectiveReadTimeout() const;
    // Any thread: ends the channel's waits and the driver's pauses at once, and
    // those of every channel made until the next StartThread (the polling thread is ending).
    void AbortIO();
    // Any thread: AbortIO of every controller that exists (the service is stopping).
    static void AbortAllIO();

protected:
    friend class TCustomSysObject;
    friend class TControllerThread;
    void Init() override;
    void DoBeforeChange() override;
    void DoChanged() override;

private:
    void ChannelStatus(TCustomChannel& channel);
    bool ChannelRead(uint8_t* buffer, int32_t count);
    bool ChannelWrite(const uint8_t* buffer, int32_t count);
    void ChannelPurge();
    // One polling pass; polls no further node once stop() holds. The offline
    // mark covers every enabled node, polled in this pass or not.
    void PollPass(const std::function<bool()>& stop);
    // A pause of the driver that AbortIO ends.
    void SleepIO(uint32_t ms);
    // Runs change with the thread paused, then closes the channel.
    template <class F>
    void ChangeChannel(F change);

    std::unique_ptr<TCustomChannel> channel_;  // replaced under channelLock_
    std::mutex channelLock_;
    std::atomic<bool> ioAborted_{false};
    std::mutex ioLock_;  // with ioCv_: the driver's pauses
    std::condition_variable ioCv_;
    std::atomic<bool> detected_{false};
    std::atomic<bool> channelOpen_{false};
    std::atomic<bool> nodesOffline_{false};
    mutable std::mutex threadLock_;
    std::shared_ptr<TControllerThread> thread_;
};

}  // namespace vorlak
