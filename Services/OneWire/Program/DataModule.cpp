/*
 * Connects the service client's callbacks to the 1-Wire handlers and owns the database, the cron
 * scheduler and the periodic tasks thread. On a core connect or disconnect the tasks thread is
 * paused and every controller thread is stopped; once the object list has loaded, the enabled
 * controllers' threads start and the tasks thread resumes, and that thread then ticks the
 * scheduler. Objects are built from the core's buffer plus their database row, and saves write
 * back through the VW_OW_* views under DBLock. Before a stop, counter pulses that were read but
 * not yet stored are written through StoreReading.
 */
#include "OneWire/Program/DataModule.h"

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Foundation/SysObjectSetters.h"
#include "Platform/SvcLog.h"

namespace vorlak {

// UPDATE OR INSERT ... MATCHING (ID) writes the row whether or not the id already exists; the
// value list in SaveController follows these ten parameters in the same order.
const char* const TDataModule1::kStoreControllerSQL =
    "UPDATE OR INSERT INTO   VW_OW_CONTROLLERS (ID, NAME, ENABLED, DESCRIPTION, COM_TYPE, COM_ADDRESS, COM_TIMEOUT, "
    "COM_PASSWORD, ENCRYPTION, ENCRYPTION_KEY) VALUES   (:ID, :NAME, :ENABLED, :DESCRIPTION, :COM_TYPE, "
    ":COM_ADDRESS, :COM_TIMEOUT, :COM_PASSWORD, :ENCRYPTION, :ENCRYPTION_KEY) MATCHING   (ID)";
// Used only for olaDeleted in SaveController.
const char* const TDataModule1::kDeleteControllerSQL = "DELETE FROM VW_OW_CONTROLLERS WHERE ID = :ID";
// Fifteen parameters; the value list in SaveNode follows the same order, so a column added here
// must be added there at the same position.
const char* const TDataModule1::kStoreNodeSQL =
    "UPDATE OR INSERT INTO   VW_OW_NODES (ID, NAME, ENABLED, DESCRIPTION, CONTROLLER_ID, ROM,   VALUE_MIN, "
    "VALUE_MAX, ALARM, UNIT, POLLING_INTERVAL, LOG_MODE,   THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT) VALUES   (:ID, "
    ":NAME, :ENABLED, :DESCRIPTION, :CONTROLLER_ID, :ROM,   :VALUE_MIN, :VALUE_MAX, :ALARM, :UNIT, "
    ":POLLING_INTERVAL, :LOG_MODE,   :THRESHOLD, :LOG_SCHEDULE, :TRIGGER_LIMIT) MATCHING   (ID)";
const char* const TDataModule1::kDeleteNodeSQL = "DELETE FROM VW_OW_NODES WHERE ID = :ID";

namespace {
// The cached row-read queries that object creation uses; freed after each single create, or once
// in ServiceClientListLoaded after a whole list load.
const char* const kLoadGroup = "grp_load_objects";
}

// The globals OwLogEvent and Scheduler are set before the tasks thread whose only task ticks them.
// Commands stay refused (AcceptingCommands false) until the first ServiceClientWork.
TDataModule1::TDataModule1(TSetup& setup, TServiceHostConfig& service, TServiceControl* control)
    : setup_(setup), service_(service), control_(control) {
    dbDatabase.Name = "DataModule1.dbDatabase";
    SetDefaultDatabase(&dbDatabase);
    DBUpdateDate.AllowedUser = "SYSDBA";
    DBUpdateDate.SetLastKnownDBVersion(EncodeDate(2025, 6, 22));

    // Every 1-Wire object writes its event-log rows through this global; the destructor clears it
    // before this object is gone.
    OwLogEvent = [this](int32_t parent, uint16_t code, const Variant& id, const std::string& text) {
        LogOwEvent(parent, code, id, text);
    };
    // Created here and deleted in the destructor under DBLock, the same lock TickCronScheduler
    // holds while ticking it.
    Scheduler = new TCronScheduler();
    TasksThread = std::make_unique<TVLThread>("Periodic tasks");
    TasksThread->OnText = [this](const std::string& t) { HandleDebugMsg(t); };
    TasksThread->Interval = 1000;
    // Runs TickCronScheduler once per tasks-thread interval, on that thread.
    TasksThread->AddTask("CronScheduler", false, false, [this] { TickCronScheduler(); });

    TServiceClient& c = ServiceClient;
    c.ServiceID = sidOneWire;
    c.ServiceLanguage = "lt";
    c.Database = &dbDatabase;
    c.SetDBUpdateDate(&DBUpdateDate);
    c.AcceptingCommands = false;
    c.OnWork = [this] { ServiceClientWork(); };
    c.OnRegisterCommands = [this] { ServiceClientRegisterCommands(); };
    c.OnGetCommandInfo = [this](pVorCommand cmd, TVorCommandInfo& info) { ServiceClientGetCommandInfo(cmd, info); };
    c.OnProcessMessages = [this] { ServiceClientProcessMessages(); };
    c.OnBeforeStop = [this] { ServiceClientBeforeStop(); };
    c.OnGetServiceConfig = [this](TSysService* so) { ServiceClientGetServiceConfig(so); };
    c.OnConnected = [this] { ServiceClientConnected(); };
    c.OnDisconnected = [this](const std::exception*) { ServiceClientDisconnected(); };
    c.OnDBConnected = [this] { ServiceClientDBConnected(); };
    c.OnDBLostConnect = [this] { ServiceClientDBLostConnect(); };
    c.OnObjectCreate = [this](TBufferProtocol& b, TGeneralSysObject* probe) {
        return ServiceClientObjectCreate(b, probe);
    };
    c.OnListLoaded = [this] { ServiceClientListLoaded(); };
    c.OnObjectSave = [this](TCustomSysObject* o, TObjectAction a) { ServiceClientObjectSave(o, a); };
    c.OnObjectUpdated = [this](TCustomSysObject* o, TObjectAction a, bool& send) {
        ServiceClientObjectUpdated(o, a, send);
    };
    c.OnObjectStatus = [this](TCustomSysObject* o, bool& send) { ServiceClientObjectStatus(o, send); };
    c.OnSvcLogInfo = [](const std::string& t) { OnSvcLogInfo(t); };
    c.OnSvcLogWarning = [](const std::string& t) { OnSvcLogWarning(t); };
    c.OnSvcLogError = [this](const std::string& t) { ServiceClientSvcLogError(t); };
    // A stop ends the core waits also while the service thread is held up
    // behind another thread's wait for the core, and the waits for the
    // adapters: a search of a silent adapter on the service thread would
    // otherwise hold the stop for a whole read time-out.
    if (control_)
        control_->SetOnTerminate([this] {
            ServiceClient.Stop();
            TServerController::AbortAllIO();
        });
}

// Order matters: the terminate hook is removed first so a late stop cannot call into this object,
// and the tasks thread is stopped before Scheduler is deleted so no tick runs on a freed
// scheduler.
TDataModule1::~TDataModule1() {
    if (control_) control_->SetOnTerminate({});
    TasksThread->Stop();
    TasksThread.reset();
    OwLogEvent = nullptr;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        // Nulled under DBLock, so a TickCronScheduler that still got the lock sees null and skips
        // the tick.
        delete Scheduler;
        Scheduler = nullptr;
    }
    // Clears the default database only if it still points at this module's own database.
    if (DefaultDatabase == &dbDatabase) SetDefaultDatabase(nullptr);
}

