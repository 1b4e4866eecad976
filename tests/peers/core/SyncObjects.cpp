/*
 * Builds and parses the binary records that the simulated core exchanges with the synchronization
 * service: object forms, list actions, sync-system, department and service sections, and the
 * payloads of core events and commands. Encoders write field by field through TBufferProtocol.
 * Decoders read through a local Reader that checks every length against the bytes left and throws
 * on anything short or malformed, and Guard turns that throw into a false return with the message
 * in error. The Guard-wrapped decoders assign their output only after the whole record has been
 * read. Object forms carry config and status as raw section bytes, which the section decoders
 * parse separately, and the Received* helpers run the event decoders over the frames a TCorePeer
 * has logged.
 */
#include "SyncObjects.h"

#include <cstring>
#include <stdexcept>

#include "CorePeer.h"
#include "Foundation/BaseProtocol.h"

namespace vorlak::corepeer {

namespace {

// A strict reader over bytes known in full: every length is checked against
// what is left before it is used; a negative length is malformed.
class Reader {
public:
    // Holds only a view, so the bytes passed in must outlive the Reader; Block and Since copy out
    // what they return.
    explicit Reader(std::string_view bytes) : b_(bytes) {}
    size_t Position() const { return pos_; }
    size_t Left() const { return b_.size() - pos_; }
    bool AtEnd() const { return pos_ == b_.size(); }
    // Copies the bytes consumed between an earlier Position() and now, which lets a caller keep a
    // field in its raw encoded form.
    std::string Since(size_t from) const { return std::string(b_.substr(from, pos_ - from)); }

