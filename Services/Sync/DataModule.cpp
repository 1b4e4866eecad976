#include "Sync/DataModule.h"

#include <cmath>

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Platform/SvcLog.h"

namespace vorlak {

const char* const TDataModule1::kReadSQL =
    "SELECT   ID,   NAME,   ENABLED,   HOST,   PORT,   PASSWD,   INTERVAL,   DEPARTMENT_ID,   COLOR FROM   "
    "VW_SYNC_SYSTEMS WHERE   ID = :ID";
const char* const TDataModule1::kStoreSQL =
    "UPDATE OR INSERT INTO   VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD, DEPARTMENT_ID, "
    "COLOR) VALUES   (:ID, :NAME, :ENABLED, :HOST, :PORT, :INTERVAL, :PASSWD, :DEPARTMENT_ID, :COLOR) MATCHING   "
    "(ID)";
const char* const TDataModule1::kDeleteSQL = "DELETE FROM VW_SYNC_SYSTEMS WHERE ID = :ID";

namespace {
const char* const kLoadGroup = "grp_loadobj";

// An optional database value for a Variant field: Null and Empty go in as NULL.
Variant ColumnValue(const Variant& v) { return v.IsNullOrEmpty() ? Variant::Null() : v; }
}  // namespace

TDataModule1::TDataModule1(TCustomSetup* setup, TServiceHostConfig& service, TServiceControl* control)
    : setup_(setup), service_(service), control_(control) {
    dbDatabase.Name = "DataModule1.dbDatabase";
    SetDefaultDatabase(&dbDatabase);
    DBUpdateDate.SetLastKnownDBVersion(EncodeDate(2023, 11, 11));
    TServerSyncSystem::StopSignal = &StopSignal;

    TServiceClient& c = ServiceClient;
    c.ServiceID = sidSync;
    c.ServiceLanguage = "lt";
    c.Database = &dbDatabase;
    c.SetDBUpdateDate(&DBUpdateDate);
    c.AcceptingCommands = false;
    c.OnProcessMessages = [this] { ServiceClientProcessMessages(); };
    c.OnWork = [this] { ServiceClientWork(); };
    c.OnRegisterCommands = [this] { ServiceClientRegisterCommands(); };
    c.OnGetCommandInfo = [this](pVorCommand cmd, TVorCommandInfo& info) { ServiceClientGetCommandInfo(cmd, info); };
    c.OnConnected = [this] { ServiceClientConnected(); };
    c.OnBeforeStop = [this] { ServiceClientBeforeStop(); };
    c.OnSvcLogInfo = [](const std::string& t) { OnSvcLogInfo(t); };
    c.OnSvcLogWarning = [](const std::string& t) { OnSvcLogWarning(t); };
    c.OnSvcLogError = [](const std::string& t) { OnSvcLogError(t); };
    c.OnObjectCreate = [this](TBufferProtocol& b, TGeneralSysObject* t) { return ServiceClientObjectCreate(b, t); };
    c.OnObjectSave = [this](TCustomSysObject* o, TObjectAction a) { ServiceClientObjectSave(o, a); };
    c.OnObjectUpdated = [this](TCustomSysObject* o, TObjectAction a, bool& s) { ServiceClientObjectUpdated(o, a, s); };
    c.OnObjectStatus = [this](TCustomSysObject* o, bool& s) { ServiceClientObjectStatus(o, s); };
    c.OnListLoaded = [this] { ServiceClientListLoaded(); };
    c.OnGetServiceConfig = [this](TSysService* so) { ServiceClientGetServiceConfig(so); };

    if (control_) {
        watcher_ = std::thread([this] {
            SetThreadName("sync-stop");
            while (!watcherQuit_.load()) {
                if (control_->WaitTerminated(50)) {
                    StopSignal.Stop();
                    break;
                }
            }
        });
    }
}

TDataModule1::~TDataModule1() {
    watcherQuit_ = true;
    if (watcher_.joinable()) watcher_.join();
    if (TServerSyncSystem::StopSignal == &StopSignal) TServerSyncSystem::StopSignal = nullptr;
    if (DefaultDatabase == &dbDatabase) SetDefaultDatabase(nullptr);
}

void TDataModule1::RunService() {
    if (setup_) {
        dbDatabase.ConnectParams = {"user_name=" + setup_->DBUserName, "password=" + setup_->DBPassword,
                                    "lc_ctype=WIN1257"};
        dbDatabase.LibraryName = FirebirdClientLibrary();
        dbDatabase.SQLDialect = 3;
        dbDatabase.DBName = setup_->DBServerAddress + "/" + std::to_string(setup_->DBPort) + ":" + setup_->DBName;
        ServiceClient.CoreAddress = setup_->CoreAddress;
        ServiceClient.CorePort = uint16_t(setup_->CorePort);
        ServiceClient.CorePassword = setup_->CorePassword;
    }
    ServiceClient.Run();
}

void TDataModule1::RequestStop() {
    StopSignal.Stop();
    ServiceClient.Stop();
}

void TDataModule1::Warn(const std::string& text) {
    if (ServiceClient.OnSvcLogWarning) ServiceClient.OnSvcLogWarning(text);
}

// ---- run loop handlers ----------------------------------------------------------------------------

void TDataModule1::ServiceClientProcessMessages() {
    if ((control_ && control_->Terminated()) || StopSignal.Stopped()) RequestStop();
}

void TDataModule1::ServiceClientRegisterCommands() {
    ServiceClient.RegisterCommand("Perform", [this](pVorCommand c) { HandlePerform(c); });
    ServiceClient.RegisterCommand("Config", [this](pVorCommand c) { HandleConfig(c); });
    // Installed once, before the polling thread starts, so no thread ever sees them change.
    if (DebugHooks) {
        if (TCoreConnection* conn = ServiceClient.CoreConnection()) {
            conn->OnCommandStart = [this](const std::string& name) {
                commandStartTick_ = GetTickCount();
                HostPrint(TVerbosity::Normal, "Command to core: " + name);
            };
            conn->OnCommandEnd = [this] {
                HostPrint(TVerbosity::Normal, "Command time: " + std::to_string(TicksSince(commandStartTick_.load())));
            };
        }
    }
}

void TDataModule1::ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info) {
    info = command->Name == "SetSysObject";
}

