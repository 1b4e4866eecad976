// The alarm-panel objects: their sections against bytes written by hand, the
// setter rules and limits, the links through the registries and what a
// partition or a panel frees with it.
#include <gtest/gtest.h>

#include "Foundation/CodePage.h"
#include "PanicAlarm/ParadoxPanel.h"
#include "testutil/HexBytes.h"

namespace vorlak {
namespace {

using testutil::Hex;

// Returns exactly the bytes that write puts into a fresh TBufferProtocol: GetSize() bytes copied
// from Memory(). Golden checks therefore compare only what was written. Each byte shows as "XX "
// in Hex.
std::string Section(const std::function<void(TBufferProtocol&)>& write) {
    TBufferProtocol b(64);
    write(b);
    return std::string(reinterpret_cast<const char*>(b.Memory()), size_t(b.GetSize()));
}

// Turns "0B 0A" into the two bytes 0x0B, 0x0A. Spaces between pairs are skipped, and the loop ends
// when fewer than two characters remain, so a lone trailing digit is dropped.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); ) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
        i += 2;
    }
    return out;
}

// Takes the object out of the owning pointer Create returns. From then on a panel holding it, or
// an explicit TCustomSysObject::Free, must release it, or TearDown finds it still registered.
template <class T>
T* New() {
    return TCustomSysObject::Create<T>().release();
}

// Counts only oaChanged notifications: config changes and status changes kept apart.
struct Counts {
    int changes = 0;
    int statuses = 0;
};
// Both handlers capture c by reference, so c must outlive every notification the object can still
// raise.
void Count(TCustomSysObject* o, Counts& c) {
    o->AddChangeHandler([&c](TCustomSysObject*, TObjectAction a) {
        if (a == oaChanged) ++c.changes;
    });
    o->AddStatusHandler([&c](TCustomSysObject*, TObjectAction a) {
        if (a == oaChanged) ++c.statuses;
    });
}

class ParadoxPanelTest : public ::testing::Test {
protected:
    // Runs after every test and requires all five registries to be empty. Every object a test
    // creates must be gone by its end, including the ones released through New.
    void TearDown() override {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        EXPECT_TRUE(r.zones.empty());
        EXPECT_TRUE(r.partitions.empty());
        EXPECT_TRUE(r.panels.empty());
        EXPECT_TRUE(r.pgms.empty());
        EXPECT_TRUE(r.doors.empty());
    }
};

// Each of the three types gives the same TypeName and ClassTypeName and belongs to service 4. The
// display name goes through Ansi. Only the panel starts disabled.
TEST_F(ParadoxPanelTest, NewObjects) {
    auto z = TCustomSysObject::Create<TParadoxZone>();
    auto p = TCustomSysObject::Create<TParadoxPartition>();
    auto panel = TCustomSysObject::Create<TParadoxPanel>();
    struct Case {
        TCustomSysObject* o;
        const char* type;
        const char* display;
        bool enabled;
    } cases[] = {{z.get(), "Zone", "Zona", true},
                 {p.get(), "Partition", "Sritis", true},
                 {panel.get(), "Panel", "Braižymo lenta", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.o->TypeName(), c.type);
        EXPECT_EQ(c.o->ClassTypeName(), c.type);
        EXPECT_EQ(c.o->DisplayTypeName(), Ansi(c.display));
        EXPECT_EQ(c.o->OwnerServiceID(), 4);
        EXPECT_EQ(c.o->Enabled(), c.enabled);
        EXPECT_TRUE(c.o->HasConfig());
    }
}

