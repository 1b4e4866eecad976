// Service object, general object, area and department: their sections byte
// for byte and their change rules.
#include <gtest/gtest.h>

#include "Foundation/CodePage.h"
#include "Foundation/CoreCommon.h"
#include "ObjectTestSupport.h"

using namespace vorlak;
using namespace vorlak::testing;

namespace {

// Loads one binary form into o and then requires the buffer to be fully consumed. A reader that
// stops short, or a form with trailing bytes, therefore fails the test even when the load itself
// succeeds.
void LoadFrom(TCustomSysObject& o, const std::string& bytes) {
    TBufferProtocol b(bytes);
    o.LoadFromBuffer(b);
    EXPECT_EQ(b.Remaining(), 0);
}

// The common part of a hand-written form: [id][rest][fields...][config][status].
std::string Form(int32_t id, const std::string& name, const std::string& type, uint8_t owner,
                 const std::string& description, const std::string& display, const std::string& config,
                 const std::string& status) {
    // After the owner byte, 01 00 sets enabled on and the extra flag off. The description is
    // appended raw because callers pass its already encoded variant form. 01 04 are extra bytes 1
    // and 2, and Str adds an Int32 length before the display name.
    Bytes rest;
    rest.Str(name).Str(type).Raw(std::string(1, char(owner))).Hex("01 00").Raw(description).Hex("01 04").Str(display);
    // Configuration and status are each prefixed with their Int32 length. An empty string
    // therefore gives 00 00 00 00, which loads as an empty section.
    rest.I32(int32_t(config.size())).Raw(config).I32(int32_t(status.size())).Raw(status);
    // The second Int32 is the length of everything after the two header fields, so it has to be
    // measured after rest is complete.
    return Bytes().I32(id).I32(int32_t(rest.size())).Raw(rest.str()).str();
}
// The two-byte encoded form of a Null description, the one the golden bytes label 01 00.
const std::string kNull = std::string("\x01\x00", 2);

// ---- TSysService -------------------------------------------------------------------

// A service object that keeps its service configuration when written (as a
// service's own object does) and counts the loads of it.
class TKeepingService : public TSysService {
public:
    // Leaving this empty keeps ServiceConfig intact after a save. For a plain TSysService the
    // buffer is empty after saving, as the size check in GoldenBytes shows.
    void ClearServiceConfig() override {}
    // Counts calls of the load hook. ServiceConfigurationChangeRules shows that it runs for a
    // received non-empty block that differs from the kept one, and not for an equal or an empty
    // block.
    void ServiceConfigLoaded() override { ++loaded; }
    int loaded = 0;

protected:
    // The constructor is protected and TCustomSysObject is a friend, so instances are made only
    // through TCustomSysObject::Create.
    friend class TCustomSysObject;
    TKeepingService() = default;
};

// Builds the service's configuration section. With an empty serviceConfig it is 4 + 8 + 5 + 8 + 4
// = 29 bytes, the length the golden form declares, because Str writes a 4-byte length even for an
// empty block.
std::string ServiceConfigSection(const std::string& serviceConfig) {
    return Bytes()
        .Hex("01 00 02 00")                 // version 1.2
        .Hex("00 00 00 00 00 00 04 40")     // build date 2.5
        .Hex("01 00 00 00").Text("i")       // info text
        .Hex("00 00 00 00 00 00 00 00")     // info time 0
        .Str(serviceConfig)
        .str();
}

TEST(SysService, GoldenBytes) {
    auto s = TCustomSysObject::Create<TSysService>();
    EXPECT_EQ(s->DisplayTypeName(), "Servisas");
    EXPECT_EQ(s->TypeName(), "Service");
    s->SetId(8);
    s->SetName("PA");
    s->SetOwnerServiceID(8);
    s->SetDescription(Variant::Null());
    s->SetVersionMajor(1);
    s->SetVersionMinor(2);
    s->SetBuildDate(2.5);
    s->SetInfoText("i");
    s->SetOnline(true);
    s->SetStatus(Ansi("prisijungta"), ssConnected, "");
    // These bytes do not appear in the golden form: a plain service writes an empty service
    // configuration.
    s->ServiceConfig().WriteBytes("XY");
    // Rest length 94 = 6 (name) + 11 (type) + 3 (flags) + 2 (description) + 2 (extra bytes) + 12
    // (display name) + 33 (configuration with its length) + 25 (status with its length).
    const std::string golden = Bytes()
                                   .Hex("08 00 00 00")
                                   .Hex("5E 00 00 00")  // rest length 94
                                   .Hex("02 00 00 00").Text("PA")
                                   .Hex("07 00 00 00").Text("Service")
                                   .Hex("08 01 00")     // owner, enabled, extra flag
                                   .Hex("01 00")        // Null description
                                   .Hex("01 04")
                                   .Hex("08 00 00 00").Text("Servisas")
                                   .Hex("1D 00 00 00")  // configuration: 29 bytes
                                   .Hex("01 00 02 00 00 00 00 00 00 00 04 40 01 00 00 00").Text("i")
                                   .Hex("00 00 00 00 00 00 00 00")
                                   .Hex("00 00 00 00")  // a plain service writes no service configuration
                                   .Hex("15 00 00 00")  // status: 21 bytes
                                   .Hex("01 02 0B 00 00 00").Text("prisijungta").Hex("00 00 00 00")
                                   .str();
    // Comparing hex strings makes a mismatch print readable bytes instead of raw characters.
    EXPECT_EQ(ToHex(Saved(*s)), ToHex(golden));
    EXPECT_EQ(s->ServiceConfig().GetSize(), 0);

    auto back = TCustomSysObject::Create<TSysService>();
    // Reading the golden bytes back and saving again (the last check) proves that loading and
    // saving are exact inverses for this form.
    LoadFrom(*back, golden);
    EXPECT_EQ(back->VersionMajor(), 1);
    EXPECT_EQ(back->VersionMinor(), 2);
    EXPECT_EQ(back->BuildDate(), 2.5);
    EXPECT_EQ(back->InfoText(), "i");
    EXPECT_TRUE(back->Online());
    EXPECT_EQ(back->State(), ssConnected);
    EXPECT_EQ(back->StatusText(), "prisijungta");
    EXPECT_EQ(ToHex(Saved(*back)), ToHex(golden));
}

TEST(SysService, KeptServiceConfigurationTravels) {
    // Only the keeping subclass carries its service block through a save and load. The search
    // below looks for the Int32 length 2 followed by XY.
    auto s = TCustomSysObject::Create<TKeepingService>();
    s->SetId(9);
    s->ServiceConfig().WriteBytes("XY");
    std::string saved = Saved(*s);
    EXPECT_NE(saved.find(std::string("\x02\x00\x00\x00XY", 6)), std::string::npos);
    auto back = TCustomSysObject::Create<TKeepingService>();
    LoadFrom(*back, saved);
    EXPECT_EQ(back->ServiceConfig().Bytes(), "XY");
    // One load of a non-empty block gives exactly one call of the hook.
    EXPECT_EQ(back->loaded, 1);
}

// Every field except the service block is fixed. The status section is empty, so each load also
// resets the status.
std::string ServiceForm(const std::string& serviceConfig) {
    return Form(8, "PA", "Service", 8, kNull, "Servisas", ServiceConfigSection(serviceConfig), "");
}

TEST(SysService, ServiceConfigurationChangeRules) {
    Recorder rec;
    auto keep = TCustomSysObject::Create<TKeepingService>();
    LoadFrom(*keep, ServiceForm("XY"));
    EXPECT_EQ(keep->loaded, 1);
    // Watching starts after the first load, so the log holds only what the following loads cause.
    rec.Watch(*keep, "K");
    // the same block again: no change, no load hook
    LoadFrom(*keep, ServiceForm("XY"));
    EXPECT_EQ(Join(rec.log), "");
    EXPECT_EQ(keep->loaded, 1);
    // an empty block over a full one: a change, but no load hook
    LoadFrom(*keep, ServiceForm(""));
    EXPECT_EQ(Join(rec.log), "K:0 K:1");
    EXPECT_EQ(keep->loaded, 1);

    // a plain service empties its block while the backup is written, so the
    // same block received again counts as a change
    rec.log.clear();
    // A fresh plain service loads the block once before watching, so the reload below is compared
    // with a block that its own backup write has emptied.
    auto plain = TCustomSysObject::Create<TSysService>();
    LoadFrom(*plain, ServiceForm("XY"));
    EXPECT_EQ(plain->ServiceConfig().Bytes(), "XY");
    rec.Watch(*plain, "P");
    LoadFrom(*plain, ServiceForm("XY"));
    EXPECT_EQ(Join(rec.log), "P:0 P:1");
}

// rec is declared first so that it is destroyed after list, whose destruction still notifies it.
// The list owns the service, and s is only a borrowed pointer.
struct ServiceEnv {
    Recorder rec;
    TSysObjectList list;
    TSysService* s;
    ServiceEnv() {
        auto p = TCustomSysObject::Create<TSysService>();
        p->SetId(3);
        s = p.get();
        list.Add(p.release());
        rec.Watch(list);
        rec.WatchStatus(*s, "S");
    }
};

TEST(SysService, StatusNotifications) {
    {
        ServiceEnv e;
        EXPECT_FALSE(e.s->Online());
        EXPECT_EQ(e.s->State(), ssNotConnected);
        EXPECT_EQ(e.s->StatusText(), "neprisijungta");
        // Putting the service online and connected first gives SetOnline(false) something to
        // reset.
        e.s->SetOnline(true);
        e.s->SetStatus(Ansi("prisijungta"), ssConnected, "detail");
        e.rec.log.clear();
        e.s->SetOnline(false);
        EXPECT_EQ(e.s->State(), ssNotConnected);
        EXPECT_EQ(e.s->StatusText(), "neprisijungta");
        EXPECT_EQ(e.s->StatusDetail(), "");
        // Going offline resets the state, the text and the detail with a single status
        // notification, and no configuration change is reported.
        EXPECT_EQ(Join(e.rec.log), "L.bstatus S.s:1 L.status");
    }
    {
        ServiceEnv e;
        // Setting the current text, state and detail again is not a change and sends nothing.
        e.s->SetStatus(e.s->StatusText(), e.s->State(), e.s->StatusDetail());
        EXPECT_EQ(Join(e.rec.log), "");
        e.s->SetStatus(Ansi("duomenų bazės klaida"), ssError, "x");
        EXPECT_EQ(Join(e.rec.log), "L.bstatus S.s:1 L.status");
        // StatusText keeps the Ansi-converted code-page bytes, not the UTF-8 source text.
        EXPECT_EQ(e.s->StatusText(), "duomen\xF8 baz\xEBs klaida");
        e.rec.log.clear();
        // Only the state differs here, and that alone is enough for one status notification.
        e.s->SetStatus(e.s->StatusText(), ssFault, "x");
        EXPECT_EQ(Join(e.rec.log), "L.bstatus S.s:1 L.status");
    }
    {
        // info text and time are status changes although they travel with the configuration
        ServiceEnv e;
        e.s->SetInfoText("t");
        EXPECT_EQ(Join(e.rec.log), "L.bstatus S.s:1 L.status");
    }
}

TEST(SysService, OnlineRules) {
    auto core = TCustomSysObject::Create<TSysService>();
    // Id 0 counts as online without any status, while any other id follows the status, which
    // starts as not connected.
    EXPECT_TRUE(core->IsOnline());  // id 0: the core
    core->SetId(4);
    EXPECT_FALSE(core->IsOnline());
    // A local-status object starts online and connected with the connected text.
    auto local = TCustomSysObject::CreateLocalStatus<TSysService>();
    EXPECT_TRUE(local->Online());
    EXPECT_EQ(local->State(), ssConnected);
    EXPECT_EQ(local->StatusText(), "prisijungta");
    // received status sections do not touch it
    std::string status = Bytes().Hex("00 03").Str("klaida").Str("d").str();
    // The local-status object ignores the received status, while the ordinary service below takes
    // every field of it.
    LoadFrom(*local, Form(9, "own", "Service", 9, kNull, "Servisas", ServiceConfigSection(""), status));
    EXPECT_TRUE(local->Online());
    EXPECT_EQ(local->State(), ssConnected);
    auto remote = TCustomSysObject::Create<TSysService>();
    LoadFrom(*remote, Form(9, "own", "Service", 9, kNull, "Servisas", ServiceConfigSection(""), status));
    EXPECT_FALSE(remote->Online());
    EXPECT_EQ(remote->State(), ssError);
    EXPECT_EQ(remote->StatusText(), "klaida");
    EXPECT_EQ(remote->StatusDetail(), "d");
}

// ---- TGeneralSysObject ---------------------------------------------------------------

TEST(GeneralSysObject, RoundTripsByteForByte) {
    // The second description is a string variant: type tag 00 01 (256 in little-endian order)
    // followed by a length-prefixed string.
    const std::string descriptions[] = {kNull, Bytes().Hex("00 01").Str("apra\xF0" "as").str()};
    for (const auto& description : descriptions) {
        const std::string form = Form(77, "Skydas 1", "Panel", 4, description, "Skydelis",
                                      Bytes().Hex("01 02 03 04 05").str(), Bytes().Hex("AA BB").str());
        auto o = TCustomSysObject::Create<TGeneralSysObject>();
        // Before any load the general object reports a generic type name; after the load it
        // reports the type name carried in the form.
        EXPECT_EQ(o->TypeName(), "SysObject");
        LoadFrom(*o, form);
        EXPECT_EQ(o->TypeName(), "Panel");
        EXPECT_EQ(o->DisplayTypeName(), "Skydelis");
        EXPECT_EQ(ToHex(o->Config().Bytes()), "01 02 03 04 05");
        EXPECT_EQ(ToHex(o->Status().Bytes()), "AA BB");
        // The saved bytes must equal the received form for both descriptions, including the opaque
        // configuration and status blocks.
        EXPECT_EQ(ToHex(Saved(*o)), ToHex(form));
    }
}

TEST(GeneralSysObject, SectionChangesAndReset) {
    Recorder rec;
    TSysObjectList list;
    rec.Watch(list);
    auto p = TCustomSysObject::Create<TGeneralSysObject>();
    TGeneralSysObject* o = p.get();
    list.Add(p.release());
    // Adding the object to the list logs its own notifications, so they are cleared before the
    // loads are checked.
    rec.log.clear();
    const std::string a = Form(0, "", "SysObject", 0, kNull, "x", "C", "S");
    LoadFrom(*o, a);
    // The first load changes the configuration, which gives one before-change and changed pair on
    // the list.
    EXPECT_EQ(Join(rec.log), "L.before:0 L.change:1");
    rec.log.clear();
    LoadFrom(*o, a);
    EXPECT_EQ(Join(rec.log), "");
    // Only the status block differs, so only the status pair is sent and no configuration change
    // is reported.
    LoadFrom(*o, Form(0, "", "SysObject", 0, kNull, "x", "C", "T"));
    EXPECT_EQ(Join(rec.log), "L.bstatus L.status");
    rec.log.clear();
    // an empty status section resets (empties) the kept status
    LoadFrom(*o, Form(0, "", "SysObject", 0, kNull, "x", "C", ""));
    EXPECT_EQ(o->Status().GetSize(), 0);
    EXPECT_EQ(Join(rec.log), "L.bstatus L.status");
}

// The received display type name is kept as received; only the default text
// shows the type name in its place. Each load that changes it is one change.
TEST(GeneralSysObject, DisplayTypeNameAsReceived) {
    const std::string kDefault = TCustomSysObject::DefaultDisplayTypeName();
    struct Case {
        const char* what;
        std::string received;
        std::string shown;  // GetDisplayTypeName
        bool change;        // a change from the object's previous load
    };
    // The cases run in order against the same object, so each change column compares with the row
    // before it. An empty name is kept and shown as empty; only the default text is shown as the
    // type name.
    const Case cases[] = {
        {"the default text again", kDefault, "Panel", false},
        {"a name", "Skydelis", "Skydelis", true},
        {"the same name again", "Skydelis", "Skydelis", false},
        {"empty", "", "", true},
        {"the default text after a name", kDefault, "Panel", true},
    };
    Recorder rec;
    TSysObjectList list;
    rec.Watch(list);
    auto p = TCustomSysObject::Create<TGeneralSysObject>();
    TGeneralSysObject* o = p.get();
    EXPECT_EQ(o->DisplayTypeName(), kDefault);
    list.Add(p.release());
    // The first load stores the default text, so the first case repeats it and is not a change.
    LoadFrom(*o, Form(3, "n", "Panel", 4, kNull, kDefault, "C", "S"));
    EXPECT_EQ(o->GetDisplayTypeName(), "Panel");
    for (const Case& c : cases) {
        rec.log.clear();
        const std::string form = Form(3, "n", "Panel", 4, kNull, c.received, "C", "S");
        LoadFrom(*o, form);
        EXPECT_EQ(o->DisplayTypeName(), c.received) << c.what;
        EXPECT_EQ(o->GetDisplayTypeName(), c.shown) << c.what;
        EXPECT_EQ(Join(rec.log), c.change ? "L.before:0 L.change:1" : "") << c.what;
        // The saved form repeats the received text, including the default text, so the type name
        // is never written in its place.
        EXPECT_EQ(ToHex(Saved(*o)), ToHex(form)) << c.what;
    }
}

// A section that changes is copied into the buffer the object keeps: a
// reference taken before the load sees the new bytes from position 0.
TEST(GeneralSysObject, SectionBuffersStayTheirs) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    TBufferProtocol& config = o->Config();
    TBufferProtocol& status = o->Status();
    // Writing moves the position of the config buffer, which the check of position 0 after the
    // load relies on.
    config.WriteBytes("old config bytes");
    LoadFrom(*o, Form(3, "n", "Panel", 4, kNull, "x", Bytes().Hex("01 02 03").str(), Bytes().Hex("AA").str()));
    EXPECT_EQ(&o->Config(), &config);
    EXPECT_EQ(&o->Status(), &status);
    EXPECT_EQ(ToHex(config.Bytes()), "01 02 03");
    EXPECT_EQ(config.Position(), 0);
    EXPECT_EQ(config.ReadByte(), 1);
    EXPECT_EQ(ToHex(status.Bytes()), "AA");
    // a section length past the end of the form is refused and changes nothing
    std::string bad = Form(3, "n", "Panel", 4, kNull, "x", Bytes().Hex("05 06").str(), "");
    // Dropping the last 6 bytes removes the two configuration bytes and the 4-byte empty status
    // length. That leaves a configuration length of 2 with nothing after it.
    bad.resize(bad.size() - 6);  // cut into the configuration section
    TBufferProtocol b(bad);
    EXPECT_THROW(o->LoadFromBuffer(b), Exception);
    // The refused load leaves the bytes from the previous successful load.
    EXPECT_EQ(ToHex(o->Config().Bytes()), "01 02 03");
}