void TDataModule1::ServiceClientConnected() {
    TVorlakMemoryStream stream;
    {
        std::lock_guard<std::mutex> g(ServiceClient.ConfigLock);
        ServiceClient.Config.SaveToStream(stream);
    }
    SettingsText.Set(stream.ToString());
}

TServerSyncSystem* TDataModule1::FindSync(int32_t id) {
    TSysObjectList* list = ServiceClient.ObjectList();
    TCustomSysObject* o = nullptr;
    if (!list || !list->FindById(id, o)) return nullptr;
    return dynamic_cast<TServerSyncSystem*>(o);
}

void TDataModule1::ServiceClientWork() {
    ServiceClient.AcceptingCommands = true;
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    DeliverPending(0, nullptr);

    std::vector<int32_t> enabled, due;
    ScanSyncSystems(*list, SyncSystems, enabled, due);
    for (int32_t id : due) {
        if (StopSignal.Stopped() || ServiceClient.Stopping()) break;
        Synchronize(id);
    }
    UpdateServiceStatus(enabled);
    if (ConfigChanged.exchange(false)) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        BuildServiceConfig(true);
    }
}

void ScanSyncSystems(TSysObjectList& list, const TSyncSystemIndex& index, std::vector<int32_t>& enabled,
                     std::vector<int32_t>& due) {
    enabled.clear();
    due.clear();
    std::lock_guard<TDebugCriticalSection> g(list.ListLock());
    const uint32_t now = TServerSyncSystem::Now();
    // The index is in id order, as the list is; a system is in the list exactly while its List() is this list.
    index.ForEach([&](TServerSyncSystem* s) {
        if (s->List() != &list || !s->Enabled()) return;
        enabled.push_back(s->Id());
        if (s->IsDue(now) && s->ConnectAllowed(s->SyncRequested, now)) due.push_back(s->Id());
    });
}

