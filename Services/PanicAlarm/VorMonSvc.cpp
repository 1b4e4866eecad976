// VorMonSvc: the panic alarm service program.
#include <cstdio>
#include <exception>

#include "Foundation/Debug.h"
#include "PanicAlarm/DataModule.h"
#include "Platform/CrashReport.h"
#include "Platform/SvcLog.h"

namespace vorlak {

int VorMonMain(int argc, char** argv) {
    InstallCrashReport();
    if (FindCmdLineSwitch(argc, argv, "DEBUG")) DebugEnable();

    TServiceHostConfig service;
    service.Name = "VorMon";
    service.DisplayName = "Vorlak Panic Alarm service";
    service.Description = "Vorlak system module for panic alarm monitoring";

    TSetup setup(service, "Vorlak Panic Alarm service settings");
    setup.Init();
    try {
        setup.LoadSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    service.ConfigMode = [&setup] { setup.Execute(); };
    service.Execute = [&setup, &service](TServiceControl& control) {
        SvcLogOpen(service.Name);
        SvcLogSetEcho(control.ConsoleMode());
        TDataModule1 module(setup, service, &control);
        module.RunService();
    };
    return RunServiceHost(argc, argv, service);
}

}  // namespace vorlak

int main(int argc, char** argv) { return vorlak::VorMonMain(argc, argv); }
