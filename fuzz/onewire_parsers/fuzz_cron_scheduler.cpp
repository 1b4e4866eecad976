// Scheduler events driven by plan texts and clock steps from the fuzzer's
// data. Oracles: a refused plan text raises EConvertError and leaves the
// event's text, plan and next run as they were; an accepted text gives the
// plan a fresh parse of that text gives; an event fires at most once per tick
// and only when its next run has come; the next run of an active event lies
// after its last run.
//
// Input: a list of operations, each one byte op then its operands:
//   0: set plan text (length byte, then that many bytes) on event k (op >> 4 & 3)
//   1: start event k     2: clock forward by (next byte) x 997 seconds, then tick
//   3: remove event k    4: add an event with a plan text (as op 0)
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "uCron.h"

using namespace vorlak;

namespace {

TDateTime g_now = 45830.5;  // 2025-06-22 12:00
TDateTime Clock() { return g_now; }

void Check(bool ok) {
    if (!ok) std::abort();
}

bool SamePlan(const TCronSchedulePlan& a, const TCronSchedulePlan& b) {
    if (a.RunLimit != b.RunLimit) return false;
    for (uint8_t k = 0; k < 7; ++k) {
        const TCronPart& x = a.GetPart(k);
        const TCronPart& y = b.GetPart(k);
        if (x.IsAny() != y.IsAny() || x.Values() != y.Values()) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    SetCronClock(&Clock);
    g_now = 45830.5;
    TCronScheduler s;
    std::vector<int> fired;  // per event index at the tick
    size_t pos = 0;
    auto text = [&]() {
        size_t n = pos < size ? data[pos++] : 0;
        n = std::min(n, size - pos);
        std::string t(reinterpret_cast<const char*>(data + pos), n);
        pos += n;
        return t;
    };
    int ops = 0;
    while (pos < size && ops++ < 64) {
        const uint8_t op = data[pos++];
        const int k = (op >> 4) & 3;
        switch (op & 7) {
            case 0:
            case 4: {
                std::string t = text();
                if ((op & 7) == 4 || s.Count() == 0) {
                    try {
                        s.AddEvent("e", t, nullptr);
                    } catch (const EConvertError&) {
                        Check(s.Event(s.Count() - 1).PlanText.empty());
                    }
                    break;
                }
                TCronSchedulerEvent& e = s.Event(k % s.Count());
                const std::string oldText = e.PlanText;
                const TDateTime oldNext = e.NextRun;
                const bool oldActive = e.Active;
                try {
                    e.SetPlanText(t);
                    TCronSchedulePlan fresh;
                    fresh.SetText(t);
                    Check(SamePlan(fresh, e.Plan));
                    Check(e.PlanText == t);
                } catch (const EConvertError&) {
                    Check(e.PlanText == oldText);
                    Check(e.NextRun == oldNext && e.Active == oldActive);
                    TCronSchedulePlan fresh;
                    try {
                        fresh.SetText(oldText);
                    } catch (const EConvertError&) {
                        break;  // the event never had an accepted text
                    }
                    Check(SamePlan(fresh, e.Plan));
                }
                break;
            }
            case 1:
                if (s.Count() > 0) s.Event(k % s.Count()).Start();
                break;
            case 2: {
                g_now += (pos < size ? data[pos++] : 1) * 997.0 / 86400.0;
                fired.assign(size_t(s.Count()), 0);
                std::vector<TDateTime> due(size_t(s.Count()));
                std::vector<bool> active(size_t(s.Count()));
                for (int i = 0; i < s.Count(); ++i) {
                    TCronSchedulerEvent& e = s.Event(i);
                    due[size_t(i)] = e.NextRun;
                    active[size_t(i)] = e.Active;
                    e.SetOnEvent([&fired, i](TCronSchedulerEvent&) { ++fired[size_t(i)]; });
                }
                s.Tick();
                for (int i = 0; i < s.Count(); ++i) {
                    TCronSchedulerEvent& e = s.Event(i);
                    Check(fired[size_t(i)] <= 1);
                    if (fired[size_t(i)] == 1) Check(active[size_t(i)] && due[size_t(i)] <= g_now);
                    if (e.Active && e.LastRun != 0) Check(e.NextRun > e.LastRun);
                }
                break;
            }
            case 3:
                if (s.Count() > 0) Check(s.Delete(k % s.Count()));
                break;
            default:
                break;
        }
    }
    SetCronClock(nullptr);
    return 0;
}