TEST_F(ParadoxPanelTest, ZoneSectionsGolden) {
    auto z = TCustomSysObject::Create<TParadoxZone>();
    // A default zone config is 21 bytes. The Empty variant writes two zero bytes, and the text is
    // a 4-byte length with no characters.
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { z->SaveConfig(b); })),
              "00 00 00 00 "   // panel id
              "00 00 00 00 "   // partition id
              "00 00 "         // number
              "00 00 00 00 "   // value
              "00 "            // flag
              "00 00 "         // data: Empty
              "00 00 00 00");  // text
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { z->SaveStatus(b); })), "00 00");

    z->SetPanelId(7);
    z->SetPartitionId(0x109);
    z->SetNumber(12);
    z->SetZoneValue(-2);
    z->SetZoneFlag(true);
    z->SetZoneData(Variant(int32_t(5)));
    z->SetZoneText("Hall");
    z->SetZoneState(0x8001);
    // Little-endian trace: 7 gives "07 00 00 00", 0x109 gives "09 01 00 00", 12 gives "0C 00", -2
    // gives "FE FF FF FF" and true gives "01". The int32 variant is "03 00" and then "05 00 00
    // 00". "Hall" is length 4 and then its four bytes.
    const std::string config =
        "07 00 00 00 09 01 00 00 0C 00 FE FF FF FF 01 03 00 05 00 00 00 04 00 00 00 48 61 6C 6C";
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { z->SaveConfig(b); })), config);
    // The zone state 0x8001 goes out as the two bytes "01 80".
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { z->SaveStatus(b); })), "01 80");

    // the same bytes read into a new zone give the same values
    auto y = TCustomSysObject::Create<TParadoxZone>();
    TBufferProtocol in(FromHex(config));
    // LoadConfig is handed the whole section and must consume all of it, which the Remaining()
    // check proves.
    y->LoadConfig(in, in.GetSize());
    EXPECT_EQ(in.Remaining(), 0);
    EXPECT_EQ(y->PanelId(), 7);
    EXPECT_EQ(y->PartitionId(), 0x109);
    EXPECT_EQ(y->Number(), 12);
    EXPECT_EQ(y->ZoneValue(), -2);
    EXPECT_TRUE(y->ZoneFlag());
    EXPECT_EQ(y->ZoneData(), Variant(int32_t(5)));
    EXPECT_EQ(y->ZoneText(), "Hall");
}

TEST_F(ParadoxPanelTest, PartitionSectionsGolden) {
    auto p = TCustomSysObject::Create<TParadoxPartition>();
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveConfig(b); })), "00 00 00 00 00 00 00 00 00 00 00");
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveStatus(b); })), "00 00");
    p->SetPanelId(0x0A0B);
    p->SetNumber(8);
    p->SetPartitionData(Variant::Null());
    p->SetPartitionFlag(true);
    // 0x0A0B gives "0B 0A 00 00" and 8 gives "08 00". A Null variant writes "01 00" where Empty
    // writes "00 00", and the flag comes last.
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveConfig(b); })), "0B 0A 00 00 08 00 00 00 01 00 01");

    Counts c;
    Count(p.get(), c);
    TBufferProtocol status(FromHex("05 06"));
    // The two status bytes are read one each into State1 and State2, with one status notification.
    p->LoadStatus(status, 2);
    EXPECT_EQ(p->State1(), 5);
    EXPECT_EQ(p->State2(), 6);
    EXPECT_EQ(c.statuses, 1);
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveStatus(b); })), "05 06");
    // the status is read as one change, also when it does not differ
    TBufferProtocol same(FromHex("05 06"));
    // Equal values still count as a change: statuses goes from 1 to 2.
    p->LoadStatus(same, 2);
    EXPECT_EQ(c.statuses, 2);
    // a short section changes nothing
    TBufferProtocol shortSection(FromHex("07"));
    // The one-byte section throws, and State1 keeps 5, so a failed load leaves the earlier status
    // in place.
    EXPECT_ANY_THROW(p->LoadStatus(shortSection, 1));
    EXPECT_EQ(p->State1(), 5);
    p->ResetStatus();
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveStatus(b); })), "00 00");
}

// 48 bytes in all; strings are a 4-byte length followed by their bytes. Field offsets from this
// layout: Config7 starts at 23 (default 5), Config9 at 26, and Config12 at 36 (default 3).
const char* kPanelDefaultConfig =
    "00 00 00 00 "              // Config1
    "01 00 00 00 31 "           // Config2 "1"
    "04 00 00 00 35 38 31 33 "  // Config3 "5813"
    "01 "                       // Config4
    "00 "                       // Config5
    "00 00 00 00 "              // Config6
    "05 00 "                    // Config7
    "00 "                       // Config8
    "00 00 "                    // Config9
    "00 00 00 00 "              // Config10
    "00 00 00 00 "              // Config11
    "03 "                       // Config12
    "00 "                       // Config13
    "00 00 00 00 "              // Config14
    "00 "                       // Config15
    "00 "                       // Config16
    "00 00 00 00";              // Config17

