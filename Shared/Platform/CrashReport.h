// Crash report: a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or
// an exception that nobody caught (std::terminate) writes "bugreport.txt"
// beside the program (the reason, the time, the process and the call stack),
// then the process ends as it would have without the handler. Nothing is sent
// anywhere.
#pragma once

#include <string>

namespace vorlak {

// Installs the handlers. Call once at the start of main.
void InstallCrashReport();
// A routine run first when a crash is handled (it must be async-signal-safe),
// e.g. one that gives the terminal its normal mode back; nullptr for none.
void SetCrashCleanup(void (*cleanup)());
// Where the report goes: the program's folder + "/bugreport.txt".
std::string CrashReportFileName();

}  // namespace vorlak
