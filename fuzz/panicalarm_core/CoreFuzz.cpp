// The core's side of the panic alarm service: each input is one command or
// event as the core would push it, handed to the data module's handler, or
// one configuration or status section for a station or an area. The module
// has stations in its object list but neither a database nor a core (their
// uses fail with errors). A handler may fail with an error; it must never
// crash, loop or leave the object list inconsistent.
//
// Input: [Byte what][the parameters, event data or section bytes]
//   what % 10: 0 AlarmTrigger, 1 AlarmRestore, 2 SendMessage, 3 UpdateTrigger,
//              4 Settings, 5 GetClientsList, 6 SysObjectConfig,
//              7 SysObjectStatus, 8 station sections, 9 area sections
//   bit 7 of what: the module in Dynamic mode
// After each input every station's department is one its rows can store.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "../panicalarm/FuzzModule.h"

using namespace vorlak;

namespace {

struct TModule : fuzz::TFuzzModule {
    explicit TModule(bool dynamic) : TFuzzModule(dynamic, nullptr) {}
    // Stations 100 and 101 (the second in department 50) and the department,
    // put back before each input; everything else the input added goes.
    void Reset() {
        TSysObjectList* list = module->ServiceClient.ObjectList();
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        for (int32_t i = list->ObjectCount() - 1; i >= 0; --i) {
            TCustomSysObject* o = list->Objects(i);
            if (o == module->ServiceClient.ServiceObject()) continue;
            list->Remove(o);
            TCustomSysObject::Free(o);
        }
        AddStations(*list);
    }
};

TModule& Module(bool dynamic) {
    // Made once and never freed: their threads run until the process ends.
    static TModule* staticMode = new TModule(false);
    static TModule* dynamicMode = new TModule(true);
    return dynamic ? *dynamicMode : *staticMode;
}

const char* const kCommands[] = {"AlarmTrigger", "AlarmRestore", "SendMessage",
                                 "UpdateTrigger", "Settings",     "GetClientsList"};

template <class T>
void LoadSections(const std::string& bytes) {
    auto o = TCustomSysObject::Create<T>();
    TBufferProtocol b(bytes);
    try {
        o->LoadConfig(b, int32_t(bytes.size()));
    } catch (const std::exception&) {
    }
    TBufferProtocol s(bytes);
    try {
        o->LoadStatus(s, int32_t(bytes.size()));
    } catch (const std::exception&) {
    }
    TBufferProtocol out(64);
    o->SaveConfig(out);
    o->SaveStatus(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    uint8_t what = data[0];
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    uint8_t kind = what % 10;
    if (kind == 8) {
        LoadSections<TLightClient>(rest);
        return 0;
    }
    if (kind == 9) {
        LoadSections<TArea>(rest);
        return 0;
    }
    TModule& m = Module(what & 0x80);
    m.Reset();
    TDataModule1& dm = *m.module;
    try {
        if (kind < 6) {
            TVorCommand cmd;
            cmd.Name = kCommands[kind];
            cmd.UserId = 5;
            cmd.Params.WriteBytes(rest);
            cmd.Params.SetPosition(0);
            switch (kind) {
                case 0: dm.HandleAlarmTrigger(&cmd); break;
                case 1: dm.HandleAlarmRestore(&cmd); break;
                case 2: dm.HandleSendMessage(&cmd); break;
                case 3: dm.HandleUpdateTrigger(&cmd); break;
                case 4: dm.HandleSettings(&cmd); break;
                default: dm.HandleGetClientsList(&cmd); break;
            }
        } else {
            TVorEvent ev;
            ev.Name = kind == 6 ? "SysObjectConfig" : "SysObjectStatus";
            ev.Data.WriteBytes(rest);
            ev.Data.SetPosition(0);
            if (kind == 6)
                dm.HandleSysObjectConfig(&ev);
            else
                dm.HandleSysObjectStatus(&ev);
        }
    } catch (const std::exception&) {
        // errors are the answer; only crashes, hangs and leaks are findings
    }
    // Whatever the core sent, no station holds a department that its row
    // and its alarm rows could not store.
    TSysObjectList* list = dm.ServiceClient.ObjectList();
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    int32_t i = 0;
    TServerLightClient* s = nullptr;
    while (list->FindNext(i, s))
        if (!IsDepartmentId(s->Department())) __builtin_trap();
    return 0;
}
