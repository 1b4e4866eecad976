/*
 * Reads and writes the configuration and status sections of the system objects through
 * TBufferProtocol. Each read value goes through a setter or a Begin/End change pair, so a change
 * is announced only when a value differs. TSysService keeps typed fields plus an opaque service
 * block. TGeneralSysObject keeps both sections as raw bytes, and TArea keeps two numbers.
 * TDepartment keeps a sorted id list, and a load turns that list into the received set one add or
 * delete at a time.
 */
#include "Foundation/CoreCommon.h"

#include <algorithm>
#include <cstring>

#include "Foundation/CodePage.h"
#include "Foundation/SysObjectSetters.h"
#include "Foundation/Utilities.h"

namespace vorlak {

namespace {

// Built on the first call and kept for the process; ResetStatus compares statusText_ against this
// same string to decide whether anything changed.
const std::string& TextNotConnected() {
    static const std::string text = Ansi("neprisijungta");
    return text;
}
const std::string& TextConnected() {
    static const std::string text = Ansi("prisijungta");
    return text;
}

// Takes count raw bytes of a section from the buffer (the count checked here
// before anything is touched) and tells whether they differ from what target
// holds; at is where they start in the buffer.
bool TakeSection(TBufferProtocol& buffer, int32_t count, const TBufferProtocol& target, int32_t& at) {
    // A negative count is refused here because it would pass the remaining-size test below.
    if (count < 0) throw Exception(Format("Invalid section length: %d", count));
    if (count > buffer.Remaining()) throw Exception("Attempt to read beyond end of buffer!");
    at = buffer.Position();
    // Sizes are compared first, so memcmp only runs over equal lengths. Example: a count of 3
    // against an empty target differs without any byte compare.
    bool differs = count != target.GetSize() ||
                   (count > 0 && std::memcmp(buffer.Memory() + at, target.Memory(), size_t(count)) != 0);
    // The buffer moves past the section whether or not it differs, so the next section is read
    // from the right place.
    buffer.SetPosition(at + count);
    return differs;
}

// Replaces target's bytes with count bytes of the buffer from at; target's
// position goes to 0, as for a freshly read section.
void CopySection(const TBufferProtocol& buffer, int32_t at, int32_t count, TBufferProtocol& target) {
    // Runs after TakeSection has moved past the bytes, so it reads them by their start, at, and
    // not by the current position.
    target.SetSize(count);
    if (count > 0) std::memcpy(target.Data().Memory, buffer.Memory() + at, size_t(count));
    target.SetPosition(0);
}

}  // namespace

// ---- TSysService ------------------------------------------------------------

void TSysService::Init() {
    TCustomSysObject::Init();
    displayTypeName_ = Ansi("Servisas");
}

void TSysService::SetVersionMajor(uint16_t value) { SetConfigField(*this, versionMajor_, value); }
void TSysService::SetVersionMinor(uint16_t value) { SetConfigField(*this, versionMinor_, value); }
void TSysService::SetBuildDate(TDateTime value) { SetConfigField(*this, buildDate_, value); }
void TSysService::SetState(uint8_t value) { SetStatusField(*this, state_, value); }
void TSysService::SetStatusText(const std::string& value) { SetStatusField(*this, statusText_, value); }
void TSysService::SetStatusDetail(const std::string& value) { SetStatusField(*this, statusDetail_, value); }
void TSysService::SetInfoTime(TDateTime value) { SetStatusField(*this, infoTime_, value); }
void TSysService::SetInfoText(const std::string& value) { SetStatusField(*this, infoText_, value); }

void TSysService::SetStatus(const std::string& text, uint8_t state, const std::string& detail) {
    // When all three already match nothing happens and listeners see no empty update; otherwise
    // the three setters run inside one RunStatusUpdate call.
    if (text == statusText_ && state == state_ && detail == statusDetail_) return;
    RunStatusUpdate(*this, [&] {
        SetStatusText(text);
        SetState(state);
        SetStatusDetail(detail);
    });
}

void TSysService::SetOnline(bool value) {
    if (value == online_) return;
    BeginStatusChange();
    online_ = value;
    // Only going offline rewrites the status; going online leaves state, text and detail as they
    // were. The fields are assigned directly inside one status change, not through their setters.
    if (!value) {
        state_ = ssNotConnected;
        statusText_ = TextNotConnected();
        statusDetail_.clear();
    }
    EndStatusChange();
}

bool TSysService::IsOnline() const { return Id() == 0 || online_; }

bool TSysService::LoadServiceConfig(TBufferProtocol& buffer, int32_t remaining) {
    auto incoming = std::make_unique<TBufferProtocol>(64);
    buffer.ReadBuffer(incoming->Data());
    // An identical block is dropped without a change notice, and the method then returns false
    // even when that block is not empty.
    if (!incoming->DiffersFrom(*serviceConfig_)) return false;
    BeginChange();
    // The new buffer replaces the old one whole inside the change bracket, so a ServiceConfig()
    // reference taken before this no longer refers to the held block.
    serviceConfig_ = std::move(incoming);
    EndChange();
    return serviceConfig_->GetSize() > 0;
}

void TSysService::ClearServiceConfig() { serviceConfig_->Clear(); }

void TSysService::SaveConfig(TBufferProtocol& buffer) {
    buffer.WriteWord(versionMajor_);
    buffer.WriteWord(versionMinor_);
    buffer.WriteDateTime(buildDate_);
    buffer.WriteString(infoText_);
    buffer.WriteDateTime(infoTime_);
    // The block is emptied and then BeforeSaveServiceConfig may refill it; without an override the
    // section ends with an empty block.
    ClearServiceConfig();
    BeforeSaveServiceConfig();
    buffer.WriteBuffer(*serviceConfig_, true);
}

void TSysService::LoadConfig(TBufferProtocol& buffer, int32_t size) {
    // start lets the bytes left for the service block be worked out after the five fixed fields:
    // size minus what has been consumed since start.
    int32_t start = buffer.Position();
    SetVersionMajor(buffer.ReadWord());
    SetVersionMinor(buffer.ReadWord());
    SetBuildDate(buffer.ReadDateTime());
    SetInfoText(buffer.ReadString());
    SetInfoTime(buffer.ReadDateTime());
    // ServiceConfigLoaded runs only when the block changed and the new one is not empty.
    if (LoadServiceConfig(buffer, size - (buffer.Position() - start))) ServiceConfigLoaded();
}

void TSysService::ResetStatus() {
    // localStatus_ alone picks the target. When set, the target is online, ssConnected and the
    // connected text; when clear, offline, ssNotConnected and the not-connected text. The detail
    // is emptied either way.
    bool online = localStatus_;
    uint8_t state = localStatus_ ? ssConnected : ssNotConnected;
    const std::string& text = localStatus_ ? TextConnected() : TextNotConnected();
    // When all four fields already match, no status change is begun.
    if (online_ == online && state_ == state && statusText_ == text && statusDetail_.empty()) return;
    BeginStatusChange();
    online_ = online;
    state_ = state;
    statusText_ = text;
    statusDetail_.clear();
    EndStatusChange();
}

void TSysService::SaveStatus(TBufferProtocol& buffer) {
    buffer.WriteBoolean(online_);
    buffer.WriteByte(state_);
    buffer.WriteString(statusText_);
    buffer.WriteString(statusDetail_);
}

void TSysService::LoadStatus(TBufferProtocol& buffer, int32_t size) {
    // An object whose status is kept locally ignores the received status and reads nothing from
    // the buffer.
    if (LocalStatus()) return;
    // SetOnline(false) also rewrites state, text and detail, and the setters that follow then
    // overwrite them with the received values.
    SetOnline(buffer.ReadBoolean());
    SetState(buffer.ReadByte());
    SetStatusText(buffer.ReadString());
    SetStatusDetail(buffer.ReadString());
}

void SetServiceIdentity(TSysService& so, uint8_t id, const std::string& name, const std::string& description,
                        TDateTime buildDate) {
    uint16_t major, minor, release, build;
    // Only major and minor of the running program's version go into the object.
    GetAppVersion(major, minor, release, build);
    so.SetId(id);
    so.SetName(name);
    so.SetDescription(Variant(description));
    so.SetVersionMajor(major);
    so.SetVersionMinor(minor);
    so.SetBuildDate(buildDate);
}

// ---- TGeneralSysObject ------------------------------------------------------

void TGeneralSysObject::Init() {
    TCustomSysObject::Init();
    readOnly_ = false;
}

void TGeneralSysObject::SetDisplayTypeName(const std::string& value) {
    // An unchanged name begins no change.
    if (DisplayTypeName() == value) return;
    BeginChange();
    AssignDisplayTypeName(value);
    EndChange();
}

void TGeneralSysObject::SaveConfig(TBufferProtocol& buffer) { buffer.WriteBuffer(config_, false); }

void TGeneralSysObject::LoadConfig(TBufferProtocol& buffer, int32_t size) {
    int32_t at;
    // An unchanged section is only skipped over in the buffer; a changed one is copied inside the
    // change bracket.
    if (!TakeSection(buffer, size, config_, at)) return;
    BeginChange();
    CopySection(buffer, at, size, config_);
    EndChange();
}

void TGeneralSysObject::ResetStatus() {
    // An already empty status announces nothing.
    if (status_.GetSize() == 0) return;
    BeginStatusChange();
    status_.Clear();
    EndStatusChange();
}

void TGeneralSysObject::SaveStatus(TBufferProtocol& buffer) { buffer.WriteBuffer(status_, false); }

void TGeneralSysObject::LoadStatus(TBufferProtocol& buffer, int32_t size) {
    int32_t at;
    if (!TakeSection(buffer, size, status_, at)) return;
    // Same as LoadConfig, but bracketed as a status change.
    BeginStatusChange();
    CopySection(buffer, at, size, status_);
    EndStatusChange();
}

// ---- TArea ------------------------------------------------------------------

void TArea::Init() {
    TCustomSysObject::Init();
    displayTypeName_ = Ansi("Sritis");
}

void TArea::SetAreaValue(int16_t value) {
    // The same value begins no change and calls no callback.
    if (value == areaValue_) return;
    BeginChange();
    // The callback sees the old value still stored, because areaValue_ is assigned after it.
    if (OnAreaValueChange) OnAreaValueChange(this, areaValue_, value);
    areaValue_ = value;
    EndChange();
}

void TArea::SetDrawingVersion(int32_t value) { SetConfigField(*this, drawingVersion_, value); }

void TArea::SaveConfig(TBufferProtocol& buffer) {
    buffer.WriteSmallInt(areaValue_);
    buffer.WriteInteger(drawingVersion_);
}

// Each value goes through its setter, so only differing values begin a change; size is not
// consulted.
void TArea::LoadConfig(TBufferProtocol& buffer, int32_t size) {
    SetAreaValue(buffer.ReadSmallInt());
    SetDrawingVersion(buffer.ReadInteger());
}

// ---- TDepartment ------------------------------------------------------------

void TDepartment::Init() {
    TCustomSysObject::Init();
    displayTypeName_ = Ansi("Padalinys");
}

bool TDepartment::HasMember(int32_t id) const {
    int32_t index;
    return members_.Find(id, index);
}

void TDepartment::AddMember(int32_t id, bool onlyIfMissing) {
    if (HasMember(id)) {
        if (onlyIfMissing) return;
        // refused before the change begins, so listeners see nothing of it
        throw EListError(Format("List does not allow duplicates ($0%x)", unsigned(id)));
    }
    BeginChange();
    // The callback runs before the id is in the list. While a load is tracking, the id is also
    // recorded in addedMembers_.
    if (OnMemberChange && SaveRequested()) OnMemberChange(this, id, olaAdded);
    members_.Add(id);
    if (tracking_) addedMembers_.push_back(id);
    EndChange();
}

void TDepartment::DeleteMember(int32_t index) {
    int32_t id = members_.GetItem(index);  // index error before anything changes
    BeginChange();
    // Here the callback runs while the id is still a member.
    if (OnMemberChange && SaveRequested()) OnMemberChange(this, id, olaDeleted);
    if (tracking_) removedMembers_.push_back(id);
    members_.Delete(index);
    EndChange();
}

void TDepartment::SaveConfig(TBufferProtocol& buffer) {
    // members_ is a sorted list, so the ids go out ascending.
    int32_t n = members_.GetCount();
    buffer.WriteInteger(n);
    for (int32_t i = 0; i < n; ++i) buffer.WriteInteger(members_.GetItem(i));
}

void TDepartment::LoadConfig(TBufferProtocol& buffer, int32_t size) {
    // Both lists are emptied so they describe only this load. tracking_ stays on while the changes
    // below run, and the guard's destructor turns it off even when a read or a member change
    // throws.
    addedMembers_.clear();
    removedMembers_.clear();
    tracking_ = true;
    struct ResetTracking {
        bool& flag;
        ~ResetTracking() { flag = false; }
    } reset{tracking_};

    int32_t count = buffer.ReadInteger();
    // The ids must fit both in the declared section, less its 4-byte count, and in the buffer.
    // Example: size 12 with enough buffer gives room 8, so at most 2 ids; a count of 3 is refused
    // before anything is allocated.
    int64_t room = std::min<int64_t>(int64_t(size) - 4, buffer.Remaining());
    if (count < 0 || int64_t(count) * 4 > room) throw Exception(Format("Invalid member count: %d", count));
    // All ids are read before the member set is touched.
    std::vector<int32_t> received(static_cast<size_t>(count));
    for (auto& id : received) id = buffer.ReadInteger();

    int32_t n = members_.GetCount();
    std::vector<bool> matched(static_cast<size_t>(n), false);
    std::vector<bool> handled(received.size(), false);
    // matched flags members (by index) that were received; handled flags received entries that
    // need no add. A received id that is already a member and appears twice is handled both times.
    for (size_t i = received.size(); i-- > 0;) {
        int32_t index;
        if (members_.Find(received[i], index)) {
            matched[size_t(index)] = true;
            handled[i] = true;
        }
    }
    // Unmatched members are deleted from the highest index down, so the indexes still to be
    // visited stay valid. Example: members {1,2,5} and received {2,3}: 5 and then 1 are deleted, 3
    // is added, AddedMembers is {3} and RemovedMembers {5,1}.
    for (int32_t index = n - 1; index >= 0; --index)
        if (!matched[size_t(index)]) DeleteMember(index);
    // Adds run in received order with onlyIfMissing false, so a new id received twice is added
    // once and its repeat throws the duplicates error.
    for (size_t i = 0; i < received.size(); ++i)
        if (!handled[i]) AddMember(received[i], false);
}

// An empty buffer is not sent; the size is cleared only after Send returns.
void TLogRecords::Flush() {
    if (GetSize() == 0) return;
    Send();
    SetSize(0);
}

}  // namespace vorlak
