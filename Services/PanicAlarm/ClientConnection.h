// The desktop-client connection state: one TContextLightClient per TCP
// connection of a desktop client, the station object a static connection is
// bound to (TServerLightClient), the department object of the core
// (TClientDepartment) and the other objects the clients may see
// (TServerOtherObject).
//
// Threads and locks (the full order is written in DataModule.h):
// - A connection's fields (identity, department, alarm state, change flags)
//   are guarded by the connection's own lock, which is taken below the
//   object-list lock and the connection-list lock and takes no other lock
//   while held.
// - The messages queued for the connections are one list for all of them
//   (TClientMessages) with a lock of its own, a leaf: a message for many
//   connections is queued once, and each connection takes, in queueing
//   order, the messages past its place that are for it.
// - The binding between a station and a connection (TServerLightClient::
//   Connection and TContextLightClient::Station) and the station's mirrored
//   alarm fields are guarded by the object-list lock: every operation marked
//   "caller holds the object-list lock" needs it, and a station pointer is
//   never used outside it (the service thread and the core polling thread
//   free stations).
// - Contexts are owned by the server through shared pointers; a station
//   keeps a plain pointer to its bound connection, valid because the
//   connection unbinds itself (under the object-list lock) before the server
//   drops it.
// - QueueMessage may be called from any thread; only the connection's own
//   thread takes messages out and writes to its socket.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/CmdTCPServer.h"
#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"
#include "PanicAlarm/MonCommon.h"

namespace vorlak {

class TServerLightClient;
class TSysObjectList;

// Codes of the messages queued for a desktop client.
enum : uint8_t {
    cmAlarm = 201,
    cmSettingsChanged = 203,
    cmBackgroundChanged = 204,
    cmDisconnect = 205,
    cmTextMessage = 206,
    cmObjectStatus = 207,
};

struct TClientMessage {
    uint8_t Code = 0;
    std::string Payload;
};

// A snapshot of a connection's identity and alarm state (taken under its lock).
struct TClientState {
    int64_t UserId = -1;
    Variant Department = Variant::Null();
    std::string DisplayName;
    std::string UserName;
    std::string PeerIP;
    std::string ClientID;
    int64_t AlarmEventId = -1;
    std::string AlarmText;
    bool AlarmShown = false;
    bool OwnAlarm = false;
    bool SettingsChanged = false;
    bool BackgroundChanged = false;
};

// The number the next connection gets: 1, 2, ..., after 2147483647 again 1.
int32_t TakeConnectionNumber();

// How many messages a connection may have waiting: well above what a client
// that fetches can have queued (every object's status change plus the alarm
// and text messages): Base + PerObject x the objects in the list. Any thread.
struct TClientQueueLimit {
    std::atomic<size_t> Base{1000};
    std::atomic<size_t> PerObject{4};
    std::atomic<size_t> Objects{0};
    size_t Value() const { return Base + PerObject * Objects; }
};

// Who a queued message is for.
struct TMessageAudience {
    enum TKind : uint8_t {
        All,         // every connection
        One,         // the connection numbered Connection
        Visible,     // those that may see an object: no department, the
                     // connection bound to it (Connection, 0 none), or a
                     // department among HoldingDepartments
        Department,  // those whose department is DepartmentId
    };
    TKind Kind = All;
    int32_t Connection = 0;
    int32_t DepartmentId = 0;
    std::shared_ptr<const std::vector<int32_t>> HoldingDepartments;
};

class TContextLightClient;

// The messages of all connections, one list in the order they were queued:
// a message for many connections (an object's status change goes to every
// client that may see it) is queued once, in constant time, and each
// connection takes the messages past its own place that are for it. Entries
// every connection has passed are dropped. A connection that stays further
// behind than the limit no longer holds the list: its own messages move to
// a queue of its own, and one with more of them than the limit is marked
// overflowed (its own thread then closes it).
//
// Lock: its own, a leaf (under it only the connections' atomics and places
// are used; wake events are written after it is left, but for an overflowed
// connection's). Any thread may queue; a connection reads with its own
// thread (a test may read for it).
class TClientMessages {
public:
    explicit TClientMessages(const TClientQueueLimit* limit = nullptr) : limit_(limit) {}
    TClientMessages(const TClientMessages&) = delete;
    TClientMessages& operator=(const TClientMessages&) = delete;

