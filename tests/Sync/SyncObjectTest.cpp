// The sync system object and the small shared helpers it uses: sections as
// hand-written bytes, round trips, the enable/colour rules and the due and
// throttle timing on an injected tick counter.
#include <gtest/gtest.h>

#include "CorePeer.h"
#include "CoreClient/ServiceClient.h"
#include "CoreClient/uCoreConnection.h"
#include "Foundation/CodePage.h"
#include "Sync/Synchronizer.h"
#include "testutil/HexBytes.h"

using namespace vorlak;
using vorlak::testutil::Hex;

namespace {

std::atomic<uint32_t> gTick{1000};
uint32_t FakeTick() { return gTick.load(); }

struct TickGuard {
    TickGuard() { TServerSyncSystem::Ticks = FakeTick; }
    ~TickGuard() { TServerSyncSystem::Ticks = nullptr; }
};

std::string Config(TSyncSystem& s) {
    TBufferProtocol b(32);
    s.SaveConfig(b);
    return Hex(b.View());
}
std::string Status(TSyncSystem& s) {
    TBufferProtocol b(32);
    s.SaveStatus(b);
    return Hex(b.View());
}

TEST(SyncHelpers, SetFlagBitAndIfThen) {
    struct Case {
        uint16_t flags;
        uint8_t bit;
        bool on;
        uint16_t expected;
    } cases[] = {
        {5, 0, false, 4},       {0, 2, true, 4},        {4, 2, true, 4},      {0xFFFF, 15, false, 0x7FFF},
        {0, 15, true, 0x8000},  {0x1234, 16, true, 0x1234}, {0x1234, 31, false, 0x1234},
        {0x1234, 32, true, 0x1234}, {0xFFFF, 255, false, 0xFFFF},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SetFlagBit(c.flags, c.bit, c.on), c.expected) << int(c.flags) << " bit " << int(c.bit);
    EXPECT_EQ(IfThen(true, 1, 0), 1);
    EXPECT_EQ(IfThen(false, 1, 0), 0);
}

TEST(SyncHelpers, FlushOfAnEmptyBufferSendsNothingAndAFailedSendKeepsTheRecords) {
    struct Counting : TLogRecords {
        int sends = 0;
        bool fail = false;
        void Send() override {
            ++sends;
            if (fail) throw Exception("no core");
        }
    } r;
    r.Flush();
    EXPECT_EQ(r.sends, 0);
    r.WriteBytes("abc");
    r.fail = true;
    EXPECT_THROW(r.Flush(), Exception);
    EXPECT_EQ(r.Bytes(), "abc");
    r.fail = false;
    r.Flush();
    EXPECT_EQ(r.sends, 2);
    EXPECT_EQ(r.GetSize(), 0);
}

TEST(SyncHelpers, RecordsWithoutACoreConnectionStayWithNeprisijungta) {
    TServiceLogRecords r(32);
    r.WriteBytes("xyz");
    try {
        r.Flush();
        FAIL() << "sent without a core";
    } catch (const EDisplayError& e) {
        EXPECT_EQ(std::string(e.what()), Ansi("Neprisijungta!"));
    }
    EXPECT_EQ(r.Bytes(), "xyz");
}

// Records pinned to one core connection never go on another one.
TEST(SyncHelpers, RecordsForAnotherCoreConnectionStay) {
    corepeer::TCorePeer peer;
    peer.Start();
    TVorLakTCPClient client;
    {
        TCoreConnection conn(&client);
        conn.Host = "127.0.0.1";
        conn.Port = peer.Port();
        conn.Timings.Slice = 5;
        conn.Timings.StopGrace = 1000;
        conn.OnLogin = [](TConnectionProtocol& p) {
            p.WriteBytes(BuildLoginFrame(3, "1.9", "pw"));
            return ReadLoginReply(p, 1 << 20).Accepted;
        };
        conn.Start();
        ASSERT_TRUE(peer.WaitFor([&] { return conn.IsOnline(); }, 10000));
        TServiceLogRecords r(32);
        r.Flag = true;
        r.WriteBytes("xyz");
        r.RequiredSession = conn.Session() + 1;
        EXPECT_THROW(r.Flush(), ESilentAbort);
        EXPECT_EQ(r.Bytes(), "xyz");
        r.RequiredSession = conn.Session();
        r.Flush();
        EXPECT_EQ(r.GetSize(), 0);
        ASSERT_TRUE(peer.WaitForFrames("RecordChanged", 1, 10000));
        auto frames = peer.Frames("RecordChanged");
        EXPECT_EQ(frames.size(), 1u);
        EXPECT_EQ(Hex(frames[0].payload), "01 78 79 7A");
        conn.WaitStop();
    }
    peer.Stop();
}

TEST(SyncSystem, NewObjectSectionsAsWritten) {
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    EXPECT_EQ(s->TypeName(), "System");
    EXPECT_EQ(s->OwnerServiceID(), 3);
    EXPECT_EQ(s->GetDisplayTypeName(), "Sync system");
    // Host "localhost", Port 4702, Interval 1, Password "", Department Empty, Color Null.
    EXPECT_EQ(Config(*s), "09 00 00 00 6C 6F 63 61 6C 68 6F 73 74 5E 12 00 00 01 00 00 00 00 00 00 00 01 00");
    // Flags 1 (enabled), "Nežinoma", "", LastSync Null, "".
    EXPECT_EQ(Status(*s), "01 00 08 00 00 00 4E 65 FE 69 6E 6F 6D 61 00 00 00 00 01 00 00 00 00 00");
}

TEST(SyncSystem, ConfigurationRoundTrips) {
    struct Case {
        std::string host;
        int32_t port;
        uint16_t interval;
        Variant department, color;
    } cases[] = {
        {"", 0, 0, Variant::Null(), Variant::Null()},
        {"sync.example", 65535, 65535, Variant(int32_t(17)), Variant(int32_t(0xFF00FF))},
        {"10.0.0.1", 40000, 5, Variant::Null(), Variant(int32_t(-1))},
    };
    for (const Case& c : cases) {
        auto a = TCustomSysObject::Create<TSyncSystem>();
        a->SetHost(c.host);
        a->SetPort(c.port);
        a->SetInterval(c.interval);
        a->SetPassword("pw");
        a->SetDepartment(c.department);
        a->SetColor(c.color);
        TBufferProtocol b(32);
        a->SaveConfig(b);
        b.SetPosition(0);
        auto r = TCustomSysObject::Create<TSyncSystem>();
        r->LoadConfig(b, b.GetSize());
        EXPECT_EQ(b.Remaining(), 0);
        EXPECT_EQ(r->Host(), c.host);
        EXPECT_EQ(r->Port(), c.port);
        EXPECT_EQ(r->Interval(), c.interval);
        EXPECT_EQ(r->Password(), "pw");
        EXPECT_EQ(r->Department().IsNull(), c.department.IsNull());
        EXPECT_EQ(r->Department().AsInt64(), c.department.AsInt64());
        EXPECT_EQ(r->Color().IsNull(), c.color.IsNull());
        EXPECT_EQ(r->Color().AsInt64(), c.color.AsInt64());
    }
}

TEST(SyncSystem, EnableDisableRules) {
    TickGuard ticks;
    gTick = 10'000'000;
    int configs = 0, statuses = 0;  // outlive the object, whose handlers run at its end
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->MarkSyncTime();
    s->NoteConnectAttempt();
    ASSERT_FALSE(s->IsDue());
    ASSERT_FALSE(s->ConnectAllowed(false));
    s->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) { configs += a == oaChanged; });
    s->AddStatusHandler([&](TCustomSysObject*, TObjectAction a) { statuses += a == oaChanged; });

    s->SetEnabled(true);  // its present value: nothing
    EXPECT_EQ(configs, 0);
    EXPECT_EQ(statuses, 0);
    EXPECT_FALSE(s->IsDue());

    s->SetEnabled(false);
    EXPECT_EQ(s->StatusText(), Ansi("Išjungta"));
    EXPECT_EQ(s->StatusFlags() & 1, 0);
    EXPECT_EQ(configs, 1);

    s->SetEnabled(true);
    EXPECT_EQ(s->StatusText(), Ansi("Nežinoma"));
    EXPECT_EQ(s->StatusFlags() & 1, 1);
    EXPECT_TRUE(s->IsDue());               // due at once
    EXPECT_TRUE(s->ConnectAllowed(false)); // and may connect at once
}

