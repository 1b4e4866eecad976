// VorOneWireSvc: the 1-Wire network service program.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Foundation/Debug.h"
#include "OneWire/DataModule.h"
#include "Platform/CrashReport.h"
#include "Platform/SvcLog.h"

namespace vorlak {

int VorOneWireMain(int argc, char** argv) {
    InstallCrashReport();
    // The DEBUG switch turns debug output on before any settings are read.
    if (FindCmdLineSwitch(argc, argv, "DEBUG")) DebugEnable();
    // Tests run the polling intervals on a shorter minute.
    if (const char* minute = std::getenv("VORLAK_OW_MINUTE_MS")) {
        long ms = std::strtol(minute, nullptr, 10);
        // A value outside 100..60000 ms, or text that strtol reads as 0, leaves OwTimings.MinuteMs
        // unchanged.
        if (ms >= 100 && ms <= 60000) OwTimings.MinuteMs = uint32_t(ms);
    }

    TServiceHostConfig service;
    service.Name = "VorOneWire";
    service.DisplayName = "Vorlak 1-Wire Service";
    service.Description = "Vorlak system module for 1-Wire networks";

    TSetup setup(service, "Vorlak 1-Wire service settings");
    setup.Init();
    // A settings error, such as a bad serial device pattern, is printed to stderr and ends the
    // program with exit code 1 before the service host runs.
    try {
        setup.LoadSettings();
        setup.LoadSerialDevicePattern();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }

    // RunServiceHost runs within this scope, so the setup and service captured by reference stay
    // alive.
    service.ConfigMode = [&setup] { setup.Execute(); };
    service.Execute = [&setup, &service](TServiceControl& control) {
        // The service log is opened, echoing to the console in console mode, before the data
        // module is built.
        SvcLogOpen(service.Name);
        SvcLogSetEcho(control.ConsoleMode());
        TDataModule1 module(setup, service, &control);
        module.RunService();
    };
    return RunServiceHost(argc, argv, service);
}

}  // namespace vorlak

int main(int argc, char** argv) { return vorlak::VorOneWireMain(argc, argv); }