void TDataModule1::UpdateServiceStatus(const std::vector<int32_t>& enabled) {
    std::map<int32_t, TSyncOutcome> kept;
    bool failed = false, withErrors = false;
    for (int32_t id : enabled) {
        auto it = outcomes_.find(id);
        if (it == outcomes_.end()) continue;
        kept.insert(*it);
        failed = failed || it->second == TSyncOutcome::Failed;
        withErrors = withErrors || it->second == TSyncOutcome::CompletedWithErrors;
    }
    outcomes_.swap(kept);
    if (failed)
        ServiceClient.SetServiceStatus(Ansi("klaida"), ssError, std::string());
    else if (withErrors)
        ServiceClient.SetServiceStatus(Ansi("gedimas"), ssFault, std::string());
    else
        ServiceClient.SetServiceStatus(Ansi("prisijungta"), ssConnected, std::string());
}

bool TDataModule1::DeliverPending(uint64_t current, std::string* currentFailure) {
    while (!pending_.empty()) {
        TDelivery& d = pending_.front();
        if (d.Changes && d.Changes->GetSize() == 0) d.Changes.reset();
        if (d.Changes) {
            bool applied = true;
            try {
                applied = ApplyChanges(*d.Changes);
            } catch (const std::exception& e) {
                // What was applied stays; the rest of the list is dropped, it would only fail again.
                if (d.Serial == current && currentFailure)
                    *currentFailure = e.what();
                else
                    Warn(Format("Sync system %d: its kept changes could not be applied: %s", int(d.SystemId),
                                e.what()));
            }
            if (!applied) {
                if (d.Serial == current)
                    Warn(Format("Sync system %d: its changes are kept until the service is online again",
                                int(d.SystemId)));
                return false;
            }
            d.Changes.reset();
        }
        if (d.Records && d.Records->GetSize() > 0) {
            // The records go only on a connection that is logged in, and only on
            // that one: an event queued while a login is still under way is
            // dropped with the queue when that login fails.
            const uint64_t session = OnlineCoreSession();
            if (session == 0) {
                if (d.Serial == current)
                    Warn(std::string("Log records of a synchronization kept for a later send: ") +
                         Ansi("Neprisijungta!"));
                return false;
            }
            d.Records->RequiredSession = session;
            try {
                d.Records->Flush();
            } catch (const std::exception& e) {
                if (d.Serial == current)
                    Warn(std::string("Log records of a synchronization kept for a later send: ") + e.what());
                return false;
            }
        }
        pending_.pop_front();
    }
    return true;
}

uint64_t TDataModule1::OnlineCoreSession() {
    uint64_t session = 0;
    ServiceClient.WithCoreConnection([&](TCoreConnection& c) {
        // A new connection counts itself before it can be logged in: the same
        // count on both sides of the state read means the state is its own.
        const uint64_t before = c.Session();
        if (c.IsOnline() && c.Session() == before) session = before;
    });
    return session;
}

