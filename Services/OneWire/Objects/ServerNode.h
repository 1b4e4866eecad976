// The service-side node: reads its device through its controller's line
// driver, publishes the reading and its status flags, checks the limits,
// logs readings turning invalid (9805) and valid again (9806), stores every
// reading through pr_ow_read and, when its log mode asks for it, saves its
// latest value on a cron schedule.
//
// Threads: PollNode runs on the controller's polling thread with the node list
// locked; setters on the core polling thread (load) and the service thread;
// ScheduledSave on the periodic task thread inside the scheduler's tick, with
// DBLock held. The fields the polling thread writes are under the node's
// DataLock; Scheduler is changed only under DBLock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Database/DBUtils.h"
#include "OwCommon.h"
#include "ow.h"
#include "uCron.h"

namespace vorlak {

// Event-log codes the 1-Wire objects write.
constexpr uint16_t evOwControllerOffline = 9800;
constexpr uint16_t evOwControllerOnline = 9801;
constexpr uint16_t evOwNodeReadFailed = 9805;
constexpr uint16_t evOwNodeReadRestored = 9806;

// How the objects write their event-log rows (parent id, code, object id, text).
using TOwLogEvent = std::function<void(int32_t parentId, uint16_t code, const Variant& objectId, const std::string& text)>;
extern TOwLogEvent OwLogEvent;

// The service's scheduler (created by the data module; changed and ticked under DBLock).
extern TCronScheduler* Scheduler;
// The cached write query of pr_ow_read.
extern TQueryHandle ReadQueryHandle;
extern const char* const kReadSQL;

// Number of nodes with a scheduled-save event (readable without DBLock).
int32_t ScheduledNodeCount();

// Reads the row of id through the cached read query of handle (group
// "grp_load_objects") under DBLock; False when there is none. The caller holds no lock.
bool ReadObjectRow(TQueryHandle& handle, const char* sql, int32_t id, std::vector<Variant>& row);
// Fields of such a row: Null as the empty text; Null as defaultValue, and a
// value outside lo..hi refused with an EDisplayError naming the column.
std::string RowText(const Variant& v);
int64_t RowInt(const Variant& v, int64_t defaultValue, int64_t lo, int64_t hi, const char* column);

// Whether a family code is one the service reads.
bool IsSupportedFamily(uint8_t family);

// Runs pr_ow_read for node id: the value and, with a second row, the second
// value (flag 2); both rows or neither. Takes DBLock.
void StoreReading(int32_t id, uint8_t scheduled, bool withSecond, int64_t secondValue, double value);
// Counter pulses (A, B) read and cleared on the devices but not yet stored,
// left by nodes freed since, by node id; the caller takes them over.
std::map<int32_t, std::pair<int64_t, int64_t>> TakeAllLeftCounts();

class TServerNode : public TOwNode {
public:
    ~TServerNode() override;

    void SetEnabled(bool value) override;
    void ResetStatus() override {}
    void SetRom(const std::string& value) override;
    void SetValueMin(const Variant& value) override;
    void SetValueMax(const Variant& value) override;
    void SetLogMode(uint8_t value) override;
    void SetLogSchedule(const std::string& value) override;
    void SetStatus(uint8_t flags, const Variant& value) override;

    // One poll (controller thread, node list locked).
    void PollNode(TOWNet& net);
    // Whether the node is due at tick now: enabled, a non-zero interval, and
    // never polled since its creation or more than the interval since its last poll.
    bool DueForPoll(uint32_t now) const;
    // The family read; value (and counterB for counters).
    bool ReadDevice(TOWNet& net, const TOWRom& rom, double& value, int32_t& counterB);
    // pr_ow_read with the value and, for counters, the second row; both rows or neither.
    void SaveReading(uint8_t scheduled, bool withSecond, int64_t secondValue, double value);
    uint8_t CheckLimits(uint8_t flags, const Variant& value) const;
    // Rebuilds the scheduled-save event. Takes DBLock.
    void UpdateSchedule();
    // The scheduled event's callback (tick thread, DBLock held).
    void ScheduledSave();
    // Reads the node's row (DBLock only around the read) and applies it; False when there is none.
    bool LoadFromDB(TQueryHandle& handle);

    bool LastReadOk() const { return lastReadOk_.load(); }
    TDateTime LastReadTime() const;
    TDateTime LastSavedTime() const;
    bool HasScheduleEvent() const;
    // Counter pulses read and cleared on the device but not yet stored.
    int64_t CarriedA() const;
    int64_t CarriedB() const;
    // Takes them over (A, B) with those an earlier node of this id left; the
    // node holds none after it. Only while no thread polls the node.
    std::pair<int64_t, int64_t> TakeCarried();

    static const char* const kSelectSQL;

protected:
    friend class TCustomSysObject;
    void Init() override;

private:
    void Disable();
    void PollFailed();

    std::atomic<uint32_t> lastPollTick_{0};  // read only once polled_ is set
    std::atomic<bool> polled_{false};
    std::atomic<bool> lastReadOk_{false};
    TDateTime lastReadTime_ = 0;   // data lock
    TDateTime lastSavedTime_ = 0;  // data lock
    // Valid readings so far, and how many of them the last scheduled save had seen
    // (the clock alone cannot tell two events within one tick apart).
    uint64_t readCount_ = 0;       // data lock
    uint64_t savedReadCount_ = 0;  // data lock
    int64_t carriedA_ = 0;         // data lock
    int64_t carriedB_ = 0;         // data lock
    TCronSchedulerEvent* scheduleEvent_ = nullptr;  // DBLock
};

}  // namespace vorlak
