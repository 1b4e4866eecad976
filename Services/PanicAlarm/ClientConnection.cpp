#include "PanicAlarm/ClientConnection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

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

// ---- TClientMessages ---------------------------------------------------------------

void TClientMessages::Register(TContextLightClient* c) {
    std::lock_guard<std::mutex> g(lock_);
    c->place_ = end_;
    readers_.push_back(c);
}

void TClientMessages::Unregister(TContextLightClient* c) {
    {
        std::lock_guard<std::mutex> g(lock_);
        std::erase(readers_, c);
        std::erase(waiting_, c);
    }
    // A wake that took c out of the waiting list may still be writing its event.
    while (c->wakesUnderWay_ > 0) std::this_thread::yield();
}

size_t TClientMessages::Kept() const {
    std::lock_guard<std::mutex> g(lock_);
    return entries_.size();
}

void TClientMessages::Queue(uint8_t code, std::shared_ptr<const std::string> payload, TMessageAudience audience) {
    // The connections waiting in Poll that this message is for leave the
    // waiting list and are woken once the lock is left; a connection being
    // freed meanwhile waits in Unregister until its event has been written.
    std::vector<TContextLightClient*> wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        entries_.push_back(TEntry{code, std::move(payload), std::move(audience)});
        ++end_;
        const TEntry& e = entries_.back();
        for (size_t i = 0; i < waiting_.size();) {
            TContextLightClient* c = waiting_[i];
            if (!c->IsFor(e.Audience)) {
                ++i;
                continue;
            }
            c->inWaitingList_ = false;
            ++c->wakesUnderWay_;
            wake.push_back(c);
            waiting_[i] = waiting_.back();
            waiting_.pop_back();
        }
        // Entries every connection has passed are dropped once the list has
        // grown by TrimAt() (a connection's share of the list is bounded by
        // the limit).
        if (end_ - base_ > TrimAt()) Trim();
    }
    for (TContextLightClient* c : wake) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t w = ::write(c->wakeFd_, &one, sizeof one);
        --c->wakesUnderWay_;  // c may be freed from here on
    }
}

const TClientMessages::TEntry* TClientMessages::NextFor(TContextLightClient& c) {
    if (c.overflowed_) return nullptr;
    while (!c.behind_.empty()) {
        const TContextLightClient::TBehind& b = c.behind_.front();
        if (!(b.Entry.Code == cmAlarm && b.At < c.alarmsEndAt_) && c.IsFor(b.Entry.Audience)) return &b.Entry;
        c.behind_.pop_front();
    }
    if (c.place_ < base_) c.place_ = base_;
    for (; c.place_ < end_; ++c.place_) {
        const TEntry& e = entries_[size_t(c.place_ - base_)];
        if (e.Code == cmAlarm && c.place_ < c.alarmsEndAt_) continue;  // an alarm that has ended since
        if (c.IsFor(e.Audience)) return &e;
    }
    return nullptr;
}

void TClientMessages::Trim() {
    // A connection waiting in Poll has nothing for it before the end. One
    // further behind than the limit takes its own messages into a queue of
    // its own and no longer holds the list; one with more messages for it
    // than the limit is overflowed. The others keep what they have yet to
    // take.
    const uint64_t end = end_;
    const uint64_t behindAt = TrimAt();
    const size_t limit = limit_ ? size_t(behindAt) : SIZE_MAX;
    uint64_t keep = end;
    for (TContextLightClient* c : readers_) {
        if (c->overflowed_) continue;
        if (c->inWaitingList_) {
            c->place_ = end;
            continue;
        }
        if (c->place_ < base_) c->place_ = base_;
        size_t forIt = c->behind_.size();
        uint64_t first = end;
        for (uint64_t i = c->place_; i < end && forIt <= limit; ++i) {
            if (!c->IsFor(entries_[size_t(i - base_)].Audience)) continue;
            ++forIt;
            if (first == end) {
                first = i;
                if (!limit_ && end - first <= behindAt) break;
            }
        }
        if (forIt > limit) {
            c->overflowed_ = true;
            c->place_ = end;
            c->behind_.clear();
            uint64_t one = 1;  // ends a Poll wait; the connection cannot be freed while the lock is held
            [[maybe_unused]] ssize_t w = ::write(c->wakeFd_, &one, sizeof one);
            continue;
        }
        if (end - first > behindAt) {
            for (uint64_t i = first; i < end; ++i) {
                const TEntry& e = entries_[size_t(i - base_)];
                if (c->IsFor(e.Audience)) c->behind_.push_back({i, e});
            }
            first = end;
        }
        c->place_ = first;  // what lies before is not for it
        keep = std::min(keep, first);
    }
    while (base_ < keep) {
        entries_.pop_front();
        ++base_;
    }
}

// ---- TContextLightClient ----------------------------------------------------------

