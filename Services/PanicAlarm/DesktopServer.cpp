// The desktop-client server: its settings, the login handshake, the two ways
// a client is identified, the connection events, the stop, and the object
// callbacks that tell connected clients about their stations and objects.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "Database/DBUtils.h"
#include "Foundation/CodePage.h"
#include "Foundation/DateTime.h"
#include "Foundation/Debug.h"
#include "PanicAlarm/DataModule.h"
#include "PanicAlarm/ParadoxPanel.h"
#include "Platform/SvcLog.h"

namespace vorlak {

namespace {

// Blanks and control characters off both ends.
std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return s.substr(b, e - b);
}

// A department value for the service log: "Null", "Int64 1099511627776", "String".
std::string DepartmentText(const Variant& v) {
    if (v.IsNullOrEmpty()) return "Null";
    if (v.IsInteger()) return Format("%s %lld", VarTypeName(v.Type()).c_str(), static_cast<long long>(v.AsInt64()));
    return VarTypeName(v.Type());
}

bool HasInvalidNameChars(const std::string& name) {
    if (name.empty() || name.size() > 64) return true;
    for (char c : name) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return true;
    }
    return false;
}

std::string ProgramFolder() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    return exe.parent_path().string() + "/";
}

}  // namespace

void TDataModule1::InstallDesktopServer() {
    ClientProgramPath = ProgramFolder() + "Klaxara.exe";
    Server.Greeting = TTcpReply(200, "Welcome");
    Server.ContextFactory = [this](TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler) {
        return std::unique_ptr<TTcpContext>(new TContextLightClient(server, std::move(handler), &ClientMessages));
    };
    Server.OnConnect = [this](TTcpContext& c) { ServerConnect(c); };
    Server.OnDisconnect = [this](TTcpContext& c) { ServerDisconnect(c); };
    Server.OnExecute = [this](TTcpContext& c) { ServerExecute(c); };
    Server.OnException = [this](TTcpContext& c, const std::exception& e) { ServerException(c, e); };

    struct Def {
        const char* command;
        const char* description;
        TTcpReply reply;
        bool ownErrorCode;
        bool parse;
        bool disconnect;
        void (TDataModule1::*fn)(TTcpCommand&);
    };
    const Def defs[] = {
        {"Poll", "For periodic polling of new events", TTcpReply(200), true, false, false, &TDataModule1::CommandPoll},
        {"Quit", "Close connection", TTcpReply(200), true, false, true, &TDataModule1::CommandQuit},
        {"GetBackground", "Get map data", TTcpReply(200, "Ok, binary stream follows"), true, false, false,
         &TDataModule1::CommandGetBackground},
        {"Alarm", "Trigger an alarm", TTcpReply(200), true, false, false, &TDataModule1::CommandAlarm},
        {"GetSettings", "Return list of settings for this client", TTcpReply(200), true, false, false,
         &TDataModule1::CommandGetSettings},
        {"Upgrade", "", TTcpReply(200, "Ok, binary stream follows"), true, false, false, &TDataModule1::CommandUpgrade},
        {"GetClients", "", TTcpReply(200), false, false, false, &TDataModule1::CommandGetClients},
        {"DisarmPartition", "", TTcpReply(200), false, true, false, &TDataModule1::CommandDisarmPartition},
    };
    for (const Def& d : defs) {
        auto fn = d.fn;
        // A panic press is never lost: a client past its queue limit still
        // has its alarm raised and answered, and is closed at its next
        // command or read time-out.
        const bool closesOverflowed = std::string(d.command) != "Alarm";
        TTcpCommandHandler& h = Server.AddCommand(
            d.command,
            [this, fn, closesOverflowed](TTcpCommand& c) {
                if (closesOverflowed && CloseOverflowed(LightContext(c.Context))) {
                    c.PerformReply = false;
                    return;
                }
                (this->*fn)(c);
            },
            d.reply);
        h.Description = d.description;
        if (d.ownErrorCode) h.ExceptionReply = TTcpReply(500);
        h.ParseParams = d.parse;
        h.Disconnect = d.disconnect;
    }
}

