// The batching queue of event-log rows. Any thread adds records; the thread
// that created the buffer (the service thread) writes them in batches while
// the buffer is online, through its message queue: the first record after a
// quiet time starts the batch timer, and when it runs out everything queued
// by then is written as one batch, in queue order.
//
// A record refused for its data is reported and dropped and ends the batch;
// the records behind it wait for the next write. A record or a commit that
// fails because the database connection was lost keeps its rows (and the
// rows written before it in the same batch) queued for the next online period.
//
// Lock order: the caller's database lock (taken by OnStartWrite), then the
// record queue's lock, then the message lock.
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

#include "Foundation/Utilities.h"
#include "Foundation/Variant.h"

namespace vorlak {

// Kind 0: a PR_LOG_EVENT row of 14 values; any other kind belongs to the service.
struct TLogBufferRecord {
    int32_t Kind = 0;
    std::vector<Variant> Values;
};

using TLogWriteEvent = std::function<void(const TLogBufferRecord& record)>;
using TLogNotifyEvent = std::function<void()>;
using TMessageEvent = std::function<void(const std::string& text)>;

class TLogBuffer {
public:
    // Messages of the buffer's queue.
    enum : uint32_t {
        WM_USER = 1024,
        WM_LOG_ADDED = WM_USER + 1,   // a record was added, or (wParam 1) the buffer went online
        WM_LOG_CLEAR = WM_USER + 2,   // clear the queue
        WM_LOG_FLUSH = WM_USER + 3,   // write now; wParam 1: go offline afterwards
        WM_TIMER = 275,
    };

    TLogBuffer();
    ~TLogBuffer();
    TLogBuffer(const TLogBuffer&) = delete;
    TLogBuffer& operator=(const TLogBuffer&) = delete;

    std::atomic<uint32_t> BatchTimeout{1000};
    bool Online() const { return online_.load(); }
    void SetOnline(bool value);

    TLogNotifyEvent OnStartWrite;
    TLogWriteEvent OnWrite;
    TLogNotifyEvent OnFinishWrite;
    TMessageEvent OnWriteError;
    // True for a failure that says the database connection is gone: the record stays queued.
    std::function<bool(const std::exception& error)> OnIsConnectionLost;

    // Any thread: queues a record with a copy of the values.
    void Add(int32_t kind, std::vector<Variant> values);
    // Frees every queued record.
    void Clear();
    // Any thread: posts a message to the buffer's queue.
    void Post(uint32_t message, uint32_t wParam = 0);
    bool Flushed() const { return flushed_.load(); }
    size_t Count();

    // The creating thread: handles the posted messages and the batch timer.
    void ProcessMessages();
    // The creating thread: writes batches until the queue is empty, a batch
    // makes no progress, or timeoutMs (real time) have passed. True when empty.
    bool FlushNow(uint32_t timeoutMs);
    // Any thread: writes what is queued now and returns when that is done.
    // On the owner thread the pending messages are handled and batches are
    // written within the call until the queue is empty or a batch makes no
    // progress (the database offline or refusing); on any other thread the
    // call waits, at most timeoutMs, until the owner has handled its flush.
    // goOffline: the buffer goes offline afterwards. True when the flush ran
    // (rows the database could not take stay queued).
    bool FlushAndWait(bool goOffline, uint32_t timeoutMs = 30000);
    // The text reported for a record that could not be written.
    static std::string FailureText(const std::exception& error, const TLogBufferRecord& record);

    std::thread::id OwnerThread() const { return owner_; }

private:
    void DoWrite();

    std::thread::id owner_;
    std::atomic<bool> online_{false};
    std::atomic<bool> flushed_{false};
    TDebugCriticalSection queueLock_;  // re-entrant: a write callback may log again
    std::deque<std::unique_ptr<TLogBufferRecord>> records_;
    std::mutex msgLock_;
    std::deque<std::pair<uint32_t, uint32_t>> messages_;
    // Owner thread: writes batches until the queue is empty, a batch makes no
    // progress, timeoutMs (real time) have passed or, with whileOnline, the
    // buffer is offline.
    void WriteBatches(uint32_t timeoutMs, bool whileOnline);
    // Flush tickets of FlushAndWait callers on other threads.
    std::atomic<uint64_t> flushRequested_{0};
    uint64_t flushDone_ = 0;  // flushLock_
    std::mutex flushLock_;
    std::condition_variable flushDoneCv_;
    bool timerRunning_ = false;  // owner thread only
    uint32_t timerStart_ = 0;
};

}  // namespace vorlak