TEST_F(ParadoxPanelTest, PanelSectionsGolden) {
    auto p = TCustomSysObject::Create<TParadoxPanel>();
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveConfig(b); })), kPanelDefaultConfig);
    // The default status has State3 at 100 and every other field zero.
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveStatus(b); })),
              "00 00 00 00 "   // State1
              "00 00 00 00 "   // State2
              "64 00 00 00 "   // State3 = 100
              "00 00 00 00 "   // State4
              "00 00 00 00 "   // State5
              "00 "            // State6
              "00 00 00 00 "   // State7
              "00 00");        // State8, State9

    // Trace: "FF FF FF FF" is -1, and "02 00 00 00 6F 6B" is a two-byte string. Then come three
    // int32s (10, 11, 12) and the byte 0x0D. "0E 0F 10 11" reads little-endian as 0x11100F0E,
    // followed by two single bytes.
    const std::string status = "FF FF FF FF 02 00 00 00 6F 6B 0A 00 00 00 0B 00 00 00 0C 00 00 00 0D "
                               "0E 0F 10 11 12 13";
    TBufferProtocol in(FromHex(status));
    p->LoadStatus(in, in.GetSize());
    EXPECT_EQ(in.Remaining(), 0);
    EXPECT_EQ(p->State1(), -1);
    EXPECT_EQ(p->State2(), "ok");
    EXPECT_EQ(p->State3(), 10);
    EXPECT_EQ(p->State4(), 11);
    EXPECT_EQ(p->State5(), 12);
    EXPECT_EQ(p->State6(), 13);
    EXPECT_EQ(p->State7(), 0x11100F0Eu);
    EXPECT_EQ(p->State8(), 0x12);
    EXPECT_EQ(p->State9(), 0x13);
    // Saving the loaded status gives back the same bytes, so load and save use one layout.
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveStatus(b); })), status);
}

TEST_F(ParadoxPanelTest, PanelSetterRules) {
    struct Case {
        const char* what;
        std::function<void(TParadoxPanel&)> set;
        std::function<int64_t(TParadoxPanel&)> get;
        int64_t stored;
    } cases[] = {
        {"Config7 5000", [](TParadoxPanel& p) { p.SetConfig7(5000); }, [](TParadoxPanel& p) { return p.Config7(); }, 5},
        {"Config7 1000", [](TParadoxPanel& p) { p.SetConfig7(1000); }, [](TParadoxPanel& p) { return p.Config7(); }, 1000},
        {"Config7 1999", [](TParadoxPanel& p) { p.SetConfig7(1999); }, [](TParadoxPanel& p) { return p.Config7(); }, 1},
        {"Config7 65535", [](TParadoxPanel& p) { p.SetConfig7(65535); }, [](TParadoxPanel& p) { return p.Config7(); }, 65},
        {"Config9 4000", [](TParadoxPanel& p) { p.SetConfig9(4000); }, [](TParadoxPanel& p) { return p.Config9(); }, 3600},
        {"Config9 3600", [](TParadoxPanel& p) { p.SetConfig9(3600); }, [](TParadoxPanel& p) { return p.Config9(); }, 3600},
        {"Config9 3599", [](TParadoxPanel& p) { p.SetConfig9(3599); }, [](TParadoxPanel& p) { return p.Config9(); }, 3599},
        {"Config12 0", [](TParadoxPanel& p) { p.SetConfig12(0); }, [](TParadoxPanel& p) { return p.Config12(); }, 3},
        {"Config12 25", [](TParadoxPanel& p) { p.SetConfig12(25); }, [](TParadoxPanel& p) { return p.Config12(); }, 10},
        {"Config12 10", [](TParadoxPanel& p) { p.SetConfig12(10); }, [](TParadoxPanel& p) { return p.Config12(); }, 10},
        {"Config12 1", [](TParadoxPanel& p) { p.SetConfig12(1); }, [](TParadoxPanel& p) { return p.Config12(); }, 1},
    };
    for (const Case& c : cases) {
        // A fresh panel for each case, so earlier cases leave no values behind.
        auto p = TCustomSysObject::Create<TParadoxPanel>();
        c.set(*p);
        EXPECT_EQ(c.get(*p), c.stored) << c.what;
    }
}

