#include "PanicObjects.h"

#include <cstring>
#include <stdexcept>

#include "Foundation/BaseProtocol.h"

namespace vorlak::corepeer {
// The panic-alarm and synchronization builders share short type names
// (ObjectForm, ListAction, ...); each set lives in its own inline namespace
// so the two can be linked into one library.
inline namespace panic {

namespace {

// Writes values in the protocol's little-endian encoding.
class Out {
public:
    Out& U8(uint8_t v) { b_.WriteByte(v); return *this; }
    Out& Bool(bool v) { b_.WriteByte(v ? 1 : 0); return *this; }
    Out& I16(int16_t v) { b_.WriteSmallInt(v); return *this; }
    Out& U16(uint16_t v) { b_.WriteWord(v); return *this; }
    Out& I32(int32_t v) { b_.WriteInteger(v); return *this; }
    Out& U32(uint32_t v) { b_.WriteCardinal(v); return *this; }
    Out& I64(int64_t v) { b_.WriteInt64(v); return *this; }
    Out& F64(double v) { b_.WriteDouble(v); return *this; }
    Out& Str(const std::string& s) { b_.WriteString(s); return *this; }
    Out& Raw(const std::string& s) { b_.WriteBytes(s); return *this; }
    Out& Block(const std::string& s) { return I32(int32_t(s.size())).Raw(s); }
    Out& Var(const WireVariant& v) { return Raw(EncodeVariant(v)); }
    std::string Bytes() const { return b_.Bytes(); }

private:
    TBufferProtocol b_{64};
};

// Reads with every length checked; throws std::runtime_error.
class In {
public:
    In(const std::string& b, size_t& pos) : b_(b), pos_(pos) {}
    void Need(size_t n, const char* what) {
        if (b_.size() - pos_ < n) throw std::runtime_error(std::string(what) + ": data ends early");
    }
    template <class T>
    T Le(const char* what) {
        Need(sizeof(T), what);
        using U = std::make_unsigned_t<T>;
        U v = 0;
        for (size_t i = 0; i < sizeof(T); ++i) v |= U(uint8_t(b_[pos_ + i])) << (8 * i);
        pos_ += sizeof(T);
        return T(v);
    }
    uint8_t U8(const char* w) { return Le<uint8_t>(w); }
    bool Bool(const char* w) { return U8(w) == 1; }
    int32_t I32(const char* w) { return Le<int32_t>(w); }
    int64_t I64(const char* w) { return Le<int64_t>(w); }
    double F64(const char* w) {
        uint64_t bits = Le<uint64_t>(w);
        double d;
        std::memcpy(&d, &bits, 8);
        return d;
    }
    std::string Bytes(size_t n, const char* w) {
        Need(n, w);
        std::string s = b_.substr(pos_, n);
        pos_ += n;
        return s;
    }
    std::string Str(const char* w) {
        int32_t n = I32(w);
        if (n < 0) throw std::runtime_error(std::string(w) + ": negative length");
        return Bytes(size_t(n), w);
    }
    bool AtEnd() const { return pos_ == b_.size(); }
    size_t Pos() const { return pos_; }

private:
    const std::string& b_;
    size_t& pos_;
};

}  // namespace

// ---- values ---------------------------------------------------------------------

std::string EncodeVariant(const WireVariant& v) {
    Out o;
    o.U16(v.code);
    switch (v.code) {
        case 0: case 1: break;
        case 2: case 3: case 16: o.I32(int32_t(v.i)); break;
        case 4: case 5: case 6: case 7: o.F64(v.d); break;
        case 8: case 256: o.Str(v.s); break;
        case 11: o.Bool(v.i != 0); break;
        case 17: o.U8(uint8_t(v.i)); break;
        case 18: case 19: o.U16(uint16_t(v.i)); break;
        case 20: o.I64(v.i); break;
        default: throw std::runtime_error("variant code " + std::to_string(v.code) + " cannot be written");
    }
    return o.Bytes();
}

WireVariant DecodeVariant(const std::string& bytes, size_t& pos) {
    In in(bytes, pos);
    WireVariant v;
    v.code = in.Le<uint16_t>("variant code");
    switch (v.code) {
        case 0: case 1: v.code = 1; break;
        case 2: case 3: case 16: v.i = in.I32("variant"); v.code = 3; break;
        case 4: case 5: case 6: v.d = in.F64("variant"); v.code = 5; break;
        case 7: v.d = in.F64("variant"); break;
        case 8: case 256: v.s = in.Str("variant"); v.code = 256; break;
        case 11: v.i = in.Bool("variant") ? 1 : 0; break;
        case 17: v.i = in.U8("variant"); break;
        case 18: case 19: v.i = in.Le<uint16_t>("variant"); v.code = 18; break;
        case 20: v.i = in.I64("variant"); break;
        default: throw std::runtime_error("unknown variant code " + std::to_string(v.code));
    }
    return v;
}

// ---- objects ---------------------------------------------------------------------

std::string EncodeObject(const ObjectForm& f) {
    Out rest;
    rest.Str(f.name).Str(f.typeName).U8(f.owner).Bool(f.enabled).Bool(f.extraFlag).Var(f.description);
    rest.U8(f.extraByte1).U8(f.extraByte2).Str(f.displayTypeName).Block(f.config).Block(f.status);
    std::string body = rest.Bytes();
    return Out().I32(f.id).Block(body).Bytes();
}

std::string AddAction(const ObjectForm& o) { return std::string(1, '\x04') + EncodeObject(o); }
std::string UpdateAction(const ObjectForm& o) { return std::string(1, '\x01') + EncodeObject(o); }
std::string DeleteAction(int32_t id) { return Out().U8(6).I32(id).Bytes(); }

std::string ObjectListData(const std::vector<std::string>& actions) {
    Out o;
    o.I32(int32_t(actions.size()));
    for (const auto& a : actions) o.Raw(a);
    return o.Bytes();
}

std::string EncodeStationConfig(const StationConfig& c) {
    Out o;
    o.I32(c.stationIdx).Bool(c.autoStartup).Bool(c.confirmNewAlarm).Bool(c.stopScreensaver);
    o.Bool(c.popupOnAlarm).Bool(c.playAlarmSound).Bool(c.preventExit);
    o.Var(c.departmentValue ? *c.departmentValue : c.department ? WireVariant::Int(*c.department) : WireVariant::Null());
    return o.Bytes();
}

std::string EncodeStationStatus(const StationStatus& s) {
    return Out().U8(s.flags).Str(s.text).Str(s.peerIp).Str(s.userName).F64(s.loginTime).Bytes();
}

ObjectForm Station(int32_t id, const std::string& name, const StationConfig& c, const StationStatus& s) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "LightClient";
    f.owner = 8;
    f.displayTypeName = "Light client";
    f.config = EncodeStationConfig(c);
    f.status = EncodeStationStatus(s);
    return f;
}

ObjectForm Area(int32_t id, const std::string& name, int16_t areaValue, int32_t drawingVersion) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "Area";
    f.displayTypeName = "Area";
    f.config = Out().I16(areaValue).I32(drawingVersion).Bytes();
    return f;
}

