// Desktop clients of a static-mode service: the handshake, the login
// failures, every Poll reply, the commands, station deletes and core
// re-logins, a client that stops reading, and the stop. The service runs in
// this process against the simulated core and a fresh database.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "DesktopFixture.h"
#include "PanicObjects.h"
#include "testutil/HexBytes.h"

namespace vorlak::desktoptest {
namespace {

using testutil::Hex;
using Lines = std::vector<std::string>;

// Stations 100 (index 12), 101 (index 13, disabled), 102 (index 14, in
// department 50 with zone 300); zone 301 outside it; the Paradox service online.
TCoreObjects Installation() {
    TCoreObjects o;
    o.Station(100, 12);
    o.Station(101, 13, false);
    o.Station(102, 14, true, Variant(int32_t(50)));
    o.Department(50, {102, 300});
    o.Zone(300);
    o.Zone(301);
    o.Paradox(true);
    return o;
}

class DesktopStatic : public DesktopService {};

// Holds a lock on a thread of its own from Take() to Release().
class TLockHolder {
public:
    explicit TLockHolder(TDebugCriticalSection& lock) : lock_(lock), thread_([this] { Run(); }) {}
    ~TLockHolder() {
        Release();
        thread_.join();
    }
    // Returns once the lock is held (or the holder was released first).
    void Take() {
        std::unique_lock<std::mutex> g(mutex_);
        if (state_ == kIdle) state_ = kTaking;
        changed_.notify_all();
        changed_.wait(g, [&] { return held_ || state_ == kReleased; });
    }
    void Release() {
        std::lock_guard<std::mutex> g(mutex_);
        state_ = kReleased;
        changed_.notify_all();
    }

private:
    enum TState { kIdle, kTaking, kReleased };
    void Run() {
        std::unique_lock<std::mutex> g(mutex_);
        changed_.wait(g, [&] { return state_ != kIdle; });
        if (state_ == kReleased) return;
        g.unlock();
        std::lock_guard<TDebugCriticalSection> held(lock_);
        g.lock();
        held_ = true;
        changed_.notify_all();
        changed_.wait(g, [&] { return state_ == kReleased; });
    }

    TDebugCriticalSection& lock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    TState state_ = kIdle;
    bool held_ = false;
    std::thread thread_;
};

TEST_F(DesktopStatic, HandshakeLoginAndSettings) {
    StartService(Installation());
    TDesktopClient c;
    ASSERT_TRUE(c.Connect(port_));
    EXPECT_EQ(c.ReadReply(), (Lines{"200-Hello", "200-Version 2.5", "200 Send ID"}));
    ASSERT_TRUE(c.SendLine(" 12 "));
    EXPECT_EQ(c.ReadReply(), (Lines{"200 Send name"}));
    ASSERT_TRUE(c.Send("op_1\n"));  // a line may end with LF alone
    EXPECT_EQ(c.ReadReply(), (Lines{"200 Welcome"}));

    ASSERT_TRUE(c.SendLine("GetSettings"));
    EXPECT_EQ(c.ReadReply(), (Lines{"200-Clients mode = Static", "200-Station ID = 12", "200-Auto start = -1",
                                    "200-Confirm new alarm = -1", "200-Stop screensaver = -1", "200-Popup alarms = -1",
                                    "200-Alarm sound = -1", "200-Prevent exit = 0", "200 Drawing version = -1"}));
    // The station is online, its user and address recorded.
    WithStation(100, [](TServerLightClient* s) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->StatusFlags(), 3);
        EXPECT_EQ(s->UserName(), "op_1");
        EXPECT_EQ(s->PeerIP(), "127.0.0.1");
        EXPECT_TRUE(s->IsConnected());
    });
    auto ctx = Context("12");
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->State().DisplayName, "Station 12");
    EXPECT_EQ(ctx->State().UserId, -1);

    // Quit: 200, then the server closes; the station goes offline.
    ASSERT_TRUE(c.SendLine("quit"));
    EXPECT_EQ(c.ReadReply(), (Lines{"200"}));
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(WaitFor([&] {
        bool offline = false;
        WithStation(100, [&](TServerLightClient* s) { offline = s && !s->IsConnected() && s->StatusFlags() == 1; });
        return offline;
    }));
}

TEST_F(DesktopStatic, LoginFailures) {
    StartService(Installation());
    auto holder = LoggedIn("14");
    struct Case {
        std::string id, name;
        Lines expected;  // the lines after "200-Hello", "200-Version", "200 Send ID"
    };
    std::string n64(64, 'a'), n65(65, 'b');
    const Case cases[] = {
        {"abc", "x", {"500-Error", "500 Invalid station ID: \"abc\""}},
        {"99999999999", "x", {"500-Error", "500 Invalid station ID: \"99999999999\""}},
        {"", "x", {"500-Error", "500 Invalid station ID: \"\""}},
        {"13", "x", {"200 Send name", "500-Error", "500 Station disabled"}},
        {"77", "x", {"200 Send name", "500-Error", "500 Unknown station ID - 77"}},
        {"14", "x", {"200 Send name", "500-Error", "500 Station ID already connected"}},
        {"12", n65, {"200 Send name", "500-Error", "500 Invalid user name: \"" + n65 + "\""}},
        {"12", "a b", {"200 Send name", "500-Error", "500 Invalid user name: \"a b\""}},
        {"12", "", {"200 Send name", "500-Error", "500 Invalid user name: \"\""}},
        {"12", "\xE4", {"200 Send name", "500-Error", "500 Invalid user name: \"\xE4\""}},
        {"12", n64, {"200 Send name", "200 Welcome"}},
    };
    for (const Case& k : cases) {
        TDesktopClient c;
        ASSERT_TRUE(c.Connect(port_));
        auto lines = c.Login(k.id, k.name);
        ASSERT_GE(lines.size(), 3u) << k.id;
        EXPECT_EQ(Lines(lines.begin() + 3, lines.end()), k.expected) << "id " << k.id << " name " << k.name;
        if (k.expected.back() != "200 Welcome") {
            EXPECT_TRUE(c.WaitClosed()) << k.id;
        }
    }
}

