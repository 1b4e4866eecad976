// Where the services get their Firebird transactions and queries: the shared
// transaction settings, one-shot and cached prepared queries, the global
// database lock, generators, blobs, rows into a buffer and the settings table.
//
// None of these operations takes DBLock except FreeQueries: the caller holds
// DBLock around each whole database use (creation, parameters, execution,
// reading, commit, freeing). Debug builds check this and raise EBugCheckError
// when a caller does not hold it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Database/FBDatabase.h"
#include "Foundation/DateTime.h"
#include "Foundation/Utilities.h"

namespace vorlak {

class TBufferProtocol;
class TDBSettings;

// ---- globals -----------------------------------------------------------------
// The database every operation uses when it is given none (not owned).
extern TDatabase* DefaultDatabase;
// The settings accessor over DefaultDatabase; none while no default database is set.
extern std::unique_ptr<TDBSettings> DBSettings;
// The process-wide database lock.
extern TDebugCriticalSection DBLock;

// Raises EBugCheckError "<where> called without DBLock held" when the check is
// on and the calling thread does not hold DBLock. On by default in debug builds.
void CheckDBLockHeld(const char* where);
void SetDBLockCheck(bool on);
bool DBLockCheckEnabled();

// Called by a database being destroyed: the globals forget it (the default
// database, its settings accessor and the registry's disconnect handler).
void DatabaseDestroyed(TDatabase* database);

// ---- factories -------------------------------------------------------------------
void SetDefaultDatabase(TDatabase* database);
// A read transaction: "read", "nowait", "rec_version", "read_committed".
TTransactionPtr NewTransaction(TDatabase* database = nullptr);
// A write transaction: "write", "nowait", "read_committed", "rec_version".
TTransactionPtr NewWriteTransaction(TDatabase* database = nullptr);
// A one-shot query (starts its transaction itself, drops its statement after
// each execution); a new read transaction when none is given.
TQueryPtr NewQuery(TTransactionPtr transaction = {}, TDatabase* database = nullptr);
TQueryPtr PrepareQuery(const std::string& sql, TTransactionPtr transaction = {}, TDatabase* database = nullptr);
TQueryPtr NewWriteQuery();
TQueryPtr PrepareWriteQuery(const std::string& sql);
// Commits when the transaction is active; otherwise nothing.
void CommitTransaction(const TTransactionPtr& transaction);
// Rolls back when the transaction is active; otherwise nothing.
void RollbackTransaction(const TTransactionPtr& transaction);
// Frees a query (and, when asked, rolls back its transaction); every registry
// slot holding it is emptied and its owner's handle set to 0. AQuery := none.
void FreeQuery(TQueryPtr& query, bool freeTransaction);

// ---- cached queries ----------------------------------------------------------
// The handle an owner keeps for its cached query: a 1-based slot number, 0
// while it has no query in the registry. The registry keeps only a weak link
// to it, so an owner may be destroyed at any time.
class TQueryHandle {
public:
    TQueryHandle() : cell_(std::make_shared<std::atomic<int32_t>>(0)) {}
    explicit TQueryHandle(int32_t slot) : TQueryHandle() { *cell_ = slot; }
    TQueryHandle(const TQueryHandle&) = delete;
    TQueryHandle& operator=(const TQueryHandle&) = delete;
    int32_t Value() const { return cell_->load(); }
    operator int32_t() const { return Value(); }
    // Lets an owner keep a slot number of its choice (the next query it gets
    // is stored in that slot when it is free).
    TQueryHandle& operator=(int32_t slot) { cell_->store(slot); return *this; }

private:
    friend struct TQueryRecord;
    friend TQueryPtr GetCachedQueryImpl(TQueryHandle&, const std::string&, const std::string&, TTransactionPtr, bool);
    std::shared_ptr<std::atomic<int32_t>> cell_;
};

// A cached prepared query for the owner's handle; see the registry rules in DBUtils.cpp.
TQueryPtr GetCachedQuery(TQueryHandle& handle, const std::string& sql, const std::string& group,
                         TTransactionPtr transaction = {});
// As GetCachedQuery, but a query without a transaction gets a write transaction.
TQueryPtr GetCachedWriteQuery(TQueryHandle& handle, const std::string& sql, const std::string& group,
                              TTransactionPtr transaction = {});
// The query in slot `handle`, or none.
TQueryPtr FindCachedQuery(int32_t handle);
// Frees every cached query of the group ("" frees all and removes the registry).
// Takes DBLock itself.
void FreeQueries(const std::string& group);
// Number of slots of the registry (0 when it does not exist) and whether it exists.
int32_t CachedQuerySlots();
bool CachedQueriesExist();

// ---- small operations -----------------------------------------------------------
// Path of the Firebird client library: <instance>/lib/libfbclient.so, else
// <instance>/libfbclient.so, else "libfbclient.so.2" for the system's search.
// The instance directory is the one given, or $FIREBIRD when none is given.
std::string FirebirdClientLibrary();
std::string FirebirdClientLibraryIn(const std::string& instanceDir);

// Writes the rows of an executed query at the buffer's position:
// Int32 row count, Int32 field count, then the rows' values as Variants.
void QueryToBuffer(TQuery& query, TBufferProtocol& buffer);
// Next value of a generator (increment 0 reads the current value). The name
// must be a plain identifier (letters, digits, "_" and "$", a letter first).
int64_t GenId(const std::string& generator, int32_t increment, TTransactionPtr transaction = {},
              TDatabase* database = nullptr);
bool IsPlainIdentifier(const std::string& name);
// The buffer's whole content becomes the parameter's blob value; the
// buffer's position ends at its end.
void BufferToBlob(TBufferProtocol& buffer, TParam& param);
// The blob's bytes are written at the buffer's position; the position is then 0.
void BlobToBuffer(TBufferProtocol& buffer, const TField& field);

// ---- settings table ----------------------------------------------------------
class TDBSettings {
public:
    explicit TDBSettings(TDatabase* database);
    ~TDBSettings();
    TDBSettings(const TDBSettings&) = delete;
    TDBSettings& operator=(const TDBSettings&) = delete;

