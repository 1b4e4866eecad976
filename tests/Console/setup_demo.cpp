// A small service program built on TCustomSetup, used by the end-to-end tests
// of the settings menu and the service host. Environment:
//   DEMO_EXTRA=1  adds a category "Other" with an on/off and a list setting
// The service body prints "service running" and waits until it is stopped.
#include <cstdio>
#include <cstdlib>

#include "Console/uServiceSetup.h"
#include "Foundation/Debug.h"
#include "Platform/CrashReport.h"
#include "Platform/ServiceHost.h"
#include "Platform/SvcLog.h"

using namespace vorlak;

namespace {

class TSetup : public TCustomSetup {
public:
    TSetup(TServiceHostConfig& service, bool extra)
        : TCustomSetup(true, true, "Vorlak Demo service settings"), service_(service), extra_(extra) {}

    void CreateItems(bool core, bool database) override {
        TCustomSetup::CreateItems(core, database);
        if (extra_) {
            // Added after the buttons: the menu keeps the buttons below it.
            TCMenuCategory* other = Menu->AddCategory("Other");
            other->AddBoolean(DebugMode, "Debug mode", false);
            other->AddList(ClientsMode, "Clients mode", 0, {"Static", "Dynamic"});
        }
    }
    TServiceHostConfig& GetService() override { return service_; }
    void GetRegistryKey(std::string& key) override { key = "Software\\Vorlak\\ConsoleDemo"; }

    bool DebugMode = false;
    int32_t ClientsMode = 0;

private:
    TServiceHostConfig& service_;
    bool extra_;
};

}  // namespace

int main(int argc, char** argv) {
    InstallCrashReport();
    if (FindCmdLineSwitch(argc, argv, "DEBUG")) DebugEnable();

    TServiceHostConfig config;
    config.Name = "VorDemo";
    config.DisplayName = "Vorlak Demo service";
    config.Description = "Vorlak system module for console tests";

    const char* extra = getenv("DEMO_EXTRA");
    TSetup setup(config, extra && *extra == '1');
    setup.Init();
    try {
        setup.LoadSettings();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    config.ConfigMode = [&] { setup.Execute(); };
    config.Execute = [&](TServiceControl& control) {
        printf("service running: core %s:%d, database %s:%d/%s\n", setup.CoreAddress.c_str(), setup.CorePort,
               setup.DBServerAddress.c_str(), setup.DBPort, setup.DBName.c_str());
        fflush(stdout);
        while (!control.WaitTerminated(1000)) {
        }
        OnSvcLogInfo("Demo service stopped");
    };
    return RunServiceHost(argc, argv, config);
}