// ---- TArea ---------------------------------------------------------------------------

TEST(Area, DefaultsAndGoldenBytes) {
    auto a = TCustomSysObject::Create<TArea>();
    // A new area has drawing version -1 and area value 0.
    EXPECT_EQ(a->DrawingVersion(), -1);
    EXPECT_EQ(a->AreaValue(), 0);
    EXPECT_EQ(a->DisplayTypeName(), "Sritis");
    a->SetId(5);
    a->SetName("Zona");
    a->SetDescription(Variant::Null());
    std::vector<std::string> seen;
    // The handler receives the old and the new value. Reading sender->AreaValue() shows that the
    // event fires before the new value is stored.
    a->OnAreaValueChange = [&](TArea* sender, int16_t oldValue, int16_t newValue) {
        seen.push_back(std::to_string(oldValue) + ">" + std::to_string(newValue) + " now " + std::to_string(sender->AreaValue()));
    };
    a->SetAreaValue(3);
    // Setting the same value again fires nothing, and changing the drawing version does not fire
    // this event, so only 0>3 is logged.
    a->SetAreaValue(3);
    a->SetDrawingVersion(12);
    EXPECT_EQ(Join(seen), "0>3 now 0");
    // Rest length 47 = 8 (name) + 8 (type) + 7 (flags, Null description, extra bytes) + 10
    // (display name) + 10 (configuration) + 4 (empty status). The configuration is an Int16 area
    // value 3 followed by an Int32 drawing version 12.
    const std::string golden = Bytes()
                                   .Hex("05 00 00 00 2F 00 00 00")
                                   .Hex("04 00 00 00").Text("Zona")
                                   .Hex("04 00 00 00").Text("Area")
                                   .Hex("00 01 00 01 00 01 04")
                                   .Hex("06 00 00 00").Text("Sritis")
                                   .Hex("06 00 00 00 03 00 0C 00 00 00")
                                   .Hex("00 00 00 00")
                                   .str();
    EXPECT_EQ(ToHex(Saved(*a)), ToHex(golden));
    auto back = TCustomSysObject::Create<TArea>();
    LoadFrom(*back, golden);
    EXPECT_EQ(back->AreaValue(), 3);
    EXPECT_EQ(back->DrawingVersion(), 12);
    EXPECT_EQ(ToHex(Saved(*back)), ToHex(golden));
}

