// A simulated synchronization client on a real loopback socket. It listens;
// the synchronization service connects to it. It serves one connection at a
// time (a reconnecting service gets the next one), speaks the opening
// exchange and answers "SyncData", "GetChangeInfo", "Config" and "Quit" by a
// script, records everything the service sends, checks the service's side of
// the protocol (violations), and misbehaves on demand: refusal, silence at
// any step, trickled bytes, a close or reset in the middle of a reply, wrong
// sequence numbers, undefined reply kinds, bad lengths, odd change lists, an
// accept queue that never accepts.
//
// Threads: one serving thread of its own; every public operation may be
// called from any thread (one mutex guards the script and the records).
// The password the service sends is kept for the tests (Connections()) but
// never put into a printed line: OnLine shows only its length.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SyncClientFrames.h"

namespace vorlak::syncpeer {

// How one connection's opening exchange goes.
struct OpeningScript {
    enum Mode {
        Accept,               // version, password, accept (refuse when expectedPassword differs)
        Refuse,               // version, password, answer byte + reason
        SilentBeforeVersion,  // accept the connection and never send the version
        DelayVersion,         // the version after delayMs, then as Accept
        CloseAfterVersion,    // the version, then close
        ResetAfterVersion,    // the version, then reset
        SilentAfterPassword,  // read the password and never answer
        RawAnswer,            // raw bytes instead of the answer, then wait for the service to close
    };
    Mode mode = Accept;
    uint16_t version[3] = {1, 0, 0};
    uint32_t delayMs = 0;
    std::string reason;    // Refuse
    uint8_t answer = 0;    // Refuse: the answer byte (2 is a refusal too)
    std::string raw;       // RawAnswer
    std::optional<std::string> expectedPassword;

    static OpeningScript Refusal(std::string why, uint8_t answerByte = 0) {
        OpeningScript s;
        s.mode = Refuse;
        s.reason = std::move(why);
        s.answer = answerByte;
        return s;
    }
    // A refusal whose reason declares 'length' bytes whatever follows (-1, 0x7FFFFFFF, ...).
    static OpeningScript RefusalDeclaring(int32_t length, std::string follows = "") {
        OpeningScript s;
        s.mode = RawAnswer;
        s.raw = std::string(1, '\0');
        for (int i = 0; i < 4; ++i) s.raw += char(uint8_t(uint32_t(length) >> (8 * i)));
        s.raw += follows;
        return s;
    }
    static OpeningScript Of(Mode m, uint32_t delay = 0) {
        OpeningScript s;
        s.mode = m;
        s.delayMs = delay;
        return s;
    }
};

// How one command is answered.
struct ReplyScript {
    enum Mode {
        Normal,  // kind 1 with the step's data ("Quit": kind 0)
        Error,   // kind 3 with text
        Kind,    // the sequence and a kind byte alone (2, 7, ...)
        Raw,     // raw bytes instead of the reply
        Silent,  // no reply; the connection stays open until the service closes it
        Close,   // close instead of replying
        Reset,   // reset instead of replying
    };
    Mode mode = Normal;
    std::optional<std::string> data;        // Normal: these reply data instead of the step's
    std::optional<int32_t> declaredLength;  // Normal: the kind-1 head declares this length
    std::string text;                       // Error
    uint8_t kind = 0;                       // Kind
    std::string raw;                        // Raw
    std::function<std::string(uint8_t seq)> build;  // when set: the reply bytes for the command's sequence
    std::vector<uint8_t> foreignKinds;      // foreign replies (0, 1, 3) written first, with another sequence
    int seqDelta = 0;                       // the reply's sequence = the command's + seqDelta
    uint32_t delayMs = 0;                   // wait before the reply
    uint32_t trickleMs = 0;                 // > 0: one byte of the reply per trickleMs
    size_t cutAfter = SIZE_MAX;             // write this many bytes of the reply, then end the connection:
    bool resetAfterCut = false;             //   with a reset instead of a close
    size_t holdAfter = SIZE_MAX;            // write this many bytes of the reply, then hold the rest
                                            //   until Release() (or the end of the connection)

