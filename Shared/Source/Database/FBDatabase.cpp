/*
 * Wraps the Firebird client API in three objects: TDatabase holds an attachment, TTransaction a
 * transaction handle and TQuery a prepared statement with its described output and input areas,
 * while TField decodes the current row. Open attaches on a helper thread so a caller's check or
 * Abort can give the wait up, and the database tracks its transactions and queries through weak
 * pointers so that Close can release their handles first and its destructor can cut them loose.
 * Status vectors become EFBError with their code list; errors that go through
 * TDatabase::RaiseStatus also mark a lost connection and call OnLostConnect once per connection. A
 * query runs as SetSQL, Prepare (ExecQuery prepares when needed), ExecQuery, then Fields and Next,
 * inside a transaction that is committed or rolled back afterwards.
 */
#include "Database/FBDatabase.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "Database/DBUtils.h"
#include "Database/FBClient.h"
#include "Database/SQLParams.h"
#include "Foundation/Utilities.h"

namespace vorlak {

namespace {

constexpr const char* kLineBreak = "\r\n";
// Example: a quarter day is 216000000 ticks.
constexpr int64_t kTicksPerDay = 864000000;  // ISC_TIME units (1/10000 s) per day

// Walks the status clusters: isc_arg_gds carries an error code and is collected, a C string takes
// three entries, other types two, and the first warning ends the walk so warning codes never
// count.
std::vector<ISC_STATUS> StatusCodes(const ISC_STATUS* st) {
    std::vector<ISC_STATUS> codes;
    std::size_t i = 0;
    while (st[i] != isc_arg_end && i < ISC_STATUS_LENGTH - 1) {
        const ISC_STATUS type = st[i];
        if (type == isc_arg_gds) {
            codes.push_back(st[i + 1]);
            i += 2;
        } else if (type == isc_arg_cstring) {
            i += 3;
        } else if (type == isc_arg_warning) {
            break;
        } else {
            i += 2;
        }
    }
    return codes;
}

// For failures with no database to mark as lost, such as CreateDatabase or a transaction whose
// database is gone.
[[noreturn]] void RaiseDetached(const ISC_STATUS* st, const std::string& name) {
    throw EFBError(FormatStatusMessage(name, st), isc_sqlcode(st), StatusCodes(st));
}

// A failure has isc_arg_gds (1) first and a non-zero code after it.
inline bool Failed(const ISC_STATUS* st) { return st[0] == 1 && st[1] != 0; }

// calloc zeroes every field; at least one variable is allocated; sqln is the capacity that prepare
// and describe may fill. Callers release it with std::free.
XSQLDA* AllocSqlda(int n) {
    if (n < 1) n = 1;
    auto* d = static_cast<XSQLDA*>(std::calloc(1, XSQLDA_LENGTH(n)));
    if (!d) throw std::bad_alloc();
    d->version = SQLDA_VERSION1;
    d->sqln = static_cast<ISC_SHORT>(n);
    return d;
}

// No overflow check; scales reach 18 digits at most, and 10^18 still fits in int64.
int64_t Pow10(int n) {
    int64_t r = 1;
    while (n-- > 0) r *= 10;
    return r;
}

// ASCII case-insensitive comparison; lengths must match.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

std::string UpperName(const std::string& s) {
    std::string r = s;
    for (char& c : r) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return r;
}

// A DPB item: tag byte, length 4, then the value low byte first. Example: 3 gives 03 00 00 00.
void PutInt(std::vector<char>& b, char item, int32_t v) {
    b.push_back(item);
    b.push_back(4);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
}

void PutString(std::vector<char>& b, char item, const std::string& v, const std::string& name) {
    // The length goes out as a single byte, hence the 255 limit.
    if (v.size() > 255) throw EDatabaseError("Connection parameter too long: " + name);
    b.push_back(item);
    b.push_back(static_cast<char>(v.size()));
    b.insert(b.end(), v.begin(), v.end());
}

// The test hooks. Never destroyed: an attach thread that was given up may
// still reach its hook while the process exits.
struct TAttachHooks {
    std::mutex lock;
    std::function<void()> takenOver, threadEnd;
};
TAttachHooks& AttachHooks() {
    static TAttachHooks* hooks = new TAttachHooks;
    return *hooks;
}
// The hook is copied under the lock and run without it, so a hook may replace hooks.
void RunAttachHook(std::function<void()> TAttachHooks::*which) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(AttachHooks().lock);
        hook = AttachHooks().*which;
    }
    if (hook) hook();
}
}  // namespace

void SetAttachTakenOverHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(AttachHooks().lock);
    AttachHooks().takenOver = std::move(hook);
}

void SetAttachThreadEndHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> g(AttachHooks().lock);
    AttachHooks().threadEnd = std::move(hook);
}

// ---- errors ------------------------------------------------------------------

