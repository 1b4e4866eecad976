// Many simulated desktop clients at once: a login flood, and a load run in
// which every client logs in and keeps a long poll going, stamping every
// reply with a monotonic time so a benchmark can compute delivery latencies.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DesktopClient.h"

namespace vorlak::desktoppeer {

struct FloodOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    size_t connections = 100;
    enum Kind {
        Handshake,    // full login with the given id and name, then close
        ConnectOnly,  // connect and close at once
        HoldSilent,   // connect and send nothing until the service closes (or the time-out)
        BadName,      // login with a name the service must refuse
    } kind = Handshake;
    // Id of connection i: idPattern with "%d" replaced by i (or taken as is).
    std::string idPattern = "-1";
    std::string name = "flood";
    int timeoutMs = 5000;
};

struct FloodResult {
    size_t loggedIn = 0;     // "200 Welcome"
    size_t refused = 0;      // "500-Error" replies
    size_t closed = 0;       // closed by the service without a reply
    size_t failed = 0;       // time-outs, protocol errors, connect errors
    std::vector<std::string> errors;  // one text per failure (first 20)
};

FloodResult LoginFlood(const FloodOptions& options);

// One reply a load client received.
struct LoadEvent {
    size_t client = 0;
    int code = 0;
    std::string text;
    int64_t ns = 0;          // monotonic nanoseconds when it arrived
};

struct LoadOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    size_t clients = 10;
    std::string idPattern = "%d";  // "%d" -> client index + firstId
    int firstId = 1;
    std::string namePattern = "load_%d";
    int timeoutMs = 70000;   // bound on one wait (longer than the service's 60 s long wait)
    // Pause before polling again after an alarm (201/202), which every idle
    // Poll repeats until the alarm is restored; 0 re-polls at once.
    int alarmRepollMs = 1000;
    // Fetch settings after a 203 and the background after a 204, as the
    // desktop program does (the change flags stay set until then).
    bool fetchOnChange = true;
};

class LoadRun {
public:
    explicit LoadRun(LoadOptions options);
    ~LoadRun();
    // Connects and logs every client in, all at once (a thread each), and
    // starts their polling loops; returns how many logged in.
    size_t Start();
    struct LoginTime {
        int64_t startNs = 0, endNs = 0;  // connect begun, login reply read
        bool ok = false;
    };
    // Per client, after Start.
    std::vector<LoginTime> LoginTimes();
    // Ends the polling loops (each client sends "Quit" when it can).
    void Stop();
    std::vector<LoadEvent> Events();
    size_t LoggedIn() const { return loggedIn_; }
    std::vector<std::string> Errors();
    // Waits until pred(events) holds or timeoutMs passes.
    bool WaitFor(const std::function<bool(const std::vector<LoadEvent>&)>& pred, int timeoutMs);
    // Called for every event as it arrives (the program prints them).
    std::function<void(const LoadEvent&)> OnEvent;

private:
    void Run(size_t index, DesktopClient* client);
    void Loop(size_t index, DesktopClient* client);
    void Record(size_t index, const Answer& answer);
    void Pause(int ms);

    LoadOptions options_;
    std::vector<std::unique_ptr<DesktopClient>> clients_;
    std::vector<std::thread> threads_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> loggedIn_{0};
    size_t loginsDone_ = 0;
    std::vector<LoginTime> logins_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<LoadEvent> events_;
    std::vector<std::string> errors_;
};

// "%d" in pattern replaced by n.
std::string FormatPattern(const std::string& pattern, long n);

}  // namespace vorlak::desktoppeer
