#include "PanicAlarm/DataModule.h"

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Platform/SvcLog.h"

namespace vorlak {

namespace {
constexpr uint8_t kComponent = sidPanicAlarm;
const char* const kDatabaseVersion = "Database version";
const char* const kAlarmPGMId = "Alarm PGM ID";
const char* const kDrawingAreaId = "Clients drawing area id";
const char* const kFlagKeys[6] = {"Client auto startup",    "Client confirm new alarm", "Client stop screensaver",
                                  "Client popup on alarms", "Client alarm sound",       "Client prevent exit"};

bool* Flags(TPanicAlarmConfig& c, int i) {
    bool* flags[6] = {&c.ClientAutoStartup,   &c.ClientConfirmNewAlarm, &c.ClientStopScreensaver,
                      &c.ClientPopupOnAlarms, &c.ClientAlarmSound,      &c.ClientPreventExit};
    return flags[i];
}
}  // namespace

void TPanicAlarmConfig::Write(TBufferProtocol& b) const {
    b.WriteDouble(kPanicAlarmBuildDate);
    b.WriteDouble(DatabaseVersion);
    b.WriteInteger(AlarmPGMId);
    b.WriteInteger(DrawingAreaId);
    b.WriteByte(Dynamic ? 1 : 0);
    b.WriteBoolean(ClientAutoStartup);
    b.WriteBoolean(ClientConfirmNewAlarm);
    b.WriteBoolean(ClientStopScreensaver);
    b.WriteBoolean(ClientPopupOnAlarms);
    b.WriteBoolean(ClientAlarmSound);
    b.WriteBoolean(ClientPreventExit);
}

TDataModule1::TDataModule1(TSetup& setup, TServiceHostConfig& service, TServiceControl* control)
    : setup_(setup), service_(service), control_(control) {
    config_.Dynamic = setup.IsDynamic();

    dbDatabase.Name = "DataModule1.dbDatabase";
    SetDefaultDatabase(&dbDatabase);
    DBUpdateDate.AllowedUser = "SYSDBA";
    DBUpdateDate.SetLastKnownDBVersion(EncodeDate(2017, 2, 11));

    // The desktop-client server listens on all IPv4 addresses at "Clients port".
    Server.BindAddress = "0.0.0.0";
    Server.DefaultPort = uint16_t(setup.ClientsPort);
    Server.DefaultReadTimeout = 30000;

    TServiceClient& c = ServiceClient;
    c.ServiceID = sidPanicAlarm;
    c.ServiceLanguage = "lt";
    c.Database = &dbDatabase;
    c.SetDBUpdateDate(&DBUpdateDate);
    c.AcceptingCommands = false;
    c.OnProcessMessages = [this] { ServiceClientProcessMessages(); };
    c.OnWork = [this] { ServiceClientWork(); };
    c.OnRegisterCommands = [this] { ServiceClientRegisterCommands(); };
    c.OnGetCommandInfo = [this](pVorCommand cmd, TVorCommandInfo& info) { ServiceClientGetCommandInfo(cmd, info); };
    c.OnGetServiceConfig = [this](TSysService* so) { ServiceClientGetServiceConfig(so); };
    c.OnBeforeStop = [this] { ServiceClientBeforeStop(); };
    c.OnSvcLogInfo = [](const std::string& t) { OnSvcLogInfo(t); };
    c.OnSvcLogWarning = [](const std::string& t) { OnSvcLogWarning(t); };
    c.OnSvcLogError = [](const std::string& t) { OnSvcLogError(t); };
    c.OnObjectCreate = [this](TBufferProtocol& b, TGeneralSysObject* t) { return ServiceClientObjectCreate(b, t); };
    c.OnObjectUpdated = [this](TCustomSysObject* o, TObjectAction a, bool& send) { ServiceClientObjectUpdated(o, a, send); };
    c.OnObjectStatus = [this](TCustomSysObject* o, bool& send) { ServiceClientObjectStatus(o, send); };
    c.OnConnected = [this] { ServiceClientConnected(); };
    c.OnListLoaded = [this] { ServiceClientListLoaded(); };
    c.OnObjectSave = [this](TCustomSysObject* o, TObjectAction a) { ServiceClientObjectSave(o, a); };
    c.OnLogBufferWriteStart = [this] { ServiceClientLogBufferWriteStart(); };
    c.OnLogBufferWriteRecord = [this](const TLogBufferRecord& r) { ServiceClientLogBufferWriteRecord(r); };
    c.OnLogBufferWriteFinish = [this] { ServiceClientLogBufferWriteFinish(); };
    InstallDesktopServer();

    if (setup.DebugMode) DebugEnable();
    // A stop ends the core waits also while the service thread is held up
    // behind a desktop client's wait (the alarm output).
    if (control_) control_->SetOnTerminate([this] { ServiceClient.Stop(); });
}

TDataModule1::~TDataModule1() {
    if (control_) control_->SetOnTerminate({});
    Server.Stop();
    if (DefaultDatabase == &dbDatabase) SetDefaultDatabase(nullptr);
}

TPanicAlarmConfig TDataModule1::Config() const {
    std::lock_guard<std::mutex> g(configLock_);
    return config_;
}

void TDataModule1::RunService() {
    dbDatabase.ConnectParams = {"user_name=" + setup_.DBUserName, "password=" + setup_.DBPassword,
                                "lc_ctype=WIN1257"};
    dbDatabase.LibraryName = FirebirdClientLibrary();
    dbDatabase.SQLDialect = 3;
    dbDatabase.DBName = setup_.DBServerAddress + "/" + std::to_string(setup_.DBPort) + ":" + setup_.DBName;
    ServiceClient.CoreAddress = setup_.CoreAddress;
    ServiceClient.CorePort = uint16_t(setup_.CorePort);
    ServiceClient.CorePassword = setup_.CorePassword;
    serviceThread_ = std::this_thread::get_id();
    ServiceClient.Run();
    if (control_ && ServiceClient.StoppedByFatalError()) control_->SetExitCode(kExitStoppedByError);
}

void TDataModule1::ServiceClientProcessMessages() {
    if (control_ && control_->Terminated()) ServiceClient.Stop();
}

void TDataModule1::ServiceClientWork() {
    if (!Server.Active()) Server.Start();  // raises while the port cannot be bound; retried next pass
    ServiceClient.AcceptingCommands = true;
    ServiceClient.SetServiceStatus(Ansi("prisijungta"), ssConnected, std::string());
    FlushStationStatuses();
    ProcessAlarmAcceptance();
    PollAlarmTriggers();
}

void TDataModule1::ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info) {
    info = command->Name == "SetSysObject" || command->Name == "UpdateTrigger" || command->Name == "Settings";
}

