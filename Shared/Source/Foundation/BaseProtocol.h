// The shared little-endian encoding: typed values, strings with an Int32 byte
// count and tagged Variants, written back to back with no padding.
// TBaseProtocol carries the typed operations over four primitive ones;
// TBufferProtocol is the reader/writer over a growable memory buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "Foundation/DateTime.h"
#include "Foundation/Utilities.h"
#include "Foundation/UtilityStream.h"
#include "Foundation/Variant.h"

namespace vorlak {

class TBufferProtocol;

// The memory of a buffer. Capacity is the size the buffer reports as
// allocated (whole chunks); the real allocation may be larger.
struct TBufferData {
    int32_t Size = 0;
    int32_t Capacity = 0;
    uint8_t* Memory = nullptr;
    int64_t Allocated = 0;  // bytes really allocated behind Memory (or the inline room's size)
    // Room of the owner's own (see TSmallBufferProtocol), not freed here: the
    // first reservation that fits uses it instead of the heap.
    uint8_t* Inline = nullptr;
    int32_t InlineSize = 0;

    TBufferData() = default;
    ~TBufferData();
    TBufferData(const TBufferData&) = delete;
    TBufferData& operator=(const TBufferData&) = delete;
    // Makes room for at least n bytes (geometric growth underneath); the
    // bytes held so far stay.
    void Reserve(int64_t n);
    std::string_view View() const { return {reinterpret_cast<const char*>(Memory), size_t(Size)}; }
};

// Errors of buffer bookmarks.
class EBufferError : public Exception { using Exception::Exception; };
class EBufferBookmark : public EBufferError {
public:
    EBufferBookmark() : EBufferError("Bookmark already set!") {}
};

class TBaseProtocol {
public:
    virtual ~TBaseProtocol() = default;

    virtual void WriteData(int32_t size, const void* data) = 0;
    virtual void ReadData(int32_t size, void* data) = 0;
    virtual void ReadStream(TStream& stream, bool withSize) = 0;
    virtual void WriteStream(TStream& stream, bool withSize) = 0;

    int16_t ReadSmallInt();
    void WriteSmallInt(int16_t v);
    int32_t ReadInteger();
    void WriteInteger(int32_t v);
    int64_t ReadInt64();
    void WriteInt64(int64_t v);
    uint8_t ReadByte();
    void WriteByte(uint8_t v);
    uint16_t ReadWord();
    void WriteWord(uint16_t v);
    uint32_t ReadCardinal();
    void WriteCardinal(uint32_t v);
    bool ReadBoolean();
    void WriteBoolean(bool v);
    std::string ReadString();
    void WriteString(std::string_view s);
    TDateTime ReadDateTime();
    void WriteDateTime(TDateTime v);
    double ReadDouble();
    void WriteDouble(double v);
    Variant ReadVariant();
    void WriteVariant(const Variant& v);

    // Count raw bytes with no length field; nothing when count <= 0.
    void ReadBytes(void* data, int32_t count);
    std::string ReadBytes(int32_t count);
    void WriteBytes(std::string_view bytes) { WriteData(int32_t(bytes.size()), bytes.data()); }
    // An Int32 length n and n bytes, replacing the record's content.
    void ReadBuffer(TBufferData& data);
    // An Int32 length n and n bytes appended at the end of target (its position stays).
    void ReadBufferAppend(TBufferProtocol& target);
    void WriteBuffer(const TBufferData& data, bool withLength);
    void WriteBuffer(const TBufferProtocol& buffer, bool withLength);

protected:
    // Called before a peer-given length is used: refuses a count that cannot
    // be read (more than is left, or more than the reader's limit).
    virtual void CheckReadable(int64_t count) = 0;
};

class TBufferProtocol : public TBaseProtocol {
public:
    explicit TBufferProtocol(uint16_t chunkSize = 32);
    // A buffer over bytes given at once (position 0).
    TBufferProtocol(std::string_view bytes, uint16_t chunkSize = 32);
    // A buffer working on another's data, which it does not free.
    TBufferProtocol(TBufferData* shared, uint16_t chunkSize);
    ~TBufferProtocol() override;
    TBufferProtocol(const TBufferProtocol&) = delete;
    TBufferProtocol& operator=(const TBufferProtocol&) = delete;

