// The panic alarm service's data module: the database, the version check,
// the service client and the desktop-client server, the service's settings
// from SYS_PROPERTIES and the service configuration it publishes to the core.
//
// The desktop-client protocol (connections, login, commands), the alarm
// engine, the background cache and the station callbacks are built on this
// module; the hooks they fill are marked below.
//
// Threads: the service thread (run loop, OnWork, core commands and events,
// OnBeforeStop), the core polling thread (OnConnected before the list is
// loaded; object factory, OnGetServiceConfig, OnListLoaded, all with the
// object-list lock held), the server's listener
// thread and one thread per desktop connection (login, commands, the Poll
// wait, OnDisconnect).
//
// Lock order (a thread holding one lock takes only locks further down):
//
//   outputLock_ (the Paradox output: taken with no other lock held, kept
//   across the wait for "PGMOverride")
//     -> object-list lock (recursive)
//       -> connection-list lock (the server's)
//         -> a connection's own lock (its fields; leaf)
//   object-list lock -> DBLock (recursive) -> AlarmLock or the log-buffer
//   queue (the log batch's callbacks take AlarmLock under DBLock; the queue
//   lock is never held around a callback)
//   AlarmLock, BackgroundLock, statusLock_, configLock_, stopMutex_, the
//   desktop messages' lock (ClientMessages), the core's outgoing queue and
//   the log-buffer queue: leaves (nothing is taken while one of them is held).
//   The stop waits on stopCv_ holding stopMutex_ alone.
//   Waits on backgroundCv_: the map-background cache waits there for another
//   thread's load of the same area, without BackgroundLock but possibly with
//   the object-list lock held (OnListLoaded's preload on the core polling
//   thread, an area change's refresh inside a list action); the loader holds
//   only DBLock while it reads and takes no object-list lock, and no holder
//   of DBLock waits for the object-list lock, so the wait ends.
//
// Rules:
// - No socket write to a desktop client, no wait for a core command and no
//   server stop while holding the object list, the connection list,
//   AlarmLock, BackgroundLock, DBLock or a connection's lock. Queueing a
//   message for connections appends one entry to ClientMessages and wakes
//   the connections waiting in Poll that it is for (after that lock).
// - A station (TServerLightClient) is read and used only under the
//   object-list lock: the service thread (core deletes) and the core polling
//   thread (every re-login rebuilds the list) free stations. The same lock
//   guards the binding between a station and its connection and the
//   station's mirrored alarm fields. A station's status change is queued to
//   the clients under it, so they get the changes in the order they happen.
// - A connection's own fields (department, names, ids, alarm state, flags)
//   are guarded by the connection's lock, below the connection list.
// - Connection contexts are shared (std::shared_ptr): the server holds one
//   reference while the connection lives; a context taken from
//   Server.Contexts() stays valid for as long as the taker keeps it. A
//   connection unbinds its station in OnDisconnect, under the object-list
//   lock, before the server drops its reference.
// - No database query with the connection list held. The desktop program
//   file is read holding only versionReadLock_ (one reader at a time; it is
//   taken with no other lock held and, around the cache, before
//   BackgroundLock, which guards only the version as last read).
// - The server is stopped in OnBeforeStop (and again by the destructor),
//   before the service client frees the object list. Every wait for a core
//   reply has ended by then (the stop request ends them, and OnBeforeStop
//   ends them again first), so joining the desktop threads never waits on
//   the core; the queued log rows are written after that, within the
//   service client's bound.
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <vector>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CoreClient/ClientProtocol.h"
#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "Database/FBDatabase.h"
#include "Foundation/CmdTCPServer.h"
#include "PanicAlarm/ClientConnection.h"
#include "PanicAlarm/FileVersion.h"
#include "PanicAlarm/SetupWindow.h"
#include "Platform/ServiceHost.h"

namespace vorlak {

// Build date every service object of this program carries.
constexpr TDateTime kPanicAlarmBuildDate = 46080.0845334028;

// The values of the service configuration, in the order they are published.
struct TPanicAlarmConfig {
    TDateTime DatabaseVersion = 0;
    int32_t AlarmPGMId = -1;
    int32_t DrawingAreaId = -1;
    bool Dynamic = false;
    bool ClientAutoStartup = true;
    bool ClientConfirmNewAlarm = true;
    bool ClientStopScreensaver = true;
    bool ClientPopupOnAlarms = true;
    bool ClientAlarmSound = true;
    bool ClientPreventExit = false;

