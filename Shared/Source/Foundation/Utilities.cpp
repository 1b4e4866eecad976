#include "Foundation/Utilities.h"

#include <pthread.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <thread>
#include <vector>

namespace vorlak {

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string result;
    if (n < 0) {
        va_end(copy);
        return result;
    }
    if (size_t(n) < sizeof small) {
        result.assign(small, size_t(n));
    } else {
        result.resize(size_t(n) + 1);
        std::vsnprintf(result.data(), result.size(), fmt, copy);
        result.resize(size_t(n));
    }
    va_end(copy);
    return result;
}

// ---- ticks ----------------------------------------------------------------

namespace {
std::atomic<TickSource> g_tickSource{nullptr};

uint32_t MonotonicTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    return uint32_t(ms);
}
}  // namespace

uint32_t GetTickCount() {
    TickSource s = g_tickSource.load(std::memory_order_relaxed);
    return s ? s() : MonotonicTicks();
}

void SetTickSource(TickSource source) { g_tickSource.store(source); }

uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }

bool TimeElapsed(uint32_t start, uint32_t interval) { return TicksSince(start) > interval; }

void SetThreadName(const std::string& name) {
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
}

void GetAppVersion(uint16_t& major, uint16_t& minor, uint16_t& release, uint16_t& build) {
#ifdef VORLAK_VERSION_MAJOR
    major = VORLAK_VERSION_MAJOR;
    minor = VORLAK_VERSION_MINOR;
    release = VORLAK_VERSION_PATCH;
#else
    major = minor = release = 0;
#endif
    build = 0;
}

// ---- traceable lock -------------------------------------------------------

namespace {
std::size_t ThisThreadKey() {
    std::size_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
    return h ? h : 1;
}
}  // namespace

void TDebugCriticalSection::EnterNamed(const std::string& name) {
    uint32_t start = 0;
    const bool traced = bool(OnTrace);
    if (traced) {
        int32_t w = ++waiters_;
        OnTrace(0, name, 0, w);
        start = GetTickCount();
    }
    mutex_.lock();
    Acquired();
    if (traced) {
        acquireTick_ = GetTickCount();
        int32_t w = --waiters_;
        try {
            OnTrace(1, name, start, w);
        } catch (...) {
            Released();  // the caller does not own the lock when the enter fails
            throw;
        }
    }
}

void TDebugCriticalSection::LeaveNamed(const std::string& name) {
    if (OnTrace) {
        try {
            OnTrace(2, name, acquireTick_, waiters_.load());
        } catch (...) {
            Released();  // a failing trace never keeps the lock
            throw;
        }
    }
    Released();
}

void TDebugCriticalSection::Released() {
    if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

bool TDebugCriticalSection::try_lock() {
    if (!mutex_.try_lock()) return false;
    Acquired();
    return true;
}

void TDebugCriticalSection::Acquired() {
    if (depth_++ == 0) owner_.store(ThisThreadKey(), std::memory_order_relaxed);
}

bool TDebugCriticalSection::HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == ThisThreadKey();
}

// ---- change-detecting assignment -----------------------------------------

void SetIfChangedDouble(bool& changed, double& field, double value) {
    if (field != value) {
        field = value;
        changed = true;
    }
}
void SetIfChangedInteger(bool& changed, int32_t& field, int32_t value) {
    if (field != value) {
        field = value;
        changed = true;
    }
}
void SetIfChangedBoolean(bool& changed, bool& field, bool value) {
    if (field != value) {
        field = value;
        changed = true;
    }
}

Variant StrToVariant(const std::string& s, int32_t maxLen) {
    if (s.empty()) return Variant::Null();
    if (maxLen >= 0 && s.size() > size_t(maxLen)) return Variant(s.substr(0, size_t(maxLen)));
    return Variant(s);
}

Variant ByteToVariant(uint8_t b) {
    if (b == 0) return Variant::Null();
    return Variant::Byte(b);
}

}  // namespace vorlak
