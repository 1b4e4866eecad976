/*
 * Builds the settings menu of a service program, renames older stored value names once, loads the
 * stored values into the public fields, and runs the install/uninstall toggle. The order is
 * construction, Init, LoadSettings, then Execute. The static ToggleInstall receives only the menu,
 * so it reaches the setup through the global CurrentSetup, which the constructor sets and the
 * destructor clears. Failed installs and uninstalls are collected during a menu run and printed to
 * stderr once the menu's screen has closed.
 */
#include "Console/uServiceSetup.h"

#include <cstdio>

#include "Console/Console.h"
#include "Foundation/CodePage.h"
#include "Platform/Protection.h"
#include "Platform/SettingsStore.h"

namespace vorlak {

// These captions are also the names the values are stored under, so changing one moves where that
// value is read and written.
std::string SGeneral = "General";
std::string SDatabase = "Database";
std::string SCoreServiceAddress = "Core service address";
std::string SCoreServicePort = "Core service port";
std::string SCoreServicePassword = "Core service password";
std::string SServerAddress = "Server address";
std::string SPortNumber = "Port number";
std::string SDatabaseName = "Database name";
std::string SUsername = "Username";
std::string SPassword = "Password";
std::string SInstallService = "Install service";
std::string SUninstallService = "Uninstall service";
std::string SRestoreDefaults = "Restore defaults";
std::string SSaveAndExit = "Save and exit";
std::string SExitEsc = "Exit (ESC)";

// Holds the most recently constructed setup; the destructor clears it only when it still points to
// that setup.
TCustomSetup* CurrentSetup = nullptr;

TCustomSetup::TCustomSetup(bool core, bool database, const std::string& title)
    : Menu(std::make_unique<TConsoleMenu>()), core_(core), database_(database) {
    CurrentSetup = this;
    Menu->SetTitle(title);
}

TCustomSetup::~TCustomSetup() {
    Menu.reset();
    if (CurrentSetup == this) CurrentSetup = nullptr;
}

void TCustomSetup::Init() { CreateItems(core_, database_); }

void TCustomSetup::CreateItems(bool core, bool database) {
    if (core) {
        TCMenuCategory* c = Menu->AddCategory(SGeneral);
        c->AddString(CoreAddress, SCoreServiceAddress, "127.0.0.1", 32);
        c->AddInteger(CorePort, SCoreServicePort, 4701, 1, 65535);
        c->AddString(CorePassword, SCoreServicePassword, "", 32, true);
    }
    if (database) {
        TCMenuCategory* c = Menu->AddCategory(SDatabase);
        c->AddString(DBServerAddress, SServerAddress, "127.0.0.1", 32);
        c->AddInteger(DBPort, SPortNumber, 3050, 1, 65535);
        c->AddString(DBName, SDatabaseName, "vorlak_serv", 32);
        c->AddString(DBUserName, SUsername, "SYSDBA", 16);
        // The installation's factory password; an administrator changes it here.
        c->AddString(DBPassword, SPassword, "plumtreen", 16, true);
    }
    InstallButton = Menu->AddButton(SInstallService, &TCustomSetup::ToggleInstall);
    Menu->AddRestoreButton(SRestoreDefaults);
    Menu->AddSaveButton(SSaveAndExit);
    Menu->AddExitButton(SExitEsc);
}

std::string TCustomSetup::GetRootKey() { return ConfigDir(); }

void TCustomSetup::MigrateSettings() {
    std::string key;
    GetRegistryKey(key);
    TSettingsStore store(key, GetRootKey());
    // A store that cannot be written is left untouched, and LoadSettings still reads the old
    // names.
    if (!store.Writable()) return;  // no rights to change the key: loading still reads it
    std::optional<TSettingsData> data = store.Read();
    if (!data) return;  // no key yet: nothing to migrate, nothing created
    // A "Version" value in the root section marks the key as migrated, so every later run stops
    // here.
    if (const TSettingsSection* root = data->FindSection(""); root && root->Find("Version")) return;

    auto rename = [](TSettingsSection* section, const std::string& oldName, const std::string& newName) {
        if (!section) return;
        const TSettingsValue* old = section->Find(oldName);
        // A value moves only when the old name exists with data and the new name is free; when
        // both "Port" and "Port number" exist, nothing changes and the new name's value is kept.
        if (!old || section->Find(newName) || old->DataSize() == 0) return;
        TSettingsValue moved = *old;
        moved.Name = newName;
        section->Remove(oldName);
        section->Values.push_back(std::move(moved));
    };
    rename(data->FindSection(SGeneral), "Core service server", SCoreServiceAddress);
    TSettingsSection* db = data->FindSection(SDatabase);
    rename(db, "Server", SServerAddress);
    rename(db, "Port", SPortNumber);
    rename(db, "Alias", SDatabaseName);
    // "Version" is written even when no value was renamed, so the key is examined at most once.
    data->AddSection("").Set(TSettingsValue::MakeInt32("Version", 1));
    try {
        store.Write(*data);  // renames and "Version" in one atomic write
    } catch (const ESettingsError&) {
        // Cannot write the key: the migration is skipped, the values are still read.
    }
}

void TCustomSetup::LoadSettings() {
    // Migration runs before the menu loads, so the menu finds the values under the current names.
    MigrateSettings();
    std::string key;
    GetRegistryKey(key);
    Menu->SetRegistryKey(GetRootKey(), key);
    Menu->Load();
    // The service does not start with values it cannot use; the menu opens
    // with them marked so that they can be corrected.
    GetService().ServiceCheck = [this] { return ServiceSettingsError(); };
    // What INSTALL needs to know of the settings.
    GetService().SettingsFile = TSettingsStore(key, GetRootKey()).FileName();
    // The lambda returns the field as it is when called, so a value edited later in the menu is
    // what the service sees; the setup has to outlive the service's use of both lambdas.
    GetService().DatabaseServer = [this] { return DBServerAddress; };
}

std::string TCustomSetup::ServiceSettingsError() {
    std::vector<std::string> problems = Menu->Problems();
    if (problems.empty()) return {};
    bool unreadable = false, invalid = false;
    // Every setting is checked so that each advice line below is added only when at least one
    // setting needs it.
    for (TCMenuCategory* c = Menu->FirstCategory; c; c = c->NextCategory)
        for (TCMenuSetting* s = c->FirstSetting; s; s = s->NextSetting) {
            unreadable |= s->LoadState == TLoadState::Unreadable;
            invalid |= s->LoadState == TLoadState::Invalid;
        }
    std::string text = "The service cannot start with these stored settings:";
    for (const std::string& p : problems) text += "\n  " + p;
    if (invalid) text += "\nCorrect the values in the settings menu (start the program without parameters) and save.";
    if (unreadable)
        text += "\nThe machine key (" + MachineKeyFileName(GetRootKey()) +
                ") is missing or was replaced: enter the passwords again in the settings menu (start the program "
                "without parameters) and save.";
    return text;
}

void TCustomSetup::Execute() {
    // The installed state is read before the menu opens, so the button caption matches the system
    // from the start.
    Installed = IsServiceInstalled(GetService());
    if (Installed) InstallButton->SetCaption(SUninstallService);
    // Only this run's failures are printed after it.
    failures_.clear();
    Menu->Execute();
    // The menu's screen is gone now: a failed install or uninstall is told again.
    for (const std::string& f : failures_) fprintf(stderr, "%s\n", AnsiToUtf8(f).c_str());
}

bool TCustomSetup::ToggleInstall(TConsoleMenu& menu) {
    // This is a static click function with no setup argument, so it relies on the global; with
    // none set it does nothing.
    TCustomSetup* setup = CurrentSetup;
    if (!setup) return false;
    TServiceHostConfig& service = setup->GetService();
    TServiceActionResult result = setup->Installed ? UninstallService(service) : InstallService(service);
    // The caption follows what the system really has now, whatever the attempt gave.
    setup->Installed = IsServiceInstalled(service);
    setup->InstallButton->SetCaption(setup->Installed ? SUninstallService : SInstallService);
    menu.ShowMessage(result.Message);
    if (!result.Ok) {
        // A failure sounds a tone and sets the host exit code to 1; a later success does not reset
        // it.
        Tone(6000, 200);
        SetHostExitCode(1);
        setup->failures_.push_back(result.Message);
    }
    // Returning false keeps the menu open.
    return false;
}

}  // namespace vorlak
