#include "Platform/ServiceHost.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Foundation/CodePage.h"
#include "Foundation/Utilities.h"
#include "Platform/Protection.h"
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

// A word in systemd's quoting: double quotes, '\\' and '"' escaped, '%'
// doubled so that no specifier is expanded. (A program path is not subject
// to variable expansion, and the value of an Environment= line never is.)
std::string QuoteForUnit(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

// A plain value (Description=): specifiers escaped.
std::string EscapeSpecifiers(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

bool HasControl(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Runs a program with fixed arguments (no shell); its output is discarded so
// that it cannot disturb the settings menu's screen. Returns the exit
// status, -1 when it could not be run.
int RunQuietly(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Systemctl(const std::vector<std::string>& args) { return RunQuietly("systemctl", args); }

bool UseSystemctl() {
    const char* env = getenv("VORLAK_UNIT_DIR");
    return !(env && *env);
}

const char* kUsage =
    "Usage: %s [INSTALL | UNINSTALL | SVC [DEBUG]] [DEBUG] [VERBOSE | SILENT]\n"
    "  (no parameters)  open the settings menu (needs a terminal)\n"
    "  INSTALL          install and enable the systemd service (as root)\n"
    "  UNINSTALL        stop, disable and remove the systemd service\n"
    "  SVC              run the service (as systemd starts it)\n"
    "  SVC DEBUG        run the service in this console until Ctrl+C\n"
    "  DEBUG            also send debug output to the debug viewer's socket\n"
    "  VERBOSE, SILENT  print more, or nothing\n"
    "  --help, -h       show this text\n"
    "Environment:\n"
    "  VORLAK_CONFIG_DIR  settings folder (default /etc/vorlak)\n"
    "  VORLAK_RUN_DIR     folder of the debug viewer's socket (default /run/vorlak)\n"
    "  VORLAK_UNIT_DIR    where INSTALL writes the unit (default /etc/systemd/system;\n"
    "                     when set, systemctl is not called)\n";

void PrintUsage(FILE* to, int argc, char** argv) { fprintf(to, kUsage, argc > 0 ? argv[0] : "program"); }

// ---- notify protocol ----------------------------------------------------------------------------

// Recorded by the service (any thread), sent by the host's main thread.
std::atomic<bool> gServiceRunning{false};
std::atomic<bool> gServiceOnline{false};

const char* StatusText(bool online) {
    return online ? "Online: logged in to the core service" : "Offline: not logged in to the core service";
}

// What systemd has been told; used by the main thread only.
class TNotifier {
public:
    // Sends readiness and the status when they changed.
    void Update() {
        if (stopping_ || !gServiceRunning.load()) return;
        bool online = gServiceOnline.load();
        if (!ready_) {
            Send(std::string("READY=1\nSTATUS=") + StatusText(online));
            ready_ = true;
        } else if (online != online_) {
            Send(std::string("STATUS=") + StatusText(online));
        }
        online_ = online;
    }
    // The stop begins: told once; nothing is sent after it.
    void Stopping() {
        if (stopping_) return;
        Update();
        Send("STOPPING=1\nSTATUS=Stopping");
        stopping_ = true;
    }

private:
    static void Send(const std::string& text) { sd_notify(0, text.c_str()); }
    bool ready_ = false;
    bool online_ = false;
    bool stopping_ = false;
};

int RunService(TServiceHostConfig& config, bool console) {
    gServiceRunning = false;
    gServiceOnline = false;
    TNotifier notifier;
    TServiceControl control;
    control.SetConsoleMode(console);
    SvcLogSetEcho(console);
    // A write to a pipe or socket whose reader has gone (a console piped
    // into a program that ended, a peer that closed) fails with EPIPE and is
    // handled where it is made; it never ends the service.
    signal(SIGPIPE, SIG_IGN);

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
        SetThreadName("service");
        try {
            if (config.Execute) config.Execute(control);
        } catch (const std::exception& e) {
            failed = true;
            OnSvcLogError(std::string("Service stopped by an error: ") + e.what());
        }
        done = true;
    });
    while (!done.load()) {
        notifier.Update();
        timespec wait{0, 100 * 1000 * 1000};
        int sig = sigtimedwait(&set, nullptr, &wait);
        if (sig > 0 && !control.Terminated()) {
            HostPrint(TVerbosity::Verbose, "Stop requested by signal " + std::to_string(sig) + ".");
            notifier.Stopping();
            control.Terminate();
        }
    }
    notifier.Stopping();  // also when the service ended by itself
    service.join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (console) HostPrint(TVerbosity::Normal, "Service \"" + config.DisplayName + "\" stopped.");
    SvcLogSetEcho(false);
    return failed ? 1 : control.ExitCode();
}

}  // namespace

void TServiceControl::Terminate() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        terminated_ = true;
    }
    wake_.notify_all();
    std::lock_guard<std::mutex> guard(hookLock_);
    if (onTerminate_ && !hookRan_) RunHook();
}

