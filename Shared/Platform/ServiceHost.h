// The service host: the command line of every service program.
//
//   (no parameters)   the settings menu (ConfigMode), which needs a terminal;
//                     without one a usage text and exit code 1
//   --help, -h        the usage text on standard output, exit code 0
//   INSTALL           writes the systemd unit <Name>.service and enables it
//                     (below); run as root it also creates the service user
//                     and lets it read the settings
//   UNINSTALL         stops, disables and removes the unit (the user and the
//                     settings stay)
//   SVC               runs the service in the foreground, as systemd expects,
//                     until SIGTERM (or SIGINT/SIGHUP)
//   SVC DEBUG         the same in a console, until Ctrl+C or the terminal closes
//   DEBUG             (with any of the above) turns debug output on: the program
//                     asks FindCmdLineSwitch(argc, argv, "DEBUG") itself
//   VERBOSE, SILENT   how much the host prints (HostPrint)
// Switches are matched without regard to case and may carry a leading '/' or '-'.
//
// The unit (UnitText) starts the program it was written by (ExecStart: its
// path followed by SVC) as the system user "vorlak" (with the serial-port
// group "dialout" for a program that uses serial ports), Type=notify: the
// host tells systemd READY=1 once the service loop runs, a STATUS= text
// whether the service is online with the core service, and STOPPING=1 when
// the stop begins. Restart=on-failure after 10 s; TimeoutStopSec covers the
// longest stop of the programs. The system is read-only to the service
// (ProtectSystem=strict, PrivateTmp, NoNewPrivileges); the one place it
// writes is its crash report, in the log directory systemd makes for it
// (LogsDirectory=vorlak/<Name>, handed over as $LOGS_DIRECTORY). When the
// database server named in the settings is this machine, the unit is ordered
// after the local Firebird server's unit and wants it.
//
// The unit directory is /etc/systemd/system, or $VORLAK_UNIT_DIR; when the
// variable is set (tests) systemctl is not called. VORLAK_CONFIG_DIR and
// VORLAK_RUN_DIR, when set at INSTALL, go into the unit's environment, so
// the service reads the settings the menu wrote.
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
#include <vector>

namespace vorlak {

// The exit code of a service that stopped itself after an error that
// retrying cannot mend (the configuration error code of sysexits.h): the
// unit does not restart it, and the system manager shows it failed.
constexpr int kExitStoppedByError = 78;

// Shared between the host's main thread and the service thread.
class TServiceControl {
public:
    bool Terminated() const { return terminated_.load(); }
    // Marks the service terminated, wakes WaitTerminated and runs the stop
    // hook on the calling thread.
    void Terminate();
    // The stop hook: ends the service's waits from the thread that requests
    // the stop, for a service thread that is held up and cannot look at
    // Terminated() itself. Runs once, when the stop is requested (at once
    // when it already was). Setting an empty hook waits for a call that runs,
    // so an owner clears it before what the hook uses goes away. The hook
    // takes no lock that is held while the hook is set or cleared.
    void SetOnTerminate(std::function<void()> hook);
    // Sleeps until terminated or until ms have passed; returns Terminated().
    bool WaitTerminated(uint32_t ms);
    // The program's exit code once the service body has returned (0 unless set).
    void SetExitCode(int code) { exitCode_ = code; }
    int ExitCode() const { return exitCode_.load(); }
    // True while the service runs in a console (SVC DEBUG).
    bool ConsoleMode() const { return consoleMode_; }
    void SetConsoleMode(bool value) { consoleMode_ = value; }

private:
    void RunHook();  // under hookLock_

    std::atomic<bool> terminated_{false};
    std::mutex lock_;  // guards the wait below
    std::condition_variable wake_;
    std::mutex hookLock_;  // held while the hook is set, cleared or runs
    std::function<void()> onTerminate_;
    bool hookRan_ = false;  // under hookLock_
    bool consoleMode_ = false;  // set before the service thread starts
    std::atomic<int> exitCode_{0};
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
    // The program opens serial ports: its unit adds the serial-port group.
    bool SerialPorts = false;
    // Set by the settings when they are loaded: the file the service reads
    // (INSTALL lets the service user read it and the machine key beside it)
    // and the database server it uses (a local one orders the unit after
    // the local Firebird server).
    std::string SettingsFile;
    std::function<std::string()> DatabaseServer;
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
// The system user the services run as, and the group of the serial ports.
constexpr const char* kServiceUser = "vorlak";
constexpr const char* kSerialPortGroup = "dialout";
// systemd's stop time-out in the unit, in seconds.
constexpr int kStopTimeoutSec = 90;
// The text of the unit that starts program; firebirdUnit is empty when the
// database is not on this machine. The settings and run folders set in the
// environment go into the unit as absolute paths (systemd starts the service
// in "/"); a relative one is taken from the current folder.
std::string UnitText(const TServiceHostConfig& config, const std::string& program, const std::string& firebirdUnit);
// Whether host (a name or an address) is this machine.
bool IsLocalHost(const std::string& host);
// The local Firebird server's unit: the first firebird*.service found in
// the system's unit directories, else Debian's "firebird3.0.service".
std::string FirebirdUnitName();
bool IsServiceInstalled(const TServiceHostConfig& config);
TServiceActionResult InstallService(const TServiceHostConfig& config);
TServiceActionResult UninstallService(const TServiceHostConfig& config);

// What the service tells the service manager (systemd's notify protocol,
// when $NOTIFY_SOCKET names one). The calls only record the state and never
// block; the host's main thread sends it while the service runs (SVC).
// The service loop runs: the service is ready (the core may still be unreachable).
void NotifyServiceRunning();
// The service went online (logged in to the core service) or offline.
void NotifyServiceOnline(bool online);

}  // namespace vorlak
