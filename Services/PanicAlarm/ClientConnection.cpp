#include "PanicAlarm/ClientConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "Foundation/DateTime.h"
#include "Foundation/SysObjectSetters.h"

namespace vorlak {

namespace {
std::atomic<int32_t> nextConnectionNumber{1};
}

int32_t TakeConnectionNumber() {
    int32_t n = nextConnectionNumber.load();
    while (!nextConnectionNumber.compare_exchange_weak(n, n == 2147483647 ? 1 : n + 1)) {
    }
    return n;
}

// ---- TContextLightClient ----------------------------------------------------------

TContextLightClient::TContextLightClient(TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler)
    : TTcpContext(server, std::move(handler)), ConnectionNumber(TakeConnectionNumber()), lastActivity_(GetTickCount()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw ESocketError(WinsockErrorFromErrno(errno));
}

TContextLightClient::~TContextLightClient() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TContextLightClient::QueueMessage(uint8_t code, std::string_view payload) {
    bool wasPending;
    {
        std::lock_guard<std::mutex> g(lock_);
        messages_.push_back(TClientMessage{code, std::string(payload)});
        wasPending = pending_.exchange(true);
    }
    // Only the first message of a non-empty run signals: the waiting Poll
    // looks at pending_ after draining the event, so a message queued while
    // pending_ was already set is seen without one. A status change queued
    // to every client then costs no system call per client.
    if (wasPending) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wakeFd_, &one, sizeof one);
}

bool TContextLightClient::TakeMessage(TClientMessage& message) {
    std::lock_guard<std::mutex> g(lock_);
    if (messages_.empty()) {
        pending_ = false;
        return false;
    }
    message = std::move(messages_.front());
    messages_.pop_front();
    pending_ = !messages_.empty();
    return true;
}

bool TContextLightClient::Pending() const { return pending_.load(); }

size_t TContextLightClient::QueuedCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return messages_.size();
}

