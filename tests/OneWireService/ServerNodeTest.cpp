// The server node against the simulated adapter (in-process, virtual time) and
// a fresh database on the real server: readings per family, limits, log rows,
// counter pulses that are never lost, the ROM checks and the scheduled save.
#include "ServerNode.h"

#include <gtest/gtest.h>


#include "Ds2480bLink.h"
#include "Ds2480bSim.h"
#include "OwTestSupport.h"

namespace vorlak {
namespace {

using sim::MakeRom;
using sim::RomHex;

class ServerNodeDb : public owtest::OwDatabaseSuite {
protected:
    void SetUp() override {
        OwDatabaseSuite::SetUp();
        link_.Attach(net_);
        ASSERT_TRUE(net_.owDetect());
    }
    void TearDown() override {
        OwDatabaseSuite::TearDown();
        SetCronClock(nullptr);
    }
    TSysObjectPtr<TServerNode> Node(int32_t id, const sim::RomCode& rom) {
        auto n = TCustomSysObject::CreateLocalStatus<TServerNode>();
        n->SetId(id);
        n->SetControllerId(900);
        n->SetRom(RomHex(rom));
        return n;
    }
    std::vector<uint16_t> NodeCodes(int32_t id) {
        for (auto& r : LogRows())
            if (r.object == id) {
                EXPECT_EQ(r.parent, 900);
            }
        return Codes(id);
    }

