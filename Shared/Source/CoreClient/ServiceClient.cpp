/*
 * Runs a service's life cycle against a database and a core service. Run loops until a stop,
 * keeping both connections up, and calls the OnWork handler only while the database is connected,
 * the core connection is online and the service's own object is online. Once connected, the core
 * connection loads the shared object list, where the service finds its own object; changes and
 * statuses of its objects go back out as broadcasts. Event-log rows are queued in a log buffer and
 * written in batches that hold DBLock from the start callback to the finish callback. A stop runs
 * a fixed sequence of teardown steps, watched by a guard thread that aborts the database if the
 * stop outlasts StopCutAfter.
 */
#include "CoreClient/ServiceClient.h"

#include <chrono>
#include <thread>

#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Foundation/IntegerLists.h"
#include "Platform/CrashReport.h"
#include "Platform/ServiceHost.h"

namespace vorlak {

// The fourteen parameters are filled by position from the values LogEvent builds, in this order,
// ending with ALARMS.
const char* const TServiceClient::kLogEventSQL =
    "EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   :LOG_TIME,   :PRIORITY,   "
    ":EVENT_CODE,   :OBJECT_ID,   :PARENT_OBJECT_ID,   :PARAM1,   :PARAM2,   :PARAM3,   :PARAM4,   :PARAM5,   "
    ":ALARMS)";
// Stores the user id in the attachment's USER_SESSION context under the name passed in VAR;
// SetUserContext always passes "USER_ID".
const char* const TServiceClient::kUserContextSQL =
    "select rdb$set_context('USER_SESSION', :VAR, :USER_ID) from rdb$database";

namespace {
// One group name is shared by the cached log and user-context queries and by the block writer of
// bulk log rows.
const char* const kQueryGroup = "grp_svc_client";
const char* const kCRLF = "\r\n";
}  // namespace

TServiceClient::TServiceClient() {
    // The log buffer's callbacks all capture this, so the buffer must be gone before the client;
    // the destructor resets it last.
    logBuffer_ = std::make_unique<TLogBuffer>();
    logBuffer_->OnStartWrite = [this] { HandleLogBufferStart(); };
    logBuffer_->OnWrite = [this](const TLogBufferRecord& r) { HandleLogBufferWrite(r); };
    // Runs of PR_LOG_EVENT rows go out as blocks in the one-row query's transaction.
    logBuffer_->OnWriteBulk = [this, blocks = std::make_shared<TLogEventBlockWriter>(kQueryGroup)](
                                  TLogRecordRun records, size_t& taken) {
        // The block writer is made once per client and kept alive by this lambda; with no cached
        // log query it gets a null transaction.
        blocks->Write(records, logQuery_ ? logQuery_->Transaction() : nullptr, taken);
    };
    logBuffer_->OnFinishWrite = [this] { HandleLogBufferFinish(); };
    logBuffer_->OnWriteError = [this](const std::string& text) { LogError(text); };
    logBuffer_->OnIsConnectionLost = [this](const std::exception& e) { return IsConnectionLost(e); };
    tcpClient_.ConnectTimeout = 5000;
    tcpClient_.ReadTimeout = 0;
    ServiceObjectClass = [] {
        TSysObjectPtr<TDefaultSysService> p = TCustomSysObject::CreateLocalStatus<TDefaultSysService>();
        return TSysObjectPtr<TSysService>(p.release());
    };
    // Backdates the last attempt by ConnectRetry, so CheckDBConnection does not wait out a retry
    // period before its first attempt.
    lastDBAttempt_ = GetTickCount() - ConnectRetry;
}

TServiceClient::~TServiceClient() {
    // Joins any guard thread first, since it reads running_ and may abort Database while the
    // members below are torn down.
    EndStopGuard();
    {
        std::lock_guard<std::mutex> g(connLock_);
        // Reset under connLock_ so CoreConnection and WithCoreConnection on other threads see
        // either the connection or null.
        conn_.reset();
    }
    objectList_.reset();
    logBuffer_.reset();
}

// ---- service log --------------------------------------------------------------------------

void TServiceClient::LogInfo(const std::string& text) {
    // Each of the three service-log methods drops the text when its handler is not assigned.
    if (OnSvcLogInfo) OnSvcLogInfo(text);
}
void TServiceClient::LogWarning(const std::string& text) {
    if (OnSvcLogWarning) OnSvcLogWarning(text);
}
void TServiceClient::LogError(const std::string& text) {
    if (OnSvcLogError) OnSvcLogError(text);
}

// ---- run loop ----------------------------------------------------------------------------------

void TServiceClient::Run() {
    // Both checks run before anything is set up, so a misconfigured service fails without touching
    // the database or the core.
    if (ServiceID == 0) throw EBugCheckError("Someone forgot to set service id ;)");
    if (!OnWork) throw EBugCheckError("TServiceClient.OnWork event must be assigned!");
    // The extra millisecond on top of the constructor's backdating makes the first loop pass try
    // the database at once.
    lastDBAttempt_ = GetTickCount() - ConnectRetry - 1;  // the first attempt is due at once
    objectList_ = std::make_unique<TSysObjectList>();
    InstallListCallbacks();
    bool ownDefault = false;
    // The client takes over Database's lost-connect hook for the run and clears it at the end.
    if (Database) {
        Database->OnLostConnect = [this](TDatabase&, const EFBError& e) { HandleDBLostConnect(e); };
        // An existing default database is left alone; ownDefault records that this run set it, so
        // only that setting is undone at the end.
        if (!DefaultDatabase) {
            SetDefaultDatabase(Database);
            ownDefault = true;
        }
    }
    stopping_ = false;
    // HandleReplyWait compares against this id to pump framework messages only on the thread
    // running this loop.
    serviceThread_ = std::this_thread::get_id();
    // Also sets running_ false, so no guard can be armed between this call and the block below.
    EndStopGuard();  // of an earlier Run
    {
        std::lock_guard<std::mutex> g(guardLock_);
        // running_ true and guardArmed_ false let the next Stop or StopSequence start one fresh
        // guard thread for this run.
        running_ = true;
        guardArmed_ = false;
    }
    stopCut_ = false;
    // Sent before the first connection attempt, so the service counts as started even while the
    // database or core is still down.
    NotifyServiceRunning();  // the service manager learns that the service is ready
    std::exception_ptr fatal;
    try {
        do {
            // Sleeps before every pass, so a stop set during OnWork is noticed only after the pass
            // ends and one more sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(LoopSleep));
            if (OnProcessMessages) OnProcessMessages();
            logBuffer_->ProcessMessages();
            // The conditions short-circuit in order: no core set-up is tried while the database is
            // down, and OnWork runs only when the service object is online.
            if (CheckDBConnection(true) && CheckCoreConnection(true) && ServiceOnline()) {
                try {
                    OnWork();
                    lastWorkError_.clear();
                    // Incoming core traffic is processed only after a pass of OnWork that did not
                    // throw.
                    conn_->ProcessIncoming();
                } catch (const EFatalError& e) {
                    DebugOut(std::string("Fatal exception in TServiceClient OnWork handler: ") + kCRLF +
                             ExceptionClassName(e) + kCRLF + e.what());
                    throw;
                } catch (const EDatabaseError& e) {
                    DebugOut("Db error in TServiceClient OnWork handler; Class: \"" + ExceptionClassName(e) +
                             "\"; Error: " + e.what() + kCRLF);
                } catch (const std::exception& e) {
                    WorkError(e);
                }
            } else {
                // Cleared whenever a precondition fails, so CheckAcceptingCommands refuses core
                // commands until it is set again.
                AcceptingCommands = false;
            }
        } while (!stopping_);
    } catch (...) {
        // Captured instead of left to unwind, so the teardown below always runs and the error is
        // rethrown only after it.
        fatal = std::current_exception();
    }
    StopSequence();
    EndStopGuard();
    if (Database) Database->OnLostConnect = nullptr;
    // Cleared only when this run installed it and nothing has replaced it since.
    if (ownDefault && DefaultDatabase == Database) SetDefaultDatabase(nullptr);
    if (fatal) std::rethrow_exception(fatal);
}

// Logs a work-handler error, holding back long runs of the same message, and marks the service
// status as an error each time.
void TServiceClient::WorkError(const std::exception& e) {
    std::string msg = e.what();
    std::string cls = ExceptionClassName(e);
    DebugOut(std::string("Non-Fatal exception in TServiceClient OnWork handler: ") + kCRLF + cls + kCRLF + msg);
    // Example: the same message five times in a row gives repeats 0 to 4, each logged; the tenth
    // time (repeat 9) is logged with the suppression note, and from the eleventh on only the trace
    // and status remain.
    if (msg == lastWorkError_) {
        if (workErrorRepeat_ < 10) ++workErrorRepeat_;  // an error that stays for years must not wrap it
    } else
        workErrorRepeat_ = 0;
    if (workErrorRepeat_ < 10) {
        std::string text = std::string("Exception from work handler:") + kCRLF + cls + ": " + kCRLF + msg;
        if (workErrorRepeat_ == 9) text += std::string(kCRLF) + "(Further repeating messages suppressed)";
        LogError(text);
        lastWorkError_ = msg;
    }
    SetServiceStatus(Ansi("klaida"), ssError, msg);
    // Only these two error classes go to the crash report as well; other errors stay in the
    // service log.
    if (dynamic_cast<const EBugCheckError*>(&e) || dynamic_cast<const EListError*>(&e))
        ReportException(cls, msg, "in the work handler");
}

// May be called from another thread; it only sets the flag, releases core waits and starts the
// guard, and Run performs the actual teardown.
void TServiceClient::Stop() {
    stopping_ = true;
    EndCoreWaits();
    ArmStopGuard();
}

// Starts at most one guard thread per run; once EndStopGuard has cleared running_ no guard can
// start.
void TServiceClient::ArmStopGuard() {
    std::string noGuard;
    std::unique_lock<std::mutex> g(guardLock_);
    // Returning here makes the second caller (Stop, then StopSequence) a no-op while a guard
    // already runs.
    if (!running_ || guardArmed_) return;
    guardArmed_ = true;
    try {
        guard_ = std::thread([this] { GuardStop(); });
    } catch (const std::exception& e) {
        // No thread for the guard (the host is out of threads or memory): the
        // stop goes on without it, and a later step of the stop tries again.
        guardArmed_ = false;
        noGuard = e.what();
    }
    // The warning is written after guardLock_ is released, so the log handler never runs with it
    // held.
    g.unlock();
    if (!noGuard.empty()) LogWarning("The stop is not guarded: no thread for its guard (" + noGuard + ")");
}

// Waits on the guard's thread for the run to end; if it does not end within StopCutAfter
// milliseconds the database is aborted so the stop cannot hang on it.
void TServiceClient::GuardStop() {
    SetThreadName("stop-guard");
    {
        std::unique_lock<std::mutex> lk(guardLock_);
        // The predicate returns true once EndStopGuard clears running_ and notifies; the guard
        // then leaves without cutting anything.
        if (guardCv_.wait_for(lk, std::chrono::milliseconds(StopCutAfter), [this] { return !running_; })) return;
    }
    // Set before the cut: a connection the stop attaches meanwhile is
    // either cut here or sees the flag once attached (CheckDBConnection).
    stopCut_ = true;
    // Whole seconds by integer division: a StopCutAfter of 30000 reports 30 s, one of 1500 reports
    // 1 s.
    LogWarning(Format("The stop still waits for the database after %u s: its connection is cut",
                      unsigned(StopCutAfter / 1000)));
    if (Database) Database->Abort();
}

// Marks the run over and joins the guard; the join happens after guardLock_ is released, because
// GuardStop's wait has to retake that lock to return.
void TServiceClient::EndStopGuard() {
    std::thread guard;
    {
        std::lock_guard<std::mutex> g(guardLock_);
        running_ = false;
        guard = std::move(guard_);
    }
    guardCv_.notify_all();
    if (guard.joinable()) guard.join();
}

void TServiceClient::EndCoreWaits() {
    // Runs under connLock_, so a connection being swapped or freed is never touched; without a
    // connection nothing happens.
    WithCoreConnection([](TCoreConnection& c) { c.EndWaits(); });
}

// Hook for each wait on a core reply; it lets a stop request arrive while the service thread is
// blocked inside a handler.
void TServiceClient::HandleReplyWait() {
    // The service thread waits for the core inside a handler: the framework's
    // stop request is still looked at, and a stop ends the wait.
    if (serviceThread_.load() == std::this_thread::get_id() && OnProcessMessages) OnProcessMessages();
    if (stopping_) EndCoreWaits();
}

// Tears the service down in a fixed order; each step is wrapped so a failing step is traced and
// the following steps still run.
void TServiceClient::StopSequence() {
    // Catches only std::exception; anything else thrown by a step leaves the sequence.
    auto step = [](const char* what, const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& e) {
            DebugFmt("Exception (%s) in %s: %s", ExceptionClassName(e).c_str(), what, e.what());
        }
    };
    // Also a stop that came another way than Stop (a fatal error) is guarded.
    ArmStopGuard();
    // Nothing may wait for the core any more: OnBeforeStop joins the
    // service's threads, and the polling thread must end.
    DebugOut("ServiceClient>EndCoreWaits");
    step("EndCoreWaits", [this] { EndCoreWaits(); });
    DebugOut("ServiceClient>OnBeforeStop");
    // Comes after EndCoreWaits, since threads that OnBeforeStop joins could otherwise still sit in
    // a core wait.
    if (OnBeforeStop) step("OnBeforeStop", OnBeforeStop);
    DebugOut("ServiceClient>DisconnectCore");
    step("DisconnectCore", [this] { DisconnectCore(); });
    DebugOut("ServiceClient>Free SysObjectlist");
    step("Free SysObjectlist", [this] {
        // objectList_ is null while the list is destroyed, so the service-object methods that
        // check it return early instead of using a list being freed.
        std::unique_ptr<TSysObjectList> list = std::move(objectList_);
        list.reset();
        // The service object was owned by the list, so the pointer to it is dropped with the list.
        serviceObject_ = nullptr;
    });
    // The rows queued until now (also the report of a fatal connect error)
    // are written before the database goes; a database connection lost
    // meanwhile is tried once more for them, unless the stop guard has cut
    // it (nothing could cut a new one), and what is left is named.
    step("Flush log buffer", [this] {
        // Only an existing connection is used; connect false means no attempt is made here.
        auto flush = [this] {
            if (!CheckDBConnection(false)) return;
            logBuffer_->ProcessMessages();
            logBuffer_->FlushNow(StopFlushTimeout);
        };
        flush();
        // A reconnect is tried only when rows remain and the connection is gone; atStop true skips
        // the stopping and retry-timer checks but still gives up once the guard has cut.
        if (logBuffer_->Count() > 0 && !CheckDBConnection(false) && CheckDBConnection(true, true)) flush();
        if (size_t left = logBuffer_->Count())
            LogWarning(Format("%d event-log row(s) could not be written before the stop", int(left)));
    });
    DebugOut("ServiceClient>DisconnectDB");
    step("DisconnectDB", [this] {
        // Closes only an open connection; a database that never came up needs no close.
        if (CheckDBConnection(false)) DisconnectDB();
    });
    DebugOut("ServiceClient>Done");
}