// The service's own login wait (1 s) for either line: a client silent
// before its id or before its name, or one that sends a byte of the line now
// and then and never ends it, is answered and closed. The wait is for the
// whole line: the trickle (a byte every 300 ms, up to 9 s) does not stretch it.
TEST_F(DesktopStatic, SilentClientGetsLoginTimeout) {
    StartService(Installation());
    module_->LoginReadTimeoutMs = 1000;
    for (bool sendsId : {false, true})
        for (bool trickles : {false, true}) {
            SCOPED_TRACE(testing::Message() << "sends id " << sendsId << ", trickles " << trickles);
            TDesktopClient c;
            ASSERT_TRUE(c.Connect(port_));
            EXPECT_EQ(c.ReadReply().size(), 3u);
            if (sendsId) {
                ASSERT_TRUE(c.SendLine("12"));
                EXPECT_EQ(c.ReadReply(), (Lines{"200 Send name"}));
            }
            Lines reply;
            if (trickles) {
                int sent = 0;
                for (; sent < 30 && reply.empty(); ++sent) {
                    if (!c.Send("1")) break;
                    reply = c.ReadReply(300);
                }
                EXPECT_LT(sent, 30) << "still waiting for the line after the whole trickle";
            } else {
                reply = c.ReadReply(15000);
            }
            EXPECT_EQ(reply, (Lines{"500-Error", "500 Login timeout"}));
            EXPECT_TRUE(c.WaitClosed(15000));
        }
}

TEST_F(DesktopStatic, PollDeliversEveryQueuedMessageInOrder) {
    StartService(Installation());
    auto c = LoggedIn("12");
    auto ctx = Context("12");
    ASSERT_TRUE(ctx);
    Drain("12");
    ctx->QueueMessage(cmBackgroundChanged);
    ctx->QueueMessage(cmTextMessage, "first line\r\nsecond line");
    ctx->QueueMessage(cmAlarm, "Fire=3rd floor\nleave now");
    ctx->QueueMessage(cmSettingsChanged);
    ctx->QueueMessage(cmDisconnect);
    const Lines expected[] = {
        {"204"},
        {"206-first line", "206 second line"},
        {"201-Fire=3rd floor", "201 leave now"},
        {"203"},
        {"205 Server disconnect"},
        // The Poll that delivered the alarm put it into the station's status.
        {"207 100=LightClient"},
        // Queue empty: the flags, then the alarm, answer every idle Poll.
        {"203 Settings changed"},
    };
    for (const Lines& e : expected) {
        ASSERT_TRUE(c->SendLine("Poll"));
        EXPECT_EQ(c->ReadReply(), e);
        std::string section;
        if (e[0][0] == '2' && e[0][2] == '7') {
            EXPECT_TRUE(c->ReadStream(section));
        }
    }
    ASSERT_TRUE(c->SendLine("GetSettings"));
    EXPECT_EQ(c->ReadReply().size(), 9u);
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"204 Background changed"}));
    ASSERT_TRUE(c->SendLine("GetBackground"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200 Ok, binary stream follows"}));
    std::string drawing;
    ASSERT_TRUE(c->ReadBytes(drawing, 4));
    EXPECT_EQ(Hex(drawing), "00 00 00 00");
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"201-Fire=3rd floor", "201 leave now"}));
    // The station shows the alarm: flags 3 | 4, the text as its status text.
    WithStation(100, [](TServerLightClient* s) {
        ASSERT_TRUE(s);
        EXPECT_EQ(s->StatusFlags(), 7);
        EXPECT_EQ(s->StatusText(), "Fire=3rd floor\nleave now");
        EXPECT_TRUE(s->AlarmShown());  // mirrored from the connection
    });
}

TEST_F(DesktopStatic, LongPollIsWokenByAQueuedMessageAndEndedByTheNextCommand) {
    StartService(Installation());
    auto c = LoggedIn("12");
    auto ctx = Context("12");
    ASSERT_TRUE(ctx);
    Drain("12");
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200 Ok"}));
    EXPECT_TRUE(c->Silent(200));
    module_->QueueClientMessage(cmTextMessage, "hello", nullptr);
    EXPECT_EQ(c->ReadReply(), (Lines{"208 New event"}));
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"206 hello"}));

    // A new command during the wait ends it silently and is answered itself.
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200 Ok"}));
    ASSERT_TRUE(c->SendLine("Help"));
    Lines help = c->ReadReply();
    ASSERT_FALSE(help.empty());
    EXPECT_EQ(help.front(), "100-Help follows");
    EXPECT_EQ(help[1], "100-Poll - For periodic polling of new events");
    EXPECT_EQ(help.back(), "100 DisarmPartition");

    // The wait ends with 208 after its limit when nothing comes.
    module_->PollWaitMs = 300;
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200 Ok"}));
    EXPECT_EQ(c->ReadReply(), (Lines{"208 New event"}));
}

