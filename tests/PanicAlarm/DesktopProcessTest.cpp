// VorMonSvc as a process serving desktop clients end to end: the program,
// copied beside its own desktop program file, logs in to the simulated core,
// serves a station's client, survives every kind of bad client (after each
// one a fresh client logs in and is served) and, on SIGTERM, asks its
// clients to leave and ends.
#include "VorMonClientsFixture.h"

#include "Foundation/CoreCommon.h"
#include "PanicAlarm/MonCommon.h"
#include "PeImageBuilder.h"

namespace vorlak {
namespace {

class DesktopProcess : public VorMonClientsProcess {
protected:
    void SetUp() override {
        VorMonClientsProcess::SetUp();
        if (HasFatalFailure()) return;
        // The core knows stations 100 (index 12) and 101 (index 13).
        TBufferProtocol b(256);
        std::string own = corepeer::CoreServiceObjectList(8);
        b.WriteInteger(3);
        std::string list = b.Bytes() + own.substr(4);
        for (int i = 0; i < 2; ++i) {
            auto s = TCustomSysObject::Create<TLightClient>();
            s->SetId(100 + i);
            s->SetName("Station " + std::to_string(12 + i));
            s->SetStationIdx(12 + i);
            TBufferProtocol a(128);
            TSysObjectList::ObjectSaveToBuffer(s.get(), olaAdded, a);
            list += a.Bytes();
        }
        core_.SetObjects(list);
        // The program beside its desktop program file.
        program_ = dir_ + "/VorMonSvc";
        std::filesystem::copy_file(VORMONSVC_PATH, program_);
        std::filesystem::permissions(program_, std::filesystem::perms::owner_all);
        std::ofstream(dir_ + "/Klaxara.exe", std::ios::binary) << petest::MakePeImage(3, 7, 1, 2, 2 << 20);
    }
    // A fresh client logs in to station 12 and gets its settings.
    // The service notices a closed client on its own connection thread, so
    // station 12 may still be taken for a moment after the bad client closed:
    // a login refused for that alone is tried again until the station is free.
    // Connects and logs in as station 12, again while the station is still
    // held by a client that just left (the service lets go of it a moment
    // after the close), for at most 10 s; the last login's lines.
    Lines LoginToStation12(TDesktopClient& c, const char* name, const char* after) {
        Lines login;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            EXPECT_TRUE(ConnectWhenListening(c)) << after;
            login = c.Login("12", name);
            bool taken = !login.empty() && login.back() == "500 Station ID already connected";
            if (!taken || std::chrono::steady_clock::now() > end) break;
            c.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return login;
    }
    void FreshClientIsServed(const char* after) {
        TDesktopClient c;
        Lines login = LoginToStation12(c, "fresh", after);
        ASSERT_TRUE(c.LoggedIn(login)) << after << ": " << (login.empty() ? "<nothing>" : login.back());
        ASSERT_TRUE(c.SendLine("GetSettings"));
        Lines r = c.ReadReply();
        ASSERT_EQ(r.size(), 9u) << after;
        EXPECT_EQ(r[1], "200-Station ID = 12") << after;
        c.SendLine("Quit");
        EXPECT_TRUE(c.WaitClosed()) << after;
    }
};

TEST_F(DesktopProcess, ServesClientsAndSurvivesEveryBadOne) {
    Start();
    ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    {
        TDesktopClient c;
        ASSERT_TRUE(ConnectWhenListening(c));
        EXPECT_EQ(c.Login("12", "op_1"),
                  (Lines{"200-Hello", "200-Version 3.7", "200 Send ID", "200 Send name", "200 Welcome"}));
        ASSERT_TRUE(c.SendLine("Upgrade"));
        EXPECT_EQ(c.ReadReply(), (Lines{"200 Ok, binary stream follows"}));
        std::string file;
        ASSERT_TRUE(c.ReadStream(file));
        EXPECT_EQ(file.size(), petest::MakePeImage(3, 7, 1, 2, 2 << 20).size());
        c.SendLine("Quit");
        c.WaitClosed();
    }
    FreshClientIsServed("a normal client");

    struct Fault {
        const char* name;
        std::function<void(TDesktopClient&)> act;
    };
    const Fault faults[] = {
        {"garbage and NUL bytes before the login", [](TDesktopClient& c) { c.Send(std::string("\x00\xff\x01garbage\r\n", 12)); }},
        {"a line over 16 KiB", [](TDesktopClient& c) { c.Send(std::string(20000, 'A') + "\r\n"); }},
        {"garbage commands after the login",
         [](TDesktopClient& c) {
             if (!c.LoggedIn(c.Login("12", "bad"))) return;
             c.Send(std::string("\x00Poll\x00\r\n\r\nDisarmPartition 99999999999999\r\nAlarm\r\n\xff\xfe\r\n", 53));
             c.ReadReply(500);
         }},
        {"one byte at a time", [](TDesktopClient& c) {
             c.ReadReply();
             for (char ch : std::string("12\r\n")) c.Send(std::string(1, ch));
             c.ReadReply();
             for (char ch : std::string("op\nGetSettings\n")) c.Send(std::string(1, ch));
             c.ReadReply();
         }},
        {"a reset during the long wait", [](TDesktopClient& c) {
             if (!c.LoggedIn(c.Login("12", "rst"))) return;
             for (int i = 0; i < 5; ++i) {
                 c.SendLine("Poll");
                 Lines r = c.ReadReply();
                 if (!r.empty() && r[0] == "200 Ok") break;
                 if (!r.empty() && r[0].rfind("207", 0) == 0) {
                     std::string s;
                     c.ReadStream(s);
                 }
             }
             c.Reset();
         }},
        {"a half-close", [](TDesktopClient& c) {
             if (!c.LoggedIn(c.Login("12", "half"))) return;
             ::shutdown(c.Fd(), SHUT_WR);
             c.WaitClosed(3000);
         }},
    };
    for (const Fault& f : faults) {
        TDesktopClient c;
        ASSERT_TRUE(ConnectWhenListening(c)) << f.name;
        f.act(c);
        // The service closes the connection only after it let go of the
        // station; wait for that before the fresh client takes the station.
        ::shutdown(c.Fd(), SHUT_WR);
        c.WaitClosed(10000);
        c.Close();
        FreshClientIsServed(f.name);
    }

    // A client that never reads its Upgrade holds nobody up.
    TDesktopClient stalled;
    ASSERT_TRUE(stalled.Connect(port_, 4096));
    ASSERT_TRUE(stalled.LoggedIn(stalled.Login("13", "stall")));
    ASSERT_TRUE(stalled.SendLine("Upgrade"));
    FreshClientIsServed("a client that stopped reading");
    stalled.Reset();

    // Stop: a client in its long wait is asked to leave (205) and the program ends.
    TDesktopClient waiting;
    Lines waitLogin = LoginToStation12(waiting, "wait", "the client for the stop");
    ASSERT_TRUE(waiting.LoggedIn(waitLogin)) << (waitLogin.empty() ? "<nothing>" : waitLogin.back());
    std::atomic<bool> inWait{false};
    std::thread leaver([&] {
        for (int i = 0; i < 50; ++i) {
            if (!waiting.SendLine("Poll")) return;
            Lines r = waiting.ReadReply(30000);
            if (r.empty()) return;
            if (r[0] == "200 Ok") {
                inWait = true;
                r = waiting.ReadReply(30000);
            }
            if (!r.empty() && r[0].rfind("207", 0) == 0) {
                std::string s;
                waiting.ReadStream(s);
            }
            if (!r.empty() && r[0] == "205 Server disconnect") {
                waiting.Close();
                return;
            }
        }
    });
    // The client has had its "200 Ok": the service is in (or entering) its long wait.
    auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!inWait && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(inWait) << "the client never reached its long wait";
    EXPECT_EQ(StopWithin(std::chrono::seconds(40)), 0);
    leaver.join();
    EXPECT_TRUE(core_.Violations().empty());
}

}  // namespace
}  // namespace vorlak
