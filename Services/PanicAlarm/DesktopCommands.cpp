// The commands of a logged-in desktop client. Each runs on its connection's
// thread; replies and streams are written with no lock held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "Foundation/Debug.h"
#include "PanicAlarm/DataModule.h"

namespace vorlak {

namespace {

std::string CountPrefix(size_t n) {
    std::string b(4, '\0');
    b[0] = char((n >> 24) & 0xFF);
    b[1] = char((n >> 16) & 0xFF);
    b[2] = char((n >> 8) & 0xFF);
    b[3] = char(n & 0xFF);
    return b;
}

const char* BoolText(bool b) { return b ? "-1" : "0"; }

}  // namespace

// ---- Poll ------------------------------------------------------------------------------

void TDataModule1::CommandPoll(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    TSysObjectList* list = ServiceClient.ObjectList();
    const bool dynamic = Dynamic();
    // A static connection takes the object-list lock once, at the end: the
    // station it lost is forgotten, an alarm it fetched is mirrored to its
    // station, and its alarm state becomes the station's status (whatever
    // happened, also after an error), queued for the other clients before
    // this reply goes out. A fetched alarm becomes the connection's under
    // that lock in either mode, unless the alarm ended since the message was
    // taken: an alarm ends under the same lock, and one that ended is not
    // shown again.
    bool stationGone = false;
    std::optional<std::string> fetchedAlarm;
    uint64_t fetchedAt = 0;
    auto showFetchedAlarm = [&] {
        if (!fetchedAlarm || c.AlarmEndedSince(fetchedAt)) return;
        c.SetAlarmText(*fetchedAlarm);
        c.SetAlarmShown(true);
    };
    auto finish = [&] {
        c.Touch();
        if (!list) {
            showFetchedAlarm();
            return;
        }
        if (dynamic) {
            if (!fetchedAlarm) return;
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            showFetchedAlarm();
            return;
        }
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (stationGone && !c.Station()) c.ForgetStationId();
        showFetchedAlarm();
        TServerLightClient* st = c.Station();
        if (!st || !st->Enabled()) return;
        TClientState s = c.State();
        if (s.OwnAlarm && s.AlarmShown)
            st->SetStatus(st->StatusFlags() | TLightClient::lcAlarmRaised, s.AlarmText);
        else if (s.AlarmShown)
            st->SetStatus(st->StatusFlags() | TLightClient::lcAlarmShown, s.AlarmText);
        else
            st->SetStatus(TLightClient::lcEnabled | TLightClient::lcConnected, std::string());
    };
    try {
        stationGone = !dynamic && list && !c.HasStation();
        if (stationGone) {
            // A core re-login empties the list and binds the connections
            // again after the reload, all under the object-list lock: only a
            // look under that lock tells a station that is gone from one
            // that is being reloaded. A reload that failed part-way leaves
            // the list incomplete until a later login loads it; until then
            // the connection keeps its state and is served as before.
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            stationGone = !c.Station() && stationsLoaded_;
        }
        TClientMessage m;
        if (stationGone) {
            DebugClient(c, "Kick due to obj delete");
            cmd.Reply = TTcpReply(205, "Server disconnect");
        } else if (!c.TakeMessage(m, &fetchedAt)) {
            TClientState s = c.State();
            if (s.SettingsChanged) {
                cmd.Reply = TTcpReply(203, "Settings changed");
            } else if (s.BackgroundChanged) {
                cmd.Reply = TTcpReply(204, "Background changed");
            } else if (s.OwnAlarm) {
                cmd.Reply = TTcpReply(202, s.AlarmText);
            } else if (s.AlarmShown) {
                cmd.Reply = TTcpReply(201, s.AlarmText);
            } else {
                cmd.Reply = TTcpReply(200, "Ok");
                cmd.SendReply();
                // The long wait: a queued message wakes it at once; the
                // client's next command ends it without a further reply.
                if (c.WaitForInputOrMessage(int32_t(PollWaitMs)) != TContextLightClient::TWake::Input)
                    c.IOHandler().Write(TTcpReply(208, "New event").FormattedReply());
            }
        } else {
            switch (m.Code) {
                case cmAlarm:
                    // The text becomes the connection's alarm text (at the end, see finish).
                    cmd.Reply = TTcpReply(c.State().OwnAlarm ? 202 : 201, m.Payload);
                    fetchedAlarm = std::move(m.Payload);
                    break;
                case cmSettingsChanged:
                    c.SetSettingsChanged(true);
                    cmd.Reply = TTcpReply(203);
                    break;
                case cmBackgroundChanged:
                    c.SetBackgroundChanged(true);
                    cmd.Reply = TTcpReply(204);
                    break;
                case cmDisconnect:
                    cmd.Reply = TTcpReply(205, "Server disconnect");
                    break;
                case cmObjectStatus: {
                    TBufferProtocol p(m.Payload);
                    int32_t id = p.ReadInteger();
                    std::string type = p.ReadString();
                    std::string status = m.Payload.substr(size_t(p.Position()));
                    cmd.Reply = TTcpReply(207, std::to_string(id) + "=" + type);
                    // Reply, count and section in one write.
                    cmd.PerformReply = false;
                    c.IOHandler().Write(cmd.Reply.FormattedReply() + CountPrefix(status.size()) + status);
                    break;
                }
                default:  // 206 and any other text message
                    cmd.Reply = TTcpReply(m.Code, m.Payload);
                    break;
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// ---- Quit ------------------------------------------------------------------------------

void TDataModule1::CommandQuit(TTcpCommand& cmd) { DebugClient(LightContext(cmd.Context), "Quit"); }

// ---- GetBackground ---------------------------------------------------------------------

void TDataModule1::CommandGetBackground(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    DebugClient(c, "GetBackground");
    // Loaded before the reply, so a failure is answered with 500.
    std::shared_ptr<const std::string> drawing = ClientBackground(c.State().Department);
    cmd.PerformReply = false;
    std::string head = cmd.Reply.FormattedReply() + CountPrefix(drawing ? drawing->size() : 0);
    TIOHandler& io = c.IOHandler();
    if (drawing && drawing->size() <= 256 * 1024) {
        io.Write(head + *drawing);
    } else {
        io.Write(head);
        if (drawing) io.Write(*drawing);
    }
    c.SetBackgroundChanged(false);
    DebugClient(c, "GetBackground done");
}

// ---- Alarm -----------------------------------------------------------------------------

void TDataModule1::CommandAlarm(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    TSysObjectList* list = ServiceClient.ObjectList();
    bool dynamic = Dynamic();
    TDesktopAlarm alarm{&c, Variant::Null(), Variant::Null(), cmd.UnparsedParams, -1};
    bool wasOwn = false;
    {
        std::unique_lock<TDebugCriticalSection> g;
        if (list) g = std::unique_lock<TDebugCriticalSection>(list->ListLock());
        TClientState s = c.State();
        wasOwn = s.OwnAlarm;
        alarm.ParentId = s.Department;
        if (dynamic) {
            alarm.UserId = s.UserId;
        } else if (TServerLightClient* st = c.Station()) {
            alarm.ObjectId = Variant(st->Id());
            alarm.ParentId = st->Department();
        }
        // A static connection whose station was deleted still raises the
        // alarm: object Null, parent its last department.
        c.SetOwnAlarm(true);
    }
    // Once the alarm is out, it is this client's own whatever the panel
    // output does: a failed switch is still answered with 500, but the
    // raiser keeps its 202 and its station the status of a raised alarm.
    std::exception_ptr switchFailed;
    try {
        switchFailed = RaiseDesktopAlarm(alarm);
    } catch (...) {
        if (!wasOwn) {
            std::unique_lock<TDebugCriticalSection> g;
            if (list) g = std::unique_lock<TDebugCriticalSection>(list->ListLock());
            c.SetOwnAlarm(false);
        }
        throw;
    }
    if (switchFailed) std::rethrow_exception(switchFailed);
}

// ---- GetSettings -----------------------------------------------------------------------

void TDataModule1::CommandGetSettings(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    DebugClient(c, "GetSettings");
    TPanicAlarmConfig cfg = Config();
    TClientState s = c.State();
    std::string id;
    bool flags[6];
    Variant department = Variant::Null();
    if (cfg.Dynamic) {
        id = s.ClientID;
        bool f[6] = {cfg.ClientAutoStartup,   cfg.ClientConfirmNewAlarm, cfg.ClientStopScreensaver,
                     cfg.ClientPopupOnAlarms, cfg.ClientAlarmSound,      cfg.ClientPreventExit};
        std::copy(f, f + 6, flags);
        department = s.Department;
    } else {
        TSysObjectList* list = ServiceClient.ObjectList();
        std::unique_lock<TDebugCriticalSection> g;
        if (list) g = std::unique_lock<TDebugCriticalSection>(list->ListLock());
        TServerLightClient* st = c.Station();
        if (!st) throw EDisplayError("Station not found");
        id = std::to_string(st->StationIdx());
        bool f[6] = {st->AutoStartup(),  st->ConfirmNewAlarm(), st->StopScreensaver(),
                     st->PopupOnAlarm(), st->PlayAlarmSound(),  st->PreventExit()};
        std::copy(f, f + 6, flags);
    }
    int32_t version = DrawingVersion(cfg.DrawingAreaId, department);
    static const char* const names[6] = {"Auto start",   "Confirm new alarm", "Stop screensaver",
                                         "Popup alarms", "Alarm sound",       "Prevent exit"};
    TTcpReply reply(200);
    reply.Text.push_back(std::string("Clients mode = ") + (cfg.Dynamic ? "Dynamic" : "Static"));
    // The station id may hold anything the client sent: through the formatter.
    reply.AppendText("Station ID = " + id);
    for (int i = 0; i < 6; ++i) reply.Text.push_back(std::string(names[i]) + " = " + BoolText(flags[i]));
    reply.Text.push_back("Drawing version = " + std::to_string(version));
    cmd.Reply = reply;
    c.SetSettingsChanged(false);
    DebugClient(c, "GetSettings done");
}

// ---- Upgrade ---------------------------------------------------------------------------

void TDataModule1::CommandUpgrade(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    DebugClient(c, "Upgrade");
    TIOHandler& io = c.IOHandler();
    cmd.SendReply();
    int fd = ::open(ClientProgramPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw EDisplayError(Format("Cannot open file \"%s\". %s", ClientProgramPath.c_str(), std::strerror(errno)));
    try {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 0x7FFFFFFF)
            throw EDisplayError(Format("Cannot read file \"%s\"", ClientProgramPath.c_str()));
        size_t left = size_t(st.st_size);
        std::string chunk = CountPrefix(left);
        constexpr size_t kChunk = 256 * 1024;
        while (left > 0) {
            size_t at = chunk.size();
            chunk.resize(at + std::min(left, kChunk));
            ssize_t n = ::read(fd, chunk.data() + at, chunk.size() - at);
            if (n < 0 && errno == EINTR) {
                chunk.resize(at);
                continue;
            }
            // A file that shrank under us: the count is sent already, so the connection ends.
            if (n <= 0) throw EDisplayError(Format("Cannot read file \"%s\"", ClientProgramPath.c_str()));
            chunk.resize(at + size_t(n));
            left -= size_t(n);
            io.Write(chunk);
            chunk.clear();
        }
        if (!chunk.empty()) io.Write(chunk);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    DebugClient(c, "Upgrade done");
}

// ---- GetClients ------------------------------------------------------------------------

void TDataModule1::CommandGetClients(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    DebugClient(c, "GetClients");
    TBufferProtocol b(1024);
    if (TSysObjectList* list = ServiceClient.ObjectList()) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        b.WriteInteger(c.Station() ? c.Station()->Id() : -1);
        for (int32_t i = 0; i < list->ObjectCount(); ++i) {
            TCustomSysObject* o = list->Objects(i);
            if (!IsVisibleClientObject(c, o)) continue;
            b.WriteInteger(o->Id());
            b.WriteString(o->TypeName());
            TBufferProtocol form(256);
            o->SaveToBuffer(form);
            b.WriteBuffer(form, true);
        }
    } else {
        b.WriteInteger(-1);
    }
    std::string bytes = b.Bytes();
    cmd.PerformReply = false;
    c.IOHandler().Write(cmd.Reply.FormattedReply() + CountPrefix(bytes.size()) + bytes);
    DebugClient(c, "GetClients done");
}

// ---- DisarmPartition -------------------------------------------------------------------

void TDataModule1::CommandDisarmPartition(TTcpCommand& cmd) {
    TContextLightClient& c = LightContext(cmd.Context);
    DebugClient(c, "DisarmPartition");
    TSysObjectList* list = ServiceClient.ObjectList();
    bool online = false;
    if (list) {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        auto* paradox = list->FindById(sidParadox, o) ? dynamic_cast<TSysService*>(o) : nullptr;
        online = paradox && paradox->Online();
    }
    if (!online || !ServiceClient.ServiceOnline()) throw EDisplayError("Paradox service offline");
    if (cmd.Params.empty()) throw EDisplayError("List index out of bounds (0)");
    int32_t partition = StrToInt(cmd.Params[0]);
    // The login has no secret, so a client may disarm only what it may see.
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        if (!c.CanSeeObject(*list, partition))
            throw EDisplayError(Format("Partition %d is not visible to this client", partition));
    }
    TClientState s = c.State();
    bool dynamic = Dynamic();
    SendPartitionControl(partition, s.UserId);
    std::string text = dynamic ? Format("Arming canceled (%s)", s.UserName.c_str())
                               : Format("Arming canceled by \"%s\" (%s)", s.DisplayName.c_str(), s.UserName.c_str());
    ServiceClient.LogEvent(Variant::Null(), Variant::Null(), dynamic ? s.UserId : -1, 0, evMessage, Variant(partition),
                           s.Department, text);
    DebugClient(c, "DisarmPartition done");
}

}  // namespace vorlak
