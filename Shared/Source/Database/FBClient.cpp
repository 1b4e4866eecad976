#include "Database/FBClient.h"

#include <ibase.h>

#include <cstdlib>
#include <mutex>

namespace vorlak {

namespace {
// Milliseconds the library may take to close what is still open.
constexpr unsigned kShutdownTimeout = 10000;
std::once_flag gShutdownOnce;
std::once_flag gAtExitOnce;
}  // namespace

void ShutdownFBClient() {
    std::call_once(gShutdownOnce, [] { fb_shutdown(kShutdownTimeout, fb_shutrsn_app_stopped); });
}

void ShutdownFBClientAtExit() {
    std::call_once(gAtExitOnce, [] { std::atexit([] { ShutdownFBClient(); }); });
}

}  // namespace vorlak