    // Every other read goes through here, so this one bounds check guards them all; a short input
    // throws with the field name, such as "host cut short".
    std::string_view Take(size_t n, const char* what) {
        if (n > Left()) throw std::runtime_error(std::string(what) + " cut short");
        std::string_view v = b_.substr(pos_, n);
        pos_ += n;
        return v;
    }
    // Little-endian: byte i is shifted by 8*i, so the bytes 03 00 read as Word 3 and 00 01 as 256.
    uint64_t Unsigned(size_t n, const char* what) {
        std::string_view v = Take(n, what);
        uint64_t r = 0;
        for (size_t i = 0; i < n; ++i) r |= uint64_t(uint8_t(v[i])) << (8 * i);
        return r;
    }
    uint8_t Byte(const char* what) { return uint8_t(Unsigned(1, what)); }
    uint16_t Word(const char* what) { return uint16_t(Unsigned(2, what)); }
    // Goes through uint32_t so that the sign bit carries over: FF FF FF FF becomes -1, which Block
    // then rejects as a length.
    int32_t Int32(const char* what) { return int32_t(uint32_t(Unsigned(4, what))); }
    int64_t Int64(const char* what) { return int64_t(Unsigned(8, what)); }
    // Only the byte 1 counts as true; 0, 2 or any other value reads as false.
    bool Boolean(const char* what) { return Byte(what) == 1; }
    double Double(const char* what) {
        uint64_t bits = Unsigned(8, what);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
    }
    // A String on the wire is an Int32 length followed by that many bytes; a negative length
    // throws before Take is reached.
    std::string Block(const char* what) {
        int32_t n = Int32(what);
        if (n < 0) throw std::runtime_error(std::string(what) + " length " + std::to_string(n));
        return std::string(Take(size_t(n), what));
    }
    // The Word type code decides how many value bytes follow and which of integer, real or text is
    // filled; every other field keeps its default.
    VarValue Variant(const char* what) {
        VarValue v;
        v.code = Word(what);
        switch (v.code) {
            // Codes 0 and 1 carry no value bytes, so a Variant of these codes is exactly the two
            // code bytes, as VarEmpty and VarNull write.
            case 0: case 1: break;
            case 2: case 3: case 16: v.integer = Int32(what); break;
            case 4: case 5: case 6: case 7: v.real = Double(what); break;
            case 8: case 256: v.text = Block(what); break;
            // Stored as 0 or 1 in integer, using the same rule as Boolean.
            case 11: v.integer = Byte(what) == 1; break;
            case 17: v.integer = Byte(what); break;
            case 18: case 19: v.integer = Word(what); break;
            case 20: v.integer = Int64(what); break;
            // An unlisted code throws, because its value length is unknown and the rest of the
            // record could not be found.
            default: throw std::runtime_error(std::string(what) + ": Variant type code " + std::to_string(v.code));
        }
        return v;
    }

private:
    // pos_ only moves forward, and Take keeps it at most b_.size().
    std::string_view b_;
    size_t pos_ = 0;
};

// Catches only std::exception, which covers the Reader's runtime_error and the out_of_range that a
// substr past the end would throw.
template <typename F>
bool Guard(std::string& error, F&& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
}

// Reads one object form in the field order that EncodeObjectForm writes.
ObjectForm ReadForm(Reader& r) {
    ObjectForm f;
    f.id = r.Int32("object id");
    int32_t rest = r.Int32("rest length");
    // rest covers every byte after the rest-length field itself; it is checked against what is
    // left before any field is read.
    if (rest < 0 || size_t(rest) > r.Left()) throw std::runtime_error("rest length " + std::to_string(rest));
    // end marks where the form must stop, so trailing bytes that belong to the next record are
    // left unread.
    size_t end = r.Position() + size_t(rest);
    f.name = r.Block("name");
    f.typeName = r.Block("type name");
    f.owner = r.Byte("owner");
    f.enabled = r.Boolean("enabled");
    f.extraFlag = r.Boolean("extra flag");
    // The description Variant is parsed only to learn its length, and its bytes are then kept
    // unchanged.
    size_t d = r.Position();
    r.Variant("description");
    f.description = r.Since(d);  // kept as it came
    f.extraByte1 = r.Byte("extra byte 1");
    f.extraByte2 = r.Byte("extra byte 2");
    f.displayTypeName = r.Block("display type name");
    f.config = r.Block("config section");
    f.status = r.Block("status section");
    // A rest length that disagrees with the fields as read throws, even when all the bytes were
    // present.
    if (r.Position() != end) throw std::runtime_error("rest length does not match the fields");
    return f;
}

}  // namespace

// ---- Variants ------------------------------------------------------------------

std::string VarEmpty() { return std::string("\x00\x00", 2); }
std::string VarNull() { return std::string("\x01\x00", 2); }

std::string VarInt32(int32_t v) {
    TBufferProtocol b;
    b.WriteWord(3);
    b.WriteInteger(v);
    return b.Bytes();
}

std::string VarString(std::string_view s) {
    TBufferProtocol b;
    // Word 256 is written as the bytes 00 01, which Reader::Variant reads back as code 256 with a
    // text value.
    b.WriteWord(256);
    b.WriteString(s);
    return b.Bytes();
}

std::string VarDouble(double v) {
    TBufferProtocol b;
    b.WriteWord(5);
    b.WriteDouble(v);
    return b.Bytes();
}

// ---- object forms ----------------------------------------------------------------

std::string EncodeObjectForm(const ObjectForm& f) {
    TBufferProtocol b(64);
    b.WriteInteger(f.id);
    // Together with EndLength below, this fills in the Int32 rest length that ReadForm checks
    // against the fields.
    int32_t rest = b.BeginLength();
    b.WriteString(f.name);
    b.WriteString(f.typeName);
    b.WriteByte(f.owner);
    b.WriteBoolean(f.enabled);
    b.WriteBoolean(f.extraFlag);
    // Written verbatim, so description must already be an encoded Variant; the VarEmpty default
    // gives a valid two-byte one.
    b.WriteBytes(f.description);
    b.WriteByte(f.extraByte1);
    b.WriteByte(f.extraByte2);
    b.WriteString(f.displayTypeName);
    // config and status are sections with an explicit Int32 size prefix, which ReadForm reads back
    // with Block.
    b.WriteInteger(int32_t(f.config.size()));
    b.WriteBytes(f.config);
    b.WriteInteger(int32_t(f.status.size()));
    b.WriteBytes(f.status);
    b.EndLength(rest);
    return b.Bytes();
}

// A list action is the action byte directly followed by the encoded form, with no length of its
// own.
std::string ListUpdate(const ObjectForm& form) { return char(kActionUpdate) + EncodeObjectForm(form); }
std::string ListAdd(const ObjectForm& form) { return char(kActionAdd) + EncodeObjectForm(form); }

// A delete action is 5 bytes: Byte 6 and the Int32 id. This is the smallest list action, and
// DecodeObjectList relies on that size.
std::string ListDelete(int32_t id) {
    TBufferProtocol b;
    b.WriteByte(kActionDelete);
    b.WriteInteger(id);
    return b.Bytes();
}

// Each entry is appended as it stands, so it must already be an encoded list action such as
// ListAdd returns.
std::string ObjectList(const std::vector<std::string>& actions) {
    TBufferProtocol b(64);
    b.WriteInteger(int32_t(actions.size()));
    for (const auto& a : actions) b.WriteBytes(a);
    return b.Bytes();
}

// ---- sync systems and departments ---------------------------------------------------

std::string EncodeSyncConfig(const SyncConfig& c) {
    TBufferProtocol b;
    b.WriteString(c.host);
    b.WriteInteger(c.port);
    b.WriteWord(c.interval);
    b.WriteString(c.password);
    // department and color are already encoded Variants and are copied in unchanged.
    b.WriteBytes(c.department);
    b.WriteBytes(c.color);
    return b.Bytes();
}

std::string EncodeSyncStatus(const SyncStatus& s) {
    TBufferProtocol b;
    b.WriteWord(s.flags);
    b.WriteString(s.statusText);
    b.WriteString(s.resultText);
    b.WriteBytes(s.lastSync);
    b.WriteString(s.messages);
    return b.Bytes();
}

ObjectForm SyncSystemForm(int32_t id, const std::string& name, const SyncConfig& config, bool enabled,
                          const std::optional<SyncStatus>& status) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "System";
    f.owner = 3;
    f.enabled = enabled;
    f.displayTypeName = "Sync system";
    f.config = EncodeSyncConfig(config);
    // With no status given, flags follow enabled (1 or 0) rather than the SyncStatus default of 1;
    // a given status is used exactly as passed.
    SyncStatus st;
    st.flags = enabled ? 1 : 0;
    f.status = EncodeSyncStatus(status ? *status : st);
    return f;
}

