#include "OwCoreObjects.h"

#include <cstring>

#include "CoreFrames.h"
#include "Foundation/BaseProtocol.h"

namespace vorlak::corepeer {

namespace {

// The common part of a binary form up to the configuration section.
void Head(TBufferProtocol& b, int32_t id, const std::string& name, const char* type, bool enabled) {
    b.WriteInteger(id);
    b.WriteInteger(0);  // rest length, patched by Finish
    b.WriteString(name);
    b.WriteString(type);
    b.WriteByte(9);           // owner: the 1-Wire service
    b.WriteBoolean(enabled);  // Enabled
    b.WriteBoolean(false);    // ExtraFlag
    b.WriteWord(1);           // Description: Null
    b.WriteByte(1);           // ExtraByte1
    b.WriteByte(4);           // ExtraByte2
    b.WriteString(type);      // DisplayTypeName
}

std::string Finish(TBufferProtocol& b, const TBufferProtocol& config) {
    b.WriteInteger(config.GetSize());
    b.WriteBytes(config.View());
    b.WriteInteger(0);  // status: none
    b.PatchInteger(b.GetSize() - 8, 4);
    return b.Bytes();
}

void OptionalDouble(TBufferProtocol& b, const std::optional<double>& v) {
    if (!v) {
        b.WriteWord(1);
        return;
    }
    b.WriteWord(5);
    b.WriteDouble(*v);
}

// A bounds-checked reader of the service's replies.
struct Reader {
    std::string_view s;
    size_t at = 0;
    bool ok = true;
    bool Take(void* out, size_t n) {
        if (!ok || s.size() - at < n) return ok = false;
        std::memcpy(out, s.data() + at, n);
        at += n;
        return true;
    }
    template <class T>
    T Get() {
        T v{};
        Take(&v, sizeof v);
        return v;
    }
    std::string String() {
        int32_t n = Get<int32_t>();
        if (!ok || n < 0 || size_t(n) > s.size() - at) {
            ok = false;
            return {};
        }
        std::string r(s.substr(at, size_t(n)));
        at += size_t(n);
        return r;
    }
    bool End() const { return ok && at == s.size(); }
};

}  // namespace

std::string EncodeOwController(const OwController& c) {
    TBufferProtocol b(128), config(64);
    Head(b, c.id, c.name, "Controller", c.enabled);
    config.WriteInteger(c.comType);
    config.WriteString(c.comAddress);
    config.WriteString(c.comPassword);
    config.WriteBoolean(c.encryption);
    config.WriteString(c.encryptionKey);
    config.WriteByte(c.comTimeout);
    return Finish(b, config);
}

std::string EncodeOwNode(const OwNode& n) {
    TBufferProtocol b(128), config(64);
    Head(b, n.id, n.name, "Node", n.enabled);
    config.WriteInteger(n.controllerId);
    config.WriteString(n.rom);
    OptionalDouble(config, n.valueMin);
    OptionalDouble(config, n.valueMax);
    config.WriteBoolean(n.alarm);
    config.WriteWord(n.pollingInterval);
    config.WriteByte(n.logMode);
    config.WriteString(n.unit);
    config.WriteDouble(n.threshold);
    config.WriteString(n.logSchedule);
    if (n.triggerLimit) {
        config.WriteWord(3);
        config.WriteInteger(*n.triggerLimit);
    } else {
        config.WriteWord(1);
    }
    return Finish(b, config);
}

std::string OwObjectList(int32_t serviceId, const std::vector<OwController>& controllers,
                         const std::vector<OwNode>& nodes) {
    std::string service = CoreServiceObjectList(serviceId);
    TBufferProtocol b(256);
    b.WriteInteger(int32_t(1 + controllers.size() + nodes.size()));
    b.WriteBytes(std::string_view(service).substr(4));  // its one add action
    for (const auto& c : controllers) b.WriteBytes(ListAction(4, EncodeOwController(c)));
    for (const auto& n : nodes) b.WriteBytes(ListAction(4, EncodeOwNode(n)));
    return b.Bytes();
}

std::string ListAction(uint8_t action, const std::string& form, int32_t id) {
    TBufferProtocol b(64);
    b.WriteByte(action);
    if (action == 6)
        b.WriteInteger(id);
    else
        b.WriteBytes(form);
    return b.Bytes();
}

std::string SearchParams(int32_t controllerId, bool newDevicesOnly) {
    TBufferProtocol b(8);
    b.WriteInteger(controllerId);
    b.WriteBoolean(newDevicesOnly);
    return b.Bytes();
}

bool DecodeSearchReply(std::string_view data, bool& ran, std::vector<std::array<uint8_t, 8>>& roms) {
    Reader r{data};
    roms.clear();
    ran = r.Get<uint8_t>() != 0;
    if (!r.ok) return false;
    if (!ran) return r.End();
    int32_t n = r.Get<int32_t>();
    if (!r.ok || n < 0 || n % 8 != 0 || size_t(n) != data.size() - r.at) return false;
    for (int32_t i = 0; i < n; i += 8) {
        std::array<uint8_t, 8> rom{};
        r.Take(rom.data(), 8);
        roms.push_back(rom);
    }
    return r.End();
}

bool DecodeObjectStatus(std::string_view data, int32_t& id, std::string& status) {
    Reader r{data};
    id = r.Get<int32_t>();
    status = r.String();
    return r.End();
}

bool DecodeNodeStatus(std::string_view status, uint8_t& flags, std::optional<double>& value) {
    Reader r{status};
    flags = r.Get<uint8_t>();
    uint16_t type = r.Get<uint16_t>();
    value.reset();
    if (type == 5)
        value = r.Get<double>();
    else if (type != 1)
        return false;
    return r.End();
}

bool DecodeControllerStatus(std::string_view status, int32_t& flags, std::string& text) {
    Reader r{status};
    flags = r.Get<int32_t>();
    text = r.String();
    return r.End();
}

bool DecodeServiceStatus(std::string_view status, bool& online, uint8_t& state, std::string& text,
                         std::string& detail) {
    Reader r{status};
    online = r.Get<uint8_t>() != 0;
    state = r.Get<uint8_t>();
    text = r.String();
    detail = r.String();
    return r.End();
}

}  // namespace vorlak::corepeer