// Blocks inside ServiceClient.Run until the client stops. The database name is address, port and
// file: "srv", 3050 and "ow" give "srv/3050:ow".
void TDataModule1::RunService() {
    dbDatabase.ConnectParams = {"user_name=" + setup_.DBUserName, "password=" + setup_.DBPassword,
                                "lc_ctype=WIN1257"};
    dbDatabase.LibraryName = FirebirdClientLibrary();
    dbDatabase.SQLDialect = 3;
    dbDatabase.DBName = setup_.DBServerAddress + "/" + std::to_string(setup_.DBPort) + ":" + setup_.DBName;
    DebugOut("Service starting..");
    ServiceClient.CoreAddress = setup_.CoreAddress;
    ServiceClient.CorePort = uint16_t(setup_.CorePort);
    ServiceClient.CorePassword = setup_.CorePassword;
    ServiceClient.Run();
    // The error exit code is set only when the stop came from a fatal error; an ordinary stop
    // leaves the exit code as it is.
    if (control_ && ServiceClient.StoppedByFatalError()) control_->SetExitCode(kExitStoppedByError);
    DebugOut("Service stopping..");
    ServiceClient.AcceptingCommands = false;
}

// Called from the client's message processing; turns the host's termination request into a client
// stop.
void TDataModule1::ServiceClientProcessMessages() {
    if (control_ && control_->Terminated()) ServiceClient.Stop();
}