    bool Find(const std::string& var);
    bool ReadBool(const std::string& var, bool defaultValue);
    int32_t ReadInteger(const std::string& var, int32_t defaultValue);
    TDateTime ReadDate(const std::string& var, TDateTime defaultValue);
    void PrepareWrite(const std::string& var);
    void WriteBool(const std::string& var, bool value);
    void WriteInteger(const std::string& var, int32_t value);
    void Close(bool commit);

    std::string ReadSQL() const;
    std::string WriteSQL() const;

    TDatabase* Database;
    TQueryPtr WriteQuery;
    TQueryPtr ReadQuery;
    uint8_t Component = 0;
    std::string TableName = "SYS_PROPERTIES";
};

bool DBSettingsReadBool(uint8_t component, const std::string& var, bool defaultValue);
int32_t DBSettingsReadInteger(uint8_t component, const std::string& var, int32_t defaultValue);
TDateTime DBSettingsReadDate(uint8_t component, const std::string& var, TDateTime defaultValue);
void DBSettingsWriteBool(uint8_t component, const std::string& var, bool value);
void DBSettingsWriteInteger(uint8_t component, const std::string& var, int32_t value);
void DBSettingsClose(bool commit);

// Runs body with DBLock held, then ends the settings transaction: committed
// when commit is set, otherwise rolled back; rolled back when body raises, and
// the exception goes on.
template <class F>
void DBSettingsRun(bool commit, F&& body) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    try {
        body();
    } catch (...) {
        DBSettingsClose(false);
        throw;
    }
    DBSettingsClose(commit);
}

}  // namespace vorlak
