// Writes a list of general objects (about 150 bytes each) with the list's
// save and loads it back with the multi-load, in id order and in random
// order, for 10,000 and 100,000 objects. Prints each time beside a plain
// memcpy of the same bytes, as a ratio, and the time per object, which stays
// flat when the cost grows linearly with the count.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"

using namespace vorlak;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

TSysObjectPtr<TGeneralSysObject> MakeObject(int32_t id) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->SetId(id);
    char name[32];
    std::snprintf(name, sizeof name, "Object number %08d", id);
    o->SetName(name);
    o->SetTypeName("Thing");
    o->SetDisplayTypeName("Daiktas");
    o->SetDescription(Variant::Null());
    std::string config(72, char(id & 0x7F));
    o->Config().WriteBytes(config);
    o->Status().WriteBytes("status 1");
    return o;
}

TCustomSysObject* Factory(TBufferProtocol& b) {
    auto o = TCustomSysObject::Create<TGeneralSysObject>();
    o->LoadFromBuffer(b);
    return o.release();
}

// The multi-load form of count objects with the given ids, in that order.
std::string ListBytes(const std::vector<int32_t>& ids) {
    TBufferProtocol b(4096);
    b.WriteInteger(int32_t(ids.size()));
    for (int32_t id : ids) {
        auto o = MakeObject(id);
        TSysObjectList::ObjectSaveToBuffer(o.get(), olaAdded, b);
    }
    return b.Bytes();
}

double BestOf(int reps, const std::function<double()>& run) {
    double best = 1e30;
    for (int i = 0; i < reps; ++i) best = std::min(best, run());
    return best;
}

void Run(int count, bool randomOrder) {
    std::vector<int32_t> ids(static_cast<size_t>(count));
    std::iota(ids.begin(), ids.end(), 1);
    if (randomOrder) std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    const std::string bytes = ListBytes(ids);

    // load: a fresh list takes the whole buffer
    double load = BestOf(5, [&] {
        TSysObjectList list;
        list.OnCreateObject = Factory;
        TBufferProtocol in(bytes);
        auto t0 = Clock::now();
        list.ObjectLoadMulti(in, nullptr, false);
        auto t1 = Clock::now();
        if (list.ObjectCount() != count) std::abort();
        return Seconds(t0, t1);
    });

    // save: the loaded list writes itself out
    TSysObjectList list;
    list.OnCreateObject = Factory;
    TBufferProtocol in(bytes);
    list.ObjectLoadMulti(in, nullptr, false);
    size_t savedSize = 0;
    double save = BestOf(5, [&] {
        TBufferProtocol out(64);
        auto t0 = Clock::now();
        list.ObjectsSaveToBufferFilter(out, nullptr);
        auto t1 = Clock::now();
        savedSize = size_t(out.GetSize());
        return Seconds(t0, t1);
    });

    std::vector<char> dst(bytes.size());
    double copy = BestOf(5, [&] {
        auto t0 = Clock::now();
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        auto t1 = Clock::now();
        volatile char sink = dst[dst.size() / 2];
        (void)sink;
        return Seconds(t0, t1);
    });

    std::printf("%7d objects %-6s %6.1f bytes/object  memcpy %8.3f ms | save %8.2f ms (x%6.0f, %6.0f ns/object) | load %8.2f ms (x%6.0f, %6.0f ns/object)\n",
                count, randomOrder ? "random" : "in id", double(savedSize - 4) / count, copy * 1e3, save * 1e3,
                save / copy, save * 1e9 / count, load * 1e3, load / copy, load * 1e9 / count);
}

}  // namespace

int main() {
    for (bool randomOrder : {false, true})
        for (int count : {10000, 100000}) Run(count, randomOrder);
    return 0;
}