bool EFBError::HasCode(ISC_STATUS code) const {
    return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

bool DatabaseConnectionLost(const std::exception& error, const TDatabase* db) {
    // Any error counts as a lost connection when there is no database, it is not connected, or it
    // is marked lost.
    if (auto* fb = dynamic_cast<const EFBError*>(&error); fb && fb->IsLostConnection()) return true;
    return !db || !db->Connected() || db->Lost();
}

bool EFBError::IsLostConnection() const {
    static const ISC_STATUS lost[] = {isc_network_error, isc_net_read_err, isc_net_write_err,
                                      isc_lost_db_connection, isc_conn_lost, isc_shutdown,
                                      isc_att_shutdown};
    for (ISC_STATUS c : lost)
        if (HasCode(c)) return true;
    return false;
}

std::string ComponentPrefix(const std::string& componentName) {
    // Names of zero or one character get no prefix; "DB" gives "DB:" and a line break.
    if (componentName.size() > 1) return componentName + ":" + kLineBreak;
    return std::string();
}

std::string FormatStatusMessage(const std::string& componentName, const ISC_STATUS* status) {
    std::string text = ComponentPrefix(componentName);
    const ISC_STATUS* p = status;
    char buf[1024];
    bool first = true;
    // fb_interpret advances p past each message; the messages are joined one per line.
    while (fb_interpret(buf, sizeof buf, &p) > 0) {
        if (!first) text += kLineBreak;
        text += buf;
        first = false;
    }
    return text;
}

// ---- dates -------------------------------------------------------------------

ISC_TIMESTAMP DateTimeToIsc(double dt) {
    // The day part is truncated toward zero and the fraction taken as a positive amount. Example:
    // 1.25 gives day 1 and 216000000 ticks; -1.25 gives day -1 and the same ticks.
    double dayPart = std::trunc(dt);
    double frac = std::fabs(dt - dayPart);
    int64_t ticks = std::llround(frac * kTicksPerDay);
    int64_t days = static_cast<int64_t>(dayPart);
    // Rounding can reach a whole day: a fraction of 0.9999999999 rounds to 864000000 ticks, which
    // becomes 0 ticks on the next day away from zero.
    if (ticks >= kTicksPerDay) {
        ticks -= kTicksPerDay;
        days += (dt < 0 ? -1 : 1);
    }
    ISC_TIMESTAMP ts;
    ts.timestamp_date = static_cast<ISC_DATE>(days + IscDateOffset);
    ts.timestamp_time = static_cast<ISC_TIME>(ticks);
    return ts;
}

double IscToDateTime(ISC_DATE date, ISC_TIME time) {
    double days = static_cast<double>(date) - IscDateOffset;
    double frac = static_cast<double>(time) / kTicksPerDay;
    // The fraction is subtracted for negative days, matching the positive tick count DateTimeToIsc
    // stores for them.
    return days >= 0 ? days + frac : days - frac;
}

// ---- database ----------------------------------------------------------------

TDatabase::TDatabase() = default;

TDatabase::~TDatabase() {
    try {
        // Close errors are swallowed; DatabaseDestroyed then clears any global still pointing
        // here.
        Close();
    } catch (...) {
    }
    DatabaseDestroyed(this);
    std::lock_guard<std::mutex> g(listLock_);
    // Children that outlive the database have their pointer cleared, so their later calls fail
    // with "Database not assigned".
    for (auto& w : transactions_)
        if (auto t = w.lock())
            if (t->database_ == this) t->database_ = nullptr;
    for (auto& w : queries_)
        if (auto q = w.lock())
            if (q->database_ == this) q->database_ = nullptr;
}

// Parses "NAME=value" lines: the name is upper-cased with trailing spaces cut, the value kept as
// written. Example: "user_name =x" gives name USER_NAME and value "x".
std::vector<char> TDatabase::BuildDPB() const {
    std::vector<char> b;
    b.push_back(isc_dpb_version1);
    bool haveTimeout = false, haveDialect = false;
    for (const std::string& line : ConnectParams) {
        auto eq = line.find('=');
        std::string name = UpperName(line.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name == "USER_NAME") PutString(b, isc_dpb_user_name, value, name);
        else if (name == "PASSWORD") PutString(b, isc_dpb_password, value, name);
        else if (name == "LC_CTYPE") PutString(b, isc_dpb_lc_ctype, value, name);
        else if (name == "SQL_ROLE_NAME" || name == "USER_ROLE") PutString(b, isc_dpb_sql_role_name, value, name);
        else if (name == "SQL_DIALECT") { PutInt(b, isc_dpb_sql_dialect, std::atoi(value.c_str())); haveDialect = true; }
        else if (name == "CONNECT_TIMEOUT") { PutInt(b, isc_dpb_connect_timeout, std::atoi(value.c_str())); haveTimeout = true; }
        else if (name.empty()) continue;
        else throw EDatabaseError(ComponentPrefix(Name) + "Unknown connection parameter: " + name);
    }
    // SQLDialect is always sent unless a line gave one; ConnectTimeout only when positive.
    if (!haveDialect) PutInt(b, isc_dpb_sql_dialect, SQLDialect);
    if (!haveTimeout && ConnectTimeout > 0) PutInt(b, isc_dpb_connect_timeout, ConnectTimeout);
    return b;
}

// One attach, shared by Open and the thread that makes it; the thread alone
// outlives an Open that gave it up.
struct TDatabase::TAttach {
    std::string dbName, name;
    std::vector<char> dpb;
    std::mutex lock;  // guards the rest
    std::condition_variable done;
    // The attach thread, set under the lock before it can finish. Open joins
    // it once it has taken the answer; a thread given up lets go of itself.
    std::thread worker;
    // finished is set by Run once the answer is stored, cut by Abort, givenUp by Open when it
    // stops waiting.
    bool finished = false, cut = false, givenUp = false;
    isc_db_handle handle = 0;
    // The error, when the attach failed (the parts of an EFBError).
    bool failed = false;
    std::string message;
    int32_t sqlCode = 0;
    std::vector<ISC_STATUS> codes;

    // Runs on the attach thread.
    void Run() {
        ISC_STATUS_ARRAY st;
        isc_db_handle h = 0;
        // Runs without the attach's lock, so Open and Abort can act while the server is slow.
        isc_attach_database(st, 0, dbName.c_str(), &h, static_cast<short>(dpb.size()), dpb.data());
        ShutdownFBClientAtExit();
        std::unique_lock<std::mutex> g(lock);
        // Nobody will join a thread Open gave up on, so it detaches itself, and a connection that
        // arrived late is detached at once.
        if (givenUp) {
            if (worker.joinable()) worker.detach();
            g.unlock();
            if (h) isc_detach_database(st, &h);
            return;
        }
        // Stored even on failure, where it stays 0.
        handle = h;
        if (Failed(st)) {
            // Read here: the status may point at this thread's texts.
            failed = true;
            message = FormatStatusMessage(name, st);
            sqlCode = isc_sqlcode(st);
            codes = StatusCodes(st);
        }
        finished = true;
        done.notify_all();
        g.unlock();
        // Runs after unlocking, once the answer has been delivered.
        RunAttachHook(&TAttachHooks::threadEnd);
    }
};

void TDatabase::Open(const std::function<bool()>& giveUpIf) {
    // An open database is left as it is; changed connection settings take effect only on the next
    // Open.
    if (handle_) return;
    auto a = std::make_shared<TAttach>();
    a->dpb = BuildDPB();
    a->dbName = DBName;
    a->name = Name;
    {
        std::lock_guard<std::mutex> g(attachLock_);
        // Published so an Abort on another thread can cut this attach.
        attaching_ = a;
    }
    // Forget clears attaching_ on every way out, throws included.
    struct Forget {
        TDatabase* db;
        ~Forget() {
            std::lock_guard<std::mutex> g(db->attachLock_);
            db->attaching_.reset();
        }
    } forget{this};
    try {
        // The thread is made while holding the attach's lock, so `worker` is assigned before Run
        // can reach its givenUp test, which reads it.
        std::lock_guard<std::mutex> g(a->lock);
        a->worker = std::thread([a] {
            SetThreadName("database attach");
            a->Run();
        });
    } catch (const std::system_error&) {
        // On this path Run completes before the wait loop, so giveUpIf is never consulted.
        a->Run();  // no thread to be had: attach on this one
    }
    isc_db_handle h = 0;
    bool cut = false;
    std::thread worker;
    {
        std::unique_lock<std::mutex> g(a->lock);
        while (!a->finished) {
            bool giveUp;
            try {
                // A cut from Abort is seen here; giveUpIf is called under the attach's lock on
                // each round.
                giveUp = a->cut || (giveUpIf && giveUpIf());
            } catch (...) {
                // The thread then detaches itself and drops a late connection, as for an ordinary
                // give-up.
                a->givenUp = true;  // a check that fails gives the attach up as well
                throw;
            }
            if (giveUp) {
                // The thread is not joined; it lets go of itself once the attach call returns.
                a->givenUp = true;
                throw EDatabaseError(ComponentPrefix(Name) + "The attach was given up: the server did not answer it");
            }
            // The timeout makes giveUpIf run about every 100 ms even when nobody notifies.
            a->done.wait_for(g, std::chrono::milliseconds(100));
        }
        // The answer is taken: the thread has only its last steps left, and
        // is joined, so that no attach thread is still ending once Open has
        // returned (a process that exits then could find it half gone).
        worker = std::move(a->worker);
        if (a->failed) {
            g.unlock();
            // The error's parts were copied on the attach thread, so the exception is built from
            // them after the join.
            if (worker.joinable()) worker.join();
            throw EFBError(a->message, a->sqlCode, a->codes);
        }
        h = a->handle;
        // Taken over under the attach's lock: an Abort from now on finds the
        // handle to cut, and one that came since the attach finished has left
        // its mark here, which is acted on below.
        abortable_ = h;
        cut = a->cut;
    }
    if (worker.joinable()) worker.join();
    RunAttachHook(&TAttachHooks::takenOver);
    handle_ = h;
    lostReported_ = false;
    lost_ = false;
    // An Abort that came after the attach finished but before this takeover cancels the new
    // connection here.
    if (cut) {
        ISC_STATUS_ARRAY st;
        fb_cancel_operation(st, &h, fb_cancel_abort);
    }
}

void TDatabase::Abort() {
    {
        std::lock_guard<std::mutex> g(attachLock_);
        // During an Open: marks the attach cut and wakes the wait, so Open throws its given-up
        // error.
        if (attaching_) {
            std::lock_guard<std::mutex> ga(attaching_->lock);
            attaching_->cut = true;
            attaching_->done.notify_all();
        }
    }
    isc_db_handle h = abortable_.load();
    if (!h) return;
    ISC_STATUS_ARRAY st;
    // closes our side of the connection; the server rolls back what was open
    fb_cancel_operation(st, &h, fb_cancel_abort);
}

void TDatabase::CheckUsable(const std::string& componentName) const {
    // Not attached and lost are reported separately.
    if (!handle_) throw EDatabaseError(ComponentPrefix(componentName) + "Database not connected");
    if (lost_) throw EDatabaseError(ComponentPrefix(componentName) + "Database connection lost");
}

void TDatabase::ReleaseChildren() {
    // Strong references are gathered under listLock_ and released after it is left; statements go
    // before transactions, and children now pointing at another database are skipped.
    std::vector<std::shared_ptr<TQuery>> qs;
    std::vector<std::shared_ptr<TTransaction>> ts;
    {
        std::lock_guard<std::mutex> g(listLock_);
        for (auto& w : queries_)
            if (auto q = w.lock()) qs.push_back(std::move(q));
        for (auto& w : transactions_)
            if (auto t = w.lock()) ts.push_back(std::move(t));
    }
    for (auto& q : qs)
        if (q->database_ == this) q->ReleaseHandle(true);
    for (auto& t : ts)
        if (t->database_ == this) t->ReleaseHandle(true);
}

void TDatabase::RunBeforeDisconnect() {
    // Copied so the handlers run without listLock_: a handler may call RemoveBeforeDisconnect,
    // which takes it, as FreeQueries does.
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> g(listLock_);
        for (auto& h : beforeDisconnect_) handlers.push_back(h.second);
    }
    for (auto& h : handlers) {
        try {
            h();
        } catch (...) {
        }
    }
    // Whatever the handlers left is released with a rollback while the attachment still exists.
    ReleaseChildren();
}

