// The system object: fields, binary form, change and status notification,
// read-only, clone and local-status modes, rollback of a failed load.
#include <gtest/gtest.h>

#include <functional>

#include "Foundation/CodePage.h"
#include "Foundation/Common.h"
#include "ObjectTestSupport.h"

using namespace vorlak;
using namespace vorlak::testing;

namespace {

// A small concrete object: configuration [Int32 value], status [Int32 level].
class TTestObject : public TCustomSysObject {
public:
    // The type name reported by TypeName comes from here, as DefaultsAfterCreate checks.
    std::string ClassTypeName() const override { return "Test"; }
    int32_t Value() const { return value_; }
    int32_t Level() const { return level_; }
    // The early return for an equal value means neither notification nor the read-only check
    // happens, which the read-only script relies on.
    void SetValue(int32_t v) {
        if (v == value_) return;
        BeginChange();
        value_ = v;
        EndChange();
    }
    // Same pattern as SetValue, but bracketed as a status change, so listeners get the status
    // notifications instead of the change pair.
    void SetLevel(int32_t v) {
        if (v == level_) return;
        BeginStatusChange();
        level_ = v;
        EndStatusChange();
    }
    void SaveConfig(TBufferProtocol& b) override { b.WriteInteger(value_); }
    // size is ignored, so ShortConfigReaderIsRealignedToTheSection tests the loader's own
    // realignment after a reader that takes fewer bytes than the section holds.
    void LoadConfig(TBufferProtocol& b, int32_t size) override {
        ++loadConfigCalls;
        SetValue(b.ReadInteger());
    }
    bool HasConfig() const override { return true; }
    // Runs once at construction and again for each empty status section a load meets
    // (EmptyConfigSectionSkipsLoadConfig expects 2).
    void ResetStatus() override {
        ++resetStatusCalls;
        SetLevel(0);
    }
    void SaveStatus(TBufferProtocol& b) override { b.WriteInteger(level_); }
    // The status section is one Int32 level read through SetLevel, so a changed level is reported
    // as a status change.
    void LoadStatus(TBufferProtocol& b, int32_t size) override { SetLevel(b.ReadInteger()); }

