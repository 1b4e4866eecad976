// Node and controller objects: their sections against bytes written by hand,
// the validation of their setters, and the links between nodes and controllers.
#include "OwCommon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Foundation/Common.h"
#include "testutil/HexBytes.h"

namespace vorlak {
namespace {

using testutil::Hex;

// Saves the configuration section into a fresh 64-byte buffer and returns the written bytes as hex
// text. Tests then compare whole sections against byte strings written by hand.
std::string Config(TCustomSysObject& o) {
    TBufferProtocol b(64);
    o.SaveConfig(b);
    return Hex(b.View());
}
// Same as Config, but for the status section.
std::string Status(TCustomSysObject& o) {
    TBufferProtocol b(64);
    o.SaveStatus(b);
    return Hex(b.View());
}

class OwObjects : public ::testing::Test {
protected:
    // Status changes go into a shared queue, so it is drained before and after each test.
    // Otherwise ids queued by one test would show up in another test's TakeQueuedStatus check.
    void SetUp() override { TakeQueuedStatus(); }
    void TearDown() override { TakeQueuedStatus(); }
};

TEST_F(OwObjects, DefaultNodeSections) {
    auto n = TCustomSysObject::Create<TOwNode>();
    EXPECT_EQ(n->TypeName(), "Node");
    EXPECT_EQ(n->OwnerServiceID(), 9);
    EXPECT_TRUE(n->Enabled());
    EXPECT_EQ(n->DisplayTypeName(), "Node");
    EXPECT_TRUE(n->HasConfig());
    // ControllerId 0, Rom 16 x "0", Null, Null, False, 5, 0, "", 0.0, "", Null
    EXPECT_EQ(Config(*n),
              "00 00 00 00 10 00 00 00 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 01 00 01 00 00 05 00 00 "
              "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00");
    // The default status is flag byte 00 followed by a Null variant. Each variant is a 16-bit type
    // code then its payload, so Null is 01 00 with nothing after it.
    EXPECT_EQ(Status(*n), "00 01 00");
    n->SetStatus(3, Variant(21.5));
    // Flags 03, then type code 05 00 and the eight little-endian bytes of the double 21.5
    // (0x4035800000000000).
    EXPECT_EQ(Status(*n), "03 05 00 00 00 00 00 00 80 35 40");
}

TEST_F(OwObjects, FilledNodeConfig) {
    auto n = TCustomSysObject::Create<TOwNode>();
    n->SetControllerId(0x102);
    n->SetRom("286EE321000000C5");
    n->SetValueMin(Variant(-5.5));
    n->SetAlarm(true);
    n->SetPollingInterval(10);
    n->SetLogMode(3);
    n->SetUnit("C");
    n->SetThreshold(0.5);
    n->SetLogSchedule("*/5");
    n->SetTriggerLimit(Variant(int32_t(60)));
    // Controller id 0x102 appears as 02 01 00 00. Value min -5.5 is type 05 with C016000000000000
    // reversed. Polling 10 is the word 0A 00 and threshold 0.5 ends in E0 3F. The trigger limit is
    // type 03 with the Int32 3C 00 00 00.
    EXPECT_EQ(Config(*n),
              "02 01 00 00 10 00 00 00 32 38 36 45 45 33 32 31 30 30 30 30 30 30 43 35 05 00 00 00 00 00 00 00 "
              "16 C0 01 00 01 0A 00 03 01 00 00 00 43 00 00 00 00 00 00 E0 3F 03 00 00 00 2A 2F 35 03 00 3C 00 "
              "00 00");
    // read back into a fresh node through the setters
    TBufferProtocol b(64);
    n->SaveConfig(b);
    // Rewinds the buffer so LoadConfig reads from the first byte, taking the whole written size as
    // the section length.
    b.SetPosition(0);
    auto m = TCustomSysObject::Create<TOwNode>();
    m->LoadConfig(b, b.GetSize());
    // Equal bytes show that every field written by SaveConfig is read back into the same slot.
    EXPECT_EQ(Config(*m), Config(*n));
}

TEST_F(OwObjects, ControllerSections) {
    auto c = TCustomSysObject::Create<TOwController>();
    EXPECT_EQ(c->TypeName(), "Controller");
    EXPECT_EQ(c->DisplayTypeName(), "Controller");
    EXPECT_FALSE(c->Enabled());
    EXPECT_EQ(c->OwnerServiceID(), 9);
    // 0, "1", "7gasp", False, "", 15
    EXPECT_EQ(Config(*c), "00 00 00 00 01 00 00 00 31 05 00 00 00 37 67 61 73 70 00 00 00 00 00 0F");
    EXPECT_EQ(Status(*c), "00 00 00 00 00 00 00 00");
    c->SetComType(1);
    c->SetComAddress("h:1");
    c->SetComPassword("");
    c->SetEncryption(true);
    c->SetEncryptionKey("AB");
    c->SetComTimeout(20);
    // Same field order: com type 1, the 3-byte address, an empty password, encryption true as 01,
    // key "AB" as 02 00 00 00 41 42, and timeout 20 as 14.
    EXPECT_EQ(Config(*c), "01 00 00 00 03 00 00 00 68 3A 31 00 00 00 00 01 02 00 00 00 41 42 14");
    c->SetStatus(5, "ok");
    // Status is a 32-bit code (5) followed by a length-prefixed text ("ok").
    EXPECT_EQ(Status(*c), "05 00 00 00 02 00 00 00 6F 6B");
}

TEST_F(OwObjects, SettersRefuseBadValuesAndKeepTheOldOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // From these cases: a ROM of 16 characters of any content is accepted. Value limits accept
    // only floating types or Null. The trigger limit accepts integer types from 1 to 1440, Word
    // included.
    struct Case {
        const char* what;
        std::function<void(TOwNode&)> set;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"rom 15", [](TOwNode& n) { n.SetRom("286EE321000000C"); }, "Invalid rom length"},
        {"rom 17", [](TOwNode& n) { n.SetRom("286EE321000000C55"); }, "Invalid rom length"},
        {"rom 16 of anything", [](TOwNode& n) { n.SetRom("zzzzzzzzzzzzzzzz"); }, nullptr},
        {"min integer 3", [](TOwNode& n) { n.SetValueMin(Variant(int32_t(3))); }, "Invalid value limit - \"3\""},
        {"max string", [](TOwNode& n) { n.SetValueMax(Variant("x")); }, "Invalid value limit - \"x\""},
        {"min NaN", [nan](TOwNode& n) { n.SetValueMin(Variant(nan)); }, "Invalid value limit - \"nan\""},
        {"min 3.0", [](TOwNode& n) { n.SetValueMin(Variant(3.0)); }, nullptr},
        {"max single", [](TOwNode& n) { n.SetValueMax(Variant::OfFloat(varSingle, 2.5)); }, nullptr},
        {"min Null", [](TOwNode& n) { n.SetValueMin(Variant::Null()); }, nullptr},
        {"limit 1", [](TOwNode& n) { n.SetTriggerLimit(Variant(int32_t(1))); }, nullptr},
        {"limit 1440 word", [](TOwNode& n) { n.SetTriggerLimit(Variant::Word(1440)); }, nullptr},
        {"limit 0", [](TOwNode& n) { n.SetTriggerLimit(Variant(int32_t(0))); },
         "Invalid out-of-bounds read limit - \"0\""},
        {"limit 1441", [](TOwNode& n) { n.SetTriggerLimit(Variant(int32_t(1441))); },
         "Invalid out-of-bounds read limit - \"1441\""},
        {"limit 2.5", [](TOwNode& n) { n.SetTriggerLimit(Variant(2.5)); },
         "Invalid out-of-bounds read limit - \"2.5\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int changes = 0;  // outlives the node, whose destruction is also reported
        auto n = TCustomSysObject::Create<TOwNode>();
        // Counts only oaChanged actions (the bool adds 0 or 1), so a refused setter must neither
        // alter the bytes nor report a change.
        n->AddChangeHandler([&](TCustomSysObject*, TObjectAction a) { changes += a == oaChanged; });
        std::string before = Config(*n);
        if (c.error) {
            try {
                c.set(*n);
                // Reached only when the setter did not throw.
                ADD_FAILURE() << "accepted";
            } catch (const EDisplayError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            EXPECT_EQ(Config(*n), before);
            EXPECT_EQ(changes, 0);
        } else {
            // Accepted cases check only that no exception escapes, not the stored value.
            EXPECT_NO_THROW(c.set(*n));
        }
    }
}

TEST_F(OwObjects, NodesFollowTheirControllerId) {
    // A node made before its controller is attached when the controller's id is set.
    auto early = TCustomSysObject::Create<TOwNode>();
    early->SetControllerId(5);
    // No controller with id 5 exists yet, so the node holds only the id.
    EXPECT_EQ(early->Controller(), nullptr);
    auto c5 = TCustomSysObject::Create<TOwController>();
    // Giving the controller its id attaches every waiting node that names it.
    c5->SetId(5);
    EXPECT_EQ(early->Controller(), c5.get());
    auto c6 = TCustomSysObject::Create<TOwController>();
    c6->SetId(6);

    // A moved node leaves the old list.
    early->SetControllerId(6);
    EXPECT_EQ(early->Controller(), c6.get());
    // NodesCopy returns the controller's node pointers by value, so the check does not hold the
    // list.
    EXPECT_TRUE(c5->NodesCopy().empty());
    EXPECT_EQ(c6->NodesCopy(), std::vector<TOwNode*>{early.get()});

    // A clone names its controller but is on no list.
    auto clone = TCustomSysObject::CreateClone<TOwNode>(early.get());
    // Still one node, so creating the clone did not add it to c6.
    EXPECT_EQ(c6->NodesCopy().size(), 1u);
    clone.reset();

    // A node of another controller is refused with the bug-check text.
    auto other = TCustomSysObject::Create<TOwNode>();
    other->SetControllerId(9);
    try {
        // Other names controller 9 while c6 has id 6, so AddNode throws a bug-check error instead
        // of taking it over.
        c6->AddNode(other.get());
        ADD_FAILURE();
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: Attempt to add node already assinged to another controller!");
    }

    // A freed node leaves its controller's list.
    early.reset();
    EXPECT_TRUE(c6->NodesCopy().empty());
}

TEST_F(OwObjects, ControllerOutsideAnyListLeavesItsNodesAlive) {
    TSysObjectList list;
    // The node is released from its smart pointer because list.Add takes it, and its lifetime then
    // ends through the list.
    auto* node = TCustomSysObject::Create<TOwNode>().release();
    node->SetId(20);
    node->SetControllerId(3);
    list.Add(node);
    {
        // e.g. a controller whose add failed: it never entered the list
        auto c = TCustomSysObject::Create<TOwController>();
        c->SetId(3);
        // A controller that never entered the list still links the node with a matching controller
        // id.
        EXPECT_EQ(node->Controller(), c.get());
    }
    TCustomSysObject* found = nullptr;
    ASSERT_TRUE(list.FindById(20, found));
    // Destroying the unlisted controller unlinked the node but left it in the list.
    EXPECT_EQ(node->Controller(), nullptr);

    // A listed controller that is deleted takes its nodes with it.
    auto* c = TCustomSysObject::Create<TOwController>().release();
    c->SetId(3);
    list.Add(c);
    EXPECT_EQ(node->Controller(), c);
    // After Delete, node must not be touched. The check goes by id only.
    list.Delete(c);
    EXPECT_FALSE(list.FindById(20, found));
}

TEST_F(OwObjects, LostAdapterClearsValidBitOfEveryNode) {
    auto c = TCustomSysObject::Create<TOwController>();
    c->SetId(1);
    auto a = TCustomSysObject::Create<TOwNode>();
    auto b = TCustomSysObject::Create<TOwNode>();
    a->SetControllerId(1);
    b->SetControllerId(1);
    a->SetStatus(3, Variant(1.0));
    b->SetStatus(1, Variant::Null());
    // Flag values 3 and 1 mean the valid bit is worth 2. Both nodes start linked to controller 1.
    c->SetStatus(csEnabled | csChannelOpen | csDetected, "");
    EXPECT_EQ(a->StatusFlags(), 3);
    // Dropping csDetected while the channel stays open clears the valid bit: node a goes 3 to 1,
    // and b, already 1, stays 1.
    c->SetStatus(csEnabled | csChannelOpen, "");
    EXPECT_EQ(a->StatusFlags(), 1);
    EXPECT_EQ(b->StatusFlags(), 1);
    EXPECT_EQ(a->Value().AsDouble(), 1.0);  // the last value stays
}

TEST_F(OwObjects, StatusChangesAreQueuedForTheServiceThread) {
    TSysObjectList list;
    int delivered = 0;
    list.OnStatusChange = [&](TCustomSysObject*) { ++delivered; };
    auto* n = TCustomSysObject::Create<TOwNode>().release();
    n->SetId(44);
    list.Add(n);
    // 3 to 1 is the second change. The third call repeats status and value, so nothing is queued
    // for it.
    n->SetStatus(3, Variant(2.0));
    n->SetStatus(1, Variant(2.0));
    n->SetStatus(1, Variant(2.0));  // no change
    // The handler is not called from SetStatus; changes wait in the queue for the service thread.
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(TakeQueuedStatus(), std::vector<int32_t>{44});  // once, though it changed twice
    // A second take is empty, so taking drains the queue.
    EXPECT_TRUE(TakeQueuedStatus().empty());
}

TEST_F(OwObjects, RomTextToBytes) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"28-6E-E3-21-00-00-00-C5", {0x28, 0x6E, 0xE3, 0x21, 0x00, 0x00, 0x00, 0xC5}},
        {"286EE321000000C5", {0x28, 0x6E, 0xE3, 0x21, 0x00, 0x00, 0x00, 0xC5}},
        {"28 6e-e3 21", {0x28, 0x6E, 0xE3, 0x21}},
        {"ZZ11", {0x00, 0x11}},
        {"", {}},
        {"2", {}},
        {"123", {0x12}},
        {"2-8-", {0x28}},
        {"1Z", {0x00}},
    };
    for (const auto& c : cases) EXPECT_EQ(RomTextToBytes(c.text), c.bytes) << c.text;
}

