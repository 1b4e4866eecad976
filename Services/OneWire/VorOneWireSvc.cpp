// VorOneWireSvc: the 1-Wire network service program.
#include <cstdio>
#include <exception>

#include "Foundation/Debug.h"
#include "OneWire/DataModule.h"
#include "Platform/CrashReport.h"
#include "Platform/SvcLog.h"

namespace vorlak {

int VorOneWireMain(int argc, char** argv) {
    InstallCrashReport();
    if (FindCmdLineSwitch(argc, argv, "DEBUG")) DebugEnable();

    TServiceHostConfig service;
    service.Name = "VorOneWire";
    service.DisplayName = "Vorlak 1-Wire Service";
    service.Description = "Vorlak system module for 1-Wire networks";

    TSetup setup(service, "Vorlak 1-Wire service settings");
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

int main(int argc, char** argv) { return vorlak::VorOneWireMain(argc, argv); }
