/*
 * Implements the 1-Wire node and controller objects: setters that validate and then go through the
 * compare-then-bracket rule, the save and load of their configuration and status sections, and the
 * link from each node to the controller whose id it names. Two process-wide vectors hold every
 * node and controller from Init to destructor under one leaf lock, and callers only ever get
 * copies of them. A status change notifies nothing on the changing thread: DoStatusChanged puts
 * the object's id once into a queue that the service thread drains with TakeQueuedStatus. A
 * controller's node list is rebuilt when its id changes and emptied when it is destroyed.
 */
#include "OwCommon.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "Foundation/CodePage.h"
#include "Foundation/CoreCommon.h"
#include "Foundation/Debug.h"
#include "Foundation/Utilities.h"

namespace vorlak {

namespace {

// The two global lists and the status queue; leaf locks.
std::mutex g_listsLock;
// Touched only under g_listsLock; Init appends and the destructors erase, so order is creation
// order.
std::vector<TOwNode*> g_nodes;
std::vector<TOwController*> g_controllers;

// The vector keeps ids in first-change order and the set keeps each id in it once, so an object
// whose status changes three times between two drains is passed on once.
std::mutex g_statusLock;
std::vector<int32_t> g_statusQueue;
std::unordered_set<int32_t> g_statusQueued;

// Removes only the first match; an item that is not there is ignored, so removing twice changes
// nothing.
template <class T>
void Erase(std::vector<T*>& v, T* item) {
    auto it = std::find(v.begin(), v.end(), item);
    if (it != v.end()) v.erase(it);
}

// A value limit is null (no limit) or a finite single, double or currency value; integer, string
// and other variants are refused even when their value is whole, and NaN or infinity is refused.
bool IsLimitKind(const Variant& v) {
    if (v.IsNull()) return true;
    if (v.Type() != varSingle && v.Type() != varDouble && v.Type() != varCurrency) return false;
    return std::isfinite(v.AsDouble());
}

// A trigger limit is null or an integer-typed count from 1 to 1440 inclusive: 1 and 1440 pass, 0
// and 1441 fail, and a floating value fails whatever it holds.
bool IsReadLimit(const Variant& v) {
    if (v.IsNull()) return true;
    switch (v.Type()) {
        case varSmallint:
        case varInteger:
        case varShortInt:
        case varByte:
        case varWord:
        case varLongWord:
        case varInt64: {
            int64_t n = v.AsInt64();
            return n >= 1 && n <= 1440;
        }
        default: return false;
    }
}

// Used only to build the error text of a rejected setter; a variant that cannot be turned into a
// string gives an empty quote instead of a second exception.
std::string VariantText(const Variant& v) {
    try {
        return v.AsString();
    } catch (const std::exception&) {
        return std::string();
    }
}

}  // namespace

// The swap hands over the whole queue and leaves it empty in one step; clearing the set lets each
// id be queued again by its next change.
std::vector<int32_t> TakeQueuedStatus() {
    std::lock_guard<std::mutex> g(g_statusLock);
    std::vector<int32_t> out;
    out.swap(g_statusQueue);
    g_statusQueued.clear();
    return out;
}

size_t QueuedStatusCount() {
    std::lock_guard<std::mutex> g(g_statusLock);
    return g_statusQueue.size();
}

// ---- TOwObject ------------------------------------------------------------------------

void TOwObject::Init() {
    // The atomic copy lets polling threads read Enabled through IsEnabled without touching the
    // base object's state; SetEnabled refreshes it the same way.
    TCustomSysObject::Init();
    SetOwnerServiceID(sidOneWire);
    enabledNow_ = Enabled();
}

void TOwObject::SetEnabled(bool value) {
    TCustomSysObject::SetEnabled(value);
    enabledNow_ = Enabled();
}

void TOwObject::SetName(const std::string& value) {
    // The copy is refreshed after the base setter, so SafeName returns the name that Name now
    // returns.
    TCustomSysObject::SetName(value);
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    nameCopy_ = Name();
}

std::string TOwObject::SafeName() const {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    return nameCopy_;
}

void TOwObject::DoStatusChanged() {
    // A clone's status changes are neither notified nor queued.
    if (IsClone()) return;
    NotifyStatus(oaChanged);
    // Queued whether or not the object is in a list now: the service thread
    // passes it on only for objects it finds there.
    std::lock_guard<std::mutex> g(g_statusLock);
    // insert fails for an id already queued, so the id keeps its first place and is not pushed
    // again.
    if (g_statusQueued.insert(Id()).second) g_statusQueue.push_back(Id());
}

// ---- TOwNode --------------------------------------------------------------------------

void TOwNode::Init() {
    TOwObject::Init();
    displayTypeName_ = Ansi("Node");
    std::lock_guard<std::mutex> g(g_listsLock);
    g_nodes.push_back(this);
}

// The node goes from the global list first; LeaveController after it does nothing when
// NotifyChange(oaDestroy) already removed it, since RemoveNode cleared controller_.
TOwNode::~TOwNode() {
    {
        std::lock_guard<std::mutex> g(g_listsLock);
        Erase(g_nodes, this);
    }
    LeaveController();
}

void TOwNode::LeaveController() {
    // controller_ is read once; RemoveNode clears it under that controller's node-list lock.
    if (TOwController* c = controller_) c->RemoveNode(this);
}

void TOwNode::NotifyChange(TObjectAction action) {
    if (action == oaDestroy) LeaveController();
    TOwObject::NotifyChange(action);
}

void TOwNode::SetRom(const std::string& value) {
    // Only the length is checked: any 16 characters are stored.
    if (value.size() != 16) throw EDisplayError(Ansi("Invalid rom length"));
    SetDataField(rom_, value);
}

void TOwNode::SetValueMin(const Variant& value) {
    if (!IsLimitKind(value)) throw EDisplayError(Format(Ansi("Invalid value limit - \"%s\"").c_str(), VariantText(value).c_str()));
    SetDataField(valueMin_, value);
}

void TOwNode::SetValueMax(const Variant& value) {
    if (!IsLimitKind(value)) throw EDisplayError(Format(Ansi("Invalid value limit - \"%s\"").c_str(), VariantText(value).c_str()));
    SetDataField(valueMax_, value);
}

void TOwNode::SetTriggerLimit(const Variant& value) {
    if (!IsReadLimit(value))
        throw EDisplayError(
            Format(Ansi("Invalid out-of-bounds read limit - \"%s\"").c_str(), VariantText(value).c_str()));
    SetDataField(triggerLimit_, value);
}

void TOwNode::SetPollingInterval(uint16_t value) { SetDataField(pollingInterval_, value); }
void TOwNode::SetLogMode(uint8_t value) { SetDataField(logMode_, value); }
void TOwNode::SetLogSchedule(const std::string& value) { SetDataField(logSchedule_, value); }
void TOwNode::SetAlarm(bool value) { SetDataField(alarm_, value); }
void TOwNode::SetUnit(const std::string& value) { SetDataField(unit_, value); }
void TOwNode::SetThreshold(double value) { SetDataField(threshold_, value); }

// An unchanged id returns before BeginChange, so nothing is reported. Otherwise the node leaves
// its old controller, then the first controller with the new id takes it: a clone only points at
// that controller without entering its list, a real node joins through AddNode, which sets
// controller_. With no such controller controller_ stays null and the node counts as an orphan for
// DeleteOrphanNodes.
void TOwNode::SetControllerId(int32_t value) {
    if (ControllerId() == value) return;
    BeginChange();
    if (TOwController* old = controller_) old->RemoveNode(this);
    {
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        controllerId_ = value;
    }
    controller_ = nullptr;
    for (TOwController* c : OwControllerListCopy()) {
        if (c->Id() != value) continue;
        if (IsClone())
            controller_ = c;
        else
            c->AddNode(this);
        break;
    }
    EndChange();
}

void TOwNode::StoreStatus(uint8_t flags, const Variant& value) {
    // Equal flags and an equal value make no status change, so nothing is queued.
    if (flags == statusFlags_ && value == value_) return;
    BeginStatusChange();
    statusFlags_ = flags;
    value_ = value;
    EndStatusChange();
}

void TOwNode::SetStatus(uint8_t flags, const Variant& value) {
    // The data lock is held through the whole status change, including the queueing done by
    // EndStatusChange.
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    StoreStatus(flags, value);
}

void TOwNode::ResetStatus() { SetStatus(0, Variant::Null()); }

// The write order is the section layout that LoadConfig reads back field by field.
void TOwNode::SaveConfig(TBufferProtocol& b) {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    b.WriteInteger(controllerId_);
    b.WriteString(rom_);
    b.WriteVariant(valueMin_);
    b.WriteVariant(valueMax_);
    b.WriteBoolean(alarm_);
    b.WriteWord(pollingInterval_);
    b.WriteByte(logMode_);
    b.WriteString(unit_);
    b.WriteDouble(threshold_);
    b.WriteString(logSchedule_);
    b.WriteVariant(triggerLimit_);
}

void TOwNode::LoadConfig(TBufferProtocol& b, int32_t) {
    // Loading goes through the setters, so stored data with a rom of wrong length or a bad limit
    // throws here, and the controller link is made as the id is set, before the other fields.
    SetControllerId(b.ReadInteger());
    SetRom(b.ReadString());
    SetValueMin(b.ReadVariant());
    SetValueMax(b.ReadVariant());
    SetAlarm(b.ReadBoolean());
    SetPollingInterval(b.ReadWord());
    SetLogMode(b.ReadByte());
    SetUnit(b.ReadString());
    SetThreshold(b.ReadDouble());
    SetLogSchedule(b.ReadString());
    SetTriggerLimit(b.ReadVariant());
}

void TOwNode::SaveStatus(TBufferProtocol& b) {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    b.WriteByte(statusFlags_);
    b.WriteVariant(value_);
}

void TOwNode::LoadStatus(TBufferProtocol& b, int32_t) {
    // Both fields are read before SetStatus so the status changes once, not once per field.
    uint8_t flags = b.ReadByte();
    Variant value = b.ReadVariant();
    SetStatus(flags, value);
}

// Each getter copies its field under the data lock, so a string or Variant is never returned while
// a setter is writing it.
#define OW_GET(Class, Type, Name, field)                          \
    Type Class::Name() const {                                    \
        std::lock_guard<std::recursive_mutex> g(dataLock_);       \
        return field;                                             \
    }
OW_GET(TOwNode, int32_t, ControllerId, controllerId_)
OW_GET(TOwNode, std::string, Rom, rom_)
OW_GET(TOwNode, Variant, ValueMin, valueMin_)
OW_GET(TOwNode, Variant, ValueMax, valueMax_)
OW_GET(TOwNode, bool, Alarm, alarm_)
OW_GET(TOwNode, uint16_t, PollingInterval, pollingInterval_)
OW_GET(TOwNode, uint8_t, LogMode, logMode_)
OW_GET(TOwNode, std::string, Unit, unit_)
OW_GET(TOwNode, double, Threshold, threshold_)
OW_GET(TOwNode, std::string, LogSchedule, logSchedule_)
OW_GET(TOwNode, Variant, TriggerLimit, triggerLimit_)
OW_GET(TOwNode, uint8_t, StatusFlags, statusFlags_)
OW_GET(TOwNode, Variant, Value, value_)
OW_GET(TOwController, int32_t, ComType, comType_)
OW_GET(TOwController, std::string, ComAddress, comAddress_)
OW_GET(TOwController, uint8_t, ComTimeout, comTimeout_)
OW_GET(TOwController, std::string, ComPassword, comPassword_)
OW_GET(TOwController, bool, Encryption, encryption_)
OW_GET(TOwController, std::string, EncryptionKey, encryptionKey_)
OW_GET(TOwController, int32_t, StatusFlags, statusFlags_)
OW_GET(TOwController, std::string, StatusText, statusText_)
#undef OW_GET

// ---- TOwController ----------------------------------------------------------------------

void TOwController::Init() {
    TOwObject::Init();
    displayTypeName_ = Ansi("Controller");
    // Called with the class named so no subclass override of SetEnabled runs from Init; a
    // controller starts disabled.
    TOwObject::SetEnabled(false);
    std::lock_guard<std::mutex> g(g_listsLock);
    g_controllers.push_back(this);
}

// A controller that entered an object list frees each node on its list; one that never did only
// unlinks them and leaves them alive.
TOwController::~TOwController() {
    {
        std::lock_guard<std::recursive_mutex> g(nodesLock_);
        if (wasListed_) {
            // Each node takes itself off the list as it goes.
            while (!nodes_.empty()) {
                // Freeing a node normally takes it off nodes_ through LeaveController. When that
                // did not happen, for example because Free threw, the node is still last and is
                // popped here, so every round shrinks the list and the loop ends.
                TOwNode* node = nodes_.back();
                try {
                    TCustomSysObject::Free(node);
                } catch (const std::exception& e) {
                    DebugFmt("Error freeing node %d of controller %d: %s", node->Id(), Id(), e.what());
                }
                if (!nodes_.empty() && nodes_.back() == node) nodes_.pop_back();
            }
        } else {
            for (TOwNode* node : nodes_) node->controller_ = nullptr;
            nodes_.clear();
        }
    }
    std::lock_guard<std::mutex> g(g_listsLock);
    Erase(g_controllers, this);
}

void TOwController::NotifyChange(TObjectAction action) {
    // Set once and never cleared; the destructor uses it to choose between freeing and unlinking
    // the nodes.
    if (action == olaAdded) wasListed_ = true;
    TOwObject::NotifyChange(action);
}

void TOwController::SetComType(int32_t value) { SetDataField(comType_, value); }
void TOwController::SetComAddress(const std::string& value) { SetDataField(comAddress_, value); }
void TOwController::SetComTimeout(uint8_t value) { SetDataField(comTimeout_, value); }
void TOwController::SetComPassword(const std::string& value) { SetDataField(comPassword_, value); }
void TOwController::SetEncryption(bool value) { SetDataField(encryption_, value); }
void TOwController::SetEncryptionKey(const std::string& value) { SetDataField(encryptionKey_, value); }

// After a real id change the list is rebuilt from the global node list: each non-clone node that
// names the new id joins, unless another controller already holds it. A clone controller keeps its
// list as it was.
void TOwController::SetId(int32_t value) {
    if (value == Id()) return;
    TOwObject::SetId(value);
    if (IsClone()) return;
    std::lock_guard<std::recursive_mutex> g(nodesLock_);
    for (TOwNode* node : nodes_) node->controller_ = nullptr;
    nodes_.clear();
    for (TOwNode* node : OwNodeListCopy()) {
        if (node->IsClone() || node->ControllerId() != value) continue;
        // a node that another controller holds stays there
        if (node->controller_ && node->controller_ != this) continue;
        nodes_.push_back(node);
        node->controller_ = this;
    }
}

void TOwController::AddNode(TOwNode* node) {
    // A node must name this controller's id before it can be added.
    if (node->ControllerId() != Id())
        throw EBugCheckError("Attempt to add node already assinged to another controller!");
    std::lock_guard<std::recursive_mutex> g(nodesLock_);
    // A second add leaves one entry; controller_ is set either way.
    if (std::find(nodes_.begin(), nodes_.end(), node) == nodes_.end()) nodes_.push_back(node);
    node->controller_ = this;
}

void TOwController::RemoveNode(TOwNode* node) {
    std::lock_guard<std::recursive_mutex> g(nodesLock_);
    auto it = std::find(nodes_.begin(), nodes_.end(), node);
    // A node not on this list keeps its controller_, so removing it from the wrong controller does
    // not unlink it from the right one.
    if (it == nodes_.end()) return;
    node->controller_ = nullptr;
    nodes_.erase(it);
}

std::vector<TOwNode*> TOwController::NodesCopy() const {
    std::lock_guard<std::recursive_mutex> g(nodesLock_);
    return nodes_;
}

void TOwController::SetStatus(int32_t flags, const std::string& text) {
    {
        // The data lock is released before SetNodeStatusBits, which takes the node-list lock: a
        // data lock is never held while a node-list lock is taken.
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        if (flags == statusFlags_ && text == statusText_) return;
    }
    BeginStatusChange();
    {
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        statusFlags_ = flags;
        statusText_ = text;
    }
    // Losing csDetected clears nsValid on every node of the list: flags going from 7 to 3 turn a
    // node's flags 3 into 1.
    if (!(flags & csDetected)) SetNodeStatusBits(nsValid, false);
    EndStatusChange();
}

void TOwController::ResetStatus() { SetStatus(0, std::string()); }

void TOwController::SetNodeStatusBits(uint8_t mask, bool value) {
    std::lock_guard<std::recursive_mutex> g(nodesLock_);
    for (TOwNode* node : nodes_) {
        // The node's data lock spans the read and the write, so no other status change slips
        // between them; the value is passed back unchanged.
        std::lock_guard<std::recursive_mutex> d(node->DataLock());
        uint8_t flags = node->StatusFlags();
        node->SetStatus(value ? uint8_t(flags | mask) : uint8_t(flags & ~mask), node->Value());
    }
}

void TOwController::SaveConfig(TBufferProtocol& b) {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    b.WriteInteger(comType_);
    b.WriteString(comAddress_);
    b.WriteString(comPassword_);
    b.WriteBoolean(encryption_);
    b.WriteString(encryptionKey_);
    b.WriteByte(comTimeout_);
}

void TOwController::LoadConfig(TBufferProtocol& b, int32_t) {
    SetComType(b.ReadInteger());
    SetComAddress(b.ReadString());
    SetComPassword(b.ReadString());
    SetEncryption(b.ReadBoolean());
    SetEncryptionKey(b.ReadString());
    SetComTimeout(b.ReadByte());
}

void TOwController::SaveStatus(TBufferProtocol& b) {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    b.WriteInteger(statusFlags_);
    b.WriteString(statusText_);
}

void TOwController::LoadStatus(TBufferProtocol& b, int32_t) {
    int32_t flags = b.ReadInteger();
    std::string text = b.ReadString();
    SetStatus(flags, text);
}

// ---- free operations --------------------------------------------------------------------

std::vector<TOwNode*> OwNodeListCopy() {
    std::lock_guard<std::mutex> g(g_listsLock);
    return g_nodes;
}

std::vector<TOwController*> OwControllerListCopy() {
    std::lock_guard<std::mutex> g(g_listsLock);
    return g_controllers;
}

// For "28-FF 1a" the separators go, leaving "28FF1a", which gives 0x28, 0xFF, 0x1A; a pair with a
// non-hex digit such as "2G" gives 0, and "ABC" gives just 0xAB.
std::vector<uint8_t> RomTextToBytes(const std::string& text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != ' ' && c != '-') s.push_back(c);
    std::vector<uint8_t> out;
    out.reserve(s.size() / 2);
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        int hi = HexDigitValue(s[i]), lo = HexDigitValue(s[i + 1]);
        out.push_back(hi < 0 || lo < 0 ? 0 : uint8_t(hi * 16 + lo));
    }
    return out;
}

void DeleteOrphanNodes(TSysObjectList& list) {
    std::vector<TOwNode*> nodes = OwNodeListCopy();
    // Walks a copy from last to first, so freeing a node cannot disturb the walk.
    for (size_t i = nodes.size(); i-- > 0;) {
        TOwNode* node = nodes[i];
        if (node->List() != &list) continue;
        if (node->Controller()) continue;
        if (node->CreatedReadOnly() && !node->IsComplete()) continue;
        DebugFmt("Deleting orpaned Node %s (%d)", node->Name().c_str(), node->Id());
        // The node leaves the list before it is freed.
        list.Remove(node);
        TCustomSysObject::Free(node);
    }
}

}  // namespace vorlak
