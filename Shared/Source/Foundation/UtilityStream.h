// A minimal byte stream abstraction and the memory streams built on it.
#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Utilities.h"

namespace vorlak {

class TStream {
public:
    virtual ~TStream() = default;
    // Read/Write move the position and return the number of bytes moved.
    virtual int32_t Read(void* buffer, int32_t count) = 0;
    virtual int32_t Write(const void* buffer, int32_t count) = 0;
    virtual int64_t Size() const = 0;
    virtual int64_t Position() const = 0;
    virtual void SetPosition(int64_t position) = 0;
};

// Memory stream with the rounding rule of the system: a requested capacity
// that differs from the current size is rounded up to a multiple of 8192;
// capacity 0 frees the memory.
class TVorlakMemoryStream : public TStream {
public:
    TVorlakMemoryStream() = default;
    ~TVorlakMemoryStream() override;
    TVorlakMemoryStream(const TVorlakMemoryStream&) = delete;
    TVorlakMemoryStream& operator=(const TVorlakMemoryStream&) = delete;

    int32_t Read(void* buffer, int32_t count) override;
    int32_t Write(const void* buffer, int32_t count) override;
    int64_t Size() const override { return size_; }
    int64_t Position() const override { return position_; }
    void SetPosition(int64_t position) override;

    void SetSize(int64_t newSize);
    void Clear();
    int64_t Capacity() const { return capacity_; }
    const uint8_t* Memory() const { return memory_; }
    uint8_t* Memory() { return memory_; }
    std::string ToString() const { return std::string(reinterpret_cast<const char*>(memory_), size_t(size_)); }

protected:
    void SetCapacity(int64_t newCapacity);

private:
    uint8_t* memory_ = nullptr;
    int64_t size_ = 0;
    int64_t capacity_ = 0;
    int64_t position_ = 0;
};

class TUtilityStream : public TVorlakMemoryStream {};

}  // namespace vorlak