// ---- helpers -------------------------------------------------------------------------

void TDataModule1::DebugClient(TContextLightClient& c, const char* what) {
    if (!DebugEnabled()) return;
    TClientState s = c.State();
    DebugFmt("%s; %s; ID = %s; %s", s.PeerIP.c_str(), what, s.ClientID.c_str(), s.UserName.c_str());
}

void TDataModule1::SendClientsUpdate(uint8_t kind, const TBufferProtocol& data) {
    TBufferProtocol b(64);
    b.WriteByte(kind);
    b.WriteBuffer(data, false);
    ServiceClient.BroadcastEvent("ClientsUpdate", Variant::Null(), b);
}

void TDataModule1::QueueClientMessage(uint8_t code, std::string_view payload, TContextLightClient* connection) {
    if (connection) {
        connection->QueueMessage(code, payload);
        return;
    }
    ClientMessages.Queue(code, payload.empty() ? nullptr : std::make_shared<const std::string>(payload),
                         TMessageAudience());
}

void TDataModule1::QueueVisibleClientMessage(uint8_t code, int32_t objectId, std::string_view payload) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    TMessageAudience audience;
    {
        std::lock_guard<TDebugCriticalSection> g(list->ListLock());
        TCustomSysObject* o = nullptr;
        if (list->FindById(objectId, o)) {
            audience = VisibleAudience(*list, o);
        } else {
            audience.Kind = TMessageAudience::Visible;
            audience.HoldingDepartments = std::make_shared<const std::vector<int32_t>>();
        }
    }
    ClientMessages.Queue(code, payload.empty() ? nullptr : std::make_shared<const std::string>(payload),
                         std::move(audience));
}

TMessageAudience TDataModule1::VisibleAudience(TSysObjectList& list, TCustomSysObject* object) {
    TMessageAudience a;
    a.Kind = TMessageAudience::Visible;
    auto* station = dynamic_cast<TServerLightClient*>(object);
    a.Connection = station && station->Connection() ? station->Connection()->ConnectionNumber : 0;
    auto holding = std::make_shared<std::vector<int32_t>>();
    for (const auto& [id, members] : departmentMembers_) {
        if (std::find(members.begin(), members.end(), object->Id()) == members.end()) continue;
        TCustomSysObject* o = nullptr;
        auto* d = list.FindById(id, o) ? dynamic_cast<TDepartment*>(o) : nullptr;
        if (d && d->HasMember(object->Id())) holding->push_back(id);
    }
    a.HoldingDepartments = std::move(holding);
    return a;
}

bool TDataModule1::IsVisibleClientObject(const TContextLightClient& connection, TCustomSysObject* object) {
    if (object->Id() == sidParadox && dynamic_cast<TSysService*>(object)) return true;
    if (!dynamic_cast<TServerLightClient*>(object) && !dynamic_cast<TServerOtherObject*>(object)) return false;
    return connection.CanSeeObject(*ServiceClient.ObjectList(), object->Id());
}