    void Queue(uint8_t code, std::shared_ptr<const std::string> payload, TMessageAudience audience);
    // Messages queued so far (any thread).
    uint64_t Queued() const { return end_.load(); }
    // Entries kept now (those some connection has yet to pass).
    size_t Kept() const;

private:
    friend class TContextLightClient;
    struct TEntry {
        uint8_t Code;
        std::shared_ptr<const std::string> Payload;  // none: empty
        TMessageAudience Audience;
    };
    void Register(TContextLightClient* c);
    void Unregister(TContextLightClient* c);
    // The first entry for c at or after its place, which moves past the
    // entries not for it; none when there is no such entry. Lock held.
    const TEntry* NextFor(TContextLightClient& c);
    void Trim();  // lock held
    static constexpr uint64_t kTrimEvery = 1024;
    // How far the list grows before a trim, and how far behind a connection
    // may stay before it takes its own messages: the limit, or kTrimEvery
    // without one.
    uint64_t TrimAt() const { return limit_ ? limit_->Value() : kTrimEvery; }

    const TClientQueueLimit* limit_;
    mutable std::mutex lock_;
    std::deque<TEntry> entries_;
    uint64_t base_ = 0;              // index of entries_.front()
    std::atomic<uint64_t> end_{0};   // index after the last entry
    std::vector<TContextLightClient*> readers_;
    std::vector<TContextLightClient*> waiting_;  // in Poll's wait with nothing for them
};

class TContextLightClient : public TTcpContext {
public:
    // Without a message list of the server's the connection keeps one of its own.
    TContextLightClient(TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler,
                        TClientMessages* messages = nullptr);
    ~TContextLightClient() override;

    const int32_t ConnectionNumber;

    // ---- messages ----
    // Queues a message for this connection (any thread).
    void QueueMessage(uint8_t code, std::string_view payload = {});
    // More messages for this connection than the queue limit were left
    // unfetched: it takes no more, and its own thread closes it (with 205)
    // at its next command or read time-out.
    bool Overflowed() const { return overflowed_.load(); }
    // The oldest message for this connection, taken (the connection's thread);
    // at, when given, is set to its place in the shared list.
    bool TakeMessage(TClientMessage& message, uint64_t* at = nullptr);
    bool Pending();
    size_t QueuedCount();
    // The connection's alarm has ended: the alarm messages queued for it
    // before now are not taken any more (any thread).
    void DropQueuedAlarms();
    // Whether the connection's alarm ended after the alarm message taken
    // from this place was queued (any thread).
    bool AlarmEndedSince(uint64_t at);
    // Whether the connection may see a message queued for this audience (any thread).
    bool IsFor(const TMessageAudience& audience) const;

    // What ended a wait for the client's next command or a queued message.
    enum class TWake { Input, Message, TimedOut };
    // Waits up to timeoutMs for bytes from the client (or its close) or for a
    // queued message; bytes already buffered count as input at once.
    TWake WaitForInputOrMessage(int32_t timeoutMs);

    // ---- state (the connection's lock) ----
    TClientState State() const;
    bool LoggedIn() const { return loggedIn_.load(); }
    // Set once OnDisconnect has run (the connection has let go of everything).
    std::atomic<bool> Finished{false};
    void SetLoggedIn() { loggedIn_ = true; }
    void SetIdentity(int64_t userId, const Variant& department, const std::string& displayName,
                     const std::string& clientId);
    void SetUserName(const std::string& userName, const std::string& peerIP);
    // Login values (the department without message 204).
    // A changed department queues 204 (the background to fetch is another).
    void SetDepartment(const Variant& value);
    void SetSettingsChanged(bool value);
    void SetBackgroundChanged(bool value);
    uint32_t LastActivity() const { return lastActivity_.load(); }
    void Touch();  // LastActivity := now

    // ---- station binding and mirrored alarm fields (caller holds the object-list lock) ----
    TServerLightClient* Station() const { return station_; }
    // A station is bound (any thread; the answer may be outdated at once).
    bool HasStation() const { return hasStation_.load(); }
    // The id of the station last bound (kept when that station object is
    // freed, so a reload of the object list can bind its successor); -1 none.
    int32_t BoundStationId() const { return boundStationId_; }
    void ForgetStationId() { boundStationId_ = -1; }
    void BindStation(TServerLightClient* station);
    void SetAlarmEventId(int64_t value);
    void SetAlarmText(const std::string& value);
    void SetAlarmShown(bool value);
    void SetOwnAlarm(bool value);
    // True when the connection may see the object (caller holds the object-list lock).
    bool CanSeeObject(TSysObjectList& list, int32_t objectId) const;