// ---- TDepartment ---------------------------------------------------------------------

std::string DepartmentForm(int32_t id, std::initializer_list<int32_t> members) {
    // The configuration is an Int32 count followed by one Int32 per member. The owner is 0 and the
    // status is empty.
    Bytes config;
    config.I32(int32_t(members.size()));
    for (int32_t m : members) config.I32(m);
    return Form(id, "Skyrius", "Department", 0, kNull, "Padalinys", config.str(), "");
}

TEST(Department, GoldenBytes) {
    auto d = TCustomSysObject::Create<TDepartment>();
    // Members added as 10, 3 are saved as 3, 10, and the hand-built form with {3, 10} must match.
    // Members are therefore kept in ascending order.
    d->AddMember(10, false);
    d->AddMember(3, false);
    d->SetDescription(Variant::Null());
    d->SetId(2);
    d->SetName("Skyrius");
    // Rest length 65 = 11 + 14 + 7 + 13 + 16 (configuration: length, count 2, ids 3 and 10) + 4.
    const std::string golden = Bytes()
                                   .Hex("02 00 00 00 41 00 00 00")
                                   .Hex("07 00 00 00").Text("Skyrius")
                                   .Hex("0A 00 00 00").Text("Department")
                                   .Hex("00 01 00 01 00 01 04")
                                   .Hex("09 00 00 00").Text("Padalinys")
                                   .Hex("0C 00 00 00 02 00 00 00 03 00 00 00 0A 00 00 00")
                                   .Hex("00 00 00 00")
                                   .str();
    EXPECT_EQ(ToHex(Saved(*d)), ToHex(golden));
    EXPECT_EQ(ToHex(DepartmentForm(2, {3, 10})), ToHex(golden));
}