TFileVersion TDataModule1::ClientVersion() {
    struct stat st {};
    if (::stat(ClientProgramPath.c_str(), &st) != 0) {
        {
            std::lock_guard<std::mutex> g(BackgroundLock);
            versionCache_ = TVersionCache();
        }
        DebugFmt("Client exe is missing!");
        return TFileVersion();
    }
    TVersionCache seen;
    seen.Valid = true;
    seen.Inode = st.st_ino;
    seen.Size = uint64_t(st.st_size);
    seen.MTimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto sameFile = [&](const TVersionCache& c) {
        return c.Valid && c.Inode == seen.Inode && c.Size == seen.Size && c.MTimeNs == seen.MTimeNs;
    };
    TVersionCache known;
    {
        std::lock_guard<std::mutex> g(BackgroundLock);
        known = versionCache_;
    }
    if (!sameFile(known)) {
        // The file changed. One connection at a time reads it (it may be
        // large, or on a slow share), without BackgroundLock; the others
        // wait for that read and take its version, rather than each holding
        // a copy of the whole file (every client connects at once after a
        // restart or a new release).
        std::lock_guard<std::mutex> reading(versionReadLock_);
        {
            std::lock_guard<std::mutex> g(BackgroundLock);
            known = versionCache_;
        }
        if (!sameFile(known)) {
            seen.Result = ReadFileVersion(ClientProgramPath, seen.Version);
            // A file without version information must not stop the logins: it
            // counts as version 0.0, and the service log says so once per file.
            if (seen.Result == TFileVersionResult::NoVersion) seen.Version = TFileVersion();
            bool stored = false;
            {
                std::lock_guard<std::mutex> g(BackgroundLock);
                if (!sameFile(versionCache_)) {
                    versionCache_ = seen;
                    stored = true;
                }
                known = versionCache_;
            }
            if (stored && seen.Result == TFileVersionResult::NoVersion && ServiceClient.OnSvcLogWarning)
                ServiceClient.OnSvcLogWarning(Format("Version info not found in %s", ClientProgramPath.c_str()));
        }
    }
    if (known.Result == TFileVersionResult::Missing) DebugFmt("Client exe is missing!");
    return known.Version;
}

// ---- server events -------------------------------------------------------------------

void TDataModule1::ServerConnect(TTcpContext& context) {
    TContextLightClient& c = LightContext(context);
    TIOHandler& io = c.IOHandler();
    std::string peer = io.PeerIP();
    c.SetUserName(std::string(), peer);
    try {
        DebugFmt("%s; new connect", peer.c_str());
        io.ReadTimeout = LoginReadTimeoutMs;
        // A client that stops reading is closed once a write has waited this long.
        io.WriteTimeout = ClientWriteTimeoutMs;
        TFileVersion v = ClientVersion();
        io.Write(TTcpReply(200, Format("Hello\nVersion %d.%d\nSend ID", v.Major, v.Minor)).FormattedReply());

        std::string line = io.ReadLn();
        if (io.ReadLnTimedOut()) throw EDisplayError("Login timeout");
        bool dynamic = Dynamic();
        std::string clientId = Trim(line);
        if (!dynamic) {
            try {
                clientId = std::to_string(StrToInt(clientId));
            } catch (const EConvertError&) {
                throw EDisplayError("Invalid station ID: \"" + line + "\"");
            }
        }
        io.Write(TTcpReply(200, "Send name").FormattedReply());
        std::string name = io.ReadLn();
        if (io.ReadLnTimedOut()) throw EDisplayError("Login timeout");
        if (HasInvalidNameChars(name)) throw EDisplayError("Invalid user name: \"" + name + "\"");
        c.SetUserName(name, peer);

        if (dynamic)
            LoginDynamicClient(c, clientId);
        else
            LoginStaticClient(c, clientId);
        io.ReadTimeout = ClientReadTimeoutMs;
        DebugClient(c, "connect ok");
        c.SetLoggedIn();
        if (dynamic) {
            TBufferProtocol record(64);
            c.WriteClientRecord(record);
            SendClientsUpdate(1, record);
        }
    } catch (const ETcpError&) {
        throw;  // the connection itself failed: nothing can be answered
    } catch (const std::exception& e) {
        if (TSysObjectList* list = ServiceClient.ObjectList()) {
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            c.BindStation(nullptr);
        }
        // Every line of the message goes through the reply formatter.
        TTcpReply reply(500, "Error");
        reply.AppendText(e.what());
        try {
            io.Write(reply.FormattedReply());
        } catch (const std::exception&) {
        }
        throw;
    }
}

