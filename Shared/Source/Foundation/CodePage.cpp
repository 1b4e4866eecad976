/*
 * Converts between UTF-8 and the 8-bit code page through one 128-entry table of the upper half.
 * Bytes below 0x80 pass unchanged both ways. AnsiToUtf8 looks each upper byte up in the table
 * directly. Utf8ToAnsi decodes each UTF-8 sequence and finds its byte through a reverse map built
 * once from the same table.
 */
#include "Foundation/CodePage.h"

#include <cstdint>
#include <unordered_map>

namespace vorlak {

namespace {
// Windows-1257 bytes 0x80..0xFF as Unicode code points (0 = not defined).
const uint16_t kHigh[128] = {
    0x20AC, 0,      0x201A, 0,      0x201E, 0x2026, 0x2020, 0x2021, 0,      0x2030, 0,      0x2039, 0,      0x00A8, 0x02C7, 0x00B8,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0,      0x2122, 0,      0x203A, 0,      0x00AF, 0x02DB, 0,
    0x00A0, 0,      0x00A2, 0x00A3, 0x00A4, 0,      0x00A6, 0x00A7, 0x00D8, 0x00A9, 0x0156, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00C6,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00F8, 0x00B9, 0x0157, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00E6,
    0x0104, 0x012E, 0x0100, 0x0106, 0x00C4, 0x00C5, 0x0118, 0x0112, 0x010C, 0x00C9, 0x0179, 0x0116, 0x0122, 0x0136, 0x012A, 0x013B,
    0x0160, 0x0143, 0x0145, 0x00D3, 0x014C, 0x00D5, 0x00D6, 0x00D7, 0x0172, 0x0141, 0x015A, 0x016A, 0x00DC, 0x017B, 0x017D, 0x00DF,
    0x0105, 0x012F, 0x0101, 0x0107, 0x00E4, 0x00E5, 0x0119, 0x0113, 0x010D, 0x00E9, 0x017A, 0x0117, 0x0123, 0x0137, 0x012B, 0x013C,
    0x0161, 0x0144, 0x0146, 0x00F3, 0x014D, 0x00F5, 0x00F6, 0x00F7, 0x0173, 0x0142, 0x015B, 0x016B, 0x00FC, 0x017C, 0x017E, 0x02D9,
};

const std::unordered_map<uint32_t, char>& Reverse() {
    // Built on the first call; static initialization runs once even when threads call at the same
    // time. Zero entries are left out, so a look-up never yields an undefined byte.
    static const std::unordered_map<uint32_t, char> map = [] {
        std::unordered_map<uint32_t, char> m;
        for (int i = 0; i < 128; ++i)
            if (kHigh[i]) m.emplace(kHigh[i], char(0x80 + i));
        return m;
    }();
    return map;
}

// Writes one code point of at most 16 bits in two or three bytes; callers pass only table values
// or U+FFFD, so no four-byte form is needed. Example: U+03A9 gives 0xCE then 0xA9.
void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}
}  // namespace

std::string Utf8ToAnsi(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    // Each malformed piece becomes one '?'. A byte that starts no sequence, or a lead byte whose
    // follower is not 10xxxxxx, is replaced and only that one byte skipped, so the next byte is
    // examined again. A sequence cut off by the end gives one '?' and stops. Four-byte sequences
    // decode but match no table entry, so they also become '?'.
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        uint32_t cp;
        size_t len;
        if (c < 0x80) { cp = c; len = 1; }
        else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
        else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
        else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
        else { out += '?'; ++i; continue; }
        if (i + len > in.size()) { out += '?'; break; }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            unsigned char cc = static_cast<unsigned char>(in[i + k]);
            if ((cc & 0xC0) != 0x80) { ok = false; break; }
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (!ok) { out += '?'; ++i; continue; }
        i += len;
        if (cp < 0x80) { out += char(cp); continue; }
        auto it = Reverse().find(cp);
        out += it != Reverse().end() ? it->second : '?';
    }
    return out;
}

std::string AnsiToUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 4);
    for (char ch : in) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) out += ch;
        else PutUtf8(out, kHigh[c - 0x80] ? kHigh[c - 0x80] : 0xFFFD);
    }
    return out;
}

}  // namespace vorlak