void TServiceControl::RunHook() {
    hookRan_ = true;
    try {
        onTerminate_();
    } catch (...) {
        // the service thread still sees Terminated() and stops by itself
    }
}

void TServiceControl::SetOnTerminate(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(hookLock_);
    onTerminate_ = std::move(hook);
    hookRan_ = false;
    if (onTerminate_ && terminated_.load()) RunHook();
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

// ---- the unit --------------------------------------------------------------------------------------

// systemd's stop time-out: the longest stop of the programs with room to
// spare. The panic alarm service waits up to 30 s for its desktop clients to
// leave; every program then gives the core polling thread up to 5 s to end
// and writes its queued log rows within 5 s; a 1-Wire bus operation in
// progress ends within its 15 s time-out; the stop then closes the
// database. A stop that still waits for a silent database server 60 s after
// it was requested cuts the connection and ends. After kStopTimeoutSec
// systemd kills the process.

namespace {
// The folders the unit hands on to the service from INSTALL's environment.
constexpr const char* kUnitFolders[] = {"VORLAK_CONFIG_DIR", "VORLAK_RUN_DIR"};

std::string AbsoluteFolder(const std::string& folder) {
    if (folder.front() == '/') return folder;
    std::error_code ec;
    std::filesystem::path here = std::filesystem::current_path(ec);
    return ec ? folder : (here / folder).lexically_normal().string();
}
}  // namespace

std::string UnitText(const TServiceHostConfig& config, const std::string& program, const std::string& firebirdUnit) {
    std::string after = "network-online.target";
    if (!firebirdUnit.empty()) after += " " + firebirdUnit;
    std::string unit;
    unit += "# " + AnsiToUtf8(config.Description) + "\n";
    unit += "[Unit]\n";
    unit += "Description=" + EscapeSpecifiers(AnsiToUtf8(config.DisplayName)) + "\n";
    unit += "After=" + after + "\n";
    unit += "Wants=" + after + "\n\n";
    unit += "[Service]\n";
    unit += "Type=notify\n";
    unit += "ExecStart=" + QuoteForUnit(program) + " SVC\n";
    for (const char* name : kUnitFolders) {
        const char* value = getenv(name);
        if (value && *value) unit += "Environment=" + QuoteForUnit(std::string(name) + "=" + AbsoluteFolder(value)) + "\n";
    }
    unit += std::string("User=") + kServiceUser + "\n";
    if (config.SerialPorts) unit += std::string("SupplementaryGroups=") + kSerialPortGroup + "\n";
    unit += "Restart=on-failure\n";
    unit += "RestartPreventExitStatus=" + std::to_string(kExitStoppedByError) + "\n";
    unit += "RestartSec=10\n";
    unit += "KillSignal=SIGTERM\n";
    unit += "TimeoutStopSec=" + std::to_string(kStopTimeoutSec) + "\n";
    unit += "NoNewPrivileges=yes\n";
    unit += "PrivateTmp=yes\n";
    unit += "ProtectSystem=strict\n";
    unit += std::string("LogsDirectory=") + kServiceUser + "/" + config.Name + "\n\n";
    unit += "[Install]\n";
    unit += "WantedBy=multi-user.target\n";
    return unit;
}

bool IsLocalHost(const std::string& host) {
    if (host.empty()) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) interfaces = nullptr;
    bool local = false;
    for (addrinfo* a = found; a && !local; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            in_addr ip = reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr;
            local = (ntohl(ip.s_addr) >> 24) == 127;
            for (ifaddrs* i = interfaces; i && !local; i = i->ifa_next)
                local = i->ifa_addr && i->ifa_addr->sa_family == AF_INET &&
                        reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == ip.s_addr;
        } else if (a->ai_family == AF_INET6) {
            in6_addr ip = reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr;
            local = IN6_IS_ADDR_LOOPBACK(&ip);
            for (ifaddrs* i = interfaces; i && !local; i = i->ifa_next)
                local = i->ifa_addr && i->ifa_addr->sa_family == AF_INET6 &&
                        memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &ip, sizeof ip) == 0;
        }
    }
    if (interfaces) freeifaddrs(interfaces);
    freeaddrinfo(found);
    return local;
}

