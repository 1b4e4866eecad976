// A connection's state and its station, without a server running: binding
// and the station's status flags, the visibility rule, the client record's
// bytes, message order and the wake of the long wait.
#include "PanicAlarm/ClientConnection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "testutil/HexBytes.h"

namespace vorlak {
namespace {

using testutil::Hex;

class ConnectionState : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        conn_ = std::make_unique<TContextLightClient>(server_, std::make_unique<TIOHandler>(sv_[0]));
        list_.OnStatusChange = [this](TCustomSysObject*) { ++statusNotes_; };
    }
    void TearDown() override {
        {
            std::lock_guard<TDebugCriticalSection> g(list_.ListLock());
            conn_->BindStation(nullptr);
            list_.Clear();
        }
        conn_.reset();
        ::close(sv_[1]);
    }
    TServerLightClient* AddStation(int32_t id, bool enabled) {
        TServerLightClient* s = TCustomSysObject::CreateLocalStatus<TServerLightClient>().release();
        s->SetId(id);
        s->SetEnabled(enabled);
        list_.Add(s);
        return s;
    }

    int sv_[2] = {-1, -1};
    TVorLakCmdTCPServer server_;
    TSysObjectList list_;
    std::unique_ptr<TContextLightClient> conn_;
    int statusNotes_ = 0;
};

TEST_F(ConnectionState, BindingSetsAndClearsTheStationsFlags) {
    struct Case {
        bool enabled;
        uint8_t flagsBound, flagsUnbound;
    };
    const Case cases[] = {{true, 3, 1}, {false, 2, 0}};
    int32_t id = 100;
    for (const Case& c : cases) {
        std::lock_guard<TDebugCriticalSection> g(list_.ListLock());
        TServerLightClient* s = AddStation(id++, c.enabled);
        s->SetStatusText("old text");
        statusNotes_ = 0;
        conn_->BindStation(s);
        EXPECT_EQ(s->StatusFlags(), c.flagsBound);
        EXPECT_EQ(s->StatusText(), "");
        EXPECT_EQ(statusNotes_, 1) << "one status change per binding";
        EXPECT_EQ(s->LoginTime(), 0) << "binding does not stamp the time";
        EXPECT_EQ(conn_->Station(), s);
        EXPECT_EQ(s->Connection(), conn_.get());
        statusNotes_ = 0;
        conn_->BindStation(nullptr);
        EXPECT_EQ(s->StatusFlags(), c.flagsUnbound);
        EXPECT_NE(s->LoginTime(), 0) << "unbinding stamps the time";
        EXPECT_EQ(statusNotes_, 1);
        EXPECT_EQ(s->Connection(), nullptr);
    }
}

TEST_F(ConnectionState, AFreedStationLeavesTheConnectionWithItsId) {
    std::lock_guard<TDebugCriticalSection> g(list_.ListLock());
    TServerLightClient* s = AddStation(100, true);
    conn_->BindStation(s);
    list_.Delete(s);
    EXPECT_EQ(conn_->Station(), nullptr);
    EXPECT_EQ(conn_->BoundStationId(), 100);
}

TEST_F(ConnectionState, MirroredAlarmFieldsFollowEachOtherOnce) {
    std::lock_guard<TDebugCriticalSection> g(list_.ListLock());
    TServerLightClient* s = AddStation(100, true);
    conn_->SetAlarmText("before binding");  // not copied across by the binding
    conn_->BindStation(s);
    EXPECT_EQ(s->AlarmText(), "");
    conn_->SetAlarmText("Fire");
    conn_->SetAlarmShown(true);
    EXPECT_EQ(s->AlarmText(), "Fire");
    EXPECT_TRUE(s->AlarmShown());
    s->SetOwnAlarm(true);
    s->SetAlarmEventId(77);
    TClientState st = conn_->State();
    EXPECT_TRUE(st.OwnAlarm);
    EXPECT_EQ(st.AlarmEventId, 77);
}

