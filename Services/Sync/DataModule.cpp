#include "Sync/DataModule.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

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

// A form of the core's list as an object of this service writes it (without status): comparable
// with the forms the service's own objects write.
std::string OwnForm(const std::string& form, bool department) {
    try {
        TBufferProtocol in(form);
        TBufferProtocol out(64);
        if (department) {
            TSysObjectPtr<TDepartment> d = TCustomSysObject::CreateLocalStatus<TDepartment>();
            d->LoadFromBuffer(in);
            d->SaveToBuffer(out);
        } else {
            TSysObjectPtr<TSyncSystem> s = TCustomSysObject::Create<TSyncSystem>();
            s->LoadFromBuffer(in);
            s->SaveToBuffer(out);
        }
        return FormWithoutStatus(out.Bytes());
    } catch (const std::exception&) {
        return FormWithoutStatus(form);
    }
}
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
    // A department the core held at the login is taken in when the core changes it.
    c.OnObjectAdopt = [this](int32_t id) { return AdoptDepartment(id); };
    c.OnObjectSave = [this](TCustomSysObject* o, TObjectAction a) { ServiceClientObjectSave(o, a); };
    c.OnObjectUpdated = [this](TCustomSysObject* o, TObjectAction a, bool& s) { ServiceClientObjectUpdated(o, a, s); };
    c.OnObjectStatus = [this](TCustomSysObject* o, bool& s) { ServiceClientObjectStatus(o, s); };
    c.OnListLoaded = [this] { ServiceClientListLoaded(); };
    c.OnGetServiceConfig = [this](TSysService* so) { ServiceClientGetServiceConfig(so); };

    if (control_) control_->SetOnTerminate([this] { RequestStop(); });
}

TDataModule1::~TDataModule1() {
    if (control_) control_->SetOnTerminate({});
    // Conversations still running end at once (their threads are joined with them).
    StopSignal.Stop();
    StopSignal.EndGrace();
    conversations_.clear();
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
    if (control_ && ServiceClient.StoppedByFatalError()) control_->SetExitCode(kExitStoppedByError);
}

void TDataModule1::RequestStop() {
    StopSignal.Stop(Timeouts.StopGrace);
    AbortConfirmation();
    ServiceClient.Stop();
}

void TDataModule1::AbortConfirmation() {
    std::lock_guard<std::mutex> g(confirmLock_);
    // The polling thread stops waiting for its reply; the service thread's wait ends with it.
    if (confirming_) confirming_->TimedOut = true;
}

void TDataModule1::Warn(const std::string& text) {
    if (ServiceClient.OnSvcLogWarning) ServiceClient.OnSvcLogWarning(text);
}

// ---- run loop handlers ----------------------------------------------------------------------------

void TDataModule1::ServiceClientProcessMessages() {
    if ((control_ && control_->Terminated()) || StopSignal.Stopped()) RequestStop();
    // A wait for the core within the cycle (the confirmation of a delivery) comes back here: the
    // conversations and deliveries it is walking are not touched from inside it.
    if (cycleDepth_ > 0) return;
    // Conversations go on and end also while the service is offline (OnWork does not run then):
    // their rows and status are written, what they brought back is kept for the next login.
    try {
        TendConversations();
    } catch (const std::exception& e) {
        Warn(std::string("A synchronization could not be started or ended: ") + e.what());
    }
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
    // The factory takes down afresh what the core lists at this login.
    if (TSysObjectList* list = ServiceClient.ObjectList()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        coreForms_.clear();
    }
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
    uint64_t logins;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        logins = loginCount_;
    }
    if (logins != loginSeen_) {
        if (const uint64_t session = OnlineCoreSession()) {
            loginSeen_ = logins;
            CatchUpLogin(session);  // unless a delivery has already
            SendStatuses();
        }
    }
    std::vector<int32_t> enabled;
    RunCycle(&enabled);
    UpdateServiceStatus(enabled);
    if (ConfigChanged.exchange(false)) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        BuildServiceConfig(true);
    }
}

void TDataModule1::RunCycle(std::vector<int32_t>* enabled) {
    TendConversations();
    DeliverPending(0, nullptr);
    StartDue(enabled);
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

// ---- conversations --------------------------------------------------------------------------------

void TDataModule1::StartDue(std::vector<int32_t>* enabled) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::vector<int32_t> on, due;
    ScanSyncSystems(*list, SyncSystems, on, due);
    if (enabled) *enabled = on;
    // What earlier synchronizations brought back reaches the core first.
    if (!pending_.empty() || !inFlight_.empty()) return;
    for (int32_t id : due) {
        if (StopSignal.Stopped() || ServiceClient.Stopping()) break;
        if (conversations_.count(id) == 0 && id != configWaitId_) StartSync(id);
    }
}

