// Objects and helpers of the panic alarm service shared with its clients.
#pragma once

#include <string>

#include "Foundation/Common.h"

namespace vorlak {

// A desktop-client station ("LightClient", owned by the panic alarm service).
// Configuration: [Int32 StationIdx][6 x Boolean client settings][Variant Department]
// Status: [Byte StatusFlags][String StatusText][String PeerIP][String UserName][DateTime LoginTime]
class TLightClient : public TCustomSysObject {
public:
    static constexpr const char* kClassTypeName = "LightClient";
    // StatusFlags bits
    static constexpr uint8_t lcEnabled = 1, lcConnected = 2, lcAlarmShown = 4, lcAlarmRaised = 8;

    std::string ClassTypeName() const override { return kClassTypeName; }
    bool HasConfig() const override { return true; }
    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;
    virtual void SetDepartment(const Variant& value);

    int32_t StationIdx() const { return stationIdx_; }
    bool AutoStartup() const { return autoStartup_; }
    bool ConfirmNewAlarm() const { return confirmNewAlarm_; }
    bool StopScreensaver() const { return stopScreensaver_; }
    bool PopupOnAlarm() const { return popupOnAlarm_; }
    bool PlayAlarmSound() const { return playAlarmSound_; }
    bool PreventExit() const { return preventExit_; }
    const Variant& Department() const { return department_; }
    uint8_t StatusFlags() const { return statusFlags_; }
    const std::string& StatusText() const { return statusText_; }
    const std::string& PeerIP() const { return peerIP_; }
    const std::string& UserName() const { return userName_; }
    TDateTime LoginTime() const { return loginTime_; }

    void SetStationIdx(int32_t value);
    void SetAutoStartup(bool value);
    void SetConfirmNewAlarm(bool value);
    void SetStopScreensaver(bool value);
    void SetPopupOnAlarm(bool value);
    void SetPlayAlarmSound(bool value);
    void SetPreventExit(bool value);
    void SetStatusFlags(uint8_t value);
    void SetStatusText(const std::string& value);
    void SetPeerIP(const std::string& value);
    void SetUserName(const std::string& value);
    void SetLoginTime(TDateTime value);

protected:
    friend class TCustomSysObject;
    void Init() override;

private:
    int32_t stationIdx_ = 0;
    bool autoStartup_ = true;
    bool confirmNewAlarm_ = true;
    bool stopScreensaver_ = true;
    bool popupOnAlarm_ = true;
    bool playAlarmSound_ = true;
    bool preventExit_ = false;
    uint8_t statusFlags_ = lcEnabled;
    std::string statusText_;
    std::string peerIP_;
    std::string userName_;
    Variant department_ = Variant::Null();
    TDateTime loginTime_ = 0;
};

// Whether a value can be a station's department: Null (or Empty) or an
// object id, that is an integer of any width whose value fits the 32-bit
// DEPARTMENT_ID column. A text, a float or a Boolean is no object id, and a
// wider value cannot be stored beside the station nor in its alarm rows.
bool IsDepartmentId(const Variant& value);

// The text up to its first "=" (the whole text when it has none).
std::string TextBeforeEquals(const std::string& text);

}  // namespace vorlak
