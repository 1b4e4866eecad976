/*
 * Keeps panels, partitions, zones, and PGM and door items in one process-wide registry and links
 * each member to a panel by the panel id it carries. Zones, partitions and panels join the
 * registry in Init unless they are clones, PGM and door items in their constructor, and each
 * leaves in its destructor. A panel holds one member list per kind, each with its own lock and
 * size cap, and frees its members when it is destroyed. Where both are held, the registry lock is
 * taken before a list lock. Configuration and status changes run inside begin/end pairs that stay
 * balanced when a step throws.
 */
#include "PanicAlarm/ParadoxPanel.h"

#include <algorithm>

#include "Foundation/CodePage.h"
#include "Foundation/CoreCommon.h"
#include "Foundation/SysObjectSetters.h"
#include "Foundation/Utilities.h"

namespace vorlak {

TParadoxRegistry& ParadoxRegistry() {
    // A function-local static built on first use; every registration and cross-object lookup goes
    // through its lock.
    static TParadoxRegistry registry;
    return registry;
}

namespace {

template <class T>
void Erase(std::vector<T*>& v, const T* item) {
    // Removes only the first match, and does nothing when the item is absent.
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end()) v.erase(it);
}

// Runs body inside BeginChange/EndChange; EndChange also when body raises.
template <class F>
void InChange(TCustomSysObject* o, F body) {
    o->BeginChange();
    try {
        body();
    } catch (...) {
        o->EndChange();
        throw;
    }
    o->EndChange();
}

// The same balanced pattern for BeginStatusUpdate/EndStatusUpdate, used by the status loads.
template <class F>
void InStatusUpdate(TCustomSysObject* o, F body) {
    o->BeginStatusUpdate();
    try {
        body();
    } catch (...) {
        o->EndStatusUpdate();
        throw;
    }
    o->EndStatusUpdate();
}

// A member's new panel id, as one configuration change: it leaves the panel
// it is on and joins the first registered panel with that id (a clone only
// takes the id).
template <class M>
void MoveToPanel(M* member, int32_t& panelId, TParadoxPanel*& link, int32_t value,
                 void (TParadoxPanel::*remove)(M*), void (TParadoxPanel::*add)(M*)) {
    // A clone keeps no links, so only its id changes. Otherwise link is the member's own panel_
    // field: the member leaves its current panel, then joins the first registered panel whose id
    // equals the new one, and Add sets the link again. With no such panel it stays unlinked. A
    // full panel makes Add throw, and InChange still ends the change.
    InChange(member, [&] {
        if (member->IsClone()) {
            panelId = value;
            return;
        }
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        if (link) (link->*remove)(member);
        panelId = value;
        link = nullptr;
        for (TParadoxPanel* p : r.panels) {
            if (p->Id() == value) {
                (p->*add)(member);
                break;
            }
        }
    });
}

}  // namespace

// ---- PGM and door items ---------------------------------------------------

TParadoxPanelItem::TParadoxPanelItem(Kind kind, int32_t panelId) : kind_(kind), panelId_(panelId) {
    // The kind picks the registry list; every item registers at construction, whether or not it is
    // ever linked to a panel.
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    (kind == Pgm ? r.pgms : r.doors).push_back(this);
}

TParadoxPanelItem::~TParadoxPanelItem() {
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    Erase(kind_ == Pgm ? r.pgms : r.doors, this);
    // The item leaves its panel's list, and loses its link, while the registry lock is still held,
    // keeping registry-before-list order.
    if (panel_) {
        if (kind_ == Pgm) panel_->RemovePGM(this);
        else panel_->RemoveDoor(this);
    }
}

// ---- zone -------------------------------------------------------------------

void TParadoxZone::Init() {
    TParadoxObject::Init();
    displayTypeName_ = Ansi("Zona");
    SetOwnerServiceID(sidParadox);
    SetTypeName(kClassTypeName);
    // Clones stay out of the registry; registered_ tells the destructor whether there is anything
    // to undo.
    if (!IsClone()) {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        r.zones.push_back(this);
        registered_ = true;
    }
}