    // Counter read by tests to see whether an empty configuration section skipped LoadConfig.
    int loadConfigCalls = 0;
    int resetStatusCalls = 0;

protected:
    friend class TCustomSysObject;
    TTestObject() = default;

private:
    int32_t value_ = 0;
    int32_t level_ = 0;
};

// Hand-written binary form of a TTestObject with the given parts.
std::string Form(int32_t id, const std::string& name, int32_t value, int32_t level, bool withStatus = true) {
    Bytes rest;
    // 00 01 00 is owner 0, enabled, extra flag off. 01 00 is a Null description and 01 04 are the
    // extra bytes, followed by the default display type name.
    rest.Str(name).Str("Test").Hex("00 01 00").Hex("01 00").Hex("01 04").Str(TCustomSysObject::DefaultDisplayTypeName());
    rest.I32(4).I32(value);
    // Each section is 4 bytes holding one Int32. Without a status, the zero length makes the load
    // reset the status.
    if (withStatus)
        rest.I32(4).I32(level);
    else
        rest.I32(0);
    return Bytes().I32(id).I32(int32_t(rest.size())).Raw(rest.str()).str();
}

// Unlike the helper in ObjectClassesTest, this one does not check for leftover bytes, because
// ShortConfigReaderIsRealignedToTheSection deliberately leaves one.
void LoadFrom(TCustomSysObject& o, const std::string& bytes) {
    TBufferProtocol b(bytes);
    o.LoadFromBuffer(b);
}

TEST(SysObject, DefaultsAfterCreate) {
    auto o = TCustomSysObject::Create<TTestObject>();
    EXPECT_EQ(o->Id(), 0);
    EXPECT_EQ(o->TypeName(), "Test");
    EXPECT_TRUE(o->Enabled());
    EXPECT_FALSE(o->ExtraFlag());
    EXPECT_TRUE(o->Description().IsEmpty());
    // Extra bytes 1, 2 and 3 default to 1, 4 and 4.
    EXPECT_EQ(o->ExtraByte1(), 1);
    EXPECT_EQ(o->ExtraByte2(), 4);
    EXPECT_EQ(o->ExtraByte3(), 4);
    // the default display type name in the code page's bytes (ž is 0xFE)
    EXPECT_EQ(o->DisplayTypeName(), std::string("Ne\xFEinomas objektas"));
    // While the display type name is the default text, GetDisplayTypeName shows the type name
    // instead.
    EXPECT_EQ(o->GetDisplayTypeName(), "Test");
    EXPECT_EQ(o->resetStatusCalls, 1);
    EXPECT_FALSE(o->ReadOnly());
    EXPECT_FALSE(o->Loaded());
}

TEST(SysObject, BinaryFormGoldenBytes) {
    auto o = TCustomSysObject::Create<TTestObject>();
    o->SetId(0x0102);
    o->SetName("AB");
    o->SetOwnerServiceID(9);
    o->SetExtraFlag(true);
    o->SetDescription(Variant("d"));
    // Extra byte 3 is changed to prove it does not appear in the golden bytes.
    o->SetExtraByte3(77);  // not part of the binary form
    o->SetValue(7);
    o->SetLevel(2);
    // Rest length 64 = 6 (name) + 8 (type) + 3 (owner, enabled, extra flag) + 7 (description) + 2
    // (extra bytes) + 22 (display name, 0x12 = 18 characters plus length) + 8 (configuration) + 8
    // (status).
    const std::string golden = Bytes()
                                   .Hex("02 01 00 00")  // id
                                   .Hex("40 00 00 00")  // rest length 64
                                   .Hex("02 00 00 00").Text("AB")
                                   .Hex("04 00 00 00").Text("Test")
                                   .Hex("09")     // owner
                                   .Hex("01")     // enabled
                                   .Hex("01")     // extra flag
                                   .Hex("00 01 01 00 00 00").Text("d")  // Variant 256, String "d"
                                   .Hex("01 04")  // extra bytes 1 and 2
                                   .Hex("12 00 00 00").Text("Ne").Hex("FE").Text("inomas objektas")
                                   .Hex("04 00 00 00 07 00 00 00")  // configuration
                                   .Hex("04 00 00 00 02 00 00 00")  // status
                                   .str();
    EXPECT_EQ(ToHex(Saved(*o)), ToHex(golden));

    auto back = TCustomSysObject::Create<TTestObject>();
    LoadFrom(*back, golden);
    EXPECT_EQ(back->Id(), 0x0102);
    EXPECT_EQ(back->Name(), "AB");
    EXPECT_EQ(back->OwnerServiceID(), 9);
    EXPECT_TRUE(back->ExtraFlag());
    EXPECT_EQ(back->Description().AsString(), "d");
    EXPECT_EQ(back->Value(), 7);
    EXPECT_EQ(back->Level(), 2);
    // After a load the object is marked loaded and config-loaded, with no load or update level
    // left open.
    EXPECT_TRUE(back->Loaded());
    EXPECT_TRUE(back->ConfigLoaded());
    EXPECT_FALSE(back->Loading());
    EXPECT_EQ(back->UpdateCount(), 0);
    EXPECT_EQ(ToHex(Saved(*back)), ToHex(golden));
}

// ---- notification scripts ------------------------------------------------------

struct Env {
    Recorder rec;  // outlives the list, whose destruction still notifies
    TSysObjectList list;
    TTestObject* obj;
    Env() {
        auto p = TCustomSysObject::Create<TTestObject>();
        p->SetId(5);
        p->SetName("start");
        p->SetDescription(Variant::Null());  // what every load gives for no description
        obj = p.get();
        list.Add(p.release());
        // Watch logs the object's change actions under its tag and WatchStatus logs its status
        // notifications as A.s. Watching the list adds the L entries.
        rec.Watch(*obj, "A");
        rec.WatchStatus(*obj, "A");
        rec.Watch(list);
    }
};

// One notification scenario: run acts on a fresh Env, and the joined log must equal expected.
struct Script {
    const char* name;
    std::function<void(Env&)> run;
    const char* expected;
};

const Script kScripts[] = {
    {"same value does nothing", [](Env& e) { e.obj->SetName("start"); }, ""},
    {"one change", [](Env& e) { e.obj->SetName("x"); }, "A:0 L.before:0 A:1 L.change:1"},
    {"newest handler first",
     [](Env& e) {
         // B is registered after A and is called before it.
         e.rec.Watch(*e.obj, "B");
         e.obj->SetName("x");
     },
     "B:0 A:0 L.before:0 B:1 A:1 L.change:1"},
    {"three changes in one update",
     [](Env& e) {
         e.obj->BeginUpdate();
         e.obj->SetName("x");
         e.obj->SetValue(5);
         e.obj->SetEnabled(false);
         // EndUpdate returns the number of changes made inside the update, here 3, while notifying
         // only once.
         EXPECT_EQ(e.obj->EndUpdate(), 3);
     },
     "A:0 L.before:0 A:1 L.change:1"},
    {"nested updates notify at the outermost end",
     [](Env& e) {
         e.obj->BeginUpdate();
         e.obj->BeginUpdate();
         e.obj->SetName("x");
         e.obj->EndUpdate();
         // The marker shows that before-change goes out at the first change inside the nested
         // update, and changed only at the outermost EndUpdate.
         e.rec.log.push_back("|");
         e.obj->EndUpdate();
     },
     "A:0 L.before:0 | A:1 L.change:1"},
    {"update without change is silent",
     [](Env& e) {
         e.obj->BeginUpdate();
         e.obj->SetName("start");
         EXPECT_EQ(e.obj->EndUpdate(), 0);
     },
     ""},
    {"cancelled update",
     [](Env& e) {
         e.obj->BeginUpdate();
         e.obj->SetName("x");
         // The before-change notification has already been sent at SetName, and cancelling
         // suppresses only the changed notification.
         e.obj->CancelUpdate();
     },
     "A:0 L.before:0"},
    {"status change", [](Env& e) { e.obj->SetLevel(3); }, "L.bstatus A.s:1 L.status"},
    {"status update notifies once",
     [](Env& e) {
         e.obj->BeginStatusUpdate();
         e.obj->SetLevel(1);
         e.obj->SetLevel(2);
         // EndStatusUpdate returns 2, one for each SetLevel, and the status is reported once.
         EXPECT_EQ(e.obj->EndStatusUpdate(), 2);
     },
     "L.bstatus A.s:1 L.status"},
    {"load of the same content is silent",
     [](Env& e) { LoadFrom(*e.obj, Saved(*e.obj)); },
     ""},
    {"load changing only the status", [](Env& e) { LoadFrom(*e.obj, Form(5, "start", 0, 4)); },
     "L.bstatus A.s:1 L.status"},
    {"load changing name and status gives only the change",
     [](Env& e) { LoadFrom(*e.obj, Form(5, "other", 0, 4)); }, "A:0 L.before:0 A:1 L.change:1"},
    {"empty status section resets the status",
     [](Env& e) {
         e.obj->SetLevel(3);
         e.rec.log.clear();
         // The level must be non-zero first, or the reset to 0 would not be a change.
         LoadFrom(*e.obj, Form(5, "start", 0, 0, false));
         EXPECT_EQ(e.obj->Level(), 0);
     },
     "L.bstatus A.s:1 L.status"},
    {"read-only refuses a change, a load still changes it",
     [](Env& e) {
         e.obj->SetReadOnly(true);
         try {
             e.obj->SetName("x");
             ADD_FAILURE() << "change accepted";
         } catch (const EBugCheckError& err) {
             EXPECT_STREQ(err.what(), "BUGCHECK: Object is readonly! Use clone for update!");
         }
         EXPECT_EQ(e.obj->Name(), "start");
         e.obj->SetName("start");  // equal value: no read-only check
         e.rec.log.push_back("|");
         // A load is allowed to change a read-only object, and it notifies as usual.
         LoadFrom(*e.obj, Form(5, "loaded", 0, 0));
         EXPECT_EQ(e.obj->Name(), "loaded");
     },
     "| A:0 L.before:0 A:1 L.change:1"},
    {"clone reports to the list, not its status",
     [](Env& e) {
         // The clone copies the content and points at the same list but is not added to it, so
         // ObjectCount stays 1. Setting the original read-only still leaves the clone writable.
         auto clone = TCustomSysObject::CreateClone<TTestObject>(e.obj);
         EXPECT_EQ(clone->Name(), "start");
         EXPECT_EQ(clone->List(), &e.list);
         e.rec.Watch(*clone, "C");
         e.obj->SetReadOnly(true);
         clone->SetName("c");
         clone->SetLevel(9);
         EXPECT_EQ(e.list.ObjectCount(), 1);
     },
     "C:0 L.before:0 C:1 L.change:1 L.bstatus C:5 C:6 C:2"},
    {"add and delete",
     [](Env& e) {
         auto p = TCustomSysObject::Create<TTestObject>();
         p->SetId(9);
         e.rec.Watch(*p, "P");
         TTestObject* raw = p.release();
         // Add and Delete each return 1. Adding gives actions 3 and 4, deleting gives 5 and 6, and
         // the freed object finally logs 2.
         EXPECT_EQ(e.list.Add(raw), 1);
         EXPECT_EQ(e.list.Delete(raw), 1);
         EXPECT_EQ(e.list.ObjectCount(), 1);
     },
     "P:3 L.before:3 P:4 L.change:4 P:5 L.before:5 P:6 L.change:6 P:2"},
    {"freeing an object takes it out of its list",
     [](Env& e) {
         // Free removes the object from its list before destroying it, with the same 5, 6, 2
         // sequence.
         TCustomSysObject::Free(e.obj);
         EXPECT_EQ(e.list.ObjectCount(), 0);
     },
     "A:5 L.before:5 A:6 L.change:6 A:2"},
    {"failed load rolls back without telling the list",
     [](Env& e) {
         // This first load marks the object loaded, so the next load keeps a backup to restore.
         LoadFrom(*e.obj, Saved(*e.obj));  // now loaded: later loads keep a backup
         std::string bad = Form(5, "broken", 0, 0);
         // Cutting 10 bytes removes the 8-byte status section and 2 bytes of the configuration
         // value, so the read fails partway through.
         bad.resize(bad.size() - 10);
         EXPECT_THROW(LoadFrom(*e.obj, bad), Exception);
         EXPECT_EQ(e.obj->Name(), "start");
         EXPECT_EQ(e.obj->UpdateCount(), 0);
         EXPECT_FALSE(e.obj->Loading());
         EXPECT_FALSE(e.obj->Restoring());
     },
     "A:0 L.before:0 A:1"},
    {"handler failing at the end of a load rolls back",
     [](Env& e) {
         LoadFrom(*e.obj, Saved(*e.obj));
         // The flag is shared so the handler throws only at the first changed notification,
         // letting the rollback's own notifications pass.
         auto fail = std::make_shared<bool>(true);
         e.obj->AddChangeHandler([&e, fail](TCustomSysObject*, TObjectAction a) {
             e.rec.log.push_back("B:" + std::to_string(a));
             if (a == oaChanged && *fail) {
                 *fail = false;
                 throw Exception("refused");
             }
         });
         EXPECT_THROW(LoadFrom(*e.obj, Form(5, "x", 0, 0)), Exception);
         EXPECT_EQ(e.obj->Name(), "start");
     },
     "B:0 A:0 L.before:0 B:1 B:0 A:0 B:1 A:1"},
    {"list silent while it loads, active after",
     [](Env& e) {
         // The change made from OnLoad reaches only the object's handler; the one made from
         // OnAfterLoad also reaches the list.
         e.list.OnLoad = [&e] { e.obj->SetName("during"); };
         e.list.OnAfterLoad = [&e] { e.obj->SetName("after"); };
         e.list.Load();
     },
     "A:0 A:1 A:0 L.before:0 A:1 L.change:1"},
};

class NotificationScripts : public ::testing::TestWithParam<Script> {};

TEST_P(NotificationScripts, GiveTheExpectedSequence) {
    const Script& s = GetParam();
    Env e;
    s.run(e);
    EXPECT_EQ(Join(e.rec.log), s.expected) << s.name;
}

INSTANTIATE_TEST_SUITE_P(SysObject, NotificationScripts, ::testing::ValuesIn(kScripts),
                         [](const ::testing::TestParamInfo<Script>& info) {
                             std::string n;
                             // Test names must be identifiers, so each character that is not
                             // alphanumeric becomes '_'.
                             for (const char* c = info.param.name; *c; ++c) n += std::isalnum(uint8_t(*c)) ? *c : '_';
                             return n;
                         });

// ---- sections and bad input ----------------------------------------------------

TEST(SysObject, EmptyConfigSectionSkipsLoadConfig) {
    auto o = TCustomSysObject::Create<TTestObject>();
    Bytes rest;
    // The configuration and status sections both have length 0, so LoadConfig is not called and
    // the status is reset.
    rest.Str("n").Str("Test").Hex("00 01 00 00 00 01 04").Str("d").I32(0).I32(0);
    LoadFrom(*o, Bytes().I32(1).I32(int32_t(rest.size())).Raw(rest.str()).str());
    EXPECT_EQ(o->loadConfigCalls, 0);
    EXPECT_FALSE(o->ConfigLoaded());
    EXPECT_EQ(o->resetStatusCalls, 2);  // construction and the empty status section
    EXPECT_EQ(o->Name(), "n");
}

TEST(SysObject, ShortConfigReaderIsRealignedToTheSection) {
    auto o = TCustomSysObject::Create<TTestObject>();
    Bytes rest;
    rest.Str("n").Str("Test").Hex("00 01 00 00 00 01 04").Str("d");
    // The configuration section says 8 bytes, but the reader takes only the first 4. The loader
    // must skip the EE bytes to reach the status section.
    rest.I32(8).I32(11).Hex("EE EE EE EE");  // the reader takes 4 of the 8 bytes
    rest.I32(4).I32(6);
    // The extra AA follows the object's declared length and must be left unread, which the
    // position check confirms.
    std::string bytes = Bytes().I32(1).I32(int32_t(rest.size())).Raw(rest.str()).Hex("AA").str();
    TBufferProtocol b(bytes);
    o->LoadFromBuffer(b);
    EXPECT_EQ(o->Value(), 11);
    EXPECT_EQ(o->Level(), 6);
    EXPECT_EQ(b.Position(), int32_t(bytes.size()) - 1);
}

TEST(SysObject, BadSectionLengthsAreReadErrors) {
    struct Case {
        const char* name;
        int32_t configLength;
        const char* message;
    } cases[] = {
        {"negative", -1, "Invalid section length: -1"},
        {"beyond the buffer", 1000, "Attempt to read beyond end of buffer!"},
        {"reader leaves its section", 2, "Attempt to read beyond end of buffer!"},
    };
    for (const auto& c : cases) {
        auto o = TCustomSysObject::Create<TTestObject>();
        Bytes rest;
        rest.Str("n").Str("Test").Hex("00 01 00 00 00 01 04").Str("d").I32(c.configLength).I32(3).I32(0);
        try {
            LoadFrom(*o, Bytes().I32(1).I32(int32_t(rest.size())).Raw(rest.str()).str());
            ADD_FAILURE() << c.name;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message) << c.name;
        }
        // a failed first load closes the update level it opened
        EXPECT_EQ(o->UpdateCount(), 0) << c.name;
        EXPECT_FALSE(o->Loading()) << c.name;
    }
}