TContextLightClient::TContextLightClient(TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler,
                                         TClientMessages* messages)
    : TTcpContext(server, std::move(handler)),
      ConnectionNumber(TakeConnectionNumber()),
      lastActivity_(GetTickCount()) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw ESocketError(WinsockErrorFromErrno(errno));
    if (!messages) {
        ownMessages_ = std::make_unique<TClientMessages>();
        messages = ownMessages_.get();
    }
    messages_ = messages;
    messages_->Register(this);
}

TContextLightClient::~TContextLightClient() {
    messages_->Unregister(this);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TContextLightClient::QueueMessage(uint8_t code, std::string_view payload) {
    TMessageAudience to;
    to.Kind = TMessageAudience::One;
    to.Connection = ConnectionNumber;
    messages_->Queue(code, payload.empty() ? nullptr : std::make_shared<const std::string>(payload), std::move(to));
}

bool TContextLightClient::IsFor(const TMessageAudience& a) const {
    switch (a.Kind) {
        case TMessageAudience::All:
            return true;
        case TMessageAudience::One:
            return a.Connection == ConnectionNumber;
        case TMessageAudience::Visible: {
            if (seesAll_ || a.Connection == ConnectionNumber) return true;
            int64_t id = departmentId_;
            return id != kNoDepartmentId && a.HoldingDepartments &&
                   std::find(a.HoldingDepartments->begin(), a.HoldingDepartments->end(), id) !=
                       a.HoldingDepartments->end();
        }
        case TMessageAudience::Department:
            return !seesAll_ && departmentId_ == a.DepartmentId;
    }
    return false;
}

bool TContextLightClient::TakeMessage(TClientMessage& message, uint64_t* at) {
    std::shared_ptr<const std::string> payload;
    {
        std::lock_guard<std::mutex> g(messages_->lock_);
        const TClientMessages::TEntry* e = messages_->NextFor(*this);
        if (!e) return false;
        message.Code = e->Code;
        payload = e->Payload;
        if (!behind_.empty() && e == &behind_.front().Entry) {
            if (at) *at = behind_.front().At;
            behind_.pop_front();
        } else {
            if (at) *at = place_;
            ++place_;
        }
    }
    message.Payload = payload ? *payload : std::string();
    return true;
}

void TContextLightClient::DropQueuedAlarms() {
    std::lock_guard<std::mutex> g(messages_->lock_);
    alarmsEndAt_ = messages_->end_;
}

bool TContextLightClient::AlarmEndedSince(uint64_t at) {
    std::lock_guard<std::mutex> g(messages_->lock_);
    return at < alarmsEndAt_;
}

bool TContextLightClient::Pending() {
    std::lock_guard<std::mutex> g(messages_->lock_);
    return messages_->NextFor(*this) != nullptr;
}

size_t TContextLightClient::QueuedCount() {
    std::lock_guard<std::mutex> g(messages_->lock_);
    if (overflowed_ || !messages_->NextFor(*this)) return 0;
    size_t n = 0;
    for (const TBehind& b : behind_) n += IsFor(b.Entry.Audience);
    for (uint64_t i = place_; i < messages_->end_; ++i)
        n += IsFor(messages_->entries_[size_t(i - messages_->base_)].Audience);
    return n;
}

TContextLightClient::TWake TContextLightClient::WaitForInputOrMessage(int32_t timeoutMs) {
    TIOHandler& io = IOHandler();
    uint32_t start = GetTickCount();
    struct TWaiting {
        TContextLightClient& c;
        ~TWaiting() {
            // A wake took it out of the list already (the common end of a wait).
            if (!c.inWaitingList_) return;
            std::lock_guard<std::mutex> g(c.messages_->lock_);
            std::erase(c.messages_->waiting_, &c);
            c.inWaitingList_ = false;
        }
    } waiting{*this};
    for (;;) {
        if (!io.InputBufferIsEmpty()) return TWake::Input;
        // Drain the event first, then look for a message and, with none,
        // join the waiting list under the same lock: a message queued after
        // this look finds the connection there and writes the event again.
        uint64_t count = 0;
        [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
        {
            std::lock_guard<std::mutex> g(messages_->lock_);
            if (overflowed_ || messages_->NextFor(*this)) return TWake::Message;
            if (!inWaitingList_) {
                messages_->waiting_.push_back(this);
                inWaitingList_ = true;
            }
        }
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
        NoteDepartment(department);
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
        NoteDepartment(value);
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
    if (station_ == station) {
        // unbound for good: the id of a station freed before is not bound again
        if (!station) boundStationId_ = -1;
        return;
    }
    TServerLightClient* old = station_;
    station_ = nullptr;
    hasStation_ = false;
    if (old) old->BindConnection(nullptr);
    station_ = station;
    hasStation_ = station != nullptr;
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
    hasStation_ = false;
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

void TContextLightClient::NoteDepartment(const Variant& department) {
    seesAll_ = department.IsNull();
    int64_t id = kNoDepartmentId;
    if (!department.IsNull()) {
        try {
            id = department.AsInteger();
        } catch (const std::exception&) {
        }
    }
    departmentId_ = id;
}

bool TContextLightClient::CanSeeObject(TSysObjectList& list, int32_t objectId) const {
    if (seesAll_) return true;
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
