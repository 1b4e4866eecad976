// A program on a real terminal for the tests: a detached tmux session on a
// tmux server of its own (a server being shut down could take a new session
// with it), its screen read with capture-pane, keys sent with send-keys.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace vorlak::testutil {

inline bool HaveTmux() { return access("/usr/bin/tmux", X_OK) == 0; }

// Runs a shell command; its standard output.
inline std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// tmux may take a frame in pieces and show its top before its rest, so a
// screen that holds text is read again (with read) until two reads 20 ms
// apart agree, at most 2 s for a screen that keeps changing: what the frame
// draws after text is there too. False when text left the screen meanwhile;
// screen gets the last one read.
template <class ReadScreen>
bool ScreenSettled(const ReadScreen& read, const std::string& text, std::string& screen) {
    for (int i = 0; i < 100; ++i) {
        usleep(20000);
        std::string again = read();
        if (again == screen) return true;
        screen = std::move(again);
        if (screen.find(text) == std::string::npos) return false;
    }
    return true;
}

class TmuxSession {
public:
    // The shell command line runs in session "m" of a server named after
    // name, this process and a count.
    TmuxSession(const std::string& name, int columns, int rows, const std::string& commandLine) {
        static int count = 0;
        tmux_ = "/usr/bin/tmux -L vorlak-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(count++) + " ";
        Shell(tmux_ + "-f /dev/null new-session -d -s m -x " + std::to_string(columns) + " -y " +
              std::to_string(rows) + " '" + commandLine + "'");
    }
    ~TmuxSession() { Shell(tmux_ + "kill-server 2>/dev/null"); }
    TmuxSession(const TmuxSession&) = delete;
    TmuxSession& operator=(const TmuxSession&) = delete;

    std::string Screen() const { return Shell(tmux_ + "capture-pane -p -t m"); }
    std::string Title() const { return Shell(tmux_ + "display -p -t m '#{pane_title}'"); }
    // Key names as tmux knows them (Escape, PgDn, BSpace, ...) or text, separated by blanks.
    void Keys(const std::string& keys) const { Shell(tmux_ + "send-keys -t m " + keys); }
    // Polls the screen every 20 ms until it holds text and has settled
    // (ScreenSettled), at most limitMs: true when it did; screen gets the last
    // one read.
    bool WaitFor(const std::string& text, std::string& screen, int limitMs = 30000) const {
        for (int waited = 0;; waited += 20) {
            screen = Screen();
            if (screen.find(text) != std::string::npos && ScreenSettled([this] { return Screen(); }, text, screen))
                return true;
            if (waited >= limitMs) return false;
            usleep(20000);
        }
    }
    // The same until the screen no longer holds text.
    bool WaitGone(const std::string& text, int limitMs = 30000) const {
        for (int waited = 0;; waited += 20) {
            if (Screen().find(text) == std::string::npos) return true;
            if (waited >= limitMs) return false;
            usleep(20000);
        }
    }

private:
    std::string tmux_;
};

}  // namespace vorlak::testutil
