/*
 * Runs a service program as a child process for the tests. ServiceSettings builds the settings a
 * service reads, with both passwords protected against the config folder. ServiceDir makes a
 * scratch folder whose config and run paths go to the child through Environment(). ServiceProcess
 * starts the program with posix_spawn and holds its pid until a stop, wait or kill reaps it and
 * resets pid_ to -1.
 */
#include "testutil/ServiceProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "Platform/Protection.h"
#include "testdb/TestDatabase.h"

// The parent's environment, copied into every child's envp ahead of the extra entries.
extern char** environ;

namespace vorlak::testutil {

TSettingsData ServiceSettings(const std::string& configDir, int corePort, const std::string& corePassword,
                              const testdb::TestDatabase& db) {
    TSettingsData data;
    data.AddSection("").Set(TSettingsValue::MakeInt32("Version", 1));
    TSettingsSection& general = data.AddSection("General");
    general.Set(TSettingsValue::MakeString("Core service address", "127.0.0.1"));
    general.Set(TSettingsValue::MakeInt32("Core service port", corePort));
    general.Set(TSettingsValue::MakeBytes("Core service password", ProtectData(corePassword, configDir)));
    TSettingsSection& database = data.AddSection("Database");
    // Split at the first colon. With no colon, find gives npos, and both substrings become the
    // whole string, because npos + 1 wraps to 0.
    const std::string& conn = db.ConnectionString();  // host:path
    size_t colon = conn.find(':');
    database.Set(TSettingsValue::MakeString("Server address", conn.substr(0, colon)));
    // The port is always 3050; the connection string carries none.
    database.Set(TSettingsValue::MakeInt32("Port number", 3050));
    database.Set(TSettingsValue::MakeString("Database name", conn.substr(colon + 1)));
    database.Set(TSettingsValue::MakeString("Username", db.User()));
    database.Set(TSettingsValue::MakeBytes("Password", ProtectData(db.Password(), configDir)));
    return data;
}

ServiceDir::ServiceDir(const std::string& name) {
    std::string tmpl = "/tmp/vorlak-" + name + "XXXXXX";
    // mkdtemp overwrites the trailing XXXXXX in place, so path_ takes the name it actually
    // created.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make a scratch folder " + tmpl);
    path_ = tmpl;
    std::filesystem::create_directories(Config());
    std::filesystem::create_directories(Run());
}

ServiceDir::~ServiceDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ServiceDir::Environment() const {
    return {"VORLAK_CONFIG_DIR=" + Config(), "VORLAK_RUN_DIR=" + Run()};
}

bool ServiceProcess::Start(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const ProcessOutput& output) {
    // A process still running from an earlier Start is killed and reaped before it is replaced.
    Kill();
    // The env and argv strings are copied so that data() gives the non-const char* that
    // posix_spawn takes.
    std::vector<std::string> extra = env;
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : extra) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    if (!output.file.empty()) {
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // File actions run in order, so stderr is duplicated from the stdout file that was just
        // opened.
        if (output.errorsToo) posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = -1;
    // posix_spawn does not search PATH, so program must be a path. A nonzero rc leaves pid_
    // unchanged.
    int rc = posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    pid_ = pid;
    return true;
}

// A child ended by SIGTERM (15) gives 128 + 15 = 143.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

int ServiceProcess::StopWithin(std::chrono::milliseconds limit, std::chrono::milliseconds* took) {
    if (pid_ <= 0) return -1;
    auto start = std::chrono::steady_clock::now();
    kill(pid_, SIGTERM);
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            if (took)
                *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            return ExitCode(status);
        }
        // On timeout pid_ is kept, so a later Kill, or the destructor, still reaps the child.
        if (std::chrono::steady_clock::now() - start >= limit) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

int ServiceProcess::Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    pid_t got;
    // Retried when a signal interrupts the wait. The raw status is returned, not ExitCode.
    while ((got = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return got < 0 ? -1 : status;
}

void ServiceProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::string FileTail(const std::string& path, size_t limit) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // For a 25000-byte file and limit 20000, this gives "..." plus the last 20000 bytes. A missing
    // file gives an empty string.
    if (text.size() > limit) text = "..." + text.substr(text.size() - limit);
    return text;
}

}  // namespace vorlak::testutil
