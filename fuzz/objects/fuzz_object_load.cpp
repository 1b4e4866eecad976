// Feeds one object's binary form to each object class. The first byte picks
// the class and the modes; the object is loaded twice so the second load runs
// with a backup and its rollback. Whatever was accepted must write and read
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"

using namespace vorlak;

namespace {

template <class T>
TSysObjectPtr<T> Make(uint8_t mode) {
    if (mode & 0x10) return TCustomSysObject::CreateLocalStatus<T>();
    if (mode & 0x20) return TCustomSysObject::CreateReadOnly<T>();
    return TCustomSysObject::Create<T>();
}

template <class T>
void Exercise(uint8_t mode, std::string_view bytes) {
    auto o = Make<T>(mode);
    o->AddChangeHandler([](TCustomSysObject*, TObjectAction) {});
    for (int pass = 0; pass < 2; ++pass) {
        TBufferProtocol in(bytes);
        try {
            o->LoadFromBuffer(in);
        } catch (const Exception&) {
        }
        if (o->UpdateCount() != 0 || o->Restoring()) std::abort();
    }
    // What the object holds writes and reads back; after one round trip
    // (which turns an Empty description into Null, as reading does) the
    // bytes stay the same.
    TBufferProtocol out(64);
    o->SaveToBuffer(out);
    out.SetPosition(0);
    auto copy = Make<T>(0);
    copy->LoadFromBuffer(out);
    if (out.Remaining() != 0) std::abort();
    TBufferProtocol first(64);
    copy->SaveToBuffer(first);
    first.SetPosition(0);
    auto copy2 = Make<T>(0);
    copy2->LoadFromBuffer(first);
    TBufferProtocol again(64);
    copy2->SaveToBuffer(again);
    if (again.DiffersFrom(first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (mode & 3) {
        case 0: Exercise<TGeneralSysObject>(mode, bytes); break;
        case 1: Exercise<TSysService>(mode, bytes); break;
        case 2: Exercise<TArea>(mode, bytes); break;
        case 3: Exercise<TDepartment>(mode, bytes); break;
    }
    return 0;
}
