// The batching rules of the event-log buffer, with an injected clock and
// write callbacks that record what a batch does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient/LogBuffer.h"

using namespace vorlak;

namespace {

// Fake tick clock that the tests move forward by adding to it. It is atomic because records may be
// added from other threads while it is read.
std::atomic<uint32_t> gNow{7000000};
uint32_t Now() { return gNow.load(); }

// OnIsConnectionLost recognizes only this type, so the buffer keeps rows for it; any other
// Exception counts as a refused record.
class LostConnection : public Exception {
public:
    LostConnection() : Exception("connection lost") {}
};

class LogBufferTest : public ::testing::Test {
protected:
    // Each callback appends to log, so the tests can see a batch's steps in order. The flags and
    // strings choose which step throws and with which kind of exception.
    void SetUp() override {
        SetTickSource(Now);
        buf.OnStartWrite = [this] {
            if (refuseStart) throw Exception("Database offline");
            log.push_back("start");
        };
        buf.OnWrite = [this](const TLogBufferRecord& r) {
            std::string v = r.Values.empty() ? std::string() : r.Values[0].AsString();
            if (v == failOn) throw Exception("bad value");
            if (v == loseOn) throw LostConnection();
            log.push_back(v);
        };
        buf.OnFinishWrite = [this] {
            log.push_back("finish");
            if (commitLost) throw LostConnection();
        };
        buf.OnWriteError = [this](const std::string& t) { errors.push_back(t); };
        buf.OnIsConnectionLost = [](const std::exception& e) { return dynamic_cast<const LostConnection*>(&e) != nullptr; };
    }
    // Puts back the default tick source so that later tests do not read gNow.
    void TearDown() override { SetTickSource(nullptr); }
    // Every record has kind 0 and two values, the text and a null. The null shows as the empty "
    // " line in the error text.
    void Add(const std::string& v) { buf.Add(0, {Variant(v), Variant::Null()}); }

    TLogBuffer buf;
    std::vector<std::string> log, errors;
    std::string failOn, loseOn;
    bool refuseStart = false, commitLost = false;
};

}  // namespace

// While offline, 5000 ticks pass with nothing written. After going online, 1000 ticks are still
// not enough and 1001 are. So the wait starts when the buffer goes online and must be passed
// strictly.
TEST_F(LogBufferTest, RowsWaitWhileOfflineAndGoOutOneTimeoutAfterGoingOnline) {
    Add("a");
    buf.ProcessMessages();
    gNow += 5000;
    buf.ProcessMessages();
    EXPECT_TRUE(log.empty());
    buf.SetOnline(true);
    buf.ProcessMessages();
    gNow += 1000;
    buf.ProcessMessages();
    EXPECT_TRUE(log.empty());
    gNow += 1;
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "a", "finish"}));
}

// The five records of the other thread and the main one share one batch in the order they were
// added. At 999 ticks nothing goes out; at 1001 the batch is written.
TEST_F(LogBufferTest, RecordsOfOneSecondFromManyThreadsAreOneBatchInOrder) {
    buf.SetOnline(true);
    buf.ProcessMessages();
    std::thread t1([&] { for (int i = 0; i < 5; ++i) Add("t1-" + std::to_string(i)); });
    t1.join();
    Add("main");
    buf.ProcessMessages();
    gNow += 999;
    buf.ProcessMessages();
    EXPECT_TRUE(log.empty());
    gNow += 2;
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "t1-0", "t1-1", "t1-2", "t1-3", "t1-4", "main", "finish"}));
}

TEST_F(LogBufferTest, AFailingRecordIsReportedDroppedAndTheRestOfTheBatchWritten) {
    // With a timeout of 0, a batch goes out at the first ProcessMessages after going online.
    buf.BatchTimeout = 0;
    buf.SetOnline(true);
    Add("1");
    Add("2");
    Add("bad");
    Add("4");
    failOn = "bad";
    refuseStart = true;  // the first writes find the database offline: everything waits
    buf.ProcessMessages();
    // A failed OnStartWrite writes nothing and reports nothing, and every row stays queued.
    EXPECT_EQ(buf.Count(), 4u);
    refuseStart = false;
    Add("5");
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "1", "2", "4", "5", "finish"}));
    ASSERT_EQ(errors.size(), 1u);
    // The report gives the exception's class and message, then each value of the record on its own
    // indented line. The null value gives the empty last line.
    EXPECT_EQ(errors[0],
              "Log buffer failed to write a record: \r\n  Exception class: Exception\r\n  Exception message: bad "
              "value\r\n\r\nLog record data:\r\n  bad\r\n  \r\n");
    EXPECT_EQ(buf.Count(), 0u);
}