TEST_F(DesktopStatic, StatusOfAnotherStationReachesTheClientsThatMaySeeIt) {
    StartService(Installation());
    auto all = LoggedIn("12");   // no department: sees every station
    auto dept = LoggedIn("14");  // department 50: its own station and zone 300
    // Drain what the two logins queued (each station's status change).
    for (auto* c : {all.get(), dept.get()}) {
        for (;;) {
            ASSERT_TRUE(c->SendLine("Poll"));
            Lines r = c->ReadReply();
            ASSERT_FALSE(r.empty());
            if (r[0] == "200 Ok") {
                ASSERT_TRUE(c->SendLine("GetSettings"));  // ends the wait
                c->ReadReply();
                break;
            }
            if (r[0].rfind("207 ", 0) == 0) {
                std::string s;
                ASSERT_TRUE(c->ReadStream(s));
            }
        }
    }
    TDesktopClient third;
    ASSERT_TRUE(third.Connect(port_));
    // Station 12's client logs out: its status (flags 1, text "", 127.0.0.1,
    // op_1, LoginTime) goes to the client without department only.
    auto old12 = Context("12");
    ASSERT_TRUE(old12);
    all->SendLine("Quit");
    all->ReadReply();
    // The logout's status is queued as its connection ends, after the reply:
    // the fresh login comes once that connection has left the server's list.
    ASSERT_TRUE(WaitFor([&] {
        for (auto& c : module_->Server.Contexts())
            if (c == old12) return false;
        return true;
    }));
    auto ctx14 = Context("14");
    ASSERT_TRUE(ctx14);
    EXPECT_EQ(ctx14->QueuedCount(), 0u);
    auto fresh = LoggedIn("12", "op_2");
    ASSERT_TRUE(fresh->SendLine("Poll"));
    Lines r = fresh->ReadReply();
    ASSERT_EQ(r, (Lines{"207 100=LightClient"}));
    std::string section;
    ASSERT_TRUE(fresh->ReadStream(section));
    // [Byte 3][String ""][String "127.0.0.1"][String "op_2"][Double LoginTime]
    ASSERT_EQ(section.size(), 1u + 4 + 4 + 9 + 4 + 4 + 8);
    EXPECT_EQ(Hex(section.substr(0, 26)), "03 00 00 00 00 09 00 00 00 31 32 37 2E 30 2E 30 2E 31 04 00 00 00 6F 70 5F 32");
    EXPECT_EQ(ctx14->QueuedCount(), 0u);
}

TEST_F(DesktopStatic, GetClientsListsWhatTheConnectionMaySee) {
    StartService(Installation());
    auto dept = LoggedIn("14");
    ASSERT_TRUE(dept->SendLine("GetClients"));
    EXPECT_EQ(dept->ReadReply(), (Lines{"200"}));
    std::string s;
    ASSERT_TRUE(dept->ReadStream(s));
    // [Int32 102] then station 102, zone 300 and the Paradox service 4, in list order.
    TBufferProtocol b(s);
    EXPECT_EQ(b.ReadInteger(), 102);
    std::vector<std::pair<int32_t, std::string>> seen;
    while (b.Remaining() > 0) {
        int32_t id = b.ReadInteger();
        std::string type = b.ReadString();
        int32_t n = b.ReadInteger();
        ASSERT_LE(n, b.Remaining());
        b.SetPosition(b.Position() + n);
        seen.emplace_back(id, type);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, std::string>>{{4, "Service"}, {102, "LightClient"}, {300, "Zone"}}));

    auto all = LoggedIn("12");
    ASSERT_TRUE(all->SendLine("GetClients"));
    EXPECT_EQ(all->ReadReply(), (Lines{"200"}));
    ASSERT_TRUE(all->ReadStream(s));
    TBufferProtocol a(s);
    EXPECT_EQ(a.ReadInteger(), 100);
    int listed = 0;
    while (a.Remaining() > 0) {
        a.ReadInteger();
        a.ReadString();
        int32_t n = a.ReadInteger();
        a.SetPosition(a.Position() + n);
        ++listed;
    }
    EXPECT_EQ(listed, 6);  // three stations, two zones, the Paradox service
}

TEST_F(DesktopStatic, UpgradeSendsTheProgramFile) {
    StartService(Installation());
    std::string image = petest::MakePeImage(2, 5, 0, 17, 300000);  // larger than one write
    std::ofstream(programPath_, std::ios::binary | std::ios::trunc) << image;
    auto c = LoggedIn("12");
    ASSERT_TRUE(c->SendLine("Upgrade"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200 Ok, binary stream follows"}));
    std::string got;
    ASSERT_TRUE(c->ReadStream(got));
    EXPECT_TRUE(got == image);
    // Missing file: the 200 has gone out, the connection closes.
    std::filesystem::remove(programPath_);
    ASSERT_TRUE(c->SendLine("Upgrade"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200 Ok, binary stream follows"}));
    EXPECT_TRUE(c->WaitClosed());
    // ... and the handshake then announces version 0.0; logins go on.
    TDesktopClient d;
    ASSERT_TRUE(d.Connect(port_));
    EXPECT_EQ(d.ReadReply(), (Lines{"200-Hello", "200-Version 0.0", "200 Send ID"}));
}

// Clients that all connect at once after the program file changed (a
// restart, a new release) wait for one read of the file: each reading it
// for itself would hold a copy of the whole file per connection. A watcher
// counts the descriptors this process has open on the file at any moment.
TEST_F(DesktopStatic, ClientsConnectingTogetherReadTheProgramFileOneAtATime) {
    StartService(Installation());
    std::ofstream(programPath_, std::ios::binary | std::ios::trunc) << petest::MakePeImage(2, 5, 0, 17, 32 << 20);
    const std::string file = std::filesystem::canonical(programPath_).string();
    auto openOnFile = [&] {
        int n = 0;
        std::error_code ec;
        for (auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
            std::error_code gone;  // a descriptor closed meanwhile
            n += std::filesystem::read_symlink(fd.path(), gone) == file;
        }
        return n;
    };
    constexpr int kClients = 16;
    std::vector<std::unique_ptr<TDesktopClient>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<TDesktopClient>());
    std::vector<Lines> hellos(kClients);
    std::atomic<int> ready{0}, done{0};
    int most = 0;
    std::thread watcher([&] {
        while (done.load() < kClients) most = std::max(most, openOnFile());
    });
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kClients) std::this_thread::yield();
            if (clients[size_t(i)]->Connect(port_)) hellos[size_t(i)] = clients[size_t(i)]->ReadReply();
            done.fetch_add(1);
        });
    for (auto& t : threads) t.join();
    watcher.join();
    for (auto& h : hellos) EXPECT_EQ(h, (Lines{"200-Hello", "200-Version 2.5", "200 Send ID"}));
    EXPECT_EQ(most, 1) << "descriptors open on the program file at once";
}