void TDataModule1::ServiceClientSvcLogError(const std::string& text) {
    DebugOut("SvcLogError: " + text);
    OnSvcLogError(text);
}

// Text from the tasks thread goes both to the debug output and to the service error log.
void TDataModule1::HandleDebugMsg(const std::string& text) {
    DebugOut(text);
    OnSvcLogError(text);
}

// The count check skips the list lock when nothing is queued. Ids taken from the queue but no
// longer in the list, or not 1-Wire objects, are dropped without a notification.
void TDataModule1::DeliverQueuedStatus() {
    if (QueuedStatusCount() == 0) return;
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::vector<int32_t> ids = TakeQueuedStatus();
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    for (int32_t id : ids) {
        TCustomSysObject* o = nullptr;
        if (list->FindById(id, o) && o && dynamic_cast<TOwObject*>(o)) list->NotifyStatus(o);
    }
}

// Builds the service status from the enabled controllers only. A controller with nodes offline
// (fault) outranks a controller that is not detected (error). For example, one undetected
// controller plus another with csNodesOffline gives ssFault.
void TDataModule1::ServiceClientWork() {
    ServiceClient.AcceptingCommands = true;
    DeliverQueuedStatus();
    bool trouble = false, offline = false;
    if (TSysObjectList* list = ServiceClient.ObjectList()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        int32_t i = 0;
        TServerController* c = nullptr;
        while (list->FindNext(i, c)) {
            if (!c->IsEnabled()) continue;
            int32_t flags = c->StatusFlags();
            if (!(flags & csDetected)) offline = true;
            if (flags & csNodesOffline) trouble = true;
        }
    }
    if (trouble)
        ServiceClient.SetServiceStatus(Ansi("gedimas"), ssFault, "One or more controllers have trouble condition");
    else if (offline)
        ServiceClient.SetServiceStatus(Ansi("klaida"), ssError, "One or more controllers are offline");
    else
        ServiceClient.SetServiceStatus(Ansi("prisijungta"), ssConnected, std::string());
}

// Search is the only command this service registers.
void TDataModule1::ServiceClientRegisterCommands() {
    ServiceClient.RegisterCommand("Search", [this](pVorCommand c) { HandleSearch(c); });
}

void TDataModule1::ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info) {
    info = command->Name == "SetSysObject";
}

// Order matters: pausing the tasks thread stops scheduled saves, and stopping the controllers ends
// the polls that read and clear counters. Only after both are stopped can no new carried pulses
// appear while StoreCarriedCounts collects them.
void TDataModule1::ServiceClientBeforeStop() {
    TasksThread->Pause();
    StopControllers();
    StoreCarriedCounts();
}

// Merges the counts left by freed nodes with each live node's carried counts, keyed by node id.
// Example: node 7 left (5, 2) and the live node 7 carries (3, 1), so one row stores 8 on A with 3
// as the second value. TakeCarried is only safe here because the controller threads are already
// stopped.
void TDataModule1::StoreCarriedCounts() {
    std::map<int32_t, std::pair<int64_t, int64_t>> counts = TakeAllLeftCounts();
    if (TSysObjectList* list = ServiceClient.ObjectList()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        int32_t i = 0;
        TServerNode* n = nullptr;
        while (list->FindNext(i, n)) {
            auto [a, b] = n->TakeCarried();
            // Zero pairs are skipped so they add no map entries.
            if (a == 0 && b == 0) continue;
            counts[n->Id()].first += a;
            counts[n->Id()].second += b;
        }
    }
    // A database connection lost before or during these stores is connected
    // once more for them (a stopping service does not connect again on its
    // own), unless the stop guard has cut it.
    bool reconnectTried = false;
    for (const auto& [id, ab] : counts) {
        const auto [a, b] = ab;
        if (a == 0 && b == 0) continue;
        std::string why = "no row is stored without a count on counter A";
        bool stored = false;
        // A count with zero on counter A is never stored and keeps the default reason. On a
        // failure, the loop breaks if the connection still checks as up (the failure is not a lost
        // connection) or if a reconnect was already spent. Only one reconnect is tried per stop,
        // so once it has been used, every later failing id breaks at once.
        while (a != 0 && !stored) {
            try {
                // Not scheduled (0); A is the value and B goes as the second row.
                StoreReading(id, 0, true, b, double(a));
                stored = true;
            } catch (const std::exception& e) {
                why = e.what();
                if (reconnectTried || ServiceClient.CheckDBConnection(false)) break;
                reconnectTried = true;
                if (!ServiceClient.CheckDBConnection(true, true)) break;
            }
        }
        if (stored) continue;
        // Both counts were already taken from the nodes and from the left-count map, so this log
        // line is their only remaining record.
        ServiceClientSvcLogError(Format("Counter pulses of node %d could not be stored at the stop: %lld on counter A, "
                                        "%lld on counter B (%s)",
                                        id, static_cast<long long>(a), static_cast<long long>(b), why.c_str()));
    }
}