void TDataModule1::StartSync(int32_t id) {
    TSysObjectList* list = ServiceClient.ObjectList();
    TSyncLinkParams params;
    std::shared_ptr<TSyncLink> link;
    bool requested = false;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerSyncSystem* s = FindSync(id);
        if (!s || !s->Enabled() || !s->IsDue()) return;
        if (!s->ConnectAllowed(s->SyncRequested)) return;
        requested = s->SyncRequested;
        s->SyncRequested = false;
        s->NoteConnectAttempt();
        params = s->LinkParams();
        link = s->Link;
    }
    std::unique_ptr<TSyncConversation> c;
    try {
        c = std::make_unique<TSyncConversation>(TSyncConversation::TKind::Sync, id, std::move(params),
                                                std::move(link), &StopSignal);
        c->Start();
    } catch (...) {
        // No thread for the conversation (the host is out of threads or
        // memory): a forced sync stays forced for a later pass.
        if (requested) {
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            if (TServerSyncSystem* s = FindSync(id)) s->SyncRequested = true;
        }
        throw;
    }
    conversations_[id] = std::move(c);
}

void TDataModule1::BeginSync(TSyncConversation& c) {
    TSysObjectList* list = ServiceClient.ObjectList();
    bool go = false;
    if (list && !StopSignal.Stopped() && !ServiceClient.Stopping()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerSyncSystem* s = FindSync(c.Id);
        go = s && s->Enabled();
        if (go) {
            s->ConnectSucceeded();
            s->MarkSyncTime();
            s->SetStatusText(synctext::Running());
        }
    }
    if (!go) {
        c.Proceed(false);
        return;
    }
    try {
        ServiceClient.LogObjectEvent(evSyncStarted, Variant(c.Id), std::string());
        // The start row is in the database before anything the synchronization causes.
        ServiceClient.LogBuffer().FlushAndWait(false);
    } catch (...) {
        c.Proceed(false);
        throw;
    }
    c.Proceed(true);
}

void TDataModule1::TendConversations() {
    TCycleScope scope(cycleDepth_);
    std::vector<TSyncConversation*> ended;
    for (auto& [id, c] : conversations_) {
        if (c->Kind != TSyncConversation::TKind::Sync) continue;  // a "Config" is ended by its command
        const TSyncConversation::TState state = c->State();
        if (state == TSyncConversation::TState::Opened && !c->Decided()) BeginSync(*c);
        if (state == TSyncConversation::TState::Finished) ended.push_back(c.get());
    }
    std::sort(ended.begin(), ended.end(),
              [](TSyncConversation* a, TSyncConversation* b) { return a->FinishOrder() < b->FinishOrder(); });
    bool logged = false;
    for (TSyncConversation* c : ended) {
        std::unique_ptr<TSyncConversation> own = std::move(conversations_[c->Id]);
        conversations_.erase(c->Id);
        logged = logged || own->Started;
        EndSync(*own);
    }
    // The rows a synchronization caused (its audit rows and its end) are written now, not a batch
    // timer later: a stop or a lost attachment meanwhile then finds nothing of it queued.
    if (logged) ServiceClient.LogBuffer().FlushAndWait(false);
}

namespace {
// The status of a system whose synchronization failed with the error given.
void ShowSyncFailed(TServerSyncSystem& s, const std::string& failure, const std::string& messages) {
    s.SetSyncStatus(SetFlagBit(s.StatusFlags(), sfConnected, false), synctext::SyncFailed(),
                    "Following error occurred while synchronizing: " + failure, messages);
}
}  // namespace