TEST(SysObject, LocalStatusKeepsItsStatus) {
    auto o = TCustomSysObject::CreateLocalStatus<TTestObject>();
    o->SetLevel(8);
    // The received level 2 is ignored and the local level 8 kept, while the configuration value 1
    // is taken.
    LoadFrom(*o, Form(3, "n", 1, 2));
    EXPECT_EQ(o->Level(), 8);
    EXPECT_EQ(o->Value(), 1);
    // and writes its own
    auto back = TCustomSysObject::Create<TTestObject>();
    LoadFrom(*back, Saved(*o));
    EXPECT_EQ(back->Level(), 8);
}

TEST(SysObject, LocalStatusObjectRollsBackItsFirstLoad) {
    auto o = TCustomSysObject::CreateLocalStatus<TTestObject>();
    o->SetName("before");
    std::string bad = Form(3, "after", 1, 2);
    // Cutting 12 bytes removes the status section and the 4-byte configuration value. The
    // local-status object restores both name and id after this failed first load.
    bad.resize(bad.size() - 12);
    EXPECT_THROW(LoadFrom(*o, bad), Exception);
    EXPECT_EQ(o->Name(), "before");
    EXPECT_EQ(o->Id(), 0);
}

TEST(SysObject, FailedFirstLoadWithoutBackupKeepsPartialContent) {
    auto o = TCustomSysObject::Create<TTestObject>();
    std::string bad = Form(3, "after", 1, 2);
    // The same cut on an ordinary object leaves the fields read before the failure, and the object
    // is still not marked loaded.
    bad.resize(bad.size() - 12);
    EXPECT_THROW(LoadFrom(*o, bad), Exception);
    EXPECT_EQ(o->Name(), "after");
    EXPECT_FALSE(o->Loaded());
}

