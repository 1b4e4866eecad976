// The alarm engine: raising the general alarm and client alarms, their rows
// in the event log, the Paradox alarm output, the acceptance pass and the
// trigger poll.
//
// Order of a raise: the 201 messages and the alarm row are queued before the
// output is switched, so a failing "PGMOverride" never loses the alarm; the
// switch runs under outputLock_ with no other lock held.
//
// Event ids reach the engine only after their batch is committed: the log
// writer notes them (the alarm rows go in the batch's own transaction, so
// the batch commits once, as a whole), and the batch's end hands them over
// under AlarmLock. An alarm's id is taken only while that raise is still the
// current alarm of its target: the general alarm counts a generation at each
// raise and restore, and each client alarm notes the generation of its raise
// until it is restored, replaced or its id is taken.
#include <algorithm>

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "PanicAlarm/DataModule.h"
#include "Platform/SvcLog.h"

namespace vorlak {

namespace {
constexpr int32_t lkClientAlarm = 123;
constexpr int32_t lkGeneralAlarm = 234;
constexpr uint16_t evPanicAlarm = 9700;
constexpr uint16_t evPanicAlarmEnded = 9701;
constexpr uint8_t cuClientAlarmEnded = 10;
constexpr uint8_t cuGeneralAlarmEnded = 11;
constexpr uint8_t cuClientAlarm = 12;
constexpr uint8_t cuGeneralAlarm = 13;

// Stamps a pass's tick when the pass ends, however it ends (the next pass
// waits its interval from there, also after a failed one).
struct TStampOnExit {
    uint32_t& tick;
    ~TStampOnExit() { tick = GetTickCount(); }
};
}  // namespace

// The engine's own rows (9700 raised, 9701 ended) never raise an alarm: a
// trigger on them would make every alarm raise the next one, without end.
// They still come back (matching no trigger), so they count as seen.
const char* const TDataModule1::kTriggerPollSQL =
    "SELECT   L.ID,   PT.ID AS TRIGGER_ID,   PT.ALARM_MESSAGE FROM   LOG L   LEFT JOIN PA_TRIGGERS PT ON PT.ENABLED = 1 "
    "AND PT.EVENT_CODE = L.EVENT_CODE AND ((PT.OBJECT_ID IS NULL) OR (PT.OBJECT_ID = L.OBJECT_ID)) "
    "AND L.EVENT_CODE NOT IN (9700, 9701) WHERE   L.ID > :LAST_EVENT_ID AND L.ID <= :NEW_EVENT_ID ORDER BY   L.ID,   PT.ID";
const char* const TDataModule1::kAcceptanceSQL = "SELECT ACCEPT_USER_ID FROM ALARMS WHERE EVENT_ID = :EVENT_ID";

void TDataModule1::LogError(const std::string& text) {
    if (ServiceClient.OnSvcLogError) ServiceClient.OnSvcLogError(text);
}

int64_t TDataModule1::GeneralEventId() const {
    std::lock_guard<std::mutex> g(AlarmLock);
    return generalEventId_;
}

// ---- raise ------------------------------------------------------------------------------

std::exception_ptr TDataModule1::RaiseDesktopAlarm(const TDesktopAlarm& alarm) {
    RaiseAlarm(alarm.ObjectId, alarm.ParentId, nullptr, alarm.Text, alarm.UserId, false);
    std::exception_ptr switchFailed;
    try {
        SetAlarmPGMOverride(true);
    } catch (...) {
        switchFailed = std::current_exception();
    }
    if (Dynamic()) {
        TBufferProtocol b(32);
        b.WriteInteger(alarm.Connection->ConnectionNumber);
        b.WriteString(TextBeforeEquals(alarm.Text));
        SendClientsUpdate(cuClientAlarm, b);
    }
    return switchFailed;
}

void TDataModule1::RaiseAlarm(const Variant& object, const Variant& parent, TContextLightClient* client,
                              const std::string& text, int64_t userId, bool switchOutput) {
    // The raise's generation travels with its row: the row's event id is
    // taken only while this raise is still the current alarm of its target.
    int64_t generation = 0;
    {
        std::lock_guard<std::mutex> g(AlarmLock);
        if (!client) {
            generalEventId_ = -1;
            generation = ++generalGeneration_;
        } else {
            generation = ++clientGeneration_;
            currentClientAlarms_[ClientAlarmKey(object, *client)] = generation;
        }
    }
    QueueClientMessage(cmAlarm, text, client);

    std::vector<Variant> v;
    v.reserve(16);
    v.push_back(Variant(int32_t(sidPanicAlarm)));
    v.push_back(Variant(userId));
    Variant target = Variant::Null();
    if (client) {
        int64_t uid = client->State().UserId;
        if (uid != -1) target = Variant(uid);
    }
    v.push_back(target);
    v.push_back(Variant::Null());
    v.push_back(Variant::Null());
    v.push_back(Variant(int32_t(evPanicAlarm)));
    v.push_back(object);
    v.push_back(parent);
    v.push_back(StrToVariant(TextBeforeEquals(text), 200));
    for (int i = 0; i < 4; ++i) v.push_back(Variant::Null());
    v.push_back(Variant(true));
    v.push_back(client ? Variant(client->ConnectionNumber) : Variant::Null());
    v.push_back(Variant(generation));  // not a parameter: which raise the row belongs to
    ServiceClient.AddLogRecord(client ? lkClientAlarm : lkGeneralAlarm, std::move(v));

    if (!client) {
        if (Dynamic()) {
            TBufferProtocol b(64);
            b.WriteString(TextBeforeEquals(text));
            SendClientsUpdate(cuGeneralAlarm, b);
        }
        if (switchOutput) SetAlarmPGMOverride(true);
    }
}

// ---- the Paradox output -------------------------------------------------------------------

void TDataModule1::SetAlarmPGMOverride(bool on) {
    int32_t pgm = Config().AlarmPGMId;
    std::lock_guard<std::mutex> out(outputLock_);
    // Switching off also takes every output switched on and not yet off
    // again: the setting may name another output, or none, since.
    std::vector<int32_t> outputs;
    if (!on)
        for (int32_t id : outputsOn_)
            if (id != pgm) outputs.push_back(id);
    if (pgm != -1) outputs.push_back(pgm);
    if (outputs.empty()) return;
    // The Paradox service must be listed and online; looked up each time, so
    // a service object freed by a reload is never used.
    bool online = false;
    if (TSysObjectList* list = ServiceClient.ObjectList()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        if (list->FindById(sidParadox, o))
            if (auto* svc = dynamic_cast<TSysService*>(o)) online = svc->Online() && svc->OwnerServiceID() == sidParadox;
    }
    if (!online) return;
    std::exception_ptr failed;
    for (int32_t id : outputs) {
        if (on) outputsOn_.insert(id);  // also when the panel's answer is an error: it may be on
        try {
            TCommandPtr cmd = paradoxCommander_.StartCommand("PGMOverride");
            cmd->WriteInteger(id);
            cmd->WriteByte(on ? 2 : 1);
            cmd->Execute();
            TServiceCommand::Finish(cmd);
            if (!on) outputsOn_.erase(id);
        } catch (const std::exception& e) {
            LogError(Format("PGMOverride %d %s failed: %s", id, on ? "on" : "off", e.what()));
            if (!failed) failed = std::current_exception();
        }
    }
    if (failed) std::rethrow_exception(failed);
}

void TDataModule1::SendPartitionControl(int32_t partitionId, int64_t userId) {
    TCommandPtr cmd = paradoxCommander_.StartCommand("PartitionControl");
    cmd->WriteInteger(partitionId);
    cmd->WriteByte(6);
    cmd->WriteInt64(userId);
    cmd->Execute();
    TServiceCommand::Finish(cmd);
}

// ---- restore ----------------------------------------------------------------------------

int32_t TDataModule1::ClientAlarmKey(const Variant& object, const TContextLightClient& client) const {
    if (Dynamic() || object.IsNull()) return client.ConnectionNumber;
    return object.AsInteger();
}

void TDataModule1::ForgetClientAlarm(int32_t key) {
    std::lock_guard<std::mutex> g(AlarmLock);
    currentClientAlarms_.erase(key);
}

void TDataModule1::RestoreStationAlarm(TServerLightClient* station, bool log, int64_t userId) {
    ForgetClientAlarm(station->Id());
    if (TContextLightClient* c = station->Connection()) c->DropQueuedAlarms();
    station->SetAlarmShown(false);
    station->SetOwnAlarm(false);
    station->SetAlarmText(std::string());
    station->SetAlarmEventId(-1);
    if (log)
        ServiceClient.LogEvent(Variant::Null(), Variant::Null(), userId, 0, evPanicAlarmEnded, Variant(station->Id()),
                               station->Department(), std::string());
}

void TDataModule1::RestoreConnectionAlarm(TContextLightClient& c, bool log, int64_t userId) {
    ForgetClientAlarm(c.ConnectionNumber);
    c.DropQueuedAlarms();
    c.SetAlarmShown(false);
    c.SetOwnAlarm(false);
    c.SetAlarmText(std::string());
    c.SetAlarmEventId(-1);
    if (!log) return;
    TClientState s = c.State();
    ServiceClient.LogEvent(Variant::Null(), Variant(s.UserId), userId, 0, evPanicAlarmEnded, Variant::Null(),
                           s.Department, std::string());
    if (Dynamic()) {
        TBufferProtocol b(8);
        b.WriteInteger(c.ConnectionNumber);
        SendClientsUpdate(cuClientAlarmEnded, b);
    }
}

void TDataModule1::RestoreGeneralAlarm(int64_t userId, int64_t expectedEventId) {
    {
        std::lock_guard<std::mutex> g(AlarmLock);
        if (expectedEventId >= 0 && generalEventId_ != expectedEventId) return;
        generalEventId_ = -1;
        ++generalGeneration_;  // a late id of the ended alarm is not taken
        currentClientAlarms_.clear();  // nor one of a client alarm it ends with it
    }
    if (TSysObjectList* list = ServiceClient.ObjectList()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (Dynamic()) {
            Server.ForEachContext([&](TTcpContext& c) { RestoreConnectionAlarm(LightContext(c), false, userId); });
        } else {
            int32_t i = 0;
            TServerLightClient* st = nullptr;
            while (list->FindNext(i, st)) RestoreStationAlarm(st, false, userId);
            // a connection without a station was sent the general alarm too
            Server.ForEachContext([](TTcpContext& c) { LightContext(c).DropQueuedAlarms(); });
        }
    }
    if (Dynamic()) SendClientsUpdate(cuGeneralAlarmEnded, TBufferProtocol(1));
    ServiceClient.LogObjectEvent(evPanicAlarmEnded, Variant::Null(), userId, std::string());
    SetAlarmPGMOverride(false);
}

// ---- the log writer -------------------------------------------------------------------------

void TDataModule1::ServiceClientLogBufferWriteStart() {
    // A batch that failed handed nothing over: its rows are written again.
    written_.clear();
}

void TDataModule1::ServiceClientLogBufferWriteRecord(const TLogBufferRecord& r) {
    if (r.Kind != lkClientAlarm && r.Kind != lkGeneralAlarm) return;
    if (r.Values.size() < 16) throw Exception(Format("alarm row with %d values", int(r.Values.size())));
    std::lock_guard<TDebugCriticalSection> db(DBLock);
    // In the batch's own transaction: the alarm rows are committed with the
    // other rows of the batch, never apart from them.
    TTransactionPtr tr = ServiceClient.LogTransaction();
    if (!tr) throw Exception("alarm row outside a log batch");
    TQueryPtr q = GetCachedWriteQuery(alarmLogQuery_, TServiceClient::kLogEventSQL, "grp_alarm", tr);
    if (q->Transaction() != tr) q->SetTransaction(tr);
    if (!tr->Active()) tr->StartTransaction();
    q->ExecWP(std::vector<Variant>(r.Values.begin(), r.Values.begin() + 14));
    int64_t id = q->FieldByName("OUT_EVENT_ID").AsInt64();
    const Variant& key = Dynamic() ? r.Values[14] : r.Values[6];
    TWrittenAlarm w{r.Kind, !key.IsNull(), key.IsNull() ? 0 : key.AsInteger(), r.Values[15].AsInt64(), id};
    written_.push_back(w);
}

void TDataModule1::ServiceClientLogBufferWriteFinish() {
    // Called once the batch is committed, alarm rows included.
    if (written_.empty()) return;
    std::vector<TWrittenAlarm> done;
    done.swap(written_);
    std::lock_guard<std::mutex> g(AlarmLock);
    for (const TWrittenAlarm& w : done) {
        if (w.Kind == lkGeneralAlarm) {
            if (w.Generation == generalGeneration_) generalEventId_ = w.EventId;
        } else if (w.HasKey) {
            eventIdQueue_.push_back({w.Key, w.EventId, w.Generation});
        }
    }
}

// ---- acceptance -------------------------------------------------------------------------------

namespace {
// The accepting user of the alarm row, or -1 while it is not accepted.
int64_t AcceptingUser(TQueryHandle& handle, int64_t eventId) {
    std::lock_guard<TDebugCriticalSection> db(DBLock);
    TQueryPtr q = GetCachedQuery(handle, TDataModule1::kAcceptanceSQL, "grp_alarm");
    int64_t user = -1;
    try {
        q->ParamByName("EVENT_ID").SetInt64(eventId);
        q->ExecQuery();
        if (!q->Eof() && !q->Fields(0).IsNull()) user = q->Fields(0).AsInt64();
        q->Close();
        CommitTransaction(q->Transaction());
    } catch (...) {
        RollbackTransaction(q->Transaction());
        throw;
    }
    return user;
}
}  // namespace

void TDataModule1::ProcessAlarmAcceptance() {
    if (TicksSince(acceptanceTick_) <= PassIntervalMs) return;
    TStampOnExit tick{acceptanceTick_};

    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    bool dynamic = Dynamic();
    // Only the ids of raises that are still their client's current alarm: a
    // client alarm ended (or replaced) before its row was written keeps no id.
    std::vector<TAlarmEventRecord> taken;
    {
        std::lock_guard<std::mutex> g(AlarmLock);
        for (const TAlarmEventRecord& r : eventIdQueue_) {
            auto it = currentClientAlarms_.find(r.Key);
            if (it == currentClientAlarms_.end() || it->second != r.Generation) continue;
            currentClientAlarms_.erase(it);
            taken.push_back(r);
        }
        eventIdQueue_.clear();
    }
    // Event ids to their clients; the ids to check are collected under the
    // list lock and checked with no list lock held.
    std::vector<std::pair<int32_t, int64_t>> stations;
    std::vector<std::pair<std::shared_ptr<TTcpContext>, int64_t>> connections;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (dynamic) {
            for (auto& ctx : Server.Contexts()) {
                TContextLightClient& c = LightContext(*ctx);
                for (const TAlarmEventRecord& r : taken)
                    if (r.Key == c.ConnectionNumber) c.SetAlarmEventId(r.EventId);
                int64_t id = c.State().AlarmEventId;
                if (id != -1) connections.emplace_back(ctx, id);
            }
        } else {
            for (const TAlarmEventRecord& r : taken)
                if (TServerLightClient* st = FindStation(*list, r.Key)) st->SetAlarmEventId(r.EventId);
            int32_t i = 0;
            TServerLightClient* st = nullptr;
            while (list->FindNext(i, st))
                if (st->AlarmEventId() != -1) stations.emplace_back(st->Id(), st->AlarmEventId());
        }
    }