    // [Double build date][Double database version][Int32 alarm PGM id]
    // [Int32 drawing area id][Byte clients mode][6 x Boolean client flags]
    void Write(TBufferProtocol& buffer) const;
};

class TDataModule1 {
public:
    TDataModule1(TSetup& setup, TServiceHostConfig& service, TServiceControl* control);
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    TDatabase dbDatabase;
    TDBUpdateDate DBUpdateDate;
    TServiceClient ServiceClient;
    // The most messages a connection may have waiting; beyond it the
    // connection is closed (ServiceClientObjectUpdated and
    // ServiceClientListLoaded keep the object count up to date).
    TClientQueueLimit ClientQueueLimit;
    // The messages queued for the desktop connections (outlives them).
    TClientMessages ClientMessages{&ClientQueueLimit};
    TVorLakCmdTCPServer Server;

    // Copies the settings into the components and runs the service client;
    // returns when the service stops.
    void RunService();

    // The service's settings (guarded by configLock_; read through Config()).
    TPanicAlarmConfig Config() const;

    // ---- handlers bound to the service client ----
    void ServiceClientProcessMessages();
    void ServiceClientWork();
    void ServiceClientRegisterCommands();
    void ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info);
    void ServiceClientGetServiceConfig(TSysService* serviceObject);
    void ServiceClientBeforeStop();
    // A login to the core is done and the list is about to be loaded again.
    void ServiceClientConnected();
    // The core command "Settings".
    void HandleSettings(pVorCommand command);

    // ---- desktop clients ----
    // The desktop program file served by "Upgrade" and versioned at login:
    // beside the program file, "Klaxara.exe".
    std::string ClientProgramPath;
    // Longest time the stop waits, in total, for the clients asked to leave.
    uint32_t StopWaitMs = 30000;
    // Idle connections (no Poll) are closed after this many ms.
    uint32_t IdleKickMs = 90000;
    // The long wait of Poll ends with 208 after this many ms.
    uint32_t PollWaitMs = 60000;
    // A write to a client that does not read fails (and closes the connection) after this many ms.
    int32_t ClientWriteTimeoutMs = 30000;
    // A logged-in client's wait for its next command (then the idle check) in ms.
    int32_t ClientReadTimeoutMs = 30000;
    // How long the login waits for each of the client's two lines (id, name) in ms.
    int32_t LoginReadTimeoutMs = 1000;

    // Queues a message to one connection, or to every connection when none is given.
    void QueueClientMessage(uint8_t code, std::string_view payload, TContextLightClient* connection = nullptr);
    // Queues a message to every connection that may see the object.
    void QueueVisibleClientMessage(uint8_t code, int32_t objectId, std::string_view payload);
    // The object filter of "GetClients". Caller holds the object-list lock.
    bool IsVisibleClientObject(const TContextLightClient& connection, TCustomSysObject* object);
    // The connections that may see the object: those without department,
    // the one bound to it and those of the departments that hold it. Caller
    // holds the object-list lock.
    TMessageAudience VisibleAudience(TSysObjectList& list, TCustomSysObject* object);
    // The desktop program's version (0.0 when the file is missing or has no version).
    TFileVersion ClientVersion();
    bool Dynamic() const { return Config().Dynamic; }

    // ---- server events (connection threads) ----
    void ServerConnect(TTcpContext& context);
    void ServerDisconnect(TTcpContext& context);
    void ServerExecute(TTcpContext& context);
    void ServerException(TTcpContext& context, const std::exception& e);
    // A connection whose queue overflowed: logged, answered 205 and closed
    // (on its own thread, no lock held); false for any other.
    bool CloseOverflowed(TContextLightClient& connection);
    void LoginDynamicClient(TContextLightClient& connection, const std::string& clientId);
    void LoginStaticClient(TContextLightClient& connection, const std::string& clientId);