void TDataModule1::EndSync(TSyncConversation& c) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    const int32_t id = c.Id;
    if (c.OpenFailed) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerSyncSystem* s = FindSync(id);
        if (s && !s->Enabled()) {
            EndDisabled(*s);
            return;
        }
        outcomes_[id] = TSyncOutcome::Failed;
        if (s) s->ConnectFailed(c.Failure);
        return;
    }
    if (!c.Started) return;  // nothing was asked and nothing logged

    std::string failure = c.Failure;
    if (c.Completed) {
        // The records go to the core also when applying failed: the client will not send them again.
        const uint64_t serial = ++deliverySerial_;
        TDelivery d;
        d.Serial = serial;
        d.SystemId = id;
        d.Changes = std::move(c.Changes);
        d.Records = std::move(c.Records);
        pending_.push_back(std::move(d));
        DeliverPending(serial, &failure);
    }

    const TSyncDataReply& data = c.Data;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TServerSyncSystem* s = FindSync(id);
    // The rows are written as for any synchronization; a system disabled meanwhile keeps the status
    // its disabling gave it.
    const bool disabled = s && !s->Enabled();
    if (!failure.empty()) {
        ServiceClient.LogObjectEvent(evSyncFailed, Variant(id), failure);
        if (disabled) {
            EndDisabled(*s);
            return;
        }
        outcomes_[id] = TSyncOutcome::Failed;
        if (s) {
            s->MarkSyncTime();
            s->Connected = false;
            // What this synchronization got before it failed, nothing of an earlier one.
            s->ErrorCount = data.ErrorCount;
            ShowSyncFailed(*s, failure, data.Messages);
        }
        return;
    }
    if (data.ErrorCount > 0)
        ServiceClient.LogObjectEvent(evSyncCompletedWithErrors, Variant(id), std::to_string(data.ErrorCount));
    else
        ServiceClient.LogObjectEvent(evSyncCompleted, Variant(id), std::string());
    if (disabled) {
        EndDisabled(*s);
        return;
    }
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

void TDataModule1::KeptChangesFailed(int32_t id, const std::string& failure) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    // The synchronization was logged as ended when its changes were kept; what they met now is its
    // outcome. No synchronization of the system has started since: none starts while a delivery waits.
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    ServiceClient.LogObjectEvent(evSyncFailed, Variant(id), failure);
    TServerSyncSystem* s = FindSync(id);
    if (!s || !s->Enabled()) return;  // a disabled system keeps the status its disabling gave it
    outcomes_[id] = TSyncOutcome::Failed;
    ShowSyncFailed(*s, failure, s->Messages());
}

void TDataModule1::EndDisabled(TServerSyncSystem& s) {
    // A disabled system has no outcome for the service status; its status text, result and error
    // count stay as the disabling left them. Only its connection, now closed, is shown as such.
    outcomes_.erase(s.Id());
    s.Connected = false;
    const uint16_t flags = SetFlagBit(s.StatusFlags(), sfConnected, false);
    if (flags == s.StatusFlags()) return;
    const std::string text = s.StatusText(), result = s.ResultText(), messages = s.Messages();
    s.SetSyncStatus(flags, text, result, messages);
}

void TDataModule1::EndConversationsAtStop() {
    // The stop signal ends every wait of the conversations at once, except the
    // read of a reply that has begun to arrive: that one ends by the stop's grace.
    for (auto& [id, c] : conversations_)
        while (!c->WaitFinished(50)) StopSignal.EndGraceWhenDue();
    TendConversations();
    conversations_.clear();
}

// ---- deliveries -----------------------------------------------------------------------------------

bool TDataModule1::DeliverPending(uint64_t current, std::string* currentFailure) {
    TCycleScope scope(cycleDepth_);
    const uint64_t session = OnlineCoreSession();
    // A conversation that ended in the pass the login came in (or while the work pass waits for
    // the database) finds what the new login owes already ahead of it.
    CatchUpLogin(session);
    RequeueUnconfirmed(session);
    bool handed = false;  // something went to the core that no "Keepalive" has confirmed yet
    while (!pending_.empty()) {
        TDelivery& d = pending_.front();
        if (d.Changes && d.Changes->Remaining() == 0) d.Changes.reset();
        if (d.Changes) {
            bool applied = false;
            try {
                applied = session != 0 && ApplyChanges(*d.Changes, d.SystemId, session);
            } catch (const std::exception& e) {
                // What was applied stays; the rest of the list is dropped, it would only fail again.
                applied = true;
                if (d.Serial == current && currentFailure) {
                    *currentFailure = e.what();
                } else {
                    Warn(Format("Sync system %d: its kept changes could not be applied: %s", int(d.SystemId),
                                e.what()));
                    KeptChangesFailed(d.SystemId, e.what());
                }
            }
            handed = handed || applied || d.Changes->Position() > 0;
            if (!applied) {
                if (d.Serial == current)
                    Warn(Format("Sync system %d: its changes are kept until the service is online again",
                                int(d.SystemId)));
                break;
            }
            d.Changes.reset();
        }
        if (d.Records && d.Records->GetSize() > 0) {
            // The records go only on a connection that is logged in, and only on
            // that one: an event queued while a login is still under way is
            // dropped with the queue when that login fails.
            if (session == 0) {
                if (d.Serial == current)
                    Warn(std::string("Log records of a synchronization kept for a later send: ") +
                         Ansi("Neprisijungta!"));
                break;
            }
            // A copy goes: the records stay until the core has confirmed them.
            TServiceLogRecords copy(32);
            copy.Flag = d.Records->Flag;
            copy.WriteBuffer(*d.Records, false);
            copy.RequiredSession = session;
            try {
                copy.Flush();
            } catch (const std::exception& e) {
                if (d.Serial == current)
                    Warn(std::string("Log records of a synchronization kept for a later send: ") + e.what());
                break;
            }
            d.Session = session;
            inFlight_.push_back(std::move(d));
            handed = true;
        }
        pending_.pop_front();
        // Each synchronization's part is confirmed on its own: a drop then leaves at most its
        // records in doubt, not those of the synchronizations handed over before it.
        if (handed) {
            // Once a stop has begun the core connection refuses the confirmation at once, yet it
            // still writes what is queued before it quits: while this session stays the online
            // one, the rest is handed over unconfirmed. A connection that went ends the hand-over.
            if (!Confirm() && (!StopSignal.Stopped() || OnlineCoreSession() != session)) break;
            handed = false;
        }
    }
    if (session != 0 && (handed || !inFlight_.empty())) Confirm();
    return pending_.empty() && inFlight_.empty();
}

