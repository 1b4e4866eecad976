// The batching rules of the event-log buffer, with an injected clock and
// write callbacks that record what a batch does.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient/LogBuffer.h"

using namespace vorlak;

namespace {

std::atomic<uint32_t> gNow{7000000};
uint32_t Now() { return gNow.load(); }

class LostConnection : public Exception {
public:
    LostConnection() : Exception("connection lost") {}
};

class LogBufferTest : public ::testing::Test {
protected:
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
    void TearDown() override { SetTickSource(nullptr); }
    void Add(const std::string& v) { buf.Add(0, {Variant(v), Variant::Null()}); }

    TLogBuffer buf;
    std::vector<std::string> log, errors;
    std::string failOn, loseOn;
    bool refuseStart = false, commitLost = false;
};

}  // namespace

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

TEST_F(LogBufferTest, AFailingRecordIsReportedDroppedAndTheRestWaitForTheNextRecord) {
    buf.BatchTimeout = 0;
    buf.SetOnline(true);
    Add("1");
    Add("2");
    Add("bad");
    Add("4");
    failOn = "bad";
    refuseStart = true;  // the first writes find the database offline: everything waits
    buf.ProcessMessages();
    EXPECT_EQ(buf.Count(), 4u);
    refuseStart = false;
    Add("5");
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "1", "2", "finish"}));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Log buffer failed to write a record: \r\n  Exception class: Exception\r\n  Exception message: bad "
              "value\r\n\r\nLog record data:\r\n  bad\r\n  \r\n");
    EXPECT_EQ(buf.Count(), 2u);
    log.clear();
    Add("6");
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "4", "5", "6", "finish"}));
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
    EXPECT_EQ(buf.Count(), 2u);
    loseOn.clear();
    commitLost = false;
    log.clear();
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
    EXPECT_TRUE(buf.FlushNow(1000));
    EXPECT_EQ(log, (std::vector<std::string>{"start", "1", "2", "finish"}));
    refuseStart = true;
    Add("3");
    EXPECT_FALSE(buf.FlushNow(1000));  // no progress: gives up at once instead of spinning
}

TEST_F(LogBufferTest, PostedClearAndFlushMessages) {
    buf.SetOnline(true);
    Add("1");
    buf.Post(TLogBuffer::WM_LOG_CLEAR);
    buf.ProcessMessages();
    EXPECT_EQ(buf.Count(), 0u);
    Add("2");
    buf.Post(TLogBuffer::WM_LOG_FLUSH, 1);
    buf.ProcessMessages();
    EXPECT_EQ(log, (std::vector<std::string>{"start", "2", "finish"}));
    EXPECT_TRUE(buf.Flushed());
    EXPECT_FALSE(buf.Online());
}