TEST_F(LogBufferTest, ALostConnectionKeepsTheWholeBatch) {
    buf.BatchTimeout = 0;
    buf.SetOnline(true);
    Add("1");
    Add("2");
    loseOn = "2";
    commitLost = true;  // the transaction of the rows written before it is gone too
    buf.ProcessMessages();
    EXPECT_TRUE(errors.empty());
    // A lost connection is not a refused record, so nothing is reported and both rows stay queued.
    EXPECT_EQ(buf.Count(), 2u);
    loseOn.clear();
    commitLost = false;
    log.clear();
    // Going offline and back online lets the kept rows go out again at the next ProcessMessages.
    buf.SetOnline(false);
    buf.SetOnline(true);
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "1", "2", "finish"}));
    EXPECT_EQ(buf.Count(), 0u);
}

TEST_F(LogBufferTest, FlushNowWritesEverythingAtOnce) {
    buf.SetOnline(true);
    Add("1");
    Add("2");
    // FlushNow writes at once, without waiting for the 1000-tick timeout to pass.
    EXPECT_TRUE(buf.FlushNow(1000));
    EXPECT_EQ(log, (std::vector<std::string>{"start", "1", "2", "finish"}));
    refuseStart = true;
    Add("3");
    EXPECT_FALSE(buf.FlushNow(1000));  // no progress: gives up at once instead of spinning
}

TEST_F(LogBufferTest, PostedClearAndFlushMessages) {
    buf.SetOnline(true);
    Add("1");
    // The posted clear takes effect inside ProcessMessages and drops the queued row unwritten.
    buf.Post(TLogBuffer::WM_LOG_CLEAR);
    buf.ProcessMessages();
    EXPECT_EQ(buf.Count(), 0u);
    Add("2");
    // A posted flush writes what is queued. Afterwards the buffer reports Flushed and is no longer
    // online.
    buf.Post(TLogBuffer::WM_LOG_FLUSH, 1);
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "2", "finish"}));
    EXPECT_TRUE(buf.Flushed());
    EXPECT_FALSE(buf.Online());
}

