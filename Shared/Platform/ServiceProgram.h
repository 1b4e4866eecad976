// The steps every service program's main takes around its own settings and
// data module.
#pragma once

#include <cstdio>
#include <exception>
#include <functional>
#include <utility>

#include "Foundation/Debug.h"
#include "Platform/CrashReport.h"
#include "Platform/ServiceHost.h"
#include "Platform/SvcLog.h"

namespace vorlak {

// The first step: the crash report, and debug output when the command line
// has DEBUG. Returns whether it has.
inline bool StartServiceProgram(int argc, char** argv) {
    InstallCrashReport();
    const bool debug = FindCmdLineSwitch(argc, argv, "DEBUG");
    if (debug) DebugEnable();
    return debug;
}

// Loads the settings: a failure is printed and ends the program with exit
// code 1. Then runs the service host: the settings menu is configure; the
// service opens the system log under the service's name (echoed in a
// console) and runs run.
inline int RunServiceProgram(int argc, char** argv, TServiceHostConfig& service,
                             const std::function<void()>& loadSettings, std::function<void()> configure,
                             std::function<void(TServiceControl&)> run) {
    try {
        loadSettings();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    service.ConfigMode = std::move(configure);
    service.Execute = [&service, run = std::move(run)](TServiceControl& control) {
        SvcLogOpen(service.Name);
        SvcLogSetEcho(control.ConsoleMode());
        run(control);
    };
    return RunServiceHost(argc, argv, service);
}

}  // namespace vorlak