TParadoxZone::~TParadoxZone() {
    if (!registered_) return;
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    Erase(r.zones, this);
    if (panel_) panel_->RemoveZone(this);
}

void TParadoxZone::SetPanelId(int32_t value) {
    if (panelId_ != value) MoveToPanel(this, panelId_, panel_, value, &TParadoxPanel::RemoveZone, &TParadoxPanel::AddZone);
}

void TParadoxZone::SetPartitionId(int32_t value) {
    if (partitionId_ == value) return;
    InChange(this, [&] {
        partitionId_ = value;
        // The partition link is the first registered partition with that id, or none; a clone
        // stores only the id.
        if (IsClone()) return;
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        partition_ = nullptr;
        for (TParadoxPartition* p : r.partitions) {
            if (p->Id() == value) {
                partition_ = p;
                break;
            }
        }
    });
}

void TParadoxZone::SetNumber(int16_t value) {
    if (number_ == value) return;
    // The equal-value test comes first, so an unchanged number is not range-checked; a value
    // outside 1..kMaxNumber throws before any change begins.
    if (value > kMaxNumber) throw EDisplayError(Ansi("Mėginama nustatyti >192 zonos numerį"));
    if (value < 1) throw EDisplayError(Ansi("Mėginama nustatyti <1 zonos numerį"));
    InChange(this, [&] { number_ = value; });
}

void TParadoxZone::SetZoneValue(int32_t value) {
    if (zoneValue_ != value) InChange(this, [&] { zoneValue_ = value; });
}
void TParadoxZone::SetZoneFlag(bool value) {
    if (zoneFlag_ != value) InChange(this, [&] { zoneFlag_ = value; });
}
void TParadoxZone::SetZoneData(const Variant& value) {
    if (zoneData_ != value) InChange(this, [&] { zoneData_ = value; });
}
void TParadoxZone::SetZoneText(const std::string& value) {
    if (zoneText_ != value) InChange(this, [&] { zoneText_ = value; });
}
void TParadoxZone::SetZoneState(uint16_t value) { SetStatusField(*this, zoneState_, value); }

void TParadoxZone::SaveConfig(TBufferProtocol& b) {
    b.WriteInteger(panelId_);
    b.WriteInteger(partitionId_);
    b.WriteSmallInt(number_);
    b.WriteInteger(zoneValue_);
    b.WriteBoolean(zoneFlag_);
    b.WriteVariant(zoneData_);
    b.WriteString(zoneText_);
}

// Reads in the order SaveConfig writes and sets through the setters, so loading moves the zone to
// its panel, relinks its partition and range-checks its number.
void TParadoxZone::LoadConfig(TBufferProtocol& b, int32_t) {
    SetPanelId(b.ReadInteger());
    SetPartitionId(b.ReadInteger());
    SetNumber(b.ReadSmallInt());
    SetZoneValue(b.ReadInteger());
    SetZoneFlag(b.ReadBoolean());
    SetZoneData(b.ReadVariant());
    SetZoneText(b.ReadString());
}

void TParadoxZone::ResetStatus() { SetZoneState(0); }
void TParadoxZone::SaveStatus(TBufferProtocol& b) { b.WriteWord(zoneState_); }
void TParadoxZone::LoadStatus(TBufferProtocol& b, int32_t) {
    InStatusUpdate(this, [&] { SetZoneState(b.ReadWord()); });
}

// ---- partition ----------------------------------------------------------------

void TParadoxPartition::Init() {
    TParadoxObject::Init();
    displayTypeName_ = Ansi("Sritis");
    SetOwnerServiceID(sidParadox);
    SetTypeName(kClassTypeName);
    if (!IsClone()) {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        r.partitions.push_back(this);
        registered_ = true;
    }
}