TContextLightClient::TWake TContextLightClient::WaitForInputOrMessage(int32_t timeoutMs) {
    TIOHandler& io = IOHandler();
    uint32_t start = GetTickCount();
    for (;;) {
        if (!io.InputBufferIsEmpty()) return TWake::Input;
        // Drain the event first, then look at the queue: the first message
        // queued after this look finds it empty, writes the event again and
        // ends the poll below.
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
        if (pending_) return TWake::Message;
        uint32_t spent = TicksSince(start);
        int left = spent >= uint32_t(timeoutMs) ? 0 : int(uint32_t(timeoutMs) - spent);
        pollfd p[2] = {{io.Handle(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int n = ::poll(p, 2, left);
        if (n < 0 && errno != EINTR) throw ESocketError(WinsockErrorFromErrno(errno));
        if (n > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) return TWake::Input;
        if (n == 0 && left == 0) return TWake::TimedOut;
    }
}

TClientState TContextLightClient::State() const {
    std::lock_guard<std::mutex> g(lock_);
    return state_;
}

void TContextLightClient::SetIdentity(int64_t userId, const Variant& department, const std::string& displayName,
                                      const std::string& clientId) {
    {
        std::lock_guard<std::mutex> g(lock_);
        state_.UserId = userId;
        state_.Department = department;
        state_.DisplayName = displayName;
        state_.ClientID = clientId;
    }
}

void TContextLightClient::SetUserName(const std::string& userName, const std::string& peerIP) {
    std::lock_guard<std::mutex> g(lock_);
    state_.UserName = userName;
    state_.PeerIP = peerIP;
}

void TContextLightClient::SetDepartment(const Variant& value) {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (state_.Department == value) return;
        state_.Department = value;
    }
    QueueMessage(cmBackgroundChanged);
}

void TContextLightClient::SetSettingsChanged(bool value) {
    std::lock_guard<std::mutex> g(lock_);
    state_.SettingsChanged = value;
}

void TContextLightClient::SetBackgroundChanged(bool value) {
    std::lock_guard<std::mutex> g(lock_);
    state_.BackgroundChanged = value;
}

void TContextLightClient::Touch() { lastActivity_ = GetTickCount(); }

void TContextLightClient::BindStation(TServerLightClient* station) {
    if (station_ == station) return;
    TServerLightClient* old = station_;
    station_ = nullptr;
    if (old) old->BindConnection(nullptr);
    station_ = station;
    if (station) {
        boundStationId_ = station->Id();
        station->BindConnection(this);
    } else {
        boundStationId_ = -1;
    }
}

void TContextLightClient::StationFreed() {
    // The id stays: a reload of the object list binds the station's successor.
    station_ = nullptr;
}

// Each mirrored setter changes its own copy when the value differs, then
// tells the partner; the partner finds its copy equal and the chain ends.
#define VORLAK_MIRROR_SETTER(Name, Type, Field)                       \
    void TContextLightClient::Set##Name(Type value) {                 \
        {                                                             \
            std::lock_guard<std::mutex> g(lock_);                     \
            if (state_.Field == value) return;                        \
            state_.Field = value;                                     \
        }                                                             \
        if (station_) station_->Set##Name(value);                     \
    }                                                                 \
    void TServerLightClient::Set##Name(Type value) {                  \
        if (Field##_ == value) return;                                \
        Field##_ = value;                                             \
        if (connection_) connection_->Set##Name(value);               \
    }
#define AlarmEventId_ alarmEventId_
#define AlarmText_ alarmText_
#define AlarmShown_ alarmShown_
#define OwnAlarm_ ownAlarm_
VORLAK_MIRROR_SETTER(AlarmEventId, int64_t, AlarmEventId)
VORLAK_MIRROR_SETTER(AlarmText, const std::string&, AlarmText)
VORLAK_MIRROR_SETTER(AlarmShown, bool, AlarmShown)
VORLAK_MIRROR_SETTER(OwnAlarm, bool, OwnAlarm)
#undef AlarmEventId_
#undef AlarmText_
#undef AlarmShown_
#undef OwnAlarm_
#undef VORLAK_MIRROR_SETTER

bool TContextLightClient::CanSeeObject(TSysObjectList& list, int32_t objectId) const {
    Variant department;
    {
        std::lock_guard<std::mutex> g(lock_);
        department = state_.Department;
    }
    if (department.IsNull()) return true;
    if (station_ && station_->Id() == objectId) return true;
    // The department is looked up by id each time (an indexed search), so a
    // department freed by the core is never used.
    TCustomSysObject* o = nullptr;
    int32_t id = 0;
    try {
        id = department.AsInteger();
    } catch (const std::exception&) {
        return false;
    }
    if (!list.FindById(id, o)) return false;
    auto* d = dynamic_cast<TDepartment*>(o);
    return d && d->HasMember(objectId);
}

void TContextLightClient::WriteClientRecord(TBufferProtocol& b) const {
    TClientState s = State();
    b.WriteInteger(ConnectionNumber);
    b.WriteInt64(s.UserId);
    b.WriteString(s.DisplayName);
    b.WriteVariant(s.Department);
    b.WriteString(s.UserName);
    b.WriteString(s.PeerIP);
    b.WriteString(s.ClientID);
    b.WriteByte(s.OwnAlarm ? 4 : s.AlarmShown ? 3 : 2);
    b.WriteString(s.OwnAlarm || s.AlarmShown ? s.AlarmText : std::string());
}

// ---- TServerLightClient -----------------------------------------------------------

TServerLightClient::~TServerLightClient() {
    if (connection_) {
        connection_->StationFreed();
        connection_ = nullptr;
    }
}

void TServerLightClient::SetEnabled(bool value) {
    if (value == Enabled()) return;
    TLightClient::SetEnabled(value);
    SetStatusFlags(value ? lcEnabled : 0);
}

void TServerLightClient::SetDepartment(const Variant& value) {
    if (!IsDepartmentId(value)) {
        if (OnDepartmentRefused) OnDepartmentRefused(*this, value);
        return;
    }
    if (value == Department()) return;
    TLightClient::SetDepartment(value);
    if (connection_) connection_->SetDepartment(value);
}

void TServerLightClient::BindConnection(TContextLightClient* connection) {
    if (connection_ == connection) return;
    if (connection_) {
        TContextLightClient* old = connection_;
        connection_ = nullptr;
        old->BindStation(nullptr);
    }
    connection_ = connection;
    RunStatusUpdate(*this, [&] {
        if (connection) {
            SetStatusFlags(StatusFlags() | lcConnected);
        } else {
            SetStatusFlags(Enabled() ? uint8_t(StatusFlags() & ~lcConnected) : 0);
            SetLoginTime(Now());
        }
        SetStatusText(std::string());
    });
}

void TServerLightClient::SetStatus(uint8_t flags, const std::string& text) {
    if (flags == StatusFlags() && text == StatusText()) return;
    RunStatusUpdate(*this, [&] {
        SetStatusFlags(flags);
        SetStatusText(text);
    });
}

void TServerLightClient::Kick() {
    if (connection_) connection_->QueueMessage(cmDisconnect);
}

// ---- TClientDepartment ------------------------------------------------------------

void TClientDepartment::Init() {
    TDepartment::Init();
    OnMemberChange = [this](TDepartment*, int32_t, TObjectAction) { MembersChanged = true; };
}

void TClientDepartment::LoadConfig(TBufferProtocol& buffer, int32_t size) {
    MembersChanged = false;
    TDepartment::LoadConfig(buffer, size);
}

TServerLightClient* FindStation(TSysObjectList& list, int32_t id) {
    TCustomSysObject* o = nullptr;
    return list.FindById(id, o) ? dynamic_cast<TServerLightClient*>(o) : nullptr;
}

}  // namespace vorlak
