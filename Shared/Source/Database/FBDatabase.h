// A thin layer over the Firebird client library (ISC API): a database
// attachment, transactions built from parameter names, and queries with
// ":NAME" parameters, fields read as Variants and blobs.
//
// Ownership: transactions and queries are shared objects (TTransactionPtr,
// TQueryPtr). "Freeing" one releases its server resources at once, but the
// object itself lives while anybody still holds a pointer to it, so a caller
// whose query was freed underneath it (for example when the connection was
// lost and every prepared statement was dropped) gets a clear error on the
// next use instead of touching freed memory.
//
// Locking: the layer has no lock of its own for statement work; every caller
// holds DBLock (DBUtils.h) around each use. Only the bookkeeping lists of a
// database are guarded internally, because shared objects may be destroyed
// on any thread.
// Lock order: DBLock, then a database's list lock. The list lock is held only
// to copy or change the lists; no handler and no server call runs under it.
#pragma once

#include <ibase.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/Utilities.h"
#include "Foundation/Variant.h"

namespace vorlak {

// Every error of the database layer. The message is the qualified name of the
// component that raised it followed by ":" and CR LF (only when that name is
// longer than one character), then the server's status messages, one per line.
class EDatabaseError : public Exception {
public:
    using Exception::Exception;
};

// A server error: also carries the SQL code and the status codes.
class EFBError : public EDatabaseError {
public:
    EFBError(const std::string& message, int32_t sqlCode, std::vector<ISC_STATUS> codes)
        : EDatabaseError(message), sqlCode_(sqlCode), codes_(std::move(codes)) {}
    int32_t SQLCode() const { return sqlCode_; }
    // The first status code of the error (0 when there is none).
    ISC_STATUS IBErrorCode() const { return codes_.empty() ? 0 : codes_.front(); }
    bool HasCode(ISC_STATUS code) const;
    const std::vector<ISC_STATUS>& Codes() const { return codes_; }
    // True when the error says the attachment is gone (network failure,
    // shutdown, the attachment deleted by another connection).
    bool IsLostConnection() const;

private:
    int32_t sqlCode_;
    std::vector<ISC_STATUS> codes_;
};

// Builds the message text described at EDatabaseError from a status vector.
std::string FormatStatusMessage(const std::string& componentName, const ISC_STATUS* status);
// Component name line as it starts every error text ("" for names of 0 or 1 characters).
std::string ComponentPrefix(const std::string& componentName);

class TDatabase;
// Whether a failed call means the attachment of db is gone: the error says so,
// or db (which may be null) is no longer attached or has seen its attachment
// go. The caller keeps others from attaching or detaching db meanwhile.
bool DatabaseConnectionLost(const std::exception& error, const TDatabase* db);

class TDatabase;
class TTransaction;
class TQuery;
using TTransactionPtr = std::shared_ptr<TTransaction>;
using TQueryPtr = std::shared_ptr<TQuery>;

// ---- database --------------------------------------------------------------
// For tests: runs in Open on the caller's thread right after the attach's
// answer has been taken over (empty: nothing), so a test can act at that point.
void SetAttachTakenOverHook(std::function<void()> hook);
// For tests: runs on an attach thread in its last steps, after it has handed
// its answer over (empty: nothing), so a test can hold such a thread there.
void SetAttachThreadEndHook(std::function<void()> hook);

class TDatabase {
public:
    TDatabase();
    ~TDatabase();
    TDatabase(const TDatabase&) = delete;
    TDatabase& operator=(const TDatabase&) = delete;

    // Qualified component name used in error texts ("DataModule1.Database").
    std::string Name;
    // "server/port:path-or-alias".
    std::string DBName;
    // Connection parameters as "name=value": user_name, password, lc_ctype,
    // sql_role_name (also user_role), sql_dialect, connect_timeout.
    std::vector<std::string> ConnectParams;
    // The client library path; kept for the settings, the library is linked.
    std::string LibraryName;
    int SQLDialect = 3;
    // Seconds a connect attempt may take before it fails (0: the client's default).
    int ConnectTimeout = 10;
    // Largest blob (bytes) read into memory; a larger one is refused.
    std::size_t MaxBlobSize = 256u * 1024 * 1024;

