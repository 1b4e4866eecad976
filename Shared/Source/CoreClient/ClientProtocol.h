// Frames of the core connection after the login: the commands and events the
// service sends (built by a TServiceCommander), the replies the core gives,
// and the batches of commands and events the core pushes.
//
// Frames from the service:
//   command:  String name, Byte 0, Byte sequence (1..255, 0 skipped), Int32 length, parameters
//   forward:  String "FFCommand", Byte 0, Byte sequence, Int32 length, Byte target, String name, parameters
//   event:    String name, Byte 1, Int32 length, data
// Frames from the core (two header bytes, then):
//   0, 2      batch: Int32 count, items [Boolean IsCommand][command or event item]
//   seq, 0    reply without data
//   seq, 1    reply: Int32 length, data
//   seq, 3    error reply: String text
//
// Everything a peer sends is checked against limits before anything is
// allocated for it; ScanCoreFrame tells whether a whole frame is buffered
// without reading it, so no read ever waits in the middle of a frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Foundation/BaseProtocol.h"
#include "Foundation/TcpConnection.h"
#include "Foundation/Utilities.h"

namespace vorlak {

// ---- exceptions ----------------------------------------------------------------
// The core answered a command with an error reply; the message is the core's text.
class EVorReplyError : public Exception { using Exception::Exception; };
// No reply within the command's time limit (empty message).
class EVorCommandTimeout : public EVorReplyError {
public:
    EVorCommandTimeout() : EVorReplyError(std::string()) {}
};
// The core asked the service to disconnect; the message is its reason.
class ECoreDisconnectError : public Exception { using Exception::Exception; };
// The silent abort: the operation ended without anything to show or log
// (a command whose connection ended while it waited, a refused connect step).
class ESilentAbort : public Exception {
public:
    ESilentAbort() : Exception("Operation aborted") {}
    explicit ESilentAbort(const std::string& message) : Exception(message) {}
};
// The core sent a frame that breaks the protocol (a negative or oversized
// length, a frame that stopped arriving half-way). It ends the connection
// like a network failure, and the normal reconnect follows.
class ECoreProtocolError : public ETcpError { using ETcpError::ETcpError; };
// A socket error while polling, carrying its number and the service's text for it.
class ECoreSocketError : public ETcpError {
public:
    ECoreSocketError(int32_t code, const std::string& message) : ETcpError(message), code_(code) {}
    int32_t LastError() const { return code_; }
private:
    int32_t code_;
};

// The class name of an exception without its namespace ("EVorReplyError").
std::string ExceptionClassName(const std::exception& e);

// ---- incoming records ----------------------------------------------------------
// A command the core pushed. Session is the connection it arrived on.
struct TVorCommand {
    uint8_t Sender = 0;
    int64_t UserId = 0;
    std::string Name;
    TBufferProtocol Params{32};
    TBufferProtocol Reply{32};
    uint64_t Session = 0;
};
using pVorCommand = TVorCommand*;

// An event the core pushed.
struct TVorEvent {
    uint8_t Sender = 0;
    std::string Name;
    TBufferProtocol Data{32};
    bool Handled = true;
    uint32_t Received = 0;
};
using pVorEvent = TVorEvent*;

using TVorCommandEvent = std::function<void(pVorCommand command)>;
using TVorEventEvent = std::function<void(pVorEvent event)>;
// Non-zero: the command's user id goes into the database session while its handlers run.
using TVorCommandInfo = uint8_t;

struct TCommandHandler {
    std::string Name;
    TVorCommandEvent Handler;
    uint64_t Key = 0;  // identifies the handler for the duplicate test (0: never a duplicate)
};
struct TEventHandler {
    std::string Name;
    uint8_t Sender = 0;
    TVorEventEvent Handler;
    uint64_t Key = 0;
};

// ---- frame scanning and parsing ------------------------------------------------
// Limits on what the core may announce.
struct TFrameLimits {
    int32_t MaxFrame = 64 * 1024 * 1024;  // bytes of one whole frame
    int32_t MaxItems = 1 << 20;           // items of one batch
};

enum class TScanResult { NeedMore, Complete, Malformed };

struct TFrameScan {
    TScanResult Result = TScanResult::NeedMore;
    uint8_t Id = 0;
    uint8_t Kind = 0;
    size_t Size = 0;         // Complete: bytes of the frame
    size_t Needed = 0;       // NeedMore: at least this many bytes must be buffered
    bool DiscardAll = false; // Complete: a kind with no known layout, everything buffered goes
    std::string Error;       // Malformed: why
};

// Looks at the bytes from the start of a frame and tells whether a whole
// frame is there. Never allocates for a length it reads.
TFrameScan ScanCoreFrame(std::string_view bytes, const TFrameLimits& limits = TFrameLimits());

// The items of a complete batch frame (bytes from its header on), appended in order.
void ParseBatch(std::string_view frame, uint64_t session, uint32_t receivedTick,
                std::vector<std::unique_ptr<TVorCommand>>& commands,
                std::vector<std::unique_ptr<TVorEvent>>& events);

// The core's answer to the login frame, read from the connection (or, in
// tests, from a buffer). A configuration text longer than maxConfig is refused.
struct TLoginReply {
    bool Accepted = false;
    std::string Message;  // the refusal text
    std::string Config;   // the configuration text of an accepted login
};
TLoginReply ReadLoginReply(TBaseProtocol& protocol, int32_t maxConfig);

// The login frame: Byte service number, String protocol version, String password.
std::string BuildLoginFrame(uint8_t serviceId, const std::string& version, const std::string& password);

// ---- outgoing objects -------------------------------------------------------------
class TCoreConnection;

// A frame being built; commands and events share one queue.
class TServiceBaseAction : public TBufferProtocol {
public:
    TServiceBaseAction() : TBufferProtocol(32) {}
    virtual ~TServiceBaseAction() = default;
    virtual bool IsCommand() const = 0;
    // Connection the item was queued for (set when it is queued).
    uint64_t Session = 0;
    // Non-zero: the item belongs to that connection and is refused on any other.
    uint64_t RequiredSession = 0;
    int32_t LengthMark = 0;
    // The Int32 at LengthMark <- bytes written after it.
    void PatchLength();
};

class TServiceCommand;
class TServiceEvent;

// Finishes a command when its holder lets go of it (errors are swallowed;
// call TServiceCommand::Finish to see them).
struct TCommandFinisher {
    void operator()(TServiceCommand* command) const noexcept;
};
using TCommandPtr = std::unique_ptr<TServiceCommand, TCommandFinisher>;
using TEventPtr = std::unique_ptr<TServiceEvent>;

class TServiceCommand : public TServiceBaseAction {
public:
    bool IsCommand() const override { return true; }

