/*
 * Parses integer text into 32 bits, with an optional sign and a "$" or "0x" hexadecimal prefix,
 * and splits text at a delimiter. StrToInt and StrToIntDef share ParseInt and differ only in
 * failing with EConvertError or returning the default.
 */
#include "ConvertText.h"

namespace vorlak {

namespace {
bool ParseInt(const std::string& text, int32_t& value) {
    size_t i = 0, n = text.size();
    while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A text that is empty, blank, or only a sign or prefix has no digits and fails.
    if (i >= n) return false;
    int64_t v = 0;
    for (; i < n; ++i) {
        char c = text[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * base + d;
        // The check after each digit keeps v within int64; "4294967296" fails here.
        if (v > int64_t(0xFFFFFFFF)) return false;
    }
    if (negative) v = -v;
    if (base == 10) {
        // Decimal keeps the signed range: "-2147483648" passes, "2147483648" fails.
        if (v < INT32_MIN || v > INT32_MAX) return false;
        value = int32_t(v);
    } else {
        // hexadecimal texts cover the full 32 bits, as the run-time library reads them
        if (v < -int64_t(0xFFFFFFFF)) return false;
        // Hexadecimal wraps into 32 bits: "$FFFFFFFF" gives -1, and so does "-$1".
        value = int32_t(uint32_t(uint64_t(v)));
    }
    return true;
}
}  // namespace

int32_t StrToInt(const std::string& text) {
    int32_t v;
    if (!ParseInt(text, v)) throw EConvertError("'" + text + "' is not a valid integer value");
    return v;
}

int32_t StrToIntDef(const std::string& text, int32_t defaultValue) {
    int32_t v;
    return ParseInt(text, v) ? v : defaultValue;
}

std::vector<std::string> Split(const std::string& delimiter, const std::string& text, int32_t maxCount) {
    std::vector<std::string> parts;
    if (text.empty() || maxCount < 0) return parts;
    if (delimiter.empty()) {
        parts.push_back(text);
        return parts;
    }
    size_t start = 0, p = 0;
    while (p + delimiter.size() <= text.size()) {
        // Stops at maxCount - 1 parts so the push after the loop makes maxCount: Split("-",
        // "a-b-c", 2) gives "a", "b-c".
        if (maxCount > 0 && int32_t(parts.size()) >= maxCount - 1) break;
        if (text.compare(p, delimiter.size(), delimiter) == 0) {
            parts.push_back(text.substr(start, p - start));
            p += delimiter.size();
            start = p;
        } else {
            ++p;
        }
    }
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace vorlak
