/*
 * Implements the log buffer's message handling and batch writes, and a writer that packs runs of
 * PR_LOG_EVENT rows into EXECUTE BLOCK statements. Add queues a record and posts WM_LOG_ADDED.
 * ProcessMessages on the owner thread then writes at once or starts the batch timer. DoWrite takes
 * the whole queue, passes it to WriteRecords and puts back what was not stored. A FlushAndWait
 * from another thread posts a ticketed flush and waits until the owner marks that ticket served.
 */
#include "CoreClient/LogBuffer.h"

#include <algorithm>
#include <chrono>

#include "CoreClient/ClientProtocol.h"

namespace vorlak {

TLogBuffer::TLogBuffer() : owner_(std::this_thread::get_id()) {}

TLogBuffer::~TLogBuffer() {
    BatchTimeout = 0;
    Clear();
}

void TLogBuffer::SetOnline(bool value) {
    // Only a real change acts: going online posts WM_LOG_ADDED with wParam 1 so records queued
    // while offline get written; going offline posts nothing.
    if (online_.exchange(value) == value) return;
    if (value) Post(WM_LOG_ADDED, 1);
}

void TLogBuffer::Add(int32_t kind, std::vector<Variant> values) {
    auto r = std::make_unique<TLogBufferRecord>();
    r->Kind = kind;
    r->Values = std::move(values);
    {
        std::lock_guard<std::mutex> g(queueLock_);
        records_.push_back(std::move(r));
    }
    Post(WM_LOG_ADDED, 0);
}

void TLogBuffer::Clear() {
    TRecordQueue gone;  // freed after the lock is released
    std::lock_guard<std::mutex> g(queueLock_);
    gone.swap(records_);
    // The count lets a batch being written notice this clear and put none of its records back.
    ++clearCount_;
}

void TLogBuffer::Post(uint32_t message, uint32_t wParam) {
    std::lock_guard<std::mutex> g(msgLock_);
    messages_.emplace_back(message, wParam);
}

size_t TLogBuffer::Count() {
    std::lock_guard<std::mutex> g(queueLock_);
    // Records out in a running batch still count, so WriteBatches sees no false progress while
    // they are being written.
    return records_.size() + inFlight_;
}

void TLogBuffer::ProcessMessages() {
    for (;;) {
        std::pair<uint32_t, uint32_t> m;
        {
            std::lock_guard<std::mutex> g(msgLock_);
            // Each message is taken under the lock and handled with it released, so posting
            // threads never wait for a write.
            if (messages_.empty()) break;
            m = messages_.front();
            messages_.pop_front();
        }
        switch (m.first) {
            case WM_LOG_ADDED:
                if (Online()) {
                    // With a zero timeout each added record writes at once; otherwise only the
                    // first record after a quiet time starts the timer, and later ones join its
                    // batch.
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
                // Read before the write, so a flush posted during this write is not marked served
                // by it.
                const uint64_t served = flushRequested_.load();
                DoWrite();
                flushed_ = true;
                if (m.second == 1) SetOnline(false);
                {
                    std::lock_guard<std::mutex> g(flushLock_);
                    // flushDone_ only grows; a late message never lowers it.
                    if (served > flushDone_) flushDone_ = served;
                }
                flushDoneCv_.notify_all();
                break;
            }
            default:
                break;
        }
    }
    // A timer that runs out while offline stops without writing, and the records wait for the next
    // WM_LOG_ADDED.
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
    // The owner cannot wait for its own messages, so the flush runs inline and returns true
    // whatever stays queued.
    if (std::this_thread::get_id() == owner_) {
        ProcessMessages();
        WriteBatches(timeoutMs, false);
        flushed_ = true;
        if (goOffline) SetOnline(false);
        return true;
    }
    // Each caller gets a ticket one above the last; it counts as served once a flush that began
    // after this post has finished.
    const uint64_t ticket = ++flushRequested_;
    Post(WM_LOG_FLUSH, uint32_t(IfThen(goOffline, 1, 0)));
    std::unique_lock<std::mutex> g(flushLock_);
    // False when the time runs out first, for example when the owner thread is not calling
    // ProcessMessages.
    return flushDoneCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return flushDone_ >= ticket; });
}

std::string TLogBuffer::FailureText(const std::exception& error, const TLogBufferRecord& record) {
    std::string text = "Log buffer failed to write a record: \r\n  Exception class: " + ExceptionClassName(error) +
                       "\r\n  Exception message: " + error.what() + "\r\n\r\nLog record data:\r\n";
    for (const Variant& v : record.Values) text += "  " + (v.IsNullOrEmpty() ? std::string() : v.AsString()) + "\r\n";
    return text;
}

bool TLogBuffer::IsConnectionLost(const std::exception& error) const {
    return OnIsConnectionLost && OnIsConnectionLost(error);
}

void TLogBuffer::Report(const std::exception& error, const TLogBufferRecord& record) {
    if (!OnWriteError) return;
    try {
        OnWriteError(FailureText(error, record));
    } catch (...) {
    }
}

