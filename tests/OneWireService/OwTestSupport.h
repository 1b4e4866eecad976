// Shared fixture of the 1-Wire service tests: a fresh database on the real
// server as the default database, the log hook captured, the scheduler, and
// bounded waits for conditions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "ServerNode.h"
#include "testdb/TestDatabaseSuite.h"

namespace vorlak::owtest {

// Waits until cond() holds, testing it every few milliseconds; false after limitMs.
inline bool WaitUntil(const std::function<bool()>& cond, int limitMs = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct LogRow {
    int32_t parent;
    uint16_t code;
    int32_t object;
};

class OwDatabaseSuite : public testdb::DatabaseSuite {
protected:
    void SetUp() override {
        DatabaseSuite::SetUp();
        Connect();
        OwLogEvent = [this](int32_t parent, uint16_t code, const Variant& id, const std::string&) {
            std::lock_guard<std::mutex> g(logLock_);
            log_.push_back({parent, code, id.AsInteger()});
        };
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            Scheduler = new TCronScheduler();
        }
        TakeQueuedStatus();
    }
    void TearDown() override {
        FreeQueries("");
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            db_.Close();
            SetDefaultDatabase(nullptr);
            delete Scheduler;
            Scheduler = nullptr;
        }
        OwLogEvent = nullptr;
    }
    void Connect() {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        db_.DBName = Db().ConnectionString();
        db_.ConnectParams = {"user_name=" + Db().User(), "password=" + Db().Password(), "lc_ctype=WIN1257"};
        db_.Open();
        SetDefaultDatabase(&db_);
    }
    // Cuts the attachment as a lost server would.
    void CutDatabase() { Db().DisconnectOthers(); }
    void Reconnect() {
        FreeQueries("");
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            db_.Close();
        }
        Connect();
    }
    // (value, flag, scheduled) of the node's rows, in order.
    std::vector<std::string> Rows(int32_t id) {
        std::vector<std::string> out;
        for (auto& r : Db().Query("SELECT READ_VALUE, FLAG, SCHEDULED FROM OW_READINGS WHERE NODE_ID = " +
                                  std::to_string(id) + " ORDER BY ID"))
            out.push_back((r[0] ? Format("%g", std::stod(*r[0])) : std::string("NULL")) + "/" +
                          r[1].value_or("NULL") + "/" + r[2].value_or("NULL"));
        return out;
    }
    // Event codes logged for an object, in order.
    std::vector<uint16_t> Codes(int32_t id) {
        std::lock_guard<std::mutex> g(logLock_);
        std::vector<uint16_t> out;
        for (auto& r : log_)
            if (r.object == id) out.push_back(r.code);
        return out;
    }
    std::vector<LogRow> LogRows() {
        std::lock_guard<std::mutex> g(logLock_);
        return log_;
    }

    TDatabase db_;
    std::mutex logLock_;
    std::vector<LogRow> log_;
};

}  // namespace vorlak::owtest
