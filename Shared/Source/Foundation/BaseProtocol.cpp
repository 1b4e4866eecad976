/*
 * Serialises typed values into a growable byte buffer and reads them back. TBufferData holds the
 * memory, using a small inline area first and the heap after that. TBaseProtocol turns integers,
 * strings, blocks and variants into ReadData and WriteData calls, and TBufferProtocol carries
 * those out over a TBufferData it owns or shares, keeping one read/write position. Values are
 * copied as raw host-order bytes; strings and blocks travel as an int32 length followed by the
 * bytes. Sizes stay within the int32 range, and a read past the used size raises instead of
 * returning partial data.
 */
#include "Foundation/BaseProtocol.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace vorlak {

namespace {
const char* kReadBeyond = "Attempt to read beyond end of buffer!";
// Upper bound for any size or position, as sizes travel as int32.
const int64_t kMaxBuffer = std::numeric_limits<int32_t>::max();

// Copies sizeof(T) raw bytes into v, so a value keeps the byte order of the machine that wrote it.
template <typename T>
T ReadValue(TBaseProtocol& p) {
    T v;
    p.ReadData(int32_t(sizeof v), &v);
    return v;
}
template <typename T>
void WriteValue(TBaseProtocol& p, T v) {
    p.WriteData(int32_t(sizeof v), &v);
}

// Builds the error text for a variant type code the protocol cannot carry; codes without a name
// here show as their decimal number.
std::string UnsupportedVariant(const char* prefix, uint16_t code) {
    std::string name;
    switch (code) {
        case varDispatch: name = "Dispatch"; break;
        case varError: name = "Error"; break;
        case varVariant: name = "Variant"; break;
        case varUnknown: name = "Unknown"; break;
        case 72: name = "$0048"; break;
        case varAny: name = "Any"; break;
        default: name = std::to_string(code); break;
    }
    return std::string(prefix) + "Unsupported variant type: " + name;
}
}  // namespace

// ---- TBufferData ----------------------------------------------------------

TBufferData::~TBufferData() {
    // The inline area is part of the object, so only heap memory is freed.
    if (Memory != Inline) std::free(Memory);
}

void TBufferData::Reserve(int64_t n) {
    // Never shrinks: a request not above Allocated returns at once.
    if (n <= Allocated) return;
    // The first request that fits the inline area uses it and allocates nothing.
    if (!Memory && n <= InlineSize) {
        Memory = Inline;
        Allocated = InlineSize;
        return;
    }
    // Grows by at least half again, so repeated small growth stays cheap: Allocated 100 and n 120
    // give target 150. When the grown value passes the int32 limit, exactly n is taken instead.
    int64_t grow = Allocated + Allocated / 2;
    int64_t target = n > grow ? n : grow;
    if (target > kMaxBuffer) target = n;
    void* p;
    if (Memory && Memory == Inline) {
        // leaving the inline room: the heap takes what it held
        p = std::malloc(size_t(target));
        if (p) std::memcpy(p, Memory, size_t(Allocated));
    } else {
        // A first allocation takes malloc's direct path rather than realloc's.
        p = Memory ? std::realloc(Memory, size_t(target)) : std::malloc(size_t(target));
    }
    // Memory and Allocated are only changed after success, so on failure the buffer keeps its old
    // block and stays usable.
    if (!p) throw std::bad_alloc();
    Memory = static_cast<uint8_t*>(p);
    Allocated = target;
}

// ---- TBaseProtocol typed operations ---------------------------------------

int16_t TBaseProtocol::ReadSmallInt() { return ReadValue<int16_t>(*this); }
void TBaseProtocol::WriteSmallInt(int16_t v) { WriteValue(*this, v); }
int32_t TBaseProtocol::ReadInteger() { return ReadValue<int32_t>(*this); }
void TBaseProtocol::WriteInteger(int32_t v) { WriteValue(*this, v); }
int64_t TBaseProtocol::ReadInt64() { return ReadValue<int64_t>(*this); }
void TBaseProtocol::WriteInt64(int64_t v) { WriteValue(*this, v); }
uint8_t TBaseProtocol::ReadByte() { return ReadValue<uint8_t>(*this); }
void TBaseProtocol::WriteByte(uint8_t v) { WriteValue(*this, v); }
uint16_t TBaseProtocol::ReadWord() { return ReadValue<uint16_t>(*this); }
void TBaseProtocol::WriteWord(uint16_t v) { WriteValue(*this, v); }
uint32_t TBaseProtocol::ReadCardinal() { return ReadValue<uint32_t>(*this); }
void TBaseProtocol::WriteCardinal(uint32_t v) { WriteValue(*this, v); }
// Any byte other than 1 reads as false.
bool TBaseProtocol::ReadBoolean() { return ReadByte() == 1; }
void TBaseProtocol::WriteBoolean(bool v) { WriteByte(v ? 1 : 0); }
double TBaseProtocol::ReadDouble() { return ReadValue<double>(*this); }
void TBaseProtocol::WriteDouble(double v) { WriteValue(*this, v); }
TDateTime TBaseProtocol::ReadDateTime() { return ReadDouble(); }
void TBaseProtocol::WriteDateTime(TDateTime v) { WriteDouble(v); }

