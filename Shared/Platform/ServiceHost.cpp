#include "Platform/ServiceHost.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Foundation/CodePage.h"
#include "Platform/SvcLog.h"

extern char** environ;

namespace vorlak {

namespace {

std::atomic<uint8_t> gVerbosity{uint8_t(TVerbosity::Normal)};
std::atomic<int> gExitCode{0};

bool SameSwitch(const char* arg, const char* name) {
    if (*arg == '/' || *arg == '-') ++arg;
    return strcasecmp(arg, name) == 0;
}

std::string ProgramPath() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    return std::string(path, size_t(n));
}

// One ExecStart word in systemd's quoting: double quotes, '\' and '"' escaped,
// '%' and '$' doubled so that no specifier or variable is expanded.
std::string QuoteForUnit(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        if (c == '$') out += '$';
        out += c;
    }
    return out + "\"";
}

bool HasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Runs systemctl with fixed arguments (no shell); its output is discarded so
// that it cannot disturb the settings menu's screen. Returns the exit status.
int Systemctl(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string prog = "systemctl";
    argv.push_back(prog.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "systemctl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool UseSystemctl() {
    const char* env = getenv("VORLAK_UNIT_DIR");
    return !(env && *env);
}

const char* kUsage =
    "Usage: %s [INSTALL | UNINSTALL | SVC [DEBUG]] [DEBUG] [VERBOSE | SILENT]\n"
    "  (no parameters)  open the settings menu (needs a terminal)\n"
    "  INSTALL          install the systemd service\n"
    "  UNINSTALL        remove the systemd service\n"
    "  SVC              run the service (as systemd starts it)\n"
    "  SVC DEBUG        run the service in this console until Ctrl+C\n";

int RunService(TServiceHostConfig& config, bool console) {
    TServiceControl control;
    control.SetConsoleMode(console);
    SvcLogSetEcho(console);

    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, &old);  // the service thread inherits the mask

    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    if (console)
        HostPrint(TVerbosity::Normal,
                  "Service \"" + config.DisplayName + "\" is running in the console; press Ctrl+C to stop it.");
    std::thread service([&] {
        try {
            if (config.Execute) config.Execute(control);
        } catch (const std::exception& e) {
            failed = true;
            OnSvcLogError(std::string("Service stopped by an error: ") + e.what());
        }
        done = true;
    });
    while (!done.load()) {
        timespec wait{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig > 0 && !control.Terminated()) {
            HostPrint(TVerbosity::Verbose, "Stop requested by signal " + std::to_string(sig) + ".");
            control.Terminate();
        }
    }
    service.join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (console) HostPrint(TVerbosity::Normal, "Service \"" + config.DisplayName + "\" stopped.");
    SvcLogSetEcho(false);
    return failed ? 1 : 0;
}

}  // namespace

void TServiceControl::Terminate() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        terminated_ = true;
    }
    wake_.notify_all();
}

bool TServiceControl::WaitTerminated(uint32_t ms) {
    std::unique_lock<std::mutex> guard(lock_);
    wake_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return terminated_.load(); });
    return terminated_.load();
}

bool FindCmdLineSwitch(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (SameSwitch(argv[i], name)) return true;
    return false;
}

TVerbosity HostVerbosity() { return TVerbosity(gVerbosity.load()); }
void SetHostVerbosity(TVerbosity value) { gVerbosity = uint8_t(value); }

void HostPrint(TVerbosity level, const std::string& text) {
    if (uint8_t(level) > gVerbosity.load()) return;
    std::string line = AnsiToUtf8(text) + "\n";
    (void)!write(STDOUT_FILENO, line.data(), line.size());
}

std::string UnitDir() {
    const char* env = getenv("VORLAK_UNIT_DIR");
    if (env && *env) return env;
    return "/etc/systemd/system";
}

std::string UnitFileName(const TServiceHostConfig& config) { return UnitDir() + "/" + config.Name + ".service"; }

bool IsServiceInstalled(const TServiceHostConfig& config) {
    struct stat st;
    return stat(UnitFileName(config).c_str(), &st) == 0;
}

