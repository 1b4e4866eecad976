// What the simulated core needs to play against the panic alarm service:
// builders for the objects it hands out (stations, areas, departments,
// service objects, the alarm-panel objects), the parameters of the commands
// it pushes to the service and the data of its object events (also broken
// ones), decoders for what the service sends back (client updates, station
// statuses and configurations, client records, trigger rows), a stand-in for
// the alarm-panel service behind forwarded commands, and a re-login with a
// new object list. Written from the protocol description on its own; only
// the shared little-endian value encoding is borrowed.
//
//   binary form: Int32 id, Int32 rest length, String name, String type,
//     Byte owner, Boolean enabled, Boolean extra flag, Variant description,
//     Byte extra 1, Byte extra 2, String display type name,
//     Int32 n + n bytes configuration, Int32 n + n bytes status
//   list action: Byte 1 (update) | 4 (add) + binary form; Byte 6 + Int32 id
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CorePeer.h"

namespace vorlak::corepeer {
// The panic-alarm and synchronization builders share short type names
// (ObjectForm, ListAction, ...); each set lives in its own inline namespace
// so the two can be linked into one library.
inline namespace panic {

// ---- values ---------------------------------------------------------------

// A Variant as it travels: its Word type code and value.
struct WireVariant {
    uint16_t code = 1;  // Null
    int64_t i = 0;      // integer kinds and Boolean
    double d = 0;       // float and date kinds
    std::string s;      // string kinds
    static WireVariant Null() { return {}; }
    static WireVariant Int(int32_t v) { return {3, v, 0, {}}; }
    static WireVariant Int64(int64_t v) { return {20, v, 0, {}}; }
    static WireVariant Str(std::string v) { return {256, 0, 0, std::move(v)}; }
    static WireVariant Bool(bool v) { return {11, v ? 1 : 0, 0, {}}; }
    bool IsNull() const { return code == 0 || code == 1; }
    bool operator==(const WireVariant&) const = default;
};
std::string EncodeVariant(const WireVariant& v);

// ---- objects ----------------------------------------------------------------

struct ObjectForm {
    int32_t id = 0;
    std::string name;
    std::string typeName;
    uint8_t owner = 0;
    bool enabled = true;
    bool extraFlag = false;
    WireVariant description;  // Null
    uint8_t extraByte1 = 1;
    uint8_t extraByte2 = 4;
    std::string displayTypeName;
    std::string config;
    std::string status;
    bool operator==(const ObjectForm&) const = default;
};

std::string EncodeObject(const ObjectForm& o);
std::string AddAction(const ObjectForm& o);     // [04][form]
std::string UpdateAction(const ObjectForm& o);  // [01][form]
std::string DeleteAction(int32_t id);           // [06][Int32 id]
// The "GetSysObjects" reply data: Int32 count and the actions.
std::string ObjectListData(const std::vector<std::string>& actions);

// Stations ("LightClient", owner 8).
struct StationConfig {
    int32_t stationIdx = 0;
    bool autoStartup = true, confirmNewAlarm = true, stopScreensaver = true, popupOnAlarm = true,
         playAlarmSound = true, preventExit = false;
    std::optional<int32_t> department;  // none: Null
    std::optional<WireVariant> departmentValue;  // sent in place of department: any kind, also malformed ones
    bool operator==(const StationConfig&) const = default;
};
struct StationStatus {
    uint8_t flags = 1;
    std::string text, peerIp, userName;
    double loginTime = 0;
    bool operator==(const StationStatus&) const = default;
};
std::string EncodeStationConfig(const StationConfig& c);
std::string EncodeStationStatus(const StationStatus& s);
ObjectForm Station(int32_t id, const std::string& name, const StationConfig& c, const StationStatus& s = {});

// Areas and departments (owner 0, no status).
ObjectForm Area(int32_t id, const std::string& name, int16_t areaValue, int32_t drawingVersion);
// Members written in the order given (the core writes them ascending).
ObjectForm Department(int32_t id, const std::string& name, const std::vector<int32_t>& members);

// Service objects ("Service", owner = id).
struct ServiceState {
    bool online = false;
    uint8_t state = 1;
    std::string text, detail;
};
ObjectForm ServiceObject(int32_t id, const std::string& name, const ServiceState& st,
                         const std::string& serviceConfig = {});
// The alarm-panel service's object (id 4), online or not.
ObjectForm ParadoxService(bool online);

// Alarm-panel objects (owner 4), with the sections they carry.
struct ZoneConfig {
    int32_t panelId = 0, partitionId = 0;
    int16_t number = 1;
    int32_t value = 0;
    bool flag = false;
    WireVariant data;
    std::string text;
};
struct PartitionConfig {
    int32_t panelId = 0, number = 1;
    WireVariant data;
    bool flag = false;
};
std::string EncodeZoneConfig(const ZoneConfig& c);
std::string EncodePartitionConfig(const PartitionConfig& c);
std::string DefaultPanelConfig();
std::string DefaultPanelStatus();
ObjectForm Zone(int32_t id, const std::string& name, const ZoneConfig& c, uint16_t state = 0);
ObjectForm Partition(int32_t id, const std::string& name, const PartitionConfig& c, uint8_t s1 = 0, uint8_t s2 = 0);
ObjectForm Panel(int32_t id, const std::string& name);

// ---- commands the core pushes to the service ---------------------------------

std::string AlarmTriggerParams(int32_t clientId, const std::string& text);
std::string AlarmRestoreParams(int32_t clientId);
std::string SendMessageParams(int32_t clientId, const std::string& text);
struct TriggerFields {
    std::string name, description;
    bool enabled = true;
    int32_t eventCode = 0;
    WireVariant objectId;  // Null: any object
    std::string alarmMessage;
};
std::string UpdateTriggerList();                                      // op 0
std::string UpdateTriggerInsert(const TriggerFields& f);              // op 1
std::string UpdateTriggerUpdate(int32_t id, const TriggerFields& f);  // op 2
std::string UpdateTriggerDelete(int32_t id);                          // op 3
std::string UpdateTriggerOp(uint8_t op);                              // any other op byte alone
struct ClientSettings {
    bool unused = false;
    int32_t pgmId = 0, areaId = 0;
    bool autoStartup = true, confirmNewAlarm = true, stopScreensaver = true, popupOnAlarm = true,
         alarmSound = true, preventExit = false;
};
std::string SettingsParams(const ClientSettings& s);

// Push helpers (sender 0 unless given); false when no service is connected.
bool PushAlarmTrigger(TCorePeer& peer, int64_t userId, int32_t clientId, const std::string& text);
bool PushAlarmRestore(TCorePeer& peer, int64_t userId, int32_t clientId);
bool PushSendMessage(TCorePeer& peer, int64_t userId, int32_t clientId, const std::string& text);
bool PushUpdateTrigger(TCorePeer& peer, int64_t userId, const std::string& params);
bool PushSettings(TCorePeer& peer, int64_t userId, const ClientSettings& s);
bool PushGetClientsList(TCorePeer& peer, int64_t userId);
bool PushSetSysObject(TCorePeer& peer, int64_t userId, const std::string& action);

// ---- object events ---------------------------------------------------------

// "SysObjectConfig": list actions back to back.
std::string SysObjectConfigData(const std::vector<std::string>& actions);
// "SysObjectStatus": [Int32 id][Int32 length][bytes] per item; declaredLength
// overrides the length written (negative or beyond the data for broken events).
struct StatusItem {
    int32_t id = 0;
    std::string bytes;
    std::optional<int32_t> declaredLength;
    bool operator==(const StatusItem& o) const { return id == o.id && bytes == o.bytes; }
};
std::string SysObjectStatusData(const std::vector<StatusItem>& items);
bool PushSysObjectConfig(TCorePeer& peer, const std::vector<std::string>& actions);
bool PushSysObjectStatus(TCorePeer& peer, const std::vector<StatusItem>& items);

// ---- what the service sends -------------------------------------------------

// Throws std::runtime_error with the reason when the bytes are not well formed.
ObjectForm DecodeObject(const std::string& bytes, size_t& pos);
struct ListAction {
    uint8_t action = 0;
    ObjectForm object;  // actions 1 and 4
    int32_t id = 0;     // action 6 (and the object's id otherwise)
};
std::vector<ListAction> DecodeListActions(const std::string& data);  // back to back, no count
StationConfig DecodeStationConfig(const std::string& section);
StationStatus DecodeStationStatus(const std::string& section);
std::vector<StatusItem> DecodeStatusItems(const std::string& data);

struct ClientRecord {
    int32_t connection = 0;
    int64_t userId = 0;
    std::string displayName;
    WireVariant department;
    std::string userName, peerIp, clientId;
    uint8_t state = 0;
    std::string alarmText;
    bool operator==(const ClientRecord&) const = default;
};
std::string EncodeClientRecord(const ClientRecord& r);  // for tests of the decoder
std::vector<ClientRecord> DecodeClientRecords(const std::string& data);

struct ClientsUpdate {
    uint8_t kind = 0;
    int32_t connection = 0;  // kinds 3, 10, 12
    ClientRecord record;     // kind 1
    std::string text;        // kinds 12, 13
};
ClientsUpdate DecodeClientsUpdate(const std::string& data);
// Events "ClientsUpdate" the service sent, decoded; a malformed one throws.
std::vector<ClientsUpdate> ClientsUpdates(TCorePeer& peer);

// The "UpdateTrigger" list reply: [Int32 rows][Int32 columns][rows x columns Variants].
std::vector<std::vector<WireVariant>> DecodeTriggerRows(const std::string& data, int32_t& columns);

WireVariant DecodeVariant(const std::string& bytes, size_t& pos);

// ---- the alarm-panel service behind forwarded commands ----------------------

struct ParadoxCommand {
    std::string name;            // "PGMOverride" or "PartitionControl"
    uint8_t seq = 0;
    bool wellFormed = false;
    int32_t pgmId = 0;           // PGMOverride
    uint8_t pgmState = 0;        //   1 off, 2 on
    int32_t partitionId = 0;     // PartitionControl
    uint8_t partitionAction = 0; //   6 disarm
    int64_t userId = 0;
    std::string params;
};

class ParadoxStandIn {
public:
    enum Mode { Ok, Error, Late, Never };
    void SetMode(Mode mode, const std::string& errorText = {}, uint32_t delayMs = 0);
    // Installs itself as the peer's command hook (other commands pass on to the table).
    void Attach(TCorePeer& peer);
    // The hook, for a test that composes it with its own.
    bool Handle(const ServiceFrame& frame, ReplyPolicy& policy);
    std::vector<ParadoxCommand> Commands();

private:
    std::mutex mutex_;
    Mode mode_ = Ok;
    std::string errorText_;
    uint32_t delayMs_ = 0;
    std::vector<ParadoxCommand> commands_;
};

bool DecodePgmOverride(const std::string& params, ParadoxCommand& out);
bool DecodePartitionControl(const std::string& params, ParadoxCommand& out);
std::string PgmOverrideParams(int32_t pgmId, bool on);                      // what the service sends
std::string PartitionControlParams(int32_t partitionId, int64_t userId);    // (for tests of the decoders)

// True when, on the peer's log, a command named `command` from the service
// came before the result the service returned for the pushed `pushed`.
bool CameBeforeReturnOf(TCorePeer& peer, const std::string& command, const std::string& pushed);

// ---- scenarios ----------------------------------------------------------------

// Sends the last "SysObjectStatus" event the service sent back to it, as the
// core's own event (a core that echoes what it is told); false when the
// service sent none or is not connected.
bool EchoLastSysObjectStatus(TCorePeer& peer);

// Replaces the object list and drops the connection, so the service logs in
// again and loads the new list; true once the new connection asked for it.
bool ReloginWithObjects(TCorePeer& peer, const std::string& objectListData, uint32_t timeoutMs = 10000);

}  // inline namespace panic
}  // namespace vorlak::corepeer