void TDataModule1::CatchUpLogin(uint64_t session) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (session == 0 || !list) return;
    uint64_t logins;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        logins = loginCount_;
    }
    if (logins == loginCaughtUp_) return;
    loginCaughtUp_ = logins;
    // The changes the core lacks go before the records sent on the connection that ended.
    RequeueUnconfirmed(session);
    CheckJournal();
}

void TDataModule1::RequeueUnconfirmed(uint64_t session) {
    // Records whose connection ended before the core confirmed them go again, first.
    if (inFlight_.empty()) return;
    std::deque<TDelivery> keep, again;
    for (auto& d : inFlight_) (d.Session == session ? keep : again).push_back(std::move(d));
    inFlight_.swap(keep);
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
        it->Session = 0;
        pending_.push_front(std::move(*it));
    }
}

bool TDataModule1::Confirm() {
    const uint64_t session = OnlineCoreSession();
    TSysObjectList* list = ServiceClient.ObjectList();
    if (session == 0 || !list) return false;
    uint64_t mark;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        mark = journalSerial_;
    }
    // A stop ends the wait; once the stop has begun, the core connection refuses the command at once
    // (what was handed over then goes out unconfirmed until the connection closes).
    const bool stopping = StopSignal.Stopped();
    bool confirmed = false;
    try {
        TServiceCommander* cc = CoreClient.load();
        if (!cc) return false;
        TCommandPtr cmd = cc->StartCommand("Keepalive");
        cmd->RequiredSession = session;
        cmd->Timeout = ConfirmTimeout;
        if (!stopping) {
            std::lock_guard<std::mutex> g(confirmLock_);
            confirming_ = cmd.get();
        }
        try {
            cmd->Execute();
            confirmed = true;
        } catch (const std::exception&) {
        }
        {
            std::lock_guard<std::mutex> g(confirmLock_);
            confirming_ = nullptr;
        }
        TServiceCommand::Finish(cmd);
    } catch (const std::exception&) {
    }
    if (!confirmed) return false;  // unconfirmed: the next pass tries again, or the next login checks
    for (auto it = inFlight_.begin(); it != inFlight_.end();)
        it = it->Session == session ? inFlight_.erase(it) : std::next(it);
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    for (auto it = journal_.begin(); it != journal_.end();)
        it = it->second.Session == session && it->second.Serial <= mark ? journal_.erase(it) : std::next(it);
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

bool TDataModule1::ApplyChanges(TBufferProtocol& buffer, int32_t id, uint64_t session) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return false;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    // Going offline takes this lock as well; the connection's own state does not, so it is asked before each action.
    if (!ServiceClient.ServiceOnline() || OnlineCoreSession() != session) return false;
    TClientChanges how;
    how.Own = ServiceClient.ServiceObject();
    how.SystemId = id;
    how.Warn = [this](const std::string& t) { Warn(t); };
    // An event the connection refused says it has left the logged-in state before its own state does.
    const uint64_t failures = ServiceClient.BroadcastFailures();
    how.GoOn = [this, session, failures] {
        return ServiceClient.BroadcastFailures() == failures && OnlineCoreSession() == session;
    };
    how.Adopt = [this](int32_t object) { return AdoptDepartment(object); };
    how.Before = [this](int32_t object, TCustomSysObject* found) { NoteBefore(object, found); };
    // A change whose write met a lost database waits for it, with the rest after it.
    how.Retry = [this](const std::exception& e) {
        if (!dynamic_cast<const EDatabaseError*>(&e)) return false;
        std::lock_guard<TDebugCriticalSection> db(DBLock);
        return DatabaseConnectionLost(e, &dbDatabase);
    };
    const bool before = std::exchange(clientChanges_, true);
    const bool again = std::exchange(again_, id == 0);
    try {
        const bool all = ApplyClientChanges(*list, buffer, how);
        clientChanges_ = before;
        again_ = again;
        before_ = TBefore();
        return all;
    } catch (...) {
        clientChanges_ = before;
        again_ = again;
        before_ = TBefore();
        throw;
    }
}

