// VorMonSvc as a process in both clients modes against the simulated core
// and a fresh database.
// Dynamic ("Clients mode" 1): clients log in by employee number and are
// announced to the core ("ClientsUpdate"); a client's "Alarm" reaches the
// other client once, is written once, is announced, and ends when an
// operator accepts it in the database; a client's leaving is announced; on
// SIGTERM the waiting client is told 205 and the program exits 0.
// Static with "-1": two clients of one address get two new stations, each
// stored and reported to the core.
#include "VorMonClientsFixture.h"

#include <set>

#include "testdb/PanicDbPeers.h"

namespace vorlak {
namespace {

using namespace std::chrono;

class ClientsModeProcess : public VorMonClientsProcess {
protected:
    void SetClientsMode(int32_t mode) {
        settings_.AddSection("Other").Set(TSettingsValue::MakeInt32("Clients mode", mode));
        WriteSettings();
    }
    void StartOnline() {
        Start();
        ASSERT_TRUE(core_.WaitForFrames("RegisterForEvents", 1, 20000)) << "the service did not go online";
    }
    std::unique_ptr<TDesktopClient> Client(const std::string& id, const std::string& name, Lines* login = nullptr) {
        auto c = std::make_unique<TDesktopClient>();
        ConnectWhenListening(*c);
        Lines l = c->Login(id, name);
        if (login) *login = l;
        return c;
    }
    // The "ClientsUpdate" events so far: [Variant Null][Int32 length][Byte kind][data].
    struct Update {
        uint8_t kind;
        std::string data;
    };
    std::vector<Update> Updates() {
        std::vector<Update> out;
        for (auto& f : core_.Frames("ClientsUpdate")) {
            if (f.payload.size() < 7) {
                ADD_FAILURE() << "short ClientsUpdate of " << f.payload.size() << " bytes";
                continue;
            }
            out.push_back({uint8_t(f.payload[6]), f.payload.substr(7)});
        }
        return out;
    }
    size_t CountUpdates(uint8_t kind) {
        size_t n = 0;
        for (auto& u : Updates()) n += u.kind == kind;
        return n;
    }
    // The connection number of the client announced with that user name.
    std::string ConnectionNumberOf(const std::string& userName) {
        for (auto& u : Updates())
            if (u.kind == 1 && u.data.find(userName) != std::string::npos) return u.data.substr(0, 4);
        return std::string();
    }
};

TEST_F(ClientsModeProcess, DynamicClientsAlarmLeaveAndStop) {
    Db().Execute("DELETE FROM USERS");
    Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (1, '1001', 'Jonas', NULL, 1)");
    Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (2, '1002', 'Ona', NULL, 1)");
    SetClientsMode(1);
    StartOnline();

    Lines la, lb, lx;
    auto a = Client("1001", "op_a", &la);
    auto b = Client("1002", "op_b", &lb);
    ASSERT_TRUE(a->LoggedIn(la)) << (la.empty() ? "<nothing>" : la.back());
    ASSERT_TRUE(b->LoggedIn(lb)) << (lb.empty() ? "<nothing>" : lb.back());
    // "-1" is an employee number here like any other: no station is made for it.
    auto x = Client("-1", "op_x", &lx);
    ASSERT_FALSE(lx.empty());
    EXPECT_EQ(lx.back(), "500 Employee number not valid!");
    EXPECT_TRUE(x->WaitClosed());

    // Both clients announced once; the refused one only as gone.
    ASSERT_TRUE(core_.WaitFor([&] { return CountUpdates(1) == 2 && CountUpdates(3) == 1; }, 10000));
    std::string numberA = ConnectionNumberOf("op_a"), numberB = ConnectionNumberOf("op_b");
    ASSERT_EQ(numberA.size(), 4u);
    ASSERT_EQ(numberB.size(), 4u);
    EXPECT_NE(numberA, numberB);
    ASSERT_TRUE(a->SendLine("GetSettings"));
    Lines settings = a->ReadReply();
    ASSERT_GE(settings.size(), 2u);
    EXPECT_EQ(settings[0], "200-Clients mode = Dynamic");
    EXPECT_EQ(settings[1], "200-Station ID = 1001");
    EXPECT_EQ(IdleAnswer(*a), "200 Ok");
    EXPECT_EQ(IdleAnswer(*b), "200 Ok");

    // A's alarm: the general alarm, once to each client, one row, announced once.
    testdb::AlarmOperator op(Db(), 77);
    ASSERT_TRUE(a->SendLine("Alarm Help in room 4=details"));
    Lines r = a->ReadReply();
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r[0].substr(0, 3), "200") << r[0];
    EXPECT_EQ(NextEvent(*b), "201 Help in room 4=details");
    EXPECT_EQ(NextEvent(*a), "202 Help in room 4=details");
    ASSERT_TRUE(WaitRows("EVENT_CODE = 9700 AND PARAM1 = 'Help in room 4'", 1));
    EXPECT_EQ(Rows("EVENT_CODE = 9700"), 1u);
    ASSERT_TRUE(core_.WaitFor([&] { return CountUpdates(13) == 1; }, 10000));
    for (auto& u : Updates()) {
        if (u.kind != 13) continue;
        EXPECT_EQ(u.data, std::string("\x0E\x00\x00\x00Help in room 4", 18));
    }