    int64_t general = GeneralEventId();
    if (general != -1) {
        int64_t user = AcceptingUser(acceptanceQuery_, general);
        if (user != -1) RestoreGeneralAlarm(user, general);
    }
    for (auto& [stationId, eventId] : stations) {
        int64_t user = AcceptingUser(acceptanceQuery_, eventId);
        if (user == -1) continue;
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TServerLightClient* st = FindStation(*list, stationId);
        if (st && st->AlarmEventId() == eventId) RestoreStationAlarm(st, true, user);
    }
    for (auto& [ctx, eventId] : connections) {
        int64_t user = AcceptingUser(acceptanceQuery_, eventId);
        if (user == -1) continue;
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TContextLightClient& c = LightContext(*ctx);
        if (c.State().AlarmEventId == eventId) RestoreConnectionAlarm(c, true, user);
    }
}

// ---- trigger poll -----------------------------------------------------------------------------

void TDataModule1::ForgetUnseenLogId(int64_t id) {
    auto it = unseenLogIds_.upper_bound(id);
    if (it == unseenLogIds_.begin()) return;
    --it;
    TUnseenIds span = it->second;
    int64_t first = it->first;
    if (id > span.Last) return;
    unseenLogIds_.erase(it);
    if (first < id) unseenLogIds_[first] = {id - 1, span.Tick};
    if (id < span.Last) unseenLogIds_[id + 1] = {span.Last, span.Tick};
}