TEST_F(DesktopStatic, ProgramFileWithoutVersionCountsAsZeroWithAWarning) {
    std::ofstream(programPath_, std::ios::binary | std::ios::trunc) << "MZ not really a program";
    StartService(Installation());
    for (int i = 0; i < 2; ++i) {
        TDesktopClient c;
        ASSERT_TRUE(c.Connect(port_));
        auto lines = c.Login("12", "op_1");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[1], "200-Version 0.0");
        EXPECT_TRUE(c.LoggedIn(lines));
        c.SendLine("Quit");
        c.WaitClosed();
        WaitFor([&] { return module_->Server.ConnectionCount() == 0; });
    }
    auto w = Warnings();
    ASSERT_EQ(std::count_if(w.begin(), w.end(), [](auto& t) { return t.find("Version info not found in") == 0; }), 1)
        << "one warning for the file, not one per login";
}

// True when a thread of this process waits in the system call `number`
// (what /proc shows for a blocked thread: its call number first).
bool ThreadWaitsIn(long number) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "syscall");
        long call = -1;
        if (in >> call && call == number) return true;
    }
    return false;
}

// The desktop program file is read while a login waits for its version; a
// read that does not end (a file on a hung share, played by a pipe that no
// one opens yet) holds up that login alone, not the map backgrounds other
// clients fetch.
TEST_F(DesktopStatic, SlowProgramFileReadHoldsNoCacheLock) {
    StartService(Installation());
    std::filesystem::remove(programPath_);
    ASSERT_EQ(::mkfifo(programPath_.c_str(), 0600), 0);
    TDesktopClient c;
    ASSERT_TRUE(c.Connect(port_));
    ASSERT_TRUE(WaitFor([] { return ThreadWaitsIn(SYS_openat); }, 10000)) << "the login did not open the file";
    auto cache = std::async(std::launch::async, [&] { return module_->BackgroundCount(); });
    bool served = cache.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // The pipe opened at last: the read ends (not a file, version 0.0).
    int fd = ::open(programPath_.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    EXPECT_TRUE(served) << "the cache waited for the file";
    EXPECT_EQ(cache.get(), 0u);
    EXPECT_EQ(c.ReadReply(10000), (Lines{"200-Hello", "200-Version 0.0", "200 Send ID"}));
}

TEST_F(DesktopStatic, CommandErrorsAndUnknownWords) {
    StartService(Installation());
    auto c = LoggedIn("14");
    Drain("14");
    struct Case {
        std::string line;
        Lines reply;
    };
    const Case cases[] = {
        {"Frobnicate 1 2", {"400-Unknown Command", "400 Frobnicate 1 2"}},
        {"DisarmPartition", {"500-Unknown Internal Error", "500 List index out of bounds (0)"}},
        {"DisarmPartition abc", {"500-Unknown Internal Error", "500 'abc' is not a valid integer value"}},
        // Zone 301 is outside the station's department.
        {"DisarmPartition 301", {"500-Unknown Internal Error", "500 Partition 301 is not visible to this client"}},
        // The alarm is raised; the raiser's next Poll shows it as its own.
        {"Alarm Help me", {"200"}},
        {"Poll", {"202 Help me"}},
    };
    for (const Case& k : cases) {
        ASSERT_TRUE(c->SendLine(k.line));
        EXPECT_EQ(c->ReadReply(), k.reply) << k.line;
    }
}

TEST_F(DesktopStatic, CoreClientListIsEmpty) {
    StartService(Installation());
    auto c = LoggedIn("12");
    ASSERT_TRUE(peer_.PushCommand(0, 1, "GetClientsList", ""));
    ASSERT_TRUE(peer_.WaitFor([&] { return !peer_.Returns().empty(); }, 5000));
    EXPECT_EQ(peer_.Returns()[0].result.kind, 0) << peer_.Returns()[0].result.error;
    EXPECT_EQ(peer_.Returns()[0].result.data, "");
}

TEST_F(DesktopStatic, DisarmPartitionForwardsToTheParadoxService) {
    StartService(Installation());
    auto c = LoggedIn("14");
    ASSERT_TRUE(c->SendLine("disarmpartition 300"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200"}));
    auto frames = peer_.Frames("PartitionControl");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].target, 4);
    // [Int32 300][Byte 6][Int64 -1]
    EXPECT_EQ(Hex(frames[0].payload), "2C 01 00 00 06 FF FF FF FF FF FF FF FF");
}

TEST_F(DesktopStatic, DeletedStationIsKickedAndItsClientAnsweredSoundly) {
    StartService(Installation());
    auto c = LoggedIn("12");
    auto other = LoggedIn("14");
    TBufferProtocol del(8);
    del.WriteByte(olaDeleted);
    del.WriteInteger(100);
    ASSERT_TRUE(peer_.PushCommand(0, 5, "SetSysObject", del.Bytes()));
    ASSERT_TRUE(peer_.WaitFor([&] { return !peer_.Returns().empty(); }, 5000));
    WithStation(100, [](TServerLightClient* s) { EXPECT_EQ(s, nullptr); });
    // Settings and alarm of a connection without station: an error reply, no crash.
    ASSERT_TRUE(c->SendLine("GetSettings"));
    EXPECT_EQ(c->ReadReply(), (Lines{"500 Station not found"}));
    // A connection whose station is gone still raises the alarm.
    ASSERT_TRUE(c->SendLine("Alarm x"));
    EXPECT_EQ(c->ReadReply(), (Lines{"200"}));
    ASSERT_TRUE(c->SendLine("Poll"));
    EXPECT_EQ(c->ReadReply(), (Lines{"205 Server disconnect"}));
    // The other station's client is served on.
    ASSERT_TRUE(other->SendLine("GetSettings"));
    EXPECT_EQ(other->ReadReply().size(), 9u);
}

// A connection whose station went away keeps the station's id, so that a
// reload of the object list binds it to the station again. Once its client
// has gone, a reload must not: the connection is on its way to being freed.
TEST_F(DesktopStatic, AConnectionThatHasGoneIsNotBoundByALaterReload) {
    StartService(Installation());
    auto c = LoggedIn("12");
    auto ctx = Context("12");
    ASSERT_TRUE(ctx);
    TBufferProtocol del(8);
    del.WriteByte(olaDeleted);
    del.WriteInteger(100);
    ASSERT_TRUE(peer_.PushCommand(0, 5, "SetSysObject", del.Bytes()));
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Returns().size() == 1; }, 5000));
    ASSERT_FALSE(ctx->HasStation());
    // what the server runs when the client closes, before it frees the connection
    module_->ServerDisconnect(*ctx);
    TCoreObjects again;
    again.Station(100, 12);
    ASSERT_TRUE(peer_.PushCommand(0, 5, "SetSysObject", again.actions));
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.Returns().size() == 2; }, 5000));
    module_->ServiceClientListLoaded();
    EXPECT_FALSE(ctx->HasStation());
    WithStation(100, [](TServerLightClient* s) {
        ASSERT_NE(s, nullptr);
        EXPECT_FALSE(s->IsConnected());
    });
}

