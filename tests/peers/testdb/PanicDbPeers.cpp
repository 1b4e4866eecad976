/*
 * Drives a Firebird test database through the isc_* API. Session owns one attachment and at most
 * one transaction. Execute, ExecuteInt64 and ExecuteWithBlob run in an open transaction, or else
 * start one, commit it, and roll it back before throwing on error. ForeignLogWriter builds
 * PR_LOG_EVENT calls and runs each either in its own transaction or inside a held one that the
 * caller begins and ends. AlarmOperator and the free functions update or insert rows, quoting text
 * with SqlText.
 */
#include "testdb/PanicDbPeers.h"

#include "testdb/ServerStatus.h"

#include <algorithm>
#include <cstring>

namespace vorlak::testdb {

namespace {

constexpr unsigned short kDialect = 3;

// Each value is stored as a tag, a one-byte length and the bytes, and the connection character set
// is WIN1257.
std::string Dpb(const TestDatabase& db) {
    std::string dpb(1, char(isc_dpb_version1));
    auto add = [&dpb](char tag, const std::string& v) {
        dpb += tag;
        dpb += char(v.size());
        dpb += v;
    };
    add(isc_dpb_user_name, db.User());
    add(isc_dpb_password, db.Password());
    add(isc_dpb_lc_ctype, "WIN1257");
    return dpb;
}

// Renders an optional as a SQL literal, e.g. nullopt gives NULL and 42 gives 42.
std::string Opt(const std::optional<int64_t>& v) { return v ? std::to_string(*v) : "NULL"; }
std::string Opt(const std::optional<int32_t>& v) { return v ? std::to_string(*v) : "NULL"; }

}  // namespace

struct Session::Handles {
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
};

Session::Session(const TestDatabase& db) : h_(std::make_unique<Handles>()) {
    std::string dpb = Dpb(db);
    ISC_STATUS_ARRAY st;
    isc_attach_database(st, 0, db.ConnectionString().c_str(), &h_->db, short(dpb.size()), dpb.data());
    Check(st, "attach " + db.ConnectionString());
}

// Any open transaction is rolled back before the detach, and errors here are ignored.
Session::~Session() {
    ISC_STATUS_ARRAY st;
    if (h_->tr) isc_rollback_transaction(st, &h_->tr);
    if (h_->db) isc_detach_database(st, &h_->db);
}

bool Session::InTransaction() const { return h_->tr != 0; }

void Session::Begin() {
    if (h_->tr) throw DatabaseError("a transaction is open already");
    // read committed, waiting for locks: what a service's writer uses
    static const char tpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed, isc_tpb_rec_version,
                               isc_tpb_wait};
    ISC_STATUS_ARRAY st;
    isc_start_transaction(st, &h_->tr, 1, &h_->db, short(sizeof tpb), tpb);
    Check(st, "start transaction");
}

// On success the API zeroes the handle, so InTransaction turns false.
void Session::Commit() {
    ISC_STATUS_ARRAY st;
    isc_commit_transaction(st, &h_->tr);
    Check(st, "commit");
}

void Session::Rollback() {
    ISC_STATUS_ARRAY st;
    isc_rollback_transaction(st, &h_->tr);
    Check(st, "rollback");
}

void Session::Execute(const std::string& sql) {
    // When no transaction is open, the call wraps itself in one. Inside a caller's transaction an
    // error leaves that transaction open for the caller to end.
    bool own = !h_->tr;
    if (own) Begin();
    ISC_STATUS_ARRAY st;
    isc_dsql_execute_immediate(st, &h_->db, &h_->tr, 0, sql.c_str(), kDialect, nullptr);
    if (st[0] == 1 && st[1] != 0) {
        std::string text = sql + ":\n" + StatusText(st);
        if (own) Rollback();
        throw DatabaseError(text);
    }
    if (own) Commit();
}

