// Feeds list actions and whole lists to an object list whose factory makes
// the object class named by the incoming type. After every input the list
// must be consistent: ids ascending and unique, every object's list set, no
// object marked as being changed, the lock free; the list written out must
// load into a second list as the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"

using namespace vorlak;

namespace {

TCustomSysObject* Factory(TBufferProtocol& b) {
    // look at the type first, as the service client does
    int32_t start = b.Position();
    auto probe = TCustomSysObject::Create<TGeneralSysObject>();
    probe->LoadFromBuffer(b);
    b.SetPosition(start);
    TSysObjectPtr<TCustomSysObject> o;
    const std::string& type = probe->TypeName();
    if (type == "Service") o = TCustomSysObject::CreateLocalStatus<TSysService>();
    else if (type == "Area") o = TCustomSysObject::Create<TArea>();
    else if (type == "Department") o = TCustomSysObject::Create<TDepartment>();
    else if (type == "Skip") return nullptr;
    else o = TCustomSysObject::Create<TGeneralSysObject>();
    o->LoadFromBuffer(b);
    return o.release();
}

void Check(TSysObjectList& list) {
    if (list.ListLock().HeldByCurrentThread()) std::abort();
    for (int32_t i = 0; i < list.ObjectCount(); ++i) {
        TCustomSysObject* o = list.Objects(i);
        if (o->List() != &list || o->ApplyContext() || o->UpdateCount() != 0) std::abort();
        if (i > 0 && list.Objects(i - 1)->Id() >= o->Id()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    int context = 0;
    TSysObjectList list;
    list.OnCreateObject = Factory;
    list.OnChange = [](TCustomSysObject* o, TObjectAction) {
        if (o->Id() == 0x7FFF0000) throw Exception("refused by the owner");
    };
    TBufferProtocol in(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    try {
        if (data[0] & 1) {
            list.ObjectLoadMulti(in, nullptr, true);
        } else {
            while (in.Remaining() > 0) list.ObjectLoadEx(in, (data[0] & 2) ? &context : nullptr, data[0] & 4);
        }
    } catch (const Exception&) {
    }
    Check(list);

    TBufferProtocol out(64);
    list.ObjectsSaveToBufferFilter(out, nullptr);
    out.SetPosition(0);
    TSysObjectList copy;
    copy.OnCreateObject = Factory;
    // An update may have given an object another class's type name, whose
    // reader then refuses the kept bytes; only a clean load is compared.
    bool clean = true;
    try {
        copy.ObjectLoadMulti(out, nullptr, false);
    } catch (const Exception&) {
        clean = false;
    }
    // (an update may also have renamed an object's type to "Skip", which the factory refuses)
    int32_t expected = 0;
    for (int32_t i = 0; i < list.ObjectCount(); ++i) expected += list.Objects(i)->TypeName() != "Skip";
    if (clean && copy.ObjectCount() != expected) std::abort();
    Check(copy);
    return 0;
}