void TLogBuffer::ReportNotStored(const std::string& refusal, size_t records) {
    // A batch refused again and again with the same text is reported once; a stored batch clears
    // lastRefusal_.
    if (refusal == lastRefusal_) return;
    lastRefusal_ = refusal;
    if (!OnWriteError) return;
    try {
        OnWriteError(Format("Log buffer could not store %d record(s); they stay queued: \r\n", int(records)) + refusal);
    } catch (...) {
    }
}

size_t TLogBuffer::WriteRecords(const std::vector<const TLogBufferRecord*>& batch, std::vector<bool>& written,
                                std::exception_ptr& foreign) {
    const size_t n = batch.size();
    size_t i = 0;
    while (i < n) {
        size_t alone = 1;  // records that go out one by one from i
        if (OnWriteBulk) {
            size_t taken = 0;
            try {
                // The bulk writer sees every record from i on; its taken count is capped at the
                // records left.
                OnWriteBulk(TLogRecordRun(batch).subspan(i), taken);
                taken = std::min(taken, n - i);
                if (taken > 0) {
                    std::fill(written.begin() + long(i), written.begin() + long(i + taken), true);
                    i += taken;
                    continue;
                }
            } catch (const std::exception& e) {
                if (IsConnectionLost(e)) return i;
                // The statement was refused as a whole: its records one by one find the refused one.
                alone = std::clamp<size_t>(taken, 1, n - i);
            } catch (...) {
                // Exceptions not derived from std::exception stop the batch and are rethrown by
                // DoWrite after the records are put back.
                foreign = std::current_exception();
                return i;
            }
        }
        for (const size_t end = i + alone; i < end; ++i) {
            try {
                OnWrite(*batch[i]);
                written[i] = true;
            } catch (const std::exception& e) {
                // A lost connection stops the batch here; this record and all after it return to
                // the queue.
                if (IsConnectionLost(e)) return i;
                Report(e, *batch[i]);  // refused for its data: dropped, the batch goes on
            } catch (...) {
                foreign = std::current_exception();
                return i;
            }
        }
    }
    return n;
}

void TLogBuffer::DoWrite() {
    if (!OnWrite) throw EBugCheckError("TLogBuffer.DoWrite: OnWrite not assigned");
    if (Count() == 0) return;
    try {
        if (OnStartWrite) OnStartWrite();
    } catch (...) {
        return;  // the records stay queued for the next write
    }
    TRecordQueue taken;
    uint64_t clears;
    {
        std::lock_guard<std::mutex> g(queueLock_);
        // The whole queue leaves under the lock; inFlight_ keeps Count right while the writes run
        // unlocked.
        taken.swap(records_);
        inFlight_ = taken.size();
        clears = clearCount_;
    }
    std::vector<const TLogBufferRecord*> batch;
    batch.reserve(taken.size());
    for (const auto& r : taken) batch.push_back(r.get());
    std::vector<bool> written(batch.size(), false);
    std::exception_ptr foreign;
    const size_t stop = WriteRecords(batch, written, foreign);
    bool notStored = false;  // the commit went with the connection, or was refused
    try {
        if (OnFinishWrite) OnFinishWrite();
        lastRefusal_.clear();
    } catch (const ELogBatchNotStored& e) {
        notStored = true;
        ReportNotStored(e.what(), size_t(std::count(written.begin(), written.end(), true)));
    } catch (const std::exception& e) {
        // A commit failure of another kind counts as not stored only when it means a lost
        // connection; otherwise the written records are not put back.
        notStored = IsConnectionLost(e);
    } catch (...) {
    }
    // Back to the front of the queue, before anything added meanwhile: the
    // records not tried and, when the commit went with the connection or was
    // refused, the written ones too.
    TRecordQueue back;
    // Example: 10 taken, connection lost at index 6 with 0 to 5 written gives stop 6, so 6 to 9 go
    // back, and 0 to 5 as well if the commit was not stored. Records refused for their data never
    // return.
    for (size_t k = 0; k < taken.size(); ++k)
        if (k >= stop || (notStored && written[k])) back.push_back(std::move(taken[k]));
    {
        std::lock_guard<std::mutex> g(queueLock_);
        inFlight_ = 0;
        // A Clear during the writes wins, and nothing is put back.
        if (clears == clearCount_) {
            // Pushing to the front in reverse keeps batch order ahead of records added meanwhile.
            for (auto it = back.rbegin(); it != back.rend(); ++it) records_.push_front(std::move(*it));
        }
    }
    if (foreign) std::rethrow_exception(foreign);
}

// ---- blocks of PR_LOG_EVENT rows ----------------------------------------------------------------

