// The server controller and its polling thread over real transports: the
// simulated adapter behind a TCP listener (with the password exchange) and
// behind a pseudo-terminal, readings landing in a fresh database, status
// flags and texts, 9800/9801 rows, pausing, stopping and the bus search.
#include "ServerController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "Ds2480bSim.h"
#include "Ds2480bTransport.h"
#include "OwTestSupport.h"
#include "SerialChannel.h"

namespace vorlak {
namespace {

using owtest::WaitUntil;
using sim::MakeRom;
using sim::RomHex;

class ControllerTest : public owtest::OwDatabaseSuite {
protected:
    void SetUp() override {
        OwDatabaseSuite::SetUp();
        saved_ = OwTimings;
        OwTimings.PassSleep = 20;
        OwTimings.ConnectThrottle = 300;
        OwTimings.ConnectTimeout = 3000;
        PollingEvent.SetEvent();
    }
    void TearDown() override {
        controller_.reset();
        tcp_.reset();
        pty_.reset();
        OwTimings = saved_;
        PollingEvent.ResetEvent();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        SetSerialDevicePattern("/dev/ttyS%d");
        OwDatabaseSuite::TearDown();
    }
    peer::TPeerModel Model() {
        return [this](std::string_view in, uint32_t now) { return chip_.Feed(in, now); };
    }
    void ServeTcp(const std::string& password, const std::string& reply = "OK") {
        peer::TcpPeerOptions t;
        t.password = password;
        t.passwordReply = reply;
        tcp_ = std::make_unique<peer::TcpPeer>(Model(), t);
    }
    TServerController& MakeController(int32_t comType, const std::string& address, const std::string& password) {
        controller_ = TCustomSysObject::CreateLocalStatus<TServerController>();
        controller_->SetId(1);
        controller_->SetComType(comType);
        controller_->SetComAddress(address);
        controller_->SetComPassword(password);
        controller_->SetComTimeout(1);
        controller_->SetEnabled(true);
        return *controller_;
    }
    TServerNode& AddNode(int32_t id, const sim::RomCode& rom, uint16_t interval = 1) {
        auto n = TCustomSysObject::CreateLocalStatus<TServerNode>();
        n->SetId(id);
        n->SetRom(RomHex(rom));
        n->SetPollingInterval(interval);
        n->SetControllerId(controller_->Id());
        nodes_.push_back(std::move(n));
        return *nodes_.back();
    }
    std::string TcpAddress() { return "127.0.0.1:" + std::to_string(tcp_->Port()); }
    // Family-28 sensors with the serials first.., at 20 C and more, converting in conversionMs.
    std::vector<sim::RomCode> Sensors(int count, uint64_t first, uint32_t conversionMs) {
        std::vector<sim::RomCode> roms;
        for (int i = 0; i < count; ++i) {
            roms.push_back(MakeRom(0x28, first + uint64_t(i)));
            chip_.AddTemperature(roms.back(), 20 + i);
            chip_.SetConversionTime(roms.back(), conversionMs);
        }
        return roms;
    }
    // The simulated adapter behind a pseudo-terminal that serial port 1 reaches; gives the address.
    std::string ServePty(peer::PeerOptions options = {}) {
        char tmpl[] = "/tmp/vorlak-owctlXXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        pty_ = std::make_unique<peer::PtyPeer>(Model(), options);
        std::filesystem::create_symlink(pty_->SlavePath(), dir_ + "/tty0");
        SetSerialDevicePattern(dir_ + "/tty%d");
        return "1";
    }
    // Event codes logged for an object since the index `from` of the log.
    std::vector<uint16_t> CodesSince(size_t from, int32_t id) {
        std::vector<uint16_t> out;
        auto rows = LogRows();
        for (size_t i = from; i < rows.size(); ++i)
            if (rows[i].object == id) out.push_back(rows[i].code);
        return out;
    }
    // Freezes the adapter (it takes bytes and answers none) from the byte
    // after the one that starts rom's next conversion: the polling thread is
    // then in the middle of that node's read. Returns once it has frozen.
    void FreezeDuringTheReadOf(const sim::RomCode& rom) {
        ASSERT_TRUE(chip_.SilenceAfterNextConversionOf(rom));
        ASSERT_TRUE(WaitUntil([&] { return chip_.Faults().silence; }, 30000)) << "the node was not read";
    }