ObjectForm Department(int32_t id, const std::string& name, const std::vector<int32_t>& members) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "Department";
    f.displayTypeName = "Department";
    Out o;
    o.I32(int32_t(members.size()));
    for (int32_t m : members) o.I32(m);
    f.config = o.Bytes();
    return f;
}

ObjectForm ServiceObject(int32_t id, const std::string& name, const ServiceState& st, const std::string& serviceConfig) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "Service";
    f.owner = uint8_t(id);
    f.displayTypeName = "Service";
    // version 1.0, no build date, no info text or time
    f.config = Out().U16(1).U16(0).F64(0).Str("").F64(0).Block(serviceConfig).Bytes();
    f.status = Out().Bool(st.online).U8(st.state).Str(st.text).Str(st.detail).Bytes();
    return f;
}

ObjectForm ParadoxService(bool online) {
    ServiceState st;
    st.online = online;
    st.state = online ? 2 : 1;
    st.text = online ? "prisijungta" : "neprisijungta";
    return ServiceObject(4, "Paradox", st);
}

std::string EncodeZoneConfig(const ZoneConfig& c) {
    return Out().I32(c.panelId).I32(c.partitionId).I16(c.number).I32(c.value).Bool(c.flag).Var(c.data).Str(c.text).Bytes();
}