// The identity and status are set inside one update run. The database version is read from the
// settings (0 when absent). The config buffer is then rebuilt as exactly two doubles: build date
// first, then database version.
void TDataModule1::ServiceClientGetServiceConfig(TSysService* so) {
    RunUpdate(*so, [&] {
        SetServiceIdentity(*so, sidOneWire, service_.DisplayName, service_.Description, kOneWireBuildDate);
        so->SetStatus(Ansi("prisijungta"), ssConnected, std::string());
    });
    DBSettingsRun(false, [this] { DBVersion = DBSettingsReadDate(sidOneWire, "Database version", 0); });
    so->ServiceConfig().Clear();
    so->ServiceConfig().WriteDouble(kOneWireBuildDate);
    so->ServiceConfig().WriteDouble(DBVersion);
}

void TDataModule1::ServiceClientConnected() {
    // A load that failed after the threads started left them running: stop them
    // before this load frees the objects.
    TasksThread->Pause();
    StopControllers();
}

void TDataModule1::ServiceClientDisconnected() {
    DebugOut("ServiceClientDisconnected: pausing tasks thread");
    TasksThread->Pause();
    DebugOut("ServiceClientDisconnected: stopping channels");
    StopControllers();
}

// PollingEvent follows the database connection: set on connect, reset on loss;
// ServiceClientListLoaded also sets it when the connection is up.
void TDataModule1::ServiceClientDBConnected() { PollingEvent.SetEvent(); }
void TDataModule1::ServiceClientDBLostConnect() { PollingEvent.ResetEvent(); }

// Holds searchLock_, which HandleSearch also holds, so a controller is never stopped in the middle
// of a search. Thread handles are taken as shared pointers under the list lock, so they stay valid
// while being joined with that lock released.
void TDataModule1::StopControllers() {
    std::lock_guard<std::mutex> search(searchLock_);
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::vector<std::shared_ptr<TControllerThread>> threads;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        int32_t i = 0;
        TServerController* c = nullptr;
        while (list->FindNext(i, c)) {
            if (auto t = c->ThreadHandle()) {
                t->Terminate();
                threads.push_back(std::move(t));
            }
        }
    }
    // Each thread was told to terminate before this wake, so a thread woken here finds its
    // terminate request already set.
    PollingEvent.Wake();
    // Joined outside the list lock; a controller freed meanwhile joins the same thread.
    for (auto& t : threads) t->Join();
    // Only the handles of the threads joined here are dropped: a thread that
    // another thread started meanwhile is not joined under the list lock.
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    int32_t i = 0;
    TServerController* c = nullptr;
    while (list->FindNext(i, c))
        for (auto& t : threads) c->DropThread(t);
}

// DBLock is held around Tick because ScheduledSave runs inside it with that lock held, and the
// destructor deletes Scheduler under the same lock.
void TDataModule1::TickCronScheduler() {
    if (ScheduledNodeCount() == 0) return;  // no lock while no node has a plan
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    if (Scheduler) Scheduler->Tick();
}

void TDataModule1::LogOwEvent(int32_t parentId, uint16_t code, const Variant& objectId, const std::string& text) {
    ServiceClient.LogEvent(Variant::Null(), Variant::Null(), -1, 0, code, objectId, Variant(parentId), text);
}

