// The system-object model: TCustomSysObject, the base of every object the core
// keeps and hands to the services, and TSysObjectList, the one list of a
// program that holds them by id, applies list actions read from buffers and
// reports every change to its owner.
//
// Notifications are synchronous and run on the thread that changes an object:
// the object's own handlers first (most recently added first), then the list.
//
// Lock order: the list lock is the outermost lock of this model; objects have
// no lock of their own. Changes applied from buffers run under the list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Foundation/BaseProtocol.h"
#include "Foundation/IntegerLists.h"
#include "Foundation/Utilities.h"
#include "Foundation/Variant.h"

namespace vorlak {

enum TObjectAction : uint8_t {
    oaBeforeChange = 0,
    oaChanged = 1,
    oaDestroy = 2,
    olaBeforeAdd = 3,
    olaAdded = 4,
    olaBeforeDelete = 5,
    olaDeleted = 6,
};

class TCustomSysObject;
class TSysObjectList;

using TSOActionEvent = std::function<void(TCustomSysObject* object, TObjectAction action)>;
using TSOObjectEvent = std::function<void(TCustomSysObject* object)>;
using TSOListEvent = std::function<void()>;
using TSOIdGenEvent = std::function<int32_t()>;
using TSOCreateEvent = std::function<TCustomSysObject*(TBufferProtocol& buffer)>;
using TSOFindEvent = std::function<bool(int32_t id, TCustomSysObject*& object)>;
using TSOFilterEvent = std::function<bool(TCustomSysObject* object)>;

// A class reference: tells whether an object is of a class exactly or of the
// class or one of its descendants, and creates objects of the class (the
// three construction forms; a class reference to an abstract class refuses).
class TSysObjectClass {
public:
    enum TCreateMode : uint8_t { cmPlain, cmReadOnly, cmLocalStatus };
    template <class T>
    static TSysObjectClass Of();
    bool Matches(const TCustomSysObject* object, bool exact) const;
    std::type_index Type() const { return type_; }
    // A new object of the class; the caller owns it (free it with TCustomSysObject::Free).
    TCustomSysObject* NewObject(TCreateMode mode = cmPlain) const;

private:
    using IsKind = bool (*)(const TCustomSysObject*);
    using Creator = TCustomSysObject* (*)(TCreateMode);
    TSysObjectClass(const std::type_info& type, IsKind isKind, Creator create)
        : type_(type), isKind_(isKind), create_(create) {}
    std::type_index type_;
    IsKind isKind_;
    Creator create_;
};

// Destroys an object with its destruction notifications run first, so they
// see the whole object; errors of the handlers are written to
// the debug output and dropped.
struct TSysObjectDeleter {
    void operator()(TCustomSysObject* object) const noexcept;
};
template <class T>
using TSysObjectPtr = std::unique_ptr<T, TSysObjectDeleter>;

class TCustomSysObject {
public:
    // ---- construction (two steps: construct, then the virtual Init) --------
    template <class T>
    static TSysObjectPtr<T> Create() {
        TSysObjectPtr<T> p(new T());
        p->Init();
        return p;
    }
    // Read-only: loads still change it; any other configuration change fails.
    template <class T>
    static TSysObjectPtr<T> CreateReadOnly() {
        TSysObjectPtr<T> p(new T());
        p->Init();
        p->readOnly_ = true;
        p->createdReadOnly_ = true;
        return p;
    }
    // The status belongs to this program: received status sections are ignored.
    template <class T>
    static TSysObjectPtr<T> CreateLocalStatus() {
        TSysObjectPtr<T> p(new T());
        p->localStatus_ = true;
        p->Init();
        return p;
    }
    // A copy of source that refers to source's list without being in it.
    template <class T>
    static TSysObjectPtr<T> CreateClone(TCustomSysObject* source) {
        TSysObjectPtr<T> p(new T());
        p->isClone_ = true;
        p->Init();
        if (source) {
            p->Assign(*source);
            p->list_ = source->list_;
        }
        return p;
    }

    virtual ~TCustomSysObject();
    TCustomSysObject(const TCustomSysObject&) = delete;
    TCustomSysObject& operator=(const TCustomSysObject&) = delete;

    // Runs the destruction notifications (leaving the list on the way) and
    // deletes the object. Every step runs also when a handler raises; the
    // first error is raised again once the object is gone.
    static void Free(TCustomSysObject* object);