void TDatabase::Close() {
    // closing_ stops a nested Close started from a handler and keeps RaiseStatus from reporting a
    // lost connection meanwhile.
    if (!handle_ || closing_) return;
    closing_ = true;
    RunBeforeDisconnect();
    ISC_STATUS_ARRAY st;
    isc_detach_database(st, &handle_);
    // A failed detach is ignored: the handle is dropped either way.
    handle_ = 0;  // released also when the server is already gone
    abortable_ = 0;
    lost_ = false;
    closing_ = false;
}

void TDatabase::CreateDatabase(const std::vector<std::string>& clauses) {
    if (handle_) throw EDatabaseError(ComponentPrefix(Name) + "Database already connected");
    std::string sql = "CREATE DATABASE '";
    for (char c : DBName) {
        // Quotes in the path are doubled: a'b.fdb becomes 'a''b.fdb'.
        if (c == '\'') sql += "''";
        else sql += c;
    }
    sql += "'";
    for (const auto& c : clauses) sql += " " + c;
    ISC_STATUS_ARRAY st;
    isc_db_handle h = 0;
    isc_tr_handle tr = 0;
    // With a null attachment handle the statement creates the database, and on success `h` holds
    // the new attachment.
    isc_dsql_execute_immediate(st, &h, &tr, 0, sql.c_str(), static_cast<unsigned short>(SQLDialect), nullptr);
    ShutdownFBClientAtExit();
    // Nothing is attached yet, so there is no lost state to mark.
    if (Failed(st)) RaiseDetached(st, Name);
    handle_ = h;
    abortable_ = h;
    lostReported_ = false;
    lost_ = false;
}

void TDatabase::DropDatabase() {
    CheckUsable(Name);
    // closing_ covers only the handlers, so a failed drop still goes through RaiseStatus; on that
    // failure handle_ stays set.
    closing_ = true;
    RunBeforeDisconnect();
    closing_ = false;
    ISC_STATUS_ARRAY st;
    isc_drop_database(st, &handle_);
    if (Failed(st)) RaiseStatus(st, Name);
    handle_ = 0;
    abortable_ = 0;
}

TDatabase::THandlerId TDatabase::AddBeforeDisconnect(std::function<void()> handler) {
    std::lock_guard<std::mutex> g(listLock_);
    // Ids come from a counter and are not reused within one database.
    THandlerId id = nextHandlerId_++;
    beforeDisconnect_.emplace_back(id, std::move(handler));
    return id;
}

void TDatabase::RemoveBeforeDisconnect(THandlerId id) {
    std::lock_guard<std::mutex> g(listLock_);
    beforeDisconnect_.erase(std::remove_if(beforeDisconnect_.begin(), beforeDisconnect_.end(),
                                           [id](const auto& h) { return h.first == id; }),
                            beforeDisconnect_.end());
}

std::size_t TDatabase::BeforeDisconnectCount() const {
    std::lock_guard<std::mutex> g(listLock_);
    return beforeDisconnect_.size();
}

void TDatabase::Register(const std::shared_ptr<TTransaction>& t) {
    std::lock_guard<std::mutex> g(listLock_);
    // Expired entries are purged only when the size is a non-zero multiple of 64: at 64 entries
    // with 60 expired, 4 remain and the new one makes 5.
    if (transactions_.size() >= 64 && (transactions_.size() & 63) == 0)
        transactions_.erase(std::remove_if(transactions_.begin(), transactions_.end(),
                                           [](const auto& w) { return w.expired(); }),
                            transactions_.end());
    transactions_.push_back(t);
}

void TDatabase::Register(const std::shared_ptr<TQuery>& q) {
    std::lock_guard<std::mutex> g(listLock_);
    if (queries_.size() >= 64 && (queries_.size() & 63) == 0)
        queries_.erase(std::remove_if(queries_.begin(), queries_.end(),
                                      [](const auto& w) { return w.expired(); }),
                       queries_.end());
    queries_.push_back(q);
}