// A station's status that changed while the core was away (a client logged
// in, and for the second case left again) is the one the station has after
// the core takes the service back: the reload rebuilds the station from its
// stored status, and the change may not be stored yet.
class StatusChangedWhileTheCoreWasAway : public DesktopStatic, public ::testing::WithParamInterface<bool> {};

TEST_P(StatusChangedWhileTheCoreWasAway, SurvivesTheReload) {
    const bool clientLeaves = GetParam();
    {
        // the station's own row, as the service stored it when the core added it
        Db().Execute("INSERT INTO VW_PA_LIGHT_CLIENTS (ID, NAME, ENABLED, STATION_IDX) VALUES (100, 'Station 12', 1, 12)");
        StartService(Installation());
        ASSERT_TRUE(WaitFor([&] { return module_->ServiceClient.ServiceOnline(); }, 20000));
        ASSERT_TRUE(peer_.DropRefusingLogins("NonFatal: core restarting")) << "the service did not try the core again";
        auto c = LoggedIn("12", "op_9");
        if (clientLeaves) {
            c.reset();
            ASSERT_TRUE(WaitFor([&] {
                bool connected = true;
                WithStation(100, [&](TServerLightClient* st) { connected = st && st->IsConnected(); });
                return !connected;
            }));
        }
        std::string user;
        TDateTime loginTime = 0;
        WithStation(100, [&](TServerLightClient* st) {
            ASSERT_NE(st, nullptr);
            user = st->UserName();
            loginTime = st->LoginTime();
        });
        ASSERT_EQ(user, "op_9");
        corepeer::LoginPolicy accept;
        accept.ini = "[General]\r\nName = test core\r\n";
        peer_.SetLogin(accept);
        ASSERT_TRUE(WaitFor([&] { return module_->ServiceClient.ServiceOnline(); }, 30000));
        if (!clientLeaves) {
            ASSERT_TRUE(WaitFor([&] {
                bool bound = false;
                WithStation(100, [&](TServerLightClient* st) { bound = st && st->IsConnected(); });
                return bound;
            }));
        }
        WithStation(100, [&](TServerLightClient* st) {
            ASSERT_NE(st, nullptr);
            EXPECT_EQ(st->UserName(), "op_9");
            EXPECT_EQ(st->LoginTime(), loginTime);
        });
    }
}

INSTANTIATE_TEST_SUITE_P(Client, StatusChangedWhileTheCoreWasAway, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "LeftBeforeTheCoreCameBack" : "Stays");
                         });

TEST_F(DesktopStatic, CoreReloginKeepsTheBindingAndKicksStationsGone) {
    StartService(Installation());
    auto c12 = LoggedIn("12");
    auto c14 = LoggedIn("14");
    auto ctx12 = Context("12");
    {
        // The alarm shown on station 12 survives the reload.
        TSysObjectList* list = module_->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        ctx12->SetAlarmText("Fire");
        ctx12->SetAlarmShown(true);
    }
    // The core comes back without station 102.
    TCoreObjects next;
    next.Station(100, 12);
    next.Station(101, 13, false);
    next.Paradox(true);
    peer_.SetObjects(next.Reply());
    int before = peer_.Connections();
    peer_.CloseAbruptly();
    ASSERT_TRUE(WaitFor([&] { return peer_.Connections() > before && module_->ServiceClient.ServiceOnline(); }, 20000));
    ASSERT_TRUE(WaitFor([&] {
        bool bound = false;
        WithStation(100, [&](TServerLightClient* s) { bound = s && s->IsConnected(); });
        return bound;
    }));
    WithStation(100, [](TServerLightClient* s) {
        EXPECT_TRUE(s->AlarmShown());
        EXPECT_EQ(s->AlarmText(), "Fire");
    });
    ASSERT_TRUE(c12->SendLine("GetSettings"));
    EXPECT_EQ(c12->ReadReply()[1], "200-Station ID = 12");
    ASSERT_TRUE(c14->SendLine("Poll"));
    EXPECT_EQ(c14->ReadReply(), (Lines{"205 Server disconnect"}));
}