    sim::Ds2480bSim chip_;
    std::unique_ptr<peer::TcpPeer> tcp_;
    std::unique_ptr<peer::PtyPeer> pty_;
    std::vector<TSysObjectPtr<TServerNode>> nodes_;
    TSysObjectPtr<TServerController> controller_;
    TOwTimings saved_;
    std::string dir_;
};

TEST_F(ControllerTest, PollsOverTcpAndReportsItsState) {
    ServeTcp("secret");
    auto t1 = MakeRom(0x28, 1), t2 = MakeRom(0x28, 2);
    chip_.AddTemperature(t1, 21.5);
    chip_.AddTemperature(t2, 22.0);
    chip_.SetConversionTime(t1, 5);
    chip_.SetConversionTime(t2, 5);
    TServerController& c = MakeController(1, TcpAddress(), "secret");
    c.SetComTimeout(30);  // the events are counted exactly: a stalled test thread is no silent adapter
    AddNode(11, t1);
    AddNode(12, t2);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(11).size() == 1 && Rows(12).size() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return c.StatusFlags() == (csEnabled | csChannelOpen | csDetected); }));
    EXPECT_EQ(c.StatusText(), "");
    EXPECT_TRUE(tcp_->PasswordAccepted());
    EXPECT_EQ(Rows(11), std::vector<std::string>{"21.5/NULL/0"});
    EXPECT_EQ(Codes(1), std::vector<uint16_t>{evOwControllerOnline});

    // A sensor missing from the bus makes the controller "in trouble" within the pass
    // (a node added now is polled in the next pass).
    chip_.Remove(t2);
    AddNode(13, t2);
    ASSERT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csNodesOffline) != 0; }));
    EXPECT_EQ(c.StatusText(), "Some nodes are offline");

    // The adapter goes away: found at the next read (a new node is due at once),
    // 9800, and every node loses its valid bit.
    tcp_.reset();
    AddNode(14, MakeRom(0x28, 9));
    ASSERT_TRUE(WaitUntil([&] { return !(c.StatusFlags() & csDetected); }));
    ASSERT_TRUE(WaitUntil([&] { return !(nodes_[0]->StatusFlags() & nsValid); }));
    EXPECT_EQ(Codes(1), (std::vector<uint16_t>{evOwControllerOnline, evOwControllerOffline}));
    c.StopThread(true);
    EXPECT_FALSE(c.HasThread());
}

TEST_F(ControllerTest, PasswordExchange) {
    struct Case {
        const char* what;
        std::string peerPassword, reply, sent;
        bool online;
        const char* text;
    } cases[] = {
        {"right", "pw", "OK", "pw", true, ""},
        {"empty on both sides", "", "OK", "", true, ""},
        {"wrong", "pw", "OK", "px", false, "Failed to connect: Invalid password"},
        {"refused with another reply", "pw", "YES", "pw", false, "Failed to connect: Invalid password"},
        {"one byte only", "pw", "O", "pw", false, "Failed to connect: Read timeout!"},
    };
    // Long enough that a stalled test thread cannot see a third attempt.
    OwTimings.ConnectThrottle = 3000;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ServeTcp(k.peerPassword, k.reply);
        TServerController& c = MakeController(1, TcpAddress(), k.sent);
        c.StartThread();
        if (k.online) {
            EXPECT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csDetected) != 0; }));
        } else {
            EXPECT_TRUE(WaitUntil([&] { return c.StatusText() == k.text; })) << c.StatusText();
            EXPECT_EQ(c.StatusFlags() & csDetected, 0);
            // Connect attempts wait for the throttle, also after a refusal.
            int connections = tcp_->Connections();
            EXPECT_LE(connections, 2);
        }
        c.StopThread(true);
        controller_.reset();
        tcp_.reset();
    }
}