TPanicAlarmConfig TDataModule1::ReadSettings(const TPanicAlarmConfig& current) {
    TPanicAlarmConfig c = current;
    c.DatabaseVersion = DBSettingsReadDate(kComponent, kDatabaseVersion, 0);
    c.AlarmPGMId = DBSettingsReadInteger(kComponent, kAlarmPGMId, -1);
    c.DrawingAreaId = DBSettingsReadInteger(kComponent, kDrawingAreaId, -1);
    for (int i = 0; i < 6; ++i) *Flags(c, i) = DBSettingsReadBool(kComponent, kFlagKeys[i], *Flags(c, i));
    return c;
}

void TDataModule1::ServiceClientGetServiceConfig(TSysService* so) {
    SetServiceIdentity(*so, sidPanicAlarm, service_.DisplayName, service_.Description, kPanicAlarmBuildDate);
    so->SetStatus(Ansi("prisijungta"), ssConnected, std::string());

    TPanicAlarmConfig config;
    DBSettingsRun(false, [&] { config = ReadSettings(Config()); });
    {
        std::lock_guard<std::mutex> g(configLock_);
        config_ = config;
    }
    so->ServiceConfig().Clear();
    config.Write(so->ServiceConfig());
}

void TDataModule1::SetDrawingAreaId(int32_t value) {
    bool changed, dynamic;
    {
        std::lock_guard<std::mutex> g(configLock_);
        changed = config_.DrawingAreaId != value;
        dynamic = config_.Dynamic;
        config_.DrawingAreaId = value;
    }
    if (!changed) return;
    // The new area's background is preloaded; a failed read is only logged
    // (the setting is stored and the clients read it again on demand).
    try {
        GetAreaBackground(value);
    } catch (const std::exception& e) {
        LogError(Format("Background of area %d not loaded: %s", value, e.what()));
    }
    // A dynamic client shows the default area, so every one fetches it again.
    if (dynamic) QueueClientMessage(cmBackgroundChanged, {}, nullptr);
}

void TDataModule1::HandleSettings(pVorCommand command) {
    TBufferProtocol& p = command->Params;
    p.ReadBoolean();  // not used
    TPanicAlarmConfig next = Config();
    next.AlarmPGMId = p.ReadInteger();
    int32_t areaId = p.ReadInteger();
    for (int i = 0; i < 6; ++i) *Flags(next, i) = p.ReadBoolean();

    // Store first: memory changes only once the new values are committed.
    DBSettingsRun(true, [&] {
        DBSettingsWriteInteger(kComponent, kAlarmPGMId, next.AlarmPGMId);
        DBSettingsWriteInteger(kComponent, kDrawingAreaId, areaId);
        for (int i = 0; i < 6; ++i) DBSettingsWriteBool(kComponent, kFlagKeys[i], *Flags(next, i));
    });
    {
        std::lock_guard<std::mutex> g(configLock_);
        next.DrawingAreaId = config_.DrawingAreaId;
        config_ = next;
    }
    SetDrawingAreaId(areaId);

    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TSysService* so = ServiceClient.ServiceObject();
    if (!so) return;
    so->BeginChange();
    try {
        so->ServiceConfig().Clear();
        Config().Write(so->ServiceConfig());
    } catch (...) {
        so->EndChange();
        throw;
    }
    so->EndChange();
}

void TDataModule1::ServiceClientBeforeStop() {
    // First no thread may wait for the core any more (the service client has
    // done so already; this keeps the order here whoever calls): a desktop
    // thread waiting for "PGMOverride" or "PartitionControl", or queued
    // behind one, gets its error and can end. Then no new connections; the
    // clients are asked to leave (message 205) and waited for within one
    // bounded total time; the rest are closed and every thread joined.
    ServiceClient.EndCoreWaits();
    try {
        StopDesktopClients();
    } catch (...) {
        Server.Stop();
        throw;
    }
    Server.Stop();
    StoreLastStationStatuses();  // also those of the clients that left
}

}  // namespace vorlak