void TDatabase::RaiseStatus(const ISC_STATUS* status, const std::string& componentName) {
    // Built before any state changes, so OnLostConnect receives the same error that is thrown.
    EFBError e(FormatStatusMessage(componentName, status), isc_sqlcode(status), StatusCodes(status));
    // The connection is marked lost only while attached.
    if (e.IsLostConnection() && handle_) lost_ = true;
    // OnLostConnect runs once per connection (Open and CreateDatabase reset lostReported_) and
    // never during Close; its exceptions are swallowed so the status error is the one thrown.
    if (e.IsLostConnection() && handle_ && !lostReported_ && !closing_) {
        lostReported_ = true;
        if (OnLostConnect) {
            try {
                OnLostConnect(*this, e);
            } catch (...) {
            }
        }
    }
    throw e;
}

int64_t TDatabase::InfoValue(uint8_t item) {
    CheckUsable(Name);
    char items[1] = {static_cast<char>(item)};
    char buf[64];
    ISC_STATUS_ARRAY st;
    isc_database_info(st, &handle_, 1, items, sizeof buf, buf);
    Check(st, Name);
    // Reply layout: item byte, two-byte length, value; a reply for another item, or longer than 8
    // bytes, gives 0.
    if (static_cast<uint8_t>(buf[0]) != item) return 0;
    int len = static_cast<int>(isc_vax_integer(buf + 1, 2));
    if (len < 0 || len > 8) return 0;
    return isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(buf + 3), static_cast<short>(len));
}

std::vector<std::pair<int32_t, int64_t>> TDatabase::InfoTableCounts(uint8_t item) {
    CheckUsable(Name);
    char items[1] = {static_cast<char>(item)};
    std::vector<char> buf(65536);
    ISC_STATUS_ARRAY st;
    isc_database_info(st, &handle_, 1, items, static_cast<short>(buf.size() - 1), buf.data());
    Check(st, Name);
    std::vector<std::pair<int32_t, int64_t>> r;
    if (static_cast<uint8_t>(buf[0]) != item) return r;
    std::size_t len = static_cast<uint16_t>(isc_vax_integer(buf.data() + 1, 2));
    // The stated length is clipped to the buffer; entries are six bytes, relation id then count.
    // Example: length 12 gives entries at offsets 3 and 9.
    if (len > buf.size() - 3) len = buf.size() - 3;
    for (std::size_t p = 3; p + 6 <= 3 + len; p += 6) {
        int32_t rel = static_cast<int32_t>(isc_vax_integer(buf.data() + p, 2));
        int64_t cnt = isc_vax_integer(buf.data() + p + 2, 4);
        r.emplace_back(rel, cnt);
    }
    return r;
}

// ---- transaction -------------------------------------------------------------

TTransactionPtr TTransaction::Create(TDatabase* database) {
    // Made through a shared pointer first, because SetDefaultDatabase calls shared_from_this to
    // register with the database.
    TTransactionPtr t(new TTransaction());
    t->SetDefaultDatabase(database);
    return t;
}

TTransaction::~TTransaction() {
    if (handle_) ReleaseHandle(true);
}

void TTransaction::SetDefaultDatabase(TDatabase* database) {
    if (database == database_) return;
    // A running transaction stays bound to the attachment it started on.
    if (handle_) throw EDatabaseError(ComponentPrefix(Name) + "Cannot change the database of an active transaction");
    database_ = database;
    // Registered so the database can release this transaction before it disconnects and cut it
    // loose when destroyed.
    if (database_) database_->Register(shared_from_this());
}

std::vector<char> TTransaction::BuildTPB() const {
    std::vector<char> b;
    b.push_back(isc_tpb_version3);
    for (const std::string& p : Params) {
        // Names are matched case-insensitively and turned into one TPB byte each, in the given
        // order; an unknown name raises.
        std::string n = UpperName(p);
        if (n == "READ") b.push_back(isc_tpb_read);
        else if (n == "WRITE") b.push_back(isc_tpb_write);
        else if (n == "NOWAIT") b.push_back(isc_tpb_nowait);
        else if (n == "WAIT") b.push_back(isc_tpb_wait);
        else if (n == "READ_COMMITTED") b.push_back(isc_tpb_read_committed);
        else if (n == "REC_VERSION") b.push_back(isc_tpb_rec_version);
        else if (n == "NO_REC_VERSION") b.push_back(isc_tpb_no_rec_version);
        else if (n == "CONCURRENCY") b.push_back(isc_tpb_concurrency);
        else if (n == "CONSISTENCY") b.push_back(isc_tpb_consistency);
        else throw EDatabaseError(ComponentPrefix(Name) + "Unknown transaction parameter: " + p);
    }
    return b;
}

void TTransaction::StartTransaction() {
    CheckDBLockHeld("TTransaction.StartTransaction");
    if (handle_) throw EDatabaseError(ComponentPrefix(Name) + "Transaction is already active");
    if (!database_) throw EDatabaseError(ComponentPrefix(Name) + "Database not assigned");
    database_->CheckUsable(Name);
    std::vector<char> tpb = BuildTPB();
    ISC_STATUS_ARRAY st;
    // The transaction spans this one database.
    isc_start_transaction(st, &handle_, 1, database_->Handle(), static_cast<unsigned short>(tpb.size()), tpb.data());
    if (Failed(st)) {
        handle_ = 0;
        // RaiseStatus always throws, so the call ends here.
        database_->RaiseStatus(st, Name);
    }
}

void TTransaction::Commit() {
    CheckDBLockHeld("TTransaction.Commit");
    if (!handle_) throw EDatabaseError(ComponentPrefix(Name) + "Transaction is not active");
    // Without a database the commit is tried with no usability check.
    if (database_) database_->CheckUsable(Name);
    ISC_STATUS_ARRAY st;
    isc_commit_transaction(st, &handle_);
    if (Failed(st)) {
        if (database_) database_->RaiseStatus(st, Name);
        // Reached only when there is no database, since RaiseStatus throws.
        RaiseDetached(st, Name);
    }
    // Cleared only on success; after a failed commit the transaction stays active for a rollback.
    handle_ = 0;
}

void TTransaction::Rollback() {
    CheckDBLockHeld("TTransaction.Rollback");
    if (!handle_) throw EDatabaseError(ComponentPrefix(Name) + "Transaction is not active");
    if (database_ && database_->Lost()) {
        handle_ = 0;  // the server has rolled it back with the attachment
        throw EDatabaseError(ComponentPrefix(Name) + "Database connection lost");
    }
    ISC_STATUS_ARRAY st;
    isc_rollback_transaction(st, &handle_);
    if (Failed(st)) {
        if (database_) database_->RaiseStatus(st, Name);
        RaiseDetached(st, Name);
    }
    handle_ = 0;
}

void TTransaction::ReleaseHandle(bool rollback) {
    if (!handle_) return;
    // A best effort: the status is ignored and the handle is dropped even when the rollback fails.
    if (rollback && database_ && database_->Connected() && !database_->Lost()) {
        ISC_STATUS_ARRAY st;
        isc_rollback_transaction(st, &handle_);
    }
    handle_ = 0;
}

// ---- query -------------------------------------------------------------------