    // [Int32 ConnectionNumber][Int64 UserId][String DisplayName][Variant Department]
    // [String UserName][String PeerIP][String ClientID][Byte state 4/3/2][String alarm text]
    void WriteClientRecord(TBufferProtocol& buffer) const;

private:
    friend class TServerLightClient;
    friend class TClientMessages;
    // The bound station is being freed (caller holds the object-list lock).
    void StationFreed();

    mutable std::mutex lock_;
    TClientState state_;
    // Written with state_.Department under lock_, read without it: the
    // department is Null; else its id (kNoDepartmentId when not a number).
    std::atomic<bool> seesAll_{true};
    std::atomic<int64_t> departmentId_{kNoDepartmentId};
    static constexpr int64_t kNoDepartmentId = INT64_MIN;
    void NoteDepartment(const Variant& department);  // caller holds lock_

    std::unique_ptr<TClientMessages> ownMessages_;
    TClientMessages* messages_;
    uint64_t place_ = 0;  // the next message index to look at (messages_'s lock)
    // Its messages taken out of the shared list because it stayed too far
    // behind there, oldest first, each with its index (messages_'s lock).
    struct TBehind {
        uint64_t At;
        TClientMessages::TEntry Entry;
    };
    std::deque<TBehind> behind_;
    uint64_t alarmsEndAt_ = 0;  // alarm messages before this index are void (messages_'s lock)
    // In messages_'s waiting list: written under its lock, read by the own
    // thread without it (only a wake clears it meanwhile).
    std::atomic<bool> inWaitingList_{false};
    std::atomic<int> wakesUnderWay_{0};  // wakes writing the event after messages_'s lock
    std::atomic<bool> overflowed_{false};
    std::atomic<bool> loggedIn_{false};
    std::atomic<uint32_t> lastActivity_;
    int wakeFd_ = -1;  // eventfd: written when a message for a waiting Poll is queued, read by that Poll

    TServerLightClient* station_ = nullptr;  // object-list lock
    std::atomic<bool> hasStation_{false};    // station_ != nullptr, for a look without the lock
    int32_t boundStationId_ = -1;            // object-list lock
};

// The desktop-client state of a connection of the clients' server (every
// context that server makes is one).
inline TContextLightClient& LightContext(TTcpContext& context) { return static_cast<TContextLightClient&>(context); }

// A station: a light client kept by this service, with the connection bound
// to it. Created with local status. Every operation runs with the object-list lock held.
class TServerLightClient : public TLightClient {
public:
    ~TServerLightClient() override;

    void SetEnabled(bool value) override;
    // A value that is no department id (IsDepartmentId) is refused: the
    // station keeps its department and OnDepartmentRefused is told.
    void SetDepartment(const Variant& value) override;
    std::function<void(TServerLightClient& station, const Variant& refused)> OnDepartmentRefused;

    TContextLightClient* Connection() const { return connection_; }
    bool IsConnected() const { return connection_ != nullptr; }
    void BindConnection(TContextLightClient* connection);

    int64_t AlarmEventId() const { return alarmEventId_; }
    const std::string& AlarmText() const { return alarmText_; }
    bool AlarmShown() const { return alarmShown_; }
    bool OwnAlarm() const { return ownAlarm_; }
    void SetAlarmEventId(int64_t value);
    void SetAlarmText(const std::string& value);
    void SetAlarmShown(bool value);
    void SetOwnAlarm(bool value);

    // Flags and text inside one status change, when either differs.
    void SetStatus(uint8_t flags, const std::string& text);
    // Queues message 205 to the bound connection.
    void Kick();

protected:
    friend class TCustomSysObject;
    TServerLightClient() = default;

private:
    friend class TContextLightClient;
    TContextLightClient* connection_ = nullptr;
    int64_t alarmEventId_ = -1;
    std::string alarmText_;
    bool alarmShown_ = false;
    bool ownAlarm_ = false;
};

// A department of the core as this service keeps it (read-only).
class TClientDepartment : public TDepartment {
public:
    bool MembersChanged = false;
    void LoadConfig(TBufferProtocol& buffer, int32_t size) override;

protected:
    friend class TCustomSysObject;
    TClientDepartment() = default;
    void Init() override;
};

// The station with this id in the list, or none when the id is unknown or
// not a station (caller holds the object-list lock).
TServerLightClient* FindStation(TSysObjectList& list, int32_t id);

// An object of another service (the Paradox panel's zones, partitions and
// panels) kept with its sections as opaque bytes.
class TServerOtherObject : public TGeneralSysObject {
protected:
    friend class TCustomSysObject;
    TServerOtherObject() = default;
};

}  // namespace vorlak