    // ---- object callbacks ----
    TCustomSysObject* ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* test);
    void ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send);
    void ServiceClientObjectStatus(TCustomSysObject* object, bool& send);
    void ServiceClientListLoaded();

    // ---- alarm engine seam ----
    // What a desktop "Alarm" asks of the alarm engine: the general alarm with
    // this object (Null for a dynamic client or a station gone), parent
    // department, text and user.
    struct TDesktopAlarm {
        TContextLightClient* Connection;
        Variant ObjectId;
        Variant ParentId;
        std::string Text;
        int64_t UserId;
    };
    // Raises the general alarm for a desktop "Alarm": the 201 messages and
    // the row, in Dynamic mode "ClientsUpdate" 13, then the panel output and
    // "ClientsUpdate" 12. Throws when the alarm could not be raised; a failed
    // output switch (the alarm is on) is returned instead. Called on the
    // connection's thread with no lock held. (AlarmEngine.cpp)
    std::exception_ptr RaiseDesktopAlarm(const TDesktopAlarm& alarm);
    // Sends "PartitionControl" [Int32 partition][Byte 6][Int64 user] to the
    // Paradox service and waits for its reply; no lock held. (AlarmEngine.cpp)
    void SendPartitionControl(int32_t partitionId, int64_t userId);

    // ---- alarm engine (AlarmEngine.cpp) ----
    // Raises an alarm: for one client, or the general alarm when none is
    // given. The 201 messages and the alarm row are queued first; the output
    // is switched after, with no lock held; a failed switch is logged and
    // raised to the caller (the alarm itself is on). The caller holds no lock
    // and keeps the client's context alive.
    void RaiseAlarm(const Variant& object, const Variant& parent, TContextLightClient* client,
                    const std::string& text, int64_t userId, bool switchOutput = true);
    // Ends the general alarm and every client alarm; no lock held. With
    // expectedEventId >= 0 only when that alarm is still the current one.
    void RestoreGeneralAlarm(int64_t userId, int64_t expectedEventId = -1);
    // End one client's alarm (caller holds the object-list lock).
    void RestoreStationAlarm(TServerLightClient* station, bool log, int64_t userId);
    void RestoreConnectionAlarm(TContextLightClient& connection, bool log, int64_t userId);
    void ProcessAlarmAcceptance();
    void PollAlarmTriggers();
    // Switches the alarm PGM output of the Paradox panel; no lock held.
    void SetAlarmPGMOverride(bool on);
    void ServiceClientLogBufferWriteStart();
    void ServiceClientLogBufferWriteRecord(const TLogBufferRecord& record);
    void ServiceClientLogBufferWriteFinish();
    int64_t GeneralEventId() const;
    // An error text to the service log (through the service client's handler).
    void LogError(const std::string& text);
    // Pacing of the acceptance pass and the trigger poll, and how long ids
    // below the trigger poll's mark are looked at again for late commits.
    uint32_t PassIntervalMs = 1000;
    uint32_t TriggerRecheckMs = 60000;
    // Statements of the trigger poll and the acceptance check.
    static const char* const kTriggerPollSQL;
    static const char* const kAcceptanceSQL;

    // ---- core commands and events (CoreCommands.cpp) ----
    void HandleAlarmTrigger(pVorCommand command);
    void HandleAlarmRestore(pVorCommand command);
    void HandleSendMessage(pVorCommand command);
    void HandleUpdateTrigger(pVorCommand command);
    void HandleGetClientsList(pVorCommand command);
    void HandleSysObjectConfig(pVorEvent event);
    void HandleSysObjectStatus(pVorEvent event);
    void LoadStatusEntry(TCustomSysObject& o, std::string_view entry);

    // ---- station storage (StationStorage.cpp) ----
    void LoadLightClient(TServerLightClient* station);
    void ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action);
    // Notes a station's status for its history row (caller holds the
    // object-list lock); FlushStationStatuses (service thread) writes the
    // noted ones; a failed write is logged, and when the database connection
    // was lost the statuses not stored wait for the pass after the reconnect
    // (the result is then true).
    void StoreStationStatus(TServerLightClient* station);
    bool FlushStationStatuses();
    // At the stop: the statuses still noted, with one more database
    // connection when the connection is lost; those left are named.
    void StoreLastStationStatuses();
    // The user an audit row names: the core command's on the service
    // thread while it dispatches one, else -1.
    int64_t AuditUserId() const;

    // ---- map-background cache seam (BackgroundCache.cpp) ----
    // The drawing a client with this department (Null: the default area)
    // fetches with "GetBackground"; none when there is no drawing. The bytes
    // are shared and never change, so they are sent without any lock.
    std::shared_ptr<const std::string> ClientBackground(const Variant& department);
    // The drawing version "GetSettings" announces; -1 when not known.
    int32_t DrawingVersion(int32_t areaId, const Variant& department);
    // The drawing of an area, loaded once and shared; none without a row.
    std::shared_ptr<const std::string> GetAreaBackground(int32_t areaId);
    // The area a department shows: its lowest member that is an area; -1 none.
    int32_t FindDepartmentArea(int32_t departmentId);
    void DropAreaBackground(int32_t areaId);
    void RefreshAreaBackground(int32_t areaId, int32_t newVersion);
    void AreaListener(TCustomSysObject* area, TObjectAction action);
    void DepartmentListener(TCustomSysObject* department, TObjectAction action);
    size_t BackgroundCount();
    static constexpr size_t kMaxBackgrounds = 12;

