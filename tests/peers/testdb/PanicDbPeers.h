// Other users of the database, as the panic alarm service meets them in the
// field: an operator who accepts alarms (sets ALARMS.ACCEPT_USER_ID), and a
// foreign service that writes event-log rows through PR_LOG_EVENT in
// transactions of its own, one of which it can hold open while the service
// polls (its row id is taken from the generator at once, so a later row
// commits with a higher id before it). Each has an attachment of its own on
// the test database. Also a fixture helper for USERS rows.
//
//   vorlak::testdb::TestDatabase db;
//   vorlak::testdb::ForeignLogWriter writer(db);
//   int64_t id = writer.Write({.eventCode = 9700, .param1 = "Fire"});
//   vorlak::testdb::AlarmOperator op(db, 42);
//   op.Accept(id);
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testdb/TestDatabase.h"

namespace vorlak::testdb {

// An attachment of its own with one explicit transaction at a time.
class Session {
public:
    explicit Session(const TestDatabase& db);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Begin();
    void Commit();
    void Rollback();
    bool InTransaction() const;
    // Runs a statement in the open transaction, or in one of its own that
    // is committed at once when none is open. Throws DatabaseError.
    void Execute(const std::string& sql);
    // The same for a statement that returns one BIGINT (EXECUTE PROCEDURE,
    // ... RETURNING); nullopt when it is NULL.
    std::optional<int64_t> ExecuteInt64(const std::string& sql);

private:
    struct Handles;
    std::unique_ptr<Handles> h_;
};

// 'text' as an SQL literal, quotes doubled.
std::string SqlText(const std::string& text);

struct LogRow {
    int16_t componentId = 5;              // the writing service
    std::optional<int64_t> userId;
    std::optional<int64_t> targetUserId;
    int32_t eventCode = 0;
    std::optional<int32_t> objectId;
    std::optional<int32_t> parentObjectId;
    std::string param1;
    bool alarms = false;                  // ask for the ALARMS row of an alarm code
};

class ForeignLogWriter {
public:
    explicit ForeignLogWriter(const TestDatabase& db) : session_(db) {}
    // One row in a transaction of its own, committed; its LOG id.
    int64_t Write(const LogRow& row);
    // A transaction left open: rows written into it stay invisible to others
    // until CommitHeld (or vanish with RollbackHeld).
    void BeginHeld();
    int64_t WriteHeld(const LogRow& row);
    void CommitHeld();
    void RollbackHeld();
    bool Holding() const { return session_.InTransaction(); }

private:
    static std::string Call(const LogRow& row);
    Session session_;
};

class AlarmOperator {
public:
    AlarmOperator(const TestDatabase& db, int64_t userId) : session_(db), userId_(userId) {}
    // Accepts one alarm (a row of ALARMS not yet accepted); committed.
    void Accept(int64_t eventId);
    // Accepts every open alarm; committed.
    void AcceptAll();
    int64_t UserId() const { return userId_; }

private:
    Session session_;
    int64_t userId_;
};

// LOG ids of the ALARMS rows nobody has accepted, ascending.
std::vector<int64_t> OpenAlarms(TestDatabase& db);

// A USERS row (the login's employee-number lookup reads these).
void AddUser(TestDatabase& db, int64_t id, const std::string& employeeNumber, const std::string& fullName,
             std::optional<int32_t> departmentId, bool valid = true);

}  // namespace vorlak::testdb