void TDataModule1::Synchronize(int32_t id) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    TSyncLinkParams params;
    std::shared_ptr<TSyncLink> link;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerSyncSystem* s = FindSync(id);
        if (!s || !s->Enabled() || !s->IsDue()) return;
        const bool force = s->SyncRequested;
        if (!s->ConnectAllowed(force)) return;
        // What an earlier synchronization brought back reaches the core first.
        if (!pending_.empty()) return;
        s->SyncRequested = false;
        s->NoteConnectAttempt();
        params = s->LinkParams();
        link = s->Link;
    }

    try {
        link->Open(params);
    } catch (const std::exception& e) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        outcomes_[id] = TSyncOutcome::Failed;
        if (TServerSyncSystem* s = FindSync(id)) s->ConnectFailed(e.what());
        return;
    }

    std::string failure;
    TSyncDataReply data;
    auto records = std::make_unique<TServiceLogRecords>(32);
    auto changes = std::make_unique<TBufferProtocol>(32);
    bool completed = false;
    try {
        {
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            TServerSyncSystem* s = FindSync(id);
            if (!s) throw Exception("The sync system was removed");
            s->ConnectSucceeded();
            s->MarkSyncTime();
            s->SetStatusText(synctext::Running());
        }
        ServiceClient.LogObjectEvent(evSyncStarted, Variant(id), std::string());
        // The start row is in the database before anything the synchronization causes.
        ServiceClient.LogBuffer().FlushAndWait(false);

        data = link->SyncData();
        link->ChangeInfo(*records, *changes);
        completed = true;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (link->Close(true)) link->Pause();

    if (completed) {
        // The records go to the core also when applying failed: the client will not send them again.
        const uint64_t serial = ++deliverySerial_;
        pending_.push_back(TDelivery{serial, id, std::move(changes), std::move(records)});
        DeliverPending(serial, &failure);
    }

    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TServerSyncSystem* s = FindSync(id);
    if (!failure.empty()) {
        ServiceClient.LogObjectEvent(evSyncFailed, Variant(id), failure);
        outcomes_[id] = TSyncOutcome::Failed;
        if (s) {
            s->MarkSyncTime();
            s->Connected = false;
            s->SetSyncStatus(SetFlagBit(s->StatusFlags(), sfConnected, false), synctext::SyncFailed(),
                             "Following error occurred while synchronizing: " + failure, s->Messages());
        }
        return;
    }
    if (data.ErrorCount > 0)
        ServiceClient.LogObjectEvent(evSyncCompletedWithErrors, Variant(id), std::to_string(data.ErrorCount));
    else
        ServiceClient.LogObjectEvent(evSyncCompleted, Variant(id), std::string());
    outcomes_[id] = data.ErrorCount > 0 ? TSyncOutcome::CompletedWithErrors : TSyncOutcome::Completed;
    if (!s) return;
    s->MarkSyncTime();
    s->Connected = false;
    s->ErrorCount = data.ErrorCount;
    uint16_t flags = SetFlagBit(SetFlagBit(s->StatusFlags(), sfConnected, false), sfSyncErrors, data.ErrorCount > 0);
    std::string text = data.ErrorCount > 0 ? Format(synctext::WithErrors().c_str(), int(data.ErrorCount))
                       : !data.Messages.empty() ? synctext::WithMessages()
                                                : synctext::Synchronized();
    s->SetSyncStatus(flags, text, data.ResultText, data.Messages);
}

bool TDataModule1::ApplyChanges(TBufferProtocol& buffer) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return false;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    // Going offline takes this lock as well: the service stays online until every change is broadcast.
    if (!ServiceClient.ServiceOnline()) return false;
    ApplyClientChanges(*list, buffer, ServiceClient.ServiceObject(), [this](const std::string& t) { Warn(t); });
    return true;
}

void ApplyClientChanges(TSysObjectList& list, TBufferProtocol& buffer, const TCustomSysObject* own,
                        const std::function<void(const std::string&)>& warn) {
    std::lock_guard<TDebugCriticalSection> g(list.ListLock());
    try {
        while (buffer.Remaining() > 0) {
            const int32_t start = buffer.Position();
            const uint8_t action = buffer.ReadByte();
            TCustomSysObject* found = nullptr;
            if (action == olaDeleted) {
                const int32_t id = buffer.ReadInteger();
                if (!list.FindById(id, found)) continue;  // nothing to delete
                bool allowed = (dynamic_cast<TDepartment*>(found) || dynamic_cast<TServerSyncSystem*>(found)) &&
                               found != own;
                if (!allowed) {
                    if (warn) warn(Format("A synchronization client may not delete object %d; change skipped", int(id)));
                    continue;
                }
            } else if (action == oaChanged || action == olaAdded) {
                const int32_t form = buffer.Position();
                const int32_t id = buffer.ReadInteger();
                buffer.ReadInteger();
                buffer.ReadString();  // name
                const std::string type = buffer.ReadString();
                const uint8_t owner = buffer.ReadByte();
                buffer.SetPosition(form);
                const bool department = owner == sidCore && type == TDepartment::kClassTypeName;
                const bool sync = owner == sidSync && type == TSyncSystem::kClassTypeName;
                const bool known = list.FindById(id, found);
                bool allowed = (department && (!known || dynamic_cast<TDepartment*>(found))) ||
                               (sync && (!known || dynamic_cast<TServerSyncSystem*>(found)));
                if (known && found == own) allowed = false;
                if (!allowed) {
                    if (warn)
                        warn(Format("A synchronization client may not change object %d (type \"%s\", owner %d); "
                                    "change skipped",
                                    int(id), type.c_str(), int(owner)));
                    TSysObjectList::SkipObject(buffer);
                    continue;
                }
            }
            // Anything else is refused by the list ("Invalid list action"), which ends the apply.
            buffer.SetPosition(start);
            list.ObjectLoadSave(buffer, nullptr);
        }
    } catch (...) {
        buffer.Clear();
        throw;
    }
    buffer.Clear();
}