TEST_F(ControllerTest, PollsOverAPseudoTerminal) {
    char tmpl[] = "/tmp/vorlak-owctlXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pty_ = std::make_unique<peer::PtyPeer>(Model());
    std::filesystem::create_symlink(pty_->SlavePath(), dir_ + "/tty0");
    SetSerialDevicePattern(dir_ + "/tty%d");
    auto cnt = MakeRom(0x01, 3);
    chip_.AddCounter(cnt, 6, 2);
    TServerController& c = MakeController(0, "1", "ignored on a serial line");
    AddNode(13, cnt);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(13).size() == 2; }));
    EXPECT_EQ(Rows(13), (std::vector<std::string>{"6/NULL/0", "2/2/0"}));
    EXPECT_EQ(c.StatusFlags(), csEnabled | csChannelOpen | csDetected);
}

// An adapter unplugged while no node is due: the controller lets its line go
// within a pass, not when the node is next due, and takes the adapter up again
// once a device is back under the same name.
TEST_F(ControllerTest, AnAdapterUnpluggedBetweenReadsIsLetGoAtOnce) {
    const std::string address = ServePty();
    auto cnt = MakeRom(0x01, 3);
    chip_.AddCounter(cnt, 6, 2);
    TServerController& c = MakeController(0, address, "");
    AddNode(13, cnt, 60);  // read at the start, then not for an hour
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(13).size() == 2; }));
    const int32_t up = csEnabled | csChannelOpen | csDetected;
    ASSERT_TRUE(WaitUntil([&] { return c.StatusFlags() == up; }));
    pty_->HangUp();
    EXPECT_TRUE(WaitUntil([&] { return (c.StatusFlags() & (csChannelOpen | csDetected)) == 0; }, 10000))
        << c.StatusFlags();
    // plugged back in
    std::filesystem::remove(dir_ + "/tty0");
    pty_ = std::make_unique<peer::PtyPeer>(Model());
    std::filesystem::create_symlink(pty_->SlavePath(), dir_ + "/tty0");
    EXPECT_TRUE(WaitUntil([&] { return c.StatusFlags() == up; }, 10000)) << c.StatusFlags();
}

TEST_F(ControllerTest, WaitsEndOnPauseAndStopWhileTheDatabaseIsAway) {
    ServeTcp("");
    TServerController& c = MakeController(1, TcpAddress(), "");
    PollingEvent.ResetEvent();
    c.StartThread();
    // A thread waiting for the polling event counts as paused, and stops.
    auto paused = std::async(std::launch::async, [&] { c.PauseThread(); });
    ASSERT_EQ(paused.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    paused.get();
    c.ResumeThread();
    auto stopped = std::async(std::launch::async, [&] { c.StopThread(true); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(tcp_->Connections(), 0);  // never polled
}

TEST_F(ControllerTest, AChangeOfAddressReconnectsAndBadTypesShowInTheStatus) {
    ServeTcp("");
    TServerController& c = MakeController(1, "127.0.0.1:1", "");
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return c.StatusText().rfind("Failed to connect: ", 0) == 0; })) << c.StatusText();
    c.SetComAddress(TcpAddress());  // the thread is paused around the change
    ASSERT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csDetected) != 0; }));
    c.SetComType(5);
    ASSERT_TRUE(WaitUntil([&] { return c.StatusText() == "Failed to connect: Unknown channel type - 5"; }))
        << c.StatusText();
    EXPECT_EQ(c.StatusFlags(), csEnabled);
    // Encryption settings close nothing.
    c.SetComType(1);
    ASSERT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csDetected) != 0; }));
    int connections = tcp_->Connections();
    c.SetEncryption(true);
    c.SetEncryptionKey("00-01");
    EXPECT_TRUE(WaitUntil([&] { return c.StatusFlags() & csDetected; }));
    EXPECT_EQ(tcp_->Connections(), connections);
}

TEST_F(ControllerTest, ANodeFreedWhileItIsPolledWaitsForThePoll) {
    ServeTcp("");
    auto a = MakeRom(0x28, 61), b = MakeRom(0x28, 62);
    for (auto& r : {a, b}) {
        chip_.AddTemperature(r, 10);
        chip_.SetConversionTime(r, 300);
    }
    TServerController& c = MakeController(1, TcpAddress(), "");
    AddNode(61, a);
    AddNode(62, b);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(61).size() == 1; }));
    // node 62 is being read now: freeing it waits until its poll is over
    nodes_[1].reset();
    EXPECT_EQ(c.NodesCopy().size(), 1u);
    c.StopThread(true);
}

