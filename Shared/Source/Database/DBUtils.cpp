/*
 * Hands out Firebird transactions and queries over a default database, keeps a registry of cached
 * prepared queries, and reads and writes a settings table through one shared accessor.
 * NewTransaction gives a read transaction, NewQuery wraps it in a one-shot query, and PrepareQuery
 * adds the SQL and prepares it, freeing the query again when that fails. Cached queries sit in a
 * vector of optional slots; each record holds a weak link to its owner's handle cell, so freeing a
 * query sets that handle to 0. The registry is created on first use and registers a
 * before-disconnect handler on the default database that frees every entry. Several entry points
 * check that the caller holds DBLock; FreeQueries, SetDefaultDatabase, DatabaseDestroyed and the
 * TDBSettings destructor take it themselves.
 */
#include "Database/DBUtils.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <vector>

#include "Foundation/BaseProtocol.h"

namespace vorlak {

TDatabase* DefaultDatabase = nullptr;
std::unique_ptr<TDBSettings> DBSettings;
TDebugCriticalSection DBLock;

namespace {

#ifdef NDEBUG
// Release builds start with the check off; SetDBLockCheck can still turn it on at run time.
std::atomic<bool> gLockCheck{false};
#else
std::atomic<bool> gLockCheck{true};
#endif

// The names are turned into TPB bytes by TTransaction::BuildTPB only when the transaction starts,
// so a wrong name would surface there; the two lists differ only in read against write.
const std::vector<std::string> kReadParams = {"read", "nowait", "rec_version", "read_committed"};
const std::vector<std::string> kWriteParams = {"write", "nowait", "read_committed", "rec_version"};

}  // namespace

void CheckDBLockHeld(const char* where) {
    // A relaxed load is enough: the flag only decides whether the check runs and publishes no
    // other data.
    if (gLockCheck.load(std::memory_order_relaxed) && !DBLock.HeldByCurrentThread())
        throw EBugCheckError(Format("%s called without DBLock held", where));
}

void SetDBLockCheck(bool on) { gLockCheck = on; }
bool DBLockCheckEnabled() { return gLockCheck; }

// ---- factories -------------------------------------------------------------------

void SetDefaultDatabase(TDatabase* database) {
    // Setting the same database again keeps the existing settings accessor and its prepared
    // queries; this comparison runs without the lock.
    if (database == DefaultDatabase) return;
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    DefaultDatabase = database;
    // The old accessor goes first; its destructor closes its queries without committing, which
    // rolls back their open transactions.
    DBSettings.reset();
    if (database) DBSettings = std::make_unique<TDBSettings>(database);
}

TTransactionPtr NewTransaction(TDatabase* database) {
    CheckDBLockHeld("NewTransaction");
    // A null argument falls back to DefaultDatabase; when both are null the call raises.
    if (!database) database = DefaultDatabase;
    if (!database) throw EBugCheckError("NewTransaction: DefaultDatabase not assigned!");
    TTransactionPtr t = TTransaction::Create(database);
    t->Params = kReadParams;
    return t;
}

TTransactionPtr NewWriteTransaction(TDatabase* database) {
    TTransactionPtr t = NewTransaction(database);
    t->Params = kWriteParams;
    return t;
}

TQueryPtr NewQuery(TTransactionPtr transaction, TDatabase* database) {
    CheckDBLockHeld("NewQuery");
    // With no transaction given, a new read transaction is made on `database` (or the default);
    // when one is given, the query takes its database from it and `database` plays no part.
    if (!transaction) transaction = NewTransaction(database);
    TQueryPtr q = TQuery::Create(transaction->DefaultDatabase(), transaction);
    // qoStartTransaction lets Prepare and ExecQuery start an inactive transaction;
    // qoFreeHandleAfterExecute drops the statement after a non-select runs or when a cursor
    // reaches its end.
    q->Options = qoStartTransaction | qoFreeHandleAfterExecute;
    return q;
}

TQueryPtr PrepareQuery(const std::string& sql, TTransactionPtr transaction, TDatabase* database) {
    // Decided before the move, because `transaction` is empty afterwards.
    const bool own = !transaction;
    TQueryPtr q = NewQuery(std::move(transaction), database);
    try {
        q->SetSQL(sql);
        q->Prepare();
    } catch (...) {
        try {
            // With `own` set, FreeQuery rolls back and releases the transaction made by NewQuery;
            // a caller's transaction is left alone. The inner catch makes sure the preparation
            // error, not a clean-up error, is the one rethrown.
            FreeQuery(q, own);
        } catch (...) {
        }
        throw;
    }
    return q;
}

TQueryPtr NewWriteQuery() { return NewQuery(NewWriteTransaction()); }

// The write transaction is passed in, so PrepareQuery treats it as the caller's and does not
// release it on failure; it is rolled back only when its last reference goes, by the TTransaction
// destructor.
TQueryPtr PrepareWriteQuery(const std::string& sql) { return PrepareQuery(sql, NewWriteTransaction()); }

void CommitTransaction(const TTransactionPtr& transaction) {
    // The Active test makes this a no-op for a null transaction or one already ended.
    if (transaction && transaction->Active()) transaction->Commit();
}

void RollbackTransaction(const TTransactionPtr& transaction) {
    if (transaction && transaction->Active()) transaction->Rollback();
}

// ---- registry -------------------------------------------------------------------

struct TQueryRecord {
    // When the owner has been destroyed, lock() yields nothing and ResetHandle does nothing.
    std::weak_ptr<std::atomic<int32_t>> Handle;
    // FreeQueries with a non-empty group frees only the records whose Group matches exactly.
    std::string Group;
    TQueryPtr Query;

