/*
 * Implements the base channel. Its public Read, Write, Purge and Open wrap the virtual Do*
 * transport hooks, trace the traffic in hexadecimal when DebugIO is set, and send every transport
 * Exception through FailIO, which marks the channel failed, closes it and raises EChannelError.
 * SetStatus moves the status between 0, 1 and 2, keeps isOpen_ in step, and fires OnStatus only on
 * a real change. The constructor creates an eventfd that Abort writes to, so a poll on it ends at
 * once; aborted_ is never cleared. ReadExact alternates Read and DoWaitInput until the bytes
 * arrive, the time runs out or an abort comes.
 */
#include "CustomChannel.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Foundation/Debug.h"

namespace vorlak {

// Each byte is split into its high nibble (>> 4) and low nibble (& 15), and each nibble indexes
// digits, so 0xE3 gives "E3". The reserve of three characters per byte covers the two digits and a
// separator.
std::string BytesToHexText(const void* buffer, uint16_t count) {
    static const char digits[] = "0123456789ABCDEF";
    const auto* p = static_cast<const uint8_t*>(buffer);
    std::string s;
    if (count == 0) return s;
    s.reserve(size_t(count) * 3);
    for (uint16_t i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The last try is set 65535 ticks in the past, so a first ConnectThrottled with an interval below
// that is not held back.
TCustomChannel::TCustomChannel() : lastConnectTick_(GetTickCount() - 65535u) {
    // The counter starts at 0, so the descriptor stays unreadable until Abort adds to it.
    abortFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (abortFd_ == -1) throw Exception(Format("Failed to create a channel: %s", std::strerror(errno)));
}

TCustomChannel::~TCustomChannel() { ::close(abortFd_); }

void TCustomChannel::Abort() {
    aborted_.store(true);
    const uint64_t one = 1;
    // Never blocks: the counter only fills after 2^64 - 2 aborts.
    [[maybe_unused]] ssize_t n = ::write(abortFd_, &one, sizeof one);
}

void TCustomChannel::SetReadTimeout(uint32_t milliseconds) {
    if (milliseconds > 65535)
        throw Exception(Format("Read timeout of %u ms is too long (at most 65535 ms)", milliseconds));
    readTimeout_ = uint16_t(milliseconds);
}

void TCustomChannel::SetConnectTimeout(uint32_t milliseconds) {
    if (milliseconds > 65535)
        throw Exception(Format("Connect timeout of %u ms is too long (at most 65535 ms)", milliseconds));
    connectTimeout_ = uint16_t(milliseconds);
}

void TCustomChannel::SetStatus(uint8_t value) {
    // Setting the same value again neither stores anything nor fires OnStatus.
    if (value == status_.load()) return;
    // Only status 2 counts as open, so Read and Write are refused while a connection is still
    // being made.
    isOpen_.store(value == 2);
    status_.store(value);
    if (OnStatus) OnStatus(*this);
}

void TCustomChannel::Trace(const std::string& text) { DebugOut(text); }

void TCustomChannel::Open() {
    failed_.store(false);
    SetStatus(1);
    try {
        // When DoOpen gives false, the status stays 1 (connecting) and Open returns without an
        // error.
        if (DoOpen()) SetStatus(2);
    } catch (const std::exception& e) {
        // also the host refusing a thread or memory: the channel is closed
        // again, not left connecting
        std::string message = e.what();
        // Errors from DoClose are swallowed so that the caller gets the original open error.
        try {
            DoClose();
        } catch (const Exception&) {
        }
        SetStatus(0);
        throw EChannelError(message);
    }
}

void TCustomChannel::Close() {
    DoClose();
    SetStatus(0);
}

void TCustomChannel::CheckOpen() {
    if (!IsOpen()) throw EChannelError("Channel not open!");
}

int32_t TCustomChannel::Read(void* buffer, int32_t count) {
    CheckOpen();
    int32_t n;
    try {
        // FailIO never returns, so n is always set when the trace below is reached.
        n = DoRead(buffer, count);
    } catch (const Exception& e) {
        FailIO(e);
    }
    // The trace is capped at 65535 bytes because BytesToHexText takes a 16-bit count.
    if (DebugIO && n > 0) Trace("Recv: " + BytesToHexText(buffer, uint16_t(std::min<int32_t>(n, 65535))));
    return n;
}

bool TCustomChannel::ReadExact(void* buffer, int32_t count, bool raiseOnTimeout, uint32_t timeout) {
    // For example, ReadExact(buf, 4, true) with a ReadTimeout of 5000 waits up to 5000 ms.
    if (timeout == 0) timeout = readTimeout_;
    uint32_t start = GetTickCount();
    auto* p = static_cast<uint8_t*>(buffer);
    int32_t got = 0;
    for (;;) {
        // Bytes already buffered are taken before the abort and time checks, so a late abort still
        // returns complete data. A count of 0 or less returns true at once.
        if (got < count) got += Read(p + got, count - got);
        if (got >= count) return true;
        if (aborted_.load()) break;
        // One wait for the rest of the time: a silent adapter costs no wake-ups.
        const uint32_t waited = TicksSince(start);
        if (waited >= timeout) break;
        // The wait gets only the remaining time: with a timeout of 5000 and 1200 ms gone, it waits
        // at most 3800 ms.
        DoWaitInput(timeout - waited);
    }
    // The abort is checked first, so an abort that coincides with the time-out is reported as an
    // abort.
    if (aborted_.load()) {
        if (DebugIO) DebugFmt("Aborted waiting for %d bytes", count - got);
        if (raiseOnTimeout) throw EChannelAborted("Channel aborted");
        return false;
    }
    if (DebugIO) DebugFmt("Timeout waiting for %d bytes", count - got);
    if (raiseOnTimeout) throw EChannelReadTimeout("Read timeout!");
    return false;
}

void TCustomChannel::ReadString(int32_t count, uint32_t timeout, std::string& s, bool raiseOnTimeout) {
    // A count of 0 or less leaves s empty and reads nothing.
    s.assign(size_t(count > 0 ? count : 0), '\0');
    if (count > 0) ReadExact(s.data(), count, raiseOnTimeout, timeout);
}

void TCustomChannel::WriteTraced(const void* buffer, int32_t count, bool secret) {
    CheckOpen();
    if (count <= 0) return;
    if (DebugIO) {
        if (secret)
            Trace(Format("Send: (%d bytes not shown)", count));
        else
            Trace("Send: " + BytesToHexText(buffer, uint16_t(std::min<int32_t>(count, 65535))));
    }
    try {
        DoWrite(buffer, count);
    } catch (const Exception& e) {
        FailIO(e);
    }
}

// failed_ is set before Close, so the transport's DoClose can see that the channel failed.
void TCustomChannel::FailIO(const Exception& e) {
    std::string message = e.what();
    failed_.store(true);
    try {
        Close();
    } catch (const Exception&) {
    }
    throw EChannelError(message);
}

void TCustomChannel::Write(const void* buffer, int32_t count) { WriteTraced(buffer, count, false); }

void TCustomChannel::WriteString(const std::string& s) { WriteTraced(s.data(), int32_t(s.size()), false); }

void TCustomChannel::WriteSecret(const std::string& s) { WriteTraced(s.data(), int32_t(s.size()), true); }

void TCustomChannel::Purge(bool input, bool output) {
    // Purging a closed channel does nothing and raises nothing.
    if (!IsOpen()) return;
    try {
        DoPurge(input, output);
    } catch (const Exception& e) {
        FailIO(e);
    }
}

bool TCustomChannel::ConnectThrottled(uint32_t interval) {
    if (IsOpen()) return true;
    if (!TimeElapsed(lastConnectTick_.load(), interval)) return false;
    try {
        Open();
    } catch (...) {
        // The tick is also recorded when the open fails, so a failing open is retried only after
        // another full interval.
        lastConnectTick_.store(GetTickCount());
        throw;
    }
    lastConnectTick_.store(GetTickCount());
    // The result is IsOpen, not true, because Open may leave the channel still connecting.
    return IsOpen();
}

void TCustomChannel::DoWaitInput(uint32_t milliseconds) {
    // Only the abort descriptor is polled here, so this just sleeps unless Abort is called. The
    // cap keeps the timeout within int.
    pollfd p = {abortFd_, POLLIN, 0};
    ::poll(&p, 1, int(std::min<uint32_t>(milliseconds, 1000000u)));
}

}  // namespace vorlak