std::string EncodePartitionConfig(const PartitionConfig& c) {
    return Out().I32(c.panelId).I32(c.number).Var(c.data).Bool(c.flag).Bytes();
}

std::string DefaultPanelConfig() {
    Out o;
    o.I32(0).Str("1").Str("5813").Bool(true).Bool(false).Str("").U16(5).Bool(false).U16(0);
    o.Str("").Str("").U8(3).Bool(false).Str("").Bool(false).Bool(false).Str("");
    return o.Bytes();
}

std::string DefaultPanelStatus() {
    return Out().I32(0).Str("").I32(100).I32(0).I32(0).U8(0).U32(0).U8(0).U8(0).Bytes();
}

static ObjectForm ParadoxObject(int32_t id, const std::string& name, const char* type, const char* display) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = type;
    f.owner = 4;
    f.displayTypeName = display;
    return f;
}

ObjectForm Zone(int32_t id, const std::string& name, const ZoneConfig& c, uint16_t state) {
    ObjectForm f = ParadoxObject(id, name, "Zone", "Zona");
    f.config = EncodeZoneConfig(c);
    f.status = Out().U16(state).Bytes();
    return f;
}

ObjectForm Partition(int32_t id, const std::string& name, const PartitionConfig& c, uint8_t s1, uint8_t s2) {
    ObjectForm f = ParadoxObject(id, name, "Partition", "Sritis");
    f.config = EncodePartitionConfig(c);
    f.status = Out().U8(s1).U8(s2).Bytes();
    return f;
}

ObjectForm Panel(int32_t id, const std::string& name) {
    ObjectForm f = ParadoxObject(id, name, "Panel", "Panel");
    f.enabled = false;
    f.config = DefaultPanelConfig();
    f.status = DefaultPanelStatus();
    return f;
}

// ---- commands ----------------------------------------------------------------------

std::string AlarmTriggerParams(int32_t clientId, const std::string& text) { return Out().I32(clientId).Str(text).Bytes(); }
std::string AlarmRestoreParams(int32_t clientId) { return Out().I32(clientId).Bytes(); }
std::string SendMessageParams(int32_t clientId, const std::string& text) { return Out().I32(clientId).Str(text).Bytes(); }

static Out& TriggerBody(Out& o, const TriggerFields& f) {
    return o.Str(f.name).Str(f.description).Bool(f.enabled).I32(f.eventCode).Var(f.objectId).Str(f.alarmMessage);
}
std::string UpdateTriggerList() { return Out().U8(0).Bytes(); }
std::string UpdateTriggerInsert(const TriggerFields& f) {
    Out o;
    o.U8(1);
    return TriggerBody(o, f).Bytes();
}
std::string UpdateTriggerUpdate(int32_t id, const TriggerFields& f) {
    Out o;
    o.U8(2).I32(id);
    return TriggerBody(o, f).Bytes();
}
std::string UpdateTriggerDelete(int32_t id) { return Out().U8(3).I32(id).Bytes(); }
std::string UpdateTriggerOp(uint8_t op) { return Out().U8(op).Bytes(); }

std::string SettingsParams(const ClientSettings& s) {
    return Out().Bool(s.unused).I32(s.pgmId).I32(s.areaId).Bool(s.autoStartup).Bool(s.confirmNewAlarm)
        .Bool(s.stopScreensaver).Bool(s.popupOnAlarm).Bool(s.alarmSound).Bool(s.preventExit).Bytes();
}

bool PushAlarmTrigger(TCorePeer& p, int64_t user, int32_t client, const std::string& text) {
    return p.PushCommand(0, user, "AlarmTrigger", AlarmTriggerParams(client, text));
}
bool PushAlarmRestore(TCorePeer& p, int64_t user, int32_t client) {
    return p.PushCommand(0, user, "AlarmRestore", AlarmRestoreParams(client));
}
bool PushSendMessage(TCorePeer& p, int64_t user, int32_t client, const std::string& text) {
    return p.PushCommand(0, user, "SendMessage", SendMessageParams(client, text));
}
bool PushUpdateTrigger(TCorePeer& p, int64_t user, const std::string& params) {
    return p.PushCommand(0, user, "UpdateTrigger", params);
}
bool PushSettings(TCorePeer& p, int64_t user, const ClientSettings& s) {
    return p.PushCommand(0, user, "Settings", SettingsParams(s));
}
bool PushGetClientsList(TCorePeer& p, int64_t user) { return p.PushCommand(0, user, "GetClientsList", ""); }
bool PushSetSysObject(TCorePeer& p, int64_t user, const std::string& action) {
    return p.PushCommand(0, user, "SetSysObject", action);
}

