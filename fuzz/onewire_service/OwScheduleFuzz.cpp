// libFuzzer target: LOG_SCHEDULE texts as a node takes them. Oracles: while
// the log mode asks for saves (3 or 4), a text the plan parser refuses changes
// nothing (text, event, scheduler size) and one it takes gives the node
// exactly one scheduler event; in any other mode every text is taken as it is,
// unparsed, with no event; the scheduler never holds more events than nodes
// with a plan.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Database/DBUtils.h"
#include "ServerNode.h"

using namespace vorlak;

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
int32_t Events() {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    return Scheduler->Count();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 12000) return 0;
    static bool init = [] {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        Scheduler = new TCronScheduler();
        return true;
    }();
    (void)init;
    uint8_t mode = data[0] % 6;  // log modes 0..5: 3 and 4 save on the plan
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        auto node = TCustomSysObject::CreateLocalStatus<TServerNode>();
        node->SetId(1);
        node->SetLogMode(mode);
        node->SetLogSchedule("0 * * * *");  // a plan already there, to be replaced or kept
        bool saves = mode == 3 || mode == 4;
        Check(node->HasScheduleEvent() == saves);
        int32_t before = Events();
        bool parses = true;
        try {
            TCronSchedulePlan plan;
            plan.SetText(text);
        } catch (const std::exception&) {
            parses = false;
        }
        bool taken = true;
        try {
            node->SetLogSchedule(text);
        } catch (const std::exception&) {
            taken = false;
        }
        Check(taken == (parses || text.empty() || !saves));
        if (!taken) {
            Check(node->LogSchedule() == "0 * * * *");
            Check(Events() == before);
            Check(node->HasScheduleEvent() == saves);
        } else {
            Check(node->LogSchedule() == text);
            Check(node->HasScheduleEvent() == (saves && !text.empty()));
            Check(Events() == (node->HasScheduleEvent() ? 1 : 0));
        }
    }
    Check(Events() == 0);  // a freed node takes its event along
    return 0;
}
