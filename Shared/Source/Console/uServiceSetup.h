// TCustomSetup: the settings every service program needs before it can reach
// the core service and the database, the settings menu that edits them, the
// install/uninstall toggle of the program's service, the one-time migration
// of older value names, and the loading of the settings at start.
//
// A program derives its TSetup, gives it its program key and service, and
// builds it in two steps (the second runs the virtual CreateItems):
//   TSetup setup(true, true, "Vorlak Panic Alarm service settings");
//   setup.Init();
//   setup.LoadSettings();   // raises on a store that cannot be read
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Console/ConsoleMenu.h"
#include "Platform/ServiceHost.h"

namespace vorlak {

// Captions of the categories, settings and buttons (also the stored names).
extern std::string SGeneral, SDatabase, SCoreServiceAddress, SCoreServicePort, SCoreServicePassword,
    SServerAddress, SPortNumber, SDatabaseName, SUsername, SPassword, SInstallService, SUninstallService,
    SRestoreDefaults, SSaveAndExit, SExitEsc;

class TCustomSetup {
public:
    TCustomSetup(bool core, bool database, const std::string& title);
    virtual ~TCustomSetup();
    TCustomSetup(const TCustomSetup&) = delete;
    TCustomSetup& operator=(const TCustomSetup&) = delete;

    // Second construction step: builds the menu's items (CreateItems).
    void Init();

    std::unique_ptr<TConsoleMenu> Menu;
    TCMenuButton* InstallButton = nullptr;
    bool Installed = false;
    std::string CoreAddress;
    int32_t CorePort = 0;
    std::string CorePassword;
    std::string DBServerAddress;
    std::string DBName;
    int32_t DBPort = 0;
    std::string DBUserName;
    std::string DBPassword;

    virtual void CreateItems(bool core, bool database);
    // The program's service (name, display name, body).
    virtual TServiceHostConfig& GetService() = 0;
    // Where the settings store lives: the configuration directory.
    virtual std::string GetRootKey();
    // The program key, e.g. "Software\Vorlak\PanicAlarm".
    virtual void GetRegistryKey(std::string& key) = 0;

    // Migrates older value names (once, in one write), then loads the stored
    // values into the fields. Raises ESettingsError when the store cannot be
    // read or a value's type does not fit its setting.
    // A value out of range or a password that cannot be read does not stop
    // the load: the menu shows it marked, and the service refuses to start
    // (the setup sets GetService().ServiceCheck).
    void LoadSettings();
    // Empty when the loaded values can all be used; otherwise what is wrong
    // (file, setting, value) and what to do.
    std::string ServiceSettingsError();
    // The settings menu (the host's configuration mode); returns when it closes.
    void Execute();
    // The install button's click function; the menu stays open.
    static bool ToggleInstall(TConsoleMenu& menu);

private:
    void MigrateSettings();
    bool core_, database_;
    std::vector<std::string> failures_;  // failed installs/uninstalls of this menu run
};

extern TCustomSetup* CurrentSetup;

}  // namespace vorlak
