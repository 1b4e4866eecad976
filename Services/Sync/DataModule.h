// The synchronization service's data module: the database, the version
// check, the service client with its object callbacks, the sync systems'
// storage, the service configuration with the colour table, the core
// commands "Perform" and "Config" and the synchronization cycle.
//
// Threads and ownership:
//  - the service thread runs RunService, OnWork (the cycle), the core
//    commands, the object callbacks of saved changes and OnBeforeStop; it
//    owns outcomes_, pending_ (what the synchronizations still have to
//    bring to the core) and the log buffer;
//  - the core polling thread runs the login (ServiceClientConnected), the
//    object load (factory, LoadSyncSystem, ServiceClientGetServiceConfig,
//    ServiceClientListLoaded) and the debug hooks;
//  - the stop watcher thread only calls StopSignal.Stop().
//  Sync systems live in the object list and are used only under its lock;
//  their connection (TSyncLink) is held by a shared pointer, so a
//  conversation goes on without the lock and a reload or a delete of the
//  object meanwhile frees nothing it uses. After every wait the system is
//  looked up again by id.
//
// The systems the factory makes are entered in SyncSystems (the index the
// cycle's pass walks instead of the whole list); they leave it when they
// are destroyed.
//
// Lock order (outermost first): the object-list lock, DBLock, then the
// short locks: the configuration text, the stop signal, the log buffer's
// queue, the sync-system index. No network wait and no pause is taken
// while the object-list lock or DBLock is held.
//
// What a synchronization brings back reaches the core in the order the
// synchronizations ended, each one's changes before its log records. A
// change list is applied only under the object-list lock with the service
// online: going offline takes that lock as well, so no change is made
// whose "SysObjectConfig" is skipped for want of a login (an event the
// failing core connection drops from its queue is lost like any other).
// A list that finds the service offline is kept unapplied (with the
// records after it) and applied after the next login, before any new
// conversation, to the list that login reloaded. Records are handed over
// only while the core connection is logged in, pinned to that connection,
// and kept otherwise; never into the queue of a login still under way.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "Database/FBDatabase.h"
#include "Platform/ServiceHost.h"
#include "Sync/SetupWindow.h"
#include "Sync/Synchronizer.h"

namespace vorlak {

constexpr TDateTime kSyncBuildDate = 46080.0845334028;

// Event-log codes of the synchronizations.
constexpr uint16_t evSyncStarted = 300;
constexpr uint16_t evSyncCompleted = 301;
constexpr uint16_t evSyncCompletedWithErrors = 302;
constexpr uint16_t evSyncFailed = 303;

// The latest outcome of an enabled system, for the service status.
enum class TSyncOutcome : uint8_t { Completed, CompletedWithErrors, Failed };

class TDataModule1 {
public:
    // setup may be null (tests set the components directly); control may be null.
    TDataModule1(TCustomSetup* setup, TServiceHostConfig& service, TServiceControl* control);
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    TDatabase dbDatabase;
    TDBUpdateDate DBUpdateDate;
    // Declared before the service client, so it outlives the object list.
    TSyncSystemIndex SyncSystems;
    TServiceClient ServiceClient;
    TSyncStop StopSignal;
    // The configuration text of the current core login, for the clients.
    TSyncConfigText SettingsText;
    TSyncTimeouts Timeouts;
    bool DebugHooks = false;

    std::atomic<bool> ConfigChanged{false};
    TQueryHandle SyncQueryHandle;
    std::atomic<TDateTime> DBVersion{0};

    void RunService();
    // Stops the service from any thread: every wait ends.
    void RequestStop();

