// The service host: the command line of every service program.
//
//   (no parameters)   the settings menu (ConfigMode), which needs a terminal;
//                     without one a usage text and exit code 1
//   INSTALL           writes the systemd unit <Name>.service (ExecStart: the
//                     program path followed by SVC) and enables it
//   UNINSTALL         disables and removes the unit
//   SVC               runs the service in the foreground, as systemd expects,
//                     until SIGTERM (or SIGINT/SIGHUP)
//   SVC DEBUG         the same in a console, until Ctrl+C or the terminal closes
//   DEBUG             (with any of the above) turns debug output on: the program
//                     asks FindCmdLineSwitch(argc, argv, "DEBUG") itself
//   VERBOSE, SILENT   how much the host prints (HostPrint)
// Switches are matched without regard to case and may carry a leading '/' or '-'.
//
// The unit directory is /etc/systemd/system, or $VORLAK_UNIT_DIR; when the
// variable is set (tests) systemctl is not called.
//
// Usage from a program's main:
//   TServiceHostConfig config;
//   config.Name = "VorMon"; config.DisplayName = ...; config.Description = ...;
//   config.ConfigMode = [&] { setup.Execute(); };
//   config.Execute = [&](TServiceControl& control) { ... until control.Terminated() ... };
//   return RunServiceHost(argc, argv, config);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace vorlak {

// Shared between the host's main thread and the service thread.
class TServiceControl {
public:
    bool Terminated() const { return terminated_.load(); }
    // Marks the service terminated and wakes WaitTerminated.
    void Terminate();
    // Sleeps until terminated or until ms have passed; returns Terminated().
    bool WaitTerminated(uint32_t ms);
    // True while the service runs in a console (SVC DEBUG).
    bool ConsoleMode() const { return consoleMode_; }
    void SetConsoleMode(bool value) { consoleMode_ = value; }

private:
    std::atomic<bool> terminated_{false};
    std::mutex lock_;  // guards the wait below
    std::condition_variable wake_;
    bool consoleMode_ = false;  // set before the service thread starts
};

struct TServiceHostConfig {
    std::string Name;         // service and unit name, e.g. "VorMon"
    std::string DisplayName;  // e.g. "Vorlak Panic Alarm service"
    std::string Description;  // e.g. "Vorlak system module for panic alarm monitoring"
    // The settings menu; runs on the main thread when the program has no parameters.
    std::function<void()> ConfigMode;
    // The service body; runs on the service thread and returns when it stops
    // (when control.Terminated() turns true, or by itself). An exception ends
    // the program with exit code 1 after an error in the system log.
    std::function<void(TServiceControl& control)> Execute;
    // Asked before the service starts (SVC): a non-empty text is an error
    // that keeps the service from starting (printed, logged, exit code 1).
    std::function<std::string()> ServiceCheck;
};

// The exit code the program ends with after the settings menu closes (an
// install or uninstall from the menu that failed sets 1).
void SetHostExitCode(int code);

// Runs the program as the command line says; returns the process exit code.
int RunServiceHost(int argc, char** argv, TServiceHostConfig& config);

// Whether the switch (e.g. "DEBUG") is on the command line.
bool FindCmdLineSwitch(int argc, char** argv, const char* name);

// Verbosity chosen by VERBOSE / SILENT.
enum class TVerbosity : uint8_t { Silent = 0, Normal = 1, Verbose = 2 };
TVerbosity HostVerbosity();
void SetHostVerbosity(TVerbosity value);
// Prints a line (8-bit code-page text) on standard output when the verbosity is at least level.
void HostPrint(TVerbosity level, const std::string& text);

// Install state and the two actions (also used by the settings menu's button).
struct TServiceActionResult {
    bool Ok = false;
    std::string Message;  // what happened, for the console
};
std::string UnitDir();
std::string UnitFileName(const TServiceHostConfig& config);
bool IsServiceInstalled(const TServiceHostConfig& config);
TServiceActionResult InstallService(const TServiceHostConfig& config);
TServiceActionResult UninstallService(const TServiceHostConfig& config);

}  // namespace vorlak