TEST_F(ParadoxPanelTest, PanelLoadAppliesTheRulesAndNotifiesOnlyChanges) {
    auto p = TCustomSysObject::Create<TParadoxPanel>();
    Counts c;
    Count(p.get(), c);
    TBufferProtocol same(FromHex(kPanelDefaultConfig));
    // Loading values equal to the current ones raises no change notification.
    p->LoadConfig(same, same.GetSize());
    EXPECT_EQ(same.Remaining(), 0);
    EXPECT_EQ(c.changes, 0);

    std::string config = FromHex(kPanelDefaultConfig);
    ASSERT_EQ(config.size(), 48u);
    // Config7 at offset 23, Config9 at 26, Config12 at 36
    config[23] = char(0x88);  // 5000 = 0x1388
    config[24] = char(0x13);
    config[26] = char(0xA0);  // 4000 = 0x0FA0
    config[27] = char(0x0F);
    // A Config12 of 0 should load as 3 through the setter rule.
    config[36] = 0;
    TBufferProtocol in(config);
    p->LoadConfig(in, in.GetSize());
    EXPECT_EQ(p->Config7(), 5);  // 5000 differs from 5: one change, 5 stored
    EXPECT_EQ(p->Config9(), 3600);
    EXPECT_EQ(p->Config12(), 3);
    // Three fields were patched and three changes are counted. Config7 counts as well, because the
    // loaded 5000 is compared before the rule brings it back to 5.
    EXPECT_EQ(c.changes, 3);
    // Each byte takes three characters in the Hex text, so Config9 at byte 26 starts at character
    // 78. 3600 = 0x0E10 reads "10 0E".
    EXPECT_EQ(Hex(Section([&](TBufferProtocol& b) { p->SaveConfig(b); })).substr(26 * 3, 5), "10 0E");  // 3600
}

// Zone numbers 1 to 192 and partition numbers 1 to 8 are accepted. Anything outside throws
// EDisplayError with the Ansi-converted text.
TEST_F(ParadoxPanelTest, NumberLimits) {
    auto z = TCustomSysObject::Create<TParadoxZone>();
    auto p = TCustomSysObject::Create<TParadoxPartition>();
    z->SetNumber(1);
    z->SetNumber(192);
    p->SetNumber(1);
    p->SetNumber(8);
    struct Case {
        std::function<void()> set;
        const char* text;
    } cases[] = {
        {[&] { z->SetNumber(193); }, "Mėginama nustatyti >192 zonos numerį"},
        {[&] { z->SetNumber(0); }, "Mėginama nustatyti <1 zonos numerį"},
        {[&] { z->SetNumber(-5); }, "Mėginama nustatyti <1 zonos numerį"},
        {[&] { p->SetNumber(9); }, "Mėginama nustatyti >8 srities numerį"},
        {[&] { p->SetNumber(0); }, "Mėginama nustatyti <1 srities numerį"},
    };
    for (const Case& c : cases) {
        try {
            c.set();
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const EDisplayError& e) {
            EXPECT_EQ(std::string(e.what()), Ansi(c.text));
        }
    }
    // The rejected values did not overwrite the last good numbers.
    EXPECT_EQ(z->Number(), 192);
    EXPECT_EQ(p->Number(), 8);
}

