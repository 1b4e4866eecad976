// Fixture of the 1-Wire end-to-end tests: the built VorOneWireSvc runs as a
// process against the simulated core (a TCP listener in this process), a fresh
// database on the real Firebird server, and a farm of simulated adapters (the
// farm library in this process, each adapter on its own TCP port of 127.0.0.1).
// The service's console output goes to a file that a failing test prints.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "OwCoreObjects.h"
#include "OwFarm.h"
#include "testutil/ServiceProcessSuite.h"

namespace vorlak::owe2e {

using Clock = std::chrono::steady_clock;

// Waits until cond() holds, testing it every few milliseconds; false after limitMs.
inline bool WaitUntil(const std::function<bool()>& cond, int limitMs = 15000) {
    auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The ledger of one counter device as the farm reports it.
struct Ledger {
    int64_t generatedA = 0, generatedB = 0, clearedA = 0, clearedB = 0, currentA = 0, currentB = 0, unreadA = 0,
            unreadB = 0;
    // What a reader that stored every read got: what left the device minus
    // what arrived between a read and its clear.
    int64_t ReadA() const { return clearedA - unreadA; }
    int64_t ReadB() const { return clearedB - unreadB; }
};

class OwEndToEnd : public testutil::ServiceProcessSuite {
protected:
    OwEndToEnd() : ServiceProcessSuite({VORONEWIRESVC_PATH, "Software\\VorLak\\1-Wire", "owe2e"}) {}

    // ---- the farm ----
    std::string Farm(const std::string& line) {
        std::string reply = farm_.Execute(line);
        EXPECT_EQ(reply.rfind("OK", 0), 0u) << line << " -> " << reply;
        return reply.size() > 3 ? reply.substr(3) : std::string();
    }
    // A TCP adapter; gives its port.
    int Adapter(const std::string& name, const std::string& options = "") {
        auto w = Words(Farm("adapter " + name + " tcp 0 " + options));
        return w.size() == 2 ? std::stoi(w[1]) : 0;
    }
    int Conversions(const std::string& adapter, const std::string& rom) {
        return std::stoi(Farm("conversions " + adapter + " " + rom));
    }
    Ledger ReadLedger(const std::string& adapter, const std::string& rom) {
        auto w = Words(Farm("ledger " + adapter + " " + rom));
        Ledger l;
        if (w.size() != 8) return l;
        int64_t* f[] = {&l.generatedA, &l.generatedB, &l.clearedA, &l.clearedB,
                        &l.currentA,   &l.currentB,   &l.unreadA,  &l.unreadB};
        for (size_t i = 0; i < 8; ++i) *f[i] = std::stoll(w[i]);
        return l;
    }

    // ---- the database ----
    int64_t Count(const std::string& sql) { return std::stoll(Db().Scalar(sql).value_or("0")); }
    int64_t LogRows(int code, int object) {
        return Count("SELECT COUNT(*) FROM LOG WHERE EVENT_CODE = " + std::to_string(code) +
                     " AND OBJECT_ID = " + std::to_string(object));
    }
    int64_t PollRows(int node) {
        return Count("SELECT COUNT(*) FROM OW_READINGS WHERE SCHEDULED = 0 AND NODE_ID = " + std::to_string(node));
    }
    // The read time-out (seconds) is long unless a test makes an adapter fall
    // silent: the events are counted exactly, and a stalled thread of a busy
    // machine is no silent adapter.
    void AddController(int id, int port, const std::string& password, int timeout = 20) {
        Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_PASSWORD, "
                     "COM_TIMEOUT) VALUES (" + std::to_string(id) + ", 'Bus " + std::to_string(id) +
                     "', 1, 1, '127.0.0.1:" + std::to_string(port) + "', '" + password + "', " +
                     std::to_string(timeout) + ")");
        corepeer::OwController c;
        c.id = id;
        c.name = "Bus " + std::to_string(id);
        controllers_.push_back(c);
    }
    void AddNode(int id, int controller, const std::string& rom, int interval, int logMode = 0,
                 const std::string& schedule = "") {
        Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL, LOG_MODE, "
                     "LOG_SCHEDULE) VALUES (" + std::to_string(id) + ", 'N" + std::to_string(id) + "', 1, " +
                     std::to_string(controller) + ", '" + rom + "', " + std::to_string(interval) + ", " +
                     std::to_string(logMode) + ", " + (schedule.empty() ? "NULL" : "'" + schedule + "'") + ")");
        corepeer::OwNode n;
        n.id = id;
        n.name = "N" + std::to_string(id);
        n.controllerId = controller;
        n.rom = rom;
        n.pollingInterval = uint16_t(interval);
        nodes_.push_back(n);
    }

    // ---- the service ----
    // Starts the service with the objects added so far and waits until it is online.
    void StartOnline(int minuteMs = 1000, bool console = false) {
        core_.SetObjects(corepeer::OwObjectList(9, controllers_, nodes_));
        Start(minuteMs, console);
        ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 30000)) << "the service did not go online";
    }
    // console: in the console ("SVC DEBUG"), where the service log is also
    // written to the output that OutputCount reads.
    void Start(int minuteMs, bool console = false) {
        std::vector<std::string> args{"SVC"};
        if (console) args.push_back("DEBUG");
        ServiceProcessSuite::Start(args, {"VORLAK_OW_MINUTE_MS=" + std::to_string(minuteMs)},
                                   {dir_ + "/service.out", true});
    }
    void Stop() {
        std::chrono::milliseconds took{0};
        ASSERT_EQ(StopWithin(std::chrono::seconds(15), took), 0) << "the service did not stop cleanly";
    }
    // How often the service's console output holds text.
    size_t OutputCount(const std::string& text) {
        std::ifstream in(dir_ + "/service.out");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
        return n;
    }
    // The latest node status the service sent for an object: flags, or -1 when none yet.
    int LastNodeFlags(int32_t id) {
        int flags = -1;
        for (auto& f : core_.Frames("SysObjectStatus")) {
            int32_t got = 0;
            std::string status;
            uint8_t fl = 0;
            std::optional<double> v;
            if (corepeer::DecodeObjectStatus(f.payload, got, status) && got == id &&
                corepeer::DecodeNodeStatus(status, fl, v))
                flags = fl;
        }
        return flags;
    }

    farm::Farm farm_;
    std::vector<corepeer::OwController> controllers_;
    std::vector<corepeer::OwNode> nodes_;
};

}  // namespace vorlak::owe2e