bool TDataModule1::AdoptDepartment(int32_t id) {
    TSysObjectList* list = ServiceClient.ObjectList();
    auto it = coreForms_.find(id);
    if (!list || it == coreForms_.end() || !it->second.Department) return false;
    TBufferProtocol form(it->second.Form);
    TSysObjectPtr<TDepartment> d = TCustomSysObject::CreateLocalStatus<TDepartment>();
    d->LoadFromBuffer(form);
    quiet_ = true;
    try {
        list->Add(d.get());
    } catch (...) {
        quiet_ = false;
        throw;
    }
    d.release();
    quiet_ = false;
    coreForms_.erase(it);  // the list's own now
    return true;
}

void TDataModule1::NoteBefore(int32_t id, TCustomSysObject* found) {
    before_.Set = true;
    before_.Id = id;
    before_.Form.clear();
    if (found) {
        TBufferProtocol form(64);
        found->SaveToBuffer(form);
        before_.Form = FormWithoutStatus(form.Bytes());
    } else if (auto it = coreForms_.find(id); it != coreForms_.end()) {
        before_.Form = OwnForm(it->second.Form, it->second.Department);
    }
}

void TDataModule1::CheckJournal() {
    TSysObjectList* list = ServiceClient.ObjectList();
    const uint64_t session = OnlineCoreSession();
    if (!list || session == 0) return;
    std::vector<std::pair<uint64_t, std::string>> again;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        for (auto it = journal_.begin(); it != journal_.end();) {
            const int32_t id = it->first;
            const TJournalEntry& e = it->second;
            if (e.Session == session) {  // sent on this connection: a "Keepalive" confirms it
                ++it;
                continue;
            }
            auto core = coreForms_.find(id);
            const bool has = core != coreForms_.end();
            const std::string now = has ? OwnForm(core->second.Form, core->second.Department) : std::string();
            // The core still has what it had before the change (or an earlier change of this
            // service): the change never reached it. Whatever else it has, but the change
            // itself, was changed in the core since.
            const bool untouched =
                has && e.BeforeKnown && std::find(e.Earlier.begin(), e.Earlier.end(), now) != e.Earlier.end();
            TBufferProtocol action(32);
            bool changedSince = false;
            if (e.Action == olaDeleted) {
                if (has && untouched) {
                    action.WriteByte(olaDeleted);
                    action.WriteInteger(id);
                } else {
                    changedSince = has;
                }
            } else if (!has) {
                // Gone from the core: added again when this service added it, else left gone.
                if (e.Added) {
                    action.WriteByte(olaAdded);
                    action.WriteBytes(e.Form);
                }
            } else if (now != FormWithoutStatus(e.Form)) {
                if (untouched) {
                    action.WriteByte(oaChanged);
                    action.WriteBytes(e.Form);
                } else {
                    changedSince = true;
                }
            }
            if (changedSince)
                Warn(Format("Object %d was changed in the core after this service's unconfirmed change; "
                            "the core's form is kept",
                            int(id)));
            if (action.GetSize() > 0) again.emplace_back(e.Serial, action.Bytes());
            it = journal_.erase(it);
        }
    }
    if (again.empty()) return;
    std::sort(again.begin(), again.end());
    TDelivery d;
    d.Serial = ++deliverySerial_;
    d.Changes = std::make_unique<TBufferProtocol>(64);
    for (auto& a : again) d.Changes->WriteBytes(a.second);
    d.Changes->SetPosition(0);
    Warn(Format("%d change(s) the core lacks after the login are sent again", int(again.size())));
    // Before what later synchronizations brought back.
    pending_.push_front(std::move(d));
}

void TDataModule1::SendStatuses() {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    std::vector<int32_t> ids;
    SyncSystems.ForEach([&](TServerSyncSystem* s) {
        if (s->List() == list) ids.push_back(s->Id());
    });
    for (int32_t id : ids)
        if (TServerSyncSystem* s = FindSync(id)) {
            TBufferProtocol status(32);
            s->SaveStatus(status);
            ServiceClient.BroadcastObjectStatus(id, status);
        }
}