    void WriteData(int32_t size, const void* data) override;
    // Final, so that the fixed-size reads below may read the memory directly.
    void ReadData(int32_t size, void* data) final;
    void ReadStream(TStream& stream, bool withSize) override;
    void WriteStream(TStream& stream, bool withSize) override;

    // The fixed-size reads of TBaseProtocol, inline: the same checks and
    // errors without two calls for every field of an object read.
    int16_t ReadSmallInt() { return ReadFixed<int16_t>(); }
    int32_t ReadInteger() { return ReadFixed<int32_t>(); }
    int64_t ReadInt64() { return ReadFixed<int64_t>(); }
    uint8_t ReadByte() { return ReadFixed<uint8_t>(); }
    uint16_t ReadWord() { return ReadFixed<uint16_t>(); }
    uint32_t ReadCardinal() { return ReadFixed<uint32_t>(); }
    bool ReadBoolean() { return ReadByte() == 1; }
    double ReadDouble() { return ReadFixed<double>(); }

    virtual int32_t GetSize() const { return data_->Size; }
    virtual void SetSize(int32_t newSize);
    virtual void SetPosition(int32_t newPosition);

    int32_t Position() const { return position_; }
    int32_t Remaining() const { return data_->Size - position_; }
    int32_t Capacity() const { return data_->Capacity; }
    uint16_t ChunkSize() const { return chunkSize_; }
    TBufferData& Data() { return *data_; }
    const TBufferData& Data() const { return *data_; }
    const uint8_t* Memory() const { return data_->Memory; }
    std::string_view View() const { return data_->View(); }
    std::string Bytes() const { return std::string(View()); }
    void Clear() { SetSize(0); }

    TBufferProtocol& AsBuffer() { return *this; }
    void WriteFromStream(TStream& stream, int32_t count);
    int32_t PeekInteger();
    void PatchInteger(int32_t value, int32_t at);
    bool DiffersFrom(const TBufferProtocol& other) const;

    // Nested section with an Int32 length placeholder:
    //   int32_t p = BeginLength(); ...write the body...; EndLength(p);
    int32_t BeginLength();
    void EndLength(int32_t placeholder);

    // Bookmark: a remembered position (0 = none).
    void SetBookmark();
    void ReturnToBookmark();
    int32_t Bookmark() const { return bookmark_; }
    // Writes the unread rest of source at this buffer's position; source's position stays.
    void WriteBufferRest(const TBufferProtocol& source, bool withLength);

protected:
    void CheckReadable(int64_t count) override;

private:
    template <typename T>
    T ReadFixed() {
        if (int64_t(position_) + int64_t(sizeof(T)) > data_->Size) ReadBeyond();
        T v;
        std::memcpy(&v, data_->Memory + position_, sizeof v);
        position_ += int32_t(sizeof v);
        return v;
    }
    [[noreturn]] static void ReadBeyond();

    TBufferData own_;    // the data of a buffer that owns its data (kept inline: no allocation of its own)
    TBufferData* data_;  // &own_, or the data of another
    int32_t position_ = 0;
    int32_t bookmark_ = 0;
    uint16_t chunkSize_;
};

// A buffer with room of its own for N bytes: as long as its capacity stays
// within them it allocates nothing (a short section kept by every object of a
// class, say); a larger one moves to the heap as any buffer does.
template <int32_t N>
class TSmallBufferProtocol : public TBufferProtocol {
    static_assert(N > 0);

public:
    explicit TSmallBufferProtocol(uint16_t chunkSize = 32) : TBufferProtocol(chunkSize) {
        Data().Inline = room_;
        Data().InlineSize = N;
    }

private:
    alignas(8) uint8_t room_[N];
};

}  // namespace vorlak
