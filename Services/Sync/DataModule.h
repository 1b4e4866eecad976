// The synchronization service's data module: the database, the version
// check, the service client with its object callbacks, the sync systems'
// storage, the service configuration with the colour table, the core
// commands "Perform" and "Config" and the synchronization cycle.
//
// Threads and ownership:
//  - the service thread runs RunService, OnWork (the cycle), the core
//    commands, the object callbacks of saved changes and OnBeforeStop. It
//    starts the conversations, gives each synchronization its go-ahead
//    (after logging its start), takes in what each brought back and brings
//    it to the core: it alone changes sync systems and their status, writes
//    the log rows and applies change lists. Go-aheads and ended
//    conversations are taken on every pass of the run loop (OnProcessMessages,
//    also while the service is offline); new conversations start in OnWork.
//    It owns conversations_, outcomes_, pending_, inFlight_ and the log
//    buffer. While it waits for the core's reply within the cycle, the core
//    client runs OnProcessMessages on it: that then only looks at the stop;
//  - one conversation thread per conversation in progress (TSyncConversation):
//    at most one per sync system, talking to that system's client through
//    the system's link and writing only the conversation's own results. So a
//    client that is slow or silent (up to its 300 s reply limit) holds up
//    only its own system: core commands are answered and the other systems
//    keep their schedule meanwhile. A "Config" the core sends waits for the
//    end of its conversation, and for a conversation of that system already
//    in progress, at most Timeouts.Config for each, keeping the cycle going
//    while it waits (results to the core go in the order of its commands,
//    so later commands wait with it);
//  - the core polling thread runs the login (ServiceClientConnected), the
//    object load (factory, LoadSyncSystem, ServiceClientGetServiceConfig,
//    ServiceClientListLoaded) and the debug hooks;
//  - the thread that requests the stop (the host's) runs RequestStop through
//    the control's stop hook: it ends the conversations' and the core waits
//    while the service thread may itself be held up behind one of them.
//  Sync systems live in the object list and are used only under its lock.
//  A conversation holds the system's link by a shared pointer, so a reload
//  or a delete of the object meanwhile frees nothing it uses; the link and
//  the latest status of a system pass to the next object of its id when a
//  login reloads the list (TSyncCarry, in carries_). Every result is applied
//  to the system looked up again by id.
//
// The systems the factory makes are entered in SyncSystems (the index the
// cycle's pass walks instead of the whole list); they leave it when they
// are destroyed.
//
// Lock order (outermost first): the object-list lock, DBLock, then the
// short locks: the configuration text, the stop signal, a conversation's
// lock, the confirmation lock, the log buffer's queue, the sync-system
// index. No network wait and no pause is taken while the object-list lock
// or DBLock is held. Guarded by the object-list lock: carries_,
// coreForms_, journal_, loginCount_.
//
// What a synchronization brings back reaches the core in the order the
// synchronizations ended, each one's changes before its log records, and
// is confirmed before the next conversation starts:
//  - a change list is applied only while the core connection is logged in,
//    and only as long as it stays logged in on the same connection and
//    takes every event: the rest of a list the connection left (at the
//    first event it refused), or a whole list that found the service
//    offline, is kept (with the records after it) and applied after
//    the next login, before any new conversation, to the list that login
//    reloaded;
//  - records are handed over only while the core connection is logged in,
//    pinned to that connection, and kept otherwise;
//  - the core acknowledges no event: after handing over, the service sends
//    "Keepalive" on the same connection, and its reply (the core reads in
//    order) confirms that everything before it was read. The service thread
//    waits for that reply (at most ConfirmTimeout; a stop ends the wait);
//    at a stop the connection refuses the "Keepalive" but still writes what
//    is queued before it quits, so what is kept is then handed over
//    unconfirmed as long as the same connection stays logged in;
//    records whose connection ended first are sent again after the next
//    login: a copy reaches the core twice only when the core had read them
//    and the connection ended before it answered;
//  - every change the service sent to the core about a department or a sync
//    system (journal_) that no "Keepalive" confirmed is checked against the
//    list the next login loads: what that list lacks is applied again
//    (an add whose object the core has is not added twice, no audit row is
//    written twice), ahead of every list that comes after the login, also
//    one that ends before the first work pass after it. The entry of a change
//    list's action keeps what the core had before it: a change or a delete
//    goes again only while the core still has that; a form that is neither
//    that nor the service's own was changed in the core since, and stays
//    (with a warning). A department the core holds and the list does not (the
//    load leaves them out) is taken into the list, without a word to the
//    core, when a change from a client or such a check names it.
// After each login the latest status of every sync system goes to the core.
// The event-log rows a synchronization caused are written when it ends (not
// a batch timer later), on the service thread, outside the object-list lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "CoreClient/ServiceClient.h"
#include "Database/DBUpdate.h"
#include "Database/FBDatabase.h"
#include "Platform/ServiceHost.h"
#include "Sync/SetupWindow.h"
#include "Sync/Synchronizer.h"

