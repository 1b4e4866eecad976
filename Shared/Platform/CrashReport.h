// Crash report: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or
// an exception that nobody caught (std::terminate) writes "bugreport.txt"
// beside the program, or in the service's log directory when systemd names
// one ($LOGS_DIRECTORY; the installed program's folder is not the service
// user's to write) (the reason, the time, the process and the call stack),
// then the process ends as it would have without the handler. An internal
// error that the program caught and survived (a handler's bug check) is
// handed over with ReportException and appended to the same file. Nothing is
// sent anywhere.
//
// Threads: ReportException may be called on any thread; reports are written
// one at a time.
#pragma once

#include <string>

namespace vorlak {

// Installs the handlers. Call once at the start of main.
void InstallCrashReport();
// A routine run first when a crash is handled (it must be async-signal-safe),
// e.g. one that gives the terminal its normal mode back; nullptr for none.
void SetCrashCleanup(void (*cleanup)());
// Where the report goes: $LOGS_DIRECTORY (its first folder) or the
// program's folder, + "/bugreport.txt".
std::string CrashReportFileName();
// Points the reports at another file ("" for none); for tests, which have no
// program folder of their own to write to.
void SetCrashReportFile(const std::string& path);
// Appends a report of a caught exception: its class, its message, where it
// was caught and the call stack at the call. Nothing is written until
// InstallCrashReport or SetCrashReportFile chose the file; returns whether a
// report was written. A file grown past 1 MiB is started afresh.
bool ReportException(const std::string& className, const std::string& message, const std::string& where);

}  // namespace vorlak
