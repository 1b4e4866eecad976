/*
 * Handles the byte format between a service and the core service. ScanCoreFrame checks whether the
 * bytes received so far contain one whole frame, only stepping over fields and checking them
 * against limits, and reports its size or the total byte count it needs; ParseBatch then decodes a
 * scanned batch into commands and events. Outgoing commands and events are built as a header with
 * a 4-byte length placeholder that PatchLength fills in just before sending. Everything goes
 * through the connection stored in CorePollingThread, and TServiceCommand::Execute blocks until
 * its reply has arrived or the wait has ended.
 */
#include "CoreClient/ClientProtocol.h"

#include <cstring>

#include "CoreClient/uCoreConnection.h"
#include "Foundation/CodePage.h"
#include "Foundation/Debug.h"

namespace vorlak {

std::atomic<TServiceCommander*> CoreClient{nullptr};

// ---- scanning ------------------------------------------------------------------------

namespace {

// A cursor over the bytes of a frame that is still arriving.
struct TScanCursor {
    std::string_view bytes;
    size_t pos = 0;
    bool short_ = false;   // ran out of bytes
    size_t needed = 0;     // bytes wanted when it ran out
    bool Have(size_t n) {
        // pos never passes the end, so the subtraction cannot wrap; needed is the total length
        // wanted, e.g. 6 when 4 bytes are read at position 2.
        if (bytes.size() - pos < n) {
            short_ = true;
            needed = pos + n;
            return false;
        }
        return true;
    }
    bool Skip(size_t n) {
        if (!Have(n)) return false;
        pos += n;
        return true;
    }
    bool Int32(int32_t& v) {
        if (!Have(4)) return false;
        // Little-endian: the bytes 01 00 00 00 give 1.
        uint32_t u = uint32_t(uint8_t(bytes[pos])) | uint32_t(uint8_t(bytes[pos + 1])) << 8 |
                     uint32_t(uint8_t(bytes[pos + 2])) << 16 | uint32_t(uint8_t(bytes[pos + 3])) << 24;
        v = int32_t(u);
        pos += 4;
        return true;
    }
    bool Byte(uint8_t& v) {
        if (!Have(1)) return false;
        v = uint8_t(bytes[pos++]);
        return true;
    }
};

enum class TStep { Ok, Short, Bad };

// An Int32 length and that many bytes; a negative length counts as none for
// strings (the reader takes <= 0 as empty) but is refused for data blocks.
TStep SkipCounted(TScanCursor& c, const TFrameLimits& limits, bool allowNegative, std::string& error,
                  const char* what) {
    int32_t n;
    if (!c.Int32(n)) return TStep::Short;
    if (n < 0) {
        if (allowNegative) return TStep::Ok;
        error = Format("Negative %s length (%d) from core service", what, n);
        return TStep::Bad;
    }
    // Both the length and the end it would reach are capped, so an oversized length is refused at
    // once instead of waiting for its bytes; with MaxFrame 1000, position 10 and length 995, the
    // end 1005 is refused.
    if (n > limits.MaxFrame || c.pos + size_t(n) > size_t(limits.MaxFrame)) {
        error = Format("Oversized %s length (%d) from core service", what, n);
        return TStep::Bad;
    }
    return c.Skip(size_t(n)) ? TStep::Ok : TStep::Short;
}

}  // namespace

TFrameScan ScanCoreFrame(std::string_view bytes, const TFrameLimits& limits) {
    TFrameScan r;
    TScanCursor c{bytes};
    auto shortOf = [&](TFrameScan& s) {
        s.Result = TScanResult::NeedMore;
        s.Needed = c.needed;
        return s;
    };
    auto bad = [&](TFrameScan& s, std::string error) {
        s.Result = TScanResult::Malformed;
        s.Error = std::move(error);
        return s;
    };
    // Asking for both header bytes first makes an empty buffer report a need of 2 rather than 1.
    if (!c.Have(2) || !c.Byte(r.Id) || !c.Byte(r.Kind)) return shortOf(r);
    std::string error;
    TStep st = TStep::Ok;
    // Only Id 0 with Kind 2 is a batch; Kind 2 with any other Id falls to the last branch.
    if (r.Id == 0 && r.Kind == 2) {
        int32_t count;
        if (!c.Int32(count)) return shortOf(r);
        if (count < 0 || count > limits.MaxItems) return bad(r, Format("Invalid batch item count (%d) from core service", count));
        for (int32_t i = 0; i < count; ++i) {
            uint8_t isCommand, sender;
            if (!c.Byte(isCommand) || !c.Byte(sender)) return shortOf(r);
            // Command items carry an 8-byte user id, which ParseBatch reads with ReadInt64.
            if (isCommand == 1 && !c.Skip(8)) return shortOf(r);  // user id
            st = SkipCounted(c, limits, true, error, "name");
            if (st == TStep::Ok) st = SkipCounted(c, limits, false, error, "data");
            if (st == TStep::Short) return shortOf(r);
            if (st == TStep::Bad) return bad(r, error);
            // The size is checked after each item, so a batch of many small items is stopped once
            // it passes MaxFrame.
            if (c.pos > size_t(limits.MaxFrame)) return bad(r, "Oversized batch from core service");
        }
    } else if (r.Kind == 0) {
        // header only
    } else if (r.Kind == 1) {
        st = SkipCounted(c, limits, false, error, "reply");
    } else if (r.Kind == 3) {
        st = SkipCounted(c, limits, true, error, "error text");
    } else {
        // An unknown kind is reported complete after its 2 header bytes, with DiscardAll set for
        // the caller.
        r.DiscardAll = true;
    }
    if (st == TStep::Short) return shortOf(r);
    if (st == TStep::Bad) return bad(r, error);
    r.Result = TScanResult::Complete;
    // Size is the frame's length; any bytes after it belong to the next frame.
    r.Size = c.pos;
    return r;
}

// Expects a frame that ScanCoreFrame found complete and of batch form, so it skips the Id and Kind
// bytes and reads without further bounds checks. Each data block is rewound to position 0 for its
// reader.
void ParseBatch(std::string_view frame, uint64_t session, uint32_t receivedTick,
                std::vector<std::unique_ptr<TVorCommand>>& commands,
                std::vector<std::unique_ptr<TVorEvent>>& events) {
    TBufferProtocol b(frame);
    b.ReadByte();
    b.ReadByte();
    int32_t count = b.ReadInteger();
    for (int32_t i = 0; i < count; ++i) {
        if (b.ReadBoolean()) {
            auto cmd = std::make_unique<TVorCommand>();
            cmd->Sender = b.ReadByte();
            cmd->UserId = b.ReadInt64();
            cmd->Name = b.ReadString();
            cmd->Params.Clear();
            b.ReadBufferAppend(cmd->Params);
            cmd->Params.SetPosition(0);
            cmd->Session = session;
            commands.push_back(std::move(cmd));
        } else {
            auto ev = std::make_unique<TVorEvent>();
            ev->Sender = b.ReadByte();
            ev->Name = b.ReadString();
            b.ReadBufferAppend(ev->Data);
            ev->Data.SetPosition(0);
            ev->Received = receivedTick;
            events.push_back(std::move(ev));
        }
    }
}

TLoginReply ReadLoginReply(TBaseProtocol& protocol, int32_t maxConfig) {
    TLoginReply r;
    r.Accepted = protocol.ReadBoolean();
    if (!r.Accepted) {
        r.Message = protocol.ReadString();
        return r;
    }
    int32_t size = protocol.ReadInteger();
    // A size of zero or below gives an empty configuration.
    if (size > maxConfig) throw ECoreProtocolError(Format("Oversized configuration text (%d) from core service", size));
    if (size > 0) r.Config = protocol.ReadBytes(size);
    return r;
}

std::string BuildLoginFrame(uint8_t serviceId, const std::string& version, const std::string& password) {
    TBufferProtocol b(64);
    b.WriteByte(serviceId);
    b.WriteString(version);
    b.WriteString(password);
    return b.Bytes();
}

// ---- outgoing ------------------------------------------------------------------------

void TServiceBaseAction::PatchLength() {
    // The stored length counts the bytes after the 4-byte field: a mark at 10 with position 30
    // stores 16.
    PatchInteger(Position() - LengthMark - 4, LengthMark);
}

// The compare-and-swap loop gives concurrent callers distinct ids; 255 wraps to 1, so 0 is never
// handed out.
uint8_t TServiceCommander::NextId() {
    uint8_t cur = lastId_.load();
    uint8_t next;
    do {
        next = uint8_t(cur + 1);
        if (next == 0) next = 1;
    } while (!lastId_.compare_exchange_weak(cur, next));
    return next;
}

TCommandPtr TServiceCommander::StartCommand(const std::string& name) {
    TCoreConnection* conn = CorePollingThread.load();
    if (!conn) throw EBugCheckError("TClientProtocol.StartCommand: CorePollingThread not assigned!");
    // Keepalive commands skip the start and end hooks (see FinishRaw).
    if (name != "Keepalive" && conn->OnCommandStart) conn->OnCommandStart(name);
    TCommandPtr cmd(new TServiceCommand());
    cmd->Id = NextId();
    cmd->Name = name;
    // A forwarded command goes out as "FFCommand", with the target byte and the real name written
    // after the length field, inside the counted body.
    cmd->WriteString(ForwardTo != 0 ? std::string("FFCommand") : name);
    // Byte 0 marks a command where StartEvent writes 1, followed by the id that pairs the reply
    // with this command.
    cmd->WriteByte(0);
    cmd->WriteByte(cmd->Id);
    cmd->LengthMark = cmd->Position();
    cmd->WriteInteger(0);
    if (ForwardTo != 0) {
        cmd->WriteByte(ForwardTo);
        cmd->WriteString(name);
    }
    return cmd;
}

TEventPtr TServiceCommander::StartEvent(const std::string& name) {
    if (!CorePollingThread.load()) throw EBugCheckError("TClientProtocol.StartCommand: CorePollingThread not assigned!");
    TEventPtr ev(new TServiceEvent());
    ev->WriteString(name);
    ev->WriteByte(1);
    ev->LengthMark = ev->Position();
    ev->WriteInteger(0);
    return ev;
}

// The reply buffer is the caller's when one is passed; otherwise one owned buffer is created once
// and reused by later calls. AwaitReply blocks, and a wait that ends still awaiting, or timed out
// with no Timeout set, ends in a silent abort.
TBufferProtocol& TServiceCommand::Execute(TBufferProtocol* aReply) {
    PatchLength();
    if (aReply) {
        Reply = aReply;
        OwnsReply = false;
    } else if (!Reply) {
        Reply = new TBufferProtocol(32);
        OwnsReply = true;
    }
    Awaiting = true;
    StartTick = GetTickCount();
    TCoreConnection* conn = CorePollingThread.load();
    if (!conn) {
        // Awaiting is cleared before throwing so that FinishRaw does not treat the command as
        // still in flight.
        Awaiting = false;
        throw EDisplayError(Ansi("Neprisijungta!"));
    }
    conn->Enqueue(this);
    conn->AwaitReply(this);
    if (Timeout > 0 && TimedOut.load()) throw EVorCommandTimeout();
    if (Awaiting.load() || TimedOut.load()) throw ESilentAbort();
    switch (ReplyKind.load()) {
        case 0:
        case 1:
            Reply->SetPosition(0);
            return *Reply;
        case 3:
            throw EVorReplyError(ErrorText);
        case 2:
            throw EBugCheckError("Unexpected protocol reply (2)!");
        default:
            throw EBugCheckError("Unexpected protocol reply!");
    }
}

// Sends a built command that has not been sent yet, then always frees an owned reply, runs the end
// hook, dequeues an unfinished command and deletes it. The first error is kept until cleanup ends
// and is rethrown only when raise is set.
void TServiceCommand::FinishRaw(TServiceCommand* command, bool raise) {
    if (!command) return;
    std::exception_ptr error;
    if (command->GetSize() > 0 && !command->Done.load() && !command->Awaiting.load() && !command->TimedOut.load()) {
        try {
            command->Execute();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (command->OwnsReply) {
        delete command->Reply;
        command->Reply = nullptr;
        command->OwnsReply = false;
    }
    TCoreConnection* conn = CorePollingThread.load();
    if (command->Name != "Keepalive" && conn && conn->OnCommandEnd) {
        try {
            conn->OnCommandEnd();
        } catch (...) {
            if (!error) error = std::current_exception();
        }
    }
    if (!command->Done.load() && conn) conn->Dequeue(command);
    delete command;
    if (error && raise) std::rethrow_exception(error);
}

void TServiceCommand::Finish(TCommandPtr& command) {
    // Ownership is released before FinishRaw deletes the command.
    FinishRaw(command.release(), true);
}

// Used where exceptions cannot pass, so errors from sending and from the end hook are dropped.
void TCommandFinisher::operator()(TServiceCommand* command) const noexcept {
    try {
        TServiceCommand::FinishRaw(command, false);
    } catch (...) {
    }
}

void TServiceEvent::Send(TEventPtr event) {
    if (!event) return;
    event->PatchLength();
    TCoreConnection* conn = CorePollingThread.load();
    if (!conn) throw EDisplayError(Ansi("Neprisijungta!"));
    // The event goes onto the connection's queue with no reply awaited, and the queue takes
    // ownership of it.
    conn->Enqueue(event.release());
}

}  // namespace vorlak
