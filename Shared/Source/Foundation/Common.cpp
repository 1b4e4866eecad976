/*
 * Keeps system objects and the id-indexed list that owns them. An object reports configuration and
 * status changes to its own handlers and to its list, gathering them inside nested update levels
 * so that one notification ends a batch. It writes itself as an id, a length, its common fields
 * and two length-prefixed sections (configuration, status), and it loads from that form with a
 * rollback. The list adds, removes and deletes objects under a named lock that can be traced, and
 * it applies list actions (change, add, delete) read from a buffer, creating objects through
 * OnCreateObject. A thread that already holds the list lock enters it again (Clear frees objects
 * that remove themselves; ObjectLoadEx looks up and adds), so the lock must allow re-entry.
 */
#include "Foundation/Common.h"

#include <chrono>
#include <thread>

#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Foundation/SysObjectSetters.h"

namespace vorlak {

namespace {

const char* kReadBeyond = "Attempt to read beyond end of buffer!";

// Enters the list lock with a trace name and leaves it with another one
// (the leave name changes where an operation leaves on another path).
class TListLockGuard {
public:
    // The lock is entered in the constructor and left in the destructor unless Leave has already
    // left it. The name given to UnlockAs is whatever LeaveAs last set; that changes only the
    // trace, never when the lock is left. An error from leaving in the destructor is swallowed,
    // since a throwing destructor during unwinding would end the program.
    TListLockGuard(TSysObjectList& list, const char* name) : list_(list), leaveName_(name) { list_.LockAs(name); }
    ~TListLockGuard() {
        if (!held_) return;
        try {
            list_.UnlockAs(leaveName_);
        } catch (...) {
        }
    }
    void LeaveAs(const char* name) { leaveName_ = name; }
    void Leave() {
        held_ = false;
        list_.UnlockAs(leaveName_);
    }
    TListLockGuard(const TListLockGuard&) = delete;
    TListLockGuard& operator=(const TListLockGuard&) = delete;

private:
    TSysObjectList& list_;
    const char* leaveName_;
    bool held_ = true;
};

void ReportDroppedError(const char* where, const std::exception_ptr& error) {
    // Rethrows the stored error only to read its message, then logs it; used where an error cannot
    // pass on (a noexcept deleter, a destructor).
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        DebugFmt("%s: %s", where, e.what());
    } catch (...) {
        DebugFmt("%s: unknown error", where);
    }
}

}  // namespace

// ---- TSysObjectClass --------------------------------------------------------

bool TSysObjectClass::Matches(const TCustomSysObject* object, bool exact) const {
    // A null object never matches. An exact match compares the object's dynamic type with the
    // class's type; otherwise the kind test stored in the class decides.
    if (!object) return false;
    return exact ? std::type_index(typeid(*object)) == type_ : isKind_(object);
}

TCustomSysObject* TSysObjectClass::NewObject(TCreateMode mode) const {
    // A class registered without a create function cannot make objects, and asking it to is a
    // programming error rather than a data error.
    if (!create_) throw EBugCheckError(Format("Cannot create an object of the abstract class %s", type_.name()));
    return create_(mode);
}

void TSysObjectDeleter::operator()(TCustomSysObject* object) const noexcept {
    // Runs the destroy notifications while the whole object still exists and only then deletes it.
    // A notification error is logged and dropped because this call is noexcept, so the object is
    // freed either way.
    if (!object) return;
    std::exception_ptr error;
    object->Destroying(error);
    if (error) ReportDroppedError("Error while destroying a system object", error);
    delete object;
}

// ---- TCustomSysObject: construction and destruction -------------------------------

const std::string& TCustomSysObject::DefaultDisplayTypeName() {
    // Built once on first use; GetDisplayTypeName treats a display name equal to this text as not
    // set.
    static const std::string text = Ansi("Nežinomas objektas");
    return text;
}

void TCustomSysObject::Init() {
    typeName_ = ClassTypeName();
    enabled_ = true;
    extraByte1_ = 1;
    extraByte2_ = 4;
    extraByte3_ = 4;
    displayTypeName_.clear();
    defaultDisplayTypeName_ = true;
    // readOnly_ is set here only for an object created read-only.
    if (createdReadOnly_) readOnly_ = true;
    ResetStatus();
}

TCustomSysObject::~TCustomSysObject() {
    // Objects are normally destroyed through Free or TSysObjectDeleter, which
    // run the notifications while the whole object still exists. A plain
    // delete gets them here, without the subclass parts; errors stay inside.
    if (!destroyed_) {
        std::exception_ptr error;
        Destroying(error);
        if (error) ReportDroppedError("Error while destroying a system object", error);
    }
}

void TCustomSysObject::Free(TCustomSysObject* object) {
    // Unlike TSysObjectDeleter, this passes the first notification error on to the caller, but
    // only after the delete, so the object is gone whether or not a handler failed.
    if (!object) return;
    std::exception_ptr error;
    object->Destroying(error);
    delete object;
    if (error) std::rethrow_exception(error);
}