    // Attaches DBName. The attach waits on a thread of its own, as a server
    // can answer the opening exchange and then never the attach (the connect
    // time-out ends only the first): Abort, or giveUpIf turning true (looked
    // at every 100 ms), gives it up with EDatabaseError, and what the server
    // attaches after all is detached again.
    void Open(const std::function<bool()>& giveUpIf = {});
    // Runs the before-disconnect handlers, drops every statement and rolls
    // back every transaction of the attachment, then detaches. Never throws
    // when the server is gone; the handle is released in every case.
    void Close();
    void Connect() { Open(); }
    void Disconnect() { Close(); }
    bool Connected() const { return handle_ != 0; }
    // True once an error showed that the attachment is gone. From then on
    // every call that would reach the server fails at once with "Database
    // connection lost" (a request on such an attachment can wait for ever),
    // until Close; Close then releases everything without asking the server.
    bool Lost() const { return lost_; }
    // Raises EDatabaseError when not connected or lost.
    void CheckUsable(const std::string& componentName) const;

    // CREATE DATABASE with DBName and the given clause lines
    // ("USER 'SYSDBA'", "PAGE_SIZE 8192", ...); the new database stays attached.
    void CreateDatabase(const std::vector<std::string>& clauses);
    // Drops the attached database.
    void DropDatabase();

    // Handlers called before the connection closes (in the order added).
    using THandlerId = uint64_t;
    THandlerId AddBeforeDisconnect(std::function<void()> handler);
    void RemoveBeforeDisconnect(THandlerId id);
    std::size_t BeforeDisconnectCount() const;

    // Called once per connection, on the thread whose call noticed that the
    // attachment is gone, with the error that showed it. It usually closes
    // the database. Exceptions it raises are swallowed.
    std::function<void(TDatabase& db, const EFBError& error)> OnLostConnect;

    // Information items (isc_info_*): a single number, or a per-table list
    // (relation id, count) of the read/insert/update counters.
    int64_t InfoValue(uint8_t item);
    std::vector<std::pair<int32_t, int64_t>> InfoTableCounts(uint8_t item);

    // Cuts the attachment from any thread: a call that waits for the server
    // fails at once as a lost connection, and so does every later one. For a
    // stop that must not wait for a server gone silent. An attach under way
    // (Open) is given up; otherwise does nothing when not attached.
    void Abort();

    // Raw handle for code that talks to the client library directly.
    isc_db_handle* Handle() { return &handle_; }

    // Raises the error in `status` (as EFBError with `componentName`'s prefix),
    // after reporting a lost connection when the error shows one.
    [[noreturn]] void RaiseStatus(const ISC_STATUS* status, const std::string& componentName);
    // Checks a status vector; raises when it holds an error.
    void Check(const ISC_STATUS* status, const std::string& componentName) {
        if (status[0] == 1 && status[1] != 0) RaiseStatus(status, componentName);
    }

private:
    friend class TTransaction;
    friend class TQuery;
    void Register(const std::shared_ptr<TTransaction>& t);
    void Register(const std::shared_ptr<TQuery>& q);
    void ReleaseChildren();
    // The before-disconnect handlers (errors swallowed), then every statement
    // and transaction of the attachment is released.
    void RunBeforeDisconnect();
    std::vector<char> BuildDPB() const;

    isc_db_handle handle_ = 0;
    // handle_ for Abort, set once attached and cleared once released: the
    // owner's calls change handle_ without a lock, Abort reads only this.
    std::atomic<isc_db_handle> abortable_{0};
    struct TAttach;
    std::mutex attachLock_;                // guards attaching_
    std::shared_ptr<TAttach> attaching_;  // the attach Open waits for
    bool lostReported_ = false;
    bool lost_ = false;
    bool closing_ = false;
    mutable std::mutex listLock_;  // guards the three lists below
    std::vector<std::weak_ptr<TTransaction>> transactions_;
    std::vector<std::weak_ptr<TQuery>> queries_;
    std::vector<std::pair<THandlerId, std::function<void()>>> beforeDisconnect_;
    THandlerId nextHandlerId_ = 1;
};

// ---- transaction -----------------------------------------------------------
class TTransaction : public std::enable_shared_from_this<TTransaction> {
public:
    static TTransactionPtr Create(TDatabase* database = nullptr);
    ~TTransaction();