// Int32 count followed by one Int32 per member; an empty list encodes as the four bytes of a zero
// count.
std::string EncodeDepartmentConfig(const std::vector<int32_t>& members) {
    TBufferProtocol b;
    b.WriteInteger(int32_t(members.size()));
    for (int32_t m : members) b.WriteInteger(m);
    return b.Bytes();
}

ObjectForm DepartmentForm(int32_t id, const std::string& name, const std::vector<int32_t>& members) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "Department";
    f.owner = 0;
    f.displayTypeName = "Padalinys";
    f.config = EncodeDepartmentConfig(members);
    return f;
}

// ---- decoders --------------------------------------------------------------------------

bool DecodeVariant(std::string_view bytes, VarValue& out, size_t& consumed, std::string& error) {
    // Reports consumed rather than rejecting trailing bytes, so a caller can read a Variant from
    // the front of a longer record.
    return Guard(error, [&] {
        Reader r(bytes);
        out = r.Variant("Variant");
        consumed = r.Position();
    });
}

bool DecodeObjectForm(std::string_view bytes, ObjectForm& out, size_t& consumed, std::string& error) {
    return Guard(error, [&] {
        Reader r(bytes);
        out = ReadForm(r);
        consumed = r.Position();
    });
}

// Trailing bytes after the action are allowed; consumed tells the caller where the next record
// starts.
bool DecodeListAction(std::string_view bytes, ListAction& out, size_t& consumed, std::string& error) {
    return Guard(error, [&] {
        Reader r(bytes);
        ListAction a;
        a.action = r.Byte("list action");
        if (a.action == kActionDelete) {
            a.id = r.Int32("deleted id");
            consumed = r.Position();
        } else if (a.action == kActionUpdate || a.action == kActionAdd) {
            size_t used = 0;
            std::string err;
            // The form is decoded from its own view that starts after the action byte, so its
            // consumed count excludes that byte, and 1 is added back below.
            if (!DecodeObjectForm(bytes.substr(1), a.form, used, err)) throw std::runtime_error(err);
            a.id = a.form.id;
            consumed = 1 + used;
        } else {
            throw std::runtime_error("list action " + std::to_string(a.action));
        }
        out = std::move(a);
    });
}

