// In-process serial line between a driver and the simulated DS2480B.
//
// Each byte takes kByteTimeMs on the line in either direction. In virtual
// time (the default) nothing sleeps: the link keeps its own clock, which
// advances with the bytes on the line, with the driver's pauses and with
// read time-outs, so tests of conversions and time limits run in
// microseconds. In real time the link sleeps to pace every byte at 9600 baud
// and the chip sees the real clock (used by the benchmark).
//
// Attach() connects the three byte callbacks and the pause hook of any driver
// object that has OnReadBytes, OnWriteBytes, OnFlush and OnSleep members.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "Ds2480bSim.h"

namespace vorlak::sim {

class Ds2480bLink {
public:
    explicit Ds2480bLink(Ds2480bSim& sim, bool realTime = false)
        : sim_(sim), realTime_(realTime), epoch_(std::chrono::steady_clock::now()), previous_(active_)
    {
        active_ = this;
    }
    ~Ds2480bLink()
    {
        // Links live nested (a test's own link inside a fixture's): the tick
        // source goes back to the one made before.
        if (active_ == this) active_ = previous_;
    }

    // Milliseconds a read waits for missing bytes before it fails.
    double readTimeoutMs = 15000;
    // Counters of what crossed the line.
    uint64_t bytesSent = 0;
    uint64_t bytesReceived = 0;
    uint64_t flushes = 0;
    // When set, a write fails (the line is down).
    bool writeFails = false;

    template <class Net>
    void Attach(Net& net)
    {
        net.OnWriteBytes = [this](const uint8_t* b, int32_t n) { return Write(b, n); };
        net.OnReadBytes = [this](uint8_t* b, int32_t n) { return Read(b, n); };
        net.OnFlush = [this]() { Flush(); };
        net.OnSleep = [this](uint32_t ms) { Sleep(ms); };
    }

    bool Write(const uint8_t* bytes, int32_t count)
    {
        if (writeFails || sim_.Dropped()) return false;
        for (int32_t i = 0; i < count; ++i) {
            // The byte has fully arrived one byte time after the line was free.
            lineFree_ = std::max(lineFree_, Now()) + kByteTimeMs;
            WaitUntil(lineFree_);
            std::string reply = sim_.Feed(std::string_view(reinterpret_cast<const char*>(bytes + i), 1), Ms(lineFree_));
            for (char c : reply) {
                replyFree_ = std::max(replyFree_, lineFree_) + kByteTimeMs;
                pending_.push_back({static_cast<uint8_t>(c), replyFree_});
            }
        }
        bytesSent += static_cast<uint64_t>(count);
        return true;
    }

    bool Read(uint8_t* bytes, int32_t count)
    {
        if (count <= 0) return true;
        if (pending_.size() < static_cast<size_t>(count)) {
            // What is there arrives, the rest never does.
            size_t n = pending_.size();
            for (size_t i = 0; i < n; ++i) bytes[i] = pending_[i].value;
            pending_.clear();
            Advance(readTimeoutMs);
            return false;
        }
        WaitUntil(pending_[static_cast<size_t>(count) - 1].ready);
        for (int32_t i = 0; i < count; ++i) {
            bytes[i] = pending_.front().value;
            pending_.pop_front();
        }
        bytesReceived += static_cast<uint64_t>(count);
        return true;
    }

    void Flush()
    {
        ++flushes;
        pending_.clear();
    }

    void Sleep(uint32_t ms) { Advance(ms); }
    // Reply bytes not yet read.
    size_t PendingCount() const { return pending_.size(); }

    // Current time of the link in milliseconds.
    double Now() const
    {
        if (!realTime_) return virtualNow_;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - epoch_).count();
    }
    // Tick source for the process (vorlak::SetTickSource(&Ds2480bLink::Tick)):
    // the clock of the most recently made link that still exists. Not for
    // links on several threads at once.
    static uint32_t Tick() { return active_ ? Ms(active_->Now()) : 0; }

private:
    struct Pending {
        uint8_t value;
        double ready;
    };

    static uint32_t Ms(double t) { return static_cast<uint32_t>(static_cast<uint64_t>(t)); }

    void Advance(double ms)
    {
        if (realTime_)
            std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(ms));
        else
            virtualNow_ += ms;
    }
    void WaitUntil(double t)
    {
        if (realTime_) {
            auto due = epoch_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double, std::milli>(t));
            std::this_thread::sleep_until(due);
        } else {
            virtualNow_ = std::max(virtualNow_, t);
        }
    }

    Ds2480bSim& sim_;
    bool realTime_;
    std::chrono::steady_clock::time_point epoch_;
    double virtualNow_ = 1000;
    double lineFree_ = 0;
    double replyFree_ = 0;
    std::deque<Pending> pending_;
    Ds2480bLink* previous_;
    static inline Ds2480bLink* active_ = nullptr;
};

}  // namespace vorlak::sim
