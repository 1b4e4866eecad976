/*
 * Implements the library's small helpers: exception class names, printf-style formatting, the
 * wrap-around millisecond tick counter with a replaceable source, thread naming with optional
 * per-thread alternate signal stacks, the re-entrant traceable lock, change-detecting setters,
 * Variant helpers, integer parsing and splitting. The lock's inline Enter and Leave route to
 * EnterNamed and LeaveNamed when OnTrace is set, else straight to Take and Released. TakeIf
 * records the owner's key and a depth, so a nested take by the owner only counts. Released frees
 * the mutex when that depth returns to 0.
 */
#include "Foundation/Utilities.h"

#include <cxxabi.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace vorlak {

// Demangles the dynamic type name and keeps the part after the last "::": "vorlak::EReadTimeout"
// gives "EReadTimeout"; when demangling fails the mangled name is used.
std::string ExceptionClassName(const std::exception& e) {
    const char* mangled = typeid(e).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : mangled;
    // The demangled text is malloc'd by the runtime; free does nothing when it is null.
    std::free(demangled);
    size_t p = name.rfind("::");
    if (p != std::string::npos) name = name.substr(p + 2);
    return name;
}

bool IsHostRefusal(const std::exception& e) {
    return dynamic_cast<const std::system_error*>(&e) != nullptr || dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
}

std::string Format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    va_copy(copy, ap);
    char small[256];
    // The first pass uses ap, so copy keeps a fresh argument list for a second pass.
    int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string result;
    // A negative count is an encoding failure and gives the empty string.
    if (n < 0) {
        va_end(copy);
        return result;
    }
    if (size_t(n) < sizeof small) {
        result.assign(small, size_t(n));
    } else {
        // A 300-byte result needs 301 bytes for vsnprintf's terminator; the resize to n then drops
        // it.
        result.resize(size_t(n) + 1);
        std::vsnprintf(result.data(), result.size(), fmt, copy);
        result.resize(size_t(n));
    }
    va_end(copy);
    return result;
}

// ---- ticks ----------------------------------------------------------------

namespace {
// Null means the monotonic clock is used.
std::atomic<TickSource> g_tickSource{nullptr};

uint32_t MonotonicTicks() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
    // Truncation to 32 bits wraps the counter about every 49.7 days; callers compare by unsigned
    // difference.
    return uint32_t(ms);
}
}  // namespace

uint32_t GetTickCount() {
    TickSource s = g_tickSource.load(std::memory_order_relaxed);
    return s ? s() : MonotonicTicks();
}

void SetTickSource(TickSource source) { g_tickSource.store(source); }

// Unsigned subtraction survives the wrap: start 0xFFFFFFF0 and now 0x10 give 32.
uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }

// Strictly greater: exactly Interval ms elapsed still gives false.
bool TimeElapsed(uint32_t start, uint32_t interval) { return TicksSince(start) > interval; }

namespace {
std::atomic<bool> gThreadSignalStacks{false};

// A thread's alternate signal stack, taken off again before its memory goes
// at the thread's end.
class TThreadSignalStack {
public:
    TThreadSignalStack() {
        stack_t current{};
        // A thread whose query fails or that already has an enabled stack is left as it is.
        if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;  // one is there
        memory_.reset(new (std::nothrow) char[kSize]);
        if (!memory_) return;
        stack_t ss{};
        ss.ss_sp = memory_.get();
        ss.ss_size = kSize;
        // On failure the memory is released and the thread runs without an alternate stack.
        if (sigaltstack(&ss, nullptr) != 0) memory_.reset();
    }
    ~TThreadSignalStack() {
        if (!memory_) return;
        stack_t current{};
        // Only a stack that is still this object's is disabled, so the kernel never keeps pointing
        // at memory freed with the thread-local object.
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == memory_.get()) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            sigaltstack(&off, nullptr);
        }
    }
    TThreadSignalStack(const TThreadSignalStack&) = delete;
    TThreadSignalStack& operator=(const TThreadSignalStack&) = delete;

private:
    static constexpr size_t kSize = 64 * 1024;
    std::unique_ptr<char[]> memory_;
};
}  // namespace

void UseThreadSignalStacks() { gThreadSignalStacks = true; }

void SetThreadName(const std::string& name) {
    // Linux accepts at most 16 bytes including the terminator.
    std::string cut = name.substr(0, 15);
    pthread_setname_np(pthread_self(), cut.c_str());
    if (gThreadSignalStacks.load()) {
        // A function-local thread_local is built on the first pass per thread only, so later calls
        // add nothing, and only threads named after UseThreadSignalStacks get one.
        thread_local TThreadSignalStack stack;
        (void)stack;
    }
}

