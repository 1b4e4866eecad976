// libFuzzer target: node and controller configuration sections from the core,
// inside a valid binary form, loaded into a fresh object and into one already
// loaded. Oracles: no crash; a refused load leaves a loaded object's bytes as
// they were; a node is on at most one controller's list; the scheduler never
// holds more events than nodes with a plan.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Database/DBUtils.h"
#include "Foundation/BaseProtocol.h"
#include "OwCommon.h"
#include "ServerController.h"
#include "ServerNode.h"

using namespace vorlak;

namespace {

std::string Form(bool node, int32_t id, const uint8_t* data, size_t size, bool rawLength) {
    TBufferProtocol b(128);
    b.WriteInteger(id);
    int32_t rest = b.BeginLength();
    b.WriteString("x");
    b.WriteString(node ? "Node" : "Controller");
    b.WriteByte(9);
    b.WriteBoolean(true);
    b.WriteBoolean(false);
    b.WriteWord(1);
    b.WriteByte(1);
    b.WriteByte(4);
    b.WriteString("");
    int32_t length = int32_t(size);
    if (rawLength && size >= 4) {  // the section's own length, as given (negative, too long, ...)
        length = int32_t(uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                         uint32_t(data[3]) << 24);
        data += 4;
        size -= 4;
    }
    b.WriteInteger(length);
    b.WriteBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    b.WriteInteger(0);
    b.EndLength(rest);
    return b.Bytes();
}

void Check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static bool init = [] {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        Scheduler = new TCronScheduler();
        return true;
    }();
    (void)init;
    uint8_t mode = data[0];
    bool node = mode & 1, raw = mode & 2;
    ++data;
    --size;

    auto controller = TCustomSysObject::CreateLocalStatus<TServerController>();
    controller->SetId(1);
    auto loaded = node ? TSysObjectPtr<TCustomSysObject>(TCustomSysObject::CreateLocalStatus<TServerNode>().release())
                       : TSysObjectPtr<TCustomSysObject>(
                             TCustomSysObject::CreateLocalStatus<TServerController>().release());
    {
        // loaded once from a good form, as the core's list gives it
        auto good = node ? TSysObjectPtr<TCustomSysObject>(TCustomSysObject::Create<TServerNode>().release())
                         : TSysObjectPtr<TCustomSysObject>(TCustomSysObject::Create<TOwController>().release());
        good->SetId(2);
        if (node) static_cast<TOwNode*>(good.get())->SetControllerId(1);
        if (node) static_cast<TOwNode*>(good.get())->SetRom("2800000000000001");
        TBufferProtocol form(128);
        good->SaveToBuffer(form);
        form.SetPosition(0);
        loaded->LoadFromBuffer(form);
    }
    TBufferProtocol before(128);
    loaded->SaveToBuffer(before);

    std::string form = Form(node, 2, data, size, raw);
    for (int round = 0; round < 2; ++round) {
        TBufferProtocol in(form);
        if (round == 0) {
            // a fresh object
            auto fresh = node ? TSysObjectPtr<TCustomSysObject>(
                                    TCustomSysObject::CreateLocalStatus<TServerNode>().release())
                              : TSysObjectPtr<TCustomSysObject>(
                                    TCustomSysObject::CreateLocalStatus<TServerController>().release());
            try {
                fresh->LoadFromBuffer(in);
            } catch (const std::exception&) {
            }
            continue;
        }
        try {
            loaded->LoadFromBuffer(in);
        } catch (const std::exception&) {
            TBufferProtocol after(128);
            loaded->SaveToBuffer(after);
            if (after.View() != before.View()) {
                std::fprintf(stderr, "before:");
                for (unsigned char ch : before.View()) std::fprintf(stderr, " %02X", ch);
                std::fprintf(stderr, "\nafter: ");
                for (unsigned char ch : after.View()) std::fprintf(stderr, " %02X", ch);
                std::fprintf(stderr, "\n");
                std::abort();
            }
        }
    }
    // a node is on at most one controller's list
    auto controllers = OwControllerListCopy();
    for (TOwNode* n : OwNodeListCopy()) {
        int lists = 0;
        for (TOwController* c : controllers)
            for (TOwNode* m : c->NodesCopy()) lists += m == n;
        Check(lists <= 1);
    }
    int withPlan = 0;
    for (TOwNode* n : OwNodeListCopy()) withPlan += !n->LogSchedule().empty();
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    Check(Scheduler->Count() <= withPlan);
    return 0;
}