// A length of zero or less gives an empty string. The length is checked against the readable bytes
// before the string is allocated, so a damaged length fails with the read-beyond error rather than
// a huge allocation.
std::string TBaseProtocol::ReadString() {
    int32_t n = ReadInteger();
    if (n <= 0) return std::string();
    CheckReadable(n);
    std::string s(size_t(n), '\0');
    ReadData(n, s.data());
    return s;
}

void TBaseProtocol::WriteString(std::string_view s) {
    // The length travels as int32, so a longer string is refused before anything is written.
    if (s.size() > size_t(kMaxBuffer)) throw Exception("String too long to write");
    WriteInteger(int32_t(s.size()));
    if (!s.empty()) WriteData(int32_t(s.size()), s.data());
}

void TBaseProtocol::ReadBytes(void* data, int32_t count) {
    if (count <= 0) return;
    ReadData(count, data);
}

std::string TBaseProtocol::ReadBytes(int32_t count) {
    if (count <= 0) return std::string();
    CheckReadable(count);
    std::string s(size_t(count), '\0');
    ReadData(count, s.data());
    return s;
}

// Replaces data's contents with a length-prefixed block. Capacity is raised only when too small
// and then records the n asked for, while Reserve may set aside more; a zero length leaves Size 0
// without reading.
void TBaseProtocol::ReadBuffer(TBufferData& data) {
    int32_t n = ReadInteger();
    if (n < 0) throw Exception("Negative block length read: " + std::to_string(n));
    CheckReadable(n);
    if (data.Capacity < n) {
        data.Reserve(n);
        data.Capacity = n;
    }
    if (n > 0) ReadData(n, data.Memory);
    data.Size = n;
}

// Appends a length-prefixed block after target's current size, whatever target's position is. If
// the read fails, target's size is set back, so target keeps just its old bytes.
void TBaseProtocol::ReadBufferAppend(TBufferProtocol& target) {
    int32_t n = ReadInteger();
    if (n < 0) throw Exception("Negative block length read: " + std::to_string(n));
    if (n == 0) return;
    CheckReadable(n);
    int32_t oldSize = target.GetSize();
    // Summed in 64 bits, so oldSize + n cannot overflow int32.
    if (int64_t(oldSize) + n > kMaxBuffer) throw Exception("Buffer too big!");
    target.SetSize(oldSize + n);
    try {
        ReadData(n, target.Data().Memory + oldSize);
    } catch (...) {
        target.SetSize(oldSize);
        throw;
    }
}

void TBaseProtocol::WriteBuffer(const TBufferData& data, bool withLength) {
    // With withLength false only the bytes are written, for a reader that learns the size some
    // other way.
    if (withLength) WriteInteger(data.Size);
    if (data.Size > 0) WriteData(data.Size, data.Memory);
}

void TBaseProtocol::WriteBuffer(const TBufferProtocol& buffer, bool withLength) { WriteBuffer(buffer.Data(), withLength); }

// Reads a 16-bit type code, then a value whose width depends on its group: smallint, integer and
// shortint as int32; single, double and currency as double; date as a double date-time; strings
// length-prefixed; byte as one byte; word and longword as 16 bits; int64 as 8 bytes. Empty and
// null both come back as Null.
Variant TBaseProtocol::ReadVariant() {
    uint16_t code = ReadWord();
    switch (code) {
        case varEmpty:
        case varNull:
            return Variant::Null();
        case varSmallint:
        case varInteger:
        case varShortInt:
            return Variant(ReadInteger());
        case varSingle:
        case varDouble:
        case varCurrency:
            return Variant(ReadDouble());
        case varDate:
            return Variant::DateTime(ReadDateTime());
        case varOleStr:
        case varString:
            return Variant(ReadString());
        case varBoolean:
            return Variant(ReadBoolean());
        case varByte:
            return Variant::Byte(ReadByte());
        case varWord:
        case varLongWord:
            return Variant::Word(ReadWord());
        case varInt64:
            return Variant(ReadInt64());
        default:
            throw Exception(UnsupportedVariant("ReadVariant: ", code));
    }
}