TEST_F(ControllerTest, OnlyServerNodesJoinAServerControllerAndTheRefusalNamesTheClass) {
    auto c = TCustomSysObject::CreateLocalStatus<TServerController>();
    c->SetId(7);
    auto plain = TCustomSysObject::Create<TOwNode>();
    try {
        plain->SetControllerId(7);
        ADD_FAILURE() << "a plain node joined";
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: Attempt to add TOwNode to TServerController!");
    }
    EXPECT_TRUE(c->NodesCopy().empty());
    auto server = TCustomSysObject::CreateLocalStatus<TServerNode>();
    server->SetControllerId(7);
    EXPECT_EQ(c->NodesCopy(), std::vector<TOwNode*>{server.get()});
}

TEST_F(ControllerTest, StatusFlagsFollowEnabledWithoutAThread) {
    auto c = TCustomSysObject::CreateLocalStatus<TServerController>();
    c->SetEnabled(true);
    EXPECT_EQ(c->StatusFlags(), csEnabled);
    c->SetEnabled(false);  // a disabled controller has no thread that would correct it later
    EXPECT_EQ(c->StatusFlags(), 0);
}

TEST_F(ControllerTest, Search) {
    ServeTcp("");
    auto a = MakeRom(0x28, 21), b = MakeRom(0x10, 22), d = MakeRom(0x01, 23);
    TServerController& c = MakeController(1, TcpAddress(), "");
    TBufferProtocol out(32);
    EXPECT_FALSE(c.Search(out, false));  // not detected yet
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csDetected) != 0; }));

    auto roms = [](const TBufferProtocol& buffer) {
        std::set<std::string> s;
        for (int32_t i = 0; i + 8 <= buffer.GetSize(); i += 8) {
            sim::RomCode r;
            std::copy(buffer.Memory() + i, buffer.Memory() + i + 8, r.begin());
            s.insert(RomHex(r));
        }
        return s;
    };
    // No device: True and nothing.
    ASSERT_TRUE(c.Search(out, false));
    EXPECT_EQ(out.GetSize(), 0);
    chip_.AddTemperature(a, 1);
    chip_.AddTemperature(b, 2);
    chip_.AddCounter(d, 0, 0);
    ASSERT_TRUE(c.Search(out, false));
    EXPECT_EQ(roms(out), (std::set<std::string>{RomHex(a), RomHex(b), RomHex(d)}));
    // New devices only: those of the controller's nodes are left out.
    AddNode(30, a, 0);
    TBufferProtocol fresh(32);
    ASSERT_TRUE(c.Search(fresh, true));
    EXPECT_EQ(roms(fresh), (std::set<std::string>{RomHex(b), RomHex(d)}));
    // More devices than the limit: an error, not a partial answer.
    OwTimings.SearchLimit = 2;
    TBufferProtocol capped(32);
    EXPECT_THROW(c.Search(capped, false), Exception);
    // A bus whose search never ends by itself: stopped at the limit with an error.
    sim::Ds2480bFaults endless;
    endless.endlessSearch = true;
    chip_.SetFaults(endless);
    OwTimings.SearchLimit = 40;
    ASSERT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csDetected) != 0; }));
    TBufferProtocol never(32);
    try {
        c.Search(never, false);
        ADD_FAILURE() << "an endless search answered";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "The bus search found more than 40 devices and was stopped");
    }
    chip_.SetFaults({});
    OwTimings.SearchLimit = 1024;
    ASSERT_TRUE(WaitUntil([&] { return (c.StatusFlags() & csDetected) != 0; }));
    // An adapter that stops answering: an error, never "nothing found".
    sim::Ds2480bFaults f;
    f.silence = true;
    chip_.SetFaults(f);
    TBufferProtocol dead(32);
    EXPECT_THROW(c.Search(dead, false), Exception);
    chip_.SetFaults({});
    // Disabled: False.
    c.SetEnabled(false);
    EXPECT_FALSE(c.Search(out, false));
}

