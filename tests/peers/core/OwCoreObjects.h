// The 1-Wire service's objects as the simulated core sends and receives them,
// written field by field from the objects' binary form on their own: the
// "Controller" and "Node" forms with their configuration and status sections,
// the "GetSysObjects" list of a 1-Wire service, the parameters of the core
// command "Search" and of "SetSysObject" list actions, and decoders of what
// the service sends back ("SysObjectStatus" by kind, the "Search" reply).
//
//   controller configuration: Int32 ComType, String ComAddress, String ComPassword,
//                             Boolean Encryption, String EncryptionKey, Byte ComTimeout
//   controller status:        Int32 StatusFlags, String StatusText
//   node configuration:       Int32 ControllerId, String Rom, Variant ValueMin,
//                             Variant ValueMax, Boolean Alarm, Word PollingInterval,
//                             Byte LogMode, String Unit, Double Threshold,
//                             String LogSchedule, Variant TriggerLimit
//   node status:              Byte StatusFlags, Variant Value
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlak::corepeer {

struct OwController {
    int32_t id = 0;
    std::string name;
    bool enabled = true;
    int32_t comType = 1;
    std::string comAddress;
    std::string comPassword;
    bool encryption = false;
    std::string encryptionKey;
    uint8_t comTimeout = 15;
};

struct OwNode {
    int32_t id = 0;
    std::string name;
    bool enabled = true;
    int32_t controllerId = 0;
    std::string rom;
    std::optional<double> valueMin, valueMax;
    bool alarm = false;
    uint16_t pollingInterval = 5;
    uint8_t logMode = 0;
    std::string unit;
    double threshold = 0;
    std::string logSchedule;
    std::optional<int32_t> triggerLimit;
};

// Binary forms (Int32 id first), status sections empty (the service keeps its own).
std::string EncodeOwController(const OwController& c);
std::string EncodeOwNode(const OwNode& n);
// "GetSysObjects" reply: the service object of serviceId, then the controllers and nodes, each as an add.
std::string OwObjectList(int32_t serviceId, const std::vector<OwController>& controllers,
                         const std::vector<OwNode>& nodes);
// One "SetSysObject" list action: [action][form] for 1 and 4, [6][Int32 id] for a delete.
std::string ListAction(uint8_t action, const std::string& formOrEmpty, int32_t id = 0);

// "Search" parameters: Int32 controller id, Boolean new devices only.
std::string SearchParams(int32_t controllerId, bool newDevicesOnly);
// "Search" reply data: Boolean ran, then (when it ran) Int32 byte count and the 8-byte ROMs.
bool DecodeSearchReply(std::string_view data, bool& ran, std::vector<std::array<uint8_t, 8>>& roms);

// "SysObjectStatus" data: Int32 object id, Int32 n, n status bytes.
bool DecodeObjectStatus(std::string_view data, int32_t& id, std::string& status);
// Node status: flags and the value (nullopt for Null).
bool DecodeNodeStatus(std::string_view status, uint8_t& flags, std::optional<double>& value);
bool DecodeControllerStatus(std::string_view status, int32_t& flags, std::string& text);
// Service status: online, state, text, detail.
bool DecodeServiceStatus(std::string_view status, bool& online, uint8_t& state, std::string& text,
                         std::string& detail);

}  // namespace vorlak::corepeer