struct DepartmentEnv {
    Recorder rec;
    TSysObjectList list;
    TDepartment* d = nullptr;
    std::vector<std::string> memberChanges;
    DepartmentEnv(std::initializer_list<int32_t> members) {
        // The list calls this to build an object it does not hold. The member handler is attached
        // before the object loads, so even the creating load is heard; the constructor clears that
        // record afterwards.
        list.OnCreateObject = [this](TBufferProtocol& b) -> TCustomSysObject* {
            auto o = TCustomSysObject::Create<TDepartment>();
            o->OnMemberChange = [this](TDepartment*, int32_t id, TObjectAction a) {
                memberChanges.push_back(std::to_string(id) + ":" + std::to_string(a));
            };
            o->LoadFromBuffer(b);
            return o.release();
        };
        Apply(DepartmentForm(1, members), false);
        TCustomSysObject* o = nullptr;
        list.FindById(1, o);
        // FindById returns the object through o, and the cast recovers the department that the
        // factory created.
        d = dynamic_cast<TDepartment*>(o);
        rec.Watch(list);
        memberChanges.clear();
    }
    void Apply(const std::string& form, bool save) {
        // ObjectLoadEx reads one leading byte before the form; these tests always pass 04.
        TBufferProtocol b(std::string(1, '\x04') + form);
        // The save flag is passed through unchanged.
        // MemberChangesReachOnMemberChangeOnlyWithASaveRequest shows that it decides whether
        // OnMemberChange hears the differences.
        list.ObjectLoadEx(b, nullptr, save);
    }
    // Reads the members in stored (ascending) order by index.
    std::vector<int32_t> Members() {
        std::vector<int32_t> r;
        for (int32_t i = 0; i < d->MemberCount(); ++i) r.push_back(d->Members(i));
        return r;
    }
};

