// The list actions a synchronization client returns, as any bytes, applied to
// a list holding the service's own object, two sync systems and a department:
// the own object is never changed or removed, nothing is used after it was
// freed, and every action ends applied, skipped or with an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Sync/DataModule.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TSysObjectList list;
    list.OnCreateObject = [](TBufferProtocol& b) -> TCustomSysObject* {
        int32_t pos = b.Position();
        auto test = TCustomSysObject::Create<TGeneralSysObject>();
        test->LoadFromBuffer(b);
        b.SetPosition(pos);
        if (test->OwnerServiceID() == sidCore && test->TypeName() == TDepartment::kClassTypeName) {
            auto d = TCustomSysObject::CreateLocalStatus<TDepartment>();
            d->LoadFromBuffer(b);
            return d.release();
        }
        if (test->OwnerServiceID() == sidSync && test->TypeName() == TSyncSystem::kClassTypeName) {
            auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
            s->LoadFromBuffer(b);
            return s.release();
        }
        return nullptr;
    };
    auto own = TCustomSysObject::Create<TSysService>();
    own->SetId(3);
    own->SetOwnerServiceID(3);
    TSysService* ownRaw = own.get();
    list.Add(own.release());
    for (int32_t id : {50, 51}) {
        auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
        s->SetId(id);
        list.Add(s.release());
    }
    auto d = TCustomSysObject::CreateLocalStatus<TDepartment>();
    d->SetId(60);
    list.Add(d.release());

    TBufferProtocol buffer(std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        TClientChanges how;
        how.Own = ownRaw;
        how.SystemId = 50;
        ApplyClientChanges(list, buffer, how);
    } catch (const std::exception&) {
    }
    TCustomSysObject* found = nullptr;
    if (!list.FindById(3, found) || found != ownRaw || found->TypeName() != "Service" || found->OwnerServiceID() != 3)
        std::abort();
    if (buffer.GetSize() != 0) std::abort();
    for (int32_t i = 0; i < list.ObjectCount(); ++i) {
        TCustomSysObject* o = list.Objects(i);
        if (o != ownRaw && !dynamic_cast<TDepartment*>(o) && !dynamic_cast<TServerSyncSystem*>(o)) std::abort();
    }
    list.Clear();
    return 0;
}