// Add from another thread must return while OnWrite is still running. If Add waited for the write,
// wait_for would time out after 20 seconds and the test would fail.
TEST_F(LogBufferTest, AThreadThatLogsDuringAWriteDoesNotWaitForIt) {
    buf.BatchTimeout = 0;
    buf.SetOnline(true);
    std::mutex m;
    std::condition_variable cv;
    bool added = false, returnedDuringTheWrite = false;
    std::thread other;
    buf.OnWrite = [&](const TLogBufferRecord& r) {
        log.push_back(r.Values[0].AsString());
        if (log.back() != "slow") return;
        // The write is in progress: another thread logs and must be back at once.
        other = std::thread([&] {
            Add("added meanwhile");
            std::lock_guard<std::mutex> g(m);
            added = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> g(m);
        returnedDuringTheWrite = cv.wait_for(g, std::chrono::seconds(20), [&] { return added; });
    };
    Add("slow");
    buf.ProcessMessages();
    other.join();  // a thread that waited for the write is free now
    buf.ProcessMessages();
    EXPECT_TRUE(returnedDuringTheWrite);
    // The record of the other thread went with the next batch.
    EXPECT_EQ(log, (std::vector<std::string>{"start", "slow", "finish", "start", "added meanwhile", "finish"}));
    EXPECT_EQ(buf.Count(), 0u);
}

// Runs of up to three records of kind 0 go out as one statement, which the
// database refuses as a whole when one of its records is refused.
struct BulkCase {
    // written is the log between "start" and "finish". refused is the number of reports and left
    // is Count() after the batch.
    const char* name;
    std::vector<std::string> records;  // "own..." is a record of the service's own kind
    std::string failOn, loseOn;
    bool commitLost;
    std::vector<std::string> written;
    size_t refused, left;
};

void PrintTo(const BulkCase& c, std::ostream* os) { *os << c.name; }

class LogBufferBulkTest : public LogBufferTest, public ::testing::WithParamInterface<BulkCase> {
protected:
    void SetUp() override {
        LogBufferTest::SetUp();
        // The fake bulk writer takes up to three leading kind-0 records and needs at least two.
        // With fewer, it leaves taken unset, so those records go out one at a time. If it throws
        // partway, the whole run it took falls back to single writes. For example, the run 1, bad,
        // 3 is refused, then goes out as 1, a report for bad, and 3.
        buf.OnWriteBulk = [this](TLogRecordRun run, size_t& taken) {
            size_t n = 0;
            while (n < run.size() && n < 3 && run[n]->Kind == 0) ++n;
            if (n < 2) return;
            taken = n;
            std::string names;
            for (size_t i = 0; i < n; ++i) {
                std::string v = run[i]->Values[0].AsString();
                if (v == failOn) throw Exception("bad value");
                if (v == loseOn) throw LostConnection();
                names += (i ? "," : "") + v;
            }
            log.push_back("bulk(" + names + ")");
        };
    }
};

TEST_P(LogBufferBulkTest, RunsGoOutAsOneStatementAndARefusedOneRowByRow) {
    const BulkCase& c = GetParam();
    failOn = c.failOn;
    loseOn = c.loseOn;
    commitLost = c.commitLost;
    // Records starting with "own" get kind 7, which ends a run of kind 0.
    for (const std::string& r : c.records) buf.Add(r.rfind("own", 0) == 0 ? 7 : 0, {Variant(r)});
    buf.SetOnline(true);
    buf.ProcessMessages();
    // One tick past the 1000-tick wait, so everything goes out as one batch.
    gNow += 1001;
    buf.ProcessMessages();  // one batch
    std::vector<std::string> expected{"start"};
    expected.insert(expected.end(), c.written.begin(), c.written.end());
    expected.push_back("finish");
    EXPECT_EQ(log, expected);
    EXPECT_EQ(errors.size(), c.refused);
    EXPECT_EQ(buf.Count(), c.left);
}

// For LostInASecondRunKeepsItAndWhatFollows, bulk(1,2,3) is written and committed, then the lost
// connection in the next run keeps 4, lost, 6 and 7. For LostCommitKeepsEverything, bulk(1,2,3)
// and the single 4 are written, but the lost commit keeps all four rows.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogBufferBulkTest,
    ::testing::Values(
        BulkCase{"AllInRuns", {"1", "2", "3", "4", "5"}, "", "", false, {"bulk(1,2,3)", "bulk(4,5)"}, 0, 0},
        BulkCase{"RefusedInTheMiddle", {"1", "bad", "3", "4", "5", "6"}, "bad", "", false,
                 {"1", "3", "bulk(4,5,6)"}, 1, 0},
        BulkCase{"RefusedLast", {"1", "2", "3", "4", "bad"}, "bad", "", false, {"bulk(1,2,3)", "4"}, 1, 0},
        BulkCase{"OwnKindsSplitTheRuns", {"1", "2", "own", "3", "own2", "4", "5"}, "", "", false,
                 {"bulk(1,2)", "own", "3", "own2", "bulk(4,5)"}, 0, 0},
        BulkCase{"LostInASecondRunKeepsItAndWhatFollows", {"1", "2", "3", "4", "lost", "6", "7"}, "", "lost", false,
                 {"bulk(1,2,3)"}, 0, 4},
        BulkCase{"LostCommitKeepsEverything", {"1", "2", "3", "4"}, "", "", true, {"bulk(1,2,3)", "4"}, 0, 4}),
    [](const ::testing::TestParamInfo<BulkCase>& i) { return i.param.name; });

// Row "1" is written and committed, the lost connection at "2" puts back 2 and 3, and the row
// added during the write follows them. That makes Count 3, and the next flush writes them in that
// order.
TEST_F(LogBufferTest, RowsPutBackGoBeforeRowsAddedDuringTheWrite) {
    buf.BatchTimeout = 0;
    buf.SetOnline(true);
    loseOn = "2";
    buf.OnWrite = [this](const TLogBufferRecord& r) {
        std::string v = r.Values[0].AsString();
        if (v == loseOn) throw LostConnection();
        log.push_back(v);
        if (v == "1") Add("added by the write");
    };
    Add("1");
    Add("2");
    Add("3");
    buf.ProcessMessages();
    EXPECT_EQ(buf.Count(), 3u);
    loseOn.clear();
    log.clear();
    buf.FlushNow(1000);
    EXPECT_EQ(log, (std::vector<std::string>{"start", "2", "3", "added by the write", "finish"}));
}

// The Clear called while writing "1" also drops the rows that the lost connection at "2" would
// have put back, so nothing remains queued.
TEST_F(LogBufferTest, AClearDuringTheWriteDropsWhatTheWriteWouldPutBack) {
    buf.BatchTimeout = 0;
    buf.SetOnline(true);
    buf.OnWrite = [this](const TLogBufferRecord& r) {
        std::string v = r.Values[0].AsString();
        if (v == "1") buf.Clear();
        if (v == "2") throw LostConnection();
    };
    Add("1");
    Add("2");
    buf.ProcessMessages();
    EXPECT_EQ(buf.Count(), 0u);
}
