// A tagged value whose kinds are the wire type codes.
#pragma once

#include <cstdint>
#include <string>

namespace vorlak {

enum VarType : uint16_t {
    varEmpty = 0,
    varNull = 1,
    varSmallint = 2,   // 16-bit signed
    varInteger = 3,    // 32-bit signed
    varSingle = 4,
    varDouble = 5,
    varCurrency = 6,
    varDate = 7,       // days since 1899-12-30
    varOleStr = 8,     // wide string
    varDispatch = 9,
    varError = 10,
    varBoolean = 11,
    varVariant = 12,
    varUnknown = 13,
    varShortInt = 16,  // 8-bit signed
    varByte = 17,
    varWord = 18,
    varLongWord = 19,  // 32-bit unsigned
    varInt64 = 20,
    varString = 256,   // 8-bit string
    varAny = 257,
};

class Variant {
public:
    Variant() = default;                          // Empty
    Variant(int32_t v) : type_(varInteger), i_(v) {}
    Variant(int64_t v) : type_(varInt64), i_(v) {}
    Variant(double v) : type_(varDouble), d_(v) {}
    Variant(bool v) : type_(varBoolean), i_(v ? 1 : 0) {}
    Variant(const std::string& v) : type_(varString), s_(v) {}
    Variant(std::string&& v) : type_(varString), s_(std::move(v)) {}
    Variant(const char* v) : type_(varString), s_(v) {}

    static Variant Null() { Variant r; r.type_ = varNull; return r; }
    static Variant Byte(uint8_t v) { return Of(varByte, int64_t(v)); }
    static Variant Word(uint16_t v) { return Of(varWord, int64_t(v)); }
    static Variant DateTime(double v) { Variant r(v); r.type_ = varDate; return r; }
    // Any integer kind (2, 3, 16, 17, 18, 19, 20, 11) holding an integer value.
    static Variant Of(VarType type, int64_t v) { Variant r; r.type_ = type; r.i_ = v; return r; }
    // Any float kind (4, 5, 6, 7) holding a float value.
    static Variant OfFloat(VarType type, double v) { Variant r; r.type_ = type; r.d_ = v; return r; }
    // A string kind (8 or 256).
    static Variant OfString(VarType type, std::string v) { Variant r(std::move(v)); r.type_ = type; return r; }
    // Any other type code, carried for error paths (writer refuses it).
    static Variant Raw(uint16_t code) { Variant r; r.type_ = VarType(code); return r; }

    VarType Type() const { return type_; }
    bool IsEmpty() const { return type_ == varEmpty; }
    bool IsNull() const { return type_ == varNull; }
    bool IsNullOrEmpty() const { return type_ == varEmpty || type_ == varNull; }
    bool IsString() const { return type_ == varString || type_ == varOleStr; }
    bool IsFloat() const { return type_ == varSingle || type_ == varDouble || type_ == varCurrency || type_ == varDate; }
    bool IsInteger() const;

    // Conversions; Null/Empty give 0, "" or false. A string that is no number
    // raises Exception("Could not convert variant of type (String) into type (...)").
    int64_t AsInt64() const;
    int32_t AsInteger() const { return int32_t(AsInt64()); }
    double AsDouble() const;
    bool AsBoolean() const;
    std::string AsString() const;

    // Numbers by value across their kinds, texts by bytes across theirs; any
    // other kind equals only a value of its own kind (Null equals Null).
    bool operator==(const Variant& o) const;
    bool operator!=(const Variant& o) const { return !(*this == o); }

private:
    VarType type_ = varEmpty;
    int64_t i_ = 0;
    double d_ = 0;
    std::string s_;
};

// Name of a type code for messages ("Integer", "String", ...).
std::string VarTypeName(uint16_t code);

}  // namespace vorlak
