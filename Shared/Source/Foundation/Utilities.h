// Smallest building blocks of the shared library: typed exceptions, the
// traceable lock, millisecond ticks, change-detecting assignment and the
// helpers that turn empty values into Null for optional database columns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Variant.h"

namespace vorlak {

// The base exception class: carries its message text and nothing else.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

// Internal consistency error. The plain constructor prefixes "BUGCHECK: ";
// Plain() takes the text unchanged (the formatted and resource forms).
class EBugCheckError : public Exception {
public:
    explicit EBugCheckError(const std::string& message) : Exception("BUGCHECK: " + message) {}
    static EBugCheckError Plain(const std::string& message) { return EBugCheckError(message, 0); }
private:
    EBugCheckError(const std::string& message, int) : Exception(message) {}
};

// Text meant for the user unchanged.
class EDisplayError : public Exception { using Exception::Exception; };
// Recoverable failure: the caller retries.
class ENonFatalError : public Exception { using Exception::Exception; };
// The service cannot go on.
class EFatalError : public Exception { using Exception::Exception; };

// printf-style formatting into a std::string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The class name of an exception, without its namespaces ("EChannelError"),
// for reports and logs.
std::string ExceptionClassName(const std::exception& e);

// True when the host refused a thread, memory or a descriptor for now
// (std::system_error, std::bad_alloc): a later attempt may get it.
bool IsHostRefusal(const std::exception& e);

// ---- ticks ----------------------------------------------------------------
// 32-bit millisecond counter from CLOCK_MONOTONIC. Tests may install their own
// source; nullptr restores the clock.
using TickSource = uint32_t (*)();
uint32_t GetTickCount();
void SetTickSource(TickSource source);
// Milliseconds since Start, modulo 2^32 (wrap-safe).
uint32_t TicksSince(uint32_t start);
// True when strictly more than Interval ms have passed since Start.
bool TimeElapsed(uint32_t start, uint32_t interval);

// Names the calling thread (visible to debuggers and in /proc); at most 15 bytes are kept.
// Our threads call it as they start; once UseThreadSignalStacks was called it
// also gives the thread a stack of its own for signal handlers.
void SetThreadName(const std::string& name);

// From now on SetThreadName gives each thread an alternate signal stack (a
// thread that has none), so that a handler still runs after the thread has
// used up its own stack (the crash report of a runaway recursion).
void UseThreadSignalStacks();

// The program's own version (from the build).
void GetAppVersion(uint16_t& major, uint16_t& minor, uint16_t& release, uint16_t& build);

// ---- traceable re-entrant lock -------------------------------------------
// Event: 0 waiting, 1 acquired, 2 released.
using TLockTraceEvent = std::function<void(uint8_t event, const std::string& name, uint32_t startTick, int32_t waiters)>;

class TDebugCriticalSection {
public:
    TDebugCriticalSection() = default;
    TDebugCriticalSection(const TDebugCriticalSection&) = delete;
    TDebugCriticalSection& operator=(const TDebugCriticalSection&) = delete;

    void EnterNamed(const std::string& name);
    void LeaveNamed(const std::string& name);
    // Without a trace no name is built: a take is the mutex alone, and a
    // nested take by the owner only counts.
    void Enter() {
        if (OnTrace)
            EnterNamed(std::string());
        else
            Take();
    }
    void Leave() {
        if (OnTrace)
            LeaveNamed(std::string());
        else
            Released();
    }
    void Acquire() { Enter(); }
    void Release() { Leave(); }
    // BasicLockable, so std::lock_guard / std::unique_lock work.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock();

    // True when the calling thread holds the lock.
    bool HeldByCurrentThread() const;

    int32_t Waiters() const { return waiters_.load(); }
    uint32_t AcquireTick() const { return acquireTick_; }
    // Set before the lock is shared between threads.
    TLockTraceEvent OnTrace;

private:
    // Takes the lock, or counts a nested take when this thread holds it.
    void Take();
    // The same; without wait, false when another thread holds the lock.
    bool TakeIf(bool wait);
    // Undoes one take; the last one of the owner frees the mutex.
    void Released();
    // Held once by the owner however deep its takes nest: owner_ and depth_
    // make the lock re-entrant.
    std::mutex mutex_;
    std::atomic<int32_t> waiters_{0};
    uint32_t acquireTick_ = 0;
    std::atomic<std::size_t> owner_{0};  // hash of the owning thread id, 0 = none
    int depth_ = 0;                      // written by the owner only
};

// ---- change-detecting assignment -----------------------------------------
void SetIfChangedDouble(bool& changed, double& field, double value);
void SetIfChangedInteger(bool& changed, int32_t& field, int32_t value);
void SetIfChangedBoolean(bool& changed, bool& field, bool value);

// ---- text conversion ----------------------------------------------------
// Text that should be a number and is not: "'%s' is not a valid integer value".
class EConvertError : public Exception {
    using Exception::Exception;
};

// The value of one hexadecimal digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// Decimal (optionally signed, leading blanks allowed) or hexadecimal with "$" or "0x";
// the whole text must be the number and fit 32 bits, else EConvertError.
int32_t StrToInt(const std::string& text);
// StrToInt, or Default when the text is not a number.
int32_t StrToIntDef(const std::string& text, int32_t defaultValue);

// Splits Text at every occurrence of Delimiter. Empty text or MaxCount < 0: no
// parts; empty delimiter: the whole text. MaxCount > 0 limits the number of
// parts (the last one holds the rest). Empty parts are kept: "a//b" at "/"
// gives "a", "", "b"; "1-" at "-" gives "1", "".
std::vector<std::string> Split(const std::string& delimiter, const std::string& text, int32_t maxCount = 0);

// Empty text gives Null; otherwise the text cut to its first maxLen bytes.
Variant StrToVariant(const std::string& s, int32_t maxLen);
// 0 gives Null; any other value a Byte Variant.
Variant ByteToVariant(uint8_t b);
// Null for an empty text, otherwise the text.
Variant NullIfEmpty(const std::string& s);
// Default when V is Null or Empty, otherwise V as an integer.
int32_t VariantToIntDef(const Variant& v, int32_t defaultValue);

// ---- small choices ---------------------------------------------------------
// ifTrue when value, else ifFalse.
inline int32_t IfThen(bool value, int32_t ifTrue, int32_t ifFalse) { return value ? ifTrue : ifFalse; }
// flags with bit `bit` (0..15) set (on) or cleared; a bit above 15 leaves flags as they are.
inline uint16_t SetFlagBit(uint16_t flags, uint8_t bit, bool on) {
    if (bit >= 16) return flags;
    const uint16_t mask = uint16_t(1u << bit);
    return on ? uint16_t(flags | mask) : uint16_t(flags & ~mask);
}

}  // namespace vorlak