TEST_F(OwObjects, DeleteOrphanNodesKeepsLinkedAndIncompleteReadOnlyNodes) {
    TSysObjectList list;
    auto* c = TCustomSysObject::Create<TOwController>().release();
    c->SetId(1);
    list.Add(c);
    auto* linked = TCustomSysObject::Create<TOwNode>().release();
    linked->SetId(10);
    linked->SetControllerId(1);
    list.Add(linked);
    auto* orphan = TCustomSysObject::Create<TOwNode>().release();
    orphan->SetId(11);
    orphan->SetControllerId(2);
    list.Add(orphan);
    // a read-only node whose form came without its configuration: not complete yet
    auto* waiting = TCustomSysObject::CreateReadOnly<TOwNode>().release();
    TBufferProtocol form(64);
    form.WriteInteger(12);
    // BeginLength returns where a length goes, and EndLength fills it in once the fields are
    // written.
    int32_t rest = form.BeginLength();
    form.WriteString("");
    form.WriteString("Node");
    form.WriteByte(9);
    form.WriteBoolean(true);
    form.WriteBoolean(false);
    form.WriteVariant(Variant::Null());
    form.WriteByte(1);
    form.WriteByte(4);
    form.WriteString("");
    form.WriteInteger(0);
    form.WriteInteger(0);
    form.EndLength(rest);
    form.SetPosition(0);
    waiting->LoadFromBuffer(form);
    ASSERT_FALSE(waiting->IsComplete());
    list.Add(waiting);
    // DeleteOrphanNodes is called with the list lock held.
    std::lock_guard<TDebugCriticalSection> g(list.ListLock());
    DeleteOrphanNodes(list);
    TCustomSysObject* o = nullptr;
    EXPECT_TRUE(list.FindById(10, o));
    // Node 11 names controller 2, which is not in the list, so it is deleted. Node 10 names listed
    // controller 1 and stays.
    EXPECT_FALSE(list.FindById(11, o));
    // Node 12 has no controller either, but it is kept because it is not complete.
    EXPECT_TRUE(list.FindById(12, o));
}