std::string FormWithoutStatus(std::string_view form) {
    try {
        TBufferProtocol b(form);
        b.ReadInteger();  // id
        b.ReadInteger();  // rest length
        b.ReadString();
        b.ReadString();
        b.ReadByte();
        b.ReadBoolean();
        b.ReadBoolean();
        b.ReadVariant();
        b.ReadByte();
        b.ReadByte();
        b.ReadString();
        const int32_t config = b.ReadInteger();
        if (config < 0 || config > b.Remaining()) return std::string(form);
        return std::string(form.substr(8, size_t(b.Position() + config - 8)));
    } catch (const std::exception&) {
        return std::string(form);
    }
}

bool ApplyClientChanges(TSysObjectList& list, TBufferProtocol& buffer, const TClientChanges& how) {
    std::lock_guard<TDebugCriticalSection> g(list.ListLock());
    auto warn = [&](const std::string& text) {
        if (how.Warn) how.Warn(text);
    };
    try {
        while (buffer.Remaining() > 0) {
            const int32_t start = buffer.Position();
            if (how.GoOn && !how.GoOn()) return false;
            const uint8_t action = buffer.ReadByte();
            TCustomSysObject* found = nullptr;
            int32_t target = 0;
            if (action == olaDeleted) {
                const int32_t id = buffer.ReadInteger();
                target = id;
                bool known = list.FindById(id, found);
                if (!known && how.Adopt && how.Adopt(id)) known = list.FindById(id, found);
                if (!known) continue;  // nothing to delete
                bool allowed = (dynamic_cast<TDepartment*>(found) || dynamic_cast<TServerSyncSystem*>(found)) &&
                               found != how.Own;
                if (!allowed) {
                    warn(Format("A synchronization client may not delete object %d; change skipped", int(id)));
                    continue;
                }
            } else if (action == oaChanged || action == olaAdded) {
                const int32_t form = buffer.Position();
                const int32_t id = buffer.ReadInteger();
                target = id;
                buffer.ReadInteger();
                buffer.ReadString();  // name
                const std::string type = buffer.ReadString();
                const uint8_t owner = buffer.ReadByte();
                buffer.SetPosition(form);
                const bool department = owner == sidCore && type == TDepartment::kClassTypeName;
                const bool sync = owner == sidSync && type == TSyncSystem::kClassTypeName;
                bool known = list.FindById(id, found);
                // A change to a department the core holds reaches it even when the list lacks it.
                if (!known && department && action == oaChanged && how.Adopt && how.Adopt(id))
                    known = list.FindById(id, found);
                bool allowed = (department && (!known || dynamic_cast<TDepartment*>(found))) ||
                               (sync && (!known || dynamic_cast<TServerSyncSystem*>(found)));
                if (known && found == how.Own) allowed = false;
                if (!allowed) {
                    warn(Format("A synchronization client may not change object %d (type \"%s\", owner %d); "
                                "change skipped",
                                int(id), type.c_str(), int(owner)));
                    TSysObjectList::SkipObject(buffer);
                    continue;
                }
                // Where a system connects and with what password is no other system's client's business.
                auto* existing = known ? dynamic_cast<TServerSyncSystem*>(found) : nullptr;
                if (existing && how.SystemId != 0 && id != how.SystemId) {
                    TSysObjectPtr<TSyncSystem> incoming = TCustomSysObject::Create<TSyncSystem>();
                    incoming->LoadFromBuffer(buffer);
                    buffer.SetPosition(form);
                    if (incoming->Host() != existing->Host() || incoming->Port() != existing->Port() ||
                        incoming->Password() != existing->Password()) {
                        warn(Format("A synchronization client may not change the connection of sync system %d "
                                    "(host, port or password); change skipped",
                                    int(id)));
                        TSysObjectList::SkipObject(buffer);
                        continue;
                    }
                }
            }
            // Anything else is refused by the list ("Invalid list action"), which ends the apply.
            buffer.SetPosition(start);
            if (how.Before && target != 0) {
                TCustomSysObject* current = nullptr;
                how.Before(target, list.FindById(target, current) ? current : nullptr);
            }
            try {
                list.ObjectLoadSave(buffer, nullptr);
            } catch (const std::exception& e) {
                // The list has undone the action; it is applied again later.
                if (!how.Retry || !how.Retry(e)) throw;
                buffer.SetPosition(start);
                return false;
            }
        }
    } catch (...) {
        buffer.Clear();
        throw;
    }
    buffer.Clear();
    return true;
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
    auto notFound = [id] { return EDisplayError(Format("Sync system id not found - %d", int(id))); };
    if (!list) throw notFound();
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (!FindSync(id)) throw notFound();
    }
    // The cycle goes on while this command waits: only the core's later commands wait with it. An
    // error of a pass is reported as the run loop reports it, and the wait goes on.
    std::string lastCycleError;
    auto waitWhile = [&](const std::function<bool()>& busy, uint32_t limitMs) {
        const uint32_t start = GetTickCount();
        while (busy()) {
            if (limitMs > 0 && TimeElapsed(start, limitMs)) return false;
            try {
                RunCycle(nullptr);
            } catch (const EFatalError&) {
                throw;
            } catch (const std::exception& e) {
                if (lastCycleError != e.what()) {  // once, not at every pass of the wait
                    lastCycleError = e.what();
                    Warn(std::string("The synchronization cycle failed while a \"Config\" waited: ") + e.what());
                }
            }
            ServiceClient.LogBuffer().ProcessMessages();
            if (StopSignal.Wait(5)) {
                // stopped: the conversation waited for ends by the stop's grace at the latest
                StopSignal.EndGraceWhenDue();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return true;
    };
    // A conversation of this system in progress ends first, and the cycles
    // run meanwhile start no new one for it (one that is due or asked for
    // starts after the "Config").
    {
        configWaitId_ = id;
        struct Release {
            std::optional<int32_t>& held;
            ~Release() { held.reset(); }
        } release{configWaitId_};
        if (!waitWhile([&] { return conversations_.count(id) != 0; }, Timeouts.Config))
            throw EDisplayError("Sync system is busy!");
    }
    TSyncLinkParams params;
    std::shared_ptr<TSyncLink> link;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerSyncSystem* s = FindSync(id);
        if (!s) throw notFound();
        s->NoteConnectAttempt();
        params = s->LinkParams();
        link = s->Link;
    }
    auto conversation = std::make_unique<TSyncConversation>(TSyncConversation::TKind::Config, id, std::move(params),
                                                            std::move(link), &StopSignal);
    TSyncConversation* c = conversation.get();
    {
        const TBufferProtocol& p = command->Params;
        c->ConfigParams = std::string(p.View().substr(size_t(p.Position())));
    }
    c->Start();
    conversations_[id] = std::move(conversation);
    // The cycle never ends a "Config": leaving by an error, the command takes its conversation
    // along (waiting for its end), or the system would be busy for good.
    struct TConfigEntry {
        std::map<int32_t, std::unique_ptr<TSyncConversation>>& conversations;
        const int32_t id;
        bool owned = true;
        ~TConfigEntry() {
            if (owned) conversations.erase(id);
        }
    } entry{conversations_, id};
    waitWhile([&] { return !c->WaitFinished(0); }, 0);
    entry.owned = false;
    std::unique_ptr<TSyncConversation> done = std::move(conversations_[id]);
    conversations_.erase(id);
    if (done->OpenFailed) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (TServerSyncSystem* s = FindSync(id)) s->ConnectFailed(done->Failure);
        throw EDisplayError("Sync system is offline!");
    }
    if (done->Error) {
        try {
            std::rethrow_exception(done->Error);
        } catch (const Synchronizer::EVorReplyError& e) {
            throw EDisplayError(e.what());  // the client's text becomes the command's error text
        }
    }
    TBufferProtocol& reply = command->Reply;
    const int32_t position = reply.Position();
    reply.SetPosition(reply.GetSize());
    reply.WriteBytes(done->ConfigReply.View());
    reply.SetPosition(position);
}