bool TDataModule1::IsUnseenLogId(int64_t id) const {
    auto it = unseenLogIds_.upper_bound(id);
    if (it == unseenLogIds_.begin()) return false;
    --it;
    return id <= it->second.Last;
}

void TDataModule1::PollAlarmTriggers() {
    if (TicksSince(triggerPollTick_) <= PassIntervalMs) return;
    std::vector<std::string> messages;
    {
        std::lock_guard<TDebugCriticalSection> db(DBLock);
        TStampOnExit tick{triggerPollTick_};
        int64_t mark = GenId("GEN_LOG_ID", 0);
        if (lastLogId_ < 0 || mark < lastLogId_) {
            lastLogId_ = mark;
            unseenLogIds_.clear();
            return;
        }
        // A row is judged once, by the triggers of the pass that first sees
        // it. Ids below the mark that were not visible yet (a transaction
        // still open when its row got its id) are looked at again for the
        // recheck time, so a late commit is still raised, and only once.
        for (auto it = unseenLogIds_.begin(); it != unseenLogIds_.end();)
            it = TicksSince(it->second.Tick) > TriggerRecheckMs ? unseenLogIds_.erase(it) : std::next(it);
        int64_t from = unseenLogIds_.empty() ? lastLogId_ : std::min(lastLogId_, unseenLogIds_.begin()->first - 1);
        if (from >= mark) return;
        struct TRow {
            int64_t LogId;
            bool Matched;
            std::string Message;
        };
        std::vector<TRow> rows;
        TQueryPtr q = GetCachedQuery(triggerQuery_, kTriggerPollSQL, "grp_alarm");
        try {
            q->ParamByName("LAST_EVENT_ID").SetInt64(from);
            q->ParamByName("NEW_EVENT_ID").SetInt64(mark);
            q->ExecQuery();
            while (!q->Eof()) {
                rows.push_back({q->Fields(0).AsInt64(), !q->Fields(1).IsNull(), q->Fields(2).AsString()});
                q->Next();
            }
            q->Close();
            CommitTransaction(q->Transaction());
        } catch (...) {
            RollbackTransaction(q->Transaction());
            throw;
        }
        // Every id of the new span starts unseen; the rows returned are seen.
        uint32_t now = GetTickCount();
        if (mark > lastLogId_) unseenLogIds_[lastLogId_ + 1] = {mark, now};
        int64_t judged = -1;
        bool fresh = false;
        for (TRow& r : rows) {
            if (r.LogId != judged) {
                judged = r.LogId;
                fresh = IsUnseenLogId(r.LogId);
                if (fresh) ForgetUnseenLogId(r.LogId);
            }
            if (fresh && r.Matched) messages.push_back(std::move(r.Message));
        }
        lastLogId_ = mark;
    }
    // Every collected message is raised before any output switch waits for
    // the panel; then each raise switches the output on, as a single raise
    // does. A failed switch is logged and ends the pass: the rest would ask
    // for the same output state.
    size_t raised = 0;
    for (const std::string& m : messages) {
        try {
            RaiseAlarm(Variant::Null(), Variant::Null(), nullptr, m, -1, false);
            ++raised;
        } catch (const std::exception& e) {
            LogError(Format("Trigger alarm \"%s\" failed: %s", m.c_str(), e.what()));
        }
    }
    for (size_t i = 0; i < raised; ++i) SetAlarmPGMOverride(true);
}

}  // namespace vorlak
