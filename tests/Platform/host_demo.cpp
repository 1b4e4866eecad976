// A service program of the smallest kind for the service-host tests.
// Environment: HOST_DEMO_CRASH=segv | throw | abort makes it crash at start,
// HOST_DEMO_CRASH=overflow by a recursion without end on a thread of its own;
// HOST_DEMO_DATABASE names its database server, HOST_DEMO_SETTINGS its
// settings file, HOST_DEMO_SERIAL=1 makes it a program that opens serial ports.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/CrashReport.h"
#include "Foundation/CodePage.h"
#include "Foundation/Utilities.h"
#include "Platform/ServiceHost.h"
#include "Platform/SvcLog.h"

using namespace vorlak;

namespace {
volatile int* gNull = nullptr;
volatile int gNever = -1;

// Uses up the thread's stack (the frame is kept: the call is not the last step).
int Deep(int depth) {
    volatile char frame[256];
    frame[0] = char(depth);
    asm volatile("" : : "r"(frame) : "memory");  // the frame stays, whatever the optimiser sees
    if (depth == gNever) return 0;
    return Deep(depth + 1) + frame[0];
}
}  // namespace

int main(int argc, char** argv) {
    InstallCrashReport();
    if (const char* crash = getenv("HOST_DEMO_CRASH")) {
        if (strcmp(crash, "segv") == 0) return *gNull;
        if (strcmp(crash, "throw") == 0) throw std::runtime_error("demo failure");
        if (strcmp(crash, "abort") == 0) abort();
        if (strcmp(crash, "overflow") == 0) {
            std::thread worker([] {
                SetThreadName("deep");
                Deep(0);
            });
            worker.join();
        }
    }
    TServiceHostConfig config;
    config.Name = "VorHostDemo";
    config.DisplayName = "Vorlak Host Demo";
    config.Description = "Vorlak system module for host tests";
    config.ConfigMode = [] { printf("settings menu\n"); };
    if (const char* database = getenv("HOST_DEMO_DATABASE")) {
        std::string server = database;
        config.DatabaseServer = [server] { return server; };
    }
    if (const char* settings = getenv("HOST_DEMO_SETTINGS")) config.SettingsFile = settings;
    config.SerialPorts = getenv("HOST_DEMO_SERIAL") != nullptr;
    config.Execute = [](TServiceControl& control) {
        printf("service running%s\n", control.ConsoleMode() ? " in console" : "");
        fflush(stdout);
        while (!control.WaitTerminated(5000)) {
        }
        OnSvcLogWarning(Ansi("duomenų bazės klaida"));
        printf("service body done\n");
        fflush(stdout);
    };
    return RunServiceHost(argc, argv, config);
}
