// A sync system's binary form as any bytes: what loads is written back, and
// from then on every load and save gives the same configuration section (the
// first save may turn an Empty department into Null, both meaning none); the
// colour table is written from whatever colour arrived without an error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Sync/DataModule.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TBufferProtocol in(std::string_view(reinterpret_cast<const char*>(data), size));
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    try {
        s->LoadFromBuffer(in);
    } catch (const std::exception&) {
        return 0;
    }
    TBufferProtocol once(64), twice(64);
    s->SaveToBuffer(once);
    once.SetPosition(0);
    auto again = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    again->LoadFromBuffer(once);
    again->SaveToBuffer(twice);
    twice.SetPosition(0);
    auto third = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    third->LoadFromBuffer(twice);
    TBufferProtocol c2(32), c3(32);
    again->SaveConfig(c2);
    third->SaveConfig(c3);
    if (c2.Bytes() != c3.Bytes()) std::abort();
    if (again->Host() != s->Host() || again->Port() != s->Port() || again->Interval() != s->Interval() ||
        again->Password() != s->Password())
        std::abort();

    TSysObjectList list;
    list.Add(s.release());
    TBufferProtocol table(32);
    table.WriteDouble(1);
    int32_t n = WriteSyncColorTable(&list, table, nullptr);
    if (table.Position() != 12 || table.GetSize() != 12 + 8 * n) std::abort();
    list.Clear();
    return 0;
}
