/*
 * Writes a crash report file when the process dies of a fatal signal or an unhandled exception,
 * and appends internal-error reports on request. InstallCrashReport fixes the report path and the
 * program path, calls backtrace once ahead of time, gives the thread an alternate signal stack,
 * and installs OnFatalSignal for five signals and OnTerminate as the terminate handler. Both
 * handlers share gReported, so only the first fatal event runs the cleanup hook and writes a
 * report. Afterwards each handler ends the process through the default action. The handlers write
 * through write-based helpers, not stdio.
 */
#include "Platform/CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>

#include "Foundation/Utilities.h"

namespace vorlak {

namespace {

// An empty first byte means no report is written, because OpenReport and ReportException both
// check it first.
char gReportFile[PATH_MAX + 32];
char gProgram[PATH_MAX];
std::atomic<void (*)()> gCleanup{nullptr};
// The exchange lets only one fatal event report, even when several come at once or one comes
// during another; the rest go straight to the default end.
std::atomic<bool> gReported{false};
// Serialises ReportException and SetCrashReportFile (never taken in a signal handler).
std::mutex gReportLock;
// This is 1 MiB. Above it, ReportException truncates the file instead of appending.
constexpr off_t kMaxReportFile = 1 << 20;
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe output helpers.
void Put(int fd, const char* s) { (void)!write(fd, s, strlen(s)); }

// Digits are filled from the end of buf backwards and then zero-padded to width. For example, n=7
// with width 2 gives "07", and n=255 in base 16 gives "ff".
void PutNumber(int fd, unsigned long long n, int base = 10, int width = 0) {
    char buf[32];
    int i = sizeof buf;
    do {
        buf[--i] = "0123456789abcdef"[n % base];
        n /= base;
    } while (n && i > 0);
    while (sizeof buf - i < size_t(width) && i > 0) buf[--i] = '0';
    (void)!write(fd, buf + i, sizeof buf - i);
}

// UTC date and time from seconds, without the (unsafe) C library routines.
void PutTime(int fd, time_t t) {
    // For example, t=86399 gives days 0 and secs 86399, which prints as 23:59:59.
    long long days = t / 86400, secs = t % 86400;
    // civil-from-days (proleptic Gregorian)
    long long z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097;
    // Years are counted from March 1 of year 0, which is 719468 days before 1970-01-01, in
    // 400-year eras of 146097 days. For days=0: z=719468, era 4, doe 135080, yoe 369, doy 306, mp
    // 10, d 1, m 1, and then y becomes 1970.
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    // The computed year starts in March, so January and February belong to the following civil
    // year.
    if (m <= 2) ++y;
    PutNumber(fd, y, 10, 4);
    Put(fd, "-");
    PutNumber(fd, m, 10, 2);
    Put(fd, "-");
    PutNumber(fd, d, 10, 2);
    Put(fd, " ");
    PutNumber(fd, secs / 3600, 10, 2);
    Put(fd, ":");
    PutNumber(fd, secs / 60 % 60, 10, 2);
    Put(fd, ":");
    PutNumber(fd, secs % 60, 10, 2);
    Put(fd, " UTC");
}

const char* SignalName(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV (invalid memory access)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGFPE: return "SIGFPE (arithmetic error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGABRT: return "SIGABRT (abort)";
    }
    return "signal";
}

int OpenReport() {
    if (!gReportFile[0]) return -1;
    // O_TRUNC makes each fatal report replace the file, so older internal-error reports are lost.
    return open(gReportFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

void WriteHeader(int fd) {
    Put(fd, "Vorlak crash report\n");
    Put(fd, "program: ");
    Put(fd, gProgram);
    Put(fd, "\nprocess id: ");
    PutNumber(fd, (unsigned long long)getpid());
    Put(fd, "\ntime: ");
    PutTime(fd, time(nullptr));
    Put(fd, "\n");
}

void WriteStack(int fd) {
    void* frames[64];
    int n = backtrace(frames, 64);
    Put(fd, "call stack:\n");
    backtrace_symbols_fd(frames, n, fd);
}

void RunCleanup() {
    if (auto fn = gCleanup.load()) fn();
}

// SA_ONSTACK runs this on the alternate stack, so a fault caused by stack exhaustion can still be
// reported.
void OnFatalSignal(int sig, siginfo_t* info, void*) {
    if (!gReported.exchange(true)) {
        RunCleanup();
        int fd = OpenReport();
        if (fd >= 0) {
            WriteHeader(fd);
            Put(fd, "reason: ");
            Put(fd, SignalName(sig));
            // Only the fault signals carry a meaningful si_addr.
            if (sig != SIGABRT && info) {
                Put(fd, " at address 0x");
                PutNumber(fd, (unsigned long long)(uintptr_t)info->si_addr, 16);
            }
            Put(fd, "\n");
            WriteStack(fd);
            close(fd);
        }
    }
    // End as the signal would have ended the process.
    signal(sig, SIG_DFL);
    // The signal stays blocked while the handler runs, so it is delivered once the handler returns
    // and the default action ends the process.
    raise(sig);
}

void OnTerminate() {
    if (!gReported.exchange(true)) {
        RunCleanup();
        std::string what = "unknown exception";
        if (auto e = std::current_exception()) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                what = std::string("exception: ") + ex.what();
            } catch (...) {
                what = "exception of an unknown type";
            }
        } else {
            what = "std::terminate called without an exception";
        }
        int fd = OpenReport();
        if (fd >= 0) {
            WriteHeader(fd);
            Put(fd, "reason: unhandled ");
            Put(fd, what.c_str());
            Put(fd, "\n");
            WriteStack(fd);
            close(fd);
        }
    }
    // This lets abort end the process directly instead of passing through OnFatalSignal.
    signal(SIGABRT, SIG_DFL);
    abort();
}

}  // namespace