// ---- events ------------------------------------------------------------------------

std::string SysObjectConfigData(const std::vector<std::string>& actions) {
    std::string out;
    for (const auto& a : actions) out += a;
    return out;
}

std::string SysObjectStatusData(const std::vector<StatusItem>& items) {
    Out o;
    for (const auto& it : items) o.I32(it.id).I32(it.declaredLength.value_or(int32_t(it.bytes.size()))).Raw(it.bytes);
    return o.Bytes();
}

bool PushSysObjectConfig(TCorePeer& p, const std::vector<std::string>& actions) {
    return p.PushEvent(0, "SysObjectConfig", SysObjectConfigData(actions));
}
bool PushSysObjectStatus(TCorePeer& p, const std::vector<StatusItem>& items) {
    return p.PushEvent(0, "SysObjectStatus", SysObjectStatusData(items));
}

// ---- decoders ----------------------------------------------------------------------

ObjectForm DecodeObject(const std::string& bytes, size_t& pos) {
    In in(bytes, pos);
    ObjectForm f;
    f.id = in.I32("object id");
    int32_t rest = in.I32("rest length");
    if (rest < 0) throw std::runtime_error("negative rest length");
    in.Need(size_t(rest), "object");
    size_t end = in.Pos() + size_t(rest);
    f.name = in.Str("name");
    f.typeName = in.Str("type name");
    f.owner = in.U8("owner");
    f.enabled = in.Bool("enabled");
    f.extraFlag = in.Bool("extra flag");
    f.description = DecodeVariant(bytes, pos);
    f.extraByte1 = in.U8("extra byte 1");
    f.extraByte2 = in.U8("extra byte 2");
    f.displayTypeName = in.Str("display type name");
    f.config = in.Str("configuration");
    f.status = in.Str("status");
    if (in.Pos() != end) throw std::runtime_error("rest length does not match the object");
    return f;
}

std::vector<ListAction> DecodeListActions(const std::string& data) {
    std::vector<ListAction> out;
    size_t pos = 0;
    while (pos < data.size()) {
        In in(data, pos);
        ListAction a;
        a.action = in.U8("action");
        if (a.action == 1 || a.action == 4) {
            a.object = DecodeObject(data, pos);
            a.id = a.object.id;
        } else if (a.action == 6) {
            a.id = in.I32("deleted id");
        } else {
            throw std::runtime_error("bad list action " + std::to_string(a.action));
        }
        out.push_back(std::move(a));
    }
    return out;
}

StationConfig DecodeStationConfig(const std::string& s) {
    size_t pos = 0;
    In in(s, pos);
    StationConfig c;
    c.stationIdx = in.I32("station index");
    c.autoStartup = in.Bool("flag");
    c.confirmNewAlarm = in.Bool("flag");
    c.stopScreensaver = in.Bool("flag");
    c.popupOnAlarm = in.Bool("flag");
    c.playAlarmSound = in.Bool("flag");
    c.preventExit = in.Bool("flag");
    WireVariant d = DecodeVariant(s, pos);
    if (!d.IsNull()) {
        if (d.code != 3) throw std::runtime_error("department is neither Null nor an integer");
        c.department = int32_t(d.i);
    }
    if (!in.AtEnd()) throw std::runtime_error("station configuration has extra bytes");
    return c;
}

StationStatus DecodeStationStatus(const std::string& s) {
    size_t pos = 0;
    In in(s, pos);
    StationStatus st;
    st.flags = in.U8("flags");
    st.text = in.Str("status text");
    st.peerIp = in.Str("peer address");
    st.userName = in.Str("user name");
    st.loginTime = in.F64("login time");
    if (!in.AtEnd()) throw std::runtime_error("station status has extra bytes");
    return st;
}