TEST(Department, LoadReportsAddedAndRemovedMembers) {
    DepartmentEnv e({1, 2, 3});
    // {1, 2, 3} to {3, 4}: 1 and 2 leave, 4 arrives, 3 stays and is not reported.
    e.Apply(DepartmentForm(1, {3, 4}), true);
    EXPECT_EQ(e.Members(), std::vector<int32_t>({3, 4}));
    EXPECT_EQ(e.d->RemovedMembers(), std::vector<int32_t>({2, 1}));
    EXPECT_EQ(e.d->AddedMembers(), std::vector<int32_t>({4}));
    EXPECT_EQ(Join(e.rec.log), "L.before:0 L.change:1");
    // Removals are reported first, in the order RemovedMembers gives, then additions, each with
    // its action code.
    EXPECT_EQ(Join(e.memberChanges), "2:6 1:6 4:4");
    // Tracking is active only while a load runs and has ended when the load returns.
    EXPECT_FALSE(e.d->Tracking());

    // the same set again changes nothing
    e.rec.log.clear();
    // The same set in a different order is no change, and this load empties both the added and the
    // removed lists.
    e.Apply(DepartmentForm(1, {4, 3}), true);
    EXPECT_EQ(Join(e.rec.log), "");
    EXPECT_TRUE(e.d->AddedMembers().empty());
    EXPECT_TRUE(e.d->RemovedMembers().empty());
}

