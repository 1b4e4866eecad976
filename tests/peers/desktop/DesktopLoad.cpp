/*
 * Drives many DesktopClient instances, one thread each. LoginFlood runs one short action per
 * connection and tallies the outcomes under a local mutex. LoadRun::Start creates every client
 * before any thread, then blocks until each login attempt has finished. Logged-in clients then
 * poll in a loop and record each non-200 reply in events_ under mutex_, notifying changed_; that
 * same condition also wakes Start, Pause and WaitFor. Stop sets stop_ and joins, and the
 * destructor calls it.
 */
#include "DesktopLoad.h"

#include <condition_variable>
#include <memory>

namespace vorlak::desktoppeer {

std::string FormatPattern(const std::string& pattern, long n) {
    std::string out = pattern;
    // Only the first "%d" is replaced: "a%db%d" with 3 gives "a3b%d"; a pattern without one comes
    // back unchanged.
    size_t p = out.find("%d");
    if (p != std::string::npos) out.replace(p, 2, std::to_string(n));
    return out;
}

FloodResult LoginFlood(const FloodOptions& o) {
    FloodResult result;
    std::mutex m;
    // Takes a pointer to the counter member so one locked helper can bump any tally; at most 20
    // error texts are kept.
    auto note = [&](size_t FloodResult::*field, const std::string& error) {
        std::lock_guard lock(m);
        ++(result.*field);
        if (!error.empty() && result.errors.size() < 20) result.errors.push_back(error);
    };
    std::vector<std::thread> threads;
    threads.reserve(o.connections);
    for (size_t i = 0; i < o.connections; ++i) {
        // i is copied, everything else is by reference; result and m stay valid because every
        // thread is joined before returning.
        threads.emplace_back([&, i] {
            ClientOptions co;
            co.timeoutMs = o.timeoutMs;
            DesktopClient c(co);
            try {
                c.Connect(o.host, o.port);
                switch (o.kind) {
                    case FloodOptions::ConnectOnly:
                        c.Close();
                        note(&FloodResult::closed, {});
                        return;
                    case FloodOptions::HoldSilent:
                        if (c.WaitClosed(o.timeoutMs)) note(&FloodResult::closed, {});
                        else note(&FloodResult::failed, "not closed by the service");
                        return;
                    case FloodOptions::Handshake:
                    case FloodOptions::BadName: {
                        // BadName ignores o.name and sends "bad name <i>"; Handshake formats
                        // o.name with i.
                        std::string name = o.kind == FloodOptions::BadName ? "bad name " + std::to_string(i)
                                                                           : FormatPattern(o.name, long(i));
                        LoginResult r = c.Login(FormatPattern(o.idPattern, long(i)), name);
                        if (r.ok) note(&FloodResult::loggedIn, {});
                        else note(&FloodResult::refused, {});
                        c.Close();
                        return;
                    }
                }
            } catch (const PeerClosed& e) {
                // A PeerClosed counts as closed; any other std::exception counts as failed with
                // its text.
                note(&FloodResult::closed, {});
            } catch (const std::exception& e) {
                note(&FloodResult::failed, e.what());
            }
        });
    }
    for (auto& t : threads) t.join();
    return result;
}

LoadRun::LoadRun(LoadOptions options) : options_(std::move(options)) {}

LoadRun::~LoadRun() { Stop(); }

size_t LoadRun::Start() {
    // every client logs in on its own thread, all at once
    logins_.assign(options_.clients, LoginTime{});
    for (size_t i = 0; i < options_.clients; ++i) {
        ClientOptions co;
        co.timeoutMs = options_.timeoutMs;
        clients_.push_back(std::make_unique<DesktopClient>(co));
    }
    for (size_t i = 0; i < options_.clients; ++i) threads_.emplace_back([this, i] { Run(i, clients_[i].get()); });
    std::unique_lock lock(mutex_);
    // Counts finished attempts, not successes, so failed logins also release Start.
    changed_.wait(lock, [&] { return loginsDone_ == options_.clients; });
    return loggedIn_;
}

void LoadRun::Run(size_t index, DesktopClient* c) {
    LoginTime t;
    t.startNs = NowNs();
    std::string error;
    try {
        c->Connect(options_.host, options_.port);
        // The id uses index + firstId, the name the bare index: client 0 with defaults logs in as
        // "1" / "load_0".
        LoginResult r = c->Login(FormatPattern(options_.idPattern, long(index) + options_.firstId),
                                 FormatPattern(options_.namePattern, long(index)));
        t.ok = r.ok;
        if (!r.ok) error = r.ErrorText();
    } catch (const std::exception& e) {
        error = e.what();
    }
    t.endNs = NowNs();
    {
        std::lock_guard lock(mutex_);
        logins_[index] = t;
        if (!error.empty()) errors_.push_back("client " + std::to_string(index) + ": " + error);
        if (t.ok) ++loggedIn_;
        ++loginsDone_;
    }
    // Wakes Start; a failed client closes and its thread ends here.
    changed_.notify_all();
    if (t.ok) Loop(index, c);
    else c->Close();
}

std::vector<LoadRun::LoginTime> LoadRun::LoginTimes() {
    std::lock_guard lock(mutex_);
    return logins_;
}

void LoadRun::Record(size_t index, const Answer& answer) {
    LoadEvent e;
    e.client = index;
    e.code = answer.reply.code;
    e.text = answer.reply.Text();
    e.ns = answer.receivedNs;
    {
        std::lock_guard lock(mutex_);
        events_.push_back(e);
    }
    changed_.notify_all();
    // Called outside the lock on the client's own thread, so it can run for several clients at
    // once.
    if (OnEvent) OnEvent(e);
}

void LoadRun::Loop(size_t index, DesktopClient* c) {
    try {
        while (!stop_) {
            if (!c->WaitingForEvent()) {
                Answer a = c->Poll();
                // A 200 "Ok" only starts the wait and is not recorded; a 205 ends this client's
                // loop, and the replies of the 203/204 fetches are not recorded.
                if (a.reply.code == 200) continue;
                Record(index, a);
                if (a.reply.code == 205) break;
                if (a.reply.code == 203 && options_.fetchOnChange) c->GetSettings();
                if (a.reply.code == 204 && options_.fetchOnChange) c->GetBackground();
                if (a.reply.code == 201 || a.reply.code == 202) Pause(options_.alarmRepollMs);
                continue;
            }
            // short slices so Stop() is seen
            if (auto ev = c->WaitForEvent(200)) Record(index, *ev);
        }
        if (c->Socket().IsOpen()) c->Quit();
    } catch (const std::exception& e) {
        // Errors raised after Stop are not recorded.
        if (!stop_) {
            std::lock_guard lock(mutex_);
            errors_.push_back("client " + std::to_string(index) + ": " + e.what());
        }
    }
    c->Close();
}

void LoadRun::Pause(int ms) {
    std::unique_lock lock(mutex_);
    // The predicate is stop_, so Stop ends the pause early; other notifications recheck it and
    // keep waiting.
    changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void LoadRun::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under mutex_ so a waiter checking the predicate can't miss the notify; loops see it
        // within a 200 ms wait slice or after their current exchange. Clearing threads_ makes a
        // second call, as from the destructor, do nothing.
        stop_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

std::vector<LoadEvent> LoadRun::Events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> LoadRun::Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool LoadRun::WaitFor(const std::function<bool(const std::vector<LoadEvent>&)>& pred, int timeoutMs) {
    std::unique_lock lock(mutex_);
    // pred runs under mutex_ on every notification, so it must not call Events, Errors or
    // LoginTimes, which would lock the same mutex again.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(events_); });
}

}  // namespace vorlak::desktoppeer