private:
    void InstallDesktopServer();
    void CommandPoll(TTcpCommand& cmd);
    void CommandQuit(TTcpCommand& cmd);
    void CommandGetBackground(TTcpCommand& cmd);
    void CommandAlarm(TTcpCommand& cmd);
    void CommandGetSettings(TTcpCommand& cmd);
    void CommandUpgrade(TTcpCommand& cmd);
    void CommandGetClients(TTcpCommand& cmd);
    void CommandDisarmPartition(TTcpCommand& cmd);
    void DebugClient(TContextLightClient& connection, const char* what);
    void SendClientsUpdate(uint8_t kind, const TBufferProtocol& data);
    void StopDesktopClients();

    // Reads the settings of component 8 from SYS_PROPERTIES (caller holds DBLock).
    TPanicAlarmConfig ReadSettings(const TPanicAlarmConfig& current);
    void SetDrawingAreaId(int32_t value);

    TSetup& setup_;
    TServiceHostConfig& service_;
    TServiceControl* control_;
    mutable std::mutex configLock_;
    TPanicAlarmConfig config_;

    // Object-list lock: the stations were loaded in full. From the start of
    // a core login until its load succeeds the list may be empty or half
    // loaded (a load that fails part-way is tried again at the next login),
    // so a connection without a station is not taken for one whose station
    // is gone; the load that succeeds binds it again.
    bool stationsLoaded_ = false;

    // BackgroundLock guards the version cache of the desktop program file.
    std::mutex BackgroundLock;
    // Held while the desktop program file is read for its version, so that
    // one connection reads it at a time (taken before BackgroundLock).
    std::mutex versionReadLock_;
    struct TVersionCache {
        bool Valid = false;
        uint64_t Inode = 0, Size = 0;
        int64_t MTimeNs = 0;
        TFileVersionResult Result = TFileVersionResult::Missing;
        TFileVersion Version;
    } versionCache_;

    // The stop waits here for the connections it asked to leave.
    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    TServiceCommander paradoxCommander_{4};

    // ---- alarm engine state ----
    struct TAlarmEventRecord {
        int32_t Key;
        int64_t EventId;
        int64_t Generation;
    };
    struct TWrittenAlarm {
        int32_t Kind;
        bool HasKey;
        int32_t Key;
        int64_t Generation;
        int64_t EventId;
    };
    mutable std::mutex AlarmLock;
    int64_t generalEventId_ = -1;       // AlarmLock
    int64_t generalGeneration_ = 0;     // AlarmLock: counts general raises and restores
    std::vector<TAlarmEventRecord> eventIdQueue_;  // AlarmLock
    // AlarmLock: the generation of each client's current alarm, by its key
    // (station id in Static mode, connection number in Dynamic mode); a raise
    // sets it, a restore or the taking of its event id removes it.
    int64_t clientGeneration_ = 0;
    std::map<int32_t, int64_t> currentClientAlarms_;
    int32_t ClientAlarmKey(const Variant& object, const TContextLightClient& client) const;
    void ForgetClientAlarm(int32_t key);
    std::mutex outputLock_;
    std::set<int32_t> outputsOn_;  // outputLock_: the outputs switched on and not switched off since
    // Service thread only:
    std::vector<TWrittenAlarm> written_;  // rows of the running log batch
    TQueryHandle alarmLogQuery_, acceptanceQuery_, triggerQuery_, stationQuery_, statusQuery_;
    uint32_t acceptanceTick_ = 0, triggerPollTick_ = 0;
    int64_t lastLogId_ = -1;
    // LOG ids at or below lastLogId_ that no trigger poll has seen yet: spans
    // [first, Last] by first id, each with the tick of the poll that left it.
    struct TUnseenIds {
        int64_t Last;
        uint32_t Tick;
    };
    std::map<int64_t, TUnseenIds> unseenLogIds_;
    bool IsUnseenLogId(int64_t id) const;
    void ForgetUnseenLogId(int64_t id);
    std::atomic<std::thread::id> serviceThread_{};

    // ---- map-background cache (BackgroundLock) ----
    struct TBackgroundEntry {
        int32_t AreaId;
        int32_t DrawingVersion;
        std::shared_ptr<const std::string> Stream;
    };
    std::list<TBackgroundEntry> backgrounds_;
    std::set<int32_t> loadingAreas_;
    uint64_t dropSerial_ = 0;
    std::condition_variable backgroundCv_;
    // Each area's drawing version as last seen, kept through a login's
    // reload, and the areas a reload found changed, for the clients to be
    // told once the list is loaded.
    std::map<int32_t, int32_t> areaVersions_;
    std::set<int32_t> areasChangedAway_;
    void NoteAreaVersion(int32_t areaId, int32_t version);
    // Station statuses waiting for their history row (statusLock_, a leaf).
    std::mutex statusLock_;
    struct TPendingStatus {
        std::string Section;
        uint32_t Tick;  // when the status changed
    };
    std::map<int32_t, TPendingStatus> pendingStatuses_;
    // Members of each department as last seen, kept through a login's
    // reload (object-list lock).
    std::map<int32_t, std::vector<int32_t>> departmentMembers_;
    // After a login's reload: the clients of areas and departments that
    // changed while the core was away are told; what the core no longer
    // has is forgotten. Object-list lock held.
    void TellChangesMadeAway(TSysObjectList& list);

};

// The program's entry: the service host with the settings menu and the service body.
int VorMonMain(int argc, char** argv);

}  // namespace vorlak
