/*
 * Implements the serial transport. A process-wide pattern, guarded by a mutex, maps a port number
 * to a device path. ParseLineSettings and ParseAddress turn address text into a port number and
 * TLineSettings. DoOpen parses the address again, refuses unsupported settings, opens the device
 * non-blocking, takes an exclusive flock, applies raw termios settings and modem lines, and only
 * then publishes the descriptor in fd_. The read, write, purge, wait and line checks each load fd_
 * and treat -1 as closed, and their waits poll the descriptor together with the channel's abort
 * handle. ClosePort swaps fd_ to -1 before closing, so no other call sees a descriptor that is
 * being closed.
 */
#include "SerialChannel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Foundation/Utilities.h"

namespace vorlak {

namespace {
// Guards g_pattern, which is shared by every channel and may be set from any thread.
std::mutex g_patternLock;
std::string g_pattern = "/dev/ttyS%d";

// How long a write may go on without progress before it gives up.
constexpr uint32_t kWriteStallMs = 500;

// Only rates with a termios speed constant are accepted. Any other rate sets ok to false and
// returns B0, which the caller must not apply.
speed_t BaudToSpeed(int32_t baud, bool& ok) {
    ok = true;
    switch (baud) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        case 2500000: return B2500000;
        case 3000000: return B3000000;
        case 3500000: return B3500000;
        case 4000000: return B4000000;
        default: ok = false; return B0;
    }
}
}  // namespace

void SetSerialDevicePattern(const std::string& pattern) {
    std::lock_guard<std::mutex> g(g_patternLock);
    g_pattern = pattern;
}

std::string SerialDevicePattern() {
    std::lock_guard<std::mutex> g(g_patternLock);
    return g_pattern;
}

std::string SerialDeviceName(uint8_t portNumber) {
    std::string pattern = SerialDevicePattern();
    // The number is the port minus 1: port 1 gives "/dev/ttyS0". Port 0 would give "-1", but
    // DoOpen refuses it before calling this.
    std::string number = std::to_string(int(portNumber) - 1);
    // Only the first "%d" is replaced. A pattern without it, such as "/dev/ttyUSB", gives
    // "/dev/ttyUSB2" for port 3.
    size_t p = pattern.find("%d");
    if (p == std::string::npos) return pattern + number;
    return pattern.substr(0, p) + number + pattern.substr(p + 2);
}

TLineSettings ParseLineSettings(const std::string& text) {
    // "19200-8-E-2" splits into four parts. "1.5" holds no '-', so a stop-bits value of 1.5 stays
    // one part.
    std::vector<std::string> parts = Split("-", text);
    if (parts.size() != 4) throw Exception("Invalid channel address: " + text);
    TLineSettings s;
    s.BaudRate = StrToInt(parts[0]);
    const std::string& d = parts[1];
    // The whole text is compared, so forms such as "08" or "8 " are refused.
    if (d == "5" || d == "6" || d == "7" || d == "8")
        s.DataBits = uint8_t(d[0] - '0');
    else
        throw Exception("Unknown data bits name - \"" + d + "\"!");
    const std::string& p = parts[2];
    if (p == "N")
        s.Parity = TParity::ptNone;
    else if (p == "O")
        s.Parity = TParity::ptOdd;
    else if (p == "E")
        s.Parity = TParity::ptEven;
    else if (p == "M")
        s.Parity = TParity::ptMark;
    else if (p == "S")
        s.Parity = TParity::ptSpace;
    else
        throw Exception("Unknown parity name - \"" + p + "\"!");
    const std::string& b = parts[3];
    if (b == "1")
        s.StopBits = TStopBits::sb1;
    else if (b == "1.5")
        s.StopBits = TStopBits::sb1_5;
    else if (b == "2")
        s.StopBits = TStopBits::sb2;
    else
        throw Exception("Unknown stop bits name - \"" + b + "\"!");
    return s;
}

// Only the read timeout is set here, to 5000 ms; the connect timeout stays 0.
TSerialChannel::TSerialChannel() { SetReadTimeout(5000); }

TSerialChannel::~TSerialChannel() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    ClosePort();
}

// An empty address takes its settings from DefaultParams and leaves the port untouched.
void TSerialChannel::ParseAddress(const std::string& value, uint8_t& port, TLineSettings& settings) const {
    if (value.empty()) {
        settings = ParseLineSettings(DefaultParams);
        return;
    }
    std::vector<std::string> parts = Split("/", value);
    if (parts.size() > 2) throw Exception("Invalid channel address: " + value);
    // For "3/19200-8-E-2" this gives port 3 and 19200 bps, 8 data bits, even parity and 2 stop
    // bits. Without a settings part and with an empty DefaultParams, the caller's settings stay as
    // they were.
    int32_t n = StrToInt(parts[0]);
    // A port number is one byte: a larger one is refused instead of being cut.
    if (n < 0 || n > 255) throw Exception("Invalid channel address: " + value);
    port = uint8_t(n);
    if (parts.size() == 2)
        settings = ParseLineSettings(parts[1]);
    else if (!DefaultParams.empty())
        settings = ParseLineSettings(DefaultParams);
}