TEST(SysObject, CreateReadOnlyAndAssign) {
    Recorder rec;  // outlives the objects, whose destruction it hears
    auto ro = TCustomSysObject::CreateReadOnly<TTestObject>();
    EXPECT_TRUE(ro->ReadOnly());
    EXPECT_TRUE(ro->CreatedReadOnly());
    // A created-read-only object refuses a direct change, but Assign copies all fields into it
    // below with one notification pair.
    EXPECT_THROW(ro->SetValue(1), EBugCheckError);
    auto src = TCustomSysObject::Create<TTestObject>();
    src->SetId(4);
    src->SetName("copy");
    src->SetValue(12);
    src->SetLevel(3);
    rec.Watch(*ro, "R");
    ro->Assign(*src);
    EXPECT_EQ(ro->Id(), 4);
    EXPECT_EQ(ro->Name(), "copy");
    EXPECT_EQ(ro->Value(), 12);
    EXPECT_EQ(ro->Level(), 3);
    EXPECT_EQ(Join(rec.log), "R:0 R:1");
}

TEST(SysObject, DestructionErrorsNeverLeaveADestructor) {
    int destroyed = 0;
    // Throws on every destroy notification, to show that each path to destruction still finishes
    // it.
    auto throwing = [&destroyed](TCustomSysObject*, TObjectAction a) {
        if (a == oaDestroy) {
            ++destroyed;
            throw Exception("handler failed");
        }
    };
    {
        auto o = TCustomSysObject::Create<TTestObject>();
        o->AddChangeHandler(throwing);
    }  // the deleter drops the error
    EXPECT_EQ(destroyed, 1);

    auto o = TCustomSysObject::Create<TTestObject>();
    o->AddChangeHandler(throwing);
    // Free finishes the destruction, then passes the error on
    EXPECT_THROW(TCustomSysObject::Free(o.release()), Exception);
    EXPECT_EQ(destroyed, 2);

    // the list's destructor frees its objects whatever their handlers do
    {
        TSysObjectList list;
        for (int id = 1; id <= 3; ++id) {
            auto p = TCustomSysObject::Create<TTestObject>();
            p->SetId(id);
            p->AddChangeHandler(throwing);
            list.Add(p.release());
        }
    }
    // Two single objects and three list members give 5 destroy notifications in all.
    EXPECT_EQ(destroyed, 5);
}

}  // namespace