TParadoxPartition::~TParadoxPartition() {
    if (!registered_) return;
    auto& r = ParadoxRegistry();
    {
        // Zones that point at this partition are unlinked under the registry lock, before anything
        // is freed.
        std::lock_guard lock(r.lock);
        Erase(r.partitions, this);
        // No zone keeps a link to a partition that is gone.
        for (TParadoxZone* z : r.zones)
            if (z->partition_ == this) z->partition_ = nullptr;
    }
    if (!panel_) return;
    // The zones of this partition on its panel go with it, the last first;
    // each is freed with no lock of the model held.
    for (;;) {
        // Each pass finds the last zone on the panel with this partition's id under the list lock
        // only, then frees it with the lock released, because the zone's destructor takes the
        // registry lock and calls RemoveZone, which takes this same list lock. The loop ends once
        // no such zone remains.
        TParadoxZone* victim = nullptr;
        {
            std::lock_guard listLock(panel_->zones_.lock);
            auto& items = panel_->zones_.items;
            for (auto it = items.rbegin(); it != items.rend(); ++it) {
                auto* z = static_cast<TParadoxZone*>(*it);
                if (z->PartitionId() == Id()) {
                    victim = z;
                    break;
                }
            }
        }
        if (!victim) break;
        TCustomSysObject::Free(victim);  // leaves the panel's list on its way
    }
    // Only after its zones are gone does the partition leave its panel's list.
    panel_->RemovePartition(this);
}

void TParadoxPartition::SetId(int32_t value) {
    if (Id() == value) return;
    TParadoxObject::SetId(value);
    if (IsClone()) return;
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    // After the id change, every registered zone whose partition id equals the new id links to
    // this partition.
    for (TParadoxZone* z : r.zones)
        if (z->PartitionId() == value) z->partition_ = this;
}

void TParadoxPartition::SetPanelId(int32_t value) {
    if (panelId_ != value)
        MoveToPanel(this, panelId_, panel_, value, &TParadoxPanel::RemovePartition, &TParadoxPanel::AddPartition);
}

void TParadoxPartition::SetNumber(int32_t value) {
    if (number_ == value) return;
    // Partition numbers must lie in 1..kMaxNumber; as with zones, an unchanged value returns
    // before the check.
    if (value > kMaxNumber) throw EDisplayError(Ansi("Mėginama nustatyti >8 srities numerį"));
    if (value < 1) throw EDisplayError(Ansi("Mėginama nustatyti <1 srities numerį"));
    InChange(this, [&] { number_ = value; });
}

void TParadoxPartition::SetPartitionData(const Variant& value) {
    if (partitionData_ != value) InChange(this, [&] { partitionData_ = value; });
}
void TParadoxPartition::SetPartitionFlag(bool value) {
    if (partitionFlag_ != value) InChange(this, [&] { partitionFlag_ = value; });
}

void TParadoxPartition::SaveConfig(TBufferProtocol& b) {
    b.WriteInteger(panelId_);
    b.WriteInteger(number_);
    b.WriteVariant(partitionData_);
    b.WriteBoolean(partitionFlag_);
}

void TParadoxPartition::LoadConfig(TBufferProtocol& b, int32_t) {
    SetPanelId(b.ReadInteger());
    SetNumber(b.ReadInteger());
    SetPartitionData(b.ReadVariant());
    SetPartitionFlag(b.ReadBoolean());
}

void TParadoxPartition::ResetStatus() {
    // Both state bytes change inside one BeginStatusChange/EndStatusChange pair.
    BeginStatusChange();
    state1_ = 0;
    state2_ = 0;
    EndStatusChange();
}

void TParadoxPartition::SaveStatus(TBufferProtocol& b) {
    b.WriteByte(state1_);
    b.WriteByte(state2_);
}

void TParadoxPartition::LoadStatus(TBufferProtocol& b, int32_t) {
    // both bytes first, so a short section changes nothing
    uint8_t s1 = b.ReadByte();
    uint8_t s2 = b.ReadByte();
    BeginStatusChange();
    state1_ = s1;
    state2_ = s2;
    EndStatusChange();
}

// ---- panel --------------------------------------------------------------------

void TParadoxPanel::Init() {
    TParadoxObject::Init();
    displayTypeName_ = Ansi("Braižymo lenta");
    SetOwnerServiceID(sidParadox);
    SetTypeName(kClassTypeName);
    // A new panel starts disabled.
    SetEnabled(false);
    if (!IsClone()) {
        auto& r = ParadoxRegistry();
        std::lock_guard lock(r.lock);
        r.panels.push_back(this);
        registered_ = true;
    }
}