std::vector<StatusItem> DecodeStatusItems(const std::string& data) {
    std::vector<StatusItem> out;
    size_t pos = 0;
    In in(data, pos);
    while (!in.AtEnd()) {
        StatusItem it;
        it.id = in.I32("status id");
        int32_t n = in.I32("status length");
        if (n < 0) throw std::runtime_error("negative status length");
        it.bytes = in.Bytes(size_t(n), "status");
        out.push_back(std::move(it));
    }
    return out;
}

std::string EncodeClientRecord(const ClientRecord& r) {
    return Out().I32(r.connection).I64(r.userId).Str(r.displayName).Var(r.department).Str(r.userName)
        .Str(r.peerIp).Str(r.clientId).U8(r.state).Str(r.alarmText).Bytes();
}

static ClientRecord ReadClientRecord(const std::string& data, size_t& pos) {
    In in(data, pos);
    ClientRecord r;
    r.connection = in.I32("connection number");
    r.userId = in.I64("user id");
    r.displayName = in.Str("display name");
    r.department = DecodeVariant(data, pos);
    if (!r.department.IsNull() && r.department.code != 3 && r.department.code != 20)
        throw std::runtime_error("department is neither Null nor an integer");
    r.userName = in.Str("user name");
    r.peerIp = in.Str("peer address");
    r.clientId = in.Str("client id");
    r.state = in.U8("state");
    if (r.state < 2 || r.state > 4) throw std::runtime_error("client state " + std::to_string(r.state));
    r.alarmText = in.Str("alarm text");
    if (r.state == 2 && !r.alarmText.empty()) throw std::runtime_error("alarm text without an alarm");
    return r;
}

std::vector<ClientRecord> DecodeClientRecords(const std::string& data) {
    std::vector<ClientRecord> out;
    size_t pos = 0;
    while (pos < data.size()) out.push_back(ReadClientRecord(data, pos));
    return out;
}

ClientsUpdate DecodeClientsUpdate(const std::string& data) {
    size_t pos = 0;
    In in(data, pos);
    WireVariant head = DecodeVariant(data, pos);
    if (head.code != 1 || data.substr(0, 2) != std::string("\x01\x00", 2))
        throw std::runtime_error("ClientsUpdate does not start with a Null");
    int32_t n = in.I32("item length");
    if (n < 1 || size_t(n) != data.size() - pos)
        throw std::runtime_error("ClientsUpdate length " + std::to_string(n) + " does not match its data");
    ClientsUpdate u;
    u.kind = in.U8("kind");
    switch (u.kind) {
        case 1: u.record = ReadClientRecord(data, pos); u.connection = u.record.connection; break;
        case 3: case 10: u.connection = in.I32("connection number"); break;
        case 11: break;
        case 12: u.connection = in.I32("connection number"); u.text = in.Str("text"); break;
        case 13: u.text = in.Str("text"); break;
        default: throw std::runtime_error("unknown ClientsUpdate kind " + std::to_string(u.kind));
    }
    if (!in.AtEnd()) throw std::runtime_error("ClientsUpdate has extra bytes");
    return u;
}

std::vector<ClientsUpdate> ClientsUpdates(TCorePeer& peer) {
    std::vector<ClientsUpdate> out;
    for (const auto& f : peer.Frames("ClientsUpdate")) out.push_back(DecodeClientsUpdate(f.payload));
    return out;
}

std::vector<std::vector<WireVariant>> DecodeTriggerRows(const std::string& data, int32_t& columns) {
    size_t pos = 0;
    In in(data, pos);
    int32_t rows = in.I32("row count");
    columns = in.I32("column count");
    if (rows < 0 || columns < 0) throw std::runtime_error("negative row or column count");
    // every Variant takes at least two bytes
    if (int64_t(rows) * columns * 2 > int64_t(data.size() - pos)) throw std::runtime_error("row count beyond the data");
    std::vector<std::vector<WireVariant>> out(static_cast<size_t>(rows));
    for (auto& row : out)
        for (int32_t c = 0; c < columns; ++c) row.push_back(DecodeVariant(data, pos));
    if (!in.AtEnd()) throw std::runtime_error("trigger rows have extra bytes");
    return out;
}

// ---- the alarm-panel stand-in -------------------------------------------------------------