    // ---- common fields -----------------------------------------------------
    int32_t Id() const { return id_; }
    const std::string& Name() const { return name_; }
    const std::string& TypeName() const { return typeName_; }
    uint8_t OwnerServiceID() const { return ownerServiceID_; }
    bool Enabled() const { return enabled_; }
    bool ExtraFlag() const { return extraFlag_; }
    const Variant& Description() const { return description_; }
    uint8_t ExtraByte1() const { return extraByte1_; }
    uint8_t ExtraByte2() const { return extraByte2_; }
    uint8_t ExtraByte3() const { return extraByte3_; }
    const std::string& DisplayTypeName() const {
        return displayTypeName_.empty() && defaultDisplayTypeName_ ? DefaultDisplayTypeName() : displayTypeName_;
    }
    // DisplayTypeName, or TypeName while DisplayTypeName is still the default text.
    std::string GetDisplayTypeName() const;

    virtual void SetId(int32_t value);
    virtual void SetName(const std::string& value);
    virtual void SetEnabled(bool value);
    virtual void SetExtraFlag(bool value);
    virtual void SetDescription(const Variant& value);
    virtual void SetExtraByte1(uint8_t value);
    virtual void SetExtraByte2(uint8_t value);
    virtual void SetExtraByte3(uint8_t value);
    virtual void SetTypeName(const std::string& value);
    // Ignores the value here; classes that keep the received name store it.
    virtual void SetDisplayTypeName(const std::string& value) {}
    virtual void SetOwnerServiceID(uint8_t value);

    // ---- modes and state ---------------------------------------------------
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool value) { readOnly_ = value; }
    bool IsClone() const { return isClone_; }
    bool Loading() const { return loading_; }
    void* ApplyContext() const { return applyContext_; }
    bool SaveRequested() const { return saveRequested_; }
    bool Restoring() const { return restoring_; }
    bool LocalStatus() const { return localStatus_; }
    bool CreatedReadOnly() const { return createdReadOnly_; }
    bool Loaded() const { return loaded_; }
    bool ConfigLoaded() const { return configLoaded_; }
    bool ChangePending() const { return changePending_; }
    // Loaded from a binary form (with its configuration, for classes that have one), or local status.
    bool IsComplete() const { return localStatus_ || (HasConfig() ? (configLoaded_ && loaded_) : loaded_); }
    int32_t UpdateCount() const { return updateCount_; }
    int32_t ChangeCount() const { return changeCount_; }
    int32_t StatusUpdateCount() const { return statusUpdateCount_; }
    int32_t StatusChangeCount() const { return statusChangeCount_; }
    TSysObjectList* List() const { return list_; }
    TCustomSysObject* AsSysObject() { return this; }

    // ---- change notification ---------------------------------------------
    void BeginChange();
    void EndChange();
    void BeginUpdate();
    int32_t EndUpdate();
    void CancelUpdate();
    void BeginStatusUpdate();
    int32_t EndStatusUpdate();
    // Closes a status update level without notification.
    void CancelStatusUpdate();
    virtual void BeginStatusChange();
    virtual void EndStatusChange();
    void AddChangeHandler(TSOActionEvent handler);
    void AddStatusHandler(TSOActionEvent handler);

    // ---- binary form -------------------------------------------------------
    void SaveToBuffer(TBufferProtocol& buffer);
    // Reads at the buffer's position and leaves it after the status section.
    void LoadFromBuffer(TBufferProtocol& buffer);
    virtual void SaveConfig(TBufferProtocol& buffer) = 0;
    virtual void LoadConfig(TBufferProtocol& buffer, int32_t size) = 0;
    virtual bool HasConfig() const { return false; }
    // The class's type identifier.
    virtual std::string ClassTypeName() const = 0;
    // Copies source through its binary form (writing it runs source's SaveConfig).
    virtual void Assign(TCustomSysObject& source);
    virtual void ResetStatus() {}
    virtual void SaveStatus(TBufferProtocol& buffer) {}
    virtual void LoadStatus(TBufferProtocol& buffer, int32_t size) {}

    // The default user-visible type name ("Nežinomas objektas").
    static const std::string& DefaultDisplayTypeName();

protected:
    TCustomSysObject() = default;
    // Second construction step: the defaults of the class, then ResetStatus.
    // Subclasses run the inherited Init first, then set their own defaults.
    virtual void Init();
    // A subclass that calls this before the inherited Init is made read-only by it.
    void MarkCreatedReadOnly() { createdReadOnly_ = true; }

    virtual void CheckReadOnly();
    virtual void DoBeforeChange();
    virtual void DoChanged();
    virtual void DoBeforeStatusChange();
    virtual void DoStatusChanged();
    virtual void NotifyChange(TObjectAction action);
    virtual void NotifyStatus(TObjectAction action);