// Noise on the line while a parasite sensor converts under the strong
// pull-up garbles the reply that ends the pull-up. The driver cannot know
// whether the pull-up ended; retrying its end each operation made every later
// operation wait a whole read time-out while each one still "succeeded", so
// the controller looked healthy and read nothing for minutes. Now the adapter
// is lost at once: the pass ends with the controller offline (9800, and 9805
// for every node that was valid), the adapter is detected again straight away
// (9801), and the other sensors' readings resume with their next read.
TEST_F(ControllerTest, AGarbledPullupReplyLosesTheAdapterUntilItIsDetectedAgain) {
    peer::PeerOptions paced;
    paced.pace = true;
    const std::string address = ServePty(paced);
    auto parasite = MakeRom(0x10, 71), t1 = MakeRom(0x28, 72), t2 = MakeRom(0x28, 73);
    chip_.AddTemperature(parasite, 19.0, true);
    chip_.AddTemperature(t1, 21.0);
    chip_.AddTemperature(t2, 22.0);
    chip_.SetConversionTime(t1, 20);
    chip_.SetConversionTime(t2, 20);
    OwTimings.MinuteMs = 100;  // every node is due again at every pass
    TServerController& c = MakeController(0, address, "");
    c.SetComTimeout(30);  // the events are counted exactly: a stalled test thread is no silent adapter
    AddNode(71, parasite);
    AddNode(72, t1);
    AddNode(73, t2);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(71).size() >= 1 && Rows(72).size() >= 1 && Rows(73).size() >= 1; },
                          30000));
    ASSERT_EQ(Codes(1), std::vector<uint16_t>{evOwControllerOnline});
    const size_t mark = LogRows().size();
    const size_t rows72 = Rows(72).size(), rows73 = Rows(73).size();

    sim::Ds2480bFaults garble;
    garble.pulseEndsGarbled = 1;  // the next conversion of the parasite sensor
    chip_.SetFaults(garble);
    ASSERT_TRUE(WaitUntil([&] { return CodesSince(mark, 1).size() >= 2; }, 30000))
        << "the controller never noticed the garbled reply";
    EXPECT_EQ(CodesSince(mark, 1), (std::vector<uint16_t>{evOwControllerOffline, evOwControllerOnline}));
    // The sensors valid before it were reported lost with the controller, and
    // read again after the detection.
    ASSERT_TRUE(WaitUntil([&] { return Rows(72).size() > rows72 + 1 && Rows(73).size() > rows73 + 1; }, 30000));
    for (int32_t node : {72, 73}) {
        auto codes = CodesSince(mark, node);
        ASSERT_GE(codes.size(), 2u) << node;
        EXPECT_EQ(codes[0], evOwNodeReadFailed) << node;
        EXPECT_EQ(codes[1], evOwNodeReadRestored) << node;
    }
    EXPECT_TRUE(c.StatusFlags() & csDetected);
    c.StopThread(true);
}