// ---- core commands ----------------------------------------------------------------------------------

void TDataModule1::HandlePerform(pVorCommand command) {
    ServiceClient.CheckAcceptingCommands();
    const int32_t id = command->Params.ReadInteger();
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) throw EDisplayError(Format("Sync system id not found - %d", int(id)));
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TServerSyncSystem* s = FindSync(id);
    if (!s) throw EDisplayError(Format("Sync system id not found - %d", int(id)));
    s->SyncRequested = true;
}

void TDataModule1::HandleConfig(pVorCommand command) {
    ServiceClient.CheckAcceptingCommands();
    const int32_t id = command->Params.ReadInteger();
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) throw EDisplayError(Format("Sync system id not found - %d", int(id)));
    TSyncLinkParams params;
    std::shared_ptr<TSyncLink> link;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerSyncSystem* s = FindSync(id);
        if (!s) throw EDisplayError(Format("Sync system id not found - %d", int(id)));
        s->NoteConnectAttempt();
        params = s->LinkParams();
        link = s->Link;
    }
    try {
        link->Open(params);
    } catch (const std::exception& e) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (TServerSyncSystem* s = FindSync(id)) s->ConnectFailed(e.what());
        throw EDisplayError("Sync system is offline!");
    }
    std::exception_ptr error;
    try {
        link->Config(command->Params, command->Reply);
    } catch (...) {
        error = std::current_exception();
    }
    link->Close(true);
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const Synchronizer::EVorReplyError& e) {
            throw EDisplayError(e.what());  // the client's text becomes the command's error text
        }
    }
}

void TDataModule1::ServiceClientBeforeStop() {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::vector<std::shared_ptr<TSyncLink>> links;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        for (int32_t i = 0; i < list->ObjectCount(); ++i)
            if (auto* s = dynamic_cast<TServerSyncSystem*>(list->Objects(i))) {
                s->Connected = false;
                if (s->Link->Connected()) links.push_back(s->Link);
            }
    }
    // Only a conversation cut short by the stop can still be open here.
    for (auto& link : links) link->Close(!StopSignal.Stopped());
    if (!DeliverPending(0, nullptr))
        Warn(Format("The changes or log records of %d synchronization(s) could not reach the core before the stop",
                    int(pending_.size())));
}

// ---- object callbacks ------------------------------------------------------------------------------

TCustomSysObject* TDataModule1::ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* test) {
    TSysObjectList* list = ServiceClient.ObjectList();
    const bool loading = list && list->Loading();
    TCustomSysObject* result = nullptr;
    try {
        if (test->OwnerServiceID() == sidCore && test->TypeName() == TDepartment::kClassTypeName && !loading) {
            TSysObjectPtr<TDepartment> d = TCustomSysObject::CreateLocalStatus<TDepartment>();
            d->LoadFromBuffer(buffer);
            result = d.release();
        } else if (test->OwnerServiceID() == sidSync && test->TypeName() == TSyncSystem::kClassTypeName) {
            TSysObjectPtr<TServerSyncSystem> s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
            s->ConfigStream = &SettingsText;
            s->Link->Timeouts = Timeouts;
            s->LoadFromBuffer(buffer);
            SyncSystems.Add(s.get());
            LoadSyncSystem(s.get());
            result = s.release();
        }
    } catch (...) {
        if (!loading) FreeQueries(kLoadGroup);
        throw;
    }
    if (!loading) FreeQueries(kLoadGroup);
    return result;
}

