#include "CoreFrames.h"

#include "Foundation/BaseProtocol.h"
#include "Foundation/Utilities.h"

namespace vorlak::corepeer {

namespace {

std::string Done(TBufferProtocol& b) { return b.Bytes(); }

// Reads from the bytes received so far; running short means "wait for more".
class Cursor {
public:
    // Reads in place: a frame still arriving is looked at again with every
    // read from the socket, so nothing is copied before it is whole.
    Cursor(std::string_view bytes, size_t maxLength) : buf_(bytes), max_(maxLength) {}
    bool Has(int64_t n) const { return n >= 0 && uint64_t(buf_.size() - pos_) >= uint64_t(n); }
    // Each returns false when more bytes are needed; sets malformed on a bad length.
    bool Byte(uint8_t& v) {
        if (!Has(1)) return false;
        v = uint8_t(buf_[pos_++]);
        return true;
    }
    bool Int32(int32_t& v) {
        if (!Has(4)) return false;
        v = int32_t(uint32_t(LittleEndian(4)));
        return true;
    }
    bool Int64(int64_t& v) {
        if (!Has(8)) return false;
        v = int64_t(LittleEndian(8));
        return true;
    }
    bool Block(std::string& out, const char* what) {
        int32_t n;
        if (!Int32(n)) return false;
        if (n < 0 || size_t(n) > max_) {
            malformed = Format("%s length %d out of range", what, int(n));
            return false;
        }
        if (!Has(n)) return false;
        out.assign(buf_.substr(pos_, size_t(n)));
        pos_ += size_t(n);
        return true;
    }
    size_t Position() const { return pos_; }
    bool AtEnd() const { return pos_ == buf_.size(); }
    std::string malformed;

private:
    uint64_t LittleEndian(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(buf_[pos_ + size_t(i)])) << (8 * i);
        pos_ += size_t(bytes);
        return v;
    }
    std::string_view buf_;
    size_t pos_ = 0;
    size_t max_;
};

ParseResult Outcome(const Cursor& c) { return c.malformed.empty() ? ParseResult::NeedMore : ParseResult::Malformed; }

}  // namespace

std::string EncodeLoginAccept(std::string_view ini) {
    TBufferProtocol b;
    b.WriteBoolean(true);
    b.WriteInteger(int32_t(ini.size()));
    b.WriteBytes(ini);
    return Done(b);
}

std::string EncodeLoginRefuse(std::string_view message) {
    TBufferProtocol b;
    b.WriteBoolean(false);
    b.WriteString(message);
    return Done(b);
}

std::string EncodeLogin(const LoginRequest& login) {
    TBufferProtocol b;
    b.WriteByte(login.serviceId);
    b.WriteString(login.version);
    b.WriteString(login.password);
    return Done(b);
}

std::string EncodeReplyNone(uint8_t seq) {
    TBufferProtocol b;
    b.WriteByte(seq);
    b.WriteByte(kReplyNone);
    return Done(b);
}

std::string EncodeReplyData(uint8_t seq, std::string_view data) {
    TBufferProtocol b;
    b.WriteByte(seq);
    b.WriteByte(kReplyData);
    b.WriteInteger(int32_t(data.size()));
    b.WriteBytes(data);
    return Done(b);
}

std::string EncodeReplyError(uint8_t seq, std::string_view text) {
    TBufferProtocol b;
    b.WriteByte(seq);
    b.WriteByte(kReplyError);
    b.WriteString(text);
    return Done(b);
}

std::string EncodeBatch(const std::vector<PushItem>& items) {
    TBufferProtocol b;
    b.WriteByte(0);
    b.WriteByte(kReplyBatch);
    b.WriteInteger(int32_t(items.size()));
    for (const auto& item : items) {
        b.WriteBoolean(item.isCommand);
        b.WriteByte(item.sender);
        if (item.isCommand) b.WriteInt64(item.userId);
        b.WriteString(item.name);
        b.WriteInteger(int32_t(item.data.size()));
        b.WriteBytes(item.data);
    }
    return Done(b);
}

PushItem MakeCoreQuit(std::string_view reason, bool flag, uint8_t sender) {
    TBufferProtocol data;
    data.WriteString(reason);
    data.WriteBoolean(flag);
    PushItem item;
    item.isCommand = false;
    item.sender = sender;
    item.name = "CoreQuit";
    item.data = data.Bytes();
    return item;
}

std::string EncodeCommand(std::string_view name, uint8_t seq, std::string_view params) {
    TBufferProtocol b;
    b.WriteString(name);
    b.WriteByte(kFrameCommand);
    b.WriteByte(seq);
    b.WriteInteger(int32_t(params.size()));
    b.WriteBytes(params);
    return Done(b);
}

std::string EncodeForwarded(uint8_t target, std::string_view name, uint8_t seq, std::string_view params) {
    TBufferProtocol inner;
    inner.WriteByte(target);
    inner.WriteString(name);
    inner.WriteBytes(params);
    return EncodeCommand("FFCommand", seq, inner.View());
}

std::string EncodeEvent(std::string_view name, std::string_view data) {
    TBufferProtocol b;
    b.WriteString(name);
    b.WriteByte(kFrameEvent);
    b.WriteInteger(int32_t(data.size()));
    b.WriteBytes(data);
    return Done(b);
}

