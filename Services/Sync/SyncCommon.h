// The sync system: one outside synchronization client program as a system
// object of the synchronization service (owner 3, type "System").
//
// Configuration section: [String Host][Int32 Port][Word Interval]
// [String Password][Variant Department][Variant Color].
// Status section: [Word StatusFlags][String StatusText][String ResultText]
// [Variant LastSync][String Messages].
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"

namespace vorlak {

// Bits of TSyncSystem::StatusFlags.
constexpr uint8_t sfEnabled = 0;
constexpr uint8_t sfConnected = 1;
constexpr uint8_t sfSyncErrors = 2;

constexpr int32_t kSyncDefaultPort = 4702;

class TSyncSystem : public TCustomSysObject {
public:
    static constexpr const char* kClassTypeName = "System";
    std::string ClassTypeName() const override { return kClassTypeName; }

    const std::string& Host() const { return host_; }
    int32_t Port() const { return port_; }
    uint16_t Interval() const { return interval_; }
    const std::string& Password() const { return password_; }
    const Variant& Department() const { return department_; }
    const Variant& Color() const { return color_; }
    uint16_t StatusFlags() const { return statusFlags_; }
    const std::string& StatusText() const { return statusText_; }
    const std::string& ResultText() const { return resultText_; }
    const std::string& Messages() const { return messages_; }
    const Variant& LastSync() const { return lastSync_; }

    // configuration (compare, then one configuration change)
    void SetHost(const std::string& value);
    void SetPort(int32_t value);
    void SetInterval(uint16_t value);
    void SetPassword(const std::string& value);
    void SetDepartment(const Variant& value);
    virtual void SetColor(const Variant& value);
    // status (compare, then one status change)
    void SetStatusFlags(uint16_t value);
    void SetStatusText(const std::string& value);
    void SetResultText(const std::string& value);
    void SetMessages(const std::string& value);
    void SetLastSync(const Variant& value);

    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    bool HasConfig() const override { return true; }
    // One status change: LastSync Null, "Nežinoma", no result text, no messages; flags kept.
    void ResetStatus() override;
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    TSyncSystem() = default;
    void Init() override;

    std::string host_;
    int32_t port_ = kSyncDefaultPort;
    uint16_t interval_ = 1;
    std::string statusText_;
    std::string resultText_;
    std::string messages_;
    Variant lastSync_ = Variant::Null();
    std::string password_;
    Variant department_;
    Variant color_ = Variant::Null();
    uint16_t statusFlags_ = 0;
};

// Status texts of a sync system (Windows-1257).
namespace synctext {
const std::string& Unknown();        // "Nežinoma"
const std::string& Disabled();       // "Išjungta"
const std::string& Running();        // "Vykdoma.."
const std::string& Synchronized();   // "Synchronized"
const std::string& WithMessages();   // "Sinchronizuotas (su žinutėmis)"
const std::string& WithErrors();     // "Sinchronizuotas (su %d klaidomis)" (format)
const std::string& ErrorConnecting();  // "Error connecting"
const std::string& SyncFailed();     // "Failed to synchronize"
}  // namespace synctext

}  // namespace vorlak