    // The destruction notifications; safe to run once.
    void Destroying(std::exception_ptr& firstError) noexcept;

    // Replaces DisplayTypeName (a class that keeps a received name).
    void AssignDisplayTypeName(const std::string& value) {
        displayTypeName_ = value;
        defaultDisplayTypeName_ = false;
    }

    // Used by Init of subclasses and by status/config code that assigns fields
    // directly. Empty after the base Init, which stands for the default text
    // (so no object stores its own copy of it); a subclass's Init assigns its own.
    std::string displayTypeName_;
    bool localStatus_ = false;
    bool readOnly_ = false;

private:
    friend class TSysObjectList;
    friend struct TSysObjectDeleter;

    void ReadBinaryForm(TBufferProtocol& buffer);
    // Reads a section length and checks it against what is left.
    static int32_t ReadSectionLength(TBufferProtocol& buffer);
    void NotifyListChange(TObjectAction action);

    int32_t id_ = 0;
    std::string name_;
    std::string typeName_;
    uint8_t ownerServiceID_ = 0;
    bool enabled_ = true;
    bool extraFlag_ = false;
    Variant description_;
    uint8_t extraByte1_ = 1;
    uint8_t extraByte2_ = 4;
    uint8_t extraByte3_ = 4;
    std::vector<TSOActionEvent> changeHandlers_;
    std::vector<TSOActionEvent> statusHandlers_;
    bool defaultDisplayTypeName_ = false;  // an empty displayTypeName_ stands for the default text
    bool isClone_ = false;
    bool loading_ = false;
    void* applyContext_ = nullptr;
    bool saveRequested_ = false;
    bool restoring_ = false;
    bool createdReadOnly_ = false;
    bool loaded_ = false;
    bool configLoaded_ = false;
    bool changePending_ = false;
    int32_t updateCount_ = 0;
    int32_t changeCount_ = 0;
    bool statusChangePending_ = false;
    int32_t statusUpdateCount_ = 0;
    int32_t statusChangeCount_ = 0;
    TSysObjectList* list_ = nullptr;
    // guarded by the list lock
    bool deleting_ = false;
    bool destroyed_ = false;
};

template <class T>
TSysObjectClass TSysObjectClass::Of() {
    Creator create = nullptr;
    if constexpr (!std::is_abstract_v<T>) {
        create = [](TCreateMode mode) -> TCustomSysObject* {
            switch (mode) {
                case cmReadOnly: return TCustomSysObject::CreateReadOnly<T>().release();
                case cmLocalStatus: return TCustomSysObject::CreateLocalStatus<T>().release();
                default: return TCustomSysObject::Create<T>().release();
            }
        };
    }
    return TSysObjectClass(
        typeid(T), [](const TCustomSysObject* o) { return dynamic_cast<const T*>(o) != nullptr; }, create);
}

// A registered handler for the objects of one class.
struct TSOClassHandler {
    TSOActionEvent Handler;
    TSysObjectClass ObjectClass;
    bool ExactClass;
};

class TSysObjectList {
public:
    TSysObjectList();
    ~TSysObjectList();
    TSysObjectList(const TSysObjectList&) = delete;
    TSysObjectList& operator=(const TSysObjectList&) = delete;

    void Lock(const std::string& name = std::string());
    void Unlock(const std::string& name = std::string());
    // The same with a name that becomes text only while the trace is on.
    void LockAs(const char* name);
    void UnlockAs(const char* name);
    TDebugCriticalSection& ListLock() { return lock_; }

    // ---- access without the lock (callers hold it while they walk) ----------
    int32_t ObjectCount() const { return items_.GetCount(); }
    TCustomSysObject* Objects(int32_t index) const { return static_cast<TCustomSysObject*>(items_.GetObject(index)); }
    // From index on, the first object of the class (exactly, or also a
    // descendant); index moves past every object examined.
    bool FindNext(const TSysObjectClass& cls, int32_t& index, TCustomSysObject*& object, bool exact);
    template <class T>
    bool FindNext(int32_t& index, T*& object, bool exact = false) {
        TCustomSysObject* o = nullptr;
        bool r = FindNext(TSysObjectClass::Of<T>(), index, o, exact);
        object = static_cast<T*>(o);
        return r;
    }
    bool FindNextMatch(int32_t& index, TCustomSysObject*& object, const TSOFilterEvent& filter);

    // ---- access under the lock ---------------------------------------------
    bool FindById(int32_t id, TCustomSysObject*& object);
    int32_t Count(const TSysObjectClass& cls, bool exact);

