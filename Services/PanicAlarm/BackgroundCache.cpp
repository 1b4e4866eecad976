// The map backgrounds the desktop clients fetch: the drawings of the areas
// in SYS_AREAS, most recently used first, at most kMaxBackgrounds of them.
//
// A drawing is a shared immutable buffer: evicting or dropping an entry only
// lets go of the cache's reference, never of bytes a connection is sending.
// One thread reads an area that is missing; others asking for the same area
// wait for that read instead of reading it again. A department's area is
// looked up (object-list lock) before BackgroundLock is taken, never inside it.
#include "Database/DBUtils.h"
#include "PanicAlarm/DataModule.h"
#include "Platform/SvcLog.h"

namespace vorlak {

namespace {
const char* const kAreaDrawingSQL = "SELECT DRAWING_DATA, DRAWING_VERSION FROM SYS_AREAS WHERE OBJECT_ID = :AREA_ID";
}

int32_t TDataModule1::FindDepartmentArea(int32_t departmentId) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return -1;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TCustomSysObject* o = nullptr;
    if (!list->FindById(departmentId, o)) return -1;
    auto* d = dynamic_cast<TDepartment*>(o);
    if (!d) return -1;
    for (int32_t i = 0; i < d->MemberCount(); ++i) {
        TCustomSysObject* m = nullptr;
        if (list->FindById(d->Members(i), m) && dynamic_cast<TArea*>(m)) return m->Id();
    }
    return -1;
}

std::shared_ptr<const std::string> TDataModule1::GetAreaBackground(int32_t areaId) {
    if (areaId < 0) return nullptr;
    uint64_t serial;
    {
        std::unique_lock<std::mutex> g(BackgroundLock);
        for (;;) {
            for (auto it = backgrounds_.begin(); it != backgrounds_.end(); ++it) {
                if (it->AreaId != areaId) continue;
                backgrounds_.splice(backgrounds_.begin(), backgrounds_, it);
                return backgrounds_.front().Stream;
            }
            if (!loadingAreas_.count(areaId)) break;
            backgroundCv_.wait(g);
        }
        loadingAreas_.insert(areaId);
        serial = dropSerial_;
    }
    auto done = [&] {
        std::lock_guard<std::mutex> g(BackgroundLock);
        loadingAreas_.erase(areaId);
        backgroundCv_.notify_all();
    };
    bool found = false;
    int32_t version = 0;
    std::shared_ptr<const std::string> stream;
    try {
        std::lock_guard<TDebugCriticalSection> db(DBLock);
        TQueryPtr q = PrepareQuery(kAreaDrawingSQL);
        try {
            q->ParamByName("AREA_ID").SetInteger(areaId);
            q->ExecQuery();
            if (!q->Eof()) {
                found = true;
                version = q->FieldByName("DRAWING_VERSION").AsInteger();
                TField& f = q->FieldByName("DRAWING_DATA");
                stream = std::make_shared<const std::string>(f.IsNull() ? std::string() : f.AsBlob());
            }
        } catch (...) {
            FreeQuery(q, true);
            throw;
        }
        FreeQuery(q, true);
    } catch (...) {
        done();
        throw;
    }
    std::lock_guard<std::mutex> g(BackgroundLock);
    loadingAreas_.erase(areaId);
    backgroundCv_.notify_all();
    if (!found) return nullptr;
    // A drop while reading may have been a newer version: the bytes are
    // handed out once but not kept.
    if (serial == dropSerial_) {
        backgrounds_.push_front({areaId, version, stream});
        while (backgrounds_.size() > kMaxBackgrounds) backgrounds_.pop_back();
    }
    return stream;
}

std::shared_ptr<const std::string> TDataModule1::ClientBackground(const Variant& department) {
    int32_t area = department.IsNull() ? Config().DrawingAreaId : FindDepartmentArea(department.AsInteger());
    return GetAreaBackground(area);
}

int32_t TDataModule1::DrawingVersion(int32_t areaId, const Variant& department) {
    int32_t area = department.IsNull() ? areaId : FindDepartmentArea(department.AsInteger());
    std::lock_guard<std::mutex> g(BackgroundLock);
    for (const TBackgroundEntry& e : backgrounds_)
        if (e.AreaId == area) return e.DrawingVersion;
    return -1;
}

void TDataModule1::DropAreaBackground(int32_t areaId) {
    std::lock_guard<std::mutex> g(BackgroundLock);
    ++dropSerial_;
    backgrounds_.remove_if([&](const TBackgroundEntry& e) { return e.AreaId == areaId; });
}

size_t TDataModule1::BackgroundCount() {
    std::lock_guard<std::mutex> g(BackgroundLock);
    return backgrounds_.size();
}