TEST_F(ConnectionState, VisibilityByDepartment) {
    std::lock_guard<TDebugCriticalSection> g(list_.ListLock());
    TServerLightClient* own = AddStation(100, true);
    AddStation(101, true);
    TClientDepartment* d = TCustomSysObject::Create<TClientDepartment>().release();
    d->SetId(50);
    d->AddMember(101, true);
    d->AddMember(300, true);
    list_.Add(d);
    conn_->BindStation(own);
    struct Case {
        Variant department;
        int32_t object;
        bool seen;
    };
    const Case cases[] = {
        {Variant::Null(), 999, true},           // no department: everything
        {Variant(int32_t(50)), 300, true},      // a member
        {Variant(int32_t(50)), 999, false},     // not a member
        {Variant(int32_t(50)), 100, true},      // its own station
        {Variant(int32_t(51)), 101, false},     // a department not in the list
        {Variant(int32_t(51)), 100, true},      // ... still its own station
    };
    for (const Case& c : cases) {
        conn_->SetIdentity(-1, c.department, "x", "12");
        EXPECT_EQ(conn_->CanSeeObject(list_, c.object), c.seen) << c.object;
    }
    // A department freed by the core is never used afterwards.
    conn_->SetIdentity(-1, Variant(int32_t(50)), "x", "12");
    list_.Delete(d);
    EXPECT_FALSE(conn_->CanSeeObject(list_, 300));
}

TEST_F(ConnectionState, ClientRecordBytes) {
    conn_->SetIdentity(7, Variant(int32_t(50)), "Ona", "1002");
    conn_->SetUserName("op", "10.0.0.5");
    TBufferProtocol b(64);
    conn_->WriteClientRecord(b);
    TBufferProtocol n(4);
    n.WriteInteger(conn_->ConnectionNumber);
    EXPECT_EQ(Hex(b.Bytes()), Hex(n.Bytes()) +
                                  " 07 00 00 00 00 00 00 00"  // user 7
                                  " 03 00 00 00 4F 6E 61"     // "Ona"
                                  " 03 00 32 00 00 00"        // Variant Integer 50
                                  " 02 00 00 00 6F 70"        // "op"
                                  " 08 00 00 00 31 30 2E 30 2E 30 2E 35"
                                  " 04 00 00 00 31 30 30 32"
                                  " 02 00 00 00 00");         // state 2, no text
    {
        std::lock_guard<TDebugCriticalSection> g(list_.ListLock());
        conn_->SetAlarmText("A=b");
        conn_->SetAlarmShown(true);
    }
    TBufferProtocol shown(64);
    conn_->WriteClientRecord(shown);
    EXPECT_EQ(Hex(shown.Bytes()).substr(Hex(b.Bytes()).size() - 14), "03 03 00 00 00 41 3D 62");
}

TEST_F(ConnectionState, MessagesInOrderAndDepartmentChangeQueuesBackground) {
    conn_->SetDepartment(Variant::Null());  // the same: nothing
    EXPECT_EQ(conn_->QueuedCount(), 0u);
    conn_->SetDepartment(Variant(int32_t(50)));
    conn_->QueueMessage(cmTextMessage, "hi");
    conn_->SetDepartment(Variant::Null());
    TClientMessage m;
    std::vector<std::pair<int, std::string>> got;
    while (conn_->TakeMessage(m)) got.emplace_back(m.Code, m.Payload);
    EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{204, ""}, {206, "hi"}, {204, ""}}));
    EXPECT_FALSE(conn_->Pending());
}

TEST_F(ConnectionState, LongWaitEndsOnAMessageOrOnInput) {
    std::thread queuer([this] {
        // from another thread, as the service thread queues
        conn_->QueueMessage(cmTextMessage, "x");
    });
    EXPECT_EQ(conn_->WaitForInputOrMessage(10000), TContextLightClient::TWake::Message);
    queuer.join();
    TClientMessage m;
    ASSERT_TRUE(conn_->TakeMessage(m));
    ASSERT_EQ(::write(sv_[1], "P", 1), 1);
    EXPECT_EQ(conn_->WaitForInputOrMessage(10000), TContextLightClient::TWake::Input);
    EXPECT_EQ(conn_->WaitForInputOrMessage(0), TContextLightClient::TWake::Input) << "the byte is still unread";
}