// ---- database ------------------------------------------------------------------------------------

bool TServiceClient::CheckDBConnection(bool connect, bool atStop) {
    bool failed = false;
    std::string detail;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        // Checked under DBLock, which also serialises attempts from the service thread and the log
        // buffer.
        bool result = Database && Database->Connected();
        if (result || !connect) return result;
        // Outside the stop, no attempt is made while stopping or before ConnectRetry has passed
        // since the last one; example, with a ConnectRetry of 30000 a failure at tick 1000 allows
        // the next attempt from tick 31000.
        if (!atStop && (stopping_ || !TimeElapsed(lastDBAttempt_, ConnectRetry))) return result;
        // At the stop the timer is ignored, but once the guard has cut nothing more is attached.
        if (atStop && stopCut_) return result;
        try {
            DisconnectDB();
            // The attempt time is recorded before opening, so a failed open also starts the retry
            // wait.
            lastDBAttempt_ = GetTickCount();
            if (!Database) throw Exception("Database not assigned!");
            // An attach the server holds up is given up once the guard cuts,
            // also when the cut came just before it began (Abort found none).
            Database->Open([this] { return stopCut_.load(); });
            // The guard cut while this attached, maybe before it could see the new connection.
            if (atStop && stopCut_) {
                // Aborts the connection just made, which the guard may not have seen; the throw
                // then takes the failure path below.
                Database->Abort();
                throw EDatabaseError("The stop has cut the database connection");
            }
            if (CheckDBVersion && dbUpdateDate_) {
                // A nonzero comparison is an EFatalError, which the catch below turns into a stop
                // of the service.
                if (dbUpdateDate_->CompareDBVersion() != 0)
                    throw EFatalError("Database version is not compatible with this service!");
            }
            if (LoadDBLanguage) {
                TTransactionPtr tr = NewTransaction(Database);
                TQueryPtr q = PrepareQuery("EXECUTE PROCEDURE PR_LOAD_LANGUAGE(:IP_LANGUAGE)", tr, Database);
                try {
                    q->ParamByName("IP_LANGUAGE").SetString(ServiceLanguage);
                    // Started here only when the new transaction is not already active.
                    if (!tr->Active()) tr->StartTransaction();
                    q->ExecQuery();
                    CommitTransaction(tr);
                } catch (...) {
                    // FreeQuery runs on both paths; on failure before the error is passed on to
                    // the catch below.
                    FreeQuery(q, true);
                    throw;
                }
                FreeQuery(q, true);
            }
            if (OnDBConnected) OnDBConnected();
            // The log buffer may write only after all setup steps above have succeeded.
            logBuffer_->SetOnline(true);
            // dbFailed_ makes the restore message follow only a connection that had failed before.
            if (dbFailed_) {
                LogInfo("Database connection restored!");
                dbFailed_ = false;
            }
            return true;
        } catch (const std::exception& e) {
            // Marked offline first, so no log batch starts on the half-opened connection.
            logBuffer_->SetOnline(false);
            dbFailed_ = true;
            std::string msg = e.what();
            DebugFmt("Error connecting database: %s", msg.c_str());
            if (dynamic_cast<const EFatalError*>(&e)) {
                lastDBError_ = msg;
                LogWarning(std::string("Fatal error connecting to database") + kCRLF + ExceptionClassName(e) + kCRLF +
                           msg + kCRLF + "The service will now shutdown!");
                // stoppedByFatalError_ is set only when no stop was requested, which separates a
                // requested stop from one forced by this error.
                if (!stopping_) stoppedByFatalError_ = true;  // not a stop that was asked for
                stopping_ = true;
            } else if (msg != lastDBError_) {
                lastDBError_ = msg;
                LogWarning(std::string("Error connecting to database") + kCRLF + ExceptionClassName(e) + kCRLF + msg +
                           kCRLF + "Retrying every 30 seconds..");
            }
            failed = true;
            detail = msg;
            // Errors from the close are swallowed so the original connect failure is what gets
            // reported.
            try {
                if (Database) Database->Close();
            } catch (...) {
            }
        }
    }
    // Outside the database lock: the status change takes the object-list lock.
    if (failed) SetServiceStatus(Ansi("duomenų bazės klaida"), ssError, detail);
    return false;
}