void TDataModule1::RefreshAreaBackground(int32_t areaId, int32_t newVersion) {
    bool stale = false;
    {
        std::lock_guard<std::mutex> g(BackgroundLock);
        // A read of the area under way may have read the row before the
        // change: dropping makes it hand its bytes out without keeping them,
        // and the read below waits for it and then reads the row again.
        stale = loadingAreas_.count(areaId) != 0;
        for (const TBackgroundEntry& e : backgrounds_)
            if (e.AreaId == areaId && e.DrawingVersion != newVersion) stale = true;
    }
    if (stale) DropAreaBackground(areaId);
    // A drawing that cannot be read fails the list action that changed the
    // area; the clients that show it are told to fetch it again all the same.
    std::exception_ptr failed;
    try {
        GetAreaBackground(areaId);
    } catch (...) {
        failed = std::current_exception();
    }
    QueueVisibleClientMessage(cmBackgroundChanged, areaId, {});
    if (failed) std::rethrow_exception(failed);
}

void TDataModule1::NoteAreaVersion(int32_t areaId, int32_t version) {
    // An area made while a login reloads the list: a version other than the
    // one last seen is a change made while the core was away.
    TSysObjectList* list = ServiceClient.ObjectList();
    std::lock_guard<std::mutex> g(BackgroundLock);
    auto it = areaVersions_.find(areaId);
    if (it != areaVersions_.end() && it->second != version && list && list->Loading()) areasChangedAway_.insert(areaId);
    areaVersions_[areaId] = version;
}

void TDataModule1::AreaListener(TCustomSysObject* object, TObjectAction action) {
    auto* area = dynamic_cast<TArea*>(object);
    if (!area) return;
    if (action == oaChanged) {
        NoteAreaVersion(area->Id(), area->DrawingVersion());
        RefreshAreaBackground(area->Id(), area->DrawingVersion());
    } else if (action == olaDeleted) {
        DropAreaBackground(area->Id());
        // A login's reload frees every area first; the version seen stays.
        TSysObjectList* list = ServiceClient.ObjectList();
        if (!list || !list->Loading()) {
            std::lock_guard<std::mutex> g(BackgroundLock);
            areaVersions_.erase(area->Id());
        }
    }
}

namespace {
// Drops the entries of a map by object id whose object the list no longer
// holds as a T.
template <class T, class Map>
void KeepListed(TSysObjectList& list, Map& byId) {
    std::erase_if(byId, [&](const auto& entry) {
        TCustomSysObject* o = nullptr;
        return !list.FindById(entry.first, o) || !dynamic_cast<T*>(o);
    });
}
}  // namespace

void TDataModule1::TellChangesMadeAway(TSysObjectList& list) {
    std::set<int32_t> changed;
    {
        std::lock_guard<std::mutex> g(BackgroundLock);
        changed.swap(areasChangedAway_);
        KeepListed<TArea>(list, areaVersions_);
    }
    KeepListed<TClientDepartment>(list, departmentMembers_);
    // Every client of the dynamic mode is told at each login in any case.
    if (Dynamic()) return;
    for (int32_t area : changed) QueueVisibleClientMessage(cmBackgroundChanged, area, {});
}

void TDataModule1::DepartmentListener(TCustomSysObject* object, TObjectAction action) {
    auto* d = dynamic_cast<TClientDepartment*>(object);
    if (!d) return;
    // Runs with the object-list lock held. The members are compared with
    // those last seen, so a change counts whether it came with a save
    // request or from the core's event. A login's reload frees every
    // department first and makes it again: the members seen before stay,
    // and a department made with others was changed while the core was away.
    TSysObjectList* list = ServiceClient.ObjectList();
    const bool reloading = list && list->Loading();
    if (action == olaDeleted) {
        if (!reloading) departmentMembers_.erase(d->Id());
        return;
    }
    std::vector<int32_t> now(size_t(d->MemberCount()));
    for (int32_t i = 0; i < d->MemberCount(); ++i) now[size_t(i)] = d->Members(i);
    auto it = departmentMembers_.find(d->Id());
    const bool differ = it != departmentMembers_.end() && it->second != now;
    bool changed = d->MembersChanged || differ;
    departmentMembers_[d->Id()] = std::move(now);
    d->MembersChanged = false;
    // (every client of the dynamic mode is told at each login in any case)
    const bool changedAway = action == olaAdded && reloading && differ && !Dynamic();
    if (!(action == oaChanged && changed) && !changedAway) return;
    TMessageAudience members;
    members.Kind = TMessageAudience::Department;
    members.DepartmentId = d->Id();
    ClientMessages.Queue(cmBackgroundChanged, nullptr, std::move(members));
}

}  // namespace vorlak