std::optional<int64_t> Session::ExecuteInt64(const std::string& sql) {
    bool own = !h_->tr;
    if (own) Begin();
    std::vector<char> storage(XSQLDA_LENGTH(1), 0);
    auto* out = reinterpret_cast<XSQLDA*>(storage.data());
    out->version = SQLDA_VERSION1;
    out->sqln = 1;
    out->sqld = 1;
    ISC_INT64 value = 0;
    short isNull = 0;
    // Describes one nullable BIGINT output (the |1 marks nullable), and the engine sets isNull
    // below zero for NULL.
    out->sqlvar[0].sqltype = SQL_INT64 | 1;
    out->sqlvar[0].sqllen = sizeof value;
    out->sqlvar[0].sqldata = reinterpret_cast<char*>(&value);
    out->sqlvar[0].sqlind = &isNull;
    ISC_STATUS_ARRAY st;
    isc_dsql_exec_immed2(st, &h_->db, &h_->tr, 0, sql.c_str(), kDialect, nullptr, out);
    if (st[0] == 1 && st[1] != 0) {
        std::string text = sql + ":\n" + StatusText(st);
        if (own) Rollback();
        throw DatabaseError(text);
    }
    if (own) Commit();
    if (isNull < 0) return std::nullopt;
    return int64_t(value);
}

// Prepares the statement and checks that it takes exactly one blob parameter. It then writes the
// bytes into a new blob, binds the blob's id and executes. fail cancels the blob, drops the
// statement and rolls back an owned transaction.
void Session::ExecuteWithBlob(const std::string& sql, const std::string& bytes) {
    bool own = !h_->tr;
    if (own) Begin();
    ISC_STATUS_ARRAY st;
    isc_stmt_handle stmt = 0;
    isc_blob_handle blob = 0;
    auto fail = [&](const std::string& what) {
        std::string text = sql + ":\n" + what;
        ISC_STATUS_ARRAY st2;
        if (blob) isc_cancel_blob(st2, &blob);
        if (stmt) isc_dsql_free_statement(st2, &stmt, DSQL_drop);
        if (own) Rollback();
        throw DatabaseError(text);
    };
    isc_dsql_allocate_statement(st, &h_->db, &stmt);
    if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
    isc_dsql_prepare(st, &h_->tr, &stmt, 0, sql.c_str(), kDialect, nullptr);
    if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
    std::vector<char> storage(XSQLDA_LENGTH(1), 0);
    auto* in = reinterpret_cast<XSQLDA*>(storage.data());
    in->version = SQLDA_VERSION1;
    in->sqln = 1;
    isc_dsql_describe_bind(st, &stmt, kDialect, in);
    if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
    if (in->sqld != 1 || (in->sqlvar[0].sqltype & ~1) != SQL_BLOB) fail("the statement must take exactly one blob");
    ISC_QUAD id{};
    isc_create_blob2(st, &h_->db, &h_->tr, &blob, &id, 0, nullptr);
    if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
    for (size_t done = 0; done < bytes.size();) {
        // Segments are at most 32768 bytes, so 70000 bytes go out as 32768, 32768 and 4464. Empty
        // input writes an empty, not NULL, blob.
        unsigned short n = static_cast<unsigned short>(std::min<size_t>(32768, bytes.size() - done));
        isc_put_segment(st, &blob, n, bytes.data() + done);
        if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
        done += n;
    }
    isc_close_blob(st, &blob);
    if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
    // Cleared after closing so fail does not cancel a closed blob.
    blob = 0;
    short notNull = 0;
    in->sqlvar[0].sqltype = SQL_BLOB | 1;
    in->sqlvar[0].sqldata = reinterpret_cast<char*>(&id);
    in->sqlvar[0].sqlind = &notNull;
    isc_dsql_execute(st, &h_->tr, &stmt, kDialect, in);
    if (st[0] == 1 && st[1] != 0) fail(StatusText(st));
    isc_dsql_free_statement(st, &stmt, DSQL_drop);
    if (own) Commit();
}

