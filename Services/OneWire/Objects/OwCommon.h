// The 1-Wire service's two kinds of system objects: the node (one sensor or
// counter on a bus, named by its 64-bit ROM code) and the controller (one
// DS2480B line adapter that owns the nodes of its bus), with their
// configuration and status sections, their validation, and the link between
// nodes and controllers through two global lists of every object in existence.
//
// Threads: objects are created, loaded, changed and freed on the core polling
// thread (initial load) and on the service thread (core commands), which the
// object-list lock serialises. A controller's polling thread walks its node
// list and changes the status of the controller and its nodes.
//
// Locks (all below the object-list lock):
//   - TOwController::NodesLock(): the node list of one controller (re-entrant).
//   - each object's DataLock() (re-entrant): its own fields of this unit and
//     of the server subclasses, and the whole of a status change. Taken under
//     a node-list lock or DBLock, never held while a node-list lock, the
//     object-list lock or DBLock is taken.
//   - the lock of OwNodeList/OwControllerList and of the status queue: leaves.
// Status notifications of 1-Wire objects never run on the thread that changes
// the status: the object's id is queued (TakeQueuedStatus) and the service
// thread passes the change to the object list under the object-list lock.
// So no polling thread ever waits for the object-list lock, and a status
// change touches none of the base object's change counters, which the
// threads that load and change configurations own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Foundation/Common.h"

namespace vorlak {

class TOwNode;
class TOwController;

// ---- status queue ----------------------------------------------------------------
// Ids of 1-Wire objects whose status changed since the last call, oldest first, each once.
std::vector<int32_t> TakeQueuedStatus();
// Number of queued ids.
size_t QueuedStatusCount();

class TOwObject : public TCustomSysObject {
public:
    bool HasConfig() const override { return true; }
    void SetEnabled(bool value) override;
    void SetName(const std::string& value) override;
    // Name, readable from any thread.
    std::string SafeName() const;
    // A status change queues the object's id; there are no before-status listeners.
    void BeginStatusChange() override {}
    void EndStatusChange() override { DoStatusChanged(); }
    // Enabled, readable from any thread.
    bool IsEnabled() const { return enabledNow_.load(); }
    std::recursive_mutex& DataLock() const { return dataLock_; }

protected:
    void Init() override;
    // Queues the change for the service thread instead of notifying the list here.
    void DoStatusChanged() override;
    // The compare-then-bracket rule for a field of this object under its data lock.
    template <class T>
    void SetDataField(T& field, const T& value) {
        {
            std::lock_guard<std::recursive_mutex> g(dataLock_);
            if (field == value) return;
        }
        BeginChange();
        {
            std::lock_guard<std::recursive_mutex> g(dataLock_);
            field = value;
        }
        EndChange();
    }

    mutable std::recursive_mutex dataLock_;
    std::atomic<bool> enabledNow_{true};
    std::string nameCopy_;  // data lock
};

// Node status bits.
constexpr uint8_t nsEnabled = 1, nsValid = 2, nsOutOfLimits = 4, nsBadCrc = 16, nsBadFamily = 32;

class TOwNode : public TOwObject {
public:
    static constexpr const char* kClassTypeName = "Node";
    ~TOwNode() override;

    std::string ClassTypeName() const override { return kClassTypeName; }
    // [Int32 ControllerId][String Rom][Variant ValueMin][Variant ValueMax][Boolean Alarm]
    // [Word PollingInterval][Byte LogMode][String Unit][Double Threshold][String LogSchedule]
    // [Variant TriggerLimit]
    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    void ResetStatus() override;
    // [Byte StatusFlags][Variant Value]
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

    virtual void SetRom(const std::string& value);
    virtual void SetValueMin(const Variant& value);
    virtual void SetValueMax(const Variant& value);
    virtual void SetPollingInterval(uint16_t value);
    virtual void SetLogMode(uint8_t value);
    virtual void SetLogSchedule(const std::string& value);
    virtual void SetTriggerLimit(const Variant& value);
    virtual void SetStatus(uint8_t flags, const Variant& value);
    void SetControllerId(int32_t value);
    void SetAlarm(bool value);
    void SetUnit(const std::string& value);
    void SetThreshold(double value);

