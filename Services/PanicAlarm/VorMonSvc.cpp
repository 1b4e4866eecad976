// VorMonSvc: the panic alarm service program.
#include "PanicAlarm/DataModule.h"
#include "Platform/ServiceProgram.h"

namespace vorlak {

int VorMonMain(int argc, char** argv) {
    StartServiceProgram(argc, argv);

    TServiceHostConfig service;
    service.Name = "VorMon";
    service.DisplayName = "Vorlak Panic Alarm service";
    service.Description = "Vorlak system module for panic alarm monitoring";

    TSetup setup(service, "Vorlak Panic Alarm service settings");
    setup.Init();
    // Three callbacks follow: load the settings, open the settings window, run the service; they
    // capture setup and service by reference, which stay valid because both live until this
    // function returns.
    return RunServiceProgram(
        argc, argv, service, [&setup] { setup.LoadSettings(); }, [&setup] { setup.Execute(); },
        [&setup, &service](TServiceControl& control) {
            // The data module exists only while RunService runs and is destroyed when this
            // callback returns.
            TDataModule1 module(setup, service, &control);
            module.RunService();
        });
}

}  // namespace vorlak

int main(int argc, char** argv) { return vorlak::VorMonMain(argc, argv); }