// Throws a bug-check error for id -1, for no object list, for an unknown id and for an object that
// is not a controller. The pointer is returned after the list lock has been released.
TServerController* TDataModule1::FindController(int32_t id) {
    if (id == -1) throw EBugCheckError::Plain(Format("Controller id %d not found!", id));
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) throw EBugCheckError::Plain(Format("Controller id %d not found!", id));
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TCustomSysObject* o = nullptr;
    if (!list->FindById(id, o) || !o) throw EBugCheckError::Plain(Format("Controller id %d not found!", id));
    auto* c = dynamic_cast<TServerController*>(o);
    if (!c) throw EBugCheckError::Plain(Format("Object %d is not a controller!", id));
    return c;
}

// The parameters are read in order: controller id, then new-only. The reply is true, the size and
// the found bytes, or just false.
void TDataModule1::HandleSearch(pVorCommand command) {
    ServiceClient.CheckAcceptingCommands();
    TBufferProtocol& p = command->Params;
    int32_t id = p.ReadInteger();
    bool newOnly = p.ReadBoolean();
    // Held for the whole search: controllers are stopped and freed only after it.
    std::lock_guard<std::mutex> search(searchLock_);
    TServerController* c = FindController(id);
    TBufferProtocol found(32);
    if (c->Search(found, newOnly)) {
        command->Reply.WriteBoolean(true);
        command->Reply.WriteInteger(found.GetSize());
        command->Reply.WriteBytes(found.View());
    } else {
        command->Reply.WriteBoolean(false);
    }
}

// ---- objects ------------------------------------------------------------------------------

TCustomSysObject* TDataModule1::ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* probe) {
    // Objects of other services return null. During a list load, a controller or node whose
    // database row is missing is dropped (null result); outside a load it is kept even without a
    // row.
    if (probe->OwnerServiceID() != sidOneWire) return nullptr;
    TSysObjectList* list = ServiceClient.ObjectList();
    bool loading = list && list->Loading();
    TCustomSysObject* result = nullptr;
    try {
        if (probe->TypeName() == TOwController::kClassTypeName) {
            auto c = TCustomSysObject::CreateLocalStatus<TServerController>();
            c->LoadFromBuffer(buffer);
            if (c->LoadFromDB(ControllerQueryHandle) || !loading) result = c.release();
        } else if (probe->TypeName() == TOwNode::kClassTypeName) {
            auto n = TCustomSysObject::CreateLocalStatus<TServerNode>();
            n->LoadFromBuffer(buffer);
            if (n->LoadFromDB(NodeQueryHandle) || !loading) result = n.release();
        }
    } catch (const std::exception& e) {
        // One bad object or row costs only that object; the rest of the list
        // loads. A lost database is no fault of the object: the whole load
        // fails, and the next login loads every object again.
        if (!loading || DatabaseLost(e)) {
            // The load group's prepared queries are freed before the rethrow, so a failed create
            // or lost connection leaves none of them behind.
            FreeQueries(kLoadGroup);
            throw;
        }
        ServiceClientSvcLogError(Format("%s %d was not loaded: %s", probe->TypeName().c_str(), probe->Id(), e.what()));
        return nullptr;
    }
    // During a load the group stays prepared for the next object and is freed once in
    // ServiceClientListLoaded.
    if (!loading) FreeQueries(kLoadGroup);
    return result;
}

// Only database errors are checked against the connection, and that check runs under DBLock.
bool TDataModule1::DatabaseLost(const std::exception& e) {
    if (!dynamic_cast<const EDatabaseError*>(&e)) return false;
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    return DatabaseConnectionLost(e, &dbDatabase);
}

// Frees the load queries, removes orphan nodes and starts the enabled controllers' threads, all
// under the list lock. The polling event is set only when the database connection checks as up,
// and the tasks thread resumes last.
void TDataModule1::ServiceClientListLoaded() {
    FreeQueries(kLoadGroup);
    TSysObjectList* list = ServiceClient.ObjectList();
    if (list) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        DeleteOrphanNodes(*list);
        int32_t i = 0;
        TServerController* c = nullptr;
        while (list->FindNext(i, c))
            if (c->IsEnabled()) c->StartThread();
        if (ServiceClient.CheckDBConnection(false)) PollingEvent.SetEvent();
    }
    DebugOut("Resuming tasks thread");
    TasksThread->Resume();
}

