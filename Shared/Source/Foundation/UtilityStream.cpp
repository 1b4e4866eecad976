/*
 * Implements an in-memory byte stream over one heap buffer from malloc/realloc, tracking a logical
 * size, an allocated capacity and a read/write position. Write extends the size through SetSize,
 * which grows the buffer through SetCapacity. Read copies only the bytes between the position and
 * the size. Clear and the destructor release the buffer.
 */
#include "Foundation/UtilityStream.h"

#include <cstdlib>
#include <cstring>

namespace vorlak {

TVorlakMemoryStream::~TVorlakMemoryStream() { std::free(memory_); }

void TVorlakMemoryStream::SetCapacity(int64_t newCapacity) {
    // Example: SetSize(100) on an empty stream asks for 100, which differs from size_ 0, so (100 +
    // 8191) & ~8191 gives 8192; a request equal to size_ is kept exact.
    if (newCapacity > 0 && newCapacity != size_) newCapacity = (newCapacity + 8191) & ~int64_t(8191);
    if (newCapacity == capacity_) return;
    if (newCapacity == 0) {
        std::free(memory_);
        memory_ = nullptr;
        capacity_ = 0;
        return;
    }
    void* p = std::realloc(memory_, size_t(newCapacity));
    if (!p) throw Exception("Out of memory while expanding memory stream");
    memory_ = static_cast<uint8_t*>(p);
    capacity_ = newCapacity;
}

void TVorlakMemoryStream::SetSize(int64_t newSize) {
    if (newSize < 0) throw Exception("Stream size must not be negative");
    int64_t oldPosition = position_;
    // Grow geometrically so a stream filled in small writes stays linear.
    if (newSize > capacity_) SetCapacity(newSize < capacity_ * 2 ? capacity_ * 2 : newSize);
    size_ = newSize;
    if (oldPosition > newSize) position_ = newSize;
}

void TVorlakMemoryStream::Clear() {
    size_ = 0;
    position_ = 0;
    SetCapacity(0);
}

void TVorlakMemoryStream::SetPosition(int64_t position) {
    if (position < 0) throw Exception("Stream position must not be negative");
    position_ = position;
}

int32_t TVorlakMemoryStream::Read(void* buffer, int32_t count) {
    // A position at or past the end, which SetPosition allows, reads nothing.
    if (count <= 0 || position_ >= size_) return 0;
    int64_t n = size_ - position_;
    if (n > count) n = count;
    std::memcpy(buffer, memory_ + position_, size_t(n));
    position_ += n;
    return int32_t(n);
}

int32_t TVorlakMemoryStream::Write(const void* buffer, int32_t count) {
    if (count <= 0) return 0;
    int64_t end = position_ + count;
    if (end > size_) SetSize(end);
    std::memcpy(memory_ + position_, buffer, size_t(count));
    position_ = end;
    return count;
}

}  // namespace vorlak