void TServiceClient::DisconnectDB() {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    // Takes DBLock, so it waits for any log batch that holds the lock between its start and
    // finish.
    logBuffer_->SetOnline(false);
    if (Database && Database->Connected()) Database->Close();
}

// Called from Database's lost-connect hook, set up in Run; no error may escape back into the
// database code, so all are swallowed.
void TServiceClient::HandleDBLostConnect(const EFBError& error) {
    try {
        // The close is done before DBLock is taken, and the log buffer is marked offline after it.
        if (Database) Database->Close();
        logBuffer_->SetOnline(false);
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            // A new lastDBError_ text means the next connect failure is logged even when its
            // message matches the one before the loss.
            lastDBError_ = Ansi("Dingo ryšys su duomenų baze!");
        }
        LogError(std::string("Database connection lost!") + kCRLF + error.what());
        if (OnDBLostConnect) OnDBLostConnect();
    } catch (...) {
    }
}

// Replaces the update object; the previous one's handlers are cleared so it no longer calls into
// this client. A null value only detaches.
void TServiceClient::SetDBUpdateDate(TDBUpdateDate* value) {
    if (dbUpdateDate_) {
        dbUpdateDate_->OnCheckVersion = nullptr;
        dbUpdateDate_->OnScriptApplied = nullptr;
        dbUpdateDate_->OnScriptError = nullptr;
    }
    dbUpdateDate_ = value;
    if (!value) return;
    // The version is read under DBLock through ReadDatabaseVersion.
    value->OnCheckVersion = [this](TDateTime& current) { current = ReadDatabaseVersion(); };
    value->OnScriptApplied = [this](TDateTime from, TDateTime to, bool&) {
        TVersion f, t;
        f.Kind = t.Kind = vkDate;
        f.AsDate = from;
        t.AsDate = to;
        LogInfo("Database version update applied from " + VersionToString(f) + " to " + VersionToString(t));
    };
    value->OnScriptError = [this](TDateErrorInfo& info, TExceptionResolution& resolution) {
        LogError(std::string("Error while updating database structure:") + kCRLF + FormatErrorInfo(info));
        // Any script error stops the update by raising, after it is logged.
        resolution = erRaise;
    };
}

