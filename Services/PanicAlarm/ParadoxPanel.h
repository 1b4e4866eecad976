// The alarm-panel service's objects (service 4): panels, their partitions and
// zones, as system objects with their configuration and status sections, and
// the process-wide registries through which they find each other by id. This
// program keeps such objects opaque; the classes give their type names and
// the layouts of the sections they carry.
//
// Zone       config [Int32 PanelId][Int32 PartitionId][Int16 Number][Int32 ZoneValue]
//                   [Boolean ZoneFlag][Variant ZoneData][String ZoneText]
//            status [Word ZoneState]
// Partition  config [Int32 PanelId][Int32 Number][Variant PartitionData][Boolean PartitionFlag]
//            status [Byte State1][Byte State2]
// Panel      config Config1..Config17 in this order: Int32, String, String, Boolean,
//                   Boolean, String, Word, Boolean, Word, String, String, Byte, Boolean,
//                   String, Boolean, Boolean, String
//            status [Int32 State1][String State2][Int32 State3][Int32 State4][Int32 State5]
//                   [Byte State6][UInt32 State7][Byte State8][Byte State9]
//
// Locks, in the order they are taken: the object-list lock (when the caller
// holds it), the registry lock (one, recursive, for the five registries), a
// panel's member-list locks (recursive, one per list). No member is freed
// while the registry lock or a member-list lock is held: panels and
// partitions pick the next member under the lock, release it, then free it.
// The model's objects are created, relinked and destroyed on one thread at a
// time; the locks keep the lists whole for readers. Clones join no registry
// and no panel.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/Common.h"

namespace vorlak {

class TParadoxPanel;
class TParadoxZone;
class TParadoxPartition;

// Anything a panel keeps in one of its member lists.
class TParadoxPanelMember {
public:
    virtual ~TParadoxPanelMember() = default;
    virtual int32_t MemberPanelId() const = 0;
    TParadoxPanel* Panel() const { return panel_; }

protected:
    friend class TParadoxPanel;
    // Frees the member (a system object through its own Free).
    virtual void FreeMember() = 0;
    TParadoxPanel* panel_ = nullptr;
};

// A PGM output or a door of a panel: only its panel id and its link.
class TParadoxPanelItem : public TParadoxPanelMember {
public:
    enum Kind { Pgm, Door };
    TParadoxPanelItem(Kind kind, int32_t panelId);
    ~TParadoxPanelItem() override;
    int32_t MemberPanelId() const override { return panelId_; }
    Kind ItemKind() const { return kind_; }

protected:
    void FreeMember() override { delete this; }

private:
    Kind kind_;
    int32_t panelId_;
};

class TParadoxObject : public TCustomSysObject {
protected:
    TParadoxObject() = default;
};

class TParadoxZone : public TParadoxObject, public TParadoxPanelMember {
public:
    static constexpr const char* kClassTypeName = "Zone";
    static constexpr int16_t kMaxNumber = 192;
    std::string ClassTypeName() const override { return kClassTypeName; }
    ~TParadoxZone() override;

    int32_t PanelId() const { return panelId_; }
    int32_t PartitionId() const { return partitionId_; }
    int16_t Number() const { return number_; }
    int32_t ZoneValue() const { return zoneValue_; }
    uint16_t ZoneState() const { return zoneState_; }
    bool ZoneFlag() const { return zoneFlag_; }
    const Variant& ZoneData() const { return zoneData_; }
    const std::string& ZoneText() const { return zoneText_; }
    TParadoxPartition* Partition() const { return partition_; }
    int32_t MemberPanelId() const override { return panelId_; }

    void SetPanelId(int32_t value);
    virtual void SetPartitionId(int32_t value);
    void SetNumber(int16_t value);
    void SetZoneValue(int32_t value);
    void SetZoneFlag(bool value);
    void SetZoneData(const Variant& value);
    void SetZoneText(const std::string& value);
    void SetZoneState(uint16_t value);

    bool HasConfig() const override { return true; }
    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    friend class TParadoxPartition;
    TParadoxZone() = default;
    void Init() override;
    void FreeMember() override { TCustomSysObject::Free(this); }

private:
    int32_t panelId_ = 0;
    int32_t partitionId_ = 0;
    int16_t number_ = 0;
    int32_t zoneValue_ = 0;
    uint16_t zoneState_ = 0;
    TParadoxPartition* partition_ = nullptr;
    bool zoneFlag_ = false;
    Variant zoneData_;
    std::string zoneText_;
    bool registered_ = false;
};

class TParadoxPartition : public TParadoxObject, public TParadoxPanelMember {
public:
    static constexpr const char* kClassTypeName = "Partition";
    static constexpr int32_t kMaxNumber = 8;
    std::string ClassTypeName() const override { return kClassTypeName; }
    ~TParadoxPartition() override;

    int32_t PanelId() const { return panelId_; }
    int32_t Number() const { return number_; }
    const Variant& PartitionData() const { return partitionData_; }
    bool PartitionFlag() const { return partitionFlag_; }
    uint8_t State1() const { return state1_; }
    uint8_t State2() const { return state2_; }
    int32_t MemberPanelId() const override { return panelId_; }

    void SetId(int32_t value) override;
    void SetPanelId(int32_t value);
    void SetNumber(int32_t value);
    void SetPartitionData(const Variant& value);
    void SetPartitionFlag(bool value);