void TCustomSysObject::Destroying(std::exception_ptr& firstError) noexcept {
    // Runs at most once. Each step runs in its own try block, so a failing handler does not stop
    // the later steps; only the first error is kept for the caller. The list is copied into a
    // local because list_ is cleared part way, before the olaDeleted notifications, so handlers
    // then see the object already out of the list. Handlers are dropped at the end so no later
    // notification reaches them.
    if (destroyed_) return;
    destroyed_ = true;
    auto step = [&](auto&& f) {
        try {
            f();
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
    };
    if (TSysObjectList* list = list_) {
        if (isClone_) {
            // a clone only drops its reference; the list is not told
            step([&] { NotifyChange(olaBeforeDelete); });
            list_ = nullptr;
            step([&] { NotifyChange(olaDeleted); });
        } else {
            step([&] { NotifyChange(olaBeforeDelete); });
            step([&] { list->NotifyChange(this, olaBeforeDelete); });
            // Remove takes the list lock itself and returns -1 when the object is no longer
            // indexed.
            step([&] { list->Remove(this); });
            list_ = nullptr;
            step([&] { NotifyChange(olaDeleted); });
            step([&] { list->NotifyChange(this, olaDeleted); });
        }
    }
    step([&] { NotifyChange(oaDestroy); });
    changeHandlers_.clear();
    statusHandlers_.clear();
}

std::string TCustomSysObject::GetDisplayTypeName() const {
    // Falls back to the type name when the display name is the default text.
    const std::string& shown = DisplayTypeName();
    return shown == DefaultDisplayTypeName() ? typeName_ : shown;
}

// ---- setters ----------------------------------------------------------------------

void TCustomSysObject::SetId(int32_t value) { SetConfigField(*this, id_, value); }
void TCustomSysObject::SetName(const std::string& value) { SetConfigField(*this, name_, value); }
void TCustomSysObject::SetEnabled(bool value) { SetConfigField(*this, enabled_, value); }
void TCustomSysObject::SetExtraFlag(bool value) { SetConfigField(*this, extraFlag_, value); }
void TCustomSysObject::SetDescription(const Variant& value) { SetConfigField(*this, description_, value); }
void TCustomSysObject::SetExtraByte1(uint8_t value) { SetConfigField(*this, extraByte1_, value); }
void TCustomSysObject::SetExtraByte2(uint8_t value) { SetConfigField(*this, extraByte2_, value); }
void TCustomSysObject::SetExtraByte3(uint8_t value) { SetConfigField(*this, extraByte3_, value); }
void TCustomSysObject::SetTypeName(const std::string& value) { SetConfigField(*this, typeName_, value); }
void TCustomSysObject::SetOwnerServiceID(uint8_t value) { SetConfigField(*this, ownerServiceID_, value); }

// ---- configuration changes --------------------------------------------------------

void TCustomSysObject::CheckReadOnly() {
    // Loading and clones are exempt, so a read-only object is changed only through its clone or
    // through a load.
    if (readOnly_ && !loading_ && !isClone_) throw EBugCheckError("Object is readonly! Use clone for update!");
}

void TCustomSysObject::BeginChange() {
    CheckReadOnly();
    // Inside an update only the first change sends oaBeforeChange: DoBeforeChange sets
    // changePending_, and later changes in the same update find it set and skip.
    if (!(updateCount_ != 0 && changePending_)) DoBeforeChange();
}

void TCustomSysObject::EndChange() {
    // Outside an update the change is reported at once. Inside one it is only counted, and the
    // outermost EndUpdate reports all of them with one oaChanged.
    if (updateCount_ <= 0)
        DoChanged();
    else
        ++changeCount_;
}

void TCustomSysObject::DoBeforeChange() {
    if (updateCount_ > 0) changePending_ = true;
    NotifyChange(oaBeforeChange);
    NotifyListChange(oaBeforeChange);
}

void TCustomSysObject::DoChanged() {
    NotifyChange(oaChanged);
    NotifyListChange(oaChanged);
}

void TCustomSysObject::NotifyListChange(TObjectAction action) {
    if (list_) list_->NotifyChange(this, action);
}

void TCustomSysObject::BeginUpdate() {
    // Only the outermost level resets the count, so nested levels add to one total.
    if (updateCount_ == 0) changeCount_ = 0;
    ++updateCount_;
}

int32_t TCustomSysObject::EndUpdate() {
    // Returns the count as it stood before this level closed. Example: BeginUpdate, then two
    // BeginChange/EndChange pairs: the first BeginChange sends oaBeforeChange, the second sends
    // nothing, changeCount_ reaches 2, and EndUpdate returns 2 and sends oaChanged once. The
    // outermost end also clears loading_, which LoadFromBuffer sets.
    int32_t result = changeCount_;
    if (updateCount_ <= 0) return result;  // unbalanced: nothing open
    --updateCount_;
    if (updateCount_ == 0) {
        loading_ = false;
        if (changePending_ || result > 0) {
            changePending_ = false;
            DoChanged();
        } else {
            changePending_ = false;
        }
    }
    return result;
}

void TCustomSysObject::CancelUpdate() {
    // Closes a level with no notification. At the outermost level the pending before-change is
    // forgotten, so no oaChanged follows the oaBeforeChange already sent.
    if (updateCount_ > 0) {
        --updateCount_;
        if (updateCount_ == 0) {
            loading_ = false;
            changePending_ = false;
        }
    }
}

// ---- status changes ---------------------------------------------------------------

void TCustomSysObject::BeginStatusChange() {
    // Nothing is announced while an open configuration update has counted changes, and nothing is
    // announced twice inside one status update.
    if (updateCount_ != 0 && changeCount_ != 0) return;
    if (statusUpdateCount_ != 0 && statusChangePending_) return;
    DoBeforeStatusChange();
}

void TCustomSysObject::EndStatusChange() {
    // As with EndChange, but for status: reported at once outside a status update, counted inside
    // one.
    if (statusUpdateCount_ <= 0)
        DoStatusChanged();
    else
        ++statusChangeCount_;
}

void TCustomSysObject::DoBeforeStatusChange() {
    if (statusUpdateCount_ > 0) statusChangePending_ = true;
    if (list_) list_->NotifyBeforeStatus(this);
}

void TCustomSysObject::DoStatusChanged() {
    // A clone never reports status, neither to its handlers nor to its list.
    if (isClone_) return;
    NotifyStatus(oaChanged);
    if (list_) list_->NotifyStatus(this);
}

void TCustomSysObject::BeginStatusUpdate() {
    if (statusUpdateCount_ == 0) statusChangeCount_ = 0;
    ++statusUpdateCount_;
}

int32_t TCustomSysObject::EndStatusUpdate() {
    int32_t result = statusChangeCount_;
    if (statusUpdateCount_ <= 0) return result;
    --statusUpdateCount_;
    // At the outermost end, counted status changes are reported only when no configuration update
    // with counted changes is open, matching BeginStatusChange, which stays silent in that case. A
    // pending before-status always gets its report.
    if (statusUpdateCount_ == 0) {
        bool configCounted = updateCount_ != 0 && changeCount_ != 0;
        if (statusChangePending_ || (result > 0 && !configCounted)) {
            statusChangePending_ = false;
            DoStatusChanged();
        } else {
            statusChangePending_ = false;
        }
    }
    return result;
}

void TCustomSysObject::CancelStatusUpdate() {
    // Closes a status level without a report; the outermost one forgets the pending before-status.
    if (statusUpdateCount_ > 0 && --statusUpdateCount_ == 0) statusChangePending_ = false;
}

// ---- handlers ---------------------------------------------------------------------

void TCustomSysObject::AddChangeHandler(TSOActionEvent handler) { changeHandlers_.push_back(std::move(handler)); }
void TCustomSysObject::AddStatusHandler(TSOActionEvent handler) { statusHandlers_.push_back(std::move(handler)); }

void TCustomSysObject::NotifyChange(TObjectAction action) {
    if (changeHandlers_.empty()) return;
    // a copy, so a handler may add handlers while the others run
    std::vector<TSOActionEvent> handlers(changeHandlers_);
    // Handlers run newest first. One added during the run is called only from the next
    // notification on.
    for (size_t i = handlers.size(); i-- > 0;) handlers[i](this, action);
}

void TCustomSysObject::NotifyStatus(TObjectAction action) {
    if (statusHandlers_.empty()) return;
    std::vector<TSOActionEvent> handlers(statusHandlers_);
    for (size_t i = handlers.size(); i-- > 0;) handlers[i](this, action);
}

// ---- binary form ------------------------------------------------------------------

void TCustomSysObject::SaveToBuffer(TBufferProtocol& buffer) {
    // The field order here must match ReadBinaryForm field for field. The rest length after the id
    // covers everything that follows, and SkipObject uses it to jump over a whole object. The
    // configuration and status sections each get their own length, so a reader can stop early or
    // skip a section.
    buffer.WriteInteger(id_);
    int32_t rest = buffer.BeginLength();
    buffer.WriteString(name_);
    buffer.WriteString(typeName_);
    buffer.WriteByte(ownerServiceID_);
    buffer.WriteBoolean(enabled_);
    buffer.WriteBoolean(extraFlag_);
    buffer.WriteVariant(description_);
    buffer.WriteByte(extraByte1_);
    buffer.WriteByte(extraByte2_);
    buffer.WriteString(DisplayTypeName());
    int32_t config = buffer.BeginLength();
    SaveConfig(buffer);
    buffer.EndLength(config);
    int32_t status = buffer.BeginLength();
    SaveStatus(buffer);
    buffer.EndLength(status);
    buffer.EndLength(rest);
}

// A negative length, or one longer than the bytes left, is refused, so a corrupt length can never
// move the position past the buffer.
int32_t TCustomSysObject::ReadSectionLength(TBufferProtocol& buffer) {
    int32_t n = buffer.ReadInteger();
    if (n < 0) throw Exception(Format("Invalid section length: %d", n));
    if (n > buffer.Remaining()) throw Exception(kReadBeyond);
    return n;
}

namespace {
// A String of the encoding (a count of 0 or less is the empty string) read
// into text, whose memory is used again: the setters copy what they keep.
const std::string& ReadStringInto(TBufferProtocol& buffer, std::string& text) {
    int32_t n = buffer.ReadInteger();
    // A negative or zero count reads no bytes.
    if (n <= 0) {
        text.clear();
        return text;
    }
    if (n > buffer.Remaining()) throw Exception(kReadBeyond);
    text.resize(size_t(n));
    buffer.ReadData(n, text.data());
    return text;
}
}  // namespace

namespace {
// The text memory ReadBinaryForm reads strings into, kept per thread. A load
// that runs inside another one on the same thread (a change handler that
// applies a list action) reads into a string of its own.
class TReadText {
public:
    // The first instance on a thread claims the thread-local string, whose capacity then serves
    // every later load on that thread. A nested load finds it claimed and uses its own member.
    // Only the claiming instance releases the claim.
    TReadText() : text_(!owned_ ? &kept_ : &own_) { if (text_ == &kept_) owned_ = true; }
    ~TReadText() { if (text_ == &kept_) owned_ = false; }
    TReadText(const TReadText&) = delete;
    TReadText& operator=(const TReadText&) = delete;
    std::string& operator*() { return *text_; }

private:
    static thread_local std::string kept_;
    static thread_local bool owned_;
    std::string own_;
    std::string* text_;
};
thread_local std::string TReadText::kept_;
thread_local bool TReadText::owned_ = false;
}  // namespace

void TCustomSysObject::ReadBinaryForm(TBufferProtocol& buffer) {
    TReadText read;
    std::string& text = *read;
    // Each field is set through its setter, inside the update level LoadFromBuffer opens around
    // this call.
    SetId(buffer.ReadInteger());
    buffer.ReadInteger();  // rest length: only skipping readers need it
    SetName(ReadStringInto(buffer, text));
    SetTypeName(ReadStringInto(buffer, text));
    SetOwnerServiceID(buffer.ReadByte());
    SetEnabled(buffer.ReadBoolean());
    SetExtraFlag(buffer.ReadBoolean());
    SetDescription(buffer.ReadVariant());
    SetExtraByte1(buffer.ReadByte());
    SetExtraByte2(buffer.ReadByte());
    SetDisplayTypeName(ReadStringInto(buffer, text));

    int32_t configLength = ReadSectionLength(buffer);
    int32_t configStart = buffer.Position();
    // The position is set to the section's end whether or not LoadConfig ran, so a reader that
    // takes less than the section skips the rest. Example: for length 10 starting at 100, the next
    // length is read at 110 even if LoadConfig took 6 bytes, while taking 12 throws.
    if (configLength > 0) {
        LoadConfig(buffer, configLength);
        configLoaded_ = true;
        // a section reader must stay inside its section
        if (buffer.Position() > configStart + configLength) throw Exception(kReadBeyond);
    }
    buffer.SetPosition(configStart + configLength);

    int32_t statusLength = ReadSectionLength(buffer);
    int32_t statusStart = buffer.Position();
    // An object with local status keeps it, and the saved status section is skipped unread. A
    // section shorter than one byte resets the status instead of loading it.
    if (!localStatus_) {
        RunStatusUpdate(*this, [&] {
            if (statusLength < 1)
                ResetStatus();
            else
                LoadStatus(buffer, statusLength);
        });
        if (buffer.Position() > statusStart + statusLength) throw Exception(kReadBeyond);
    }
    buffer.SetPosition(statusStart + statusLength);
}

void TCustomSysObject::LoadFromBuffer(TBufferProtocol& buffer) {
    // An object already loaded, or one with local status, is first saved to a backup. If the load
    // fails, the backup is read back with restoring_ set, which keeps the list from hearing the
    // restore. The error of the load always passes on.
    loading_ = true;
    std::unique_ptr<TBufferProtocol> backup;
    int32_t remembered = updateCount_;
    try {
        if (localStatus_ || loaded_) {
            backup = std::make_unique<TBufferProtocol>(64);
            SaveToBuffer(*backup);
        }
        BeginUpdate();
        ReadBinaryForm(buffer);
        loaded_ = true;
        EndUpdate();
    } catch (...) {
        if (backup) {
            try {
                // If the failed load left no open level of its own, one is opened so that the
                // restore's EndUpdate has a level to close.
                if (updateCount_ == remembered) BeginUpdate();
                restoring_ = true;
                loading_ = true;
                backup->SetPosition(0);
                ReadBinaryForm(*backup);
                EndUpdate();
            } catch (...) {
                // the error of the load is the one that passes on
            }
            restoring_ = false;
        }
        // Close the update level the load opened (also after a failed first
        // load without a backup), so the object stays usable.
        while (updateCount_ > remembered) CancelUpdate();
        // loading_ stays set while an outer update is still open, because only the outermost
        // EndUpdate clears it.
        if (updateCount_ == 0) loading_ = false;
        throw;
    }
}

void TCustomSysObject::Assign(TCustomSysObject& source) {
    // Copies the source through its binary form, id included; the load's own update level nests
    // inside the one RunUpdate holds.
    RunUpdate(*this, [&] {
        TBufferProtocol buffer(64);
        source.SaveToBuffer(buffer);
        buffer.SetPosition(0);
        LoadFromBuffer(buffer);
    });
}

// ---- TSysObjectList -----------------------------------------------------------------

TSysObjectList::TSysObjectList() = default;

void TSysObjectList::SetOnLockTrace(TLockTraceEvent handler) {
    // The traced EnterNamed/LeaveNamed path is used only while a handler is installed; LockAs and
    // UnlockAs check lock_.OnTrace and otherwise take the plain lock.
    onLockTrace_ = std::move(handler);
    if (onLockTrace_)
        lock_.OnTrace = [this](uint8_t event, const std::string& name, uint32_t startTick, int32_t waiters) {
            DoLockTrace(event, name, startTick, waiters);
        };
    else
        lock_.OnTrace = nullptr;
}

TSysObjectList::~TSysObjectList() {
    // An error from Clear is logged, not thrown, and the class handlers are dropped in any case.
    try {
        Clear();
    } catch (...) {
        ReportDroppedError("Error while clearing the object list", std::current_exception());
    }
    NotifyUnregisterAll();
}

// Always traced by name, unlike LockAs.
void TSysObjectList::Lock(const std::string& name) { lock_.EnterNamed(name); }
void TSysObjectList::Unlock(const std::string& name) { lock_.LeaveNamed(name); }

void TSysObjectList::LockAs(const char* name) {
    if (lock_.OnTrace)
        lock_.EnterNamed(name);
    else
        lock_.lock();
}

void TSysObjectList::UnlockAs(const char* name) {
    if (lock_.OnTrace)
        lock_.LeaveNamed(name);
    else
        lock_.unlock();
}

void TSysObjectList::DoLockTrace(uint8_t event, const std::string& name, uint32_t startTick, int32_t waiters) {
    if (onLockTrace_) onLockTrace_(event, name, startTick, waiters);
}

bool TSysObjectList::FindNext(const TSysObjectClass& cls, int32_t& index, TCustomSysObject*& object, bool exact) {
    // index is a cursor left just after the match, so repeated calls walk all matches. Example:
    // with matches at 2 and 5, a call from 0 yields 2 and leaves 3, the next yields 5 and leaves
    // 6, and the third returns false. No lock is taken here.
    object = nullptr;
    if (index < 0) index = 0;
    while (index < ObjectCount()) {
        TCustomSysObject* o = Objects(index);
        ++index;
        if (cls.Matches(o, exact)) {
            object = o;
            return true;
        }
    }
    return false;
}

bool TSysObjectList::FindNextMatch(int32_t& index, TCustomSysObject*& object, const TSOFilterEvent& filter) {
    // Uses the same cursor as FindNext; an empty filter matches every object.
    object = nullptr;
    if (index < 0) index = 0;
    while (index < ObjectCount()) {
        TCustomSysObject* o = Objects(index);
        ++index;
        if (!filter || filter(o)) {
            object = o;
            return true;
        }
    }
    return false;
}

bool TSysObjectList::FindById(int32_t id, TCustomSysObject*& object) {
    TListLockGuard guard(*this, "TSysObjectList.FindById");
    void* p = nullptr;
    // searchHint_ keeps this look-up's position for an AddObject of the same id that follows.
    bool found = items_.FindObject(id, p, searchHint_);
    object = found ? static_cast<TCustomSysObject*>(p) : nullptr;
    return found;
}

int32_t TSysObjectList::Count(const TSysObjectClass& cls, bool exact) {
    // Walks every object under the lock and counts by the same rule as FindNext.
    TListLockGuard guard(*this, "TSysObjectList.Count");
    int32_t n = 0;
    for (int32_t i = 0; i < ObjectCount(); ++i)
        if (cls.Matches(Objects(i), exact)) ++n;
    return n;
}

namespace {
// The index of exactly this object in items (by its id), or -1. The ids are
// unique, so an object found at the front or the back (a list emptied in
// order, the newest object deleted) is at its only place without a search.
int32_t IndexOfObject(const TIndexedObjectList& items, const TCustomSysObject* object) {
    const int32_t count = items.GetCount();
    if (count == 0) return -1;
    if (items.GetObject(0) == object) return 0;
    if (items.GetObject(count - 1) == object) return count - 1;
    int32_t index;
    if (items.Find(object->Id(), index) && items.GetObject(index) == object) return index;
    return -1;
}
}  // namespace

int32_t TSysObjectList::Add(TCustomSysObject* object) {
    // Notifications run outside the lock; only the insertion runs inside it. If an olaAdded
    // handler throws, the object is taken out again and its list cleared, so the caller still owns
    // it and must free it, as ObjectLoadEx does.
    if (!object) throw EBugCheckError("Can not add nil object to list!");
    if (object->isClone_) throw EBugCheckError("Can not add clone to list!");
    if (object->list_) throw EBugCheckError("Object is already in a list!");
    object->NotifyChange(olaBeforeAdd);
    NotifyChange(object, olaBeforeAdd);
    int32_t index;
    {
        TListLockGuard guard(*this, "TSysObjectList.Add");
        // an add right after a failed look-up of its id (a list action) reuses that search
        index = items_.AddObject(object->id_, object, searchHint_);
        object->list_ = this;
    }
    try {
        object->NotifyChange(olaAdded);
        NotifyChange(object, olaAdded);
    } catch (...) {
        TListLockGuard guard(*this, "TSysObjectList.Add/Except");
        int32_t at = IndexOfObject(items_, object);
        if (at >= 0) items_.Delete(at);
        object->list_ = nullptr;
        throw;
    }
    return index;
}

int32_t TSysObjectList::Delete(TCustomSysObject* object) {
    // An object in no list goes straight to DeleteMarked, which frees it. Returns -1 when the
    // object is in another list, already marked or not indexed; otherwise it returns the index it
    // had.
    if (!object) return -1;
    bool freed;
    if (!object->list_) return DeleteMarked(object, freed);
    {
        TListLockGuard guard(*this, "TSysObjectList.Delete");
        // Only one caller may go on to delete: a second one finds the object
        // marked (or gone) and leaves it to the first.
        if (object->list_ != this || object->deleting_ || IndexOfObject(items_, object) < 0) {
            guard.LeaveAs("TSysObjectList.Delete/NotFound");
            return -1;
        }
        object->deleting_ = true;
        guard.LeaveAs("TSysObjectList.Delete/Notify");
    }
    return DeleteMarked(object, freed);
}

int32_t TSysObjectList::DeleteMarked(TCustomSysObject* object, bool& freed) {
    // The caller has marked the object (deleting_), or the object is in no list. freed tells the
    // caller whether the object is gone, so it never touches freed memory; it is set before each
    // Free because Free may throw after deleting.
    freed = false;
    if (!object->list_) {
        // an object kept outside the list (found through OnFindObject)
        object->NotifyChange(olaBeforeDelete);
        NotifyChange(object, olaBeforeDelete);
        object->NotifyChange(olaDeleted);
        NotifyChange(object, olaDeleted);
        freed = true;
        TCustomSysObject::Free(object);
        return -1;
    }
    try {
        object->NotifyChange(olaBeforeDelete);
        NotifyChange(object, olaBeforeDelete);
    } catch (...) {
        // A failing before-delete handler leaves the object in the list and unmarked, so it can be
        // deleted again later.
        TListLockGuard guard(*this, "TSysObjectList.Delete/Except");
        object->deleting_ = false;
        throw;
    }
    int32_t index;
    {
        TListLockGuard guard(*this, "TSysObjectList.Delete/Delete");
        // The leave name is set at once so that this release traces as the second notify stage.
        guard.LeaveAs("TSysObjectList.Delete/Notify2");
        index = IndexOfObject(items_, object);
        if (index >= 0) items_.Delete(index);
        object->list_ = nullptr;
    }
    try {
        object->NotifyChange(olaDeleted);
        NotifyChange(object, olaDeleted);
    } catch (...) {
        // A failing olaDeleted handler puts the object back under its id and clears the mark. When
        // the id is taken, the object cannot return and is destroyed with its errors dropped, and
        // the handler's error passes on.
        bool restored = false;
        {
            TListLockGuard guard(*this, "TSysObjectList.Delete/Except");
            try {
                items_.AddObject(object->id_, object);
                object->list_ = this;
                restored = true;
            } catch (...) {
                // another object took the id meanwhile
            }
            object->deleting_ = false;
        }
        if (!restored) {
            freed = true;
            TSysObjectDeleter()(object);
        }
        throw;
    }
    freed = true;
    // Free runs only oaDestroy here, since list_ is already null.
    TCustomSysObject::Free(object);
    return index;
}

int32_t TSysObjectList::Remove(TCustomSysObject* object) {
    // Takes the object out with no notification and without freeing it; Destroying uses it.
    if (!object) return -1;
    TListLockGuard guard(*this, "TSysObjectList.Remove");
    int32_t index = object->list_ == this ? IndexOfObject(items_, object) : -1;
    if (index < 0) {
        guard.LeaveAs("TSysObjectList.Remove/NotFound");
        return -1;
    }
    items_.Delete(index);
    object->list_ = nullptr;
    return index;
}

namespace {
// How far ahead a walk over the list fetches, and how much of an object: the
// allocator's header in front of it and the common fields with the first
// fields of a subclass.
constexpr int32_t kWalkAhead = 8;
constexpr ptrdiff_t kPrefetchBytes = 448;
}  // namespace

void TSysObjectList::PrefetchAhead(int32_t index, bool withName) const {
    // Objects loaded in another order than their ids lie scattered in memory;
    // fetching the ones a few places ahead keeps a walk in id order from
    // waiting on memory at every object. An object twice as far ahead, and
    // the name of the one in between (read from it, by then at hand).
    const int32_t count = ObjectCount();
    if (index + 2 * kWalkAhead < count) {
        const char* p = reinterpret_cast<const char*>(Objects(index + 2 * kWalkAhead));
        // Each far object is fetched in eight 64-byte steps, from 16 bytes before it to 432 bytes
        // in. The second argument asks for write access and the third for keeping the data in all
        // cache levels.
        for (ptrdiff_t at = -16; at < kPrefetchBytes; at += 64) __builtin_prefetch(p + at, 1, 3);
    }
    if (withName && index + kWalkAhead < count)
        __builtin_prefetch(Objects(index + kWalkAhead)->name_.data() - 16, 1, 3);
}

void TSysObjectList::Clear() {
    // clearing_ silences the list's own notifications while objects leave, though each object's
    // handlers still run. Free reaches Remove, which enters the lock this call holds. All objects
    // are freed even when some fail, and the first error is thrown at the end.
    TListLockGuard guard(*this, "TSysObjectList.Clear");
    clearing_ = true;
    std::exception_ptr firstError;
    // Each object leaves the index through its own destruction, so a handler
    // that frees or deletes another object meanwhile leaves nothing stale.
    while (items_.GetCount() > 0) {
        PrefetchAhead(0, true);
        TCustomSysObject* object = Objects(0);
        try {
            TCustomSysObject::Free(object);
        } catch (...) {
            if (!firstError) firstError = std::current_exception();
        }
        // Free always takes the object out; never loop on a stale entry
        if (items_.GetCount() > 0 && items_.GetObject(0) == object) items_.Delete(0);
    }
    clearing_ = false;
    if (firstError) std::rethrow_exception(firstError);
}

// ---- transfer -----------------------------------------------------------------------

bool TSysObjectList::LookUp(int32_t id, TCustomSysObject*& object) {
    object = nullptr;
    if (FindById(id, object)) return true;
    // Objects kept outside the list are found through OnFindObject. Such an object has no list,
    // which later decides how it is deleted.
    if (OnFindObject) {
        TCustomSysObject* found = nullptr;
        if (OnFindObject(id, found) && found) {
            object = found;
            return true;
        }
    }
    return false;
}

void TSysObjectList::SkipObject(TBufferProtocol& buffer) {
    // Jumps over one object as SaveToBuffer wrote it, using the rest length after the id; a bad
    // length throws before the position moves.
    buffer.ReadInteger();  // id
    int32_t rest = buffer.ReadInteger();
    if (rest < 0) throw Exception(Format("Invalid object length: %d", rest));
    if (rest > buffer.Remaining()) throw Exception(kReadBeyond);
    buffer.SetPosition(buffer.Position() + rest);
}

TCustomSysObject* TSysObjectList::CreateObject(TBufferProtocol& buffer) {
    int32_t start = buffer.Position();
    TCustomSysObject* object = OnCreateObject ? OnCreateObject(buffer) : nullptr;
    // When no object is made, the buffer is rewound and the whole object skipped, so the next
    // action is read from its start.
    if (!object) {
        buffer.SetPosition(start);
        SkipObject(buffer);
    }
    return object;
}

void TSysObjectList::ObjectLoadEx(TBufferProtocol& buffer, void* context, bool save) {
    uint8_t action = buffer.ReadByte();
    // Only change, add and delete are accepted.
    if (action != oaChanged && action != olaAdded && action != olaDeleted)
        throw EAssertionFailed("Invalid list action");
    // A delete carries only the id, which is read here. A change or add carries the whole object
    // form, whose leading id is only peeked so that the object's reader still finds it.
    int32_t id = action == olaDeleted ? buffer.ReadInteger() : buffer.PeekInteger();

    // The whole action runs under the list lock, so another thread never sees
    // an object half-updated and two appliers never work on one object.
    TListLockGuard guard(*this, "TSysObjectList.ObjectLoadEx");
    TCustomSysObject* object = nullptr;
    if (!LookUp(id, object)) {
        // For an unknown id, a change is skipped, a delete is ignored and an add creates the
        // object.
        if (action == oaChanged) {
            SkipObject(buffer);
            return;
        }
        if (action == olaDeleted) return;
        TCustomSysObject* created = CreateObject(buffer);
        if (!created) return;
        // The apply marks are set so that the olaAdded handlers inside Add can see them, and they
        // are cleared on both paths. A failed add destroys the new object with its errors dropped
        // and passes the add's error on.
        created->saveRequested_ = save;
        created->applyContext_ = context;
        try {
            Add(created);
        } catch (...) {
            created->saveRequested_ = false;
            created->applyContext_ = nullptr;
            TSysObjectDeleter()(created);
            throw;
        }
        created->saveRequested_ = false;
        created->applyContext_ = nullptr;
        return;
    }

    if (object->applyContext_ != nullptr)
        // only a handler of this very thread can see the mark: applying a
        // further action to the object from inside its own change
        throw EBugCheckError(Format("List action on object %d while another one is applied to it", id));
    if (object->deleting_) {
        // another caller is deleting it; the object will be gone
        if (action != olaDeleted) SkipObject(buffer);
        return;
    }
    object->applyContext_ = context;
    object->saveRequested_ = save;
    // An add for an object that already exists loads into it, as a change does.
    if (action != olaDeleted) {
        try {
            object->LoadFromBuffer(buffer);
        } catch (...) {
            object->applyContext_ = nullptr;
            object->saveRequested_ = false;
            throw;
        }
        object->applyContext_ = nullptr;
        object->saveRequested_ = false;
        return;
    }

    // An object in another list is refused. An object in no list, found through OnFindObject, is
    // deleted unmarked, and DeleteMarked frees it directly.
    if (object->list_ && object->list_ != this) {
        object->applyContext_ = nullptr;
        object->saveRequested_ = false;
        throw EBugCheckError(Format("Object %d found for a delete belongs to another list", id));
    }
    if (object->list_ == this) object->deleting_ = true;
    bool freed = false;
    try {
        DeleteMarked(object, freed);
    } catch (...) {
        // Once the object is freed, its memory is gone, so its marks are left alone.
        if (!freed) {
            object->applyContext_ = nullptr;
            object->saveRequested_ = false;
        }
        throw;
    }
}

void TSysObjectList::ObjectLoadMulti(TBufferProtocol& buffer, void* context, bool clearFirst) {
    // The clear and every action run under one hold of the lock, and each action enters it again.
    // Every action is applied with save set to false. Example: with 20 bytes left, a count above 4
    // is refused.
    TListLockGuard guard(*this, "TSysObjectList.ObjectLoadMulti");
    if (clearFirst) Clear();
    int32_t count = buffer.ReadInteger();
    // every list action takes at least 5 bytes
    if (count < 0 || count > buffer.Remaining() / 5) throw Exception(Format("Invalid object count: %d", count));
    for (int32_t i = 0; i < count; ++i) ObjectLoadEx(buffer, context, false);
}

void TSysObjectList::ObjectSaveToBuffer(TCustomSysObject* object, uint8_t action, TBufferProtocol& buffer) {
    // Writes the form ObjectLoadEx reads: a change or add carries the whole object, a delete only
    // the id.
    buffer.WriteByte(action);
    if (action == oaChanged || action == olaAdded)
        object->SaveToBuffer(buffer);
    else if (action == olaDeleted)
        buffer.WriteInteger(object->Id());
}

void TSysObjectList::ObjectsSaveToBufferFilter(TBufferProtocol& buffer, const TSOFilterEvent& filter) {
    TListLockGuard guard(*this, "TSysObjectList.ObjectsSaveToBufferFilter");
    // The count is written as 0 first and patched at the end with the number of objects the filter
    // kept. Each entry is an add, so a loader creates missing objects and updates existing ones.
    int32_t at = buffer.Position();
    buffer.WriteInteger(0);
    int32_t n = 0;
    int32_t count = ObjectCount();
    for (int32_t i = 0; i < count; ++i) {
        // no field is read ahead: the filter may pass over objects that
        // their owner changes meanwhile
        PrefetchAhead(i, false);
        TCustomSysObject* object = Objects(i);
        if (filter && !filter(object)) continue;
        buffer.WriteByte(olaAdded);
        object->SaveToBuffer(buffer);
        ++n;
    }
    buffer.PatchInteger(n, at);
}

void TSysObjectList::Load() {
    TListLockGuard guard(*this, "TSysObjectList.Load");
    // loading_ silences list notifications while OnLoad fills the list; it is cleared when OnLoad
    // throws too. OnAfterLoad runs after it is cleared, still under the lock.
    loading_ = true;
    try {
        if (OnLoad) OnLoad();
    } catch (...) {
        loading_ = false;
        throw;
    }
    loading_ = false;
    if (OnAfterLoad) OnAfterLoad();
}

void TSysObjectList::RegisterClassHandler(const TSysObjectClass& cls, TSOActionEvent handler, bool exact) {
    TListLockGuard guard(*this, "TSysObjectList.RegisterClassHandler");
    // Order matters: NotifyChange calls only the first registered handler whose class matches.
    classHandlers_.push_back(TSOClassHandler{std::move(handler), cls, exact});
}

void TSysObjectList::NotifyUnregisterAll() {
    try {
        TListLockGuard guard(*this, "TSysObjectList.NotifyUnregisterAll");
        classHandlers_.clear();
    } catch (...) {
        // If the guarded clear fails, the handlers are cleared again without the lock.
        classHandlers_.clear();
    }
}

// ---- notifications ------------------------------------------------------------------

void TSysObjectList::NotifyChange(TCustomSysObject* object, TObjectAction action) {
    // Nothing is reported during a list load, a clear, or an object's restore after a failed load.
    // Before-actions go to OnBeforeChange and the rest to OnChange, then to the first matching
    // class handler only.
    if (loading_ || clearing_ || object->restoring_) return;
    if (action == oaBeforeChange || action == olaBeforeAdd || action == olaBeforeDelete) {
        if (OnBeforeChange) OnBeforeChange(object, action);
    } else {
        if (OnChange) OnChange(object, action);
    }
    for (auto& h : classHandlers_) {
        if (h.ObjectClass.Matches(object, h.ExactClass)) {
            h.Handler(object, action);
            break;
        }
    }
}

void TSysObjectList::NotifyBeforeStatus(TCustomSysObject* object) {
    // Status notifications are silenced by a load or a clear, but not by an object's restore.
    if (loading_ || clearing_) return;
    if (OnBeforeStatusChange) OnBeforeStatusChange(object);
}

void TSysObjectList::NotifyStatus(TCustomSysObject* object) {
    if (loading_ || clearing_) return;
    if (OnStatusChange) OnStatusChange(object);
}

}  // namespace vorlak
