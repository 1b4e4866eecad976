// VorOneWireSvc: the 1-Wire network service program.
#include <cstdlib>

#include "OneWire/Program/DataModule.h"
#include "Platform/ServiceProgram.h"

namespace vorlak {

int VorOneWireMain(int argc, char** argv) {
    StartServiceProgram(argc, argv);
    // Tests run the polling intervals on a shorter minute.
    if (const char* minute = std::getenv("VORLAK_OW_MINUTE_MS")) {
        long ms = std::strtol(minute, nullptr, 10);
        if (ms >= 100 && ms <= 60000) OwTimings.MinuteMs = uint32_t(ms);
    }

    TServiceHostConfig service;
    service.Name = "VorOneWire";
    service.DisplayName = "Vorlak 1-Wire Service";
    service.Description = "Vorlak system module for 1-Wire networks";
    service.SerialPorts = true;  // adapters on serial ports: the unit adds the serial-port group

    TSetup setup(service, "Vorlak 1-Wire service settings");
    setup.Init();
    return RunServiceProgram(
        argc, argv, service,
        [&setup] {
            setup.LoadSettings();
            setup.LoadSerialDevicePattern();
        },
        [&setup] { setup.Execute(); },
        [&setup, &service](TServiceControl& control) {
            TDataModule1 module(setup, service, &control);
            module.RunService();
        });
}

}  // namespace vorlak

int main(int argc, char** argv) { return vorlak::VorOneWireMain(argc, argv); }