    // ---- handlers bound to the service client ----
    void ServiceClientProcessMessages();
    void ServiceClientRegisterCommands();
    void ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info);
    void ServiceClientConnected();
    void ServiceClientWork();
    void ServiceClientBeforeStop();
    TCustomSysObject* ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* test);
    void ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action);
    void ServiceClientListLoaded();
    void ServiceClientObjectStatus(TCustomSysObject* object, bool& send);
    void ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send);
    void ServiceClientGetServiceConfig(TSysService* serviceObject);

    // ---- core commands ----
    void HandlePerform(pVorCommand command);
    void HandleConfig(pVorCommand command);

    // ---- synchronization ----
    // One synchronization of the system when it is due; the list lock is
    // taken only between the network steps.
    void Synchronize(int32_t id);
    // Applies the list actions a client returned (departments and sync
    // systems only; refused ones are logged and skipped) and empties buffer,
    // when the service is online; false, buffer untouched, when it is not.
    bool ApplyChanges(TBufferProtocol& buffer);

    // ---- storage and configuration ----
    void LoadSyncSystem(TServerSyncSystem* object);
    void BuildServiceConfig(bool notify);
    void WriteSyncColors(TBufferProtocol& buffer);

    static const char* const kReadSQL;
    static const char* const kStoreSQL;
    static const char* const kDeleteSQL;

    // Synchronizations whose changes or records have not reached the core yet.
    size_t PendingDeliveries() const { return pending_.size(); }

private:
    // What one synchronization still has to bring to the core.
    struct TDelivery {
        uint64_t Serial = 0;
        int32_t SystemId = 0;
        std::unique_ptr<TBufferProtocol> Changes;  // null once applied
        std::unique_ptr<TServiceLogRecords> Records;
    };

    TServerSyncSystem* FindSync(int32_t id);
    // Brings the kept synchronizations to the core in order, each one's
    // changes, then its records; stops at the first that cannot go yet. A
    // change list that fails to apply is dropped (its records still go):
    // for the synchronization 'current' its error goes to currentFailure,
    // for an earlier one it is reported as a warning. True when none is left.
    bool DeliverPending(uint64_t current, std::string* currentFailure);
    // The connection count of the core connection while it is logged in; 0 when it is not.
    uint64_t OnlineCoreSession();
    void UpdateServiceStatus(const std::vector<int32_t>& enabled);
    void Warn(const std::string& text);

    TCustomSetup* setup_;
    TServiceHostConfig& service_;
    TServiceControl* control_;
    std::map<int32_t, TSyncOutcome> outcomes_;
    std::deque<TDelivery> pending_;
    uint64_t deliverySerial_ = 0;
    std::atomic<uint32_t> commandStartTick_{0};
    std::atomic<bool> watcherQuit_{false};
    std::thread watcher_;
};

// Applies the list actions a synchronization client returned to list:
// departments (owner 0, "Department") and sync systems (owner 3, "System")
// that are new or already of that class; never own (the service object).
// Refused actions are reported through warn and skipped; an unknown action
// byte or a broken form ends the apply with an error. Empties buffer.
void ApplyClientChanges(TSysObjectList& list, TBufferProtocol& buffer, const TCustomSysObject* own,
                        const std::function<void(const std::string&)>& warn);
// The ids of the list's enabled sync systems, and of those that are due
// and may connect now, in list order (under the list lock). Only the
// systems entered in index are looked at: every sync system of the list
// must be entered there.
void ScanSyncSystems(TSysObjectList& list, const TSyncSystemIndex& index, std::vector<int32_t>& enabled,
                     std::vector<int32_t>& due);
// A colour Variant as a 32-bit value; false for what is no whole number in range.
bool SyncColorValue(const Variant& value, int32_t& out);
// [Int32 n][n x (Int32 id, Int32 colour)] of the list's sync systems that
// have a colour, in list order; odd colours are reported and left out. The
// position ends just after the count. Gives n.
int32_t WriteSyncColorTable(TSysObjectList* list, TBufferProtocol& buffer,
                            const std::function<void(const std::string&)>& warn);

// The program's entry: the service host with the settings menu and the service body.
int VorSyncMain(int argc, char** argv);

}  // namespace vorlak