TDateTime TServiceClient::ReadDatabaseVersion() {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    // The stored date for this ServiceID, or the default 0 when none is stored.
    return DBSettingsReadDate(ServiceID, "Database version", 0);
}

// ---- core ------------------------------------------------------------------------------------------

bool TServiceClient::CheckCoreConnection(bool connect) {
    bool result = conn_ && conn_->IsOnline();
    // An existing connection is left to reconnect on its own, using the retry interval that
    // HandleCoreDisconnected sets.
    if (!connect || conn_) return result;
    // After a refused set-up, the next one waits ConnectRetry measured from coreSetUpTick_.
    if (!lastCoreSetUpError_.empty() && !TimeElapsed(coreSetUpTick_, ConnectRetry)) return false;
    // A set-up the host refuses (out of threads, memory or descriptors) is
    // dropped and tried again after ConnectRetry; any other error ends the run.
    std::string failure;
    try {
        SetUpCoreConnection();
    } catch (const std::exception& e) {
        // Any other error leaves Run's loop through its outer catch and ends the run.
        if (!IsHostRefusal(e)) throw;
        failure = ExceptionClassName(e) + kCRLF + e.what();
    }
    if (failure.empty()) {
        lastCoreSetUpError_.clear();
        // The connection has only been started and connects in the background, so false is still
        // returned.
        return false;
    }
    // The partly set-up connection is dropped, so the next call sets up a new one.
    DisconnectCore();
    coreSetUpTick_ = GetTickCount();
    DebugFmt("Error setting up the core connection: %s", failure.c_str());
    // The same failure again is traced but not logged.
    if (failure != lastCoreSetUpError_) {
        lastCoreSetUpError_ = failure;
        LogError(std::string("Error setting up the core connection") + kCRLF + failure + kCRLF + "Retrying..");
    }
    return false;
}

// Builds and configures the core connection, then starts it; the handlers and registrations must
// be in place before Start.
void TServiceClient::SetUpCoreConnection() {
    {
        std::lock_guard<std::mutex> g(connLock_);
        // Created under connLock_; the connection is then configured without the lock, which
        // callers using WithCoreConnection see only as a new object.
        conn_ = std::make_unique<TCoreConnection>(&tcpClient_);
    }
    TCoreConnection* c = conn_.get();
    c->Timings = CoreTimings;
    c->PollWait = PollWait;
    c->SetRetryInterval(ConnectRetry);
    c->Host = CoreAddress;
    c->Port = CorePort;
    c->RegisterEventsOnline = true;
    c->OnCanConnect = [this] { return HandleCoreCanConnect(); };
    c->OnLogin = [this](TConnectionProtocol& p) { return HandleCoreLogin(p); };
    c->OnConnected = [this] { return HandleCoreConnected(); };
    c->OnDisconnected = [this](const std::exception* e) { HandleCoreDisconnected(e); };
    c->OnReplyWait = [this] { HandleReplyWait(); };
    c->OnCommandBefore = [this](pVorCommand cmd) { HandleCommandBefore(cmd); };
    c->OnCommandAfter = [this](pVorCommand cmd) { HandleCommandAfter(cmd); };
    // Called while conn_ is set and not yet started, which is the window in which RegisterCommand
    // and RegisterEvent succeed.
    if (OnRegisterCommands) OnRegisterCommands();
    // Keyed by the client's address, as are the registrations below.
    c->RegisterEvent("CoreQuit", sidCore, [this](pVorEvent e) { HandleCoreQuit(e); }, reinterpret_cast<uint64_t>(this));
    c->RegisterCommand("SetSysObject", [this](pVorCommand cmd) { HandleSetSysObject(cmd); },
                       reinterpret_cast<uint64_t>(this));
    c->Start();
}

// Stops the connection and frees it; the free happens after connLock_ is released, since gone
// lives until the function returns.
void TServiceClient::DisconnectCore() {
    if (!conn_) return;
    // Waits for the stop without connLock_ held, so core callbacks that use the lock can still
    // finish.
    conn_->WaitStop();
    std::unique_ptr<TCoreConnection> gone;
    {
        std::lock_guard<std::mutex> g(connLock_);
        gone = std::move(conn_);
    }
}

// The pointer is read under the lock but not protected by it afterwards; DisconnectCore may free
// the connection later.
TCoreConnection* TServiceClient::CoreConnection() const {
    std::lock_guard<std::mutex> g(connLock_);
    return conn_.get();
}

bool TServiceClient::WithCoreConnection(const std::function<void(TCoreConnection&)>& f) const {
    std::lock_guard<std::mutex> g(connLock_);
    if (!conn_) return false;
    f(*conn_);
    return true;
}