    std::string Name;
    // Parameter names in order: read, write, nowait, wait, read_committed,
    // rec_version, no_rec_version, concurrency, consistency.
    std::vector<std::string> Params;

    TDatabase* DefaultDatabase() const { return database_; }
    void SetDefaultDatabase(TDatabase* database);

    bool Active() const { return handle_ != 0; }
    void StartTransaction();
    void Commit();
    void Rollback();
    // The transaction parameter block the Params give.
    std::vector<char> BuildTPB() const;
    isc_tr_handle* Handle() { return &handle_; }

    // Drops the server transaction without asking the server (after the
    // attachment is gone) or with a rollback whose errors are ignored.
    void ReleaseHandle(bool rollback);

private:
    friend class TDatabase;
    TTransaction() = default;
    TDatabase* database_ = nullptr;
    isc_tr_handle handle_ = 0;
};

// ---- query -----------------------------------------------------------------
enum TQueryOption : unsigned {
    qoStartTransaction = 1,        // start the transaction when it is not active
    qoFreeHandleAfterExecute = 2,  // drop the statement after each execution
};

// Statement types as the server reports them.
enum class TStatementType : int {
    Unknown = 0,
    Select = isc_info_sql_stmt_select,
    Insert = isc_info_sql_stmt_insert,
    Update = isc_info_sql_stmt_update,
    Delete = isc_info_sql_stmt_delete,
    DDL = isc_info_sql_stmt_ddl,
    ExecProcedure = isc_info_sql_stmt_exec_procedure,
    StartTrans = isc_info_sql_stmt_start_trans,
    Commit = isc_info_sql_stmt_commit,
    Rollback = isc_info_sql_stmt_rollback,
    SelectForUpdate = isc_info_sql_stmt_select_for_upd,
    SetGenerator = isc_info_sql_stmt_set_generator,
    SavePoint = isc_info_sql_stmt_savepoint,
};

// One result column. Values are read from the current row.
//
// Variant kinds: SMALLINT 2, INTEGER 3, BIGINT 20, NUMERIC/DECIMAL with
// scale -1..-4 6 (currency), with a smaller scale 5, FLOAT 4, DOUBLE 5,
// DATE/TIME/TIMESTAMP 7, CHAR/VARCHAR/BLOB 256 (bytes), BOOLEAN 11, NULL 1.
class TField {
public:
    const std::string& Name() const { return name_; }
    int16_t SQLType() const { return sqltype_; }
    int16_t SubType() const { return subtype_; }
    int16_t Scale() const { return scale_; }
    bool IsBlob() const { return sqltype_ == SQL_BLOB; }

    bool IsNull() const;
    Variant AsVariant() const;
    int64_t AsInt64() const;
    int32_t AsInteger() const;
    double AsDouble() const;
    double AsDateTime() const;
    bool AsBoolean() const;
    std::string AsString() const;
    // The bytes of a blob field (also works for text fields).
    std::string AsBlob() const;

private:
    friend class TQuery;
    TQuery* query_ = nullptr;
    int index_ = 0;
    std::string name_;
    int16_t sqltype_ = 0;
    int16_t subtype_ = 0;
    int16_t scale_ = 0;
};

// One named parameter; a name used several times in the text sets every use.
class TParam {
public:
    const std::string& Name() const { return name_; }
    const Variant& Value() const { return value_; }
    void SetValue(const Variant& v) { value_ = v; blob_ = false; }
    void Clear() { value_ = Variant::Null(); blob_ = false; }
    bool IsNull() const { return value_.IsNullOrEmpty(); }
    void SetInteger(int32_t v) { SetValue(Variant(v)); }
    void SetInt64(int64_t v) { SetValue(Variant(v)); }
    void SetDouble(double v) { SetValue(Variant(v)); }
    void SetString(const std::string& v) { SetValue(Variant(v)); }
    void SetBoolean(bool v) { SetValue(Variant(v)); }
    void SetDateTime(double v) { SetValue(Variant::DateTime(v)); }
    // Blob value from bytes.
    void SetBlob(std::string bytes) { value_ = Variant(std::move(bytes)); blob_ = true; }
    bool IsBlobValue() const { return blob_; }

private:
    friend class TQuery;
    std::string name_;
    Variant value_ = Variant::Null();
    bool blob_ = false;
};

class TQuery : public std::enable_shared_from_this<TQuery> {
public:
    static TQueryPtr Create(TDatabase* database = nullptr, TTransactionPtr transaction = {});
    ~TQuery();

