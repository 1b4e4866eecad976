// Many desktop clients at once against a static-mode service while the core
// deletes and re-adds stations and the core connection is lost and logged
// in again: logins, polls, resets and quits from many threads. Run under the
// thread and address sanitizers, this is where races and freed stations in
// use show; afterwards a fresh client must still be served.
#include <gtest/gtest.h>

#include <random>

#include "DesktopFixture.h"

namespace vorlak::desktoptest {
namespace {

using Lines = std::vector<std::string>;

class DesktopStress : public DesktopService {};

std::string StationAction(uint8_t action, int32_t id, int32_t idx) {
    TBufferProtocol b(128);
    if (action == olaDeleted) {
        b.WriteByte(olaDeleted);
        b.WriteInteger(id);
        return b.Bytes();
    }
    auto s = TCustomSysObject::Create<TLightClient>();
    s->SetId(id);
    s->SetName("Station " + std::to_string(idx));
    s->SetStationIdx(idx);
    TSysObjectList::ObjectSaveToBuffer(s.get(), action, b);
    return b.Bytes();
}

TEST_F(DesktopStress, LoginsPollsDeletesAndReloginsAtOnce) {
    TCoreObjects o;
    for (int i = 0; i < 6; ++i) o.Station(100 + i, 10 + i);
    o.Paradox(true);
    StartService(o);
    module_->PollWaitMs = 50;

    std::atomic<bool> stop{false};
    std::atomic<int> served{0}, loggedIn{0};
    std::vector<std::thread> threads;
    // however the test ends, its threads stop and are joined first
    struct Joiner {
        std::atomic<bool>& stop;
        std::vector<std::thread>& threads;
        ~Joiner() {
            stop = true;
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } joiner{stop, threads};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            std::mt19937 rnd(t);
            while (!stop) {
                TDesktopClient c;
                if (!c.Connect(port_)) continue;
                std::string id = (rnd() % 4 == 0) ? "-1" : std::to_string(10 + rnd() % 6);
                Lines login = c.Login(id, "user" + std::to_string(t));
                if (!c.LoggedIn(login)) continue;
                ++loggedIn;
                int polls = 1 + int(rnd() % 6);
                for (int p = 0; p < polls && !stop; ++p) {
                    static const char* const commands[] = {"Poll", "Poll", "Poll", "GetSettings", "GetClients",
                                                           "GetBackground"};
                    std::string cmd = commands[rnd() % 6];
                    if (!c.SendLine(cmd)) break;
                    Lines r = c.ReadReply(3000);
                    if (r.empty()) break;
                    ++served;
                    if (r[0] == "200 Ok") r = c.ReadReply(3000);  // 208 after the short wait
                    if (!r.empty() && (r[0].rfind("207 ", 0) == 0 || cmd == "GetClients" || cmd == "GetBackground")) {
                        std::string s;
                        if (!c.ReadStream(s, 3000)) break;
                    }
                    if (!r.empty() && r[0] == "205 Server disconnect") break;
                }
                switch (rnd() % 3) {
                    case 0: c.Reset(); break;
                    case 1: c.SendLine("Quit"); break;
                    default: c.Close(); break;
                }
            }
        });
    // The core deletes and adds stations and queues messages meanwhile.
    threads.emplace_back([&] {
        std::mt19937 rnd(99);
        while (!stop) {
            int32_t n = int32_t(rnd() % 6);
            peer_.PushCommand(0, 1, "SetSysObject", StationAction(olaDeleted, 100 + n, 10 + n));
            peer_.PushCommand(0, 1, "SetSysObject", StationAction(olaAdded, 100 + n, 10 + n));
            module_->QueueClientMessage(cmTextMessage, "note", nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing of the core's changes
        }
    });
    // Two core re-logins: the station list is rebuilt under the clients.
    for (int relogin = 0; relogin < 2; ++relogin) {
        std::this_thread::sleep_for(std::chrono::milliseconds(700));  // let the clients work first
        int before = peer_.Connections();
        peer_.CloseAbruptly();
        ASSERT_TRUE(WaitFor([&] { return peer_.Connections() > before && module_->ServiceClient.ServiceOnline(); },
                            20000))
            << "re-login " << relogin << ": core connections " << peer_.Connections() << " (before " << before
            << "), online " << module_->ServiceClient.ServiceOnline() << ", log:\n"
            << [&] {
                   std::string all;
                   for (const auto& w : Warnings()) all += w + "\n";
                   for (const auto& e : Errors()) all += "error: " + e + "\n";
                   return all;
               }();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    // However slow the machine, the clients got their work done before the end.
    EXPECT_TRUE(WaitFor([&] { return loggedIn.load() > 8 && served.load() > 8; }, 30000))
        << "logged in " << loggedIn.load() << ", served " << served.load();
    stop = true;
    for (auto& t : threads) t.join();
    // The core's last deletes and adds are applied (answered) before the fresh
    // client comes, so the station it logs in to stays.
    ASSERT_TRUE(peer_.WaitFor([&] { return peer_.PendingPushed() == 0; }));

    // Every station is free again and a fresh client is served.
    ASSERT_TRUE(WaitFor([&] { return module_->Server.ConnectionCount() == 0; }, 10000));
    auto fresh = LoggedIn("12");
    ASSERT_TRUE(fresh->SendLine("GetSettings"));
    EXPECT_EQ(fresh->ReadReply().size(), 9u);
}

}  // namespace
}  // namespace vorlak::desktoptest
