/*
 * Implements the conversions and comparison of Variant, where the type tag decides which of the
 * integer, double or text fields holds the value and each As... method branches on it. The integer
 * kinds and Boolean share the integer field, the four float kinds (Date included) share the
 * double, and both string kinds share the text.
 */
#include "Foundation/Variant.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "Foundation/Utilities.h"

namespace vorlak {

bool Variant::IsInteger() const {
    switch (type_) {
        // Boolean is left out although it keeps its value in the integer field, so callers test it
        // beside IsInteger.
        case varSmallint: case varInteger: case varShortInt: case varByte:
        case varWord: case varLongWord: case varInt64:
            return true;
        default:
            return false;
    }
}

std::string VarTypeName(uint16_t code) {
    switch (code) {
        case varEmpty: return "Empty";
        case varNull: return "Null";
        case varSmallint: return "SmallInt";
        case varInteger: return "Integer";
        case varSingle: return "Single";
        case varDouble: return "Double";
        case varCurrency: return "Currency";
        case varDate: return "Date";
        case varOleStr: return "OleStr";
        case varDispatch: return "Dispatch";
        case varError: return "Error";
        case varBoolean: return "Boolean";
        case varVariant: return "Variant";
        case varUnknown: return "Unknown";
        case varShortInt: return "ShortInt";
        case varByte: return "Byte";
        case varWord: return "Word";
        case varLongWord: return "LongWord";
        case varInt64: return "Int64";
        case varString: return "String";
        case varAny: return "Any";
        // An unlisted code is shown as its number, e.g. 300 gives "300".
        default: return std::to_string(code);
    }
}

namespace {
[[noreturn]] void ConvertError(VarType from, const char* to) {
    throw Exception("Could not convert variant of type (" + VarTypeName(from) + ") into type (" + to + ")");
}
}  // namespace

int64_t Variant::AsInt64() const {
    if (IsInteger() || type_ == varBoolean) return i_;
    if (IsFloat()) {
        // The bounds are ±2^63, the int64_t range; NaN, infinities and out-of-range values raise
        // instead of reaching the cast.
        if (!std::isfinite(d_) || d_ >= 9.2233720368547758e18 || d_ < -9.2233720368547758e18) ConvertError(type_, "Int64");
        // llround rounds halves away from zero: 2.5 gives 3, -2.5 gives -3.
        return int64_t(std::llround(d_));
    }
    if (IsString()) {
        const char* p = s_.c_str();
        char* end = nullptr;
        errno = 0;
        // Base 10 only; strtoll skips leading blanks and the loop below skips trailing spaces, so
        // " 12 " gives 12, while "12x", "" and an overflowing value (errno ERANGE) raise.
        long long v = std::strtoll(p, &end, 10);
        while (end && *end == ' ') ++end;
        if (s_.empty() || errno != 0 || !end || *end != '\0') ConvertError(type_, "Int64");
        return v;
    }
    return 0;
}

double Variant::AsDouble() const {
    if (IsFloat()) return d_;
    if (IsInteger() || type_ == varBoolean) return double(i_);
    if (IsString()) {
        char* end = nullptr;
        double v = std::strtod(s_.c_str(), &end);
        // Trailing spaces are not skipped here, so "1.5 " raises while "1.5" gives 1.5.
        if (s_.empty() || !end || *end != '\0') ConvertError(type_, "Double");
        return v;
    }
    return 0;
}

bool Variant::AsBoolean() const {
    if (IsInteger() || type_ == varBoolean) return i_ != 0;
    if (IsFloat()) return d_ != 0;
    if (IsString()) {
        // Only these three spellings count as words; any other text must parse as an integer, so
        // "2" gives true and "yes" raises through AsInt64.
        if (s_ == "True" || s_ == "true" || s_ == "TRUE") return true;
        if (s_ == "False" || s_ == "false" || s_ == "FALSE") return false;
        return AsInt64() != 0;
    }
    return false;
}

std::string Variant::AsString() const {
    if (IsString()) return s_;
    if (type_ == varBoolean) return i_ ? "True" : "False";
    if (IsInteger()) return std::to_string(i_);
    if (IsFloat()) {
        char buf[64];
        // %.15g keeps 15 significant digits and drops trailing zeros: 0.1 gives "0.1", 5.0 gives
        // "5", 1e20 gives "1e+20".
        std::snprintf(buf, sizeof buf, "%.15g", d_);
        return buf;
    }
    return std::string();
}

namespace {
bool IsNumberKind(VarType t) {
    switch (t) {
        case varSmallint: case varInteger: case varShortInt: case varByte: case varWord: case varLongWord:
        case varInt64: case varSingle: case varDouble: case varCurrency:
            return true;
        default:
            return false;
    }
}

// An integer and a float are equal only when the float holds exactly that integer.
bool SameNumber(int64_t i, double d) {
    // The negated range test also rejects NaN; e.g. (5, 5.0) is true and (5, 5.5) is false.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18) || d != std::trunc(d)) return false;
    return int64_t(d) == i;
}
}  // namespace

bool Variant::operator==(const Variant& o) const {
    // Numbers compare by value whatever their kind (Int32 5 equals Int64 5 and
    // Double 5.0), texts byte for byte whatever their kind; Empty, Null,
    // Boolean and Date each equal only their own kind.
    const bool number = IsNumberKind(type_), otherNumber = IsNumberKind(o.type_);
    // Once either side is numeric the other must be too, so Integer 5 never equals the text "5"
    // and Boolean True never equals Integer 1.
    if (number || otherNumber) {
        if (!number || !otherNumber) return false;
        if (IsInteger() && o.IsInteger()) return i_ == o.i_;
        if (IsFloat() && o.IsFloat()) return d_ == o.d_;
        return IsInteger() ? SameNumber(i_, o.d_) : SameNumber(o.i_, d_);
    }
    if (IsString() || o.IsString()) return IsString() && o.IsString() && s_ == o.s_;
    // Date is not a number kind, so it reaches this point and equals only another Date holding the
    // same double.
    if (type_ != o.type_) return false;
    if (IsFloat()) return d_ == o.d_;
    return i_ == o.i_;
}

}  // namespace vorlak