TEST(SyncSystem, DueAndThrottleFollowTheTicksAcrossTheWrap) {
    TickGuard ticks;
    gTick = 0xFFFFFFFFu - 30'000;  // the 32-bit counter wraps during the test
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->SetInterval(2);
    EXPECT_TRUE(s->IsDue());  // never synchronized
    s->MarkSyncTime();
    s->NoteConnectAttempt();
    struct Step {
        uint32_t after;
        bool due, mayConnect;
    } steps[] = {{60'000, false, false}, {60'001, false, true}, {120'000, false, true}, {120'001, true, true}};
    const uint32_t start = gTick;
    for (const Step& st : steps) {
        gTick = start + st.after;
        EXPECT_EQ(s->IsDue(), st.due) << st.after;
        EXPECT_EQ(s->ConnectAllowed(false), st.mayConnect) << st.after;
        EXPECT_TRUE(s->ConnectAllowed(true));
    }
    s->SyncRequested = true;
    gTick = start + 1;
    EXPECT_TRUE(s->IsDue());
    // The largest interval does not overflow: 65535 minutes is still in the future after 65534 minutes.
    s->SyncRequested = false;
    s->SetInterval(65535);
    s->MarkSyncTime();
    gTick = gTick + 65534u * 60000u;
    EXPECT_FALSE(s->IsDue());
}