TParadoxPanel::~TParadoxPanel() {
    // Partitions go first: each partition's destructor frees its own zones on this panel, so fewer
    // zones are left for the zone pass; items follow.
    FreeAll(partitions_);
    FreeAll(zones_);
    FreeAll(pgms_);
    FreeAll(doors_);
    // Members are freed for clones as well; only leaving the registry depends on registered_.
    if (!registered_) return;
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    Erase(r.panels, this);
}

TParadoxPanel::MemberList& TParadoxPanel::ListFor(TParadoxPanelMember* m) {
    // The list follows the member's dynamic type; anything that is neither zone nor partition is
    // taken to be a panel item and sorted by its kind.
    if (dynamic_cast<TParadoxZone*>(m)) return zones_;
    if (dynamic_cast<TParadoxPartition*>(m)) return partitions_;
    auto* item = static_cast<TParadoxPanelItem*>(m);
    return item->ItemKind() == TParadoxPanelItem::Pgm ? pgms_ : doors_;
}

void TParadoxPanel::FreeAll(MemberList& list) {
    // One member at a time: each leaves the list while it is freed.
    for (;;) {
        TParadoxPanelMember* m = nullptr;
        {
            std::lock_guard lock(list.lock);
            if (list.items.empty()) return;
            // The back member is chosen under the lock but freed with it released, since member
            // destructors remove themselves from the panel's list under that same lock.
            m = list.items.back();
        }
        m->FreeMember();
        std::lock_guard lock(list.lock);
        // a member that did not leave by itself is dropped from the list here
        if (!list.items.empty() && list.items.back() == m) list.items.pop_back();
    }
}

template <class T>
void TParadoxPanel::SetConfig(T& field, const T& value, const T& stored) {
    // The no-change test compares the field with the requested value, while the field is set to
    // stored, which a setter may have clamped.
    if (field == value) return;
    InChange(this, [&] { field = stored; });
}

void TParadoxPanel::SetConfig1(int32_t v) { SetConfig(config1_, v, v); }
void TParadoxPanel::SetConfig2(const std::string& v) { SetConfig(config2_, v, v); }
void TParadoxPanel::SetConfig12(uint8_t v) {
    // 0 becomes 3 and anything above 10 becomes 10: 15 is stored as 10, 7 as 7.
    uint8_t stored = v == 0 ? 3 : v > 10 ? 10 : v;
    SetConfig(config12_, v, stored);
}
void TParadoxPanel::SetConfig10(const std::string& v) { SetConfig(config10_, v, v); }
void TParadoxPanel::SetConfig3(const std::string& v) { SetConfig(config3_, v, v); }
void TParadoxPanel::SetConfig16(bool v) { SetConfig(config16_, v, v); }
void TParadoxPanel::SetConfig4(bool v) { SetConfig(config4_, v, v); }
void TParadoxPanel::SetConfig5(bool v) { SetConfig(config5_, v, v); }
void TParadoxPanel::SetConfig6(const std::string& v) { SetConfig(config6_, v, v); }
void TParadoxPanel::SetConfig7(uint16_t v) {
    // Values above 1000 are divided by 1000: 5000 is stored as 5, 1500 as 1, and 1000 stays 1000.
    uint16_t stored = v > 1000 ? uint16_t(v / 1000) : v;
    SetConfig(config7_, v, stored);
}
void TParadoxPanel::SetConfig8(bool v) { SetConfig(config8_, v, v); }
void TParadoxPanel::SetConfig9(uint16_t v) {
    // Capped at 3600: 4000 is stored as 3600, 120 as 120.
    uint16_t stored = v > 3600 ? uint16_t(3600) : v;
    SetConfig(config9_, v, stored);
}
void TParadoxPanel::SetConfig11(const std::string& v) { SetConfig(config11_, v, v); }
void TParadoxPanel::SetConfig13(bool v) { SetConfig(config13_, v, v); }
void TParadoxPanel::SetConfig14(const std::string& v) { SetConfig(config14_, v, v); }
void TParadoxPanel::SetConfig15(bool v) { SetConfig(config15_, v, v); }
void TParadoxPanel::SetConfig17(const std::string& v) { SetConfig(config17_, v, v); }

