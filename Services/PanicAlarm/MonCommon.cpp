/*
 * Implements the desktop-client station object: defaults set in Init, setters that pass each field
 * through the shared config or status field helpers, and the configuration and status byte
 * streams. Each Save and its Load handle the same fields in the same order, so a change to one
 * must be made in the other. Two small free helpers check department values and cut text at an
 * equals sign.
 */
#include "PanicAlarm/MonCommon.h"

#include <cstdint>

#include "Foundation/CodePage.h"
#include "Foundation/CoreCommon.h"
#include "Foundation/SysObjectSetters.h"

namespace vorlak {

void TLightClient::Init() {
    TCustomSysObject::Init();
    displayTypeName_ = Ansi("Light client");
    SetOwnerServiceID(sidPanicAlarm);
    SetTypeName(kClassTypeName);
    // Gives the same defaults as the field initialisers: five client settings on, PreventExit off
    // and no department.
    autoStartup_ = confirmNewAlarm_ = stopScreensaver_ = popupOnAlarm_ = playAlarmSound_ = true;
    preventExit_ = false;
    department_ = Variant::Null();
}

void TLightClient::SetStationIdx(int32_t v) { SetConfigField(*this, stationIdx_, v); }
void TLightClient::SetAutoStartup(bool v) { SetConfigField(*this, autoStartup_, v); }
void TLightClient::SetConfirmNewAlarm(bool v) { SetConfigField(*this, confirmNewAlarm_, v); }
void TLightClient::SetStopScreensaver(bool v) { SetConfigField(*this, stopScreensaver_, v); }
void TLightClient::SetPopupOnAlarm(bool v) { SetConfigField(*this, popupOnAlarm_, v); }
void TLightClient::SetPlayAlarmSound(bool v) { SetConfigField(*this, playAlarmSound_, v); }
void TLightClient::SetPreventExit(bool v) { SetConfigField(*this, preventExit_, v); }
void TLightClient::SetDepartment(const Variant& v) { SetConfigField(*this, department_, v); }
void TLightClient::SetStatusFlags(uint8_t v) { SetStatusField(*this, statusFlags_, v); }
void TLightClient::SetStatusText(const std::string& v) { SetStatusField(*this, statusText_, v); }
void TLightClient::SetPeerIP(const std::string& v) { SetStatusField(*this, peerIP_, v); }
void TLightClient::SetUserName(const std::string& v) { SetStatusField(*this, userName_, v); }
void TLightClient::SetLoginTime(TDateTime v) { SetStatusField(*this, loginTime_, v); }

void TLightClient::SaveConfig(TBufferProtocol& b) {
    b.WriteInteger(stationIdx_);
    b.WriteBoolean(autoStartup_);
    b.WriteBoolean(confirmNewAlarm_);
    b.WriteBoolean(stopScreensaver_);
    b.WriteBoolean(popupOnAlarm_);
    b.WriteBoolean(playAlarmSound_);
    b.WriteBoolean(preventExit_);
    b.WriteVariant(department_);
}

// Each value goes through its setter rather than straight into the field, so loading uses the same
// field helper as any other change; the size argument is not used.
void TLightClient::LoadConfig(TBufferProtocol& b, int32_t) {
    SetStationIdx(b.ReadInteger());
    SetAutoStartup(b.ReadBoolean());
    SetConfirmNewAlarm(b.ReadBoolean());
    SetStopScreensaver(b.ReadBoolean());
    SetPopupOnAlarm(b.ReadBoolean());
    SetPlayAlarmSound(b.ReadBoolean());
    SetPreventExit(b.ReadBoolean());
    SetDepartment(b.ReadVariant());
}

// The begin/end status-update pair stays balanced even when a setter throws; LoginTime keeps the
// value it had.
void TLightClient::ResetStatus() {
    BeginStatusUpdate();
    try {
        SetStatusFlags(lcEnabled);
        SetStatusText(std::string());
        SetPeerIP(std::string());
        SetUserName(std::string());
    } catch (...) {
        EndStatusUpdate();
        throw;
    }
    EndStatusUpdate();
}

void TLightClient::SaveStatus(TBufferProtocol& b) {
    b.WriteByte(statusFlags_);
    b.WriteString(statusText_);
    b.WriteString(peerIP_);
    b.WriteString(userName_);
    b.WriteDateTime(loginTime_);
}

void TLightClient::LoadStatus(TBufferProtocol& b, int32_t) {
    BeginStatusUpdate();
    try {
        SetStatusFlags(b.ReadByte());
        SetStatusText(b.ReadString());
        SetPeerIP(b.ReadString());
        SetUserName(b.ReadString());
        SetLoginTime(b.ReadDateTime());
    } catch (...) {
        EndStatusUpdate();
        throw;
    }
    EndStatusUpdate();
}

// Null or Empty means no department; an integer passes only within the 32-bit signed range, so
// 2147483647 is accepted and 2147483648 is not.
bool IsDepartmentId(const Variant& v) {
    if (v.IsNullOrEmpty()) return true;
    if (!v.IsInteger()) return false;
    int64_t i = v.AsInt64();
    return i >= INT32_MIN && i <= INT32_MAX;
}

// Only the first "=" counts: "a=b=c" gives "a", "=x" gives an empty text and "abc" comes back
// whole.
std::string TextBeforeEquals(const std::string& text) {
    size_t eq = text.find('=');
    return eq == std::string::npos ? text : text.substr(0, eq);
}

}  // namespace vorlak