ParseResult ParseLogin(std::string_view bytes, LoginRequest& out, size_t& consumed, std::string& error,
                       size_t maxLength) {
    Cursor c(bytes, maxLength);
    LoginRequest login;
    if (!c.Byte(login.serviceId) || !c.Block(login.version, "version") || !c.Block(login.password, "password")) {
        error = c.malformed;
        return Outcome(c);
    }
    out = std::move(login);
    consumed = c.Position();
    return ParseResult::Frame;
}

ParseResult ParseServiceFrame(std::string_view bytes, ServiceFrame& out, size_t& consumed, std::string& error,
                              size_t maxLength) {
    Cursor c(bytes, maxLength);
    ServiceFrame f;
    uint8_t kind = 0;
    if (!c.Block(f.name, "name") || !c.Byte(kind)) {
        error = c.malformed;
        return Outcome(c);
    }
    if (f.name.empty()) {
        error = "empty frame name";
        return ParseResult::Malformed;
    }
    if (kind == kFrameCommand) {
        f.isCommand = true;
        if (!c.Byte(f.seq) || !c.Block(f.payload, "parameter")) {
            error = c.malformed;
            return Outcome(c);
        }
        if (f.seq == 0) {
            error = "command with sequence number 0";
            return ParseResult::Malformed;
        }
        if (f.name == "FFCommand") {
            Cursor inner(f.payload, maxLength);
            if (!inner.Byte(f.target) || !inner.Block(f.realName, "forwarded name")) {
                error = "FFCommand without target and name";
                return ParseResult::Malformed;
            }
            f.forwarded = true;
            f.realParams = f.payload.substr(inner.Position());
        }
    } else if (kind == kFrameEvent) {
        if (!c.Block(f.payload, "data")) {
            error = c.malformed;
            return Outcome(c);
        }
    } else {
        error = Format("frame kind %d", int(kind));
        return ParseResult::Malformed;
    }
    consumed = c.Position();
    f.raw = std::string(bytes.substr(0, consumed));
    out = std::move(f);
    return ParseResult::Frame;
}

bool ParseReturnCommand(std::string_view payload, CommandResult& out, std::string& error) {
    Cursor c(payload, payload.size());
    CommandResult r;
    if (!c.Byte(r.kind)) {
        error = "empty ReturnCommand";
        return false;
    }
    bool ok = true;
    if (r.kind == kReplyData) ok = c.Block(r.data, "result");
    else if (r.kind == kReplyError) ok = c.Block(r.error, "error text");
    else if (r.kind != kReplyNone) {
        error = Format("ReturnCommand kind %d", int(r.kind));
        return false;
    }
    if (!ok || !c.AtEnd()) {
        error = c.malformed.empty() ? "ReturnCommand length does not match" : c.malformed;
        return false;
    }
    out = std::move(r);
    return true;
}

bool ParseRegisterForEvents(std::string_view payload, std::vector<std::pair<uint8_t, std::string>>& out,
                            std::string& error) {
    Cursor c(payload, payload.size());
    std::vector<std::pair<uint8_t, std::string>> pairs;
    while (!c.AtEnd()) {
        uint8_t sender;
        std::string name;
        if (!c.Byte(sender) || !c.Block(name, "event name")) {
            error = "RegisterForEvents pair cut short";
            return false;
        }
        pairs.emplace_back(sender, std::move(name));
    }
    out = std::move(pairs);
    return true;
}

bool ParseCoreQuit(std::string_view data, std::string& reason, bool& flag) {
    Cursor c(data, data.size());
    uint8_t b;
    if (!c.Block(reason, "reason") || !c.Byte(b)) return false;
    flag = b == 1;
    return true;
}

std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ' ';
        out += digits[uint8_t(bytes[i]) >> 4];
        out += digits[uint8_t(bytes[i]) & 15];
    }
    return out;
}

// The list the core hands at login: one add action with a plain service object
// for the service that logs in. Written field by field from the object's binary form.
std::string CoreServiceObjectList(int32_t id) {
    TBufferProtocol b(64);
    b.WriteInteger(1);   // count
    b.WriteByte(4);      // add
    b.WriteInteger(id);  // Id
    int32_t rest = b.BeginLength();
    b.WriteString("Service " + std::to_string(id));
    b.WriteString("Service");  // TypeName
    b.WriteByte(uint8_t(id));  // owner: the service itself
    b.WriteBoolean(true);      // Enabled
    b.WriteBoolean(false);     // ExtraFlag
    b.WriteWord(1);            // Description: Null
    b.WriteByte(1);            // ExtraByte1
    b.WriteByte(4);            // ExtraByte2
    b.WriteString("");         // DisplayTypeName
    int32_t config = b.BeginLength();
    b.WriteWord(0);      // version major
    b.WriteWord(0);      // version minor
    b.WriteDouble(0);    // build date
    b.WriteString("");   // info text
    b.WriteDouble(0);    // info time
    b.WriteInteger(0);   // service configuration: none
    b.EndLength(config);
    int32_t status = b.BeginLength();
    b.WriteBoolean(false);  // online
    b.WriteByte(1);         // not connected
    b.WriteString("");
    b.WriteString("");
    b.EndLength(status);
    b.EndLength(rest);
    return b.Bytes();
}

}  // namespace vorlak::corepeer
