// TServiceClient: the service's single gateway to the core service, the
// database connection, the system-object list and the event log. Its Run is
// the main loop of the service thread; it returns when the service is to stop.
//
// Threads: the service thread runs Run, OnWork, the incoming core handlers,
// the log batches and the stop sequence; the core polling thread runs the
// login, the object load and the disconnect report (TCoreConnection).
//
// Lock order (outermost first): the object-list lock, the database lock
// (DBLock), the TCP client's lock, then the short queue locks of the core
// connection and the log buffer. The own service object is only used under
// the object-list lock, so a reload that frees it can never pull it away
// from under a user. The core-connection lock guards only the pointer to the
// core polling thread object; while it is held only the core connection's
// short queue locks are taken (Stop ends the waits for core replies).
//
// Stop: a stop request ends every wait for a core reply first (on any
// thread: Stop, or the service thread's OnProcessMessages, which the client
// also calls every 10 ms while the service thread itself waits for a core
// reply). The stop sequence then ends them again (for a stop that came
// another way), runs OnBeforeStop (the service joins its own threads, none
// of which can be waiting for the core any more), stops the core polling
// thread, frees the object list and writes the queued event-log rows within
// StopFlushTimeout before the database goes. A database call that the server
// never answers is cut at StopCutAfter from the stop request (the stop guard
// thread), so the stop still ends; after the cut the stop attaches no new
// connection (the rows still queued are named as not written).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient/ClientProtocol.h"
#include "CoreClient/IniFile.h"
#include "CoreClient/LogBuffer.h"
#include "CoreClient/uCoreConnection.h"
#include "Database/DBUpdate.h"
#include "Database/DBUtils.h"
#include "Database/FBDatabase.h"
#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"
#include "Foundation/TcpConnection.h"

namespace vorlak {

// Event-log code of audit and information texts, shared by all services.
constexpr uint16_t evMessage = 11;

// The service's own service object: keeps the service configuration the
// service put into it, so it goes out with every configuration it sends.
class TDefaultSysService : public TSysService {
public:
    void ClearServiceConfig() override {}

protected:
    friend class TCustomSysObject;
    TDefaultSysService() = default;
};

// Log records that send themselves to the core as the event "RecordChanged":
// [Boolean Flag][every byte of the buffer] (the event's length delimits them).
// Without a core connection that is logging in or logged in, Send fails
// with "Neprisijungta!" and the records stay.
class TServiceLogRecords : public TLogRecords {
public:
    using TLogRecords::TLogRecords;
    // Non-zero: the records go only on that core connection (TCoreConnection::
    // Session()); on any other Send fails with ESilentAbort and they stay.
    uint64_t RequiredSession = 0;
    void Send() override;
};

class TServiceClient {
public:
    TServiceClient();
    ~TServiceClient();
    TServiceClient(const TServiceClient&) = delete;
    TServiceClient& operator=(const TServiceClient&) = delete;

    // ---- settings -------------------------------------------------------------------------
    uint8_t ServiceID = 0;
    uint32_t ConnectRetry = 10000;
    TDatabase* Database = nullptr;
    std::string CoreAddress = "127.0.0.1";
    uint16_t CorePort = 4701;
    std::string CorePassword;
    bool CheckDBVersion = true;
    bool LoadDBLanguage = true;
    std::string ServiceLanguage = "en";
    std::atomic<bool> AcceptingCommands{false};
    // Creates the own service object (with local status); TDefaultSysService by default.
    std::function<TSysObjectPtr<TSysService>()> ServiceObjectClass;

    // Timings (the defaults are the service's; tests scale them).
    TCoreTimings CoreTimings;
    uint32_t PollWait = 300;
    uint32_t LoopSleep = 10;            // sleep at the start of every pass of the run loop
    uint32_t StopFlushTimeout = 5000;   // queued log rows are written within this at the stop
    // A stop that has not passed its database steps this long after it was
    // requested waits for a server gone silent: the database connection is
    // cut (TDatabase::Abort), so the waiting call fails and the stop ends
    // well before the service manager kills the process. The stop then
    // attaches no new connection. A stop that waits for nothing but its own
    // bounded steps is done long before.
    uint32_t StopCutAfter = 60000;