// A re-login empties the station list and binds the connections again once
// the stations are reloaded. A client that polls in between keeps its
// station and its alarm: it is not told its station is gone. The reload is
// held there by holding the database lock that each station's reload takes.
TEST_F(DesktopStatic, PollWhileACoreReloginReloadsTheStationsKeepsTheStation) {
    // The list lock's trace counts the threads that wait for it: a take by a
    // thread that does not hold it, from its "waiting" to its "acquired" (a
    // nested take by the holder waits for nothing and is not counted). The
    // service makes its list as it starts to run; the trace is set on the
    // service thread before the list is first used.
    auto blocked = std::make_shared<std::atomic<int32_t>>(0);
    beforeRun_ = [blocked](TDataModule1& m) {
        m.ServiceClient.OnProcessMessages = [&m, blocked, process = m.ServiceClient.OnProcessMessages,
                                             traced = false]() mutable {
            TSysObjectList* l = m.ServiceClient.ObjectList();
            if (!traced)
                l->SetOnLockTrace([l, blocked](uint8_t event, const std::string&, uint32_t, int32_t) {
                    thread_local bool counted = false;
                    if (event == 0 && !l->ListLock().HeldByCurrentThread()) {
                        counted = true;
                        ++*blocked;
                    } else if (event == 1 && counted) {
                        counted = false;
                        --*blocked;
                    }
                });
            traced = true;
            if (process) process();
        };
    };
    StartService(Installation());
    std::shared_ptr<TContextLightClient> ctx12;
    auto c12 = LoggedInShowingFire(ctx12);
    ASSERT_TRUE(ctx12);

    // The database lock is taken by a thread of its own when the core is
    // asked for the list again, and let go when the test says so.
    TLockHolder holder(DBLock);
    std::atomic<bool> asked{false};
    peer_.SetCommandHook([&](const corepeer::ServiceFrame& f, corepeer::ReplyPolicy&) {
        if (f.CommandName() == "GetSysObjects" && !asked.exchange(true)) holder.Take();
        return false;
    });
    struct TUnhook {
        corepeer::TCorePeer& peer;
        ~TUnhook() { peer.SetCommandHook(nullptr); }
    } unhook{peer_};
    peer_.CloseAbruptly();
    // The list is emptied; the first station's reload waits for the lock.
    ASSERT_TRUE(WaitFor([&] { return !ctx12->HasStation(); }, 20000));
    int32_t waiting = blocked->load();
    ASSERT_TRUE(c12->SendLine("Poll"));
    ASSERT_TRUE(WaitFor([&] { return blocked->load() > waiting; }));
    holder.Release();
    Lines r = c12->ReadReply();
    // The station's status after the reload may come first.
    if (!r.empty() && r[0].rfind("207 ", 0) == 0) {
        std::string section;
        ASSERT_TRUE(c12->ReadStream(section));
        r = PollPastStatuses(*c12);
    }
    EXPECT_EQ(r, (Lines{"201 Fire"}));
    WithStation(100, [](TServerLightClient* s) {
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->IsConnected());
        EXPECT_TRUE(s->AlarmShown());
        EXPECT_EQ(s->AlarmText(), "Fire");
    });
}

// The core goes away and the database drops the service's attachment
// meanwhile (nothing touched the database in that time, so the loss is not
// noticed): the first reload after the re-login fails part-way on the
// database and leaves the station list emptied until a later attempt loads
// it. A client that polls in between is served as before, not told its
// station is gone, and the load that succeeds binds it to its station again
// with its alarm.
TEST_F(DesktopStatic, PollAfterACoreReloginsFailedReloadKeepsTheStation) {
    // Log rows are written at the stop only: while the core is away nothing
    // touches the database.
    beforeRun_ = [](TDataModule1& m) { m.ServiceClient.LogBuffer().BatchTimeout = 3600000; };
    StartService(Installation());
    std::shared_ptr<TContextLightClient> ctx12;
    auto c12 = LoggedInShowingFire(ctx12);
    ASSERT_TRUE(ctx12);

    const std::string refusal = "NonFatal: core restarting";
    ASSERT_TRUE(peer_.DropRefusingLogins(refusal)) << "the service did not try the core again";
    Db().DisconnectOthers();
    // The core takes the service back once and is away again after it hands
    // out the list (so the emptied list stays until the test lets the core in).
    std::atomic<int> asked{0};
    std::atomic<int> connectionsAtLoad{0};
    peer_.SetCommandHook([&, refusal](const corepeer::ServiceFrame& f, corepeer::ReplyPolicy&) {
        if (f.CommandName() == "GetSysObjects" && asked++ == 0) {
            connectionsAtLoad = peer_.Connections();
            peer_.SetLogin(corepeer::LoginPolicy{corepeer::LoginPolicy::Refuse, "", refusal, ""});
        }
        return false;
    });
    struct TUnhook {
        corepeer::TCorePeer& peer;
        ~TUnhook() { peer.SetCommandHook(nullptr); }
    } unhook{peer_};
    corepeer::LoginPolicy accept;
    accept.ini = "[General]\r\nName = test core\r\n";
    peer_.SetLogin(accept);
    // The reload failed: the service left the core and is refused again.
    ASSERT_TRUE(WaitFor([&] { return connectionsAtLoad > 0 && peer_.Connections() > connectionsAtLoad; }, 20000))
        << "the first reload did not fail (lists asked for: " << asked.load() << ")";
    Lines errors = Errors();
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                            [](const std::string& e) { return e.rfind("Database connection lost!", 0) == 0; }))
        << "the reload did not fail on the database";
    EXPECT_FALSE(ctx12->HasStation());
    EXPECT_EQ(PollPastStatuses(*c12), (Lines{"201 Fire"}));
    peer_.SetLogin(accept);
    EXPECT_TRUE(WaitFor([&] { return ctx12->HasStation(); }, 20000)) << "the connection was not bound again";
    EXPECT_EQ(asked.load(), 2);
    WithStation(100, [](TServerLightClient* s) {
        ASSERT_NE(s, nullptr);
        EXPECT_TRUE(s->IsConnected());
        EXPECT_TRUE(s->AlarmShown());
        EXPECT_EQ(s->AlarmText(), "Fire");
    });
    EXPECT_EQ(PollPastStatuses(*c12), (Lines{"201 Fire"}));
}

