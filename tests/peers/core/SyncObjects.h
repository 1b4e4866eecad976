// System objects of the synchronization service as the simulated core (and the
// simulated synchronization client) write and read them, written field by
// field from the object layouts on their own, so the peers do not share a
// misreading with the service they test.
//
//   object form:  Int32 id, Int32 rest length, String name, String type,
//                 Byte owner, Boolean enabled, Boolean extra flag,
//                 Variant description, Byte extra 1, Byte extra 2,
//                 String display type, Int32 n + config, Int32 n + status
//   list action:  Byte 1|4 + object form, or Byte 6 + Int32 id
//   sync system (owner 3, "System"):
//     config: String host, Int32 port, Word interval, String password,
//             Variant department, Variant colour
//     status: Word flags, String status text, String result text,
//             Variant last sync, String messages
//   department (owner 0, "Department"): config Int32 n + n Int32 member ids
//   service object ("Service"):
//     config: Word major, Word minor, Double build date, String info text,
//             Double info time, Int32 n + service configuration
//     status: Boolean online, Byte state, String text, String detail
//   synchronization service configuration: Double build date,
//             Double database version, Int32 n, n x (Int32 id, Int32 colour)
//   core events from the service:
//     "SysObjectConfig": one list action
//     "SysObjectStatus": Int32 id, Int32 n, n status bytes
//     "RecordChanged":   Boolean flag, the record bytes up to the end
//   core commands to the service:
//     "Perform": Int32 sync system id
//     "Config":  Int32 sync system id, then the bytes for the client
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlak::corepeer {

class TCorePeer;

// ---- Variant values (Word type code, then the value) -------------------------
std::string VarEmpty();                    // 00 00
std::string VarNull();                     // 01 00
std::string VarInt32(int32_t v);           // 03 00 + Int32
std::string VarString(std::string_view s); // 00 01 + String
std::string VarDouble(double v);           // 05 00 + Double

// A Variant read back: its type code and, for the kinds the peers use, the value.
struct VarValue {
    uint16_t code = 0;
    int64_t integer = 0;   // codes 2, 3, 16, 17, 18, 19, 20, 11
    double real = 0;       // codes 4, 5, 6, 7
    std::string text;      // codes 8, 256
    bool IsNull() const { return code == 0 || code == 1; }
    bool IsInt32(int32_t v) const { return code == 3 && integer == v; }
};

// ---- object forms and list actions -------------------------------------------
struct ObjectForm {
    int32_t id = 0;
    std::string name;
    std::string typeName;
    uint8_t owner = 0;
    bool enabled = true;
    bool extraFlag = false;
    std::string description = VarEmpty();  // encoded Variant
    uint8_t extraByte1 = 1;
    uint8_t extraByte2 = 4;
    std::string displayTypeName;
    std::string config;  // section bytes
    std::string status;  // section bytes
};

constexpr uint8_t kActionUpdate = 1;
constexpr uint8_t kActionAdd = 4;
constexpr uint8_t kActionDelete = 6;

std::string EncodeObjectForm(const ObjectForm& form);
std::string ListUpdate(const ObjectForm& form);
std::string ListAdd(const ObjectForm& form);
std::string ListDelete(int32_t id);
// Int32 count + the actions ("GetSysObjects" reply data).
std::string ObjectList(const std::vector<std::string>& actions);

// ---- sync systems --------------------------------------------------------------
struct SyncConfig {
    std::string host = "localhost";
    int32_t port = 4702;
    uint16_t interval = 1;
    std::string password;
    std::string department = VarEmpty();  // encoded Variant
    std::string color = VarNull();        // encoded Variant
};

struct SyncStatus {
    uint16_t flags = 1;
    std::string statusText = "Ne" "\xfe" "inoma";  // Windows-1257
    std::string resultText;
    std::string lastSync = VarNull();  // encoded Variant
    std::string messages;
};

std::string EncodeSyncConfig(const SyncConfig& c);
std::string EncodeSyncStatus(const SyncStatus& s);
// A sync system's object form (owner 3, "System", display "Sync system").
ObjectForm SyncSystemForm(int32_t id, const std::string& name, const SyncConfig& config, bool enabled = true,
                          const std::optional<SyncStatus>& status = std::nullopt);

// ---- departments ---------------------------------------------------------------
std::string EncodeDepartmentConfig(const std::vector<int32_t>& members);
// A department's object form (owner 0, "Department", display "Padalinys", no status).
ObjectForm DepartmentForm(int32_t id, const std::string& name, const std::vector<int32_t>& members = {});

// ---- decoders (false + error on a short or malformed input) ---------------------
struct ListAction {
    uint8_t action = 0;
    int32_t id = 0;       // the object's id, or the deleted id
    ObjectForm form;      // actions 1 and 4
};

bool DecodeVariant(std::string_view bytes, VarValue& out, size_t& consumed, std::string& error);
bool DecodeObjectForm(std::string_view bytes, ObjectForm& out, size_t& consumed, std::string& error);
bool DecodeListAction(std::string_view bytes, ListAction& out, size_t& consumed, std::string& error);

struct SyncConfigValue {
    std::string host;
    int32_t port = 0;
    uint16_t interval = 0;
    std::string password;
    VarValue department;
    VarValue color;
};
struct SyncStatusValue {
    uint16_t flags = 0;
    std::string statusText;
    std::string resultText;
    VarValue lastSync;
    std::string messages;
};
bool DecodeSyncConfig(std::string_view section, SyncConfigValue& out, std::string& error);
bool DecodeSyncStatus(std::string_view section, SyncStatusValue& out, std::string& error);
bool DecodeDepartmentConfig(std::string_view section, std::vector<int32_t>& members, std::string& error);

struct ServiceConfigValue {
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    double buildDate = 0;
    std::string infoText;
    double infoTime = 0;
    std::string serviceConfig;
};
struct ServiceStatusValue {
    bool online = false;
    uint8_t state = 0;
    std::string text;
    std::string detail;
};
std::string EncodeServiceObjectConfig(const ServiceConfigValue& v);
std::string EncodeServiceObjectStatus(const ServiceStatusValue& v);
// A service object's form ("Service", display "Servisas"); owner = id.
ObjectForm ServiceForm(int32_t id, const std::string& name, const ServiceConfigValue& config = {},
                       const ServiceStatusValue& status = {});
bool DecodeServiceObjectConfig(std::string_view section, ServiceConfigValue& out, std::string& error);
bool DecodeServiceObjectStatus(std::string_view section, ServiceStatusValue& out, std::string& error);

struct SyncServiceConfig {
    double buildDate = 0;
    double dbVersion = 0;
    std::vector<std::pair<int32_t, int32_t>> colors;  // (sync system id, colour)
};
bool DecodeSyncServiceConfig(std::string_view bytes, SyncServiceConfig& out, std::string& error);

// Int32 count + that many list actions ("GetSysObjects" reply, "SetSysObjects").
bool DecodeObjectList(std::string_view data, std::vector<ListAction>& out, std::string& error);

// Event data of the service's core events.
bool DecodeSysObjectConfig(std::string_view data, ListAction& out, std::string& error);
struct StatusItem {
    int32_t id = 0;
    std::string status;
};
bool DecodeSysObjectStatus(std::string_view data, std::vector<StatusItem>& out, std::string& error);
bool DecodeRecordChanged(std::string_view data, bool& flag, std::string& records, std::string& error);

// The events of these names the peer has received so far, decoded in the order
// they came; an event that does not decode is reported in 'errors'.
struct RecordChangedEvent {
    int connection = 0;
    bool flag = false;
    std::string records;
};
std::vector<ListAction> ReceivedObjectConfigs(TCorePeer& peer, std::vector<std::string>* errors = nullptr);
std::vector<StatusItem> ReceivedObjectStatuses(TCorePeer& peer, std::vector<std::string>* errors = nullptr);
std::vector<RecordChangedEvent> ReceivedRecordChanges(TCorePeer& peer, std::vector<std::string>* errors = nullptr);

// ---- core commands to the synchronization service --------------------------------
std::string EncodePerform(int32_t syncSystemId);
std::string EncodeConfigCommand(int32_t syncSystemId, std::string_view rest);
// Pushes them on the peer's current connection (sender: the core, 0).
bool PushPerform(TCorePeer& peer, int64_t userId, int32_t syncSystemId);
bool PushConfig(TCorePeer& peer, int64_t userId, int32_t syncSystemId, std::string_view rest);

}  // namespace vorlak::corepeer