TQueryPtr TQuery::Create(TDatabase* database, TTransactionPtr transaction) {
    TQueryPtr q(new TQuery());
    // Without a database the transaction's is used; the transaction is stored directly, not
    // through SetTransaction.
    if (!database && transaction) database = transaction->DefaultDatabase();
    q->SetDatabase(database);
    q->transaction_ = std::move(transaction);
    return q;
}

TQuery::~TQuery() {
    // The XSQLDAs came from calloc, hence std::free.
    ReleaseHandle(true);
    std::free(out_);
    std::free(in_);
}

std::string TQuery::ErrorName() const { return Name; }

void TQuery::Fail(const std::string& text) const {
    throw EDatabaseError(ComponentPrefix(ErrorName()) + text);
}

void TQuery::CheckUsable() const {
    if (freed_) Fail("Query has been freed");
}

void TQuery::SetDatabase(TDatabase* database) {
    if (database == database_) return;
    // The statement belongs to the old attachment, so it is dropped before switching.
    ReleaseHandle(true);
    database_ = database;
    if (database_) database_->Register(shared_from_this());
}

void TQuery::SetTransaction(TTransactionPtr transaction) {
    if (transaction == transaction_) return;
    // An open cursor belongs to the old transaction.
    if (cursorOpen_) Close();
    transaction_ = std::move(transaction);
    // Only fills a missing database; a query that has one keeps it, whatever the transaction's
    // database.
    if (transaction_ && !database_) SetDatabase(transaction_->DefaultDatabase());
}

void TQuery::SetSQL(const std::string& sql) {
    // The same text on a query not freed keeps the prepared statement and the parameter values.
    if (sql == sql_ && !freed_) return;
    ReleaseHandle(true);
    sql_ = sql;
    params_.clear();
    positions_.clear();
    fields_.clear();
    hasRow_ = outputRow_ = false;
    eof_ = true;
    // Each placeholder in the text becomes a position; a repeated name shares one parameter, while
    // every unnamed one gets its own. Example: ":X, :X, ?" gives parameters X and "" with
    // positions 0, 0, 1.
    if (ParamCheck) {
        TSQLParamScan scan = ScanSQLParams(sql);
        serverSQL_ = std::move(scan.SQL);
        for (const std::string& name : scan.Positions) {
            int index = -1;
            if (!name.empty())
                for (std::size_t i = 0; i < params_.size(); ++i)
                    if (params_[i].name_ == name) { index = static_cast<int>(i); break; }
            if (index < 0) {
                params_.emplace_back();
                params_.back().name_ = name;
                index = static_cast<int>(params_.size() - 1);
            }
            positions_.push_back(index);
        }
    } else {
        // Without the scan, the text goes to the server unchanged and Describe makes the
        // parameters by position.
        serverSQL_ = sql;
    }
}

void TQuery::EnsureTransaction(bool start) {
    if (!transaction_) Fail("Transaction not assigned");
    if (!transaction_->Active()) {
        if (!start) Fail("Transaction is not active");
        transaction_->StartTransaction();
    }
}

void TQuery::Prepare() {
    CheckUsable();
    CheckDBLockHeld("TQuery.Prepare");
    if (!database_) Fail("Database not assigned");
    database_->CheckUsable(ErrorName());
    if (serverSQL_.empty()) Fail("Empty query");
    if (serverSQL_.find('\0') != std::string::npos) Fail("Query text contains a zero byte");
    // Keeps this query alive through the whole call.
    auto self = shared_from_this();
    EnsureTransaction((Options & qoStartTransaction) != 0);
    // The previous statement is dropped before a new one is allocated.
    ReleaseHandle(true);
    ISC_STATUS_ARRAY st;
    isc_stmt_handle h = 0;
    isc_dsql_allocate_statement(st, database_->Handle(), &h);
    database_->Check(st, ErrorName());
    stmt_ = h;
    try {
        // Starts with room for 20 columns; Describe grows it when the statement has more.
        if (!out_) out_ = AllocSqlda(20);
        // Length 0 has the client read the text up to its terminating zero, which the earlier
        // check places at the text's end.
        unsigned short len = serverSQL_.size() > 65535 ? 0 : static_cast<unsigned short>(serverSQL_.size());
        isc_dsql_prepare(st, transaction_->Handle(), &stmt_, len, serverSQL_.c_str(),
                         static_cast<unsigned short>(database_->SQLDialect), out_);
        database_->Check(st, ErrorName());
        Describe();
    } catch (...) {
        // A failed prepare leaves no half-prepared statement behind.
        ReleaseHandle(true);
        throw;
    }
}

void TQuery::Describe() {
    ISC_STATUS_ARRAY st;
    // statement type
    char item = isc_info_sql_stmt_type;
    char buf[16];
    isc_dsql_sql_info(st, &stmt_, 1, &item, sizeof buf, buf);
    database_->Check(st, ErrorName());
    stmtType_ = 0;
    if (buf[0] == isc_info_sql_stmt_type) {
        int len = static_cast<int>(isc_vax_integer(buf + 1, 2));
        // Stays 0 when the reply lacks the item or its length is outside 1 to 4.
        if (len > 0 && len <= 4) stmtType_ = static_cast<int>(isc_vax_integer(buf + 3, static_cast<short>(len)));
    }
    // output
    if (out_->sqld > out_->sqln) {
        int n = out_->sqld;
        std::free(out_);
        out_ = nullptr;
        out_ = AllocSqlda(n);
        isc_dsql_describe(st, &stmt_, static_cast<unsigned short>(database_->SQLDialect), out_);
        database_->Check(st, ErrorName());
    }
    const int nOut = out_->sqld;
    outData_.resize(nOut);
    outNull_.assign(nOut, 0);
    if (static_cast<int>(fields_.size()) != nOut) fields_.resize(nOut);
    for (int i = 0; i < nOut; ++i) {
        XSQLVAR& v = out_->sqlvar[i];
        std::size_t bytes = static_cast<std::size_t>(v.sqllen) + ((v.sqltype & ~1) == SQL_VARYING ? 2 : 0);
        // A VARYING of sqllen 10 needs 12 bytes, giving (12+7)/8+1 = 3 elements.
        outData_[i].assign((bytes + 7) / 8 + 1, 0);
        v.sqldata = reinterpret_cast<ISC_SCHAR*>(outData_[i].data());
        v.sqlind = &outNull_[i];
        // Every column is marked nullable so the server always fills sqlind; TField strips bit 0
        // off the type again.
        v.sqltype |= 1;
        TField& f = fields_[i];
        f.query_ = this;
        f.index_ = i;
        // An alias wins over the column's own name.
        f.name_.assign(v.aliasname_length > 0 ? v.aliasname : v.sqlname,
                       v.aliasname_length > 0 ? v.aliasname_length : v.sqlname_length);
        f.sqltype_ = static_cast<int16_t>(v.sqltype & ~1);
        f.subtype_ = v.sqlsubtype;
        f.scale_ = v.sqlscale;
    }
    // input
    if (!in_) in_ = AllocSqlda(10);
    isc_dsql_describe_bind(st, &stmt_, static_cast<unsigned short>(database_->SQLDialect), in_);
    database_->Check(st, ErrorName());
    if (in_->sqld > in_->sqln) {
        int n = in_->sqld;
        std::free(in_);
        in_ = nullptr;
        in_ = AllocSqlda(n);
        isc_dsql_describe_bind(st, &stmt_, static_cast<unsigned short>(database_->SQLDialect), in_);
        database_->Check(st, ErrorName());
    }
    const int nIn = in_->sqld;
    inDesc_.resize(nIn);
    for (int i = 0; i < nIn; ++i) {
        const XSQLVAR& v = in_->sqlvar[i];
        inDesc_[i] = TInDesc{static_cast<short>(v.sqltype & ~1), v.sqlscale, v.sqlsubtype, v.sqllen};
    }
    // With the scan, the server's count must equal the number of placeholders found in the text.
    if (ParamCheck) {
        if (static_cast<std::size_t>(nIn) != positions_.size())
            Fail(Format("Parameter count mismatch: the statement has %d, the text names %d", nIn,
                        static_cast<int>(positions_.size())));
    } else if (params_.size() != static_cast<std::size_t>(nIn)) {
        // Parameters are remade only when the count changes, so values survive preparing the same
        // statement again.
        params_.assign(nIn, TParam());
        positions_.resize(nIn);
        for (int i = 0; i < nIn; ++i) positions_[i] = i;
    }
}