// Mirror of ReadVariant: the variant's own type code goes first, so the reader picks the same
// group; empty and null write the code alone. Example: smallint 7 is written as its code followed
// by the four bytes of int32 7.
void TBaseProtocol::WriteVariant(const Variant& v) {
    uint16_t code = v.Type();
    switch (code) {
        case varEmpty:
        case varNull:
            WriteWord(code);
            return;
        case varSmallint:
        case varInteger:
        case varShortInt:
            WriteWord(code);
            WriteInteger(int32_t(v.AsInt64()));
            return;
        case varSingle:
        case varDouble:
        case varCurrency:
            WriteWord(code);
            WriteDouble(v.AsDouble());
            return;
        case varDate:
            WriteWord(code);
            WriteDateTime(v.AsDouble());
            return;
        case varOleStr:
        case varString:
            WriteWord(code);
            WriteString(v.AsString());
            return;
        case varBoolean:
            WriteWord(code);
            WriteBoolean(v.AsBoolean());
            return;
        case varByte:
            WriteWord(code);
            WriteByte(uint8_t(v.AsInt64()));
            return;
        case varWord:
        case varLongWord:
            WriteWord(code);
            WriteWord(uint16_t(v.AsInt64()));
            return;
        case varInt64:
            WriteWord(code);
            WriteInt64(v.AsInt64());
            return;
        default:
            throw Exception(UnsupportedVariant("WriteVariant: ", code));
    }
}

// ---- TBufferProtocol --------------------------------------------------------

TBufferProtocol::TBufferProtocol(uint16_t chunkSize)
    : data_(&own_), chunkSize_(chunkSize ? chunkSize : 1) {}

// Copies the bytes into owned storage and rewinds, so reading starts at the first byte.
TBufferProtocol::TBufferProtocol(std::string_view bytes, uint16_t chunkSize) : TBufferProtocol(chunkSize) {
    WriteBytes(bytes);
    position_ = 0;
}

// Works on a TBufferData owned elsewhere, which must outlive this object; a chunk size of 0
// becomes 1 because SetSize divides by it.
TBufferProtocol::TBufferProtocol(TBufferData* shared, uint16_t chunkSize)
    : data_(shared), chunkSize_(chunkSize ? chunkSize : 1) {}

TBufferProtocol::~TBufferProtocol() = default;  // own_ frees the memory of owned data

// Growth rounds the capacity up to a multiple of the chunk size, capped at the int32 limit: chunk
// 256 and newSize 300 give 512. Shrinking keeps the memory, only lowers Size and pulls the
// position back to the new end.
void TBufferProtocol::SetSize(int32_t newSize) {
    if (newSize == data_->Size) return;
    if (newSize < 0) throw Exception("Attempt to set negative size!");
    if (newSize > data_->Capacity) {
        int64_t cap = (int64_t(newSize) + chunkSize_ - 1) / chunkSize_ * chunkSize_;
        if (cap > kMaxBuffer) cap = kMaxBuffer;
        data_->Reserve(cap);
        data_->Capacity = int32_t(cap);
    }
    data_->Size = newSize;
    if (position_ > newSize) position_ = newSize;
}

void TBufferProtocol::SetPosition(int32_t p) {
    // The end of the data (p equal to Size) is a valid position, where the next write appends.
    if (p == position_) return;
    if (p < 0) throw Exception("Attempt to set negative position!");
    if (p > data_->Size) throw Exception("Attempt to move beyond end of buffer!");
    position_ = p;
}

void TBufferProtocol::CheckReadable(int64_t count) {
    // Computed in 64 bits so a huge count cannot wrap around.
    if (count > int64_t(data_->Size) - position_) throw Exception(kReadBeyond);
}