std::string FirebirdUnitName() {
    for (const char* dir : {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"}) {
        DIR* d = opendir(dir);
        if (!d) continue;
        std::vector<std::string> names;
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            const std::string suffix = ".service";
            if (name.rfind("firebird", 0) == 0 && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                name.find('@') == std::string::npos)
                names.push_back(name);
        }
        closedir(d);
        if (!names.empty()) return *std::min_element(names.begin(), names.end());
    }
    return "firebird3.0.service";
}

namespace {

// The service user: found, or created as a system user with its own group,
// no home and no login. Returns its group id; on failure sets error.
bool EnsureServiceUser(gid_t& gid, bool& created, std::string& error) {
    created = false;
    auto find = [&] {
        passwd pw{}, *found = nullptr;
        char buf[4096];
        if (getpwnam_r(kServiceUser, &pw, buf, sizeof buf, &found) != 0 || !found) return false;
        gid = found->pw_gid;
        return true;
    };
    if (find()) return true;
    const std::string useradd = access("/usr/sbin/useradd", X_OK) == 0 ? "/usr/sbin/useradd" : "useradd";
    int rc = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        rc = RunQuietly(useradd, {"--system", "--user-group", "--home-dir", "/nonexistent", "--no-create-home",
                                  "--shell", "/usr/sbin/nologin", "--comment", "Vorlak services", kServiceUser});
        if (find()) {  // also when another install made it at the same time (useradd then refuses)
            created = rc == 0;
            return true;
        }
        if (rc != 1 && rc != 10) break;  // 1 and 10: the user or group files were locked by another
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    error = std::string("the system user \"") + kServiceUser + "\" could not be created (useradd exit status " +
            std::to_string(rc) + ")";
    return false;
}

// Lets the service user read file (when it exists): group gid, mode 0640.
bool ShareFile(const std::string& file, gid_t gid, std::string& error) {
    int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        error = file + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && fchown(fd, uid_t(-1), gid) == 0 && fchmod(fd, 0640) == 0;
    if (!ok) error = file + ": " + (errno ? strerror(errno) : "not a regular file");
    close(fd);
    return ok;
}

// The settings folder, the program's settings file and the machine key
// readable by the service user and nobody else. A folder that only its
// owner may enter (as the settings store makes it) is given to the user's
// group with the set-group-ID bit (mode 2750), so that files the settings
// menu writes later get the group too; a missing one is made so.
bool ShareSettings(const TServiceHostConfig& config, gid_t gid, std::string& error) {
    if (config.SettingsFile.empty()) return true;
    std::string dir = config.SettingsFile.substr(0, config.SettingsFile.rfind('/'));
    if (dir.empty()) dir = "/";
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT || mkdir(dir.c_str(), 0700) != 0 || stat(dir.c_str(), &st) != 0) {
            error = dir + ": " + strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    if ((st.st_mode & 077) == 0 || st.st_gid == gid) {
        if (chown(dir.c_str(), uid_t(-1), gid) != 0 || chmod(dir.c_str(), 02750) != 0) {
            error = dir + ": " + strerror(errno);
            return false;
        }
    } else if ((st.st_mode & 01) == 0) {
        error = "the folder " + dir + " is closed to the system user \"" + kServiceUser +
                "\"; let it in (for instance with the group \"" + kServiceUser + "\" and mode 2750) and try again";
        return false;
    }
    return ShareFile(config.SettingsFile, gid, error) && ShareFile(MachineKeyFileName(dir), gid, error);
}

}  // namespace

