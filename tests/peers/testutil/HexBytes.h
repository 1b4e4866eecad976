// Bytes as upper-case hexadecimal pairs separated by blanks ("0A FF 00"),
// the form golden bytes are written in by hand; and bytes from their values.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vorlak::testutil {

inline std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Bytes from their values, e.g. B({0x01, 0, 0xFF}).
inline std::string B(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += char(b);
    return s;
}

}  // namespace vorlak::testutil