// Unlike the form and action decoders, each section decoder expects to read the whole section and
// rejects leftover bytes.
bool DecodeSyncConfig(std::string_view section, SyncConfigValue& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(section);
        SyncConfigValue v;
        v.host = r.Block("host");
        v.port = r.Int32("port");
        v.interval = r.Word("interval");
        v.password = r.Block("password");
        v.department = r.Variant("department");
        v.color = r.Variant("colour");
        if (!r.AtEnd()) throw std::runtime_error("bytes after the sync system configuration");
        out = std::move(v);
    });
}

bool DecodeSyncStatus(std::string_view section, SyncStatusValue& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(section);
        SyncStatusValue v;
        v.flags = r.Word("flags");
        v.statusText = r.Block("status text");
        v.resultText = r.Block("result text");
        v.lastSync = r.Variant("last sync");
        v.messages = r.Block("messages");
        if (!r.AtEnd()) throw std::runtime_error("bytes after the sync system status");
        out = std::move(v);
    });
}

bool DecodeDepartmentConfig(std::string_view section, std::vector<int32_t>& members, std::string& error) {
    return Guard(error, [&] {
        Reader r(section);
        int32_t n = r.Int32("member count");
        // Each id takes 4 bytes, so a count above Left()/4 cannot fit and is refused before
        // anything is allocated; for example, 12 bytes left allow at most 3.
        if (n < 0 || size_t(n) > r.Left() / 4) throw std::runtime_error("member count " + std::to_string(n));
        std::vector<int32_t> m;
        for (int32_t i = 0; i < n; ++i) m.push_back(r.Int32("member id"));
        if (!r.AtEnd()) throw std::runtime_error("bytes after the member ids");
        members = std::move(m);
    });
}

std::string EncodeServiceObjectConfig(const ServiceConfigValue& v) {
    TBufferProtocol b(64);
    b.WriteWord(v.versionMajor);
    b.WriteWord(v.versionMinor);
    b.WriteDouble(v.buildDate);
    b.WriteString(v.infoText);
    b.WriteDouble(v.infoTime);
    b.WriteString(v.serviceConfig);
    return b.Bytes();
}

std::string EncodeServiceObjectStatus(const ServiceStatusValue& v) {
    TBufferProtocol b;
    b.WriteBoolean(v.online);
    b.WriteByte(v.state);
    b.WriteString(v.text);
    b.WriteString(v.detail);
    return b.Bytes();
}

ObjectForm ServiceForm(int32_t id, const std::string& name, const ServiceConfigValue& config,
                       const ServiceStatusValue& status) {
    ObjectForm f;
    f.id = id;
    f.name = name;
    f.typeName = "Service";
    // The owner byte is the id cut to its low 8 bits: id 8 gives 8, and id 264 also gives 8.
    f.owner = uint8_t(id);
    f.displayTypeName = "Servisas";
    f.config = EncodeServiceObjectConfig(config);
    f.status = EncodeServiceObjectStatus(status);
    return f;
}