    uint8_t Id = 0;
    TBufferProtocol* Reply = nullptr;
    bool OwnsReply = false;
    std::atomic<bool> Done{false};
    std::atomic<bool> Awaiting{false};
    std::atomic<bool> TimedOut{false};
    std::atomic<uint8_t> ReplyKind{0};
    std::string ErrorText;  // written before Done is set
    std::atomic<uint32_t> StartTick{0};
    uint32_t Timeout = 0;  // ms, 0 = none; counted from the moment the frame is written
    std::string Name;

    // Sends the command and waits for its reply; returns the reply buffer
    // (aReply when given, else one the command owns), positioned at 0.
    TBufferProtocol& Execute(TBufferProtocol* aReply = nullptr);
    // Sends a command that was built but never sent, then frees it (and an
    // owned reply). The pointer is empty afterwards.
    static void Finish(TCommandPtr& command);

private:
    friend struct TCommandFinisher;
    static void FinishRaw(TServiceCommand* command, bool raise);
};

class TServiceEvent : public TServiceBaseAction {
public:
    bool IsCommand() const override { return false; }
    // Patches the length and queues the event; the polling thread frees it.
    static void Send(TEventPtr event);
};

// Builds commands and events; each commander counts its own sequence numbers.
class TServiceCommander {
public:
    explicit TServiceCommander(uint8_t forwardTo = 0) : ForwardTo(forwardTo) {}
    // 0: the service's own commands; otherwise forwarded to that service through the core.
    uint8_t ForwardTo;

    TCommandPtr StartCommand(const std::string& name);
    TEventPtr StartEvent(const std::string& name);
    uint8_t LastId() const { return lastId_.load(); }

private:
    uint8_t NextId();
    std::atomic<uint8_t> lastId_{0};
};

// The commander of the service's own commands: created at the first connect,
// freed with the polling thread.
extern std::atomic<TServiceCommander*> CoreClient;

}  // namespace vorlak
