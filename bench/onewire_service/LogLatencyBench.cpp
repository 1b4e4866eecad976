// The built VorOneWireSvc against the simulated core, a fresh database on the
// local server and a farm of simulated adapters: the time from a failed read
// (the node's invalid status reaching the core) to its event-log row being
// visible in the database, while 20 controllers poll. The floor is the event
// log's batching interval (1 s): a row waits for its batch.
// A plain program printing figures. Usage: onewire_log_latency_bench [waves]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "CorePeer.h"
#include "Ds2480bSim.h"
#include "Foundation/Utilities.h"
#include "OwCoreObjects.h"
#include "OwFarm.h"
#include "Platform/SettingsStore.h"
#include "testdb/TestDatabase.h"
#include "testutil/ServiceProcess.h"

using namespace vorlak;

namespace {

// Twenty buses of two sensors each make 40 nodes, which is the count the first wait below expects.
constexpr int kControllers = 20;
// Only used in the printout, as the floor and the divisor of the p99 ratio; it is not passed to
// the service.
constexpr double kBatchMs = 1000;

// Ends the whole bench at once with status 1, so the service and core stops at the end of main are
// not reached.
void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

// The reply must begin with "OK". The text after its first three characters is returned, so "OK x"
// gives "x", and a bare "OK" gives an empty string.
std::string FarmOk(farm::Farm& f, const std::string& line) {
    std::string r = f.Execute(line);
    if (r.rfind("OK", 0) != 0) Fail((line + " -> " + r).c_str());
    return r.size() > 3 ? r.substr(3) : std::string();
}

// The condition is checked before the deadline, so it runs at least once even with a zero limit.
// It is then retried every 2 ms until it holds or the limit passes.
template <class F>
bool WaitFor(F cond, int limitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Event-log rows of one code per object.
std::map<int, int> LogCounts(testdb::TestDatabase& db, int code) {
    // Objects with no rows of the code are absent from the map. Callers index it with operator[],
    // which reads them as 0.
    std::map<int, int> out;
    for (auto& row : db.Query("SELECT OBJECT_ID, COUNT(*) FROM LOG WHERE EVENT_CODE = " + std::to_string(code) +
                              " GROUP BY OBJECT_ID"))
        out[std::stoi(*row[0])] = std::stoi(*row[1]);
    return out;
}

// Tick of the n-th invalid status (enabled, not valid) the core got for each node.
std::map<int, std::vector<uint32_t>> InvalidTicks(corepeer::TCorePeer& core) {
    // Ticks are kept in the order the core's frames list them. Index k is therefore the k-th
    // invalid status of that node.
    std::map<int, std::vector<uint32_t>> out;
    for (auto& f : core.Frames("SysObjectStatus")) {
        int32_t id = 0;
        std::string status;
        uint8_t flags = 0;
        std::optional<double> v;
        if (corepeer::DecodeObjectStatus(f.payload, id, status) && corepeer::DecodeNodeStatus(status, flags, v) &&
            flags == 1)
            out[id].push_back(f.tick);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Each wave yields one sample per victim, which is 20. The default of 5 waves gives 100
    // samples.
    int waves = argc > 1 ? std::atoi(argv[1]) : 5;
    testdb::TestDatabase db;
    farm::Farm farm;
    corepeer::TCorePeer core;
    corepeer::LoginPolicy login;
    login.ini = "[General]\r\nName = bench core\r\n";
    // The same password is written into the service's settings below, so the core accepts its
    // login.
    login.expectedPassword = "core-secret";
    core.SetLogin(login);
    core.Start();

    testutil::ServiceDir dir("owbench");
    TSettingsStore(std::string("Software\\VorLak\\1-Wire"), dir.Config())
        .Write(testutil::ServiceSettings(dir.Config(), core.Port(), "core-secret", db));

    // 20 buses of two sensors each; the first of each is unplugged and plugged in again.
    std::vector<corepeer::OwController> controllers;
    std::vector<corepeer::OwNode> nodes;
    std::map<int, std::pair<std::string, std::string>> victims;  // node -> adapter, ROM
    for (int c = 0; c < kControllers; ++c) {
        std::string name = "bus" + std::to_string(c);
        // The adapter's port is what follows the first four characters of the farm's answer. It
        // goes into the controller's COM_ADDRESS.
        std::string port = FarmOk(farm, "adapter " + name + " tcp 0").substr(4);
        // Controller ids step by 10 and its nodes take cid+1 and cid+2, so ids never collide
        // across buses.
        int cid = 1000 + 10 * c;
        db.Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_PASSWORD, "
                   "COM_TIMEOUT) VALUES (" + std::to_string(cid) + ", 'B', 1, 1, '127.0.0.1:" + port + "', '', 2)");
        corepeer::OwController oc;
        oc.id = cid;
        controllers.push_back(oc);
        for (int s = 1; s <= 2; ++s) {
            std::string rom = FarmOk(farm, "temp " + name + " 28 " + std::to_string(cid + s) + " 20");
            FarmOk(farm, "conversion " + name + " " + rom + " 100");
            db.Execute("INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL) VALUES (" +
                       std::to_string(cid + s) + ", 'N', 1, " + std::to_string(cid) + ", '" + rom + "', 1)");
            corepeer::OwNode n;
            n.id = cid + s;
            n.controllerId = cid;
            n.rom = rom;
            nodes.push_back(n);
            // Only the first sensor of each bus is removed and restored; the second keeps polling
            // as load.
            if (s == 1) victims[cid + s] = {name, rom};
        }
    }
    core.SetObjects(corepeer::OwObjectList(9, controllers, nodes));

    std::vector<std::string> env = dir.Environment();
    env.push_back("VORLAK_OW_MINUTE_MS=1000");
    testutil::ServiceProcess service;
    if (!service.Start(VORONEWIRESVC_PATH, {"SVC"}, env, {"/dev/null"})) Fail("cannot start the service");
    if (!core.WaitForFrames("RegisterForEvents", 1, 30000)) Fail("the service did not go online");
    if (!WaitFor([&] { return LogCounts(db, 9806).size() == size_t(2 * kControllers); }, 30000))
        Fail("not every node read");

    std::vector<double> samples;
    for (int w = 0; w < waves; ++w) {
        // These snapshots are taken before the removal, so only rows and statuses that arrive
        // afterwards count for this wave.
        auto before = LogCounts(db, 9805);
        auto ticksBefore = InvalidTicks(core);
        for (auto& [id, v] : victims) FarmOk(farm, "remove " + v.first + " " + v.second);
        std::set<int> done;
        bool all = WaitFor([&] {
            auto now = LogCounts(db, 9805);
            // The sample is the time the new row is seen minus the core's tick for the status. The
            // subtraction is unsigned 32-bit, so a wrap still gives the gap: seen 5 after tick
            // 0xFFFFFFFB yields 10.
            uint32_t seen = GetTickCount();
            auto ticks = InvalidTicks(core);
            for (auto& [id, v] : victims) {
                if (done.count(id) || now[id] <= before[id]) continue;
                // A new row with no new invalid status for that node means the row preceded its
                // status, and the bench aborts.
                if (ticks[id].size() <= ticksBefore[id].size()) Fail("a row came before its status");
                // The status at index ticksBefore[id].size() is the first one after the snapshot;
                // later repeats are ignored.
                samples.push_back(double(uint32_t(seen - ticks[id][ticksBefore[id].size()])));
                done.insert(id);
            }
            return done.size() == victims.size();
        }, 30000);
        if (!all) Fail("an invalid row did not come");
        auto valid = LogCounts(db, 9806);
        for (auto& [id, v] : victims) {
            // The serial is the node id, the same serial used when the bus was built (cid+s). The
            // sensor therefore returns under its old ROM.
            uint64_t serial = uint64_t(id);
            FarmOk(farm, "temp " + v.first + " 28 " + std::to_string(serial) + " 20");
            FarmOk(farm, "conversion " + v.first + " " + v.second + " 100");
        }
        // The wave ends only once every victim has a new row of the code that marks a read. The
        // next wave then starts with every sensor present.
        if (!WaitFor([&] {
                auto now = LogCounts(db, 9806);
                for (auto& [id, v] : victims)
                    if (now[id] <= valid[id]) return false;
                return true;
            }, 30000))
            Fail("a returned sensor was not read");
    }
    service.StopWithin(std::chrono::seconds(60));
    core.Stop();

    std::sort(samples.begin(), samples.end());
    // The index is floor(p x count), capped at the last sample. With 100 samples, p 0.99 takes
    // index 99, which is the maximum, and p 0.50 takes index 50.
    auto pct = [&](double p) { return samples[std::min(samples.size() - 1, size_t(p * double(samples.size())))]; };
    double p50 = pct(0.50), p99 = pct(0.99);
    std::printf("failed read -> event-log row visible, %zu samples with %d controllers polling: p50 %.0f ms, p99 %.0f "
                "ms, max %.0f ms; floor (log batching) %.0f ms; p99 ratio %.2f (p99 - floor %.0f ms)\n",
                samples.size(), kControllers, p50, p99, samples.back(), kBatchMs, p99 / kBatchMs, p99 - kBatchMs);
    return 0;
}
