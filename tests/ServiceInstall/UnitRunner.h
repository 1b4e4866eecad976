// Runs the program of a unit file the way systemd would start it, as far as
// a machine without systemd as its first process allows: the command line of
// ExecStart, only the unit's environment (plus what systemd itself hands
// over: NOTIFY_SOCKET, LOGS_DIRECTORY, PATH), the unit's user with its group
// and supplementary groups, no new privileges, a read-only system
// (ProtectSystem=strict) and a private /tmp (PrivateTmp). The folders the
// test keeps its scratch files in are put back into the private /tmp,
// read-only but for the log folder. Needs root (tests run as root in CI).
//
// Also a listener for the notify protocol: a datagram socket that records
// every message with the process id of its sender.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorlak::unittest {

// The settings of a unit file the runner acts on (only those the service
// host writes are read; any other key is kept in Other for the tests).
struct TUnitFile {
    std::vector<std::string> ExecStart;    // the words, unquoted
    std::vector<std::string> Environment;  // "NAME=value"
    std::string User;
    std::vector<std::string> SupplementaryGroups;
    std::map<std::string, std::string> Values;  // every "Key=value" line by key (the last one wins)
};

// Reads the text of a unit; words in systemd's quoting.
TUnitFile ParseUnit(const std::string& text);

// Where the sandboxed program may look and write.
struct TSandbox {
    std::vector<std::string> KeepPaths;  // folders under /tmp shown again in the private /tmp (read-only)
    std::string LogsDirectory;           // writable, handed over as LOGS_DIRECTORY
    std::string NotifySocket;            // handed over as NOTIFY_SOCKET
    std::vector<std::string> ExtraEnvironment;  // e.g. sanitizer options
    std::string OutputFile;              // standard output and error of the program
};

// A program started from a unit in a sandbox; killed when the object goes.
class TUnitProcess {
public:
    TUnitProcess() = default;
    ~TUnitProcess() { Kill(); }
    TUnitProcess(const TUnitProcess&) = delete;
    TUnitProcess& operator=(const TUnitProcess&) = delete;

    // Starts the unit's program; false with error set when it could not.
    bool Start(const TUnitFile& unit, const TSandbox& sandbox, std::string& error);
    pid_t Pid() const { return pid_; }
    // Sends sig and waits at most limit for the end: the exit code (128 +
    // signal when ended by a signal), -1 on time-out.
    int SignalAndWait(int sig, std::chrono::milliseconds limit);
    void Kill();

private:
    void Reaped();
    pid_t pid_ = -1;
    std::string staging_;  // where the private /tmp was made
};

// One line of /proc/<pid>/status ("Uid", "Groups", ...), its value.
std::string ProcStatus(pid_t pid, const std::string& key);

// The sanitizer options of this process, with each suppressions file copied
// into dir (readable by everyone), for a program run as another user.
std::vector<std::string> SanitizerEnvironment(const std::string& dir);

// A datagram socket at path that everyone may write to, recording what arrives.
class TNotifyListener {
public:
    struct TMessage {
        std::string Text;
        pid_t Sender = 0;
    };
    explicit TNotifyListener(const std::string& path);
    ~TNotifyListener();
    const std::string& Path() const { return path_; }
    // Waits until pred holds on the messages so far (checked at each arrival).
    bool WaitFor(const std::function<bool(const std::vector<TMessage>&)>& pred, std::chrono::milliseconds limit);
    // Waits for a message containing text; true when one came.
    bool WaitForText(const std::string& text, std::chrono::milliseconds limit);
    std::vector<TMessage> Messages();

private:
    void Run();
    std::string path_;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<TMessage> messages_;
    std::thread thread_;
};

}  // namespace vorlak::unittest