void TSerialChannel::SetAddress(const std::string& value) {
    if (value == address_) return;
    // The address is parsed into copies, so a parse error leaves portNumber_, settings_ and
    // address_ all unchanged.
    uint8_t port = portNumber_;
    TLineSettings settings = settings_;
    ParseAddress(value, port, settings);
    portNumber_ = port;
    settings_ = settings;
    address_ = value;
}

void TSerialChannel::ClosePort() {
    int fd = fd_.exchange(-1);
    if (fd != -1) ::close(fd);
}

bool TSerialChannel::DoOpen() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Any earlier descriptor is closed first, so a reopen neither leaks it nor keeps its lock.
    ClosePort();
    uint8_t port = portNumber_;
    TLineSettings settings = settings_;
    // The address is parsed again so that a DefaultParams changed since SetAddress takes effect at
    // this open.
    ParseAddress(address_, port, settings);
    portNumber_ = port;
    settings_ = settings;

    auto fail = [&](const std::string& why) -> EChannelError {
        return EChannelError(Format("Error opening port %d: %s", int(port), why.c_str()));
    };
    // What the line cannot do on this system is refused before the device is touched.
    bool speedOk;
    speed_t speed = BaudToSpeed(settings.BaudRate, speedOk);
    if (!speedOk) throw fail(Format("Baud rate %d is not supported", settings.BaudRate));
    if (settings.StopBits == TStopBits::sb1_5 && settings.DataBits != 5)
        throw fail("1.5 stop bits need 5 data bits");
    if (settings.StopBits == TStopBits::sb2 && settings.DataBits == 5)
        throw fail("2 stop bits cannot be used with 5 data bits");
    // Port 0 is refused as "no such device" because it has no N - 1 device under the pattern.
    if (port == 0) throw fail(std::strerror(ENODEV));

    deviceName_ = SerialDeviceName(port);
    // O_NONBLOCK makes reads and writes give EAGAIN instead of blocking, which DoRead and DoWrite
    // rely on. O_NOCTTY keeps the port from becoming the process's controlling terminal.
    int fd = ::open(deviceName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd == -1) throw fail(std::strerror(errno));
    // A port is one channel's at a time: a second channel on it (another
    // controller at the same port) would take the first one's replies and
    // change its line settings. The lock goes with the descriptor's close.
    if (::flock(fd, LOCK_EX | LOCK_NB) == -1) {
        // EWOULDBLOCK means another descriptor holds the lock, so it is reported as "busy".
        int err = errno == EWOULDBLOCK ? EBUSY : errno;
        ::close(fd);
        throw fail(std::strerror(err));
    }
    termios tio;
    if (::tcgetattr(fd, &tio) == -1) {
        int err = errno;
        ::close(fd);
        throw fail(std::strerror(err));
    }
    ::cfmakeraw(&tio);
    // Every size, parity, stop and flow bit is cleared before the settings are applied, so nothing
    // left by an earlier user of the port remains.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    // CLOCAL ignores the modem status lines, and CREAD turns the receiver on.
    tio.c_cflag |= CLOCAL | CREAD;
    switch (settings.DataBits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
    }
    switch (settings.Parity) {
        case TParity::ptNone: break;
        case TParity::ptOdd: tio.c_cflag |= PARENB | PARODD; break;
        case TParity::ptEven: tio.c_cflag |= PARENB; break;
        // With CMSPAR the parity bit is fixed: adding PARODD makes it 1 (mark), and leaving PARODD
        // out makes it 0 (space).
        case TParity::ptMark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
        case TParity::ptSpace: tio.c_cflag |= PARENB | CMSPAR; break;
    }
    // With 5 data bits the stop-bit flag gives 1.5 stop bits.
    if (settings.StopBits != TStopBits::sb1) tio.c_cflag |= CSTOPB;
    // Hardware flow control is enabled only for hfRTSCTS.
    if (HwFlow == THwFlow::hfRTSCTS) tio.c_cflag |= CRTSCTS;
    // With VMIN and VTIME both 0, read returns at once with whatever is buffered.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) == -1) {
        int err = errno;
        ::close(fd);
        throw fail(std::strerror(err));
    }
    // Modem lines: DTR up, RTS as the flow setting asks. A pseudo-terminal has
    // no modem lines; that is not an error.
    int dtr = TIOCM_DTR, rts = TIOCM_RTS;
    ::ioctl(fd, TIOCMBIS, &dtr);
    // Under hfRTSCTS RTS is left alone, because the driver drives it.
    if (HwFlow == THwFlow::hfNone)
        ::ioctl(fd, TIOCMBIC, &rts);
    else if (HwFlow == THwFlow::hfNoneRTSOn)
        ::ioctl(fd, TIOCMBIS, &rts);
    ::tcflush(fd, TCIOFLUSH);
    // fd_ is published only after the whole setup succeeded. Every earlier error path closes the
    // descriptor, which also drops its lock.
    fd_.store(fd);
    return true;
}

