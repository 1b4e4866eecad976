// System-object classes the core keeps and the services share: the service
// object, the general object with opaque sections, the area and the department.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/BaseProtocol.h"
#include "Foundation/Common.h"
#include "Foundation/IntegerLists.h"

namespace vorlak {

// Service numbers.
constexpr uint8_t sidCore = 0;
constexpr uint8_t sidSync = 3;
constexpr uint8_t sidParadox = 4;
constexpr uint8_t sidPanicAlarm = 8;
constexpr uint8_t sidOneWire = 9;

// Service states shown in a service object's status.
constexpr uint8_t ssNotConnected = 1;
constexpr uint8_t ssConnected = 2;
constexpr uint8_t ssError = 3;
constexpr uint8_t ssFault = 5;

// A service program as a system object: version, build date, the service's
// own configuration block and its online state.
//
// Configuration section: [Word major][Word minor][DateTime build date]
// [String info text][DateTime info time][Int32 n][n bytes service config].
// Status section: [Boolean online][Byte state][String text][String detail].
class TSysService : public TCustomSysObject {
public:
    static constexpr const char* kClassTypeName = "Service";
    std::string ClassTypeName() const override { return kClassTypeName; }

    uint16_t VersionMajor() const { return versionMajor_; }
    uint16_t VersionMinor() const { return versionMinor_; }
    TDateTime BuildDate() const { return buildDate_; }
    bool Online() const { return online_; }
    uint8_t State() const { return state_; }
    const std::string& StatusText() const { return statusText_; }
    const std::string& StatusDetail() const { return statusDetail_; }
    TDateTime InfoTime() const { return infoTime_; }
    const std::string& InfoText() const { return infoText_; }
    TBufferProtocol& ServiceConfig() { return *serviceConfig_; }

    // configuration changes
    void SetVersionMajor(uint16_t value);
    void SetVersionMinor(uint16_t value);
    void SetBuildDate(TDateTime value);
    // status changes (InfoTime and InfoText travel in the configuration section)
    void SetState(uint8_t value);
    void SetStatusText(const std::string& value);
    void SetStatusDetail(const std::string& value);
    void SetInfoTime(TDateTime value);
    void SetInfoText(const std::string& value);
    // Sets all three inside one status update when any of them differs.
    void SetStatus(const std::string& text, uint8_t state, const std::string& detail);

    // Going offline also sets state 1, "neprisijungta" and an empty detail.
    virtual void SetOnline(bool value);
    // Reads [Int32 n][n bytes]; replaces the held block when it differs.
    // True when the new block is not empty.
    virtual bool LoadServiceConfig(TBufferProtocol& buffer, int32_t remaining);
    // Run while the configuration section is written; empties the block here.
    virtual void ClearServiceConfig();
    virtual void ServiceConfigLoaded() {}
    virtual void BeforeSaveServiceConfig() {}
    // True for the core's service object (id 0) whatever its fields say.
    virtual bool IsOnline() const;

    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    bool HasConfig() const override { return true; }
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    TSysService() = default;
    void Init() override;

private:
    uint16_t versionMajor_ = 0;
    uint16_t versionMinor_ = 0;
    TDateTime buildDate_ = 0;
    bool online_ = false;
    uint8_t state_ = 0;
    std::string statusText_;
    std::string statusDetail_;
    TDateTime infoTime_ = 0;
    std::string infoText_;
    std::unique_ptr<TBufferProtocol> serviceConfig_ = std::make_unique<TBufferProtocol>(64);
};

// What a service program tells about itself in its service object: its id,
// name and description, this program's version and its build date. Each
// setter is its own configuration change; the caller brackets them as it needs.
void SetServiceIdentity(TSysService& so, uint8_t id, const std::string& name, const std::string& description,
                        TDateTime buildDate);

// An object of any type whose sections this program does not interpret: they
// are kept as bytes and written back unchanged.
class TGeneralSysObject : public TCustomSysObject {
public:
    static constexpr const char* kClassTypeName = "SysObject";
    std::string ClassTypeName() const override { return kClassTypeName; }

    // Stores the received name (the other classes keep their own).
    void SetDisplayTypeName(const std::string& value) override;

    TBufferProtocol& Config() { return config_; }
    TBufferProtocol& Status() { return status_; }

    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    bool HasConfig() const override { return true; }
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    TGeneralSysObject() = default;
    void Init() override;

private:
    // Loads copy a changed section into these in place (position 0 afterwards).
    // Short sections stay inside the object: no allocation of their own.
    TSmallBufferProtocol<128> config_{64};
    TSmallBufferProtocol<32> status_{32};
};

// An area of the installation. Configuration: [Int16 area value][Int32 drawing version].
class TArea : public TCustomSysObject {
public:
    static constexpr const char* kClassTypeName = "Area";
    std::string ClassTypeName() const override { return kClassTypeName; }

    int16_t AreaValue() const { return areaValue_; }
    int32_t DrawingVersion() const { return drawingVersion_; }
    virtual void SetAreaValue(int16_t value);
    virtual void SetDrawingVersion(int32_t value);

    // Called after the change has begun and before the value is assigned.
    std::function<void(TArea* sender, int16_t oldValue, int16_t newValue)> OnAreaValueChange;

    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    bool HasConfig() const override { return true; }

protected:
    friend class TCustomSysObject;
    TArea() = default;
    void Init() override;

private:
    int16_t areaValue_ = 0;
    int32_t drawingVersion_ = -1;
};

// A buffer of log records whose bytes this program does not interpret, with
// one flag that travels with them. Flush sends them (Send) and empties the
// buffer; when sending fails the records stay.
class TLogRecords : public TBufferProtocol {
public:
    explicit TLogRecords(uint16_t chunkSize = 32) : TBufferProtocol(chunkSize) {}
    bool Flag = false;
    // Sends the records; nothing here.
    virtual void Send() {}
    void Flush();
};

// A department with a set of member object ids.
// Configuration: [Int32 count][Int32 id] x count, ascending.
class TDepartment : public TCustomSysObject {
public:
    static constexpr const char* kClassTypeName = "Department";
    std::string ClassTypeName() const override { return kClassTypeName; }

    int32_t MemberCount() const { return members_.GetCount(); }
    int32_t Members(int32_t index) const { return members_.GetItem(index); }
    bool HasMember(int32_t id) const;
    bool FindMember(int32_t id, int32_t& index) const { return members_.Find(id, index); }
    // With onlyIfMissing, an id already a member does nothing; otherwise a
    // member id fails with the duplicates error.
    void AddMember(int32_t id, bool onlyIfMissing);
    void DeleteMember(int32_t index);

    // The ids the most recent configuration load added and removed, in the order of the changes.
    const std::vector<int32_t>& AddedMembers() const { return addedMembers_; }
    const std::vector<int32_t>& RemovedMembers() const { return removedMembers_; }
    bool Tracking() const { return tracking_; }

    // Called per added (olaAdded) or removed (olaDeleted) id while the object's SaveRequested is set.
    std::function<void(TDepartment* sender, int32_t memberId, TObjectAction action)> OnMemberChange;

    void SaveConfig(TBufferProtocol& buffer) override;
    // Turns the member set into the received one with the fewest changes.
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    bool HasConfig() const override { return true; }

protected:
    friend class TCustomSysObject;
    TDepartment() = default;
    void Init() override;

private:
    TIntegerList members_{true, dupError};
    std::vector<int32_t> addedMembers_;
    std::vector<int32_t> removedMembers_;
    bool tracking_ = false;
};

}  // namespace vorlak