void TParadoxPanel::SetState1And2(int32_t s1, const std::string& s2) {
    // Both values change in one status change, and nothing happens when both already match.
    if (state1_ == s1 && state2_ == s2) return;
    BeginStatusChange();
    state1_ = s1;
    state2_ = s2;
    EndStatusChange();
}

void TParadoxPanel::SetState4And3(int32_t s4, int32_t s3) {
    if (state4_ == s4 && state3_ == s3) return;
    BeginStatusChange();
    state4_ = s4;
    state3_ = s3;
    EndStatusChange();
}

void TParadoxPanel::SetId(int32_t value) {
    if (Id() == value) return;
    TParadoxObject::SetId(value);
    if (IsClone()) return;
    auto& r = ParadoxRegistry();
    std::lock_guard lock(r.lock);
    // Each kind's list is rebuilt from the registry: members of the old list lose their link to
    // this panel, then registered members with the new id join in registry order until the limit,
    // leaving later ones unlinked, and a member taken from another panel is first removed there.
    auto rebuild = [&](MemberList& list, const auto& registry, size_t limit) {
        std::lock_guard listLock(list.lock);
        // members that stay behind lose their link to this panel
        for (TParadoxPanelMember* m : list.items)
            if (m->panel_ == this) m->panel_ = nullptr;
        list.items.clear();
        for (auto* m : registry) {
            if (m->MemberPanelId() != value || list.items.size() >= limit) continue;
            // a member another panel of the same id holds moves here
            if (m->panel_ && m->panel_ != this) m->panel_->Remove(m->panel_->ListFor(m), m);
            list.items.push_back(m);
            m->panel_ = this;
        }
    };
    rebuild(zones_, r.zones, kMaxZones);
    rebuild(partitions_, r.partitions, kMaxPartitions);
    rebuild(pgms_, r.pgms, kMaxPgms);
    rebuild(doors_, r.doors, kMaxDoors);
}

void TParadoxPanel::Add(MemberList& list, TParadoxPanelMember* member, size_t limit, const char* otherText,
                        const char* limitText) {
    // The member must already carry this panel's id, and a mismatch or a full list throws
    // EBugCheckError; a member already listed only has its link refreshed, so no duplicate enters.
    if (member->MemberPanelId() != Id()) throw EBugCheckError(otherText);
    std::lock_guard lock(list.lock);
    if (std::find(list.items.begin(), list.items.end(), member) != list.items.end()) {
        member->panel_ = this;
        return;
    }
    if (list.items.size() >= limit) throw EBugCheckError(limitText);
    list.items.push_back(member);
    member->panel_ = this;
}

void TParadoxPanel::Remove(MemberList& list, TParadoxPanelMember* member) {
    std::lock_guard lock(list.lock);
    // The link is cleared only when it points at this panel, so a member already moved elsewhere
    // keeps its new link.
    if (member->panel_ == this) member->panel_ = nullptr;
    auto it = std::find(list.items.begin(), list.items.end(), member);
    if (it != list.items.end()) list.items.erase(it);
}

size_t TParadoxPanel::Count(MemberList& list) {
    std::lock_guard lock(list.lock);
    return list.items.size();
}

void TParadoxPanel::AddZone(TParadoxZone* z) {
    Add(zones_, z, kMaxZones, "Attempt to add other panel zone!", "Attempt to add > 192 zones to a panel!");
}
void TParadoxPanel::RemoveZone(TParadoxZone* z) { Remove(zones_, z); }
void TParadoxPanel::AddPartition(TParadoxPartition* p) {
    Add(partitions_, p, kMaxPartitions, "Attempt to add other panel partition!",
        "Attempt to add > 8 partitions to a panel!");
}
void TParadoxPanel::RemovePartition(TParadoxPartition* p) { Remove(partitions_, p); }
void TParadoxPanel::AddPGM(TParadoxPanelItem* p) {
    Add(pgms_, p, kMaxPgms, "Attempt to add other panel PGM!", "Attempt to add > 32 PGM-s to a panel!");
}
void TParadoxPanel::RemovePGM(TParadoxPanelItem* p) { Remove(pgms_, p); }
void TParadoxPanel::AddDoor(TParadoxPanelItem* d) {
    Add(doors_, d, kMaxDoors, "Attempt to add other panel door!", "Attempt to add > 32 doors to a panel!");
}
void TParadoxPanel::RemoveDoor(TParadoxPanelItem* d) { Remove(doors_, d); }