TEST_F(ParadoxPanelTest, PanelMemberLimits) {
    auto panel = TCustomSysObject::Create<TParadoxPanel>();
    panel->SetId(10);
    // The zones go to the panel through SetPanelId and the registries alone, with no AddZone call.
    // The panel then owns them.
    for (int i = 0; i < 192; ++i) New<TParadoxZone>()->SetPanelId(10);
    EXPECT_EQ(panel->ZoneCount(), 192u);
    TParadoxZone* extra = New<TParadoxZone>();
    try {
        extra->SetPanelId(10);
        ADD_FAILURE();
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: Attempt to add > 192 zones to a panel!");
    }
    // The zone that was turned away stays unlinked, so the test frees it itself.
    EXPECT_EQ(extra->Panel(), nullptr);
    TCustomSysObject::Free(extra);

    for (int i = 0; i < 8; ++i) New<TParadoxPartition>()->SetPanelId(10);
    TParadoxPartition* ninth = New<TParadoxPartition>();
    try {
        ninth->SetPanelId(10);
        ADD_FAILURE();
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: Attempt to add > 8 partitions to a panel!");
    }
    TCustomSysObject::Free(ninth);

    std::vector<TParadoxPanelItem*> items;
    // The panel takes these items and frees them with itself.
    for (int i = 0; i < 32; ++i) {
        auto* pgm = new TParadoxPanelItem(TParadoxPanelItem::Pgm, 10);
        panel->AddPGM(pgm);
        auto* door = new TParadoxPanelItem(TParadoxPanelItem::Door, 10);
        panel->AddDoor(door);
    }
    struct Case {
        std::function<void(TParadoxPanelItem*)> add;
        TParadoxPanelItem::Kind kind;
        int32_t panelId;
        const char* text;
    } cases[] = {
        {[&](TParadoxPanelItem* i) { panel->AddPGM(i); }, TParadoxPanelItem::Pgm, 10, "BUGCHECK: Attempt to add > 32 PGM-s to a panel!"},
        {[&](TParadoxPanelItem* i) { panel->AddDoor(i); }, TParadoxPanelItem::Door, 10, "BUGCHECK: Attempt to add > 32 doors to a panel!"},
        {[&](TParadoxPanelItem* i) { panel->AddPGM(i); }, TParadoxPanelItem::Pgm, 11, "BUGCHECK: Attempt to add other panel PGM!"},
        {[&](TParadoxPanelItem* i) { panel->AddDoor(i); }, TParadoxPanelItem::Door, 11, "BUGCHECK: Attempt to add other panel door!"},
    };
    for (const Case& c : cases) {
        // The panel refuses these items, so unique_ptr keeps them and frees them.
        auto item = std::make_unique<TParadoxPanelItem>(c.kind, c.panelId);
        try {
            c.add(item.get());
            ADD_FAILURE() << c.text;
        } catch (const EBugCheckError& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }
    auto other = TCustomSysObject::Create<TParadoxZone>();
    other->SetPanelId(11);
    // A zone or partition with another panel's id is refused even below the limit.
    EXPECT_THROW(panel->AddZone(other.get()), EBugCheckError);
    auto otherPartition = TCustomSysObject::Create<TParadoxPartition>();
    otherPartition->SetPanelId(11);
    EXPECT_THROW(panel->AddPartition(otherPartition.get()), EBugCheckError);
    EXPECT_EQ(panel->PgmCount(), 32u);
    EXPECT_EQ(panel->DoorCount(), 32u);
    // the panel frees every member it holds
}

TEST_F(ParadoxPanelTest, ZoneLoadedBeforeItsPanelIsLinkedWhenThePanelGetsItsId) {
    TParadoxZone* zone = New<TParadoxZone>();
    // Panel id 10 and number 3, all else zero. No panel has id 10 yet, so the zone is left
    // waiting.
    TBufferProtocol in(FromHex("0A 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 00 00 00 00 00"));
    zone->LoadConfig(in, in.GetSize());
    EXPECT_EQ(zone->PanelId(), 10);
    EXPECT_EQ(zone->Panel(), nullptr);

    auto panel = TCustomSysObject::Create<TParadoxPanel>();
    EXPECT_EQ(panel->ZoneCount(), 0u);
    // Giving the panel its id links the zones already registered with that panel id.
    panel->SetId(10);
    EXPECT_EQ(zone->Panel(), panel.get());
    EXPECT_TRUE(panel->HasZone(zone));

    // a second panel taking the id 10 later would not matter; moving the zone does
    auto second = TCustomSysObject::Create<TParadoxPanel>();
    second->SetId(20);
    // Changing the zone's panel id moves it from the old panel to the one now holding id 20.
    zone->SetPanelId(20);
    EXPECT_EQ(zone->Panel(), second.get());
    EXPECT_FALSE(panel->HasZone(zone));
    EXPECT_TRUE(second->HasZone(zone));

    // the panel changing its id drops the members that no longer match
    second->SetId(21);
    EXPECT_EQ(second->ZoneCount(), 0u);
    EXPECT_EQ(zone->Panel(), nullptr);
    second.reset();  // the zone is no longer its member and survives
    {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        EXPECT_EQ(r.zones.size(), 1u);
    }
    TCustomSysObject::Free(zone);
}

TEST_F(ParadoxPanelTest, PartitionLinksAndFreesOnlyItsZones) {
    auto panel = TCustomSysObject::Create<TParadoxPanel>();
    panel->SetId(10);
    // a has its id 20 before its zones are created, so they link to it at once.
    TParadoxPartition* a = New<TParadoxPartition>();
    a->SetId(20);
    a->SetPanelId(10);
    TParadoxPartition* b = New<TParadoxPartition>();
    b->SetPanelId(10);
    std::vector<TParadoxZone*> zonesA, zonesB;
    for (int i = 0; i < 3; ++i) {
        TParadoxZone* z = New<TParadoxZone>();
        z->SetPartitionId(20);
        z->SetPanelId(10);
        zonesA.push_back(z);
    }
    for (int i = 0; i < 2; ++i) {
        TParadoxZone* z = New<TParadoxZone>();
        z->SetPartitionId(21);  // b has no id yet
        z->SetPanelId(10);
        zonesB.push_back(z);
    }
    for (auto* z : zonesA) EXPECT_EQ(z->Partition(), a);
    for (auto* z : zonesB) EXPECT_EQ(z->Partition(), nullptr);
    // Setting an id links the zones already waiting for it, just as a panel's SetId does.
    b->SetId(21);  // the zones waiting for 21 find it
    for (auto* z : zonesB) EXPECT_EQ(z->Partition(), b);

    // a zone of a's id that is on no panel only loses its link
    TParadoxZone* loose = New<TParadoxZone>();
    loose->SetPartitionId(20);
    EXPECT_EQ(loose->Partition(), a);

    EXPECT_EQ(panel->ZoneCount(), 5u);
    // Freeing a frees its three zones with it: the panel drops from five zones to two. A zone on
    // no panel loses only its partition link.
    TCustomSysObject::Free(a);
    EXPECT_EQ(panel->ZoneCount(), 2u);
    EXPECT_EQ(panel->PartitionCount(), 1u);
    for (auto* z : zonesB) EXPECT_TRUE(panel->HasZone(z));
    EXPECT_EQ(loose->Partition(), nullptr);
    {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        EXPECT_EQ(r.zones.size(), 3u);  // b's two and the loose one
    }
    TCustomSysObject::Free(loose);
    panel.reset();  // frees b and its zones
}

TEST_F(ParadoxPanelTest, ClonesStayOutOfRegistriesAndPanels) {
    auto panel = TCustomSysObject::Create<TParadoxPanel>();
    panel->SetId(10);
    auto zone = TCustomSysObject::Create<TParadoxZone>();
    zone->SetPanelId(10);
    // The clone copies PanelId but is neither registered nor linked. Changing its panel id back
    // and forth leaves the panel's count alone.
    auto clone = TCustomSysObject::CreateClone<TParadoxZone>(zone.get());
    EXPECT_EQ(clone->PanelId(), 10);
    EXPECT_EQ(clone->Panel(), nullptr);
    EXPECT_EQ(panel->ZoneCount(), 1u);
    clone->SetPanelId(11);
    clone->SetPanelId(10);
    EXPECT_EQ(panel->ZoneCount(), 1u);
    {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        EXPECT_EQ(r.zones.size(), 1u);
    }
    // Destroying the registered zone takes it off the panel.
    zone.reset();
    EXPECT_EQ(panel->ZoneCount(), 0u);
}

TEST_F(ParadoxPanelTest, ResetStatusValues) {
    auto panel = TCustomSysObject::Create<TParadoxPanel>();
    // Status fields 1, string "x", 2, 3, 4, byte 5, 6, 7, 8: 28 bytes in the panel status layout.
    TBufferProtocol in(FromHex("01 00 00 00 01 00 00 00 78 02 00 00 00 03 00 00 00 04 00 00 00 05 06 00 00 00 07 08"));
    panel->LoadStatus(in, in.GetSize());
    // ResetStatus brings back the defaults: 0, empty, 100, 0. State5 keeps the loaded 4.
    panel->ResetStatus();
    EXPECT_EQ(panel->State1(), 0);
    EXPECT_EQ(panel->State2(), "");
    EXPECT_EQ(panel->State3(), 100);
    EXPECT_EQ(panel->State4(), 0);
    EXPECT_EQ(panel->State5(), 4);  // not part of the reset
    auto zone = TCustomSysObject::Create<TParadoxZone>();
    zone->SetZoneState(9);
    // A zone's reset clears its state to 0.
    zone->ResetStatus();
    EXPECT_EQ(zone->ZoneState(), 0);
}

}  // namespace
}  // namespace vorlak