void TDataModule1::LoadSyncSystem(TServerSyncSystem* s) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TQueryPtr q = GetCachedQuery(SyncQueryHandle, kReadSQL, kLoadGroup);
    q->ParamByName("ID").SetInteger(s->Id());
    q->ExecQuery();
    if (q->Eof()) {
        q->Close();
        CommitTransaction(q->Transaction());
        return;
    }
    s->BeginUpdate();
    try {
        s->SetName(q->FieldByName("NAME").AsString());
        s->SetHost(q->FieldByName("HOST").AsString());
        s->SetPort(q->FieldByName("PORT").AsInteger());
        int64_t interval = q->FieldByName("INTERVAL").AsInt64();
        if (interval < 0 || interval > 65535) {
            Warn(Format("Sync system %d: interval %lld out of range, limited", int(s->Id()), (long long)interval));
            interval = interval < 0 ? 0 : 65535;
        }
        s->SetInterval(uint16_t(interval));
        s->SetEnabled(q->FieldByName("ENABLED").AsBoolean());
        s->SetPassword(q->FieldByName("PASSWD").AsString());
        TField& dep = q->FieldByName("DEPARTMENT_ID");
        s->SetDepartment(dep.IsNull() ? Variant::Null() : Variant(dep.AsInteger()));
        TField& color = q->FieldByName("COLOR");
        s->SetColor(color.IsNull() ? Variant::Null() : Variant(color.AsInteger()));
    } catch (...) {
        s->CancelUpdate();
        q->Close();
        throw;
    }
    s->EndUpdate();
    q->Close();
    CommitTransaction(q->Transaction());
}

void TDataModule1::ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action) {
    const char* format = action == olaAdded    ? "%s \"%s\" pridėta"
                         : action == olaDeleted ? "%s \"%s\" ištrinta"
                                                : "%s \"%s\" pakeista";
    if (auto* s = dynamic_cast<TServerSyncSystem*>(object)) {
        {
            std::lock_guard<TDebugCriticalSection> g(DBLock);
            TQueryPtr q;
            try {
                if (action == oaChanged || action == olaAdded) {
                    q = PrepareWriteQuery(kStoreSQL);
                    q->ParamByName("ID").SetInteger(s->Id());
                    q->ParamByName("NAME").SetString(s->Name());
                    q->ParamByName("ENABLED").SetInteger(s->Enabled() ? 1 : 0);
                    q->ParamByName("HOST").SetString(s->Host());
                    q->ParamByName("PORT").SetInteger(s->Port());
                    q->ParamByName("INTERVAL").SetInteger(s->Interval());
                    q->ParamByName("PASSWD").SetString(s->Password());
                    q->ParamByName("DEPARTMENT_ID").SetValue(ColumnValue(s->Department()));
                    q->ParamByName("COLOR").SetValue(ColumnValue(s->Color()));
                } else if (action == olaDeleted) {
                    q = PrepareWriteQuery(kDeleteSQL);
                    q->ParamByName("ID").SetInteger(s->Id());
                }
                if (q) {
                    if (q->Transaction() && !q->Transaction()->Active()) q->Transaction()->StartTransaction();
                    q->ExecQuery();
                    CommitTransaction(q->Transaction());
                    FreeQuery(q, true);
                }
            } catch (...) {
                if (q) FreeQuery(q, true);
                throw;
            }
        }
        s->DisconnectClient(true);
        if (pVorCommand cmd = ServiceClient.CurrentCommand()) {
            if (action == oaChanged || action == olaAdded || action == olaDeleted)
                ServiceClient.LogObjectEvent(evMessage, Variant(s->Id()), cmd->UserId,
                                             Format(Ansi(format).c_str(), s->GetDisplayTypeName().c_str(),
                                                    s->Name().c_str()));
        }
        return;
    }
    if (auto* d = dynamic_cast<TDepartment*>(object)) {
        if (action == olaAdded)
            ServiceClient.LogObjectEvent(evMessage, Variant(d->Id()),
                                         Format(Ansi(format).c_str(), d->GetDisplayTypeName().c_str(), d->Name().c_str()));
    }
}