TEST_F(OwObjects, RefusedSectionLeavesALoadedObjectAsItWas) {
    auto n = TCustomSysObject::CreateLocalStatus<TOwNode>();
    n->SetId(3);
    n->SetRom("286EE321000000C5");
    TBufferProtocol good(128);
    // The node saves and reloads itself, so it has been through one load before the refused one.
    n->SaveToBuffer(good);
    good.SetPosition(0);
    n->LoadFromBuffer(good);
    TBufferProtocol before(128);
    n->SaveToBuffer(before);

    auto src = TCustomSysObject::Create<TOwNode>();
    src->SetId(3);
    src->SetPollingInterval(60);
    src->SetTriggerLimit(Variant(int32_t(5)));
    TBufferProtocol bad(128);
    src->SaveToBuffer(bad);
    // the trigger limit's Int32 value 5 becomes 5000: refused
    std::string bytes = bad.Bytes();
    // rfind takes the last run of type code 03 00 followed by the Int32 5. That is the trigger
    // limit written by src, not an earlier equal run of bytes.
    size_t at = bytes.rfind(std::string("\x03\x00\x05\x00\x00\x00", 6));
    ASSERT_NE(at, std::string::npos);
    bytes[at + 2] = char(0x88);
    // The low bytes become 88 13, i.e. 0x1388 = 5000, which is above the accepted 1440.
    bytes[at + 3] = char(0x13);
    TBufferProtocol refused(bytes);
    EXPECT_THROW(n->LoadFromBuffer(refused), EDisplayError);
    TBufferProtocol after(128);
    n->SaveToBuffer(after);
    // Polling 60 sits before the trigger limit in the section, yet it did not stick either. A
    // refused load applies no field at all.
    EXPECT_EQ(Hex(after.View()), Hex(before.View()));
}

}  // namespace
}  // namespace vorlak