namespace vorlak {

constexpr TDateTime kSyncBuildDate = 46080.0845334028;

// Event-log codes of the synchronizations.
constexpr uint16_t evSyncStarted = 300;
constexpr uint16_t evSyncCompleted = 301;
constexpr uint16_t evSyncCompletedWithErrors = 302;
constexpr uint16_t evSyncFailed = 303;

// The latest outcome of an enabled system, for the service status.
enum class TSyncOutcome : uint8_t { Completed, CompletedWithErrors, Failed };

class TDataModule1 {
public:
    // setup may be null (tests set the components directly); control may be null.
    TDataModule1(TCustomSetup* setup, TServiceHostConfig& service, TServiceControl* control);
    ~TDataModule1();
    TDataModule1(const TDataModule1&) = delete;
    TDataModule1& operator=(const TDataModule1&) = delete;

    TDatabase dbDatabase;
    TDBUpdateDate DBUpdateDate;
    // Declared before the service client, so it outlives the object list.
    TSyncSystemIndex SyncSystems;
    TServiceClient ServiceClient;
    TSyncStop StopSignal;
    // The configuration text of the current core login, for the clients.
    TSyncConfigText SettingsText;
    TSyncTimeouts Timeouts;
    bool DebugHooks = false;
    // The longest wait for the core's reply to the "Keepalive" that confirms a delivery (a stop
    // ends the wait at once).
    uint32_t ConfirmTimeout = 20000;

    std::atomic<bool> ConfigChanged{false};
    TQueryHandle SyncQueryHandle;
    std::atomic<TDateTime> DBVersion{0};

    void RunService();
    // Stops the service from any thread: every wait ends.
    void RequestStop();

    // ---- handlers bound to the service client ----
    void ServiceClientProcessMessages();
    void ServiceClientRegisterCommands();
    void ServiceClientGetCommandInfo(pVorCommand command, TVorCommandInfo& info);
    void ServiceClientConnected();
    void ServiceClientWork();
    void ServiceClientBeforeStop();
    TCustomSysObject* ServiceClientObjectCreate(TBufferProtocol& buffer, TGeneralSysObject* test);
    void ServiceClientObjectSave(TCustomSysObject* object, TObjectAction action);
    void ServiceClientListLoaded();
    void ServiceClientObjectStatus(TCustomSysObject* object, bool& send);
    void ServiceClientObjectUpdated(TCustomSysObject* object, TObjectAction action, bool& send);
    void ServiceClientGetServiceConfig(TSysService* serviceObject);

    // ---- core commands ----
    void HandlePerform(pVorCommand command);
    void HandleConfig(pVorCommand command);

    // ---- storage and configuration ----
    void LoadSyncSystem(TServerSyncSystem* object);
    void BuildServiceConfig(bool notify);
    void WriteSyncColors(TBufferProtocol& buffer);

    static const char* const kReadSQL;
    static const char* const kStoreSQL;
    static const char* const kDeleteSQL;

