// The panic alarm service's core commands and the two object events of the
// core. Every handler runs on the service thread. A target is chosen under
// the object-list lock and the connection-list lock; raising, restoring and
// switching the output happen after both are released.
#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Foundation/SysObjectSetters.h"
#include "PanicAlarm/DataModule.h"
#include "Platform/SvcLog.h"

namespace vorlak {

namespace {
constexpr uint16_t evClientMessage = 9702;
constexpr uint8_t cuClientAlarm = 12;

[[noreturn]] void NotFound(int32_t id) { throw Exception(Format("Light client id %d not found!", id)); }

// Without leading and trailing blanks and control characters.
std::string TrimText(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && uint8_t(s[b]) <= ' ') ++b;
    while (e > b && uint8_t(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

const char* const kListTriggersSQL =
    "SELECT   ID,   NAME,   DESCRIPTION,   ENABLED,   EVENT_CODE,   OBJECT_ID,   ALARM_MESSAGE FROM   PA_TRIGGERS "
    "ORDER BY   ID";
const char* const kInsertTriggerSQL =
    "INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) VALUES (:NAME, "
    ":DESCRIPTION, :ENABLED, :EVENT_CODE, :OBJECT_ID, :ALARM_MESSAGE) RETURNING ID";
const char* const kUpdateTriggerSQL =
    "UPDATE PA_TRIGGERS SET   NAME = :NAME,   DESCRIPTION = :DESCRIPTION,   ENABLED = :ENABLED,   EVENT_CODE = "
    ":EVENT_CODE,   OBJECT_ID = :OBJECT_ID,   ALARM_MESSAGE = :ALARM_MESSAGE WHERE   ID = :ID";
const char* const kDeleteTriggerSQL = "DELETE FROM PA_TRIGGERS WHERE ID = :ID";
}  // namespace

// The connection with this number (caller holds the object-list lock).
static std::shared_ptr<TTcpContext> FindConnection(TVorLakCmdTCPServer& server, int32_t number) {
    for (auto& ctx : server.Contexts())
        if (LightContext(*ctx).ConnectionNumber == number) return ctx;
    return nullptr;
}

static std::shared_ptr<TTcpContext> ContextOf(TVorLakCmdTCPServer& server, TContextLightClient* c) {
    for (auto& ctx : server.Contexts())
        if (ctx.get() == c) return ctx;
    return nullptr;
}

void TDataModule1::HandleAlarmTrigger(pVorCommand command) {
    int32_t id = command->Params.ReadInteger();
    std::string text = command->Params.ReadString();
    bool dynamic = Dynamic();
    std::shared_ptr<TTcpContext> target;
    Variant object = Variant::Null(), parent = Variant::Null();
    if (id != -1) {
        TSysObjectList* list = ServiceClient.ObjectList();
        if (!list) NotFound(id);
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (dynamic) {
            target = FindConnection(Server, id);
            if (!target) NotFound(id);
        } else {
            TServerLightClient* st = FindStation(*list, id);
            if (!st) NotFound(id);
            if (st->IsConnected()) target = ContextOf(Server, st->Connection());
            if (!target) throw Exception(Ansi("Light client is offline!"));
            object = Variant(id);
        }
        TContextLightClient& c = LightContext(*target);
        c.SetAlarmEventId(-1);  // the new alarm's id replaces the old one
        parent = c.State().Department;
    }
    TContextLightClient* client = target ? &LightContext(*target) : nullptr;
    RaiseAlarm(object, parent, client, text, command->UserId);
    if (dynamic && client) {
        TBufferProtocol b(64);
        b.WriteInteger(client->ConnectionNumber);
        b.WriteString(TextBeforeEquals(text));
        SendClientsUpdate(cuClientAlarm, b);
    }
}

void TDataModule1::HandleAlarmRestore(pVorCommand command) {
    int32_t id = command->Params.ReadInteger();
    if (id == -1) {
        RestoreGeneralAlarm(command->UserId);
        return;
    }
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) {
        if (Dynamic()) return;
        NotFound(id);
    }
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    if (Dynamic()) {
        if (auto ctx = FindConnection(Server, id)) RestoreConnectionAlarm(LightContext(*ctx), true, command->UserId);
        return;
    }
    TServerLightClient* st = FindStation(*list, id);
    if (!st) NotFound(id);
    RestoreStationAlarm(st, true, command->UserId);
}

void TDataModule1::HandleSendMessage(pVorCommand command) {
    int32_t id = command->Params.ReadInteger();
    std::string text = command->Params.ReadString();
    bool dynamic = Dynamic();
    Variant targetUser = Variant::Null(), object = Variant::Null(), parent = Variant::Null();
    {
        TSysObjectList* list = ServiceClient.ObjectList();
        std::unique_lock<TDebugCriticalSection> g;
        if (list) g = std::unique_lock<TDebugCriticalSection>(list->ListLock());
        std::shared_ptr<TTcpContext> target;
        if (id != -1 && dynamic) {
            target = FindConnection(Server, id);
            if (target) {
                TClientState s = LightContext(*target).State();
                targetUser = Variant(s.UserId);
                parent = s.Department;
            }
        } else if (id != -1) {
            TServerLightClient* st = list ? FindStation(*list, id) : nullptr;
            if (!st) NotFound(id);
            if (st->IsConnected()) target = ContextOf(Server, st->Connection());
            if (!target) throw Exception(Ansi("Light client is offline!"));
            object = Variant(id);
            parent = st->Department();
        }
        QueueClientMessage(cmTextMessage, text, target ? &LightContext(*target) : nullptr);
    }
    ServiceClient.LogEvent(Variant::Null(), targetUser, command->UserId, 0, evClientMessage, object, parent,
                           TrimText(text));
}

void TDataModule1::HandleUpdateTrigger(pVorCommand command) {
    TBufferProtocol& p = command->Params;
    uint8_t op = p.ReadByte();
    if (op > 3) return;
    std::lock_guard<TDebugCriticalSection> db(DBLock);
    TQueryPtr q;
    try {
        if (op == 0) {
            q = PrepareQuery(kListTriggersSQL);
            q->ExecQuery();
            QueryToBuffer(*q, command->Reply);
        } else {
            q = PrepareWriteQuery(op == 1 ? kInsertTriggerSQL : op == 2 ? kUpdateTriggerSQL : kDeleteTriggerSQL);
            if (op == 2 || op == 3) q->ParamByName("ID").SetInteger(p.ReadInteger());
            if (op == 1 || op == 2) {
                q->ParamByName("NAME").SetString(p.ReadString());
                q->ParamByName("DESCRIPTION").SetString(p.ReadString());
                q->ParamByName("ENABLED").SetBoolean(p.ReadBoolean());
                q->ParamByName("EVENT_CODE").SetInteger(p.ReadInteger());
                q->ParamByName("OBJECT_ID").SetValue(p.ReadVariant());
                q->ParamByName("ALARM_MESSAGE").SetString(p.ReadString());
            }
            q->ExecQuery();
            if (op == 1) command->Reply.WriteInteger(q->FieldByName("ID").AsInteger());
        }
        CommitTransaction(q->Transaction());
    } catch (...) {
        if (q) FreeQuery(q, true);
        throw;
    }
    FreeQuery(q, true);
}

void TDataModule1::HandleGetClientsList(pVorCommand command) {
    // Dynamic mode: the records of the connections whose login completed,
    // back to back in connection order, with no count; Static mode: nothing.
    if (!Dynamic()) return;
    for (auto& ctx : Server.Contexts())
        if (LightContext(*ctx).LoggedIn()) LightContext(*ctx).WriteClientRecord(command->Reply);
}

void TDataModule1::HandleSysObjectConfig(pVorEvent event) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TBufferProtocol& d = event->Data;
    while (d.Remaining() > 0) list->ObjectLoad(d, this);
}

void TDataModule1::HandleSysObjectStatus(pVorEvent event) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TBufferProtocol& d = event->Data;
    std::string failure;
    while (d.Remaining() > 0) {
        int32_t id = d.ReadInteger();
        int32_t length = d.ReadInteger();
        if (length < 0 || length > d.Remaining())
            throw Exception(Format("Read error: status of object %d: length %d with %d bytes left", id, length, d.Remaining()));
        int32_t end = d.Position() + length;
        TCustomSysObject* o = nullptr;
        // An object whose status is kept here (a station) takes none from the core.
        if (list->FindById(id, o) && !o->LocalStatus()) {
            if (length == 0) {
                RunStatusUpdate(*o, [&] { o->ResetStatus(); });
            } else {
                try {
                    LoadStatusEntry(*o, d.View().substr(size_t(d.Position()), size_t(length)));
                } catch (const std::exception& e) {
                    if (failure.empty()) failure = Format("Read error: status of object %d: %s", id, e.what());
                }
            }
        }
        d.SetPosition(end);
    }
    // An entry that did not hold a whole status is reported once the others are applied.
    if (!failure.empty()) throw Exception(failure);
}