void TDataModule1::LoginDynamicClient(TContextLightClient& c, const std::string& clientId) {
    int64_t userId = 0;
    Variant department = Variant::Null();
    std::string fullName;
    {
        std::lock_guard<TDebugCriticalSection> g(DBLock);
        TQueryPtr q = PrepareQuery(
            "select u.id, u.department_id, u.fullname from users u where u.valid = 1 and u.employee_number = "
            ":employee_number");
        try {
            q->ParamByName("employee_number").SetString(clientId);
            q->ExecQuery();
            if (q->Eof()) throw EDisplayError("Employee number not valid!");
            userId = q->FieldByName("ID").AsInt64();
            TField& d = q->FieldByName("DEPARTMENT_ID");
            department = d.IsNull() ? Variant::Null() : Variant(int32_t(d.AsInteger()));
            fullName = q->FieldByName("FULLNAME").AsString();
        } catch (...) {
            FreeQuery(q, true);
            throw;
        }
        FreeQuery(q, true);
    }
    c.SetIdentity(userId, department, fullName, clientId);
}

void TDataModule1::LoginStaticClient(TContextLightClient& c, const std::string& clientId) {
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) throw EDisplayError(Format("%s is not ready! Try again later.", service_.DisplayName.c_str()));
    std::string peer = c.State().PeerIP;
    std::string userName = c.State().UserName;

    // The object-list lock is held from the search to the binding, so two
    // logins never take one station or give two new stations one index.
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    TServerLightClient* found = nullptr;
    int32_t maxIdx = 0;
    {
        int32_t i = 0;
        TServerLightClient* s = nullptr;
        while (list->FindNext(i, s)) {
            maxIdx = std::max(maxIdx, s->StationIdx());
            if (found) continue;
            if (clientId != "-1" && !clientId.empty()) {
                if (std::to_string(s->StationIdx()) == clientId) found = s;
            } else if (clientId == "-1" && !s->IsConnected() && s->PeerIP() == peer) {
                found = s;
            }
        }
    }
    if (found) {
        if (!found->Enabled()) throw EDisplayError("Station disabled");
        if (found->IsConnected()) throw EDisplayError("Station ID already connected");
        found->BeginStatusUpdate();
        try {
            c.BindStation(found);
            found->SetUserName(userName);
            found->SetPeerIP(peer);
            found->SetLoginTime(Now());
        } catch (...) {
            found->EndStatusUpdate();
            throw;
        }
        found->EndStatusUpdate();
    } else if (clientId == "-1") {
        // A station made while the own service object is offline would never
        // reach the core and vanish at the next login to it.
        TSysService* own = ServiceClient.ServiceObject();
        if (!own || !own->Online() || !ServiceClient.ServiceOnline())
            throw EDisplayError(Format("%s is not ready! Try again later.", service_.DisplayName.c_str()));
        int32_t idx = 0, id = 0;
        {
            std::lock_guard<TDebugCriticalSection> db(DBLock);
            TQueryPtr q = PrepareQuery("SELECT MAX(STATION_IDX) FROM PA_LIGHT_CLIENTS");
            try {
                q->ExecQuery();
                if (!q->Eof() && !q->Fields(0).IsNull()) idx = q->Fields(0).AsInteger();
            } catch (...) {
                FreeQuery(q, true);
                throw;
            }
            FreeQuery(q, true);
            // The highest index taken leaves no next one: refused like an
            // unknown station, before an object id is spent.
            if (std::max(idx, maxIdx) == INT32_MAX)
                throw EDisplayError(Format("Unknown station ID - %s", clientId.c_str()));
            // An id the list already holds (an object the core numbered
            // itself) would turn the add into an update of that object.
            bool free = false;
            for (int tries = 0; tries < 1000 && !free; ++tries) {
                TCustomSysObject* taken = nullptr;
                const int64_t next = GenId("GEN_SYS_OBJECTS_ID", 1);
                // An object id travels as an Int32: a generator past that
                // range would hand out a cut, negative or reused id.
                if (next > INT32_MAX || next < INT32_MIN)
                    throw EDisplayError(Format("Unknown station ID - %s", clientId.c_str()));
                id = int32_t(next);
                free = !list->FindById(id, taken);
            }
            if (!free) throw EDisplayError(Format("Unknown station ID - %s", clientId.c_str()));
        }
        idx = std::max(idx, maxIdx) + 1;
        TPanicAlarmConfig cfg = Config();
        TBufferProtocol form(128);
        {
            TSysObjectPtr<TServerLightClient> proto = TCustomSysObject::CreateLocalStatus<TServerLightClient>();
            proto->SetId(id);
            proto->SetStationIdx(idx);
            proto->SetName(Format("Station %d (%s)", idx, peer.c_str()));
            proto->SetDescription(Variant(std::string("Automatically created client")));
            proto->SetAutoStartup(cfg.ClientAutoStartup);
            proto->SetConfirmNewAlarm(cfg.ClientConfirmNewAlarm);
            proto->SetStopScreensaver(cfg.ClientStopScreensaver);
            proto->SetPopupOnAlarm(cfg.ClientPopupOnAlarms);
            proto->SetPlayAlarmSound(cfg.ClientAlarmSound);
            proto->SetPreventExit(cfg.ClientPreventExit);
            TSysObjectList::ObjectSaveToBuffer(proto.get(), olaAdded, form);
        }
        form.SetPosition(0);
        list->ObjectLoadSave(form, nullptr);  // stored and reported like a change from the core
        if (!(found = FindStation(*list, id)))
            throw EDisplayError(Format("Unknown station ID - %s", clientId.c_str()));
        found->BeginStatusUpdate();
        try {
            found->SetUserName(userName);
            found->SetPeerIP(peer);
            c.BindStation(found);
        } catch (...) {
            found->EndStatusUpdate();
            throw;
        }
        found->EndStatusUpdate();
    } else {
        throw EDisplayError(Format("Unknown station ID - %s", clientId.c_str()));
    }
    c.SetIdentity(-1, found->Department(), found->Name(), clientId);
}