    // ---- changes -----------------------------------------------------------
    // The list owns the object once Add returns; when Add raises the caller still owns it.
    int32_t Add(TCustomSysObject* object);
    // Notifies, takes the object out and frees it; the former index, or -1.
    int32_t Delete(TCustomSysObject* object);
    // Takes the object out without notification and without freeing it.
    int32_t Remove(TCustomSysObject* object);
    // Frees every object (their own handlers run, the list's callbacks do not).
    void Clear();

    // ---- transfer ----------------------------------------------------------
    // Applies one list action read from the buffer: [1][form] updates a known
    // object (an unknown one is skipped by its rest length), [4][form] adds
    // one through OnCreateObject or updates a known one, [6][Int32 id]
    // deletes. The whole action runs under the list lock, its notifications
    // included; the object carries context and save as ApplyContext and
    // SaveRequested meanwhile. Any other action byte fails with
    // EAssertionFailed "Invalid list action" and nothing more is read.
    void ObjectLoadEx(TBufferProtocol& buffer, void* context, bool save);
    void ObjectLoad(TBufferProtocol& buffer, void* context) { ObjectLoadEx(buffer, context, false); }
    void ObjectLoadSave(TBufferProtocol& buffer, void* context) { ObjectLoadEx(buffer, context, true); }
    // [Int32 count][count list actions], under the lock; a count the rest of
    // the buffer cannot hold is refused before anything is applied.
    void ObjectLoadMulti(TBufferProtocol& buffer, void* context, bool clearFirst);
    static void ObjectSaveToBuffer(TCustomSysObject* object, uint8_t action, TBufferProtocol& buffer);
    // Int32 count, then [4][binary form] for every object the filter accepts (all when it is empty).
    void ObjectsSaveToBufferFilter(TBufferProtocol& buffer, const TSOFilterEvent& filter);
    static void SkipObject(TBufferProtocol& buffer);
    void Load();

    // ---- class handlers ----------------------------------------------------
    void RegisterClassHandler(const TSysObjectClass& cls, TSOActionEvent handler, bool exact);
    void NotifyUnregisterAll();

    // ---- notifications from the objects ------------------------------------
    void NotifyChange(TCustomSysObject* object, TObjectAction action);
    void NotifyBeforeStatus(TCustomSysObject* object);
    void NotifyStatus(TCustomSysObject* object);

    bool Loading() const { return loading_; }
    bool Clearing() const { return clearing_; }

    // Callbacks, set by the owner before the list is shared between threads.
    TSOListEvent OnLoad;
    TSOActionEvent OnBeforeChange;
    TSOActionEvent OnChange;
    TSOObjectEvent OnBeforeStatusChange;
    TSOObjectEvent OnStatusChange;
    TSOIdGenEvent OnIdGen;
    TSOCreateEvent OnCreateObject;
    TSOListEvent OnAfterLoad;
    TSOFindEvent OnFindObject;
    // Every take and release of the list lock with its trace name (the list's
    // own operations name themselves; a user's lock has an empty name). Set
    // it before the list is shared between threads. Without it the lock is a
    // plain re-entrant lock: no clock is read and no name is built.
    void SetOnLockTrace(TLockTraceEvent handler);
    const TLockTraceEvent& OnLockTrace() const { return onLockTrace_; }

private:
    // Looks the id up in the list, then through OnFindObject; under the lock.
    bool LookUp(int32_t id, TCustomSysObject*& object);
    TCustomSysObject* CreateObject(TBufferProtocol& buffer);
    // Delete of an object already marked as being deleted by this caller (or
    // kept outside the list); freed tells whether the object is gone, also
    // when an error passes on.
    int32_t DeleteMarked(TCustomSysObject* object, bool& freed);
    void DoLockTrace(uint8_t event, const std::string& name, uint32_t startTick, int32_t waiters);
    // Fetches into the cache the objects a walk in index order at index
    // reaches a few steps later (a hint only: the walk does not depend on it);
    // withName also reads an object's name buffer address to fetch the name.
    void PrefetchAhead(int32_t index, bool withName) const;

    TIndexedObjectList items_{true, dupError};
    detail::TSearchHint searchHint_;  // the last look-up by id (list lock)
    TDebugCriticalSection lock_;
    TLockTraceEvent onLockTrace_;
    std::atomic<bool> loading_{false};
    std::atomic<bool> clearing_{false};
    std::vector<TSOClassHandler> classHandlers_;
};

}  // namespace vorlak