// The core connects only while the database is up; no database attempt is made from here.
bool TServiceClient::HandleCoreCanConnect() { return CheckDBConnection(false); }

bool TServiceClient::HandleCoreLogin(TConnectionProtocol& protocol) {
    // One write for the whole frame; the password never goes to a log.
    protocol.WriteBytes(BuildLoginFrame(ServiceID, "1.9", CorePassword));
    TLoginReply reply = ReadLoginReply(protocol, CoreTimings.MaxConfig);
    if (!reply.Accepted) {
        // A refusal whose message contains "NonFatal:" anywhere raises a non-fatal error; any
        // other refusal raises a plain Exception.
        if (reply.Message.find("NonFatal:") != std::string::npos) throw ENonFatalError(reply.Message);
        throw Exception(reply.Message);
    }
    std::lock_guard<std::mutex> g(ConfigLock);
    // The configuration text from the reply replaces Config under ConfigLock.
    Config.LoadFromText(reply.Config);
    return true;
}

// After the core connects, loads the object list, checks that the service's own object is in it,
// and announces the service online.
bool TServiceClient::HandleCoreConnected() {
    if (OnConnected) OnConnected();
    try {
        try {
            objectList_->Load();
        } catch (const ETcpError&) {
            throw;
        } catch (const std::exception& e) {
            throw ENonFatalError(e.what());
        }
        std::string name;
        {
            std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
            TSysService* so = serviceObject_.load();
            // The object is created by HandleObjectCreate during the load; if none matched, the
            // failure is fatal.
            if (!so) throw EFatalError("Service object not found!");
            name = so->Name();
        }
        LogInfo(Format("%s is now online!", name.c_str()));
        NotifyServiceOnline(true);
    } catch (...) {
        // On any failure the service object is set offline, so the work loop does not run, and the
        // error is passed to the connection.
        std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
        if (TSysService* so = serviceObject_.load()) {
            try {
                so->SetOnline(false);
            } catch (...) {
            }
        }
        throw;
    }
    return true;
}

// Handles a lost or ended core connection: it takes the service offline, logs by cause, and either
// ends the run or sets the connection's retry interval.
void TServiceClient::HandleCoreDisconnected(const std::exception* cause) {
    DebugOut("ServiceClient.HandleCoreDisconnected");
    bool wasOnline = false;
    std::string name;
    if (objectList_) {
        std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
        TSysService* so = serviceObject_.load();
        // Notifying and logging happen only on the online-to-offline change, so repeated failed
        // reconnects stay quiet here.
        if (so && so->IsOnline()) {
            wasOnline = true;
            name = so->Name();
            so->SetOnline(false);
        }
    }
    if (wasOnline) NotifyServiceOnline(false);
    if (wasOnline) {
        if (OnDisconnected) OnDisconnected(cause);
        // A null cause is a requested stop and logs as info; ECoreDisconnectError logs as a
        // warning; any other cause as an error with its class.
        if (!cause)
            LogInfo(Format("%s is now offline!", name.c_str()));  // a requested stop
        else if (dynamic_cast<const ECoreDisconnectError*>(cause))
            LogWarning(Format("%s is now offline!", name.c_str()));
        else
            LogError(name + " is now offline!" + kCRLF + ExceptionClassName(*cause) + kCRLF + cause->what());
    }
    if (cause) {
        TCoreConnection* c = CorePollingThread.load();
        // A terminated polling connection will not retry, so the run is stopped.
        if (c && c->Terminated()) {
            DebugOut("CoreConnection.Terminated, setting Stopping = true");
            // a stop asked for while connecting ends the cycle this way too
            if (!stopping_) stoppedByFatalError_ = true;
            stopping_ = true;
            try {
                LogError(std::string("Fatal error connecting to core service") + kCRLF + ExceptionClassName(*cause) +
                         ": " + cause->what() + kCRLF + kCRLF + "The service will now shutdown!");
                // Also written to the event log at priority 3; if no database is up the row waits
                // in the buffer.
                LogMessage(3, "Fatal error connecting to core service", -1, ExceptionClassName(*cause), cause->what());
            } catch (...) {
            }
        } else if (c) {
            int32_t failed = c->FailedAttempts();
            // Example: 4 failed attempts keep RetryShort; the 5th switches to RetryLong.
            c->SetRetryInterval(failed < 5 ? c->Timings.RetryShort : c->Timings.RetryLong);
            DebugFmt("Connect retry count = %d", failed);
            DebugFmt("Connect retry interval = %u", c->RetryInterval());
            // The attempt numbers in the texts are fixed at 3 and 6, logged at 2 and 5 failures;
            // other counts log nothing.
            if (failed == 2)
                LogWarning(Format("Connection attempt #%d to core service failed (%s).", 3, cause->what()) + kCRLF +
                           "Continuing to retry every 10 seconds..");
            else if (failed == 5)
                LogWarning(Format("Connection attempt #%d to core service failed (%s).", 6, cause->what()) + kCRLF +
                           "Continuing to retry every 60 seconds..");
        }
    }
    DebugOut("ServiceClient.HandleCoreDisconnected done");
}

void TServiceClient::HandleCoreQuit(pVorEvent event) {
    std::string reason;
    try {
        // Read from the start of the payload; a payload that cannot be read leaves the reason
        // empty.
        event->Data.SetPosition(0);
        reason = event->Data.ReadString();
    } catch (const std::exception&) {
    }
    LogWarning(std::string("Disconnected by core service") + kCRLF + "Reason: " + reason);
    if (OnCoreQuit) OnCoreQuit();
}

// Valid only while a connection object exists, in practice from OnRegisterCommands onward.
void TServiceClient::RegisterCommand(const std::string& name, TVorCommandEvent handler, uint64_t key) {
    if (!conn_) throw EBugCheckError("TServiceClient.RegisterCommand: core polling thread not assigned!");
    conn_->RegisterCommand(name, std::move(handler), key);
}

void TServiceClient::RegisterEvent(const std::string& name, uint8_t sender, TVorEventEvent handler, uint64_t key) {
    if (!conn_) throw EBugCheckError("TServiceClient.RegisterEvent: core polling thread not assigned!");
    conn_->RegisterEvent(name, sender, std::move(handler), key);
}

pVorCommand TServiceClient::CurrentCommand() const {
    std::lock_guard<std::mutex> g(connLock_);
    // Null when there is no connection.
    return conn_ ? conn_->CurrentCommand() : nullptr;
}