    sim::Ds2480bSim chip_;
    sim::Ds2480bLink link_{chip_};
    TOWNet net_;
};

TEST_F(ServerNodeDb, ReadingsPerFamily) {
    auto t28 = MakeRom(0x28, 1), t10 = MakeRom(0x10, 2), hum = MakeRom(0x26, 3), cnt = MakeRom(0x01, 4),
         zero = MakeRom(0x01, 5), gone = MakeRom(0x28, 6), t22 = MakeRom(0x22, 7);
    chip_.AddTemperature(t28, 21.5);
    chip_.AddTemperature(t10, -3.5);
    chip_.AddTemperature(t22, 0.0);
    chip_.AddBatteryMonitor(hum, 5.0, 2.0, 25.0);
    chip_.AddCounter(cnt, 5, 7);
    chip_.AddCounter(zero, 0, 4);
    struct Case {
        int32_t id;
        sim::RomCode rom;
        uint8_t flags;
        std::vector<std::string> rows;
        std::vector<uint16_t> codes;
    } cases[] = {
        {1, t28, 3, {"21.5/NULL/0"}, {evOwNodeReadRestored}},
        {2, t10, 3, {"-3.5/NULL/0"}, {evOwNodeReadRestored}},
        {7, t22, 3, {"0/NULL/0"}, {evOwNodeReadRestored}},  // a temperature of 0 is stored
        {4, cnt, 3, {"5/NULL/0", "7/2/0"}, {evOwNodeReadRestored}},
        {5, zero, 3, {}, {evOwNodeReadRestored}},  // counter A 0: no row, not even B
        {6, gone, 1, {}, {}},                       // never valid: no 9805
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto n = Node(c.id, c.rom);
        n->PollNode(net_);
        EXPECT_EQ(n->StatusFlags(), c.flags);
        EXPECT_EQ(Rows(c.id), c.rows);
        EXPECT_EQ(NodeCodes(c.id), c.codes);
    }
    auto h = Node(3, hum);
    h->PollNode(net_);
    EXPECT_EQ(h->StatusFlags(), 3);
    double rh = h->Value().AsDouble();
    // (VAD / VDD - 0.16) * 161.29 / (1.0546 - 0.00216 * T), within the chip's resolution
    EXPECT_NEAR(rh, 38.7, 3.0);
    EXPECT_EQ(Rows(3), std::vector<std::string>{Format("%g", rh) + "/NULL/0"});
}

TEST_F(ServerNodeDb, InvalidAndValidAgainWithLimits) {
    auto rom = MakeRom(0x28, 11);
    chip_.AddTemperature(rom, 21.5);
    auto n = Node(11, rom);
    n->SetValueMax(Variant(21.5));  // equal to the limit is inside
    n->PollNode(net_);
    EXPECT_EQ(n->StatusFlags(), 3);
    n->SetValueMax(Variant(20.0));
    EXPECT_EQ(n->StatusFlags(), 7);  // re-checked at once
    chip_.Remove(rom);
    n->PollNode(net_);
    EXPECT_EQ(n->StatusFlags(), 5);
    EXPECT_EQ(n->Value().AsDouble(), 21.5);  // the last valid value stays
    chip_.AddTemperature(rom, 19.0);
    n->PollNode(net_);
    EXPECT_EQ(n->StatusFlags(), 3);
    EXPECT_EQ(NodeCodes(11), (std::vector<uint16_t>{evOwNodeReadRestored, evOwNodeReadFailed, evOwNodeReadRestored}));
    EXPECT_EQ(Rows(11), (std::vector<std::string>{"21.5/NULL/0", "19/NULL/0"}));

    // VALUE_MIN before any reading marks the node out of limits (Null is lowest).
    auto fresh = Node(12, MakeRom(0x28, 12));
    fresh->SetValueMax(Variant(1.0));
    EXPECT_EQ(fresh->StatusFlags() & nsOutOfLimits, 0);
    fresh->SetValueMin(Variant(0.0));
    EXPECT_EQ(fresh->StatusFlags() & nsOutOfLimits, nsOutOfLimits);
}

// A limit of a type other than a floating-point number is refused also when
// its number equals the limit held (a whole 100 against 100.0), as it is when
// it differs: whether the core's value is taken never hangs on the old one.
TEST_F(ServerNodeDb, AnIntegerLimitIsRefusedAlsoWhenItEqualsTheOneHeld) {
    struct Case {
        const char* what;
        std::function<void(TServerNode&, const Variant&)> set;
        std::function<Variant(const TServerNode&)> get;
    } cases[] = {
        {"max", [](TServerNode& n, const Variant& v) { n.SetValueMax(v); }, [](const TServerNode& n) { return n.ValueMax(); }},
        {"min", [](TServerNode& n, const Variant& v) { n.SetValueMin(v); }, [](const TServerNode& n) { return n.ValueMin(); }},
    };
    for (const auto& c : cases) {
        const std::pair<Variant, const char*> wholes[] = {
            {Variant(int32_t(100)), "100"}, {Variant::Word(100), "100"}, {Variant(int32_t(99)), "99"}};
        for (const auto& [whole, text] : wholes) {
            SCOPED_TRACE(std::string(c.what) + " " + text + " of type " + std::to_string(int(whole.Type())));
            auto n = Node(21, MakeRom(0x28, 21));
            c.set(*n, Variant(100.0));
            try {
                c.set(*n, whole);
                ADD_FAILURE() << "accepted";
            } catch (const EDisplayError& e) {
                EXPECT_EQ(std::string(e.what()), std::string("Invalid value limit - \"") + text + "\"");
            }
            EXPECT_EQ(c.get(*n).Type(), varDouble);
            EXPECT_EQ(c.get(*n).AsDouble(), 100.0);
        }
    }
}

TEST_F(ServerNodeDb, CounterPulsesSurviveAFailedStoreAndAZeroA) {
    auto rom = MakeRom(0x01, 21);
    chip_.AddCounter(rom, 0, 4);
    auto n = Node(21, rom);
    n->PollNode(net_);  // A 0: nothing stored, B carried
    EXPECT_EQ(n->CarriedB(), 4);
    chip_.SetCounters(rom, 10, 1);
    CutDatabase();
    n->PollNode(net_);  // the store fails: the read counts as failed, the pulses are kept
    EXPECT_EQ(n->StatusFlags() & nsValid, 0);
    EXPECT_EQ(n->CarriedA(), 10);
    EXPECT_EQ(n->CarriedB(), 5);
    Reconnect();
    EXPECT_TRUE(Rows(21).empty());  // the pair was rolled back whole
    chip_.SetCounters(rom, 2, 3);
    n->PollNode(net_);
    EXPECT_EQ(Rows(21), (std::vector<std::string>{"12/NULL/0", "8/2/0"}));
    EXPECT_EQ(n->CarriedA(), 0);
    EXPECT_EQ(n->CarriedB(), 0);
    int32_t a = -1, b = -1;
    ASSERT_TRUE(chip_.GetCounters(rom, a, b));
    EXPECT_EQ(a, 0);  // cleared on the device
}

TEST_F(ServerNodeDb, RomChecks) {
    auto n = TCustomSysObject::CreateLocalStatus<TServerNode>();
    std::string good = RomHex(MakeRom(0x28, 31));
    std::string badCrc = good;
    badCrc[15] = badCrc[15] == '0' ? '1' : '0';
    std::string badFamily = RomHex(MakeRom(0x1D, 31));
    EXPECT_THROW(n->SetRom("28-6E-E3-21-00-0"), EDisplayError);  // 16 characters, 6 bytes

    n->SetRom(badCrc);  // no save request: loaded, disabled and flagged
    EXPECT_FALSE(n->Enabled());
    EXPECT_EQ(n->StatusFlags(), nsBadCrc);
    EXPECT_EQ(n->Rom(), badCrc);
    n->SetRom(badFamily);
    EXPECT_EQ(n->StatusFlags(), nsBadFamily);  // the CRC flag went with the bad CRC
    n->SetRom(good);
    EXPECT_EQ(n->StatusFlags(), 0);

    // Through a saved change ("SetSysObject") the bad ROM is refused and the node kept as it was.
    TSysObjectList list;
    auto* listed = TCustomSysObject::CreateLocalStatus<TServerNode>().release();
    listed->SetId(32);
    listed->SetRom(good);
    list.Add(listed);
    auto src = TCustomSysObject::Create<TOwNode>();
    src->SetId(32);
    src->SetRom(badCrc);
    TBufferProtocol b(128);
    TSysObjectList::ObjectSaveToBuffer(src.get(), oaChanged, b);
    b.SetPosition(0);
    try {
        list.ObjectLoadSave(b, nullptr);
        ADD_FAILURE();
    } catch (const EDisplayError& e) {
        EXPECT_STREQ(e.what(), "Invalid rom CRC");
    }
    EXPECT_EQ(listed->Rom(), good);
    EXPECT_TRUE(listed->Enabled());
}

// A plan is parsed when it is installed (the node enabled, LOG_MODE 3 or 4),
// never before: the change that would install a plan the parser refuses is
// refused and changes nothing; any other change keeps the text as it is.
TEST_F(ServerNodeDb, APlanIsParsedOnlyWhenItIsInstalled) {
    const std::string bad = "0-65535/1 * * * *", good = "*/5 * * * *";
    struct Case {
        const char* what;
        bool enabled;
        uint8_t mode;
        std::string plan;
        std::function<void(TServerNode&)> change;
        bool refused;
        bool enabledAfter;
        uint8_t modeAfter;
        std::string planAfter;
        bool event;
    } cases[] = {
        {"a bad plan on log mode 0", true, 0, "", [&](TServerNode& n) { n.SetLogSchedule(bad); }, false, true, 0,
         bad, false},
        {"a bad plan on a disabled node", false, 3, "", [&](TServerNode& n) { n.SetLogSchedule(bad); }, false, false,
         3, bad, false},
        {"a bad plan on log mode 3", true, 3, good, [&](TServerNode& n) { n.SetLogSchedule(bad); }, true, true, 3,
         good, true},
        {"log mode 4 that would install a bad plan", true, 0, bad, [](TServerNode& n) { n.SetLogMode(4); }, true, true,
         0, bad, false},
        {"enabling a node that would install a bad plan", false, 3, bad, [](TServerNode& n) { n.SetEnabled(true); },
         true, false, 3, bad, false},
        {"log mode 0 on a bad plan: nothing to parse", true, 0, bad, [](TServerNode& n) { n.SetLogMode(1); }, false,
         true, 1, bad, false},
        {"a good plan installed", true, 4, "", [&](TServerNode& n) { n.SetLogSchedule(good); }, false, true, 4, good,
         true},
    };
    int32_t id = 60;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto n = Node(++id, MakeRom(0x28, 60));
        n->SetEnabled(false);
        n->SetLogSchedule(k.plan);
        n->SetLogMode(k.mode);
        n->SetEnabled(k.enabled);
        if (k.refused)
            EXPECT_THROW(k.change(*n), EConvertError);
        else
            EXPECT_NO_THROW(k.change(*n));
        EXPECT_EQ(n->Enabled(), k.enabledAfter);
        EXPECT_EQ(n->LogMode(), k.modeAfter);
        EXPECT_EQ(n->LogSchedule(), k.planAfter);
        EXPECT_EQ(n->HasScheduleEvent(), k.event);
    }
    EXPECT_EQ(ScheduledNodeCount(), 0);
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    EXPECT_EQ(Scheduler->Count(), 0);
}

TDateTime g_now = 0;
TDateTime TestClock() { return g_now; }

TEST_F(ServerNodeDb, ScheduledSave) {
    g_now = EncodeDateTime(2026, 1, 1, 10, 0, 0);
    SetCronClock(&TestClock);
    auto rom = MakeRom(0x28, 41);
    chip_.AddTemperature(rom, 18.25);
    auto n = Node(41, rom);
    n->SetLogSchedule("* * * * *");
    EXPECT_FALSE(n->HasScheduleEvent());  // LOG_MODE 0
    n->SetLogMode(3);
    EXPECT_TRUE(n->HasScheduleEvent());
    EXPECT_EQ(ScheduledNodeCount(), 1);  // the cron tick runs (and locks) only then
    int before;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        before = Scheduler->Count();
    }
    EXPECT_THROW(n->SetLogSchedule("61 * * * *"), EConvertError);
    EXPECT_EQ(n->LogSchedule(), "* * * * *");
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        EXPECT_EQ(Scheduler->Count(), before);
        n->ScheduledSave();  // created "now", no reading since: nothing
    }
    EXPECT_TRUE(Rows(41).empty());
    n->PollNode(net_);
    CutDatabase();
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        EXPECT_ANY_THROW(n->ScheduledSave());
    }
    Reconnect();
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        n->ScheduledSave();  // the failed one was not taken as done
        n->ScheduledSave();  // nothing new since
    }
    EXPECT_EQ(Rows(41), (std::vector<std::string>{"18.25/NULL/0", "18.25/NULL/1"}));
    n->SetEnabled(false);
    EXPECT_FALSE(n->HasScheduleEvent());
    EXPECT_EQ(ScheduledNodeCount(), 0);
    n.reset();
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    EXPECT_EQ(Scheduler->Count(), 0);
}

}  // namespace
}  // namespace vorlak