void TDataModule1::ServerDisconnect(TTcpContext& context) {
    TContextLightClient& c = LightContext(context);
    DebugClient(c, "disconnect");
    // Set under stopMutex_, so a stop that is just looking at the clients
    // cannot miss the wake-up and wait out its whole limit.
    auto finished = [&] {
        {
            std::lock_guard<std::mutex> g(stopMutex_);
            c.Finished = true;
        }
        stopCv_.notify_all();
    };
    try {
        if (TSysObjectList* list = ServiceClient.ObjectList()) {
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            c.BindStation(nullptr);
        }
        if (Dynamic()) {
            TBufferProtocol b(4);
            b.WriteInteger(c.ConnectionNumber);
            SendClientsUpdate(3, b);
        }
    } catch (...) {
        finished();
        throw;
    }
    finished();
}

bool TDataModule1::CloseOverflowed(TContextLightClient& c) {
    if (!c.Overflowed()) return false;
    TClientState s = c.State();
    if (ServiceClient.OnSvcLogWarning)
        ServiceClient.OnSvcLogWarning(Format("%s; ID = %s; %s: more than %d messages not fetched, connection closed",
                                             s.PeerIP.c_str(), s.ClientID.c_str(), s.UserName.c_str(),
                                             int(ClientQueueLimit.Value())));
    DebugClient(c, "Kick due to messages not fetched");
    try {
        c.IOHandler().Write(TTcpReply(205, "Server disconnect").FormattedReply());
    } catch (const std::exception&) {
        // a client that does not read either: closed all the same
    }
    c.Connection().Disconnect(true);
    return true;
}

void TDataModule1::ServerExecute(TTcpContext& context) {
    TContextLightClient& c = LightContext(context);
    if (CloseOverflowed(c)) return;
    if (TicksSince(c.LastActivity()) <= IdleKickMs) return;
    if (c.IOHandler().ReadLnTimedOut()) DebugClient(c, "ReadLnTimedout");
    c.Connection().Disconnect(true);
    DebugClient(c, "kick due to timeout");
}