// A client that stops reading in the middle of a long reply holds up no
// other client: the other's polls are answered while the stalled write still
// waits, and the stalled connection is closed once its write has waited its
// time-out.
TEST_F(DesktopStatic, ClientThatStopsReadingDelaysNobody) {
    StartService(Installation());
    module_->ClientWriteTimeoutMs = 8000;
    std::ofstream(programPath_, std::ios::binary | std::ios::trunc) << petest::MakePeImage(2, 5, 0, 17, 32 << 20);
    TDesktopClient stalled;
    ASSERT_TRUE(stalled.Connect(port_, 4096));
    ASSERT_TRUE(stalled.LoggedIn(stalled.Login("14", "slow")));
    ASSERT_TRUE(stalled.SendLine("Upgrade"));  // and never reads the 32 MiB
    auto ctx14 = Context("14");
    ASSERT_TRUE(ctx14);
    auto fast = LoggedIn("12");
    Drain("12");
    for (int i = 0; i < 5; ++i) {
        module_->QueueClientMessage(cmTextMessage, "note " + std::to_string(i), nullptr);
        // Once the stalled connection is closed, its station's status comes in between.
        Lines r = PollPastStatuses(*fast);
        EXPECT_EQ(r, (Lines{"206 note " + std::to_string(i)}));
        if (i == 0) {
            EXPECT_FALSE(ctx14->Finished.load()) << "answered only once the stalled write had ended";
        }
    }
    EXPECT_TRUE(WaitFor([&] { return ctx14->Finished.load(); }, 30000));
}

TEST_F(DesktopStatic, IdleClientIsKickedAtItsNextIdleRead) {
    StartService(Installation());
    // The idle time counts from the connect, so the login (a station load and
    // a status write in the database) counts too: long enough that a busy
    // machine under a sanitizer cannot stretch the login and the first empty
    // line past it (they take well under a second there).
    module_->IdleKickMs = 5000;
    auto c = LoggedIn("12");
    ASSERT_TRUE(c->SendLine(""));  // an empty line: an idle read, but not idle long enough
    EXPECT_TRUE(c->Silent(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(5100));  // the idle time itself is the subject
    ASSERT_TRUE(c->SendLine(""));
    EXPECT_TRUE(c->WaitClosed());
}

// Clients that never fetch their messages (one sends other commands, one
// sends nothing) while statuses keep coming: past the queue limit each is
// answered 205 and closed by its own thread, the service log says so, and
// its queue never holds more than the limit. A client that polls is served on.
TEST_F(DesktopStatic, ClientThatDoesNotFetchIsClosedPastTheQueueLimit) {
    StartService(Installation());
    module_->ClientReadTimeoutMs = 300;
    module_->ClientQueueLimit.Base = 40;
    module_->ClientQueueLimit.PerObject = 0;
    auto busy = LoggedIn("12");
    auto silent = LoggedIn("14");
    Drain("12");
    Drain("14");
    auto busyCtx = Context("12"), silentCtx = Context("14");
    // 60 status changes of zone 300, which both may see.
    std::vector<corepeer::StatusItem> items;
    for (int i = 0; i < 60; ++i) items.push_back({300, "S" + std::to_string(i), std::nullopt});
    ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, items));
    ASSERT_TRUE(WaitFor([&] { return busyCtx->Overflowed() && silentCtx->Overflowed(); }, 10000))
        << busyCtx->QueuedCount() << " " << silentCtx->QueuedCount();
    EXPECT_LE(busyCtx->QueuedCount(), 40u);
    EXPECT_LE(silentCtx->QueuedCount(), 40u);
    struct Case {
        const char* what;
        TDesktopClient* client;
        const char* command;  // none: the client stays silent
    };
    const Case cases[] = {{"sends other commands", busy.get(), "GetSettings"}, {"silent", silent.get(), nullptr}};
    for (const Case& k : cases) {
        if (k.command) {
            ASSERT_TRUE(k.client->SendLine(k.command)) << k.what;
        }
        EXPECT_EQ(k.client->ReadReply(10000), (Lines{"205 Server disconnect"})) << k.what;
        EXPECT_TRUE(k.client->WaitClosed(10000)) << k.what;
    }
    EXPECT_TRUE(WaitFor([&] {
        size_t n = 0;
        for (auto& w : Warnings()) n += w.find("not fetched, connection closed") != std::string::npos;
        return n == 2;
    }));
    // A client that fetches is not affected: it gets the zone's next status
    // after the station statuses its own login queued.
    auto polling = LoggedIn("12");
    ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, {{300, "after", std::nullopt}}));
    std::string zone;
    for (int i = 0; i < 20 && zone.empty(); ++i) {
        ASSERT_TRUE(polling->SendLine("Poll"));
        Lines r = polling->ReadReply(10000);
        ASSERT_FALSE(r.empty());
        if (r[0] == "200 Ok") {
            EXPECT_EQ(polling->ReadReply(10000), (Lines{"208 New event"}));
            continue;
        }
        ASSERT_EQ(r[0].substr(0, 4), "207 ") << r[0];
        std::string section;
        ASSERT_TRUE(polling->ReadStream(section));
        if (r[0] == "207 300=Zone") zone = section;
    }
    EXPECT_EQ(zone, "after");
}

// A client past its queue limit (it sat in a long reply while statuses came)
// that then raises an alarm: the alarm is raised and answered, and only its
// next command closes the connection.
TEST_F(DesktopStatic, AlarmFromAClientPastTheQueueLimitIsRaised) {
    StartService(Installation());
    module_->ClientQueueLimit.Base = 40;
    module_->ClientQueueLimit.PerObject = 0;
    auto raiser = LoggedIn("12");
    Drain("12");
    auto raiserCtx = Context("12");
    std::vector<corepeer::StatusItem> items;
    for (int i = 0; i < 60; ++i) items.push_back({300, "S" + std::to_string(i), std::nullopt});
    ASSERT_TRUE(corepeer::PushSysObjectStatus(peer_, items));
    ASSERT_TRUE(WaitFor([&] { return raiserCtx->Overflowed(); }, 10000)) << raiserCtx->QueuedCount();
    // Logged in after the statuses: it sees only what comes next.
    auto watcher = LoggedIn("14");
    Drain("14");
    ASSERT_TRUE(raiser->SendLine("Alarm Help me"));
    EXPECT_EQ(raiser->ReadReply(), (Lines{"200"}));
    EXPECT_EQ(PollPastStatuses(*watcher), (Lines{"201 Help me"}));
    ASSERT_TRUE(raiser->SendLine("Poll"));
    EXPECT_EQ(raiser->ReadReply(), (Lines{"205 Server disconnect"}));
    EXPECT_TRUE(raiser->WaitClosed(10000));
}