TEST_F(ConnectionState, OnlyTheFirstMessageOfARunSignalsAndNoWakeIsMissed) {
    using W = TContextLightClient::TWake;
    conn_->QueueMessage(cmTextMessage, "1");
    conn_->QueueMessage(cmTextMessage, "2");
    TClientMessage m;
    ASSERT_TRUE(conn_->TakeMessage(m));
    // One still queued: the wait ends at once.
    EXPECT_EQ(conn_->WaitForInputOrMessage(10000), W::Message);
    ASSERT_TRUE(conn_->TakeMessage(m));
    EXPECT_EQ(m.Payload, "2");
    // Nothing queued and the event drained: the wait runs its time.
    EXPECT_EQ(conn_->WaitForInputOrMessage(50), W::TimedOut);
    // Empty again: the next message, from another thread, ends a wait.
    std::thread queuer([this] { conn_->QueueMessage(cmTextMessage, "3"); });
    EXPECT_EQ(conn_->WaitForInputOrMessage(10000), W::Message);
    queuer.join();
    ASSERT_TRUE(conn_->TakeMessage(m));
    EXPECT_EQ(m.Payload, "3");
}

// Three connections on one message list with a limit of six: c[0] sees
// all, c[1] is in department 50, which holds object 300, c[2] in
// department 51.
class SharedMessages : public ::testing::Test {
protected:
    SharedMessages() {
        limit_.Base = 6;
        limit_.PerObject = 0;
    }
    void SetUp() override {
        for (auto& p : sv_) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
            c.push_back(std::make_unique<TContextLightClient>(server_, std::make_unique<TIOHandler>(p[0]), &list));
        }
        c[1]->SetIdentity(-1, Variant(int32_t(50)), "one", "1");
        c[2]->SetIdentity(-1, Variant(int32_t(51)), "two", "2");
        visible300.Kind = TMessageAudience::Visible;
        visible300.HoldingDepartments = std::make_shared<const std::vector<int32_t>>(std::vector<int32_t>{50});
    }
    void TearDown() override {
        c.clear();
        for (auto& p : sv_)
            if (p[1] >= 0) ::close(p[1]);
    }
    static std::vector<std::string> Take(TContextLightClient& k) {
        std::vector<std::string> got;
        TClientMessage m;
        while (k.TakeMessage(m)) got.push_back(std::to_string(m.Code) + ":" + m.Payload);
        return got;
    }
    static std::shared_ptr<const std::string> Text(const char* t) { return std::make_shared<const std::string>(t); }

    TVorLakCmdTCPServer server_;
    TClientQueueLimit limit_;
    TClientMessages list{&limit_};
    int sv_[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    std::vector<std::unique_ptr<TContextLightClient>> c;
    TMessageAudience visible300;
};