void TDataModule1::ServerException(TTcpContext& context, const std::exception& e) {
    if (!DebugEnabled()) return;
    TClientState s = LightContext(context).State();
    DebugFmt("%s; Exception; ID = %s; %s; %s: %s", s.PeerIP.c_str(), s.ClientID.c_str(), s.UserName.c_str(),
             ExceptionClassName(e).c_str(), e.what());
}

// ---- stop ----------------------------------------------------------------------------

void TDataModule1::StopDesktopClients() {
    Server.StopListening();
    bool dynamic = Dynamic();
    std::vector<std::shared_ptr<TTcpContext>> asked;
    {
        TSysObjectList* list = ServiceClient.ObjectList();
        std::unique_lock<TDebugCriticalSection> g;
        if (list) g = std::unique_lock<TDebugCriticalSection>(list->ListLock());
        for (auto& ctx : Server.Contexts()) {
            TContextLightClient& c = LightContext(*ctx);
            if (dynamic || c.Station()) {
                c.QueueMessage(cmDisconnect);
                asked.push_back(ctx);
            }
        }
    }
    // One wait for all of them, bounded in total; no list lock is held.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StopWaitMs);
    std::unique_lock<std::mutex> lk(stopMutex_);
    stopCv_.wait_until(lk, deadline, [&] {
        for (auto& ctx : asked)
            if (!LightContext(*ctx).Finished) return false;
        return true;
    });
}

// ---- object callbacks ----------------------------------------------------------------

TCustomSysObject* TDataModule1::ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* test) {
    const std::string& type = test->TypeName();
    uint8_t owner = test->OwnerServiceID();
    TCustomSysObject* made = nullptr;
    if (owner == sidCore && type == TArea::kClassTypeName) {
        made = TCustomSysObject::Create<TArea>().release();
    } else if (owner == sidCore && type == TDepartment::kClassTypeName) {
        made = TCustomSysObject::CreateReadOnly<TClientDepartment>().release();
    } else if (owner == sidPanicAlarm && type == TLightClient::kClassTypeName) {
        TServerLightClient* st = TCustomSysObject::CreateLocalStatus<TServerLightClient>().release();
        // A department the core sends that cannot be stored is refused where
        // it arrives, so the station's alarm rows are never refused for it.
        st->OnDepartmentRefused = [this](TServerLightClient& s, const Variant& refused) {
            if (ServiceClient.OnSvcLogWarning)
                ServiceClient.OnSvcLogWarning(Format("Light client %d \"%s\": department (%s) is no object id, refused; "
                                                     "it stays %s",
                                                     s.Id(), s.Name().c_str(), DepartmentText(refused).c_str(),
                                                     DepartmentText(s.Department()).c_str()));
        };
        made = st;
    } else if (owner == sidParadox && (type == TParadoxPanel::kClassTypeName ||
                                       type == TParadoxPartition::kClassTypeName ||
                                       type == TParadoxZone::kClassTypeName)) {
        // The panel's objects are kept as opaque bytes; the model names them.
        made = TCustomSysObject::Create<TServerOtherObject>().release();
    } else if (owner == sidParadox && type == TSysService::kClassTypeName) {
        made = TCustomSysObject::CreateReadOnly<TSysService>().release();
    } else {
        return nullptr;
    }
    try {
        made->LoadFromBuffer(buffer);
        if (auto* st = dynamic_cast<TServerLightClient*>(made)) {
            LoadLightClient(st);
            TSysObjectList* list = ServiceClient.ObjectList();
            if (list && !list->Loading()) FreeQueries("grp_loadobj");
        } else if (auto* area = dynamic_cast<TArea*>(made)) {
            NoteAreaVersion(area->Id(), area->DrawingVersion());
            made->AddChangeHandler([this](TCustomSysObject* o, TObjectAction a) { AreaListener(o, a); });
        } else if (dynamic_cast<TClientDepartment*>(made)) {
            DepartmentListener(made, olaAdded);  // the members it starts with
            made->AddChangeHandler([this](TCustomSysObject* o, TObjectAction a) { DepartmentListener(o, a); });
        }
    } catch (...) {
        TCustomSysObject::Free(made);
        throw;
    }
    return made;
}

