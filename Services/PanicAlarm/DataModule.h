// The panic alarm service's data module: the database, the version check,
// the service client and the desktop-client server, the service's settings
// from SYS_PROPERTIES and the service configuration it publishes to the core.
//
// The desktop-client protocol (connections, login, commands), the alarm
// engine, the background cache and the station callbacks are built on this
// module; the hooks they fill are marked below.
//
// Lock order: the object-list lock, then DBLock (the service client's order).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "Database/FBDatabase.h"
#include "Foundation/CmdTCPServer.h"
#include "PanicAlarm/SetupWindow.h"
#include "Platform/ServiceHost.h"

namespace vorlak {

// Build date every service object of this program carries.
constexpr TDateTime kPanicAlarmBuildDate = 46080.0845334028;

// The values of the service configuration, in the order they are published.
struct TPanicAlarmConfig {
    TDateTime DatabaseVersion = 0;
    int32_t AlarmPGMId = -1;
    int32_t DrawingAreaId = -1;
    bool Dynamic = false;
    bool ClientAutoStartup = true;
    bool ClientConfirmNewAlarm = true;
    bool ClientStopScreensaver = true;
    bool ClientPopupOnAlarms = true;
    bool ClientAlarmSound = true;
    bool ClientPreventExit = false;

    // [Double build date][Double database version][Int32 alarm PGM id]
    // [Int32 drawing area id][Byte clients mode][6 x Boolean client flags]
    void Write(TBufferProtocol& buffer) const;
};

class TDataModule1 {
public:
    TDataModule1(TSetup& setup, TServiceHostConfig& service, TServiceControl* control);
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    TDatabase dbDatabase;
    TDBUpdateDate DBUpdateDate;
    TServiceClient ServiceClient;
    TVorLakCmdTCPServer Server;

    // Copies the settings into the components and runs the service client;
    // returns when the service stops.
    void RunService();

    // The service's settings (guarded by configLock_; read through Config()).
    TPanicAlarmConfig Config() const;

    // ---- handlers bound to the service client ----
    void ServiceClientProcessMessages();
    void ServiceClientWork();
    void ServiceClientRegisterCommands();
    void ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info);
    void ServiceClientGetServiceConfig(TSysService* serviceObject);
    void ServiceClientBeforeStop();
    // The core command "Settings".
    void HandleSettings(pVorCommand command);

private:
    // Reads the settings of component 8 from SYS_PROPERTIES (caller holds DBLock).
    TPanicAlarmConfig ReadSettings(const TPanicAlarmConfig& current);
    void SetDrawingAreaId(int32_t value);

    TSetup& setup_;
    TServiceHostConfig& service_;
    TServiceControl* control_;
    mutable std::mutex configLock_;
    TPanicAlarmConfig config_;
};

// The program's entry: the service host with the settings menu and the service body.
int VorMonMain(int argc, char** argv);

}  // namespace vorlak
