/*
 * Represents one 1-Wire node on the service side. It checks setting changes before it applies
 * them: ROM length, CRC and family, limits, and schedule plans. It reads the node's device through
 * the controller's TOWNet and keeps the value and status flags under dataLock_. Each good reading
 * is stored through pr_ow_read. Counter pulses that were read but not yet stored are carried on
 * the node; when a node is freed they move to g_leftCounts, and the next node with the same id
 * takes them over. Scheduler events call ScheduledSave, and LoadFromDB applies a database row
 * through the setters inside one update.
 */
#include "ServerNode.h"

#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"
#include "Foundation/SysObjectSetters.h"
#include "ServerController.h"
#include "vlThread.h"

namespace vorlak {

TOwLogEvent OwLogEvent;
TCronScheduler* Scheduler = nullptr;
TQueryHandle ReadQueryHandle;
// Each row of a reading runs this with four values: the node id, the value, a flag (Null for the
// main row, 2 for the second counter) and the scheduled mark.
const char* const kReadSQL = "execute procedure pr_ow_read(:node_id, :value, :flag, :scheduled)";

const char* const TServerNode::kSelectSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   CONTROLLER_ID,   ROM,   VALUE_MIN,   VALUE_MAX,   ALARM,   "
    "UNIT,   POLLING_INTERVAL,   LOG_MODE,   THRESHOLD,   LOG_SCHEDULE,   TRIGGER_LIMIT FROM   VW_OW_NODES WHERE   "
    "ID = :ID";

namespace {
// Counts the nodes that hold a scheduled-save event; it goes up only where UpdateSchedule installs
// one and down wherever one is removed.
std::atomic<int32_t> g_scheduledNodes{0};

// Counter pulses read (and so cleared on the device) that no stored row holds
// yet, left by nodes that were freed: every login reloads the objects, and the
// new node of the same id takes them over. A leaf lock.
std::mutex g_leftCountsLock;
// Maps a node id to its left pulse totals (counter A, counter B).
std::map<int32_t, std::pair<int64_t, int64_t>> g_leftCounts;

// Adds to any entry already held, so the counts of two freed nodes with the same id are summed;
// operator[] starts a new entry at zero.
void LeaveCounts(int32_t id, int64_t a, int64_t b) {
    std::lock_guard<std::mutex> g(g_leftCountsLock);
    auto& left = g_leftCounts[id];
    left.first += a;
    left.second += b;
}

// Erases the entry it returns, so each leftover is taken over once; an id without an entry gives
// {0, 0}.
std::pair<int64_t, int64_t> TakeLeftCounts(int32_t id) {
    std::lock_guard<std::mutex> g(g_leftCountsLock);
    auto it = g_leftCounts.find(id);
    if (it == g_leftCounts.end()) return {0, 0};
    auto left = it->second;
    g_leftCounts.erase(it);
    return left;
}
}  // namespace

std::map<int32_t, std::pair<int64_t, int64_t>> TakeAllLeftCounts() {
    std::lock_guard<std::mutex> g(g_leftCountsLock);
    // Hands over the whole map and leaves it empty, all under one lock.
    return std::exchange(g_leftCounts, {});
}

int32_t ScheduledNodeCount() { return g_scheduledNodes.load(); }

// Appends every field of the row to row in column order and commits the transaction whether or not
// a row was found; returns whether one was found.
bool ReadObjectRow(TQueryHandle& handle, const char* sql, int32_t id, std::vector<Variant>& row) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TQueryPtr q = GetCachedQuery(handle, sql, "grp_load_objects");
    if (q->Transaction() && !q->Transaction()->Active()) q->Transaction()->StartTransaction();
    q->ParamByName("ID").SetInteger(id);
    q->ExecQuery();
    bool found = !q->Eof();
    if (found)
        for (int i = 0; i < q->FieldCount(); ++i) row.push_back(q->Fields(i).AsVariant());
    q->Close();
    CommitTransaction(q->Transaction());
    return found;
}

// The same seven families that ReadDevice's switch reads; any other family is refused.
bool IsSupportedFamily(uint8_t family) {
    switch (family) {
        case 0x01:
        case 0x10:
        case 0x22:
        case 0x26:
        case 0x28:
        case 0x41:
        case 0x42: return true;
        default: return false;
    }
}