    void ResetHandle() const {
        // Handle 0 makes the owner's next GetCachedQuery prepare a fresh query.
        if (auto h = Handle.lock()) h->store(0);
    }
};

namespace {

using TSlot = std::optional<TQueryRecord>;
// Handle n names element n-1; freed slots stay as empty optionals so the numbers of the other
// owners stay valid. Null until the first cached query, and again after FreeQueries("").
std::unique_ptr<std::vector<TSlot>> CachedQueries;
// The database that holds DatabaseBeforeDisconnect and the id it returned, kept so FreeQueries can
// remove it.
TDatabase* gNotifyDatabase = nullptr;
TDatabase::THandlerId gNotifyId = 0;

// The before-disconnect handler: no prepared statement outlives its connection.
void DatabaseBeforeDisconnect() {
    try {
        FreeQueries("");
    } catch (...) {
    }
}

void EnsureRegistry() {
    // The handler is registered only with the database that is default when the registry is
    // created; a registry made while no default database is set gets none.
    if (CachedQueries) return;
    CachedQueries = std::make_unique<std::vector<TSlot>>();
    if (DefaultDatabase) {
        gNotifyDatabase = DefaultDatabase;
        gNotifyId = DefaultDatabase->AddBeforeDisconnect(&DatabaseBeforeDisconnect);
    }
}

// The entry in `slot` when it belongs to the owner of `cell`.
TSlot* OwnSlot(int32_t slot, const std::shared_ptr<std::atomic<int32_t>>& cell) {
    if (!CachedQueries || slot <= 0 || slot > static_cast<int32_t>(CachedQueries->size())) return nullptr;
    TSlot& s = (*CachedQueries)[slot - 1];
    // The owner is recognized by the identity of its shared cell, not by the number: if owner A
    // holds slot 3 and owner B sets its handle to 3, OwnSlot(3, B's cell) sees A's cell and
    // returns null.
    if (!s || s->Handle.lock() != cell) return nullptr;
    return &s;
}

}  // namespace

void FreeQuery(TQueryPtr& query, bool freeTransaction) {
    if (!query) return;
    CheckDBLockHeld("FreeQuery");
    // The caller's pointer is emptied before any step that can throw; the local q keeps the object
    // alive to the end.
    TQueryPtr q = std::move(query);
    query.reset();
    // A rollback error is kept, the freeing goes on, and the error is rethrown at the very end.
    std::exception_ptr error;
    if (freeTransaction && q->Transaction()) {
        const TTransactionPtr& t = q->Transaction();
        if (t->Active()) {
            TDatabase* db = t->DefaultDatabase();
            // Only a live connection is asked to roll back; otherwise the handle is just forgotten
            // below.
            if (db && db->Connected() && !db->Lost()) {
                try {
                    t->Rollback();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            // After a successful Rollback the handle is already zero; this matters only when the
            // rollback failed or was skipped.
            t->ReleaseHandle(false);
        }
    }
    if (CachedQueries) {
        // Emptying every slot that holds q and zeroing its owner's handle keeps GetCachedQuery
        // from handing out a freed query.
        for (TSlot& s : *CachedQueries) {
            if (s && s->Query == q) {
                s->ResetHandle();
                s.reset();
            }
        }
    }
    // Free drops the statement and marks the query freed, so a later Prepare, ExecQuery or Next on
    // it fails.
    q->Free();
    if (error) std::rethrow_exception(error);
}

TQueryPtr GetCachedQueryImpl(TQueryHandle& handle, const std::string& sql, const std::string& group,
                             TTransactionPtr transaction, bool write) {
    CheckDBLockHeld(write ? "GetCachedWriteQuery" : "GetCachedQuery");
    EnsureRegistry();
    const int32_t slot = handle.Value();
    if (TSlot* s = OwnSlot(slot, handle.cell_)) {
        TQueryPtr q = (*s)->Query;
        // A cached query that has lost its transaction gets one here: the argument if given, else
        // a new one on the query's database; a query that still has one keeps it even when another
        // is passed.
        if (!q->Transaction()) {
            TTransactionPtr t = transaction ? transaction
                                            : (write ? NewWriteTransaction(q->Database()) : NewTransaction(q->Database()));
            q->SetTransaction(std::move(t));
        }
        return q;
    }
    // When the caller gave none, the transaction is made here, so PrepareQuery below sees it as
    // the caller's and this function must release it on failure.
    const bool own = !transaction;
    if (own) transaction = write ? NewWriteTransaction() : NewTransaction();
    TQueryPtr q;
    try {
        q = PrepareQuery(sql, transaction, nullptr);
    } catch (...) {
        if (own) transaction->ReleaseHandle(true);
        throw;
    }
    // qoFreeHandleAfterExecute is dropped so the prepared statement outlives each execution, which
    // is the point of caching it.
    q->Options = qoStartTransaction;
    TQueryRecord rec{handle.cell_, group, q};
    auto& list = *CachedQueries;
    // The named slot is usable when it lies past the list's end or is empty. Example: handle 5
    // with 2 slots resizes to 5 and stores at index 4, slots 3 and 4 staying empty; handle 0 or a
    // taken slot appends instead.
    bool slotFree = slot > 0 && (slot > static_cast<int32_t>(list.size()) || !list[slot - 1]);
    if (slot > 0 && slotFree) {
        if (static_cast<int32_t>(list.size()) < slot) list.resize(slot);
        list[slot - 1] = std::move(rec);
    } else {
        // No slot of its own, or the slot it names belongs to another owner.
        list.push_back(std::move(rec));
        // Writes the shared cell, which the new record also points to.
        handle = static_cast<int32_t>(list.size());
    }
    return q;
}

TQueryPtr GetCachedQuery(TQueryHandle& handle, const std::string& sql, const std::string& group,
                         TTransactionPtr transaction) {
    return GetCachedQueryImpl(handle, sql, group, std::move(transaction), false);
}

TQueryPtr GetCachedWriteQuery(TQueryHandle& handle, const std::string& sql, const std::string& group,
                              TTransactionPtr transaction) {
    return GetCachedQueryImpl(handle, sql, group, std::move(transaction), true);
}

// No owner check here: any slot's query is returned to whoever names its number.
TQueryPtr FindCachedQuery(int32_t handle) {
    if (!CachedQueries || handle <= 0 || handle > static_cast<int32_t>(CachedQueries->size())) return nullptr;
    const TSlot& s = (*CachedQueries)[handle - 1];
    return s ? s->Query : nullptr;
}

void DatabaseDestroyed(TDatabase* database) {
    // Checked without the lock, so destroying a database the globals do not know never touches
    // DBLock.
    if (database != gNotifyDatabase && database != DefaultDatabase) return;
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    if (database == gNotifyDatabase) {
        try {
            // FreeQueries("") also removes the handler and clears these two globals; the lines
            // below still clear them when there was no registry for it to act on.
            FreeQueries("");
        } catch (...) {
        }
        gNotifyDatabase = nullptr;
        gNotifyId = 0;
    }
    if (database == DefaultDatabase) {
        // DefaultDatabase is cleared directly, without going through SetDefaultDatabase.
        DBSettings.reset();
        DefaultDatabase = nullptr;
    }
}

int32_t CachedQuerySlots() { return CachedQueries ? static_cast<int32_t>(CachedQueries->size()) : 0; }
bool CachedQueriesExist() { return CachedQueries != nullptr; }

void FreeQueries(const std::string& group) {
    // Without a registry nothing happens, and DBLock is not taken.
    if (!CachedQueries) return;
    DBLock.EnterNamed("FreeQueries");
    // The guard leaves DBLock on every path, including the rethrow at the end.
    struct Leave {
        ~Leave() { DBLock.LeaveNamed("FreeQueries"); }
    } leave;
    // Take the entries out first: freeing a query can reach this function
    // again (a lost connection closes the database, whose handler frees all).
    std::vector<TQueryRecord> taken;
    std::unique_ptr<std::vector<TSlot>> whole;
    if (group.empty()) {
        whole = std::move(CachedQueries);
        // Records are taken from the last slot to the first, and freed in that order.
        for (auto it = whole->rbegin(); it != whole->rend(); ++it)
            if (*it) taken.push_back(std::move(**it));
        // Removing the handler lets a registry created later register afresh through
        // EnsureRegistry.
        if (gNotifyDatabase) {
            gNotifyDatabase->RemoveBeforeDisconnect(gNotifyId);
            gNotifyDatabase = nullptr;
            gNotifyId = 0;
        }
    } else {
        for (auto it = CachedQueries->rbegin(); it != CachedQueries->rend(); ++it) {
            if (*it && (*it)->Group == group) {
                taken.push_back(std::move(**it));
                // The emptied slot stays in place so other owners' slot numbers keep pointing at
                // their own queries.
                it->reset();
            }
        }
    }
    std::exception_ptr error;
    for (TQueryRecord& rec : taken) {
        try {
            TQueryPtr q = rec.Query;
            // Every cached query with a transaction has it rolled back and released, a transaction
            // passed in by a caller of GetCachedQuery included.
            FreeQuery(q, q->Transaction() != nullptr);
        } catch (...) {
            if (!error) error = std::current_exception();
        }
        // FreeQuery no longer finds this record in the registry, since it was moved out, so the
        // owner's handle is cleared here.
        rec.ResetHandle();
    }
    // The first error is rethrown once every taken query has been freed.
    if (error) std::rethrow_exception(error);
}

// ---- small operations -----------------------------------------------------------

namespace {
bool FileExists(const std::string& path) {
    struct stat st;
    // Only a regular file counts; a directory of that name does not.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

// `d` is joined by plain concatenation, so it must already end with '/'; empty means the bare
// library name, left to the system's search.
std::string FirebirdClientLibraryIn(const std::string& d) {
    if (!d.empty()) {
        if (FileExists(d + "lib/libfbclient.so")) return d + "lib/libfbclient.so";
        if (FileExists(d + "libfbclient.so")) return d + "libfbclient.so";
    }
    return "libfbclient.so.2";
}

std::string FirebirdClientLibrary() {
    const char* root = std::getenv("FIREBIRD");
    std::string d = root ? root : "";
    // Example: FIREBIRD=/opt/fb gives "/opt/fb/", so the first path tried is
    // "/opt/fb/lib/libfbclient.so".
    if (!d.empty() && d.back() != '/') d += '/';
    return FirebirdClientLibraryIn(d);
}

void QueryToBuffer(TQuery& query, TBufferProtocol& buffer) {
    CheckDBLockHeld("QueryToBuffer");
    const int32_t p = buffer.Position();
    // A placeholder for the row count, patched at `p` once the rows are counted.
    buffer.WriteInteger(0);
    const int fields = query.FieldCount();
    buffer.WriteInteger(fields);
    int32_t rows = 0;
    auto writeRow = [&] {
        for (int i = 0; i < fields; ++i) buffer.WriteVariant(query.Fields(i).AsVariant());
        ++rows;
    };
    // A non-select executed with outputs holds its single row in the output buffers while Eof is
    // already true; a RETURNING anywhere in the text has that row written once.
    if (!query.IsSelect() && query.Eof()) {
        std::string upper = query.SQL();
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (upper.find("RETURNING") != std::string::npos) writeRow();
    }
    while (!query.Eof()) {
        writeRow();
        query.Next();
    }
    // Back-patches the count, then moves to the end so later writes follow the rows.
    buffer.SetPosition(p);
    buffer.WriteInteger(rows);
    buffer.SetPosition(buffer.GetSize());
}

bool IsPlainIdentifier(const std::string& name) {
    // Up to 63 characters, a letter first.
    if (name.empty() || name.size() > 63) return false;
    if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        // The u < 128 test rejects non-ASCII bytes that the locale's isalnum might accept.
        if (!(u < 128 && (std::isalnum(u) || c == '_' || c == '$'))) return false;
    }
    return true;
}

int64_t GenId(const std::string& generator, int32_t increment, TTransactionPtr transaction, TDatabase* database) {
    CheckDBLockHeld("GenId");
    // The name is spliced into the SQL text, so only plain identifiers are let through; the
    // increment is inserted as a number.
    if (!IsPlainIdentifier(generator))
        throw EDatabaseError("GenId: invalid generator name \"" + generator + "\"");
    const bool own = !transaction;
    // rdb$database has one row, so the select yields exactly one value.
    TQueryPtr q = PrepareQuery("select gen_id(" + generator + ", " + std::to_string(increment) + ") from rdb$database",
                               std::move(transaction), database);
    int64_t result = 0;
    try {
        q->ExecQuery();
        if (q->Eof()) throw EDatabaseError("GenId: no row returned");
        result = q->Fields(0).AsInt64();
    } catch (...) {
        try {
            FreeQuery(q, own);
        } catch (...) {
        }
        throw;
    }
    // With a transaction made here, it is rolled back and released; the generator's step stays
    // taken, since Firebird generators do not follow transactions.
    FreeQuery(q, own);
    return result;
}

void BufferToBlob(TBufferProtocol& buffer, TParam& param) {
    // Bytes() is the whole content, whatever the position.
    param.SetBlob(buffer.Bytes());
    buffer.SetPosition(buffer.GetSize());
}

void BlobToBuffer(TBufferProtocol& buffer, const TField& field) {
    std::string bytes = field.AsBlob();
    // Keeps position plus size within int32: at position 100, at most INT32_MAX - 100 bytes fit.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX - buffer.Position()))
        throw EDatabaseError("Blob too large for a buffer");
    buffer.WriteBytes(bytes);
    // The reader starts at the buffer's beginning, not where the blob was written.
    buffer.SetPosition(0);
}

// ---- settings table ----------------------------------------------------------

TDBSettings::TDBSettings(TDatabase* database) : Database(database) {}

TDBSettings::~TDBSettings() {
    try {
        // Close(false) commits nothing: FreeQuery rolls back any still open settings transaction.
        // Errors are swallowed, so a destructor never throws.
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        Close(false);
    } catch (...) {
    }
}

std::string TDBSettings::ReadSQL() const {
    // TableName goes into the text as written; COMPONENT comes before VAR, which is the order
    // Find's ExecWP relies on.
    return "SELECT   VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT, VAL_TS FROM " + TableName + " " + "WHERE " +
           "  COMPONENT = :COMPONENT " + "  AND VAR = :VAR";
}

std::string TDBSettings::WriteSQL() const {
    return "UPDATE OR INSERT INTO " + TableName + "(COMPONENT, VAR, VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT) " +
           "VALUES(:COMPONENT, :VAR, :VAL_STR, :VAL_DATE, :VAL_BLOB, :VAL_BOOL, :VAL_INT) " + "MATCHING(COMPONENT, VAR)";
}

bool TDBSettings::Find(const std::string& var) {
    // Prepared once, with a read transaction of its own; the Options assignment drops statement
    // freeing so later calls reuse the statement.
    if (!ReadQuery) {
        TTransactionPtr t = NewTransaction(Database);
        ReadQuery = PrepareQuery(ReadSQL(), t);
        ReadQuery->Options = qoStartTransaction;
    }
    // ExecWP assigns by position: the first value to COMPONENT, the second to VAR.
    ReadQuery->ExecWP({Variant(static_cast<int32_t>(Component)), Variant(var)});
    // Found only when exactly one row is reported; MATCHING(COMPONENT, VAR) in WriteSQL keeps that
    // pair to one row.
    const bool found = ReadQuery->RecordCount() == 1;
    // The fetched row stays in the query's output buffers, so the Read methods read it after this
    // commit; the next Find's ExecQuery starts a new transaction through qoStartTransaction.
    CommitTransaction(ReadQuery->Transaction());
    return found;
}

bool TDBSettings::ReadBool(const std::string& var, bool defaultValue) {
    if (!Find(var)) return defaultValue;
    const TField& f = ReadQuery->FieldByName("VAL_BOOL");
    if (f.IsNull()) return defaultValue;
    // Only 1 reads as true; any other stored number reads as false.
    return f.AsInt64() == 1;
}

int32_t TDBSettings::ReadInteger(const std::string& var, int32_t defaultValue) {
    if (!Find(var)) return defaultValue;
    const TField& f = ReadQuery->FieldByName("VAL_INT");
    if (f.IsNull()) return defaultValue;
    return f.AsInteger();
}

TDateTime TDBSettings::ReadDate(const std::string& var, TDateTime defaultValue) {
    if (!Find(var)) return defaultValue;
    const TField& f = ReadQuery->FieldByName("VAL_DATE");
    if (f.IsNull()) return defaultValue;
    return f.AsDateTime();
}

void TDBSettings::PrepareWrite(const std::string& var) {
    // WriteQuery keeps the one-shot options: its statement is dropped after each execution and
    // prepared again by the next, while its write transaction stays open until Close.
    if (!WriteQuery) WriteQuery = PrepareQuery(WriteSQL(), NewWriteTransaction(Database));
    // Every value parameter is sent as null unless set, and UPDATE OR INSERT writes all listed
    // columns, so WriteBool leaves VAL_INT null on that row and WriteInteger leaves VAL_BOOL null.
    WriteQuery->ClearParams();
    WriteQuery->ParamByName("COMPONENT").SetValue(Variant::Of(varSmallint, Component));
    WriteQuery->ParamByName("VAR").SetString(var);
}

void TDBSettings::WriteBool(const std::string& var, bool value) {
    PrepareWrite(var);
    WriteQuery->ParamByName("VAL_BOOL").SetInteger(value ? 1 : 0);
    WriteQuery->ExecQuery();
}

void TDBSettings::WriteInteger(const std::string& var, int32_t value) {
    PrepareWrite(var);
    WriteQuery->ParamByName("VAL_INT").SetInteger(value);
    WriteQuery->ExecQuery();
}

void TDBSettings::Close(bool commit) {
    std::exception_ptr error;
    // A refused commit is passed on, and the queries are freed all the same: the write
    // transaction is rolled back rather than left open for the next write to join.
    try {
        // Only an active write transaction is committed; with none open nothing is done.
        if (commit && WriteQuery && WriteQuery->Transaction() && WriteQuery->Transaction()->Active())
            WriteQuery->Transaction()->Commit();
    } catch (...) {
        error = std::current_exception();
    }
    try {
        // freeTransaction rolls back what is still active: after a commit nothing, otherwise the
        // uncommitted writes.
        FreeQuery(ReadQuery, true);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    try {
        FreeQuery(WriteQuery, true);
    } catch (...) {
        if (!error) error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

namespace {
TDBSettings& Settings() {
    if (!DBSettings) throw EBugCheckError("DBSettings: DefaultDatabase not assigned!");
    return *DBSettings;
}
}  // namespace

bool DBSettingsReadBool(uint8_t component, const std::string& var, bool defaultValue) {
    TDBSettings& s = Settings();
    // Component lives on the one shared accessor, so it is set right before each call to steer
    // that call's query.
    s.Component = component;
    return s.ReadBool(var, defaultValue);
}

int32_t DBSettingsReadInteger(uint8_t component, const std::string& var, int32_t defaultValue) {
    TDBSettings& s = Settings();
    s.Component = component;
    return s.ReadInteger(var, defaultValue);
}

TDateTime DBSettingsReadDate(uint8_t component, const std::string& var, TDateTime defaultValue) {
    TDBSettings& s = Settings();
    s.Component = component;
    return s.ReadDate(var, defaultValue);
}

void DBSettingsWriteBool(uint8_t component, const std::string& var, bool value) {
    TDBSettings& s = Settings();
    s.Component = component;
    s.WriteBool(var, value);
}

void DBSettingsWriteInteger(uint8_t component, const std::string& var, int32_t value) {
    TDBSettings& s = Settings();
    s.Component = component;
    s.WriteInteger(var, value);
}

void DBSettingsClose(bool commit) { Settings().Close(commit); }

}  // namespace vorlak