void TDataModule1::ServiceClientBeforeStop() {
    // Every conversation is cut short (a reply under way ends within the stop's grace); what the
    // finished ones brought back is delivered.
    StopSignal.Stop(Timeouts.StopGrace);
    EndConversationsAtStop();
    TSysObjectList* list = ServiceClient.ObjectList();
    if (list) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        for (int32_t i = 0; i < list->ObjectCount(); ++i)
            if (auto* s = dynamic_cast<TServerSyncSystem*>(list->Objects(i))) s->Connected = false;
    }
    if (!DeliverPending(0, nullptr))
        Warn(Format("The changes or log records of %d synchronization(s) were not confirmed by the core before the "
                    "stop (%d of them not handed over at all)",
                    int(PendingDeliveries()), int(pending_.size())));
}

// ---- object callbacks ------------------------------------------------------------------------------

TCustomSysObject* TDataModule1::ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* test) {
    TSysObjectList* list = ServiceClient.ObjectList();
    const bool loading = list && list->Loading();
    const bool department = test->OwnerServiceID() == sidCore && test->TypeName() == TDepartment::kClassTypeName;
    const bool sync = test->OwnerServiceID() == sidSync && test->TypeName() == TSyncSystem::kClassTypeName;
    if (loading && (department || sync)) {
        // What the core holds at this login (the load holds the list lock).
        TBufferProtocol probe(buffer.View().substr(size_t(buffer.Position())));
        probe.ReadInteger();
        const int32_t rest = probe.ReadInteger();
        if (rest >= 0 && rest <= probe.Remaining())
            coreForms_[test->Id()] = TCoreForm{department, std::string(probe.View().substr(0, size_t(8 + rest)))};
    }
    TCustomSysObject* result = nullptr;
    try {
        if (department && !loading) {
            TSysObjectPtr<TDepartment> d = TCustomSysObject::CreateLocalStatus<TDepartment>();
            d->LoadFromBuffer(buffer);
            result = d.release();
        } else if (sync) {
            TSysObjectPtr<TServerSyncSystem> s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
            s->ConfigStream = &SettingsText;
            s->Link->Timeouts = Timeouts;
            s->LoadFromBuffer(buffer);
            SyncSystems.Add(s.get());
            LoadSyncSystem(s.get());
            // The link and the latest status of the object of this id before a reload.
            std::shared_ptr<TSyncCarry>& carry = carries_[s->Id()];
            if (!carry) carry = std::make_shared<TSyncCarry>();
            s->TakeCarry(carry);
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
        // A conversation in progress keeps the link and ends on its own; the next one uses the new values.
        if (conversations_.count(s->Id()) == 0) s->DisconnectClient(true);
        // A client's change list is no core command's doing, whatever command is being handled meanwhile.
        if (pVorCommand cmd = clientChanges_ ? nullptr : ServiceClient.CurrentCommand()) {
            if (action == oaChanged || action == olaAdded || action == olaDeleted)
                ServiceClient.LogObjectEvent(evMessage, Variant(s->Id()), cmd->UserId,
                                             Format(Ansi(format).c_str(), s->GetDisplayTypeName().c_str(),
                                                    s->Name().c_str()));
        }
        return;
    }
    if (auto* d = dynamic_cast<TDepartment*>(object)) {
        // A change applied again after a login was audited the first time.
        if (action == olaAdded && !again_)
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
    // A system the core no longer lists takes nothing along (a conversation keeps its own link).
    for (auto it = carries_.begin(); it != carries_.end();) it = FindSync(it->first) ? std::next(it) : carries_.erase(it);
    ++loginCount_;
}

void TDataModule1::ServiceClientObjectStatus(TCustomSysObject* object, bool& send) {
    send = dynamic_cast<TSyncSystem*>(object) != nullptr;
}

void TDataModule1::ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send) {
    auto* d = dynamic_cast<TDepartment*>(object);
    auto* s = dynamic_cast<TServerSyncSystem*>(object);
    send = dynamic_cast<TSyncSystem*>(object) != nullptr || object == ServiceClient.ServiceObject() ||
           (d && d->LocalStatus());
    if (quiet_) {
        send = false;  // taken in from what the core holds: nothing to tell it
        return;
    }
    if (s) {
        // A coloured system that comes or goes changes the colour table as well.
        if (s->ColorChanged || ((action == olaAdded || action == olaDeleted) && !s->Color().IsNullOrEmpty()))
            ConfigChanged = true;
        s->ColorChanged = false;
    }
    if (!send || !(d || s) || (action != oaChanged && action != olaAdded && action != olaDeleted)) return;
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    if (s && action == olaDeleted) carries_.erase(s->Id());
    // What the core should now have of the object, until it is confirmed.
    auto it = journal_.find(object->Id());
    const bool addedBefore = it != journal_.end() && it->second.Added && it->second.Action != olaDeleted;
    TJournalEntry& e = journal_[object->Id()];
    if (it == journal_.end()) {
        // The first unconfirmed change: what the core had before it, when a change list made it.
        e.BeforeKnown = before_.Set && before_.Id == object->Id();
        if (e.BeforeKnown && !before_.Form.empty()) e.Earlier.push_back(before_.Form);
    } else if (!e.Form.empty()) {
        // The core may have got this one.
        std::string sent = FormWithoutStatus(e.Form);
        if (std::find(e.Earlier.begin(), e.Earlier.end(), sent) == e.Earlier.end())
            e.Earlier.push_back(std::move(sent));
    }
    e.Action = uint8_t(action);
    e.Added = action != olaDeleted && (action == olaAdded || addedBefore);
    e.Form.clear();
    if (action != olaDeleted) {
        TBufferProtocol form(64);
        object->SaveToBuffer(form);
        e.Form = form.Bytes();
    }
    e.Serial = ++journalSerial_;
    e.Session = OnlineCoreSession();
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