namespace {

// Variant comparison with Null below every value.
int CompareWithNull(const Variant& a, const Variant& b) {
    // Null and empty values count as equal to each other and lower than any value, so Null against
    // 5 gives -1; all other values compare as doubles.
    bool an = a.IsNullOrEmpty(), bn = b.IsNullOrEmpty();
    if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
    double x = a.AsDouble(), y = b.AsDouble();
    return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

void TServerNode::Init() {
    TOwNode::Init();
    localStatus_ = true;
    // Both times start at the moment the node is created.
    lastReadTime_ = lastSavedTime_ = Now();
}

TServerNode::~TServerNode() {
    // Leaving the controller comes first, so no poll is still changing the carried counts when
    // they are handed to g_leftCounts.
    LeaveController();  // waits for a poll of this node to end
    {
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        if (carriedA_ != 0 || carriedB_ != 0) LeaveCounts(Id(), carriedA_, carriedB_);
    }
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    // The schedule event is removed under DBLock, the same lock UpdateSchedule uses.
    if (scheduleEvent_) {
        if (Scheduler) Scheduler->Remove(scheduleEvent_);
        --g_scheduledNodes;
    }
    scheduleEvent_ = nullptr;
}

namespace {
// Whether a node with these settings has a scheduled-save event.
bool Installs(bool enabled, uint8_t logMode, const std::string& plan) {
    // The same rule UpdateSchedule uses to decide whether it installs an event.
    return enabled && !plan.empty() && (logMode == 3 || logMode == 4);
}
// Raises the parser's error for a plan it refuses.
void CheckPlan(const std::string& plan) {
    // The parsed plan is thrown away; only the parser's exception matters here.
    TCronSchedulePlan parsed;
    parsed.SetText(plan);
}
}  // namespace

// A plan is parsed only when the change installs it: a node that does not
// save on a schedule keeps whatever text it was given, and the change that
// would install a plan the parser refuses is refused before anything changes.
void TServerNode::SetEnabled(bool value) {
    if (value == Enabled()) return;
    // The check runs before anything changes, so when the plan is refused, Enabled keeps its old
    // value.
    if (Installs(value, LogMode(), LogSchedule())) CheckPlan(LogSchedule());
    TOwNode::SetEnabled(value);
    UpdateSchedule();
}

void TServerNode::Disable() {
    // Without a change notification and without touching the schedule.
    BeginUpdate();
    // The qualified call skips this class's SetEnabled, so it does not check a plan or call
    // UpdateSchedule.
    TOwObject::SetEnabled(false);
    CancelUpdate();
}

void TServerNode::SetRom(const std::string& value) {
    if (value == Rom()) return;
    std::vector<uint8_t> bytes = RomTextToBytes(value);
    // The text must have 16 characters and convert to 8 bytes.
    if (value.size() != 16 || bytes.size() != 8) throw EDisplayError(Ansi("Invalid rom length"));
    uint8_t crc = 0;
    Crc8Reset(crc);
    for (uint8_t b : bytes) Crc8Update(crc, b);
    uint8_t clear = 0;
    // The check expects a CRC of zero after all eight bytes are fed in. A bad CRC disables the
    // node and sets nsBadCrc; it raises only when SaveRequested, and otherwise the ROM is still
    // stored below.
    if (crc != 0) {
        Disable();
        SetStatus(StatusFlags() | nsBadCrc, Value());
        if (SaveRequested()) throw EDisplayError(Ansi("Invalid rom CRC"));
    } else {
        clear |= nsBadCrc;
    }
    // bytes[0] is the family byte; ReadDevice also switches on rom[0].
    if (!IsSupportedFamily(bytes[0])) {
        Disable();
        SetStatus(StatusFlags() | nsBadFamily, Value());
        if (SaveRequested()) throw Exception(Ansi("Device type not supported"));
    } else {
        clear |= nsBadFamily;
    }
    // A good ROM takes back the flags an earlier bad one set.
    if (clear) {
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        SetStatus(uint8_t(StatusFlags() & ~clear), Value());
    }
    TOwNode::SetRom(value);
}

// Numbers compare by value whatever their type: a value of another type goes
// on to the checks of the type even when its number is the limit held.
void TServerNode::SetValueMin(const Variant& value) {
    if (value == ValueMin() && value.Type() == ValueMin().Type()) return;
    TOwNode::SetValueMin(value);
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    // SetStatus checks limits only when the value changes, so a new limit is applied to the
    // unchanged value here.
    SetStatus(CheckLimits(statusFlags_, value_), value_);
}

void TServerNode::SetValueMax(const Variant& value) {
    if (value == ValueMax() && value.Type() == ValueMax().Type()) return;
    TOwNode::SetValueMax(value);
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    SetStatus(CheckLimits(statusFlags_, value_), value_);
}

void TServerNode::SetLogMode(uint8_t value) {
    if (value == LogMode()) return;
    if (Installs(IsEnabled(), value, LogSchedule())) CheckPlan(LogSchedule());
    TOwNode::SetLogMode(value);
    UpdateSchedule();
}

void TServerNode::SetLogSchedule(const std::string& value) {
    if (value == LogSchedule()) return;
    if (Installs(IsEnabled(), LogMode(), value)) CheckPlan(value);
    TOwNode::SetLogSchedule(value);
    UpdateSchedule();
}

uint8_t TServerNode::CheckLimits(uint8_t flags, const Variant& value) const {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    // A Null limit turns off that side of the check. For example, with a minimum of 10, a value of
    // 9.5 is out of limits, and so is a Null value, because Null compares lower; with only a
    // maximum set, a Null value stays within limits.
    bool out = (!valueMin_.IsNull() && CompareWithNull(value, valueMin_) < 0) ||
               (!valueMax_.IsNull() && CompareWithNull(value, valueMax_) > 0);
    return out ? uint8_t(flags | nsOutOfLimits) : uint8_t(flags & ~nsOutOfLimits);
}

void TServerNode::SetStatus(uint8_t flags, const Variant& value) {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    // nsEnabled always follows IsEnabled, whatever the caller passes.
    flags = IsEnabled() ? uint8_t(flags | nsEnabled) : uint8_t(flags & ~nsEnabled);
    if ((flags & nsValid) && value != value_) flags = CheckLimits(flags, value);
    // The read-failed and read-restored events are logged only when the nsValid bit flips.
    if (flags != statusFlags_ && ((flags ^ statusFlags_) & nsValid) && OwLogEvent)
        OwLogEvent(controllerId_, (flags & nsValid) ? evOwNodeReadRestored : evOwNodeReadFailed, Variant(Id()),
                   std::string());
    StoreStatus(flags, value);
}

bool TServerNode::DueForPoll(uint32_t now) const {
    if (!IsEnabled()) return false;
    uint16_t interval = PollingInterval();
    // A node with an interval of 0 is never polled; a node that has not been polled yet is due at
    // once.
    if (interval == 0) return false;
    if (!polled_.load()) return true;
    // The unsigned difference stays right when the tick counter wraps. An interval of 5 with
    // MinuteMs 60000 is due after more than 300000 ms; with that MinuteMs, even 65535 minutes fits
    // in 32 bits.
    return uint32_t(now - lastPollTick_.load()) > uint32_t(interval) * OwTimings.MinuteMs;
}

bool TServerNode::ReadDevice(TOWNet& net, const TOWRom& rom, double& value, int32_t& counterB) {
    DebugOut("Reading temp for " + Rom());
    switch (rom[0]) {
        case 0x01: {
            int32_t a = 0, b = 0;
            // Counter A becomes the value, and counter B goes back through counterB.
            if (!net.ReadCounters(rom, true, a, b)) return false;
            value = a;
            counterB = b;
            return true;
        }
        case 0x10:
        case 0x22:
        case 0x28:
        case 0x41:
        case 0x42: {
            // The power-supply answer is passed on to the temperature read as its last argument.
            bool parasite = net.ReadPowerSupply(rom);
            return net.ReadTemperature(rom, true, value, parasite);
        }
        case 0x26: return net.ReadHumidity(rom, value);
        default: return false;
    }
}

void TServerNode::PollFailed() {
    lastReadOk_ = false;
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    // Only nsValid is cleared; the last value stays.
    SetStatus(uint8_t(statusFlags_ & ~nsValid), value_);
}

void TServerNode::PollNode(TOWNet& net) {
    // The poll time is set before the read, so a node whose read fails also waits its full
    // interval.
    lastPollTick_ = GetTickCount();
    polled_ = true;
    std::string rom = Rom();
    try {
        std::vector<uint8_t> bytes = RomTextToBytes(rom);
        bool ok = false;
        double value = 0;
        int32_t counterB = 0;
        TOWRom r{};
        // A ROM text that does not give 8 bytes counts as a failed read, not an exception.
        if (bytes.size() == 8) {
            std::copy(bytes.begin(), bytes.end(), r.begin());
            ok = ReadDevice(net, r, value, counterB);
            // A read that lost its adapter half-way (a family-10 read may still
            // hold a value from an earlier attempt) failed: the controller goes
            // offline with it.
            if (net.AdapterLost) ok = false;
        }
        if (!ok) {
            PollFailed();
            return;
        }
        DebugOut("Success reading temp for " + rom);
        bool store = true;
        bool counter = r[0] == 0x01;
        int64_t totalA = 0, totalB = 0;
        if (counter) {
            // The device has cleared what it counted: keep it until a row holds it,
            // with what an earlier node of this id could not store.
            auto left = TakeLeftCounts(Id());
            std::lock_guard<std::recursive_mutex> g(dataLock_);
            // For example, if 3 pulses are still carried from a save that failed, the device reads
            // 5, and 2 are left from a freed node, the carried total becomes 10 and 10 is stored.
            carriedA_ += int64_t(value) + left.first;
            carriedB_ += counterB + left.second;
            totalA = carriedA_;
            totalB = carriedB_;
            value = double(totalA);
            store = totalA != 0;
        }
        lastReadOk_ = true;
        {
            std::lock_guard<std::recursive_mutex> g(dataLock_);
            lastReadTime_ = Now();
            ++readCount_;
            SetStatus(uint8_t(statusFlags_ | nsValid), Variant(value));
        }
        // The status is updated even when a zero counter total writes no row.
        if (!store) return;
        SaveReading(0, counter, totalB, value);
        // This runs only after SaveReading returned: the stored totals are subtracted, and when a
        // save fails the counts stay carried into the next read.
        if (counter) {
            std::lock_guard<std::recursive_mutex> g(dataLock_);
            carriedA_ -= totalA;
            carriedB_ -= totalB;
        }
    } catch (const std::exception& e) {
        DebugOut("Failed reading temp for " + rom + ". Exception: " + ExceptionClassName(e) + ", msg: " + e.what());
        try {
            PollFailed();
        } catch (const std::exception& e2) {
            DebugOut(std::string("Failed to mark the reading invalid: ") + e2.what());
        }
    }
}

void TServerNode::SaveReading(uint8_t scheduled, bool withSecond, int64_t secondValue, double value) {
    StoreReading(Id(), scheduled, withSecond, secondValue, value);
}

// Both rows are written in one transaction, which is rolled back when either write fails, and the
// exception is raised again.
void StoreReading(int32_t id, uint8_t scheduled, bool withSecond, int64_t secondValue, double value) {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    TQueryPtr q = GetCachedWriteQuery(ReadQueryHandle, kReadSQL, "");
    TTransactionPtr tr = q->Transaction();
    try {
        if (tr && !tr->Active()) tr->StartTransaction();
        Variant sched = Variant::Of(varSmallint, scheduled);
        q->ExecWP({Variant(id), Variant(value), Variant::Null(), sched});
        if (withSecond) {
            // B is sent as int32 when it fits; for example, 3000000000 goes as a double.
            Variant second = secondValue >= INT32_MIN && secondValue <= INT32_MAX ? Variant(int32_t(secondValue))
                                                                                 : Variant(double(secondValue));
            q->ExecWP({Variant(id), second, Variant::Byte(2), sched});
        }
        CommitTransaction(tr);
    } catch (...) {
        // Both rows or neither.
        try {
            RollbackTransaction(tr);
        } catch (...) {
        }
        throw;
    }
}

void TServerNode::UpdateSchedule() {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    // Without a Scheduler nothing changes, not even an event already held.
    if (!Scheduler) return;
    if (scheduleEvent_) {
        Scheduler->Remove(scheduleEvent_);
        scheduleEvent_ = nullptr;
        --g_scheduledNodes;
    }
    std::string plan = LogSchedule();
    uint8_t mode = LogMode();
    // When the node should have no event, the old event is gone and the counter was lowered
    // already.
    if (!IsEnabled() || plan.empty() || (mode != 3 && mode != 4)) return;
    TCronSchedulerEvent& e = Scheduler->AddEvent(Name());
    try {
        e.SetPlanText(plan);
    } catch (...) {
        // When the plan is refused, the new event is removed and scheduleEvent_ stays null, so the
        // node ends with no event and the counter is not raised.
        Scheduler->Remove(&e);
        throw;
    }
    // The callback holds this; the destructor removes the event before the node is freed.
    e.SetOnEvent([this](TCronSchedulerEvent&) { ScheduledSave(); });
    e.Start();
    scheduleEvent_ = &e;
    ++g_scheduledNodes;
}

bool TServerNode::HasScheduleEvent() const {
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    return scheduleEvent_ != nullptr;
}

void TServerNode::ScheduledSave() {
    DebugFmt("Scheduled event for %s", SafeName().c_str());
    double value;
    uint64_t reads;
    {
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        // A save happens only when there were reads after the last scheduled save; a Null value is
        // saved as 0.
        if (readCount_ == savedReadCount_) return;
        reads = readCount_;
        value = value_.IsNullOrEmpty() ? 0.0 : value_.AsDouble();
    }
    DebugFmt("Scheduled saving of current value for %s", SafeName().c_str());
    TDateTime at = Now();
    SaveReading(1, false, 0, value);
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    lastSavedTime_ = at;
    // This records the read count seen before the save, so reads made during the save still
    // trigger the next event; when the save raises, nothing is recorded and the next event tries
    // again.
    savedReadCount_ = reads;
}

TDateTime TServerNode::LastReadTime() const {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    return lastReadTime_;
}
TDateTime TServerNode::LastSavedTime() const {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    return lastSavedTime_;
}
int64_t TServerNode::CarriedA() const {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    return carriedA_;
}
int64_t TServerNode::CarriedB() const {
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    return carriedB_;
}
std::pair<int64_t, int64_t> TServerNode::TakeCarried() {
    auto left = TakeLeftCounts(Id());
    std::lock_guard<std::recursive_mutex> g(dataLock_);
    // Zeroes the carried counts and adds any leftovers for this id, so the caller gets every
    // unstored pulse once.
    std::pair<int64_t, int64_t> counts{std::exchange(carriedA_, 0) + left.first, std::exchange(carriedB_, 0) + left.second};
    return counts;
}

std::string RowText(const Variant& v) { return v.IsNullOrEmpty() ? std::string() : v.AsString(); }

int64_t RowInt(const Variant& v, int64_t defaultValue, int64_t lo, int64_t hi, const char* column) {
    if (v.IsNullOrEmpty()) return defaultValue;
    int64_t n = v.AsInt64();
    // For example, a POLLING_INTERVAL of 70000 raises "POLLING_INTERVAL out of range: 70000".
    if (n < lo || n > hi) throw EDisplayError(Format("%s out of range: %lld", column, static_cast<long long>(n)));
    return n;
}

bool TServerNode::LoadFromDB(TQueryHandle& handle) {
    std::vector<Variant> row;
    if (!ReadObjectRow(handle, kSelectSQL, Id(), row)) return false;
    // The setters run outside DBLock: they take node-list locks and DBLock themselves.
    Variant triggerLimit = row[14];
    if (!triggerLimit.IsNullOrEmpty() && triggerLimit.IsFloat()) {
        double d = triggerLimit.AsDouble();
        // A float with a whole value becomes an int32, so 12.0 becomes 12; 12.5 and 3e9 stay
        // doubles.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 2147483648.0) triggerLimit = Variant(int32_t(d));
    }
    RunUpdate(*this, [&] {
        SetName(RowText(row[1]));
        // A Null ENABLED means enabled, and a Null POLLING_INTERVAL means 5 minutes.
        SetEnabled(row[2].IsNullOrEmpty() ? true : row[2].AsBoolean());
        SetDescription(row[3].IsEmpty() ? Variant::Null() : row[3]);
        SetControllerId(int32_t(RowInt(row[4], 0, INT32_MIN, INT32_MAX, "CONTROLLER_ID")));
        // SetRom runs after SetEnabled, so the Disable caused by a bad ROM is the state that
        // remains.
        SetRom(RowText(row[5]));
        SetValueMin(row[6].IsNullOrEmpty() ? Variant::Null() : Variant(row[6].AsDouble()));
        SetValueMax(row[7].IsNullOrEmpty() ? Variant::Null() : Variant(row[7].AsDouble()));
        SetAlarm(row[8].IsNullOrEmpty() ? false : row[8].AsBoolean());
        SetUnit(RowText(row[9]));
        SetPollingInterval(uint16_t(RowInt(row[10], 5, 0, 65535, "POLLING_INTERVAL")));
        SetLogMode(uint8_t(RowInt(row[11], 0, 0, 255, "LOG_MODE")));
        SetThreshold(row[12].IsNullOrEmpty() ? 0.0 : row[12].AsDouble());
        SetLogSchedule(RowText(row[13]));
        SetTriggerLimit(triggerLimit);
    });
    if (IsEnabled()) {
        std::lock_guard<std::recursive_mutex> g(dataLock_);
        // Flags left by the setters are dropped, and they are set directly rather than through
        // SetStatus, so no read event is logged; a node disabled by a bad ROM keeps its flags.
        statusFlags_ = nsEnabled;
    }
    return true;
}

}  // namespace vorlak
