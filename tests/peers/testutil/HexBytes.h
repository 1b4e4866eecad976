// Bytes as upper-case hexadecimal pairs separated by blanks ("0A FF 00"),
// the form golden bytes are written in by hand.
#pragma once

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

}  // namespace vorlak::testutil
