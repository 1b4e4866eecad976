// VorSyncSvc: the synchronization service program.
#include "Platform/ServiceProgram.h"
#include "Sync/DataModule.h"

namespace vorlak {

// Whatever StartServiceProgram returns is kept as debug and later given to the data module as
// DebugHooks.
int VorSyncMain(int argc, char** argv) {
    const bool debug = StartServiceProgram(argc, argv);

    TServiceHostConfig service;
    service.Name = "VorSync";
    service.DisplayName = "Vorlak Sync Service";
    service.Description = "Vorlak system module for synchronization clients";

    TSyncSetup setup(service, "Vorlak Sync service settings");
    setup.Init();
    // The three callbacks capture setup and service by reference, and both live in this frame, so
    // none of them may be kept after RunServiceProgram returns.
    return RunServiceProgram(
        argc, argv, service, [&setup] { setup.LoadSettings(); }, [&setup] { setup.Execute(); },
        [&setup, &service, debug](TServiceControl& control) {
            // The data module exists only for this call and runs the service on the given control.
            TDataModule1 module(&setup, service, &control);
            module.DebugHooks = debug;
            module.RunService();
        });
}

}  // namespace vorlak

int main(int argc, char** argv) { return vorlak::VorSyncMain(argc, argv); }
