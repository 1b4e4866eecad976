// The desktop client's side of the line protocol, written on its own from the
// protocol description so the simulated client shares no misreading with the
// service it talks to.
//
//   line:    text, CR LF (the service always ends its lines with CR LF)
//   reply:   "ddd-text" for every line but the last, then "ddd text";
//            a reply without text is "ddd" alone
//   stream:  4-byte byte count, big-endian, then that many bytes; inside a
//            stream every value is little-endian (Int32, String = Int32 count
//            and bytes, Double, Variant = Word code and value)
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorlak::desktoppeer {

// The service broke the protocol (a malformed reply line, a code that changes
// inside one reply, a bare LF where CR LF is due, ...).
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One reply: its code and its text lines (none for a bare code).
struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    // The lines joined with CR LF, the way a multi-line text was sent.
    std::string Text() const;
    // First line or empty.
    std::string First() const { return lines.empty() ? std::string() : lines.front(); }
    bool operator==(const Reply&) const = default;
};

// One parsed reply line.
struct ReplyLine {
    int code = 0;
    bool more = false;      // "ddd-": further lines follow
    bool hasText = false;   // false for "ddd" alone
    std::string text;
};

// Parses one received line (without its CR LF); throws ProtocolError.
ReplyLine ParseReplyLine(std::string_view line);

// Collects reply lines into replies.
class ReplyAssembler {
public:
    // Returns a finished reply when this line was the last of one.
    std::optional<Reply> Add(std::string_view line);
    bool InReply() const { return inReply_; }

private:
    bool inReply_ = false;
    Reply current_;
};

// Splits received bytes into lines. Strict: a line must end with CR LF; a
// bare LF, or a CR not followed by LF, is a protocol error. A line longer than
// maxLine without its end is a protocol error too.
class LineSplitter {
public:
    explicit LineSplitter(size_t maxLine = 1 << 20) : maxLine_(maxLine) {}
    void Feed(std::string_view bytes) { buffer_.append(bytes); }
    // Next complete line, if there is one.
    std::optional<std::string> Next();
    // Takes n raw bytes (a stream's body) when that many are buffered.
    std::optional<std::string> TakeBytes(size_t n);
    size_t Buffered() const { return buffer_.size() - start_; }

private:
    void Compact();
    std::string buffer_;
    size_t start_ = 0;
    size_t maxLine_;
};

// What the client writes for a command: the words joined by one blank, CR LF
// (or LF alone when asked).
std::string EncodeCommand(std::string_view word, std::string_view params = {}, bool lfOnly = false);

// Stream framing.
std::string EncodeStreamCount(uint32_t count);
uint32_t DecodeStreamCount(std::string_view fourBytes);

// The handshake's greeting: "Hello", "Version a.b", "Send ID".
struct Greeting {
    int major = 0;
    int minor = 0;
};
Greeting ParseGreeting(const Reply& reply);  // throws ProtocolError

// Little-endian reader over a stream's bytes; every read is bounds-checked
// and throws ProtocolError when the bytes run out.
class LeReader {
public:
    explicit LeReader(std::string_view bytes) : bytes_(bytes) {}
    uint8_t Byte();
    bool Boolean() { return Byte() == 1; }
    int16_t Int16();
    uint16_t Word();
    int32_t Int32();
    uint32_t UInt32();
    int64_t Int64();
    double Double();
    std::string String();
    std::string Bytes(size_t n);
    // Skips a Variant: Word type code and its value; an unknown code throws.
    void SkipVariant();
    // Reads a Variant that must be Null or a 32-bit integer.
    std::optional<int32_t> NullOrInt32();
    size_t Left() const { return bytes_.size() - pos_; }
    bool AtEnd() const { return pos_ == bytes_.size(); }

private:
    void Need(size_t n) const;
    std::string_view bytes_;
    size_t pos_ = 0;
};

// A station's status section: Byte flags, String text, String peer IP,
// String user name, Double login time.
struct StationStatus {
    uint8_t flags = 0;
    std::string text;
    std::string peerIp;
    std::string userName;
    double loginTime = 0;
    bool operator==(const StationStatus&) const = default;
};
StationStatus DecodeStationStatus(std::string_view section);  // the whole section, nothing left over

// The reply text of a 207: "<id>=<type name>".
struct ObjectRef {
    int32_t id = 0;
    std::string typeName;
};
ObjectRef ParseObjectRef(std::string_view text);

// The "GetClients" buffer: Int32 own station id (-1 none), then per object
// Int32 id, String type name, Int32 n and n bytes of its binary form.
struct ClientObject {
    int32_t id = 0;
    std::string typeName;
    std::string body;
};
struct ClientsList {
    int32_t ownStationId = -1;
    std::vector<ClientObject> objects;
};
ClientsList DecodeClientsList(std::string_view buffer);

// An object's binary form as "GetClients" carries it: Int32 id, Int32 rest
// length, String name, String type, Byte owner, Boolean enabled, Boolean
// extra flag, Variant description, Byte, Byte, String display type name,
// Int32 n + configuration, Int32 n + status.
struct ObjectForm {
    int32_t id = 0;
    std::string name;
    std::string typeName;
    uint8_t owner = 0;
    bool enabled = false;
    std::string displayTypeName;
    std::string config;
    std::string status;
};
ObjectForm DecodeObjectForm(std::string_view body);  // the whole body, nothing left over

// A station's configuration section: Int32 index, six Booleans, Variant
// department (Null or a 32-bit integer).
struct StationConfig {
    int32_t stationIdx = 0;
    bool autoStartup = false, confirmNewAlarm = false, stopScreensaver = false, popupOnAlarm = false,
         playAlarmSound = false, preventExit = false;
    std::optional<int32_t> department;
    bool operator==(const StationConfig&) const = default;
};
StationConfig DecodeStationConfig(std::string_view section);

// "GetSettings": nine "name = value" lines, in this order.
extern const char* const kSettingNames[9];
using Settings = std::vector<std::pair<std::string, std::string>>;
Settings ParseSettings(const Reply& reply);
// The value of a setting by name, empty when absent.
std::string SettingValue(const Settings& settings, std::string_view name);

}  // namespace vorlak::desktoppeer
