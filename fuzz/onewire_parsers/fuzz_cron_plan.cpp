// Cron plans: parsed or refused with a conversion error; every parsed plan's
// values lie in their ranges, and the next occurrence ends (the year bound).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "uCron.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 512) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    TCronSchedulePlan plan;
    try {
        plan.SetText(text);
    } catch (const EConvertError&) {
        return 0;
    }
    for (uint8_t k = 0; k < 7; ++k) {
        const TCronPart& p = plan.GetPart(k);
        for (size_t i = 0; i < p.Values().size(); ++i) {
            uint16_t v = p.Values()[i];
            if (v < p.Min() || v > p.Max()) std::abort();
            if (i > 0 && p.Values()[i - 1] >= v) std::abort();
        }
    }
    TDateTime t;
    const TDateTime from = 45830.5;  // 2025-06-22 12:00
    if (NextOccurrence(plan, from, 0, 0, t)) {
        if (t <= from) std::abort();
        TDateTime t2;
        if (!NextOccurrence(plan, from, 0, t + 1.0 / 86400, t2) || t2 != t) std::abort();
    }
    return 0;
}
