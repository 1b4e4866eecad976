// Joins a line driver to a byte channel the way the controller does: every
// channel error becomes a failed transfer (False), never an exception, and
// the purge is skipped on a closed channel. Templates, so this header needs
// neither the driver's nor the channel's library.
#pragma once

#include <cstdint>
#include <exception>

namespace vorlak::sim {

template <class Net, class Channel>
void AttachChannel(Net& net, Channel& ch)
{
    net.OnReadBytes = [&ch](uint8_t* b, int32_t n) {
        try {
            return ch.ReadExact(b, n, true);
        } catch (const std::exception&) {
            return false;
        }
    };
    net.OnWriteBytes = [&ch](const uint8_t* b, int32_t n) {
        try {
            ch.Write(b, n);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    net.OnFlush = [&ch]() {
        try {
            if (ch.IsOpen()) ch.Purge(true, true);
        } catch (const std::exception&) {
        }
    };
}

}  // namespace vorlak::sim
