// The byte channel between a controller and its DS2480B line adapter: an
// open/connecting/closed status with a change event, read and write
// time-outs, exact reads within a time limit, throttled opening, purging, a
// hexadecimal trace of the traffic on the debug output, and the turning of
// every transport error into a channel error that also closes the channel.
//
// One thread uses a channel at a time; Abort alone may come from any other
// thread, at any moment: it ends the wait in progress at once and makes every
// later wait fail at once, so a stop never waits for a silent adapter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Foundation/Utilities.h"

namespace vorlak {

class EChannelError : public Exception {
    using Exception::Exception;
};
class EChannelReadTimeout : public EChannelError {
    using EChannelError::EChannelError;
};
class EChannelAborted : public EChannelError {
    using EChannelError::EChannelError;
};

// Each byte as two upper-case hexadecimal digits, separated by single spaces ("E3 C1").
std::string BytesToHexText(const void* buffer, uint16_t count);

class TCustomChannel {
public:
    using TNotifyEvent = std::function<void(TCustomChannel& sender)>;

    TCustomChannel();
    virtual ~TCustomChannel();
    TCustomChannel(const TCustomChannel&) = delete;
    TCustomChannel& operator=(const TCustomChannel&) = delete;

    // ---- properties
    bool IsOpen() const { return isOpen_.load(); }
    // 0 closed, 1 connecting, 2 open.
    uint8_t Status() const { return status_.load(); }
    uint16_t ReadTimeout() const { return readTimeout_; }
    // Milliseconds; a value that does not fit 16 bits (over 65535) is refused with an Exception.
    void SetReadTimeout(uint32_t milliseconds);
    uint16_t ConnectTimeout() const { return connectTimeout_; }
    void SetConnectTimeout(uint32_t milliseconds);
    const std::string& Address() const { return address_; }
    // Parses and stores the transport address (a parse error leaves the old one).
    virtual void SetAddress(const std::string& value) = 0;
    bool DebugIO = false;
    // Called after every change of Status, on the thread that changed it.
    TNotifyEvent OnStatus;
    bool Failed() const { return failed_.load(); }
    uint32_t LastConnectTick() const { return lastConnectTick_; }

    // ---- operations
    void Open();
    void Close();
    // Up to Count bytes that have arrived; 0 when none.
    int32_t Read(void* buffer, int32_t count);
    // Reads exactly Count bytes within Timeout ms (0: ReadTimeout). Bytes that arrived stay in
    // Buffer; a time-out raises EChannelReadTimeout "Read timeout!" or gives False.
    bool ReadExact(void* buffer, int32_t count, bool raiseOnTimeout, uint32_t timeout = 0);
    void ReadString(int32_t count, uint32_t timeout, std::string& s, bool raiseOnTimeout);
    void Write(const void* buffer, int32_t count);
    void WriteString(const std::string& s);
    // Writes a secret (a password): the trace shows only how many bytes went, never the bytes.
    void WriteSecret(const std::string& s);
    void Purge(bool input, bool output);
    // True when open. Otherwise an open is tried only when strictly more than
    // Interval ms passed since the last try; an EChannelError from it reaches the caller.
    virtual bool ConnectThrottled(uint32_t interval);
    void CheckOpen();
    // Any thread: ends the current wait for input (or for room to write) at
    // once; that read and every later one fail ("Channel aborted"), and every
    // later wait returns at once. Nothing is undone: the channel is for closing.
    void Abort();
    bool Aborted() const { return aborted_.load(); }
    // Whether an open channel's line has gone away (a serial adapter that was
    // unplugged) while nothing was read or written; asks without waiting.
    bool LineGone() { return IsOpen() && DoLineGone(); }

protected:
    virtual void DoWrite(const void* buffer, int32_t count) = 0;
    virtual int32_t DoRead(void* buffer, int32_t count) = 0;
    virtual void DoPurge(bool input, bool output) = 0;
    // True when open, False while a connection is still being made.
    virtual bool DoOpen() = 0;
    virtual void DoClose() = 0;
    // Waits at most Milliseconds for input; returns early when some arrives
    // or the channel is aborted. The transports wait on their descriptor and
    // AbortHandle() together.
    virtual void DoWaitInput(uint32_t milliseconds);
    // A transport that can tell a line that went away says so here.
    virtual bool DoLineGone() { return false; }
    // A descriptor that turns readable when the channel is aborted.
    int AbortHandle() const { return abortFd_; }

    void SetStatus(uint8_t value);
    void WriteTraced(const void* buffer, int32_t count, bool secret);
    void Trace(const std::string& text);

    std::string address_;
    std::atomic<uint32_t> lastConnectTick_;
    std::atomic<bool> failed_{false};
    // Held while the transport object is created, replaced, closed or freed.
    std::recursive_mutex lock_;

private:
    // A failed read, write or purge: marks the channel failed, closes it and
    // raises the error as EChannelError.
    [[noreturn]] void FailIO(const Exception& e);
    std::atomic<bool> aborted_{false};
    int abortFd_ = -1;
    std::atomic<bool> isOpen_{false};
    std::atomic<uint8_t> status_{0};
    uint16_t readTimeout_ = 0;
    uint16_t connectTimeout_ = 0;
};

}  // namespace vorlak