bool DecodeServiceObjectConfig(std::string_view section, ServiceConfigValue& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(section);
        ServiceConfigValue v;
        v.versionMajor = r.Word("version major");
        v.versionMinor = r.Word("version minor");
        v.buildDate = r.Double("build date");
        v.infoText = r.Block("info text");
        v.infoTime = r.Double("info time");
        v.serviceConfig = r.Block("service configuration");
        if (!r.AtEnd()) throw std::runtime_error("bytes after the service configuration");
        out = std::move(v);
    });
}

bool DecodeServiceObjectStatus(std::string_view section, ServiceStatusValue& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(section);
        ServiceStatusValue v;
        v.online = r.Boolean("online");
        v.state = r.Byte("state");
        v.text = r.Block("status text");
        v.detail = r.Block("status detail");
        if (!r.AtEnd()) throw std::runtime_error("bytes after the service status");
        out = std::move(v);
    });
}

bool DecodeSyncServiceConfig(std::string_view bytes, SyncServiceConfig& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(bytes);
        SyncServiceConfig v;
        v.buildDate = r.Double("build date");
        v.dbVersion = r.Double("database version");
        int32_t n = r.Int32("colour count");
        // Each colour entry takes 8 bytes (two Int32s), which bounds the count in the same way as
        // the department members.
        if (n < 0 || size_t(n) > r.Left() / 8) throw std::runtime_error("colour count " + std::to_string(n));
        for (int32_t i = 0; i < n; ++i) {
            // The id is read in a statement of its own because the evaluation order of
            // emplace_back's arguments is unspecified; this keeps the id read before the colour.
            int32_t id = r.Int32("colour id");
            v.colors.emplace_back(id, r.Int32("colour"));
        }
        if (!r.AtEnd()) throw std::runtime_error("bytes after the colour table");
        out = std::move(v);
    });
}

// Reads the count with the Reader, then decodes the actions from a view that moves forward by each
// action's consumed size.
bool DecodeObjectList(std::string_view data, std::vector<ListAction>& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(data);
        int32_t n = r.Int32("object count");
        // A list action is at least 5 bytes (the delete form), so a count above Left()/5 is
        // refused; 10 bytes left allow at most 2 actions.
        if (n < 0 || size_t(n) > r.Left() / 5) throw std::runtime_error("object count " + std::to_string(n));
        std::vector<ListAction> actions;
        // Safe because the Int32 read above has already confirmed at least 4 bytes.
        std::string_view rest = data.substr(4);
        for (int32_t i = 0; i < n; ++i) {
            ListAction a;
            size_t used = 0;
            std::string err;
            if (!DecodeListAction(rest, a, used, err)) throw std::runtime_error(err);
            rest.remove_prefix(used);
            actions.push_back(std::move(a));
        }
        // Every byte must belong to one of the counted actions.
        if (!rest.empty()) throw std::runtime_error("bytes after the last list action");
        out = std::move(actions);
    });
}

bool DecodeSysObjectConfig(std::string_view data, ListAction& out, std::string& error) {
    size_t used = 0;
    if (!DecodeListAction(data, out, used, error)) return false;
    // Here the event data must be exactly one action; note that out has already been filled when
    // this check fails.
    if (used != data.size()) {
        error = "bytes after the list action";
        return false;
    }
    return true;
}

// Reads (Int32 id, String status) pairs until the data ends; input that stops partway through a
// pair fails as a whole.
bool DecodeSysObjectStatus(std::string_view data, std::vector<StatusItem>& out, std::string& error) {
    return Guard(error, [&] {
        Reader r(data);
        std::vector<StatusItem> items;
        // A do-while, so at least one item is read and empty data fails.
        do {
            StatusItem item;
            item.id = r.Int32("object id");
            item.status = r.Block("status section");
            items.push_back(std::move(item));
        } while (!r.AtEnd());
        out = std::move(items);
    });
}

