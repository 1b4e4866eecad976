// A service program run as a child process by the tests and benchmarks: its
// settings written as the settings menu would (passwords protected), its
// configuration and run folders in a scratch folder of its own, started with
// posix_spawn, stopped with SIGTERM within a bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "Platform/SettingsStore.h"

namespace vorlak::testdb {
class TestDatabase;
}

namespace vorlak::testutil {

// The settings every service reads at start: [General] with where the core
// listens and its password, [Database] with the test database and its
// credentials. Passwords are protected with the machine key of configDir.
TSettingsData ServiceSettings(const std::string& configDir, int corePort, const std::string& corePassword,
                              const testdb::TestDatabase& db);

// A scratch folder with "config" and "run" below it; removed with everything
// in it when destroyed.
class ServiceDir {
public:
    explicit ServiceDir(const std::string& name);  // /tmp/vorlak-<name>XXXXXX
    ~ServiceDir();
    ServiceDir(const ServiceDir&) = delete;
    ServiceDir& operator=(const ServiceDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string Config() const { return path_ + "/config"; }
    std::string Run() const { return path_ + "/run"; }
    // VORLAK_CONFIG_DIR and VORLAK_RUN_DIR pointing here.
    std::vector<std::string> Environment() const;

private:
    std::string path_;
};

// Where a started program's console output goes.
struct ProcessOutput {
    std::string file;        // stdout goes here (created or truncated); empty: inherited
    bool errorsToo = false;  // stderr to the same file
};

// One run of a program. A process still running when the object goes is killed.
class ServiceProcess {
public:
    ServiceProcess() = default;
    ~ServiceProcess() { Kill(); }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Starts program with args (argv[0] is the program) and this process's
    // environment plus env ("NAME=value"). False when it could not be started.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}, const ProcessOutput& output = {});
    bool Running() const { return pid_ > 0; }
    pid_t Pid() const { return pid_; }
    // Sends SIGTERM and waits at most limit: the exit code (128 + signal when
    // ended by a signal), or -1 when it did not end in time. took gets how long it took.
    int StopWithin(std::chrono::milliseconds limit, std::chrono::milliseconds* took = nullptr);
    // Waits for a program that ends by itself: its raw wait status (see
    // waitpid), or -1 when there was none to wait for.
    int Wait();
    // SIGKILL and reap, when still running.
    void Kill();

private:
    pid_t pid_ = -1;
};

// Exit code of a raw wait status: 128 + signal when ended by a signal.
int ExitCode(int status);

// The last part of a text file (the whole when shorter than limit bytes).
std::string FileTail(const std::string& path, size_t limit = 20000);

}  // namespace vorlak::testutil