    // ---- callbacks --------------------------------------------------------------------------
    std::function<void()> OnWork;
    // Service thread: at the start of every pass, and every 10 ms while the
    // service thread waits for a core reply inside a handler; it looks at the
    // framework's stop request (and calls Stop), nothing more.
    std::function<void()> OnProcessMessages;
    std::function<void()> OnRegisterCommands;
    std::function<void()> OnDBConnected;
    std::function<void()> OnDBLostConnect;
    std::function<void()> OnConnected;
    std::function<void(const std::exception* cause)> OnDisconnected;
    std::function<void()> OnCoreQuit;
    std::function<void()> OnBeforeStop;
    std::function<void(pVorCommand)> OnCommandBefore;
    std::function<void(pVorCommand, TVorCommandInfo& info)> OnGetCommandInfo;
    std::function<void(pVorCommand)> OnCommandAfter;
    std::function<void(TSysService* serviceObject)> OnGetServiceConfig;
    std::function<TCustomSysObject*(TBufferProtocol& buffer, TGeneralSysObject* testObject)> OnObjectCreate;
    std::function<void()> OnListLoaded;
    std::function<void(TCustomSysObject*, TObjectAction)> OnObjectBeforeChange;
    std::function<void(TCustomSysObject*, TObjectAction)> OnObjectSave;
    std::function<void(TCustomSysObject*, TObjectAction, bool& send)> OnObjectUpdated;
    std::function<void(TCustomSysObject*, bool& send)> OnObjectStatus;
    std::function<int32_t()> OnObjectIdGen;
    // "SetSysObject" changes an object the list does not hold (list lock
    // held): the service may take it into the list (true) so that the change
    // is applied; otherwise the command is refused.
    std::function<bool(int32_t id)> OnObjectAdopt;
    // A log batch: OnLogBufferWriteStart as it begins (DBLock held), then
    // OnLogBufferWriteRecord for each record of a service's own kind (written
    // in LogTransaction()), and OnLogBufferWriteFinish once the whole batch is
    // committed; a batch that fails ends without it. OnLogBufferWriteFinish
    // does not fail: its batch is stored already.
    std::function<void()> OnLogBufferWriteStart;
    std::function<void(const TLogBufferRecord&)> OnLogBufferWriteRecord;
    std::function<void()> OnLogBufferWriteFinish;
    std::function<void(const std::string&)> OnSvcLogInfo;
    std::function<void(const std::string&)> OnSvcLogWarning;
    std::function<void(const std::string&)> OnSvcLogError;

    // ---- state -------------------------------------------------------------------------------
    // The configuration text of the last login (guarded by ConfigLock).
    TIniFile Config;
    std::mutex ConfigLock;
    TSysObjectList* ObjectList() const { return objectList_.get(); }
    // The own service object; use it only while holding the object-list lock.
    TSysService* ServiceObject() const { return serviceObject_.load(); }
    TLogBuffer& LogBuffer() { return *logBuffer_; }
    // The transaction of the log batch being written: service thread, from
    // OnLogBufferWriteStart to OnLogBufferWriteFinish, DBLock held. A service
    // writes the rows of its own record kinds in it, so a batch is committed
    // once, as a whole, and a connection lost at its end loses or keeps all
    // of it together.
    TTransactionPtr LogTransaction() const;
    // The core polling thread object (null before the first core contact and
    // after the stop). Safe to read on any thread; the object itself is freed
    // by the stop sequence on the service thread, so another thread uses it
    // through WithCoreConnection.
    TCoreConnection* CoreConnection() const;
    // Runs f with the core polling thread object while it cannot be freed;
    // false (f not run) when there is none. f takes no lock of the service.
    bool WithCoreConnection(const std::function<void(TCoreConnection&)>& f) const;
    TVorLakTCPClient& TCPClient() { return tcpClient_; }
    bool Stopping() const { return stopping_.load(); }
    // The service stopped itself after an error that retrying cannot mend (a
    // database of another version, a login the core refused for good).
    bool StoppedByFatalError() const { return stoppedByFatalError_.load(); }

    // ---- operations ------------------------------------------------------------------------
    // The database-version component; assigning it detaches the events of the
    // one assigned before and hooks the new one's (null: no version check).
    TDBUpdateDate* DBUpdateDate() const { return dbUpdateDate_; }
    void SetDBUpdateDate(TDBUpdateDate* value);

    void Run();
    // Any thread: the run loop ends after its current pass, and every wait for
    // a core reply ends at once (the waiter gets the silent abort; commands
    // sent from then on are refused the same way), so nothing that waits for
    // the core holds the stop up. Events still go out until the connection
    // closes.
    void Stop();
    // Ends every wait for a core reply as Stop does, without asking the run
    // loop to end (any thread; the stop sequence runs it before OnBeforeStop).
    void EndCoreWaits();
    // atStop: one attempt now, also while stopping (for the rows still queued);
    // none once the stop guard has cut the database.
    bool CheckDBConnection(bool connect, bool atStop = false);
    bool CheckCoreConnection(bool connect);
    void DisconnectDB();
    void DisconnectCore();
    void SetServiceStatus(const std::string& text, uint8_t state, const std::string& detail);
    bool ServiceOnline();
    void SetServiceOnline(bool online);
    void CheckAcceptingCommands();
    // key identifies the handler for the duplicate test (0: never a duplicate).
    void RegisterCommand(const std::string& name, TVorCommandEvent handler, uint64_t key = 0);
    void RegisterEvent(const std::string& name, uint8_t sender, TVorEventEvent handler, uint64_t key = 0);
    pVorCommand CurrentCommand() const;

    // How many events the broadcasts below could not hand to the core connection so far.
    uint64_t BroadcastFailures() const { return broadcastFailures_.load(); }
    bool IsOwnObject(const TCustomSysObject* object) const;
    void BroadcastObjectConfig(const TBufferProtocol& data);
    void BroadcastObjectStatus(int32_t objectId, const TBufferProtocol& status);
    void BroadcastEvent(const std::string& name, const Variant& value, const TBufferProtocol& data);