void TDataModule1::ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send) {
    if (TSysObjectList* list = ServiceClient.ObjectList()) ClientQueueLimit.Objects = size_t(list->ObjectCount());
    auto* station = dynamic_cast<TServerLightClient*>(object);
    send = station || ServiceClient.IsOwnObject(object);
    if (station && (action == oaChanged || action == olaAdded || action == olaDeleted) && station->IsConnected()) {
        // Runs with the object-list lock held by the list action.
        if (station->Enabled() && action != olaDeleted)
            station->Connection()->QueueMessage(cmSettingsChanged);
        else
            station->Kick();
    }
}

void TDataModule1::ServiceClientObjectStatus(TCustomSysObject* object, bool& send) {
    bool isStation = dynamic_cast<TServerLightClient*>(object) != nullptr;
    send = isStation;
    if (isStation || dynamic_cast<TServerOtherObject*>(object) ||
        (object->Id() == sidParadox && dynamic_cast<TSysService*>(object))) {
        TBufferProtocol b(64);
        b.WriteInteger(object->Id());
        b.WriteString(object->TypeName());
        object->SaveStatus(b);
        // Queued once for every client that may see the object, in the order
        // the changes happen (the list lock is held), at constant cost.
        if (TSysObjectList* list = ServiceClient.ObjectList()) {
            std::lock_guard<TDebugCriticalSection> g(list->ListLock());
            ClientMessages.Queue(cmObjectStatus, std::make_shared<const std::string>(b.Bytes()),
                                 VisibleAudience(*list, object));
        }
    }
    if (isStation) StoreStationStatus(static_cast<TServerLightClient*>(object));
}

void TDataModule1::ServiceClientConnected() {
    // Core polling thread, no lock held: the list is about to be loaded again.
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    stationsLoaded_ = false;
}

void TDataModule1::ServiceClientListLoaded() {
    // Runs on the core polling thread with the object-list lock held, right
    // after the list was rebuilt at a login to the core. A connection whose
    // station object was freed by the rebuild is bound to the new station
    // object with the same id and keeps its alarm display; one whose station
    // is gone (or now disabled or taken) is asked to leave.
    FreeQueries("grp_loadobj");
    if (Dynamic()) {
        try {
            GetAreaBackground(Config().DrawingAreaId);
        } catch (const std::exception& e) {
            LogError(Format("Default background not loaded: %s", e.what()));
        }
        QueueClientMessage(cmBackgroundChanged, {}, nullptr);
    }
    TSysObjectList* list = ServiceClient.ObjectList();
    if (!list) return;
    std::lock_guard<TDebugCriticalSection> g(list->ListLock());
    ClientQueueLimit.Objects = size_t(list->ObjectCount());
    TellChangesMadeAway(*list);
    for (auto& ctx : Server.Contexts()) {
        TContextLightClient& c = LightContext(*ctx);
        if (c.Station() || c.BoundStationId() < 0) continue;
        TServerLightClient* station = FindStation(*list, c.BoundStationId());
        if (!station || !station->Enabled() || station->IsConnected()) {
            c.ForgetStationId();
            c.QueueMessage(cmDisconnect);
            continue;
        }
        TClientState s = c.State();
        station->BeginStatusUpdate();
        try {
            c.BindStation(station);
            station->SetAlarmEventId(s.AlarmEventId);
            station->SetAlarmText(s.AlarmText);
            station->SetAlarmShown(s.AlarmShown);
            station->SetOwnAlarm(s.OwnAlarm);
            station->SetUserName(s.UserName);
            station->SetPeerIP(s.PeerIP);
        } catch (...) {
            station->EndStatusUpdate();
            throw;
        }
        station->EndStatusUpdate();
    }
    stationsLoaded_ = true;
}

}  // namespace vorlak