    std::string Name;
    unsigned Options = 0;
    // When off, the text goes to the server unchanged and the parameters are
    // the positional markers the server describes (names "").
    bool ParamCheck = true;

    TDatabase* Database() const { return database_; }
    void SetDatabase(TDatabase* database);
    const TTransactionPtr& Transaction() const { return transaction_; }
    void SetTransaction(TTransactionPtr transaction);

    const std::string& SQL() const { return sql_; }
    void SetSQL(const std::string& sql);

    void Prepare();
    bool Prepared() const { return stmt_ != 0; }
    // Executes; a select opens its cursor and fetches the first row.
    void ExecQuery();
    // Executes with the parameter values in parameter order.
    void ExecWP(const std::vector<Variant>& values);
    void Close();  // closes an open cursor

    TStatementType StatementType();
    bool IsSelect() { return StatementType() == TStatementType::Select || StatementType() == TStatementType::SelectForUpdate; }

    bool Eof() const { return eof_; }
    void Next();
    // Rows fetched since the last execution.
    int32_t RecordCount() const { return fetched_; }
    // True when the last execution of a non-select returned output values.
    bool HasOutputRow() const { return outputRow_; }

    int FieldCount() const { return static_cast<int>(fields_.size()); }
    TField& Fields(int index);
    TField& FieldByName(const std::string& name);
    TField* FindField(const std::string& name);

    int ParamCount() const { return static_cast<int>(params_.size()); }
    TParam& Params(int index);
    TParam& ParamByName(const std::string& name);
    TParam* FindParam(const std::string& name);
    // Sets every parameter to NULL.
    void ClearParams();

    // Releases the statement; the query refuses any further use.
    void Free();
    bool Freed() const { return freed_; }

    // Drops the statement handle (the query can be prepared again).
    void ReleaseHandle(bool askServer);

private:
    friend class TField;
    friend class TDatabase;
    TQuery() = default;
    std::string ErrorName() const;
    [[noreturn]] void Fail(const std::string& text) const;
    void CheckUsable() const;
    void EnsureTransaction(bool start);
    void Describe();
    void BuildInput();
    bool FetchRow();
    const XSQLVAR& OutVar(int index) const;
    std::string ReadBlob(const ISC_QUAD& id) const;
    ISC_QUAD WriteBlob(const std::string& bytes);

    TDatabase* database_ = nullptr;
    TTransactionPtr transaction_;
    std::string sql_;
    std::string serverSQL_;
    std::vector<int> positions_;  // per "?": index into params_
    std::vector<TParam> params_;
    std::vector<TField> fields_;
    isc_stmt_handle stmt_ = 0;
    int stmtType_ = 0;
    bool cursorOpen_ = false;
    bool eof_ = true;
    bool outputRow_ = false;
    bool freed_ = false;
    int32_t fetched_ = 0;
    bool hasRow_ = false;
    // Descriptor areas and the buffers their variables point into.
    struct TInDesc { short sqltype, sqlscale, sqlsubtype, sqllen; };
    XSQLDA* out_ = nullptr;
    XSQLDA* in_ = nullptr;
    std::vector<TInDesc> inDesc_;
    std::vector<std::vector<int64_t>> outData_, inData_;
    std::vector<short> outNull_, inNull_;
};

// Days between the server's date origin (1858-11-17) and 1899-12-30.
constexpr int32_t IscDateOffset = 15018;
// Conversions between a date-time (days since 1899-12-30) and the server's forms.
ISC_TIMESTAMP DateTimeToIsc(double dt);
double IscToDateTime(ISC_DATE date, ISC_TIME time);

}  // namespace vorlak
