/*
 * Builds and parses the binary frames of a sync peer, low byte first, with each text sent as a
 * signed 32-bit length and then its bytes. The Encode functions append fields to a new string, and
 * the reply encoders share the two-byte sequence-and-kind head from EncodeReplyKind. The Parse
 * functions run a Scan over the bytes received so far. A short buffer gives NeedMore, and a length
 * out of range gives Malformed with its reason in error; outputs and consumed are set only on
 * Done, so a caller can drop that prefix or wait for more.
 */
#include "SyncClientFrames.h"

namespace vorlak::syncpeer {

namespace {

// Little-endian appends.
void PutInt(std::string& out, uint64_t v, int bytes) {
    // Example: v 0x0102 with bytes 2 appends 0x02 then 0x01; bits above 8*bytes are dropped.
    for (int i = 0; i < bytes; ++i) out += char(uint8_t(v >> (8 * i)));
}
// A negative value passes through uint32_t, so -1 is written as FF FF FF FF.
void PutInt32(std::string& out, int32_t v) { PutInt(out, uint32_t(v), 4); }
void PutString(std::string& out, std::string_view s) {
    PutInt32(out, int32_t(s.size()));
    out.append(s);
}

// Reads from the start of what has arrived; running short means "wait".
class Scan {
public:
    Scan(std::string_view b, size_t max) : b_(b), max_(max) {}
    bool Byte(uint8_t& v) {
        // The subtraction cannot wrap, because pos_ only moves forward after a check like this
        // one.
        if (b_.size() - pos_ < 1) return false;
        v = uint8_t(b_[pos_++]);
        return true;
    }
    bool Int32(int32_t& v) {
        if (b_.size() - pos_ < 4) return false;
        uint32_t r = 0;
        for (int i = 0; i < 4; ++i) r |= uint32_t(uint8_t(b_[pos_ + i])) << (8 * i);
        pos_ += 4;
        v = int32_t(r);
        return true;
    }
    // A counted block; sets bad when the count is negative or above the limit.
    bool Counted(std::string& out, const char* what) {
        int32_t n;
        if (!Int32(n)) return false;
        // The count is checked before the body arrives, so a huge length is refused at once rather
        // than waiting for bytes that would then be refused anyway.
        if (n < 0 || size_t(n) > max_) {
            bad = std::string(what) + " length " + std::to_string(n) + " out of range";
            return false;
        }
        if (b_.size() - pos_ < size_t(n)) return false;
        out.assign(b_.substr(pos_, size_t(n)));
        pos_ += size_t(n);
        return true;
    }
    size_t Used() const { return pos_; }
    // An empty bad means the bytes simply ran out, so the frame may still complete.
    Parse Short() const { return bad.empty() ? Parse::NeedMore : Parse::Malformed; }
    std::string bad;

private:
    std::string_view b_;
    size_t max_;
    size_t pos_ = 0;
};

}  // namespace

std::string EncodeVersion(uint16_t major, uint16_t minor, uint16_t build) {
    std::string out;
    PutInt(out, major, 2);
    PutInt(out, minor, 2);
    PutInt(out, build, 2);
    return out;
}

std::string EncodeAccept() { return std::string(1, '\x01'); }

std::string EncodeRefuse(std::string_view reason, uint8_t answer) {
    std::string out(1, char(answer));
    PutString(out, reason);
    return out;
}

std::string EncodeReplyNone(uint8_t seq) { return EncodeReplyKind(seq, kReplyNone); }

std::string EncodeReplyData(uint8_t seq, std::string_view data) {
    // The head holds the data length, and the data follows it directly.
    std::string out = EncodeReplyDataHead(seq, int32_t(data.size()));
    out.append(data);
    return out;
}

std::string EncodeReplyError(uint8_t seq, std::string_view text) {
    std::string out = EncodeReplyKind(seq, kReplyError);
    PutString(out, text);
    return out;
}

std::string EncodeReplyKind(uint8_t seq, uint8_t kind) {
    std::string out;
    out += char(seq);
    out += char(kind);
    return out;
}

std::string EncodeReplyDataHead(uint8_t seq, int32_t length) {
    std::string out = EncodeReplyKind(seq, kReplyData);
    PutInt32(out, length);
    return out;
}

std::string EncodeSyncDataReply(int32_t errorCount, std::string_view resultText,
                                const std::optional<std::string>& messages) {
    std::string out;
    PutInt32(out, errorCount);
    PutString(out, resultText);
    // Absent messages add no field at all, not even a zero length, so the reader has to know from
    // context whether the field is there.
    if (messages) PutString(out, *messages);
    return out;
}

std::string EncodeChangeInfo(uint8_t flag, std::string_view records, std::string_view actions) {
    std::string out(1, char(flag));
    PutString(out, records);
    PutString(out, actions);
    return out;
}

std::string EncodePassword(std::string_view password) {
    std::string out;
    PutString(out, password);
    return out;
}

std::string EncodeOpeningTail(int32_t syncSystemId, std::string_view ini) {
    std::string out;
    PutInt32(out, syncSystemId);
    PutString(out, ini);
    return out;
}

std::string EncodeCommand(std::string_view name, uint8_t seq, std::string_view params, uint8_t marker) {
    std::string out;
    PutString(out, name);
    // The marker comes before the sequence byte, the same order ParseCommand reads them in.
    out += char(marker);
    out += char(seq);
    PutString(out, params);
    return out;
}

Parse ParsePassword(std::string_view bytes, std::string& password, size_t& consumed, std::string& error,
                    size_t maxLength) {
    Scan s(bytes, maxLength);
    std::string pw;
    if (!s.Counted(pw, "password")) {
        error = s.bad;
        return s.Short();
    }
    password = std::move(pw);
    consumed = s.Used();
    return Parse::Done;
}

Parse ParseOpeningTail(std::string_view bytes, int32_t& syncSystemId, std::string& ini, size_t& consumed,
                       std::string& error, size_t maxLength) {
    Scan s(bytes, maxLength);
    int32_t id;
    std::string text;
    // If the id runs short, Counted is not tried, bad stays empty and the result is NeedMore.
    if (!s.Int32(id) || !s.Counted(text, "configuration text")) {
        error = s.bad;
        return s.Short();
    }
    syncSystemId = id;
    ini = std::move(text);
    consumed = s.Used();
    return Parse::Done;
}

Parse ParseCommand(std::string_view bytes, CommandFrame& out, size_t& consumed, std::string& error,
                   size_t maxLength) {
    Scan s(bytes, maxLength);
    CommandFrame f;
    if (!s.Counted(f.name, "command name") || !s.Byte(f.marker) || !s.Byte(f.seq) ||
        !s.Counted(f.params, "parameter")) {
        error = s.bad;
        return s.Short();
    }
    consumed = s.Used();
    // raw keeps the exact bytes of the whole frame, which is the consumed prefix of the input.
    f.raw.assign(bytes.substr(0, consumed));
    out = std::move(f);
    return Parse::Done;
}

}  // namespace vorlak::syncpeer
