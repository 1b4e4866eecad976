// SIGTERM while 20 controllers are in the middle of their passes: every
// polling thread ends after the node it is reading, the service leaves the
// core and ends. The measured time is reported beside the longest single node
// read seen in the same run; the bound asserted only catches a hang (the
// speed itself is measured in bench/).
#include <algorithm>
#include <map>

#include "Ds2480bSim.h"
#include "OwEndToEnd.h"

namespace vorlak::owe2e {
namespace {

using sim::MakeRom;
using sim::RomHex;

class OwStop : public OwEndToEnd {
protected:
    // SIGTERM with something left waiting for a silent adapter: the service
    // ends well inside the adapter's read time-out and leaves the core.
    void StopDespiteASilentAdapter(const char* failure) {
        std::chrono::milliseconds took{0};
        int status = StopWithin(std::chrono::seconds(20), took);
        ASSERT_EQ(status, 0) << failure;
        RecordProperty("stop_ms", int(took.count()));
        ASSERT_TRUE(core_.WaitClosed());
        EXPECT_EQ(core_.CountFrames("Quit"), 1u);
    }
};

TEST_F(OwStop, SigtermWithTwentyBusyControllersEndsAfterTheirCurrentReads) {
    constexpr int kControllers = 20, kSensors = 3;
    std::vector<std::string> adapters;
    for (int c = 0; c < kControllers; ++c) {
        std::string name = "bus" + std::to_string(c);
        int port = Adapter(name, "password=pw" + std::to_string(c));
        int cid = 1000 + c * 10;
        AddController(cid, port, "pw" + std::to_string(c));
        for (int s = 1; s <= kSensors; ++s) {
            // the default conversion time of 750 ms: a read takes most of a second
            std::string rom = Farm("temp " + name + " 28 " + std::to_string(cid + s) + " " + std::to_string(20 + s));
            AddNode(cid + s, cid, rom, 1);
        }
        adapters.push_back(name);
    }
    StartOnline();
    // Every node has been read once and the next passes are under way.
    ASSERT_TRUE(WaitUntil([&] {
        return Count("SELECT COUNT(DISTINCT NODE_ID) FROM OW_READINGS") == kControllers * kSensors;
    }, 20000));
    // Then the signal while most buses are converting: a conversion started
    // whose reading has not been stored yet.
    auto conversions = [&] {
        int64_t n = 0;
        for (auto& name : adapters)
            for (auto& rom : Words(Farm("devices " + name))) n += Conversions(name, rom);
        return n;
    };
    int64_t busy = 0;
    ASSERT_TRUE(WaitUntil([&] {
        busy = conversions() - Count("SELECT COUNT(*) FROM OW_READINGS");
        return busy >= kControllers * 3 / 4;
    }, 20000));

    std::chrono::milliseconds took{0};
    int status = StopWithin(std::chrono::seconds(20), took);
    ASSERT_EQ(status, 0) << "the service did not end within 20 s of SIGTERM";
    ASSERT_TRUE(core_.WaitClosed());
    EXPECT_EQ(core_.CountFrames("Quit"), 1u);

    // The longest single node read: the time between two nodes of one bus read
    // one after the other in the same pass.
    std::map<int, std::vector<std::pair<int, double>>> byController;
    for (auto& row : Db().Query("SELECT NODE_ID, DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' TO "
                                "READ_TIME) FROM OW_READINGS ORDER BY ID"))
        byController[std::stoi(*row[0]) / 10].push_back({std::stoi(*row[0]) % 10, std::stod(*row[1])});
    double longestRead = 0;
    for (auto& [c, rows] : byController)
        for (size_t i = 1; i < rows.size(); ++i)
            if (rows[i].first == rows[i - 1].first + 1) longestRead = std::max(longestRead, rows[i].second - rows[i - 1].second);
    EXPECT_GT(longestRead, 0);
    RecordProperty("stop_ms", int(took.count()));
    RecordProperty("longest_node_read_ms", int(longestRead));
    std::printf("stop with %d controllers (%lld converting): %lld ms; longest node read %.0f ms; stop - read = %.0f ms\n",
                kControllers, static_cast<long long>(busy), static_cast<long long>(took.count()), longestRead,
                double(took.count()) - longestRead);
    // No row without its conversion (a loaded machine may make a read take
    // a second attempt, so conversions can outnumber rows).
    EXPECT_LE(Count("SELECT COUNT(*) FROM OW_READINGS"), conversions());
}

// SIGTERM while one adapter froze in the middle of a read and another (over
// TCP) accepted the connection and never answers the password: with a read
// time-out of a minute, the service still ends at once.
TEST_F(OwStop, SigtermDoesNotWaitForSilentAdapters) {
    int frozenPort = Adapter("frozen", "password=pw");
    int mutePort = Adapter("mute", "password=pw mode=noanswer");
    AddController(500, frozenPort, "pw", 60);
    AddController(510, mutePort, "pw", 60);
    std::string rom = Farm("temp frozen 28 501 21");
    Farm("conversion frozen " + rom + " 300");
    AddNode(501, 500, rom, 1);
    StartOnline();
    ASSERT_TRUE(WaitUntil([&] { return PollRows(501) >= 1; }, 20000));
    ASSERT_TRUE(WaitUntil([&] { return Words(Farm("stats mute")).back() != "connections=0"; }, 20000));
    // Frozen while it converts: the service waits for a reply.
    int conversions = Conversions("frozen", rom);
    ASSERT_TRUE(WaitUntil([&] { return Conversions("frozen", rom) > conversions; }, 20000));
    auto received = [&] { return Words(Farm("stats frozen"))[0]; };
    std::string beforeFreeze = received();
    Farm("fault frozen silence");
    // A byte that came after the freeze waits for its answer in vain.
    ASSERT_TRUE(WaitUntil([&] { return received() != beforeFreeze; }, 20000)) << "nothing sent after the freeze";

    StopDespiteASilentAdapter("the service waited for its adapters' read time-outs");
}

// SIGTERM while the core's "Search" waits for an adapter that fell silent
// after it was detected: the search runs on the service thread, so its wait
// (a read time-out of 65 s, the longest there is) must end with the stop
// request itself, not when the stop reaches the polling threads.
TEST_F(OwStop, SigtermEndsASearchWaitingForASilentAdapter) {
    int port = Adapter("searched", "password=pw");
    AddController(520, port, "pw", 65);
    std::string rom = Farm("temp searched 28 521 21");
    AddNode(521, 520, rom, 600);  // read once at the start, then not for ten (short) minutes
    StartOnline();
    ASSERT_TRUE(WaitUntil([&] { return PollRows(521) >= 1; }, 20000));
    // No pass touches the adapter until the node is due again: it stays
    // detected while it is silent, and the search talks to it.
    auto received = [&] { return Words(Farm("stats searched"))[0]; };
    std::string beforeSearch = received();
    Farm("fault searched silence");
    ASSERT_TRUE(core_.PushCommand(0, 5, "Search", corepeer::SearchParams(520, false)));
    ASSERT_TRUE(WaitUntil([&] { return received() != beforeSearch; }, 20000)) << "the search sent nothing";
    ASSERT_TRUE(core_.Returns().empty()) << "the search ended before the stop";

    StopDespiteASilentAdapter("the stop waited for the search's read time-out");
}

}  // namespace
}  // namespace vorlak::owe2e