void TDataModule1::LoadStatusEntry(TCustomSysObject& o, std::string_view entry) {
    // The object reads its entry's bytes alone, never those of the entry after it. An entry too
    // short for it leaves the object's status as it was, and nobody is told of a change.
    TSmallBufferProtocol<64> section, backup;
    section.WriteData(int32_t(entry.size()), entry.data());
    section.SetPosition(0);
    o.SaveStatus(backup);
    backup.SetPosition(0);
    o.BeginStatusUpdate();
    try {
        o.LoadStatus(section, int32_t(entry.size()));
    } catch (...) {
        try {
            o.LoadStatus(backup, backup.GetSize());
        } catch (...) {
            // its own saved form; kept as far as it was read
        }
        o.CancelStatusUpdate();
        throw;
    }
    o.EndStatusUpdate();
}

void TDataModule1::ServiceClientRegisterCommands() {
    TServiceClient& c = ServiceClient;
    c.RegisterCommand("AlarmTrigger", [this](pVorCommand cmd) { HandleAlarmTrigger(cmd); });
    c.RegisterCommand("AlarmRestore", [this](pVorCommand cmd) { HandleAlarmRestore(cmd); });
    c.RegisterCommand("SendMessage", [this](pVorCommand cmd) { HandleSendMessage(cmd); });
    c.RegisterCommand("UpdateTrigger", [this](pVorCommand cmd) { HandleUpdateTrigger(cmd); });
    c.RegisterCommand("Settings", [this](pVorCommand cmd) { HandleSettings(cmd); });
    c.RegisterCommand("GetClientsList", [this](pVorCommand cmd) { HandleGetClientsList(cmd); });
    c.RegisterEvent("SysObjectConfig", sidCore, [this](pVorEvent e) { HandleSysObjectConfig(e); });
    c.RegisterEvent("SysObjectStatus", sidCore, [this](pVorEvent e) { HandleSysObjectStatus(e); });
}

}  // namespace vorlak