// Runs before each core command; a nonzero info from OnGetCommandInfo sets the database user
// context to the command's user for the command's work.
void TServiceClient::HandleCommandBefore(pVorCommand command) {
    if (OnCommandBefore) OnCommandBefore(command);
    // commandInfo_ is shared with HandleCommandAfter, which resets the context only when it was
    // set here.
    commandInfo_ = 0;
    if (OnGetCommandInfo) {
        OnGetCommandInfo(command, commandInfo_);
        if (commandInfo_ != 0) SetUserContext(Variant(command->UserId));
    }
}

void TServiceClient::HandleCommandAfter(pVorCommand command) {
    // Resets the user context set before the command, unless the attachment holding it is gone.
    if (OnGetCommandInfo && commandInfo_ != 0) {
        // The user context lives in the attachment: one that is gone took it along.
        bool usable;
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            usable = Database && Database->Connected() && !Database->Lost();
        }
        if (usable) {
            try {
                SetUserContext(Variant::Null());
            } catch (const std::exception& e) {
                // An attachment the reset finds gone (cut after the command's
                // work was committed) took the context along: the command's
                // result stands. The lost connection itself is handled as any other.
                bool lost;
                {
                    std::lock_guard<TDebugCriticalSection> g(DBLock);
                    lost = DatabaseConnectionLost(e, Database);
                }
                // Only a loss of the connection is tolerated; any other reset failure propagates
                // to the caller of this handler.
                if (!lost) throw;
                DebugOut("User context not reset after command \"" + command->Name +
                         "\": the database connection is gone: " + e.what());
            }
        }
    }
    // Called whether or not a reset was made.
    if (OnCommandAfter) OnCommandAfter(command);
}

void TServiceClient::SetUserContext(const Variant& userId) {
    // Runs and commits under DBLock, so it does not interleave with a log batch, which holds the
    // same lock.
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TQueryPtr q = GetCachedQuery(userContextHandle_, kUserContextSQL, kQueryGroup);
    q->ParamByName("VAR").SetString("USER_ID");
    q->ParamByName("USER_ID").SetValue(userId);
    // Started here only when the query has a transaction that is not already active.
    if (q->Transaction() && !q->Transaction()->Active()) q->Transaction()->StartTransaction();
    q->ExecQuery();
    q->Close();
    CommitTransaction(q->Transaction());
}

// ---- service object ---------------------------------------------------------------------------------

bool TServiceClient::ServiceOnline() {
    // False while there is no list, as before a run or during the stop after the list is freed.
    if (!objectList_) return false;
    std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
    TSysService* so = serviceObject_.load();
    return so && so->IsOnline();
}

void TServiceClient::SetServiceOnline(bool online) {
    if (!objectList_) return;
    std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
    if (TSysService* so = serviceObject_.load()) so->SetOnline(online);
}

void TServiceClient::SetServiceStatus(const std::string& text, uint8_t state, const std::string& detail) {
    if (!objectList_) return;
    std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
    if (TSysService* so = serviceObject_.load()) so->SetStatus(text, state, detail);
}

void TServiceClient::CheckAcceptingCommands() {
    // Throws an Exception naming the service when commands are not accepted; the name is empty
    // when there is no service object.
    if (AcceptingCommands) return;
    std::string name;
    if (objectList_) {
        std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
        if (TSysService* so = serviceObject_.load()) name = so->Name();
    }
    throw Exception(Format("%s is not ready! Try again later.", name.c_str()));
}

bool TServiceClient::IsOwnObject(const TCustomSysObject* object) const {
    // Null is never own; the service's own object counts by its id equal to ServiceID.
    return object && (object->OwnerServiceID() == ServiceID || object->Id() == int32_t(ServiceID));
}

// ---- object list --------------------------------------------------------------------------------------

void TServiceClient::InstallListCallbacks() {
    TSysObjectList* l = objectList_.get();
    l->OnLoad = [this] { HandleListLoad(); };
    l->OnAfterLoad = [this] { HandleListLoaded(); };
    l->OnBeforeChange = [this](TCustomSysObject* o, TObjectAction a) {
        if (OnObjectBeforeChange) OnObjectBeforeChange(o, a);
    };
    l->OnChange = [this](TCustomSysObject* o, TObjectAction a) { HandleObjectChange(o, a); };
    l->OnStatusChange = [this](TCustomSysObject* o) { HandleObjectStatus(o); };
    l->OnIdGen = [this]() -> int32_t {
        // The list can number new objects only when the service supplies OnObjectIdGen.
        if (!OnObjectIdGen) throw EBugCheckError("TServiceClient.HandleObjectIdGen: FOnObjectIdGen = nil");
        return OnObjectIdGen();
    };
    l->OnCreateObject = [this](TBufferProtocol& b) { return HandleObjectCreate(b); };
}

// Fills the list from the core's GetSysObjects reply; without a commander it fails.
void TServiceClient::HandleListLoad() {
    TServiceCommander* cc = CoreClient.load();
    if (!cc) throw EDisplayError(Ansi("Neprisijungta!"));
    TCommandPtr cmd = cc->StartCommand("GetSysObjects");
    TBufferProtocol& reply = cmd->Execute();
    objectList_->ObjectLoadMulti(reply, nullptr, true);
    TServiceCommand::Finish(cmd);
}

// After a load, sends back the objects this service owns, filtered by IsOwnObject; nothing is sent
// unless the service object is online.
void TServiceClient::HandleListLoaded() {
    if (OnListLoaded) OnListLoaded();
    if (!ServiceOnline()) return;
    TServiceCommander* cc = CoreClient.load();
    if (!cc) throw EDisplayError(Ansi("Neprisijungta!"));
    TCommandPtr cmd = cc->StartCommand("SetSysObjects");
    objectList_->ObjectsSaveToBufferFilter(*cmd, [this](TCustomSysObject* o) { return IsOwnObject(o); });
    cmd->Execute();
    TServiceCommand::Finish(cmd);
}