namespace {

// Starts a transaction if none is active, executes and commits. On any failure it rolls back,
// swallowing a rollback error so the first error is the one rethrown, frees the query and
// rethrows. Callers hold DBLock.
void RunWrite(const char* sql, const std::vector<Variant>& values) {
    TQueryPtr q = PrepareWriteQuery(sql);
    TTransactionPtr tr = q->Transaction();
    try {
        if (tr && !tr->Active()) tr->StartTransaction();
        q->ExecWP(values);
        CommitTransaction(tr);
    } catch (...) {
        try {
            RollbackTransaction(tr);
        } catch (...) {
        }
        FreeQuery(q, true);
        throw;
    }
    FreeQuery(q, true);
}

// Wraps the value as a varSmallint variant, which the SQL writes use for flags, modes and
// time-outs.
Variant Smallint(int64_t v) { return Variant::Of(varSmallint, v); }

}  // namespace

// Added and changed both go through the update-or-insert; deleted removes the row; any other
// action writes nothing. An empty description and an empty encryption key are written as Null.
void TDataModule1::SaveController(TServerController* c, TObjectAction action) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    if (action == oaChanged || action == olaAdded) {
        RunWrite(kStoreControllerSQL,
                 {Variant(c->Id()), Variant(c->Name()), Smallint(c->Enabled() ? 1 : 0),
                  c->Description().IsEmpty() ? Variant::Null() : c->Description(), Variant(c->ComType()),
                  Variant(c->ComAddress()), Smallint(c->ComTimeout()), Variant(c->ComPassword()),
                  Smallint(c->Encryption() ? 1 : 0), NullIfEmpty(c->EncryptionKey())});
    } else if (action == olaDeleted) {
        RunWrite(kDeleteControllerSQL, {Variant(c->Id())});
    }
}

// Same rules as SaveController: flags become 0/1 smallints, the polling interval is written as
// int32, and an empty log schedule is written as Null.
void TDataModule1::SaveNode(TServerNode* n, TObjectAction action) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    if (action == oaChanged || action == olaAdded) {
        RunWrite(kStoreNodeSQL,
                 {Variant(n->Id()), Variant(n->Name()), Smallint(n->Enabled() ? 1 : 0),
                  n->Description().IsEmpty() ? Variant::Null() : n->Description(), Variant(n->ControllerId()),
                  Variant(n->Rom()), n->ValueMin(), n->ValueMax(), Smallint(n->Alarm() ? 1 : 0), Variant(n->Unit()),
                  Variant(int32_t(n->PollingInterval())), Smallint(n->LogMode()), Variant(n->Threshold()),
                  NullIfEmpty(n->LogSchedule()), n->TriggerLimit()});
    } else if (action == olaDeleted) {
        RunWrite(kDeleteNodeSQL, {Variant(n->Id())});
    }
}

// The row is written first; an event-log line follows only for a 1-Wire object saved while a
// command is running, and only for changed, added or deleted, credited to that command's user.
void TDataModule1::ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action) {
    if (auto* n = dynamic_cast<TServerNode*>(object))
        SaveNode(n, action);
    else if (auto* c = dynamic_cast<TServerController*>(object))
        SaveController(c, action);
    if (!dynamic_cast<TOwObject*>(object)) return;
    pVorCommand cmd = ServiceClient.CurrentCommand();
    if (!cmd) return;
    const char* format = nullptr;
    if (action == oaChanged)
        format = "%s \"%s\" pakeista";
    else if (action == olaAdded)
        format = "%s \"%s\" pridėta";
    else if (action == olaDeleted)
        format = "%s \"%s\" ištrinta";
    if (!format) return;
    std::string text = Format(Ansi(format).c_str(), object->DisplayTypeName().c_str(), object->Name().c_str());
    ServiceClient.LogObjectEvent(evMessage, Variant(object->Id()), cmd->UserId, text);
}

// Status is sent only for 1-Wire objects. A controller that is added or changed starts its thread
// when enabled, and otherwise, like a deleted one, has its thread stopped.
void TDataModule1::ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send) {
    send = dynamic_cast<TOwObject*>(object) != nullptr;
    auto* c = dynamic_cast<TServerController*>(object);
    if (!c) return;
    if ((action == oaChanged || action == olaAdded) && c->IsEnabled())
        c->StartThread();
    else if (action == oaChanged || action == olaAdded || action == olaDeleted)
        c->StopThread(true);
}

// Only 1-Wire objects get their status sent; any other object is left unsent.
void TDataModule1::ServiceClientObjectStatus(TCustomSysObject* object, bool& send) {
    send = dynamic_cast<TOwObject*>(object) != nullptr;
}

}  // namespace vorlak
