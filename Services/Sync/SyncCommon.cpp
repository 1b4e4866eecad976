/*
 * Implements the sync system object. Init sets the defaults, and each setter compares before it
 * raises a configuration change or a status change. The configuration and status sections are
 * written and read in a fixed field order. Loading goes through the setters, so only fields whose
 * value differs raise a change. The status texts are built once, on first use.
 */
#include "Sync/SyncCommon.h"

#include "Foundation/CodePage.h"
#include "Foundation/SysObjectSetters.h"

namespace vorlak {

namespace synctext {
// Each text is a function-local static, built on the first call and returned by reference, so
// callers share one string and never copy it.
const std::string& Unknown() {
    static const std::string t = Ansi("Nežinoma");
    return t;
}
const std::string& Disabled() {
    static const std::string t = Ansi("Išjungta");
    return t;
}
const std::string& Running() {
    static const std::string t = "Vykdoma..";
    return t;
}
const std::string& Synchronized() {
    static const std::string t = "Synchronized";
    return t;
}
const std::string& WithMessages() {
    static const std::string t = Ansi("Sinchronizuotas (su žinutėmis)");
    return t;
}
const std::string& WithErrors() {
    static const std::string t = Ansi("Sinchronizuotas (su %d klaidomis)");
    return t;
}
const std::string& ErrorConnecting() {
    static const std::string t = "Error connecting";
    return t;
}
const std::string& SyncFailed() {
    static const std::string t = "Failed to synchronize";
    return t;
}
}  // namespace synctext

namespace {
// Numbers compare by value whatever their kind (the database gives Int32, a client or the core
// may send the same number as another kind); Empty and Null are two different values.
bool SameVariant(const Variant& a, const Variant& b) { return a == b; }
}  // namespace

// The base Init runs first. The defaults then repeat the field initializers: port
// kSyncDefaultPort, interval 1, Color Null.
void TSyncSystem::Init() {
    TCustomSysObject::Init();
    displayTypeName_ = "Sync system";
    SetOwnerServiceID(sidSync);
    interval_ = 1;
    SetTypeName(kClassTypeName);
    host_ = "localhost";
    port_ = kSyncDefaultPort;
    color_ = Variant::Null();
}

void TSyncSystem::SetHost(const std::string& value) { SetConfigField(*this, host_, value); }
void TSyncSystem::SetPort(int32_t value) { SetConfigField(*this, port_, value); }
void TSyncSystem::SetInterval(uint16_t value) { SetConfigField(*this, interval_, value); }
void TSyncSystem::SetPassword(const std::string& value) { SetConfigField(*this, password_, value); }
void TSyncSystem::SetDepartment(const Variant& value) {
    // An equal value returns before BeginChange, so loading an unchanged configuration raises no
    // change notice.
    if (SameVariant(department_, value)) return;
    BeginChange();
    department_ = value;
    EndChange();
}
void TSyncSystem::SetColor(const Variant& value) {
    if (SameVariant(color_, value)) return;
    BeginChange();
    color_ = value;
    EndChange();
}
void TSyncSystem::SetStatusFlags(uint16_t value) { SetStatusField(*this, statusFlags_, value); }
void TSyncSystem::SetStatusText(const std::string& value) { SetStatusField(*this, statusText_, value); }
void TSyncSystem::SetResultText(const std::string& value) { SetStatusField(*this, resultText_, value); }
void TSyncSystem::SetMessages(const std::string& value) { SetStatusField(*this, messages_, value); }
void TSyncSystem::SetLastSync(const Variant& value) {
    // LastSync uses the status change pair, not the configuration pair, so a new sync time never
    // counts as a configuration edit.
    if (SameVariant(lastSync_, value)) return;
    BeginStatusChange();
    lastSync_ = value;
    EndStatusChange();
}

// The buffer carries no field tags, so this order must match LoadConfig exactly. Swapping two
// writes would misread every field after them.
void TSyncSystem::SaveConfig(TBufferProtocol& b) {
    b.WriteString(host_);
    b.WriteInteger(port_);
    b.WriteWord(interval_);
    b.WriteString(password_);
    b.WriteVariant(department_);
    b.WriteVariant(color_);
}

// The size argument is ignored. Fields are read in SaveConfig order, each through its setter.
void TSyncSystem::LoadConfig(TBufferProtocol& b, int32_t) {
    SetHost(b.ReadString());
    SetPort(b.ReadInteger());
    SetInterval(b.ReadWord());
    SetPassword(b.ReadString());
    SetDepartment(b.ReadVariant());
    SetColor(b.ReadVariant());
}

void TSyncSystem::ResetStatus() {
    // StatusFlags is not touched here, so the enabled and connected bits survive a reset.
    RunStatusUpdate(*this, [&] {
        SetLastSync(Variant::Null());
        SetStatusText(synctext::Unknown());
        SetResultText(std::string());
        SetMessages(std::string());
    });
}

void TSyncSystem::SaveStatus(TBufferProtocol& b) {
    // LastSync sits between the strings. LoadStatus must read the same order: flags, status text,
    // result text, LastSync, messages.
    b.WriteWord(statusFlags_);
    b.WriteString(statusText_);
    b.WriteString(resultText_);
    b.WriteVariant(lastSync_);
    b.WriteString(messages_);
}

void TSyncSystem::LoadStatus(TBufferProtocol& b, int32_t) {
    SetStatusFlags(b.ReadWord());
    SetStatusText(b.ReadString());
    SetResultText(b.ReadString());
    SetLastSync(b.ReadVariant());
    SetMessages(b.ReadString());
}

}  // namespace vorlak