TEST_F(DesktopStatic, StopAsksEveryClientToLeaveAndWaitsOnceInTotal) {
    StartService(Installation());
    module_->StopWaitMs = 20000;
    // Two clients that leave on 205.
    std::vector<std::thread> obeying;
    std::atomic<int> got205{0};
    auto a = LoggedIn("12");
    auto b = LoggedIn("14");
    for (TDesktopClient* c : {a.get(), b.get()}) {
        obeying.emplace_back([c, &got205] {
            for (int i = 0; i < 200; ++i) {
                if (!c->SendLine("Poll")) return;
                Lines r = c->ReadReply(30000);
                if (r.empty()) return;
                if (r[0] == "205 Server disconnect") {
                    ++got205;
                    c->Close();
                    return;
                }
                if (r[0] == "200 Ok") {
                    r = c->ReadReply(30000);  // 208
                    if (r.empty()) return;
                }
                if (!r.empty() && r[0].rfind("207 ", 0) == 0) {
                    std::string s;
                    c->ReadStream(s);
                }
            }
        });
    }
    auto start = std::chrono::steady_clock::now();
    StopService();
    auto took = std::chrono::steady_clock::now() - start;
    for (auto& t : obeying) t.join();
    EXPECT_EQ(got205.load(), 2);
    EXPECT_LT(took, std::chrono::milliseconds(20000)) << "the stop waited for clients that had left";
}

TEST_F(DesktopStatic, StopWithAClientThatIgnoresTheRequestEndsAfterOneWait) {
    StartService(Installation());
    module_->StopWaitMs = 800;
    auto a = LoggedIn("12");
    auto b = LoggedIn("14");  // neither polls: both ignore 205
    auto start = std::chrono::steady_clock::now();
    StopService();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(800));
    EXPECT_TRUE(a->WaitClosed());
    EXPECT_TRUE(b->WaitClosed());
}

TEST_F(DesktopStatic, TwoMinusOneLoginsNeverShareAStationIndex) {
    StartService(Installation());
    constexpr int kClients = 6;
    std::vector<std::unique_ptr<TDesktopClient>> clients(kClients);
    std::vector<std::string> ids(kClients);
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i)
        threads.emplace_back([&, i] {
            clients[i] = std::make_unique<TDesktopClient>();
            if (!clients[i]->Connect(port_)) return;
            Lines login = clients[i]->Login("-1", "auto");
            if (!clients[i]->LoggedIn(login)) {
                std::string all;
                for (auto& l : login) all += l + " | ";
                ADD_FAILURE() << all << " buffered=" << clients[i]->Buffered() << " closed=" << clients[i]->WaitClosed(0);
                return;
            }
            clients[i]->SendLine("GetSettings");
            Lines r = clients[i]->ReadReply();
            if (r.size() == 9) ids[i] = r[1];
            else ADD_FAILURE() << (r.empty() ? "<nothing>" : r[0]);
        });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), size_t(kClients));
    EXPECT_EQ(distinct.count(""), 0u);
    // New stations take indexes above every existing one (12, 13, 14).
    for (auto& id : ids)
        if (!id.empty()) {
            EXPECT_GE(std::stoi(id.substr(id.find('=') + 2)), 15) << id;
        }
}

// In a database made from db/, stations made for "-1" logins take ids above
// the service numbers: the core's list holds the synchronization and 1-Wire
// services' own objects (ids 3 and 9), which this service does not keep.
TEST_F(DesktopStatic, MinusOneStationsTakeNoServiceObjectsId) {
    TCoreObjects o = Installation();
    o.Service(3, "Synchronizer");
    o.Service(9, "1-Wire");
    StartService(o);
    const std::string made = "SELECT ID FROM VW_PA_LIGHT_CLIENTS WHERE DESCRIPTION = 'Automatically created client'";
    size_t before = Db().Query(made).size();
    std::vector<std::unique_ptr<TDesktopClient>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(LoggedIn("-1"));  // each stays, so each gets a new station
    auto rows = Db().Query(made);
    ASSERT_EQ(rows.size(), before + 4);
    for (auto& r : rows) {
        ASSERT_TRUE(r[0]);
        EXPECT_GT(std::stoll(*r[0]), 255);
    }
}

TEST_F(DesktopStatic, MinusOneReusesTheFreeStationOfTheSameAddress) {
    TCoreObjects o = Installation();
    StartService(o);
    // Station 12 was last used from 127.0.0.1 (its first login stamps the address).
    { auto c = LoggedIn("12"); c->SendLine("Quit"); c->WaitClosed(); }
    ASSERT_TRUE(WaitFor([&] { return module_->Server.ConnectionCount() == 0; }));
    auto again = LoggedIn("-1");
    ASSERT_TRUE(again->SendLine("GetSettings"));
    Lines r = again->ReadReply();
    ASSERT_EQ(r.size(), 9u);
    EXPECT_EQ(r[1], "200-Station ID = 12");
}

TEST_F(DesktopStatic, MinusOneIsRefusedWhileTheServiceIsOffline) {
    StartService(Installation());
    peer_.SetLogin(corepeer::LoginPolicy{corepeer::LoginPolicy::Refuse, "", "NonFatal: later", ""});
    peer_.CloseAbruptly();
    ASSERT_TRUE(WaitFor([&] { return !module_->ServiceClient.ServiceOnline(); }));
    TDesktopClient c;
    ASSERT_TRUE(c.Connect(port_));
    auto lines = c.Login("-1", "op");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "500 Vorlak Panic Alarm service is not ready! Try again later.");
    // A known station still logs in: the server keeps serving while offline.
    auto known = LoggedIn("12");
}

}  // namespace
}  // namespace vorlak::desktoptest