TEST(Department, MemberChangesReachOnMemberChangeOnlyWithASaveRequest) {
    DepartmentEnv e({1});
    e.Apply(DepartmentForm(1, {1, 5}), false);
    EXPECT_EQ(e.Members(), std::vector<int32_t>({1, 5}));
    EXPECT_EQ(Join(e.rec.log), "L.before:0 L.change:1");
    EXPECT_EQ(Join(e.memberChanges), "");
}

TEST(Department, DuplicateInReceivedSetFailsTheLoadAsAWhole) {
    DepartmentEnv e({1, 2});
    try {
        // The first duplicate, 7, fails the whole load. The check after the catch shows that the
        // kept members are untouched, with tracking off and no update level left open.
        e.Apply(DepartmentForm(1, {7, 2, 7}), false);
        FAIL();
    } catch (const EListError& err) {
        EXPECT_STREQ(err.what(), "List does not allow duplicates ($07)");
    }
    EXPECT_EQ(e.Members(), std::vector<int32_t>({1, 2}));
    EXPECT_FALSE(e.d->Tracking());
    EXPECT_EQ(e.d->UpdateCount(), 0);
}

TEST(Department, BadMemberCountsAreRefused) {
    // -1 is negative. 3 claims more ids than the 4 bytes that follow. 0x40000000 ids of 4 bytes
    // each would need 2^32 bytes, more than an Int32 length can hold.
    for (int32_t count : {-1, 3, 0x40000000}) {
        DepartmentEnv e({1});
        Bytes config;
        config.I32(count).I32(9);
        std::string form = Form(1, "Skyrius", "Department", 0, kNull, "Padalinys", config.str(), "");
        EXPECT_THROW(e.Apply(form, false), Exception) << count;
        EXPECT_EQ(e.Members(), std::vector<int32_t>({1})) << count;
    }
}