// A remote site that stays unreachable for longer than the tick counter
// spans (49.7 days): the system stays due through every failed attempt, so
// the attempts go on once a minute and none waits out another interval.
TEST(SyncSystem, ASystemThatCannotConnectStaysDuePastTheTickSpan) {
    TickGuard ticks;
    gTick = 1000;
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->SetInterval(60);
    s->MarkSyncTime();
    const uint64_t start = gTick;
    uint64_t notDueAt = 0;
    // A failed attempt each time one is allowed again, from the interval on,
    // until past the span.
    for (uint64_t t = start + 61 * 60000ull; t < start + (1ull << 32) + 61 * 60000ull; t += 60001) {
        gTick = uint32_t(t);
        if (!s->IsDue() || !s->ConnectAllowed(false)) {
            notDueAt = t - start;
            break;
        }
        s->NoteConnectAttempt();
        s->ConnectFailed("refused");
    }
    EXPECT_EQ(notDueAt, 0u) << "no attempt " << notDueAt / 60000 << " minutes after the last synchronization";
    s->MarkSyncTime();
    EXPECT_FALSE(s->IsDue());  // once synchronized, the interval counts again
}

TEST(SyncSystem, ColourChangeAndResetStatus) {
    int configs = 0, statuses = 0;
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) { configs += a == oaChanged; });
    s->AddStatusHandler([&](TCustomSysObject*, TObjectAction a) { statuses += a == oaChanged; });
    s->SetColor(Variant::Null());
    EXPECT_FALSE(s->ColorChanged);
    EXPECT_EQ(configs, 0);
    s->SetColor(Variant(int32_t(255)));
    EXPECT_TRUE(s->ColorChanged);
    EXPECT_EQ(configs, 1);
    s->SetColor(Variant(int32_t(255)));
    EXPECT_FALSE(s->ColorChanged);
    // The database gives whole numbers as Int32; a client or the core may send the same number as
    // another kind. The same number is no change; Null and Empty are two values.
    struct Case {
        const char* what;
        Variant color;
        bool changed;
    } cases[] = {
        {"Int64 255", Variant(int64_t(255)), false},
        {"Double 255.0", Variant(255.0), false},
        {"Word 255", Variant::Word(255), false},
        {"Double 255.5", Variant(255.5), true},
        {"text 255", Variant("255"), true},
        {"Null", Variant::Null(), true},
        {"Empty", Variant(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s->SetColor(Variant(int32_t(255)));
        configs = 0;
        s->SetColor(c.color);
        EXPECT_EQ(s->ColorChanged, c.changed);
        EXPECT_EQ(configs, c.changed ? 1 : 0);
    }
    s->SetDepartment(Variant(int32_t(7)));
    configs = 0;
    s->SetDepartment(Variant(int64_t(7)));
    s->SetDepartment(Variant(7.0));
    EXPECT_EQ(configs, 0) << "the same department id of another kind counted as a change";
    s->SetDepartment(Variant::Null());
    s->SetDepartment(Variant());
    EXPECT_EQ(configs, 2) << "Null and Empty are two values";

    s->SetStatusFlags(5);
    s->SetStatusText("x");
    s->SetResultText("r");
    s->SetMessages("m");
    s->SetLastSync(Variant::DateTime(45000.5));
    statuses = 0;
    s->ResetStatus();
    EXPECT_EQ(statuses, 1);
    EXPECT_EQ(s->StatusFlags(), 5);
    EXPECT_EQ(s->StatusText(), Ansi("Nežinoma"));
    EXPECT_TRUE(s->LastSync().IsNull());
    EXPECT_EQ(s->ResultText(), "");
    EXPECT_EQ(s->Messages(), "");
}

TEST(SyncSystem, AStatusSectionFromTheCoreIsIgnored) {
    auto sent = TCustomSysObject::Create<TSyncSystem>();
    sent->SetId(50);
    sent->SetName("A");
    sent->SetStatusText("from the core");
    sent->SetStatusFlags(6);
    TBufferProtocol b(64);
    sent->SaveToBuffer(b);
    b.SetPosition(0);
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->LoadFromBuffer(b);
    EXPECT_EQ(s->Id(), 50);
    EXPECT_EQ(s->StatusText(), Ansi("Nežinoma"));
    EXPECT_EQ(s->StatusFlags(), 1);
}

}  // namespace
