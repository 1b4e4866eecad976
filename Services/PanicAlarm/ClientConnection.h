// The desktop-client connection state: one TContextLightClient per TCP
// connection of a desktop client, the station object a static connection is
// bound to (TServerLightClient), the department object of the core
// (TClientDepartment) and the other objects the clients may see
// (TServerOtherObject).
//
// Threads and locks (the full order is written in DataModule.h):
// - A connection's fields (identity, department, alarm state, change flags,
//   the message queue) are guarded by the connection's own lock, which is
//   taken below the object-list lock and the connection-list lock and takes
//   no other lock while held.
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
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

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

class TContextLightClient : public TTcpContext {
public:
    TContextLightClient(TVorLakCmdTCPServer& server, std::unique_ptr<TIOHandler> handler);
    ~TContextLightClient() override;

    const int32_t ConnectionNumber;

    // ---- messages (any thread) ----
    void QueueMessage(uint8_t code, std::string_view payload = {});
    // The oldest message, taken out of the queue (the connection's thread).
    bool TakeMessage(TClientMessage& message);
    bool Pending() const;
    size_t QueuedCount() const;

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
    // The bound station is being freed (caller holds the object-list lock).
    void StationFreed();

    mutable std::mutex lock_;
    TClientState state_;
    std::deque<TClientMessage> messages_;
    std::atomic<bool> pending_{false};
    std::atomic<bool> loggedIn_{false};
    std::atomic<uint32_t> lastActivity_;
    int wakeFd_ = -1;  // eventfd: written when the queue turns non-empty, read by the waiting Poll

    TServerLightClient* station_ = nullptr;  // object-list lock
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