TEST(Department, AddAndDeleteMember) {
    DepartmentEnv e({4});
    // With true, adding a member that is already present is silently ignored; with false, the same
    // call throws EListError and sends nothing.
    e.d->AddMember(4, true);
    EXPECT_EQ(Join(e.rec.log), "");
    EXPECT_THROW(e.d->AddMember(4, false), EListError);
    EXPECT_EQ(Join(e.rec.log), "");
    // A new member is a configuration change and gives one notification pair on the list.
    e.d->AddMember(2, false);
    EXPECT_EQ(Join(e.rec.log), "L.before:0 L.change:1");
    // only loads are tracked: the list still holds what the creating load added
    EXPECT_EQ(e.d->AddedMembers(), std::vector<int32_t>({4}));
    int32_t index = -1;
    EXPECT_TRUE(e.d->FindMember(4, index));
    // The members are now {2, 4}, so 4 is at index 1.
    EXPECT_EQ(index, 1);
    EXPECT_FALSE(e.d->FindMember(3, index));
    // A miss returns false, and index ends at 1, where 3 would sort between 2 and 4.
    EXPECT_EQ(index, 1);
    // DeleteMember takes an index, not an id, so index 0 removes 2; the out-of-range index 5
    // throws below.
    e.d->DeleteMember(0);
    EXPECT_EQ(e.Members(), std::vector<int32_t>({4}));
    EXPECT_THROW(e.d->DeleteMember(5), EListError);
}

}  // namespace