// Creates a list object from the buffer: the service's handler gets the first try, then the
// service's own object is recognised; null is returned otherwise.
TCustomSysObject* TServiceClient::HandleObjectCreate(TBufferProtocol& buffer) {
    int32_t pos = buffer.Position();
    TSysObjectPtr<TGeneralSysObject> test = TCustomSysObject::Create<TGeneralSysObject>();
    // A throwaway parse reads type, owner and id; the position is restored so the real object
    // reads the same bytes.
    test->LoadFromBuffer(buffer);
    buffer.SetPosition(pos);
    if (OnObjectCreate) {
        TCustomSysObject* made = OnObjectCreate(buffer, test.get());
        if (made) return made;
        // A declined handler may have moved the position, so it is restored again.
        buffer.SetPosition(pos);
    }
    // Only a TSysService whose owner and id both equal ServiceID becomes the service object.
    if (test->TypeName() == TSysService::kClassTypeName && test->OwnerServiceID() == ServiceID &&
        test->Id() == int32_t(ServiceID)) {
        TSysObjectPtr<TSysService> so = ServiceObjectClass();
        so->LoadFromBuffer(buffer);
        TSysService* raw = so.get();
        serviceObject_ = raw;
        raw->AddChangeHandler([this, raw](TCustomSysObject*, TObjectAction a) {
            if (a == olaDeleted || a == oaDestroy) {
                TSysService* expected = raw;
                // Cleared only when serviceObject_ still points at this object, so a newer service
                // object is kept.
                serviceObject_.compare_exchange_strong(expected, nullptr);
            }
        });
        if (OnGetServiceConfig) OnGetServiceConfig(raw);
        raw->SetOnline(true);
        // Ownership passes to the list.
        return so.release();
    }
    return nullptr;
}

// On any list change: save requests go to OnObjectSave, and own objects are broadcast unless
// OnObjectUpdated clears send.
void TServiceClient::HandleObjectChange(TCustomSysObject* object, TObjectAction action) {
    if (object->SaveRequested() && OnObjectSave) OnObjectSave(object, action);
    bool send = IsOwnObject(object);
    if (OnObjectUpdated) OnObjectUpdated(object, action, send);
    if (send && ServiceOnline()) {
        TBufferProtocol b(64);
        TSysObjectList::ObjectSaveToBuffer(object, uint8_t(action), b);
        BroadcastObjectConfig(b);
    }
}

void TServiceClient::HandleObjectStatus(TCustomSysObject* object) {
    bool send = false;
    if (OnObjectStatus) OnObjectStatus(object, send);
    // The service object's own status always goes out while online; other objects only when
    // OnObjectStatus sets send.
    if ((send || object == serviceObject_.load()) && ServiceOnline()) {
        TBufferProtocol b(32);
        object->SaveStatus(b);
        BroadcastObjectStatus(object->Id(), b);
    }
}

// Applies a core SetSysObject command to the list, under the list lock, after checking that
// commands are accepted.
void TServiceClient::HandleSetSysObject(pVorCommand command) {
    CheckAcceptingCommands();
    TBufferProtocol& params = command->Params;
    std::lock_guard<TDebugCriticalSection> g(objectList_->ListLock());
    // A change of an object the list does not hold would be skipped. The
    // service may take it in (an object it keeps outside the list); otherwise
    // (its stored row was refused at the load, say) the change is answered as
    // not applied instead of as stored.
    const int32_t start = params.Position();
    // A change record needs at least 5 bytes: 1 action byte plus a 4-byte id; shorter ones are
    // passed on unchecked.
    if (params.Remaining() >= 5 && uint8_t(params.ReadByte()) == oaChanged) {
        const int32_t id = params.PeekInteger();
        TCustomSysObject* object = nullptr;
        // The change is refused only when the id is neither in the list nor taken in by
        // OnObjectAdopt.
        if (!objectList_->FindById(id, object) && !(OnObjectAdopt && OnObjectAdopt(id)))
            throw EDisplayError(Format("Object %d is not loaded by this service: the change was not applied", id));
    }
    // Restored so the list reads the record from its action byte.
    params.SetPosition(start);
    objectList_->ObjectLoadSave(params, nullptr);
}

// ---- broadcasts ------------------------------------------------------------------------------------------

namespace {
// Builds the multi-line log text for a failed broadcast, with command name, exception class and
// message.
std::string BroadcastFailure(const std::string& cmd, const std::exception& e) {
    return std::string("Failed to broadcast: ") + kCRLF + "Cmd: " + cmd + kCRLF + "Exception class: " +
           ExceptionClassName(e) + kCRLF + "Message: " + kCRLF + e.what();
}

// Starts the event, lets write fill it and sends it. The event goes out even
// when write raises; the error follows.
template <class W>
void SendBroadcast(TServiceCommander* cc, const std::string& name, W write) {
    // Without a commander there is no event, and the caller logs the failure.
    if (!cc) throw EDisplayError(Ansi("Neprisijungta!"));
    TEventPtr ev = cc->StartEvent(name);
    std::exception_ptr writeError;
    try {
        write(*ev);
    } catch (...) {
        writeError = std::current_exception();
    }
    // Sent even after write failed, then the write error is rethrown.
    TServiceEvent::Send(std::move(ev));
    if (writeError) std::rethrow_exception(writeError);
}
}  // namespace

void TServiceClient::BroadcastObjectConfig(const TBufferProtocol& data) {
    // Each broadcast is dropped silently while offline; failures are counted in broadcastFailures_
    // and logged, never thrown.
    if (!ServiceOnline()) return;
    try {
        SendBroadcast(CoreClient.load(), "SysObjectConfig", [&](TServiceEvent& ev) { ev.WriteBuffer(data, false); });
    } catch (const std::exception& e) {
        broadcastFailures_.fetch_add(1);
        LogError(BroadcastFailure("SysObjectConfig", e));
    }
}

void TServiceClient::BroadcastObjectStatus(int32_t objectId, const TBufferProtocol& status) {
    if (!ServiceOnline()) return;
    try {
        SendBroadcast(CoreClient.load(), "SysObjectStatus", [&](TServiceEvent& ev) {
            ev.WriteInteger(objectId);
            ev.WriteBuffer(status, true);
        });
    } catch (const std::exception& e) {
        broadcastFailures_.fetch_add(1);
        LogError(BroadcastFailure("SysObjectStatus", e));
    }
}

void TServiceClient::BroadcastEvent(const std::string& name, const Variant& value, const TBufferProtocol& data) {
    if (!ServiceOnline()) return;
    try {
        SendBroadcast(CoreClient.load(), name, [&](TServiceEvent& ev) {
            ev.WriteVariant(value);
            ev.WriteBuffer(data, true);
        });
    } catch (const std::exception& e) {
        broadcastFailures_.fetch_add(1);
        LogError(BroadcastFailure(name, e));
    }
}

// ---- event log -------------------------------------------------------------------------------------------