    // Reads under the data lock (any thread).
    int32_t ControllerId() const;
    std::string Rom() const;
    Variant ValueMin() const;
    Variant ValueMax() const;
    bool Alarm() const;
    uint16_t PollingInterval() const;
    uint8_t LogMode() const;
    std::string Unit() const;
    double Threshold() const;
    std::string LogSchedule() const;
    Variant TriggerLimit() const;
    uint8_t StatusFlags() const;
    Variant Value() const;
    // The controller whose list holds the node (core polling and service thread only).
    TOwController* Controller() const { return controller_; }

protected:
    friend class TCustomSysObject;
    friend class TOwController;
    void Init() override;
    // On destruction the node leaves its controller's list first, while the
    // whole object still exists (a poll of it ends before that).
    void NotifyChange(TObjectAction action) override;
    void LeaveController();
    // Caller holds the data lock.
    void StoreStatus(uint8_t flags, const Variant& value);

    int32_t controllerId_ = 0;
    std::string rom_ = "0000000000000000";
    Variant valueMin_ = Variant::Null();
    Variant valueMax_ = Variant::Null();
    bool alarm_ = false;
    uint16_t pollingInterval_ = 5;
    uint8_t logMode_ = 0;
    std::string unit_;
    double threshold_ = 0;
    std::string logSchedule_;
    Variant triggerLimit_ = Variant::Null();
    uint8_t statusFlags_ = 0;
    Variant value_ = Variant::Null();
    TOwController* controller_ = nullptr;  // guarded by the controller's NodesLock
};

// Controller status bits.
constexpr int32_t csEnabled = 1, csChannelOpen = 2, csDetected = 4, csNodesOffline = 8;

class TOwController : public TOwObject {
public:
    static constexpr const char* kClassTypeName = "Controller";
    ~TOwController() override;

    std::string ClassTypeName() const override { return kClassTypeName; }
    void SetId(int32_t value) override;
    // [Int32 ComType][String ComAddress][String ComPassword][Boolean Encryption]
    // [String EncryptionKey][Byte ComTimeout]
    void SaveConfig(TBufferProtocol& buffer) override;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;
    void ResetStatus() override;
    // [Int32 StatusFlags][String StatusText]
    void SaveStatus(TBufferProtocol& buffer) override;
    void LoadStatus(TBufferProtocol& buffer, int32_t size) override;

    virtual void SetComType(int32_t value);
    virtual void SetComAddress(const std::string& value);
    virtual void SetComTimeout(uint8_t value);
    virtual void SetComPassword(const std::string& value);
    virtual void SetEncryption(bool value);
    virtual void SetEncryptionKey(const std::string& value);
    virtual void SetStatus(int32_t flags, const std::string& text);
    virtual void AddNode(TOwNode* node);
    virtual void RemoveNode(TOwNode* node);
    // Sets (Value) or clears the Mask bits of every node on the list, under the list lock.
    void SetNodeStatusBits(uint8_t mask, bool value);

    int32_t ComType() const;
    std::string ComAddress() const;
    uint8_t ComTimeout() const;
    std::string ComPassword() const;
    bool Encryption() const;
    std::string EncryptionKey() const;
    int32_t StatusFlags() const;
    std::string StatusText() const;

    std::recursive_mutex& NodesLock() const { return nodesLock_; }
    // The node list; the caller holds NodesLock().
    const std::vector<TOwNode*>& Nodes() const { return nodes_; }
    // A copy of the node list.
    std::vector<TOwNode*> NodesCopy() const;

    // Whether the controller entered an object list: only such a controller frees
    // the nodes on its list when it goes; one that never did leaves them to the list.
    bool WasListed() const { return wasListed_; }

protected:
    friend class TCustomSysObject;
    void Init() override;
    void NotifyChange(TObjectAction action) override;

    int32_t comType_ = 0;
    std::string comAddress_ = "1";
    uint8_t comTimeout_ = 15;
    std::string comPassword_ = "7gasp";
    bool encryption_ = false;
    std::string encryptionKey_;
    int32_t statusFlags_ = 0;
    std::string statusText_;

    mutable std::recursive_mutex nodesLock_;
    std::vector<TOwNode*> nodes_;
    bool wasListed_ = false;
};

// ---- global lists -------------------------------------------------------------------
// Every node and every controller in existence, in creation order (copies).
std::vector<TOwNode*> OwNodeListCopy();
std::vector<TOwController*> OwControllerListCopy();

// The bytes of a ROM text: spaces and "-" dropped, pairs of hexadecimal digits
// (a bad pair gives 0), a trailing single character ignored.
std::vector<uint8_t> RomTextToBytes(const std::string& text);

// Frees the nodes of the list that no controller took (last to first); nodes
// created read-only and not yet complete stay. Caller holds the object-list lock
// while no controller thread runs.
void DeleteOrphanNodes(TSysObjectList& list);

}  // namespace vorlak
