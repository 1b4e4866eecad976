// The byte channel over a local serial port (termios).
//
// A port number N maps to a device through a pattern (default "/dev/ttyS%d",
// where %d becomes N - 1); a path is never taken from the address. The
// address is "N" or "N/baud-data-parity-stop" (for example "3/19200-8-E-2").
// The channel's line settings are applied at every open; a port that was
// never given any runs at 9600 bps, 8 data bits, no parity, 1 stop bit.
#pragma once

#include "CustomChannel.h"

namespace vorlak {

// The device pattern of serial ports for the whole process: "%d" stands for
// the port number minus 1 (a pattern without "%d" gets the number appended).
void SetSerialDevicePattern(const std::string& pattern);
std::string SerialDevicePattern();
// The device of port N under the current pattern.
std::string SerialDeviceName(uint8_t portNumber);

enum class THwFlow : uint8_t { hfNone, hfNoneRTSOn, hfRTSCTS };
enum class TParity : uint8_t { ptNone, ptOdd, ptEven, ptMark, ptSpace };
enum class TStopBits : uint8_t { sb1, sb1_5, sb2 };

struct TLineSettings {
    int32_t BaudRate = 9600;
    uint8_t DataBits = 8;
    TParity Parity = TParity::ptNone;
    TStopBits StopBits = TStopBits::sb1;
    bool operator==(const TLineSettings&) const = default;
};

// Parses "baud-data-parity-stop" (exactly four parts). Errors (Exception):
// "Invalid channel address: %s", 'Unknown data bits name - "%s"!',
// 'Unknown parity name - "%s"!', 'Unknown stop bits name - "%s"!'; a baud
// rate that is not a number raises EConvertError.
TLineSettings ParseLineSettings(const std::string& text);

class TSerialChannel : public TCustomChannel {
public:
    TSerialChannel();
    ~TSerialChannel() override;

    // "N" or "N/baud-data-parity-stop"; N from 0 to 255.
    void SetAddress(const std::string& value) override;

    uint8_t PortNumber() const { return portNumber_; }
    THwFlow HwFlow = THwFlow::hfNone;
    // Line settings used when the address carries none.
    std::string DefaultParams;
    // The settings the next open applies.
    const TLineSettings& LineSettings() const { return settings_; }
    // The device the last open used.
    const std::string& DeviceName() const { return deviceName_; }

protected:
    void DoWrite(const void* buffer, int32_t count) override;
    int32_t DoRead(void* buffer, int32_t count) override;
    void DoPurge(bool input, bool output) override;
    bool DoOpen() override;
    void DoClose() override;
    void DoWaitInput(uint32_t milliseconds) override;
    bool DoLineGone() override;

private:
    // Parses an address into port number and settings without changing the channel.
    void ParseAddress(const std::string& value, uint8_t& port, TLineSettings& settings) const;
    void ClosePort();

    uint8_t portNumber_ = 1;
    TLineSettings settings_;
    std::string deviceName_;
    std::atomic<int> fd_{-1};
};

}  // namespace vorlak