    // Accepted in the database: ended once, with the accepting user, announced.
    auto open = testdb::OpenAlarms(Db());
    ASSERT_EQ(open.size(), 1u);
    op.Accept(open[0]);
    EXPECT_TRUE(WaitRows("EVENT_CODE = 9701 AND USER_ID = 77", 1)) << "row of the ended alarm";
    EXPECT_TRUE(core_.WaitFor([&] { return CountUpdates(11) == 1; }, 10000)) << "general alarm ended";
    EXPECT_EQ(Rows("EVENT_CODE = 9701"), 1u);
    // Until then each idle Poll repeated the alarm; now nothing is pending.
    EXPECT_EQ(IdleAnswer(*b), "200 Ok");
    EXPECT_EQ(IdleAnswer(*a), "200 Ok");

    // B leaves: announced with its connection number.
    ASSERT_TRUE(b->SendLine("Quit"));
    b->ReadReply();
    EXPECT_TRUE(b->WaitClosed());
    ASSERT_TRUE(core_.WaitFor([&] { return CountUpdates(3) == 2; }, 10000));
    EXPECT_EQ(Updates().back().kind, 3);
    EXPECT_EQ(Updates().back().data, numberB);
    EXPECT_EQ(Rows("EVENT_CODE = 9700"), 1u) << "the alarm was written again";
    EXPECT_EQ(CountUpdates(13), 1u);

    // SIGTERM while A waits in its poll: A is told 205, the program exits 0.
    // The poll's "200 Ok" is sent as its long wait begins; the stop ends that wait.
    ASSERT_TRUE(a->SendLine("Poll"));
    ASSERT_EQ(a->ReadReply(), (Lines{"200 Ok"}));
    std::string told;
    std::thread waiter([&] {
        Lines w = a->ReadReply(30000);
        if (w == Lines{"208 New event"} && a->SendLine("Poll")) w = a->ReadReply(30000);
        told = w.empty() ? "<nothing>" : w[0];
        a->Close();
    });
    int status = StopWithin(seconds(20));
    waiter.join();
    EXPECT_EQ(told, "205 Server disconnect");
    EXPECT_EQ(status, 0);
}

TEST_F(ClientsModeProcess, StaticMinusOneLoginsGetNewStationsThroughTheCore) {
    StartOnline();
    size_t configsBefore = core_.CountFrames("SysObjectConfig");
    Lines l1, l2;
    auto c1 = Client("-1", "auto_1", &l1);
    auto c2 = Client("-1", "auto_2", &l2);
    ASSERT_TRUE(c1->LoggedIn(l1)) << (l1.empty() ? "<nothing>" : l1.back());
    ASSERT_TRUE(c2->LoggedIn(l2)) << (l2.empty() ? "<nothing>" : l2.back());
    std::set<std::string> ids;
    for (TDesktopClient* c : {c1.get(), c2.get()}) {
        ASSERT_TRUE(c->SendLine("GetSettings"));
        Lines s = c->ReadReply();
        ASSERT_GE(s.size(), 2u);
        EXPECT_EQ(s[0], "200-Clients mode = Static");
        ids.insert(s[1]);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"200-Station ID = 1", "200-Station ID = 2"}));
    // Each station stored with its name and reported to the core.
    EXPECT_TRUE(core_.WaitFor(
        [&] {
            auto rows = Db().Query("SELECT NAME FROM VW_PA_LIGHT_CLIENTS ORDER BY STATION_IDX");
            return rows.size() == 2 && rows[0][0] == std::optional<std::string>("Station 1 (127.0.0.1)") &&
                   rows[1][0] == std::optional<std::string>("Station 2 (127.0.0.1)");
        },
        10000));
    EXPECT_TRUE(core_.WaitFor([&] { return core_.CountFrames("SysObjectConfig") >= configsBefore + 2; }, 10000));
    c1.reset();
    c2.reset();
    EXPECT_EQ(StopWithin(seconds(20)), 0);
}

}  // namespace
}  // namespace vorlak
