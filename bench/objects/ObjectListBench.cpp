// Writes a list of general objects (about 150 bytes each) with the list's
// save, loads it back with the multi-load and frees the loaded list, in id
// order and in random order, for 10,000 and 100,000 objects. Prints each
// time beside a plain memcpy of the same bytes measured in the same run, as
// a ratio, and the time per object, which stays flat when the cost grows
// linearly with the count. The index column is the part of a load that the
// id index alone takes: the same ids looked up and added, in the same order,
// to an index of their own with no objects behind them. A last line does the
// same with the list lock's trace on (every take reported to a callback), the
// way a debugging session uses it. Times are the thread's processor time
// (CLOCK_THREAD_CPUTIME_ID), so other programs on a busy machine do not
// count; each is the best of seven rounds.
//
//   bench_objects            every count and order
//   bench_objects 100000     one count, both orders
//   bench_objects 100000 random   one count, one order ("id" or "random"),
//                                 without the traced line (for a profiler)
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"
#include "Foundation/IntegerLists.h"

using namespace vorlak;
namespace {

// Processor time of this thread, in seconds.
struct Clock {
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
    }
};
double Seconds(double a, double b) { return b - a; }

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

std::unique_ptr<TSysObjectList> NewList(bool traced, uint64_t& traces) {
    auto list = std::make_unique<TSysObjectList>();
    list->OnCreateObject = Factory;
    if (traced)
        list->SetOnLockTrace([&traces](uint8_t, const std::string& name, uint32_t, int32_t) { traces += name.size() > 0; });
    return list;
}

struct Figures {
    double copy = 1e30, load = 1e30, index = 1e30, free = 1e30, save = 1e30;
};

void Run(int count, bool randomOrder, bool traced) {
    std::vector<int32_t> ids(static_cast<size_t>(count));
    std::iota(ids.begin(), ids.end(), 1);
    if (randomOrder) std::shuffle(ids.begin(), ids.end(), std::mt19937(7));
    const std::string bytes = ListBytes(ids);
    std::vector<char> dst(bytes.size());
    uint64_t traces = 0;
    size_t savedSize = 0;

    // The floor and the three measures take turns, so a busy machine weighs
    // on all of them alike; each figure is the best of its rounds.
    Figures f;
    for (int round = 0; round < 7; ++round) {
        auto t0 = Clock::now();
        std::memcpy(dst.data(), bytes.data(), bytes.size());
        auto t1 = Clock::now();
        volatile char sink = dst[dst.size() / 2];
        (void)sink;
        f.copy = std::min(f.copy, Seconds(t0, t1));

        auto list = NewList(traced, traces);
        TBufferProtocol in(bytes);
        t0 = Clock::now();
        list->ObjectLoadMulti(in, nullptr, false);
        t1 = Clock::now();
        if (list->ObjectCount() != count) std::abort();
        for (int32_t i = 1; i < count; ++i)
            if (list->Objects(i - 1)->Id() >= list->Objects(i)->Id()) std::abort();
        f.load = std::min(f.load, Seconds(t0, t1));

        {
            // what a load spends in the id index: a look-up that fails, then
            // an add reusing its search, as a load of new objects does
            TIndexedObjectList index(true, dupError);
            t0 = Clock::now();
            for (int32_t id : ids) {
                void* found = nullptr;
                detail::TSearchHint hint;
                if (index.FindObject(id, found, hint)) std::abort();
                index.AddObject(id, &index, hint);
            }
            t1 = Clock::now();
            if (index.GetCount() != count) std::abort();
            f.index = std::min(f.index, Seconds(t0, t1));
        }

        TBufferProtocol out(64);
        t0 = Clock::now();
        list->ObjectsSaveToBufferFilter(out, nullptr);
        t1 = Clock::now();
        savedSize = size_t(out.GetSize());
        f.save = std::min(f.save, Seconds(t0, t1));

        t0 = Clock::now();
        list->Clear();
        t1 = Clock::now();
        if (list->ObjectCount() != 0) std::abort();
        f.free = std::min(f.free, Seconds(t0, t1));
    }
    if (traced && traces == 0) std::abort();

    auto column = [&](const char* what, double s) {
        std::printf(" | %s %7.2f ms (x%4.0f, %5.0f ns/object)", what, s * 1e3, s / f.copy, s * 1e9 / count);
    };
    std::printf("%7d objects %-6s%s %5.1f bytes/object  memcpy %6.3f ms", count, randomOrder ? "random" : "in id",
                traced ? " traced" : "", double(savedSize - 4) / count, f.copy * 1e3);
    column("load", f.load);
    column("of it index", f.index);
    column("free", f.free);
    column("save", f.save);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    // Memory the lists free stays in the process, as a service's heap does
    // across its logins; otherwise each round would mostly time the kernel
    // handing the pages back (the floor copies into memory touched before).
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    std::vector<int> counts = {10000, 100000};
    if (argc > 1) counts = {std::atoi(argv[1])};
    if (counts.front() <= 0) {
        std::fprintf(stderr, "bench_objects: the count must be a positive number\n");
        return 2;
    }
    if (argc > 2) {
        const std::string order = argv[2];
        if (order != "id" && order != "random") {
            std::fprintf(stderr, "bench_objects: the order is \"id\" or \"random\"\n");
            return 2;
        }
        Run(counts.front(), order == "random", false);
        return 0;
    }
    for (bool randomOrder : {false, true})
        for (int count : counts) Run(count, randomOrder, false);
    Run(counts.back(), true, true);
    return 0;
}