// Connections sharing one message list: each takes, in queueing order, the
// messages for it (all, itself, an object it may see, its department); a
// message for many is kept once and dropped when all have passed it; one
// that leaves more than the limit unfetched is overflowed and gets nothing
// more, while the others go on.
TEST_F(SharedMessages, EachConnectionTakesItsOwnInOrder) {
    TMessageAudience all;
    TMessageAudience ownStationOf2 = visible300;
    ownStationOf2.HoldingDepartments = std::make_shared<const std::vector<int32_t>>();
    ownStationOf2.Connection = c[2]->ConnectionNumber;
    TMessageAudience department51;
    department51.Kind = TMessageAudience::Department;
    department51.DepartmentId = 51;
    list.Queue(cmAlarm, Text("A"), all);
    list.Queue(cmObjectStatus, Text("S300"), visible300);
    c[1]->QueueMessage(cmTextMessage, "to 1");
    list.Queue(cmObjectStatus, Text("S2"), ownStationOf2);
    list.Queue(cmBackgroundChanged, nullptr, department51);
    using V = std::vector<std::string>;
    EXPECT_EQ(c[1]->QueuedCount(), 3u);
    EXPECT_EQ(Take(*c[1]), (V{"201:A", "207:S300", "206:to 1"}));
    EXPECT_EQ(Take(*c[2]), (V{"201:A", "207:S2", "204:"}));
    EXPECT_EQ(Take(*c[0]), (V{"201:A", "207:S300", "207:S2"}));
    EXPECT_EQ(list.Kept(), 5u) << "dropped only once the list has grown by the limit";
    // c[2] stops fetching: past the limit it is overflowed; the others go on.
    for (int i = 0; i < 7; ++i) {
        EXPECT_FALSE(c[2]->Overflowed()) << i;
        list.Queue(cmTextMessage, Text("n"), all);
        EXPECT_EQ(Take(*c[0]), (V{"206:n"}));
        EXPECT_EQ(Take(*c[1]), (V{"206:n"}));
    }
    EXPECT_TRUE(c[2]->Overflowed());
    EXPECT_FALSE(c[0]->Overflowed());
    EXPECT_FALSE(c[1]->Overflowed());
    EXPECT_EQ(c[2]->QueuedCount(), 0u);
    list.Queue(cmTextMessage, Text("last"), all);
    EXPECT_EQ(Take(*c[0]), (V{"206:last"}));
    EXPECT_EQ(Take(*c[2]), V{});
    EXPECT_LE(list.Kept(), 7u) << "what every connection passed is dropped";
}

// A connection that stops fetching while others take a steady flow of
// messages not for it holds no more than its own: the list stays short, the
// connection is not overflowed by the others' messages, and it later takes
// its own in order (an alarm ended meanwhile void); its own messages past the
// limit still overflow it.
TEST_F(SharedMessages, AConnectionThatStopsFetchingHoldsOnlyItsOwnMessages) {
    auto flow = [&](int count) {
        size_t most = 0;
        for (int i = 0; i < count; ++i) {
            list.Queue(cmObjectStatus, Text("S300"), visible300);
            most = std::max(most, list.Kept());
            EXPECT_EQ(Take(*c[0]).size(), 1u);
            EXPECT_EQ(Take(*c[1]).size(), 1u);
        }
        EXPECT_LE(most, 2 * limit_.Value() + 1);
    };
    using V = std::vector<std::string>;
    list.Queue(cmAlarm, Text("A"), TMessageAudience{});
    EXPECT_EQ(Take(*c[0]), V{"201:A"});
    EXPECT_EQ(Take(*c[1]), V{"201:A"});
    c[2]->QueueMessage(cmTextMessage, "t1");
    flow(int(3 * limit_.Value()));
    c[2]->QueueMessage(cmTextMessage, "t2");
    flow(int(10 * limit_.Value()));
    EXPECT_FALSE(c[2]->Overflowed());
    EXPECT_EQ(c[2]->QueuedCount(), 3u);
    c[2]->DropQueuedAlarms();
    EXPECT_EQ(Take(*c[2]), (V{"206:t1", "206:t2"}));

    for (int i = 0; i < 3; ++i) c[2]->QueueMessage(cmTextMessage, "u");
    flow(int(3 * limit_.Value()));
    EXPECT_FALSE(c[2]->Overflowed());
    for (int i = 0; i < 4; ++i) c[2]->QueueMessage(cmTextMessage, "u");
    flow(int(3 * limit_.Value()));
    EXPECT_TRUE(c[2]->Overflowed()) << "seven of its own past a limit of six";
    EXPECT_EQ(Take(*c[2]), V{});
}

}  // namespace
}  // namespace vorlak