void TSerialChannel::DoClose() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    ClosePort();
}

int32_t TSerialChannel::DoRead(void* buffer, int32_t count) {
    int fd = fd_.load();
    // This Exception reaches Read, whose FailIO closes the channel.
    if (fd == -1) throw Exception("Port is not open");
    if (count <= 0) return 0;
    for (;;) {
        ssize_t n = ::read(fd, buffer, size_t(count));
        if (n > 0) return int32_t(n);
        if (n == 0) {
            // Without O_NONBLOCK's EAGAIN, nothing read means the line was hung up.
            pollfd pf = {fd, POLLIN, 0};
            // A zero-timeout poll tells a hang-up apart from a plain empty buffer. The Exception
            // makes Read fail and close the channel.
            if (::poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP))
                throw Exception(Format("Read error on port %d: the line was hung up", int(portNumber_)));
            return 0;
        }
        if (errno == EINTR) continue;
        // No data yet is not an error: 0 lets ReadExact go on waiting.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        throw Exception(Format("Read error on port %d: %s", int(portNumber_), std::strerror(errno)));
    }
}

void TSerialChannel::DoWrite(const void* buffer, int32_t count) {
    int fd = fd_.load();
    if (fd == -1) throw Exception("Port is not open");
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t left = size_t(count);
    // lastProgress is reset after every partial write, so the 500 ms limit counts from the last
    // progress, not from the start.
    uint32_t lastProgress = GetTickCount();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n > 0) {
            p += n;
            left -= size_t(n);
            lastProgress = GetTickCount();
            continue;
        }
        if (n == -1 && errno == EINTR) continue;
        if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK)
            throw Exception(Format("Write error on port %d: %s", int(portNumber_), std::strerror(errno)));
        // The output queue is full: wait for room, and give up after a while without progress
        // (the adapter's missing reply then shows the failure), or at once when aborted.
        if (Aborted() || TimeElapsed(lastProgress, kWriteStallMs)) return;
        // The poll waits for room to write or for an abort, up to the rest of the 500 ms plus 1:
        // after 200 ms without progress it waits 301 ms. The +1 keeps the wait from being 0.
        pollfd pf[2] = {{fd, POLLOUT, 0}, {AbortHandle(), POLLIN, 0}};
        ::poll(pf, 2, int(kWriteStallMs - std::min(kWriteStallMs, TicksSince(lastProgress))) + 1);
    }
}

void TSerialChannel::DoPurge(bool input, bool output) {
    int fd = fd_.load();
    if (fd == -1) return;
    // Each pair of flags selects its tcflush queue; with neither flag set there is no system call.
    int which;
    if (input && output)
        which = TCIOFLUSH;
    else if (input)
        which = TCIFLUSH;
    else if (output)
        which = TCOFLUSH;
    else
        return;
    if (::tcflush(fd, which) == -1)
        throw Exception(Format("Purge error on port %d: %s", int(portNumber_), std::strerror(errno)));
}

void TSerialChannel::DoWaitInput(uint32_t milliseconds) {
    int fd = fd_.load();
    // A closed port still waits, but only on the abort handle.
    if (fd == -1) return TCustomChannel::DoWaitInput(milliseconds);
    pollfd pf[2] = {{fd, POLLIN, 0}, {AbortHandle(), POLLIN, 0}};
    // When the descriptor reports a hang-up or error without data, and no abort came, poll would
    // return at once on every call and ReadExact would spin. The base wait then sleeps on the
    // abort handle instead.
    if (::poll(pf, 2, int(std::min<uint32_t>(milliseconds, 1000000u))) > 0 && !(pf[1].revents & POLLIN) &&
        (pf[0].revents & (POLLHUP | POLLERR)) && !(pf[0].revents & POLLIN))
        TCustomChannel::DoWaitInput(milliseconds);  // a hung-up line: no busy loop
}

bool TSerialChannel::DoLineGone() {
    int fd = fd_.load();
    if (fd == -1) return false;
    // A device that went away (or a line hung up) reports a hang-up or an
    // error to poll for as long as the descriptor stays open.
    pollfd pf = {fd, POLLIN, 0};
    // POLLNVAL is also counted, because a descriptor that became invalid cannot carry the line any
    // more.
    return ::poll(&pf, 1, 0) == 1 && (pf.revents & (POLLHUP | POLLERR | POLLNVAL));
}

}  // namespace vorlak