ISC_QUAD TQuery::WriteBlob(const std::string& bytes) {
    ISC_STATUS_ARRAY st;
    isc_blob_handle bh = 0;
    ISC_QUAD id;
    std::memset(&id, 0, sizeof id);
    // The blob is created in the query's transaction and sent in segments of at most 32768 bytes;
    // empty input gives an empty blob.
    isc_create_blob2(st, database_->Handle(), transaction_->Handle(), &bh, &id, 0, nullptr);
    database_->Check(st, ErrorName());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t n = std::min<std::size_t>(bytes.size() - pos, 32768);
        isc_put_segment(st, &bh, static_cast<unsigned short>(n), bytes.data() + pos);
        if (Failed(st)) {
            ISC_STATUS_ARRAY st2;
            // The half-written blob is cancelled before RaiseStatus throws.
            isc_cancel_blob(st2, &bh);
            database_->RaiseStatus(st, ErrorName());
        }
        pos += n;
    }
    isc_close_blob(st, &bh);
    database_->Check(st, ErrorName());
    return id;
}

std::string TQuery::ReadBlob(const ISC_QUAD& idIn) const {
    ISC_QUAD id = idIn;
    if (!database_) Fail("Database not assigned");
    database_->CheckUsable(ErrorName());
    if (!transaction_ || !transaction_->Active()) Fail("Transaction is not active");
    ISC_STATUS_ARRAY st;
    isc_blob_handle bh = 0;
    isc_open_blob2(st, database_->Handle(), transaction_->Handle(), &bh, &id, 0, nullptr);
    database_->Check(st, ErrorName());
    // Closer closes the blob on every path out, throws included.
    struct Closer {
        isc_blob_handle* h;
        ~Closer() {
            if (*h) {
                ISC_STATUS_ARRAY s;
                isc_close_blob(s, h);
            }
        }
    } closer{&bh};
    char items[] = {isc_info_blob_total_length};
    char info[32];
    isc_blob_info(st, &bh, sizeof items, items, sizeof info, info);
    database_->Check(st, ErrorName());
    // Stays -1 when the server does not state a length.
    int64_t total = -1;
    if (info[0] == isc_info_blob_total_length) {
        int len = static_cast<int>(isc_vax_integer(info + 1, 2));
        if (len > 0 && len <= 8) total = isc_portable_integer(reinterpret_cast<const ISC_UCHAR*>(info + 3), static_cast<short>(len));
    }
    const std::size_t limit = database_->MaxBlobSize;
    // The stated size is checked before anything is allocated.
    if (total > static_cast<int64_t>(limit))
        Fail(Format("Blob too large: %lld bytes (limit %zu)", static_cast<long long>(total), limit));
    std::string out;
    // Preallocated to the stated size so segments are read straight into the result.
    out.resize(total > 0 ? static_cast<std::size_t>(total) : 0);
    std::size_t pos = 0;
    std::vector<char> chunk;
    for (;;) {
        unsigned short got = 0;
        if (pos < out.size()) {
            unsigned short want = static_cast<unsigned short>(std::min<std::size_t>(out.size() - pos, 65535));
            ISC_STATUS r = isc_get_segment(st, &bh, &got, want, &out[pos]);
            if (r == isc_segstr_eof || st[1] == isc_segstr_eof) break;
            // isc_segment only means the segment did not fit into the buffer, with more of it to
            // come, and is not an error.
            if (Failed(st) && st[1] != isc_segment) database_->RaiseStatus(st, ErrorName());
            pos += got;
            continue;
        }
        // The stated size is reached (or unknown): anything more goes through
        // a side buffer, so the end is found without growing the result.
        chunk.resize(65535);
        ISC_STATUS r = isc_get_segment(st, &bh, &got, 65535, chunk.data());
        if (r == isc_segstr_eof || st[1] == isc_segstr_eof) break;
        if (Failed(st) && st[1] != isc_segment) database_->RaiseStatus(st, ErrorName());
        // The limit also holds for blobs whose length was unknown or understated.
        if (pos + got > limit) Fail(Format("Blob too large (limit %zu)", limit));
        out.resize(pos);
        out.append(chunk.data(), got);
        pos += got;
    }
    out.resize(pos);
    return out;
}