    bool HasConfig() const override { return true; }
    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    TParadoxPartition() = default;
    void Init() override;
    void FreeMember() override { TCustomSysObject::Free(this); }

private:
    int32_t panelId_ = 0;
    int32_t number_ = 0;
    Variant partitionData_;
    bool partitionFlag_ = false;
    uint8_t state1_ = 0;
    uint8_t state2_ = 0;
    bool registered_ = false;
};

class TParadoxPanel : public TParadoxObject {
public:
    static constexpr const char* kClassTypeName = "Panel";
    static constexpr size_t kMaxZones = 192, kMaxPartitions = 8, kMaxPgms = 32, kMaxDoors = 32;
    std::string ClassTypeName() const override { return kClassTypeName; }
    ~TParadoxPanel() override;

    int32_t Config1() const { return config1_; }
    const std::string& Config2() const { return config2_; }
    const std::string& Config3() const { return config3_; }
    bool Config4() const { return config4_; }
    bool Config5() const { return config5_; }
    const std::string& Config6() const { return config6_; }
    uint16_t Config7() const { return config7_; }
    bool Config8() const { return config8_; }
    uint16_t Config9() const { return config9_; }
    const std::string& Config10() const { return config10_; }
    const std::string& Config11() const { return config11_; }
    uint8_t Config12() const { return config12_; }
    bool Config13() const { return config13_; }
    const std::string& Config14() const { return config14_; }
    bool Config15() const { return config15_; }
    bool Config16() const { return config16_; }
    const std::string& Config17() const { return config17_; }
    int32_t State1() const { return state1_; }
    const std::string& State2() const { return state2_; }
    int32_t State3() const { return state3_; }
    int32_t State4() const { return state4_; }
    int32_t State5() const { return state5_; }
    uint8_t State6() const { return state6_; }
    uint32_t State7() const { return state7_; }
    uint8_t State8() const { return state8_; }
    uint8_t State9() const { return state9_; }

    virtual void SetConfig1(int32_t v);
    virtual void SetConfig2(const std::string& v);
    virtual void SetConfig12(uint8_t v);  // 0 -> 3, above 10 -> 10
    virtual void SetConfig10(const std::string& v);
    virtual void SetConfig3(const std::string& v);
    virtual void SetConfig16(bool v);
    virtual void SetConfig4(bool v);
    virtual void SetConfig5(bool v);
    virtual void SetConfig6(const std::string& v);
    virtual void SetConfig7(uint16_t v);  // above 1000: divided by 1000
    virtual void SetConfig8(bool v);
    virtual void SetConfig9(uint16_t v);  // above 3600 -> 3600
    virtual void SetConfig11(const std::string& v);
    virtual void SetConfig13(bool v);
    virtual void SetConfig14(const std::string& v);
    virtual void SetConfig15(bool v);
    virtual void SetConfig17(const std::string& v);
    // One status change when either differs.
    virtual void SetState1And2(int32_t state1, const std::string& state2);
    virtual void SetState4And3(int32_t state4, int32_t state3);

    void SetId(int32_t value) override;

    virtual void AddZone(TParadoxZone* zone);
    virtual void RemoveZone(TParadoxZone* zone);
    virtual void AddPartition(TParadoxPartition* partition);
    virtual void RemovePartition(TParadoxPartition* partition);
    virtual void AddPGM(TParadoxPanelItem* pgm);
    virtual void RemovePGM(TParadoxPanelItem* pgm);
    virtual void AddDoor(TParadoxPanelItem* door);
    virtual void RemoveDoor(TParadoxPanelItem* door);

    size_t ZoneCount();
    size_t PartitionCount();
    size_t PgmCount();
    size_t DoorCount();
    bool HasZone(const TParadoxZone* zone);

    bool HasConfig() const override { return true; }
    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    friend class TParadoxPartition;
    TParadoxPanel() = default;
    void Init() override;

private:
    struct MemberList {
        std::recursive_mutex lock;
        std::vector<TParadoxPanelMember*> items;
    };
    template <class T>
    void SetConfig(T& field, const T& value, const T& stored);
    void Add(MemberList& list, TParadoxPanelMember* member, size_t limit, const char* otherText, const char* limitText);
    void Remove(MemberList& list, TParadoxPanelMember* member);
    static size_t Count(MemberList& list);
    MemberList& ListFor(TParadoxPanelMember* member);
    // Frees every member of the list, the last first.
    void FreeAll(MemberList& list);

    int32_t config1_ = 0;
    std::string config2_ = "1";
    std::string config10_;
    std::string config3_ = "5813";
    bool config16_ = false;
    bool config4_ = true;
    bool config5_ = false;
    std::string config6_;
    uint16_t config7_ = 5;
    int32_t state1_ = 0;
    std::string state2_;
    int32_t state3_ = 100;
    int32_t state4_ = 0;
    uint8_t state6_ = 0;
    uint32_t state7_ = 0;
    uint8_t state8_ = 0;
    uint8_t state9_ = 0;
    int32_t state5_ = 0;
    bool config8_ = false;
    uint16_t config9_ = 0;
    std::string config11_;
    uint8_t config12_ = 3;
    bool config13_ = false;
    std::string config14_;
    bool config15_ = false;
    std::string config17_;
    MemberList zones_, partitions_, pgms_, doors_;
    bool registered_ = false;
};

// The registries, for tests and for the classes themselves.
struct TParadoxRegistry {
    std::recursive_mutex lock;
    std::vector<TParadoxZone*> zones;
    std::vector<TParadoxPartition*> partitions;
    std::vector<TParadoxPanel*> panels;
    std::vector<TParadoxPanelItem*> pgms;
    std::vector<TParadoxPanelItem*> doors;
};
TParadoxRegistry& ParadoxRegistry();

}  // namespace vorlak
