// Storage of the stations: their row in VW_PA_LIGHT_CLIENTS (read when the
// core hands a station over, written for changes with a save request, with
// an audit row) and their status history in SYS_OBJECT_STATUSES.
#include <algorithm>
#include <optional>

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Foundation/SysObjectSetters.h"
#include "PanicAlarm/DataModule.h"
#include "Platform/SvcLog.h"

namespace vorlak {

namespace {
const char* const kLoadStationSQL =
    "SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   DEPARTMENT_ID,   STATION_IDX,   AUTO_STARTUP,   "
    "CONFIRM_NEW_ALARM,   STOP_SCREENSAVER,   POPUP_ON_ALARM,   PLAY_ALARM_SOUND,   PREVENT_EXIT,   LAST_STATUS FROM "
    "  VW_PA_LIGHT_CLIENTS WHERE   ID = :ID";
const char* const kSaveStationSQL =
    "UPDATE OR INSERT INTO   VW_PA_LIGHT_CLIENTS (ID, NAME, ENABLED, DESCRIPTION, DEPARTMENT_ID, STATION_IDX, "
    "AUTO_STARTUP, CONFIRM_NEW_ALARM, STOP_SCREENSAVER, POPUP_ON_ALARM, PLAY_ALARM_SOUND, PREVENT_EXIT) VALUES   "
    "(:ID, :NAME, :ENABLED, :DESCRIPTION, :DEPARTMENT_ID, :STATION_IDX, :AUTO_STARTUP, :CONFIRM_NEW_ALARM, "
    ":STOP_SCREENSAVER, :POPUP_ON_ALARM, :PLAY_ALARM_SOUND, :PREVENT_EXIT) MATCHING   (ID)";
const char* const kDeleteStationSQL = "DELETE FROM VW_PA_LIGHT_CLIENTS WHERE ID = :ID";
// CHANGE_TIME is the time of the change, not of the write: the server's
// clock less the time the status waited for its row.
const char* const kStoreStatusSQL =
    "UPDATE OR INSERT INTO SYS_OBJECT_STATUSES (   OBJECT_ID,   STATUS,   CHANGE_TIME) VALUES (   :OBJECT_ID,   "
    ":STATUS,   DATEADD(MILLISECOND, -CAST(:AGE_MS AS INTEGER), CURRENT_TIMESTAMP)) MATCHING (   OBJECT_ID)";
}  // namespace

int64_t TDataModule1::AuditUserId() const {
    // The command pointer is the service thread's; another thread (a login
    // creating its station) has no command of its own.
    if (std::this_thread::get_id() != serviceThread_.load()) return -1;
    pVorCommand cmd = ServiceClient.CurrentCommand();
    return cmd ? cmd->UserId : -1;
}

void TDataModule1::LoadLightClient(TServerLightClient* st) {
    TSysObjectList* list = ServiceClient.ObjectList();
    bool loading = list && list->Loading();
    std::lock_guard<TDebugCriticalSection> db(DBLock);
    TQueryPtr q = GetCachedQuery(stationQuery_, kLoadStationSQL, "grp_loadobj");
    q->ParamByName("ID").SetInteger(st->Id());
    q->ExecQuery();
    if (!q->Eof()) {
        st->BeginUpdate();
        try {
            st->SetName(q->FieldByName("NAME").AsString());
            st->SetEnabled(q->FieldByName("ENABLED").AsBoolean());
            st->SetDescription(q->FieldByName("DESCRIPTION").AsVariant());
            st->SetStationIdx(q->FieldByName("STATION_IDX").AsInteger());
            st->SetAutoStartup(q->FieldByName("AUTO_STARTUP").AsBoolean());
            st->SetConfirmNewAlarm(q->FieldByName("CONFIRM_NEW_ALARM").AsBoolean());
            st->SetStopScreensaver(q->FieldByName("STOP_SCREENSAVER").AsBoolean());
            st->SetPopupOnAlarm(q->FieldByName("POPUP_ON_ALARM").AsBoolean());
            st->SetPlayAlarmSound(q->FieldByName("PLAY_ALARM_SOUND").AsBoolean());
            st->SetPreventExit(q->FieldByName("PREVENT_EXIT").AsBoolean());
            st->SetDepartment(q->FieldByName("DEPARTMENT_ID").AsVariant());
            RunStatusUpdate(*st, [&] {
                // A status noted and not stored yet (the core was away, so
                // no pass has written it) is newer than the stored one.
                std::optional<std::string> noted;
                {
                    std::lock_guard<std::mutex> g(statusLock_);
                    auto it = pendingStatuses_.find(st->Id());
                    if (it != pendingStatuses_.end()) noted = it->second.Section;
                }
                TField& f = q->FieldByName("LAST_STATUS");
                std::string last = noted ? *noted : f.IsNull() ? std::string() : f.AsBlob();
                if (!last.empty()) {
                    TBufferProtocol b(int32_t(last.size()));
                    b.WriteBytes(last);
                    b.SetPosition(0);
                    try {
                        st->LoadStatus(b, int32_t(last.size()));
                    } catch (const std::exception&) {
                        // a damaged stored status keeps what was read before the damage
                    }
                }
                st->SetStatusFlags(st->Enabled() ? TLightClient::lcEnabled : 0);
                st->SetStatusText(std::string());
            });
        } catch (...) {
            st->CancelUpdate();
            q->Close();
            throw;
        }
        st->EndUpdate();
    }
    q->Close();
    if (!loading) CommitTransaction(q->Transaction());
}

void TDataModule1::ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action) {
    auto* st = dynamic_cast<TServerLightClient*>(object);
    if (!st) return;
    const char* text;
    if (action == oaChanged)
        text = "%s \"%s\" pakeista";
    else if (action == olaAdded)
        text = "%s \"%s\" pridėta";
    else if (action == olaDeleted)
        text = "%s \"%s\" ištrinta";
    else
        return;
    {
        std::lock_guard<TDebugCriticalSection> db(DBLock);
        TQueryPtr q = PrepareWriteQuery(action == olaDeleted ? kDeleteStationSQL : kSaveStationSQL);
        try {
            q->ParamByName("ID").SetInteger(st->Id());
            if (action != olaDeleted) {
                q->ParamByName("NAME").SetString(st->Name());
                q->ParamByName("ENABLED").SetBoolean(st->Enabled());
                q->ParamByName("DESCRIPTION").SetValue(st->Description());
                q->ParamByName("DEPARTMENT_ID").SetValue(st->Department());
                q->ParamByName("STATION_IDX").SetInteger(st->StationIdx());
                q->ParamByName("AUTO_STARTUP").SetBoolean(st->AutoStartup());
                q->ParamByName("CONFIRM_NEW_ALARM").SetBoolean(st->ConfirmNewAlarm());
                q->ParamByName("STOP_SCREENSAVER").SetBoolean(st->StopScreensaver());
                q->ParamByName("POPUP_ON_ALARM").SetBoolean(st->PopupOnAlarm());
                q->ParamByName("PLAY_ALARM_SOUND").SetBoolean(st->PlayAlarmSound());
                q->ParamByName("PREVENT_EXIT").SetBoolean(st->PreventExit());
            }
            q->ExecQuery();
            CommitTransaction(q->Transaction());
        } catch (...) {
            FreeQuery(q, true);
            throw;
        }
        FreeQuery(q, true);
    }
    ServiceClient.LogMessage(0, Format(Ansi(text).c_str(), Ansi("Light client").c_str(), st->Name().c_str()),
                             AuditUserId());
}