void TQuery::BuildInput() {
    // Filled in the server's order: positions_ maps server parameter i to the TParam that supplies
    // its value.
    const int n = in_ ? in_->sqld : 0;
    inData_.resize(n);
    inNull_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
        XSQLVAR& v = in_->sqlvar[i];
        const TInDesc& d = inDesc_[i];
        const TParam& p = params_[positions_[i]];
        const Variant& val = p.value_;
        v.sqlind = &inNull_[i];
        // The type sent may differ from the declared one; the server converts it.
        v.sqltype = static_cast<short>(d.sqltype | 1);
        v.sqlscale = d.sqlscale;
        v.sqlsubtype = d.sqlsubtype;
        v.sqllen = d.sqllen;
        // Grows the buffer but never shrinks it, and points sqldata at it.
        auto area = [&](std::size_t bytes) -> char* {
            if (inData_[i].size() < bytes / 8 + 2) inData_[i].resize(bytes / 8 + 2);
            v.sqldata = reinterpret_cast<ISC_SCHAR*>(inData_[i].data());
            return v.sqldata;
        };
        if (val.IsNullOrEmpty()) {
            inNull_[i] = -1;
            // A null text parameter is sent as one byte of TEXT.
            if (d.sqltype == SQL_TEXT || d.sqltype == SQL_VARYING) {
                v.sqltype = SQL_TEXT | 1;
                v.sqllen = 1;
            }
            // Even a null needs sqldata pointing at storage.
            area(std::max<int>(d.sqllen, 8) + 2);
            continue;
        }
        // Strings go out as VARYING with a two-byte length before the bytes, at most 32765 of
        // them; a text parameter keeps its declared subtype, any other gets 0.
        auto sendText = [&](const std::string& s, bool keepCharset) {
            if (s.size() > 32765) Fail("String parameter too long: " + p.name_);
            v.sqltype = SQL_VARYING | 1;
            v.sqllen = static_cast<ISC_SHORT>(s.size());
            v.sqlscale = 0;
            if (!keepCharset) v.sqlsubtype = 0;
            char* b = area(s.size() + 2);
            auto l = static_cast<unsigned short>(s.size());
            std::memcpy(b, &l, 2);
            if (!s.empty()) std::memcpy(b + 2, s.data(), s.size());
        };
        const short t = d.sqltype;
        if (t == SQL_BLOB) {
            // The bytes are written as a new blob first, and only its id goes into the parameter.
            ISC_QUAD id = WriteBlob(val.AsString());
            v.sqllen = sizeof(ISC_QUAD);
            std::memcpy(area(sizeof id), &id, sizeof id);
            continue;
        }
        if (t == SQL_TEXT || t == SQL_VARYING) {
            sendText(val.AsString(), true);
            continue;
        }
        // Strings meant for non-text parameters, and untyped (SQL_NULL) parameters, are sent as
        // text.
        if (val.IsString() || t == SQL_NULL) {
            // The server converts the text to the parameter's type.
            sendText(val.AsString(), false);
            continue;
        }
        switch (t) {
            case SQL_SHORT:
            case SQL_LONG:
            case SQL_INT64: {
                int64_t x;
                // A scaled numeric is sent as its integer value: scale -2 and 12.345 give 1234.5,
                // rounded to 1235. The negated comparison rejects NaN as well as values beyond
                // about 9.2e18.
                if (d.sqlscale < 0) {
                    double scaled = val.AsDouble() * static_cast<double>(Pow10(-d.sqlscale));
                    if (!(std::fabs(scaled) < 9.2e18)) Fail("Numeric value out of range for parameter " + p.name_);
                    x = std::llround(scaled);
                } else if (val.IsFloat()) {
                    double dv = val.AsDouble();
                    if (!(std::fabs(dv) < 9.2e18)) Fail("Numeric value out of range for parameter " + p.name_);
                    x = std::llround(dv);
                } else {
                    x = val.AsInt64();
                }
                // Every integer type is sent as INT64 with the declared scale.
                v.sqltype = SQL_INT64 | 1;
                v.sqllen = 8;
                std::memcpy(area(8), &x, 8);
                break;
            }
            case SQL_FLOAT:
            case SQL_DOUBLE:
            case SQL_D_FLOAT: {
                double x = val.AsDouble();
                v.sqltype = SQL_DOUBLE | 1;
                v.sqllen = 8;
                v.sqlscale = 0;
                std::memcpy(area(8), &x, 8);
                break;
            }
            case SQL_TIMESTAMP: {
                ISC_TIMESTAMP ts = DateTimeToIsc(val.AsDouble());
                std::memcpy(area(sizeof ts), &ts, sizeof ts);
                break;
            }
            case SQL_TYPE_DATE: {
                ISC_TIMESTAMP ts = DateTimeToIsc(val.AsDouble());
                // A date sends only the day part, a time only the ticks.
                std::memcpy(area(sizeof ts.timestamp_date), &ts.timestamp_date, sizeof ts.timestamp_date);
                break;
            }
            case SQL_TYPE_TIME: {
                ISC_TIMESTAMP ts = DateTimeToIsc(val.AsDouble());
                std::memcpy(area(sizeof ts.timestamp_time), &ts.timestamp_time, sizeof ts.timestamp_time);
                break;
            }
            case SQL_BOOLEAN: {
                FB_BOOLEAN b = val.AsBoolean() ? FB_TRUE : FB_FALSE;
                std::memcpy(area(1), &b, 1);
                break;
            }
            default:
                Fail(Format("Unsupported parameter type %d", t));
        }
    }
}

void TQuery::ExecQuery() {
    CheckUsable();
    CheckDBLockHeld("TQuery.ExecQuery");
    auto self = shared_from_this();  // a lost connection may free this query from inside the call
    if (!database_) Fail("Database not assigned");
    database_->CheckUsable(ErrorName());
    EnsureTransaction((Options & qoStartTransaction) != 0);
    // Prepares again when one-shot options dropped the statement after the last execution.
    if (!Prepared()) Prepare();
    // A cursor left open by an earlier execution is closed first.
    if (cursorOpen_) Close();
    outputRow_ = hasRow_ = false;
    fetched_ = 0;
    eof_ = true;
    BuildInput();
    ISC_STATUS_ARRAY st;
    const auto dialect = static_cast<unsigned short>(database_->SQLDialect);
    const bool select = stmtType_ == isc_info_sql_stmt_select || stmtType_ == isc_info_sql_stmt_select_for_upd;
    // A select opens a cursor and fetches the first row at once, so Eof is already right after
    // ExecQuery.
    if (select) {
        isc_dsql_execute(st, transaction_->Handle(), &stmt_, dialect, in_);
        database_->Check(st, ErrorName());
        cursorOpen_ = true;
        eof_ = false;
        FetchRow();
        return;
    }
    // A non-select with outputs gets its single row through execute2; outputRow_ makes the fields
    // readable while eof_ stays true.
    if (out_ && out_->sqld > 0) {
        isc_dsql_execute2(st, transaction_->Handle(), &stmt_, dialect, in_, out_);
        database_->Check(st, ErrorName());
        outputRow_ = true;
    } else {
        isc_dsql_execute(st, transaction_->Handle(), &stmt_, dialect, in_);
        database_->Check(st, ErrorName());
    }
    // The outputs stay in the query's own buffers, so fields can be read after the statement is
    // dropped.
    if (Options & qoFreeHandleAfterExecute) ReleaseHandle(true);
}

void TQuery::ExecWP(const std::vector<Variant>& values) {
    CheckUsable();
    // Values beyond the parameter count are ignored; parameters beyond the values keep what they
    // had.
    for (std::size_t i = 0; i < values.size() && i < params_.size(); ++i) params_[i].SetValue(values[i]);
    ExecQuery();
}

bool TQuery::FetchRow() {
    ISC_STATUS_ARRAY st;
    ISC_STATUS r = isc_dsql_fetch(st, &stmt_, static_cast<unsigned short>(database_->SQLDialect), out_);
    // 100 is isc_dsql_fetch's end-of-cursor result.
    if (r == 100) {
        eof_ = true;
        hasRow_ = false;
        Close();
        // One-shot queries drop their statement when the cursor ends.
        if (Options & qoFreeHandleAfterExecute) ReleaseHandle(true);
        return false;
    }
    if (Failed(st)) {
        eof_ = true;
        hasRow_ = false;
        database_->RaiseStatus(st, ErrorName());
    }
    ++fetched_;
    hasRow_ = true;
    return true;
}

void TQuery::Next() {
    CheckUsable();
    // Past the end, Next does nothing further.
    if (eof_ || !cursorOpen_ || !stmt_) {
        eof_ = true;
        return;
    }
    auto self = shared_from_this();
    if (database_) database_->CheckUsable(ErrorName());
    FetchRow();
}