void TDataModule1::ServiceClientListLoaded() {
    FreeQueries(kLoadGroup);
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    if (TSysService* so = ServiceClient.ServiceObject()) ServiceClientGetServiceConfig(so);
}

void TDataModule1::ServiceClientObjectStatus(TCustomSysObject* object, bool& send) {
    send = dynamic_cast<TSyncSystem*>(object) != nullptr;
}

void TDataModule1::ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send) {
    auto* d = dynamic_cast<TDepartment*>(object);
    send = dynamic_cast<TSyncSystem*>(object) != nullptr || object == ServiceClient.ServiceObject() ||
           (d && d->LocalStatus());
    if (auto* s = dynamic_cast<TServerSyncSystem*>(object)) {
        // A coloured system that comes or goes changes the colour table as well.
        if (s->ColorChanged || ((action == olaAdded || action == olaDeleted) && !s->Color().IsNullOrEmpty()))
            ConfigChanged = true;
        s->ColorChanged = false;
    }
}

void TDataModule1::ServiceClientGetServiceConfig(TSysService* so) {
    so->BeginUpdate();
    try {
        SetServiceIdentity(*so, sidSync, service_.DisplayName, service_.Description, kSyncBuildDate);
        // Run again after the load: an online object keeps the state it shows.
        if (!so->Online()) so->SetStatus(Ansi("neprisijungta"), ssNotConnected, std::string());
    } catch (...) {
        so->CancelUpdate();
        throw;
    }
    so->EndUpdate();
    DBSettingsRun(false, [this] { DBVersion = DBSettingsReadDate(sidSync, "Database version", 0); });
    BuildServiceConfig(false);
}

void TDataModule1::BuildServiceConfig(bool notify) {
    TSysService* so = ServiceClient.ServiceObject();
    if (!so) return;
    if (notify) so->BeginChange();
    try {
        TBufferProtocol& config = so->ServiceConfig();
        config.Clear();
        config.WriteDouble(kSyncBuildDate);
        config.WriteDouble(DBVersion.load());
        WriteSyncColors(config);
    } catch (...) {
        if (notify) so->EndChange();
        throw;
    }
    if (notify) so->EndChange();
}

void TDataModule1::WriteSyncColors(TBufferProtocol& buffer) {
    WriteSyncColorTable(ServiceClient.ObjectList(), buffer, [this](const std::string& t) { Warn(t); });
}

bool SyncColorValue(const Variant& v, int32_t& out) {
    if (v.IsInteger()) {
        int64_t i = v.AsInt64();
        if (i < INT32_MIN || i > INT32_MAX) return false;
        out = int32_t(i);
        return true;
    }
    if (v.IsFloat()) {
        double d = v.AsDouble();
        if (!std::isfinite(d) || d != std::floor(d) || d < INT32_MIN || d > INT32_MAX) return false;
        out = int32_t(d);
        return true;
    }
    return false;
}

int32_t WriteSyncColorTable(TSysObjectList* list, TBufferProtocol& buffer,
                            const std::function<void(const std::string&)>& warn) {
    buffer.SetBookmark();
    buffer.WriteInteger(0);
    int32_t count = 0;
    try {
        for (int32_t i = 0; list && i < list->ObjectCount(); ++i) {
            auto* s = dynamic_cast<TServerSyncSystem*>(list->Objects(i));
            if (!s || s->Color().IsNullOrEmpty()) continue;
            int32_t color = 0;
            if (!SyncColorValue(s->Color(), color)) {
                if (warn)
                    warn(Format("Sync system %d: its colour is no whole number and is left out of the colour table",
                                int(s->Id())));
                continue;
            }
            buffer.WriteInteger(s->Id());
            buffer.WriteInteger(color);
            ++count;
        }
    } catch (...) {
        buffer.ReturnToBookmark();
        buffer.WriteInteger(count);
        throw;
    }
    buffer.ReturnToBookmark();
    buffer.WriteInteger(count);
    return count;
}

}  // namespace vorlak