void GetAppVersion(uint16_t& major, uint16_t& minor, uint16_t& release, uint16_t& build) {
#ifdef VORLAK_VERSION_MAJOR
    major = VORLAK_VERSION_MAJOR;
    minor = VORLAK_VERSION_MINOR;
    release = VORLAK_VERSION_PATCH;
#else
    major = minor = release = 0;
#endif
    // The build number is always 0; without the build macros every part is 0.
    build = 0;
}

// ---- traceable lock -------------------------------------------------------

namespace {
// A key of the calling thread, never 0: the address of a thread-local byte,
// unique among the running threads (as a thread id is) and read without a
// call or a hash at every take.
std::size_t ThisThreadKey() {
    static thread_local char tag;
    return reinterpret_cast<std::size_t>(&tag);
}
}  // namespace

void TDebugCriticalSection::EnterNamed(const std::string& name) {
    uint32_t start = 0;
    const bool traced = bool(OnTrace);
    if (traced) {
        // Counting before Take lets the trace report how many threads queue.
        int32_t w = ++waiters_;
        OnTrace(0, name, 0, w);
        // Start is taken after event 0, so event 1 can report how long the wait lasted.
        start = GetTickCount();
    }
    Take();
    if (traced) {
        acquireTick_ = GetTickCount();
        int32_t w = --waiters_;
        try {
            // Event 1 reports the wait's start, event 2 the acquire tick, so a trace can time both
            // the wait and the hold.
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

bool TDebugCriticalSection::TakeIf(bool wait) {
    const std::size_t me = ThisThreadKey();
    // Only this thread stores its own key, so seeing it means holding the lock.
    if (owner_.load(std::memory_order_relaxed) == me) {
        ++depth_;
        return true;
    }
    // With wait false a held lock gives false, but a nested take by the owner still succeeds
    // above.
    if (wait) mutex_.lock();
    else if (!mutex_.try_lock()) return false;
    // The key is stored only after the mutex is held, so no other thread can see its own key
    // there.
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void TDebugCriticalSection::Take() { TakeIf(true); }

void TDebugCriticalSection::Released() {
    if (--depth_ > 0) return;
    // The owner is cleared before unlocking; the other order could overwrite the next owner's key
    // with 0.
    owner_.store(0, std::memory_order_relaxed);
    mutex_.unlock();
}

bool TDebugCriticalSection::try_lock() { return TakeIf(false); }

bool TDebugCriticalSection::HeldByCurrentThread() const {
    return owner_.load(std::memory_order_relaxed) == ThisThreadKey();
}

// ---- change-detecting assignment -----------------------------------------

void SetIfChangedDouble(bool& changed, double& field, double value) {
    // Changed is only ever set, never cleared, so one flag collects the result of many setters.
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
    // A negative maxLen never cuts; maxLen 3 turns "abcdef" into "abc", and maxLen 0 gives an
    // empty text, not Null.
    if (maxLen >= 0 && s.size() > size_t(maxLen)) return Variant(s.substr(0, size_t(maxLen)));
    return Variant(s);
}

Variant ByteToVariant(uint8_t b) {
    if (b == 0) return Variant::Null();
    return Variant::Byte(b);
}

Variant NullIfEmpty(const std::string& s) { return s.empty() ? Variant::Null() : Variant(s); }

int32_t VariantToIntDef(const Variant& v, int32_t defaultValue) {
    return v.IsNullOrEmpty() ? defaultValue : v.AsInteger();
}

// ---- text conversion ----------------------------------------------------

int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
    // A sign or prefix with no digits ("-", "0x") is rejected.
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
        // Checking each digit keeps v below 2^32, so v * 16 + 15 never overflows int64.
        if (v > int64_t(0xFFFFFFFF)) return false;
    }
    if (negative) v = -v;
    if (base == 10) {
        if (v < INT32_MIN || v > INT32_MAX) return false;
        value = int32_t(v);
    } else {
        // hexadecimal texts cover the full 32 bits, as the run-time library reads them
        if (v < -int64_t(0xFFFFFFFF)) return false;
        // Hex values are taken modulo 2^32: "$FFFFFFFF" gives -1 and "-$FFFFFFFF" gives 1.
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
        // maxCount 0 is unlimited; stopping at maxCount - 1 parts leaves the rest for the last
        // push: "a,b,c" at "," with 2 gives "a", "b,c".
        if (maxCount > 0 && int32_t(parts.size()) >= maxCount - 1) break;
        if (text.compare(p, delimiter.size(), delimiter) == 0) {
            parts.push_back(text.substr(start, p - start));
            // Scanning resumes after the match, so matches never overlap: "aaa" at "aa" gives "",
            // "a".
            p += delimiter.size();
            start = p;
        } else {
            ++p;
        }
    }
    // The tail is always pushed, so a trailing delimiter gives an empty last part.
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace vorlak
