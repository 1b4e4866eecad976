// Helpers shared by the system-object tests: hand-written byte images and a
// recorder of notifications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Foundation/BaseProtocol.h"
#include "Foundation/Common.h"
#include "Foundation/CoreCommon.h"

namespace vorlak::testing {

// Builds a byte string piece by piece, as one writes a layout down by hand.
class Bytes {
public:
    // "05 00 00 00" style hexadecimal
    Bytes& Hex(const std::string& hex) {
        std::string digits;
        for (char c : hex)
            if (c != ' ') digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2) s_ += char(std::stoi(digits.substr(i, 2), nullptr, 16));
        return *this;
    }
    // raw text bytes
    Bytes& Text(const std::string& text) {
        s_ += text;
        return *this;
    }
    // a wire String: little-endian Int32 count and the bytes
    Bytes& Str(const std::string& text) {
        I32(int32_t(text.size()));
        s_ += text;
        return *this;
    }
    Bytes& I32(int32_t v) {
        for (int i = 0; i < 4; ++i) s_ += char((uint32_t(v) >> (8 * i)) & 0xFF);
        return *this;
    }
    Bytes& Raw(const std::string& b) {
        s_ += b;
        return *this;
    }
    const std::string& str() const { return s_; }
    size_t size() const { return s_.size(); }

private:
    std::string s_;
};

inline std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string r;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) r += ' ';
        r += digits[uint8_t(bytes[i]) >> 4];
        r += digits[uint8_t(bytes[i]) & 15];
    }
    return r;
}

inline std::string Saved(TCustomSysObject& o) {
    TBufferProtocol b(64);
    o.SaveToBuffer(b);
    return b.Bytes();
}

// Records notifications as short texts:
//   "<tag>:<action>"  an object's change handler named tag
//   "<tag>.s:<action>" an object's status handler
//   "L.before:<action>", "L.change:<action>", "L.bstatus", "L.status"  the list's callbacks
class Recorder {
public:
    std::vector<std::string> log;

    void Watch(TCustomSysObject& o, const std::string& tag) {
        o.AddChangeHandler([this, tag](TCustomSysObject*, TObjectAction a) { log.push_back(tag + ":" + std::to_string(a)); });
    }
    void WatchStatus(TCustomSysObject& o, const std::string& tag) {
        o.AddStatusHandler(
            [this, tag](TCustomSysObject*, TObjectAction a) { log.push_back(tag + ".s:" + std::to_string(a)); });
    }
    void Watch(TSysObjectList& l) {
        l.OnBeforeChange = [this](TCustomSysObject*, TObjectAction a) { log.push_back("L.before:" + std::to_string(a)); };
        l.OnChange = [this](TCustomSysObject*, TObjectAction a) { log.push_back("L.change:" + std::to_string(a)); };
        l.OnBeforeStatusChange = [this](TCustomSysObject*) { log.push_back("L.bstatus"); };
        l.OnStatusChange = [this](TCustomSysObject*) { log.push_back("L.status"); };
    }
};

inline std::string Join(const std::vector<std::string>& v) {
    std::string r;
    for (const auto& s : v) r += (r.empty() ? "" : " ") + s;
    return r;
}

}  // namespace vorlak::testing
