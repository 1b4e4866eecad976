// VorMonSvc as a process with its desktop-client server on a free port, and
// what the tests of its clients share: connecting once it listens, polling
// for the next event or the idle answer, counting event-log rows.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "DesktopTestClient.h"
#include "VorMonProcessFixture.h"

namespace vorlak {

class VorMonClientsProcess : public VorMonProcess {
protected:
    using TDesktopClient = desktoptest::TDesktopClient;
    using Lines = std::vector<std::string>;

    void SetUp() override {
        VorMonProcess::SetUp();
        if (HasFatalFailure()) return;
        port_ = clientsPort_.Port();
        SetClientsPort(port_);
    }
    // Connects once the service listens (at most 20 s).
    bool ConnectWhenListening(TDesktopClient& c) {
        for (int i = 0; i < 400; ++i) {
            if (c.Connect(port_)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Polls until an answer other than "200 Ok" (the long wait, ended by its
    // "208") or a station status (207 and its section); that answer's first line.
    static std::string NextEvent(TDesktopClient& c, int timeoutMs = 8000) {
        using namespace std::chrono;
        auto end = steady_clock::now() + milliseconds(timeoutMs);
        while (steady_clock::now() < end) {
            int left = int(duration_cast<milliseconds>(end - steady_clock::now()).count());
            if (!c.SendLine("Poll")) return "<closed>";
            Lines r = c.ReadReply(std::max(left, 1));
            if (r.empty()) return "<no reply>";
            if (r[0].rfind("207", 0) == 0) {
                std::string section;
                if (!c.ReadStream(section)) return "<no section>";
                continue;
            }
            if (r[0] != "200 Ok") return r[0];
            std::string wake;
            left = int(duration_cast<milliseconds>(end - steady_clock::now()).count());
            if (!c.ReadLine(wake, std::max(left, 1))) return "<still waiting>";
        }
        return "<time-out>";
    }
    // The next Poll answer while nothing is pending: "200 Ok" (its long wait
    // is ended by the next command).
    static std::string IdleAnswer(TDesktopClient& c) {
        for (int i = 0; i < 20; ++i) {
            c.SendLine("Poll");
            Lines r = c.ReadReply();
            if (r.empty()) return "<no reply>";
            if (r[0].rfind("207", 0) == 0) {
                std::string s;
                c.ReadStream(s);
                continue;
            }
            if (r[0] == "200 Ok") {
                c.SendLine("GetSettings");  // ends the long wait
                if (c.ReadReply().empty()) return "<no settings>";
            }
            return r[0];
        }
        return "<only statuses>";
    }
    size_t Rows(const std::string& where) { return Db().Query("SELECT ID FROM LOG WHERE " + where).size(); }
    // Waits until there are count rows; false when fewer came in time or more came.
    bool WaitRows(const std::string& where, size_t count, int timeoutMs = 10000) {
        return core_.WaitFor([&] { return Rows(where) >= count; }, timeoutMs) && Rows(where) == count;
    }

    // Held for the service's listener alone: connecting to it never reaches
    // another test's listener while the service is still starting.
    testutil::TReservedPort clientsPort_;
    uint16_t port_ = 0;
};

}  // namespace vorlak