// The payload is a flag byte followed by the record bytes, which are passed on raw and not parsed
// here.
bool DecodeRecordChanged(std::string_view data, bool& flag, std::string& records, std::string& error) {
    if (data.empty()) {
        error = "RecordChanged without its flag";
        return false;
    }
    // Only the byte 1 sets the flag, which matches Reader::Boolean.
    flag = data[0] == 1;
    records = std::string(data.substr(1));
    return true;
}

// ---- events the peer received ---------------------------------------------------------------

namespace {

template <typename F>
void ForEachEvent(TCorePeer& peer, const char* name, std::vector<std::string>* errors, F&& decode) {
    for (const auto& f : peer.Frames(name)) {
        // Frames that are logged under the name but are not of kind "event" are skipped, so
        // commands and replies of the same name are ignored.
        if (f.kind != "event") continue;
        std::string error;
        // A failed decode drops that event; its message, prefixed with the event name, is kept
        // only when errors is non-null.
        if (!decode(f, error) && errors) errors->push_back(std::string(name) + ": " + error);
    }
}

}  // namespace

// Each SysObjectConfig event yields exactly one list action, in the order the peer's Frames
// returns them.
std::vector<ListAction> ReceivedObjectConfigs(TCorePeer& peer, std::vector<std::string>* errors) {
    std::vector<ListAction> out;
    ForEachEvent(peer, "SysObjectConfig", errors, [&](const LoggedFrame& f, std::string& error) {
        ListAction a;
        if (!DecodeSysObjectConfig(f.payload, a, error)) return false;
        out.push_back(std::move(a));
        return true;
    });
    return out;
}

std::vector<StatusItem> ReceivedObjectStatuses(TCorePeer& peer, std::vector<std::string>* errors) {
    std::vector<StatusItem> out;
    ForEachEvent(peer, "SysObjectStatus", errors, [&](const LoggedFrame& f, std::string& error) {
        std::vector<StatusItem> items;
        if (!DecodeSysObjectStatus(f.payload, items, error)) return false;
        // One SysObjectStatus event can carry several items, and they are flattened into a single
        // list.
        out.insert(out.end(), items.begin(), items.end());
        return true;
    });
    return out;
}

std::vector<RecordChangedEvent> ReceivedRecordChanges(TCorePeer& peer, std::vector<std::string>* errors) {
    std::vector<RecordChangedEvent> out;
    ForEachEvent(peer, "RecordChanged", errors, [&](const LoggedFrame& f, std::string& error) {
        RecordChangedEvent e;
        // connection is taken from the frame before decoding, but an event that fails to decode is
        // not added.
        e.connection = f.connection;
        if (!DecodeRecordChanged(f.payload, e.flag, e.records, error)) return false;
        out.push_back(std::move(e));
        return true;
    });
    return out;
}

// ---- core commands --------------------------------------------------------------------------

std::string EncodePerform(int32_t syncSystemId) {
    // The Perform payload is just the Int32 sync system id.
    TBufferProtocol b;
    b.WriteInteger(syncSystemId);
    return b.Bytes();
}

// The caller's bytes follow the id unchanged, with no length prefix, so the receiver must know
// where they end.
std::string EncodeConfigCommand(int32_t syncSystemId, std::string_view rest) {
    return EncodePerform(syncSystemId) + std::string(rest);
}

// Returns whatever PushCommand reports; the command goes out with 0 as its first argument and the
// given user id.
bool PushPerform(TCorePeer& peer, int64_t userId, int32_t syncSystemId) {
    return peer.PushCommand(0, userId, "Perform", EncodePerform(syncSystemId));
}

bool PushConfig(TCorePeer& peer, int64_t userId, int32_t syncSystemId, std::string_view rest) {
    return peer.PushCommand(0, userId, "Config", EncodeConfigCommand(syncSystemId, rest));
}

}  // namespace vorlak::corepeer