// Overwrites from the position and grows the size when the write reaches past it; the position
// ends just after the written bytes.
void TBufferProtocol::WriteData(int32_t count, const void* data) {
    if (count <= 0) return;
    int64_t end = int64_t(position_) + count;
    if (end > kMaxBuffer) throw Exception("Buffer too big!");
    if (end > data_->Size) SetSize(int32_t(end));
    std::memmove(data_->Memory + position_, data, size_t(count));
    position_ = int32_t(end);
}

void TBufferProtocol::ReadBeyond() { throw Exception(kReadBeyond); }

// Takes count bytes from the position, or raises without moving when fewer remain.
void TBufferProtocol::ReadData(int32_t count, void* data) {
    if (count <= 0) return;
    if (int64_t(position_) + count > data_->Size) ReadBeyond();
    std::memcpy(data, data_->Memory + position_, size_t(count));
    position_ += count;
}

// Copies buffer bytes into stream: as many as a preceding int32 says when withSize, otherwise
// everything after the position. The position moves only after the stream took them all.
void TBufferProtocol::ReadStream(TStream& stream, bool withSize) {
    int32_t count = withSize ? ReadInteger() : data_->Size - position_;
    if (count <= 0) return;
    if (int64_t(position_) + count > data_->Size) throw Exception(kReadBeyond);
    if (stream.Write(data_->Memory + position_, count) < count) throw Exception("Stream wrote less than requested!");
    position_ += count;
}

// Rewinds the stream and copies all of it in, preceded by its size as int32 when withSize.
void TBufferProtocol::WriteStream(TStream& stream, bool withSize) {
    int64_t size = stream.Size();
    if (size > kMaxBuffer) throw Exception("Stream too big!");
    stream.SetPosition(0);
    if (withSize) WriteInteger(int32_t(size));
    WriteFromStream(stream, int32_t(size));
}

// Like WriteData, but the buffer is sized first so the stream can read straight into it.
void TBufferProtocol::WriteFromStream(TStream& stream, int32_t count) {
    if (count <= 0) return;
    int64_t end = int64_t(position_) + count;
    if (end > kMaxBuffer) throw Exception("Buffer too big!");
    if (end > data_->Size) SetSize(int32_t(end));
    if (stream.Read(data_->Memory + position_, count) < count) throw Exception("Stream returned less than requested!");
    position_ = int32_t(end);
}

// Reads the next int32 and steps back, leaving the position as it was; fewer than four bytes raise
// like any read.
int32_t TBufferProtocol::PeekInteger() {
    int32_t v = ReadInteger();
    position_ -= 4;
    return v;
}

// Overwrites the int32 at offset at and returns to the current position; at must not lie beyond
// the size.
void TBufferProtocol::PatchInteger(int32_t value, int32_t at) {
    int32_t keep = position_;
    SetPosition(at);
    WriteInteger(value);
    SetPosition(keep);
}

// Compares used size and bytes only; positions and capacities do not count.
bool TBufferProtocol::DiffersFrom(const TBufferProtocol& other) const {
    if (data_->Size != other.data_->Size) return true;
    if (data_->Size == 0) return false;
    return std::memcmp(data_->Memory, other.data_->Memory, size_t(data_->Size)) != 0;
}

// Writes a zero int32 as room for a length and returns its offset, for EndLength.
int32_t TBufferProtocol::BeginLength() {
    int32_t p = position_;
    WriteInteger(0);
    return p;
}

// Stores the number of bytes written after the placeholder: placeholder 10 and position 34 give 34
// - 10 - 4 = 20.
void TBufferProtocol::EndLength(int32_t placeholder) { PatchInteger(position_ - placeholder - 4, placeholder); }

void TBufferProtocol::SetBookmark() {
    // Only one bookmark at a time: a second SetBookmark before ReturnToBookmark throws
    // EBufferBookmark.
    if (bookmark_ != 0) throw EBufferBookmark();
    bookmark_ = position_;
}

// Moves back to the bookmark and clears it, so a new one can be set.
void TBufferProtocol::ReturnToBookmark() {
    SetPosition(bookmark_);
    bookmark_ = 0;
}

// Copies source's bytes from its position to its end without moving source's position; the length
// is written even when it is 0.
void TBufferProtocol::WriteBufferRest(const TBufferProtocol& source, bool withLength) {
    int32_t n = source.GetSize() - source.position_;
    if (withLength) WriteInteger(n);
    if (n > 0) {
        if (&source == this) throw Exception("A buffer cannot write its own rest into itself");
        WriteData(n, source.data_->Memory + source.position_);
    }
}

}  // namespace vorlak
