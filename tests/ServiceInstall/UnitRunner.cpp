/*
 * Runs systemd units the way the installed-service tests need. ParseUnit turns unit text into a
 * TUnitFile. TUnitProcess::Start prepares everything in the parent, forks, and in the child sets
 * up the mounts, user, groups and no-new-privileges before execve. Any failure in the child comes
 * back through a close-on-exec pipe. SignalAndWait or Kill reaps the child, and Reaped then
 * removes the private-/tmp staging folder. TNotifyListener receives notify datagrams on a
 * background thread and stores them with their sender pid under a mutex; WaitFor and WaitForText
 * block on its condition variable.
 */
#include "UnitRunner.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vorlak::unittest {

namespace {

// Splits a value into words: double-quoted words with \" and \\ escapes,
// "%%" for '%'; in a command line also "$$" for '$'.
std::vector<std::string> Words(const std::string& value, bool commandLine) {
    // Worked example: `"a b"c d$$e` with commandLine true gives {"a b", "c", "d$e"}, because a
    // closing quote ends the word even when no space follows it.
    std::vector<std::string> words;
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        if (i >= value.size()) break;
        std::string word;
        // A word counts as quoted only when it starts with '"'. A quote inside an unquoted word
        // stays as an ordinary character.
        bool quoted = value[i] == '"';
        if (quoted) ++i;
        for (; i < value.size(); ++i) {
            char c = value[i];
            if (quoted && c == '"') {
                ++i;
                break;
            }
            if (!quoted && c == ' ') break;
            // A backslash takes the next character literally, in quoted and unquoted words alike.
            // A backslash at the very end is kept as it is.
            if (c == '\\' && i + 1 < value.size()) c = value[++i];
            else if (c == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
            else if (commandLine && c == '$' && i + 1 < value.size() && value[i + 1] == '$') ++i;
            word += c;
        }
        words.push_back(word);
    }
    return words;
}

// Copy errors are ignored, so the returned path may not exist. The 0644 mode lets a service user
// of another uid read the copy.
std::string CopyReadable(const std::string& from, const std::string& dir, const std::string& name) {
    std::string to = dir + "/" + name;
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    chmod(to.c_str(), 0644);
    return to;
}

}  // namespace

// Comment and section lines are skipped, so keys from every section share one map, and a later
// line overwrites an earlier one in Values. Environment lines add to each other, while ExecStart,
// User and SupplementaryGroups keep only the last line. Each line is taken on its own.
TUnitFile ParseUnit(const std::string& text) {
    TUnitFile unit;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '[') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        unit.Values[key] = value;
        if (key == "ExecStart") unit.ExecStart = Words(value, true);
        else if (key == "Environment") {
            for (auto& w : Words(value, false)) unit.Environment.push_back(w);
        } else if (key == "User") unit.User = value;
        else if (key == "SupplementaryGroups") unit.SupplementaryGroups = Words(value, false);
    }
    return unit;
}