// Doubles each single quote, e.g. O'Neil becomes 'O''Neil'.
std::string SqlText(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string ForeignLogWriter::Call(const LogRow& r) {
    return "EXECUTE PROCEDURE PR_LOG_EVENT(" + std::to_string(r.componentId) + ", " + Opt(r.userId) + ", " +
           Opt(r.targetUserId) + ", NULL, NULL, " + std::to_string(r.eventCode) + ", " + Opt(r.objectId) + ", " +
           Opt(r.parentObjectId) + ", " + SqlText(r.param1) + ", NULL, NULL, NULL, NULL, " + (r.alarms ? "1" : "0") +
           ")";
}

// Refused inside a held transaction so each row commits on its own through ExecuteInt64.
int64_t ForeignLogWriter::Write(const LogRow& row) {
    if (session_.InTransaction()) throw DatabaseError("a held transaction is open; use WriteHeld");
    auto id = session_.ExecuteInt64(Call(row));
    if (!id) throw DatabaseError("PR_LOG_EVENT gave no id");
    return *id;
}

void ForeignLogWriter::BeginHeld() { session_.Begin(); }

// ExecuteInt64 does not commit here, so the row stays invisible to others until CommitHeld.
int64_t ForeignLogWriter::WriteHeld(const LogRow& row) {
    if (!session_.InTransaction()) throw DatabaseError("no held transaction; call BeginHeld");
    auto id = session_.ExecuteInt64(Call(row));
    if (!id) throw DatabaseError("PR_LOG_EVENT gave no id");
    return *id;
}

void ForeignLogWriter::CommitHeld() { session_.Commit(); }
void ForeignLogWriter::RollbackHeld() { session_.Rollback(); }

// Only an alarm nobody accepted yet is changed, so a repeated call does nothing.
void AlarmOperator::Accept(int64_t eventId) {
    session_.Execute("UPDATE ALARMS SET ACCEPT_USER_ID = " + std::to_string(userId_) +
                     " WHERE EVENT_ID = " + std::to_string(eventId) + " AND ACCEPT_USER_ID IS NULL");
}

void AlarmOperator::AcceptAll() {
    session_.Execute("UPDATE ALARMS SET ACCEPT_USER_ID = " + std::to_string(userId_) + " WHERE ACCEPT_USER_ID IS NULL");
}

std::vector<int64_t> OpenAlarms(TestDatabase& db) {
    std::vector<int64_t> ids;
    // Rows with an empty or NULL first column are skipped, and ids come out in ascending order.
    for (const Row& r : db.Query("SELECT EVENT_ID FROM ALARMS WHERE ACCEPT_USER_ID IS NULL ORDER BY EVENT_ID"))
        if (!r.empty() && r[0]) ids.push_back(std::stoll(*r[0]));
    return ids;
}

void AddAreaDrawing(const TestDatabase& db, int32_t objectId, const std::string& name, const std::string& drawing,
                    int32_t drawingVersion) {
    Session s(db);
    s.ExecuteWithBlob("INSERT INTO SYS_AREAS (OBJECT_ID, NAME, DRAWING_DATA, DRAWING_VERSION) VALUES (" +
                          std::to_string(objectId) + ", " + SqlText(name) + ", ?, " + std::to_string(drawingVersion) + ")",
                      drawing);
}

void AddStationRow(const TestDatabase& db, const StationRow& r, const std::optional<std::string>& lastStatus) {
    Session s(db);
    // The explicit Begin makes the station row and its status blob commit together. If either
    // insert throws, the Session destructor rolls both back.
    s.Begin();
    auto b = [](bool v) { return v ? std::string("1") : std::string("0"); };
    s.Execute("INSERT INTO VW_PA_LIGHT_CLIENTS (ID, NAME, ENABLED, DESCRIPTION, DEPARTMENT_ID, STATION_IDX, "
              "AUTO_STARTUP, CONFIRM_NEW_ALARM, STOP_SCREENSAVER, POPUP_ON_ALARM, PLAY_ALARM_SOUND, PREVENT_EXIT) "
              "VALUES (" + std::to_string(r.id) + ", " + SqlText(r.name) + ", " + b(r.enabled) + ", " +
              (r.description ? SqlText(*r.description) : std::string("NULL")) + ", " + Opt(r.departmentId) + ", " +
              std::to_string(r.stationIdx) + ", " + b(r.autoStartup) + ", " + b(r.confirmNewAlarm) + ", " +
              b(r.stopScreensaver) + ", " + b(r.popupOnAlarm) + ", " + b(r.playAlarmSound) + ", " + b(r.preventExit) + ")");
    if (lastStatus)
        s.ExecuteWithBlob("INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID, STATUS) VALUES (" + std::to_string(r.id) + ", ?)",
                          *lastStatus);
    s.Commit();
}

void AddUser(TestDatabase& db, int64_t id, const std::string& employeeNumber, const std::string& fullName,
             std::optional<int32_t> departmentId, bool valid) {
    db.Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (" + std::to_string(id) +
               ", " + SqlText(employeeNumber) + ", " + SqlText(fullName) + ", " + Opt(departmentId) + ", " +
               (valid ? "1" : "0") + ")");
}

}  // namespace vorlak::testdb