TServiceActionResult InstallService(const TServiceHostConfig& config) {
    TServiceActionResult result;
    std::string display = "\"" + config.DisplayName + "\"";
    auto fail = [&](const std::string& why) {
        result.Message = "Service " + display + " could not be installed: " + why;
        return result;
    };
    std::string program = ProgramPath();
    if (program.empty() || HasControl(program) || HasControl(config.DisplayName) || HasControl(config.Description) ||
        config.Name.empty() || config.Name.find('/') != std::string::npos || HasControl(config.Name))
        return fail("invalid program path or name");
    for (const char* name : kUnitFolders) {
        const char* value = getenv(name);
        if (!value || !*value) continue;
        if (HasControl(value)) return fail(std::string(name) + " holds a control character");
        std::error_code ec;
        if (*value != '/' && std::filesystem::current_path(ec).empty())
            return fail(std::string(name) + " is a relative path and the current folder is unknown: " + ec.message());
    }
    std::string note;
    if (geteuid() == 0) {
        gid_t gid = 0;
        bool created = false;
        std::string error;
        if (!EnsureServiceUser(gid, created, error) || !ShareSettings(config, gid, error)) return fail(error);
        if (created) note = std::string(" The system user \"") + kServiceUser + "\" was created.";
    }
    bool localDatabase = config.DatabaseServer && IsLocalHost(config.DatabaseServer());
    std::string unit = UnitText(config, program, localDatabase ? FirebirdUnitName() : std::string());

    std::string file = UnitFileName(config);
    std::string temp = file + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return fail(file + ": " + strerror(errno));
    bool ok = fchmod(fd, 0644) == 0 && write(fd, unit.data(), unit.size()) == ssize_t(unit.size()) && fsync(fd) == 0;
    int err = errno;
    close(fd);
    if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
        if (ok) err = errno;
        unlink(temp.c_str());
        return fail(file + ": " + strerror(err));
    }
    if (UseSystemctl()) {
        Systemctl({"daemon-reload"});
        // A service that does not start with the machine is not installed.
        // The unit stays where it is: INSTALL again writes it anew.
        std::string enable = "systemctl enable " + config.Name + ".service";
        int rc = Systemctl({"enable", config.Name + ".service"});
        if (rc != 0)
            return fail("\"" + enable + "\" " +
                        (rc < 0 ? std::string("could not be run") : "failed (exit status " + std::to_string(rc) + ")") +
                        "; the unit was left in " + file + "." + note);
    }
    result.Ok = true;
    result.Message = "Service " + display + " installed." + note;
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
    // Stopped as well as disabled: nothing of the service is left running.
    if (UseSystemctl()) Systemctl({"disable", "--now", config.Name + ".service"});
    if (unlink(file.c_str()) != 0) {
        result.Message = "Service " + display + " could not be uninstalled: " + file + ": " + strerror(errno);
        return result;
    }
    if (UseSystemctl()) Systemctl({"daemon-reload"});
    result.Ok = true;
    result.Message = "Service " + display + " uninstalled.";
    return result;
}

void NotifyServiceRunning() { gServiceRunning = true; }
void NotifyServiceOnline(bool online) { gServiceOnline = online; }

int RunServiceHost(int argc, char** argv, TServiceHostConfig& config) {
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            PrintUsage(stdout, argc, argv);
            return 0;
        }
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
            PrintUsage(stderr, argc, argv);
            return 1;
        }
    }
    if (int(install) + int(uninstall) + int(svc) > 1) {
        PrintUsage(stderr, argc, argv);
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
        PrintUsage(stderr, argc, argv);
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