    // Synchronizations whose changes or records the core has not confirmed yet (service thread).
    size_t PendingDeliveries() const { return pending_.size() + inFlight_.size(); }

private:
    // What one synchronization still has to bring to the core.
    struct TDelivery {
        uint64_t Serial = 0;
        int32_t SystemId = 0;
        std::unique_ptr<TBufferProtocol> Changes;  // null once applied
        std::unique_ptr<TServiceLogRecords> Records;
        uint64_t Session = 0;  // the core connection the records went on (in inFlight_)
    };
    // A change the service sent to the core about a department or a sync
    // system, as the core should now have it (the latest per object).
    struct TJournalEntry {
        uint8_t Action = 0;  // 1 or 4 (Form holds the object), 6 (gone)
        bool Added = false;  // the service added the object (since the last confirmation)
        std::string Form;
        // Known when a change list made the first of these changes: the forms
        // (without status) the core has as long as the latest change has not
        // reached it: what it had before the first (none when it had no such
        // object) and each form the service sent since, but the latest.
        bool BeforeKnown = false;
        std::vector<std::string> Earlier;
        uint64_t Serial = 0;
        uint64_t Session = 0;  // the core connection logged in when it was sent (0: none)
    };

    TServerSyncSystem* FindSync(int32_t id);
    // One pass of the cycle: go-aheads, ended conversations, deliveries and,
    // unless stopping, the conversations now due. Fills enabled when given.
    void RunCycle(std::vector<int32_t>* enabled);
    void StartDue(std::vector<int32_t>* enabled);
    void StartSync(int32_t id);
    // The service thread's part at the start of a synchronization: status, log row, go-ahead.
    void BeginSync(TSyncConversation& c);
    // What an ended synchronization brought back: its delivery, rows and status.
    void EndSync(TSyncConversation& c);
    // The end of a conversation of a system disabled while it was under way (list lock held).
    void EndDisabled(TServerSyncSystem& s);
    // A kept change list that failed once the database was back: the synchronization's failure row,
    // outcome and status.
    void KeptChangesFailed(int32_t id, const std::string& failure);
    // Gives go-aheads and ends the synchronizations that finished, in the order they did.
    void TendConversations();
    // Brings the kept synchronizations to the core in order, each one's
    // changes, then its records, and confirms them; stops at the first that
    // cannot go yet. A change list that fails to apply is dropped (its
    // records still go): for the synchronization 'current' its error goes to
    // currentFailure, an earlier one is reported as a warning and fails its
    // synchronization (KeptChangesFailed). True when nothing is left
    // unconfirmed.
    bool DeliverPending(uint64_t current, std::string* currentFailure);
    // What went on a connection other than session and was not confirmed goes to the front of pending_.
    void RequeueUnconfirmed(uint64_t session);
    // Once per login, on the first delivery or work pass that finds it online as session: what
    // the connection that ended left unconfirmed goes again (RequeueUnconfirmed, CheckJournal)
    // ahead of every list that comes after the login.
    void CatchUpLogin(uint64_t session);
    // "Keepalive" on the logged-in connection; its reply confirms what went before it.
    bool Confirm();
    // Any thread: the confirmation in progress stops waiting (the stop).
    void AbortConfirmation();
    // Applies the list actions of a synchronization of system id (refused ones
    // are logged and skipped) while the core connection stays logged in as
    // session; false, with the rest of the list left in buffer, when it did not.
    bool ApplyChanges(TBufferProtocol& buffer, int32_t id, uint64_t session);
    // After a login: of the unconfirmed changes, those the core never got
    // (it still has what it had before them) are applied again.
    void CheckJournal();
    // Before a change list acts on object id (found: the list's object, if
    // any): what the core has of it, for the journal entry the action makes.
    void NoteBefore(int32_t id, TCustomSysObject* found);
    // After a login: every sync system's status to the core.
    void SendStatuses();
    // A department the core listed at the login and the list lacks, taken into the list quietly.
    bool AdoptDepartment(int32_t id);
    void EndConversationsAtStop();
    // The connection count of the core connection while it is logged in; 0 when it is not.
    uint64_t OnlineCoreSession();
    void UpdateServiceStatus(const std::vector<int32_t>& enabled);
    void Warn(const std::string& text);