std::string PgmOverrideParams(int32_t pgmId, bool on) { return Out().I32(pgmId).U8(on ? 2 : 1).Bytes(); }
std::string PartitionControlParams(int32_t partitionId, int64_t userId) {
    return Out().I32(partitionId).U8(6).I64(userId).Bytes();
}

bool DecodePgmOverride(const std::string& params, ParadoxCommand& out) {
    out.name = "PGMOverride";
    out.params = params;
    if (params.size() != 5) return out.wellFormed = false;
    size_t pos = 0;
    In in(params, pos);
    out.pgmId = in.I32("pgm");
    out.pgmState = in.U8("state");
    return out.wellFormed = out.pgmState == 1 || out.pgmState == 2;
}

bool DecodePartitionControl(const std::string& params, ParadoxCommand& out) {
    out.name = "PartitionControl";
    out.params = params;
    if (params.size() != 13) return out.wellFormed = false;
    size_t pos = 0;
    In in(params, pos);
    out.partitionId = in.I32("partition");
    out.partitionAction = in.U8("action");
    out.userId = in.I64("user");
    return out.wellFormed = out.partitionAction == 6;
}

void ParadoxStandIn::SetMode(Mode mode, const std::string& errorText, uint32_t delayMs) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    errorText_ = errorText;
    delayMs_ = delayMs;
}

void ParadoxStandIn::Attach(TCorePeer& peer) {
    peer.SetCommandHook([this](const ServiceFrame& f, ReplyPolicy& p) { return Handle(f, p); });
}

bool ParadoxStandIn::Handle(const ServiceFrame& frame, ReplyPolicy& policy) {
    if (!frame.forwarded || frame.target != 4) return false;
    ParadoxCommand cmd;
    if (frame.realName == "PGMOverride") DecodePgmOverride(frame.realParams, cmd);
    else if (frame.realName == "PartitionControl") DecodePartitionControl(frame.realParams, cmd);
    else {
        cmd.name = frame.realName;
        cmd.params = frame.realParams;
    }
    cmd.seq = frame.seq;
    std::lock_guard lock(mutex_);
    commands_.push_back(cmd);
    switch (mode_) {
        case Ok: policy = ReplyPolicy(); break;
        case Error: policy = ReplyPolicy::Fail(errorText_); break;
        case Late: policy = ReplyPolicy::After(delayMs_); break;
        case Never: policy = ReplyPolicy::None(); break;
    }
    if (!cmd.wellFormed && mode_ == Ok) policy = ReplyPolicy::Fail("Malformed " + cmd.name);
    return true;
}

std::vector<ParadoxCommand> ParadoxStandIn::Commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

bool CameBeforeReturnOf(TCorePeer& peer, const std::string& command, const std::string& pushed) {
    // The k-th result the service returned answers the k-th record.
    std::vector<ReturnRecord> returns = peer.Returns();
    size_t k = 0;
    while (k < returns.size() && returns[k].commandName != pushed) ++k;
    if (k == returns.size()) return false;
    size_t seen = 0;
    bool found = false;
    for (const LoggedFrame& f : peer.Log()) {
        if (!f.incoming || f.kind != "command") continue;
        if (f.name == "ReturnCommand") {
            if (seen == k) return found;
            ++seen;
            found = false;  // only what came after the previous result counts
            continue;
        }
        if (f.name == command) found = true;
    }
    return false;
}

bool EchoLastSysObjectStatus(TCorePeer& peer) {
    std::vector<LoggedFrame> sent;
    for (const LoggedFrame& f : peer.Frames("SysObjectStatus"))
        if (f.incoming && f.kind == "event") sent.push_back(f);
    if (sent.empty()) return false;
    return peer.PushEvent(0, "SysObjectStatus", sent.back().payload);
}

bool ReloginWithObjects(TCorePeer& peer, const std::string& objectListData, uint32_t timeoutMs) {
    size_t asked = peer.CountFrames("GetSysObjects");
    int connections = peer.Connections();
    peer.SetObjects(objectListData);
    peer.CloseAbruptly();
    return peer.WaitFor(
        [&] { return peer.Connections() > connections && peer.CountFrames("GetSysObjects") > asked; }, timeoutMs);
}

}  // inline namespace panic
}  // namespace vorlak::corepeer
