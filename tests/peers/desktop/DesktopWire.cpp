/*
 * Turns the service's bytes into checked values for the simulated desktop client. LineSplitter
 * cuts CR LF lines or raw stream bodies from a buffer, and ParseReplyLine and ReplyAssembler build
 * whole replies from those lines. The Parse and Decode functions read replies and stream bodies
 * into structs through a LeReader. Any deviation from the layout throws ProtocolError, and the
 * received text in the message goes through Printable.
 */
#include "DesktopWire.h"

#include <cstring>

namespace vorlak::desktoppeer {

// Lines {"a","b"} give "a\r\nb"; no lines give an empty string.
std::string Reply::Text() const {
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += "\r\n";
        out += lines[i];
    }
    return out;
}

// Shows at most 80 bytes, writes each byte outside 32..126 as \xHH (a CR as \x0D) and appends
// "..." when the text was cut.
static std::string Printable(std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 80)) {
        if (c >= 32 && c < 127) {
            out += char(c);
        } else {
            static const char* hex = "0123456789ABCDEF";
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (s.size() > 80) out += "...";
    return out;
}

ReplyLine ParseReplyLine(std::string_view line) {
    if (line.size() < 3) throw ProtocolError("reply line too short: \"" + Printable(line) + "\"");
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9')
            throw ProtocolError("reply line without a three-digit code: \"" + Printable(line) + "\"");
    ReplyLine r;
    // The digits were checked above, so "250-abc" gives 2*100+5*10+0 = 250, with more = true and
    // text "abc".
    r.code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    // A bare "250" is a complete line without text, while "250 " has text, an empty one.
    if (line.size() == 3) return r;
    if (line[3] == '-') {
        r.more = true;
    } else if (line[3] != ' ') {
        throw ProtocolError("reply code not followed by '-' or a blank: \"" + Printable(line) + "\"");
    }
    r.hasText = true;
    r.text.assign(line.substr(4));
    return r;
}

// State persists across calls. The first line fixes the code, each "ddd-" line returns nullopt,
// and the first line without '-' closes and returns the reply. "200-Hello", "200-Version 1.0",
// "200 Send ID" yield one Reply with code 200 and three lines.
std::optional<Reply> ReplyAssembler::Add(std::string_view line) {
    ReplyLine r = ParseReplyLine(line);
    if (inReply_ && r.code != current_.code)
        throw ProtocolError("reply code changes from " + std::to_string(current_.code) + " to " +
                            std::to_string(r.code) + " inside one reply");
    if (r.more && !r.hasText) throw ProtocolError("continued reply line without text");
    if (!inReply_) {
        current_ = Reply{};
        current_.code = r.code;
        inReply_ = true;
    }
    if (r.hasText) current_.lines.push_back(std::move(r.text));
    if (r.more) return std::nullopt;
    inReply_ = false;
    return std::move(current_);
}

// Erases the consumed prefix only once it is half the buffer or more, which keeps erases rare: 10
// buffered bytes with start_ = 5 are compacted, with start_ = 4 they are not.
void LineSplitter::Compact() {
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
}

std::optional<std::string> LineSplitter::Next() {
    size_t end = buffer_.size();
    for (size_t i = start_; i < end; ++i) {
        char c = buffer_[i];
        if (c == '\n') throw ProtocolError("line ended by LF without CR");
        if (c == '\r') {
            if (i + 1 >= end) return std::nullopt;  // wait for the LF
            if (buffer_[i + 1] != '\n') throw ProtocolError("CR inside a line");
            std::string line = buffer_.substr(start_, i - start_);
            start_ = i + 2;
            Compact();
            return line;
        }
    }
    // Reached only when no complete line is buffered; all unconsumed bytes count against maxLine_.
    if (end - start_ > maxLine_) throw ProtocolError("line longer than " + std::to_string(maxLine_) + " bytes");
    return std::nullopt;
}

// Takes a stream body raw, without the CR LF checks of Next, and only once all n bytes are
// buffered.
std::optional<std::string> LineSplitter::TakeBytes(size_t n) {
    if (Buffered() < n) return std::nullopt;
    std::string out = buffer_.substr(start_, n);
    start_ += n;
    Compact();
    return out;
}

// ("GetClients", "x") gives "GetClients x\r\n"; empty params add no blank.
std::string EncodeCommand(std::string_view word, std::string_view params, bool lfOnly) {
    std::string out(word);
    if (!params.empty()) {
        out += ' ';
        out += params;
    }
    out += lfOnly ? "\n" : "\r\n";
    return out;
}

// Most significant byte first: 258 becomes 00 00 01 02.
std::string EncodeStreamCount(uint32_t count) {
    std::string out(4, '\0');
    out[0] = char(count >> 24);
    out[1] = char(count >> 16);
    out[2] = char(count >> 8);
    out[3] = char(count);
    return out;
}

uint32_t DecodeStreamCount(std::string_view b) {
    if (b.size() != 4) throw ProtocolError("stream count needs four bytes");
    // Each byte passes through uint8_t so that a byte above 127 is not sign-extended before the
    // shift.
    return uint32_t(uint8_t(b[0])) << 24 | uint32_t(uint8_t(b[1])) << 16 | uint32_t(uint8_t(b[2])) << 8 |
           uint32_t(uint8_t(b[3]));
}

// Nine digits at most keep the value below 10^9, inside int. Empty text or any non-digit fails.
static bool ParseUnsigned(std::string_view s, int& out) {
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

Greeting ParseGreeting(const Reply& reply) {
    if (reply.code != 200 || reply.lines.size() != 3 || reply.lines[0] != "Hello" || reply.lines[2] != "Send ID")
        throw ProtocolError("unexpected greeting: " + std::to_string(reply.code) + " \"" + Printable(reply.Text()) + "\"");
    const std::string& v = reply.lines[1];
    Greeting g;
    size_t dot = v.find('.');
    // The prefix holds no dot, so dot is at least 8. "Version 3.12" gives 3 and 12, while "Version
    // 3." fails on the empty minor.
    if (v.rfind("Version ", 0) != 0 || dot == std::string::npos ||
        !ParseUnsigned(std::string_view(v).substr(8, dot - 8), g.major) ||
        !ParseUnsigned(std::string_view(v).substr(dot + 1), g.minor))
        throw ProtocolError("malformed version line: \"" + Printable(v) + "\"");
    return g;
}

// Compares with the bytes left rather than computing pos_ + n, so a huge n cannot wrap around and
// pass.
void LeReader::Need(size_t n) const {
    if (bytes_.size() - pos_ < n)
        throw ProtocolError("stream ends early: " + std::to_string(n) + " bytes needed, " +
                            std::to_string(bytes_.size() - pos_) + " left");
}

uint8_t LeReader::Byte() {
    Need(1);
    return uint8_t(bytes_[pos_++]);
}

// Builds the value low byte first in the unsigned type, then casts it: bytes FE FF read as int16_t
// give 0xFFFE, which is -2. Callers run Need first.
template <typename T>
static T ReadLe(std::string_view bytes, size_t& pos) {
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v |= U(uint8_t(bytes[pos + i])) << (8 * i);
    pos += sizeof(T);
    return T(v);
}

int16_t LeReader::Int16() { Need(2); return ReadLe<int16_t>(bytes_, pos_); }
uint16_t LeReader::Word() { Need(2); return ReadLe<uint16_t>(bytes_, pos_); }
int32_t LeReader::Int32() { Need(4); return ReadLe<int32_t>(bytes_, pos_); }
uint32_t LeReader::UInt32() { Need(4); return ReadLe<uint32_t>(bytes_, pos_); }
int64_t LeReader::Int64() { Need(8); return ReadLe<int64_t>(bytes_, pos_); }

double LeReader::Double() {
    // The bit pattern of the little-endian integer is copied unchanged into the double.
    uint64_t bits = uint64_t(Int64());
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

std::string LeReader::Bytes(size_t n) {
    Need(n);
    std::string out(bytes_.substr(pos_, n));
    pos_ += n;
    return out;
}

std::string LeReader::String() {
    int32_t n = Int32();
    if (n < 0) throw ProtocolError("negative string length " + std::to_string(n));
    return Bytes(size_t(n));
}

// Gives the byte size of the value after a Variant's code. Codes 8 and 256 first consume an Int32
// length and return that length.
static size_t VariantValueSize(uint16_t code, LeReader& r) {
    switch (code) {
        case 0: case 1: return 0;
        case 2: case 3: case 16: return 4;
        case 4: case 5: case 6: case 7: case 20: return 8;
        case 11: case 17: return 1;
        case 18: case 19: return 2;
        case 8: case 256: {
            int32_t n = r.Int32();
            if (n < 0) throw ProtocolError("negative string length " + std::to_string(n));
            return size_t(n);
        }
        default: throw ProtocolError("unknown variant code " + std::to_string(code));
    }
}

void LeReader::SkipVariant() {
    uint16_t code = Word();
    Bytes(VariantValueSize(code, *this));
}

std::optional<int32_t> LeReader::NullOrInt32() {
    uint16_t code = Word();
    // Codes 0 and 1 carry no value; codes 2, 3 and 16 carry four bytes, read as Int32.
    if (code == 1 || code == 0) return std::nullopt;
    if (code != 3 && code != 2 && code != 16) throw ProtocolError("expected Null or an integer, variant code " + std::to_string(code));
    return Int32();
}

ObjectForm DecodeObjectForm(std::string_view body) {
    LeReader r(body);
    ObjectForm o;
    o.id = r.Int32();
    // The rest length must match the bytes after it exactly, so a 60-byte body needs rest = 52.
    int32_t rest = r.Int32();
    if (rest < 0 || size_t(rest) != r.Left())
        throw ProtocolError("object rest length " + std::to_string(rest) + " with " + std::to_string(r.Left()) + " bytes left");
    o.name = r.String();
    o.typeName = r.String();
    o.owner = r.Byte();
    o.enabled = r.Boolean();
    r.Boolean();  // extra flag
    r.SkipVariant();  // description
    r.Byte();
    r.Byte();
    o.displayTypeName = r.String();
    o.config = r.String();
    o.status = r.String();
    if (!r.AtEnd()) throw ProtocolError("object has " + std::to_string(r.Left()) + " extra bytes");
    return o;
}

StationConfig DecodeStationConfig(std::string_view section) {
    LeReader r(section);
    StationConfig c;
    // Fields are read in layout order, and the section must end exactly after the department.
    c.stationIdx = r.Int32();
    c.autoStartup = r.Boolean();
    c.confirmNewAlarm = r.Boolean();
    c.stopScreensaver = r.Boolean();
    c.popupOnAlarm = r.Boolean();
    c.playAlarmSound = r.Boolean();
    c.preventExit = r.Boolean();
    c.department = r.NullOrInt32();
    if (!r.AtEnd()) throw ProtocolError("station configuration has " + std::to_string(r.Left()) + " extra bytes");
    return c;
}

const char* const kSettingNames[9] = {"Clients mode", "Station ID", "Auto start", "Confirm new alarm", "Stop screensaver",
                                      "Popup alarms", "Alarm sound", "Prevent exit", "Drawing version"};

StationStatus DecodeStationStatus(std::string_view section) {
    LeReader r(section);
    StationStatus s;
    s.flags = r.Byte();
    s.text = r.String();
    s.peerIp = r.String();
    s.userName = r.String();
    s.loginTime = r.Double();
    if (!r.AtEnd()) throw ProtocolError("station status section has " + std::to_string(r.Left()) + " extra bytes");
    return s;
}

ObjectRef ParseObjectRef(std::string_view text) {
    size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 >= text.size())
        throw ProtocolError("object reference without \"id=type\": \"" + Printable(text) + "\"");
    ObjectRef ref;
    std::string_view num = text.substr(0, eq);
    // The sign is split off before the unsigned parse, so "-5=Station" gives id -5, and a lone "-"
    // fails.
    bool neg = num[0] == '-';
    int v = 0;
    if (!ParseUnsigned(neg ? num.substr(1) : num, v))
        throw ProtocolError("object id is no number: \"" + Printable(text) + "\"");
    ref.id = neg ? -v : v;
    ref.typeName.assign(text.substr(eq + 1));
    return ref;
}

ClientsList DecodeClientsList(std::string_view buffer) {
    LeReader r(buffer);
    ClientsList list;
    list.ownStationId = r.Int32();
    // Objects follow until the buffer ends; an object cut off early throws from LeReader.
    while (!r.AtEnd()) {
        ClientObject o;
        o.id = r.Int32();
        o.typeName = r.String();
        int32_t n = r.Int32();
        if (n < 0) throw ProtocolError("negative object length " + std::to_string(n));
        o.body = r.Bytes(size_t(n));
        list.objects.push_back(std::move(o));
    }
    return list;
}

Settings ParseSettings(const Reply& reply) {
    Settings out;
    for (const std::string& line : reply.lines) {
        // Splits at the first " = ", so "Station ID = 4" gives ("Station ID", "4"). Duplicate
        // names stay in order.
        size_t p = line.find(" = ");
        if (p == std::string::npos) throw ProtocolError("setting line without \" = \": \"" + Printable(line) + "\"");
        out.emplace_back(line.substr(0, p), line.substr(p + 3));
    }
    return out;
}

// The first match wins, and an absent name looks the same as an empty value.
std::string SettingValue(const Settings& settings, std::string_view name) {
    for (const auto& [k, v] : settings)
        if (k == name) return v;
    return {};
}

}  // namespace vorlak::desktoppeer