void TQuery::Close() {
    // The cursor is closed on the server only over a live connection; its status is ignored.
    if (cursorOpen_ && stmt_ && database_ && database_->Connected() && !database_->Lost()) {
        ISC_STATUS_ARRAY st;
        // A commit closes the cursor on the server already; that error is not one.
        isc_dsql_free_statement(st, &stmt_, DSQL_close);
    }
    // Cleared even when the server was not asked.
    cursorOpen_ = false;
    eof_ = true;
}

TStatementType TQuery::StatementType() {
    // Prepares only when there has never been a statement type; a type kept from an earlier
    // prepare is returned after the statement was dropped.
    if (!Prepared() && stmtType_ == 0) Prepare();
    return static_cast<TStatementType>(stmtType_);
}

TField& TQuery::Fields(int index) {
    if (index < 0 || index >= FieldCount()) Fail(Format("Field index %d out of range", index));
    return fields_[index];
}

TField* TQuery::FindField(const std::string& name) {
    for (auto& f : fields_)
        if (SameName(f.name_, name)) return &f;
    return nullptr;
}

TField& TQuery::FieldByName(const std::string& name) {
    TField* f = FindField(name);
    if (!f) Fail("Field \"" + name + "\" not found");
    return *f;
}

TParam& TQuery::Params(int index) {
    if (index < 0 || index >= ParamCount()) Fail(Format("Parameter index %d out of range", index));
    return params_[index];
}

TParam* TQuery::FindParam(const std::string& name) {
    for (auto& p : params_)  // names are kept upper-cased, a quoted one as written
        if (p.name_ == name) return &p;
    // Exact matches come first, then case-insensitive ones.
    for (auto& p : params_)
        if (SameName(p.name_, name)) return &p;
    return nullptr;
}

TParam& TQuery::ParamByName(const std::string& name) {
    TParam* p = FindParam(name);
    if (!p) Fail("Parameter \"" + name + "\" not found");
    return *p;
}

void TQuery::ClearParams() {
    for (auto& p : params_) p.Clear();
}

void TQuery::Free() {
    ReleaseHandle(true);
    // Every later Prepare, ExecQuery or Next on this query fails.
    freed_ = true;
    hasRow_ = outputRow_ = false;
}

void TQuery::ReleaseHandle(bool askServer) {
    if (stmt_) {
        // With askServer false or a dead connection, the handle is only forgotten.
        if (askServer && database_ && database_->Connected() && !database_->Lost()) {
            ISC_STATUS_ARRAY st;
            isc_dsql_free_statement(st, &stmt_, DSQL_drop);
        }
        stmt_ = 0;
    }
    cursorOpen_ = false;
    eof_ = true;
}

const XSQLVAR& TQuery::OutVar(int index) const { return out_->sqlvar[index]; }

// ---- fields ------------------------------------------------------------------

bool TField::IsNull() const {
    // With no current row, every field reads as null.
    if (!query_->hasRow_ && !query_->outputRow_) return true;
    if (!query_->out_ || index_ >= query_->out_->sqld) return true;
    const XSQLVAR& v = query_->OutVar(index_);
    return v.sqlind && *v.sqlind == -1;
}

Variant TField::AsVariant() const {
    if (IsNull()) return Variant::Null();
    const XSQLVAR& v = query_->OutVar(index_);
    const char* p = v.sqldata;
    const int t = v.sqltype & ~1;
    auto scaled = [&](int64_t raw) -> Variant {
        // Scale 0 gives an integer of the column's width; a negative scale gives currency down to
        // -4 and double beyond. Example: INT64 12345 at scale -2 becomes 123.45 as currency.
        if (v.sqlscale == 0) return Variant::Of(t == SQL_SHORT ? varSmallint : t == SQL_LONG ? varInteger : varInt64, raw);
        double d = static_cast<double>(raw) / static_cast<double>(Pow10(-v.sqlscale));
        return Variant::OfFloat(v.sqlscale >= -4 ? varCurrency : varDouble, d);
    };
    switch (t) {
        case SQL_TEXT:
            // CHAR values come back with their padding, at the full declared length.
            return Variant(std::string(p, static_cast<std::size_t>(v.sqllen)));
        case SQL_VARYING: {
            unsigned short len;
            std::memcpy(&len, p, 2);
            // The stored length is clamped to the declared one.
            if (len > static_cast<unsigned short>(v.sqllen)) len = static_cast<unsigned short>(v.sqllen);
            return Variant(std::string(p + 2, len));
        }
        case SQL_SHORT: { int16_t x; std::memcpy(&x, p, 2); return scaled(x); }
        case SQL_LONG: { int32_t x; std::memcpy(&x, p, 4); return scaled(x); }
        case SQL_INT64: { int64_t x; std::memcpy(&x, p, 8); return scaled(x); }
        case SQL_FLOAT: { float x; std::memcpy(&x, p, 4); return Variant::OfFloat(varSingle, x); }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: { double x; std::memcpy(&x, p, 8); return Variant(x); }
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts; std::memcpy(&ts, p, sizeof ts);
            return Variant::DateTime(IscToDateTime(ts.timestamp_date, ts.timestamp_time));
        }
        case SQL_TYPE_DATE: { ISC_DATE d; std::memcpy(&d, p, sizeof d); return Variant::DateTime(IscToDateTime(d, 0)); }
        // A time-only value takes the date at IscDateOffset, so the result is just the fraction of
        // a day.
        case SQL_TYPE_TIME: { ISC_TIME tm; std::memcpy(&tm, p, sizeof tm); return Variant::DateTime(IscToDateTime(IscDateOffset, tm)); }
        case SQL_BOOLEAN: return Variant(*reinterpret_cast<const unsigned char*>(p) != 0);
        case SQL_BLOB: {
            ISC_QUAD id; std::memcpy(&id, p, sizeof id);
            // The blob is read at once, which needs the query's transaction still active.
            return Variant(query_->ReadBlob(id));
        }
        default:
            query_->Fail(Format("Field \"%s\": unsupported type %d", name_.c_str(), t));
    }
}

int64_t TField::AsInt64() const { return AsVariant().AsInt64(); }
int32_t TField::AsInteger() const {
    int64_t v = AsInt64();
    // Values outside the 32-bit range raise instead of being truncated.
    if (v < INT32_MIN || v > INT32_MAX) query_->Fail("Field \"" + name_ + "\": value out of the 32-bit range");
    return static_cast<int32_t>(v);
}
double TField::AsDouble() const { return AsVariant().AsDouble(); }
// The date comes back in its double form.
double TField::AsDateTime() const { return AsVariant().AsDouble(); }
bool TField::AsBoolean() const { return AsVariant().AsBoolean(); }
std::string TField::AsString() const { return AsVariant().AsString(); }
std::string TField::AsBlob() const {
    // Blob columns are read directly from their id; any other column gives its value as text.
    if (sqltype_ == SQL_BLOB && !IsNull()) {
        ISC_QUAD id;
        std::memcpy(&id, query_->OutVar(index_).sqldata, sizeof id);
        return query_->ReadBlob(id);
    }
    return AsVariant().AsString();
}

}  // namespace vorlak