size_t TParadoxPanel::ZoneCount() { return Count(zones_); }
size_t TParadoxPanel::PartitionCount() { return Count(partitions_); }
size_t TParadoxPanel::PgmCount() { return Count(pgms_); }
size_t TParadoxPanel::DoorCount() { return Count(doors_); }
bool TParadoxPanel::HasZone(const TParadoxZone* z) {
    std::lock_guard lock(zones_.lock);
    return std::find(zones_.items.begin(), zones_.items.end(), z) != zones_.items.end();
}

void TParadoxPanel::SaveConfig(TBufferProtocol& b) {
    b.WriteInteger(config1_);
    b.WriteString(config2_);
    b.WriteString(config3_);
    b.WriteBoolean(config4_);
    b.WriteBoolean(config5_);
    b.WriteString(config6_);
    b.WriteWord(config7_);
    b.WriteBoolean(config8_);
    b.WriteWord(config9_);
    b.WriteString(config10_);
    b.WriteString(config11_);
    b.WriteByte(config12_);
    b.WriteBoolean(config13_);
    b.WriteString(config14_);
    b.WriteBoolean(config15_);
    b.WriteBoolean(config16_);
    b.WriteString(config17_);
}

// Fields load through the setters, so the clamps apply and a loaded value can differ from the one
// read.
void TParadoxPanel::LoadConfig(TBufferProtocol& b, int32_t) {
    SetConfig1(b.ReadInteger());
    SetConfig2(b.ReadString());
    SetConfig3(b.ReadString());
    SetConfig4(b.ReadBoolean());
    SetConfig5(b.ReadBoolean());
    SetConfig6(b.ReadString());
    SetConfig7(b.ReadWord());
    SetConfig8(b.ReadBoolean());
    SetConfig9(b.ReadWord());
    SetConfig10(b.ReadString());
    SetConfig11(b.ReadString());
    SetConfig12(b.ReadByte());
    SetConfig13(b.ReadBoolean());
    SetConfig14(b.ReadString());
    SetConfig15(b.ReadBoolean());
    SetConfig16(b.ReadBoolean());
    SetConfig17(b.ReadString());
}

void TParadoxPanel::ResetStatus() {
    SetState1And2(0, std::string());
    // Clears states 1 and 2 and sets state 4 to 0 and state 3 to 100; states 5 to 9 keep their
    // values.
    SetState4And3(0, 100);
}

void TParadoxPanel::SaveStatus(TBufferProtocol& b) {
    b.WriteInteger(state1_);
    b.WriteString(state2_);
    b.WriteInteger(state3_);
    b.WriteInteger(state4_);
    b.WriteInteger(state5_);
    b.WriteByte(state6_);
    b.WriteCardinal(state7_);
    b.WriteByte(state8_);
    b.WriteByte(state9_);
}

void TParadoxPanel::LoadStatus(TBufferProtocol& b, int32_t) {
    InStatusUpdate(this, [&] {
        // Values are read in SaveStatus order, state 3 before state 4, though SetState4And3 takes
        // them the other way round; the whole load runs inside one status update.
        int32_t s1 = b.ReadInteger();
        std::string s2 = b.ReadString();
        SetState1And2(s1, s2);
        int32_t s3 = b.ReadInteger();
        int32_t s4 = b.ReadInteger();
        SetState4And3(s4, s3);
        SetStatusField(*this, state5_, b.ReadInteger());
        SetStatusField(*this, state6_, b.ReadByte());
        SetStatusField(*this, state7_, b.ReadCardinal());
        SetStatusField(*this, state8_, b.ReadByte());
        SetStatusField(*this, state9_, b.ReadByte());
    });
}

}  // namespace vorlak
