// The batching queue of event-log rows. Any thread adds records; the thread
// that created the buffer (the service thread) writes them in batches while
// the buffer is online, through its message queue: the first record after a
// quiet time starts the batch timer, and when it runs out everything queued
// by then is written as one batch, in queue order.
//
// A batch takes the queued records out under the queue lock and writes them
// with the lock released, so a thread that logs never waits for the
// database; records added meanwhile wait for the next batch. Runs of records
// that OnWriteBulk takes go out as one statement each; the others, and every
// record of a statement the database refused, go out one by one through
// OnWrite. A record refused for its data is reported and dropped, and the
// batch goes on with the records behind it. A record or a commit that fails
// because the database connection was lost puts its rows (and the rows
// written before it in the same batch) back at the front of the queue for
// the next online period.
//
// Lock order: the caller's database lock (taken by OnStartWrite and held
// until OnFinishWrite), then the record queue's lock, then the message lock.
// The queue lock is held only to move records in or out, never around a
// callback.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Database/DBUtils.h"
#include "Foundation/Utilities.h"
#include "Foundation/Variant.h"

namespace vorlak {

// Raised by OnFinishWrite when the database refused to store the batch (its
// commit refused with the connection still up) and nothing of it was kept: the
// batch's records go back to the queue. The text names the refusal.
class ELogBatchNotStored : public Exception {
    using Exception::Exception;
};

// Kind 0: a PR_LOG_EVENT row of 14 values; any other kind belongs to the service.
struct TLogBufferRecord {
    int32_t Kind = 0;
    std::vector<Variant> Values;
};

// The records of a batch not written yet, in queue order.
using TLogRecordRun = std::span<const TLogBufferRecord* const>;

using TLogWriteEvent = std::function<void(const TLogBufferRecord& record)>;
// Writes leading records of the run as one statement. It sets `taken` to the
// number of records the statement holds before anything can fail (0: it
// takes none, and the first record goes out alone through OnWrite). When it
// returns, those records are written; when it raises, none of them is.
using TLogWriteBulkEvent = std::function<void(TLogRecordRun records, size_t& taken)>;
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
    // Optional: runs of records written as one statement (see TLogWriteBulkEvent).
    TLogWriteBulkEvent OnWriteBulk;
    TLogNotifyEvent OnFinishWrite;
    TMessageEvent OnWriteError;
    // True for a failure that says the database connection is gone: the record stays queued.
    std::function<bool(const std::exception& error)> OnIsConnectionLost;

    // Any thread: queues a record with a copy of the values.
    void Add(int32_t kind, std::vector<Variant> values);
    // Frees every queued record (a batch being written keeps what it took).
    void Clear();
    // Any thread: posts a message to the buffer's queue.
    void Post(uint32_t message, uint32_t wParam = 0);
    bool Flushed() const { return flushed_.load(); }
    // Records not written yet: the queued ones and those of a batch being written.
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
    using TRecordQueue = std::deque<std::unique_ptr<TLogBufferRecord>>;
    void DoWrite();
    // Writes the batch's records through the callbacks; gives the index of the
    // first record left unwritten because the connection was lost (the batch
    // size when none was) and marks the written ones.
    size_t WriteRecords(const std::vector<const TLogBufferRecord*>& batch, std::vector<bool>& written,
                        std::exception_ptr& foreign);
    // Reports a record the database refused.
    void Report(const std::exception& error, const TLogBufferRecord& record);
    bool IsConnectionLost(const std::exception& error) const;
    // Reports a refused batch, once for each refusal that differs from the one before.
    void ReportNotStored(const std::string& refusal, size_t records);

    std::thread::id owner_;
    std::atomic<bool> online_{false};
    std::atomic<bool> flushed_{false};
    std::mutex queueLock_;  // guards the three fields below
    TRecordQueue records_;
    size_t inFlight_ = 0;     // records taken out by the batch being written
    uint64_t clearCount_ = 0;  // Clear calls: a batch cleared meanwhile puts nothing back
    std::string lastRefusal_;  // owner thread: the batch refusal reported last ("" after a stored batch)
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

// Writes runs of PR_LOG_EVENT rows (kind 0, 14 values) as EXECUTE BLOCK
// statements that call the procedure once per row, in the order given, in
// the transaction given. Each parameter of a block is declared with the type
// of the procedure's own parameter (read from the database's system tables
// when a block is prepared), so every value is converted exactly as the
// one-row statement converts it. A block holds a power of two of rows, from
// 2 up to kMaxRows; a run of one row, a procedure of another shape, and a
// block size the server refuses to prepare are left to the one-row
// statement. The statements are cached write queries of the given group, so
// they go when the database disconnects. Serves as TLogBuffer::OnWriteBulk.
// Caller holds DBLock; one thread at a time.
class TLogEventBlockWriter {
public:
    static constexpr size_t kMaxRows = 64;
    static constexpr size_t kValues = 14;

    explicit TLogEventBlockWriter(std::string group) : group_(std::move(group)) {}

    void Write(TLogRecordRun records, const TTransactionPtr& transaction, size_t& taken);
    // The block for `rows` rows: one "?" parameter per value, declared with
    // inputs[k]; outputs are the types of the procedure's results.
    static std::string BlockSQL(size_t rows, const std::vector<std::string>& inputs,
                                const std::vector<std::string>& outputs);

private:
    // Reads the procedure's parameter types; false when it has not 14 inputs.
    bool ReadTypes(const TTransactionPtr& transaction);

    std::string group_;
    std::vector<std::string> inputs_, outputs_;
    bool unusable_ = false;     // the procedure does not fit a block
    size_t maxRows_ = kMaxRows;  // lowered when the server refuses a block this big
    std::array<TQueryHandle, 6> handles_;  // blocks of 2, 4, ..., kMaxRows rows
};

}  // namespace vorlak