void TServiceClient::LogEvent(const Variant& logTime, const Variant& targetUserId, int64_t userId, uint8_t priority,
                              uint16_t eventCode, const Variant& objectId, const Variant& parentObjectId,
                              const std::string& param1, const std::string& param2, const std::string& param3,
                              const std::string& param4, const std::string& param5) {
    std::vector<Variant> v;
    v.reserve(14);
    v.push_back(Variant(int32_t(ServiceID)));
    v.push_back(Variant(int64_t(userId)));
    v.push_back(targetUserId.IsEmpty() ? Variant::Null() : targetUserId);
    v.push_back(logTime.IsEmpty() ? Variant::Null() : logTime);
    v.push_back(ByteToVariant(priority));
    v.push_back(Variant(int32_t(eventCode)));
    v.push_back(objectId.IsEmpty() ? Variant::Null() : objectId);
    v.push_back(parentObjectId.IsEmpty() ? Variant::Null() : parentObjectId);
    // The five text parameters each go through StrToVariant with a limit of 200.
    v.push_back(StrToVariant(param1, 200));
    v.push_back(StrToVariant(param2, 200));
    v.push_back(StrToVariant(param3, 200));
    v.push_back(StrToVariant(param4, 200));
    v.push_back(StrToVariant(param5, 200));
    // The last value fills the ALARMS parameter.
    v.push_back(Variant(true));
    logBuffer_->Add(0, std::move(v));
}

void TServiceClient::LogObjectEvent(uint16_t eventCode, const Variant& objectId, int64_t userId,
                                    const std::string& param1, const std::string& param2, const std::string& param3,
                                    const std::string& param4, const std::string& param5) {
    LogEvent(Variant::Null(), Variant::Null(), userId, 0, eventCode, objectId, Variant::Null(), param1, param2, param3,
             param4, param5);
}

void TServiceClient::LogObjectEvent(uint16_t eventCode, const Variant& objectId, const std::string& param1,
                                    const std::string& param2, const std::string& param3, const std::string& param4,
                                    const std::string& param5) {
    // This overload logs with user id -1.
    LogEvent(Variant::Null(), Variant::Null(), -1, 0, eventCode, objectId, Variant::Null(), param1, param2, param3,
             param4, param5);
}

// Sends this record buffer as a RecordChanged event; it needs both a commander and a polling
// connection.
void TServiceLogRecords::Send() {
    TServiceCommander* cc = CoreClient.load();
    if (!cc || !CorePollingThread.load()) throw EDisplayError(Ansi("Neprisijungta!"));
    TEventPtr ev = cc->StartEvent("RecordChanged");
    // Only a complete event goes out: a failure while it is built drops it.
    ev->WriteBoolean(Flag);
    ev->WriteBuffer(*this, false);
    // RequiredSession is passed on to the event, after the flag and buffer, before sending.
    ev->RequiredSession = RequiredSession;
    TServiceEvent::Send(std::move(ev));
}

void TServiceClient::LogMessage(uint8_t priority, const std::string& text, int64_t userId, const std::string& param2,
                                const std::string& param3, const std::string& param4, const std::string& param5) {
    // The text goes in as PARAM1, under the evMessage event code.
    LogEvent(Variant::Null(), Variant::Null(), userId, priority, evMessage, Variant::Null(), Variant::Null(), text,
             param2, param3, param4, param5);
}

void TServiceClient::AddLogRecord(int32_t kind, std::vector<Variant> values) { logBuffer_->Add(kind, std::move(values)); }

// Opens a log batch: it takes DBLock and holds it until HandleLogBufferFinish, so the batch and
// other database work do not interleave.
void TServiceClient::HandleLogBufferStart() {
    DBLock.Enter();
    try {
        // No connect attempt from the log writer; an offline database fails the batch.
        if (!CheckDBConnection(false)) throw Exception(Ansi("Database offline"));
        logQuery_ = GetCachedWriteQuery(logQueryHandle_, kLogEventSQL, kQueryGroup);
        if (OnLogBufferWriteStart) OnLogBufferWriteStart();
    } catch (...) {
        logQuery_.reset();
        // On failure the lock is released here, since Finish would not see logLockHeld_ set.
        DBLock.Leave();
        throw;
    }
    logLockHeld_ = true;
}

void TServiceClient::HandleLogBufferWrite(const TLogBufferRecord& record) {
    // Kind 0 rows go to the cached PR_LOG_EVENT query; other kinds go to OnLogBufferWriteRecord
    // and are skipped when it is unassigned.
    if (record.Kind == 0) {
        // Exactly the 14 values LogEvent builds are accepted.
        if (record.Values.size() != 14)
            throw Exception(Format("PR_LOG_EVENT row with %d values instead of 14", int(record.Values.size())));
        if (!logQuery_) throw Exception(Ansi("Database offline"));
        const TTransactionPtr& tr = logQuery_->Transaction();
        if (tr && !tr->Active()) tr->StartTransaction();
        logQuery_->ExecWP(record.Values);
    } else if (OnLogBufferWriteRecord) {
        OnLogBufferWriteRecord(record);
    }
}

TTransactionPtr TServiceClient::LogTransaction() const { return logQuery_ ? logQuery_->Transaction() : nullptr; }

// Ends a log batch: it commits, checks the connection, then always drops the query and releases
// DBLock before any error is passed on.
void TServiceClient::HandleLogBufferFinish() {
    std::exception_ptr error;
    try {
        if (logQuery_ && logQuery_->Transaction() && logQuery_->Transaction()->Active()) {
            const TTransactionPtr& tr = logQuery_->Transaction();
            try {
                tr->Commit();
            } catch (const std::exception& e) {
                // A lost connection is passed on as it is, so the buffer treats it as a connection
                // loss.
                if (IsConnectionLost(e)) throw;
                // Refused with the connection up: the transaction does not stay open (holding
                // its rows and the server's oldest transaction); the batch is written again.
                try {
                    tr->Rollback();
                } catch (...) {
                }
                throw ELogBatchNotStored("  Exception class: " + ExceptionClassName(e) +
                                         "\r\n  Exception message: " + e.what());
            }
        }
        // A connection that went during the batch took its transaction with it.
        if (!Database || !Database->Connected()) throw EDatabaseError("Database connection lost");
        // The batch is stored: the service takes over what its rows gave back.
        if (OnLogBufferWriteFinish) OnLogBufferWriteFinish();
    } catch (...) {
        error = std::current_exception();
    }
    logQuery_.reset();
    // Released only once, and only when the start took it.
    if (logLockHeld_) {
        logLockHeld_ = false;
        DBLock.Leave();
    }
    if (error) std::rethrow_exception(error);
}

// True for a Firebird lost-connection error, or when the database is missing or not connected.
bool TServiceClient::IsConnectionLost(const std::exception& e) {
    if (auto* fb = dynamic_cast<const EFBError*>(&e)) {
        if (fb->IsLostConnection()) return true;
    }
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    return !Database || !Database->Connected();
}

}  // namespace vorlak