std::string CrashReportFileName() {
    // Under systemd the unit's log directory (LogsDirectory=) is the one
    // place the service may write; it comes as $LOGS_DIRECTORY.
    if (const char* logs = getenv("LOGS_DIRECTORY"); logs && *logs) {
        std::string dir(logs);
        // LOGS_DIRECTORY may list several directories separated by colons; the first one is used.
        // For example, "/var/log/a:/var/log/b" gives "/var/log/a/bugreport.txt".
        return dir.substr(0, dir.find(':')) + "/bugreport.txt";
    }
    char path[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it. If the call fails, the
    // name stays relative to the working directory.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "bugreport.txt";
    path[n] = 0;
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
    return dir + "/bugreport.txt";
}

void SetCrashReportFile(const std::string& path) {
    std::lock_guard<std::mutex> g(gReportLock);
    // A path too long for the buffer is ignored, and the previous path stays in use.
    if (path.size() < sizeof gReportFile) memcpy(gReportFile, path.c_str(), path.size() + 1);
}

bool ReportException(const std::string& className, const std::string& message, const std::string& where) {
    std::lock_guard<std::mutex> g(gReportLock);
    if (!gReportFile[0]) return false;
    struct stat st {};
    // A missing file, a failed stat, or a file over the limit is truncated. In that case no blank
    // line separates this report from earlier text.
    bool fresh = ::stat(gReportFile, &st) != 0 || st.st_size > kMaxReportFile;
    int fd = open(gReportFile, O_WRONLY | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : O_APPEND), 0600);
    if (fd < 0) return false;
    // This fills the program path when InstallCrashReport has not run yet.
    if (!gProgram[0]) {
        ssize_t n = readlink("/proc/self/exe", gProgram, sizeof gProgram - 1);
        gProgram[n > 0 ? n : 0] = 0;
    }
    if (!fresh) Put(fd, "\n");
    WriteHeader(fd);
    Put(fd, "reason: internal error ");
    Put(fd, className.c_str());
    Put(fd, " ");
    Put(fd, where.c_str());
    Put(fd, "\nmessage: ");
    Put(fd, message.c_str());
    Put(fd, "\n");
    WriteStack(fd);
    close(fd);
    return true;
}

void InstallCrashReport() {
    SetCrashReportFile(CrashReportFileName());
    {
        std::lock_guard<std::mutex> g(gReportLock);
        ssize_t n = readlink("/proc/self/exe", gProgram, sizeof gProgram - 1);
        gProgram[n > 0 ? n : 0] = 0;
    }

    // backtrace() loads its helper library at the first call; do it now, not in a handler.
    void* frames[2];
    backtrace(frames, 2);

    // The stack is static so that it lasts as long as the process.
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    // the other threads get theirs as they start (an alternate stack is the thread's own)
    UseThreadSignalStacks();

    struct sigaction sa {};
    sa.sa_sigaction = OnFatalSignal;
    // SA_RESETHAND makes a second fault inside the handler take the default action instead of
    // entering the handler again.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
}

// The cleanup runs first in either handler, before the report is written, and a null pointer
// disables it.
void SetCrashCleanup(void (*cleanup)()) { gCleanup = cleanup; }

}  // namespace vorlak