bool TUnitProcess::Start(const TUnitFile& unit, const TSandbox& sandbox, std::string& error) {
    // Stopping and reaping any earlier process first also removes its staging folder.
    Kill();
    if (unit.ExecStart.empty()) {
        error = "no ExecStart";
        return false;
    }
    // Everything the child needs is prepared before the fork: the child of a
    // threaded process may only make system calls.
    passwd* pw = getpwnam(unit.User.c_str());
    if (!pw) {
        error = "no user " + unit.User;
        return false;
    }
    uid_t uid = pw->pw_uid;
    gid_t gid = pw->pw_gid;
    // The primary group goes first, so it appears in the child's Groups list next to the
    // supplementary ones.
    std::vector<gid_t> groups{gid};
    for (const auto& name : unit.SupplementaryGroups) {
        group* g = getgrnam(name.c_str());
        if (!g) {
            error = "no group " + name;
            return false;
        }
        groups.push_back(g->gr_gid);
    }
    auto value = [&](const char* key) {
        auto it = unit.Values.find(key);
        return it == unit.Values.end() ? std::string() : it->second;
    };
    // Only these exact values turn a feature on; any other value, or a missing key, leaves it off.
    const bool readOnlySystem = value("ProtectSystem") == "strict";
    const bool privateTmp = value("PrivateTmp") == "yes";
    const bool noNewPrivileges = value("NoNewPrivileges") == "yes";

    // The child gets only the unit's Environment plus the entries below, not the test's own
    // environment.
    std::vector<std::string> env = unit.Environment;
    env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    if (!sandbox.NotifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + sandbox.NotifySocket);
    if (!sandbox.LogsDirectory.empty()) env.push_back("LOGS_DIRECTORY=" + sandbox.LogsDirectory);
    env.insert(env.end(), sandbox.ExtraEnvironment.begin(), sandbox.ExtraEnvironment.end());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The strings are copied so that argv points into storage that stays alive across the fork.
    std::vector<std::string> words = unit.ExecStart;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    // The private /tmp is made at a staging point in the real /tmp, the kept
    // folders bound into it, and then moved over /tmp.
    std::string staging;
    std::vector<std::string> stagedPaths;
    if (privateTmp) {
        char tmpl[] = "/tmp/vorlak-sandbox-XXXXXX";
        if (!mkdtemp(tmpl)) {
            error = strerror(errno);
            return false;
        }
        staging = tmpl;
        for (const auto& path : sandbox.KeepPaths) {
            // Kept folders are re-created inside the staging folder that later becomes /tmp. For
            // example, /tmp/x/y becomes staging + "/x/y".
            if (path.rfind("/tmp/", 0) != 0) {
                error = "a kept folder must be under /tmp: " + path;
                rmdir(staging.c_str());
                return false;
            }
            stagedPaths.push_back(staging + path.substr(4));
        }
    }
    std::vector<std::string> logsAt;  // the log folder as seen inside each kept folder's new mount, or ""
    for (size_t i = 0; i < sandbox.KeepPaths.size(); ++i) {
        const std::string& path = sandbox.KeepPaths[i];
        const std::string base = privateTmp ? stagedPaths[i] : path;
        // The trailing "/" keeps /tmp/dd/logs from counting as inside /tmp/d. With /tmp/d kept and
        // logs at /tmp/d/logs, logsAt is base + "/logs".
        bool inside = !sandbox.LogsDirectory.empty() && sandbox.LogsDirectory.rfind(path + "/", 0) == 0;
        logsAt.push_back(inside ? base + sandbox.LogsDirectory.substr(path.size()) : std::string());
    }
    // If the open fails, out is -1 and the child keeps the test's stdout and stderr. The dup2
    // copies made in the child do not carry O_CLOEXEC, so they survive the exec.
    int out = sandbox.OutputFile.empty() ? -1 : open(sandbox.OutputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Both ends are close-on-exec. After a successful exec the parent's read therefore sees
    // end-of-file with nothing written.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = strerror(errno);
        return false;
    }

    pid_t pid = fork();
    if (pid == 0) {
        const char* step = "";
        // Writes errno and then the step name, for the parent to format, and exits with 127.
        auto fail = [&](const char* what) {
            int e = errno;
            (void)!write(report[1], &e, sizeof e);
            (void)!write(report[1], what, strlen(what));
            _exit(127);
        };
        if (readOnlySystem || privateTmp) {
            step = "private mounts";
            // A private namespace with root made recursively private keeps the mounts below from
            // reaching the host.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail(step);
        }
        if (privateTmp) {
            // tmpfs goes on the staging folder rather than on /tmp. This keeps the real /tmp
            // folders reachable as bind sources until the final move.
            if (mount("tmpfs", staging.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) fail("private /tmp");
            if (mount("tmpfs", "/var/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) fail("private /var/tmp");
        }
        for (size_t i = 0; i < sandbox.KeepPaths.size() && (privateTmp || readOnlySystem); ++i) {
            const char* from = sandbox.KeepPaths[i].c_str();
            const char* at = privateTmp ? stagedPaths[i].c_str() : from;
            if (privateTmp) {  // the folder's path made in the private /tmp
                char path[4096];
                size_t n = strlen(at);
                if (n >= sizeof path) fail("kept path");
                memcpy(path, at, n + 1);
                // Creates each path component below the staging folder in turn. mkdir errors, such
                // as a folder that already exists, are ignored.
                for (size_t j = staging.size() + 1; j <= n; ++j)
                    if (path[j] == '/' || path[j] == 0) {
                        char c = path[j];
                        path[j] = 0;
                        mkdir(path, 0755);
                        path[j] = c;
                    }
            }
            if (mount(from, at, nullptr, MS_BIND | MS_REC, nullptr) != 0) fail("keep folder");
            // Binding the log folder onto itself makes it a separate mount. The read-only remount
            // of the kept folder on the next line then leaves it writable.
            if (!logsAt[i].empty() && mount(logsAt[i].c_str(), logsAt[i].c_str(), nullptr, MS_BIND, nullptr) != 0)
                fail("log folder");
            if (mount(nullptr, at, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) fail("read-only folder");
        }
        // Last, as a bind mount made from a read-only mount is read-only too.
        if (readOnlySystem && mount(nullptr, "/", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            fail("read-only system");
        // Moving the staging tmpfs, with its binds, over /tmp must come after the binds, since
        // their sources lie in the real /tmp.
        if (privateTmp && mount(staging.c_str(), "/tmp", nullptr, MS_MOVE, nullptr) != 0) fail("move /tmp");
        if (out >= 0 && (dup2(out, STDOUT_FILENO) < 0 || dup2(out, STDERR_FILENO) < 0)) fail("output");
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, STDIN_FILENO);
        // The order matters: after setuid the process could no longer change its groups or gid.
        if (setgroups(groups.size(), groups.data()) != 0 || setgid(gid) != 0 || setuid(uid) != 0) fail("user");
        if (noNewPrivileges && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("no new privileges");
        // execve returns only on failure.
        execve(argv[0], argv.data(), envp.data());
        fail("exec");
    }
    // The parent closes its write end so that the read below ends once the child's copy closes at
    // exec or exit.
    close(report[1]);
    if (out >= 0) close(out);
    if (pid < 0) {
        close(report[0]);
        if (!staging.empty()) rmdir(staging.c_str());
        error = strerror(errno);
        return false;
    }
    // The report pipe closes at the exec; anything in it is the child's failure.
    int e = 0;
    char what[128] = {};
    // Blocks until the child either execs or exits. A short read, including 0, is taken as
    // success.
    ssize_t n = read(report[0], &e, sizeof e);
    if (n == sizeof e) {
        (void)!read(report[0], what, sizeof what - 1);
        close(report[0]);
        // Reaps the failed child so it does not stay a zombie.
        waitpid(pid, nullptr, 0);
        if (!staging.empty()) rmdir(staging.c_str());
        error = std::string(what) + ": " + strerror(e);
        return false;
    }
    close(report[0]);
    pid_ = pid;
    staging_ = staging;
    return true;
}

// Polls every 5 ms. On a time-out it returns -1 and leaves pid_ set, so Kill can still reap the
// process later. A signal death gives 128 + signal, for example 139 for SIGSEGV (11).
int TUnitProcess::SignalAndWait(int sig, std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            Reaped();
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void TUnitProcess::Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    Reaped();
}

// rmdir removes only an empty folder, and the tmpfs was mounted in the child's namespace, not
// here.
void TUnitProcess::Reaped() {
    // The private /tmp lived in the program's mount namespace only; its
    // staging folder is empty here.
    if (!staging_.empty()) rmdir(staging_.c_str());
    staging_.clear();
}

// For a line "Uid:\t0\t0\t0\t0" this returns "0\t0\t0\t0". The colon must follow the key directly.
// It returns "" when the process or the key is missing.
std::string ProcStatus(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) {
            std::string v = line.substr(key.size() + 1);
            size_t b = v.find_first_not_of(" \t");
            return b == std::string::npos ? std::string() : v.substr(b);
        }
    return {};
}

// The sandboxed service user may not reach the original suppression file, so each one is copied
// into dir, a kept folder. For example, "ASAN_OPTIONS=x=1:suppressions=/src/a.supp" points to dir
// + "/ASAN_OPTIONS.supp" afterwards. Only the first suppressions= entry is rewritten, and the file
// name ends at ':' or ' '.
std::vector<std::string> SanitizerEnvironment(const std::string& dir) {
    std::vector<std::string> env;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* v = getenv(name);
        if (!v) continue;
        std::string value = v;
        const std::string key = "suppressions=";
        size_t at = value.find(key);
        if (at != std::string::npos) {
            size_t begin = at + key.size();
            size_t end = value.find_first_of(": ", begin);
            std::string file = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
            std::string copy = CopyReadable(file, dir, std::string(name) + ".supp");
            value.replace(begin, file.size(), copy);
        }
        env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

TNotifyListener::TNotifyListener(const std::string& path) : path_(path) {
    // Removes a leftover socket file, which would make bind fail. Paths longer than sun_path are
    // cut short by strncpy.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int on = 1;
    // SO_PASSCRED makes the kernel attach the sender's credentials to each datagram, which fills
    // TMessage::Sender.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        throw std::runtime_error("cannot listen at " + path + ": " + strerror(errno));
    chmod(path.c_str(), 0777);  // as systemd's own notify socket: any service user may write
    // A byte on this pipe wakes the poll in Run so that the destructor can stop the thread.
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([this] { Run(); });
}

TNotifyListener::~TNotifyListener() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
    unlink(path_.c_str());
}

void TNotifyListener::Run() {
    for (;;) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake pipe takes priority over the socket; datagrams still queued are then dropped.
        if (p[1].revents) return;
        char buf[4096];
        char control[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Datagrams longer than buf are cut short. If no credentials arrive, Sender keeps its
        // default.
        ssize_t n = recvmsg(fd_, &msg, MSG_DONTWAIT);
        if (n < 0) continue;
        TMessage m;
        m.Text.assign(buf, size_t(n));
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred cred;
                memcpy(&cred, CMSG_DATA(c), sizeof cred);
                m.Sender = cred.pid;
            }
        {
            std::lock_guard<std::mutex> g(mutex_);
            messages_.push_back(std::move(m));
        }
        // Waiters are notified after the lock is released.
        changed_.notify_all();
    }
}

bool TNotifyListener::WaitFor(const std::function<bool(const std::vector<TMessage>&)>& pred,
                              std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mutex_);
    // The predicate is checked before any waiting, so messages that arrived earlier count. On a
    // time-out, the predicate's last result is returned.
    return changed_.wait_for(g, limit, [&] { return pred(messages_); });
}

bool TNotifyListener::WaitForText(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(
        [&](const std::vector<TMessage>& all) {
            for (const auto& m : all)
                if (m.Text.find(text) != std::string::npos) return true;
            return false;
        },
        limit);
}

std::vector<TNotifyListener::TMessage> TNotifyListener::Messages() {
    std::lock_guard<std::mutex> g(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while Run keeps appending.
    return messages_;
}

}  // namespace vorlak::unittest
