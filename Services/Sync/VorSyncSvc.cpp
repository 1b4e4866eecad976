// VorSyncSvc: the synchronization service program.
#include <cstdio>
#include <exception>

#include "Foundation/Debug.h"
#include "Platform/CrashReport.h"
#include "Platform/SvcLog.h"
#include "Sync/DataModule.h"

namespace vorlak {

int VorSyncMain(int argc, char** argv) {
    InstallCrashReport();
    const bool debug = FindCmdLineSwitch(argc, argv, "DEBUG");
    if (debug) DebugEnable();

    TServiceHostConfig service;
    service.Name = "VorSync";
    service.DisplayName = "Vorlak Sync Service";
    service.Description = "Vorlak system module for synchronization clients";

    TSyncSetup setup(service, "Vorlak Sync service settings");
    setup.Init();
    try {
        setup.LoadSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    service.ConfigMode = [&setup] { setup.Execute(); };
    service.Execute = [&setup, &service, debug](TServiceControl& control) {
        SvcLogOpen(service.Name);
        SvcLogSetEcho(control.ConsoleMode());
        TDataModule1 module(&setup, service, &control);
        module.DebugHooks = debug;
        module.RunService();
    };
    return RunServiceHost(argc, argv, service);
}

}  // namespace vorlak

int main(int argc, char** argv) { return vorlak::VorSyncMain(argc, argv); }