    TCustomSetup* setup_;
    TServiceHostConfig& service_;
    TServiceControl* control_;
    std::map<int32_t, TSyncOutcome> outcomes_;
    std::map<int32_t, std::unique_ptr<TSyncConversation>> conversations_;
    // The system whose conversation a "Config" waits to end: no new one is
    // started for it meanwhile.
    std::optional<int32_t> configWaitId_;
    std::deque<TDelivery> pending_;
    std::deque<TDelivery> inFlight_;  // records handed over, not yet confirmed
    uint64_t deliverySerial_ = 0;
    // Object-list lock:
    std::map<int32_t, std::shared_ptr<TSyncCarry>> carries_;
    struct TCoreForm {
        bool Department = false;
        std::string Form;
    };
    std::map<int32_t, TCoreForm> coreForms_;  // departments and sync systems of the last login's list
    std::map<int32_t, TJournalEntry> journal_;
    uint64_t journalSerial_ = 0;
    uint64_t loginCount_ = 0;
    struct TBefore {
        bool Set = false;
        int32_t Id = 0;
        std::string Form;  // without status; empty: the core has no such object
    } before_;  // the action of a change list under way
    // Service thread:
    // TendConversations and DeliverPending in progress: the core client's reply wait runs
    // OnProcessMessages on this thread, which must not walk them again from inside.
    int cycleDepth_ = 0;
    struct TCycleScope {
        int& depth;
        explicit TCycleScope(int& d) : depth(d) { ++depth; }
        ~TCycleScope() { --depth; }
    };
    uint64_t loginSeen_ = 0;      // the login whose statuses went to the core
    uint64_t loginCaughtUp_ = 0;  // the login CatchUpLogin has run for
    bool clientChanges_ = false;  // a client's change list is being applied
    bool again_ = false;          // changes are applied again after a login: no audit rows
    bool quiet_ = false;          // an object is taken in without a word to the core
    std::mutex confirmLock_;  // a leaf
    TServiceCommand* confirming_ = nullptr;  // confirmLock_: the "Keepalive" the service thread waits for
    std::atomic<uint32_t> commandStartTick_{0};
};

// How ApplyClientChanges treats a synchronization client's change list.
struct TClientChanges {
    // Never touched (the service object).
    const TCustomSysObject* Own = nullptr;
    // The sync system the client talks for: the connection fields (Host,
    // Port, Password) of any other existing sync system stay as they are.
    // 0: no system (the service applies its own changes again).
    int32_t SystemId = 0;
    std::function<void(const std::string&)> Warn;
    // Asked before each action; false: stop, the rest stays in the buffer.
    std::function<bool()> GoOn;
    // An object the list lacks that a change names: put it into the list
    // when it is known elsewhere (true when it did).
    std::function<bool(int32_t id)> Adopt;
    // Told just before an action of object id is applied (found: the list's
    // object of that id, or null).
    std::function<void(int32_t id, TCustomSysObject* found)> Before;
    // Asked about the error an action met: true when the action is to be
    // tried again later (its database write met a lost attachment). The
    // apply then stops as for GoOn, at that action.
    std::function<bool(const std::exception&)> Retry;
};

// Applies the list actions a synchronization client returned to list:
// departments (owner 0, "Department") and sync systems (owner 3, "System")
// that are new or already of that class; never the own object. Refused
// actions are reported through Warn and skipped; an unknown action byte or a
// broken form ends the apply with an error (the buffer is emptied). True
// when every action was applied or skipped (the buffer is emptied); false
// when GoOn or Retry stopped it (the buffer is positioned at the first
// action left).
bool ApplyClientChanges(TSysObjectList& list, TBufferProtocol& buffer, const TClientChanges& how);
// The ids of the list's enabled sync systems, and of those that are due
// and may connect now, in list order (under the list lock). Only the
// systems entered in index are looked at: every sync system of the list
// must be entered there.
void ScanSyncSystems(TSysObjectList& list, const TSyncSystemIndex& index, std::vector<int32_t>& enabled,
                     std::vector<int32_t>& due);
// A colour Variant as a 32-bit value; false for what is no whole number in range.
bool SyncColorValue(const Variant& value, int32_t& out);
// [Int32 n][n x (Int32 id, Int32 colour)] of the list's sync systems that
// have a colour, in list order; odd colours are reported and left out. The
// position ends just after the count. Gives n.
int32_t WriteSyncColorTable(TSysObjectList* list, TBufferProtocol& buffer,
                            const std::function<void(const std::string&)>& warn);
// An object's binary form without its status section (what a change sets).
std::string FormWithoutStatus(std::string_view form);

// The program's entry: the service host with the settings menu and the service body.
int VorSyncMain(int argc, char** argv);

}  // namespace vorlak