    void LogEvent(const Variant& logTime, const Variant& targetUserId, int64_t userId, uint8_t priority,
                  uint16_t eventCode, const Variant& objectId, const Variant& parentObjectId,
                  const std::string& param1, const std::string& param2 = std::string(),
                  const std::string& param3 = std::string(), const std::string& param4 = std::string(),
                  const std::string& param5 = std::string());
    void LogObjectEvent(uint16_t eventCode, const Variant& objectId, int64_t userId, const std::string& param1,
                        const std::string& param2 = std::string(), const std::string& param3 = std::string(),
                        const std::string& param4 = std::string(), const std::string& param5 = std::string());
    // The same without a user (user -1), for what the service does on its own.
    void LogObjectEvent(uint16_t eventCode, const Variant& objectId, const std::string& param1,
                        const std::string& param2 = std::string(), const std::string& param3 = std::string(),
                        const std::string& param4 = std::string(), const std::string& param5 = std::string());
    void LogMessage(uint8_t priority, const std::string& text, int64_t userId,
                    const std::string& param2 = std::string(), const std::string& param3 = std::string(),
                    const std::string& param4 = std::string(), const std::string& param5 = std::string());
    void AddLogRecord(int32_t kind, std::vector<Variant> values);

    // The SYS_PROPERTIES date "Database version" of this service (0 when none):
    // what the version component's current-version question is answered with.
    TDateTime ReadDatabaseVersion();

    // The statement every kind-0 log record runs.
    static const char* const kLogEventSQL;
    static const char* const kUserContextSQL;

private:
    // Creates and starts the core connection (conn_).
    void SetUpCoreConnection();
    // The stop guard (a thread from the stop request to the end of the stop
    // sequence) cuts the database connection after StopCutAfter.
    void ArmStopGuard();
    void GuardStop();  // the guard thread
    void EndStopGuard();
    void LogInfo(const std::string& text);
    void LogWarning(const std::string& text);
    void LogError(const std::string& text);
    void WorkError(const std::exception& e);
    void StopSequence();
    // Every 10 ms of a sender's wait for a core reply, on the sender's thread.
    void HandleReplyWait();
    void InstallListCallbacks();

    // polling-thread callbacks
    bool HandleCoreCanConnect();
    bool HandleCoreLogin(TConnectionProtocol& protocol);
    bool HandleCoreConnected();
    void HandleCoreDisconnected(const std::exception* cause);
    void HandleCommandBefore(pVorCommand command);
    void HandleCommandAfter(pVorCommand command);
    void SetUserContext(const Variant& userId);
    void HandleCoreQuit(pVorEvent event);
    void HandleSetSysObject(pVorCommand command);
    void HandleDBLostConnect(const EFBError& error);

    // object list
    void HandleListLoad();
    void HandleListLoaded();
    TCustomSysObject* HandleObjectCreate(TBufferProtocol& buffer);
    void HandleObjectChange(TCustomSysObject* object, TObjectAction action);
    void HandleObjectStatus(TCustomSysObject* object);

    // log buffer
    void HandleLogBufferStart();
    void HandleLogBufferWrite(const TLogBufferRecord& record);
    void HandleLogBufferFinish();
    bool IsConnectionLost(const std::exception& e);

    TDBUpdateDate* dbUpdateDate_ = nullptr;
    std::unique_ptr<TLogBuffer> logBuffer_;
    TQueryHandle logQueryHandle_;
    TQueryHandle userContextHandle_;
    TQueryPtr logQuery_;
    bool logLockHeld_ = false;
    TVorLakTCPClient tcpClient_;
    // Written on the service thread under connLock_, read there freely and
    // elsewhere under connLock_.
    std::unique_ptr<TCoreConnection> conn_;
    mutable std::mutex connLock_;
    std::unique_ptr<TSysObjectList> objectList_;
    std::atomic<TSysService*> serviceObject_{nullptr};

    uint32_t lastDBAttempt_ = 0;
    // The last refused set-up of the core connection and when it was (service
    // thread only); the error is empty once a set-up succeeds.
    uint32_t coreSetUpTick_ = 0;
    std::string lastCoreSetUpError_;
    bool dbFailed_ = false;
    std::string lastDBError_;      // DBLock
    std::string lastWorkError_;
    int32_t workErrorRepeat_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> stoppedByFatalError_{false};
    std::atomic<uint64_t> broadcastFailures_{0};
    std::atomic<std::thread::id> serviceThread_{};  // the thread that runs Run
    TVorCommandInfo commandInfo_ = 0;

    std::mutex guardLock_;  // a leaf: guards the three below
    std::condition_variable guardCv_;
    bool running_ = false;     // Run is between its start and the end of its stop sequence
    bool guardArmed_ = false;  // once per Run
    std::thread guard_;
    std::atomic<bool> stopCut_{false};  // the guard has cut the database at this Run's stop
};

}  // namespace vorlak