void TDataModule1::StoreStationStatus(TServerLightClient* st) {
    // Noted here (the caller holds the object-list lock, often on a
    // connection's Poll); written by the service thread's next pass, so no
    // client waits for the database. Only the latest status of a station is
    // kept: the row holds the latest one anyway.
    TBufferProtocol b(64);
    st->SaveStatus(b);
    uint32_t now = GetTickCount();
    std::lock_guard<std::mutex> g(statusLock_);
    pendingStatuses_[st->Id()] = {b.Bytes(), now};
}

bool TDataModule1::FlushStationStatuses() {
    std::map<int32_t, TPendingStatus> pending;
    {
        std::lock_guard<std::mutex> g(statusLock_);
        pending.swap(pendingStatuses_);
    }
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        const int32_t id = it->first;
        const TPendingStatus& status = it->second;
        bool lost = false;
        try {
            std::lock_guard<TDebugCriticalSection> db(DBLock);
            TQueryPtr q = GetCachedWriteQuery(statusQuery_, kStoreStatusSQL, "grp_status");
            try {
                q->ParamByName("OBJECT_ID").SetInteger(id);
                q->ParamByName("STATUS").SetBlob(status.Section);
                q->ParamByName("AGE_MS").SetInteger(int32_t(std::min<uint32_t>(TicksSince(status.Tick), 0x7FFFFFFF)));
                q->ExecQuery();
                CommitTransaction(q->Transaction());
            } catch (...) {
                RollbackTransaction(q->Transaction());
                throw;
            }
        } catch (const std::exception& e) {
            // The status still reached the core and the clients.
            LogError(Format("Status of light client %d not stored: %s", id, e.what()));
            std::lock_guard<TDebugCriticalSection> db(DBLock);
            lost = DatabaseConnectionLost(e, &dbDatabase);
        }
        if (lost) {
            // The connection went: this status and those not tried yet wait
            // for the pass after the reconnect (each with its own change
            // time); a newer status noted meanwhile takes a station's place.
            std::lock_guard<std::mutex> g(statusLock_);
            for (auto k = it; k != pending.end(); ++k) pendingStatuses_.emplace(k->first, std::move(k->second));
            return true;
        }
    }
    return false;
}

void TDataModule1::StoreLastStationStatuses() {
    // A stopping service does not connect to the database again on its own:
    // a connection lost before or during these writes is connected once more
    // for them, unless the stop guard has cut it. One already known lost is
    // not tried first (that would log as failed a status the new one stores).
    auto left = [this] {
        std::lock_guard<std::mutex> g(statusLock_);
        return pendingStatuses_.size();
    };
    const bool lost = left() > 0 && !ServiceClient.CheckDBConnection(false);
    if ((lost || FlushStationStatuses()) && ServiceClient.CheckDBConnection(true, true)) FlushStationStatuses();
    if (size_t n = left()) LogError(Format("%d light client status(es) could not be stored before the stop", int(n)));
}

}  // namespace vorlak