TServiceActionResult InstallService(const TServiceHostConfig& config) {
    TServiceActionResult result;
    std::string display = "\"" + config.DisplayName + "\"";
    std::string program = ProgramPath();
    if (program.empty() || HasControl(program) || HasControl(config.DisplayName) || HasControl(config.Description) ||
        config.Name.empty() || config.Name.find('/') != std::string::npos) {
        result.Message = "Service " + display + " could not be installed: invalid program path or name";
        return result;
    }
    std::string unit;
    unit += "# " + config.Description + "\n";
    unit += "[Unit]\n";
    unit += "Description=" + config.DisplayName + "\n";
    unit += "After=network-online.target\n";
    unit += "Wants=network-online.target\n\n";
    unit += "[Service]\n";
    unit += "Type=simple\n";
    unit += "ExecStart=" + QuoteForUnit(program) + " SVC\n";
    unit += "KillSignal=SIGTERM\n";
    unit += "TimeoutStopSec=60\n\n";
    unit += "[Install]\n";
    unit += "WantedBy=multi-user.target\n";

    std::string file = UnitFileName(config);
    std::string temp = file + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        result.Message = "Service " + display + " could not be installed: " + file + ": " + strerror(errno);
        return result;
    }
    bool ok = fchmod(fd, 0644) == 0 && write(fd, unit.data(), unit.size()) == ssize_t(unit.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
        if (ok) err = errno;
        unlink(temp.c_str());
        result.Message = "Service " + display + " could not be installed: " + file + ": " + strerror(err);
        return result;
    }
    if (UseSystemctl()) {
        Systemctl({"daemon-reload"});
        if (Systemctl({"enable", config.Name + ".service"}) != 0) {
            result.Ok = true;
            result.Message = "Service " + display + " installed as " + file + ", but \"systemctl enable\" failed.";
            return result;
        }
    }
    result.Ok = true;
    result.Message = "Service " + display + " installed.";
    return result;
}

TServiceActionResult UninstallService(const TServiceHostConfig& config) {
    TServiceActionResult result;
    std::string display = "\"" + config.DisplayName + "\"";
    std::string file = UnitFileName(config);
    if (!IsServiceInstalled(config)) {
        result.Message = "Service " + display + " could not be uninstalled: it is not installed.";
        return result;
    }
    if (UseSystemctl()) Systemctl({"disable", config.Name + ".service"});
    if (unlink(file.c_str()) != 0) {
        result.Message = "Service " + display + " could not be uninstalled: " + file + ": " + strerror(errno);
        return result;
    }
    if (UseSystemctl()) Systemctl({"daemon-reload"});
    result.Ok = true;
    result.Message = "Service " + display + " uninstalled.";
    return result;
}

int RunServiceHost(int argc, char** argv, TServiceHostConfig& config) {
    bool install = false, uninstall = false, svc = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (SameSwitch(a, "INSTALL")) install = true;
        else if (SameSwitch(a, "UNINSTALL")) uninstall = true;
        else if (SameSwitch(a, "SVC")) svc = true;
        else if (SameSwitch(a, "DEBUG")) {
        } else if (SameSwitch(a, "VERBOSE")) SetHostVerbosity(TVerbosity::Verbose);
        else if (SameSwitch(a, "SILENT")) SetHostVerbosity(TVerbosity::Silent);
        else {
            fprintf(stderr, "Unknown parameter \"%s\".\n", a);
            fprintf(stderr, kUsage, argc > 0 ? argv[0] : "program");
            return 1;
        }
    }
    if (int(install) + int(uninstall) + int(svc) > 1) {
        fprintf(stderr, kUsage, argc > 0 ? argv[0] : "program");
        return 1;
    }
    SvcLogOpen(config.Name);
    if (install || uninstall) {
        TServiceActionResult r = install ? InstallService(config) : UninstallService(config);
        if (r.Ok)
            HostPrint(TVerbosity::Normal, r.Message);
        else
            fprintf(stderr, "%s\n", AnsiToUtf8(r.Message).c_str());
        return r.Ok ? 0 : 1;
    }
    if (svc) {
        if (config.ServiceCheck) {
            std::string problem = config.ServiceCheck();
            if (!problem.empty()) {
                fprintf(stderr, "%s\n", AnsiToUtf8(problem).c_str());
                OnSvcLogError(problem);
                return 1;
            }
        }
        return RunService(config, FindCmdLineSwitch(argc, argv, "DEBUG"));
    }

    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO) || !config.ConfigMode) {
        fprintf(stderr, "The settings menu needs a terminal.\n");
        fprintf(stderr, kUsage, argc > 0 ? argv[0] : "program");
        return 1;
    }
    gExitCode = 0;
    try {
        config.ConfigMode();
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", AnsiToUtf8(e.what()).c_str());
        return 1;
    }
    return gExitCode.load();
}

void SetHostExitCode(int code) { gExitCode = code; }

}  // namespace vorlak