namespace {

const char* const kProcedureTypesSQL =
    "SELECT RDB$PARAMETER_TYPE, RDB$FIELD_SOURCE FROM RDB$PROCEDURE_PARAMETERS "
    "WHERE RDB$PROCEDURE_NAME = 'PR_LOG_EVENT' AND RDB$PACKAGE_NAME IS NULL "
    "ORDER BY RDB$PARAMETER_TYPE, RDB$PARAMETER_NUMBER";

// A type declaration that names a domain (a parameter's own implicit one included).
std::string TypeOf(std::string domain) {
    while (!domain.empty() && domain.back() == ' ') domain.pop_back();
    // Trailing spaces are cut and each double quote is doubled, so domain A"B becomes TYPE OF
    // "A""B".
    std::string quoted = "TYPE OF \"";
    for (char c : domain) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

bool IsLost(const std::exception& e, const TTransactionPtr& transaction) {
    return DatabaseConnectionLost(e, transaction->DefaultDatabase());
}

}  // namespace

std::string TLogEventBlockWriter::BlockSQL(size_t rows, const std::vector<std::string>& inputs,
                                           const std::vector<std::string>& outputs) {
    // With 2 rows the parameters are P0_0 to P0_13 and then P1_0 to P1_13, bound by position
    // r*14+k. Every call returns into the same R variables.
    std::string head = "EXECUTE BLOCK (", body;
    for (size_t r = 0; r < rows; ++r) {
        body += "EXECUTE PROCEDURE PR_LOG_EVENT(";
        for (size_t k = 0; k < inputs.size(); ++k) {
            const std::string name = "P" + std::to_string(r) + "_" + std::to_string(k);
            // r + k is zero only for the very first parameter, which gets no leading comma.
            head += (r + k ? ", " : "") + name + " " + inputs[k] + " = ?";
            body += (k ? ", " : "") + name;
        }
        body += ")";
        for (size_t k = 0; k < outputs.size(); ++k) body += (k ? ", R" : " RETURNING_VALUES R") + std::to_string(k);
        body += ";\n";
    }
    head += ")\nAS\n";
    for (size_t k = 0; k < outputs.size(); ++k) head += "DECLARE R" + std::to_string(k) + " " + outputs[k] + ";\n";
    return head + "BEGIN\n" + body + "END";
}

bool TLogEventBlockWriter::ReadTypes(const TTransactionPtr& transaction) {
    inputs_.clear();
    outputs_.clear();
    TQueryPtr q = PrepareQuery(kProcedureTypesSQL, transaction, transaction->DefaultDatabase());
    try {
        // Rows of parameter type 0 are inputs and the others outputs; the ORDER BY keeps each list
        // in parameter order.
        for (q->ExecQuery(); !q->Eof(); q->Next())
            (q->Fields(0).AsInteger() == 0 ? inputs_ : outputs_).push_back(TypeOf(q->Fields(1).AsString()));
    } catch (...) {
        FreeQuery(q, false);
        throw;
    }
    FreeQuery(q, false);
    return inputs_.size() == kValues;
}

// The six handles serve blocks of 2, 4, 8, 16, 32 and 64 rows.
static_assert(TLogEventBlockWriter::kMaxRows == size_t(2) << 5, "one cached statement per block size 2 ... kMaxRows");

void TLogEventBlockWriter::Write(TLogRecordRun records, const TTransactionPtr& transaction, size_t& taken) {
    taken = 0;
    if (unusable_ || !transaction) return;
    size_t run = 0;
    // The run ends at the first record that is not a 14-value kind 0 row, or at the current size
    // limit.
    while (run < records.size() && run < maxRows_ && records[run]->Kind == 0 && records[run]->Values.size() == kValues)
        ++run;
    // One row or none leaves taken at 0, so the record goes out through OnWrite.
    if (run < 2) return;
    size_t rows = 2, slot = 0;
    while (rows * 2 <= run) rows *= 2, ++slot;
    if (!transaction->Active()) transaction->StartTransaction();
    TQueryPtr q = FindCachedQuery(handles_[slot]);
    if (!q) {
        try {
            // Types are read only when this size has no cached statement; a procedure without 14
            // inputs turns the writer off for good.
            if (!ReadTypes(transaction)) {
                unusable_ = true;
                return;
            }
            q = GetCachedWriteQuery(handles_[slot], BlockSQL(rows, inputs_, outputs_), group_, transaction);
        } catch (const std::exception& e) {
            if (IsLost(e, transaction)) throw;
            // Refusing 32 leaves blocks of at most 16; taken stays 0, so this run goes out one by
            // one.
            maxRows_ = rows / 2;  // the server takes no block this big: smaller ones from now on
            unusable_ = maxRows_ < 2;
            return;
        }
    }
    q->SetTransaction(transaction);
    // Set before binding and executing, so a failure from here tells the buffer that all these
    // rows failed together.
    taken = rows;
    for (size_t r = 0; r < rows; ++r)
        for (size_t k = 0; k < kValues; ++k) q->Params(int(r * kValues + k)).SetValue(records[r]->Values[k]);
    q->ExecQuery();
}

}  // namespace vorlak
