// The 1-Wire service's data module: the database, the version check and the
// service client wired to the 1-Wire objects; the periodic task thread that
// ticks the cron scheduler; the polling event that passes the database state
// to the controller threads; the core command "Search"; the service's own
// service object and status; the event-log rows of the 1-Wire objects.
//
// Threads: the service thread (run loop, OnWork, "Search", "SetSysObject"
// changes, the stop), the core polling thread (login, object load, the
// disconnect report), one polling thread per enabled controller, and the
// periodic task thread "Periodic tasks" (cron tick).
//
// Lock order of this program (outermost first; never take one to the left
// while holding one to the right):
//   SearchLock -> object-list lock -> a controller's node-list lock
//     -> DBLock -> a node's or controller's data lock -> TCP-client lock
//     -> queue locks (log buffer, status queue, global 1-Wire lists,
//        counter counts left by freed nodes)
// and, taken alone around a copy or a flag: a controller's thread-handle,
// channel-pointer and I/O-abort locks, and a polling thread's own lock; the
// list of live controllers (the stop request's abort of all their I/O) is
// taken alone too, with only the channel-pointer and I/O-abort locks under it.
// with these rules:
//   - polling threads never take the object-list lock: the status changes
//     they make are queued and passed to the list by the service thread in
//     OnWork (DeliverQueuedStatus);
//   - nobody joins or pauses a polling thread while holding a node-list
//     lock or DBLock, and StopControllers joins outside the object-list lock
//     (telling a thread to terminate also aborts its channel's waits, which
//     takes only the leaf locks above, so it may happen under any lock);
//   - a data lock is held only to copy or assign fields and around a status
//     change (which only queues and writes a log row);
//   - rows are read under DBLock and applied to the objects after it is released;
//   - the cron tick (DBLock held) takes only data locks, never a node-list lock;
//   - the scheduler's event list changes only under DBLock.
// Ownership: the object list owns the controllers and nodes; a controller owns
// its channel, driver and polling thread; the module owns the task thread and
// the scheduler.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "Database/FBDatabase.h"
#include "OneWire/Objects/ServerController.h"
#include "OneWire/Program/SetupWindow.h"
#include "Platform/ServiceHost.h"
#include "vlThread.h"

namespace vorlak {

constexpr TDateTime kOneWireBuildDate = 46080.0845334028;

class TDataModule1 {
public:
    TDataModule1(TSetup& setup, TServiceHostConfig& service, TServiceControl* control);
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    TDatabase dbDatabase;
    TDBUpdateDate DBUpdateDate;
    TServiceClient ServiceClient;
    TQueryHandle ControllerQueryHandle;
    TQueryHandle NodeQueryHandle;
    TDateTime DBVersion = 0;  // core polling thread
    std::unique_ptr<TVLThread> TasksThread;

    void RunService();

    // ---- handlers bound to the service client ----
    void ServiceClientWork();
    void ServiceClientRegisterCommands();
    void ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info);
    void ServiceClientProcessMessages();
    void ServiceClientBeforeStop();
    void ServiceClientGetServiceConfig(TSysService* serviceObject);
    void ServiceClientConnected();
    void ServiceClientDisconnected();
    void ServiceClientDBConnected();
    void ServiceClientDBLostConnect();
    TCustomSysObject* ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* probe);
    void ServiceClientListLoaded();
    void ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action);
    void ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send);
    void ServiceClientObjectStatus(TCustomSysObject* object, bool& send);
    void ServiceClientSvcLogError(const std::string& text);

    // ---- operations ----
    void HandleSearch(pVorCommand command);
    // Caller holds no lock; the result stays valid while SearchLock is held.
    TServerController* FindController(int32_t id);
    void LogOwEvent(int32_t parentId, uint16_t code, const Variant& objectId, const std::string& text);
    void StopControllers();
    void TickCronScheduler();
    void HandleDebugMsg(const std::string& text);
    void SaveNode(TServerNode* node, TObjectAction action);
    void SaveController(TServerController* controller, TObjectAction action);
    // Passes the queued status changes of 1-Wire objects to the object list (service thread).
    void DeliverQueuedStatus();
    // Whether e is a database error that shows the connection gone (not a bad row). Takes DBLock.
    bool DatabaseLost(const std::exception& e);
    // At the stop, once no controller polls: one last try to store the
    // counter pulses that earlier stores could not hold; what still cannot be
    // stored is named in the service log (node, counts).
    void StoreCarriedCounts();

    static const char* const kStoreControllerSQL;
    static const char* const kDeleteControllerSQL;
    static const char* const kStoreNodeSQL;
    static const char* const kDeleteNodeSQL;

private:
    TSetup& setup_;
    TServiceHostConfig& service_;
    TServiceControl* control_;
    std::mutex searchLock_;  // SearchLock: a search against controllers being stopped and freed
};

int VorOneWireMain(int argc, char** argv);

}  // namespace vorlak
