#include "CoreClient/LogBuffer.h"

#include <chrono>

#include "CoreClient/ClientProtocol.h"

namespace vorlak {

TLogBuffer::TLogBuffer() : owner_(std::this_thread::get_id()) {}

TLogBuffer::~TLogBuffer() {
    BatchTimeout = 0;
    Clear();
}

void TLogBuffer::SetOnline(bool value) {
    if (online_.exchange(value) == value) return;
    if (value) Post(WM_LOG_ADDED, 1);
}

void TLogBuffer::Add(int32_t kind, std::vector<Variant> values) {
    auto r = std::make_unique<TLogBufferRecord>();
    r->Kind = kind;
    r->Values = std::move(values);
    {
        std::lock_guard<TDebugCriticalSection> g(queueLock_);
        records_.push_back(std::move(r));
    }
    Post(WM_LOG_ADDED, 0);
}

void TLogBuffer::Clear() {
    std::deque<std::unique_ptr<TLogBufferRecord>> gone;
    std::lock_guard<TDebugCriticalSection> g(queueLock_);
    gone.swap(records_);
}

void TLogBuffer::Post(uint32_t message, uint32_t wParam) {
    std::lock_guard<std::mutex> g(msgLock_);
    messages_.emplace_back(message, wParam);
}

size_t TLogBuffer::Count() {
    std::lock_guard<TDebugCriticalSection> g(queueLock_);
    return records_.size();
}

void TLogBuffer::ProcessMessages() {
    for (;;) {
        std::pair<uint32_t, uint32_t> m;
        {
            std::lock_guard<std::mutex> g(msgLock_);
            if (messages_.empty()) break;
            m = messages_.front();
            messages_.pop_front();
        }
        switch (m.first) {
            case WM_LOG_ADDED:
                if (Online()) {
                    if (BatchTimeout.load() == 0) {
                        DoWrite();
                    } else if (!timerRunning_) {
                        timerRunning_ = true;
                        timerStart_ = GetTickCount();
                    }
                }
                break;
            case WM_LOG_CLEAR:
                Clear();
                break;
            case WM_LOG_FLUSH: {
                const uint64_t served = flushRequested_.load();
                DoWrite();
                flushed_ = true;
                if (m.second == 1) SetOnline(false);
                {
                    std::lock_guard<std::mutex> g(flushLock_);
                    if (served > flushDone_) flushDone_ = served;
                }
                flushDoneCv_.notify_all();
                break;
            }
            default:
                break;
        }
    }
    if (timerRunning_ && TimeElapsed(timerStart_, BatchTimeout.load())) {
        timerRunning_ = false;
        if (Online()) DoWrite();
    }
}

void TLogBuffer::WriteBatches(uint32_t timeoutMs, bool whileOnline) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t before = Count();
    while (before > 0 && (!whileOnline || Online()) && std::chrono::steady_clock::now() < deadline) {
        DoWrite();
        size_t after = Count();
        if (after >= before) break;  // no progress: offline, or the database refused the batch
        before = after;
    }
}

bool TLogBuffer::FlushNow(uint32_t timeoutMs) {
    WriteBatches(timeoutMs, true);
    return Count() == 0;
}

bool TLogBuffer::FlushAndWait(bool goOffline, uint32_t timeoutMs) {
    flushed_ = false;
    if (std::this_thread::get_id() == owner_) {
        ProcessMessages();
        WriteBatches(timeoutMs, false);
        flushed_ = true;
        if (goOffline) SetOnline(false);
        return true;
    }
    const uint64_t ticket = ++flushRequested_;
    Post(WM_LOG_FLUSH, uint32_t(IfThen(goOffline, 1, 0)));
    std::unique_lock<std::mutex> g(flushLock_);
    return flushDoneCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return flushDone_ >= ticket; });
}

std::string TLogBuffer::FailureText(const std::exception& error, const TLogBufferRecord& record) {
    std::string text = "Log buffer failed to write a record: \r\n  Exception class: " + ExceptionClassName(error) +
                       "\r\n  Exception message: " + error.what() + "\r\n\r\nLog record data:\r\n";
    for (const Variant& v : record.Values) text += "  " + (v.IsNullOrEmpty() ? std::string() : v.AsString()) + "\r\n";
    return text;
}

void TLogBuffer::DoWrite() {
    if (!OnWrite) throw EBugCheckError("TLogBuffer.DoWrite: OnWrite not assigned");
    if (Count() == 0) return;
    try {
        if (OnStartWrite) OnStartWrite();
    } catch (...) {
        return;  // the records stay queued for the next write
    }
    std::vector<std::unique_ptr<TLogBufferRecord>> written;
    {
        std::lock_guard<TDebugCriticalSection> g(queueLock_);
        while (!records_.empty()) {
            TLogBufferRecord& rec = *records_.front();
            try {
                OnWrite(rec);
                written.push_back(std::move(records_.front()));
                records_.pop_front();
            } catch (const std::exception& e) {
                if (OnIsConnectionLost && OnIsConnectionLost(e)) break;  // kept for the next batch
                std::unique_ptr<TLogBufferRecord> failed = std::move(records_.front());
                records_.pop_front();
                if (OnWriteError) {
                    try {
                        OnWriteError(FailureText(e, *failed));
                    } catch (...) {
                    }
                }
                break;
            }
        }
    }
    bool keep = false;
    try {
        if (OnFinishWrite) OnFinishWrite();
    } catch (const std::exception& e) {
        keep = OnIsConnectionLost && OnIsConnectionLost(e);
    } catch (...) {
    }
    if (keep && !written.empty()) {
        // The batch's transaction never reached the database: its rows go back to the front.
        std::lock_guard<TDebugCriticalSection> g(queueLock_);
        for (auto it = written.rbegin(); it != written.rend(); ++it) records_.push_front(std::move(*it));
    }
}

}  // namespace vorlak