    static ReplyScript WithData(std::string bytes) {
        ReplyScript s;
        s.data = std::move(bytes);
        return s;
    }
    static ReplyScript Fail(std::string message) {
        ReplyScript s;
        s.mode = Error;
        s.text = std::move(message);
        return s;
    }
    static ReplyScript OfKind(uint8_t k) {
        ReplyScript s;
        s.mode = Kind;
        s.kind = k;
        return s;
    }
    static ReplyScript Of(Mode m) {
        ReplyScript s;
        s.mode = m;
        return s;
    }
    static ReplyScript Bytes(std::string bytes) {
        ReplyScript s;
        s.mode = Raw;
        s.raw = std::move(bytes);
        return s;
    }
};

struct SyncDataAnswer {
    int32_t errorCount = 0;
    std::string resultText = "OK";
    std::optional<std::string> messages;
};

struct ChangeInfoAnswer {
    uint8_t flag = 1;
    std::string records;  // opaque log-record bytes
    std::string actions;  // list actions, back to back
};

struct CommandRecord {
    int connection = 0;
    uint32_t atMs = 0;  // since Start
    std::string name;
    uint8_t marker = 0;
    uint8_t seq = 0;
    std::string params;
    std::string raw;
};

struct ConnectionRecord {
    int index = 0;            // 1 for the first accepted connection
    uint32_t acceptedMs = 0;  // since Start
    uint32_t endedMs = 0;
    bool ended = false;
    // "eof", "eof-after-quit", "closed-by-peer", "reset-by-peer", "stopped", "malformed", "write-failed"
    std::string end;
    bool versionSent = false;
    bool passwordRead = false;
    std::string password;
    bool answered = false;
    bool accepted = false;
    bool openingDone = false;  // id and configuration text read
    int32_t syncSystemId = 0;
    std::string ini;
    std::vector<CommandRecord> commands;
    bool quitSeen = false;
    std::string leftover;      // bytes of a frame cut short by the end
};

class TSyncClientPeer {
public:
    TSyncClientPeer();
    ~TSyncClientPeer();
    TSyncClientPeer(const TSyncClientPeer&) = delete;
    TSyncClientPeer& operator=(const TSyncClientPeer&) = delete;

    // Listens on 127.0.0.1 (0 = a free port) and serves.
    void Start(uint16_t port = 0);
    // Listens with an accept queue that is full and never served: the
    // listener's one queue slot is taken by a connection of the peer's own,
    // so the service's connect gets no answer (its SYNs are dropped).
    void StartNeverAccepting(uint16_t port = 0);
    void Stop();
    uint16_t Port() const { return port_; }

    // ---- script (any time; taken at the next connection or command) ----
    void SetOpening(OpeningScript s);    // every connection
    void QueueOpening(OpeningScript s);  // the next connection(s) first, in order
    void SetReply(const std::string& command, ReplyScript s);
    void QueueReply(const std::string& command, ReplyScript s);
    void ClearReplies();
    void SetSyncData(SyncDataAnswer a);
    void SetChangeInfo(ChangeInfoAnswer a);    // every "GetChangeInfo"
    void QueueChangeInfo(ChangeInfoAnswer a);  // the next one(s) first
    void SetConfigReply(std::optional<std::string> data);  // nullopt: echo the parameters
    void SetMaxLength(size_t max) { maxLength_ = max; }
    // Lets every reply held by holdAfter go on, now and later.
    void Release();

    // ---- observation ----
    std::vector<ConnectionRecord> Connections();
    std::vector<CommandRecord> Commands(const std::string& name = "");
    std::vector<std::string> Violations();
    int ConnectionCount() const { return connections_; }
    bool WaitFor(const std::function<bool()>& pred, uint32_t timeoutMs = 5000);
    bool WaitForCommands(const std::string& name, size_t count, uint32_t timeoutMs = 5000);
    bool WaitForConnections(int count, uint32_t timeoutMs = 5000);
    // Waits until connection 'index' has ended.
    bool WaitForEnd(int index, uint32_t timeoutMs = 5000);
    // Waits until a reply has been held by holdAfter.
    bool WaitForHeld(uint32_t timeoutMs = 5000);
    // For every connection that ended after "Quit" and was followed by
    // another: ms from the end seen here to the next accept.
    std::vector<uint32_t> GapsAfterQuit();
    uint32_t NowMs() const;  // since Start
    // One line per event, never with the password (the program prints them).
    std::function<void(const std::string&)> OnLine;

private:
    struct Conn;
    void Run();
    void Serve(int fd, int index);
    bool Opening(Conn& c);
    bool CommandLoop(Conn& c);
    bool Answer(Conn& c, const CommandFrame& frame);
    std::string StepData(const CommandFrame& frame);
    bool Fill(Conn& c);
    template <typename P>
    bool TakeFrame(Conn& c, P&& parse);
    bool Idle(Conn& c, uint32_t ms);
    bool HoldUntilEnd(Conn& c, const char* what);
    bool HoldUntilReleased(Conn& c);
    bool Write(Conn& c, const std::string& bytes, const ReplyScript* how = nullptr);
    void EndConnection(Conn& c, const std::string& how, bool abortive);
    void Violation(const std::string& text);
    void Line(const std::string& text);
    template <typename F>
    void Update(int index, F&& change);

    std::thread thread_;
    std::atomic<bool> stop_{false};
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    std::vector<int> held_;
    uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::atomic<size_t> maxLength_{64 * 1024 * 1024};
    int64_t startNs_ = 0;

    std::mutex mutex_;  // everything below
    std::condition_variable changed_;
    OpeningScript opening_;
    std::deque<OpeningScript> openingQueue_;
    std::map<std::string, ReplyScript> replies_;
    std::map<std::string, std::deque<ReplyScript>> replyQueue_;
    SyncDataAnswer syncData_;
    ChangeInfoAnswer changeInfo_;
    std::deque<ChangeInfoAnswer> changeInfoQueue_;
    std::optional<std::string> configReply_;
    std::vector<ConnectionRecord> records_;
    std::vector<std::string> violations_;
    int repliesHeld_ = 0;
    bool released_ = false;
    int lastSeq_ = 0;  // across connections; 0 = none yet
};

}  // namespace vorlak::syncpeer