// A stop while the adapter says nothing: the wait for its reply ends at once
// (the channel is aborted), whatever the read time-out; here it is a minute.
TEST_F(ControllerTest, AStopEndsTheWaitForASilentAdapterAtOnce) {
    enum Where { TcpRead, SerialRead, TcpLogin };
    struct Case {
        const char* what;
        Where where;
    } cases[] = {
        {"frozen in a read over TCP", TcpRead},
        {"frozen in a read over a serial line", SerialRead},
        {"a TCP adapter that never answers the password", TcpLogin},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        chip_.SetFaults({});
        chip_.RemoveAll();
        auto rom = MakeRom(0x28, 81);
        chip_.AddTemperature(rom, 18.0);
        chip_.SetConversionTime(rom, 300);
        std::string address;
        int32_t type = 1;
        if (k.where == SerialRead) {
            address = ServePty();
            type = 0;
        } else {
            peer::TcpPeerOptions t;
            if (k.where == TcpLogin) t.mode = peer::TcpMode::AcceptNoAnswer;
            tcp_ = std::make_unique<peer::TcpPeer>(Model(), t);
            address = TcpAddress();
        }
        TServerController& c = MakeController(type, address, "pw");
        c.SetComTimeout(60);
        OwTimings.MinuteMs = 100;
        AddNode(81, rom);
        c.StartThread();
        if (k.where == TcpLogin) {
            ASSERT_TRUE(WaitUntil([&] { return tcp_->Connections() >= 1 && tcp_->Wire() == "pw"; }));
        } else {
            FreezeDuringTheReadOf(rom);
        }
        auto stopped = std::async(std::launch::async, [&] { c.StopThread(true); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
            << "the stop waited for the adapter's read time-out";
        stopped.get();
        EXPECT_FALSE(c.HasThread());
        controller_.reset();
        nodes_.clear();
        tcp_.reset();
        pty_.reset();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
        dir_.clear();
    }
}

// A search asked for while the adapter has frozen in the middle of a pass:
// the pass ends after the one operation that timed out (no operation after
// it waits again), the controller is reported offline with its nodes, and the
// search answers that the adapter is not there without waiting for it again.
// The service thread is held for one read time-out at most.
TEST_F(ControllerTest, ASearchOnAFrozenAdapterWaitsOneOperationAtMost) {
    ServeTcp("");
    std::vector<sim::RomCode> roms = Sensors(4, 90, 200);
    chip_.SetConversionTime(roms[1], 1000);  // the freeze comes in this long one
    TServerController& c = MakeController(1, TcpAddress(), "");
    const uint8_t timeoutSeconds = 5;
    c.SetComTimeout(timeoutSeconds);
    OwTimings.MinuteMs = 100;
    for (int i = 0; i < 4; ++i) AddNode(90 + i, roms[i]);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(93).size() >= 1; }, 30000));
    ASSERT_TRUE(WaitUntil([&] { return (nodes_[0]->StatusFlags() & nsValid) != 0; }));
    const size_t mark = LogRows().size();
    FreezeDuringTheReadOf(roms[1]);

    auto start = std::chrono::steady_clock::now();
    TBufferProtocol out(32);
    bool answered = true;
    try {
        answered = c.Search(out, false);
    } catch (const Exception& e) {
        ADD_FAILURE() << "the search waited for the adapter itself: " << e.what();
    }
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_FALSE(answered);
    EXPECT_LT(took.count(), 2 * timeoutSeconds * 1000) << "the search waited for more than one read time-out";
    EXPECT_EQ(CodesSince(mark, 1), std::vector<uint16_t>{evOwControllerOffline});
    EXPECT_EQ(CodesSince(mark, 90), std::vector<uint16_t>{evOwNodeReadFailed});
    EXPECT_EQ(out.GetSize(), 0);
    c.StopThread(true);
}

// A stop walks the list, copies the thread handles under the list lock,
// tells the threads to terminate and joins them outside the lock, and lets
// the copies go only when it returns. Meanwhile the controller may be deleted
// through the list (its own handle joined and dropped, the controller freed),
// or stopped and started again. The copy let go last must not reach back into
// the controller: not into a freed one, and not into the I/O of its new thread.
TEST_F(ControllerTest, AHandleKeptPastItsJoinLeavesTheControllerAlone) {
    ServeTcp("");
    std::vector<sim::RomCode> roms = Sensors(1, 110, 1000);  // the thread stands in a long conversion
    OwTimings.MinuteMs = 100;
    TSysObjectList list;
    list.OnChange = [](TCustomSysObject* o, TObjectAction a) {
        if (auto* c = dynamic_cast<TServerController*>(o); c && a == olaDeleted) c->StopThread(true);
    };
    MakeController(1, TcpAddress(), "");
    AddNode(110, roms[0]);
    TServerController* c = controller_.get();
    list.Add(controller_.release());  // the list owns both, as in the service
    list.Add(nodes_.back().release());
    nodes_.clear();
    // The stop's first half: copies under the list lock, terminated, joined outside it.
    auto stopFirstHalf = [&] {
        std::vector<std::shared_ptr<TControllerThread>> threads;
        {
            std::lock_guard<TDebugCriticalSection> g(list.ListLock());
            int32_t i = 0;
            TServerController* found = nullptr;
            while (list.FindNext(i, found))
                if (auto t = found->ThreadHandle()) {
                    t->Terminate();
                    threads.push_back(std::move(t));
                }
        }
        for (auto& t : threads) t->Join();
        return threads;
    };
    auto dropJoined = [&](const std::vector<std::shared_ptr<TControllerThread>>& threads) {
        std::lock_guard<TDebugCriticalSection> g(list.ListLock());
        int32_t i = 0;
        TServerController* found = nullptr;
        while (list.FindNext(i, found))
            for (auto& t : threads) found->DropThread(t);
    };

    // Stopped and started again before the copy goes: the new thread keeps polling.
    c->StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(110).size() >= 1; }, 30000));
    {
        auto copies = stopFirstHalf();
        ASSERT_EQ(copies.size(), 1u);
        dropJoined(copies);
        EXPECT_FALSE(c->HasThread());
        c->StartThread();
        const size_t before = Rows(110).size();
        ASSERT_TRUE(WaitUntil([&] { return Rows(110).size() > before; }, 30000));
    }
    const size_t released = Rows(110).size();
    EXPECT_TRUE(WaitUntil([&] { return Rows(110).size() > released + 1; }, 30000))
        << "the handle let go after the restart aborted the new thread's I/O";

    // Deleted through the list (on another thread) while the stop holds its
    // copy, in the middle of a node's read.
    const int conversions = chip_.ConversionCount(roms[0]);
    ASSERT_TRUE(WaitUntil([&] { return chip_.ConversionCount(roms[0]) > conversions; }, 30000));
    {
        auto copies = stopFirstHalf();
        ASSERT_EQ(copies.size(), 1u);
        auto deleted = std::async(std::launch::async, [&] {
            TBufferProtocol action(8);
            action.WriteByte(olaDeleted);
            action.WriteInteger(1);
            action.SetPosition(0);
            list.ObjectLoadEx(action, nullptr, false);
        });
        ASSERT_EQ(deleted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        deleted.get();
        TCustomSysObject* gone = nullptr;
        {
            std::lock_guard<TDebugCriticalSection> g(list.ListLock());
            EXPECT_FALSE(list.FindById(1, gone));
        }
        dropJoined(copies);
    }  // the copy is the last reference to the thread of a freed controller
}

// A disable that comes through the list resumes the thread when the change
// ends, and the service stops the thread only after it has stored the
// controller, which may take a while. In between the thread of the disabled
// controller neither connects to its adapter again nor polls.
TEST_F(ControllerTest, ADisabledControllersThreadNeitherReconnectsNorPolls) {
    ServeTcp("");
    std::vector<sim::RomCode> roms = Sensors(1, 120, 5);
    OwTimings.MinuteMs = 100;
    TServerController& c = MakeController(1, TcpAddress(), "");
    AddNode(120, roms[0]);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(120).size() >= 2 && (c.StatusFlags() & csDetected) != 0; }));
    const int connections = tcp_->Connections();
    c.SetEnabled(false);
    const size_t rows = Rows(120).size();
    // The time the store takes: some hundred passes.
    EXPECT_FALSE(WaitUntil([&] { return tcp_->Connections() > connections; }, 2000))
        << "the disabled controller connected to its adapter again";
    c.StopThread(true);
    EXPECT_EQ(tcp_->Connections(), connections);
    EXPECT_EQ(Rows(120).size(), rows);
    EXPECT_EQ(c.StatusFlags(), 0);
}

TEST_F(ControllerTest, StopsMidPassWithinOneNodeRead) {
    ServeTcp("");
    std::vector<sim::RomCode> roms = Sensors(6, 100, 1000);  // a pass takes 6 s
    TServerController& c = MakeController(1, TcpAddress(), "");
    for (int i = 0; i < 6; ++i) AddNode(100 + i, roms[i]);
    c.StartThread();
    ASSERT_TRUE(WaitUntil([&] { return Rows(100).size() == 1; }));
    auto rows = [&] {
        size_t n = 0;
        for (int i = 0; i < 6; ++i) n += Rows(100 + i).size();
        return n;
    };
    const size_t before = rows();
    ASSERT_LT(before, 6u);
    auto start = std::chrono::steady_clock::now();
    c.StopThread(true);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    RecordProperty("stop_ms", int(took.count()));
    // the pass was cut: at most the node being read at the stop stored its row
    EXPECT_LE(rows(), before + 1);
    EXPECT_FALSE(c.HasThread());
}

}  // namespace
}  // namespace vorlak
